/*
 * Emulates alternate data streams by keeping each one as an extended attribute of the host file.
 * Creating and reading share one set of open checks, which maps the Windows path to a host path,
 * consults the fault rules and tests access. A created stream object keeps the names and the bytes
 * written so far but no open descriptor, so each write resolves the path again and stores the
 * whole content anew.
 */
#include "platform/win/streams.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <vector>

#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_access.hpp"
#include "platform/sim/winsim_holds.hpp"

namespace kv::win {

namespace {

// Sets the last error and returns the same code as an Error, so callers of either style see one
// number.
Error streams_win32_error(DWORD code) {
  SetLastError(code);
  return Error::os(code);
}

std::string stream_object(std::string_view file, std::string_view stream) {
  return std::string(file) + ":" + std::string(stream);
}

// The prefix puts the attribute in Linux's "user" namespace: stream "Zone.Identifier" becomes
// "user.Zone.Identifier".
std::string attribute_name(std::string_view stream) { return "user." + std::string(stream); }

// A stream name is one component: no separators, no colon, not empty.
bool valid_stream_name(std::string_view stream) {
  return !stream.empty() && stream.find_first_of("\\/:") == std::string_view::npos;
}

Error not_found_error(const std::filesystem::path& host) {
  // Tells a missing directory from a missing file: for "a/b.txt", a failed stat of "a" gives
  // ERROR_PATH_NOT_FOUND, otherwise the file itself is what is missing.
  struct stat parent {};
  if (host.has_parent_path() && ::stat(host.parent_path().c_str(), &parent) != 0)
    return streams_win32_error(ERROR_PATH_NOT_FOUND);
  return streams_win32_error(ERROR_FILE_NOT_FOUND);
}

// The checks of CreateFileW on "<file>:<stream>" with the rights asked for: answers the
// file's host path.
Result<std::filesystem::path> open_stream_file(std::string_view file_path, std::string_view stream_name,
                                               uint32_t rights) {
  auto host = winsim::host_path(file_path);
  if (winsim::hold_calls_weighed()) {
    // The stream's file holds its list; an open of its data can be held as the file's.
    winsim::HoldOpen hold;
    hold.breaks_oplock = hold.shares = true;
    // FILE_WRITE_DATA stands for the truncating open of create_data_stream; any other rights value
    // is noted as a read of an existing stream.
    hold.access = rights == FILE_WRITE_DATA ? GENERIC_WRITE : GENERIC_READ;
    hold.disposition = rights == FILE_WRITE_DATA ? CREATE_ALWAYS : OPEN_EXISTING;
    winsim::note_open_call({host, host, stream_object(file_path, stream_name)}, hold);
  }
  // Consulted before the name and the file are checked, so a rule also fires for a file that does
  // not exist.
  if (auto code = winsim::fault("CreateFileW", stream_object(file_path, stream_name))) return streams_win32_error(*code);
  if (!valid_stream_name(stream_name)) return streams_win32_error(ERROR_INVALID_NAME);
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) return errno == ENOENT ? not_found_error(host) : last_os_error_from_errno();
  if (S_ISDIR(st.st_mode)) return streams_win32_error(ERROR_ACCESS_DENIED);
  KV_TRY(winsim::check_access(host, rights));
  return host;
}

}  // namespace

Result<DataStream> create_data_stream(std::string_view file_path, std::string_view stream_name) {
  KV_TRY_ASSIGN(const auto host, open_stream_file(file_path, stream_name, FILE_WRITE_DATA));
  // Flags 0 let setxattr create the attribute or replace it, so an existing stream is emptied and
  // a new one exists before the first write.
  if (::setxattr(host.c_str(), attribute_name(stream_name).c_str(), "", 0, 0) != 0) return last_os_error_from_errno();
  DataStream s;
  s.file_ = std::string(file_path);
  s.stream_ = std::string(stream_name);
  return s;
}

Status DataStream::write(std::span<const uint8_t> bytes) {
  if (winsim::hold_calls_weighed()) {
    const auto host = winsim::host_path(file_);
    winsim::note_write_call("WriteFile", {host, host, stream_object(file_, stream_)});
  }
  if (auto code = winsim::fault("WriteFile", stream_object(file_, stream_))) return streams_win32_error(*code);
  bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // setxattr replaces the whole value, so the accumulated bytes are stored each time: after writes
  // of "ab" and "cd" the attribute holds "abcd".
  const auto host = winsim::host_path(file_);
  if (::setxattr(host.c_str(), attribute_name(stream_).c_str(), bytes_.data(), bytes_.size(), 0) != 0)
    return last_os_error_from_errno();
  return ok();
}

Result<std::string> read_data_stream(std::string_view file_path, std::string_view stream_name) {
  KV_TRY_ASSIGN(const auto host, open_stream_file(file_path, stream_name, FILE_READ_DATA));
  const std::string name = attribute_name(stream_name);
  for (;;) {
    // A null buffer of size 0 asks for the current length only; the second call fetches the bytes,
    // and ERANGE there starts over with a fresh length.
    const ssize_t n = ::getxattr(host.c_str(), name.c_str(), nullptr, 0);
    // ENODATA means the file exists but has no such attribute, which a Windows caller sees as a
    // missing file.
    if (n < 0) return errno == ENODATA ? streams_win32_error(ERROR_FILE_NOT_FOUND) : last_os_error_from_errno();
    std::string out(static_cast<size_t>(n), '\0');
    const ssize_t got = ::getxattr(host.c_str(), name.c_str(), out.data(), out.size());
    if (got < 0 && errno == ERANGE) continue;  // grew in between
    if (got < 0) return last_os_error_from_errno();
    out.resize(static_cast<size_t>(got));
    return out;
  }
}

}  // namespace kv::win
