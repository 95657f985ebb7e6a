// A fresh machine for the helper's pieces: the process acts as LocalSystem in session 1,
// the state directory is pinned to the machine-wide store, the wall clock is a ManualClock,
// log lines are captured, and the host status and the held-confirm slots start empty, with no
// host version registered.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/storage/state_store.hpp"
#include "host-runtime/host_status.hpp"
#include "host-runtime/host_version.hpp"
#include "host-service/held_confirm.hpp"
#include "host-service/host_status_file.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::test {

inline constexpr const char* kMachineStore = "C:\\ProgramData\\Kelvara\\agent";
inline constexpr const char* kHostStatusPath = "C:\\ProgramData\\Kelvara\\host-status.json";

class HelperTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    as("SYSTEM", "1");
    storage::clear_state_dir_override_for_tests();
    storage::set_state_dir_override(kMachineStore);
    set_process_clock(&clock_);
    log::uninstall_for_tests();
    sink_ = std::make_shared<log::MemorySink>();
    log::install(sink_);
    service::reset_held_confirm_for_tests();
    *runtime::lock_host_status() = runtime::HostStatusSnapshot{};
    reset_host_version_for_tests();
  }
  void TearDown() override {
    // No document of this test may reach the next test's machine.
    settle_status();
    service::reset_held_confirm_for_tests();
    *runtime::lock_host_status() = runtime::HostStatusSnapshot{};
    reset_host_version_for_tests();
    log::uninstall_for_tests();
    set_process_clock(nullptr);
    storage::clear_state_dir_override_for_tests();
    MachineTest::TearDown();
  }
  void as(const char* user, const char* session) {
    set_env("WINSIM_PROCESS_USER", user);
    set_env("WINSIM_PROCESS_SESSION", session);
  }
  // Waits (real time) until the status writer has done what it was handed.
  static void settle_status() {
    SystemClock real;
    EXPECT_TRUE(service::wait_host_status_writer(std::chrono::seconds(30), real)) << "the status writer never settled";
  }
  // Captured lines holding `text`.
  std::vector<std::string> lines_with(const std::string& text) {
    std::vector<std::string> out;
    for (auto& l : sink_->lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  static std::filesystem::path host(const std::string& windows_path) { return winsim::host_path(windows_path); }
  // Runs the peer script (tests/host-service/pairing_peer.py) and gives its output line.
  static std::string peer(const std::string& args) {
    const auto r = run_command("/usr/bin/python3 '" + (source_dir() / "tests/host-service/pairing_peer.py").string() +
                               "' " + args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  ManualClock clock_;
  std::shared_ptr<log::MemorySink> sink_;
};

}  // namespace kv::test
