// The host facts of the simulated machine: its registry, powercfg and manage-bde through
// the stand-in tools, and its network inside namespaces the tests make.
#include "host-core/inventory/machine_facts.hpp"
#include "host-core/inventory/reg_output.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host-core/inventory/host_inventory.hpp"
#include "host-core/inventory/lan_addressing.hpp"
#include "host-core/inventory/wake_readiness.hpp"
#include "platform/win/process.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_adapters.hpp"
#include "platform/sim/winsim_systools.hpp"
#include "proto/notices.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::inventory {
namespace machine_facts_test {

constexpr const char* kNicClass = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}";
constexpr const char* kWired = "Intel(R) Ethernet Connection I219-V";
constexpr const char* kWifi = "Intel(R) Wi-Fi 6 AX201 160MHz";

class Inventory : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    set_env("WINSIM_PROCESS_USER", "SYSTEM");
    set_env("WINSIM_PROCESS_SESSION", "0");
  }
  static void reg(const std::string& key, const std::string& name, const std::string& type, const std::string& data) {
    ASSERT_TRUE(winsim::set_registry_value(key, name, {type, data}).ok());
  }
  static void powercfg(std::vector<std::string> armed, std::vector<std::string> programmable) {
    auto s = winsim::read_systools();
    s.wake_armed = std::move(armed);
    s.wake_programmable = std::move(programmable);
    ASSERT_TRUE(winsim::write_systools(s).ok());
  }
  static void fault(const std::string& tool, winsim::ToolFaults f) {
    auto s = winsim::read_systools();
    s.faults[tool] = f;
    ASSERT_TRUE(winsim::write_systools(s).ok());
  }
  static ProbeSources sources(SystemToolReader& tools) {
    ProbeSources s;
    s.run_tool = [&tools](std::string_view tool, const std::vector<std::string>& args) {
      return tools.run(tool, args, false);
    };
    s.system_drive = windows_system_drive;
    return s;
  }
};

class WakeReadiness : public Inventory {};

// The value line rule of one `reg query KEY /v NAME`, over the outputs reg really prints
// and the near misses around them.
TEST_F(Inventory, RegParse) {
  const struct {
    const char* name;
    std::string output;
    const char* value;
    const char* expect;
  } cases[] = {
      {"plain value", "\r\nHKEY_LOCAL_MACHINE\\X\r\n    ProductName    REG_SZ    Windows 11 Pro\r\n\r\n", "ProductName",
       "Windows 11 Pro"},
      {"trailing blanks trimmed", "    ProcessorNameString    REG_SZ    Intel(R) Core(TM) i7     \r\n",
       "ProcessorNameString", "Intel(R) Core(TM) i7"},
      {"empty data", "    DisplayVersion    REG_SZ    \r\n", "DisplayVersion", ""},
      {"type token alone does not match", "    DisplayVersion    REG_SZ", "DisplayVersion", ""},
      {"name followed by letters", "    ProductNameEx    REG_SZ    Other\r\n    ProductName    REG_SZ    Right\r\n",
       "ProductName", "Right"},
      {"first qualifying line wins, even empty", "    Start    REG_DWORD    \r\n    Start    REG_DWORD    0x2\r\n",
       "Start", ""},
      {"type must begin REG_", "    ProductName    SZ    No\r\n", "ProductName", ""},
      {"bare REG_ qualifies", "    ProductName    REG_ odd\r\n", "ProductName", "odd"},
      {"case matters", "    productname    REG_SZ    lower\r\n", "ProductName", ""},
      {"tabs and no CR", "\tCurrentBuildNumber\tREG_SZ\t22631", "CurrentBuildNumber", "22631"},
      {"data keeps inner blanks", "    SystemManufacturer    REG_SZ    Dell  Inc.\r\n", "SystemManufacturer",
       "Dell  Inc."},
      {"unicode white space before the name", "\u3000ProductName REG_SZ X", "ProductName", "X"},
      {"replacement characters pass through", "    ProductName    REG_SZ    Caf\xEF\xBF\xBD\r\n", "ProductName",
       "Caf\xEF\xBF\xBD"},
      {"no lines", "", "ProductName", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reg_value_from_query_output(c.output, c.value), c.expect) << c.name;
}

// A reg that fails (not started, or a non-zero exit read as none) gives the empty text.
TEST_F(Inventory, RegQueryFailuresReadEmpty) {
  EXPECT_EQ(query_registry_value_via_reg({}, "HKLM\\X", "V"), "");
  ToolReader none = [](std::string_view, const std::vector<std::string>&) { return std::optional<std::string>(); };
  EXPECT_EQ(query_registry_value_via_reg(none, "HKLM\\X", "V"), "");
  std::vector<std::string> seen;
  ToolReader echo = [&](std::string_view tool, const std::vector<std::string>& args) {
    seen = args;
    seen.insert(seen.begin(), std::string(tool));
    return std::optional<std::string>("    V    REG_SZ    yes\r\n");
  };
  EXPECT_EQ(query_registry_value_via_reg(echo, "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "V"), "yes");
  // The key with its blank stays one argument.
  EXPECT_EQ(seen, (std::vector<std::string>{"reg.exe", "query", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                            "/v", "V"}));
}

// The frame as python3-msgpack reads it: each element's type and value, one a line.
std::string decoded_elements(const std::vector<uint8_t>& frame) {
  const std::string hex = kv::test::to_hex(frame);
  return test::run_command(
             "/usr/bin/python3 -c 'import msgpack,sys; v=msgpack.unpackb(bytes.fromhex(sys.argv[1])[8:]); "
             "print(len(v)); print(\"\\n\".join(type(x).__name__ + \":\" + str(x) for x in v))' " +
             hex)
      .out;
}

TEST_F(Inventory, Record) {
  const std::string cv = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  reg(cv, "ProductName", "REG_SZ", "Windows 11 Pro");
  reg(cv, "DisplayVersion", "REG_SZ", "");  // present with empty data
  reg(cv, "CurrentBuildNumber", "REG_SZ", "22631");
  reg("HKLM\\HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemProductName", "REG_SZ", "OptiPlex 7090");
  reg("HKLM\\HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "ProcessorNameString", "REG_SZ",
      "11th Gen Intel(R) Core(TM) i7-11700 @ 2.50GHz");
  winsim::set_module_file_name_for_tests("C:\\Program Files\\Kelvara\\kelvara-host-service.exe");
  mirror_update_state_for_service_host("available", "1.2.3");
  auto facts = machine_host_facts({.build_flavor = [] { return std::optional<std::string>("windows-service"); }});
  const auto inv = facts->collect_host_inventory("0.0.105", "unknown", 0);
  winsim::set_module_file_name_for_tests(std::nullopt);
  EXPECT_EQ(inv.os_version, "Windows 11 Pro 22631");
  EXPECT_EQ(inv.model, "OptiPlex 7090");  // no manufacturer: no leading blank
  EXPECT_EQ(inv.chip, "11th Gen Intel(R) Core(TM) i7-11700 @ 2.50GHz");
  EXPECT_EQ(inv.kind, "windows-service");
  EXPECT_EQ(inv.install_path, "C:\\Program Files\\Kelvara\\kelvara-host-service.exe");
  EXPECT_EQ(inv.sha, "");

  const std::string decoded = decoded_elements(proto::encode_host_inventory(inv));
  EXPECT_EQ(decoded,
            "11\nstr:Windows\nstr:Windows 11 Pro 22631\nstr:OptiPlex 7090\n"
            "str:11th Gen Intel(R) Core(TM) i7-11700 @ 2.50GHz\nstr:0.0.105\nstr:\nstr:windows-service\n"
            "str:C:\\Program Files\\Kelvara\\kelvara-host-service.exe\nstr:available\nstr:1.2.3\nint:0\n");

  // The six queries, in order, each one argument per item.
  const auto calls = winsim::read_systools().calls["reg"];
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"query", cv, "/v", "ProductName"}));
  EXPECT_EQ(calls[3][3], "SystemProductName");
  EXPECT_EQ(calls[4][3], "SystemManufacturer");
  EXPECT_EQ(calls[5][3], "ProcessorNameString");

  // A reg that exits with an error reads as nothing at all.
  fault("reg", {.exit_code = 1});
  const auto bare = facts->collect_host_inventory("0.0.105", "abc", 4294967295u);
  EXPECT_EQ(bare.os_version, "");
  EXPECT_EQ(bare.model, "");
  EXPECT_EQ(bare.sha, "abc");
  EXPECT_EQ(bare.checks, 4294967295u);
}

// One probe per row: the registry and powercfg values of the machine, and the report lines
// they give, in order (each line named by its start).
TEST_F(WakeReadiness, ProbeLines) {
  const struct {
    const char* name;
    bool wired;
    std::vector<std::string> armed, programmable;
    const char* wired_desc;  // DriverDesc of class key 0001 ("" for none)
    const char* pnp;         // "" for none
    const char* pattern;
    const char* hiberboot;
    std::vector<std::string> lines;
    std::optional<bool> magic_packet;
  } cases[] = {
      {"armed, blocked, pattern on, fast startup", true, {kWired}, {kWired}, kWired, "0x18", "1", "0x1",
       {"The network adapter is armed", "The adapter is blocked", "Wired Ethernet present", "Warning: Fast Startup",
        "This PC can wake itself"},
       true},
      {"programmable only, wireless only", false, {}, {"  intel(r) ethernet connection i219-v "}, kWired, "0x10", "0",
       "0x0", {"The network adapter supports wake but is NOT armed", "No wired Ethernet"}, false},
      {"nothing readable in the class", true, {"Other NIC"}, {}, "", "", "", "",
       {"The network adapter is not wake-programmable", "Wired Ethernet present", "Tip: if this PC wakes"}, false},
      {"pnp 24 blocks, value missing under the key", true, {kWired}, {}, kWired, "24", "", "0x0",
       {"The network adapter is armed", "The adapter is blocked", "Wired Ethernet present", "Tip: if this PC wakes"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)winsim::delete_registry_value(std::string(kNicClass) + "\\0001", "");
    (void)winsim::delete_registry_value("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power", "");
    const std::string key = std::string(kNicClass) + "\\0001";
    if (*c.wired_desc) reg(key, "DriverDesc", "REG_SZ", c.wired_desc);
    if (*c.pnp) reg(key, "PnPCapabilities", "REG_DWORD", c.pnp);
    if (*c.pattern) reg(key, "*WakeOnPattern", "REG_SZ", c.pattern);
    if (*c.hiberboot)
      reg("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power", "HiberbootEnabled", "REG_DWORD",
          c.hiberboot);
    powercfg(c.armed, c.programmable);
    SystemToolReader tools(std::chrono::seconds(10), std::chrono::seconds(30));
    const auto probe = probe_wake_configuration(c.wired, "00:11:22:33:44:55", {kWired, kWifi}, sources(tools));
    std::vector<std::string> lines;
    for (size_t start = 0; start <= probe.report.size();) {
      const size_t lf = std::min(probe.report.find('\n', start), probe.report.size());
      lines.push_back(probe.report.substr(start, lf - start));
      start = lf + 1;
    }
    ASSERT_EQ(lines.size(), c.lines.size()) << probe.report;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
    EXPECT_EQ(probe.magic_packet, c.magic_packet);
    EXPECT_EQ(probe.wake_capable, c.wired && c.magic_packet.value_or(false));
    ASSERT_EQ(probe.checklist.size(), 9u);
  }
  // The not-armed line names the adapter to arm.
  SystemToolReader tools(std::chrono::seconds(10), std::chrono::seconds(30));
  powercfg({}, {kWired});
  const auto probe = probe_wake_configuration(true, "00:11:22:33:44:55", {kWired}, sources(tools));
  EXPECT_NE(probe.report.find("run powercfg /deviceenablewake \"Intel(R) Ethernet Connection I219-V\" (or tick"),
            std::string::npos)
      << probe.report;
}

// powercfg that prints nothing: the magic packet is undetermined and so is the armed check;
// the BitLocker check reads the stand-in's state for the Windows drive.
TEST_F(WakeReadiness, SilentPowercfgAndBitLocker) {
  fault("powercfg", {.exit_code = 1});
  auto s = winsim::read_systools();
  s.bitlocker_on = true;
  s.bitlocker_protectors = {"TPM", "Numerical Password"};
  ASSERT_TRUE(winsim::write_systools(s).ok());
  reg("HKLM\\SYSTEM\\CurrentControlSet\\Services\\KelvaraHostSvc", "Start", "REG_DWORD", "2");
  set_env("SystemDrive", nullptr);
  SystemToolReader tools(std::chrono::seconds(10), std::chrono::seconds(30));
  const auto probe = probe_wake_configuration(true, "00:11:22:33:44:55", {kWired}, sources(tools));
  EXPECT_FALSE(probe.magic_packet.has_value());
  EXPECT_FALSE(probe.wake_capable);
  ASSERT_EQ(probe.checklist.size(), 9u);
  EXPECT_EQ(probe.checklist[2].state, CheckState::Unknown);  // nic_wake_armed
  EXPECT_EQ(probe.checklist[6].state, CheckState::Ok);       // host_service
  EXPECT_EQ(probe.checklist[7].state, CheckState::Ok);       // bitlocker_preboot: TPM only
  EXPECT_EQ(winsim::read_systools().calls["manage-bde"].back(), (std::vector<std::string>{"-status", "C:"}));

  // Not elevated: manage-bde refuses, and the check says it needs administrator rights.
  set_env("WINSIM_PROCESS_USER", "alice");
  set_env("WINSIM_PROCESS_SESSION", "1");
  const auto refused = probe_wake_configuration(true, "", {kWired}, sources(tools));
  EXPECT_EQ(refused.checklist[7].state, CheckState::Unknown);
  EXPECT_NE(refused.checklist[7].detail.find("administrator rights"), std::string::npos);
}

// Asked over netlink: /sys/class/net shows the namespace of whoever mounted sysfs, which
// is the peer's only when the namespace was entered with `ip netns exec` (it remounts
// sysfs), not in the unprivileged mode (nsenter).
std::string peer_mac(const test::NetnsPair& net) {
  auto r = net.run_in_peer("ip -o link show dev " + net.peer_interface());
  const std::string key = "link/ether ";
  const auto at = r.out.find(key);
  if (at == std::string::npos) return "";
  return r.out.substr(at + key.size(), 17);
}

// In namespaces: the LAN identity is the gateway's MAC (as `ip neigh` knows it after the
// lookup), the broadcast that of the local /24, the MAC the local end's.
TEST_F(WakeReadiness, LanIdentityIsTheGatewayMac) {
  auto net = test::NetnsPair::create({.local = {"192.0.2.1/24"}, .peer = {"192.0.2.2/24"}});
  ASSERT_TRUE(net.ok()) << net.error().one_line();
  ASSERT_TRUE(winsim::set_adapter_settings((*net)->local_interface(), {kWired, false}).ok());
  // A universally administered address, as a real network card has (a veth's is local).
  const auto set_mac = test::run_command("ip link set dev " + (*net)->local_interface() + " address 00:16:3e:12:34:56");
  ASSERT_EQ(set_mac.status, 0) << set_mac.err;
  const std::string gateway = peer_mac(**net);
  ASSERT_EQ(gateway.size(), 17u);

  auto facts = machine_host_facts();
  const inventory::WakeReadiness r = facts->collect_wake_readiness();
  EXPECT_EQ(r.lan_identity, gateway);
  const auto neigh = test::run_command("ip neigh show 192.0.2.2");
  EXPECT_NE(neigh.out.find(gateway), std::string::npos) << neigh.out;
  EXPECT_EQ(r.broadcast, "192.0.2.255");
  EXPECT_EQ(r.mac, "00:16:3e:12:34:56");
  EXPECT_TRUE(r.wired_link);
  EXPECT_EQ(facts->format_primary_adapter_mac(), r.mac);
  ASSERT_TRUE(facts->compute_primary_lan_broadcast().has_value());
  EXPECT_EQ(facts->compute_primary_lan_broadcast()->to_string(), "192.0.2.255");

  // Once the neighbour table holds the gateway, it answers without asking again.
  ASSERT_TRUE(winsim::add_fault_rule({"SendARP", "", 67, 1, 0}).ok());
  EXPECT_EQ(lookup_gateway_mac(list_network_adapters()), gateway);
}

// A gateway that does not answer: the subnet stands for the LAN. A wireless-only machine:
// no wired link, so no wake even when armed.
TEST_F(WakeReadiness, SubnetWhenTheGatewayIsSilent) {
  auto net = test::NetnsPair::create({.local = {"192.0.2.1/24"}, .peer = {"192.0.2.2/24"}});
  ASSERT_TRUE(net.ok()) << net.error().one_line();
  ASSERT_TRUE(winsim::add_fault_rule({"SendARP", "", 67, 1, 0}).ok());
  ASSERT_TRUE(winsim::set_adapter_settings((*net)->local_interface(), {kWifi, true}).ok());
  powercfg({kWifi}, {kWifi});
  const inventory::WakeReadiness r = machine_host_facts()->collect_wake_readiness();
  EXPECT_EQ(r.lan_identity, "subnet:192.0.2.0/24");
  EXPECT_FALSE(r.wired_link);
  EXPECT_EQ(r.magic_packet, std::optional<bool>(true));
  EXPECT_FALSE(r.wake_capable);
  EXPECT_NE(r.report.find("No wired Ethernet — Wi-Fi wake (WoWLAN) is unreliable on most networks."),
            std::string::npos)
      << r.report;
  ASSERT_FALSE(r.mac.empty());
}

}  // namespace machine_facts_test
}  // namespace kv::inventory
