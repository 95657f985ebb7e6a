/*
 * Answers questions about the live machine by feeding adapter listings and system tool output to
 * the functions that assemble readiness and inventory. MachineHostFacts does the wiring, and its
 * two SingleFlight members let concurrent callers share one running collection. Tools run through
 * a single SystemToolReader, which picks the deadline and remembers which tools are failing, so
 * both kinds of collection share that memory under its mutex.
 */
#include "host-core/inventory/machine_facts.hpp"

#include <algorithm>
#include <future>

#include "host-core/inventory/host_inventory.hpp"
#include "host-core/inventory/lan_addressing.hpp"
#include "host-core/system_tool.hpp"
#include "platform/base/log.hpp"

namespace kv::inventory {

namespace {

constexpr std::string_view T = "host_core::inventory";

// Callers that arrive while a collection runs share its result instead of starting another.
template <class V>
class SingleFlight {
 public:
  // The first caller collects and the others wait on its future. Nothing is cached: a call that
  // arrives after the end starts a new collection. `collect` must not call run on the same object,
  // as it would wait for itself.
  V run(const std::function<V()>& collect) {
    std::unique_lock lock(mu_);
    if (running_) {
      // The future is copied under the lock because a later collection replaces current_. The lock
      // is released before waiting, as the collecting thread needs it to finish.
      auto pending = current_;
      lock.unlock();
      return pending.get();
    }
    std::promise<V> promise;
    current_ = promise.get_future().share();
    running_ = true;
    lock.unlock();
    try {
      V value = collect();
      lock.lock();
      running_ = false;
      promise.set_value(value);
      return value;
    } catch (...) {
      // When `collect` throws, running_ is cleared so that the next call can try again, and the
      // waiting callers receive the same exception as this one.
      lock.lock();
      running_ = false;
      promise.set_exception(std::current_exception());
      throw;
    }
  }

 private:
  std::mutex mu_;
  bool running_ = false;
  std::shared_future<V> current_;
};

class MachineHostFacts final : public HostFactsSource {
 public:
  explicit MachineHostFacts(MachineFactsOptions options)
      : options_(std::move(options)), tools_(options_.tool_deadline, options_.bitlocker_deadline) {}

  WakeReadiness collect_wake_readiness() override {
    return readiness_.run([this] {
      const auto listing = list_network_adapters();
      ProbeSources sources;
      // Readiness reads a tool's text even after a non-zero exit code, while the machine
      // description below demands exit code 0.
      sources.run_tool = reader(false);
      sources.tailscale = [](const ToolReader& run) { return read_tailscale_unattended_policy(run); };
      sources.system_drive = windows_system_drive;
      // The gateway lookup captures `listing` by reference, so it may be called only before this
      // lambda returns.
      return wake_readiness_from(
          listing, local_ipv4(), [&listing] { return lookup_gateway_mac(listing); }, sources);
    });
  }

  proto::HostInventory collect_host_inventory(std::string_view app_version, std::string_view sha,
                                              uint32_t checks) override {
    const auto slot = update_state_slot();
    // Only the machine description is shared between callers; the version, hash, checks and slot
    // belong to each call and are added afterwards.
    const MachineDescription machine = description_.run([this] { return read_machine_description(reader(true)); });
    return assemble_host_inventory(machine, app_version, sha, checks,
                                   options_.build_flavor ? options_.build_flavor() : std::nullopt, slot);
  }

  // The namespace qualifier is needed: the bare name would find this member and call itself
  // without end.
  std::optional<std::string> format_primary_adapter_mac() override { return inventory::format_primary_adapter_mac(); }

  std::optional<boost::asio::ip::address_v4> compute_primary_lan_broadcast() override {
    const auto b = inventory::compute_primary_lan_broadcast();
    if (!b) return std::nullopt;
    return boost::asio::ip::address_v4(*b);
  }

  void mirror_update_state_for_service_host(std::string_view state, std::string_view version) override {
    inventory::mirror_update_state_for_service_host(state, version);
  }

  void mirror_desktop_update_state(uint32_t session_id) override {
    if (options_.mirror_desktop_update_state) options_.mirror_desktop_update_state(session_id);
  }

 private:
  ToolReader reader(bool need_success) {
    // Captures `this`, so a reader must not outlive the object.
    return [this, need_success](std::string_view tool, const std::vector<std::string>& args) {
      return tools_.run(tool, args, need_success);
    };
  }

  // Must stay declared before tools_, whose constructor reads the deadlines from it.
  MachineFactsOptions options_;
  SystemToolReader tools_;
  SingleFlight<WakeReadiness> readiness_;
  SingleFlight<MachineDescription> description_;
};

}  // namespace

std::optional<std::string> SystemToolReader::run(std::string_view tool, const std::vector<std::string>& args,
                                                 bool need_success) {
  const auto limit = tool == "manage-bde.exe" ? bitlocker_deadline_ : deadline_;
  const ToolRun r = run_system_tool(tool, args, limit);
  if (!r.ran) {
    note(tool, true, r.error);
    return std::nullopt;
  }
  // Any run that took place clears the tool's warning mark, whatever its exit code.
  note(tool, false, {});
  if (need_success && r.exit_code != 0) return std::nullopt;
  return r.out_text();
}

void SystemToolReader::note(std::string_view tool, bool failed, const std::string& why) {
  std::lock_guard lock(mu_);
  // warned_ holds the tools whose last run failed to take place. Two failures, a run and another
  // failure thus log two warnings, for the first and the last failure.
  const auto it = std::find(warned_.begin(), warned_.end(), tool);
  if (!failed) {
    if (it != warned_.end()) warned_.erase(it);
    return;
  }
  if (it != warned_.end()) return;
  warned_.emplace_back(tool);
  KV_WARN(T, "[KL-HOST-INV] a system tool did not run; its facts read as unknown", log::field("tool", std::string(tool)),
          log::field("error", why));
}

std::shared_ptr<HostFactsSource> machine_host_facts(MachineFactsOptions options) {
  return std::make_shared<MachineHostFacts>(std::move(options));
}

}  // namespace kv::inventory
