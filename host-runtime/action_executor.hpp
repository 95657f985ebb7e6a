// The executor of the session driver's action lists, as the run loop calls it. Before
// every `apply_actions` the loop calls `pre_apply_actions` with the same list; then
// `apply_actions` carries out every action in list order, synchronously on the loop's
// thread, before the loop takes its next event. The driver never learns an outcome.
//
// The context names what the actions may touch, all owned elsewhere (the loop's state or
// process-wide); it is filled once by the loop and handed to every call. An absent member
// is the Part's own road: no file service, no clipboard-image transfers, no helper hook.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "host-core/keep_awake.hpp"
#include "host-core/pairing/pairing_round.hpp"
#include "host-core/session/input_injector.hpp"
#include "host-core/session/session_action.hpp"
#include "host-core/session/session_driver.hpp"
#include "host-runtime/channel_ends.hpp"
#include "host-runtime/media_ctl.hpp"
#include "host-windows/files_clipboard.hpp"
#include "proto/media_frames.hpp"

namespace kv::transport {
// Defined with the transports: the registry of direct LAN connections and the cloneable
// handle to the relay task.
class LanConnRegistry;
class RelayHandle;
}  // namespace kv::transport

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
  transport::RelayHandle* relay = nullptr;
  SharedMediaCtl media;
  AudioConfigResend audio_config_resend;
  AudioConfigRetryState* audio_retry = nullptr;
  SessionRateState* rate = nullptr;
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

class ActionExecutor {
 public:
  virtual ~ActionExecutor() = default;
  // A `Paired` drops the armed round and refreshes the roster in the host status; a
  // `SessionEstablished` drains the video packets produced before the session existed.
  virtual void pre_apply_actions(const session::SessionActions& actions, PreApplyContext& context) = 0;
  // Carries out every action in order; consumes the list.
  virtual void apply_actions(session::SessionActions actions, ActionContext& context) = 0;
};

}  // namespace kv::runtime
