// Recovery enrolment's pure parts: the endpoint, the epoch, the seal and the receipt, the
// request URL and the registration token choice.
#include <gtest/gtest.h>

#include "core/crypto/noise.hpp"
#include "core/net/builtin_endpoints.hpp"
#include "core/recovery/enrollment.hpp"
#include "core/recovery/registration_token.hpp"
#include "core/storage/state_store.hpp"
#include "platform/sim/winsim_crash.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::recovery {
namespace {

const std::string kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // 32 bytes

// Both the state directory override and the relay task counter outlive a single test, so the
// fixture puts them back around each one.
class RecoveryEnrollment : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    storage::clear_state_dir_override_for_tests();
  }
  void TearDown() override {
    storage::clear_state_dir_override_for_tests();
    // The counter is set to 1 by one of the tests. Resetting it here also covers the case where an
    // ASSERT leaves that test early, which would otherwise make later tests see a running relay
    // task.
    live_recovery_relay_tasks().store(0);
    MachineTest::TearDown();
  }
};

TEST(RecoveryEndpointUrl, Table) {
  struct Case {
    std::string relay_url;
    std::string key;
    std::string result;  // the URL, or the error text
  } cases[] = {
      {"wss://a/ws", kKey, "https://a/api/v1/recovery"},
      {"wss://192.0.2.10:8443/ws", kKey, "https://192.0.2.10:8443/api/v1/recovery"},
      {"wss:///ws", kKey, "invalid relay authority"},
      {"ws://a/ws", kKey, "recovery requires WSS /ws"},
      {"wss://a/w", kKey, "recovery requires WSS /ws"},
      {"wss://ws", kKey, "recovery requires WSS /ws"},
      {"wss://user@a/ws", kKey, "invalid relay authority"},
      {"wss://a b/ws", kKey, "invalid relay authority"},
      {"wss://a\xE2\x80\x83" "b/ws", kKey, "invalid relay authority"},  // U+2003
      {"wss://a/b/ws", kKey, "invalid relay authority"},
      {"wss://a?x/ws", kKey, "invalid relay authority"},
      {"wss://a#x/ws", kKey, "invalid relay authority"},
      {"wss://a\\x/ws", kKey, "invalid relay authority"},
      {"wss://a/ws", "AAAA", "invalid public key length"},
      {"wss://a/ws", "not base64!", "invalid standard Base64 text"},
  };
  for (const auto& c : cases) {
    const auto r = parse_recovery_endpoint({c.relay_url, c.key});
    EXPECT_EQ(r ? *r : r.error().one_line(), c.result) << c.relay_url;
  }
}

// The id goes into the query string as it stands. Characters that would need percent-encoding are
// refused instead of encoded, and so is an empty id, so the host_id in the URL is byte for byte
// the id given.
TEST(RecoveryEndpointUrl, DeviceIdMustNotNeedEscaping) {
  const Endpoint e{"wss://auth.example:8443/ws", kKey};
  EXPECT_EQ(*recovery_request_url(e, "Dev-1._~z"), "https://auth.example:8443/api/v1/recovery?host_id=Dev-1._~z");
  for (const char* bad : {"", "a&b=c", "a b", "a/b", "a%20", "a#b", "\xC3\xA9"}) {
    EXPECT_FALSE(recovery_request_url(e, bad).ok()) << bad;
  }
}

TEST_F(RecoveryEnrollment, EpochGrowsAndSurvivesAPowerLoss) {
  ASSERT_FALSE(next_recovery_authority_epoch().ok());  // absent: the read error, nothing made
  EXPECT_FALSE(storage::read_state_key(storage::keys::kRecoveryAuthorityEpoch).ok());

  // The stored text is trimmed and may carry a plus sign, then one is added. The top is the signed
  // 64-bit maximum although the parser takes unsigned values: 9223372036854775806 still moves up
  // by one, 9223372036854775807 parses but has no successor, and 18446744073709551616, which is
  // 2^64, already fails in the parser.
  struct Case {
    std::string stored;
    std::string result;
  } cases[] = {
      {"+41", "42"},
      {" 7\n", "8"},
      {"9223372036854775806", "9223372036854775807"},
      {"9223372036854775807", "authority epoch exhausted"},
      {"18446744073709551616", "number too large to fit in target type"},
      {"+", "cannot parse integer from empty string"},
      {"-1", "invalid digit found in string"},
      {"4x", "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the key, so a value stored by the case before has no effect on it.
    ASSERT_TRUE(storage::write_state_key(storage::keys::kRecoveryAuthorityEpoch, c.stored).ok());
    const auto r = next_recovery_authority_epoch();
    EXPECT_EQ(r ? std::to_string(*r) : r.error().one_line(), c.result) << c.stored;
  }
  ASSERT_TRUE(storage::write_state_key(storage::keys::kRecoveryAuthorityEpoch, "+41").ok());
  // The new epoch has to be on disk by the time the call returns. If it were still in a cache, the
  // power loss would bring back "+41" and the next call would hand out 42 a second time.
  ASSERT_EQ(*next_recovery_authority_epoch(), 42u);
  (void)winsim::simulate_power_loss();
  EXPECT_EQ(*storage::read_state_key(storage::keys::kRecoveryAuthorityEpoch), "42");
}

// Runs the whole exchange in memory: the host seals the snapshot as the first IK message, the
// authority opens it and answers with a receipt, and the host opens that with the handshake it
// kept from sealing.
TEST_F(RecoveryEnrollment, SealedSnapshotOpensWithTheAuthorityAndReceiptIsChecked) {
  auto host = crypto::x25519_generate();
  auto authority = crypto::x25519_generate();
  ASSERT_TRUE(host.ok() && authority.ok());
  RecoverySnapshot s;
  s.host_id = "dev";
  s.epoch = 42;
  s.observed_at = 1'700'000'000;
  s.challenge = "c";
  s.grants = {{"a", kKey, true}, {"b", kKey, false}};
  // The exact text matters, member order included, because these bytes are the payload the
  // authority decrypts and compares below.
  EXPECT_EQ(recovery_snapshot_json(s),
            "{\"version\":1,\"host_id\":\"dev\",\"epoch\":42,\"observed_at\":1700000000,\"challenge\":\"c\","
            "\"retired\":false,\"grants\":[{\"client_id\":\"a\",\"public_key\":\"" + kKey +
                "\",\"active\":true},{\"client_id\":\"b\",\"public_key\":\"" + kKey + "\",\"active\":false}]}");

  // The authority's side, with this library's IK responder.
  auto answer = [&](const SealedEnrollment& sealed, const std::string& receipt) {
    // Noise mixes the prologue into the handshake hash, so both sides must supply the same 30
    // bytes or the first message does not decrypt.
    const auto prologue = std::span(reinterpret_cast<const std::uint8_t*>(kRecoveryPrologue.data()), 30);
    crypto::HandshakeConfig c;
    c.pattern = crypto::NoisePattern::IK;
    c.initiator = false;
    c.prologue = prologue;
    c.local_static_private = authority->private_key.view();
    auto hs = crypto::HandshakeState::create(c);
    auto payload = hs->read_message(sealed.message);
    // A lambda that returns a value cannot use the ASSERT_ macros, since they leave with a plain
    // return.
    EXPECT_TRUE(payload.ok());
    EXPECT_EQ(std::string(payload->begin(), payload->end()), recovery_snapshot_json(s));
    // In IK the initiator's static key travels encrypted inside the first message, so the
    // responder knows it only after read_message. This is what ties the snapshot to the host's
    // key.
    EXPECT_EQ(*hs->remote_static(), host->public_key);
    return *hs->write_message(std::span(reinterpret_cast<const std::uint8_t*>(receipt.data()), receipt.size()));
  };
  // A receipt that decrypts is still refused when its epoch is not the 42 that was asked for, or
  // when the token is empty.
  struct Case {
    std::string receipt;
    std::string result;
  } cases[] = {
      {R"({"epoch":42,"token":"t"})", "t"},
      {R"({"epoch":43,"token":"t"})", "invalid receipt"},
      {R"({"epoch":42,"token":""})", "invalid receipt"},
  };
  for (const auto& c : cases) {
    // Sealing is repeated per case because the handshake is moved into open_recovery_receipt and
    // can serve one reply only.
    auto sealed = seal_recovery_enrollment(host->private_key.view(), authority->public_key, s);
    ASSERT_TRUE(sealed.ok());
    const auto reply = answer(*sealed, c.receipt);
    const auto r = open_recovery_receipt(std::move(sealed->handshake), reply, 42);
    EXPECT_EQ(r ? r->token : r.error().one_line(), c.result);
  }
  auto sealed = seal_recovery_enrollment(host->private_key.view(), authority->public_key, s);
  // The 60'001 bytes are no valid Noise message either. Getting the size error and not a
  // decryption error shows that the length is checked first.
  EXPECT_EQ(open_recovery_receipt(std::move(sealed->handshake), std::vector<std::uint8_t>(60'001), 42)
                .error()
                .one_line(),
            "response too large");
}

TEST_F(RecoveryEnrollment, SnapshotSizeLimitIs59871Bytes) {
  auto host = crypto::x25519_generate();
  auto authority = crypto::x25519_generate();
  RecoverySnapshot s;
  s.host_id = "dev";
  // The size with an empty challenge. Each x then adds exactly one byte, since it needs no JSON
  // escape, so the padding lands on the limit precisely.
  const std::size_t base = recovery_snapshot_json(s).size();
  s.challenge.assign(kMaxSnapshotJson - base, 'x');
  ASSERT_EQ(recovery_snapshot_json(s).size(), 59'871u);
  auto ok = seal_recovery_enrollment(host->private_key.view(), authority->public_key, s);
  ASSERT_TRUE(ok.ok()) << ok.error().one_line();
  // The first IK message adds 96 bytes to the payload: 32 for the ephemeral key, 48 for the
  // encrypted static key and 16 for the payload tag. That makes 59'967 bytes here, which must
  // still fit the buffer.
  EXPECT_LE(ok->message.size(), kEnrollmentBuffer);
  // One byte over the limit is refused with an error, not cut short.
  s.challenge.push_back('x');
  EXPECT_EQ(seal_recovery_enrollment(host->private_key.view(), authority->public_key, s).error().one_line(),
            "snapshot too large");
}

TEST_F(RecoveryEnrollment, EndpointLoadingAndAuthorityTests) {
  // An absent key is no error: the result is ok and holds an empty optional. Damaged content,
  // tested below, is an error.
  EXPECT_FALSE(load_recovery_endpoint()->has_value());
  EXPECT_FALSE(relay_has_recovery_authority("wss://relay.example/ws"));
  // The built-in authority is recognised with no endpoint stored, after letter case, the trailing
  // dot and the port are set aside.
  EXPECT_TRUE(relay_has_recovery_authority("wss://RECOVERY.klv.invalid.:443/ws"));
  ASSERT_TRUE(storage::write_state_key(storage::keys::kRecoveryEndpoint, "{not json").ok());
  EXPECT_FALSE(load_recovery_endpoint().ok());
  // With an endpoint that cannot be parsed, even an ordinary relay is taken to have the authority.
  // The doubt is settled towards yes, because a no could send a recovery token down the ordinary
  // path.
  EXPECT_TRUE(relay_has_recovery_authority("wss://relay.example/ws"));
  ASSERT_TRUE(storage::write_state_key(storage::keys::kRecoveryEndpoint,
                                       R"({"relay_url":"wss://auth.example/ws","public_key":")" + kKey + "\"}")
                  .ok());
  EXPECT_EQ((*load_recovery_endpoint())->relay_url, "wss://auth.example/ws");
  // A pinned endpoint is enough for a yes here, although its host differs from the relay asked
  // about.
  EXPECT_TRUE(relay_has_recovery_authority("wss://elsewhere.example/ws"));
}

TEST(RecoveryAuthority, BuiltinAuthorityMatch) {
  // The table below spells the host out, so a changed constant should stop the test here and not
  // show up as a row of confusing mismatches.
  ASSERT_EQ(net::kBuiltinRecoveryAuthority, "recovery.klv.invalid");
  // The whole host is compared, so a longer name that merely begins with the authority does not
  // match, and neither does text without a scheme.
  struct Case {
    const char* url;
    bool builtin;
  } cases[] = {
      {"wss://recovery.klv.invalid/ws", true},   {"wss://Recovery.KLV.invalid/ws", true},
      {"wss://recovery.klv.invalid:8443/ws", true}, {"wss://recovery.klv.invalid../ws", true},
      {"recovery.klv.invalid/ws", false},        {"wss://recovery.klv.invalid.example/ws", false},
      {"wss://relay.klv.invalid/ws", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_builtin_relay_authority(c.url), c.builtin) << c.url;
}

TEST_F(RecoveryEnrollment, RegistrationTokenSelectionAndStorage) {
  using Sel = Result<std::optional<std::string>>;
  // Folds the three outcomes into one text: a token, ok without a token, or the error.
  auto text = [](const Sel& r) { return r ? (*r ? "token:" + **r : std::string("none")) : r.error().one_line(); };
  EXPECT_EQ(text(select_registration_agent_token("wss://relay.example/ws", false)), "none");
  ASSERT_TRUE(storage::write_state_key(storage::keys::kAgentToken, "  \n").ok());
  // A token file holding only white space counts as no token.
  EXPECT_EQ(text(select_registration_agent_token("wss://relay.example/ws", false)), "none");
  ASSERT_TRUE(storage::write_state_key(storage::keys::kAgentToken, "a-tok").ok());
  EXPECT_EQ(text(select_registration_agent_token("wss://relay.example/ws", false)), "token:a-tok");
  // Once recovery is asked for, by the flag here or by the built-in host below, the stored a-tok
  // is not used as a fallback. Without a pinned endpoint the choice fails.
  EXPECT_EQ(text(select_registration_agent_token("wss://relay.example/ws", true)), "recovery endpoint not pinned");
  EXPECT_EQ(text(select_registration_agent_token("wss://recovery.klv.invalid/ws", false)),
            "recovery endpoint not pinned");

  ASSERT_TRUE(storage::write_state_key(storage::keys::kRecoveryEndpoint,
                                       R"({"relay_url":"wss://auth.example/ws","public_key":")" + kKey + "\"}")
                  .ok());
  // The relay URL has to equal the pinned one exactly, letter case included, unlike the match
  // against the built-in host.
  EXPECT_EQ(text(select_registration_agent_token("wss://AUTH.example/ws", true)), "recovery endpoint mismatch");
  // The agent token is still stored at this point, and the call fails all the same instead of
  // returning it.
  EXPECT_FALSE(select_registration_agent_token("wss://auth.example/ws", true).ok());  // no recovery token yet
  ASSERT_TRUE(storage::write_state_key(storage::keys::kRecoveryAgentToken, "r-tok").ok());
  EXPECT_EQ(text(select_registration_agent_token("wss://auth.example/ws", true)), "token:r-tok");

}

TEST_F(RecoveryEnrollment, ConfirmTokenGoesWhereTheRelayLooks) {
  // No endpoint, no relay with the authority: agent-token.
  ASSERT_TRUE(store_relay_agent_token("t1").ok());
  // The three steps share one state directory, so each token has its own text and the last check
  // can tell which store went where.
  EXPECT_EQ(*storage::read_state_key(storage::keys::kAgentToken), "t1");
  EXPECT_FALSE(storage::read_state_key(storage::keys::kRecoveryAgentToken).ok());
  // A relay task with the authority runs, even without a pinned endpoint.
  live_recovery_relay_tasks().store(1);
  ASSERT_TRUE(store_relay_agent_token("t2").ok());
  EXPECT_EQ(*storage::read_state_key(storage::keys::kRecoveryAgentToken), "t2");
  // Back to zero, so that the next step depends on the stored relay URL alone.
  live_recovery_relay_tasks().store(0);
  // The stored relay-url override names the built-in authority.
  ASSERT_TRUE(storage::write_state_key(storage::keys::kRelayUrl, "wss://recovery.klv.invalid/ws").ok());
  ASSERT_TRUE(store_relay_agent_token("t3").ok());
  EXPECT_EQ(*storage::read_state_key(storage::keys::kRecoveryAgentToken), "t3");
  // Neither of the two recovery stores touched the ordinary token.
  EXPECT_EQ(*storage::read_state_key(storage::keys::kAgentToken), "t1");
}

}  // namespace
}  // namespace kv::recovery
