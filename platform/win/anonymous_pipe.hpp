// Anonymous pipes (CreatePipe), reading and writing their ends (ReadFile, WriteFile), and
// the inheritance flag of a handle (SetHandleInformation).
//
// On the simulated machine an anonymous pipe is a Linux pipe. An end created inheritable
// (SECURITY_ATTRIBUTES.bInheritHandle) can be given to a child as a standard handle
// (CreateProcessW with STARTF_USESTDHANDLES and bInheritHandles), and a child that inherits
// handles holds it open as Windows children do (every inheritable end, or those of its
// handle list: platform/win/process.hpp). ReadFile blocks until
// data comes and answers ERROR_BROKEN_PIPE (109) once every write end, the children's
// included, is closed. Fault rules: "CreatePipe", "ReadFile" and "WriteFile" (object
// "anonymous pipe").
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/win/security.hpp"
#include "platform/win/types.hpp"

namespace kv::win {

inline constexpr DWORD HANDLE_FLAG_INHERIT = 0x1;

struct OVERLAPPED;

BOOL CreatePipe(HANDLE* read_pipe, HANDLE* write_pipe, SECURITY_ATTRIBUTES* attributes, DWORD size);
// Only pipe ends, synchronously (the overlapped record must be null).
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, DWORD* read, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD to_write, DWORD* written, OVERLAPPED* overlapped);
BOOL SetHandleInformation(HANDLE object, DWORD mask, DWORD flags);

// The Linux descriptor behind a pipe end and whether the handle is inheritable; nothing
// for another handle.
struct PipeEndInfo {
  int fd = -1;
  bool inheritable = false;
  std::shared_ptr<void> holder;  // keeps the descriptor open while the caller uses it
};
std::optional<PipeEndInfo> pipe_end_info(HANDLE handle);
// Every inheritable pipe end open in this process.
std::vector<PipeEndInfo> inheritable_pipe_ends();

}  // namespace kv::win
