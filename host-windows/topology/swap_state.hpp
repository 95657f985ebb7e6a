// The display topology swap of the helper process: taking the physical screens off the
// desktop so that it lives on the virtual monitor (the virtual-only swap and the
// blank-screen detach), giving them back, leaving the swapped desktop to a replacing
// session for a grace period, and reconciling a swap that a previous run left behind (by
// its pre-swap record). Used only under the topology hold's lock (displays.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host-windows/displays.hpp"
#include "host-windows/topology/display_config.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace kv::topology {

inline constexpr std::chrono::seconds kHandoverGrace{10};
inline constexpr std::chrono::milliseconds kRestoreSettle{1500};
// While a record exists and nothing is held, the reconciliation runs again this often.
inline constexpr std::chrono::seconds kReconcileRetry{10};

// The operations a swap asks of the machine, replaceable by tests; each is called afresh
// every time it is needed.
struct TopologyProbes {
  std::function<bool()> stable_desktop_enabled;
  std::function<displays::DisplayPresence()> probe_presence;
  std::function<displays::DisplayPresence()> lock_presence;
  std::function<Status()> console_off;
};
// The stable-desktop setting, probe_display_presence with the match list,
// presence_with_lock_state and console_display_off.
TopologyProbes machine_probes(std::string match_list);

// What a restore gives back.
struct SavedTopology {
  std::vector<win::DISPLAYCONFIG_PATH_INFO> paths;
  std::vector<win::DISPLAYCONFIG_MODE_INFO> modes;
  std::vector<DisplayPath> display_paths;
  bool re_extend = false;
};

// Which paths a swap takes off (the physical ones) and the virtual monitor's path.
struct SwapPlan {
  std::vector<size_t> physical;
  size_t virtual_index = 0;
};
using PlanResult = std::variant<SwapPlan, displays::SwapRefusal>;
PlanResult plan_virtual_only(const std::vector<DisplayPath>& paths, std::string_view match_list);
PlanResult plan_detach(const std::vector<DisplayPath>& paths, std::string_view match_list);
// The active paths of both lists agree on target, source and source mode (order aside).
bool same_active_paths(const std::vector<DisplayPath>& a, const std::vector<DisplayPath>& b);

// Measures the display at (0, 0) into the capture extent cell; empties the cell (and
// answers none) when there is none or the configuration cannot be read.
std::optional<capture::Extent> refresh_capture_extent();

displays::BlankScreenReply blank_screen_reply_for(const displays::SwapOutcome& outcome);
std::string detach_result_text_for(const displays::SwapOutcome& outcome);

class TopologySwapState final : public displays::TopologyHold {
 public:
  TopologySwapState(std::string record_path, std::string match_list, TopologyProbes probes, Clock& clock);

  const std::string& record_path() const { return record_path_; }
  const std::string& match_list() const { return match_list_; }
  std::optional<displays::Instant> handover_deadline() const { return handover_deadline_; }
  const std::optional<SavedTopology>& saved() const { return saved_; }

  bool held() override { return held_; }
  bool virtual_only() override { return virtual_only_; }
  bool explicit_request() override { return explicit_request_; }
  void set_explicit_request(bool on) override { explicit_request_ = on; }

  displays::TopologyPlan reconcile_topology_at_start() override;
  std::optional<displays::TopologyPlan> retry_reconciliation(displays::Instant now) override;
  displays::RestoreOutcome restore_topology() override;
  displays::RestoreOutcome restore_topology_now() override;
  std::optional<displays::RestoreOutcome> expire_topology_handover(displays::Instant now) override;
  displays::HandoverOutcome hand_over_topology(displays::Instant now) override;
  displays::SwapOutcome make_virtual_only_topology() override;
  displays::SwapOutcome detach_physical_displays() override;
  std::string detach_result_text(const displays::SwapOutcome& outcome) override {
    return detach_result_text_for(outcome);
  }
  displays::BlankScreenReply blank_screen_reply(const displays::SwapOutcome& outcome) override {
    return blank_screen_reply_for(outcome);
  }

 private:
  void undo_failed_detach(bool normalised);

  std::string record_path_;
  std::string match_list_;
  TopologyProbes probes_;
  Clock& clock_;
  std::optional<SavedTopology> saved_;
  std::optional<displays::Instant> handover_deadline_;
  std::optional<displays::Instant> next_reconcile_;
  bool explicit_request_ = false;
  bool held_ = false;
  bool virtual_only_ = false;
};

}  // namespace kv::topology
