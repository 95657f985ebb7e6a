// Pairing rounds: the code's range and lifetime, the stated methods, and the QR text
// checked against Python's own JSON writer.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/encoding/base64.hpp"
#include "host-core/pairing/pairing_round.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::pairing {
namespace {

using namespace std::chrono_literals;

// Checks the pairing round's pure functions by calling them directly with fixed inputs: drawing a
// code, judging its age, parsing a method word and writing the QR text. The tests keep no shared
// state; time is passed in as an argument, so expiry is tested without waiting. The last test is
// the exception to plain calls: it writes its cases to a temporary file, runs a Python script over
// them and compares the encoder's output with what that script prints, line by line.
TEST(PairingCode, DrawsSixDigitsUniformlyFromTheWholeRange) {
  const Instant now = std::chrono::steady_clock::now();
  // The count is large enough to make the statistical checks below stable. A band of 1000 codes
  // expects 20000 * 1000 / 900000, about 22 hits, so missing one by chance is practically
  // impossible.
  constexpr int kDraws = 20000;
  std::array<int, 10> leading{};
  unsigned low = 999999, high = 0;
  for (int i = 0; i < kDraws; ++i) {
    const PairingCode c = new_pairing_code(now);
    // These two are ASSERTs because the lines below depend on them: std::stoul throws on text
    // without digits, and the index into leading is only in range for a character from 0 to 9.
    ASSERT_EQ(c.code.size(), 6u) << c.code;
    ASSERT_EQ(c.code.find_first_not_of("0123456789"), std::string::npos) << c.code;
    ASSERT_EQ(c.armed_at, now);
    const unsigned v = static_cast<unsigned>(std::stoul(c.code));
    ASSERT_GE(v, 100000u);
    ASSERT_LE(v, 999999u);
    low = std::min(low, v);
    high = std::max(high, v);
    ++leading[c.code[0] - '0'];
  }
  // Both ends of the range are reached (each band holds 1000 of the 900,000 codes).
  EXPECT_LT(low, 101000u);
  EXPECT_GT(high, 998999u);
  // Every leading digit 1 to 9 about equally often; never 0.
  EXPECT_EQ(leading[0], 0);
  // Each digit expects 20000 / 9, about 2222 draws, with a standard deviation near 44. The limits
  // 1800 and 2650 lie more than nine deviations away, so a fair generator does not trip them,
  // while a clearly skewed one does.
  for (int d = 1; d <= 9; ++d) {
    EXPECT_GT(leading[d], 1800) << "digit " << d;
    EXPECT_LT(leading[d], 2650) << "digit " << d;
  }
}

TEST(PairingCode, ValidThroughThreeHundredSecondsExpiredAfter) {
  const Instant armed = std::chrono::steady_clock::time_point(10000s);
  const PairingCode code{"123456", armed};
  struct Case {
    std::chrono::nanoseconds after;
    bool expired;
  };
  // The limit is inclusive: exactly 300 s is still valid and one nanosecond more is not. The
  // negative age must also count as fresh, so the difference has to be taken as a signed value.
  for (const Case& c : std::vector<Case>{{0ns, false},
                                         {-5s, false},  // a clock that has not moved past arming
                                         {299s, false},
                                         {300s, false},
                                         {300s + 1ns, true},
                                         {301s, true},
                                         {24h, true}}) {
    EXPECT_EQ(pairing_round_expired(code, armed + c.after), c.expired) << c.after.count() << " ns";
  }
}

TEST(PairingMethod, StatedWordsAreExactAndMapToTheirOrigins) {
  struct Case {
    std::optional<std::string_view> word;
    PairingMethod method;
    storage::PairingOrigin origin;
  };
  // Matching is exact, with no trimming and no case folding. The word "tailnet" yields Unstated
  // although a Tailnet method exists, so stating it cannot give a client the Tailnet origin.
  for (const Case& c : std::vector<Case>{
           {"qr", PairingMethod::Qr, storage::PairingOrigin::Qr},
           {"code", PairingMethod::Code, storage::PairingOrigin::Code},
           {"QR", PairingMethod::Unstated, storage::PairingOrigin::Unknown},
           {"code ", PairingMethod::Unstated, storage::PairingOrigin::Unknown},
           {"tailnet", PairingMethod::Unstated, storage::PairingOrigin::Unknown},
           {"", PairingMethod::Unstated, storage::PairingOrigin::Unknown},
           {std::nullopt, PairingMethod::Unstated, storage::PairingOrigin::Unknown},
       }) {
    EXPECT_EQ(parse_pairing_method(c.word), c.method) << (c.word ? *c.word : "<none>");
    EXPECT_EQ(pairing_method_origin(c.method), c.origin);
  }
  // No word in the table yields Tailnet, so its origin needs a check of its own.
  EXPECT_EQ(pairing_method_origin(PairingMethod::Tailnet), storage::PairingOrigin::Tailnet);
}

// The key bytes run 1, 8, 15 up to 31 * 7 + 1 = 218, so none wraps. The key does not depend on the
// arguments, which lets a test call this with empty names just to get the same key. The platform
// keeps its default.
HostIdentity identity(std::string device_id, std::string host_name) {
  HostIdentity id;
  id.device_id = std::move(device_id);
  id.host_name = std::move(host_name);
  for (uint8_t i = 0; i < 32; ++i) id.public_key.push_back(static_cast<uint8_t>(i * 7 + 1));
  return id;
}

TEST(PairingQrPayload, WithoutOptionalMembersHoldsExactlyTheSixInOrder) {
  // The code is passed as text, so its leading zero must survive into the payload; written as a
  // number it would be lost.
  const std::string text = encode_pairing_qr_payload(identity("dev-1", "DESKTOP-1"), "042917", {});
  EXPECT_EQ(text, "{\"c\":\"042917\",\"d\":\"dev-1\",\"k\":\"" + base64_encode(identity("", "").public_key) +
                      "\",\"n\":\"DESKTOP-1\",\"p\":\"Windows\",\"v\":4}");
}

TEST(PairingQrPayload, MatchesPythonsSortedCompactJson) {
  struct Case {
    HostIdentity id;
    std::string code;
    PairingQrAddresses addresses;
  };
  std::vector<Case> cases = {
      {identity("dev-1", "DESKTOP-1"), "100000", {}},
      {identity("dev-2", "Büro-PC \"main\" \\ ✓ 𝄞"),
       "999999",
       {"ws://192.168.1.5:40000/ws", "wss://relay.example.net/ws", "00:11:22:AA:BB:CC",
        "ws://100.101.102.103:40000/ws", "ws://[fd7a:115c:a1e0::1]:40000/ws"}},
      // Empty l and r are written, an empty m is not; non-tailnet t and t6 are left out.
      {identity("dev-3", "tab\tnew\nline\x01/slash"),
       "123456",
       {"", "", "", "ws://192.168.1.5:40000", "ws://[fd00::1]:40000"}},
      // The tailnet URLs are judged by their host only: t6 may carry an IPv4 tailnet host.
      {identity("dev-4", "h"), "555555", {std::nullopt, "wss://r/ws", std::nullopt, "wss://100.64.0.1", "ws://100.127.255.254:1"}},
      {identity("dev-5", "h"), "555555", {std::nullopt, std::nullopt, "m", "http://100.64.0.1", "ws://100.128.0.1"}},
      {identity("dev-6", "h"), "555555", {std::nullopt, std::nullopt, std::nullopt, "ws://100.100.1.1:7/x?q#f", "ws://[fd7a:115c:a1e1::1]"}},
  };

  nlohmann::json input = nlohmann::json::array();
  for (const Case& c : cases) {
    nlohmann::json j = {{"code", c.code}, {"device_id", c.id.device_id}, {"host_name", c.id.host_name},
                        {"platform", c.id.platform}, {"public_key", base64_encode(c.id.public_key)}};
    // An unset address leaves its key out of the object instead of writing null or an empty
    // string, so the script can tell a missing address from an empty one.
    const auto put = [&](const char* name, const std::optional<std::string>& v) {
      if (v) j[name] = *v;
    };
    put("lan_url", c.addresses.lan_url);
    put("relay_url", c.addresses.relay_url);
    put("mac", c.addresses.mac);
    put("tailnet_url", c.addresses.tailnet_url);
    put("tailnet_url_v6", c.addresses.tailnet_url_v6);
    input.push_back(j);
  }
  const auto input_path = std::filesystem::temp_directory_path() / ("kv-qr-payload-" + std::to_string(getpid()) + ".json");
  kv::test::write_host_file(input_path, input.dump());
  const auto script = kv::test::source_dir() / "tests/host-core/pairing/qr_payload_oracle.py";
  const kv::test::CommandResult r = kv::test::run_command("/usr/bin/python3 " + script.string() + " " + input_path.string());
  // The file is removed before the status is asserted, since a failing ASSERT returns from the
  // test at once.
  std::filesystem::remove(input_path);
  ASSERT_EQ(r.status, 0) << r.err;

  std::istringstream lines(r.out);
  std::string line;
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(std::getline(lines, line)) << "case " << i;
    // Each output line is a JSON string whose content is the expected payload. Parsing it removes
    // only that outer quoting; the payload's own escapes stay and are compared byte for byte.
    const std::string expected = nlohmann::json::parse(line).get<std::string>();
    EXPECT_EQ(encode_pairing_qr_payload(cases[i].id, cases[i].code, cases[i].addresses), expected) << "case " << i;
  }
}

}  // namespace
}  // namespace kv::pairing
