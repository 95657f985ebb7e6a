// `winsim oplock hold ...`: another account's oplock on a file, held by this process.
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/oplock.hpp"
#include "platform/sim/winsim_oplock.hpp"

namespace kv::winsim {

namespace {

int oplock_usage() {
  std::fputs(
      "usage: winsim oplock hold PATH [--user U] [--session N] [--level r|rh|rw|rwh] [--ack never|on-break|close]\n",
      stderr);
  return 2;
}

// The letters are added in the order r, w, h, whatever the bit order, so 0x3 reads "rh" and 0x7
// reads "rwh", the spellings that --level takes.
std::string level_name(uint32_t level) {
  if (level == 0) return "none";
  std::string out;
  if (level & kOplockRead) out += "r";
  if (level & kOplockWrite) out += "w";
  if (level & kOplockHandle) out += "h";
  return out;
}

}  // namespace

int oplock_command(const std::vector<std::string>& args) {
  // The path sits at args[2], so at least three arguments are needed and the options start at
  // index 3.
  if (args.size() < 3 || args[1] != "hold") return oplock_usage();
  const std::string path = args[2];
  uint32_t level = kOplockRead | kOplockWrite | kOplockHandle;
  std::string ack = "never";
  for (size_t i = 3; i < args.size(); i += 2) {
    // Options come in pairs; a name left without its value gives the usage text and exit code 2.
    if (i + 1 >= args.size()) return oplock_usage();
    const std::string& k = args[i];
    const std::string& v = args[i + 1];
    // The identity goes into this process's own environment, where process_session() looks for it,
    // so the whole option loop has to run before the file is opened.
    if (k == "--user") {
      ::setenv("WINSIM_PROCESS_USER", v.c_str(), 1);
      ::setenv("USERNAME", v.c_str(), 1);
    } else if (k == "--session" && !v.empty() && v.find_first_not_of("0123456789") == std::string::npos) {
      ::setenv("WINSIM_PROCESS_SESSION", v.c_str(), 1);
    } else if (k == "--level" && (v == "r" || v == "rh" || v == "rw" || v == "rwh")) {
      // Read caching is in every accepted level, so just w and h are looked up: "rw" gives 0x1 |
      // 0x4 = 0x5.
      level = kOplockRead | (v.find('w') != std::string::npos ? kOplockWrite : 0) |
              (v.find('h') != std::string::npos ? kOplockHandle : 0);
    } else if (k == "--ack" && (v == "never" || v == "on-break" || v == "close")) {
      ack = v;
    } else {
      return oplock_usage();
    }
  }
  // A reader that shares everything: it keeps nobody from opening, renaming or deleting
  // the file; only its oplock can.
  auto file = win::create_file(path, win::GENERIC_READ,
                               win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                               win::OPEN_EXISTING, win::FILE_FLAG_OVERLAPPED);
  if (!file) {
    std::fprintf(stderr, "winsim: open %s: %s\n", path.c_str(), file.error().one_line().c_str());
    return 1;
  }
  win::REQUEST_OPLOCK_INPUT_BUFFER in{win::REQUEST_OPLOCK_CURRENT_VERSION, sizeof in, level,
                                      win::REQUEST_OPLOCK_INPUT_FLAG_REQUEST};
  win::REQUEST_OPLOCK_OUTPUT_BUFFER out{};
  win::OVERLAPPED ov{};
  // A granted oplock is a request that stays pending until it breaks. So ERROR_IO_PENDING is the
  // good outcome here, and a call that completes at once or fails otherwise counts as not granted.
  if (win::DeviceIoControl(*file, win::FSCTL_REQUEST_OPLOCK, &in, sizeof in, &out, sizeof out, nullptr, &ov) ||
      win::GetLastError() != win::ERROR_IO_PENDING) {
    const win::DWORD code = win::GetLastError();
    std::fprintf(stderr, "winsim: oplock on %s not granted: %s (os error %u)\n", path.c_str(),
                 win::system_message(code).c_str(), code);
    return 1;
  }
  std::printf("ready %s oplock on %s (pid %d)\n", level_name(level).c_str(), path.c_str(), static_cast<int>(::getpid()));
  // Output to a pipe is buffered in blocks, so without the flush a program waiting for the "ready"
  // line would not see it while this process sleeps in the wait below.
  std::fflush(stdout);
  for (;;) {
    win::DWORD bytes = 0;
    // Blocks until the pending request completes, which is the break; out then holds the old and
    // new levels. ov, in and out must stay alive for as long as a request is pending.
    if (!win::GetOverlappedResult(*file, &ov, &bytes, win::TRUE)) {
      std::fprintf(stderr, "winsim: waiting for the break: os error %u\n", win::GetLastError());
      return 1;
    }
    const bool ack_required = out.Flags & win::REQUEST_OPLOCK_OUTPUT_FLAG_ACK_REQUIRED;
    std::printf("break %s to %s%s\n", level_name(out.OriginalOplockLevel).c_str(),
                level_name(out.NewOplockLevel).c_str(), ack_required ? " (acknowledgement required)" : "");
    std::fflush(stdout);
    // A break to none that wants no acknowledgement leaves nothing to answer or hold, so this
    // comes before the --ack choice and ends even a "never" holder.
    if (!ack_required && out.NewOplockLevel == 0) break;
    if (ack == "never") {
      for (;;) ::pause();  // holds the handle, and the break, until the process is ended
    }
    if (ack == "close") {
      file->close();
      std::printf("closed\n");
      std::fflush(stdout);
      return 0;
    }
    in = {win::REQUEST_OPLOCK_CURRENT_VERSION, sizeof in, out.NewOplockLevel, win::REQUEST_OPLOCK_INPUT_FLAG_ACK};
    // The acknowledgement is itself a new request on the same buffers. Pending means the lower
    // level is now held and the loop waits for its break, as when rwh went to rh; completing at
    // once ends the loop.
    if (win::DeviceIoControl(*file, win::FSCTL_REQUEST_OPLOCK, &in, sizeof in, &out, sizeof out, nullptr, &ov)) break;
    if (win::GetLastError() != win::ERROR_IO_PENDING) {
      std::fprintf(stderr, "winsim: acknowledge: os error %u\n", win::GetLastError());
      return 1;
    }
    std::printf("acknowledged %s\n", level_name(in.RequestedOplockLevel).c_str());
    std::fflush(stdout);
  }
  std::printf("released\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace kv::winsim
