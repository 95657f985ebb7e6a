/*
 * Pins the bytes of outgoing control messages. Each encoder returns a complete frame, an
 * eight-byte header followed by a MessagePack array, and most checks compare its hex with a
 * payload written out by hand and framed by plain_frame_hex. Limits such as clamped indexes,
 * capped lists and shortened texts are checked by looking at fixed offsets in the hex or by
 * decoding the payload again. The last test covers a tag shared by the whole process, which has to
 * be reset before and after use.
 */
#include "proto/control.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/msgpack.hpp"
#include "tests/proto/proto_test_util.hpp"

namespace kv::proto {
namespace {

using msgpack::Value;
using test::hex;
using test::plain_frame_hex;

std::string hex_text(const std::string& s) { return hex(test::bytes(s)); }

// The bytes 0 to 31, so that a key out of order or cut short shows in the hex.
std::vector<uint8_t> key32() {
  std::vector<uint8_t> k(32);
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

TEST(ControlMessages, AgentSleepIsNineFixedBytes) {
  // Spelled out in full, without plain_frame_hex: opcode 0f, flags 0, sequence 0, length 1, then
  // 90, the empty array.
  EXPECT_EQ(hex(encode_agent_sleep()), "0f0000000000000190");
}

TEST(ControlMessages, GoldenFrames) {
  const std::vector<std::string> ids = {"c1", "c2"};
  const std::string k32 = hex(key32());
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    uint8_t opcode;
    std::string payload;
  };
  // The number of elements carries meaning. Without a token, or with an empty one, a registration
  // has four elements and the client ids are left out as well; any other token makes it six, with
  // the list present even when empty. A session end gains a true only over the LAN. Opcode 19 with
  // one id unpairs that client, while the empty array revokes every pairing. An offer and an
  // identity differ just by the code at the end.
  const Case cases[] = {
      {"lan auth accepted", encode_lan_auth_reply(true, std::nullopt), 2, "92c3c0"},
      {"lan auth refused", encode_lan_auth_reply(false, "Not paired"), 2, "92c2aa" + hex_text("Not paired")},
      {"session reply", encode_session_reply("s1", "req"), 5, "92a27331a3726571"},
      {"session end over the relay", encode_session_end("x", false), 6, "91a178"},
      {"session end over the LAN", encode_session_end("x", true), 6, "92a178c3"},
      {"registration without token", encode_relay_registration("d", "k", "Windows", "1.0", std::nullopt, ids), 9,
       "94a164a16ba757696e646f7773a3312e30"},
      {"registration with empty token", encode_relay_registration("d", "k", "Windows", "1.0", "", ids), 9,
       "94a164a16ba757696e646f7773a3312e30"},
      {"registration with one-byte token", encode_relay_registration("d", "k", "Windows", "1.0", "t", ids), 9,
       "96a164a16ba757696e646f7773a3312e30a17492a26331a26332"},
      {"registration with token, no clients", encode_relay_registration("d", "k", "Windows", "1.0", "t", {}), 9,
       "96a164a16ba757696e646f7773a3312e30a17490"},
      {"pairing offer", encode_pairing_offer("d", "pc", "Windows", key32(), "123456"), 16,
       "95a164a27063a757696e646f7773c420" + k32 + "a6313233343536"},
      {"pairing identity", encode_pairing_result("d", "pc", "Windows", key32()), 16,
       "94a164a27063a757696e646f7773c420" + k32},
      {"unpair one client", encode_unpair_request("c"), 19, "91a163"},
      {"revoke every pairing", encode_revoke_all_pairings(), 19, "90"},
      {"roster entry", encode_op21_message("h", "c", std::vector<uint8_t>{1, 2, 3}, "n"), 21, "94a168a163c403010203a16e"},
      {"roster entry without host id", encode_op21_message("", "c", {}, ""), 21, "94a0a163c400a0"},
      {"unpair ack", encode_unpair_ack("c"), 22, "91a163"},
      {"handshake", encode_handshake_message("s", std::vector<uint8_t>{0xAB, 0xCD}), 32, "92a173c402abcd"},
      {"keep-alive through encode_control_message", encode_control_message(7, Value::array()), 7, "90"},
      {"cursor position through encode_control_message",
       encode_control_message(86, Value::array({Value::f64(1.5), Value::f64(2.0)})), 86,
       "92cb3ff8000000000000cb4000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.frame), plain_frame_hex(c.opcode, c.payload));
  }
}

TEST(ControlMessages, DisplayTopology) {
  // The hex names each output and then says c3 (true) or c2 (false), so A alone is marked.
  const std::vector<TopologyOutput> three = {{"A", true}, {"B", false}, {"C", false}};
  const std::string x960 = "cb408e000000000000";
  const std::string y540 = "cb4080e00000000000";
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    std::string payload;
  };
  // The array holds width, height, the number of outputs, a name and a flag for each one, the
  // index, then x and y as doubles. Three outputs give 3 + 6 + 3 = 12 elements, hence 9c. An index
  // past the end falls back to the last output. With no outputs a single unnamed one is sent,
  // flagged true, and index 5 becomes 0.
  const Case cases[] = {
      {"three outputs, index 7 clamped to 2", encode_display_topology(1920, 1080, three, 7, 960, 540),
       "9ccd0780cd043803a141c3a142c2a143c202" + x960 + y540},
      {"three outputs, index 1", encode_display_topology(1920, 1080, three, 1, 960, 540),
       "9ccd0780cd043803a141c3a142c2a143c201" + x960 + y540},
      {"no outputs: one default output", encode_display_topology(1920, 1080, {}, 5, 960, 540),
       "98cd0780cd043801a0c300" + x960 + y540},
      {"single display", encode_single_display_topology(1920, 1080, "A", 960, 540),
       "98cd0780cd043801a141c300" + x960 + y540},
      {"largest extent", encode_display_topology(0xFFFFFFFFu, 0, three, 0, 0, 0),
       "9cceffffffff0003a141c3a142c2a143c200cb0000000000000000cb0000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.frame), plain_frame_hex(80, c.payload));
  }
  // 2n + 6 elements for n outputs: 16 outputs need the array 16 form.
  std::vector<TopologyOutput> many(16, TopologyOutput{"", false});
  // 2 * 16 + 6 = 38, or 0x26, and the short array form ends at 15 elements. The header takes 16
  // hex digits, so the payload starts at digit 16.
  auto frame = encode_display_topology(1, 1, many, 99, 0, 0);
  EXPECT_EQ(hex(frame).substr(16, 6), "dc0026");
}

TEST(ControlMessages, SessionParametersHaveThirteenElements) {
  // The arguments show up at positions 0, 2, 6, 7, 8 and 9, counted from 0. The other seven
  // elements are the same in both frames, whatever the arguments.
  auto frame = encode_session_parameters(true, "h265", true, 0x3F, true, "1.2.3");
  EXPECT_EQ(hex(frame), plain_frame_hex(81, "9dc3c2a4683236" "35c3c2c3c33fc3a5312e322e33c3c290"));
  auto plain = encode_session_parameters(false, "", false, 0, false, "");
  EXPECT_EQ(hex(plain), plain_frame_hex(81, "9dc2c2a0c3c2c3c200c2a0c3c290"));

  // The prefix is the first seven elements of the same array, positions 0 to 6, so its layout has
  // to change together with the full message.
  const auto prefix = session_parameters_prefix(true, "hevc", false);
  ASSERT_EQ(prefix.size(), 7u);
  EXPECT_EQ(hex(*msgpack::encode(Value::array(prefix))), "97c3c2a468657663c3c2c3c2");
}

TEST(ControlMessages, WakeInfoCapsChecksAndDetails) {
  const std::vector<WakeInfoCheck> one = {{"nic", 2, "ok", "fine", ""}};
  EXPECT_EQ(hex(encode_wake_info("aa:bb", "10.0.0.255", "site", true, one)),
            plain_frame_hex(14, "96a5" + hex_text("aa:bb") + "aa" + hex_text("10.0.0.255") + "a4" + hex_text("site") +
                                    "c30191" "95a36e696302a26f6ba466696e65a0"));
  EXPECT_EQ(hex(encode_wake_info("", "", "", false, {})), plain_frame_hex(14, "96a0a0a0c20190"));

  // 65 checks: only the first 64 go out.
  std::vector<WakeInfoCheck> many(65, WakeInfoCheck{"i", 1, "ok", "", ""});
  // Index 64 is the 65th check, the first one past the cap; its id is unique so that the search
  // below can prove it was left out.
  many[64].id = "last";
  auto frame = encode_wake_info("", "", "", false, many);
  // After the 16 header digits come six bytes, 96 a0 a0 a0 c2 01, or 12 digits. The list of checks
  // starts there, and 0x40 is 64.
  EXPECT_EQ(hex(frame).substr(16 + 12, 6), "dc0040");
  EXPECT_EQ(hex(frame).find(hex_text("last")), std::string::npos);

  // A detail is cut to 1024 bytes, never inside a character.
  struct Case {
    std::string detail;
    size_t kept;
  };
  const std::string euro = "\xE2\x82\xAC";
  const Case details[] = {
      {std::string(1024, 'a'), 1024},
      {std::string(1100, 'a'), 1024},
      {std::string(1022, 'a') + euro, 1022},          // the character would end at byte 1025
      {std::string(1021, 'a') + euro + "b", 1024},    // the character ends at byte 1024
  };
  for (const Case& c : details) {
    auto f = encode_wake_info("", "", "", false, std::vector<WakeInfoCheck>{{"", 0, "", c.detail, ""}});
    // Skips the eight header bytes to read the payload. Element 5 is the list of checks, and
    // element 3 of a check is its detail.
    auto elements = msgpack::read_msgpack_value(std::span<const uint8_t>(f).subspan(8));
    ASSERT_TRUE(elements.ok());
    const auto& check = (*(*elements->as_array())[5].as_array())[0];
    const auto detail = (*check.as_array())[3].as_text();
    ASSERT_TRUE(detail.has_value());
    EXPECT_EQ(detail->size(), c.kept);
    EXPECT_EQ(*detail, c.detail.substr(0, c.kept));
  }
}

TEST(ControlMessages, PairingKeyIsBinaryNeverText) {
  auto frame = encode_pairing_offer("d", "pc", "Windows", key32(), "123456");
  const std::string h = hex(frame);
  // c4 20 announces 32 bytes of binary. The same key sent as text would start with another type
  // byte, so the search would fail.
  EXPECT_NE(h.find("c420" + hex(key32())), std::string::npos);
}

// The tag is process-wide: the case starts as a process that stored none and leaves none
// behind for the cases that share its process.
TEST(SessionParametersTag, FirstCallWins) {
  reset_session_parameters_tag_for_tests();
  EXPECT_EQ(session_parameters_tag(), "");
  set_session_parameters_tag_once("1.4.0+abc");
  set_session_parameters_tag_once("9.9.9");
  // The checks are EXPECT, which doesn't leave the test on failure, so the reset below still runs.
  EXPECT_EQ(session_parameters_tag(), "1.4.0+abc");
  reset_session_parameters_tag_for_tests();
}

}  // namespace
}  // namespace kv::proto
