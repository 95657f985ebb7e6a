// The session driver: the one object that knows whether a viewer session is live, over
// which route it runs, how far its Noise handshake has come and when it must end. The run
// loop owns one driver and calls it from its own thread only. The driver owns no socket
// and no thread: every entry answers with an ordered list of actions (or, for the
// outbound sealers, one routed frame), and it changes the world only through the state
// store and the input injector it is handed.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/crypto/noise_session.hpp"
#include "core/storage/roster.hpp"
#include "host-core/pairing/confirm.hpp"
#include "host-core/session/frame_source.hpp"
#include "host-core/session/host_identity.hpp"
#include "host-core/session/input_injector.hpp"
#include "host-core/session/peer_log.hpp"
#include "host-core/session/session_action.hpp"
#include "platform/base/log.hpp"

namespace kv::session {

using Instant = std::chrono::steady_clock::time_point;
using ByteView = std::span<const uint8_t>;
using Bytes = std::vector<uint8_t>;

inline constexpr const char* kDriverTarget = "kelvara_host_core::session_driver";

// Silence after which a live session is reaped: any LAN session, an established relay one.
inline constexpr std::chrono::seconds kLanReapAfter{15};
inline constexpr std::chrono::seconds kRelayReapAfter{60};
// How often the direct paths are sent again once the viewer has them.
inline constexpr std::chrono::seconds kDirectPathsEvery{15};
// One warning per this interval for repeated inbound failures.
inline constexpr std::chrono::seconds kInboundWarnEvery{10};
// A relay session offer waiting beside the live session is dropped once its own handshake
// has been silent for longer than this (a direct request's handshake gets as long): the
// relay's frames do not say which viewer sent them, so only the offer and its handshake
// messages count.
inline constexpr std::chrono::seconds kWaitingRelayOfferSilence{15};

// How many relayed sessions that are over (offers refused, replaced or dropped, relayed
// sessions ended) the driver remembers, so that the relay's end for one of them, sent when
// its viewer leaves, ends no other session.
inline constexpr size_t kRelaySessionsOverKept = 1024;

// The host's direct tailnet addresses as the viewer learns them, in the message's two
// slots: the tailnet IPv4 URL and the tailnet IPv6 URL; each optional.
struct DirectPaths {
  std::optional<std::string> tailnet_v4_url;
  std::optional<std::string> tailnet_v6_url;
  friend bool operator==(const DirectPaths&, const DirectPaths&) = default;
};

// Why a session ended; a field of the session-end log event only.
enum class SessionEndReason : uint8_t {
  LanConnClosed,
  RelayTransportClosed,
  InboundTimeoutReap,
  SupersededByNewSession,
  FailActiveSession,
  UnpairTeardown,
  OperatorPauseEndActiveSession,
  PeerSentSessionEnd,
  PostHandshakeAuthorizeRefused,
  NoiseReadFailed,
  NoiseWriteFailed,
  HandshakeCompletionFailed,
  // The viewer's frame came a nonce gap past the largest skip, yet opened with its own key:
  // it lost more frames on the way than the session can step over, and every later frame
  // would be refused.
  NonceGapBeyondSkip,
  // A relayed viewer sent more behind its frame that waited for the roster than it may hold.
  HeldFramesOverBound,
};
// The snake_case text ("lan_conn_closed", ..., "peer_sent_MSG_SESSION_END", ...).
std::string_view session_end_reason_text(SessionEndReason reason);

// Viewer input that the view-only gate dropped, since the executor last cleared it.
struct ViewOnlyDrops {
  uint64_t key = 0;
  uint64_t pointer = 0;
  uint64_t scroll = 0;
  uint64_t other = 0;
  friend bool operator==(const ViewOnlyDrops&, const ViewOnlyDrops&) = default;
};

// The run loop's file gates and the capability bits that the session parameters carry.
struct FileGate {
  bool gate1 = false;  // closed: refusal code 8
  bool gate2 = false;  // closed: refusal code 7
  bool gate3 = false;  // closed: refusal code 10
  uint8_t capability_bits = 0;
};

// What the viewer announced in its capability record.
struct PeerCapabilities {
  bool clipboard_text = false;
  bool local_cursor = false;
  bool direct_paths = false;
  bool display_notice = false;
  bool direct_paths_sent = false;  // set when the first SendDirectPaths was produced
  uint8_t file_caps = 0;           // handed to the file service by the run loop
};

// The one live (handshaking or established) session.
struct LiveSession {
  FrameSource route;
  std::string session_id;
  std::string client_id;
  crypto::NoiseSession noise;
  std::optional<DirectPaths> last_direct_paths;
  Instant last_inbound{};
  std::optional<Instant> direct_paths_timer;
  bool view_only = false;
  PeerCapabilities peer;
  // The client id recorded by the authorization once the handshake's key was accepted.
  std::optional<std::string> authorized_peer;
  // The viewer's name as the roster handed in with that authorization held it (its client
  // id when its entry has none); none when the roster's file was read instead.
  std::optional<std::string> roster_name;
  // While it waits beside the live session: the last capability record its route sent,
  // applied when it takes the slot.
  std::optional<Bytes> waiting_capabilities;

  bool established() const { return noise.is_transport(); }
};

struct SessionDriver {
  HostIdentity identity;
  std::optional<LiveSession> live;
  // Session requests waiting beside the live session, in the order they came, one a route at
  // most: a direct request from another connection than the live session's, or a relay
  // session offer (the relay carries every relayed viewer on its one route, the live one's
  // too). Each handshake runs beside the live session (established or still in its
  // handshake) and beside the others, and the first to prove the pinned key takes the slot,
  // ending the live session. Before its last handshake message a viewer and a peer that only
  // knows its client id (which crosses the network in clear) look the same, so a request
  // ends no session and no handshake but the one waiting on its own route, and a direct
  // connection's own live session.
  std::vector<LiveSession> pending;
  // The session that the relay's last session offer or handshake message named: while an
  // offer waits beside a live relayed session, which of the two viewers a capability record
  // (it names no session) comes from.
  std::string relay_named_last;
  // The relayed sessions that are over, oldest first, at most kRelaySessionsOverKept: the
  // offers the host refused, replaced or dropped, and the relayed sessions it ended.
  std::deque<std::string> relay_sessions_over;
  std::string codec_name = "h265";
  std::vector<uint8_t> host_codecs;  // 0 H.264, 1 HEVC, in preference order
  std::optional<Bytes> display_info;  // a complete plaintext frame, replayed to every session
  log::EveryInterval decrypt_warn{kInboundWarnEvery};
  log::EveryInterval view_only_warn{kInboundWarnEvery};  // fresh at every session start
  PeerLog peer_log;  // lines a peer can provoke without proving anything
  std::unordered_map<uint64_t, std::string> lan_auth;  // connection id -> client id
  // The roster held in memory, handed in with a frame whose verdict needs it (a direct
  // authentication or session request, a relay session offer, a handshake's last message)
  // by a caller that looked at the roster's file off the run loop's thread: the active
  // clients, each client's pinned key and name. A look that could not read the file hands
  // in an empty roster, which admits nobody. Null: the roster's file is read when needed.
  const storage::ActiveRoster* roster_in_memory = nullptr;
  // Asked when a handshake on a direct connection has proved the pinned key of an active
  // client, before its session is established: marks the connection proven, so that no
  // newcomer takes its permit from then on. False when the connection is lost already (a
  // newcomer took its permit, or it ended): no session is established on it, and the
  // handshake ends as the connection's end would end it. Unset: every connection may be.
  std::function<bool(uint64_t conn)> prove_lan_conn;
  uint64_t foreign_encrypted_frames = 0;
  ViewOnlyDrops view_only_drops;
  // The armed pairing code and the confirm held for the operator, with its route.
  pairing::PairingState pairing;
  bool tailnet_verifier = false;
  bool operator_approved = false;  // true only while an approved frame is re-entered
  FileGate file_gate;
};

// A line that a peer can provoke without proving anything, through the driver's peer log:
// at most one a second per message, with the count held back.
inline void peer_log(SessionDriver& d, log::Level level, Instant now, std::string_view message,
                     std::vector<log::Field> fields = {}) {
  d.peer_log.write(level, kDriverTarget, message, now, std::move(fields));
}

// A frame built for the live session and the route it goes to.
struct RoutedFrame {
  FrameSource route;
  Bytes frame;
};

// ---------------------------------------------------------------------------------------
// State and lifecycle

SessionDriver new_session_driver(HostIdentity identity);

// The periodic tick: reaps a silent session, or repeats the direct paths every 15 s.
SessionActions tick_session_driver(SessionDriver& d, Instant now);
SessionActions on_lan_conn_closed(SessionDriver& d, uint64_t conn);
SessionActions on_relay_transport_closed(SessionDriver& d);
// The host can no longer serve the live session; `reason` goes to the log.
SessionActions fail_active_session(SessionDriver& d, std::string_view reason);
// The operator paused hosting: every LAN connection must authenticate again.
SessionActions end_session_for_operator_pause(SessionDriver& d);

void set_host_codec_list(SessionDriver& d, std::vector<uint8_t> codecs);
// Replaces the stored DISPLAY_INFO frame without sending it.
void set_display_info(SessionDriver& d, Bytes frame);
// The live session's id once its handshake has completed.
std::optional<std::string> active_session_id(const SessionDriver& d);

// Logs the end and returns its SessionEnded action.
SessionAction decide_session_end(std::string_view session_id, bool superseded, bool view_only,
                                 SessionEndReason reason);

// Takes the live session out of the slot and returns its end: opcode 6 on its route when
// `send_end` (with the second element when `end_flag`), then SessionEnded. Unless
// `fill_slot` is false, the session request that has waited longest beside it then takes
// the slot, still in its handshake.
SessionActions end_live_session(SessionDriver& d, SessionEndReason reason, bool send_end, bool end_flag,
                                 bool fill_slot = true);
// Drops the session request waiting beside the live session on `route` (the live session
// and the other waiting ones go on): opcode 6 on its route when `send_end` (with the second
// element when `end_flag`); no SessionEnded, as it never became the live session. Nothing
// when none waits there.
SessionActions drop_pending_session(SessionDriver& d, FrameSource route, SessionEndReason reason, bool send_end,
                                    bool end_flag);
// Remembers that the relayed session `session_id` is over (its offer refused, replaced or
// dropped, or the session ended), forgetting the oldest beyond kRelaySessionsOverKept: the
// relay's end for it, sent when its viewer leaves, then ends no other relayed session.
// Every end and drop above does so itself; a caller that drops a relay offer before the
// driver sees it does so too.
void note_relay_session_over(SessionDriver& d, std::string_view session_id);
// The session request waiting beside the live session on `route`; null when none.
LiveSession* pending_on(SessionDriver& d, FrameSource route);
const LiveSession* pending_on(const SessionDriver& d, FrameSource route);
// Moves the session waiting on `route` into the empty slot (still in its handshake unless
// the caller finished it) and applies the capability record it sent while it waited.
SessionActions take_pending_session(SessionDriver& d, FrameSource route);

// ---------------------------------------------------------------------------------------
// Inbound plaintext dispatch

// Whether the frame holds a whole header whose payload length is the rest of the frame.
bool frame_header_consistent(ByteView frame);

// Every frame a transport delivers: header check, liveness, the encrypted path, and the
// plaintext control messages by opcode.
SessionActions handle_inbound_frame(SessionDriver& d, FrameSource source, ByteView frame, InputInjector& injector,
                                    Instant now);
// The same for a frame the operator approved.
SessionActions reenter_approved_inbound_frame(SessionDriver& d, FrameSource source, ByteView frame,
                                              InputInjector& injector, Instant now);

// `now` dates the frame; refusals are logged through the driver's peer log.
SessionActions handle_lan_auth(SessionDriver& d, FrameSource source, ByteView payload, Instant now);
// The client a direct authentication frame (plaintext opcode 1, whole header) claims to be.
std::optional<std::string> lan_auth_claimed_client(ByteView frame);
SessionActions handle_session_request(SessionDriver& d, FrameSource source, ByteView payload, Instant now);
SessionActions handle_relay_session_offer(SessionDriver& d, ByteView payload, Instant now);
SessionActions handle_wol_forward(SessionDriver& d, FrameSource source, ByteView payload, Instant now);
SessionActions apply_viewer_capabilities(SessionDriver& d, FrameSource source, ByteView payload, Instant now);

// 0 (H.264), 1 (HEVC) or none: the host's order wins over the viewer's.
std::optional<uint8_t> negotiate_codec_from_names(std::span<const uint8_t> host_codecs,
                                                  std::span<const std::string> viewer_names);

// ---------------------------------------------------------------------------------------
// Handshake and authorization

// Builds the responder and greets the viewer with the session parameters and the stored
// DISPLAY_INFO. The session waiting on the same route is superseded at once, and so is the
// live session of the same direct connection; any other live session (on another route, or
// the relay's, established or still in its handshake) is superseded only when the new
// handshake has proved the pinned key: the new session waits beside it in `pending`, and
// no other request ends it meanwhile.
SessionActions start_session_responder(SessionDriver& d, FrameSource route, std::string session_id,
                                       std::string client_id, bool view_only, Instant now);
// Feeds one opcode 32 message to the handshake it belongs to (the live session's or the
// waiting one's); on completion checks the pinned key and the client's standing. A waiting
// session that is accepted supersedes the live one: opcode 6 and SessionEnded for the old
// session, then SessionEstablished and the DISPLAY_INFO for the new one.
SessionActions complete_handshake_and_authorize(SessionDriver& d, FrameSource source, ByteView payload, Instant now);
// Records the client as the session's peer when it is an active paired client.
Status authorize_session_client(const SessionDriver& d, LiveSession& session, std::string_view client_id);
// Whether the roster holds the client as active and not blocked: the roster handed in when
// there is one, else the roster's file.
bool roster_says_active(const SessionDriver& d, std::string_view client_id);
// Whether the frame is a handshake message on the route of the live or waiting session, for
// that session, which (read well) finishes its handshake: its verdict needs the roster.
bool finishes_a_handshake(const SessionDriver& d, FrameSource source, ByteView frame);

// The opcode 81 frame as the live session's start sends it.
Bytes build_session_parameters_frame(const SessionDriver& d);

}  // namespace kv::session
