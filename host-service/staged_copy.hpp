// Copies of files that another account may hold (the installer's own executable and the
// driver package beside it, in her Downloads or in C:\Users\Public) into the protected
// folder, made in two steps so that a mode reads everything it needs before it changes
// anything: the copy goes to a temporary sibling of its place and is checked there, each
// read of her file a call of a deadline sequence; later, once the service is stopped, the copy is renamed into place, which reads nothing of hers. A copy that is
// never put in place is removed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/async/deadline_calls.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace kv::win {
class File;  // platform/win/fileapi.hpp
}

namespace kv::service {

inline constexpr std::string_view kStagedCopyTarget = "kelvara_host_service::install";

class StagedCopy {
 public:
  StagedCopy() = default;
  StagedCopy(StagedCopy&& o) noexcept;
  StagedCopy& operator=(StagedCopy&& o) noexcept;
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;
  ~StagedCopy();  // the temporary copy, unless put in place, is removed

  const std::string& source() const { return source_; }
  const std::string& dest() const { return dest_; }
  uint64_t size() const { return size_; }

 private:
  friend Result<StagedCopy> stage_copy(async::DeadlineSequence&, std::shared_ptr<win::File>, const std::string&,
                                       std::string_view, uint64_t, std::string_view, std::string_view,
                                       std::chrono::milliseconds);
  friend Status put_in_place(StagedCopy&, std::string_view, Clock&);
  friend Status check_in_place(const StagedCopy&, std::string_view);

  std::string temp_;  // "<dest>.staging-<pid>"; empty once put in place
  std::string source_;
  std::string dest_;
  std::string what_;  // what it is, for "<what> was NOT replaced"
  uint64_t size_ = 0;
  std::array<uint8_t, 32> digest_{};  // SHA-256 of the bytes read
};

// Reads `source` (a file of `source_path` opened on `worker`'s thread) from its start, each
// read on the worker within `deadline`, into "<dest>.staging-<pid>" (made with the staged
// copy's access list: no other account can open it), flushes it, and reads
// the copy back: it must hold exactly the bytes read ("staged N bytes but <dest> is M bytes
// — <what> was NOT replaced", "<dest> does not match the build being staged — <what> was
// NOT replaced"). More than `cap` bytes is refused. A failure to write the copy takes
// `copy_context`; a read that does not end in time fails with "could not read
// <source_path> within <deadline>" (worker.gave_up() then tells it).
Result<StagedCopy> stage_copy(async::DeadlineSequence& worker, std::shared_ptr<win::File> source, const std::string& source_path,
                              std::string_view dest, uint64_t cap, std::string_view copy_context, std::string_view what,
                              std::chrono::milliseconds deadline);

// Puts the copy in its place and reads it back (check_in_place), then gives it the placed
// file's access list. What was in place is first opened for deleting, shared with nobody, on a
// worker within kInstalledFileDeadline on `clock` (another account that may read it can
// hold it), set aside through that handle and removed once the copy is in. A failure takes
// `copy_context`, says which file and who may hold it ("... — <dest> was NOT replaced"),
// puts back what was in place and removes the copy: nothing of it stays behind.
Status put_in_place(StagedCopy& copy, std::string_view copy_context, Clock& clock = process_clock());

// The file at the copy's place, read back, holds the bytes that were read ("... — <what>
// was NOT replaced" when it does not).
Status check_in_place(const StagedCopy& copy, std::string_view what);

// Removes the folder when it ends, unless kept, if it was not there when this began and is
// empty (a folder that is not empty stays).
class FolderMadeFor {
 public:
  explicit FolderMadeFor(std::string dir);
  FolderMadeFor(const FolderMadeFor&) = delete;
  FolderMadeFor& operator=(const FolderMadeFor&) = delete;
  ~FolderMadeFor();
  void keep() { kept_ = true; }

 private:
  std::string dir_;
  bool existed_;
  bool kept_ = false;
};

}  // namespace kv::service
