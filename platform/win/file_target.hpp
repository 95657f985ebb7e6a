// What the file calls of fileapi.hpp and file_attributes.hpp act on: a path, or a name in
// an open folder (the calls relative to an open folder). Internal to platform/win.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/sim/winsim_files.hpp"
#include "platform/sim/winsim_oplock.hpp"

namespace kv::win {

namespace detail {

// One entry a call acts on.
struct Target {
  // The path the host's system calls are given: the host path itself, or, for a name in an
  // open folder, "/proc/self/fd/<folder's descriptor>/<name>", which the kernel resolves in
  // the folder the descriptor is open on, wherever it lies now.
  std::filesystem::path reach;
  // Where the entry lies now, for the access lists, the owner stamps and the error codes.
  std::filesystem::path host;
  // Its Windows path: the fault rules' object and the name an opened File keeps.
  std::string windows;
  // Whether it is a name in an open folder: then only the name itself can be missing.
  bool in_open_folder = false;
};

Target path_target(std::string_view path);
// `name` in the folder `folder` is open on; ERROR_INVALID_NAME for a name that is not one
// component, ERROR_INVALID_HANDLE for a closed handle. A name that is not in the folder
// byte for byte takes the entry that equals it without case.
Result<Target> folder_target(const File& folder, std::string_view name);

}  // namespace detail

// What the machine records about an open handle, released when it closes: the open's
// uses and share modes, and the marks on the folders above what it opened.
struct FileClaims {
  winsim::OpenClaim claim;
  winsim::OpenBelowMarks below;
};

struct OVERLAPPED;

// An oplock a handle asked for, and the request that waits for its break (oplock.cpp).
struct OplockRequest {
  winsim::Oplock oplock;
  OVERLAPPED* pending = nullptr;  // the request that completes at the next break
  void* out = nullptr;            // its output record
  DWORD out_size = 0;
  bool breaking = false;          // a break waits for the holder's acknowledgement
  uint32_t break_level = 0;       // the level that break named
};

struct FileInternals {
  static int fd(const File& f) { return f.fd_; }
  static DWORD access(const File& f) { return f.access_; }
  static const std::string& path(const File& f) { return f.path_; }
  static bool overlapped(const File& f) { return f.overlapped_; }
  // The descriptor that records the handle's own share modes, -1 when none.
  static int claim_fd(const File& f) { return f.claims_ ? f.claims_->claim.fd() : -1; }
  static std::unique_ptr<OplockRequest>& oplock(File& f) { return f.oplock_; }
  // The descriptor of the handle's own oplock, -1 when it holds none: what is done
  // through the handle breaks only the oplocks of others.
  static int own_oplock_fd(const File& f) { return f.oplock_ ? f.oplock_->oplock.fd() : -1; }
  // CreateFileW on the target (fileapi.cpp).
  // `descriptor`: the security descriptor of CreateFileW's security attributes, or null.
  static Result<File> open(const detail::Target& t, DWORD access, DWORD share, DWORD disposition,
                           DWORD flags_and_attributes, const void* descriptor = nullptr);
  static Result<File> open_attempt(const detail::Target& t, DWORD access, DWORD share, DWORD disposition,
                                   DWORD flags_and_attributes, const void* descriptor, bool handle_broken,
                                   winsim::OplockCall* wait);
};

}  // namespace kv::win
