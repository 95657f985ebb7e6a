/*
 * Runs a service process's side of a conversation with the service controller, as JSON lines over
 * a Unix socket. StartServiceCtrlDispatcherW connects, publishes a Dispatcher from its own stack
 * in g_dispatcher, starts the service main on a second thread and then serves controls itself. The
 * service main is expected to register its handler and report its states, and both calls reach the
 * dispatcher through g_dispatcher. Where both locks are needed, g_mu is taken before the
 * Dispatcher's mu. The loop normally ends once SERVICE_STOPPED was reported and the service main
 * returned, in either order.
 */
#include "platform/win/winsvc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/base/utf.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_scm.hpp"

namespace kv::win {

namespace {

// The dispatcher of this process while StartServiceCtrlDispatcherW runs.
struct Dispatcher {
  // Guards the handler pair and the two flags, and keeps lines sent from different threads from
  // mixing on the socket.
  std::mutex mu;
  int fd = -1;             // the SCM's socket
  int wake_write = -1;     // wakes the control loop
  std::string name;
  LPHANDLER_FUNCTION_EX handler = nullptr;
  LPVOID context = nullptr;
  bool stopped_reported = false;
  bool main_returned = false;
};

std::mutex g_mu;
Dispatcher* g_dispatcher = nullptr;  // set while a dispatcher runs

// A fixed token that is only compared, never dereferenced; one value is enough because one
// dispatcher runs at a time.
const auto kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<uintptr_t>(0x5C0));

bool winsvc_fail(DWORD code) {
  SetLastError(code);
  return false;
}


// The byte stays in the pipe until read, so a wake sent just before the loop enters poll is not
// lost. Set the flag first, then wake.
void wake(Dispatcher& d) {
  [[maybe_unused]] ssize_t n = ::write(d.wake_write, "w", 1);
}

// Runs one control through the handler; the handler's answer.
DWORD run_control(Dispatcher& d, DWORD control, DWORD event_type, DWORD session) {
  LPHANDLER_FUNCTION_EX handler;
  LPVOID context;
  {
    // The pair is copied and the lock released before the call, because a handler may call
    // SetServiceStatus, which takes the same mutex.
    std::lock_guard lock(d.mu);
    handler = d.handler;
    context = d.context;
  }
  if (!handler) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  // Lives only for the duration of the call, so a handler that needs the session later must copy
  // it.
  WTSSESSION_NOTIFICATION note{sizeof(WTSSESSION_NOTIFICATION), session};
  return handler(control, event_type, control == SERVICE_CONTROL_SESSIONCHANGE ? &note : nullptr, context);
}

}  // namespace

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  if (!table || !table->lpServiceName || !table->lpServiceProc) return winsvc_fail(ERROR_INVALID_PARAMETER);
  const std::string name = utf16_to_utf8_lossy(std::u16string_view(table->lpServiceName));
  if (auto code = winsim::fault("StartServiceCtrlDispatcherW", name)) return winsvc_fail(*code);
  const char* socket_path = std::getenv(winsim::kScmSocketVariable);
  if (!socket_path || !*socket_path) return winsvc_fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // strcpy also writes the terminator, so the length must be strictly below the array size: with
  // 108 bytes on Linux, 107 characters fit and 108 are refused.
  if (std::strlen(socket_path) >= sizeof addr.sun_path) return winsvc_fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  std::strcpy(addr.sun_path, socket_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return winsvc_fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      !winsim::send_scm_line(fd, "{\"op\":\"hello\"}")) {
    ::close(fd);
    return winsvc_fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }
  int wake_pipe[2];
  if (::pipe2(wake_pipe, O_CLOEXEC) != 0) {
    ::close(fd);
    return winsvc_fail(ERROR_NOT_ENOUGH_MEMORY);
  }

  Dispatcher d;
  d.fd = fd;
  d.wake_write = wake_pipe[1];
  d.name = name;
  {
    std::lock_guard lock(g_mu);
    if (g_dispatcher) {
      ::close(fd), ::close(wake_pipe[0]), ::close(wake_pipe[1]);
      return winsvc_fail(ERROR_SERVICE_ALREADY_RUNNING);
    }
    g_dispatcher = &d;
  }

  // The service main on a thread of its own, with the service's name as its argument.
  std::u16string arg0(table->lpServiceName);
  const LPSERVICE_MAIN_FUNCTIONW main = table->lpServiceProc;
  std::thread service_main([&d, &arg0, main] {
    LPWSTR argv[] = {arg0.data(), nullptr};
    main(1, argv);
    {
      std::lock_guard lock(d.mu);
      d.main_returned = true;
    }
    wake(d);
  });

  // The control loop on the caller's thread.
  std::string buffer;
  bool scm_gone = false;
  for (;;) {
    {
      std::lock_guard lock(d.mu);
      if (d.stopped_reported && d.main_returned) break;
    }
    // poll ignores a negative descriptor. Without this, a closed socket would report ready on
    // every pass and the loop would spin.
    pollfd fds[2] = {{wake_pipe[0], POLLIN, 0}, {scm_gone ? -1 : fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      char drain[64];
      [[maybe_unused]] ssize_t n = ::read(wake_pipe[0], drain, sizeof drain);
    }
    if (!scm_gone && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        scm_gone = true;  // no more controls; wait for the service to stop itself
        continue;
      }
      buffer.append(buf, static_cast<size_t>(n));
      // A read may end mid-line: after "A\nB", A is handled now and B waits in `buffer` for its
      // newline.
      for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
        const std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object() || j.value("op", "") != "control") continue;
        // Absent fields count as 0. The handler runs on this thread, so the next control waits
        // until it returns.
        const DWORD result =
            run_control(d, j.value("control", 0u), j.value("event_type", 0u), j.value("session", 0u));
        // The id is echoed to tie the answer to its request: control 1 with id 7 gets a reply with
        // id 7 and the handler's result.
        nlohmann::json reply = {{"op", "reply"}, {"id", j.value("id", uint64_t{0})}, {"result", result}};
        std::lock_guard lock(d.mu);
        winsim::send_scm_line(fd, reply.dump());
      }
    }
  }
  // Must come before the pipe is closed and `d` goes away, since the thread still calls wake after
  // setting main_returned.
  service_main.join();
  // A service's process may take its time to end after it said it stopped: a "delay" or
  // "hold" rule here keeps it running that long.
  (void)winsim::fault_effect("StartServiceCtrlDispatcherW.Return", name);
  {
    // Waits for any SetServiceStatus call in progress, which holds g_mu throughout. Once the
    // pointer is null, later calls fail instead of using closed descriptors or a dead Dispatcher.
    std::lock_guard lock(g_mu);
    g_dispatcher = nullptr;
  }
  ::close(fd);
  ::close(wake_pipe[0]);
  ::close(wake_pipe[1]);
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR service_name, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) {
  const std::string name = service_name ? utf16_to_utf8_lossy(std::u16string_view(service_name)) : std::string();
  if (auto code = winsim::fault("RegisterServiceCtrlHandlerExW", name)) {
    SetLastError(*code);
    return nullptr;
  }
  if (!handler) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard lock(g_mu);
  // A null name is compared as an empty one, and ASCII letter case is ignored.
  if (!g_dispatcher || !ascii_iequals(g_dispatcher->name, name)) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  // Handler and context change together, so run_control cannot pair one registration's handler
  // with another's context. Registering again replaces both.
  std::lock_guard dlock(g_dispatcher->mu);
  g_dispatcher->handler = handler;
  g_dispatcher->context = context;
  return kStatusHandle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) {
  // Held to the end so that the dispatcher cannot return and destroy its Dispatcher while this
  // call uses it.
  std::lock_guard lock(g_mu);
  if (auto code = winsim::fault("SetServiceStatus", g_dispatcher ? g_dispatcher->name : std::string()))
    return winsvc_fail(*code);
  if (handle != kStatusHandle || !g_dispatcher) return winsvc_fail(ERROR_INVALID_HANDLE);
  if (!status) return winsvc_fail(ERROR_INVALID_PARAMETER);
  Dispatcher& d = *g_dispatcher;
  nlohmann::json j = {{"op", "status"},
                      {"service_type", status->dwServiceType},
                      {"current_state", status->dwCurrentState},
                      {"controls_accepted", status->dwControlsAccepted},
                      {"win32_exit_code", status->dwWin32ExitCode},
                      {"service_specific_exit_code", status->dwServiceSpecificExitCode},
                      {"check_point", status->dwCheckPoint},
                      {"wait_hint", status->dwWaitHint}};
  std::lock_guard dlock(d.mu);
  winsim::send_scm_line(d.fd, j.dump());
  // The line goes out before the flag is set, so the loop cannot end and close the socket ahead of
  // the final report. The flag is set whatever the send did, so a vanished controller does not
  // keep the process waiting.
  if (status->dwCurrentState == SERVICE_STOPPED) {
    d.stopped_reported = true;
    wake(d);
  }
  return TRUE;
}

}  // namespace kv::win
