// Starting the XX responder for an accepted session request or relay offer, feeding it
// the viewer's handshake messages, and admitting only the pinned key of an active paired
// client once the handshake completes (no trust on first use).
#include "core/storage/roster.hpp"
#include "host-core/session/session_driver.hpp"
#include "host-core/session/virtual_display_notice.hpp"
#include "proto/control.hpp"
#include "proto/control_decode.hpp"

namespace kv::session {
Bytes build_session_parameters_frame(const SessionDriver& d) {
  return proto::encode_session_parameters(true, d.codec_name, true, d.file_gate.capability_bits,
                                          virtual_display_capability(), proto::session_parameters_tag());
}

SessionActions start_session_responder(SessionDriver& d, FrameSource route, std::string session_id,
                                       std::string client_id, bool view_only, Instant now) {
  SessionActions out;
  if (d.live) {
    const bool flag = d.live->route.is_lan() && d.live->client_id == client_id;
    append_actions(out, end_live_session(d, SessionEndReason::SupersededByNewSession, true, flag));
  }
  auto noise = crypto::build_noise_responder(d.identity.private_key.view());
  if (!noise.ok()) {
    KV_ERROR(kDriverTarget, "responder init failed", log::field("error", noise.error()));
    return out;
  }
  out.push_back(action::SendFrame{route, build_session_parameters_frame(d)});
  if (d.display_info) out.push_back(action::SendFrame{route, *d.display_info});
  d.view_only_warn = log::EveryInterval(kInboundWarnEvery);

  LiveSession s;
  s.route = route;
  s.session_id = std::move(session_id);
  s.client_id = std::move(client_id);
  s.noise = std::move(noise).value();
  s.last_inbound = now;
  s.view_only = view_only;
  d.live = std::move(s);
  return out;
}

Status authorize_session_client(LiveSession& session, std::string_view client_id) {
  if (!storage::is_active_paired_client(client_id)) {
    return Error("device " + std::string(client_id) + " is not an active paired client — refusing session");
  }
  session.authorized_peer = std::string(client_id);
  return ok();
}

SessionActions complete_handshake_and_authorize(SessionDriver& d, FrameSource source, ByteView payload) {
  auto msg = proto::decode_handshake_message(payload);
  if (!msg || !d.live) return {};
  LiveSession& s = *d.live;
  // A message for another session, route or connection, or for a finished handshake, is
  // not this session's: leave it untouched.
  if (msg->session_id != s.session_id || !(source == s.route) || s.established() || !s.noise.handshake) return {};
  const bool lan = s.route.is_lan();

  auto& hs = *s.noise.handshake;
  auto read = hs.read_message(msg->message);
  if (!read.ok()) {
    KV_WARN(kDriverTarget, "noise read failed — ending session", log::field("error", read.error()));
    return end_live_session(d, SessionEndReason::NoiseReadFailed, true, lan);
  }
  if (!hs.is_finished()) {
    auto reply = hs.write_message({}, crypto::kNoiseMaxMessageLen);
    if (!reply.ok()) {
      KV_ERROR(kDriverTarget, "noise write failed", log::field("error", reply.error()));
      return end_live_session(d, SessionEndReason::NoiseWriteFailed, false, false);
    }
    SessionActions out;
    out.push_back(action::SendFrame{s.route, proto::encode_handshake_message(s.session_id, *reply)});
    return out;
  }
  if (auto st = crypto::finish_noise_handshake(s.noise); !st.ok()) {
    KV_ERROR(kDriverTarget, "handshake completion failed", log::field("error", st.error()));
    return end_live_session(d, SessionEndReason::HandshakeCompletionFailed, false, false);
  }

  // Key present, key equal, client active: the order fixes which refusal is logged.
  bool refused = true;
  if (auto pinned = pairing::pinned_client_key(s.client_id); !pinned) {
    KV_ERROR(kDriverTarget, "no pinned key for client — refusing (no TOFU)", log::field("client", s.client_id));
  } else if (auto st = crypto::check_remote_static_key(s.noise, *pinned); !st.ok()) {
    KV_ERROR(kDriverTarget, "PEER STATIC MISMATCH — possible MITM, refusing", log::field("error", st.error()));
  } else if (auto auth = authorize_session_client(s, s.client_id); !auth.ok()) {
    KV_ERROR(kDriverTarget, "authorization failed", log::field("error", auth.error()));
  } else {
    refused = false;
  }
  if (refused) return end_live_session(d, SessionEndReason::PostHandshakeAuthorizeRefused, true, lan);

  SessionActions out;
  out.push_back(action::SessionEstablished{s.session_id, s.client_id});
  if (d.display_info) out.push_back(action::SendFrame{s.route, *d.display_info});
  return out;
}

}  // namespace kv::session
