/*
 * Gathers the facts of the host inventory and assembles them into one record. Registry values come
 * from running reg.exe through a reader the caller supplies, and the executable path comes from
 * the Windows API. assemble_host_inventory reads neither the registry nor the update-state slot:
 * the caller obtains the machine description and the slot's pair first and passes them in.
 */
#include "host-core/inventory/host_inventory.hpp"

#include <mutex>
#include <vector>

#include "host-core/inventory/reg_output.hpp"
#include "host-core/inventory/update_state_slot.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/process.hpp"

namespace kv::inventory {

namespace {

constexpr const char* kCurrentVersion = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char* kBios = "HKLM\\HARDWARE\\DESCRIPTION\\System\\BIOS";
constexpr const char* kProcessor = "HKLM\\HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";

}  // namespace

std::string query_registry_value_via_reg(const ToolReader& run_reg, std::string_view key,
                                         std::string_view value_name) {
  // An unset reader, a failed run and a missing value all end as an empty string, so callers
  // cannot tell them apart.
  if (!run_reg) return {};
  const auto out = run_reg("reg.exe", {"query", std::string(key), "/v", std::string(value_name)});
  if (!out) return {};
  return reg_value_from_query_output(*out, value_name);
}

MachineDescription read_machine_description(const ToolReader& run_reg) {
  const std::string product = query_registry_value_via_reg(run_reg, kCurrentVersion, "ProductName");
  const std::string release = query_registry_value_via_reg(run_reg, kCurrentVersion, "DisplayVersion");
  const std::string build = query_registry_value_via_reg(run_reg, kCurrentVersion, "CurrentBuildNumber");
  const std::string board = query_registry_value_via_reg(run_reg, kBios, "SystemProductName");
  const std::string maker = query_registry_value_via_reg(run_reg, kBios, "SystemManufacturer");
  MachineDescription d;
  // Joins the parts that were read with single spaces. With "Windows 11 Pro", no release and build
  // "22631" the result is "Windows 11 Pro 22631", without a double space.
  for (const std::string* part : {&product, &release, &build}) {
    if (part->empty()) continue;
    if (!d.os_version.empty()) d.os_version += ' ';
    d.os_version += *part;
  }
  // Uses "maker board" when both are known, otherwise whichever one is not empty; with neither,
  // the model stays empty.
  d.model = !maker.empty() && !board.empty() ? maker + " " + board : maker.empty() ? board : maker;
  d.chip = query_registry_value_via_reg(run_reg, kProcessor, "ProcessorNameString");
  return d;
}

std::string running_executable_path() {
  std::vector<win::WCHAR> buf(260);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const win::DWORD n = win::GetModuleFileNameW(nullptr, buf.data(), static_cast<win::DWORD>(buf.size()));
    if (n == 0) return {};
    // GetModuleFileNameW returns the full buffer size when it had to truncate, so only a smaller n
    // is a complete path. The buffer doubles from 260 and reaches 33,280 units on the eighth and
    // last attempt.
    if (n < buf.size()) return utf16_to_utf8_lossy(std::u16string_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
  return {};
}

// The process's one update-state slot, which the helper's mirror of the desktop app's
// state writes too.
void mirror_update_state_for_service_host(std::string_view state, std::string_view seen_version) {
  record_update_state(state, seen_version);
}

std::optional<std::pair<std::string, std::string>> update_state_slot() {
  auto pair = recorded_update_state();
  if (!pair) return std::nullopt;
  return std::make_pair(std::move(pair->state), std::move(pair->seen_version));
}

proto::HostInventory assemble_host_inventory(const MachineDescription& machine, std::string_view app_version,
                                             std::string_view sha, uint32_t checks,
                                             const std::optional<std::string>& build_flavor,
                                             const std::optional<std::pair<std::string, std::string>>& update_state) {
  proto::HostInventory inv;
  inv.os = "Windows";
  inv.os_version = machine.os_version;
  inv.model = machine.model;
  inv.chip = machine.chip;
  inv.app_version = std::string(app_version);
  // A sha of "unknown" is left out, so the field keeps its default. A missing build flavor
  // likewise gives an empty kind.
  if (sha != "unknown") inv.sha = std::string(sha);
  inv.kind = build_flavor.value_or(std::string());
  inv.install_path = running_executable_path();
  if (update_state) {
    inv.update_state = update_state->first;
    inv.seen_version = update_state->second;
  }
  inv.checks = checks;
  return inv;
}

}  // namespace kv::inventory
