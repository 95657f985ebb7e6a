/*
 * Turns the live session's encrypted frames into actions for the runtime, and seals the host's own
 * messages for the way back. Inbound, decrypt_session_frame opens a frame and either hands it to
 * the injector or decodes it to a typed message, and handle_encrypted_frame maps that message to
 * actions under the view-only and file gates. Outbound, the functions at the end first look for an
 * established session, then build a frame paired with that session's route. The SessionDriver is
 * the shared state: the live session, drop counters, file gates and log limiters.
 */
#include "host-core/session/encrypted_frames.hpp"

#include <limits>

#include "host-core/session/fs_message_decode.hpp"
#include "host-core/session/virtual_display_notice.hpp"
#include "proto/clipboard_text.hpp"
#include "proto/clock_sync.hpp"
#include "proto/control.hpp"
#include "proto/frame.hpp"
#include "proto/input.hpp"

namespace kv::session {
namespace {

// Session opcodes by name (the protocol library's where it names them).
namespace op {
inline constexpr uint8_t kKey = proto::kOpcodeKeyEvent;
inline constexpr uint8_t kPointer = proto::kOpcodeMouseEvent;
inline constexpr uint8_t kAudioMute = proto::kOpcodeAudioMute;
inline constexpr uint8_t kControlState = proto::kOpcodeControlState;
inline constexpr uint8_t kSasRequest = '4';
inline constexpr uint8_t kClipboardText = proto::kOpcodeClipboardText;
inline constexpr uint8_t kCongestion = 'R';
inline constexpr uint8_t kSelectDisplay = 'S';
inline constexpr uint8_t kKeyframeRequest = 'W';
inline constexpr uint8_t kAddVirtualMonitor = 'Y';
inline constexpr uint8_t kDirectPaths = '_';
inline constexpr uint8_t kRemoveVirtualDisplay = 'f';
inline constexpr uint8_t kDisplayNotice = 'g';
inline constexpr uint8_t kViewerReport = 'r';
inline constexpr uint8_t kClockPing = proto::kOpcodeClockPing;
inline constexpr uint8_t kClockPong = proto::kOpcodeClockPong;
}  // namespace op

// Stops at the maximum, since a wrap to 0 would make a long count of drops look like a new one.
void saturating_inc(uint64_t& n) {
  if (n != std::numeric_limits<uint64_t>::max()) ++n;
}

// Relies on the blob opcodes lying side by side between kOffer and kCancel.
bool is_blob_opcode(uint8_t opcode) {
  return opcode >= proto::blob_opcode::kOffer && opcode <= proto::blob_opcode::kCancel;
}

std::optional<proto::BlobMessage> decode_blob(uint8_t opcode, ByteView p) {
  // The decoders return different optional types; this folds each into the one message variant and
  // keeps a failed decode as nullopt.
  auto wrap = [](auto decoded) -> std::optional<proto::BlobMessage> {
    if (!decoded) return std::nullopt;
    return proto::BlobMessage(std::move(*decoded));
  };
  namespace b = proto::blob_opcode;
  switch (opcode) {
    case b::kOffer: return wrap(proto::decode_blob_offer(p));
    case b::kOfferResponse: return wrap(proto::decode_blob_offer_response(p));
    case b::kChunk: return wrap(proto::decode_blob_chunk(p));
    case b::kAck: return wrap(proto::decode_blob_ack(p));
    case b::kVerdict: return wrap(proto::decode_blob_verdict(p));
    case b::kCancel: return wrap(proto::decode_blob_cancel(p));
    default: return std::nullopt;
  }
}

// Decodes every opcode but the two input events.
SessionInbound decode_other(uint8_t opcode, Bytes&& p) {
  // A payload that fails to decode and an opcode nobody knows end the same way, as Ignored with
  // the opcode, so neither counts as a failed frame.
  const inbound::Ignored ignored{opcode};
  switch (opcode) {
    case op::kKeyframeRequest: return inbound::KeyframeRequest{};
    case op::kCongestion:
      // The request carries no data, so a payload of even one byte makes it Ignored.
      if (p.empty()) return inbound::Congestion{};
      return ignored;
    case op::kAudioMute:
      if (auto m = proto::decode_audio_mute(p)) return inbound::AudioMute{*m};
      return ignored;
    case op::kViewerReport: return inbound::ViewerReport{proto::decode_viewer_report(p)};
    case op::kClipboardText:
      if (auto c = proto::decode_clipboard_text_message(p)) return inbound::ClipboardText{std::move(c->text), c->sensitive};
      return ignored;
    case op::kControlState:
      if (auto v = proto::decode_control_state(p)) return inbound::ControlState{*v};
      return ignored;
    // The ping's bytes are passed on undecoded.
    case op::kClockPing: return inbound::ClockPing{std::move(p)};
    case op::kSasRequest: return inbound::SasRequest{};
    case op::kSelectDisplay:
      if (auto s = proto::decode_select_display(p)) return inbound::SelectDisplay{*s};
      return ignored;
    case op::kAddVirtualMonitor:
      if (auto a = proto::decode_add_virtual_monitor(p)) return inbound::AddVirtualMonitor{a->width, a->height, a->refresh};
      return ignored;
    case op::kRemoveVirtualDisplay:
      if (auto r = proto::decode_remove_virtual_display(p)) return inbound::RemoveVirtualDisplay{*r};
      return ignored;
    default: break;
  }
  if (is_blob_opcode(opcode)) {
    if (auto m = decode_blob(opcode, p)) return inbound::Blob{std::move(*m)};
    return ignored;
  }
  if (is_fs_opcode(opcode)) {
    if (auto m = decode_fs_message(opcode, p)) return inbound::FileSystem{opcode, std::move(*m)};
    return ignored;
  }
  return ignored;
}

// The live, established session; none otherwise.
LiveSession* established(SessionDriver& d) {
  // The pointer leads into d.live and holds only until the live session is replaced or ended, so
  // don't keep it across such a call.
  if (!d.live || !d.live->established()) return nullptr;
  return &*d.live;
}

std::optional<RoutedFrame> seal_for_session(LiveSession& s, uint8_t opcode, ByteView plaintext) {
  auto sealed = crypto::noise_encrypt_v2(s.noise, plaintext);
  // A failed seal gives nullopt, and the callers below pass it on as nothing to send.
  if (!sealed.ok()) return std::nullopt;
  return RoutedFrame{s.route, proto::write_frame(opcode, proto::FrameFlags::kEncryptedV2, 0, *sealed)};
}

// The refusal of a file offer or file-system request, answered with an error message.
void refuse_file_request(SessionActions& out, const std::string& session_id, uint32_t req_id, uint8_t code,
                         std::optional<uint8_t> fs_opcode) {
  if (fs_opcode) {
    KV_INFO(kDriverTarget, "[KL-HOST-FS] browse request refused before the provider", log::field("code", code),
            log::field("opcode", std::string(1, static_cast<char>(*fs_opcode))));
  } else {
    KV_INFO(kDriverTarget, "[KL-HOST-FS] inbound file offer refused before the provider", log::field("code", code));
  }
  auto payload = proto::encode_fs_error(
      proto::FsErrorReply{session_id, req_id, static_cast<proto::FsErrorCode>(code), std::string()});
  // If the reply can't be encoded the refusal is only logged: no action is added, and the request
  // still goes no further.
  if (!payload.ok()) return;
  out.push_back(action::FileRequestRefused{std::move(payload).value(), code});
}

// The first closed gate's code, or none when all are open.
std::optional<uint8_t> closed_file_gate(const FileGate& g) {
  // The order matters when several gates are closed: with gates 2 and 3 shut, the viewer is told
  // the code of gate 2.
  if (!g.gate1) return kRefuseGate1;
  if (!g.gate2) return kRefuseGate2;
  if (!g.gate3) return kRefuseGate3;
  return std::nullopt;
}

// Whether a frame refused for a nonce gap past the largest skip opens with the session's
// key at the nonce it carries: the viewer really sealed it, so it lost more frames on the
// way than the session can step over, and every later frame would be refused too. The
// receiving nonce is left as it was. A frame that does not open (anyone can write a nonce)
// proves nothing.
bool opens_past_the_skip(crypto::NoiseSession& noise, ByteView frame) {
  // The header check has to come first, because reading the flag byte and cutting off the header
  // both need a whole header.
  if (!frame_header_consistent(frame) || !proto::FrameFlags::encrypted_v2(frame[1])) return false;
  const ByteView p = frame.subspan(proto::WireFrameHeader::kSize);
  // Without the size test, the subtraction that sizes the plaintext buffer would wrap around on a
  // short payload.
  if (!noise.transport || p.size() < crypto::kV2Overhead) return false;
  uint64_t provided = 0;
  // The nonce is big-endian: bytes ending in 01 02 after zeros read as 258.
  for (size_t i = 0; i < crypto::kV2NonceLen; ++i) provided = provided << 8 | p[i];
  crypto::CipherState& receiver = noise.transport->receiver();
  const uint64_t expected = receiver.nonce();
  // The first comparison keeps the subtraction from wrapping. With 10 expected and a largest skip
  // of S, 10 + S stops here and 11 + S is tried.
  if (provided <= expected || provided - expected <= crypto::kMaxNonceSkip) return false;
  Bytes plain(p.size() - crypto::kV2Overhead);
  // The trial needs the receiver at the frame's own nonce. It is put back below whether or not the
  // frame opened, otherwise a forged frame could move the session's position.
  receiver.set_nonce(provided);
  const bool opened = noise.transport->read_message(p.data() + crypto::kV2NonceLen, p.size() - crypto::kV2NonceLen,
                                                    plain.data())
                          .ok();
  receiver.set_nonce(expected);
  // Only the yes or no is wanted, so the opened text is wiped before the buffer is freed.
  std::fill(plain.begin(), plain.end(), uint8_t{0});
  return opened;
}

}  // namespace

// Answers success without touching the host, so a dropped event still comes back as InputInjected
// and the caller has to check view-only itself.
InjectStatus CountingInjector::key_event(const proto::KeyEvent&) {
  saturating_inc(drops_.key);
  return {};
}

InjectStatus CountingInjector::mouse_event(const proto::MouseEvent& event) {
  saturating_inc(event.event_type == proto::MouseEventType::Scroll ? drops_.scroll : drops_.pointer);
  return {};
}

// Header and flag are tested before the cipher runs, and input is injected from inside this call,
// so its success already means the event was delivered. A malformed input event is an error here,
// whereas other malformed messages come back as Ignored.
Result<SessionInbound> decrypt_session_frame(crypto::NoiseSession& noise, ByteView frame, InputInjector& injector) {
  if (!frame_header_consistent(frame)) return Error("malformed inbound frame");
  const uint8_t opcode = frame[0];
  if (!proto::FrameFlags::encrypted_v2(frame[1])) return Error("inbound frame not encrypted-v2");
  KV_TRY_ASSIGN(Bytes plain, crypto::noise_decrypt_v2(noise, frame.subspan(proto::WireFrameHeader::kSize)));

  if (opcode == op::kKey) {
    KV_TRY_ASSIGN(auto event, proto::decode_key_event(plain));
    auto st = injector.key_event(event);
    // An injector failure is returned as an error too, so the caller logs it along with decrypt
    // failures and the session goes on.
    if (!st.ok()) return Error(st.error().error).context("inject key event");
    return SessionInbound(inbound::InputInjected{});
  }
  if (opcode == op::kPointer) {
    KV_TRY_ASSIGN(auto event, proto::decode_mouse_event(plain));
    auto st = injector.mouse_event(event);
    if (!st.ok()) return Error(st.error().error).context("inject pointer event");
    return SessionInbound(inbound::InputInjected{});
  }
  return decode_other(opcode, std::move(plain));
}

// Needs a session in d.live. A frame that fails is dropped with a rate-limited warning, except one
// that proves too many frames were lost, which ends the session.
SessionActions handle_encrypted_frame(SessionDriver& d, ByteView frame, InputInjector& injector, Instant now) {
  LiveSession& s = *d.live;
  const std::string session_id = s.session_id;
  // The mode as it was before this frame. A control-state message changes s.view_only further
  // down, and the frame is still judged by the old value.
  const bool view_only = s.view_only;
  // Compared after decoding to learn whether this very frame was dropped by the view-only gate.
  const ViewOnlyDrops before = d.view_only_drops;
  CountingInjector counting(d.view_only_drops);
  // View-only swaps the injector and doesn't skip the decrypt, so the receiving nonce keeps pace
  // and messages that aren't input still work.
  auto decoded = decrypt_session_frame(s.noise, frame, view_only ? static_cast<InputInjector&>(counting) : injector);
  if (!decoded.ok()) {
    // Tried only after a refusal. A frame that opens this way shows the session can't catch up, so
    // ending it beats refusing every later frame.
    if (opens_past_the_skip(s.noise, frame)) {
      KV_WARN(kDriverTarget, "session ended — its viewer's frames came past the largest nonce skip",
              log::field("session_id", session_id), log::field("error", decoded.error()));
      return end_live_session(d, SessionEndReason::NonceGapBeyondSkip, true, s.route.is_lan());
    }
    if (const auto suppressed = d.decrypt_warn.admit(now)) {
      KV_WARN(kDriverTarget, "inbound decrypt/dispatch failed", log::field("error", decoded.error()),
              log::suppressed_since_last(*suppressed));
    }
    return {};
  }
  SessionInbound& in = *decoded;

  // These three never reach an injector, so their drops are counted here; key, pointer and scroll
  // were counted during decoding.
  if (view_only && (std::holds_alternative<inbound::SasRequest>(in) ||
                    std::holds_alternative<inbound::AddVirtualMonitor>(in) ||
                    std::holds_alternative<inbound::RemoveVirtualDisplay>(in))) {
    saturating_inc(d.view_only_drops.other);
  }
  // Unchanged counters mean the frame was not dropped, so ordinary traffic in view-only mode
  // doesn't set off the warning.
  if (!(d.view_only_drops == before)) {
    if (const auto suppressed = d.view_only_warn.admit(now)) {
      const ViewOnlyDrops& c = d.view_only_drops;
      KV_WARN(kDriverTarget, "[KL-HOST-INPUT] view-only gate dropped viewer input", log::field("session", session_id),
              log::field("key", c.key), log::field("pointer", c.pointer), log::field("scroll", c.scroll),
              log::field("other", c.other), log::suppressed_since_last(*suppressed));
    }
  }

  SessionActions out;
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, inbound::InputInjected>) {
          // In view-only mode the event was merely counted and nothing on the screen can have
          // changed because of it.
          if (!view_only) out.push_back(action::ForceFrames{});
        } else if constexpr (std::is_same_v<T, inbound::KeyframeRequest>) {
          out.push_back(action::RequestKeyframe{});
        } else if constexpr (std::is_same_v<T, inbound::Congestion>) {
          out.push_back(action::RelayCongestion{std::nullopt});
        } else if constexpr (std::is_same_v<T, inbound::AudioMute>) {
          out.push_back(action::SetAudioMute{m.muted});
        } else if constexpr (std::is_same_v<T, inbound::ViewerReport>) {
          out.push_back(action::ViewerReport{std::move(m.report)});
        } else if constexpr (std::is_same_v<T, inbound::ClipboardText>) {
          out.push_back(action::ClipboardTextInbound{std::move(m.text), m.sensitive});
        } else if constexpr (std::is_same_v<T, inbound::ControlState>) {
          const bool was = s.view_only;
          s.view_only = m.view_only;
          // The viewer sends these as often as it likes: one line a second at most.
          peer_log(d, log::Level::Info, now, "control-state applied — host injection gate updated",
                   {log::field("view_only", m.view_only)});
          // Only the step into view-only releases modifiers. A Shift held at that moment would
          // stay down on the host, as its key-up would go to the counting injector; a repeated
          // view-only message releases nothing.
          if (!was && m.view_only) out.push_back(action::ReleaseHeldModifiers{});
        } else if constexpr (std::is_same_v<T, inbound::ClockPing>) {
          out.push_back(action::ClockPong{std::move(m.ping)});
        } else if constexpr (std::is_same_v<T, inbound::Blob>) {
          // Only the offer of a file is gated here. Other offers, and chunks, acks, verdicts and
          // cancels, go on as they are.
          if (const auto* offer = std::get_if<proto::BlobOffer>(&m.message);
              offer && offer->kind == proto::BlobKind::File) {
            // View-only outranks the file gates, so a viewer in that mode gets its code even when
            // gate 1 is closed too.
            const auto code = view_only ? std::optional<uint8_t>(kRefuseViewOnly) : closed_file_gate(d.file_gate);
            if (code) {
              refuse_file_request(out, session_id, offer->xfer_id, *code, std::nullopt);
              // Leaves only the visitor; the refusal already in `out` is still returned.
              return;
            }
          }
          out.push_back(action::BlobFrame{std::move(m.message)});
        } else if constexpr (std::is_same_v<T, inbound::FileSystem>) {
          if (!is_fs_request_opcode(m.opcode)) return;  // replies are not acted on
          const auto code = view_only ? std::optional<uint8_t>(kRefuseViewOnly) : closed_file_gate(d.file_gate);
          if (code) {
            // The opcode goes along so that the log tells a browse request from a file offer,
            // which passes none.
            refuse_file_request(out, session_id, fs_message_req_id(m.message), *code, m.opcode);
            return;
          }
          out.push_back(action::FileServiceRequest{std::move(m.message)});
        } else if constexpr (std::is_same_v<T, inbound::SasRequest>) {
          if (!view_only) out.push_back(action::RequestSas{});
        } else if constexpr (std::is_same_v<T, inbound::SelectDisplay>) {
          out.push_back(action::SelectDisplay{m.selection});
        } else if constexpr (std::is_same_v<T, inbound::AddVirtualMonitor>) {
          if (!view_only) out.push_back(action::AddViewerVirtualMonitor{m.width, m.height, m.refresh});
        } else if constexpr (std::is_same_v<T, inbound::RemoveVirtualDisplay>) {
          if (!view_only) out.push_back(action::RemoveVirtualDisplay{m.display_id});
        } else {
          // A new inbound type without a branch above fails to build here and can't be dropped
          // unnoticed.
          static_assert(std::is_same_v<T, inbound::Ignored>);
        }
      },
      in);
  return out;
}

// ---------------------------------------------------------------------------------------
// Outbound

namespace {

// Seals a message of one family for the live session; an opcode outside the family is
// refused with `refusal`.
std::optional<RoutedFrame> seal_family(SessionDriver& d, uint8_t opcode, ByteView plaintext, bool in_family,
                                       const char* refusal) {
  // The family is tested before the session, so a wrong opcode is logged even when nobody is
  // connected, while a missing session is silent.
  if (!in_family) {
    KV_WARN(kDriverTarget, refusal, log::field("msg_type", opcode));
    return std::nullopt;
  }
  LiveSession* s = established(d);
  if (!s) return std::nullopt;
  return seal_for_session(*s, opcode, plaintext);
}

}  // namespace

std::optional<RoutedFrame> build_fs_send(SessionDriver& d, uint8_t opcode, ByteView plaintext) {
  return seal_family(d, opcode, plaintext, is_fs_opcode(opcode), "build_fs_send refused a non-fs opcode");
}

std::optional<RoutedFrame> build_blob_send(SessionDriver& d, uint8_t opcode, ByteView plaintext) {
  return seal_family(d, opcode, plaintext, is_blob_opcode(opcode), "build_blob_send refused a non-blob opcode");
}

std::optional<RoutedFrame> seal_clock_pong(SessionDriver& d, ByteView pong) {
  LiveSession* s = established(d);
  if (!s) return std::nullopt;
  return seal_for_session(*s, op::kClockPong, pong);
}

std::optional<RoutedFrame> seal_clipboard_text(SessionDriver& d, std::string_view text, bool sensitive) {
  LiveSession* s = established(d);
  // The peer's flag is needed as well as the session; without it the text isn't even encoded.
  if (!s || !s->peer.clipboard_text) return std::nullopt;
  auto plain = proto::encode_clipboard_text_message(s->session_id, text, sensitive);
  if (!plain) return std::nullopt;
  return seal_for_session(*s, op::kClipboardText, *plain);
}

std::optional<RoutedFrame> seal_direct_paths(SessionDriver& d, const DirectPaths& paths) {
  LiveSession* s = established(d);
  if (!s || !s->peer.direct_paths) return std::nullopt;
  auto plain = proto::encode_direct_paths(paths.tailnet_v4_url, paths.tailnet_v6_url);
  auto routed = seal_for_session(*s, op::kDirectPaths, plain);
  // Recorded only once sealing worked, so after a failure the session still holds the paths of the
  // last sealed message.
  if (routed) s->last_direct_paths = paths;
  return routed;
}

std::optional<RoutedFrame> seal_virtual_display_notice(SessionDriver& d, std::optional<std::string_view> text) {
  LiveSession* s = established(d);
  if (!s || !s->peer.display_notice) return std::nullopt;
  namespace mp = proto::msgpack;
  mp::Array slots;
  for (uint32_t slot : plugged_virtual_monitor_slots()) slots.push_back(mp::Value::uint(slot));
  // Three elements in fixed order: with the capability on, slots 0 and 2 plugged and no text, the
  // record is [true, [0, 2], nil].
  const std::vector<mp::Value> record = {mp::Value::boolean(virtual_display_capability()),
                                         mp::Value::array(std::move(slots)),
                                         text ? mp::Value::str(*text) : mp::Value::nil()};
  return seal_for_session(*s, op::kDisplayNotice, proto::encode_msgpack_value(record));
}

std::optional<RoutedFrame> route_display_info_to_session(SessionDriver& d, Bytes frame) {
  // Stored before the session test, so the driver has the latest frame even when there is no one
  // to send it to. It must be a copy, because the frame itself is moved out below.
  d.display_info = frame;
  LiveSession* s = established(d);
  if (!s) return std::nullopt;
  return RoutedFrame{s->route, std::move(frame)};
}

std::optional<RoutedFrame> route_host_capabilities_to_session(SessionDriver& d) {
  LiveSession* s = established(d);
  if (!s) return std::nullopt;
  return RoutedFrame{s->route, build_session_parameters_frame(d)};
}

std::optional<RoutedFrame> route_cursor_position(SessionDriver& d, double x, double y) {
  LiveSession* s = established(d);
  if (!s || !s->peer.local_cursor) return std::nullopt;
  // The position travels as an array of two doubles, x first.
  return RoutedFrame{s->route, proto::encode_control_message(
                                   proto::ControlOpcode::kCursorPosition,
                                   proto::msgpack::Value::array({proto::msgpack::Value::f64(x), proto::msgpack::Value::f64(y)}))};
}

}  // namespace kv::session
