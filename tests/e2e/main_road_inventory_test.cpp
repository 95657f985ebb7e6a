// The host facts on the main road: the real executable in console mode registers with the
// relay stand-in and reports the simulated machine's inventory (opcode 23) and wake
// readiness (opcode 14), read through its reg, powercfg and manage-bde stand-ins; the host
// status file shows the same readiness.
#include <gtest/gtest.h>

#include "platform/sim/winsim_systools.hpp"
#include "tests/e2e/main_road_fixture.hpp"
#include "tests/e2e/relay_standin.hpp"

namespace kv::test {
namespace main_road_inventory_test {

using namespace std::chrono_literals;

// The registry is filled in before the host starts, so what arrives at the relay can be compared
// with known strings. The wake facts are then checked in three places that must agree: the relay
// frame, the last inventory element and the status file.
TEST_F(MainRoad, Inventory) {
  const std::string cv = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  // The inventory joins some of these with spaces: the three CurrentVersion values come back as
  // "Windows 11 Pro 23H2 22631", the two BIOS values as "Dell Inc. OptiPlex 7090".
  for (const auto& [key, name, data] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {cv, "ProductName", "Windows 11 Pro"},
           {cv, "DisplayVersion", "23H2"},
           {cv, "CurrentBuildNumber", "22631"},
           {"HKLM\\HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemManufacturer", "Dell Inc."},
           {"HKLM\\HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemProductName", "OptiPlex 7090"},
           {"HKLM\\HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "ProcessorNameString", "Test CPU @ 3.00GHz"}})
    ASSERT_TRUE(winsim::set_registry_value(key, name, {"REG_SZ", data}).ok());
  // Turns Fast Startup on; the fast_startup entry, its "fix" state and the report's warning
  // checked below all rest on this value.
  ASSERT_TRUE(winsim::set_registry_value("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power",
                                         "HiberbootEnabled", {"REG_DWORD", "1"})
                  .ok());

  HostRelay host_relay(root_, relay_url_override, host_env);
  const RelayStandin& relay = host_relay.relay;
  ASSERT_NE(relay.port, 0) << relay.stderr_text();
  // The relay accepts every registration (agent status ok), which asks the host for its facts.
  relay.command("on-register 0a0000000000000291c3");
  // Started only once the on-register answer is set, so the first registration already gets it.
  start_host();
  ASSERT_TRUE(next_helper()) << dump();

  std::vector<nlohmann::json> inventories;
  // Frames are picked by opcode in hex: "17" is 1*16 + 7 = 23. Each poll replaces the vector, so
  // it is not empty once the assertion holds and front() is valid.
  ASSERT_TRUE(eventually([&] { return !(inventories = relay.frames("17")).empty(); }, 240s))
      << dump() << "\nrelay stand-in: " << relay.stderr_text();
  const nlohmann::json& inv = inventories.front();
  // The size is asserted first because indexing a const json array past its end is undefined;
  // index 10 is the last one read.
  ASSERT_TRUE(inv.is_array() && inv.size() == 11) << inv.dump();
  EXPECT_EQ(inv[0], "Windows");
  EXPECT_EQ(inv[1], "Windows 11 Pro 23H2 22631");
  EXPECT_EQ(inv[2], "Dell Inc. OptiPlex 7090");
  EXPECT_EQ(inv[3], "Test CPU @ 3.00GHz");
  EXPECT_EQ(inv[6], "windows-service");
  EXPECT_TRUE(inv[10].is_number_unsigned()) << inv.dump();
  stage("inventory at the relay: " + inv.dump());

  std::vector<nlohmann::json> wake;
  ASSERT_TRUE(eventually([&] { return !(wake = relay.frames("0e")).empty(); }, 60s)) << dump();
  const std::string wake_text = wake.front().dump();
  EXPECT_NE(wake_text.find("fast_startup"), std::string::npos) << wake_text;
  stage("wake info at the relay: " + wake_text);

  const std::filesystem::path status_file = programdata() / "host-status.json";
  nlohmann::json readiness;
  ASSERT_TRUE(eventually(
      [&] {
        // With exceptions off, a missing or half-written file parses to a discarded value, which
        // is not an object, so the poll just tries again.
        const auto file = nlohmann::json::parse(read_host_file(status_file), nullptr, false);
        if (!file.is_object() || !file.contains("status") || !file["status"].is_object()) return false;
        const auto& status = file["status"];
        if (!status.contains("wake_readiness") || !status["wake_readiness"].is_object()) return false;
        // Copied out, since the parsed file lives only as long as this call.
        readiness = status["wake_readiness"];
        return true;
      },
      60s))
      << read_host_file(status_file) << "\n" << dump();
  ASSERT_TRUE(readiness.contains("checklist")) << readiness.dump();
  EXPECT_EQ(readiness["checklist"].size(), inv[10].get<uint64_t>());
  EXPECT_NE(readiness["report"].get<std::string>().find("Warning: Fast Startup is enabled"), std::string::npos)
      << readiness.dump();
  // Starts false, so a checklist with no fast_startup entry fails too.
  bool fast_startup_fix = false;
  for (const auto& c : readiness["checklist"])
    if (c["id"] == "fast_startup") fast_startup_fix = c["state"] == "fix" && c["fix_id"] == "win.power_options";
  EXPECT_TRUE(fast_startup_fix) << readiness.dump();
  stage("host-status.json wake readiness: " + readiness.dump());
}

}  // namespace main_road_inventory_test
}  // namespace kv::test
