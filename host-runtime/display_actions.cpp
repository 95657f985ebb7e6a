/*
 * Carries out a viewer's display requests against the display world and the virtual display owner,
 * then reports the outcome as a topology message, a notice and a status update. The select, add
 * and remove arms each build a fresh display list, so an index is a position in the entries of
 * that moment. Adding plugs a monitor, finds it by comparing the outputs before and after, and
 * pins it. Removing unplugs at once, or changes the pick first and leaves one pending record that
 * is later judged against the capture target. The owner is locked in short blocks, because
 * publishing the status locks it again.
 */
#include "host-runtime/display_actions.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "host-core/session/encrypted_frames.hpp"
#include "host-core/session/virtual_display_notice.hpp"
#include "host-runtime/pairing_actions.hpp"
#include "host-runtime/session_services.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "proto/control.hpp"

namespace kv::runtime {

namespace {

constexpr const char* kDisplayActionsTarget = kSessionActionsTarget;
using session::SessionAction;
namespace act = session::action;

// One enumeration kept together: `outputs` is what the system reported, `entries` the labelled
// displays a viewer can choose from. An output may have no entry, so an index into one list must
// not be used on the other.
struct DisplayList {
  displays::CaptureOutputs outputs;
  displays::MonitorNameTable names;
  std::vector<displays::DisplayEntry> entries;
  uint32_t adapter = 0;
};

DisplayList build_display_list(displays::DisplayWorld& world) {
  DisplayList list;
  list.outputs = world.select_capture_output();
  list.names = world.resolve_monitor_names();
  // With no selected output, adapter 0 stands in, so labelling still has an adapter to work with.
  list.adapter = list.outputs.selection ? list.outputs.selection->adapter_index : 0;
  list.entries = world.label_displays(list.outputs.outputs, list.adapter, list.names);
  return list;
}

// Pins entry i, stores its origin, and builds the topology message advertising it.
std::vector<uint8_t> advertise_entry(displays::DisplayWorld& world, const std::vector<displays::DisplayEntry>& entries,
                                     size_t i) {
  // Unchecked access: callers make sure that `i` is below `entries.size()`. The last two values of
  // the message are the middle of the display, so 1920 by 1080 gives 960 and 540.
  const displays::DisplayEntry& entry = entries[i];
  world.apply_selected_output(entry);
  std::vector<proto::TopologyOutput> outputs;
  for (auto& [label, primary] : world.list_output_names(entries)) outputs.push_back({label, primary});
  return proto::encode_display_topology(entry.width, entry.height, outputs, i, entry.width * 0.5, entry.height * 0.5);
}

// Without a session driver the message is dropped, so callers need no check of their own.
void route_topology(ActionContext& context, std::vector<uint8_t> message) {
  if (!context.driver) return;
  send_routed(context, session::route_display_info_to_session(*context.driver, std::move(message)));
}

// An empty `text` sends the bare notice, which is how success is reported; a refusal carries its
// sentence.
void send_notice(ActionContext& context, std::optional<std::string_view> text) {
  if (!context.driver) return;
  send_routed(context, session::seal_virtual_display_notice(*context.driver, text));
}

// The owner must be locked by the caller. The plug reason counts only while that monitor is still
// plugged, and it wins over viewer-added slots when both exist; with neither there is no reason to
// report.
std::optional<std::string> status_reason(displays::VddOwner& owner) {
  if (auto reason = owner.plug_reason(); reason && owner.monitor_plugged()) {
    return std::string(*reason == displays::VddPlugReason::Headless ? "headless" : "toggle");
  }
  if (!owner.plugged_slots().empty()) return std::string("viewer-added");
  return std::nullopt;
}

// The first name whose device matches, ignoring ASCII case. None means the device is not in the
// table, which differs from an entry with an empty name.
std::optional<std::string> monitor_name_of(const displays::MonitorNameTable& names, std::string_view device) {
  for (const auto& [d, m] : names) {
    if (ascii_iequals(d, device)) return m;
  }
  return std::nullopt;
}

// True when a token of the '|'-separated default list occurs anywhere in the name. Only the name
// is lowered, so the tokens must be lower case to match.
bool default_match_list_matches(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view list = displays::kDefaultVddMatchList;
  size_t start = 0;
  // For a list "ab|cd" the first pass tests "ab" and sets `start` to 3, the second finds no bar,
  // tests "cd" and ends. A trailing bar makes `start` equal the size, which `substr` accepts and
  // which yields an empty token.
  while (start <= list.size()) {
    const size_t bar = list.find('|', start);
    const std::string_view token = list.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    // Empty tokens are skipped because searching for an empty string succeeds in every name.
    if (!token.empty() && lower.find(token) != std::string::npos) return true;
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return false;
}

}  // namespace

// The returned value holds the mutex until it is destroyed or its `lock` is released, and `record`
// may be touched only that long. The mutex is not recursive: a second call on the same thread
// while the first result still holds it would deadlock.
PendingRemovalSlot lock_pending_removal() {
  static std::mutex mu;
  static std::optional<PendingMonitorRemoval> record;
  return {std::unique_lock<std::mutex>(mu), record};
}

uint8_t pending_removal_readiness(const PendingMonitorRemoval& record, displays::Instant now, uint64_t pick_generation,
                                  const displays::CaptureTarget& target) {
  // Expiry is tested first, so a record that has reached its deadline is not ready even if capture
  // has moved. A newer pick also ends it: a record of generation 7 expires once the current
  // generation is 8.
  if (now >= record.deadline || pick_generation != record.pick_generation) return 2;
  // The target must stem from the record's own pick: for generation 7, a target still tagged 6
  // says nothing about the move yet. A target without a device, or still on the monitor to be
  // removed, also means waiting.
  if (target.tag != record.pick_generation || !target.device_name || ascii_iequals(*target.device_name, record.monitor)) {
    return 0;
  }
  // With a pinned fallback, leaving the monitor is not enough; capture must have arrived on that
  // very display.
  if (record.fallback && !ascii_iequals(*target.device_name, *record.fallback)) return 0;
  return 1;
}

// Takes the owner lock itself, so the caller must not hold it, and keeps it while taking the host
// status lock. That order must stay the same everywhere to rule out a deadlock.
void publish_virtual_display_status(std::optional<std::string_view> notice) {
  auto vdd = displays::lock_vdd_owner();
  if (!vdd) return;
  const bool on = vdd->toggle_on();
  const bool plugged = vdd->monitor_plugged() || !vdd->plugged_slots().empty();
  std::optional<std::string> reason = status_reason(*vdd.get());
  std::vector<uint32_t> slots = vdd->plugged_slots();
  session::set_plugged_virtual_monitor_slots(slots);
  auto status = lock_host_status();
  // Starts from the stored status so that its detail survives when no notice is given.
  VirtualDisplayStatus next = status->virtual_display.value_or(VirtualDisplayStatus{});
  next.on = on;
  next.plugged = plugged;
  next.reason = std::move(reason);
  if (notice) next.detail = std::string(*notice);
  status->virtual_display = std::move(next);
}

VirtualDisplayStatus toggle_virtual_display() {
  auto vdd = displays::lock_vdd_owner();
  if (!vdd) return VirtualDisplayStatus{false, false, std::nullopt, "The host is not running."};
  displays::VddToggleReply reply = vdd->toggle_reply();
  // Read after the toggle and under the same lock, so the reason describes the state the reply
  // reports.
  std::optional<std::string> reason = status_reason(*vdd.get());
  KV_INFO(kDisplayActionsTarget, "[KL-HOST-VDD] toggle", log::field("on", reply.on), log::field("plugged", reply.plugged),
          optional_field("reason", reason), log::field("detail", reply.text));
  // The reason and text are moved out only here, after the log line above has used them.
  return VirtualDisplayStatus{reply.on, reply.plugged, std::move(reason), std::move(reply.text)};
}

std::optional<std::string> active_client_id(const session::SessionDriver& driver) {
  if (!driver.live || !driver.live->established()) return std::nullopt;
  return driver.live->client_id;
}

void readvertise_display_topology(bool apply, std::optional<std::string_view> removed, ActionContext& context) {
  displays::DisplayWorld& world = display_world(context.services);
  DisplayList list = build_display_list(world);
  // Removal comes before the index search, so the advertised index fits the shortened list. The
  // name is filtered out even if the enumeration still reports that monitor.
  if (removed) {
    std::erase_if(list.entries, [&](const displays::DisplayEntry& e) { return ascii_iequals(e.device_name, *removed); });
  }
  std::optional<std::pair<uint32_t, uint32_t>> selected;
  if (list.outputs.selection) selected = {list.outputs.selection->adapter_index, list.outputs.selection->output_index};
  const std::optional<std::string> pinned = world.pinned_display();
  size_t i = list.entries.empty()
                 ? 0
                 : world.find_output_index(list.entries, selected,
                                           pinned ? std::optional<std::string_view>(*pinned) : std::nullopt);
  // A search result outside the list falls back to the first entry. An empty list also gives 0,
  // and is advertised with no outputs and a size of 0 by 0.
  if (i >= list.entries.size()) i = 0;
  std::vector<proto::TopologyOutput> outputs;
  for (auto& [label, primary] : world.list_output_names(list.entries)) outputs.push_back({label, primary});
  uint32_t width = 0, height = 0;
  if (!list.entries.empty()) {
    const displays::DisplayEntry& entry = list.entries[i];
    width = entry.width;
    height = entry.height;
    if (apply) {
      // Origin and extent are stored before the keyframe flags are raised. Unlike
      // `advertise_entry`, this path does not call `apply_selected_output`.
      world.set_selected_output_origin({entry.left, entry.top});
      world.set_capture_extent({entry.width, entry.height});
      if (context.media) {
        context.media->force_keyframe().exchange(true);
        context.media->resync_keyframe().exchange(true);
      }
    }
  }
  route_topology(context, proto::encode_display_topology(width, height, outputs, i, width * 0.5, height * 0.5));
}

bool restore_automatic_pick(uint32_t slot, const PendingMonitorRemoval& record, ActionContext& context) {
  if (!context.driver) return false;
  std::optional<std::string> client = active_client_id(*context.driver);
  if (!client) return false;
  displays::DisplayWorld& world = display_world(context.services);
  const uint64_t before = world.display_pick_generation();
  // The exclusion is lifted through the record's own generation and monitor. An unchanged
  // generation afterwards means that nothing was lifted, and then no record is stored.
  world.clear_auto_except_if(record.pick_generation, record.monitor);
  const uint64_t after = world.display_pick_generation();
  if (after == before || world.display_pick_string() != "@auto") return false;
  // The new record names no monitor and no fallback, so readiness depends only on capture
  // reporting a named device for generation `after` before the deadline. Storing it replaces
  // whatever the slot held.
  PendingMonitorRemoval again{*client,      "",   std::nullopt, services_clock(context.services).mono_now() + kRemovalWait,
                              after,        slot, false,        true};
  auto pending = lock_pending_removal();
  pending.record = std::move(again);
  return true;
}

// Without an owner `removed` stays false, so that case takes the same path as a refused unplug.
void remove_viewer_virtual_display(uint32_t slot, const std::optional<std::string>& monitor, bool apply,
                                   const std::optional<PendingMonitorRemoval>& record, ActionContext& context) {
  bool removed = false;
  {
    // The inner block releases the owner before the status is published, since that call locks it
    // again.
    auto vdd = displays::lock_vdd_owner();
    if (vdd) removed = vdd->unplug_viewer_monitor(slot);
  }
  if (removed) {
    readvertise_display_topology(apply, monitor ? std::optional<std::string_view>(*monitor) : std::nullopt, context);
    publish_virtual_display_status(kViewerRemovedNotice);
    send_notice(context, std::nullopt);
    return;
  }
  // When a re-advertise record was stored, the topology is not sent now: the restored pick has yet
  // to be applied, and the record stands for that later message. Otherwise the current list goes
  // out at once.
  const bool stored = record && restore_automatic_pick(slot, *record, context);
  if (!stored) readvertise_display_topology(apply, std::nullopt, context);
  publish_virtual_display_status(std::nullopt);
  send_notice(context, kRemovalRefusedText);
}

void apply_select_display(SessionAction& action, ActionContext& context) {
  const uint64_t index = action.as<act::SelectDisplay>().selection;
  displays::DisplayWorld& world = display_world(context.services);
  DisplayList list = build_display_list(world);
  // A viewer selects as often as it likes: each line once a second at most, through the
  // driver's limiter (with the count held back meanwhile).
  const auto say = [&](log::Level level, std::string_view message, std::vector<log::Field> fields) {
    if (context.driver) {
      context.driver->peer_log.write(level, kDisplayActionsTarget, message, process_clock().mono_now(),
                                     std::move(fields));
    } else if (log::enabled(level)) {
      log::event(level, kDisplayActionsTarget, message, std::move(fields));
    }
  };
  // Compared as a 64-bit value before the casts below, so a huge index cannot wrap into range.
  // With three entries 0 to 2 pass; with none every index is turned down and the current pick
  // stays.
  if (index >= list.entries.size()) {
    say(log::Level::Warn, "[KL-HOST] viewer selected a display index that no longer exists — ignoring",
        {log::field("index", index), log::field("available", list.entries.size())});
    return;
  }
  std::vector<uint8_t> message = advertise_entry(world, list.entries, static_cast<size_t>(index));
  const displays::DisplayEntry& entry = list.entries[static_cast<size_t>(index)];
  say(log::Level::Info, "[KL-HOST] viewer selected a display",
      {log::field("index", index), log::field("monitor", entry.device_name), log::field("label", entry.label),
       log::field("origin_x", entry.left), log::field("origin_y", entry.top)});
  route_topology(context, std::move(message));
}

namespace {
// When a viewer's virtual monitor request was last carried out.
std::mutex g_monitor_request_mu;
// Shared by all sessions in the process and guarded by the mutex above; empty until a first
// request is let through.
std::optional<Clock::MonoTime> g_monitor_requested_at;

// Whether a viewer's request for a virtual monitor may be carried out now.
bool take_monitor_request_turn(ActionContext& context) {
  const Clock::MonoTime now = services_clock(context.services).mono_now();
  std::lock_guard lock(g_monitor_request_mu);
  // A refused request leaves the stored time alone, so asking repeatedly does not prolong the
  // wait. After a turn at 0 s, a request at 1.5 s is refused and one at exactly 2 s passes. The
  // turn is used up even if plugging then fails.
  if (g_monitor_requested_at && now - *g_monitor_requested_at < kViewerMonitorRequestEvery) return false;
  g_monitor_requested_at = now;
  return true;
}
}  // namespace

void forget_viewer_monitor_requests() {
  std::lock_guard lock(g_monitor_request_mu);
  g_monitor_requested_at.reset();
}

void apply_add_viewer_virtual_monitor(SessionAction& action, ActionContext& context) {
  const auto& asked = action.as<act::AddViewerVirtualMonitor>();
  if (!take_monitor_request_turn(context)) {
    KV_WARN(kDisplayActionsTarget, "[KL-HOST-VDD] viewer asked for a virtual monitor again too soon — none added",
            log::field("width", asked.width), log::field("height", asked.height),
            log::field("refresh_hz", asked.refresh));
    return;
  }
  displays::DisplayWorld& world = display_world(context.services);
  // The device names must be collected before the monitor is plugged, as the new one is recognised
  // only by its absence from this set.
  std::set<std::string> before;
  for (const auto& o : world.select_capture_output().outputs) before.insert(o.device_name);

  bool plugged = false;
  uint32_t slot = 0;
  const displays::VirtualDisplayMode mode =
      displays::clamp_virtual_display_mode({asked.width, asked.height, asked.refresh});
  {
    auto vdd = displays::lock_vdd_owner();
    // With no owner `plugged` stays false and the request ends like a failed plug, with a log line
    // and no status change or notice.
    if (vdd) std::tie(plugged, slot) = vdd->viewer_add_monitor(mode);
  }
  if (!plugged) {
    KV_WARN(kDisplayActionsTarget, "[KL-HOST-VDD] viewer asked for a virtual monitor but none could be added",
            log::field("width", asked.width), log::field("height", asked.height),
            log::field("refresh_hz", asked.refresh));
    return;
  }
  DisplayList list = build_display_list(world);
  // Points into `list.outputs`, so the list must stay unchanged while it is in use. With DISPLAY1
  // known before and DISPLAY1 and DISPLAY2 present now, it ends on DISPLAY2; if several are new,
  // the first one counts.
  const displays::OutputInfo* fresh = nullptr;
  for (const auto& o : list.outputs.outputs) {
    if (before.empty() || !before.contains(o.device_name)) {
      fresh = &o;
      break;
    }
  }
  if (!fresh) {
    KV_WARN(kDisplayActionsTarget,
            "[KL-HOST-VDD] viewer-added monitor plugged but no new output enumerated yet — the next re-advertise will "
            "list it",
            log::field("slot", slot), log::field("width", mode.width), log::field("height", mode.height));
  } else {
    // The output has to be found again among the entries, because the topology and the pin work
    // with entry positions, not output positions.
    auto it = std::find_if(list.entries.begin(), list.entries.end(),
                           [&](const displays::DisplayEntry& e) { return e.device_name == fresh->device_name; });
    if (it == list.entries.end()) {
      KV_WARN(kDisplayActionsTarget,
              "[KL-HOST-VDD] viewer-added monitor arrived on an adapter this host does not capture from (hybrid GPU) "
              "— plugged but not selectable",
              log::field("slot", slot), log::field("monitor", fresh->device_name),
              log::field("new_adapter", fresh->adapter_index), log::field("capture_adapter", list.adapter));
    } else {
      const size_t i = static_cast<size_t>(it - list.entries.begin());
      std::vector<uint8_t> message = advertise_entry(world, list.entries, i);
      KV_INFO(kDisplayActionsTarget, "[KL-HOST-VDD] viewer-added virtual monitor selected", log::field("slot", slot),
              log::field("index", i), log::field("width", mode.width), log::field("height", mode.height),
              log::field("hz", mode.refresh_hz), log::field("monitor", it->device_name));
      route_topology(context, std::move(message));
    }
  }
  // Reached whenever the plug succeeded, even if the monitor could not be found or selected,
  // because it exists and the status must show it.
  publish_virtual_display_status(kViewerAddedNotice);
  send_notice(context, std::nullopt);
}

void apply_remove_virtual_display(SessionAction& action, ActionContext& context) {
  const uint32_t slot = action.as<act::RemoveVirtualDisplay>().display_id;
  {
    auto pending = lock_pending_removal();
    // Only one removal can wait at a time, so another request is refused instead of overwriting
    // the record. The lock is released before sending, as nothing else may run under it.
    if (pending.record) {
      pending.lock.unlock();
      send_notice(context, kRemovalRefusedText);
      return;
    }
  }
  displays::DisplayWorld& world = display_world(context.services);
  DisplayList list = build_display_list(world);
  const std::optional<std::string> target = world.current_capture_target().device_name;
  const std::optional<std::string> pinned = world.pinned_display();
  std::vector<std::string> names;
  // Kept in the order of `entries`, so that an index returned for `names` can be used on `entries`
  // below.
  for (const auto& e : list.entries) names.push_back(e.device_name);

  RemovalDecision decision;
  std::optional<std::string> monitor;
  {
    auto vdd = displays::lock_vdd_owner();
    if (vdd) {
      monitor = vdd->monitor_name_for_session(slot, names);
      // The viewer has pinned this monitor but capture is not on it, or has no device yet. The
      // removal is refused without asking the owner to classify it.
      if (monitor && pinned && ascii_iequals(*monitor, *pinned) && (!target || !ascii_iequals(*target, *monitor))) {
        decision.verdict = RemovalVerdict::Refuse;
      } else {
        // Set only if the session's slot has the captured monitor, and then either the owner knows
        // its device name or its friendly name is non-empty and misses the default match list. A
        // missing name leaves it false.
        bool flag = false;
        if (target && vdd->session_has_monitor(slot, *target)) {
          if (vdd->is_vdd_monitor_name(*target)) {
            flag = true;
          } else {
            const auto name = monitor_name_of(list.names, *target);
            flag = name && !name->empty() && !default_match_list_matches(*name);
          }
        }
        auto [code, index] = vdd->classify_output(
            slot, names, monitor ? std::optional<std::string_view>(*monitor) : std::nullopt,
            target ? std::optional<std::string_view>(*target) : std::nullopt, flag);
        // 0 removes at once, 1 moves capture to `index` first, and any other code refuses. Without
        // an owner the decision keeps its default, which is also to refuse.
        if (code == 0) {
          decision.verdict = RemovalVerdict::RemoveNow;
        } else if (code == 1) {
          decision = {RemovalVerdict::MoveFirst, index};
        } else {
          decision.verdict = RemovalVerdict::Refuse;
        }
      }
    }
  }

  switch (decision.verdict) {
    case RemovalVerdict::Refuse:
      send_notice(context, kRemovalRefusedText);
      return;
    case RemovalVerdict::RemoveNow:
      // Capture need not move here, so origin, extent and keyframe flags are left alone. There is
      // no record either, so a failed unplug has no pick to restore.
      remove_viewer_virtual_display(slot, monitor, false, std::nullopt, context);
      return;
    case RemovalVerdict::MoveFirst:
      break;
  }
  std::optional<std::string> client = context.driver ? active_client_id(*context.driver) : std::nullopt;
  // Checked before the pick is touched, so capture is not sent elsewhere without a record that can
  // follow it up.
  if (!client || !monitor || decision.fallback_index >= list.entries.size()) return;
  std::optional<std::string> fallback;
  // A pinned viewer gets the fallback pinned, and the record then waits for exactly that display.
  // In automatic mode the choice stays automatic but leaves this monitor out, so no fallback is
  // named.
  if (pinned) {
    world.apply_selected_output(list.entries[decision.fallback_index]);
    fallback = list.entries[decision.fallback_index].device_name;
  } else {
    world.pick_auto_except(*monitor);
  }
  // Built after the pick has changed, so it holds the new generation; taken earlier, the record
  // would count as expired at its first readiness check.
  PendingMonitorRemoval record{*client,
                               *monitor,
                               std::move(fallback),
                               services_clock(context.services).mono_now() + kRemovalWait,
                               world.display_pick_generation(),
                               slot,
                               !pinned.has_value(),
                               false};
  // Locked last and only for the store, so no call into the display world or the owner happens
  // while the slot is held.
  auto pending = lock_pending_removal();
  pending.record = std::move(record);
}

}  // namespace kv::runtime
