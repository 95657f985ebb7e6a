// The host facts of the live machine: wake readiness and the inventory collected through
// the system tools and IP Helper, with one collection of each kind in flight at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <string>

#include "host-core/inventory/host_facts.hpp"
#include "host-core/inventory/wake_readiness.hpp"

namespace kv::inventory {

// How long one tool may run before it is ended and read as "did not run".
inline constexpr std::chrono::seconds kProbeToolDeadline{10};
inline constexpr std::chrono::seconds kBitLockerToolDeadline{30};

struct MachineFactsOptions {
  // The process's build flavour (empty: never set).
  std::function<std::optional<std::string>()> build_flavor;
  std::chrono::seconds tool_deadline = kProbeToolDeadline;
  std::chrono::seconds bitlocker_deadline = kBitLockerToolDeadline;
  // Copies the desktop app's update state for a console session; empty: nothing to copy.
  std::function<void(uint32_t)> mirror_desktop_update_state;
};

// A tool reader over the shared system-tool runner: each tool from the system folder with
// its deadline; a tool that did not run, ran out of time or (with `need_success`) exited
// with a non-zero code reads as none, and the first such failure of each tool is logged
// once as a warning until that tool runs cleanly again.
class SystemToolReader {
 public:
  SystemToolReader(std::chrono::seconds deadline, std::chrono::seconds bitlocker_deadline)
      : deadline_(deadline), bitlocker_deadline_(bitlocker_deadline) {}
  std::optional<std::string> run(std::string_view tool, const std::vector<std::string>& args, bool need_success);

 private:
  void note(std::string_view tool, bool failed, const std::string& why);
  std::chrono::seconds deadline_, bitlocker_deadline_;
  std::mutex mu_;
  std::vector<std::string> warned_;
};

std::shared_ptr<HostFactsSource> machine_host_facts(MachineFactsOptions options = {});

}  // namespace kv::inventory
