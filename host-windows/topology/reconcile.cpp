// Reconciling a display swap that a previous run (or a failed restore) left behind: the
// pre-swap record says whether the desktop was extended, the live configuration says
// whether the physical screens are on it, and the topology presets bring them back.
#include <array>
#include <span>

#include "host-windows/topology/console_lock.hpp"
#include "host-windows/topology/preswap_record.hpp"
#include "host-windows/topology/swap_state.hpp"
#include "platform/base/log.hpp"

namespace kv::topology {

namespace {

using displays::TopologyPlan;

constexpr std::string_view T = kTopologyLogTarget;

std::span<const TopologyPreset> presets_of(TopologyPlan plan) {
  static constexpr std::array<TopologyPreset, 1> kReattach{TopologyPreset::Clone};
  static constexpr std::array<TopologyPreset, 2> kReattachThenExtend{TopologyPreset::Clone, TopologyPreset::Extend};
  static constexpr std::array<TopologyPreset, 1> kRestoreExtend{TopologyPreset::Extend};
  switch (plan) {
    case TopologyPlan::Reattach: return kReattach;
    case TopologyPlan::ReattachThenExtend: return kReattachThenExtend;
    case TopologyPlan::RestoreExtend: return kRestoreExtend;
    case TopologyPlan::Nothing: break;
  }
  return {};
}

TopologyPlan choose_plan(const LiveShape& live, bool record_extended) {
  if (!live.physical_attached) return record_extended ? TopologyPlan::ReattachThenExtend : TopologyPlan::Reattach;
  if (record_extended && !live.extended) return TopologyPlan::RestoreExtend;
  return TopologyPlan::Nothing;
}

}  // namespace

TopologyPlan TopologySwapState::reconcile_topology_at_start() {
  const std::optional<bool> record_extended = read_preswap_record(record_path_);
  if (!record_extended) return TopologyPlan::Nothing;
  auto snapshot = query_display_config();
  if (!snapshot) {
    KV_WARN(T, "[KL-HOST-TOPOLOGY] pre-swap record present but CCD is unreadable \u2014 deferring");
    return TopologyPlan::Nothing;
  }
  const LiveShape live = live_shape(snapshot->display_paths, match_list_);
  const TopologyPlan plan = choose_plan(live, *record_extended);
  KV_INFO(T, "[KL-HOST-TOPOLOGY] reconciling a previous run", log::display("action", displays::topology_plan_name(plan)),
          log::display("live", live_shape_text(live)));
  bool all_ok = true;
  for (const TopologyPreset preset : presets_of(plan)) {
    if (auto applied = apply_topology_preset(preset); !applied) {
      KV_WARN(T, "[KL-HOST-TOPOLOGY] reconciliation step failed", log::field("error", applied.error().one_line()),
              log::display("step", topology_preset_name(preset)));
      all_ok = false;
    }
  }
  auto after = query_display_config();
  if (after && all_ok && physical_display_active(after->display_paths, match_list_)) {
    remove_preswap_record(record_path_);
  } else {
    KV_ERROR(T, "[KL-HOST-TOPOLOGY] reconciliation incomplete \u2014 record kept for the next START",
             log::field("record", record_path_));
  }
  refresh_capture_extent();
  return plan;
}

std::optional<TopologyPlan> TopologySwapState::retry_reconciliation(displays::Instant now) {
  // Only a record that no held swap accounts for is left over from a failed restore (or a
  // reconciliation that fell short); without this the local screens would stay dark until
  // the helper restarts.
  if (held_ || !preswap_record_exists(record_path_)) {
    next_reconcile_.reset();
    return std::nullopt;
  }
  if (!next_reconcile_) {
    next_reconcile_ = now + kReconcileRetry;
    return std::nullopt;
  }
  if (now < *next_reconcile_) return std::nullopt;
  next_reconcile_ = now + kReconcileRetry;
  const TopologyPlan plan = reconcile_topology_at_start();
  if (plan != TopologyPlan::Nothing)
    KV_INFO(T, "[KL-HOST-TOPOLOGY] reconciled a left-over pre-swap record",
            log::display("action", displays::topology_plan_name(plan)));
  return plan;
}

}  // namespace kv::topology
