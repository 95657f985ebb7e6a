// The run loop's helpers around the virtual monitor and the display topology: the probe of
// the virtual display driver's control device, the removal of a viewer's virtual monitor
// that waits until capture has left it, giving the physical screens back (the held
// topology, an expired handover, before the operator switches the virtual monitor off),
// the operator's local-screen takeover, and the display topology advertised at start-up.
// The display actions (host-runtime/display_actions.hpp) hold the pending-removal slot and
// the unplug, re-advertise and status steps these build on.
//
// Locks: the pending-removal slot is released before any other lock is taken; the topology
// hold and the virtual display owner are never held together here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host-runtime/action_executor.hpp"
#include "host-runtime/host_status.hpp"
#include "host-windows/displays.hpp"

namespace kv::runtime {

inline constexpr std::string_view kTakeoverWithoutHost =
    "The host is not running, so there is no session to blank the screen for.";

// The swap and restore outcomes as the log shows them: "Detached { extent: 1920x1080,
// was_extended: true }", "Declined(UserPresent)", "Failed(\"...\")"; "NotHeld",
// "Restored", "RestoredAfterFallback(\"...\")", "Failed(\"...\")".
std::string swap_outcome_debug(const displays::SwapOutcome& outcome);
std::string restore_outcome_debug(const displays::RestoreOutcome& outcome);

// Whether the virtual display driver's control device can be opened (it is closed again).
bool vdd_control_present(displays::DisplayWorld& world);

// The pre-swap record: the state directory's "topology-preswap", else ".\topology-preswap".
std::string preswap_record_path();

// Once per run-loop turn: a pending removal whose capture has moved is carried out, one
// still waiting goes back into the slot, and one past its deadline, whose pick changed or
// whose session is view-only is given up (the viewer hears that it could not be removed).
// A removal of a session that is no longer live only lifts its automatic exclusion.
void process_pending_monitor_removal(ActionContext& context);

// Logs how the desktop was given back; true when it is back (or nothing was held).
bool log_topology_restore_outcome(const displays::RestoreOutcome& outcome);
// Gives back a held topology (true without a topology owner).
bool restore_held_display_topology();
// The 500 ms topology timer: restores the desktop when a handover grace ran out without a
// replacing session; true when that gave the desktop back. Otherwise, while a pre-swap
// record is left and nothing is held, it reconciles again every 10 s.
bool tick_topology_handover(displays::Instant now);

// The operator's request to blank the local screen; the reply for the host status.
DesktopTakeover take_over_local_screen(uint64_t unix_now);

// Before the operator's toggle switches the virtual monitor off: a virtual-only swap in
// force gives the physical screens back first (ending a pending handover when a session
// is live).
void give_back_screens_before_toggle_off(bool session_live);

// The display topology message viewers are given: the one-display form named after the
// host below two capturable outputs, else the full list with the selected output.
std::vector<uint8_t> advertise_display_topology(displays::DisplayWorld& world, uint32_t capture_width,
                                                uint32_t capture_height, std::string_view host_name);

}  // namespace kv::runtime
