// What a session driver entry asks the run loop to do: an ordered list of actions, carried
// out one after the other before the loop takes its next event. The driver never learns
// their outcome.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "host-core/session/frame_source.hpp"
#include "proto/blob_messages.hpp"
#include "proto/control_decode.hpp"
#include "proto/fs_messages.hpp"
#include "proto/notices.hpp"

namespace kv::pairing {
struct HeldPairingConfirm;
struct TailnetPairingClaim;
}  // namespace kv::pairing

namespace kv::session {

// The kinds, numbered in declaration order; the executor dispatches on these numbers.
enum class SessionActionKind : uint8_t {
  SendFrame = 0,
  SessionEstablished = 1,
  SessionEnded = 2,
  ReleaseHeldModifiers = 3,
  SendVirtualDisplayNotice = 4,
  RequestKeyframe = 5,
  SetAudioMute = 6,
  SelectDisplay = 7,
  AddViewerVirtualMonitor = 8,
  RemoveVirtualDisplay = 9,
  ForceFrames = 10,
  ViewerReport = 11,
  TransportClass = 12,
  CodecNegotiated = 13,
  SetPeerFragmentation = 14,
  SetPeerFrameTimestamps = 15,
  LocalCursor = 16,
  SendDirectPaths = 17,
  ClipboardTextInbound = 18,
  BlobFrame = 19,
  FileServiceRequest = 20,
  FileRequestRefused = 21,
  AgentTokenSaved = 22,
  Paired = 23,
  PairingConfirmHeld = 24,
  TailnetVerifyUnresolved = 25,
  RefreshRosterStatus = 26,
  ClockPong = 27,
  RequestSas = 28,
  RelayCongestion = 29,
  AudioConfigRetry = 30,
  WolForward = 31,
  SpawnHostReporter = 32,
  UpdatePush = 33,
  EvidenceRequest = 34,
};
inline constexpr size_t kSessionActionKinds = 35;

// The kind's name as declared ("SendFrame", ...).
std::string_view session_action_kind_name(SessionActionKind kind);

namespace action {

// One complete wire frame (header included, plaintext or already sealed) for a route.
struct SendFrame {
  FrameSource route;
  std::vector<uint8_t> frame;
};
struct SessionEstablished {
  std::string session_id;
  std::string client_id;
};
struct SessionEnded {
  std::string session_id;
  bool superseded = false;
  bool view_only = false;
};
struct ReleaseHeldModifiers {};
struct SendVirtualDisplayNotice {};
struct RequestKeyframe {};
struct SetAudioMute {
  bool muted = false;
};
struct SelectDisplay {
  uint64_t selection = 0;  // the viewer's output index
};
struct AddViewerVirtualMonitor {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t refresh = 0;
};
struct RemoveVirtualDisplay {
  uint32_t display_id = 0;
};
struct ForceFrames {};
// The viewer's report; none when it could not be decoded (every field absent).
struct ViewerReport {
  std::optional<proto::ViewerReportRecord> report;
};
struct TransportClass {
  std::optional<std::string> client_platform;
  uint8_t link_class = 3;  // 0 wifi, 1 cellular, 2 wired, 3 unknown
};
struct CodecNegotiated {
  uint8_t codec = 0;  // 0 H.264, 1 HEVC
};
struct SetPeerFragmentation {
  uint8_t accepts = 2;  // 0 no, 1 yes, 2 not stated
};
struct SetPeerFrameTimestamps {
  bool wants = false;
};
struct LocalCursor {
  bool on = false;
};
struct SendDirectPaths {};
struct ClipboardTextInbound {
  std::string text;
  bool sensitive = false;
};
struct BlobFrame {
  proto::BlobMessage message;
};
struct FileServiceRequest {
  proto::FsMessage message;
};
// The encoded file-system error message, not yet sealed, and the refusal code.
struct FileRequestRefused {
  std::vector<uint8_t> reply_payload;
  uint8_t code = 0;
};
struct AgentTokenSaved {};
struct Paired {
  std::string client_id;
  bool via_relay = false;
  bool repair = false;
  uint8_t method = 2;
};
struct PairingConfirmHeld {
  std::shared_ptr<const pairing::HeldPairingConfirm> confirm;
};
struct TailnetVerifyUnresolved {
  std::shared_ptr<const pairing::TailnetPairingClaim> claim;
};
struct RefreshRosterStatus {};
// The clock ping's plaintext as received.
struct ClockPong {
  std::vector<uint8_t> ping;
};
struct RequestSas {};
struct RelayCongestion {
  std::optional<uint32_t> level;
};
struct AudioConfigRetry {};
struct WolForward {
  proto::WolForward forward;
};
struct SpawnHostReporter {};
struct UpdatePush {
  proto::UpdateNotice notice;
};
struct EvidenceRequest {
  proto::EvidenceRequestRecord request;
};

}  // namespace action

// One action; the variant's index is its kind number.
struct SessionAction {
  using Payload =
      std::variant<action::SendFrame, action::SessionEstablished, action::SessionEnded,
                   action::ReleaseHeldModifiers, action::SendVirtualDisplayNotice, action::RequestKeyframe,
                   action::SetAudioMute, action::SelectDisplay, action::AddViewerVirtualMonitor,
                   action::RemoveVirtualDisplay, action::ForceFrames, action::ViewerReport,
                   action::TransportClass, action::CodecNegotiated, action::SetPeerFragmentation,
                   action::SetPeerFrameTimestamps, action::LocalCursor, action::SendDirectPaths,
                   action::ClipboardTextInbound, action::BlobFrame, action::FileServiceRequest,
                   action::FileRequestRefused, action::AgentTokenSaved, action::Paired,
                   action::PairingConfirmHeld, action::TailnetVerifyUnresolved, action::RefreshRosterStatus,
                   action::ClockPong, action::RequestSas, action::RelayCongestion, action::AudioConfigRetry,
                   action::WolForward, action::SpawnHostReporter, action::UpdatePush, action::EvidenceRequest>;
  static_assert(std::variant_size_v<Payload> == kSessionActionKinds);

  Payload payload;

  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, SessionAction>)
  SessionAction(T value) : payload(std::move(value)) {}

  SessionActionKind kind() const { return static_cast<SessionActionKind>(payload.index()); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(payload);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(payload);
  }
  template <class T>
  T& as() {
    return std::get<T>(payload);
  }
};

using SessionActions = std::vector<SessionAction>;

// Appends every action of `more` to `list`, in order.
void append_actions(SessionActions& list, SessionActions&& more);

}  // namespace kv::session
