/*
 * Makes one attempt at showing a connecting viewer a lit display, and logs how it went.
 * wake_display_on_connect samples the console's power and the virtual monitor's state, lets
 * decide_display_wake_attempt choose a plan and a verdict under the gate's lock, and acts on them
 * once that lock is released. The gate is charged at decision time, so an attempt that later fails
 * to act still counts. Until display_wake_connected has stored a session start, no verdict can be
 * Go. The virtual monitor plan runs in use_virtual_monitor, which returns text for the log instead
 * of an error.
 */
#include "host-runtime/display_wake.hpp"

#include <array>
#include <vector>

#include "host-core/session/encrypted_frames.hpp"
#include "host-runtime/host_status.hpp"
#include "host-runtime/session_services.hpp"
#include "host-runtime/virtual_display_helpers.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "proto/control.hpp"

namespace kv::runtime {

namespace {

constexpr std::string_view kDisplayWakeTarget = kHostRuntimeTarget;

// Stops at 255, because wrapping to 0 would bring the count back under the cap and allow more
// attempts.
uint8_t saturating_inc(uint8_t v) { return v == UINT8_MAX ? v : static_cast<uint8_t>(v + 1); }

// The swap texts that mean the virtual monitor now shows alone.
bool swap_succeeded(std::string_view text) {
  // Compared whole against the text from detach_result_text, so a change of wording there would
  // turn a finished swap into a failure and leave the console asleep.
  return text == "physical screens detached" || text == "physical screens already detached" ||
         text == "the virtual monitor is the only display";
}

std::string plugged_name_debug(const std::optional<std::string>& name) {
  return name ? "Some(" + debug_quote(*name) + ")" : std::string("None");
}

// substr shortens its count to the text's length, so a text shorter than the prefix compares
// unequal and does not throw.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// What the virtual path reports back: the text for the log line, and whether that line is raised
// to a warning.
struct VirtualWake {
  std::string result;
  bool warn = false;
};

// Physical screens off the desktop, the console woken, capture on the virtual monitor and
// the viewer told the new topology.
VirtualWake use_virtual_monitor(session::InputInjector& injector, ActionContext& context) {
  displays::DisplayWorld& world = display_world(context.services);
  std::string swap_text;
  {
    // The block ends the hold before the virtual display owner is locked further down; widening it
    // would nest the two locks.
    auto hold = displays::lock_topology_hold();
    if (!hold) {
      swap_text = "the topology owner is not running";
    } else {
      const displays::SwapOutcome outcome = hold->make_virtual_only_topology();
      KV_INFO(kDisplayWakeTarget, "[KL-HOST-TOPOLOGY] virtual monitor: physical screens off the desktop",
              log::display("outcome", swap_outcome_debug(outcome)));
      swap_text = hold->detach_result_text(outcome);
    }
  }
  // The swap has to come first: waking the console with the physical screens still on the desktop
  // would light them. A failed swap therefore returns before the nudge and before capture is
  // touched.
  if (!swap_succeeded(swap_text)) {
    return {"failed: " + swap_text + " — the console was not woken, so the physical screens stay dark", true};
  }

  // A failed nudge does not stop the move to the virtual monitor; it is kept as text and turns the
  // final result into a warning.
  auto jiggled = injector.wake_jiggle();
  const std::string console =
      jiggled.ok() ? std::string("console woken") : "console wake failed: " + jiggled.error().error.one_line();

  // Kept outside the lock's block because the name is needed after release, both for the pick and
  // for the failure text. It stays empty when there is no owner.
  std::optional<std::string> plugged_name;
  {
    auto vdd = displays::lock_vdd_owner();
    if (vdd) plugged_name = vdd->plugged_monitor_name();
  }
  const displays::CaptureOutputs outputs = world.select_capture_output();
  const displays::MonitorNameTable names = world.resolve_monitor_names();
  const uint32_t adapter = outputs.selection ? outputs.selection->adapter_index : 0;
  const std::vector<displays::DisplayEntry> entries = world.label_displays(outputs.outputs, adapter, names);
  const std::string match_list = world.vdd_match_list_from_env();
  const auto [found, index] = world.pick_output_for_capture(
      entries, plugged_name ? std::optional<std::string_view>(*plugged_name) : std::nullopt, match_list, names);

  std::string capture;
  // The index is tested as well as the flag, since entries[index] below does no bounds check of
  // its own.
  if (!found || index >= entries.size()) {
    capture = "failed: the virtual monitor is not among the capturable outputs on adapter " + std::to_string(adapter) +
              " (plugged_name=" + plugged_name_debug(plugged_name) + ", targets=" + std::to_string(entries.size()) +
              ")";
  } else {
    const displays::DisplayEntry& entry = entries[index];
    const std::optional<std::string> pinned = world.pinned_display();
    // When the pinned display is already this output, nothing is applied and no topology message
    // is sent. Device names are compared without regard to ASCII case.
    if (pinned && ascii_iequals(*pinned, entry.device_name)) {
      capture = "already capturing " + entry.device_name;
    } else {
      world.apply_selected_output(entry);
      std::vector<proto::TopologyOutput> listed;
      for (auto& [label, flag] : world.list_output_names(entries)) listed.push_back({std::move(label), flag});
      // The last two arguments are the middle of the output: 1920x1080 gives 960 and 540.
      // Multiplying by 0.5 keeps the half of an odd size.
      std::vector<uint8_t> message = proto::encode_display_topology(entry.width, entry.height, listed, index,
                                                                    entry.width * 0.5, entry.height * 0.5);
      bool sent = false;
      // Without a driver the message is not sent but capture has still moved. This shows only as
      // display_info_sent=false and does not raise the warning.
      if (context.driver) sent = send_routed(context, session::route_display_info_to_session(*context.driver, std::move(message)));
      capture = "capturing " + entry.device_name + " (" + std::to_string(entry.width) + "x" +
                std::to_string(entry.height) + ") display_info_sent=" + (sent ? "true" : "false");
    }
  }
  // The warning is read back from how the two texts begin, so the failure texts built above must
  // keep their opening words.
  const bool warn = starts_with(capture, "failed") || starts_with(console, "console wake failed");
  return {capture + "; " + swap_text + "; " + console, warn};
}

}  // namespace

// Function statics give the process one mutex and one gate. The lock lasts as long as the returned
// guard, and the mutex is not recursive, so a thread that still holds a guard must not call this
// again.
DisplayWakeGateGuard lock_display_wake_gate() {
  static std::mutex mu;
  static DisplayWakeGate gate;
  return {std::unique_lock<std::mutex>(mu), gate};
}

std::string_view display_wake_skip_text(DisplayWakeVerdict verdict) {
  switch (verdict) {
    case DisplayWakeVerdict::SkippedNoSession: return "skipped: no session";
    case DisplayWakeVerdict::SkippedCapReached: return "skipped: per-session wake cap reached";
    case DisplayWakeVerdict::SkippedRateLimited: return "skipped: rate-limited";
    case DisplayWakeVerdict::Go: break;
  }
  return {};
}

std::string_view display_wake_plan_name(DisplayWakePlan plan) {
  static constexpr std::array<std::string_view, 5> kNames = {"leave-alone", "wake-physical", "use-virtual",
                                                             "wake-virtual", "virtual-unavailable"};
  // The names are in the order of the enum's numbers, so a new plan needs its name at the same
  // position. A number past the table reads as "leave-alone".
  const auto i = static_cast<size_t>(plan);
  return i < kNames.size() ? kNames[i] : kNames[0];
}

std::string_view console_power_name(uint8_t power) {
  switch (power) {
    case displays::kConsoleDisplayOff: return "off";
    case displays::kConsoleDisplayOn: return "on";
    case displays::kConsoleDisplayDimmed: return "dimmed";
    default: return "unknown";
  }
}

// A refused call leaves the gate unchanged, so asking again does not push the spacing back. With
// attempts at 0 s and 2 s allowed, one at 1.5 s is rate-limited and one at 5 s meets the cap. As
// the last attempt outlives its session, a quick reconnect can be rate-limited on its first try.
DisplayWakeVerdict count_display_wake_attempt(DisplayWakeGate& gate, displays::Instant now) {
  if (gate.attempts >= kMaxDisplayWakeAttempts) return DisplayWakeVerdict::SkippedCapReached;
  if (gate.last_attempt) {
    // A clock that went backwards counts as no time passed.
    const auto since = now > *gate.last_attempt ? now - *gate.last_attempt : displays::Instant::duration::zero();
    if (since < kDisplayWakeSpacing) return DisplayWakeVerdict::SkippedRateLimited;
  }
  gate.attempts = saturating_inc(gate.attempts);
  gate.last_attempt = now;
  return DisplayWakeVerdict::Go;
}

DisplayWakeDecision decide_display_wake_attempt(DisplayWakeGate& gate, displays::Instant now, bool recheck,
                                                uint8_t power, bool virtual_on, bool virtual_plugged) {
  const bool known = gate.session_start.has_value();
  // Marked before the outcome is known, so a recheck that is skipped or finds the display lit is
  // used up too. Without a session nothing is marked.
  if (recheck && known) gate.recheck_done = true;
  DisplayWakeDecision d;
  d.recheck = recheck ? 1 : 0;
  d.power = power;
  const DisplayWakeVerdict if_known = known ? DisplayWakeVerdict::Go : DisplayWakeVerdict::SkippedNoSession;
  // A value above the dimmed constant is handled as unknown for the choice, while d.power keeps
  // the raw number.
  const uint8_t state = power > displays::kConsoleDisplayDimmed ? displays::kConsoleDisplayUnknown : power;

  const bool lit = state == displays::kConsoleDisplayOn || state == displays::kConsoleDisplayDimmed;
  // An unknown state is left alone on the recheck or with the virtual monitor switched on. At
  // establishment with it switched off, unknown falls through to the physical wake.
  if (lit || (state == displays::kConsoleDisplayUnknown && (recheck || virtual_on))) {
    d.plan = DisplayWakePlan::LeaveAlone;
    d.verdict = if_known;
    return d;
  }
  if (state == displays::kConsoleDisplayOff && virtual_on) {
    if (!virtual_plugged) {
      d.plan = DisplayWakePlan::VirtualUnavailable;
      d.verdict = if_known;
    } else if (!known) {
      d.plan = DisplayWakePlan::UseVirtual;
      d.verdict = DisplayWakeVerdict::SkippedNoSession;
    } else if (!gate.virtual_wake_done) {
      // The first virtual attempt of a session is neither capped nor spaced.
      gate.virtual_wake_done = true;
      // Still counted, so one slot remains. If the console is off at 0 s this attempt goes, and a
      // recheck at 3 s that finds it still off becomes WakeVirtual: 3 s is past the spacing and
      // the count reaches 2.
      gate.attempts = saturating_inc(gate.attempts);
      gate.last_attempt = now;
      d.plan = DisplayWakePlan::UseVirtual;
      d.verdict = DisplayWakeVerdict::Go;
    } else {
      d.plan = DisplayWakePlan::WakeVirtual;
      d.verdict = count_display_wake_attempt(gate, now);
    }
    return d;
  }
  // What arrives here is a console that is off with the virtual monitor switched off, or an
  // unknown state at establishment.
  d.plan = DisplayWakePlan::WakePhysical;
  d.verdict = known ? count_display_wake_attempt(gate, now) : DisplayWakeVerdict::SkippedNoSession;
  return d;
}

bool display_wake_recheck_due(const DisplayWakeGate& gate, displays::Instant now) {
  if (!gate.session_start || gate.recheck_done) return false;
  if (now <= *gate.session_start) return false;
  // The cast drops the fraction: 2,999 ms counts as 2 s and is not due, 3,000 ms is.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *gate.session_start) >= kDisplayWakeRecheckAfter;
}

void display_wake_connected(bool connected, displays::Instant now) {
  auto gate = lock_display_wake_gate();
  if (!connected) {
    // Clearing the start is enough to stop wakes, since decisions then skip for want of a session;
    // the flags and the count are reset by the next connect.
    gate->session_start.reset();
    return;
  }
  gate->session_start = now;
  gate->recheck_done = false;
  gate->virtual_wake_done = false;
  gate->attempts = 0;
}

void wake_display_on_connect(bool recheck, session::InputInjector& injector, ActionContext& context) {
  displays::DisplayWorld& world = display_world(context.services);
  const uint8_t power = world.console_display_state();
  bool virtual_on = false;
  bool virtual_plugged = false;
  {
    auto vdd = displays::lock_vdd_owner();
    if (vdd) {
      virtual_on = vdd->toggle_on();
      virtual_plugged = vdd->monitor_plugged();
    }
  }
  DisplayWakeDecision d;
  {
    auto gate = lock_display_wake_gate();
    d = decide_display_wake_attempt(*gate, services_clock(context.services).mono_now(), recheck, power, virtual_on,
                                    virtual_plugged);
  }

  std::string method = "none";
  std::string result;
  log::Level level = log::Level::Info;
  // The method is set before the injector is called, so a failed nudge is still logged as an input
  // nudge, with its error as the result.
  auto nudge = [&](std::string_view sent_text) {
    method = "input-nudge";
    auto jiggled = injector.wake_jiggle();
    if (jiggled.ok()) {
      result = std::string(sent_text);
    } else {
      result = "failed: " + jiggled.error().error.one_line();
      level = log::Level::Warn;
    }
  };

  if (d.verdict != DisplayWakeVerdict::Go) {
    result = std::string(display_wake_skip_text(d.verdict));
    // A skipped recheck is logged at debug level, while a skip at establishment stays at info.
    if (recheck) level = log::Level::Debug;
  } else {
    switch (d.plan) {
      case DisplayWakePlan::LeaveAlone:
        result = "display already on";
        if (recheck) level = log::Level::Debug;
        break;
      case DisplayWakePlan::WakePhysical:
        nudge("sent");
        break;
      case DisplayWakePlan::WakeVirtual: {
        bool detached = false;
        {
          auto hold = displays::lock_topology_hold();
          // A nudge is allowed only when the owner exists, its hold is in force and the topology
          // is virtual-only; otherwise it would light the physical screens. The attempt was
          // counted at the decision, even if it is refused here.
          detached = hold && hold->held() && hold->virtual_only();
        }
        if (detached) {
          nudge("sent (physical screens detached)");
        } else {
          result = "skipped: the physical screens are not detached, so a wake would light them";
          level = log::Level::Warn;
        }
        break;
      }
      case DisplayWakePlan::VirtualUnavailable:
        result =
            "failed: the virtual monitor setting is on but no virtual monitor is plugged — the physical screen was "
            "left off";
        level = log::Level::Warn;
        break;
      case DisplayWakePlan::UseVirtual: {
        method = "virtual-monitor";
        VirtualWake wake = use_virtual_monitor(injector, context);
        result = std::move(wake.result);
        if (wake.warn) level = log::Level::Warn;
        break;
      }
    }
  }

  KV_LOG(level, kDisplayWakeTarget, "[KL-HOST] display wake on connect method=" + method + " result=" + result,
         log::field("trigger", recheck ? "recheck" : "established"), log::field("power", console_power_name(power)),
         log::field("virtual_on", virtual_on), log::field("virtual_plugged", virtual_plugged),
         log::field("plan", display_wake_plan_name(d.plan)));
}

}  // namespace kv::runtime
