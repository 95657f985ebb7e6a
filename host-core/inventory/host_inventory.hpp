// The host inventory: the machine's operating system, model and processor as its registry
// tells them (read through reg), this build's facts, and the process-wide update-state
// slot the inventory reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host-core/inventory/wake_readiness.hpp"
#include "proto/notices.hpp"

namespace kv::inventory {

// The data of one registry value as `reg query KEY /v NAME` prints it, trimmed; empty when
// reg did not run, exited with a non-zero code, or printed no value line for it.
std::string query_registry_value_via_reg(const ToolReader& run_reg, std::string_view key,
                                         std::string_view value_name);

// The registry facts of the record (os_version, model, chip).
struct MachineDescription {
  std::string os_version;
  std::string model;
  std::string chip;
  friend bool operator==(const MachineDescription&, const MachineDescription&) = default;
};
// Runs the six registry queries one after another. `run_reg` answers none for a reg that
// did not run or exited with a non-zero code.
MachineDescription read_machine_description(const ToolReader& run_reg);

// The full path of the running executable in UTF-8 (unpaired surrogates as U+FFFD); empty
// when it cannot be obtained.
std::string running_executable_path();

// Replaces the update-state slot's pair; nothing ever empties it again.
void mirror_update_state_for_service_host(std::string_view state, std::string_view seen_version);
// The slot's pair, none while it was never filled.
std::optional<std::pair<std::string, std::string>> update_state_slot();

// The record: the update-state slot is copied first, then the description is read (or the
// given one used), then the build facts.
proto::HostInventory assemble_host_inventory(const MachineDescription& machine, std::string_view app_version,
                                             std::string_view sha, uint32_t checks,
                                             const std::optional<std::string>& build_flavor,
                                             const std::optional<std::pair<std::string, std::string>>& update_state);

}  // namespace kv::inventory
