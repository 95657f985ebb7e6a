/*
 * Looks up an action kind's name by its number and moves one action list onto the end of another.
 */
#include "host-core/session/session_action.hpp"

#include <array>

namespace kv::session {

std::string_view session_action_kind_name(SessionActionKind kind) {
  // Order must match the enum: RelayCongestion is 29 and sits at index 29. An extra name fails to
  // compile, but a missing one leaves an empty last entry.
  static constexpr std::array<std::string_view, kSessionActionKinds> kNames = {
      "SendFrame",         "SessionEstablished",      "SessionEnded",         "ReleaseHeldModifiers",
      "SendVirtualDisplayNotice", "RequestKeyframe",  "SetAudioMute",         "SelectDisplay",
      "AddViewerVirtualMonitor",  "RemoveVirtualDisplay", "ForceFrames",      "ViewerReport",
      "TransportClass",    "CodecNegotiated",         "SetPeerFragmentation", "SetPeerFrameTimestamps",
      "LocalCursor",       "SendDirectPaths",         "ClipboardTextInbound", "BlobFrame",
      "FileServiceRequest", "FileRequestRefused",     "AgentTokenSaved",      "Paired",
      "PairingConfirmHeld", "TailnetVerifyUnresolved", "RefreshRosterStatus", "ClockPong",
      "RequestSas",        "RelayCongestion",         "AudioConfigRetry",     "WolForward",
      "SpawnHostReporter", "UpdatePush",              "EvidenceRequest",
  };
  const size_t i = static_cast<size_t>(kind);
  // A number of 35 or more gets "Unknown" instead of a read past the array.
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

void append_actions(SessionActions& list, SessionActions&& more) {
  list.reserve(list.size() + more.size());
  // `more` keeps its size but holds moved-from actions, so the caller must not carry them out.
  for (auto& a : more) list.push_back(std::move(a));
}

}  // namespace kv::session
