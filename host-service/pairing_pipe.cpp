#include "host-service/pairing_pipe.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <memory>
#include <vector>

#include "core/async/time.hpp"
#include "core/json/compact_writer.hpp"
#include "core/storage/harden.hpp"
#include "host-runtime/runtime_slots.hpp"
#include "host-service/held_confirm.hpp"
#include "platform/log.hpp"
#include "platform/utf.hpp"
#include "platform/utf_lossy.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/namedpipe.hpp"
#include "platform/win/namedpipe_asio.hpp"
#include "platform/win/process.hpp"
#include "platform/win/wtsapi.hpp"

namespace kv::service {

namespace {

namespace asio = boost::asio;
using Stream = asio::local::stream_protocol::socket;

constexpr uint32_t kUnknownSession = 0xFFFFFFFF;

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

PairingPipeReply refresh_service_binary(const PairingPipeOptions& options) {
  Result<std::string> outcome =
      options.refresh_service_binary ? options.refresh_service_binary()
                                     : Result<std::string>(Error("refreshing the service binary is not available in this build"));
  if (!outcome) {
    const std::string text = outcome.error().one_line();
    KV_WARN(kPairingPipeTarget, "pairing pipe: refresh_service_binary refused", log::field("refusal", text));
    return PairingPipeReply::failed(text);
  }
  KV_INFO(kPairingPipeTarget, "pairing pipe: refresh_service_binary accepted", log::field("detail", *outcome));
  return PairingPipeReply::plain();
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

// The session of the client's process, or kUnknownSession.
uint32_t client_session(Stream& stream) {
  auto pid = win::pipe_client_process_id(stream.native_handle());
  win::DWORD session = kUnknownSession;
  if (!pid || !win::ProcessIdToSessionId(*pid, &session)) return kUnknownSession;
  return session;
}

// One connection: one read, the verb, one reply. Nothing here ends the server.
asio::awaitable<void> serve_client(Stream stream, const PairingPipeOptions& options, Clock& clock) {
  const uint32_t caller_session = client_session(stream);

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
    co_return;
  }
  if (read_error && read_error != asio::error::eof) {
    KV_WARN(kPairingPipeTarget, "pipe read failed", log::field("error", read_error.message()));
    co_return;
  }

  const std::string verb = pairing_request_verb(std::span<const uint8_t>(buffer.data(), *got));
  const PairingPipeReply reply = co_await carry_out_pairing_verb(verb, caller_session, options);
  const std::string bytes = serialize_pairing_pipe_reply(reply);

  boost::system::error_code write_error;
  const bool written = co_await async::with_deadline(
      clock.mono_now() + kPairingPipeIoTimeout,
      [](Stream& s, const std::string& out, boost::system::error_code& ec) -> asio::awaitable<void> {
        co_await asio::async_write(s, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      }(stream, bytes, write_error),
      clock);
  if (!written || write_error == asio::error::operation_aborted) {
    KV_WARN(kPairingPipeTarget, "pairing pipe: client stopped reading the reply - dropping it",
            log::field("timeout_ms", kPairingPipeIoTimeout.count()));
  } else if (write_error) {
    KV_WARN(kPairingPipeTarget, "pipe write failed", log::field("error", write_error.message()));
  }
  // The stream has no buffering of its own to flush; closing it ends the connection.
}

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
  std::string sddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
  if (console_user_sid && !console_user_sid->empty()) sddl += "(A;;GRGW;;;" + *console_user_sid + ")";
  return sddl;
}

std::optional<std::string> session_user_sid(uint32_t session) {
  win::HANDLE raw = nullptr;
  if (!win::WTSQueryUserToken(session, &raw)) return std::nullopt;
  win::OwnedHandle token(raw);
  auto sid = storage::token_user_sid(token.get());
  if (!sid) return std::nullopt;
  return *sid;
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

asio::awaitable<PairingPipeReply> carry_out_pairing_verb(std::string_view verb, uint32_t caller_session,
                                                         const PairingPipeOptions& options) {
  Clock& clock = options.clock ? *options.clock : process_clock();
  if (verb == "arm_pairing") co_return co_await arm_pairing(clock);
  if (verb == "pairing_approve") co_return pairing_approve(caller_session);
  if (verb == "pairing_decline") co_return pairing_decline(caller_session);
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
  if (verb == "refresh_service_binary") co_return refresh_service_binary(options);
  KV_WARN(kPairingPipeTarget, "pairing pipe: unknown verb rejected", log::field("len", verb.size()));
  co_return PairingPipeReply::failed(kUnknownCommand);
}

asio::awaitable<Status> serve_pairing_command_pipe(PairingPipeOptions options) {
  Clock& clock = options.clock ? *options.clock : process_clock();
  KV_INFO(kPairingPipeTarget, "pairing command pipe starting", log::field("pipe", kPairingPipeName));

  // The first instance claims the name; it fails when any other process holds it.
  const std::string sddl = pairing_pipe_sddl(session_user_sid(options.session));
  auto server = win::create_named_pipe(kPairingPipeName,
                                       win::PIPE_ACCESS_DUPLEX | win::FILE_FLAG_OVERLAPPED |
                                           win::FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       win::PIPE_UNLIMITED_INSTANCES, sddl);
  if (!server) co_return std::move(server).error().context("create named pipe " + std::string(kPairingPipeName));

  const auto ex = co_await asio::this_coro::executor;
  auto acceptor = win::adopt_pipe_listener(ex, *server);
  if (!acceptor) co_return std::move(acceptor).error().context("create named pipe " + std::string(kPairingPipeName));

  // The listening instance stays while a client is served, so the name is never free;
  // clients that come meanwhile wait for their turn.
  for (;;) {
    boost::system::error_code ec;
    Stream stream = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // the task was stopped
      KV_WARN(kPairingPipeTarget, "pipe connect failed; retrying", log::field("error", ec.message()));
      continue;
    }
    co_await serve_client(std::move(stream), options, clock);
  }
}

asio::awaitable<void> run_pairing_pipe_task(PairingPipeOptions options) {
  Status end = co_await serve_pairing_command_pipe(std::move(options));
  if (!end) {
    KV_ERROR(kPairingPipeTarget, "pairing command pipe stopped; re-pairing from the app will not work until restart",
             log::field("error", end.error()));
  }
}

}  // namespace kv::service
