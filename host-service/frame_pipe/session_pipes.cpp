/*
 * Builds the two named pipes of a console session and picks which connection on them is served.
 * The session number leads to the user's token, the token to a SID, the SID to the access list,
 * and both pipes are created with that list. Accepting comes afterwards, on the server ends that
 * creation returned, and hands out a connection only once its client's process id matches the
 * worker's. When creation fails, the names are probed by connecting to them, and the squat log
 * compares the answer with the outage it remembers, the only state kept here between calls.
 */
#include "host-service/frame_pipe/session_pipes.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <vector>

#include "core/storage/access_lists.hpp"
#include "host-service/spawn.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/heap.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/namedpipe_asio.hpp"
#include "platform/win/security.hpp"
#include "platform/win/wtsapi.hpp"

namespace kv::service {

namespace {

namespace asio = boost::asio;

// Reads the thread's last error, so it has to run directly after the failed call, before another
// system call can overwrite the code.
Error last_os_error() { return Error::os(win::GetLastError()); }

// ConvertSidToStringSidW allocates its string with LocalAlloc, so the owning pointer must release
// it with LocalFree rather than delete.
struct LocalFreer {
  void operator()(void* block) const { win::LocalFree(block); }
};

}  // namespace

std::string frame_pipe_name(uint32_t session) { return "\\\\.\\pipe\\kelvara-host-frames-s" + std::to_string(session); }

std::string control_pipe_name(uint32_t session) {
  return "\\\\.\\pipe\\kelvara-host-control-s" + std::to_string(session);
}

std::string session_pipe_sddl(std::string_view console_user_sid) {
  return storage::access_list_sddl(storage::AccessList::session_pipe, console_user_sid);
}

Result<std::string> console_user_sid_string(uint32_t session) {
  if (auto st = enable_tcb_privilege(); !st) return std::move(st).error().context("SeTcbPrivilege for the frame-pipe ACL");
  win::HANDLE raw = nullptr;
  if (!win::WTSQueryUserToken(session, &raw))
    return last_os_error().context("WTSQueryUserToken(session " + std::to_string(session) + ") for the frame-pipe ACL");
  // Owned from here on, so every return below closes the token.
  win::OwnedHandle token(raw);

  win::DWORD size = 0;
  (void)win::GetTokenInformation(token.get(), win::TokenUser, nullptr, 0, &size);  // learns the size
  // At least one byte, so data() points at real storage even when no size was learnt; the second
  // query then fails and reports the reason.
  std::vector<uint8_t> buf(size ? size : 1);
  if (!win::GetTokenInformation(token.get(), win::TokenUser, buf.data(), static_cast<win::DWORD>(buf.size()), &size))
    return last_os_error().context("GetTokenInformation(TokenUser)");
  // Copied out because a byte buffer is no TOKEN_USER object. Only the struct is copied: its Sid
  // still points into `buf`, which must live until the SID has been converted.
  win::TOKEN_USER user;
  std::memcpy(&user, buf.data(), sizeof user);

  win::LPWSTR text = nullptr;
  if (!win::ConvertSidToStringSidW(user.User.Sid, &text)) return last_os_error().context("ConvertSidToStringSidW");
  // Takes ownership before the UTF-8 conversion, so the string is freed even when that conversion
  // fails.
  std::unique_ptr<void, LocalFreer> owned(text);
  auto sid = utf16_to_utf8(std::u16string_view(text));
  if (!sid) return Error("SID string is not valid UTF-16");
  return std::move(*sid);
}

Result<PipeServerEnd> create_pipe_with_sddl(const asio::any_io_executor& ex, std::string_view name,
                                            std::string_view sddl, bool first_instance, uint32_t buffer_size,
                                            std::string_view role) {
  // Released whether creation succeeds or not.
  KV_TRY_ASSIGN(const storage::SecurityDescriptor descriptor,
                storage::SecurityDescriptor::from_sddl(sddl, std::string(role) + " pipe SDDL"));
  // Holds only a pointer to the security descriptor, so `descriptor` has to outlive the create
  // call.
  win::SECURITY_ATTRIBUTES attributes = descriptor.attributes();
  const std::string context = "create " + std::string(role) + " pipe " + std::string(name);
  // With the first-instance flag, a name that already exists makes this fail with
  // ERROR_ACCESS_DENIED, the code SessionPipeSquatLog::failed looks for.
  auto server = win::create_named_pipe(
      name, win::PIPE_ACCESS_DUPLEX | win::FILE_FLAG_OVERLAPPED | (first_instance ? win::FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
      win::PIPE_TYPE_BYTE | win::PIPE_READMODE_BYTE | win::PIPE_WAIT | win::PIPE_REJECT_REMOTE_CLIENTS,
      win::PIPE_UNLIMITED_INSTANCES, buffer_size, buffer_size, 0, &attributes);
  if (!server) return std::move(server).error().context(context);
  auto acceptor = win::adopt_pipe_listener(ex, *server);
  if (!acceptor) return std::move(acceptor).error().context(context);
  return PipeServerEnd{std::move(*server), std::move(*acceptor)};
}

Result<SessionPipes> create_session_pipes(const asio::any_io_executor& ex, uint32_t session) {
  // Comes first because the access list is built from the SID; with nobody logged on, this returns
  // before any pipe exists.
  KV_TRY_ASSIGN(std::string sid, console_user_sid_string(session));
  std::string frame_name = frame_pipe_name(session);
  std::string control_name = control_pipe_name(session);
  std::string sddl = session_pipe_sddl(sid);
  KV_INFO(kFramePipeTarget, "frame pipe created (SYSTEM is the server; the ACL admits SYSTEM and this SID only)",
          log::field("pipe", frame_name), log::field("console_user_sid", sid));
  KV_TRY_ASSIGN(PipeServerEnd frame, create_pipe_with_sddl(ex, frame_name, sddl, true));
  // A failure here drops the frame pipe made a moment ago before the error goes back.
  KV_TRY_ASSIGN(PipeServerEnd control, create_pipe_with_sddl(ex, control_name, sddl, true));
  return SessionPipes{std::move(frame), std::move(control), std::move(frame_name), std::move(control_name),
                      std::move(sddl)};
}

PipeNameProbe probe_pipe_name(std::string_view name) {
  PipeNameProbe out;
  auto probe = win::open_pipe_client(name, 0, 0);
  if (!probe) {
    // Busy or refusing, the pipe is there; only a missing name says it is not.
    const auto code = probe.error().os_code();
    // For example, ERROR_ACCESS_DENIED gives `exists` true with no holder, while
    // ERROR_FILE_NOT_FOUND gives false.
    out.exists = code != win::ERROR_FILE_NOT_FOUND && code != win::ERROR_PATH_NOT_FOUND;
    return out;
  }
  out.exists = true;
  // A process id that cannot be read leaves `holder` empty, and the pipe still counts as existing.
  if (auto pid = probe->peer_process_id()) out.holder = static_cast<uint32_t>(*pid);
  return out;
}

void SessionPipeSquatLog::failed(const Error& error, std::initializer_list<std::string_view> names) {
  if (error.os_code() != win::ERROR_ACCESS_DENIED) return;  // the caller's retry line says it
  // Another process's pipe under one of the names (the failed creation closed the helper's
  // own instances again).
  std::optional<Outage> now;
  // Prefers a name whose holder is known: if the first pipe exists with an unknown holder and the
  // second belongs to process 812, the second is reported. With no holder known, the last existing
  // name is kept.
  for (std::string_view name : names) {
    const PipeNameProbe probe = probe_pipe_name(name);
    if (!probe.exists) continue;
    now = Outage{std::string(name), probe.holder};
    if (probe.holder) break;
  }
  // No name is taken any more: nothing is logged, and a remembered outage stays until created()
  // clears it.
  if (!now) return;
  if (outage_) {
    // The same holder, or one not named this time (its server did not answer the probe).
    const bool same = !now->holder || !outage_->holder || *now->holder == *outage_->holder;
    if (same) {
      // Keeps the best knowledge: after 812, an unknown holder changes nothing; after an unknown
      // one, 812 is stored without a new line. A later 900 differs from 812 and is logged.
      if (now->holder) outage_ = std::move(now);
      return;
    }
  }
  KV_ERROR(kFramePipeTarget, "a session pipe's name is held by another process; " + loses_ + " waits until it is free",
           log::field("pipe", now->pipe),
           log::display("holder", now->holder ? "process " + std::to_string(*now->holder) : std::string("unknown")),
           log::field("error", error));
  outage_ = std::move(now);
}

Status check_worker_client(int native_handle, uint32_t worker_pid) {
  auto pid = win::pipe_client_process_id(native_handle);
  // An unreadable process id counts as a failed check, so the accept loop drops that client too.
  if (!pid) return std::move(pid).error().context("GetNamedPipeClientProcessId");
  if (*pid != worker_pid)
    return Error("the client is process " + std::to_string(*pid) + ", not the capture worker " +
                 std::to_string(worker_pid));
  return ok();
}

asio::awaitable<Result<asio::local::stream_protocol::socket>> accept_worker_client(PipeServerEnd& end,
                                                                                   std::string_view pipe_name,
                                                                                   uint32_t worker_pid) {
  // Copied into the coroutine, so the log lines after a suspension do not depend on the caller's
  // string. `end` stays a reference and must outlive the wait.
  const std::string name(pipe_name);
  for (;;) {
    boost::system::error_code ec;
    asio::local::stream_protocol::socket stream =
        co_await end.acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Thrown rather than returned, so a stop unwinds the task instead of looking like a failed
      // accept.
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // the task was stopped
      co_return Error("accept on " + name + " failed: " + ec.message());
    }
    // `stream` belongs to this pass of the loop: a refused client's connection is closed when the
    // pass ends, before the next accept starts.
    auto who = check_worker_client(stream.native_handle(), worker_pid);
    if (who) co_return std::move(stream);
    KV_WARN(kFramePipeTarget, "dropped a session pipe client that is not the capture worker this helper started",
            log::field("pipe", name), log::field("error", who.error()));
  }
}

}  // namespace kv::service
