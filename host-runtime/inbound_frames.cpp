#include "host-runtime/inbound_frames.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "core/storage/roster.hpp"
#include "host-core/runtime_flags.hpp"
#include "host-core/session/session_driver.hpp"
#include "host-core/transport/lan/lan_registry.hpp"
#include "host-core/transport/relay.hpp"
#include "host-runtime/approval_wait.hpp"
#include "host-runtime/file_gate.hpp"
#include "host-runtime/host_runtime.hpp"
#include "host-runtime/host_status.hpp"
#include "host-runtime/session_services.hpp"
#include "host-windows/qpc.hpp"
#include "platform/log.hpp"
#include "proto/control.hpp"
#include "proto/frame.hpp"

namespace kv::runtime {

namespace {

constexpr std::string_view kInboundFramesTarget = kHostRuntimeTarget;

bool is_session_request(std::span<const uint8_t> frame) {
  return !frame.empty() && (frame[0] == proto::ControlOpcode::kSessionRequest ||
                            frame[0] == proto::ControlOpcode::kRelaySessionOffer);
}

// A registered relay hears the armed round again while it is good.
void reannounce_pairing_round(LoopHandles& loop) {
  if (!loop.pairing_round || !*loop.pairing_round || !loop.actions || !loop.actions->relay) return;
  const pairing::PairingCode& round = **loop.pairing_round;
  if (pairing::pairing_round_expired(round, loop_now(loop))) return;
  const HostIdentity& id = loop.driver->identity;
  transport::relay_send_frame(*loop.actions->relay, proto::encode_pairing_offer(id.device_id, id.host_name,
                                                                               id.platform, id.public_key,
                                                                               round.code));
}

bool is_lan_auth_frame(std::span<const uint8_t> frame) {
  return frame.size() >= proto::WireFrameHeader::kSize && frame[0] == proto::ControlOpcode::kLanAuth &&
         (frame[1] & proto::FrameFlags::kEncrypted) == 0;
}

// Whether a direct connection's frame may go on to the driver: nothing from a refused
// connection, and a stranger's authentication only within the second's budget of refusals.
bool lan_frame_admitted(LoopHandles& loop, uint64_t conn, std::span<const uint8_t> frame) {
  const transport::LanConnRegistry* lan = loop.actions->lan;
  if (!lan) return true;
  if (transport::lan_conn_refused(*lan, conn)) return false;
  if (!is_lan_auth_frame(frame) || transport::lan_conn_authenticated(*lan, conn)) return true;
  LanAuthBudget& budget = loop.lan_auth_budget;
  const session::Instant now = loop_now(loop);
  if (now - budget.window_start >= std::chrono::seconds(1)) {
    budget.window_start = now;
    budget.refusals = 0;
  }
  if (budget.refusals + loop.lan_auth_checks.running.size() < kLanAuthRefusalsPerSecond) return true;
  uint64_t suppressed = 0;
  if (budget.warn_every.allow(now, &suppressed)) {
    KV_WARN(kInboundFramesTarget, "[KL-HOST] direct authentications refused unread — too many refusals this second",
            log::field("suppressed_since_last", suppressed));
  }
  transport::lan_refuse_conn(*lan, conn);
  return false;
}

// After the driver judged a direct authentication: the transport learns the verdict.
void note_lan_auth_outcome(LoopHandles& loop, uint64_t conn) {
  const transport::LanConnRegistry* lan = loop.actions->lan;
  if (!lan) return;
  if (loop.driver->lan_auth.contains(conn)) {
    transport::lan_mark_authenticated(*lan, conn);
    return;
  }
  ++loop.lan_auth_budget.refusals;
  transport::lan_refuse_conn(*lan, conn);
}

// The roster read of one direct authentication on the pool; back on the loop's thread the
// driver judges the frame with its answer, and the transport learns the verdict. A
// connection gone meanwhile gets nothing.
boost::asio::awaitable<void> check_lan_auth(LoopHandles& loop, uint64_t conn, std::string client,
                                            transport::Bytes frame) {
  LanAuthChecks& checks = loop.lan_auth_checks;
  auto job = checks.pool->spawn([lookup = checks.lookup, client] {
    return lookup ? lookup(client) : storage::is_active_paired_client(client);
  });
  Result<bool> active = co_await job.result();
  checks.running.erase(conn);
  if (loop.actions->lan && !loop.actions->lan->contains(conn)) co_return;
  loop.driver->lan_auth_roster_answer.emplace(client, active.ok() && *active);
  auto actions = dispatch_inbound_frame(loop, session::FrameSource::lan(conn), frame);
  loop.driver->lan_auth_roster_answer.reset();
  carry_out_actions(loop, std::move(actions));
  note_lan_auth_outcome(loop, conn);
}

// Starts the check of a direct authentication; a connection gets one at a time, and a
// repeat while it runs is dropped.
void start_lan_auth_check(LoopHandles& loop, const boost::asio::any_io_executor& ex, uint64_t conn,
                          std::string client, const transport::Bytes& frame) {
  LanAuthChecks& checks = loop.lan_auth_checks;
  if (!checks.running.insert(conn).second) return;
  std::erase_if(checks.tasks, [](const async::Task& t) { return t.finished(); });
  checks.tasks.push_back(async::spawn(ex, "lan-auth-check", check_lan_auth(loop, conn, std::move(client), frame)));
}

}  // namespace

bool passes_accepting_gate(bool accepting, std::span<const uint8_t> frame) {
  if (accepting) return true;
  if (frame.empty()) return false;
  return std::find(std::begin(kPausedPassList), std::end(kPausedPassList), frame[0]) != std::end(kPausedPassList);
}

void route_external_control_frame(LoopHandles& loop, std::vector<uint8_t> frame) {
  const session::SessionDriver& d = *loop.driver;
  if (!d.live || !d.live->established()) {
    KV_DEBUG(kInboundFramesTarget, "external control frame dropped — no streaming session");
    return;
  }
  const bool sent = send_on_route(*loop.actions, d.live->route, std::move(frame));
  KV_INFO(kInboundFramesTarget, "[KL-HOST] routed an external plaintext control frame", log::field("sent", sent));
}

void reenter_approved_frame(LoopHandles& loop, std::vector<uint8_t> frame) {
  KV_INFO(kInboundFramesTarget, "[KL-HOST] re-entering an operator-approved inbound frame", log::field("len", frame.size()));
  auto actions = session::reenter_approved_inbound_frame(*loop.driver, session::FrameSource::relay(), frame,
                                                         *loop.actions->injector, loop_now(loop));
  carry_out_actions(loop, std::move(actions));
}

session::SessionActions dispatch_inbound_frame(LoopHandles& loop, session::FrameSource source,
                                               std::span<const uint8_t> frame) {
  if (loop.file_gate && is_session_request(frame)) {
    rederive_file_gate_for_session_request(*loop.driver, *loop.file_gate, session_rate_class_byte(*loop.actions));
  }
  return session::handle_inbound_frame(*loop.driver, source, frame, *loop.actions->injector, loop_now(loop));
}

boost::asio::awaitable<void> handle_transport_event(LoopHandles& loop, transport::TransportEvent event) {
  std::optional<uint64_t> stamp;
  if (loop.media_tracing) stamp = host_windows::qpc::qpc_now_micros();
  const bool accepting_now = accepting();
  session::SessionActions actions;

  // Whether the frame may go on to the driver.
  auto admitted = [&](session::FrameSource source, const transport::Bytes& bytes) {
    if (loop.inbound_filter && loop.inbound_filter(source, bytes)) {
      KV_WARN(kInboundFramesTarget, "[KL-HOST] inbound frame refused by the host's filter");
      return false;
    }
    return passes_accepting_gate(accepting_now, bytes);
  };
  // Whether the frame reached the driver.
  auto inbound = [&](session::FrameSource source, const transport::Bytes& bytes) {
    if (!admitted(source, bytes)) return false;
    actions = dispatch_inbound_frame(loop, source, bytes);
    return true;
  };

  // A direct authentication the driver judged: its verdict goes to the transport once the
  // reply is queued.
  std::optional<uint64_t> judged_lan_auth;
  if (auto* lan = std::get_if<transport::LanFrame>(&event)) {
    const session::FrameSource source = session::FrameSource::lan(lan->conn_id);
    if (lan_frame_admitted(loop, lan->conn_id, lan->bytes)) {
      // A direct authentication's roster read waits on a worker, not on this thread.
      std::optional<std::string> client;
      if (loop.lan_auth_checks.pool && is_lan_auth_frame(lan->bytes)) client = session::lan_auth_claimed_client(lan->bytes);
      if (client) {
        if (admitted(source, lan->bytes))
          start_lan_auth_check(loop, co_await boost::asio::this_coro::executor, lan->conn_id, std::move(*client),
                               lan->bytes);
      } else if (inbound(source, lan->bytes) && is_lan_auth_frame(lan->bytes)) {
        judged_lan_auth = lan->conn_id;
      }
    }
  } else if (auto* relay = std::get_if<transport::RelayFrame>(&event)) {
    inbound(session::FrameSource::relay(), relay->bytes);
  } else if (auto* closed = std::get_if<transport::LanClosed>(&event)) {
    actions = session::on_lan_conn_closed(*loop.driver, closed->conn_id);
  } else if (std::holds_alternative<transport::RelayRegistered>(event)) {
    lock_host_status()->relay = kRelayConnected;
    if (loop.actions->relay) {
      reconcile_roster_with_relay(*loop.actions->relay);
      reannounce_pairing_round(loop);
    }
  } else if (std::holds_alternative<transport::RelayClosed>(event)) {
    lock_host_status()->relay = kRelayConnecting;
    actions = session::on_relay_transport_closed(*loop.driver);
  }
  // The frame's bytes go back to the ingress budget before the actions run.
  event = transport::RelayClosed{};

  const bool verify = std::any_of(actions.begin(), actions.end(), [](const session::SessionAction& a) {
    return a.kind() == session::SessionActionKind::TailnetVerifyUnresolved;
  });
  loop.actions->receive_stamp_us = stamp;
  if (verify) {
    co_await run_tailnet_verification(loop, std::move(actions));
  } else {
    carry_out_actions(loop, std::move(actions));
  }
  loop.actions->receive_stamp_us.reset();
  if (judged_lan_auth) note_lan_auth_outcome(loop, *judged_lan_auth);
}

}  // namespace kv::runtime
