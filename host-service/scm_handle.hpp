// A Service Control Manager handle closed when it goes out of scope.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/winsvc_client.hpp"

namespace kv::service {

class ScHandle {
 public:
  ScHandle() = default;
  explicit ScHandle(win::SC_HANDLE h) : h_(h) {}
  ScHandle(ScHandle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  ScHandle& operator=(ScHandle&& o) noexcept {
    if (this != &o) {
      close();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() { close(); }

  win::SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  void close() {
    if (h_) (void)win::CloseServiceHandle(h_);
    h_ = nullptr;
  }
  win::SC_HANDLE h_ = nullptr;
};

// The last Win32 error as an error value.
inline Error last_win32_error() { return Error::os(win::GetLastError()); }

// OpenSCManagerW on the local machine's active database.
inline Result<ScHandle> open_service_manager(win::DWORD access) {
  ScHandle h(win::OpenSCManagerW(nullptr, nullptr, access));
  if (!h) return last_win32_error();
  return h;
}

// OpenServiceW by name; the error keeps its Win32 code.
inline Result<ScHandle> open_named_service(const ScHandle& manager, std::string_view name, win::DWORD access) {
  const std::u16string wide(name.begin(), name.end());  // service names are ASCII
  ScHandle h(win::OpenServiceW(manager.get(), wide.c_str(), access));
  if (!h) return last_win32_error();
  return h;
}

// QueryServiceStatusEx: the current state.
inline Result<win::DWORD> query_service_state(const ScHandle& service) {
  win::SERVICE_STATUS_PROCESS status{};
  win::DWORD needed = 0;
  if (!win::QueryServiceStatusEx(service.get(), win::SC_STATUS_PROCESS_INFO, reinterpret_cast<win::BYTE*>(&status),
                                 sizeof status, &needed))
    return last_win32_error();
  return status.dwCurrentState;
}

// QueryServiceStatusEx: the id of the service's process while it has one (0 when stopped).
inline Result<win::DWORD> query_service_process_id(const ScHandle& service) {
  win::SERVICE_STATUS_PROCESS status{};
  win::DWORD needed = 0;
  if (!win::QueryServiceStatusEx(service.get(), win::SC_STATUS_PROCESS_INFO, reinterpret_cast<win::BYTE*>(&status),
                                 sizeof status, &needed))
    return last_win32_error();
  return status.dwProcessId;
}

}  // namespace kv::service
