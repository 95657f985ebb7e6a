#include "host-service/pairing_pipe.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "core/async/deadline_calls.hpp"
#include "core/async/sync.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/json/compact_writer.hpp"
#include "core/storage/access_lists.hpp"
#include "core/storage/harden.hpp"
#include "host-runtime/runtime_slots.hpp"
#include "host-service/held_confirm.hpp"
#include "platform/base/log.hpp"
#include "platform/base/thread.hpp"
#include "platform/base/utf.hpp"
#include "platform/base/utf_lossy.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/namedpipe.hpp"
#include "platform/win/namedpipe_asio.hpp"
#include "platform/win/process.hpp"
#include "platform/win/security.hpp"
#include "platform/win/wtsapi.hpp"

namespace kv::service {

namespace {

namespace asio = boost::asio;
using Stream = asio::local::stream_protocol::socket;

constexpr uint32_t kUnknownSession = 0xFFFFFFFF;
constexpr std::string_view kRefreshVerb = "refresh_service_binary";

void write_panel(json::CompactWriter& w, const runtime::PairingPanel& p) {
  w.begin_object();
  w.key("qr_svg");
  w.string(p.qr_svg);
  w.key("code");
  w.string(p.code);
  w.key("lan_url");
  w.optional_string(p.lan_url);
  w.key("expires_at_unix");
  w.unsigned_integer(p.expires_at_unix);
  w.key("payload_json");
  w.optional_string(p.payload_json);
  w.end_object();
}

int64_t whole_ms(Clock::MonoTime from, Clock::MonoTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Queues a setting command: the plain reply when the runtime took it.
PairingPipeReply queue_command(runtime::UiCmd cmd) {
  if (runtime::try_send_ui_cmd(std::move(cmd)) != runtime::UiCmdSend::sent)
    return PairingPipeReply::failed(kRuntimeStopped);
  return PairingPipeReply::plain();
}

std::optional<std::string> current_panel_code() {
  auto status = runtime::lock_host_status();
  if (!status->pairing) return std::nullopt;
  return status->pairing->code;
}

asio::awaitable<PairingPipeReply> arm_pairing(Clock& clock) {
  KV_INFO(kPairingPipeTarget, "pairing pipe: arm_pairing accepted");
  const std::optional<std::string> before = current_panel_code();
  switch (runtime::try_send_ui_cmd(runtime::ui_cmd::ArmPairing{})) {
    case runtime::UiCmdSend::sent: break;
    case runtime::UiCmdSend::no_runtime: co_return PairingPipeReply::failed(kRuntimeNotRunning);
    case runtime::UiCmdSend::runtime_gone: co_return PairingPipeReply::failed(kRuntimeStopped);
  }
  const auto t0 = clock.mono_now();
  const auto deadline = t0 + kArmPairingWait;
  for (;;) {
    const auto now = clock.mono_now();
    if (now >= deadline) {
      KV_WARN(kPairingPipeTarget, "pairing pipe: timed out waiting for the runtime to arm",
              log::field("waited_ms", whole_ms(t0, now)));
      co_return PairingPipeReply::failed(kArmTimedOut);
    }
    std::optional<runtime::PairingPanel> panel;
    {
      auto status = runtime::lock_host_status();
      panel = status->pairing;
    }
    if (panel && (!before || panel->code != *before)) {
      KV_INFO(kPairingPipeTarget, "pairing pipe: round armed",
              log::field("elapsed_ms", whole_ms(t0, clock.mono_now())));
      co_return PairingPipeReply{true, std::move(panel), std::nullopt};
    }
    co_await async::sleep_for(kArmPairingPoll, clock);
  }
}

PairingPipeReply pairing_approve(uint32_t caller_session) {
  auto approved = approve_held_pairing_confirm_from(caller_session);
  if (!approved) {
    const std::string text = approved.error().one_line();
    KV_WARN(kPairingPipeTarget, "pairing pipe: approve refused", log::field("error", text));
    return PairingPipeReply::failed(text);
  }
  KV_INFO(kPairingPipeTarget, "pairing pipe: operator approved a held confirm",
          log::field("client_device_id", *approved));
  return PairingPipeReply::plain();
}

PairingPipeReply pairing_decline(uint32_t caller_session) {
  if (auto st = decline_held_pairing_confirm_from(caller_session); !st)
    return PairingPipeReply::failed(st.error().one_line());
  KV_INFO(kPairingPipeTarget, "pairing pipe: operator declined a held confirm");
  return PairingPipeReply::plain();
}

PairingPipeReply ack_update_push() {
  if (auto push = runtime::take_pending_update_push()) {
    KV_INFO(kPairingPipeTarget, "pairing pipe: desktop acked the update push — cleared",
            log::field("version", push->version));
  } else {
    KV_DEBUG(kPairingPipeTarget, "pairing pipe: ack_update_push with nothing held");
  }
  return PairingPipeReply::plain();
}

// Whether a refresh runs now: one at a time in the process.
std::atomic<bool>& refresh_running() {
  static std::atomic<bool> running{false};
  return running;
}

// The refresh's lane of the deadline piece: one refresh at a time.
async::DeadlineLane& refresh_lane() {
  static auto* const lane = new async::DeadlineLane({"kelvara-refresh", 1, false});
  return *lane;
}

// Runs the refresh off the thread this coroutine runs on and waits for its end without
// holding it: the pipe, the run loop and the log go on meanwhile. A refresh past its
// deadline is answered so and goes on alone; none other starts until it returns.
asio::awaitable<Result<std::string>> run_refresh(std::function<Result<std::string>()> refresh, Clock& clock) {
  if (refresh_running().exchange(true)) co_return Error(std::string(kRefreshAlreadyRunning));
  auto got = co_await refresh_lane().co_call<Result<std::string>>(
      [refresh = std::move(refresh)]() -> Result<std::string> {
        struct Done {
          ~Done() { refresh_running() = false; }
        } done;
        try {
          return refresh();
        } catch (const std::exception& e) {
          return Error(std::string("the refresh failed: ") + e.what());
        }
      },
      kRefreshDeadline, "refresh the service binary", clock);
  if (!got) {
    if (got.error().why != async::DeadlineMiss::Why::late) refresh_running() = false;  // it never ran
    co_return std::move(got.error().error);
  }
  co_return std::move(got).value();
}

asio::awaitable<PairingPipeReply> refresh_service_binary(const PairingPipeOptions& options) {
  Result<std::string> outcome = Error("refreshing the service binary is not available in this build");
  if (options.refresh_service_binary)
    outcome = co_await run_refresh(options.refresh_service_binary, options.clock ? *options.clock : process_clock());
  if (!outcome) {
    const std::string text = outcome.error().one_line();
    KV_WARN(kPairingPipeTarget, "pairing pipe: refresh_service_binary refused", log::field("refusal", text));
    co_return PairingPipeReply::failed(text);
  }
  KV_INFO(kPairingPipeTarget, "pairing pipe: refresh_service_binary accepted", log::field("detail", *outcome));
  co_return PairingPipeReply::plain();
}

template <class Cmd>
std::optional<PairingPipeReply> toggle_verb(std::string_view verb, std::string_view on, std::string_view off,
                                            std::string_view message) {
  if (verb != on && verb != off) return std::nullopt;
  Cmd cmd;
  cmd.enabled = verb == on;
  PairingPipeReply reply = queue_command(std::move(cmd));
  KV_INFO(kPairingPipeTarget, message, log::field("ok", reply.ok));
  return reply;
}

// Who the client is, from its process.
PairingCaller client_identity(Stream& stream) {
  auto pid = win::pipe_client_process_id(stream.native_handle());
  if (!pid) return PairingCaller{};
  return identify_pairing_caller(*pid);
}

// Whether the caller runs in the helper's session as the user signed in there now.
bool is_the_sessions_user(const PairingCaller& caller, uint32_t session) {
  if (caller.session != session || !caller.user_sid) return false;
  const auto user = session_user_sid(session);
  return user && *user == *caller.user_sid;
}

// The request of a connection: one read; none when the client sent nothing in time or the
// read failed (logged).
asio::awaitable<std::optional<std::string>> read_request(Stream& stream, Clock& clock) {
  // One read of at most 256 bytes. A read cut short by the deadline loses nothing: the
  // connection is dropped without a reply either way.
  std::vector<uint8_t> buffer(kPairingRequestBytes);
  boost::system::error_code read_error;
  auto got = co_await async::with_deadline(
      clock.mono_now() + kPairingPipeIoTimeout,
      [](Stream& s, std::vector<uint8_t>& buf, boost::system::error_code& ec) -> asio::awaitable<size_t> {
        size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        co_return n;
      }(stream, buffer, read_error),
      clock);
  // A read the deadline cancelled ends with operation_aborted rather than without a value.
  if (!got || read_error == asio::error::operation_aborted) {
    KV_WARN(kPairingPipeTarget, "pairing pipe: client connected but sent no request in time - dropping it",
            log::field("timeout_ms", kPairingPipeIoTimeout.count()));
    co_return std::nullopt;
  }
  if (read_error && read_error != asio::error::eof) {
    KV_WARN(kPairingPipeTarget, "pipe read failed", log::field("error", read_error.message()));
    co_return std::nullopt;
  }
  co_return pairing_request_verb(std::span<const uint8_t>(buffer.data(), *got));
}

// Carries out the verb and writes its reply, bounded by 5 s; closing the stream ends the
// connection. Takes everything it uses by value: a refresh's answer may outlive the server.
asio::awaitable<void> answer_client(Stream stream, std::string verb, PairingCaller caller, PairingPipeOptions options,
                                    Clock* clock) {
  const PairingPipeReply reply = co_await carry_out_pairing_verb(verb, caller, options);
  const std::string bytes = serialize_pairing_pipe_reply(reply);

  boost::system::error_code write_error;
  const bool written = co_await async::with_deadline(
      clock->mono_now() + kPairingPipeIoTimeout,
      [](Stream& s, const std::string& out, boost::system::error_code& ec) -> asio::awaitable<void> {
        co_await asio::async_write(s, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      }(stream, bytes, write_error),
      *clock);
  if (!written || write_error == asio::error::operation_aborted) {
    KV_WARN(kPairingPipeTarget, "pairing pipe: client stopped reading the reply - dropping it",
            log::field("timeout_ms", kPairingPipeIoTimeout.count()));
  } else if (write_error) {
    KV_WARN(kPairingPipeTarget, "pipe write failed", log::field("error", write_error.message()));
  }
  // The stream has no buffering of its own to flush; closing it ends the connection.
}

// What carrying out a verb uses of the server's options; never the pipe's name, which an
// answer that outlives the server must not keep held.
PairingPipeOptions options_for_verbs(const PairingPipeOptions& options) {
  PairingPipeOptions out;
  out.session = options.session;
  out.refresh_service_binary = options.refresh_service_binary;
  out.clock = options.clock;
  return out;
}

// The connections answered beside the accept loop (refreshes), ended with the server.
class SideAnswers {
 public:
  SideAnswers() = default;
  SideAnswers(const SideAnswers&) = delete;
  SideAnswers& operator=(const SideAnswers&) = delete;
  ~SideAnswers() {
    for (auto& t : tasks_) t.abort();
  }
  void add(async::Task task) {
    std::erase_if(tasks_, [](const async::Task& t) { return t.finished(); });
    tasks_.push_back(std::move(task));
  }

 private:
  std::vector<async::Task> tasks_;
};

}  // namespace

std::string serialize_pairing_pipe_reply(const PairingPipeReply& reply) {
  try {
    json::CompactWriter w(reply.panel ? 2048 : 64);
    w.begin_object();
    w.key("ok");
    w.boolean(reply.ok);
    if (reply.panel) {
      w.key("panel");
      write_panel(w, *reply.panel);
    }
    if (reply.error) {
      w.key("error");
      w.string(*reply.error);
    }
    w.end_object();
    return w.take();
  } catch (const std::exception&) {
    return std::string(kReplyFallback);
  }
}

std::string pairing_request_verb(std::span<const uint8_t> request) {
  const std::string text =
      utf8_lossy(std::string_view(reinterpret_cast<const char*>(request.data()), request.size()));
  return std::string(trim_white_space(text));
}

std::string pairing_pipe_sddl(const std::optional<std::string>& console_user_sid) {
  return storage::access_list_sddl(storage::AccessList::pairing_pipe, console_user_sid.value_or(""));
}

std::optional<std::string> session_user_sid(uint32_t session) {
  win::HANDLE raw = nullptr;
  if (!win::WTSQueryUserToken(session, &raw)) return std::nullopt;
  win::OwnedHandle token(raw);
  auto sid = storage::token_user_sid(token.get());
  if (!sid) return std::nullopt;
  return *sid;
}

PairingCaller identify_pairing_caller(uint32_t pid) {
  PairingCaller caller;
  win::DWORD session = kUnknownSession;
  if (win::ProcessIdToSessionId(pid, &session)) caller.session = session;
  win::OwnedHandle process(win::OpenProcess(win::PROCESS_QUERY_LIMITED_INFORMATION, win::FALSE, pid));
  if (!process.get()) return caller;
  win::HANDLE raw = nullptr;
  if (!win::OpenProcessToken(process.get(), win::TOKEN_QUERY, &raw)) return caller;
  win::OwnedHandle token(raw);
  if (auto sid = storage::token_user_sid(token.get())) caller.user_sid = *sid;
  return caller;
}

Result<win::PipeServer, PairingPipeClaimError> claim_pairing_pipe(uint32_t session) {
  const std::string sddl = pairing_pipe_sddl(session_user_sid(session));
  auto server = win::create_named_pipe(kPairingPipeName,
                                       win::PIPE_ACCESS_DUPLEX | win::FILE_FLAG_OVERLAPPED |
                                           win::FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       win::PIPE_UNLIMITED_INSTANCES, sddl);
  if (server) return std::move(*server);
  PairingPipeClaimError why;
  why.error = std::move(server).error().context("create named pipe " + std::string(kPairingPipeName));
  // The name is taken: say by whom, as far as its server lets us ask.
  if (why.error.os_code() == win::ERROR_ACCESS_DENIED) {
    why.name_taken = true;
    if (auto probe = win::open_pipe_client(kPairingPipeName, 0, 0)) {
      if (auto pid = probe->peer_process_id()) why.holder = *pid;
    }
    why.error.context(why.holder ? "the name is held by process " + std::to_string(*why.holder)
                                 : std::string("the name is held by another process"));
  }
  return why;
}

void PairingPipeOutageLog::failed(const PairingPipeClaimError& why) {
  bool same_cause = false;
  if (outage_ && outage_->name_taken && why.name_taken) {
    // The same holder, or one not named this time (its server did not answer the probe).
    same_cause = !why.holder || !outage_->holder || *why.holder == *outage_->holder;
  } else if (outage_ && !outage_->name_taken && !why.name_taken) {
    same_cause = outage_->error.one_line() == why.error.one_line();
  }
  if (same_cause) {
    if (why.holder) outage_->holder = why.holder;
    return;
  }
  log_pairing_pipe_unavailable(why.error.one_line());
  outage_ = why;
}

std::optional<PairingPipeReply> handle_allow_file_transfer_verb(std::string_view verb) {
  return toggle_verb<runtime::ui_cmd::SetAllowFileTransfer>(verb, "allow_file_transfer_on", "allow_file_transfer_off",
                                                            "pairing pipe: allow-file-transfer set");
}

std::optional<PairingPipeReply> handle_allow_controller_delete_verb(std::string_view verb) {
  return toggle_verb<runtime::ui_cmd::SetAllowControllerDelete>(verb, "allow_controller_delete_on",
                                                                "allow_controller_delete_off",
                                                                "pairing pipe: allow-controller-delete set");
}

asio::awaitable<PairingPipeReply> carry_out_pairing_verb(std::string_view verb, const PairingCaller& caller,
                                                         const PairingPipeOptions& options) {
  Clock& clock = options.clock ? *options.clock : process_clock();
  if (verb == "arm_pairing" || verb == "pairing_approve" || verb == "pairing_decline") {
    // A round's code and the operator's decisions belong to the console's user only; a
    // decision from another session keeps its own refusal.
    const bool other_session = caller.session != options.session;
    if (!is_the_sessions_user(caller, options.session) && !(other_session && verb != "arm_pairing")) {
      KV_WARN(kPairingPipeTarget, "pairing pipe: refused a caller that is not the session's user",
              log::field("verb", verb), log::field("caller_session", caller.session));
      co_return PairingPipeReply::failed(kNotTheSessionsUser);
    }
  }
  if (verb == "arm_pairing") co_return co_await arm_pairing(clock);
  if (verb == "pairing_approve") co_return pairing_approve(caller.session);
  if (verb == "pairing_decline") co_return pairing_decline(caller.session);
  if (verb == "ack_update_push") co_return ack_update_push();
  if (verb == "clipboard_sync_on" || verb == "clipboard_sync_off") {
    const bool enabled = verb == "clipboard_sync_on";
    PairingPipeReply reply = queue_command(runtime::ui_cmd::SetClipboardAutoSync{enabled});
    if (reply.ok) KV_INFO(kPairingPipeTarget, "pairing pipe: clipboard sync set", log::field("enabled", enabled));
    co_return reply;
  }
  if (auto reply = handle_allow_file_transfer_verb(verb)) co_return *reply;
  if (auto reply = handle_allow_controller_delete_verb(verb)) co_return *reply;
  if (verb == "toggle_virtual_display") {
    PairingPipeReply reply = queue_command(runtime::ui_cmd::ToggleVirtualDisplay{});
    if (reply.ok) KV_INFO(kPairingPipeTarget, "pairing pipe: toggle_virtual_display accepted");
    co_return reply;
  }
  if (verb == kRefreshVerb) co_return co_await refresh_service_binary(options);
  KV_WARN(kPairingPipeTarget, "pairing pipe: unknown verb rejected", log::field("len", verb.size()));
  co_return PairingPipeReply::failed(kUnknownCommand);
}

asio::awaitable<Status> serve_pairing_command_pipe(PairingPipeOptions options) {
  Clock& clock = options.clock ? *options.clock : process_clock();

  // The first instance claims the name; it fails when any other process holds it.
  std::shared_ptr<win::PipeServer> server = std::move(options.claimed);
  if (!server || !server->is_open()) {
    auto claimed = claim_pairing_pipe(options.session);
    if (!claimed) co_return std::move(claimed).error().error;
    server = std::make_shared<win::PipeServer>(std::move(*claimed));
  }
  std::optional<std::string> granted = session_user_sid(options.session);
  if (auto st = server->set_access_list(pairing_pipe_sddl(granted)); !st)
    co_return std::move(st).error().context("set the access list of " + std::string(kPairingPipeName));

  const auto ex = co_await asio::this_coro::executor;
  auto acceptor = win::adopt_pipe_listener(ex, *server);
  if (!acceptor) co_return std::move(acceptor).error().context("create named pipe " + std::string(kPairingPipeName));

  // The listening instance stays while a client is served, so the name is never free;
  // clients that come meanwhile wait for their turn. Each wait for a client ends after a
  // second to let the access list follow the user signed in to the session now.
  auto next_refresh = clock.mono_now() + kPairingPipeAccessRefresh;
  SideAnswers side_answers;
  for (;;) {
    if (clock.mono_now() >= next_refresh) {
      next_refresh = clock.mono_now() + kPairingPipeAccessRefresh;
      if (auto user = session_user_sid(options.session); user != granted) {
        if (auto st = server->set_access_list(pairing_pipe_sddl(user)); !st) {
          KV_WARN(kPairingPipeTarget, "pairing pipe: could not follow the session's user",
                  log::field("error", st.error()));
        } else {
          KV_INFO(kPairingPipeTarget, "pairing pipe: access follows the session's user",
                  log::field("session_id", options.session), log::field("signed_in", user.has_value()));
          granted = std::move(user);
        }
      }
    }
    boost::system::error_code ec;
    auto stream = co_await async::with_deadline(
        next_refresh,
        [](asio::local::stream_protocol::acceptor& a, boost::system::error_code& e) -> asio::awaitable<Stream> {
          co_return co_await a.async_accept(asio::redirect_error(asio::use_awaitable, e));
        }(*acceptor, ec),
        clock);
    if (!stream || ec == asio::error::operation_aborted) continue;  // the refresh came first
    if (ec) {
      KV_WARN(kPairingPipeTarget, "pipe connect failed; retrying", log::field("error", ec.message()));
      continue;
    }
    // One connection: who it is, one read, the verb, one reply. Nothing here ends the server.
    const PairingCaller caller = client_identity(*stream);
    auto verb = co_await read_request(*stream, clock);
    if (!verb) continue;
    if (*verb == kRefreshVerb && !refresh_running()) {
      // The refresh runs on a thread of its own; its client is answered when it ends, and
      // the next clients are served meanwhile.
      side_answers.add(async::spawn(
          ex, "pairing-pipe-refresh",
          answer_client(std::move(*stream), std::move(*verb), caller, options_for_verbs(options), &clock)));
      continue;
    }
    co_await answer_client(std::move(*stream), std::move(*verb), caller, options_for_verbs(options), &clock);
  }
}

void log_pairing_pipe_unavailable(std::string_view why) {
  KV_ERROR(kPairingPipeTarget, "pairing command pipe unavailable; re-pairing from the app waits until it is back",
           log::field("error", why), log::field("retry_ms", kPairingPipeRetry.count()));
}

asio::awaitable<void> run_pairing_pipe_task(PairingPipeOptions options) {
  Clock& clock = options.clock ? *options.clock : process_clock();
  PairingPipeOutageLog outages;
  if (options.claim_error) outages.already_logged(*options.claim_error);
  for (;;) {
    KV_INFO(kPairingPipeTarget, "pairing command pipe starting", log::field("pipe", kPairingPipeName));
    if (!options.claimed || !options.claimed->is_open()) {
      auto claimed = claim_pairing_pipe(options.session);
      if (!claimed) {
        outages.failed(claimed.error());
        co_await async::sleep_for(kPairingPipeRetry, clock);
        continue;
      }
      options.claimed = std::make_shared<win::PipeServer>(std::move(*claimed));
    }
    outages.served();
    Status end = co_await serve_pairing_command_pipe(options);
    options.claimed.reset();
    outages.failed(PairingPipeClaimError{end ? Error("the server ended") : std::move(end).error()});
    co_await async::sleep_for(kPairingPipeRetry, clock);
  }
}

}  // namespace kv::service
