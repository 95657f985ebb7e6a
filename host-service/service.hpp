// The Windows service: its entry, the control handler, and the events the handler (or the
// console mode) sends to the console-session supervisor.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "core/async/channel.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "platform/win/types.hpp"
#include "platform/win/winsvc.hpp"

namespace kv::service {

enum class ServiceEvent : uint8_t { Stop = 0, SessionChange = 1 };

using ServiceEventSender = async::Sender<ServiceEvent>;
using ServiceEventReceiver = async::Receiver<ServiceEvent>;

// An unbounded first-in-first-out channel: any number of senders, one receiver.
async::Channel<ServiceEvent> make_service_event_channel();

// What the supervisor receives: an event, or that none came in time, or that every sender
// is gone.
struct ServiceEventWait {
  enum class Kind { event, timed_out, closed };
  Kind kind = Kind::timed_out;
  ServiceEvent event = ServiceEvent::Stop;
};
// Without waiting (timed_out: the channel is empty).
ServiceEventWait try_receive_service_event(ServiceEventReceiver& rx);
// Waits up to `limit` on the clock.
ServiceEventWait receive_service_event_for(ServiceEventReceiver& rx, std::chrono::nanoseconds limit, Clock& clock);

// The two reports the service makes: {0x10, 4, 0x85, 0, 0, 0, 10000} and
// {0x10, 1, 0, 0, 0, 0, 10000}.
inline constexpr win::DWORD kServiceWaitHintMs = 10'000;
inline constexpr win::DWORD kServiceAcceptedControls =
    win::SERVICE_ACCEPT_STOP | win::SERVICE_ACCEPT_SHUTDOWN | win::SERVICE_ACCEPT_SESSIONCHANGE;
win::SERVICE_STATUS running_status();
win::SERVICE_STATUS stopped_status();

// The control handler's context: the handler's own sending end. It stays valid for the
// life of the process; once a stop, shutdown or pre-shutdown has dropped the sending end,
// a late stop or shutdown answers NO_ERROR and anything else 120, and nothing is sent.
class ServiceControlContext {
 public:
  explicit ServiceControlContext(ServiceEventSender tx) : tx_(std::move(tx)) {}
  win::DWORD handle(win::DWORD control, win::DWORD event_type, win::LPVOID event_data);
  bool has_sender();

 private:
  std::mutex mu_;
  std::optional<ServiceEventSender> tx_;
};

// A context that lives until the process ends.
ServiceControlContext* make_process_lifetime_control_context(ServiceEventSender tx);

// Registered with RegisterServiceCtrlHandlerExW; `context` is a ServiceControlContext.
win::DWORD handle_service_control(win::DWORD control, win::DWORD event_type, win::LPVOID event_data,
                                  win::LPVOID context);

// The service main the dispatcher runs: logging, handler, RUNNING, the supervisor,
// STOPPED. A service main that could not register its handler or report STOPPED logs an
// error and ends the process with status 1 (it could never leave otherwise).
void run_service_main(win::DWORD argc, win::LPWSTR* argv);

// The Service mode: hands the main thread to the dispatcher until the service stopped.
Status start_service_dispatcher();

// The Console mode: the supervisor in the foreground; the entry keeps a sending end so the
// channel never closes, and the loop runs until the process is ended.
Status run_console_supervisor();

}  // namespace kv::service
