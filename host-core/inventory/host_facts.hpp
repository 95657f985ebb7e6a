// The host facts that the runtime reports and the pairing and Wake-on-LAN actions use:
// wake readiness, the host inventory, the primary adapter's MAC and broadcast address, and
// the update-state mirrors. The collectors read the machine (child programs, IP Helper)
// and block, so callers run them on the blocking pool. `HostFactsSource` is the seam; the
// absent source answers what an unreadable machine would: empty texts, undetermined
// values, no checks.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/notices.hpp"

namespace kv::inventory {

// Outcome of one readiness check; the texts are the ones the host status and the wake-info
// message carry.
enum class CheckState : uint8_t { Ok = 0, Fix = 1, Unknown = 2, Impossible = 3, Info = 4 };
// "ok", "fix", "unknown", "impossible", "info"; a value above 4 reads as "unknown".
std::string_view check_state_text(CheckState state);

// One item of the readiness checklist.
struct ReadinessCheck {
  std::string id;
  uint8_t stage = 0;  // 1 to 3
  CheckState state = CheckState::Unknown;
  std::string detail;  // at most 1,024 bytes
  std::string fix_id;  // empty when there is no fix
  friend bool operator==(const ReadinessCheck&, const ReadinessCheck&) = default;
};

// Whether this PC can be woken over the network, and what stands in the way.
struct WakeReadiness {
  std::string mac;           // primary adapter, "aa:bb:..."; empty when unknown
  std::string broadcast;     // directed IPv4 broadcast, dotted; empty when unknown
  std::string lan_identity;  // the gateway's MAC, or "subnet:<net>/<len>"; empty when unknown
  std::string report;        // report lines joined by line feeds
  std::vector<ReadinessCheck> checklist;
  bool wired_link = false;
  std::optional<bool> magic_packet;  // none when it could not be determined
  bool wake_capable = false;
  friend bool operator==(const WakeReadiness&, const WakeReadiness&) = default;
};

class HostFactsSource {
 public:
  virtual ~HostFactsSource() = default;

  // Blocking; never fails (what cannot be read stays empty or undetermined), except in
  // the source without inventory collectors, which throws.
  virtual WakeReadiness collect_wake_readiness() = 0;
  // Blocking; never fails (throws as above). `checks` is the caller's readiness check count (all ones when
  // it does not fit); a sha of exactly "unknown" is reported empty.
  virtual proto::HostInventory collect_host_inventory(std::string_view app_version, std::string_view sha,
                                                      uint32_t checks) = 0;
  // The MAC text of the adapter that holds the primary local address.
  virtual std::optional<std::string> format_primary_adapter_mac() = 0;
  // The directed broadcast address of that adapter; none when unknown or when its mask is
  // 0 or all ones.
  virtual std::optional<boost::asio::ip::address_v4> compute_primary_lan_broadcast() = 0;
  // Records, for a host with no updater of its own, the update state and version that a
  // relay push announced; the inventory reports them.
  virtual void mirror_update_state_for_service_host(std::string_view state, std::string_view version) = 0;
  // Copies the desktop app's update state of that console session's user into the
  // service's own record when it changed; handles its own failures.
  virtual void mirror_desktop_update_state(uint32_t session_id) = 0;
};

// The source of a build without host inventory: empty facts, no checks, os "Windows", the
// caller's version, sha and count passed through, the update-state slot
// (update_state_slot.hpp) recorded and reported, the desktop app's state not read here
// (the helper's mirror reads it).
std::shared_ptr<HostFactsSource> absent_host_facts();

// The source of a build whose inventory collectors are not there yet: both collections
// throw (a caller on the blocking pool gets "task failed"), so nothing is reported in
// their stead; the other facts are the absent source's.
std::shared_ptr<HostFactsSource> host_facts_without_inventory();

}  // namespace kv::inventory
