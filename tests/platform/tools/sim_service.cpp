// A small service for the simulated Service Control Manager's tests: it records every
// control it gets (one line "control event_type session" in <root>/simsvc/controls),
// reports RUNNING accepting stop, shutdown and session changes, and reports STOPPED when
// told to stop. Outside the SCM it prints the dispatcher's error and exits 3.
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "platform/win/kernel32.hpp"
#include "platform/win/winsvc.hpp"
#include "platform/sim/winsim.hpp"

using namespace kv::win;

namespace {

std::mutex mu;
std::condition_variable cv;
bool stop_asked = false;
SERVICE_STATUS_HANDLE status_handle = nullptr;

void report(DWORD state, DWORD accepted) {
  SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, 0, 10000};
  SetServiceStatus(status_handle, &s);
}

DWORD handler(DWORD control, DWORD event_type, LPVOID data, LPVOID) {
  DWORD session = 0xFFFFFFFF;
  if (control == SERVICE_CONTROL_SESSIONCHANGE && data) session = static_cast<WTSSESSION_NOTIFICATION*>(data)->dwSessionId;
  const auto dir = kv::winsim::root() / "simsvc";
  std::ofstream(dir / "controls", std::ios::app) << control << " " << event_type << " " << session << "\n";
  if (control == SERVICE_CONTROL_STOP) {
    std::lock_guard lock(mu);
    stop_asked = true;
    cv.notify_all();
    return 0;
  }
  return control == SERVICE_CONTROL_PAUSE ? ERROR_CALL_NOT_IMPLEMENTED : 0;
}

void service_main(DWORD, LPWSTR*) {
  status_handle = RegisterServiceCtrlHandlerExW(u"SimSvc", handler, nullptr);
  if (!status_handle) return;
  report(SERVICE_RUNNING, 0x85);
  std::unique_lock lock(mu);
  cv.wait(lock, [] { return stop_asked; });
  lock.unlock();
  report(SERVICE_STOPPED, 0);
}

}  // namespace

int main() {
  std::filesystem::create_directories(kv::winsim::root() / "simsvc");
  char16_t name[] = u"SimSvc";
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    std::printf("dispatcher failed: %u\n", GetLastError());
    return 3;
  }
  return 0;
}
