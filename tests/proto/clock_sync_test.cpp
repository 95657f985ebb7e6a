// Clock-sync pings and replies, and the media trace switch.
#include "proto/clock_sync.hpp"

#include <gtest/gtest.h>

#include "platform/base/error.hpp"
#include "tests/proto/proto_test_util.hpp"

namespace kv::proto {
namespace {

using test::hex;
using test::unhex;

// Fourteen bytes in all: four of magic, one of version, one of kind, then t0 as eight bytes with
// the most significant first. The bytes of t0 all differ, so a wrong byte order can't pass
// unnoticed.
const std::string kGoldenPing = "4b4c4354" "01" "01" "0102030405060708";

TEST(ParseClockPing, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<uint64_t> want;
  };
  // The refused rows vary the length, version, kind or magic. No value of t0 is reserved: 0 and
  // the largest number both parse. Two hex digits make one byte, so substr(0, 26) keeps 13 of the
  // 14 bytes.
  const Case cases[] = {
      {"golden ping", kGoldenPing, 0x0102030405060708ull},
      {"zero", "4b4c4354" "0101" "0000000000000000", 0},
      {"largest t0", "4b4c4354" "0101" "ffffffffffffffff", ~0ull},
      {"version 2", "4b4c4354" "0201" "0102030405060708", std::nullopt},
      {"kind 2", "4b4c4354" "0102" "0102030405060708", std::nullopt},
      {"15 bytes", kGoldenPing + "00", std::nullopt},
      {"13 bytes", kGoldenPing.substr(0, 26), std::nullopt},
      {"other magic", "4b4c4355" "0101" "0102030405060708", std::nullopt},
      {"lower-case magic", "6b6c6374" "0101" "0102030405060708", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_clock_ping(unhex(c.bytes)), c.want);
    // No row is a reply, so the reply parser has to refuse even the well-formed pings.
    EXPECT_FALSE(parse_clock_ping_reply(unhex(c.bytes)).has_value());
  }
}

// The host's reply to the golden ping: t0 echoed from the ping, then its own two times.
TEST(BuildClockPingReply, FromGoldenPing) {
  const auto t0 = parse_clock_ping(unhex(kGoldenPing));
  ASSERT_TRUE(t0.has_value());
  // Each time uses its own range of byte values, so two swapped fields would show in the hex
  // below.
  const auto reply = build_clock_ping_reply(*t0, 0x1112131415161718ull, 0xF1F2F3F4F5F6F7F8ull);
  EXPECT_EQ(hex(reply), "4b4c4354" "01" "02" "0102030405060708" "1112131415161718" "f1f2f3f4f5f6f7f8");
  EXPECT_EQ(parse_clock_ping_reply(reply), (ClockPingReply{*t0, 0x1112131415161718ull, 0xF1F2F3F4F5F6F7F8ull}));
  EXPECT_FALSE(parse_clock_ping(reply).has_value());

  auto as_ping_kind = reply;
  // Byte 5 comes after four of magic and one of version, so it is the kind. The length stays
  // right, which leaves the kind as the sole ground for refusal.
  as_ping_kind[5] = 1;
  EXPECT_FALSE(parse_clock_ping_reply(as_ping_kind).has_value());
  std::vector<uint8_t> longer(reply.begin(), reply.end());
  // A reply is 6 + 3 * 8 = 30 bytes long, so 31 here and 29 below must both fail.
  longer.push_back(0);
  EXPECT_FALSE(parse_clock_ping_reply(longer).has_value());
  EXPECT_FALSE(parse_clock_ping_reply(std::span(reply).first(29)).has_value());
}

class MediaTrace : public kv::test::MachineTest {};

TEST_F(MediaTrace, OnlyExactlyOne) {
  struct Case {
    const char* value;  // nullptr: unset
    bool want;
  };
  // The whole value must be the single byte '1'. Padding, a leading zero and a stray byte after it
  // all count as off.
  const Case cases[] = {
      {nullptr, false}, {"1", true}, {"0", false}, {"", false}, {"true", false},
      {"01", false},    {"1 ", false}, {" 1", false}, {"\xFF", false}, {"1\xFF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? debug_quote(c.value) : "unset");
    set_env("KELVARA_MEDIA_TRACE", c.value);
    EXPECT_EQ(media_trace_enabled(), c.want);
  }
}

// Nothing is cached: a change between two calls shows at once.
TEST_F(MediaTrace, ReadsTheEnvironmentEveryCall) {
  set_env("KELVARA_MEDIA_TRACE", "1");
  EXPECT_TRUE(media_trace_enabled());
  set_env("KELVARA_MEDIA_TRACE", nullptr);
  EXPECT_FALSE(media_trace_enabled());
  set_env("KELVARA_MEDIA_TRACE", "1");
  EXPECT_TRUE(media_trace_enabled());
}

}  // namespace
}  // namespace kv::proto
