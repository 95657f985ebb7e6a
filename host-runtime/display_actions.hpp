// The display actions: the viewer picks the display it watches, adds a virtual monitor of
// its own or removes one again (at once, or once capture has moved away), and the
// operator's virtual display toggle. Also the virtual display status publication and the
// process-wide slot of a removal that waits for the capture loop.
//
// Locks: the virtual display owner before the host status; the pending-removal slot and
// the owner are never held together; nothing else is held with either.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host-runtime/action_executor.hpp"
#include "host-runtime/host_status.hpp"
#include "host-windows/displays.hpp"

namespace kv::runtime {

inline constexpr std::string_view kRemovalRefusedText =
    "The virtual display could not be removed. It may still be in use. Try again.";
inline constexpr std::string_view kViewerAddedNotice = "A viewer added a virtual monitor for this session.";
inline constexpr std::string_view kViewerRemovedNotice = "A viewer removed a virtual monitor from this session.";
inline constexpr std::string_view kHeadlessNotice =
    "No display was detected, so a virtual monitor was added for this session.";
inline constexpr std::string_view kSessionEndRemovedNotice = "The virtual monitor was removed when the session ended.";
inline constexpr std::chrono::seconds kRemovalWait{5};
// A viewer may ask for virtual monitors as often as it likes; one request is carried out in
// this long at most, and one that comes sooner is answered as a monitor that could not be
// added.
inline constexpr std::chrono::seconds kViewerMonitorRequestEvery{2};
// Forgets when a viewer's request was last carried out, as a host that has just started.
void forget_viewer_monitor_requests();

// A viewer-added monitor's removal waiting until capture has left it.
struct PendingMonitorRemoval {
  std::string client_device_id;
  std::string monitor;
  std::optional<std::string> fallback;  // the display pinned in its place; none: automatic
  displays::Instant deadline{};
  uint64_t pick_generation = 0;
  uint32_t slot = 0;
  bool automatic = false;
  bool readvertise = false;  // removes nothing: re-advertises once the pick is applied
  friend bool operator==(const PendingMonitorRemoval&, const PendingMonitorRemoval&) = default;
};

// Exclusive access to the process-wide slot (at most one record).
struct PendingRemovalSlot {
  std::unique_lock<std::mutex> lock;
  std::optional<PendingMonitorRemoval>& record;
};
PendingRemovalSlot lock_pending_removal();

enum class RemovalVerdict : uint8_t { RemoveNow, MoveFirst, Refuse };
struct RemovalDecision {
  RemovalVerdict verdict = RemovalVerdict::Refuse;
  uint32_t fallback_index = 0;  // MoveFirst
  friend bool operator==(const RemovalDecision&, const RemovalDecision&) = default;
};

// 0 wait, 1 ready, 2 expired.
uint8_t pending_removal_readiness(const PendingMonitorRemoval& record, displays::Instant now, uint64_t pick_generation,
                                  const displays::CaptureTarget& target);

// The owner's plug state and slots into the host status `virtual_display` and into the list
// the virtual display notice carries; a notice replaces the status detail, none keeps it.
// Without an owner nothing changes.
void publish_virtual_display_status(std::optional<std::string_view> notice);

// The live, established session's client device id.
std::optional<std::string> active_client_id(const session::SessionDriver& driver);

// Advertises the display list (without `removed`, compared ignoring ASCII case) as the
// display topology: stored for replay and sent to a live session. With `apply`, the
// advertised display's origin and extent go into the process-wide cells and both keyframe
// flags are raised.
void readvertise_display_topology(bool apply, std::optional<std::string_view> removed, ActionContext& context);

// When a session is live: lifts the record's automatic exclusion, and when that changed the
// pick back to plain automatic stores a re-advertise record for the slot (true).
bool restore_automatic_pick(uint32_t slot, const PendingMonitorRemoval& record, ActionContext& context);

// Unplugs a viewer-added monitor and tells the viewer: the topology without it, the status
// notice and the bare virtual display notice; on failure the pick is restored (for a given
// record), the topology re-advertised and the viewer gets the refusal text.
void remove_viewer_virtual_display(uint32_t slot, const std::optional<std::string>& monitor, bool apply,
                                   const std::optional<PendingMonitorRemoval>& record, ActionContext& context);

// The operator's toggle; the result is also what the run loop stores as `virtual_display`.
VirtualDisplayStatus toggle_virtual_display();

// ---- arms ----
void apply_select_display(session::SessionAction& action, ActionContext& context);
void apply_add_viewer_virtual_monitor(session::SessionAction& action, ActionContext& context);
void apply_remove_virtual_display(session::SessionAction& action, ActionContext& context);

}  // namespace kv::runtime
