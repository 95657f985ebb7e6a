/*
 * Connects to a named pipe as a client and hands the handle out only once the process serving it
 * has passed a check. The check runs on the open handle in each attempt, before the handle reaches
 * the caller. A failed open and a failed check end in the same place: both leave an error in
 * `failure`, which is either returned at the deadline or logged before the next attempt.
 */
#include "host-service/frame_pipe/pipe_connect.hpp"

#include <memory>
#include <string>

#include "host-service/frame_pipe/session_pipes.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/heap.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/process.hpp"
#include "platform/win/security.hpp"
#include "platform/win/wtsapi.hpp"

namespace kv::service {

namespace {

constexpr std::string_view kLocalSystemSid = "S-1-5-18";

// The process list comes from the WTS API and has to go back through its own free function; the
// owner below is a unique_ptr to void because the deleter needs no type.
struct WtsFreer {
  void operator()(void* block) const { win::WTSFreeMemory(block); }
};

// A null SID or a failed conversion gives an empty string, which cannot equal kLocalSystemSid, so
// an account that cannot be read counts as a mismatch.
std::string sid_text(win::PSID sid) {
  win::LPWSTR text = nullptr;
  if (!sid || !win::ConvertSidToStringSidW(sid, &text)) return {};
  std::string out = utf16_to_utf8_lossy(std::u16string_view(text));
  win::LocalFree(text);
  return out;
}

}  // namespace

Status check_pipe_server(const win::PipeHandle& pipe) {
  auto pid = win::pipe_server_process_id(pipe.native());
  if (!pid) return std::move(pid).error().context("GetNamedPipeServerProcessId");
  win::DWORD own_session = 0;
  if (!win::ProcessIdToSessionId(win::GetCurrentProcessId(), &own_session))
    return Error::os(win::GetLastError()).context("ProcessIdToSessionId(self)");

  win::WTS_PROCESS_INFOW* raw = nullptr;
  win::DWORD count = 0;
  if (!win::WTSEnumerateProcessesW(win::WTS_CURRENT_SERVER_HANDLE, 0, 1, &raw, &count))
    return Error::os(win::GetLastError()).context("WTSEnumerateProcessesW");
  std::unique_ptr<void, WtsFreer> owned(raw);
  for (win::DWORD i = 0; i < count; ++i) {
    // A process id occurs once in the snapshot, so the first match decides and a mismatch leaves
    // the loop. A server that has already exited is not found and ends in the same error.
    if (raw[i].ProcessId != *pid) continue;
    if (raw[i].SessionId == own_session && sid_text(raw[i].pUserSid) == kLocalSystemSid) return ok();
    break;
  }
  return Error("the pipe's server process " + std::to_string(*pid) + " is not LocalSystem in session " +
               std::to_string(own_session));
}

Result<win::PipeHandle> connect_frame_pipe(std::string_view name_view, std::chrono::milliseconds timeout,
                                           bool read_only, Clock* clock_in) {
  Clock& clock = clock_in ? *clock_in : process_clock();
  const std::string name(name_view);
  const auto deadline = clock.mono_now() + timeout;
  bool impostor_logged = false;
  for (;;) {
    auto opened = win::open_pipe_client(name, read_only ? win::GENERIC_READ : win::GENERIC_WRITE, 0);
    Error failure;
    if (opened) {
      auto server = check_pipe_server(*opened);
      if (server) {
        KV_INFO(kFramePipeTarget, "connected to the SYSTEM side", log::field("pipe", name),
                log::field("read_only", read_only));
        return std::move(*opened);
      }
      // Closed here because `opened` lives until the end of the iteration and would otherwise stay
      // connected through the sleep.
      opened->close();
      failure = std::move(server).error();
      if (!impostor_logged) {
        KV_WARN(kFramePipeTarget, "the pipe is not served by LocalSystem in this session - closed it unused; retrying",
                log::field("pipe", name), log::field("error", failure));
        impostor_logged = true;
      }
    } else {
      failure = std::move(opened).error();
    }
    // Tested after an attempt, so a timeout of 0 still tries once. With 30 s, an attempt failing
    // at 29.8 s sleeps until about 30.3 s and is followed by one last try.
    if (clock.mono_now() >= deadline) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
      return std::move(failure).context("could not connect to " + name + " within " + std::to_string(secs) + "s");
    }
    KV_DEBUG(kFramePipeTarget, "frame pipe not ready; retrying", log::field("pipe", name),
             log::field("error", failure));
    clock.sleep_for(kWorkerPipeRetry);
  }
}

}  // namespace kv::service
