/*
 * Connects the Windows Service Control Manager to the supervisor loop through an unbounded event
 * channel. The dispatcher calls the service main, which secures the machine folder, sets up
 * logging, registers the control handler, reports RUNNING and then blocks in the supervisor.
 * Controls arrive through the handler's context, which turns them into events on the channel, and
 * its mutex guards the sending end it may drop. Once the supervisor returns, STOPPED is reported.
 * The console mode runs the same supervisor with no control handler.
 */
#include "host-service/service.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/async/blocking_recv.hpp"
#include "host-service/cli.hpp"
#include "host-service/instance_guard.hpp"
#include "host-service/logging.hpp"
#include "host-service/supervisor.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/kernel32.hpp"

namespace kv::service {

namespace {

using win::DWORD;

// Stop in the closed and timed-out results is only a filler, so a caller must look at the kind
// before it reads the event.
ServiceEventWait from(async::RecvResult<ServiceEvent> r) {
  if (r.has_item()) return {ServiceEventWait::Kind::event, r.take()};
  if (r.is_closed()) return {ServiceEventWait::Kind::closed, ServiceEvent::Stop};
  return {ServiceEventWait::Kind::timed_out, ServiceEvent::Stop};
}

win::SERVICE_STATUS status_with(DWORD state, DWORD accepted) {
  win::SERVICE_STATUS s{};
  s.dwServiceType = win::SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = accepted;
  s.dwWin32ExitCode = 0;
  s.dwServiceSpecificExitCode = 0;
  s.dwCheckPoint = 0;
  s.dwWaitHint = kServiceWaitHintMs;
  return s;
}

// Contexts handed to the Service Control Manager; never freed.
struct ContextKeeper {
  std::mutex mu;
  std::vector<std::unique_ptr<ServiceControlContext>> contexts;
};
// Allocated once and never deleted, so no static destructor frees a context that the control
// manager may still call at exit.
ContextKeeper& keeper() {
  static ContextKeeper* k = new ContextKeeper;
  return *k;
}

// A service main that cannot report SERVICE_STOPPED would leave the process hanging
// before the dispatcher: say so in the log and end the process.
[[noreturn]] void end_process_after(std::optional<LogGuard>& guard) {
  // _exit runs no destructors and flushes no stdio buffers, so both are done by hand first.
  guard.reset();  // flushes the log
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace

async::Channel<ServiceEvent> make_service_event_channel() { return async::Channel<ServiceEvent>::unbounded(); }

ServiceEventWait try_receive_service_event(ServiceEventReceiver& rx) { return from(rx.try_recv()); }

ServiceEventWait receive_service_event_for(ServiceEventReceiver& rx, std::chrono::nanoseconds limit, Clock& clock) {
  return from(async::recv_blocking_for(rx, limit, clock));
}

win::SERVICE_STATUS running_status() { return status_with(win::SERVICE_RUNNING, kServiceAcceptedControls); }
win::SERVICE_STATUS stopped_status() { return status_with(win::SERVICE_STOPPED, 0); }

// The lock makes the check of the sender and its use one step, so two controls arriving together
// cannot send Stop twice.
DWORD ServiceControlContext::handle(DWORD control, DWORD event_type, win::LPVOID event_data) {
  std::lock_guard lock(mu_);
  const bool stopping = control == win::SERVICE_CONTROL_STOP || control == win::SERVICE_CONTROL_SHUTDOWN;
  if (!tx_) return stopping ? win::ERROR_SUCCESS : win::ERROR_CALL_NOT_IMPLEMENTED;  // late: nothing is sent
  switch (control) {
    case win::SERVICE_CONTROL_STOP:
    case win::SERVICE_CONTROL_SHUTDOWN:
      (void)tx_->try_send(ServiceEvent::Stop);
      // Dropped after the send, so a second stop takes the late path above and still answers
      // success.
      tx_.reset();
      return win::ERROR_SUCCESS;
    case win::SERVICE_CONTROL_SESSIONCHANGE: {
      // Session changes count only from console connect (1) to session terminate (11); a code of
      // 12 or a null data pointer is refused and sends nothing.
      if (event_type < win::WTS_CONSOLE_CONNECT || event_type > win::WTS_SESSION_TERMINATE || !event_data)
        return win::ERROR_CALL_NOT_IMPLEMENTED;
      win::WTSSESSION_NOTIFICATION note{};
      std::memcpy(&note, event_data, sizeof note);
      if (note.cbSize < sizeof note) return win::ERROR_CALL_NOT_IMPLEMENTED;
      (void)tx_->try_send(ServiceEvent::SessionChange);
      return win::ERROR_SUCCESS;
    }
    case win::SERVICE_CONTROL_INTERROGATE: return win::ERROR_SUCCESS;
    case win::SERVICE_CONTROL_PRESHUTDOWN:
      tx_.reset();
      return win::ERROR_CALL_NOT_IMPLEMENTED;
    default: return win::ERROR_CALL_NOT_IMPLEMENTED;
  }
}

bool ServiceControlContext::has_sender() {
  std::lock_guard lock(mu_);
  return tx_.has_value();
}

ServiceControlContext* make_process_lifetime_control_context(ServiceEventSender tx) {
  auto& k = keeper();
  std::lock_guard lock(k.mu);
  // Each context has its own allocation, so the pointers already handed out stay valid when the
  // vector grows.
  k.contexts.push_back(std::make_unique<ServiceControlContext>(std::move(tx)));
  return k.contexts.back().get();
}

DWORD handle_service_control(DWORD control, DWORD event_type, win::LPVOID event_data, win::LPVOID context) {
  if (!context) return win::ERROR_CALL_NOT_IMPLEMENTED;
  return static_cast<ServiceControlContext*>(context)->handle(control, event_type, event_data);
}

void run_service_main(DWORD argc, win::LPWSTR* argv) {
  std::vector<std::string> args;
  for (DWORD i = 0; argv && i < argc; ++i)
    if (argv[i]) args.push_back(utf16_to_utf8_lossy(std::u16string_view(argv[i])));

  // Before anything reads or writes the machine-wide folder, the service's own log included.
  // A folder that could not be made the host's own is not written to: the log goes to stderr.
  const MachineFolderCheck folder = secure_machine_folder_at_start();
  // Stays empty when the folder check failed; resetting it later then does nothing.
  std::optional<LogGuard> guard;
  if (!folder.error) guard = init_service_logging("supervisor");
  else (void)log::install(log::make_stderr_sink());
  report_machine_folder_check(folder);
  auto [tx, rx] = make_service_event_channel();
  // The context gets a copy of the sender. This frame keeps its own, so the channel stays open
  // while the supervisor runs, even after the handler has dropped its copy.
  ServiceControlContext* context = make_process_lifetime_control_context(tx);

  const std::u16string name = utf8_to_utf16(kServiceName).value_or(u"");
  // The context must exist by now, since a control may arrive as soon as the handler is
  // registered.
  const win::SERVICE_STATUS_HANDLE status_handle =
      win::RegisterServiceCtrlHandlerExW(name.c_str(), handle_service_control, context);
  if (!status_handle) {
    KV_ERROR(kServiceTarget, "could not register the service control handler; the service cannot run",
             log::field("error", Error::os(win::GetLastError())));
    end_process_after(guard);
  }

  // Reported before the supervisor starts, because that call blocks for the service's whole run.
  win::SERVICE_STATUS running = running_status();
  (void)win::SetServiceStatus(status_handle, &running);

  supervise_console_helper(rx);

  // Accepts no controls, unlike the running report.
  win::SERVICE_STATUS stopped = stopped_status();
  if (!win::SetServiceStatus(status_handle, &stopped)) {
    KV_ERROR(kServiceTarget, "could not report the service as stopped; ending the process",
             log::field("error", Error::os(win::GetLastError())));
    end_process_after(guard);
  }
}

Status start_service_dispatcher() {
  std::u16string name = utf8_to_utf16(kServiceName).value_or(u"");
  name.push_back(0);
  // The null entry ends the table. The name buffer must outlive the dispatcher call, which returns
  // only once the service has stopped or the connection failed, as it does when the process was
  // not started by the control manager.
  const win::SERVICE_TABLE_ENTRYW table[] = {{name.data(), run_service_main}, {nullptr, nullptr}};
  if (!win::StartServiceCtrlDispatcherW(table)) return Error::os(win::GetLastError());
  return ok();
}

Status run_console_supervisor() {
  report_machine_folder_check(secure_machine_folder_at_start());
  // Nothing here sends on it, so the supervisor gets no Stop from this function.
  auto [tx, rx] = make_service_event_channel();  // the sending end stays for the whole run
  supervise_console_helper(rx);
  return ok();
}

}  // namespace kv::service
