// A simulated machine laid out for the file provider: the state directory pinned to the
// machine-wide store, the default user's per-user stores holding their secrets, a tree
// under the user's home with links, a folder outside the home, and the log kept in memory.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/storage/state_store.hpp"
#include "platform/base/log.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::test {

class FilesTest : public MachineTest {
 protected:
  static constexpr const char* kHome = "C:\\Users\\alice";
  static constexpr const char* kMachineStore = "C:\\ProgramData\\Kelvara\\agent";
  static constexpr const char* kUserStore = "C:\\Users\\alice\\AppData\\Roaming\\kelvara-agent";
  static constexpr const char* kDesktopStore = "C:\\Users\\alice\\AppData\\Roaming\\app.kelvara.desktop";
  static constexpr const char* kOutside = "C:\\Data";

  void SetUp() override {
    MachineTest::SetUp();
    storage::clear_state_dir_override_for_tests();
    std::filesystem::create_directories(host(kMachineStore));
    storage::set_state_dir_override(kMachineStore);
    put(std::string(kUserStore) + "\\noise-private-key", "per-user private key");
    put(std::string(kUserStore) + "\\agent-token", "per-user token");
    put(std::string(kDesktopStore) + "\\host-extra-roots", "[]");
    put(std::string(kHome) + "\\Documents\\report.pdf", "report body");
    put(std::string(kOutside) + "\\victim.txt", "outside the home");
    log::uninstall_for_tests();
    sink_ = std::make_shared<log::MemorySink>();
    log::install(sink_);
  }
  void TearDown() override {
    log::uninstall_for_tests();
    storage::clear_state_dir_override_for_tests();
    MachineTest::TearDown();
  }

  static std::filesystem::path host(const std::string& windows_path) { return winsim::host_path(windows_path); }
  static void put(const std::string& windows_path, const std::string& content) {
    write_host_file(host(windows_path), content);
  }
  static std::string get(const std::string& windows_path) { return read_host_file(host(windows_path)); }
  static bool exists(const std::string& windows_path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(host(windows_path), ec));
  }
  // A link at `at` (a Windows path) to `target` (a Windows path).
  static void link(const std::string& at, const std::string& target) {
    std::filesystem::create_symlink(host(target), host(at));
  }
  static std::string home(const std::string& rel) { return std::string(kHome) + "\\" + rel; }

  // Log lines that hold the text, and all of them.
  size_t logged(const std::string& text) {
    size_t n = 0;
    for (const auto& l : sink_->lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines() { return sink_->lines(); }

  std::shared_ptr<log::MemorySink> sink_;
};

}  // namespace kv::test
