// A machine on which the test process plays the helper (LocalSystem in session 1, with
// SeTcbPrivilege enabled), with the console user's desktop store, other users' profile
// stores and the machine-wide store.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/diagnostics/evidence_dir.hpp"
#include "host-service/spawn.hpp"
#include "platform/base/clock.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/core/identity_legs_fixture.hpp"

namespace kv::test {

// Another identity, as a second user's desktop or a minted machine-wide store holds it.
inline IdentityFiles other_identity(const std::string& id, const std::string& pairings = "[]") {
  return {
      {"device-id", id},
      {"noise-private-key", "priv-" + id},
      {"noise-public-key", "pub-" + id},
      {"agent-token", "at-" + id},
      {"paired-clients", pairings},
  };
}

// A clock whose sleeps return at once, advancing virtual time.
struct SleeplessClock final : Clock {
  ManualClock inner;
  WallTime wall_now() override { return inner.wall_now(); }
  MonoTime mono_now() override { return inner.mono_now(); }
  void sleep_for(std::chrono::nanoseconds d) override { inner.advance(d); }
};

class SettlementTest : public IdentityLegTest {
 protected:
  static constexpr const char* kConsoleStore = kDesktopStore;  // alice, at the console in session 1

  void SetUp() override {
    IdentityLegTest::SetUp();
    set_env("WINSIM_PROCESS_USER", "SYSTEM");
    set_env("WINSIM_PROCESS_SESSION", "1");
    diagnostics::clear_evidence_dir_for_tests();
    auto st = service::enable_tcb_privilege();
    ASSERT_TRUE(st.ok()) << st.error().one_line();
  }
  void TearDown() override {
    diagnostics::clear_evidence_dir_for_tests();
    IdentityLegTest::TearDown();
  }

  static std::string profile_store(const std::string& user) {
    return "C:\\Users\\" + user + "\\AppData\\Roaming\\app.kelvara.desktop";
  }
  static std::string machine(const std::string& name) { return in(kMachineStore, name); }

  // The machine as a table's next row wants it: no machine-wide folder, alice's and bob's
  // profiles laid down afresh with bob's store holding `bob`, nothing pinned.
  static void reset_profiles(const IdentityFiles& bob) {
    remove_host_tree(kMachineParent);
    remove_host_tree("C:\\Users\\alice");
    remove_host_tree("C:\\Users\\bob");
    storage::clear_state_dir_override_for_tests();
    diagnostics::clear_evidence_dir_for_tests();
    ASSERT_TRUE(winsim::ensure_user_profile("alice").ok());
    ASSERT_TRUE(winsim::ensure_user_profile("bob").ok());
    lay_down(profile_store("bob"), bob);
  }

  static void fault(const std::string& call, const std::string& object, uint64_t count = 0, uint32_t code = 5) {
    ASSERT_TRUE(winsim::add_fault_rule({call, object, code, 1, count}).ok());
  }
  // Sets the last-write time of a host file to `secs` after an arbitrary epoch.
  static void touch(const std::string& windows_path, int secs) {
    std::filesystem::last_write_time(host(windows_path),
                                     std::filesystem::file_time_type(std::chrono::seconds(1'700'000'000 + secs)));
  }

  std::vector<std::string> lines_with(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : sink_->lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
};

}  // namespace kv::test
