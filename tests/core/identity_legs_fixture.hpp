// A machine with a per-user desktop store and the machine-wide store, an identity to move
// between them, and sha256sum manifests to tell whether an identity arrived whole.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/identity/identity.hpp"
#include "core/storage/state_store.hpp"
#include "platform/base/log.hpp"
#include "platform/sim/winsim_crash.hpp"
#include "tests/core/store_fixture.hpp"
#include "tests/support/hex.hpp"

namespace kv::test {

// One identity, file by file (only the files it has).
using IdentityFiles = std::map<std::string, std::string>;

inline IdentityFiles host_identity() {
  return {
      {"device-id", "8c1d6a9e-2f4b-4e8a-9c3d-0123456789ab\r\n"},  // kept byte for byte, line end included
      {"noise-private-key", "mV0kB6c3Jq2yqkQ6a0f0nN3r9Zs1c8mGm0e4xg7cJ3Y="},
      {"noise-public-key", "fB0LC+BP/ZKgCUI1pKTyOrMPJwnXKUoL8KhN1e9Dr0o="},  // the private key's
      {"agent-token", "at_5f2c0b7e"},
      {"paired-clients", R"([{"device_id":"v-1","name":"Laptop","public_key":"cGs=","paired_at":1700000000}])"},
  };
}

class IdentityLegTest : public StoreTest {
 protected:
  static constexpr const char* kDesktopStore = "C:\\Users\\alice\\AppData\\Roaming\\app.kelvara.desktop";
  static constexpr const char* kMachineParent = "C:\\ProgramData\\Kelvara";
  static constexpr const char* kMachineStore = "C:\\ProgramData\\Kelvara\\agent";

  void SetUp() override {
    StoreTest::SetUp();
    sink_ = std::make_shared<log::MemorySink>();
    log::install(sink_);
  }
  void TearDown() override {
    winsim::disarm_crash();
    StoreTest::TearDown();
  }

  static std::string in(const std::string& dir, const std::string& name) { return dir + "\\" + name; }

  static void lay_down(const std::string& dir, const IdentityFiles& files) {
    std::filesystem::create_directories(host(dir));
    for (const auto& [name, bytes] : files) put(in(dir, name), bytes);
  }

  // sha256sum's lines ("<hex>  <name>") for the identity files present in a host folder, in
  // table order. Hashed here with OpenSSL: the crash tests take several of these at each of
  // hundreds of stops, and a sha256sum process for each was most of their cost.
  static std::string manifest_of_host_dir(const std::filesystem::path& dir) {
    std::string out;
    for (auto f : storage::IDENTITY_FILES) {
      const auto path = dir / f;
      if (!std::filesystem::exists(path)) continue;
      EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path << " is not a file";
      const std::string bytes = read_host_file(path);
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int size = 0;
      EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr), 1);
      out += to_hex(std::span<const uint8_t>(digest, size));
      out += "  " + std::string(f) + "\n";
    }
    return out;
  }
  static std::string manifest(const std::string& windows_dir) { return manifest_of_host_dir(host(windows_dir)); }

  // The manifest of a whole identity, from a copy laid down outside the machine's drives.
  std::string reference_manifest(const IdentityFiles& files) {
    const auto dir = root_ / "reference" / std::to_string(reference_count_++);
    std::filesystem::create_directories(dir);
    for (const auto& [name, bytes] : files) write_host_file(dir / name, bytes);
    return manifest_of_host_dir(dir);
  }

  static std::vector<std::string> names_in(const std::string& windows_dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(host(windows_dir), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The names as the refusals list them: ["device-id", "noise-private-key"].
  static std::string names_as_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
    return out + "]";
  }

  static void remove_host_tree(const std::string& windows_dir) { std::filesystem::remove_all(host(windows_dir)); }

  size_t count_lines(const std::string& text) {
    size_t n = 0;
    for (const auto& l : sink_->lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  // Stops `leg` after each of its mutating file operations in turn (optionally pulling the
  // plug right after), checks the state it was stopped in, runs it again and checks where
  // it ends. `reset` lays the stores down afresh for each stop. Returns the number of
  // stops; the run that needed no stop is the last.
  struct CrashPlan {
    std::function<void()> reset;
    std::function<std::string()> leg;  // what the leg answered: an outcome or an error text
    std::function<void(uint64_t n)> check_stopped;
    std::function<void(uint64_t n, const std::string& answer)> check_end;
    bool power_loss = false;
  };
  uint64_t crash_at_every_step(const CrashPlan& plan) {
    const bool failed_before = HasFailure();
    uint64_t n = 1;
    for (;; ++n) {
      plan.reset();
      winsim::crash_after_mutations(n);
      bool stopped = false;
      try {
        (void)plan.leg();
      } catch (const winsim::SimulatedCrash&) {
        stopped = true;
      }
      winsim::disarm_crash();
      if (!stopped) break;
      if (plan.power_loss) (void)winsim::simulate_power_loss();
      plan.check_stopped(n);
      plan.check_end(n, plan.leg());
      if (!failed_before && HasFailure()) break;  // one stop point's failures are enough to read
    }
    return n - 1;
  }

  std::shared_ptr<log::MemorySink> sink_;

 private:
  int reference_count_ = 0;
};

}  // namespace kv::test
