/*
 * Carries out display work for the run loop by calling the display world, the topology hold and
 * the virtual display owner, and turns their outcomes into log text, status replies or viewer
 * messages. The hold and the owner are reached through locking accessors whose result may be
 * empty, which the functions treat as nothing to do or as a missing host. A pending removal is
 * taken from its slot, judged against the live session and the current capture, and then carried
 * out, put back or given up. The topology message is built from the selected capture output and
 * the labelled displays.
 */
#include "host-runtime/virtual_display_helpers.hpp"

#include <algorithm>
#include <utility>

#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "host-core/session/encrypted_frames.hpp"
#include "host-runtime/display_actions.hpp"
#include "host-runtime/session_services.hpp"
#include "platform/base/log.hpp"
#include "proto/control.hpp"

namespace kv::runtime {

namespace {

constexpr std::string_view kVirtualDisplayHelpersTarget = kHostRuntimeTarget;

void send_vdd_notice(ActionContext& context, std::optional<std::string_view> text) {
  if (!context.driver) return;
  send_routed(context, session::seal_virtual_display_notice(*context.driver, text));
}

}  // namespace

std::string swap_outcome_debug(const displays::SwapOutcome& outcome) {
  using K = displays::SwapOutcome::Kind;
  switch (outcome.kind) {
    case K::Detached:
      return "Detached { extent: " + std::to_string(outcome.extent.width) + "x" + std::to_string(outcome.extent.height) +
             ", was_extended: " + (outcome.was_extended ? "true" : "false") + " }";
    case K::Declined:
      return "Declined(" + std::string(displays::swap_refusal_name(outcome.refusal)) + ")";
    case K::Failed:
      break;
  }
  // `Failed` leaves the switch and is formatted here, so the function returns text on every path.
  return "Failed(" + debug_quote(outcome.error) + ")";
}

std::string restore_outcome_debug(const displays::RestoreOutcome& outcome) {
  using K = displays::RestoreOutcome::Kind;
  switch (outcome.kind) {
    case K::NotHeld: return "NotHeld";
    case K::Restored: return "Restored";
    case K::RestoredAfterFallback: return "RestoredAfterFallback(" + debug_quote(outcome.detail) + ")";
    case K::Failed: break;
  }
  return "Failed(" + debug_quote(outcome.detail) + ")";
}

// Only whether the open succeeds counts; the reason for a failure is discarded.
bool vdd_control_present(displays::DisplayWorld& world) {
  auto device = world.open_vdd_control_device();
  return device.ok();  // the device closes when `device` goes
}

std::string preswap_record_path() {
  auto dir = storage::state_dir();
  return storage::winpath::join(dir.ok() ? std::string_view(*dir) : std::string_view("."),
                                storage::keys::kTopologyPreswap);
}

// Taking the record out of the slot claims it for this turn, so it is acted on at most once unless
// it is explicitly put back.
void process_pending_monitor_removal(ActionContext& context) {
  std::optional<PendingMonitorRemoval> record;
  {
    // The inner scope releases the slot before the display calls, and lets it be locked again
    // further down.
    auto slot = lock_pending_removal();
    record = std::exchange(slot.record, std::nullopt);
  }
  if (!record) return;
  displays::DisplayWorld& world = display_world(context.services);

  const std::optional<std::string> client = context.driver ? active_client_id(*context.driver) : std::nullopt;
  // A missing driver gives no client and is treated like a different client. Past this check a
  // client id was obtained, so `context.driver` is not null and is used below without another
  // test.
  if (!client || *client != record->client_device_id) {
    // The lift names the generation and monitor of this record, so it is tied to the pick that set
    // the exclusion.
    if (record->automatic) world.clear_auto_except_if(record->pick_generation, record->monitor);
    return;
  }

  // A view-only session skips the readiness test and goes straight to giving up.
  if (!context.driver->live->view_only) {
    // 0 means keep waiting and 1 means go ahead; other values fall through to the giving-up steps
    // below.
    const uint8_t readiness = pending_removal_readiness(*record, services_clock(context.services).mono_now(),
                                                        world.display_pick_generation(), world.current_capture_target());
    if (readiness == 0) {
      auto slot = lock_pending_removal();
      // The slot was unlocked in between, so a newer record may have been stored; that one stays
      // and this older one is dropped.
      if (!slot.record) slot.record = std::move(record);
      return;
    }
    if (readiness == 1) {
      if (record->readvertise) {
        readvertise_display_topology(true, std::nullopt, context);
      } else {
        // The record goes along only for an automatic removal; one the viewer asked for passes
        // none.
        remove_viewer_virtual_display(record->slot, record->monitor, true,
                                      record->automatic ? record : std::nullopt, context);
      }
      return;
    }
  }

  // Given up: the deadline passed, the pick changed, or the session may not change displays.
  if (record->automatic) (void)restore_automatic_pick(record->slot, *record, context);
  if (record->readvertise) {
    // If the pick has changed since the record was made, the topology is not advertised again on
    // its behalf. Either way this kind of record ends without a refusal notice.
    if (world.display_pick_generation() == record->pick_generation) {
      readvertise_display_topology(true, std::nullopt, context);
    }
    return;
  }
  send_vdd_notice(context, kRemovalRefusedText);
}

// `NotHeld` counts as success without a log line, so callers can restore unconditionally; false
// comes only from a failed restore.
bool log_topology_restore_outcome(const displays::RestoreOutcome& outcome) {
  using K = displays::RestoreOutcome::Kind;
  switch (outcome.kind) {
    case K::NotHeld:
      return true;
    case K::Restored:
      KV_INFO(kVirtualDisplayHelpersTarget, "[KL-HOST-TOPOLOGY] desktop restored");
      return true;
    case K::RestoredAfterFallback:
      KV_WARN(kVirtualDisplayHelpersTarget, "[KL-HOST-TOPOLOGY] desktop restored via fallback", log::field("detail", outcome.detail));
      return true;
    case K::Failed:
      break;
  }
  KV_ERROR(kVirtualDisplayHelpersTarget, "[KL-HOST-TOPOLOGY] desktop NOT restored", log::field("detail", outcome.detail));
  return false;
}

bool restore_held_display_topology() {
  auto hold = displays::lock_topology_hold();
  if (!hold) return true;
  // The hold stays locked until the outcome has been logged.
  const displays::RestoreOutcome outcome = hold->restore_topology();
  return log_topology_restore_outcome(outcome);
}

// False covers three cases: no topology owner, no handover that ran out, and a restore that
// failed. It must not be read as an error by itself.
bool tick_topology_handover(displays::Instant now) {
  auto hold = displays::lock_topology_hold();
  if (!hold) return false;
  const std::optional<displays::RestoreOutcome> outcome = hold->expire_topology_handover(now);
  if (!outcome) {
    // A restore that failed left the local screens off: try again while nothing is held.
    (void)hold->retry_reconciliation(now);
    // The retry's result is ignored, so a desktop recovered that way is not reported through the
    // return value.
    return false;
  }
  return log_topology_restore_outcome(*outcome);
}

DesktopTakeover take_over_local_screen(uint64_t unix_now) {
  auto hold = displays::lock_topology_hold();
  if (!hold) return DesktopTakeover{false, std::string(kTakeoverWithoutHost), unix_now};
  // The request is marked as explicit before the detach, so that the detach already runs with the
  // mark set.
  hold->set_explicit_request(true);
  const displays::SwapOutcome outcome = hold->detach_physical_displays();
  displays::BlankScreenReply reply = hold->blank_screen_reply(outcome);
  KV_INFO(kVirtualDisplayHelpersTarget, "[KL-HOST-TOPOLOGY] explicit local-screen takeover requested", log::field("applied", reply.applied),
          log::field("detail", reply.text));
  return DesktopTakeover{reply.applied, std::move(reply.text), unix_now};
}

void give_back_screens_before_toggle_off(bool session_live) {
  {
    // The owner's lock ends with this block, before the topology hold is locked, which keeps the
    // two from being held together.
    auto vdd = displays::lock_vdd_owner();
    if (!vdd || !vdd->toggle_on()) return;
  }
  auto hold = displays::lock_topology_hold();
  // Nothing is given back unless a swap is in force that left only the virtual monitor on.
  if (!hold || !hold->held() || !hold->virtual_only()) return;
  const displays::RestoreOutcome outcome = session_live ? hold->restore_topology_now() : hold->restore_topology();
  KV_INFO(kVirtualDisplayHelpersTarget, "[KL-HOST-TOPOLOGY] virtual monitor switched off — physical screens given back first",
          log::display("outcome", restore_outcome_debug(outcome)), log::field("session_live", session_live));
}

std::vector<uint8_t> advertise_display_topology(displays::DisplayWorld& world, uint32_t capture_width,
                                                uint32_t capture_height, std::string_view host_name) {
  const displays::CaptureOutputs outputs = world.select_capture_output();
  const displays::MonitorNameTable names = world.resolve_monitor_names();
  // Stays empty when no output is selected. Labelling then falls back to adapter 0, and the
  // warning about other adapters is skipped.
  std::optional<uint32_t> adapter;
  if (outputs.selection) adapter = outputs.selection->adapter_index;
  const std::vector<displays::DisplayEntry> entries = world.label_displays(outputs.outputs, adapter.value_or(0), names);

  if (adapter) {
    const std::vector<displays::OutputInfo> others = world.outputs_except(outputs.outputs, *adapter);
    if (!others.empty()) {
      std::string ids;
      for (const auto& o : others) {
        if (!ids.empty()) ids += " | ";
        // Outputs are listed as adapter:output, for example "1:0 | 1:2".
        ids += std::to_string(o.adapter_index) + ":" + std::to_string(o.output_index);
      }
      KV_WARN(kVirtualDisplayHelpersTarget,
              "[KL-HOST] capturable outputs are NOT advertised - they are on another adapter (v1 one-adapter scope); "
              "the viewer's picker cannot reach them",
              log::field("capture_adapter", static_cast<uint64_t>(*adapter)),
              log::field("advertised", static_cast<uint64_t>(entries.size())),
              log::field("excluded", static_cast<uint64_t>(others.size())), log::field("outputs", ids));
    }
  }

  // Half the capture size is the centre of the picture: 1920x1080 gives 960 and 540.
  const double half_w = capture_width * 0.5;
  const double half_h = capture_height * 0.5;
  // An empty list also takes the single-display form, so the code below can rely on at least two
  // entries.
  if (entries.size() < 2) {
    return proto::encode_single_display_topology(capture_width, capture_height, host_name, half_w, half_h);
  }
  std::optional<std::pair<uint32_t, uint32_t>> selected_output;
  if (outputs.selection) selected_output = {outputs.selection->adapter_index, outputs.selection->output_index};
  const std::optional<std::string> pinned = world.pinned_display();
  const size_t selected = world.find_output_index(
      entries, selected_output, pinned ? std::optional<std::string_view>(*pinned) : std::nullopt);
  // With at least two entries `size() - 1` cannot wrap. The clamp keeps the label lookup in range:
  // with three entries, an index of 5 would read the last one.
  const std::string& monitor = entries[std::min(selected, entries.size() - 1)].label;
  KV_INFO(kVirtualDisplayHelpersTarget, "[KL-HOST] advertising display topology", log::field("selected", static_cast<uint64_t>(selected)),
          log::field("monitor", monitor),
          log::display("resolved", adapter ? std::to_string(*adapter) : std::string("none")),
          log::display("pick", pinned ? debug_quote(*pinned) : std::string("none")),
          log::field("cap_w", static_cast<uint64_t>(capture_width)),
          log::field("cap_h", static_cast<uint64_t>(capture_height)));
  std::vector<proto::TopologyOutput> listed;
  // The labels are moved out of the returned list, which lives until the loop ends; `entries` is
  // not touched, so `monitor` stays valid.
  for (auto& [label, flag] : world.list_output_names(entries)) listed.push_back({std::move(label), flag});
  return proto::encode_display_topology(capture_width, capture_height, listed, selected, half_w, half_h);
}

}  // namespace kv::runtime
