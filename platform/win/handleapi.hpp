// Kernel object handles of the simulated machine: a process-wide table from HANDLE values
// to the objects behind them (access tokens now; other kinds join as the host needs them).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/win/types.hpp"

namespace kv::win {

// An object that a HANDLE refers to. The object lives while a handle to it is open.
class KernelObject {
 public:
  virtual ~KernelObject() = default;
};

// Opens a new handle to the object. Values of closed handles are handed out again, lowest
// first, as Windows does, so a stale handle finds another object.
HANDLE insert_handle(std::shared_ptr<KernelObject> object);
// Handles open in this process, for leak checks.
size_t open_handle_count();
// The object of every handle open in this process, once per handle (what a child that
// inherits handles may receive).
std::vector<std::shared_ptr<KernelObject>> open_handle_objects();
// The object behind an open handle, or nullptr.
std::shared_ptr<KernelObject> lookup_handle(HANDLE handle);
template <class T>
std::shared_ptr<T> lookup_handle_as(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(lookup_handle(handle));
}

// CloseHandle: FALSE with ERROR_INVALID_HANDLE for a handle that is not open. Closing the
// current-process or current-thread pseudo handle does nothing and succeeds.
BOOL CloseHandle(HANDLE handle);

// Owns a kernel handle and closes it when dropped (a failing close is ignored). Null and
// INVALID_HANDLE_VALUE count as no handle.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  OwnedHandle(OwnedHandle&& o) noexcept : h_(o.release()) {}
  OwnedHandle& operator=(OwnedHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  explicit operator bool() const { return valid(); }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr);

 private:
  HANDLE h_ = nullptr;
};

// GetCurrentProcess: the pseudo handle (HANDLE)-1 that stands for this process.
HANDLE GetCurrentProcess();
// GetCurrentThread: the pseudo handle (HANDLE)-2 that stands for the calling thread.
HANDLE GetCurrentThread();

}  // namespace kv::win
