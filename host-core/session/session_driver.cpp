// The driver's state, the live-session slot, the periodic tick and every session end.
#include "host-core/session/session_driver.hpp"

#include <algorithm>
#include <utility>

#include "proto/control.hpp"

namespace kv::session {

// The switch has no default, so a compiler with switch warnings on can point out a new enumerator
// that lacks a text. Only a value outside the listed ones reaches "unknown".
std::string_view session_end_reason_text(SessionEndReason reason) {
  switch (reason) {
    case SessionEndReason::LanConnClosed: return "lan_conn_closed";
    case SessionEndReason::RelayTransportClosed: return "relay_transport_closed";
    case SessionEndReason::InboundTimeoutReap: return "inbound_timeout_reap";
    case SessionEndReason::SupersededByNewSession: return "superseded_by_new_session";
    case SessionEndReason::FailActiveSession: return "fail_active_session";
    case SessionEndReason::UnpairTeardown: return "unpair_teardown";
    case SessionEndReason::OperatorPauseEndActiveSession: return "operator_pause_end_active_session";
    case SessionEndReason::PeerSentSessionEnd: return "peer_sent_MSG_SESSION_END";
    case SessionEndReason::PostHandshakeAuthorizeRefused: return "post_handshake_authorize_refused";
    case SessionEndReason::NoiseReadFailed: return "noise_read_failed";
    case SessionEndReason::NoiseWriteFailed: return "noise_write_failed";
    case SessionEndReason::HandshakeCompletionFailed: return "handshake_completion_failed";
    case SessionEndReason::NonceGapBeyondSkip: return "nonce_gap_beyond_skip";
    case SessionEndReason::HeldFramesOverBound: return "held_frames_over_bound";
  }
  return "unknown";
}

SessionDriver new_session_driver(HostIdentity identity) {
  SessionDriver d;
  d.identity = std::move(identity);
  return d;
}

// Logs and builds the action without touching the driver, so emptying the slot is the caller's
// part. The id is copied into the action, which may therefore outlive the session that the view
// points into.
SessionAction decide_session_end(std::string_view session_id, bool superseded, bool view_only,
                                 SessionEndReason reason) {
  KV_INFO(kDriverTarget, "[KL-SESSEND] session end decided", log::field("session_id", session_id),
          log::field("superseded", superseded), log::field("reason", session_end_reason_text(reason)));
  return action::SessionEnded{std::string(session_id), superseded, view_only};
}

SessionActions end_live_session(SessionDriver& d, SessionEndReason reason, bool send_end, bool end_flag,
                                 bool fill_slot) {
  SessionActions out;
  if (!d.live) return out;
  // The slot is empty from here on; the session (its Noise state included) goes with `s`.
  LiveSession s = std::move(*d.live);
  // A moved-from optional still holds a value, so without this reset `d.live` would test true with
  // a hollow session inside, and later frames or ticks would act on it.
  d.live.reset();
  if (s.route.is_relay()) note_relay_session_over(d, s.session_id);
  if (send_end) out.push_back(action::SendFrame{s.route, proto::encode_session_end(s.session_id, end_flag)});
  // The end frame is queued before SessionEnded, and whatever a promoted session adds comes after
  // both, so the old session is closed in the list before the new one appears.
  out.push_back(decide_session_end(s.session_id, reason == SessionEndReason::SupersededByNewSession, s.view_only,
                                   reason));
  if (fill_slot && !d.pending.empty()) {
    // The request that has waited longest beside the ended session goes on as the live one.
    KV_INFO(kDriverTarget, "the session request that waited beside the ended session takes its place",
            log::field("session_id", d.pending.front().session_id));
    // The route is passed by value, which matters here: the entry it is read from is erased inside
    // the call.
    append_actions(out, take_pending_session(d, d.pending.front().route));
  }
  return out;
}

namespace {

// The waiting list's entry for `route`, or its end.
template <class Driver>
auto waiting_on(Driver& d, FrameSource route) {
  // `Driver` is deduced as const or non-const, so both `pending_on` overloads share this one
  // lookup. The first match is enough because a route has at most one waiting entry.
  return std::find_if(d.pending.begin(), d.pending.end(), [&](const LiveSession& p) { return p.route == route; });
}

// Takes the session waiting on `route` out of the waiting list.
std::optional<LiveSession> take_out_pending(SessionDriver& d, FrameSource route) {
  auto it = waiting_on(d, route);
  if (it == d.pending.end()) return std::nullopt;
  // The session must be moved out before the erase, which destroys or overwrites the element that
  // `it` points to.
  std::optional<LiveSession> out(std::move(*it));
  d.pending.erase(it);
  return out;
}

}  // namespace

void note_relay_session_over(SessionDriver& d, std::string_view session_id) {
  auto& over = d.relay_sessions_over;
  // An id already in the list keeps its old place: noting it again does not make it younger, so it
  // is still forgotten in the order of its first entry.
  if (std::find(over.begin(), over.end(), session_id) != over.end()) return;
  over.emplace_back(session_id);
  // One id in, at most one out: with 1024 ids held, the next new one makes 1025 and the oldest is
  // dropped, so the list never stays above the bound.
  if (over.size() > kRelaySessionsOverKept) over.pop_front();
}

// The pointer leads into the `pending` vector, so it holds only until an entry is added, taken or
// dropped.
LiveSession* pending_on(SessionDriver& d, FrameSource route) {
  auto it = waiting_on(d, route);
  return it == d.pending.end() ? nullptr : &*it;
}

const LiveSession* pending_on(const SessionDriver& d, FrameSource route) {
  auto it = waiting_on(d, route);
  return it == d.pending.end() ? nullptr : &*it;
}

SessionActions drop_pending_session(SessionDriver& d, FrameSource route, SessionEndReason reason, bool send_end,
                                    bool end_flag) {
  SessionActions out;
  std::optional<LiveSession> taken = take_out_pending(d, route);
  // Finding nothing is a normal outcome, which lets the close handlers call this without looking
  // first.
  if (!taken) return out;
  LiveSession& p = *taken;
  if (p.route.is_relay()) note_relay_session_over(d, p.session_id);
  // Dated by the request's last frame: a peer can make and drop such requests at will.
  peer_log(d, log::Level::Info, p.last_inbound,
           "session request beside the live session dropped — the live session goes on",
           {log::field("session_id", p.session_id), log::field("reason", session_end_reason_text(reason))});
  if (send_end) out.push_back(action::SendFrame{p.route, proto::encode_session_end(p.session_id, end_flag)});
  return out;
}

SessionActions take_pending_session(SessionDriver& d, FrameSource route) {
  SessionActions out;
  std::optional<LiveSession> taken = take_out_pending(d, route);
  if (!taken) return out;
  // This overwrites the slot without ending what is in it: the caller must have emptied it, or the
  // old session would vanish with no end frame and no SessionEnded.
  d.live = std::move(*taken);
  d.view_only_warn = log::EveryInterval(kInboundWarnEvery);
  // The exchange empties the stored record, so it is applied once. It runs after the slot is
  // filled, and is dated by the session's own last frame since no clock is passed in.
  if (auto caps = std::exchange(d.live->waiting_capabilities, std::nullopt)) {
    append_actions(out, apply_viewer_capabilities(d, d.live->route, *caps, d.live->last_inbound));
  }
  return out;
}

namespace {

bool silent_too_long(const LiveSession& s, Instant now) {
  const bool lan = s.route.is_lan();
  // A relay session still in its handshake is never counted as silent here; waiting relay offers
  // have their own limit in `waited_too_long`.
  if (!lan && !s.established()) return false;
  const auto limit = lan ? std::chrono::nanoseconds(kLanReapAfter) : std::chrono::nanoseconds(kRelayReapAfter);
  // The limit itself still passes: a direct session last heard at 0 s survives a tick at exactly
  // 15 s and is reaped by the first one after it.
  return now - s.last_inbound > limit;
}

// A request waiting beside the live session: a direct one by the same silence rule as a
// live one; a relay offer once its own handshake has been silent too long (it is never
// established while it waits, and the rest of the relay's frames are not its own).
bool waited_too_long(const LiveSession& p, Instant now) {
  if (p.route.is_lan()) return silent_too_long(p, now);
  return now - p.last_inbound > kWaitingRelayOfferSilence;
}

}  // namespace

SessionActions tick_session_driver(SessionDriver& d, Instant now) {
  SessionActions out;
  // Routes are gathered first because each drop erases from `pending`, which would invalidate the
  // loop walking it.
  std::vector<FrameSource> silent;
  for (const LiveSession& p : d.pending)
    if (waited_too_long(p, now)) silent.push_back(p.route);
  // Silent requests go before the live session is checked, or ending that one could move a request
  // that is itself timed out into the slot.
  for (FrameSource route : silent)
    append_actions(out, drop_pending_session(d, route, SessionEndReason::InboundTimeoutReap, true, route.is_lan()));
  if (!d.live) return out;
  LiveSession& s = *d.live;
  if (silent_too_long(s, now)) {
    // The route is read before the call runs. Afterwards `s` refers to an empty slot or to the
    // promoted session, so the tick returns at once.
    append_actions(out, end_live_session(d, SessionEndReason::InboundTimeoutReap, true, s.route.is_lan()));
    return out;
  }
  if (s.established() && s.peer.direct_paths && s.peer.direct_paths_sent) {
    // The first tick after the paths were sent only arms the timer. Armed at 100 s it is due at
    // 115 s; a tick at 117 s sends and sets 132 s, so late ticks shift the schedule and never
    // cause a burst.
    if (!s.direct_paths_timer) {
      s.direct_paths_timer = now + kDirectPathsEvery;
    } else if (now >= *s.direct_paths_timer) {
      s.direct_paths_timer = now + kDirectPathsEvery;
      out.push_back(action::SendDirectPaths{});
    }
  }
  return out;
}

SessionActions on_lan_conn_closed(SessionDriver& d, uint64_t conn) {
  d.lan_auth.erase(conn);
  SessionActions out;
  // No end frame is asked for in either call, as the connection that would carry it is gone.
  append_actions(out,
                 drop_pending_session(d, FrameSource::lan(conn), SessionEndReason::LanConnClosed, false, false));
  if (d.live && d.live->route == FrameSource::lan(conn))
    append_actions(out, end_live_session(d, SessionEndReason::LanConnClosed, false, false));
  return out;
}

SessionActions on_relay_transport_closed(SessionDriver& d) {
  SessionActions out;
  // A relay offer can wait beside a live relayed session, so it must be dropped first; otherwise
  // ending the live one could promote an offer whose transport has just closed.
  append_actions(out,
                 drop_pending_session(d, FrameSource::relay(), SessionEndReason::RelayTransportClosed, false, false));
  if (d.live && d.live->route.is_relay())
    append_actions(out, end_live_session(d, SessionEndReason::RelayTransportClosed, false, false));
  return out;
}

SessionActions fail_active_session(SessionDriver& d, std::string_view reason) {
  if (!d.live) return {};
  KV_ERROR(kDriverTarget, "ending the session — the host can no longer serve it",
           log::field("session_id", d.live->session_id), log::field("reason", reason));
  // The slot is refilled as usual, so a waiting request may become the live session even after
  // this failure.
  return end_live_session(d, SessionEndReason::FailActiveSession, true, false);
}

SessionActions end_session_for_operator_pause(SessionDriver& d) {
  d.lan_auth.clear();
  SessionActions out;
  // The list is drained before the live session ends, so nothing is left to take the slot. Each
  // pass removes the front entry, which is what ends the loop.
  while (!d.pending.empty()) {
    append_actions(out, drop_pending_session(d, d.pending.front().route, SessionEndReason::OperatorPauseEndActiveSession,
                                             true, false));
  }
  append_actions(out, end_live_session(d, SessionEndReason::OperatorPauseEndActiveSession, true, false));
  return out;
}

void set_host_codec_list(SessionDriver& d, std::vector<uint8_t> codecs) { d.host_codecs = std::move(codecs); }

void set_display_info(SessionDriver& d, Bytes frame) { d.display_info = std::move(frame); }

std::optional<std::string> active_session_id(const SessionDriver& d) {
  // A session still in its handshake counts as none, although it occupies the slot.
  if (!d.live || !d.live->established()) return std::nullopt;
  return d.live->session_id;
}

}  // namespace kv::session
