/*
 * Judges whether this PC can be woken over the network and explains the result in text, flags and
 * a checklist. wake_readiness_from takes an adapter listing, derives the MAC, broadcast address
 * and LAN identity, and hands the adapter descriptions to probe_wake_configuration, which queries
 * the system tools through the supplied reader. The order of the descriptions matters, as the
 * first one is taken as the primary adapter. Most facts stay unset when their source gives no
 * reading, so that unknown is kept apart from no.
 */
#include "host-core/inventory/wake_readiness.hpp"

#include "core/storage/settings.hpp"
#include "host-core/inventory/reg_output.hpp"
#include "host-core/tailscale/run_unattended.hpp"
#include "host-core/tailscale/verification.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/kernel32.hpp"

namespace kv::inventory {

namespace {

// Adapters have their own subkeys below this key, which is why nic_query searches with /s.
constexpr const char* kNicClassKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}";

// A missing reader and a tool without a result both give empty text, which the parsers read as
// nothing found.
std::string run_text(const ToolReader& run, std::string_view tool, const std::vector<std::string>& args) {
  if (!run) return {};
  return run(tool, args).value_or(std::string());
}

std::string nic_query(const ToolReader& run, const std::string& value) {
  return run_text(run, "reg.exe", {"query", kNicClassKey, "/s", "/v", value});
}

// Builds the report in a fixed order: one line on arming, one on the link, and the others just
// when they apply. An armed adapter is not tested for being programmable.
std::vector<std::string> report_lines(bool armed, bool programmable, std::string_view primary_description,
                                      bool blocked, bool wired_link, std::string_view primary_mac,
                                      std::optional<bool> fast_startup, std::optional<bool> pattern_wake) {
  std::vector<std::string> lines;
  if (armed)
    lines.push_back("The network adapter is armed to wake this PC.");
  else if (programmable)
    lines.push_back("The network adapter supports wake but is NOT armed — run powercfg /deviceenablewake \"" +
                    std::string(primary_description) +
                    "\" (or tick \"Allow this device to wake the computer\" in Device Manager > adapter > Power "
                    "Management).");
  else
    lines.push_back(
        "The network adapter is not wake-programmable — enable \"Wake on Magic Packet\" in the adapter's Device "
        "Manager advanced settings first.");
  if (blocked)
    lines.push_back(
        "The adapter is blocked from OS power management, so waking from SLEEP will fail even though it is armed "
        "(waking from full shutdown may still work). Tick \"Allow the computer to turn off this device to save "
        "power\" in Device Manager > adapter > Power Management.");
  if (wired_link)
    lines.push_back("Wired Ethernet present — magic packets are reliable.");
  else if (!primary_mac.empty())
    lines.push_back("No wired Ethernet — Wi-Fi wake (WoWLAN) is unreliable on most networks.");
  else
    lines.push_back("No wakeable network interface found.");
  // An unknown Fast Startup setting gives no warning.
  if (fast_startup.value_or(false))
    lines.push_back(
        "Warning: Fast Startup is enabled — after a full shutdown the NIC may not respond to magic packets (sleep is "
        "unaffected).");
  // Three cases: an unknown setting gives the tip, on gives the stronger advice, and off adds
  // nothing.
  if (!pattern_wake)
    lines.push_back(
        "Tip: if this PC wakes by itself from normal network traffic, turn OFF the adapter's \"Wake on Pattern "
        "Match\" (*WakeOnPattern = 0, in Device Manager > adapter > Advanced) so only magic packets wake it — "
        "Kelvara does not need pattern wake and never changes this setting.");
  else if (*pattern_wake)
    lines.push_back(
        "This PC can wake itself from ordinary network traffic — the adapter's \"Wake on Pattern Match\" "
        "(*WakeOnPattern) is ON. Turn it OFF in Device Manager > adapter > Advanced so only magic packets wake it; "
        "Kelvara does not need pattern wake.");
  return lines;
}

}  // namespace

WakeProbe probe_wake_configuration(bool wired_link, std::string_view primary_mac,
                                   const std::vector<std::string>& descriptions, const ProbeSources& sources) {
  const ToolReader& run = sources.run_tool;
  const std::string primary = descriptions.empty() ? std::string() : descriptions.front();
  const std::string armed_out = run_text(run, "powercfg.exe", {"/devicequery", "wake_armed"});
  const std::string programmable_out = run_text(run, "powercfg.exe", {"/devicequery", "wake_programmable"});
  // One output with text is enough to show that powercfg answered. Otherwise "not armed" cannot be
  // told from "not read", and the armed facts below stay unset.
  const bool powercfg_readable =
      !trim_white_space(armed_out).empty() || !trim_white_space(programmable_out).empty();
  const bool armed = powercfg_lists_device(armed_out, primary);
  const bool programmable = powercfg_lists_device(programmable_out, primary);

  const std::string driver_desc = nic_query(run, "DriverDesc");
  const std::string pnp_out = nic_query(run, "PnPCapabilities");
  const std::string pattern_out = nic_query(run, "*WakeOnPattern");
  // All descriptions are tried here, the primary's first, whereas the powercfg checks above look
  // for the primary alone.
  const auto [nic_found, pnp] = read_nic_pnp_capabilities(driver_desc, pnp_out, descriptions);
  // Bit 0x08 alone decides: 0x18 counts as blocked, 0x10 does not.
  const bool blocked = nic_found && (pnp & 0x08) != 0;
  std::optional<bool> pattern_wake;
  // A value that is missing or not a number leaves pattern_wake unset, which is different from
  // off.
  if (auto v = read_nic_registry_value(driver_desc, pattern_out, "*WakeOnPattern", descriptions))
    if (auto n = parse_reg_number(*v)) pattern_wake = *n != 0;

  const auto fast_startup = parse_hiberboot_enabled(run_text(
      run, "reg.exe", {"query", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power", "/v",
                       "HiberbootEnabled"}));

  const auto lines =
      report_lines(armed, programmable, primary, blocked, wired_link, primary_mac, fast_startup, pattern_wake);

  ReadinessFacts facts;
  facts.service_start = read_service_start_type(run);
  facts.bitlocker = read_bitlocker_status(run, sources.system_drive ? sources.system_drive() : "C:");
  facts.tailscale = sources.tailscale ? sources.tailscale(run) : TailscaleUnattendedFacts{};
  facts.wired_link = wired_link;
  if (powercfg_readable) facts.nic_wake_armed = armed;
  // Without a matching class key `blocked` is false merely by default, so the fact is left unset.
  if (nic_found) facts.nic_pm_blocked = blocked;
  facts.fast_startup = fast_startup;

  WakeProbe probe;
  // Line feeds go between the lines, with none at the end.
  for (size_t i = 0; i < lines.size(); ++i) probe.report += (i ? "\n" : "") + lines[i];
  probe.wired_link = wired_link;
  if (powercfg_readable) probe.magic_packet = armed;
  // Stricter than magic_packet: an armed adapter on a PC without a wired link sets magic_packet to
  // true but wake_capable to false.
  probe.wake_capable = armed && wired_link;
  probe.checklist = build_readiness_checklist(facts);
  return probe;
}

WakeReadiness wake_readiness_from(const AdapterListing& listing, const std::optional<Ipv4Bytes>& local,
                                  const std::function<std::optional<std::string>()>& gateway_mac,
                                  const ProbeSources& sources) {
  WakeReadiness r;
  const auto& adapters = listing.adapters;
  const auto primary = choose_primary_adapter(adapters, local);
  if (primary && primary->mac) r.mac = format_mac_text(*primary->mac);
  const NetworkAdapter* holder = local ? adapter_holding(adapters, *local) : nullptr;
  // Broadcast and subnet come from the adapter that holds the local address, which need not be the
  // one whose MAC was chosen.
  if (holder)
    if (auto b = directed_broadcast(*holder->ipv4)) r.broadcast = format_ipv4_text(*b);
  if (auto gw = gateway_mac ? gateway_mac() : std::nullopt) r.lan_identity = *gw;
  else if (holder) r.lan_identity = subnet_identity(*holder->ipv4);
  for (const auto& a : adapters)
    if (!a.is_wireless && a.mac && ((*a.mac)[0] & 0x02) == 0 && a.link_up) r.wired_link = true;
  std::vector<std::string> descriptions;
  // The primary must go in first, since the probe takes the front entry for it. Without a primary,
  // the first adapter in the listing takes that place.
  if (primary) descriptions.push_back(primary->description);
  for (const auto& a : adapters)
    if (!primary || !(a == *primary)) descriptions.push_back(a.description);
  WakeProbe p = probe_wake_configuration(r.wired_link, r.mac, descriptions, sources);
  r.report = std::move(p.report);
  r.checklist = std::move(p.checklist);
  r.magic_packet = p.magic_packet;
  r.wake_capable = p.wake_capable;
  return r;
}

std::optional<uint32_t> read_service_start_type(const ToolReader& run_tool) {
  if (!run_tool) return std::nullopt;
  const auto out =
      run_tool("reg.exe", {"query", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\KelvaraHostSvc", "/v", "Start"});
  // Stops here rather than parsing empty text, so a query without a result stays unknown.
  if (!out) return std::nullopt;
  return parse_service_start(*out);
}

BitLockerStatus read_bitlocker_status(const ToolReader& run_tool, std::string_view drive) {
  if (!run_tool) return {};
  const auto out = run_tool("manage-bde.exe", {"-status", std::string(drive)});
  // Without output the status keeps its default values, and the parser is not called.
  if (!out) return {};
  return parse_bitlocker_status(*out);
}

TailscaleUnattendedFacts read_tailscale_unattended_policy(const ToolReader& run_tool) {
  // With neither a verified pairing nor direct mode enabled the facts keep their defaults, and
  // neither the registry nor the Tailscale reader is queried.
  if (!tailscale::load_tailnet_verified_pairing() && !storage::tailscale_direct_enabled()) return {};
  TailscaleUnattendedFacts facts;
  // Set before the readings, so the facts count as applicable even when the policy query yields no
  // text.
  facts.applicable = 1;
  facts.policy = parse_unattended_mode(run_text(run_tool, "reg.exe",
                                                {"query", "HKLM\\SOFTWARE\\Policies\\Tailscale", "/v", "UnattendedMode"}));
  facts.reading = tailscale::tailscale_state_code(tailscale::spawn_tailscale_unattended_reader());
  return facts;
}

std::string windows_system_drive() {
  const auto drive = win::get_environment_variable("SystemDrive");
  // A variable that is missing or not valid UTF-8 falls back to "C:", so the result can be passed
  // on as a tool argument.
  if (!drive || !utf8_valid(*drive)) return "C:";
  return *drive;
}

}  // namespace kv::inventory
