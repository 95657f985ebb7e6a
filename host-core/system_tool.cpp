/*
 * Quotes arguments into a command line, starts a program of the system folder with both output
 * streams on pipes, and gathers the result into a ToolRun. run_system_tool sets everything up
 * before the child exists, so an early failure only fills `error`, and the handle owners close
 * what was opened. After the start, two threads collect the streams while the calling thread
 * watches the deadline; their buffers are moved into the result only after both joins.
 */
#include "host-core/system_tool.hpp"

#include <algorithm>
#include <thread>

#include "core/storage/win_path.hpp"
#include "platform/base/utf.hpp"
#include "platform/base/utf_lossy.hpp"
#include "platform/win/anonymous_pipe.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/process.hpp"
#include "platform/win/sysinfo.hpp"

namespace kv {

namespace {

constexpr win::DWORD kWaitSliceMs = 1000;
constexpr win::UINT kSystemDirectoryChars = 260;

// Reads a pipe end until every writer has closed it, keeping the first kToolOutputCap
// bytes; the rest is read (so the child never blocks on a full pipe) and dropped.
void drain(win::HANDLE pipe, std::string* into, bool* cut) {
  char buf[8192];
  for (;;) {
    win::DWORD n = 0;
    if (!win::ReadFile(pipe, buf, sizeof buf, &n, nullptr)) return;
    // The append below never takes the string past the cap, so this subtraction cannot wrap. With
    // 5000 bytes of room and 8192 read, 5000 are kept and the cut flag is set.
    const size_t room = kToolOutputCap - into->size();
    if (n > room) *cut = true;
    into->append(buf, std::min<size_t>(n, room));
  }
}

}  // namespace

std::string ToolRun::out_text() const { return utf8_lossy_sequences(out); }

std::string quote_windows_argument(std::string_view arg, std::string_view quote_on) {
  const bool quote = arg.empty() || arg.find_first_of(quote_on) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  // Backslashes are held back until the next character decides their meaning: before a double
  // quote they must be doubled, elsewhere they stay as they are.
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // The text a\"b has one backslash pending here and comes out as a\\\"b.
      out.append(backslashes * 2, '\\');
      out += "\\\"";
    } else {
      out.append(backslashes, '\\');
      out += c;
    }
    backslashes = 0;
  }
  if (quote) {
    out.append(backslashes * 2, '\\');
    out += '"';
  } else {
    out.append(backslashes, '\\');
  }
  return out;
}

std::string build_windows_command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string line = "\"" + std::string(program) + "\"";
  for (const auto& a : args) line += " " + quote_windows_argument(a);
  return line;
}

Result<std::string> system_tool_path(std::string_view exe_name) {
  win::WCHAR buf[kSystemDirectoryChars];
  const win::UINT n = win::GetSystemDirectoryW(buf, kSystemDirectoryChars);
  // On success the count leaves out the terminator; for a buffer that is too small it is the size
  // needed. A count of 260 or more therefore means that no path was written.
  if (n == 0 || n >= kSystemDirectoryChars) return Error::os(win::GetLastError()).context("GetSystemDirectoryW");
  return storage::winpath::join(utf16_to_utf8_lossy(std::u16string_view(buf, n)), exe_name);
}

ToolRun run_system_tool(std::string_view exe_name, const std::vector<std::string>& args, std::chrono::seconds limit) {
  ToolRun run;
  auto path = system_tool_path(exe_name);
  if (!path) {
    run.error = path.error().one_line();
    return run;
  }
  const auto app = utf8_to_utf16(*path);
  auto line = utf8_to_utf16(build_windows_command_line(*path, args));
  if (!app || !line) {
    run.error = "the command is not valid Unicode";
    return run;
  }
  // Both ends of each pipe start out inheritable, because the handle list below accepts only
  // inheritable handles.
  win::SECURITY_ATTRIBUTES inherit{sizeof(win::SECURITY_ATTRIBUTES), nullptr, 1};
  win::HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
  if (!win::CreatePipe(&out_r, &out_w, &inherit, 0)) {
    run.error = Error::os(win::GetLastError()).context("CreatePipe").one_line();
    return run;
  }
  win::OwnedHandle out_read(out_r), out_write(out_w);
  if (!win::CreatePipe(&err_r, &err_w, &inherit, 0)) {
    run.error = Error::os(win::GetLastError()).context("CreatePipe").one_line();
    return run;
  }
  win::OwnedHandle err_read(err_r), err_write(err_w);
  // Only the child's ends are inheritable.
  win::SetHandleInformation(out_r, win::HANDLE_FLAG_INHERIT, 0);
  win::SetHandleInformation(err_r, win::HANDLE_FLAG_INHERIT, 0);

  // The child inherits its own two ends and nothing else: whatever else is inheritable in
  // this process at that moment (the write ends of another tool run under way) would stay
  // open in it, and that run's reader would wait for this child to end.
  win::HANDLE own_ends[2] = {out_w, err_w};
  win::SIZE_T list_bytes = 0;
  (void)win::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_bytes);  // learns the size
  // The attribute list lives in this buffer and refers to own_ends, so both must outlast it. They
  // are declared before the guard and are therefore destroyed after it has deleted the list.
  std::vector<unsigned char> list_memory(list_bytes);
  auto* list = reinterpret_cast<win::LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  if (!win::InitializeProcThreadAttributeList(list, 1, 0, &list_bytes)) {
    run.error = Error::os(win::GetLastError()).context("InitializeProcThreadAttributeList").one_line();
    return run;
  }
  struct ListGuard {
    win::LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { win::DeleteProcThreadAttributeList(list); }
  } list_guard{list};
  if (!win::UpdateProcThreadAttribute(list, 0, win::PROC_THREAD_ATTRIBUTE_HANDLE_LIST, own_ends, sizeof own_ends,
                                      nullptr, nullptr)) {
    run.error = Error::os(win::GetLastError()).context("UpdateProcThreadAttribute").one_line();
    return run;
  }

  win::STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = win::STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nullptr;  // the null device
  si.StartupInfo.hStdOutput = out_w;
  si.StartupInfo.hStdError = err_w;
  si.lpAttributeList = list;
  win::PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line buffer, so it is given a mutable string.
  std::u16string command = *line;
  if (!win::CreateProcessW(app->c_str(), command.data(), nullptr, nullptr, 1,
                           win::CREATE_NO_WINDOW | win::EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo,
                           &pi)) {
    run.error = Error::os(win::GetLastError()).context("CreateProcessW " + *path).one_line();
    return run;
  }
  win::OwnedHandle process(pi.hProcess), thread(pi.hThread);
  // The parent's copies of the write ends must go now: while one is open, drain never sees the end
  // of its stream, and the joins below would hang even after the child had ended.
  out_write.reset();
  err_write.reset();

  std::string err_text;
  bool err_cut = false;
  std::thread err_reader([&] { drain(err_r, &err_text, &err_cut); });
  std::string out_text;
  bool out_cut = false;
  std::thread out_reader([&] { drain(out_r, &out_text, &out_cut); });

  // A limit of 60 s gives 60 waits of up to 1000 ms each; a limit of 0 gives none, so the child is
  // terminated straight away.
  const auto slices = static_cast<uint64_t>(limit.count()) * 1000 / kWaitSliceMs;
  bool ended = false;
  for (uint64_t i = 0; i < slices && !ended; ++i) {
    const win::DWORD w = win::WaitForSingleObject(pi.hProcess, kWaitSliceMs);
    if (w == win::WAIT_OBJECT_0) ended = true;
    else if (w != win::WAIT_TIMEOUT) break;
  }
  if (!ended) {
    win::TerminateProcess(pi.hProcess, 1);
    win::WaitForSingleObject(pi.hProcess, 5000);
  }
  // The joins are needed on the timed-out path as well: the threads use locals of this function,
  // and destroying a joinable std::thread ends the program.
  out_reader.join();
  err_reader.join();
  if (!ended) {
    run.timed_out = true;
    run.error = std::string(exe_name) + " did not end within " + std::to_string(limit.count()) + " s; terminated";
    return run;
  }
  win::DWORD code = 0;
  if (!win::GetExitCodeProcess(pi.hProcess, &code)) {
    run.error = Error::os(win::GetLastError()).context("GetExitCodeProcess").one_line();
    return run;
  }
  // Set whatever the exit code is: a tool that ended in time with code 1 still ran, so callers
  // must look at exit_code too.
  run.ran = true;
  run.exit_code = code;
  run.out = std::move(out_text);
  run.err = std::move(err_text);
  run.out_cut = out_cut;
  run.err_cut = err_cut;
  return run;
}

}  // namespace kv
