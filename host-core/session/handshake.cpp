// Starting the XX responder for an accepted session request or relay offer, feeding it
// the viewer's handshake messages, and admitting only the pinned key of an active paired
// client once the handshake completes (no trust on first use). A request from another
// connection than the live session's, and any relay offer, waits beside the live session,
// and beside the other waiting requests, until its own handshake has proved the pinned
// key: the viewer proves its key only in its last handshake message, and knowing a client
// id is not enough to end that client's session or handshake. The relay carries every
// relayed viewer on one route; the session ids in the offers and handshake messages tell
// its sessions apart.
#include "core/storage/roster.hpp"
#include "host-core/session/session_driver.hpp"
#include "host-core/session/virtual_display_notice.hpp"
#include "proto/control.hpp"
#include "proto/control_decode.hpp"
#include "proto/frame.hpp"

namespace kv::session {
namespace {

// What one handshake message did to a session.
struct HandshakeStep {
  enum class Kind : uint8_t { Reply, Failed, Accepted };
  Kind kind = Kind::Failed;
  Bytes reply;                                                    // Reply: the host's next message
  SessionEndReason reason = SessionEndReason::NoiseReadFailed;   // Failed
  bool send_end = false;                                          // Failed: opcode 6 goes out first
};

HandshakeStep failed(SessionEndReason reason, bool send_end) {
  HandshakeStep step;
  step.reason = reason;
  step.send_end = send_end;
  return step;
}

// Reads one viewer message into the session's handshake; writes the reply, or, once the
// handshake is finished, checks the key (present, equal to the pinned one, client active:
// the order fixes which refusal is logged).
HandshakeStep advance_handshake(SessionDriver& d, LiveSession& s, ByteView message, Instant now) {
  auto& hs = *s.noise.handshake;
  if (auto read = hs.read_message(message); !read.ok()) {
    peer_log(d, log::Level::Warn, now, "noise read failed — ending session", {log::field("error", read.error())});
    return failed(SessionEndReason::NoiseReadFailed, true);
  }
  if (!hs.is_finished()) {
    auto reply = hs.write_message({}, crypto::kNoiseMaxMessageLen);
    if (!reply.ok()) {
      KV_ERROR(kDriverTarget, "noise write failed", log::field("error", reply.error()));
      return failed(SessionEndReason::NoiseWriteFailed, false);
    }
    HandshakeStep step;
    step.kind = HandshakeStep::Kind::Reply;
    step.reply = std::move(reply).value();
    return step;
  }
  if (auto st = crypto::finish_noise_handshake(s.noise); !st.ok()) {
    KV_ERROR(kDriverTarget, "handshake completion failed", log::field("error", st.error()));
    return failed(SessionEndReason::HandshakeCompletionFailed, false);
  }
  const auto pinned = d.roster_in_memory ? pairing::pinned_client_key(*d.roster_in_memory, s.client_id)
                                         : pairing::pinned_client_key(s.client_id);
  if (!pinned) {
    peer_log(d, log::Level::Error, now, "no pinned key for client — refusing (no TOFU)",
             {log::field("client", s.client_id)});
  } else if (auto st = crypto::check_remote_static_key(s.noise, *pinned); !st.ok()) {
    peer_log(d, log::Level::Error, now, "PEER STATIC MISMATCH — possible MITM, refusing",
             {log::field("error", st.error())});
  } else if (auto auth = authorize_session_client(d, s, s.client_id); !auth.ok()) {
    KV_ERROR(kDriverTarget, "authorization failed", log::field("error", auth.error()));
  } else if (s.route.is_lan() && d.prove_lan_conn && !d.prove_lan_conn(s.route.conn)) {
    peer_log(d, log::Level::Warn, now, "direct connection lost before its key was proven — no session",
             {log::field("conn", s.route.conn)});
    return failed(SessionEndReason::LanConnClosed, false);
  } else {
    HandshakeStep step;
    step.kind = HandshakeStep::Kind::Accepted;
    return step;
  }
  return failed(SessionEndReason::PostHandshakeAuthorizeRefused, true);
}

// The new session's established actions: SessionEstablished, then the DISPLAY_INFO again.
void append_established(const SessionDriver& d, SessionActions& out) {
  const LiveSession& s = *d.live;
  out.push_back(action::SessionEstablished{s.session_id, s.client_id});
  if (d.display_info) out.push_back(action::SendFrame{s.route, *d.display_info});
}

// A message for a session waiting beside the live one.
SessionActions advance_pending_handshake(SessionDriver& d, LiveSession& p, ByteView message, Instant now) {
  HandshakeStep step = advance_handshake(d, p, message, now);
  SessionActions out;
  const FrameSource route = p.route;
  switch (step.kind) {
    case HandshakeStep::Kind::Reply:
      out.push_back(action::SendFrame{route, proto::encode_handshake_message(p.session_id, step.reply)});
      return out;
    case HandshakeStep::Kind::Failed:
      return drop_pending_session(d, route, step.reason, step.send_end, step.send_end && route.is_lan());
    case HandshakeStep::Kind::Accepted:
      break;
  }
  // The key is proved: the live session is superseded now, in the usual order, and this
  // one takes the slot (the other waiting requests go on waiting).
  if (d.live) {
    const bool flag = d.live->route.is_lan() && d.live->client_id == p.client_id;
    append_actions(out, end_live_session(d, SessionEndReason::SupersededByNewSession, true, flag, false));
  }
  SessionActions caps_actions = take_pending_session(d, route);
  append_established(d, out);
  append_actions(out, std::move(caps_actions));
  return out;
}

// The session whose handshake a message from `source` naming `session_id` belongs to: the
// one waiting on that route, else the live one on it while still in its handshake; null
// when none.
template <class Driver>
auto handshake_of(Driver& d, FrameSource source, std::string_view session_id) -> decltype(pending_on(d, source)) {
  auto* waiting = pending_on(d, source);
  if (waiting && waiting->session_id == session_id && waiting->noise.handshake) return waiting;
  if (d.live && d.live->route == source && d.live->session_id == session_id && !d.live->established() &&
      d.live->noise.handshake)
    return &*d.live;
  return nullptr;
}

LiveSession new_live_session(FrameSource route, std::string session_id, std::string client_id, bool view_only,
                             crypto::NoiseSession noise, Instant now) {
  LiveSession s;
  s.route = route;
  s.session_id = std::move(session_id);
  s.client_id = std::move(client_id);
  s.noise = std::move(noise);
  s.last_inbound = now;
  s.view_only = view_only;
  return s;
}

}  // namespace

Bytes build_session_parameters_frame(const SessionDriver& d) {
  return proto::encode_session_parameters(true, d.codec_name, true, d.file_gate.capability_bits,
                                          virtual_display_capability(), proto::session_parameters_tag());
}

SessionActions start_session_responder(SessionDriver& d, FrameSource route, std::string session_id,
                                       std::string client_id, bool view_only, Instant now) {
  SessionActions out;
  // The route asks again: the request waiting on it is superseded at once, and so is the
  // live session of the same direct connection (its own peer). A relay offer asks for a
  // viewer that the relay carries beside the live relayed one on the same route, and which
  // nothing has proved yet: the live relayed session goes on until the offer's handshake
  // proves the pinned key. Sessions of other routes go on.
  append_actions(out, drop_pending_session(d, route, SessionEndReason::SupersededByNewSession, true, route.is_lan()));
  if (d.live && d.live->route == route && route.is_lan()) {
    const bool flag = d.live->client_id == client_id;
    append_actions(out, end_live_session(d, SessionEndReason::SupersededByNewSession, true, flag, false));
  }
  auto noise = crypto::build_noise_responder(d.identity.private_key.view());
  if (!noise.ok()) {
    KV_ERROR(kDriverTarget, "responder init failed", log::field("error", noise.error()));
    // A request that waited beside the superseded session takes its place.
    if (!d.live && !d.pending.empty()) append_actions(out, take_pending_session(d, d.pending.front().route));
    return out;
  }
  const bool beside = d.live.has_value();
  out.push_back(action::SendFrame{route, build_session_parameters_frame(d)});
  if (d.display_info) out.push_back(action::SendFrame{route, *d.display_info});
  LiveSession s = new_live_session(route, std::move(session_id), std::move(client_id), view_only,
                                   std::move(noise).value(), now);
  if (route.is_relay()) d.relay_named_last = s.session_id;
  if (beside) {
    peer_log(d, log::Level::Info, now,
             "session request waits beside the live session until its handshake proves the pinned key",
             {log::field("session_id", s.session_id), log::field("client", s.client_id)});
    d.pending.push_back(std::move(s));
    return out;
  }
  d.view_only_warn = log::EveryInterval(kInboundWarnEvery);
  d.live = std::move(s);
  return out;
}

Status authorize_session_client(const SessionDriver& d, LiveSession& session, std::string_view client_id) {
  if (!roster_says_active(d, client_id)) {
    return Error("device " + std::string(client_id) + " is not an active paired client — refusing session");
  }
  session.authorized_peer = std::string(client_id);
  session.roster_name.reset();
  if (d.roster_in_memory) {
    auto entry = d.roster_in_memory->first.find(std::string(client_id));
    const bool named = entry != d.roster_in_memory->first.end() && !entry->second.name.empty();
    session.roster_name = named ? entry->second.name : std::string(client_id);
  }
  return ok();
}

bool finishes_a_handshake(const SessionDriver& d, FrameSource source, ByteView frame) {
  if (!frame_header_consistent(frame) || frame[0] != proto::ControlOpcode::kHandshake ||
      (frame[1] & proto::FrameFlags::kEncrypted) != 0)
    return false;
  auto msg = proto::decode_handshake_message(frame.subspan(proto::WireFrameHeader::kSize));
  if (!msg) return false;
  const LiveSession* s = handshake_of(d, source, msg->session_id);
  return s && s->noise.handshake->next_read_finishes();
}

SessionActions complete_handshake_and_authorize(SessionDriver& d, FrameSource source, ByteView payload, Instant now) {
  auto msg = proto::decode_handshake_message(payload);
  if (!msg) return {};
  LiveSession* found = handshake_of(d, source, msg->session_id);
  // A message for another session, route or connection, or for a finished handshake, is
  // no session's: leave every session untouched.
  if (!found) return {};
  if (source.is_relay()) d.relay_named_last = found->session_id;
  if (!d.live || found != &*d.live) {
    found->last_inbound = now;
    return advance_pending_handshake(d, *found, msg->message, now);
  }
  LiveSession& s = *d.live;
  const bool lan = s.route.is_lan();
  HandshakeStep step = advance_handshake(d, s, msg->message, now);
  SessionActions out;
  switch (step.kind) {
    case HandshakeStep::Kind::Reply:
      out.push_back(action::SendFrame{s.route, proto::encode_handshake_message(s.session_id, step.reply)});
      return out;
    case HandshakeStep::Kind::Failed:
      return end_live_session(d, step.reason, step.send_end, step.send_end && lan);
    case HandshakeStep::Kind::Accepted:
      append_established(d, out);
      return out;
  }
  return out;
}

}  // namespace kv::session
