#include "host-runtime/inbound_frames.hpp"

#include <algorithm>
#include <limits>
#include <boost/asio/this_coro.hpp>

#include "core/async/task.hpp"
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
#include "platform/base/log.hpp"
#include "proto/control.hpp"
#include "proto/control_decode.hpp"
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

bool is_lan_session_request(std::span<const uint8_t> frame) {
  return frame.size() >= proto::WireFrameHeader::kSize && frame[0] == proto::ControlOpcode::kSessionRequest &&
         (frame[1] & proto::FrameFlags::kEncrypted) == 0;
}

bool is_relay_session_offer(std::span<const uint8_t> frame) {
  return frame.size() >= proto::WireFrameHeader::kSize && frame[0] == proto::ControlOpcode::kRelaySessionOffer &&
         (frame[1] & proto::FrameFlags::kEncrypted) == 0;
}

bool is_lan_auth_frame(std::span<const uint8_t> frame) {
  return frame.size() >= proto::WireFrameHeader::kSize && frame[0] == proto::ControlOpcode::kLanAuth &&
         (frame[1] & proto::FrameFlags::kEncrypted) == 0;
}

// The remote address of a direct connection as a key of the per-address tables; the
// unspecified address :: when unknown (no peer connects from it).
transport::LanAddressKey lan_conn_address(const transport::LanConnRegistry& lan, uint64_t conn) {
  auto addr = transport::lan_conn_remote_addr(lan, conn);
  return addr ? transport::lan_address_key(*addr) : transport::LanAddressKey{};
}

// The address's budget, its second rolled on when it ended.
LanAuthBudget& lan_auth_budget_of(LoopHandles& loop, const transport::LanAddressKey& address, session::Instant now) {
  auto ended = [now](const LanAuthBudget& b) { return now - b.window_start >= std::chrono::seconds(1); };
  // What forgetting an address loses: its refusals this second; one with attempts waiting
  // goes last.
  auto weight = [&](const LanAuthBudget& b) {
    if (b.waiting > 0) return std::numeric_limits<double>::infinity();
    return ended(b) ? 0.0 : static_cast<double>(b.refusals);
  };
  LanAuthBudget& budget = loop.lan_auth_budget.by_address.find_or_add(
      address, LanAuthBudget{}, weight, [&](const LanAuthBudget& b) { return b.waiting == 0 && ended(b); });
  if (ended(budget)) {
    budget.window_start = now;
    budget.refusals = 0;
  }
  return budget;
}

// Whether the roster in memory holds the client as active.
bool known_active(const LanAuthChecks& checks, const std::string& client) {
  return checks.roster && checks.roster->active.contains(client);
}

// What the driver is handed when no roster is known, or the last look could not read the
// file: nobody is active.
const storage::ActiveRoster kNoRoster{};

// The roster in memory as the driver takes it; `current` false hands in an empty one.
const storage::ActiveRoster* roster_for_driver(const LanAuthChecks& checks, bool current) {
  return current && checks.roster ? &*checks.roster : &kNoRoster;
}

// The driver judges the frame with the roster handed in, never reading the roster's file.
session::SessionActions dispatch_with_roster(LoopHandles& loop, session::FrameSource source,
                                             std::span<const uint8_t> frame, const storage::ActiveRoster* roster) {
  loop.driver->roster_in_memory = roster;
  auto actions = dispatch_inbound_frame(loop, source, frame);
  loop.driver->roster_in_memory = nullptr;
  return actions;
}

// Whether a direct connection's frame may go on: nothing from a refused connection; an
// authentication from a connection not yet authenticated goes on when the roster in memory
// holds its client as active, else only within its address's budget.
bool lan_frame_admitted(LoopHandles& loop, uint64_t conn, std::span<const uint8_t> frame) {
  const transport::LanConnRegistry* lan = loop.actions->lan;
  if (!lan) return true;
  if (transport::lan_conn_refused(*lan, conn)) return false;
  if (!is_lan_auth_frame(frame) || transport::lan_conn_authenticated(*lan, conn)) return true;
  if (loop.lan_auth_checks.pool) {
    if (auto client = session::lan_auth_claimed_client(frame); client && known_active(loop.lan_auth_checks, *client))
      return true;
  }
  const session::Instant now = loop_now(loop);
  const LanAuthBudget& budget = lan_auth_budget_of(loop, lan_conn_address(*lan, conn), now);
  if (budget.refusals + budget.waiting < kLanAuthRefusalsPerSecond) return true;
  if (const auto suppressed = loop.lan_auth_budget.warn_every.admit(now)) {
    KV_WARN(kInboundFramesTarget, "[KL-HOST] direct authentications refused unread — too many refusals this second",
            log::suppressed_since_last(*suppressed));
  }
  transport::lan_refuse_conn(*lan, conn);
  return false;
}

// After the driver judged a direct authentication: the transport learns the verdict, and a
// refusal counts against the connection's address.
void note_lan_auth_outcome(LoopHandles& loop, uint64_t conn, const transport::LanAddressKey& address) {
  const transport::LanConnRegistry* lan = loop.actions->lan;
  if (!lan) return;
  if (auto it = loop.driver->lan_auth.find(conn); it != loop.driver->lan_auth.end()) {
    transport::lan_mark_authenticated(*lan, conn, it->second);
    return;
  }
  ++lan_auth_budget_of(loop, address, loop_now(loop)).refusals;
  transport::lan_refuse_conn(*lan, conn);
}

// The driver judges a direct authentication with the roster in memory's answer for its
// client; the transport learns the verdict.
void judge_lan_auth(LoopHandles& loop, uint64_t conn, const transport::LanAddressKey& address,
                    std::span<const uint8_t> frame) {
  auto actions = dispatch_with_roster(loop, session::FrameSource::lan(conn), frame,
                                      roster_for_driver(loop.lan_auth_checks, true));
  carry_out_actions(loop, std::move(actions));
  note_lan_auth_outcome(loop, conn, address);
}

void start_roster_look(LoopHandles& loop, const boost::asio::any_io_executor& ex);

// Carries out the actions a frame led to, a tailnet verification first when they ask for one.
boost::asio::awaitable<void> carry_out_frame_actions(LoopHandles& loop, session::SessionActions actions) {
  const bool verify = std::any_of(actions.begin(), actions.end(), [](const session::SessionAction& a) {
    return a.kind() == session::SessionActionKind::TailnetVerifyUnresolved;
  });
  if (verify) {
    co_await run_tailnet_verification(loop, std::move(actions));
  } else {
    carry_out_actions(loop, std::move(actions));
  }
}

// Holds a direct connection's reading while it has frames waiting for the roster, and lets
// it go on once none waits.
void hold_lan_reading(LoopHandles& loop, session::FrameSource source, bool hold) {
  if (source.is_lan() && loop.actions->lan) transport::lan_hold_reading(*loop.actions->lan, source.conn, hold);
}

// Whether the frame's verdict needs the roster: a session request on an authenticated direct
// connection, a relay session offer, or the message that finishes a handshake.
bool needs_roster(const LoopHandles& loop, session::FrameSource source, std::span<const uint8_t> frame) {
  if (source.is_lan() && is_lan_session_request(frame) && loop.driver->lan_auth.contains(source.conn)) return true;
  if (source.is_relay() && is_relay_session_offer(frame)) return true;
  return session::finishes_a_handshake(*loop.driver, source, frame);
}

// The relay session offer the frame is, decoded; none for any other frame, or one that does
// not decode.
std::optional<proto::RelaySessionOffer> decoded_offer(std::span<const uint8_t> frame) {
  if (!is_relay_session_offer(frame)) return std::nullopt;
  return proto::decode_relay_session_offer(frame.subspan(proto::WireFrameHeader::kSize));
}

// The session a relay session offer names; none for any other frame.
std::optional<std::string> offered_session(std::span<const uint8_t> frame) {
  if (auto offer = decoded_offer(frame)) return std::move(offer->session_id);
  return std::nullopt;
}

// Whether the frame is a relay session offer that counts against the relay's offer budget:
// one for a client the roster in memory does not hold as active, or that names none.
bool is_unknown_offer(const LanAuthChecks& checks, std::span<const uint8_t> frame) {
  if (!is_relay_session_offer(frame)) return false;
  const auto offer = decoded_offer(frame);
  return !offer || !known_active(checks, offer->client_id);
}

// The relay's offer budget, its second rolled on when it ended.
RelayOfferBudget& relay_offer_budget(LoopHandles& loop, session::Instant now) {
  RelayOfferBudget& budget = loop.relay_offer_budget;
  if (now - budget.window_start >= std::chrono::seconds(1)) {
    budget.window_start = now;
    budget.refusals = 0;
    budget.refresh_asked = false;
  }
  return budget;
}

// A relay connection begins or ends: its offer budget starts afresh.
void restart_relay_offer_budget(LoopHandles& loop) {
  RelayOfferBudget& budget = loop.relay_offer_budget;
  budget.window_start = loop_now(loop);
  budget.refusals = 0;
  budget.refresh_asked = false;
}

// What the relay itself tells the host (its status, retries, Wake-on-LAN forwards, the
// roster's news, congestion, updates, evidence requests, keep-alives): never a viewer's.
bool is_relay_own_message(uint8_t opcode) {
  using op = proto::ControlOpcode;
  switch (opcode) {
    case op::kKeepAlive:
    case op::kRelayAgentStatus:
    case op::kAudioConfigRetry:
    case op::kWolForward:
    case op::kPairedClients:
    case op::kUnpairNotify:
    case op::kUnpairAck:
    case op::kCongestion:
    case op::kUpdateAvailable:
    case op::kEvidenceRequest:
      return true;
    default:
      return false;
  }
}

// The relay carries every relayed viewer on one route, and a viewer's plaintext frames keep
// the order it sent them in. Behind a relay session offer that waits for the roster every
// plaintext frame but the relay's own waits too: a capability record names no session and
// belongs to the viewer being admitted, so it must reach the session the offer starts, not
// the session live before it. The live session's sealed frames are none of the offering
// viewer's and go on at once, and so do the relay's own messages. Behind a handshake's last
// message (the session it finishes may send sealed frames right after) everything waits, as
// on a direct connection. A handshake's last message may itself wait behind another
// viewer's offer: the sealed frames of the session it finishes then wait behind it too, or
// they would reach that session before its keys and be lost; and while the relay holds
// sealed frames every later one waits behind them, or it would overtake them and they would
// be refused as replays.
bool waits_behind_relay_offers(const HeldFrames& held, std::span<const uint8_t> frame) {
  const session::FrameSource relay = session::FrameSource::relay();
  const HeldFrames::Queue* queue = held.find(relay);
  if (!queue || queue->empty() || !is_relay_session_offer(queue->front().bytes)) return true;
  if (frame.size() < proto::WireFrameHeader::kSize) return false;
  if ((frame[1] & proto::FrameFlags::kEncrypted) != 0)
    return held.route_sealed(relay) > 0 || held.route_handshake_ends(relay) > 0;
  return !is_relay_own_message(frame[0]);
}

// The session a relay session offer or a plaintext handshake message names; none for any
// other frame.
std::optional<std::string> named_session(std::span<const uint8_t> frame) {
  if (auto offered = offered_session(frame)) return offered;
  if (frame.size() < proto::WireFrameHeader::kSize || frame[0] != proto::ControlOpcode::kHandshake ||
      (frame[1] & proto::FrameFlags::kEncrypted) != 0)
    return std::nullopt;
  if (auto msg = proto::decode_handshake_message(frame.subspan(proto::WireFrameHeader::kSize))) return msg->session_id;
  return std::nullopt;
}

// The relay's session (live, or waiting beside a live direct one); "" when none.
std::string relay_session_id(const session::SessionDriver& d) {
  if (d.live && d.live->route.is_relay()) return d.live->session_id;
  const session::LiveSession* waiting = session::pending_on(d, session::FrameSource::relay());
  return waiting ? waiting->session_id : std::string();
}

// The relayed viewer a relay frame held behind a look belongs to, by its session id: the
// session an offer or handshake message names; for a sealed frame the session whose
// handshake's last message the relay holds, else the relay's session; for another frame of
// a viewer the session named last among the held frames, else the relay's session. The
// relay's own messages belong to no viewer ("").
std::string relay_frame_owner(const LoopHandles& loop, std::span<const uint8_t> frame, bool sealed) {
  const LanAuthChecks::RelayHold& hold = loop.lan_auth_checks.relay_hold;
  if (sealed) return hold.sealed_owner.empty() ? relay_session_id(*loop.driver) : hold.sealed_owner;
  if (!frame.empty() && is_relay_own_message(frame[0])) return {};
  if (auto named = named_session(frame)) return std::move(*named);
  return hold.plain_owner.empty() ? relay_session_id(*loop.driver) : hold.plain_owner;
}

// Whether the relay session offer for `session_id` started a session, live or waiting beside
// the live one.
bool offer_started_session(const session::SessionDriver& d, const std::string& session_id) {
  if (d.live && d.live->route.is_relay() && d.live->session_id == session_id) return true;
  const session::LiveSession* waiting = session::pending_on(d, session::FrameSource::relay());
  return waiting && waiting->session_id == session_id;
}

bool is_capability_record(std::span<const uint8_t> frame) {
  return frame.size() >= proto::WireFrameHeader::kSize && frame[0] == proto::ControlOpcode::kViewerCapabilities &&
         (frame[1] & proto::FrameFlags::kEncrypted) == 0;
}

// Refuses a direct connection that would hold more than its bound (its own or the total of
// every route): what it held is dropped, and nothing more of it reaches the driver.
void refuse_held_conn(LoopHandles& loop, session::FrameSource source, bool over_total) {
  LanAuthChecks& checks = loop.lan_auth_checks;
  if (over_total) {
    KV_WARN(kInboundFramesTarget,
            "[KL-HOST] direct connection refused — the frames held for the roster on every connection reached "
            "their bound",
            log::field("conn", source.conn), log::field("held_frames", checks.held.direct().frames),
            log::field("held_bytes", checks.held.direct().bytes));
  } else {
    KV_WARN(kInboundFramesTarget, "[KL-HOST] direct connection refused — too much sent behind its session request",
            log::field("conn", source.conn));
  }
  checks.held.clear(source);
  if (loop.actions->lan) transport::lan_refuse_conn(*loop.actions->lan, source.conn);
}

// Whether one more frame of `size` bytes stays within what the direct connections together
// may hold.
bool within_direct_total(const LanAuthChecks& checks, size_t size) {
  const HeldFrames::Count held = checks.held.direct();
  return held.frames < checks.bounds.direct_frames_in_total && held.bytes + size <= checks.bounds.direct_bytes_in_total;
}

// Ends the relayed viewer `owner` whose frame would pass its bound (`over_own`) or the total
// over every relayed viewer: what it held is dropped (but for the relay's first held frame,
// which a look judges and which is then passed over), every later frame of it is dropped
// while the relay stays held, and its session ends with its end sent to the viewer, who may
// connect again. A viewer whose offer still waits hears the end of the session it offered.
void end_relayed_viewer(LoopHandles& loop, const std::string& owner, bool over_own) {
  LanAuthChecks& checks = loop.lan_auth_checks;
  const HeldFrames::Count had = checks.held.relay_owner(owner);
  if (over_own) {
    KV_WARN(kInboundFramesTarget, "[KL-HOST] relayed session ended — too much sent behind a frame waiting for the roster",
            log::field("session_id", owner), log::field("held_frames", had.frames), log::field("held_bytes", had.bytes));
  } else {
    KV_WARN(kInboundFramesTarget,
            "[KL-HOST] relayed session ended — the frames held for the roster for every relayed viewer reached their "
            "bound",
            log::field("session_id", owner), log::field("held_frames", checks.held.relay().frames),
            log::field("held_bytes", checks.held.relay().bytes));
  }
  checks.relay_hold.cut_off.insert(owner);
  checks.held.drop_owner(owner);
  session::SessionDriver& d = *loop.driver;
  const session::FrameSource relay = session::FrameSource::relay();
  constexpr auto kReason = session::SessionEndReason::HeldFramesOverBound;
  session::SessionActions actions;
  if (d.live && d.live->route.is_relay() && d.live->session_id == owner) {
    actions = session::end_live_session(d, kReason, true, false);
  } else if (const session::LiveSession* waiting = session::pending_on(d, relay);
             waiting && waiting->session_id == owner) {
    actions = session::drop_pending_session(d, relay, kReason, true, false);
  } else {
    session::note_relay_session_over(d, owner);
    actions.push_back(session::action::SendFrame{relay, proto::encode_session_end(owner, false)});
  }
  carry_out_actions(loop, std::move(actions));
}

// Holds a relay frame behind the relay's frame that waits for the roster, for the viewer it
// belongs to, within that viewer's bound and the total over every relayed viewer; false
// when it was not held (its viewer ended now or before, or the relay's own message found
// the total reached and was dropped).
bool hold_relay_frame(LoopHandles& loop, std::span<const uint8_t> frame) {
  LanAuthChecks& checks = loop.lan_auth_checks;
  const bool sealed = frame.size() >= proto::WireFrameHeader::kSize && (frame[1] & proto::FrameFlags::kEncrypted) != 0;
  std::string owner = relay_frame_owner(loop, frame, sealed);
  if (!owner.empty() && checks.relay_hold.cut_off.contains(owner)) return false;
  // The record of a viewer whose offer was dropped unread.
  if (checks.relay_hold.plain_owner_unread && owner == checks.relay_hold.plain_owner && is_capability_record(frame))
    return false;
  const HeldFrameBounds& b = checks.bounds;
  const HeldFrames::Count own = checks.held.relay_owner(owner), all = checks.held.relay();
  const bool over_own =
      !owner.empty() && (own.frames >= b.frames_per_relayed_viewer || own.bytes + frame.size() > b.bytes_per_relayed_viewer);
  const bool over_total = all.frames >= b.relay_frames_in_total || all.bytes + frame.size() > b.relay_bytes_in_total;
  if (!over_own && !over_total) {
    HeldFrames::Frame held{std::vector<uint8_t>(frame.begin(), frame.end()), owner, sealed,
                           session::finishes_a_handshake(*loop.driver, session::FrameSource::relay(), frame),
                           checks.looks_begun, is_unknown_offer(checks, frame)};
    if (held.finishes_handshake) checks.relay_hold.sealed_owner = owner;
    if (!sealed && named_session(frame)) {
      checks.relay_hold.plain_owner = owner;
      checks.relay_hold.plain_owner_unread = false;
    }
    checks.held.push(session::FrameSource::relay(), std::move(held));
    return true;
  }
  if (!owner.empty()) {
    end_relayed_viewer(loop, owner, over_own);
    return false;
  }
  if (const auto suppressed = checks.relay_drop_warn.admit(loop_now(loop))) {
    KV_WARN(kInboundFramesTarget,
            "[KL-HOST] relay message dropped — the frames held for the roster for every relayed viewer reached their "
            "bound",
            log::suppressed_since_last(*suppressed));
  }
  return false;
}

// Whether a relay frame may go on: every frame but a session offer for a client the roster
// in memory does not hold as active once the relay's offer budget is spent, which is dropped
// unread (a look is asked for, once a second, so that a viewer paired since the last look is
// known when it offers again). Its viewer's capability record, when it comes while the
// relay is held, reaches no session.
bool relay_offer_admitted(LoopHandles& loop, const boost::asio::any_io_executor& ex, std::span<const uint8_t> frame) {
  LanAuthChecks& checks = loop.lan_auth_checks;
  if (!checks.pool || !is_unknown_offer(checks, frame)) return true;
  const session::Instant now = loop_now(loop);
  RelayOfferBudget& budget = relay_offer_budget(loop, now);
  if (budget.refusals + checks.held.relay_unknown_offers() < budget.per_second) return true;
  if (const auto suppressed = budget.warn_every.admit(now)) {
    KV_WARN(kInboundFramesTarget, "[KL-HOST] relay session offers dropped unread — too many refusals this second",
            log::suppressed_since_last(*suppressed));
  }
  // Its viewer, when it leaves, makes the relay send the end of the session it offered.
  if (auto sid = offered_session(frame)) {
    session::note_relay_session_over(*loop.driver, *sid);
    if (checks.held.find(session::FrameSource::relay())) {
      checks.relay_hold.plain_owner = std::move(*sid);
      checks.relay_hold.plain_owner_unread = true;
    }
  }
  if (!budget.refresh_asked) {
    budget.refresh_asked = true;
    if (checks.looking) {
      checks.look_again = true;
    } else {
      start_roster_look(loop, ex);
    }
  }
  return false;
}

// Whether a frame waits for the roster: one whose verdict needs it is held until a look that
// begins after it arrived, and every later frame of its route is held behind it, so the
// driver sees them in order (on the relay, behind an offer, only its plaintext frames).
bool hold_frame(LoopHandles& loop, const boost::asio::any_io_executor& ex, session::FrameSource source,
                const transport::Bytes& frame) {
  LanAuthChecks& checks = loop.lan_auth_checks;
  if (!checks.pool) return false;
  if (const HeldFrames::Queue* queue = checks.held.find(source)) {
    if (source.is_relay()) {
      if (!waits_behind_relay_offers(checks.held, frame)) return false;
      (void)hold_relay_frame(loop, frame);
      return true;
    }
    if (queue->size() >= checks.bounds.frames_per_conn ||
        checks.held.route_bytes(source) + frame.size() > checks.bounds.bytes_per_conn) {
      refuse_held_conn(loop, source, false);
      return true;
    }
    if (!within_direct_total(checks, frame.size())) {
      refuse_held_conn(loop, source, true);
      return true;
    }
    checks.held.push(source, {.bytes = frame, .looks_begun = checks.looks_begun});
    return true;
  }
  if (!needs_roster(loop, source, frame)) return false;
  if (source.is_relay()) {
    if (!hold_relay_frame(loop, frame)) {
      // Nothing waits: what the refusal noted is forgotten with the hold.
      checks.relay_hold = {};
      return true;
    }
  } else {
    if (!within_direct_total(checks, frame.size())) {
      refuse_held_conn(loop, source, true);
      return true;
    }
    checks.held.push(source, {.bytes = frame, .looks_begun = checks.looks_begun});
  }
  hold_lan_reading(loop, source, true);
  checks.requests_next.push_back(source);
  start_roster_look(loop, ex);
  return true;
}

void take_lan_auth(LoopHandles& loop, const boost::asio::any_io_executor& ex, uint64_t conn, std::string client,
                   const transport::Bytes& frame);

// A route whose frame that needs the roster came after the last look began: it waits for the
// look running when that one began after the frame came, else for the next.
void wait_for_look(LoopHandles& loop, const boost::asio::any_io_executor& ex, session::FrameSource source,
                   uint64_t looks_begun_before) {
  LanAuthChecks& checks = loop.lan_auth_checks;
  if (checks.looking && looks_begun_before < checks.looks_begun) {
    checks.requests_covered.push_back(source);
    return;
  }
  checks.requests_next.push_back(source);
  start_roster_look(loop, ex);
}

// A route's frames after a look, on the loop's thread: each frame that needs the roster and
// came before the last look began is judged with the roster in memory, and the frames behind
// it go on in order; a frame that needs the roster and came later waits, with the rest, for
// a look of its own. The frames go on in slices, the loop taking its other events between
// two. Nothing goes on for a direct connection gone or refused meanwhile, nor for a hold of
// the relay's that its close dropped (a hold begun since is another's to release). When the
// last look could not read the file the driver is handed an empty roster, as a roster that
// cannot be read admits nobody. A capability record held behind a relay session offer that
// started no session is the refused viewer's and reaches no session. A frame held while the
// host accepted goes where one that comes now would go once the host no longer accepts.
boost::asio::awaitable<void> release_held_frames(LoopHandles& loop, session::FrameSource source) {
  LanAuthChecks& checks = loop.lan_auth_checks;
  const uint64_t hold = checks.held.hold_of(source);
  // The session of the relay session offer judged last here, when it started no session.
  std::string refused_offer;
  size_t slice_frames = 0;
  session::Instant slice_start = loop_now(loop);
  while (hold != 0 && checks.held.hold_of(source) == hold) {
    if (slice_frames >= checks.release_slice.frames || loop_now(loop) - slice_start >= checks.release_slice.time) {
      co_await async::yield_now();
      slice_frames = 0;
      slice_start = loop_now(loop);
      continue;
    }
    const HeldFrames::Queue& queue = *checks.held.find(source);
    const transport::LanConnRegistry* lan = loop.actions->lan;
    const bool gone = source.is_lan() && lan && (!lan->contains(source.conn) || transport::lan_conn_refused(*lan, source.conn));
    if (queue.empty() || gone) {
      checks.held.erase(source);
      if (source.is_relay()) checks.relay_hold = {};
      if (!gone) hold_lan_reading(loop, source, false);
      co_return;
    }
    ++slice_frames;
    if (source.is_relay() && !queue.front().owner.empty() && checks.relay_hold.cut_off.contains(queue.front().owner)) {
      // A frame of a relayed viewer whose session was ended for sending too much.
      (void)checks.held.pop_front(source);
      continue;
    }
    const bool judged = needs_roster(loop, source, queue.front().bytes);
    if (judged && queue.front().looks_begun >= checks.looks_ended) {
      wait_for_look(loop, co_await boost::asio::this_coro::executor, source, queue.front().looks_begun);
      co_return;
    }
    HeldFrames::Frame held = checks.held.pop_front(source);
    const std::vector<uint8_t>& frame = held.bytes;
    if (!passes_accepting_gate(accepting(), frame)) continue;
    if (judged) {
      const std::optional<std::string> offered = source.is_relay() ? offered_session(frame) : std::nullopt;
      auto actions = dispatch_with_roster(loop, source, frame, roster_for_driver(checks, checks.roster_current));
      if (source.is_relay() && is_relay_session_offer(frame) && !(offered && offer_started_session(*loop.driver, *offered))) {
        refused_offer = offered.value_or(std::string());
        if (held.unknown_offer) ++relay_offer_budget(loop, loop_now(loop)).refusals;
      }
      co_await carry_out_frame_actions(loop, std::move(actions));
      continue;
    }
    if (!refused_offer.empty() && held.owner == refused_offer && is_capability_record(frame)) {
      // The refused viewer's record: the relay's live session, if any, is another viewer's.
      KV_DEBUG(kInboundFramesTarget, "viewer capabilities behind a refused relay session offer dropped");
      continue;
    }
    const bool auth = source.is_lan() && is_lan_auth_frame(frame);
    std::optional<std::string> claimed;
    if (auth) claimed = session::lan_auth_claimed_client(frame);
    if (claimed) {
      take_lan_auth(loop, co_await boost::asio::this_coro::executor, source.conn, std::move(*claimed), frame);
      continue;
    }
    co_await carry_out_frame_actions(loop, dispatch_inbound_frame(loop, source, frame));
    if (auth && lan) note_lan_auth_outcome(loop, source.conn, lan_conn_address(*lan, source.conn));
  }
}

// Hands a route's held frames on in a task of its own, so that a long release holds up no
// other route's.
void start_release(LoopHandles& loop, const boost::asio::any_io_executor& ex, session::FrameSource source) {
  LanAuthChecks& checks = loop.lan_auth_checks;
  std::erase_if(checks.tasks, [](const async::Task& t) { return t.finished(); });
  checks.tasks.push_back(async::spawn(ex, "held-frames-release", release_held_frames(loop, source)));
}

// One look at the roster's file on the pool (read again only when it changed); back on the
// loop's thread the attempts it covers are judged with what it found, each connection gone
// meanwhile getting nothing, the routes it covers are released, and the attempts that came
// while it ran start the next look.
boost::asio::awaitable<void> look_at_roster(LoopHandles& loop, uint64_t look) {
  LanAuthChecks& checks = loop.lan_auth_checks;
  std::optional<storage::RosterFileStamp> known;
  if (checks.roster) known = checks.roster->stamp;
  // Whether the roster in memory is the file's content once the look ends.
  struct Found {
    std::optional<storage::ActiveRoster> roster;
    bool read_failed = false;
  };
  auto job = checks.pool->spawn([reload = checks.reload, known] {
    Found f;
    f.roster = reload ? reload(known) : storage::reload_active_roster_if_changed(known, &f.read_failed);
    return f;
  });
  auto found = co_await job.result();
  const bool current = found.ok() && !found->read_failed;
  if (found.ok() && found->roster) checks.roster = std::move(*found->roster);
  checks.looking = false;
  checks.looks_ended = look;
  checks.roster_current = current;
  const session::Instant now = loop_now(loop);
  for (LanAuthChecks::Attempt& a : std::exchange(checks.covered, {})) {
    checks.running.erase(a.conn);
    LanAuthBudget& budget = lan_auth_budget_of(loop, a.address, now);
    if (budget.waiting > 0) --budget.waiting;
    const transport::LanConnRegistry* lan = loop.actions->lan;
    if (lan && (!lan->contains(a.conn) || transport::lan_conn_refused(*lan, a.conn))) continue;
    judge_lan_auth(loop, a.conn, a.address, a.frame);
  }
  const auto ex = co_await boost::asio::this_coro::executor;
  for (session::FrameSource source : std::exchange(checks.requests_covered, {})) start_release(loop, ex, source);
  if (!checks.next.empty() || !checks.requests_next.empty() || std::exchange(checks.look_again, false))
    start_roster_look(loop, ex);
}

// Starts a look unless one runs; the attempts waiting for the next one are covered by it.
void start_roster_look(LoopHandles& loop, const boost::asio::any_io_executor& ex) {
  LanAuthChecks& checks = loop.lan_auth_checks;
  if (checks.looking) return;
  checks.looking = true;
  const uint64_t look = ++checks.looks_begun;
  for (auto& a : std::exchange(checks.next, {})) checks.covered.push_back(std::move(a));
  for (session::FrameSource source : std::exchange(checks.requests_next, {})) checks.requests_covered.push_back(source);
  std::erase_if(checks.tasks, [](const async::Task& t) { return t.finished(); });
  checks.tasks.push_back(async::spawn(ex, "lan-roster-look", look_at_roster(loop, look)));
}

// The relay's frames held behind one waiting for the roster, once its connection closed:
// nothing it sent before the close reaches the driver after it, and a look that began
// before a later offer never judges that offer.
void drop_held_relay_frames(LanAuthChecks& checks) {
  const session::FrameSource relay = session::FrameSource::relay();
  checks.held.erase(relay);
  checks.relay_hold = {};
  std::erase(checks.requests_next, relay);
  std::erase(checks.requests_covered, relay);
}

// A direct authentication with a worker pool: judged at once when the roster in memory holds
// its client as active (a look then runs behind it, so that a change of the file shows
// soon); otherwise it waits for a look that begins after it arrived. A connection has one
// attempt waiting at a time; a repeat meanwhile is dropped.
void take_lan_auth(LoopHandles& loop, const boost::asio::any_io_executor& ex, uint64_t conn, std::string client,
                   const transport::Bytes& frame) {
  LanAuthChecks& checks = loop.lan_auth_checks;
  const transport::LanConnRegistry* lan = loop.actions->lan;
  if (checks.running.contains(conn)) return;
  const transport::LanAddressKey address = lan ? lan_conn_address(*lan, conn) : transport::LanAddressKey{};
  if (known_active(checks, client)) {
    judge_lan_auth(loop, conn, address, frame);
    start_roster_look(loop, ex);
    return;
  }
  checks.running.insert(conn);
  ++lan_auth_budget_of(loop, address, loop_now(loop)).waiting;
  checks.next.push_back(LanAuthChecks::Attempt{conn, std::move(client), address, frame});
  start_roster_look(loop, ex);
}

}  // namespace

HeldFrameBounds default_held_frame_bounds() {
  return HeldFrameBounds{kHeldFramesPerConn,          kHeldBytesPerConn,          kHeldFramesInTotal,
                         kHeldBytesInTotal,           kHeldFramesPerRelayedViewer, kHeldBytesPerRelayedViewer,
                         kRelayHeldFramesInTotal,     kRelayHeldBytesInTotal};
}

ReleaseSlice default_release_slice() { return ReleaseSlice{kReleaseSliceFrames, kReleaseSliceTime}; }

unsigned default_relay_offers_per_second() { return kRelayOfferRefusalsPerSecond; }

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

  // A direct authentication the driver judged: its verdict goes to the transport once the
  // reply is queued.
  std::optional<uint64_t> judged_lan_auth;
  if (auto* lan = std::get_if<transport::LanFrame>(&event)) {
    const session::FrameSource source = session::FrameSource::lan(lan->conn_id);
    if (lan_frame_admitted(loop, lan->conn_id, lan->bytes) && admitted(source, lan->bytes)) {
      // The roster read of a direct authentication, or of a frame whose verdict needs the
      // roster, waits on a worker, not on this thread.
      const auto ex = co_await boost::asio::this_coro::executor;
      std::optional<std::string> client;
      if (loop.lan_auth_checks.pool && is_lan_auth_frame(lan->bytes)) client = session::lan_auth_claimed_client(lan->bytes);
      if (hold_frame(loop, ex, source, lan->bytes)) {
      } else if (client) {
        take_lan_auth(loop, ex, lan->conn_id, std::move(*client), lan->bytes);
      } else {
        actions = dispatch_inbound_frame(loop, source, lan->bytes);
        if (is_lan_auth_frame(lan->bytes)) judged_lan_auth = lan->conn_id;
      }
    }
  } else if (auto* relay = std::get_if<transport::RelayFrame>(&event)) {
    const session::FrameSource source = session::FrameSource::relay();
    const auto ex = co_await boost::asio::this_coro::executor;
    if (admitted(source, relay->bytes) && relay_offer_admitted(loop, ex, relay->bytes) &&
        !hold_frame(loop, ex, source, relay->bytes))
      actions = dispatch_inbound_frame(loop, source, relay->bytes);
  } else if (auto* closed = std::get_if<transport::LanClosed>(&event)) {
    actions = session::on_lan_conn_closed(*loop.driver, closed->conn_id);
  } else if (std::holds_alternative<transport::RelayRegistered>(event)) {
    lock_host_status()->relay = kRelayConnected;
    // A new relay connection: its offers meet a budget of their own, and a look brings the
    // roster in memory up to date so that every paired viewer's offer passes it.
    restart_relay_offer_budget(loop);
    if (loop.lan_auth_checks.pool) start_roster_look(loop, co_await boost::asio::this_coro::executor);
    if (loop.actions->relay) {
      reconcile_roster_with_relay(*loop.actions->relay);
      reannounce_pairing_round(loop);
    }
  } else if (std::holds_alternative<transport::RelayClosed>(event)) {
    lock_host_status()->relay = kRelayConnecting;
    // What the closed connection sent behind a frame waiting for the roster goes nowhere.
    drop_held_relay_frames(loop.lan_auth_checks);
    restart_relay_offer_budget(loop);
    actions = session::on_relay_transport_closed(*loop.driver);
  }
  // The frame's bytes go back to the ingress budget before the actions run.
  event = transport::RelayClosed{};

  loop.actions->receive_stamp_us = stamp;
  co_await carry_out_frame_actions(loop, std::move(actions));
  loop.actions->receive_stamp_us.reset();
  if (judged_lan_auth && loop.actions->lan) {
    note_lan_auth_outcome(loop, *judged_lan_auth, lan_conn_address(*loop.actions->lan, *judged_lan_auth));
  }
}

}  // namespace kv::runtime
