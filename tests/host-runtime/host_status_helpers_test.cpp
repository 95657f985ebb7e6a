#include <gtest/gtest.h>

#include "core/storage/roster.hpp"
#include "host-runtime/host_runtime.hpp"
#include "host-runtime/host_status.hpp"
#include "host-runtime/host_version.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "proto/control.hpp"
#include "tests/host-core/transport/relay_fixture.hpp"

namespace kv::runtime {
namespace {

// The relay stand-in is at hand for the roster announcement; the other cases only need a
// fresh machine, and a process with no host version registered and a fresh status record,
// which they leave as they found them.
class HostStatus : public kv::test::RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    // The first registration wins, so a version left by an earlier case would make this case's own
    // registration a no-op.
    reset_host_version_for_tests();
    *lock_host_status() = HostStatusSnapshot{};
  }
  void TearDown() override {
    *lock_host_status() = HostStatusSnapshot{};
    reset_host_version_for_tests();
    RelayFixture::TearDown();
  }
};

TEST_F(HostStatus, PendingPairingOriginAndSasByKind) {
  struct Row {
    PendingPairingKind kind;
    std::optional<std::string> origin;
    bool shows_sas;
  };
  const Row rows[] = {
      {PendingPairingKind::Qr, "qr", false},
      {PendingPairingKind::Code, "code", true},
      {PendingPairingKind::Unstated, std::nullopt, true},
      {PendingPairingKind::Tailnet, "tailnet", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.kind));
    // With no identity passed, the record's tailnet field stays empty even for the Tailnet kind;
    // the kind alone decides origin and shows_sas.
    auto r = build_pending_pairing_record("client-1", "Laptop", "367 443", 1'700'000'300, row.kind);
    EXPECT_EQ(r.origin, row.origin);
    EXPECT_EQ(r.shows_sas, row.shows_sas);
    EXPECT_EQ(r.client_device_id, "client-1");
    EXPECT_EQ(r.client_name, "Laptop");
    EXPECT_EQ(r.sas, "367 443");
    EXPECT_EQ(r.expires_at_unix, 1'700'000'300u);
    EXPECT_FALSE(r.tailnet.has_value());
  }
  auto t = build_pending_pairing_record("c", "n", "s", 1, PendingPairingKind::Tailnet,
                                        TailnetIdentity{"node-a", "user@example.com", true});
  ASSERT_TRUE(t.tailnet.has_value());
  EXPECT_EQ(t.tailnet->node_name, "node-a");
  EXPECT_EQ(t.tailnet->login_name, "user@example.com");
  EXPECT_EQ(t.tailnet->foreign_account, std::optional<bool>(true));
}

TEST_F(HostStatus, VersionWithBuildTable) {
  struct Row {
    std::optional<std::string_view> build;
    const char* want;
  };
  // An absent, empty or "unknown" build leaves the bare version. The match is case-sensitive, so
  // "Unknown" is appended like a real build.
  const Row rows[] = {
      {std::nullopt, "1.4.0"}, {"", "1.4.0"}, {"unknown", "1.4.0"}, {"Unknown", "1.4.0+Unknown"}, {"abc123", "1.4.0+abc123"},
  };
  for (const auto& row : rows) EXPECT_EQ(format_version_with_build("1.4.0", row.build), row.want);
}

TEST_F(HostStatus, SecondRegistrationKeepsTheFirstAndTagsTheSessionParameters) {
  register_host_version("1.4.0", std::string_view("unknown"));
  register_host_version("2.0.0", std::string_view("zzz"));
  EXPECT_EQ(host_version_text(), "1.4.0");
  // The build id is kept as registered, although the version text leaves "unknown" out.
  EXPECT_EQ(host_build_id(), std::optional<std::string>("unknown"));
  EXPECT_EQ(proto::session_parameters_tag(), "1.4.0");
}

TEST_F(HostStatus, UpdatePushIsTakenOnceAndANewerOneReplaces) {
  set_pending_update_push("0.0.104", 60, 11);
  set_pending_update_push("0.0.105", 30, 12);
  auto first = take_pending_update_push();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (PendingUpdatePush{"0.0.105", 30, 12}));
  EXPECT_FALSE(take_pending_update_push().has_value());
  // Taking the push also empties the field in the shared record, so other readers of the status
  // stop seeing it.
  EXPECT_FALSE(lock_host_status()->pending_update_push.has_value());
}

TEST_F(HostStatus, ASecondHostErrorReplacesTheFirst) {
  auto& sink = sink_;  // the fixture's logger
  ManualClock clock(Clock::WallTime(std::chrono::seconds(1'700'000'123)));
  set_process_clock(&clock);
  surface_host_error_to_status(0, "screen capture failed: device lost", std::string_view("reconnect the display"));
  clock.advance(std::chrono::seconds(5));
  surface_host_error_to_status(7, "audio engine failed", std::nullopt);
  // The clock lives on this case's stack, so it is unregistered before the first ASSERT, which
  // could return early and leave a dangling pointer behind.
  set_process_clock(nullptr);
  auto e = lock_host_status()->last_error;
  ASSERT_TRUE(e.has_value());
  // The whole error is replaced: the first one's hint does not linger, and the time is
  // 1'700'000'123 plus the 5 s advance. Kind 7 is stored as given and reads as "runtime".
  EXPECT_EQ(*e, (LastError{7, "audio engine failed", std::nullopt, 1'700'000'128}));
  EXPECT_EQ(last_error_kind_text(e->kind), "runtime");
  auto lines = sink->lines();
  // The record holds just the latest error, but the log keeps a line for both.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("ERROR host_runtime::host_runtime: host error surfaced to UI"), std::string::npos);
  EXPECT_NE(lines[0].find("message=\"screen capture failed: device lost\""), std::string::npos) << lines[0];
}

TEST_F(HostStatus, RosterAnnouncementQueuesOneMessagePerActiveClient) {
  start_standin("serve");
  spawn(url());
  ASSERT_TRUE(kv::test::eventually([&] { return !registrations().empty(); }));
  storage::PairedClient active;
  active.user_id = "viewer-a";
  active.name = "Laptop";
  // Base64 text of 32 bytes of 0x01; the relay message is expected to carry the raw bytes.
  active.public_key = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
  // The copy keeps the default status, which has to count as active for the first client to be
  // announced; only this one is overridden.
  storage::PairedClient unpaired = active;
  unpaired.user_id = "viewer-b";
  unpaired.name = "Old phone";
  unpaired.status = "unpaired";
  ASSERT_TRUE(storage::save_paired_clients({active, unpaired}).ok());

  on_io([&] {
    reconcile_roster_with_relay(handle_);
    return 0;
  });
  // Picks out the received messages whose first byte is 0x15. It reads the list anew on each call,
  // so it can be polled.
  auto roster = [&] {
    std::vector<std::string> out;
    for (const auto& hex : received_hex())
      if (hex.rfind("15", 0) == 0) out.push_back(hex);
    return out;
  };
  ASSERT_TRUE(kv::test::eventually([&] { return !roster().empty(); }));
  // A second roster message, had one been queued, would have arrived by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto sent = roster();
  ASSERT_EQ(sent.size(), 1u);
  // Decoding with Python's msgpack keeps the check independent of the project's own encoder. The
  // slice skips the frame's first 8 bytes, and fields 1 to 3 are the user id, key and name.
  const auto r = kv::test::run_command(
      "/usr/bin/python3 -c 'import msgpack,sys; "
      "v=msgpack.unpackb(bytes.fromhex(sys.argv[1])[8:]); print(v[1], v[2].hex(), v[3])' " +
      sent[0]);
  std::string key_hex;
  for (int i = 0; i < 32; ++i) key_hex += "01";
  EXPECT_EQ(r.out, "viewer-a " + key_hex + " Laptop\n");
}

}  // namespace
}  // namespace kv::runtime
