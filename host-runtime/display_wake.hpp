// Display wake when a viewer connects: the console's screen may be asleep when a session
// is established. Once at establishment and once more at the 3 s recheck the host tries to
// make something visible: a pointer nudge wakes the physical screen, or, with the
// operator's virtual monitor switched on, the physical screens go off the desktop, the
// console is woken, capture moves to the virtual monitor and the viewer gets the new
// display topology. A process-wide gate decides which and allows two counted attempts a
// session, at least 2 s apart.
//
//   display_wake_connected(true, now);          // the session start arms the gate
//   wake_display_on_connect(false, injector, context);
//   if (display_wake_recheck_due(*lock_display_wake_gate(), now))   // the 1 s timer
//     wake_display_on_connect(true, accounting_injector, context);
//
// Locks: the gate's own mutex is held only around a decision or a due check; the virtual
// display owner and the topology hold are each taken alone and released before the next.
// Nothing is held while the outcome is logged, the console is nudged or a frame is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host-core/session/input_injector.hpp"
#include "host-runtime/action_executor.hpp"
#include "host-windows/displays.hpp"

namespace kv::runtime {

inline constexpr uint8_t kMaxDisplayWakeAttempts = 2;
inline constexpr std::chrono::seconds kDisplayWakeSpacing{2};
inline constexpr std::chrono::seconds kDisplayWakeRecheckAfter{3};

// The display wake state of the helper process.
struct DisplayWakeGate {
  std::optional<displays::Instant> session_start;  // none: no session is known
  std::optional<displays::Instant> last_attempt;   // kept across sessions
  bool recheck_done = false;
  bool virtual_wake_done = false;
  uint8_t attempts = 0;  // saturates at 255
};

// Exclusive access to the process-wide gate.
struct DisplayWakeGateGuard {
  std::unique_lock<std::mutex> lock;
  DisplayWakeGate& gate;
  DisplayWakeGate* operator->() const { return &gate; }
  DisplayWakeGate& operator*() const { return gate; }
};
DisplayWakeGateGuard lock_display_wake_gate();

enum class DisplayWakeVerdict : uint8_t {
  SkippedNoSession = 0,
  SkippedCapReached = 1,
  SkippedRateLimited = 2,
  Go = 3,
};
enum class DisplayWakePlan : uint8_t {
  LeaveAlone = 0,
  WakePhysical = 1,
  UseVirtual = 2,
  WakeVirtual = 3,
  VirtualUnavailable = 4,
};

struct DisplayWakeDecision {
  uint8_t recheck = 0;  // 1 for the recheck trigger
  uint8_t power = displays::kConsoleDisplayUnknown;
  DisplayWakeVerdict verdict = DisplayWakeVerdict::SkippedNoSession;
  DisplayWakePlan plan = DisplayWakePlan::LeaveAlone;
  friend bool operator==(const DisplayWakeDecision&, const DisplayWakeDecision&) = default;
};
static_assert(sizeof(DisplayWakeDecision) == 4);

// "skipped: no session", "skipped: per-session wake cap reached", "skipped: rate-limited";
// empty for Go.
std::string_view display_wake_skip_text(DisplayWakeVerdict verdict);
// "leave-alone", "wake-physical", "use-virtual", "wake-virtual", "virtual-unavailable".
std::string_view display_wake_plan_name(DisplayWakePlan plan);
// "unknown", "off", "on", "dimmed"; a value above 3 reads as "unknown".
std::string_view console_power_name(uint8_t power);

// The limiter: the cap first, then the spacing; a go counts the attempt.
DisplayWakeVerdict count_display_wake_attempt(DisplayWakeGate& gate, displays::Instant now);
// What to do for this trigger, power state and virtual monitor state. Call it under the
// gate's lock; it marks the recheck done and counts the attempts it lets through.
DisplayWakeDecision decide_display_wake_attempt(DisplayWakeGate& gate, displays::Instant now, bool recheck,
                                                uint8_t power, bool virtual_on, bool virtual_plugged);
// True from 3 whole seconds after the session start until the recheck has run.
bool display_wake_recheck_due(const DisplayWakeGate& gate, displays::Instant now);

// The session start arms the gate (start now, flags clear, no attempts); the session end
// forgets the start. The last attempt is kept either way.
void display_wake_connected(bool connected, displays::Instant now);

// Decides, carries out and logs one wake ("[KL-HOST] display wake on connect method=...
// result=..."). The injector is used only for its wake_jiggle; the context gives the
// session driver, the routes, the display world and the clock. Never fails.
void wake_display_on_connect(bool recheck, session::InputInjector& injector, ActionContext& context);

}  // namespace kv::runtime
