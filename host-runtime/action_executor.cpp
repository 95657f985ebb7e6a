/*
 * Dispatches each session action to a function chosen from a table by the action's kind number,
 * and holds the small arms that need nothing but the context. Control runs from apply_actions
 * through action_arm into one arm at a time, and the arms here that produce a frame pass it to
 * send_on_route, which picks the relay or the direct connection. The media arms do no media work
 * themselves: they set flags and values in the shared media controls. An arm here whose context
 * member is absent returns without effect, so a partly filled context is valid.
 */
#include "host-runtime/action_executor.hpp"

#include <array>
#include <mutex>

#include "host-core/session/encrypted_frames.hpp"
#include "host-core/transport/relay.hpp"
#include "host-runtime/display_actions.hpp"
#include "host-runtime/housekeeping_actions.hpp"
#include "host-runtime/media_control.hpp"
#include "host-runtime/pairing_actions.hpp"
#include "host-runtime/session_lifecycle.hpp"
#include "host-runtime/transfer_actions.hpp"
#include "platform/base/log.hpp"

namespace kv::runtime {

namespace {

using session::SessionAction;
using session::SessionActionKind;
namespace act = session::action;

constexpr const char* kTarget = kRuntimeTarget;

// ---- the small kinds ----

void send_frame_arm(SessionAction& action, ActionContext& context) {
  // The reference matters: the frame is moved out of the action itself, which is spent after this
  // arm.
  auto& a = action.as<act::SendFrame>();
  send_on_route(context, a.route, std::move(a.frame));
}

void release_held_modifiers_arm(SessionAction&, ActionContext& context) {
  if (!context.injector) return;
  // A failed release is only logged, so the actions after it in the list still run.
  auto status = context.injector->release_held_keys();
  if (status.ok()) {
    KV_INFO(kTarget, "[KL-HOST-INPUT] released held modifiers (injection gate closed)");
  } else {
    KV_WARN(kTarget, "[KL-HOST-INPUT] could not release held modifiers", log::field("error", status.error().error));
  }
}

void virtual_display_notice_arm(SessionAction&, ActionContext& context) {
  if (!context.driver) return;
  // Sealing returns the frame together with the route it belongs to. An empty result means there
  // is nothing to send, and a frame that could not be queued is dropped without a log line.
  if (auto routed = session::seal_virtual_display_notice(*context.driver, std::nullopt)) {
    send_on_route(context, routed->route, std::move(routed->frame));
  }
}

void request_keyframe_arm(SessionAction&, ActionContext& context) {
  if (!context.media) return;
  // resync_keyframe is raised before force_keyframe, so code that reacts to the second flag cannot
  // run ahead of the first. The old values are ignored: several requests before the flags are
  // consumed count as one.
  context.media->resync_keyframe().exchange(true);
  context.media->force_keyframe().exchange(true);
}

void set_audio_mute_arm(SessionAction& action, ActionContext& context) {
  const bool muted = action.as<act::SetAudioMute>().muted;
  if (!context.media) return;
  // The store is done for every request; the limiter below holds back only the log line.
  context.media->audio_muted.store(muted);
  // A viewer sends these as often as it likes: one line a second at most, through the
  // driver's limiter (with the count held back meanwhile).
  if (context.driver) {
    context.driver->peer_log.write(log::Level::Info, kTarget, "[KL-HOST] viewer audio mute applied",
                                   process_clock().mono_now(), {log::field("muted", muted)});
  } else {
    KV_INFO(kTarget, "[KL-HOST] viewer audio mute applied", log::field("muted", muted));
  }
}

void force_frames_arm(SessionAction&, ActionContext& context) {
  if (!context.media) return;
  auto& forced = context.media->forced_frames;
  uint32_t current = forced.load();
  // Raises the counter to 4 only from 0 to 3, so 2 becomes 4 while 7 stays 7 and a larger pending
  // count is never cut short. When another thread changes the counter in between, the failed
  // exchange reloads current and the test runs again on the new value.
  while (current <= 3 && !forced.compare_exchange_weak(current, 4)) {
  }
}

void codec_negotiated_arm(SessionAction& action, ActionContext& context) {
  // Only bit 0 decides: codec 3 gives HEVC and stores 2, codec 2 gives H.264 and stores 1.
  const bool hevc = (action.as<act::CodecNegotiated>().codec & 1) != 0;
  if (!context.media) return;
  context.media->codec.exchange(hevc ? 2 : 1);
  KV_INFO(kTarget, "[KL-HOST] codec negotiated for session", log::field("codec", hevc ? "hevc" : "h264"));
}

void peer_fragmentation_arm(SessionAction& action, ActionContext& context) {
  const uint8_t accepts = action.as<act::SetPeerFragmentation>().accepts;
  if (!context.framing) return;
  // 0 forbids fragments, 2 is "not stated" (fragments allowed), any other value allows them.
  if (accepts == 2) {
    // Clearing the optional keeps "not stated" apart from a stated yes, which a plain bool could
    // not do.
    context.framing->accepts_fragments.reset();
  } else {
    context.framing->accepts_fragments = accepts != 0;
  }
}

void peer_timestamps_arm(SessionAction& action, ActionContext& context) {
  if (context.framing) context.framing->wants_timestamps = action.as<act::SetPeerFrameTimestamps>().wants;
}

void local_cursor_arm(SessionAction& action, ActionContext& context) {
  const bool on = action.as<act::LocalCursor>().on;
  if (!context.media) return;
  context.media->local_cursor.exchange(on);
  KV_INFO(kTarget, "[KL-HOST] local-cursor negotiated", log::field("local_cursor", on));
}

// ---- the table, by kind number ----
// Every kind has its arm; `not_built_arm` stays for a kind added later.
constexpr std::array<ActionArm, session::kSessionActionKinds> kArms = {
    send_frame_arm,               // 0 SendFrame
    apply_session_established,    // 1 SessionEstablished
    apply_session_ended,          // 2 SessionEnded
    release_held_modifiers_arm,   // 3 ReleaseHeldModifiers
    virtual_display_notice_arm,   // 4 SendVirtualDisplayNotice
    request_keyframe_arm,         // 5 RequestKeyframe
    set_audio_mute_arm,           // 6 SetAudioMute
    apply_select_display,         // 7 SelectDisplay
    apply_add_viewer_virtual_monitor,  // 8 AddViewerVirtualMonitor
    apply_remove_virtual_display, // 9 RemoveVirtualDisplay
    force_frames_arm,             // 10 ForceFrames
    apply_viewer_report,          // 11 ViewerReport
    apply_transport_class,        // 12 TransportClass
    codec_negotiated_arm,         // 13 CodecNegotiated
    peer_fragmentation_arm,       // 14 SetPeerFragmentation
    peer_timestamps_arm,          // 15 SetPeerFrameTimestamps
    local_cursor_arm,             // 16 LocalCursor
    apply_send_direct_paths,      // 17 SendDirectPaths
    apply_clipboard_text_inbound, // 18 ClipboardTextInbound
    apply_blob_frame,             // 19 BlobFrame
    apply_file_service_request,   // 20 FileServiceRequest
    apply_file_request_refused,   // 21 FileRequestRefused
    apply_agent_token_saved,      // 22 AgentTokenSaved
    apply_paired,                 // 23 Paired
    apply_pairing_confirm_held,   // 24 PairingConfirmHeld
    apply_tailnet_verify_unresolved,  // 25 TailnetVerifyUnresolved
    apply_refresh_roster_status,  // 26 RefreshRosterStatus
    apply_clock_pong,             // 27 ClockPong
    apply_request_sas,            // 28 RequestSas
    apply_relay_congestion,       // 29 RelayCongestion
    apply_audio_config_retry,     // 30 AudioConfigRetry
    apply_wol_forward,            // 31 WolForward
    apply_spawn_host_reporter,    // 32 SpawnHostReporter
    apply_update_push,            // 33 UpdatePush
    apply_evidence_request,       // 34 EvidenceRequest
};

}  // namespace

void not_built_arm(SessionAction& action, ActionContext&) {
  // Both statics are shared by the whole process, so the mutex guards the once-per-kind record
  // against callers on different threads.
  static std::mutex mu;
  static std::array<bool, session::kSessionActionKinds> said{};
  const auto i = static_cast<size_t>(action.kind());
  {
    std::lock_guard lock(mu);
    // A kind number past the end has no slot in the record, so it returns here without a log line.
    // Marking the slot before the lock is released keeps two callers from both logging the same
    // kind.
    if (i >= said.size() || said[i]) return;
    said[i] = true;
  }
  KV_WARN(kTarget, "[KL-HOST] session action not carried out: not built in this version",
          log::display("kind", session::session_action_kind_name(action.kind())));
}

ActionArm action_arm(SessionActionKind kind) {
  const auto i = static_cast<size_t>(kind);
  // A number past the table falls back to not_built_arm instead of reading out of bounds. Raising
  // kSessionActionKinds needs a matching row in kArms, because std::array fills missing rows with
  // null pointers and those pass this check.
  return i < kArms.size() ? kArms[i] : not_built_arm;
}

// Compares function addresses, so it also answers false for a number outside the table.
bool action_kind_built(SessionActionKind kind) { return action_arm(kind) != &not_built_arm; }

bool send_on_route(ActionContext& context, const session::FrameSource& route, std::vector<uint8_t> frame) {
  if (route.is_relay()) {
    // Two cases count as no relay: a null pointer, and a handle that itself tests false. The frame
    // was taken by value, so it is gone even when the answer is false.
    if (!context.relay || !*context.relay) return false;
    return transport::relay_send_frame(*context.relay, std::move(frame));
  }
  if (route.is_lan()) {
    if (!context.lan_enqueue) return false;
    return context.lan_enqueue(route.conn, std::move(frame));
  }
  // A route that is neither relay nor LAN has nowhere to go, and the frame is dropped.
  return false;
}

void apply_actions(session::SessionActions actions, ActionContext& context) {
  // Arms get a mutable reference so that they can move payloads out; what is left of the actions
  // is destroyed with the list.
  for (SessionAction& action : actions) action_arm(action.kind())(action, context);
}

void SessionActionExecutor::pre_apply_actions(const session::SessionActions& actions, PreApplyContext& context) {
  // The runtime qualifier is required here and in apply_actions below: the bare name would find
  // this member first and call itself without end.
  runtime::pre_apply_actions(actions, context);
}

void SessionActionExecutor::apply_actions(session::SessionActions actions, ActionContext& context) {
  runtime::apply_actions(std::move(actions), context);
}

}  // namespace kv::runtime
