#include "host-runtime/host_status.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kv::runtime {
namespace {

// Puts the process-wide record back as a case found it, so that the fresh-record case holds
// in whatever order the suite's cases run.
struct KeepRecord {
  HostStatusSnapshot before = *lock_host_status();
  ~KeepRecord() { *lock_host_status() = before; }
};

TEST(HostStatusLock, FreshSnapshotBeforeAnyRuntime) {
  const HostStatusSnapshot s = *lock_host_status();
  EXPECT_EQ(s, HostStatusSnapshot{});
  EXPECT_EQ(relay_state_text(s.relay), "disconnected");
  EXPECT_TRUE(s.accepting);
  EXPECT_FALSE(s.session.has_value());
  EXPECT_FALSE(s.pairing.has_value());
}

// A writer copies values in under the guard; another holder copies the whole record out.
TEST(HostStatusLock, CopiesInAndOut) {
  KeepRecord keep;
  HostStatusSnapshot in;
  in.device_id = "3f2a";
  in.pairing = PairingPanel{"<svg/>", "123456", std::nullopt, 1'700'000'300, std::string("{}")};
  in.session = ActiveSessionStatus{"Laptop", "client-1", "lan", 1'700'000'000};
  in.paired_clients.push_back({"client-1", "Laptop", "active", false, std::nullopt, 1'699'000'000,
                               std::string("AAAA BBBB"), "key", "code"});
  in.relay = kRelayConnecting;
  in.last_error = LastError{0, "screen capture failed: x", std::string("hint"), 5};
  in.fs_transfers = 2;
  in.wake_readiness = inventory::WakeReadiness{};
  in.wake_readiness->checklist.push_back({"nic_wake_armed", 2, inventory::CheckState::Fix, "arm it", "fix-nic"});
  in.pending_pairing = PendingPairingStatus{"client-2", "Phone", "367443", 1'700'000'300, true, "code",
                                            TailnetIdentity{"node", "user@", std::nullopt}};
  in.media = MediaStatus{30, 8000, 1080, 29, 30, std::string("h264"), "SoftwareSync", true,
                         AbrStatus{7500, "None", false, 9, false, 0}};
  in.pending_update_push = PendingUpdatePush{"0.0.104", 60, 11};
  {
    auto guard = lock_host_status();
    *guard = in;
  }
  HostStatusSnapshot out;
  {
    auto guard = lock_host_status();
    out = *guard;
  }
  EXPECT_EQ(out, in);
  EXPECT_EQ(relay_state_text(out.relay), "connecting");
  EXPECT_EQ(last_error_kind_text(out.last_error->kind), "capture");

  // A field changed under one guard is seen by the next holder.
  lock_host_status()->pending_pairing.reset();
  EXPECT_FALSE(lock_host_status()->pending_pairing.has_value());
}

// Every writer, on any thread, goes through the one process-wide lock: no update is lost.
TEST(HostStatusLock, WritersOnManyThreadsLoseNothing) {
  KeepRecord keep;
  lock_host_status()->fs_transfers = 0;
  constexpr int kThreads = 4, kEach = 20'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        auto guard = lock_host_status();
        guard->fs_transfers = guard->fs_transfers + 1;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(lock_host_status()->fs_transfers, uint32_t{kThreads * kEach});
}

TEST(HostStatusLock, StoredBytesReadAsTheirTexts) {
  const std::pair<uint8_t, std::string_view> relay[] = {
      {0, "connected"}, {1, "connecting"}, {2, "disconnected"}, {3, "disconnected"}, {255, "disconnected"}};
  for (const auto& [b, text] : relay) EXPECT_EQ(relay_state_text(b), text) << int(b);
  EXPECT_EQ(last_error_kind_text(0), "capture");
  EXPECT_EQ(last_error_kind_text(1), "runtime");
  EXPECT_EQ(last_error_kind_text(200), "runtime");
}

}  // namespace
}  // namespace kv::runtime
