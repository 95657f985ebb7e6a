/*
 * Supplies two stand-alone sources of host facts that do not read the machine, and the text form
 * of a check state. The first answers with empty facts but still passes update states through the
 * shared slot. The second derives from it and replaces only the two collection methods with ones
 * that throw.
 */
#include "host-core/inventory/host_facts.hpp"

#include <stdexcept>

#include "host-core/inventory/update_state_slot.hpp"

namespace kv::inventory {

// CheckState::Unknown has no case of its own and shares the default with out-of-range values.
std::string_view check_state_text(CheckState state) {
  switch (state) {
    case CheckState::Ok: return "ok";
    case CheckState::Fix: return "fix";
    case CheckState::Impossible: return "impossible";
    case CheckState::Info: return "info";
    default: return "unknown";
  }
}

namespace {

class AbsentHostFacts : public HostFactsSource {
 public:
  WakeReadiness collect_wake_readiness() override { return {}; }

  proto::HostInventory collect_host_inventory(std::string_view app_version, std::string_view sha,
                                              uint32_t checks) override {
    proto::HostInventory inv;
    inv.os = "Windows";
    inv.app_version = std::string(app_version);
    if (sha != "unknown") inv.sha = std::string(sha);
    inv.checks = checks;
    // Reports what mirror_update_state_for_service_host recorded; both fields keep their defaults
    // while the slot has no pair.
    if (auto pair = recorded_update_state()) {
      inv.update_state = std::move(pair->state);
      inv.seen_version = std::move(pair->seen_version);
    }
    return inv;
  }

  std::optional<std::string> format_primary_adapter_mac() override { return std::nullopt; }
  std::optional<boost::asio::ip::address_v4> compute_primary_lan_broadcast() override { return std::nullopt; }
  void mirror_update_state_for_service_host(std::string_view state, std::string_view version) override {
    record_update_state(state, version);
  }
  void mirror_desktop_update_state(uint32_t) override {}
};

// MAC, broadcast and both mirror methods are inherited, so a change to them in the base class also
// changes this source.
class HostFactsWithoutInventory final : public AbsentHostFacts {
 public:
  WakeReadiness collect_wake_readiness() override { throw std::runtime_error(kNoInventory); }
  proto::HostInventory collect_host_inventory(std::string_view, std::string_view, uint32_t) override {
    throw std::runtime_error(kNoInventory);
  }

 private:
  static constexpr const char* kNoInventory = "host inventory collection is not available in this build";
};

}  // namespace

std::shared_ptr<HostFactsSource> absent_host_facts() { return std::make_shared<AbsentHostFacts>(); }

std::shared_ptr<HostFactsSource> host_facts_without_inventory() {
  return std::make_shared<HostFactsWithoutInventory>();
}

}  // namespace kv::inventory
