// The device id minted once per machine: a mint stopped after any of its file operations,
// and two processes minting into one empty store at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "core/identity/identity.hpp"
#include "platform/sim/winsim_crash.hpp"
#include "tests/core/child_process_fixture.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

class DeviceIdMintCrash : public test::ChildProcessTest {
 protected:
  void TearDown() override {
    winsim::disarm_crash();
    ChildProcessTest::TearDown();
  }
};

// Wherever a mint stops (and even when the power goes with it), the store holds no device
// id or a whole one, and the next start returns that one or mints.
TEST_F(DeviceIdMintCrash, StoppedAfterAnyFileOperationLeavesNoIdOrAWholeOne) {
  const std::string dir = "C:\\Users\\alice\\AppData\\Roaming\\kelvara-agent";
  const std::string file = dir + "\\device-id";
  for (bool power_loss : {false, true}) {
    SCOPED_TRACE(power_loss ? "power lost at the stop" : "stopped");
    uint64_t n = 1;
    for (;; ++n) {
      fs::remove_all(host(dir));
      winsim::crash_after_mutations(n);
      bool stopped = false;
      try {
        (void)storage::get_or_create_device_id(dir);
      } catch (const winsim::SimulatedCrash&) {
        stopped = true;
      }
      winsim::disarm_crash();
      if (!stopped) break;
      SCOPED_TRACE("stopped after operation " + std::to_string(n));
      if (power_loss) (void)winsim::simulate_power_loss();
      std::optional<std::string> left;
      if (exists(file)) {
        left = get(file);
        EXPECT_TRUE(is_uuid(*left)) << '"' << *left << '"';
      }
      auto again = storage::get_or_create_device_id(dir);
      ASSERT_TRUE(again.ok()) << again.error().one_line();
      EXPECT_TRUE(is_uuid(*again));
      if (left) {
        EXPECT_EQ(*again, *left);
      }
      EXPECT_EQ(get(file), *again);
    }
    EXPECT_GE(n - 1, 4u) << "stops after the mint's file operations";
  }
}

// A mint file left by a process that is gone is removed when the store is next used, even
// when the device id itself is there; one of a live process stays.
TEST_F(DeviceIdMintCrash, StaleMintingFilesOfDeadProcessesAreRemovedAtStart) {
  const std::string dir = "C:\\Users\\alice\\AppData\\Roaming\\kelvara-agent";
  const auto gone = test::run_command("sh -c 'echo $$'");
  ASSERT_EQ(gone.status, 0);
  const std::string dead_pid = gone.out.substr(0, gone.out.find('\n'));
  const std::string live_pid = std::to_string(::getppid());
  put(dir + "\\device-id", "8c1d6a9e-2f4b-4e8a-9c3d-0123456789ab");
  put(dir + "\\.device-id.minting." + dead_pid, "6f1d6a9e-2f4b-4e8a-9c3d-0123456789ab");
  put(dir + "\\.device-id.minting." + live_pid, "7f1d6a9e-2f4b-4e8a-9c3d-0123456789ab");
  put(dir + "\\.device-id.minting.x1", "not a pid");
  auto id = storage::get_or_create_device_id(dir);
  ASSERT_TRUE(id.ok()) << id.error().one_line();
  EXPECT_EQ(*id, "8c1d6a9e-2f4b-4e8a-9c3d-0123456789ab");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{".device-id.minting." + live_pid, ".device-id.minting.x1",
                                                     "device-id"}));
}

// Two processes that start at once against one empty store end with one device id.
TEST_F(DeviceIdMintCrash, TwoProcessesMintingAtOnceAgreeOnOneId) {
  constexpr int kRounds = 150;
  const auto outputs = run_children({{"", {"mint", "C:\\Race", std::to_string(kRounds)}},
                                     {"", {"mint", "C:\\Race", std::to_string(kRounds)}}});
  ASSERT_EQ(outputs[0].size(), size_t(kRounds));
  ASSERT_EQ(outputs[1].size(), size_t(kRounds));
  int differing = 0;
  for (int r = 0; r < kRounds; ++r) {
    const std::string prefix = std::to_string(r) + " ok ";
    ASSERT_TRUE(outputs[0][r].starts_with(prefix)) << outputs[0][r];
    ASSERT_TRUE(outputs[1][r].starts_with(prefix)) << outputs[1][r];
    const std::string id = outputs[0][r].substr(prefix.size());
    differing += outputs[1][r].substr(prefix.size()) != id;
    EXPECT_EQ(get("C:\\Race\\" + std::to_string(r) + "\\device-id"), id) << r;
  }
  EXPECT_EQ(differing, 0) << "rounds in which the two processes went away with different ids";
}

}  // namespace
}  // namespace kv
