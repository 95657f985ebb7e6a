// Displays, input and the virtual display as the runtime, its session actions and the
// capture use them: output enumeration and selection, the display pick and the capture
// target, the selected output's geometry and the cursor, display and power notifications,
// the console's display and lock state, the SendInput injector, the display topology hold
// and the virtual display owner.
//
// `DisplayWorld` is the seam. The absent world answers as a machine whose enumeration
// fails and whose notifications cannot start: no outputs and no pick, the automatic pick
// "@auto" at generation 0, an empty capture target, a 0x0 extent at the origin, no cursor,
// unknown display and lock state, the notifiers' own failure texts, no virtual display
// control device, and neither a topology owner nor a virtual display owner.
//
// The topology hold and the virtual display owner live in process-wide slots, each behind
// its own mutex; an empty slot means the owner is not running. Lock order: the virtual
// display owner before the host status; the topology hold and the owner are never held
// together.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host-core/session/input_injector.hpp"
#include "host-windows/capture/shared_cells.hpp"
#include "platform/base/error.hpp"

namespace kv::displays {

using Instant = std::chrono::steady_clock::time_point;

// ---------------------------------------------------------------------------------------
// Records

// One output that desktop duplication enumerates, in enumeration order.
struct OutputInfo {
  std::string adapter_description;
  std::string device_name;
  uint32_t width = 0;  // desktop extent; negative sizes read as 0
  uint32_t height = 0;
  int32_t left = 0;  // desktop origin
  int32_t top = 0;
  uint32_t adapter_index = 0;
  uint32_t output_index = 0;
  friend bool operator==(const OutputInfo&, const OutputInfo&) = default;
};

// The output chosen for capture.
struct OutputSelection {
  uint32_t adapter_index = 0;
  uint32_t output_index = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool preferred = false;  // chosen because it matched the virtual-monitor preference
  friend bool operator==(const OutputSelection&, const OutputSelection&) = default;
};

// The result of selecting the capture output: the candidates and the choice (none only
// when there is no candidate).
struct CaptureOutputs {
  std::vector<OutputInfo> outputs;
  std::optional<OutputSelection> selection;
};

// Device name to monitor name, one pair per display device whose monitor could be read.
using MonitorNameTable = std::vector<std::pair<std::string, std::string>>;

// One output of the capture adapter as the viewer's display list shows it.
struct DisplayEntry {
  std::string device_name;
  std::string label;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t left = 0;
  int32_t top = 0;
  uint32_t adapter_index = 0;
  uint32_t output_index = 0;
  bool is_primary = false;
  friend bool operator==(const DisplayEntry&, const DisplayEntry&) = default;
};

// The display pick the capture has applied (its request tag, else its generation) and the
// device name of the output being captured.
struct CaptureTarget {
  uint64_t tag = 0;
  std::optional<std::string> device_name;
  friend bool operator==(const CaptureTarget&, const CaptureTarget&) = default;
};

struct Origin {
  int32_t left = 0;
  int32_t top = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// Virtual-screen pixels.
struct CursorPosition {
  double x = 0;
  double y = 0;
};

// Whether a local user may be looking at the desktop.
enum class DisplayPresence : uint8_t { Present = 0, Absent = 1, Unknown = 2 };

// The console display state last reported by the power notifier.
inline constexpr uint8_t kConsoleDisplayUnknown = 0;
inline constexpr uint8_t kConsoleDisplayOff = 1;
inline constexpr uint8_t kConsoleDisplayOn = 2;
inline constexpr uint8_t kConsoleDisplayDimmed = 3;

// The console session's lock state.
inline constexpr uint8_t kSessionUnlocked = 0;
inline constexpr uint8_t kSessionLocked = 1;
inline constexpr uint8_t kSessionLockQueryFailed = 2;

// A running notifier thread (a hidden top-level window); dropping it closes the window and
// joins the thread.
class Notifier {
 public:
  virtual ~Notifier() = default;
};

// The open control device of the virtual display driver; dropping it closes the handle.
class VddControlDevice {
 public:
  virtual ~VddControlDevice() = default;
};

inline constexpr std::string_view kDisplayNotifierFailed = "display-notification message window creation failed";
inline constexpr std::string_view kPowerNotifierFailed = "power-notification message window creation failed";
inline constexpr std::string_view kNoVddInterface = "no Kelvara virtual display interface present";
inline constexpr std::string_view kDefaultVddMatchList = "kelvara|klv";

// ---------------------------------------------------------------------------------------
// The display topology hold

// What a reconciliation at start carried out; its name is logged.
enum class TopologyPlan : uint8_t { Nothing = 0, Reattach = 1, ReattachThenExtend = 2, RestoreExtend = 3 };
std::string_view topology_plan_name(TopologyPlan plan);

// Why a swap was not made; its name is logged.
enum class SwapRefusal : uint8_t {
  Disabled,
  NotEnabled,
  AlreadyHeld,
  Unsupported,
  NoVirtualDisplay,
  NoPhysicalDisplay,
  NotCloned,
  UserPresent,
  PresenceUnknown,
  ExtentMismatch,
};
std::string_view swap_refusal_name(SwapRefusal refusal);

// The outcome of a swap: the physical screens were detached (with the extent and whether
// the desktop was extended before), the swap was declined, or it failed.
struct SwapOutcome {
  enum class Kind : uint8_t { Detached, Declined, Failed };
  Kind kind = Kind::Failed;
  capture::Extent extent;
  bool was_extended = false;
  SwapRefusal refusal = SwapRefusal::Disabled;  // Declined
  std::string error;                           // Failed
};

// The outcome of giving the desktop back.
struct RestoreOutcome {
  enum class Kind : uint8_t { NotHeld, Restored, RestoredAfterFallback, Failed };
  Kind kind = Kind::NotHeld;
  std::string detail;  // RestoredAfterFallback and Failed
};

// What a handover to a replacing session did: nothing was held, the hold is kept for the
// replacing session (its deadline now + 10 s), or the desktop was restored at once.
struct HandoverOutcome {
  enum class Kind : uint8_t { NothingHeld, Kept, Restored };
  Kind kind = Kind::NothingHeld;
  RestoreOutcome restore;  // Restored
};

// The blank-screen takeover's reply for the operator.
struct BlankScreenReply {
  std::string text;
  bool applied = false;
};

// The display topology swap state of the helper process: the pre-swap record, what to give
// back, the handover deadline and the flags the runtime reads. Used only under its slot's
// lock.
class TopologyHold {
 public:
  virtual ~TopologyHold() = default;

  virtual bool held() = 0;          // a swap is in force
  virtual bool virtual_only() = 0;  // the swap in force is the virtual-only one
  virtual bool explicit_request() = 0;
  virtual void set_explicit_request(bool on) = 0;

  // Restores a desktop that a previous run left swapped (by its pre-swap record).
  virtual TopologyPlan reconcile_topology_at_start() = 0;
  // On the topology timer: reconciles again, every 10 s, while a pre-swap record is left
  // and nothing is held (a failed restore); the plan it carried out, else none.
  virtual std::optional<TopologyPlan> retry_reconciliation(Instant) { return std::nullopt; }
  // Gives the desktop back: the saved topology, else the display database.
  virtual RestoreOutcome restore_topology() = 0;
  // The same, and ends a pending handover.
  virtual RestoreOutcome restore_topology_now() = 0;
  // Acts only when the handover grace has run out without a replacing session.
  virtual std::optional<RestoreOutcome> expire_topology_handover(Instant now) = 0;
  virtual HandoverOutcome hand_over_topology(Instant now) = 0;
  // Makes the virtual monitor the only display.
  virtual SwapOutcome make_virtual_only_topology() = 0;
  // The blank-screen swap (stable desktop, or the operator's explicit takeover).
  virtual SwapOutcome detach_physical_displays() = 0;
  // "physical screens detached", "physical screens already detached", "the virtual monitor
  // is the only display", or the refusal or failure text.
  virtual std::string detach_result_text(const SwapOutcome& outcome) = 0;
  virtual BlankScreenReply blank_screen_reply(const SwapOutcome& outcome) = 0;
};

// ---------------------------------------------------------------------------------------
// The virtual display owner

enum class VddPlugReason : uint8_t { Headless = 0, Toggle = 1 };

struct VirtualDisplayMode {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t refresh_hz = 0;
  friend bool operator==(const VirtualDisplayMode&, const VirtualDisplayMode&) = default;
};

// A viewer's requested mode made one the driver takes: width to 640..7680 and height to
// 640..4320, each then made even (rounded down), refresh to 24..240 Hz.
VirtualDisplayMode clamp_virtual_display_mode(VirtualDisplayMode mode);

// The owner's answer to the operator's toggle, for the host status.
struct VddToggleReply {
  std::string text;
  bool on = false;
  bool plugged = false;
};

// The virtual monitors of this helper: the operator's toggle (in memory, off at every
// start), the owner's own monitor and the viewer-added ones by slot. Used only under its
// slot's lock.
class VddOwner {
 public:
  virtual ~VddOwner() = default;

  virtual bool toggle_on() = 0;
  virtual bool monitor_plugged() = 0;
  virtual std::optional<VddPlugReason> plug_reason() = 0;  // of the owner's own monitor
  virtual std::optional<std::string> plugged_monitor_name() = 0;
  virtual std::vector<uint32_t> plugged_slots() = 0;

  // Plugs a monitor (reason Headless) when no physical display is present and the toggle
  // is off; the plug reason, or none when nothing was plugged.
  virtual std::optional<VddPlugReason> on_session_start() = 0;
  // Unplugs what the ended session no longer needs; true when a monitor was removed.
  virtual bool on_session_end(bool superseded) = 0;
  // Flips the operator's toggle.
  virtual VddToggleReply toggle_reply() = 0;
  // Width to 640..7680 and height to 640..4320, both made even; refresh to 24..240.
  virtual VirtualDisplayMode clamp_mode(VirtualDisplayMode mode) = 0;
  // Plugs a viewer-added monitor into the first free slot; (plugged, slot).
  virtual std::pair<bool, uint32_t> viewer_add_monitor(VirtualDisplayMode mode) = 0;
  // Unplugs a viewer-added monitor; true when it was removed.
  virtual bool unplug_viewer_monitor(uint32_t slot) = 0;
  virtual std::optional<std::string> monitor_name_for_session(uint32_t slot,
                                                              std::span<const std::string> current_names) = 0;
  virtual bool session_has_monitor(uint32_t slot, std::string_view device_name) = 0;
  virtual bool is_vdd_monitor_name(std::string_view device_name) = 0;
  // 2 when the slot is not plugged or nothing can be said, 0 when capture is not on the
  // slot's monitor, 1 (with the index of another display) when it is.
  virtual std::pair<uint8_t, uint32_t> classify_output(uint32_t slot, std::span<const std::string> display_names,
                                                       std::optional<std::string_view> monitor_name,
                                                       std::optional<std::string_view> capture_target_name,
                                                       bool flag) = 0;
};

// ---------------------------------------------------------------------------------------
// Process-wide slots

// Exclusive access to one slot; the lock is released when the guard goes.
template <class T>
class SlotGuard {
 public:
  SlotGuard(std::unique_lock<std::mutex> lock, std::unique_ptr<T>* slot) : lock_(std::move(lock)), slot_(slot) {}
  // The occupant, or nullptr when the owner is not running.
  T* get() const { return slot_->get(); }
  T* operator->() const { return slot_->get(); }
  explicit operator bool() const { return static_cast<bool>(*slot_); }
  // Puts a new occupant in; the previous one is dropped.
  void replace(std::unique_ptr<T> occupant) { *slot_ = std::move(occupant); }

 private:
  std::unique_lock<std::mutex> lock_;
  std::unique_ptr<T>* slot_;
};

SlotGuard<TopologyHold> lock_topology_hold();
SlotGuard<VddOwner> lock_vdd_owner();

// ---------------------------------------------------------------------------------------
// The seam

class DisplayWorld {
 public:
  virtual ~DisplayWorld() = default;

  // Output enumeration and selection.
  virtual CaptureOutputs select_capture_output() = 0;  // also stores the chosen output's origin
  virtual MonitorNameTable resolve_monitor_names() = 0;
  virtual std::vector<DisplayEntry> label_displays(std::span<const OutputInfo> outputs, uint32_t adapter_index,
                                                   const MonitorNameTable& names) = 0;
  virtual std::vector<std::pair<std::string, bool>> list_output_names(std::span<const DisplayEntry> entries) = 0;
  virtual size_t find_output_index(std::span<const DisplayEntry> entries,
                                   std::optional<std::pair<uint32_t, uint32_t>> adapter_output,
                                   std::optional<std::string_view> device_name) = 0;
  virtual std::vector<OutputInfo> outputs_except(std::span<const OutputInfo> outputs, uint32_t adapter_index) = 0;
  // (found, index) of the output that shows the virtual monitor.
  virtual std::pair<bool, size_t> pick_output_for_capture(std::span<const DisplayEntry> entries,
                                                          std::optional<std::string_view> requested_name,
                                                          std::string_view match_list,
                                                          const MonitorNameTable& names) = 0;
  // KELVARA_VDD_MATCH when set, else "kelvara|klv".
  virtual std::string vdd_match_list_from_env() = 0;

  // The display pick and the capture target.
  virtual void apply_display_pick_string(std::string_view pick, uint64_t request_tag) = 0;
  virtual std::string display_pick_string() = 0;  // "@auto" when automatic
  virtual uint64_t display_pick_generation() = 0;
  // The request tag of the pick now in force (0: none); the capture publishes it as the
  // capture target's tag, else the generation it read.
  virtual uint64_t display_pick_request_tag() { return 0; }
  virtual std::optional<std::string> pinned_display() = 0;
  virtual void pick_auto_except(std::string_view device_name) = 0;
  virtual void clear_auto_except_if(uint64_t generation, std::string_view device_name) = 0;
  virtual void apply_selected_output(const DisplayEntry& entry) = 0;
  virtual CaptureTarget current_capture_target() = 0;
  virtual void set_capture_target(std::optional<std::string> device_name, uint64_t tag) = 0;

  // Geometry of the selected output, and the cursor.
  virtual capture::Extent capture_extent() = 0;
  virtual void set_capture_extent(capture::Extent extent) = 0;
  virtual Origin selected_output_origin() = 0;
  virtual void set_selected_output_origin(Origin origin) = 0;
  virtual std::optional<CursorPosition> get_cursor_position() = 0;

  // Console state and notifications.
  virtual uint8_t console_display_state() = 0;  // kConsoleDisplay*
  virtual DisplayPresence query_display_presence() = 0;
  virtual uint8_t query_session_lock_state() = 0;  // kSession*
  virtual Result<std::unique_ptr<Notifier>> start_display_change_notifier(std::function<void()> on_change) = 0;
  virtual Result<std::unique_ptr<Notifier>> start_power_notifier(std::function<void()> on_suspend,
                                                                 std::function<void()> on_full_wake) = 0;

  // Input: the SendInput injector, created without arguments.
  virtual std::unique_ptr<session::InputInjector> create_sendinput_injector() = 0;

  // The virtual display driver and the two owners.
  virtual Result<std::unique_ptr<VddControlDevice>> open_vdd_control_device() = 0;
  // The topology swap state over the pre-swap record and the match list; none when this
  // build has no topology owner.
  virtual std::unique_ptr<TopologyHold> create_topology_hold(const std::filesystem::path& record_path,
                                                             std::string match_list) = 0;
  // The virtual display owner with its toggle off; none when this build has none.
  virtual std::unique_ptr<VddOwner> init_vdd_owner(const std::filesystem::path& state_dir) = 0;
};

// The display world of a build without display support (see the file comment). Its
// SendInput injector refuses every event with "input injection is not available in this
// build" and has no display wake.
std::shared_ptr<DisplayWorld> absent_display_world();

inline constexpr std::string_view kNoInputInjection = "input injection is not available in this build";

}  // namespace kv::displays
