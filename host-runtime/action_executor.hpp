// The executor of the session driver's action lists, as the run loop calls it. Before
// every `apply_actions` the loop calls `pre_apply_actions` with the same list; then
// `apply_actions` carries out every action in list order, synchronously on the loop's
// thread, before the loop takes its next event. The driver never learns an outcome.
//
// The context names what the actions may touch, all owned elsewhere (the loop's state or
// process-wide); it is filled once by the loop and handed to every call. An absent member
// is its own road: no file service, no clipboard-image transfers, no helper hook.
//
// How the executor is built (host-runtime/action_executor.cpp):
//   - `apply_actions` takes the list by value, runs each action to completion in list order
//     and releases it; nothing is skipped, reordered or merged, and an action that fails
//     logs and the next one runs.
//   - Each kind has one arm, a function `void(SessionAction&, ActionContext&)`, in a table
//     indexed by the kind's number (`action_arm`). The small kinds live beside the table;
//     the media-control kinds (ViewerReport, TransportClass, ClockPong, RelayCongestion,
//     AudioConfigRetry) in host-runtime/media_control.cpp.
//   - A kind whose arm is not written yet points at `not_built_arm`: it carries nothing out
//     and says so once per kind in the log (`action_kind_built` answers false for it). To
//     add a kind: write its arm in its own file with a declaration in its own header, and
//     replace the kind's `not_built_arm` entry of the table with it. The arm takes its
//     payload with `action.as<session::action::Xxx>()` and reaches everything else through
//     the context.
//   - Every frame an arm sends goes through `send_on_route`: relay_send_frame for the relay,
//     the LAN queue for a direct connection; both take the frame and say whether it was
//     queued, which only the session start's desktop-state message looks at.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "host-core/clipboard/clipboard_backend.hpp"
#include "host-core/files/file_provider.hpp"
#include "host-core/keep_awake.hpp"
#include "host-core/pairing/pairing_round.hpp"
#include "host-core/session/input_injector.hpp"
#include "host-core/session/session_action.hpp"
#include "host-core/session/session_driver.hpp"
#include "host-runtime/channel_ends.hpp"
#include "host-runtime/media_ctl.hpp"
#include "proto/media_frames.hpp"

namespace kv::transport {
// Defined with the transports: the registry of direct LAN connections and the cloneable
// handle to the relay task.
class LanConnRegistry;
class RelayHandle;
}  // namespace kv::transport
namespace kv::evidence {
class EvidenceSink;
}  // namespace kv::evidence

namespace kv::runtime {

// Defined with the media-control actions: the audio-configuration retry state and the
// per-session media-policy block (which also holds the evidence recorder's handle).
struct AudioConfigRetryState;
struct SessionRateState;
// The identity, platform subsystems and run-loop helpers the larger actions reach.
struct SessionServices;

// While true, the next audio packet that leaves the audio thread carries the audio
// configuration. Created true by the run loop, shared with the audio thread.
using AudioConfigResend = std::shared_ptr<std::atomic<bool>>;

struct ActionContext {
  session::SessionDriver* driver = nullptr;
  // The loop's injector chain (input accounting around the guarded SendInput injector).
  session::InputInjector* injector = nullptr;
  // Read and advanced by the frame builders; written by the fragmentation and timestamp
  // actions.
  proto::MediaFramingState* framing = nullptr;
  transport::LanConnRegistry* lan = nullptr;
  // Queues one finished frame on a direct connection; false when the connection is unknown
  // or its writer has ended (the frame is dropped). The run loop points it at
  // lan_enqueue_frame on `lan`; while it is empty no direct connection is registered, and a
  // frame for one is dropped as for an unknown connection.
  std::function<bool(uint64_t conn, std::vector<uint8_t> frame)> lan_enqueue;
  // Absent, or a handle whose task has ended: a frame for the relay is dropped.
  transport::RelayHandle* relay = nullptr;
  SharedMediaCtl media;
  AudioConfigResend audio_config_resend;
  AudioConfigRetryState* audio_retry = nullptr;
  SessionRateState* rate = nullptr;
  // The evidence recorder when no rate state holds one; null: the absent recorder.
  std::shared_ptr<evidence::EvidenceSink> evidence;
  clipboard::ClipboardBackend* clipboard = nullptr;
  clipboard::ClipboardImageTransfers* clipboard_images = nullptr;  // none without a session's transfers
  files::FileService* file_service = nullptr;                     // none when no file service exists
  const keep_awake::KeepAwake* keep_awake = nullptr;
  // The helper's secure attention request and desktop kind; empty when not supplied.
  std::function<void()> sas_request;
  std::function<uint8_t()> desktop_kind;
  // The last desktop state sent to the viewer.
  std::optional<uint8_t>* last_desktop_state = nullptr;
  // Capture-clock microseconds at which the inbound frame that produced the list was taken;
  // set per call, only while media tracing is on.
  std::optional<uint64_t> receive_stamp_us;
  // Everything else the session start and end, the display, pairing, transfer and
  // housekeeping actions use; none: each takes its absent road.
  SessionServices* services = nullptr;
};

// What `pre_apply_actions` touches: the loop's armed pairing round and the receiving end of
// the video channel (read without waiting).
struct PreApplyContext {
  std::optional<pairing::PairingCode>* pairing_round = nullptr;
  async::Receiver<proto::EncodedVideoPacket>* video = nullptr;
};

// Sends one finished frame (header and payload, sealed where the protocol wants it) on a
// route; whether it was queued. Never logs.
bool send_on_route(ActionContext& context, const session::FrameSource& route, std::vector<uint8_t> frame);

// Carries out every action in order and releases it.
void apply_actions(session::SessionActions actions, ActionContext& context);

// One kind's arm, and the table's entry for a kind.
using ActionArm = void (*)(session::SessionAction& action, ActionContext& context);
ActionArm action_arm(session::SessionActionKind kind);
// The arm of a kind that is not built yet: it carries nothing out and logs a WARN the
// first time each kind reaches it in the process.
void not_built_arm(session::SessionAction& action, ActionContext& context);
// False for a kind that still takes `not_built_arm`.
bool action_kind_built(session::SessionActionKind kind);

class ActionExecutor {
 public:
  virtual ~ActionExecutor() = default;
  // A `Paired` drops the armed round and refreshes the roster in the host status; a
  // `SessionEstablished` drains the video packets produced before the session existed.
  virtual void pre_apply_actions(const session::SessionActions& actions, PreApplyContext& context) = 0;
  // Carries out every action in order; consumes the list.
  virtual void apply_actions(session::SessionActions actions, ActionContext& context) = 0;
};

// The executor the run loop uses: `pre_apply_actions` of the session start, then
// `apply_actions` above.
class SessionActionExecutor final : public ActionExecutor {
 public:
  void pre_apply_actions(const session::SessionActions& actions, PreApplyContext& context) override;
  void apply_actions(session::SessionActions actions, ActionContext& context) override;
};

}  // namespace kv::runtime
