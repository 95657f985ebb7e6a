// The run loop's periodic work: the handlers of nine of its ten interval timers (the 25 ms
// housekeeping timer has none). Each handler runs on the loop's thread to its end, once per
// tick, and reaches the session through the executor's context:
//
//    7 session (5 s)          the session driver's tick and the pairing round's expiry
//    8 topology hold (500 ms) the display-topology handover
//    9 desktop state (1 s)    display-wake recheck, the secure-desktop state ('X') and the
//                             live file gate
//   10 media status (1 s)     the media section of the host status
//   11 audio retry (25 ms)    a due audio-configuration retry
//   12 clipboard poll (700 ms) local clipboard changes to the viewer, the wipe of a
//                             sensitive item that is due
//   13 transfer pump (10 ms)  file and clipboard-image transfers
//   14 capture watch (100 ms) capture health, the DISPLAY_INFO re-advertise, the cursor
//   15 depth heartbeat (250 ms) outbound depth, the relay's video ceiling and the
//                             producer-versus-drain accounting
//
// What the display side and the file gate provide comes in through `TimerHooks`; an empty
// hook takes the road written beside it. Idle turns (no session, no file service, nothing
// changed) do no more than a few atomic reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host-core/pairing/pairing_round.hpp"
#include "host-core/session/session_action.hpp"
#include "host-core/session/session_driver.hpp"
#include "host-runtime/action_executor.hpp"
#include "host-runtime/media_status.hpp"
#include "host-runtime/runtime_select.hpp"
#include "host-windows/capture/shared_cells.hpp"
#include "host-windows/displays.hpp"
#include "platform/base/clock.hpp"

namespace kv::runtime {

// A capture that failed this many times in a row ends the live session.
inline constexpr uint32_t kCaptureFailuresToEnd = 3;
// The capture worker's cursor report counts while it is at most this old.
inline constexpr uint64_t kWorkerCursorMaxAgeUs = 2'000'000;
// The cursor is sent again only after it moved by more than this, in either axis.
inline constexpr double kCursorResendStep = 2.0;
// The unreadable-cursor warning: at the first failure and every 50th.
inline constexpr uint64_t kCursorWarnEvery = 50;
// The heartbeat logs once per this many ticks (about once a second).
inline constexpr uint32_t kHeartbeatTicks = 4;
// The constant the heartbeat line reports as `high_water`.
inline constexpr uint64_t kHeartbeatHighWater = 65536;
// A file listing keeps `fs_browsing` on for this long.
inline constexpr uint64_t kBrowseQuietMs = 10'000;
// Clipboard images go in 16,000-byte chunks on a cellular relay, else in 64,000-byte ones.
inline constexpr uint32_t kClipboardChunkCellular = 16'000;
inline constexpr uint32_t kClipboardChunk = 64'000;

inline constexpr std::string_view kCaptureDiedReason = "screen capture died after a successful start and did not recover";

// What the live file gate's re-derivation answers when the desktop's lock state changed the
// gate of an established session: the re-advertised capabilities and the gate it applied.
struct FileGateRederived {
  session::RoutedFrame routed;
  bool interactive_user = false;
  bool fs_browse = false;  // all three gates open
  bool file_service = false;  // a file service exists now
};

struct TimerHooks {
  // The loop's clock; null: the process clock.
  Clock* clock = nullptr;
  // Carries out an action list: with the session-established hook and pre-apply step
  // (`pre_apply`), or straight through apply_actions. Empty: apply_actions on the context.
  std::function<void(session::SessionActions actions, bool pre_apply)> carry_out;
  // The loop's armed pairing round; null: no round is ever armed.
  std::optional<pairing::PairingCode>* pairing_round = nullptr;
  // The display world; null: the absent one.
  std::shared_ptr<displays::DisplayWorld> world;
  // Raised by the display-change notifier; null: it never changes.
  std::shared_ptr<std::atomic<uint64_t>> display_generation;
  // Names the display in the one-display topology.
  std::string host_name;

  // Lets a pending topology handover expire; true when that gave the desktop back.
  // Empty: nothing is ever held.
  std::function<bool()> tick_topology_handover;
  // The display topology message for the capture extent and the host name. Empty: the
  // one-display form with the host name.
  std::function<std::vector<uint8_t>(uint32_t width, uint32_t height, std::string_view host_name)>
      advertise_display_topology;
  // Wakes the console display again when its recheck is due (taken and released under the
  // display-wake gate's lock by the hook). Empty: no recheck.
  std::function<void(ActionContext& context)> display_wake_recheck;
  // Re-derives the file gate of the established session for a desktop that is locked
  // (true) or not; none when the gate stays as it is. Empty: the gate never changes here.
  std::function<std::optional<FileGateRederived>(bool desktop_locked)> rederive_file_gate_live;
};

// The DISPLAY_INFO bookkeeping of the capture watch.
struct DisplayInfoMemory {
  std::optional<capture::Extent> last_extent;  // the extent last advertised
  uint64_t last_display_generation = 0;
  bool replacement_active = false;  // the last advertise used a replacement extent
  uint64_t last_extent_generation = 0;
};

struct CursorMemory {
  std::optional<std::pair<double, double>> last_sent;
  uint64_t unreadable = 0;
};

struct DepthHeartbeat {
  uint64_t peak_depth = 0;
  uint32_t ticks = 0;
  uint64_t last_written = 0;
  uint64_t last_blocked_ms = 0;
  uint64_t last_produced_bytes = 0;
  uint64_t last_produced_packets = 0;
  Clock::MonoTime last_window{};
  uint64_t last_relay_stale_dropped = 0;
};

// min(max(C, U), max(C, K x R)), where a NaN operand of a min or max yields the other one.
double relay_video_ceiling(double class_ceiling, double upper_bound, double headroom, double delivered);

// When the LAN writer asked for one (the flag taken from the connection): raises the first
// keyframe request and logs it.
void request_keyframe_after_lan_stale_drop(bool flag, MediaCtl& media);

class PeriodicTimers {
 public:
  explicit PeriodicTimers(TimerHooks hooks);

  // What start-up advertised: the extent and the display-change generation it saw.
  void set_advertised(capture::Extent extent, uint64_t display_generation);

  // Runs the handler of a timer source; false for a source without one.
  bool on_tick(RuntimeSource source, ActionContext& context);

  void session_tick(ActionContext& context);
  void topology_hold_tick(ActionContext& context);
  void desktop_state_tick(ActionContext& context);
  void media_status_tick(ActionContext& context);
  void audio_retry_tick(ActionContext& context);
  void clipboard_poll_tick(ActionContext& context);
  void transfer_tick(ActionContext& context);
  void capture_watch_tick(ActionContext& context);
  void depth_heartbeat_tick(ActionContext& context);

  bool capture_failure_latch() const { return capture_latch_; }
  const DisplayInfoMemory& display_info() const { return display_; }
  const CursorMemory& cursor() const { return cursor_; }
  const DepthHeartbeat& heartbeat() const { return heartbeat_; }

 private:
  Clock& clock() const;
  displays::DisplayWorld& world() const;
  void carry_out(session::SessionActions actions, bool pre_apply, ActionContext& context);
  void readvertise_display_info(ActionContext& context);
  void sync_cursor(ActionContext& context);

  TimerHooks hooks_;
  bool capture_latch_ = false;
  DisplayInfoMemory display_;
  CursorMemory cursor_;
  DepthHeartbeat heartbeat_;
  // The congestion keyframe's last request when no rate state is shared.
  std::optional<Clock::MonoTime> own_congestion_keyframe_at_;
  // The last desktop state sent, when the context keeps none.
  std::optional<uint8_t> own_desktop_state_;
  // The counters of the previous media status step.
  RateSampleState rate_sample_;
};

}  // namespace kv::runtime
