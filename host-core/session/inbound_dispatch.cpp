// Every frame a transport delivers: the header check, whether it comes from the live
// session's route, the encrypted path, and the plaintext control messages by opcode.
#include <algorithm>
#include <cctype>

#include "core/storage/roster.hpp"
#include "host-core/session/encrypted_frames.hpp"
#include "host-core/session/session_driver.hpp"
#include "host-core/session/unpair.hpp"
#include "platform/base/random.hpp"
#include "proto/control.hpp"
#include "proto/control_decode.hpp"
#include "proto/frame.hpp"
#include "proto/notices.hpp"

namespace kv::session {
namespace {

using control_op = proto::ControlOpcode;

uint32_t be32(ByteView p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

bool from_live_route(const SessionDriver& d, const FrameSource& source) {
  return d.live && d.live->route == source;
}

// Which session a session end from `source` ends.
enum class EndOf : uint8_t { Waiting, Live, Over, Stranger };

// A direct connection speaks for its own session, whatever the payload: the request waiting
// on it, else its live session. The relay carries every relayed viewer: it sends the end of
// a session when that session's viewer leaves, also one whose offer the host refused,
// replaced or dropped, while a viewer that ends its own session sends only a reason. So an
// end from the relay that names the offer waiting beside the live session drops that offer;
// one that names a relayed session already over ends nothing; any other (a reason, anything
// else, or one that does not read) ends the relay's live session, else its waiting offer.
EndOf session_end_of(const SessionDriver& d, const FrameSource& source, ByteView payload) {
  const LiveSession* waiting = pending_on(d, source);
  if (source.is_lan()) return waiting ? EndOf::Waiting : from_live_route(d, source) ? EndOf::Live : EndOf::Stranger;
  const auto named = proto::decode_leading_string(payload);
  if (named && waiting && *named == waiting->session_id) return EndOf::Waiting;
  const bool live = from_live_route(d, source);
  if (named && !(live && *named == d.live->session_id) &&
      std::find(d.relay_sessions_over.begin(), d.relay_sessions_over.end(), *named) != d.relay_sessions_over.end())
    return EndOf::Over;
  return live ? EndOf::Live : waiting ? EndOf::Waiting : EndOf::Stranger;
}

// The request waiting on `source` when a capability record from there is its own: always,
// unless the live session shares the route (the relay's), where it is the session that the
// relay's last offer or handshake message named.
LiveSession* capabilities_wait_with(SessionDriver& d, const FrameSource& source) {
  LiveSession* waiting = pending_on(d, source);
  if (!waiting || !from_live_route(d, source)) return waiting;
  return d.relay_named_last == waiting->session_id ? waiting : nullptr;
}

SessionActions dispatch_plaintext(SessionDriver& d, FrameSource source, uint8_t opcode, ByteView payload,
                                  Instant now) {
  SessionActions out;
  const bool lan = source.is_lan();
  switch (opcode) {
    case control_op::kLanAuth:
      if (lan) return handle_lan_auth(d, source, payload, now);
      return out;
    case control_op::kSessionRequest:
      if (lan) return handle_session_request(d, source, payload, now);
      return out;
    case control_op::kRelaySessionOffer:
      if (!lan) return handle_relay_session_offer(d, payload, now);
      return out;
    case control_op::kSessionEnd:
      if (!d.live) return out;
      // Only the live session's own route and connection may end it: anyone else on the
      // network could otherwise end another viewer's session with one 8-byte frame.
      switch (session_end_of(d, source, payload)) {
        case EndOf::Waiting:
          // The viewer gave up the request that waited beside the live session.
          return drop_pending_session(d, source, SessionEndReason::PeerSentSessionEnd, false, false);
        case EndOf::Live:
          return end_live_session(d, SessionEndReason::PeerSentSessionEnd, false, false);
        case EndOf::Over:
          peer_log(d, log::Level::Warn, now, "ignoring a relayed MSG_SESSION_END for a relayed session already over",
                   {log::field("named", proto::decode_leading_string(payload).value_or(std::string()))});
          return out;
        case EndOf::Stranger:
          break;
      }
      peer_log(d, log::Level::Warn, now, "ignoring MSG_SESSION_END from a source that is not the live session's",
               {log::display("source", to_debug(source)), log::display("active", to_debug(d.live->route))});
      return out;
    case control_op::kKeepAlive:
      return out;
    case control_op::kRelayAgentStatus: {
      // The relay's word on this host's agent: from a direct connection it is nobody's, and
      // it is dropped unread and unlogged, as a relay session offer is.
      if (lan) return out;
      auto st = proto::decode_relay_agent_status(payload);
      if (!st) return out;
      if (st->message) {
        peer_log(d, log::Level::Info, now, "relay agent status",
                 {log::field("ok", st->ok), log::field("err", *st->message)});
      } else {
        peer_log(d, log::Level::Info, now, "relay agent status", {log::field("ok", st->ok)});
      }
      if (st->ok) out.push_back(action::SpawnHostReporter{});
      return out;
    }
    case control_op::kAudioConfigRetry:
      if (lan) {
        peer_log(d, log::Level::Warn, now, "ignoring MSG_AUDIO_CONFIG_RETRY from non-relay source");
      } else if (payload.empty()) {
        out.push_back(action::AudioConfigRetry{});
      } else {
        peer_log(d, log::Level::Warn, now, "ignoring malformed MSG_AUDIO_CONFIG_RETRY payload",
                 {log::field("len", payload.size())});
      }
      return out;
    case control_op::kWolForward:
      return handle_wol_forward(d, source, payload, now);
    case control_op::kPairingConfirm:
      return pairing::dispatch_pairing_confirm(d.pairing, d.identity, {d.tailnet_verifier, d.operator_approved}, source,
                                               payload, now);
    case control_op::kPairedClients:
      peer_log(d, log::Level::Info, now, "tolerated MSG_PAIRED_CLIENTS (roster push not consumed)");
      return out;
    case control_op::kUnpairNotify:
      return handle_unpair_notify(d, source, payload, now);
    case control_op::kUnpairAck:
      return handle_unpair_ack(d, source, payload, now);
    case control_op::kHandshake:
      return complete_handshake_and_authorize(d, source, payload, now);
    case control_op::kCongestion:
      if (lan) {
        peer_log(d, log::Level::Warn, now, "ignoring MSG_CONGESTION from non-relay source");
      } else if (payload.empty()) {
        out.push_back(action::RelayCongestion{std::nullopt});
      } else if (payload.size() == 4) {
        // The level is raw big-endian, not MessagePack.
        out.push_back(action::RelayCongestion{be32(payload)});
      } else {
        peer_log(d, log::Level::Warn, now, "ignoring malformed MSG_CONGESTION payload",
                 {log::field("len", payload.size())});
      }
      return out;
    case control_op::kViewerCapabilities:
      return apply_viewer_capabilities(d, source, payload, now);
    case control_op::kUpdateAvailable: {
      if (lan) {
        peer_log(d, log::Level::Warn, now, "ignoring MSG_UPDATE_AVAILABLE from non-relay source");
        return out;
      }
      auto notice = proto::decode_update_available(payload);
      if (!notice) {
        peer_log(d, log::Level::Warn, now, "ignoring MSG_UPDATE_AVAILABLE that names no version",
                 {log::field("len", payload.size())});
        return out;
      }
      KV_INFO(kDriverTarget, "[KL-UPDATE] relay announced an update", log::field("version", notice->version),
              log::field("countdown_s", notice->countdown_s),
              log::field("min_version_for_push", notice->min_version_for_push));
      out.push_back(action::UpdatePush{std::move(*notice)});
      return out;
    }
    case control_op::kEvidenceRequest: {
      if (lan) {
        peer_log(d, log::Level::Warn, now, "ignoring MSG_EVIDENCE_REQUEST from non-relay source");
        return out;
      }
      auto request = proto::decode_evidence_request(payload);
      if (!request) {
        peer_log(d, log::Level::Warn, now, "ignoring MSG_EVIDENCE_REQUEST that cannot be posted",
                 {log::field("len", payload.size())});
        return out;
      }
      KV_INFO(kDriverTarget, "[KL-EVIDENCE] relay asked for a host section", log::field("report_id", request->report_id),
              log::field("session_id", request->session_id), log::field("t0_unix_ms", request->t0_unix_ms),
              log::field("t1_unix_ms", request->t1_unix_ms));
      out.push_back(action::EvidenceRequest{std::move(*request)});
      return out;
    }
    default:
      KV_DEBUG(kDriverTarget, "ignoring unknown plaintext frame", log::field("msg_type", opcode));
      return out;
  }
}

}  // namespace

bool frame_header_consistent(ByteView frame) {
  return frame.size() >= proto::WireFrameHeader::kSize &&
         be32(frame.subspan(4, 4)) == frame.size() - proto::WireFrameHeader::kSize;
}

SessionActions handle_inbound_frame(SessionDriver& d, FrameSource source, ByteView frame, InputInjector& injector,
                                    Instant now) {
  if (!frame_header_consistent(frame)) {
    peer_log(d, log::Level::Warn, now, "dropping malformed inbound frame", {log::field("len", frame.size())});
    return {};
  }
  const uint8_t opcode = frame[0];
  const bool encrypted = (frame[1] & proto::FrameFlags::kEncrypted) != 0;
  const ByteView payload = frame.subspan(proto::WireFrameHeader::kSize);
  // A direct request that waits hears from its own connection only; the relay's frames are
  // every relayed viewer's, and a relay offer that waits hears only its handshake messages.
  if (LiveSession* waiting = pending_on(d, source); waiting && source.is_lan()) waiting->last_inbound = now;

  if (!d.live) {
    if (encrypted) {
      peer_log(d, log::Level::Warn, now, "encrypted frame with no active session — dropped");
      return {};
    }
    return dispatch_plaintext(d, source, opcode, payload, now);
  }
  if (from_live_route(d, source)) {
    d.live->last_inbound = now;
    if (!encrypted) return dispatch_plaintext(d, source, opcode, payload, now);
    if (!d.live->established()) {
      peer_log(d, log::Level::Warn, now, "encrypted frame before handshake completion — dropped");
      return {};
    }
    return handle_encrypted_frame(d, frame, injector, now);
  }
  if (encrypted) {
    ++d.foreign_encrypted_frames;
    KV_DEBUG(kDriverTarget, "encrypted frame from a source that is not the live session's — dropped",
             log::display("source", to_debug(source)), log::display("active", to_debug(d.live->route)));
    return {};
  }
  return dispatch_plaintext(d, source, opcode, payload, now);
}

SessionActions reenter_approved_inbound_frame(SessionDriver& d, FrameSource source, ByteView frame,
                                              InputInjector& injector, Instant now) {
  d.operator_approved = true;
  auto out = handle_inbound_frame(d, source, frame, injector, now);
  d.operator_approved = false;
  return out;
}

std::optional<std::string> lan_auth_claimed_client(ByteView frame) {
  if (!frame_header_consistent(frame) || frame[0] != control_op::kLanAuth || (frame[1] & proto::FrameFlags::kEncrypted) != 0)
    return std::nullopt;
  auto client = proto::decode_leading_string(frame.subspan(proto::WireFrameHeader::kSize));
  if (!client) return std::nullopt;
  return std::string(*client);
}

SessionActions handle_lan_auth(SessionDriver& d, FrameSource source, ByteView payload, Instant now) {
  auto client = proto::decode_leading_string(payload);
  if (!client) return {};
  SessionActions out;
  const bool active = roster_says_active(d, *client);
  if (active) {
    d.lan_auth[source.conn] = *client;
    out.push_back(action::SendFrame{
        source, proto::encode_control_message(proto::ControlOpcode::kLanAuthReply,
                                              proto::msgpack::Value::array({proto::msgpack::Value::boolean(true), proto::msgpack::Value::nil()}))});
    return out;
  }
  peer_log(d, log::Level::Warn, now, "LAN auth refused — not an active paired client",
           {log::field("device_id", *client)});
  out.push_back(action::SendFrame{source, proto::encode_lan_auth_reply(false, "Not paired")});
  return out;
}

SessionActions handle_session_request(SessionDriver& d, FrameSource source, ByteView payload, Instant now) {
  auto auth = d.lan_auth.find(source.conn);
  if (auth == d.lan_auth.end()) {
    peer_log(d, log::Level::Warn, now, "session request from unauthenticated LAN conn — ignored");
    return {};
  }
  const std::string client_id = auth->second;
  if (!roster_says_active(d, client_id)) {
    peer_log(d, log::Level::Warn, now, "session request from revoked client — refusing",
             {log::field("client", client_id)});
    return {};
  }
  auto request = proto::decode_session_request(payload);
  if (!request) return {};
  std::string session_id = uuid_v4();
  SessionActions out;
  out.push_back(action::SendFrame{source, proto::encode_session_reply(session_id, request->text)});
  append_actions(out, start_session_responder(d, source, std::move(session_id), client_id, request->view_only, now));
  return out;
}

SessionActions handle_relay_session_offer(SessionDriver& d, ByteView payload, Instant now) {
  auto offer = proto::decode_relay_session_offer(payload);
  if (!offer) return {};
  if (roster_says_active(d, offer->client_id)) {
    return start_session_responder(d, FrameSource::relay(), std::move(offer->session_id), std::move(offer->client_id),
                                   false, now);
  }
  peer_log(d, log::Level::Warn, now, "relay session for non-active client — refusing",
           {log::field("client", offer->client_id)});
  note_relay_session_over(d, offer->session_id);
  SessionActions out;
  out.push_back(action::SendFrame{FrameSource::relay(), proto::encode_session_end(offer->session_id, false)});
  return out;
}

bool roster_says_active(const SessionDriver& d, std::string_view client_id) {
  if (d.roster_in_memory) return d.roster_in_memory->active.contains(std::string(client_id));
  return storage::is_active_paired_client(client_id);
}

SessionActions handle_wol_forward(SessionDriver& d, FrameSource source, ByteView payload, Instant now) {
  if (source.is_lan()) {
    peer_log(d, log::Level::Warn, now, "ignoring MSG_WOL_FORWARD from non-relay source");
    return {};
  }
  auto forward = proto::decode_wol_forward(payload);
  if (!forward) {
    peer_log(d, log::Level::Warn, now, "ignoring malformed MSG_WOL_FORWARD payload");
    return {};
  }
  SessionActions out;
  out.push_back(action::WolForward{std::move(*forward)});
  return out;
}

SessionActions apply_viewer_capabilities(SessionDriver& d, FrameSource source, ByteView payload, Instant now) {
  auto caps = proto::decode_viewer_capabilities(payload);
  if (!caps) return {};
  if (d.live) {
    // While a session is live only its own route and connection may change its view-only
    // switch, media options and file flags; a record from anyone else is dropped whole.
    if (LiveSession* waiting = capabilities_wait_with(d, source)) {
      // Kept for the session that waits beside the live one; applied when it takes the slot.
      waiting->waiting_capabilities = Bytes(payload.begin(), payload.end());
      return {};
    }
    if (!from_live_route(d, source)) {
      peer_log(d, log::Level::Warn, now, "ignoring viewer capabilities from a source that is not the live session's",
               {log::display("source", to_debug(source)), log::display("active", to_debug(d.live->route))});
      return {};
    }
    LiveSession& s = *d.live;
    s.view_only = caps->view_only;
    s.peer.clipboard_text = caps->clipboard_text;
    s.peer.local_cursor = caps->local_cursor;
    s.peer.direct_paths = caps->direct_paths;
    s.peer.display_notice = caps->display_notices;
    s.peer.file_caps = caps->file_caps;
  }
  SessionActions out;
  const uint8_t fragments = caps->accepts_fragments ? (*caps->accepts_fragments ? 1 : 0) : 2;
  out.push_back(action::SetPeerFragmentation{fragments});
  out.push_back(action::SetPeerFrameTimestamps{caps->wants_timestamps});
  out.push_back(action::TransportClass{caps->client_platform, static_cast<uint8_t>(caps->link_type)});
  out.push_back(action::LocalCursor{caps->local_cursor});
  if (caps->display_notices) out.push_back(action::SendVirtualDisplayNotice{});
  if (auto codec = negotiate_codec_from_names(d.host_codecs, caps->codecs)) {
    d.codec_name = *codec == 0 ? "h264" : "hevc";
    out.push_back(action::CodecNegotiated{*codec});
  }
  if (d.live && caps->direct_paths && !d.live->peer.direct_paths_sent) {
    d.live->peer.direct_paths_sent = true;
    out.push_back(action::SendDirectPaths{});
  }
  return out;
}

std::optional<uint8_t> negotiate_codec_from_names(std::span<const uint8_t> host_codecs,
                                                  std::span<const std::string> viewer_names) {
  if (host_codecs.empty() || viewer_names.empty()) return std::nullopt;
  auto meaning = [](const std::string& name) -> std::optional<uint8_t> {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); });
    if (lower == "avc" || lower == "h264") return 0;
    if (lower == "hevc" || lower == "h265") return 1;
    return std::nullopt;
  };
  for (uint8_t host : host_codecs) {
    for (const auto& name : viewer_names) {
      if (meaning(name) == host) return host;
    }
  }
  return std::nullopt;
}

}  // namespace kv::session
