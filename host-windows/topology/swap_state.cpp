/*
 * Moves the Windows desktop onto the virtual monitor by taking the physical screens' paths out of
 * the display configuration, and later puts them back. A swap queries the configuration, plans on
 * it, writes the pre-swap record, validates, applies, and only then fills saved_ and sets held_. A
 * restore consumes saved_, compares the live paths with it and deletes the record only once a
 * physical screen is active again. A handover leaves the swap held with a deadline, which either a
 * new swap request clears or expiry turns into a restore. After each change the capture extent is
 * measured again.
 */
#include "host-windows/topology/swap_state.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "core/storage/settings.hpp"
#include "host-windows/display_pick.hpp"
#include "host-windows/output_select.hpp"
#include "host-windows/topology/console_lock.hpp"
#include "host-windows/topology/preswap_record.hpp"
#include "platform/base/log.hpp"

namespace kv::topology {

namespace {

using displays::DisplayPresence;
using displays::RestoreOutcome;
using displays::SwapOutcome;
using displays::SwapRefusal;

constexpr std::string_view kSwapStateTarget = kTopologyLogTarget;

SwapOutcome refused(SwapRefusal refusal) {
  SwapOutcome o;
  o.kind = SwapOutcome::Kind::Declined;
  o.refusal = refusal;
  return o;
}

SwapOutcome failed(std::string text) {
  SwapOutcome o;
  o.kind = SwapOutcome::Kind::Failed;
  o.error = std::move(text);
  return o;
}

// A missing extent becomes a default Extent, which blank_screen_reply_for tests with empty() to
// leave the size out of its message.
SwapOutcome swapped(std::optional<capture::Extent> extent, bool was_extended) {
  SwapOutcome o;
  o.kind = SwapOutcome::Kind::Detached;
  o.extent = extent.value_or(capture::Extent{});
  o.was_extended = was_extended;
  return o;
}

std::string extent_text(const std::optional<capture::Extent>& extent) {
  if (!extent) return "None";
  return "Some((" + std::to_string(extent->width) + ", " + std::to_string(extent->height) + "))";
}

// Maps presence to the reason for refusing, with nullopt meaning go ahead. Only Absent passes: an
// Unknown answer refuses just as a present user does, so a probe that cannot tell never darkens a
// screen.
std::optional<SwapRefusal> refusal_of(DisplayPresence presence) {
  switch (presence) {
    case DisplayPresence::Present: return SwapRefusal::UserPresent;
    case DisplayPresence::Unknown: return SwapRefusal::PresenceUnknown;
    case DisplayPresence::Absent: break;
  }
  return std::nullopt;
}

// The active paths other than the virtual one, in order.
std::vector<size_t> physical_paths(const std::vector<DisplayPath>& paths, size_t virtual_index) {
  std::vector<size_t> out;
  for (size_t i = 0; i < paths.size(); ++i)
    if (paths[i].active && i != virtual_index) out.push_back(i);
  return out;
}

using PathKey = std::tuple<uint32_t, uint32_t, std::optional<SourceMode>>;

// Builds an order-independent fingerprint of the active paths. Sorting looks at target and source
// only, while the equality test in same_active_paths also covers the source mode. Paths
// (5,0),(3,1) and (3,1),(5,0) thus both sort to (3,1),(5,0) and match if their modes agree,
// whereas a screen that came back at another position or size does not.
std::vector<PathKey> active_keys(const std::vector<DisplayPath>& paths) {
  std::vector<PathKey> keys;
  for (const auto& p : paths)
    if (p.active) keys.emplace_back(p.target_id, p.source_id, p.source_mode);
  std::stable_sort(keys.begin(), keys.end(), [](const PathKey& a, const PathKey& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  return keys;
}

}  // namespace

TopologyProbes machine_probes(std::string match_list) {
  TopologyProbes probes;
  probes.stable_desktop_enabled = [] { return storage::stable_desktop_enabled(); };
  // The closure owns its copy of the match list, so the probes stay valid after the caller's
  // string is gone.
  probes.probe_presence = [list = std::move(match_list)] { return probe_display_presence(list); };
  probes.lock_presence = [] { return presence_with_lock_state(); };
  probes.console_off = [] { return console_display_off(); };
  return probes;
}

// Plans the swap that drops the physical paths straight away, without going through clone mode.
// The order of the checks decides which refusal is reported when several apply. The indexes in the
// plan refer to this paths list and mean nothing against a later query.
PlanResult plan_virtual_only(const std::vector<DisplayPath>& paths, std::string_view match_list) {
  if (displays::vdd_match_list_is_empty(match_list)) return SwapRefusal::Disabled;
  const auto v = find_virtual_path(paths, match_list);
  if (!v) return SwapRefusal::NoVirtualDisplay;
  SwapPlan plan{physical_paths(paths, *v), *v};
  if (plan.physical.empty()) return SwapRefusal::NoPhysicalDisplay;
  const DisplayPath* primary = nullptr;
  // The primary is the first active path whose source sits at (0, 0). It may be the virtual path
  // itself, in which case the size comparison below holds trivially.
  for (const auto& p : paths)
    if (p.active && p.source_mode && p.source_mode->x == 0 && p.source_mode->y == 0) {
      primary = &p;
      break;
    }
  const auto& vmode = paths[*v].source_mode;
  // The virtual monitor must already have the primary's size, so the desktop keeps its extent when
  // the other screens go. A 1920x1080 primary with a 2560x1440 virtual monitor gives
  // ExtentMismatch, as does a missing primary or a virtual path without a source mode.
  if (!primary || !vmode || vmode->width != primary->source_mode->width ||
      vmode->height != primary->source_mode->height)
    return SwapRefusal::ExtentMismatch;
  return plan;
}

// Plans the blank-screen detach, which needs clone mode: each physical path must show the same
// source as the virtual one. If the virtual path uses source 0 and one screen uses source 1, the
// answer is NotCloned, which detach_physical_displays may still cure by normalizing.
PlanResult plan_detach(const std::vector<DisplayPath>& paths, std::string_view match_list) {
  if (displays::vdd_match_list_is_empty(match_list)) return SwapRefusal::Disabled;
  const auto v = find_virtual_path(paths, match_list);
  if (!v) return SwapRefusal::NoVirtualDisplay;
  SwapPlan plan{physical_paths(paths, *v), *v};
  if (plan.physical.empty()) return SwapRefusal::NoPhysicalDisplay;
  for (size_t i : plan.physical)
    if (paths[i].source_id != paths[*v].source_id) return SwapRefusal::NotCloned;
  return plan;
}

bool same_active_paths(const std::vector<DisplayPath>& a, const std::vector<DisplayPath>& b) {
  return active_keys(a) == active_keys(b);
}

std::optional<capture::Extent> refresh_capture_extent() {
  if (auto snapshot = query_display_config()) {
    for (const auto& p : snapshot->display_paths) {
      if (!p.active || !p.source_mode || p.source_mode->x != 0 || p.source_mode->y != 0) continue;
      // A zero-sized primary leaves the loop and falls through to emptying the cell, so an
      // unusable size is never stored.
      if (p.source_mode->width == 0 || p.source_mode->height == 0) break;
      const capture::Extent extent{p.source_mode->width, p.source_mode->height};
      displays::store_capture_extent(extent);
      return extent;
    }
  }
  displays::store_capture_extent(capture::Extent{});  // the next reader measures again
  return std::nullopt;
}

// Turns an outcome into the text for the user and a flag saying whether the screen is dark.
// AlreadyHeld is a refusal internally but replies true, because the requested state already
// exists. Refusals without wording of their own fall to the last line, which quotes the refusal's
// name.
displays::BlankScreenReply blank_screen_reply_for(const SwapOutcome& outcome) {
  switch (outcome.kind) {
    case SwapOutcome::Kind::Detached:
      if (!outcome.extent.empty())
        return {"This screen is now dark for the rest of the session (" + std::to_string(outcome.extent.width) + "x" +
                    std::to_string(outcome.extent.height) + " streaming).",
                true};
      return {"This screen is now dark for the rest of the session.", true};
    case SwapOutcome::Kind::Failed: return {"Could not turn this screen off \u2014 it stays on: " + outcome.error, false};
    case SwapOutcome::Kind::Declined: break;
  }
  switch (outcome.refusal) {
    case SwapRefusal::Disabled:
      return {"Virtual-display matching is switched off on this host, so there is nothing to move the desktop onto.",
              false};
    case SwapRefusal::AlreadyHeld: return {"This screen is already dark for this session.", true};
    case SwapRefusal::NoVirtualDisplay:
      return {"No virtual display driver found \u2014 this screen stays on. A virtual display is what the desktop moves "
              "onto while the physical one is detached.",
              false};
    case SwapRefusal::NoPhysicalDisplay: return {"There is no physical screen attached to turn off.", false};
    case SwapRefusal::NotCloned:
      return {"The displays are in extend mode and could not be normalized \u2014 this screen stays on. Detaching from "
              "extend moves the desktop origin and rearranges your icons.",
              false};
    default: break;
  }
  return {"This screen stays on (" + std::string(displays::swap_refusal_name(outcome.refusal)) + ").", false};
}

// AlreadyHeld and NoPhysicalDisplay read as plain statements here, since in both cases no physical
// screen is left for this call to detach.
std::string detach_result_text_for(const SwapOutcome& outcome) {
  switch (outcome.kind) {
    case SwapOutcome::Kind::Detached: return "physical screens detached";
    case SwapOutcome::Kind::Failed: return "detaching the physical screens failed: " + outcome.error;
    case SwapOutcome::Kind::Declined: break;
  }
  if (outcome.refusal == SwapRefusal::AlreadyHeld) return "physical screens already detached";
  if (outcome.refusal == SwapRefusal::NoPhysicalDisplay) return "the virtual monitor is the only display";
  return "the physical screens could not be taken off the desktop (" +
         std::string(displays::swap_refusal_name(outcome.refusal)) + ")";
}

// The clock is kept by reference and must outlive this object; the strings and probes are owned.
TopologySwapState::TopologySwapState(std::string record_path, std::string match_list, TopologyProbes probes,
                                     Clock& clock)
    : record_path_(std::move(record_path)), match_list_(std::move(match_list)), probes_(std::move(probes)),
      clock_(clock) {}

// Swaps directly to the virtual monitor, without consulting the presence probes or the
// stable-desktop setting. held_ changes only after a successful apply, so an early return leaves
// the previous state in place.
SwapOutcome TopologySwapState::make_virtual_only_topology() {
  if (held_) {
    // A request while the swap is held takes it over: dropping the deadline keeps
    // expire_topology_handover from restoring the screens under the new session.
    handover_deadline_.reset();
    return refused(SwapRefusal::AlreadyHeld);
  }
  if (displays::vdd_match_list_is_empty(match_list_)) return refused(SwapRefusal::Disabled);
  auto snapshot = query_display_config();
  if (!snapshot) return failed("query: " + snapshot.error().one_line());
  const PlanResult planned = plan_virtual_only(snapshot->display_paths, match_list_);
  if (const auto* refusal = std::get_if<SwapRefusal>(&planned)) return refused(*refusal);
  const SwapPlan& plan = std::get<SwapPlan>(planned);
  const bool was_extended = extended_by_adapter(snapshot->display_paths);
  // The record goes to disk before the displays are touched. If the process dies after the apply,
  // the next start finds it and can bring the screens back; if it cannot be written, the swap does
  // not begin.
  if (auto written = write_preswap_record(record_path_, was_extended); !written) {
    const auto code = written.error().os_code();
    return failed("persisting the pre-swap record: " +
                  (code ? system_error_text(*code) : written.error().one_line()));
  }
  const PathsAndModes config = build_virtual_only_config(*snapshot, plan.physical, plan.virtual_index);
  // Validation changes nothing on the desktop, so a rejection only has to remove the record. A
  // failed apply below also measures the extent again, because the configuration may no longer be
  // what was cached.
  if (auto valid = set_display_config_checked(config.first, config.second, win::SDC_VALIDATE); !valid) {
    remove_preswap_record(record_path_);
    return failed("SDC_VALIDATE rejected the virtual-only topology: " + valid.error().one_line());
  }
  if (auto applied = set_display_config_checked(config.first, config.second, win::SDC_APPLY); !applied) {
    remove_preswap_record(record_path_);
    refresh_capture_extent();
    return failed("virtual-only apply: " + applied.error().one_line());
  }
  // The snapshot is moved out only now, after the plan and the new configuration have been built
  // from it. re_extend is false because the saved paths are the layout from before the swap, so
  // reapplying them needs no extend step afterwards.
  saved_ = SavedTopology{std::move(snapshot->paths), std::move(snapshot->modes), std::move(snapshot->display_paths),
                         false};
  held_ = true;
  virtual_only_ = true;
  const auto extent = refresh_capture_extent();
  KV_INFO(kSwapStateTarget, "[KL-HOST-TOPOLOGY] virtual monitor is now the only display \u2014 physical screens detached",
          log::display("extent", extent_text(extent)), log::field("detached_paths", plan.physical.size()));
  return swapped(extent, was_extended);
}

// Detaches from clone mode, normalizing an extended desktop first. An explicit request skips the
// setting and presence checks but not the display checks. From the moment the record is written,
// each failure must undo the clone step and remove the record, which undo_failed_detach does once
// the clone preset has succeeded.
SwapOutcome TopologySwapState::detach_physical_displays() {
  if (held_) {
    handover_deadline_.reset();
    return refused(SwapRefusal::AlreadyHeld);
  }
  const bool stable = probes_.stable_desktop_enabled();
  if (!explicit_request_) {
    if (!stable) return refused(SwapRefusal::NotEnabled);
    if (auto refusal = refusal_of(probes_.probe_presence())) return refused(*refusal);
  }
  if (displays::vdd_match_list_is_empty(match_list_)) return refused(SwapRefusal::Disabled);
  auto before = query_display_config();
  if (!before) return failed("query: " + before.error().one_line());
  const PlanResult first = plan_detach(before->display_paths, match_list_);
  // NotCloned is let through at this point because the clone preset may resolve it. The other
  // refusals end the call before a record is written or a screen changes.
  if (const auto* refusal = std::get_if<SwapRefusal>(&first); refusal && *refusal != SwapRefusal::NotCloned)
    return refused(*refusal);
  const bool extended = extended_by_source(before->display_paths);
  if (auto written = write_preswap_record(record_path_, extended); !written) {
    const auto code = written.error().os_code();
    return failed("persisting the pre-swap record: " +
                  (code ? system_error_text(*code) : written.error().one_line()));
  }
  // Detaching straight from extend would move the desktop origin and rearrange icons, so the
  // screens are cloned first. When the preset fails there is no clone step to reverse, and
  // removing the record is enough.
  if (extended) {
    if (auto cloned = apply_topology_preset(TopologyPreset::Clone); !cloned) {
      remove_preswap_record(record_path_);
      return failed("normalize to clone: " + cloned.error().one_line());
    }
  }
  // The preset may have changed paths and modes, so the first plan's indexes are stale. Planning
  // again on a fresh query also confirms that the displays really are cloned; this time NotCloned
  // is final.
  auto now = query_display_config();
  if (!now) {
    undo_failed_detach(extended);
    return failed("re-query after normalize: " + now.error().one_line());
  }
  const PlanResult second = plan_detach(now->display_paths, match_list_);
  if (const auto* refusal = std::get_if<SwapRefusal>(&second)) {
    undo_failed_detach(extended);
    return refused(*refusal);
  }
  const SwapPlan& plan = std::get<SwapPlan>(second);
  const PathsAndModes config = build_detach_config(*now, plan.physical);
  if (auto valid = set_display_config_checked(config.first, config.second, win::SDC_VALIDATE); !valid) {
    undo_failed_detach(extended);
    return failed("SDC_VALIDATE rejected the detach: " + valid.error().one_line());
  }
  if (auto applied = set_display_config_checked(config.first, config.second, win::SDC_APPLY); !applied) {
    undo_failed_detach(extended);
    return failed("detach apply: " + applied.error().one_line());
  }
  // The two halves come from different moments: paths and modes are the cloned configuration to
  // reapply, while display_paths is the layout from before normalizing. For an extended desktop
  // the restore applies the clone, then extends, and compares the result with that earlier layout.
  saved_ = SavedTopology{std::move(now->paths), std::move(now->modes), std::move(before->display_paths), extended};
  held_ = true;
  virtual_only_ = false;
  const auto extent = refresh_capture_extent();
  KV_INFO(kSwapStateTarget, "[KL-HOST-TOPOLOGY] physical display(s) detached \u2014 desktop is now virtual-only",
          log::display("extent", extent_text(extent)), log::field("was_extended", extended),
          log::field("detached_paths", plan.physical.size()));
  return swapped(extent, extended);
}

// Rolls a detach back before held_ was set. The argument says whether the clone preset was
// applied; only then is Extend put back. Its result is ignored, as the caller already has an error
// or refusal to report.
void TopologySwapState::undo_failed_detach(bool normalised) {
  if (normalised) (void)apply_topology_preset(TopologyPreset::Extend);
  remove_preswap_record(record_path_);
  refresh_capture_extent();
}

// Gives the physical screens back and reports how well it went. Whatever the outcome, a held swap
// counts as released afterwards. If no physical screen returns, the record stays, and with held_
// false retry_reconciliation can pick it up later.
RestoreOutcome TopologySwapState::restore_topology() {
  explicit_request_ = false;
  handover_deadline_.reset();
  if (!held_) return RestoreOutcome{RestoreOutcome::Kind::NotHeld, {}};
  if (virtual_only_) {
    virtual_only_ = false;
    // After a virtual-only swap the console display is switched off first, so the returning panel
    // does not light up. The settle time of 1.5 seconds passes before the paths change. A failure
    // here is only logged, since getting the screens back matters more.
    if (auto off = probes_.console_off()) {
      KV_INFO(kSwapStateTarget, "[KL-HOST-TOPOLOGY] console display turned off before giving the physical screens back");
    } else {
      KV_WARN(kSwapStateTarget,
              "[KL-HOST-TOPOLOGY] could not turn the console display off before the restore \u2014 the physical "
              "screen may light",
              log::field("error", off.error().one_line()));
    }
    clock_.sleep_for(kRestoreSettle);
  }
  held_ = false;
  std::optional<SavedTopology> saved = std::exchange(saved_, std::nullopt);
  if (!saved) {
    (void)apply_topology_preset(TopologyPreset::DatabaseCurrent);
    refresh_capture_extent();
    return RestoreOutcome{RestoreOutcome::Kind::RestoredAfterFallback,
                          "held with no saved config \u2014 fell back to the display database"};
  }
  // Keeps the earliest problem as the reported detail; later steps still run, because each may
  // succeed on its own.
  std::optional<std::string> first_error;
  if (auto applied = set_display_config_checked(saved->paths, saved->modes, win::SDC_APPLY); !applied)
    first_error = "clone re-apply: " + applied.error().one_line();
  if (saved->re_extend) {
    if (auto extended = apply_topology_preset(TopologyPreset::Extend); !extended && !first_error)
      first_error = "extend restore: " + extended.error().one_line();
  }
  auto live = query_display_config();
  // A successful call does not prove the layout returned, so the live paths are compared with the
  // saved ones. On a mismatch or an unreadable configuration, Windows is asked for the layout in
  // its display database.
  if (!live || !same_active_paths(saved->display_paths, live->display_paths)) {
    if (!first_error) first_error = "restore did not land on the saved topology";
    if (auto db = apply_topology_preset(TopologyPreset::DatabaseCurrent); !db)
      KV_WARN(kSwapStateTarget, "[KL-HOST-TOPOLOGY] database-current fallback failed", log::field("error", db.error().one_line()));
  }
  refresh_capture_extent();
  // Queried again because the fallback may have changed the layout since the last query. One
  // active physical screen decides whether the record can go; an exact match is not required.
  auto after = query_display_config();
  const bool back = after && physical_display_active(after->display_paths, match_list_);
  if (back) remove_preswap_record(record_path_);
  if (back && !first_error) return RestoreOutcome{RestoreOutcome::Kind::Restored, {}};
  if (back) {
    KV_WARN(kSwapStateTarget, "[KL-HOST-TOPOLOGY] restore needed a fallback", log::field("detail", *first_error));
    return RestoreOutcome{RestoreOutcome::Kind::RestoredAfterFallback, *first_error};
  }
  const std::string detail = first_error.value_or("physical display did not come back");
  KV_ERROR(kSwapStateTarget, "[KL-HOST-TOPOLOGY] RESTORE FAILED \u2014 pre-swap record left for the next START",
           log::field("detail", detail), log::field("record", record_path_));
  return RestoreOutcome{RestoreOutcome::Kind::Failed, detail};
}

// Clearing the flag first makes restore_topology skip the console-off step and its 1.5 second
// wait.
RestoreOutcome TopologySwapState::restore_topology_now() {
  virtual_only_ = false;
  return restore_topology();
}

// Decides whether a replacing session inherits the swap. A virtual-only swap is kept without
// asking the probes; a detach is kept only if the setting is on and lock_presence answers Absent.
// Keeping sets a deadline 10 seconds ahead, so a handover at 100 s may be restored from 110 s on.
// The explicit request belongs to the displaced session and is not inherited.
displays::HandoverOutcome TopologySwapState::hand_over_topology(displays::Instant now) {
  using H = displays::HandoverOutcome;
  explicit_request_ = false;
  if (!held_) {
    handover_deadline_.reset();
    return H{H::Kind::NothingHeld, {}};
  }
  if (virtual_only_) {
    handover_deadline_ = now + kHandoverGrace;
    KV_INFO(kSwapStateTarget,
            "[KL-HOST-TOPOLOGY] session displaced by a new one \u2014 keeping the virtual-monitor desktop across the "
            "handover");
    return H{H::Kind::Kept, {}};
  }
  const bool stable = probes_.stable_desktop_enabled();
  const DisplayPresence presence = probes_.lock_presence();
  std::optional<SwapRefusal> refusal = stable ? refusal_of(presence) : SwapRefusal::NotEnabled;
  if (!refusal) {
    handover_deadline_ = now + kHandoverGrace;
    KV_INFO(kSwapStateTarget, "[KL-HOST-TOPOLOGY] session displaced by a new one \u2014 keeping the desktop across the handover");
    return H{H::Kind::Kept, {}};
  }
  handover_deadline_.reset();
  KV_INFO(kSwapStateTarget, "[KL-HOST-TOPOLOGY] the replacing session may not keep the desktop \u2014 restoring now",
          log::display("refusal", displays::swap_refusal_name(*refusal)));
  return H{H::Kind::Restored, restore_topology()};
}

// Does nothing until the deadline is reached, so it can be polled. At exactly the deadline the
// restore runs, and clearing it first means it fires once per handover.
std::optional<RestoreOutcome> TopologySwapState::expire_topology_handover(displays::Instant now) {
  if (!handover_deadline_ || now < *handover_deadline_) return std::nullopt;
  handover_deadline_.reset();
  KV_WARN(kSwapStateTarget, "[KL-HOST-TOPOLOGY] no replacement session within the handover grace \u2014 restoring the desktop");
  return restore_topology();
}

}  // namespace kv::topology
