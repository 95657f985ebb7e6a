// The clipboard text message: decoding with its limit and sensitive marker, encoding in
// the shortest forms (checked by an independent MessagePack implementation).
#include "proto/clipboard_text.hpp"

#include <gtest/gtest.h>

#include "proto/msgpack.hpp"
#include "platform/base/error.hpp"
#include "tests/proto/proto_test_util.hpp"

namespace kv::proto {
namespace {

using msgpack::Value;
using test::hex;
using test::unhex;

// The result of encode is used unchecked, so v must be a value that encode accepts. The rejection
// cases rely on strings with invalid UTF-8 getting through here.
std::vector<uint8_t> pack(const Value& v) { return *msgpack::encode(v); }
Value str(const std::string& s) { return Value::str(s); }
Value arr(msgpack::Array items) { return Value::array(std::move(items)); }
// `depth` arrays nested inside each other, the innermost empty.
Value nested(int depth) {
  // Starts with one empty array and wraps it depth - 1 times, so nested(3) is [[[]]].
  Value v = arr({});
  for (int i = 1; i < depth; ++i) v = arr({v});
  return v;
}

// An empty `want` means that the whole message is rejected; otherwise session id, text and marker
// must all match.
TEST(DecodeClipboardText, Table) {
  const std::string limit(kClipboardTextMaxBytes, 'x');
  const std::string over(kClipboardTextMaxBytes + 1, 'x');
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    std::optional<ClipboardTextMessage> want;
  };
  // 0xC1 is a byte that MessagePack does not use, so decoding succeeds only if it stops after the
  // first complete item.
  std::vector<uint8_t> trailing = pack(arr({str("s"), str("t")}));
  trailing.push_back(0xC1);
  // The array header still promises four elements, but "abc" has lost its last byte. The fourth
  // element is ignored for its meaning, yet it has to be well formed for the message to decode.
  std::vector<uint8_t> cut_fourth = pack(arr({str("s"), str("t"), str("sensitive"), str("abc")}));
  cut_fourth.pop_back();
  // Session id and text must be strings of valid UTF-8, while an unusable third element only
  // leaves the marker unset. The nesting cases sit inside the message's own array, so 1023 levels
  // in all pass and 1024 fail. The bytes ED A0 80 encode a surrogate, which UTF-8 does not allow.
  const Case cases[] = {
      {"two elements", pack(arr({str("sess-1"), str("hello")})), ClipboardTextMessage{"sess-1", "hello", false}},
      {"marker", pack(arr({str("s"), str("t"), str("sensitive")})), ClipboardTextMessage{"s", "t", true}},
      {"third element integer 1", pack(arr({str("s"), str("t"), Value::uint(1)})), ClipboardTextMessage{"s", "t", false}},
      {"third element nil", pack(arr({str("s"), str("t"), Value::nil()})), ClipboardTextMessage{"s", "t", false}},
      {"marker with blanks, then another item", pack(arr({str("s"), str("t"), str(" sensitive ,other")})),
       ClipboardTextMessage{"s", "t", true}},
      {"flags with invalid UTF-8 are not a text", pack(arr({str("s"), str("t"), str("sensitive,\xFF")})),
       ClipboardTextMessage{"s", "t", false}},
      {"elements after the third ignored",
       pack(arr({str("s"), str("t"), str("sensitive"), Value::nil(), Value::map()})), ClipboardTextMessage{"s", "t", true}},
      {"empty text", pack(arr({str(""), str("")})), ClipboardTextMessage{"", "", false}},
      {"UTF-8 text", pack(arr({str("s"), str("caf\xC3\xA9 \xF0\x9F\x98\x80")})),
       ClipboardTextMessage{"s", "caf\xC3\xA9 \xF0\x9F\x98\x80", false}},
      {"text at the limit", pack(arr({str("s"), str(limit)})), ClipboardTextMessage{"s", limit, false}},
      {"text one byte over the limit", pack(arr({str("s"), str(over)})), std::nullopt},
      {"trailing bytes ignored", trailing, ClipboardTextMessage{"s", "t", false}},
      {"1022 arrays as fourth element", pack(arr({str("s"), str("t"), Value::nil(), nested(1022)})),
       ClipboardTextMessage{"s", "t", false}},
      {"1023 arrays as fourth element", pack(arr({str("s"), str("t"), Value::nil(), nested(1023)})), std::nullopt},
      {"fourth element cut short", cut_fourth, std::nullopt},
      {"one element", pack(arr({str("s")})), std::nullopt},
      {"empty array", pack(arr({})), std::nullopt},
      {"not an array", pack(str("text")), std::nullopt},
      {"map", pack(Value::map({{Value::uint(0), str("s")}, {Value::uint(1), str("t")}})), std::nullopt},
      {"session id integer", pack(arr({Value::uint(1), str("t")})), std::nullopt},
      {"session id bin", pack(arr({Value::bin(test::bytes("s")), str("t")})), std::nullopt},
      {"text bin", pack(arr({str("s"), Value::bin(test::bytes("t"))})), std::nullopt},
      {"text nil", pack(arr({str("s"), Value::nil()})), std::nullopt},
      {"text with invalid UTF-8", pack(arr({str("s"), str("a\xC3")})), std::nullopt},
      {"session id with invalid UTF-8", pack(arr({str("\xED\xA0\x80"), str("t")})), std::nullopt},
      {"empty payload", {}, std::nullopt},
      {"reserved marker", {0xC1}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_clipboard_text_message(c.payload), c.want);
  }
}

// The flags are split at commas, white space including the Unicode kinds is trimmed from each
// item, and an item must then equal "sensitive" exactly, in lower case. Empty items are skipped,
// and invalid UTF-8 gives false.
TEST(HasSensitiveMarker, Table) {
  struct Case {
    const char* flags;
    bool want;
  };
  const Case cases[] = {
      {"sensitive", true},
      {" sensitive ", true},
      {"sensitive,other", true},
      {"other,sensitive", true},
      {"a, sensitive ,b", true},
      {",,sensitive,,", true},
      {"\tsensitive\r\n", true},
      {"\xC2\xA0sensitive\xE3\x80\x80", true},          // no-break space, ideographic space
      {"\xE2\x80\xA8sensitive\xC2\x85", true},          // line separator, next line
      {"\xE2\x80\x8Bsensitive", false},                 // zero-width space is not white space
      {"Sensitive", false},
      {"SENSITIVE", false},
      {"sensitive2", false},
      {"insensitive", false},
      {"sensi tive", false},
      {"sensitive;other", false},
      {"", false},
      {",", false},
      {"sensitive\xFF", false},
  };
  for (const Case& c : cases) {
    // The cases have no name, so a failure is identified by its quoted flags.
    SCOPED_TRACE(debug_quote(c.flags));
    EXPECT_EQ(has_sensitive_marker(c.flags), c.want);
  }
}

TEST(EncodeClipboardText, ShortestFormsAndLimit) {
  // 92 is an array of two and a2 a string of two bytes. Without the marker the third element is
  // left out altogether, not written as an empty string.
  EXPECT_EQ(hex(*encode_clipboard_text_message("s1", "hi", false)), "92a27331a26869");
  // 93 is an array of three, and a9 introduces the nine bytes of "sensitive".
  EXPECT_EQ(hex(*encode_clipboard_text_message("s1", "hi", true)), "93a27331a26869a973656e736974697665");
  // Empty strings are valid on both sides and take one byte each, a0.
  EXPECT_EQ(hex(*encode_clipboard_text_message("", "", false)), "92a0a0");

  const std::string limit(kClipboardTextMaxBytes, 'y');
  const auto at_limit = encode_clipboard_text_message("s", limit, true);
  ASSERT_TRUE(at_limit.has_value());
  // The six bytes are the array header, the string "s" in two bytes, and the text's header da with
  // the length f000, which is 61440.
  EXPECT_EQ(hex(std::span(*at_limit).first(6)), "93a173daf000");  // str 16 of 61,440 bytes
  // The round trip ties the two limits together: what the encoder lets through at its maximum, the
  // decoder must accept.
  EXPECT_EQ(decode_clipboard_text_message(*at_limit), (ClipboardTextMessage{"s", limit, true}));

  // The encoder refuses what the decoder would reject: a text of 61441 bytes, a text ending in a
  // lone lead byte, and a session id that is not UTF-8.
  EXPECT_FALSE(encode_clipboard_text_message("s", limit + "y", false).has_value());
  EXPECT_FALSE(encode_clipboard_text_message("s", "a\xC3", false).has_value());
  EXPECT_FALSE(encode_clipboard_text_message("\xFF", "t", false).has_value());
}

// The expected hex above is written by hand, so this test has a second implementation read the
// messages as well and write them again.
TEST(EncodeClipboardText, PeerDecodesAndReencodesTheSameBytes) {
  // The lengths choose the string header: up to 31 bytes fit in the one-byte form, 40 and 200 need
  // str 8, and 300 is past 255 and needs str 16.
  const std::string long_text(300, 'z');
  std::vector<test::PeerEntry> entries = {
      {"raw", "plain", *encode_clipboard_text_message("sess", "hello", false)},
      {"raw", "sensitive", *encode_clipboard_text_message("sess", "pw \xE2\x82\xAC", true)},
      {"raw", "str8", *encode_clipboard_text_message(std::string(40, 'i'), long_text.substr(0, 200), false)},
      {"raw", "str16", *encode_clipboard_text_message("s", long_text, false)},
      {"raw", "limit", *encode_clipboard_text_message("s", std::string(kClipboardTextMaxBytes, 'q'), false)},
  };
  const auto r = test::run_peer_check("clipboard-peer", entries);
  // A zero status covers every entry. The two searches below also check what the peer read, and
  // the output is added to a failure so that the entry can be found.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("ok plain ['sess', 'hello']"), std::string::npos) << r.out;
  // The marker has to arrive as a third element, and the three-byte euro sign has to survive
  // unchanged.
  EXPECT_NE(r.out.find("ok sensitive ['sess', 'pw \xE2\x82\xAC', 'sensitive']"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kv::proto
