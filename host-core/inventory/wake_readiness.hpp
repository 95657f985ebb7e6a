// Whether this PC can be woken over the network, and what stands in the way: the LAN
// addressing facts, the primary adapter's wake configuration as powercfg and the adapter
// class's registry values show it, Fast Startup, a short report and the checklist.
// Everything is read (child tools and IP Helper); nothing on the machine is changed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host-core/inventory/checklist.hpp"
#include "host-core/inventory/host_facts.hpp"
#include "host-core/inventory/lan_addressing.hpp"

namespace kv::inventory {

// Runs one system tool ("reg.exe", "powercfg.exe", "manage-bde.exe") and answers its
// standard output as UTF-8 (ill-formed sequences replaced); none when it did not run.
using ToolReader = std::function<std::optional<std::string>(std::string_view tool, const std::vector<std::string>& args)>;

// The machine facts the probe reads beside the tools.
struct ProbeSources {
  ToolReader run_tool;
  // Tailscale's run-unattended situation; empty: not applicable.
  std::function<TailscaleUnattendedFacts(const ToolReader&)> tailscale;
  // The Windows drive ("C:" when unknown).
  std::function<std::string()> system_drive;
};

struct WakeProbe {
  std::string report;
  bool wired_link = false;
  std::optional<bool> magic_packet;
  bool wake_capable = false;
  std::vector<ReadinessCheck> checklist;
};

WakeProbe probe_wake_configuration(bool wired_link, std::string_view primary_mac,
                                   const std::vector<std::string>& descriptions, const ProbeSources& sources);

// The LAN facts and the probe over a listing and the local address.
WakeReadiness wake_readiness_from(const AdapterListing& listing, const std::optional<Ipv4Bytes>& local,
                                  const std::function<std::optional<std::string>()>& gateway_mac,
                                  const ProbeSources& sources);

// The fact readers of the checklist.
std::optional<uint32_t> read_service_start_type(const ToolReader& run_tool);
BitLockerStatus read_bitlocker_status(const ToolReader& run_tool, std::string_view drive);
// Not applicable (0, none, 2) without a tailnet verification record and with the
// tailscale-direct switch off; else the policy and the daemon's reading.
TailscaleUnattendedFacts read_tailscale_unattended_policy(const ToolReader& run_tool);
// SystemDrive when set and valid, else "C:".
std::string windows_system_drive();

}  // namespace kv::inventory
