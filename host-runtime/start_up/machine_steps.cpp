// Start-up: the state directory, a display topology left by a previous run, and the
// virtual display owner.
#include <filesystem>

#include "core/storage/state_store.hpp"
#include "host-core/session/virtual_display_notice.hpp"
#include "host-runtime/start_up/runtime_state.hpp"
#include "host-runtime/virtual_display_helpers.hpp"
#include "platform/base/log.hpp"
#include "platform/win/fileapi.hpp"

namespace kv::runtime::start_up {

Status prepare_state_dir(StartContext& c) {
  HostRuntimeState& st = c.st;
  const std::string dir = st.hooks.state_dir.string();
  // A failure returns before the override is set, so this step does not point the store at a
  // directory that could not be made.
  if (auto made = win::create_directory_all(dir); !made.ok()) return std::move(made).error();
  storage::set_state_dir_override(dir);
  return Status();
}

void reconcile_previous_topology(StartContext& c) {
  auto& world = c.world;
  if (auto hold = world.create_topology_hold(std::filesystem::path(preswap_record_path()), world.vdd_match_list_from_env())) {
    const auto plan = hold->reconcile_topology_at_start();
    if (plan != displays::TopologyPlan::Nothing) {
      KV_INFO(kRuntimeLoopTarget, "[KL-HOST-TOPOLOGY] reconciled a previous run at START",
              log::field("action", displays::topology_plan_name(plan)));
    }
    // The hold is kept whatever the plan was, even when there was nothing to reconcile.
    displays::lock_topology_hold().replace(std::move(hold));
  } else {
    // With no hold to keep, the shared slot is emptied, so that an earlier one does not stay in
    // it.
    displays::lock_topology_hold().replace(nullptr);
  }
}

void init_virtual_display_owner(StartContext& c) {
  auto& world = c.world;
  auto state_dir = storage::state_dir();
  // Start-up goes on even if the store cannot answer its directory: the owner then gets the
  // current directory.
  const std::string owner_dir = state_dir.ok() ? *state_dir : std::string(".");
  displays::lock_vdd_owner().replace(world.init_vdd_owner(owner_dir));
  const bool available = vdd_control_present(world);
  // Published whether true or false, and only after the owner is in its slot.
  session::set_virtual_display_capability(available);
  KV_INFO(kRuntimeLoopTarget, "[KL-HOST-VDD] virtual display capability", log::field("available", available));
}

}  // namespace kv::runtime::start_up
