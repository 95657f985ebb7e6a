// A fresh simulated machine per test with the state directory override forgotten, and
// helpers for the files of a store.
#pragma once

#include <filesystem>
#include <string>

#include "core/storage/state_store.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::test {

class StoreTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    storage::clear_state_dir_override_for_tests();
  }
  void TearDown() override {
    storage::clear_state_dir_override_for_tests();
    MachineTest::TearDown();
  }

  // The default user's per-user store.
  static constexpr const char* kUserStore = "C:\\Users\\alice\\AppData\\Roaming\\kelvara-agent";

  static std::filesystem::path host(const std::string& windows_path) { return winsim::host_path(windows_path); }
  static void put(const std::string& windows_path, const std::string& content) {
    write_host_file(host(windows_path), content);
  }
  static std::string get(const std::string& windows_path) { return read_host_file(host(windows_path)); }
  static bool exists(const std::string& windows_path) { return std::filesystem::exists(host(windows_path)); }
};

}  // namespace kv::test
