// Pairing confirms held for the operator: frames built by python3-msgpack, the comparison
// code checked against a hashlib oracle, time on a ManualClock.
#include <gtest/gtest.h>

#include "core/async/channel.hpp"
#include "core/crypto/keypair_store.hpp"
#include "core/identity/identity.hpp"
#include "core/storage/roster.hpp"
#include "host-core/pairing/settle.hpp"
#include "host-service/held_confirm.hpp"
#include "host-service/host_status_file.hpp"
#include "tests/host-service/helper_fixture.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using service::DesktopKind;
using session::FrameSource;

const std::string kHeldClientKey(64, '1');  // hex of 32 bytes 0x11

// Fixture for confirms held on the operator's behalf. It settles this host's own device id and
// Noise key pair first, because a frame has to name that id to be taken and the comparison code is
// worked out from the host's public key.
class HeldConfirm : public test::HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    // Creates the id on first use. `confirm` writes it into each frame, and a frame that names
    // another host is handed back rather than held.
    auto id = storage::load_or_create_device_id();
    ASSERT_TRUE(id.ok());
    device_id_ = *id;
    auto keys = crypto::load_or_create_noise_keypair();
    ASSERT_TRUE(keys.ok());
    // The key is kept as hex because the `sas` command to the peer is a line of text.
    host_key_ = test::to_hex(std::vector<uint8_t>(keys->public_key.begin(), keys->public_key.end()));
  }
  // A relay-forwarded confirm from `client` stating `method` ("-": none).
  std::vector<uint8_t> confirm(const std::string& client, const std::string& method = "code",
                               const std::string& name = "Bob", int opcode = 17) {
    // The command is split by spaces, so no value passed here may be empty or contain one; that is
    // why a missing method is written as "-". The viewers differ by id only: each frame carries
    // the same client key.
    return test::from_hex(peer("frame " + device_id_ + " " + kHeldClientKey + " " + client + " " + name + " " + method +
                               " " + std::to_string(opcode)));
  }
  // The result says whether the hook took the frame, not whether it is now held. A confirm refused
  // because another one waits, or discarded at a locked desktop, also gives true; false leaves the
  // frame to the caller.
  bool hold(const std::vector<uint8_t>& frame, DesktopKind kind = DesktopKind::ActiveDesktop, bool user = true,
            FrameSource source = FrameSource::relay()) {
    return service::hold_pairing_confirm(source, frame, kind, user);
  }
  // Returns a copy, so a test compares a snapshot and keeps no reference into the shared status
  // once the temporary lock is gone.
  static std::optional<runtime::PendingPairingStatus> pending() { return runtime::lock_host_status()->pending_pairing; }
  // Whole seconds, the unit of `expires_at_unix`; the value moves only when a test advances the
  // clock.
  uint64_t now() { return unix_seconds(clock_.wall_now()); }

  std::string device_id_;
  std::string host_key_;
};

// One hold has three effects to check: the frame is kept byte for byte for a later approval, the
// request appears in the host status, and a single log line carries the same code and mode.
TEST_F(HeldConfirm, AHeldConfirmIsPublishedWithTheOraclesComparisonCode) {
  const auto frame = confirm("viewer-1", "code", "Bob");
  ASSERT_TRUE(hold(frame));
  const auto held = service::held_pairing_confirm();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->frame, frame);
  EXPECT_EQ(held->client_device_id, "viewer-1");
  EXPECT_EQ(held->expires_at_unix, now() + 300);
  const auto p = pending();
  ASSERT_TRUE(p);
  // The peer computes the code independently from the two public keys, so a mistake in the host's
  // own derivation cannot agree with itself.
  const std::string sas = peer("sas " + host_key_ + " " + kHeldClientKey);
  ASSERT_EQ(sas.size(), 6u);
  // With the method "code" the comparison code is to be shown (true) and the origin is stated as
  // "code".
  EXPECT_EQ(*p, (runtime::PendingPairingStatus{"viewer-1", "Bob", sas, now() + 300, true, "code", std::nullopt}));
  const auto line = lines_with("[KL-HOST] refused an inbound pairing confirm and HELD it for the operator");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_NE(line[0].find("sas=\"" + sas + "\""), std::string::npos) << line[0];
  EXPECT_NE(line[0].find("mode=\"code\""), std::string::npos) << line[0];
}

// The expiry second itself already counts as expired: a confirm held at T blocks others at T+299
// and gives way at T+300.
TEST_F(HeldConfirm, ASecondConfirmIsRefusedUntilTheFirstsExpirySecond) {
  ASSERT_TRUE(hold(confirm("viewer-1")));
  clock_.advance(299s);
  // The hook still returns true here: the second confirm is consumed and logged as refused, while
  // the first stays held.
  ASSERT_TRUE(hold(confirm("viewer-2")));
  EXPECT_EQ(service::held_pairing_confirm()->client_device_id, "viewer-1");
  EXPECT_EQ(lines_with("refused an inbound pairing confirm — another one is already awaiting the operator").size(), 1u);
  clock_.advance(1s);  // the first one's expiry second: replaced before any tick expires it
  ASSERT_TRUE(hold(confirm("viewer-2")));
  EXPECT_EQ(service::held_pairing_confirm()->client_device_id, "viewer-2");
  EXPECT_EQ(pending()->client_device_id, "viewer-2");
  // Replacing a lapsed confirm leaves no expiry line in the log.
  EXPECT_TRUE(lines_with("expired").empty());
}

// Walks through the ways an approval can end. In each of them the request is gone afterwards, both
// from the held slot and from the status, so a failed approval cannot simply be repeated.
TEST_F(HeldConfirm, ApprovalsAndTheirFailures) {
  // Room for one frame only: the first approval fills the channel until `rx` takes it, which is
  // what makes the second approval fail further down.
  auto [tx, rx] = async::Channel<runtime::FrameBytes>::bounded(1);
  service::install_approved_frame_sender(tx);

  // Approved: the untouched frame goes to the runtime.
  const auto first = confirm("viewer-1");
  ASSERT_TRUE(hold(first));
  auto approved = service::approve_held_pairing_confirm();
  ASSERT_TRUE(approved.ok());
  EXPECT_EQ(*approved, "viewer-1");
  EXPECT_FALSE(pending());
  EXPECT_EQ(lines_with("operator APPROVED a held pairing confirm").size(), 1u);
  // Twice: nothing waits any more.
  auto again = service::approve_held_pairing_confirm();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().one_line(), service::kNoRequestWaiting);

  // The runtime has not taken the first one yet: the channel is full, the confirm is lost.
  ASSERT_TRUE(hold(confirm("viewer-2")));
  // The confirm leaves the held slot even though the channel refuses it, so the viewer would have
  // to send a new one.
  auto full = service::approve_held_pairing_confirm();
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().one_line(), service::kApprovalRefused);
  EXPECT_FALSE(service::held_pairing_confirm());
  EXPECT_FALSE(pending());
  EXPECT_EQ(lines_with("could not hand the approved pairing to the runtime").size(), 1u);
  // The channel still holds the first frame unchanged; the failed hand-over neither replaced nor
  // damaged it. Taking it also empties the channel, so the check after the late approval means
  // something.
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_item());
  EXPECT_EQ(got.take(), first);

  // At exactly the expiry second.
  ASSERT_TRUE(hold(confirm("viewer-3")));
  // 300 seconds after the hold, the clock reads exactly `expires_at_unix`, and that is already too
  // late to approve.
  clock_.advance(300s);
  auto late = service::approve_held_pairing_confirm();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().one_line(), service::kRequestExpired);
  EXPECT_FALSE(pending());
  EXPECT_FALSE(rx.try_recv().has_item());

  // No runtime listens.
  service::clear_approved_frame_sender();
  ASSERT_TRUE(hold(confirm("viewer-4")));
  auto none = service::approve_held_pairing_confirm();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().one_line(), service::kNoApprovalReceiver);
  EXPECT_FALSE(pending());
}

// A decline clears the published entry even when no confirm stands behind it, but it logs only
// when there was one to decline.
TEST_F(HeldConfirm, DecliningWithNothingHeldIsQuiet) {
  // Written straight into the status, bypassing the hook, so that an entry is published while
  // nothing is held.
  runtime::lock_host_status()->pending_pairing = runtime::PendingPairingStatus{"x", "", "000000", 1, true, {}, {}};
  service::decline_held_pairing_confirm();
  EXPECT_FALSE(pending());
  EXPECT_TRUE(lines_with(std::string(service::kHeldConfirmTarget)).empty());
  ASSERT_TRUE(hold(confirm("viewer-1")));
  service::decline_held_pairing_confirm();
  EXPECT_FALSE(service::held_pairing_confirm());
  EXPECT_FALSE(pending());
  EXPECT_EQ(lines_with("operator DECLINED a held pairing confirm — nothing persisted").size(), 1u);
}

// Each row ends with nothing held and nothing published. What differs is whether the hook consumes
// the frame (`taken`) and whether it logs: the rows handed back are silent, the discarded ones
// leave one line each.
TEST_F(HeldConfirm, WhatTheHookTakesAndWhatItHandsBack) {
  storage::PairedClient known;
  known.user_id = "viewer-known";
  known.public_key = "ERERERERERERERERERERERERERERERERERERERERERE=";
  // Has to be stored before the table runs, since the "an active client" row depends on this
  // viewer being in the saved list.
  ASSERT_TRUE(storage::save_paired_clients({known}).ok());
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
    DesktopKind kind;
    bool user;
    FrameSource source;
    bool taken;
    const char* log;  // the line it leaves, if any
  } cases[] = {
      {"another opcode", confirm("viewer-1", "code", "Bob", 18), DesktopKind::ActiveDesktop, true, FrameSource::relay(),
       false, nullptr},
      {"not a frame", {17, 0, 0}, DesktopKind::ActiveDesktop, true, FrameSource::relay(), false, nullptr},
      {"over a direct connection", confirm("viewer-1"), DesktopKind::ActiveDesktop, true, FrameSource::lan(4), false,
       nullptr},
      {"addressed to another host",
       test::from_hex(peer("frame other-host " + kHeldClientKey + " viewer-1 Bob code")), DesktopKind::ActiveDesktop, true,
       FrameSource::relay(), false, nullptr},
      {"an active client", confirm("viewer-known"), DesktopKind::ActiveDesktop, true, FrameSource::relay(), false,
       nullptr},
      // Keys of small order never complete a handshake: the driver refuses them, so the
      // operator is never asked to approve a pairing that would store nothing.
      {"an all-zero key",
       test::from_hex(peer("frame " + device_id_ + " " + std::string(64, '0') + " viewer-1 Bob code")),
       DesktopKind::ActiveDesktop, true, FrameSource::relay(), false, nullptr},
      {"a key of order eight",
       test::from_hex(peer("frame " + device_id_ +
                           " e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800 viewer-1 Bob code")),
       DesktopKind::ActiveDesktop, true, FrameSource::relay(), false, nullptr},
      {"sign-in screen", confirm("viewer-1"), DesktopKind::LoginScreen, true, FrameSource::relay(), true, "DISCARDED"},
      {"locked", confirm("viewer-1"), DesktopKind::Locked, true, FrameSource::relay(), true, "DISCARDED"},
      {"consent prompt", confirm("viewer-1"), DesktopKind::UacSecure, true, FrameSource::relay(), true, "DISCARDED"},
      {"nobody logged on", confirm("viewer-1"), DesktopKind::ActiveDesktop, false, FrameSource::relay(), true,
       "DISCARDED"},
  };
  const std::string target(service::kHeldConfirmTarget);
  for (const auto& c : cases) {
    // Lines pile up over the whole test, so each row is judged by how many it adds.
    const size_t before = lines_with(target).size();
    EXPECT_EQ(hold(c.frame, c.kind, c.user, c.source), c.taken) << c.what;
    EXPECT_FALSE(service::held_pairing_confirm()) << c.what;
    EXPECT_FALSE(pending()) << c.what;
    const auto lines = lines_with(target);
    if (c.log) {
      ASSERT_EQ(lines.size(), before + 1) << c.what;
      EXPECT_NE(lines.back().find(c.log), std::string::npos) << c.what << ": " << lines.back();
    } else {
      EXPECT_EQ(lines.size(), before) << c.what;
    }
  }
  const auto discarded = lines_with("DISCARDED");
  // The indices follow the order of the discarded rows: 0 is the sign-in screen, 3 is nobody
  // logged on. A new discarded row placed before them shifts both.
  EXPECT_NE(discarded[0].find("state=2"), std::string::npos) << discarded[0];
  EXPECT_NE(discarded[3].find("has_console_user=false"), std::string::npos) << discarded[3];
}

// Only "qr" hides the comparison code. A method that is missing and one the host does not know are
// treated alike: the code is shown, no origin is published, and the log says "unstated".
TEST_F(HeldConfirm, TheStatedMethodDecidesWhetherTheCodeIsShownAndTheOrigin) {
  struct Case {
    const char* method;
    bool shows_sas;
    std::optional<std::string> origin;
    const char* mode;
  } cases[] = {{"qr", false, "qr", "qr"},
               {"code", true, "code", "code"},
               {"-", true, std::nullopt, "unstated"},
               {"bluetooth", true, std::nullopt, "unstated"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(hold(confirm("viewer-1", c.method)));
    const auto p = pending();
    ASSERT_TRUE(p) << c.method;
    EXPECT_EQ(p->shows_sas, c.shows_sas) << c.method;
    EXPECT_EQ(p->origin, c.origin) << c.method;
    EXPECT_NE(lines_with(std::string(service::kHeldConfirmTarget)).back().find(std::string("mode=\"") + c.mode + "\""), std::string::npos);
    // Frees the slot for the next row; otherwise its confirm would be refused as a second one and
    // `pending` would still show this row's.
    service::decline_held_pairing_confirm();
  }
}

// The status file is read back, not only the state in memory: the tick that drops the confirm must
// already write null, so that a lapsed request is not published once more.
TEST_F(HeldConfirm, ThePublishersTickDropsALapsedConfirmBeforeItWrites) {
  ASSERT_TRUE(hold(confirm("viewer-1")));
  service::HostStatusPublisher publisher(1, nullptr);
  clock_.advance(299s);
  publisher.tick();
  settle_status();
  EXPECT_TRUE(service::held_pairing_confirm());
  EXPECT_NE(test::read_host_file(host(test::kHostStatusPath)).find("\"pending_pairing\":{"), std::string::npos);
  clock_.advance(1s);
  publisher.tick();
  settle_status();
  EXPECT_FALSE(service::held_pairing_confirm());
  EXPECT_EQ(lines_with("a held pairing confirm expired unanswered — discarded").size(), 1u);
  EXPECT_NE(test::read_host_file(host(test::kHostStatusPath)).find("\"pending_pairing\":null"), std::string::npos);
}

// A decision from any session other than the one set here is refused, be it an approval or a
// decline, and changes nothing: the confirm stays held and published, and session 1 can still
// approve it.
TEST_F(HeldConfirm, OnlyTheServedSessionDecides) {
  auto [tx, rx] = async::Channel<runtime::FrameBytes>::bounded(1);
  service::install_approved_frame_sender(tx);
  service::set_pairing_decision_session(1);
  ASSERT_TRUE(hold(confirm("viewer-1")));
  auto approve = service::approve_held_pairing_confirm_from(2);
  ASSERT_FALSE(approve.ok());
  EXPECT_EQ(approve.error().one_line(), service::kWrongSessionDecision);
  auto decline = service::decline_held_pairing_confirm_from(0);
  ASSERT_FALSE(decline.ok());
  EXPECT_TRUE(service::held_pairing_confirm());
  EXPECT_TRUE(pending());
  // Checked before the valid approval, so the frame received at the end can only come from session
  // 1.
  EXPECT_FALSE(rx.try_recv().has_item());
  auto from_console = service::approve_held_pairing_confirm_from(1);
  ASSERT_TRUE(from_console.ok());
  EXPECT_TRUE(rx.try_recv().has_item());
}

// The driver keeps its own limit on the steady clock, and here 300 seconds is still in time,
// unlike the operator's approval, which fails at that second. The result has three forms: no list
// when nothing was decided, an empty list for a decline, and one action for an approval.
TEST_F(HeldConfirm, TheDriversSettlementDecidesAtThreeHundredSecondsAndDiscardsOneNanosecondLater) {
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(5));
  HostIdentity identity;
  identity.device_id = device_id_;
  // Builds a fresh state for each call, because settling clears the held confirm whatever the
  // outcome.
  auto held = [&] {
    pairing::PairingState state;
    pairing::HeldPairingConfirm c;
    c.client_id = "viewer-1";
    c.name = "Bob";
    c.client_key.fill(0x11);
    c.method = pairing::PairingMethod::Code;
    state.held = c;
    state.held_at = t0;
    state.held_route = FrameSource::relay();
    return state;
  };
  auto s1 = held();
  auto declined = pairing::settle_held_pairing_confirm(s1, identity, false, t0 + 300s, std::nullopt);
  ASSERT_TRUE(declined);
  EXPECT_TRUE(declined->empty());
  EXPECT_FALSE(s1.held);
  EXPECT_FALSE(s1.held_route);
  auto s2 = held();
  EXPECT_FALSE(pairing::settle_held_pairing_confirm(s2, identity, true, t0 + 300s + 1ns, std::nullopt));
  EXPECT_FALSE(s2.held);
  EXPECT_EQ(lines_with("a held pairing confirm expired before the operator decided — discarded").size(), 1u);
  // Has to come before the approval below: it shows that neither the decline nor the late approval
  // stored a client.
  EXPECT_TRUE(storage::load_paired_clients().empty());
  auto s3 = held();
  auto approved = pairing::settle_held_pairing_confirm(s3, identity, true, t0 + 300s, std::nullopt);
  ASSERT_TRUE(approved);
  ASSERT_EQ(approved->size(), 1u);
  const auto& paired = std::get<session::action::Paired>((*approved)[0].payload);
  EXPECT_EQ(paired.client_id, "viewer-1");
  // Follows from `held_route`, which the state above sets to the relay.
  EXPECT_TRUE(paired.via_relay);
  EXPECT_EQ(paired.method, 1);
  EXPECT_EQ(storage::load_paired_clients().size(), 1u);
  // Nothing held: no list.
  EXPECT_FALSE(pairing::settle_held_pairing_confirm(s3, identity, true, t0, std::nullopt));
}

}  // namespace
}  // namespace kv
