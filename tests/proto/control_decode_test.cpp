/*
 * Feeds small MessagePack payloads to the control-message decoders and checks which are refused
 * and what the accepted ones yield. The payloads are arrays read by position: a missing or
 * mistyped required element refuses the message, while a mistyped optional one usually falls back
 * to a default. In the tables an empty optional or a false flag stands for refusal, and the loops
 * compare presence first so that they dereference a result only when there is one. Every decoder
 * is also run over one shared set of unreadable payloads.
 */
#include "proto/control_decode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/proto/value_builders.hpp"

namespace kv::proto {
namespace {

using namespace test;  // NOLINT: the short value builders

using Bytes = std::vector<uint8_t>;
using OptText = std::optional<std::string>;

// Fills the key with 0, 1, 2 and so on up to n - 1, so a shifted, reordered or cut key compares
// unequal. With n of type uint8_t the counter can't wrap before it reaches n.
Bytes key_of(uint8_t n) {
  Bytes k(n);
  for (uint8_t i = 0; i < n; ++i) k[i] = i;
  return k;
}

// Inputs that no decoder of this family takes: not MessagePack, not an array, too deep.
std::vector<Bytes> unreadable_payloads() {
  // In order: no bytes at all, a byte that MessagePack never assigns, an array of two that breaks
  // off inside its first text, a bare text, a bare nil and a map. The last three are valid
  // MessagePack, so they are refused for not being an array.
  std::vector<Bytes> out = {{}, unhex("c1"), unhex("92a1"), unhex("a3616263"), unhex("c0"), unhex("81a16101")};
  // 1024 nested one-element arrays around a nil. The encoding is complete and well formed, so the
  // depth is the sole ground for refusing it.
  Bytes deep(1024, 0x91);
  deep.push_back(0xC0);
  out.push_back(deep);
  return out;
}

// Takes a decoder that can be called with the payload alone and whose result has has_value(). The
// payload is printed as hex on failure, since these inputs carry no name.
template <class Decode>
void expect_unreadable_refused(Decode decode) {
  for (const Bytes& in : unreadable_payloads()) EXPECT_FALSE(decode(in).has_value()) << hex(in);
}

TEST(DecodeLeadingString, Table) {
  struct Case {
    const char* name;
    Bytes in;
    OptText out;
  };
  // Just the first element counts, and it must be text: later elements and even a second array
  // after the first are ignored. In 91a2c328 the two text bytes are c3 28, where c3 opens a
  // two-byte character that 28 can't continue, so the text is refused. Empty text is still a
  // value, distinct from no result.
  const Case cases[] = {
      {"text, integer, boolean", P({S("client-1"), U(1), B(true)}), "client-1"},
      {"only an integer", P({U(1)}), std::nullopt},
      {"empty array", P({}), std::nullopt},
      {"a bin is not text", P({Bin({0x61})}), std::nullopt},
      {"str with invalid UTF-8", unhex("91a2c328"), std::nullopt},
      {"two arrays back to back", P_then({S("a")}, "91a162"), "a"},
      {"empty text", P({S("")}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_leading_string(c.in), c.out) << c.name;
  expect_unreadable_refused(decode_leading_string);
}

TEST(DecodeSessionRequest, Table) {
  struct Case {
    const char* name;
    Bytes in;
    std::optional<std::pair<std::string, bool>> out;
  };
  // The flag is true only for a real boolean true. An absent flag, nil or the integer 1 gives
  // false without refusing the request; the text has no such default.
  const Case cases[] = {
      {"text only", P({S("req")}), std::make_pair("req", false)},
      {"view only", P({S("req"), B(true)}), std::make_pair("req", true)},
      {"explicit false", P({S("req"), B(false)}), std::make_pair("req", false)},
      {"integer 1 is not a boolean", P({S("req"), U(1)}), std::make_pair("req", false)},
      {"nil flag", P({S("req"), N()}), std::make_pair("req", false)},
      {"no text", P({U(4)}), std::nullopt},
      {"empty", P({}), std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = decode_session_request(c.in);
    // ASSERT leaves the test on a mismatch, so past this point r and c.out are both set or both
    // empty, and the continue below protects both dereferences.
    ASSERT_EQ(r.has_value(), c.out.has_value()) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->text, c.out->first) << c.name;
    EXPECT_EQ(r->view_only, c.out->second) << c.name;
  }
  expect_unreadable_refused(decode_session_request);
}

TEST(DecodeRelaySessionOffer, Table) {
  struct Case {
    const char* name;
    Bytes in;
    bool ok;
    OptText third;
  };
  // Both ids are required, but the third element is optional: the integer 5 there is dropped and
  // the offer still stands.
  const Case cases[] = {
      {"two texts", P({S("s"), S("c")}), true, std::nullopt},
      {"with a third text", P({S("s"), S("c"), S("t")}), true, "t"},
      {"third not text", P({S("s"), S("c"), U(5)}), true, std::nullopt},
      {"client id missing", P({S("s")}), false, std::nullopt},
      {"client id not text", P({S("s"), U(1)}), false, std::nullopt},
      {"session id not text", P({Bin({1}), S("c")}), false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = decode_relay_session_offer(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) continue;
    // The accepted rows all use the same two ids, so the expected values can be fixed here instead
    // of being kept in the table.
    EXPECT_EQ(r->session_id, "s");
    EXPECT_EQ(r->client_id, "c");
    EXPECT_EQ(r->third, c.third) << c.name;
  }
  expect_unreadable_refused(decode_relay_session_offer);
}

TEST(DecodeRelayAgentStatus, Table) {
  struct Case {
    const char* name;
    Bytes in;
    // Serves twice: its presence says whether the payload decodes, its value what the status says.
    // A refusal by the peer, {false}, is thus a successful decode and not an empty result.
    std::optional<bool> ok;
    OptText message;
  };
  // The status must be a boolean; 1 and "true" are not converted. A message of the wrong type is
  // dropped and the status is kept.
  const Case cases[] = {
      {"ok alone", P({B(true)}), true, std::nullopt},
      {"refused with a message", P({B(false), S("bad token")}), false, "bad token"},
      {"message not text", P({B(true), Bin({0x61})}), true, std::nullopt},
      {"ok given as 1", P({U(1)}), std::nullopt, std::nullopt},
      {"ok given as text", P({S("true")}), std::nullopt, std::nullopt},
      {"empty", P({}), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = decode_relay_agent_status(c.in);
    ASSERT_EQ(r.has_value(), c.ok.has_value()) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->ok, *c.ok) << c.name;
    EXPECT_EQ(r->message, c.message) << c.name;
  }
  expect_unreadable_refused(decode_relay_agent_status);
}

TEST(DecodeWolForward, Table) {
  struct Case {
    const char* name;
    Bytes in;
    bool ok;
  };
  // Two leading texts are required and anything after them is ignored. In the last row the second
  // element is text, so the nil target alone causes the refusal.
  const Case cases[] = {
      {"two texts", P({S("pc-1"), S("aa:bb:cc:dd:ee:ff")}), true},
      {"extra elements ignored", P({S("pc-1"), S("aa:bb:cc:dd:ee:ff"), U(9)}), true},
      {"MAC missing", P({S("pc-1")}), false},
      {"MAC not text", P({S("pc-1"), U(1)}), false},
      {"target not text", P({N(), S("aa")}), false},
  };
  for (const Case& c : cases) {
    auto r = decode_wol_forward(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->target, "pc-1");
    EXPECT_EQ(r->mac, "aa:bb:cc:dd:ee:ff");
  }
  expect_unreadable_refused(decode_wol_forward);
}

TEST(DecodeUnpairNotify, Table) {
  struct Case {
    const char* name;
    Bytes in;
    // An empty client marks a row that must be refused. An empty second only says that no second
    // text came out, which is also the result for an element of another type.
    OptText client;
    OptText second;
  };
  const Case cases[] = {
      {"client alone", P({S("c")}), "c", std::nullopt},
      {"with a second text", P({S("c"), S("why")}), "c", "why"},
      {"second not text", P({S("c"), U(2)}), "c", std::nullopt},
      {"client not text", P({U(1)}), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = decode_unpair_notify(c.in);
    ASSERT_EQ(r.has_value(), c.client.has_value()) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->client_id, *c.client) << c.name;
    EXPECT_EQ(r->second, c.second) << c.name;
  }
  expect_unreadable_refused(decode_unpair_notify);
}

TEST(DecodeHandshakeMessage, Table) {
  struct Case {
    const char* name;
    Bytes in;
    std::optional<Bytes> message;
  };
  // The message may come as binary, as text or as an array of integers, and all three end up as
  // plain bytes: the text "ab" gives 61 62. Array elements are judged by value, so 5 in signed
  // form (d0 05) passes, while 256 and -1 refuse the whole message rather than being cut to a
  // byte. An empty array is an empty message, not a missing one.
  const Case cases[] = {
      {"binary", P({S("s"), Bin({0xAB, 0xCD})}), Bytes{0xAB, 0xCD}},
      {"text", P({S("s"), S("ab")}), Bytes{0x61, 0x62}},
      {"array of byte values", P({S("s"), A({U(1), U(2), U(255)})}), Bytes{1, 2, 255}},
      {"empty array", P({S("s"), A({})}), Bytes{}},
      {"byte value in a signed form", unhex("92a173 91d005"), Bytes{5}},
      {"array with 256", P({S("s"), A({U(1), U(256)})}), std::nullopt},
      {"array with -1", P({S("s"), A({U(1), I(-1)})}), std::nullopt},
      {"array with a text", P({S("s"), A({S("a")})}), std::nullopt},
      {"text with invalid UTF-8", unhex("92a173a2c328"), std::nullopt},
      {"integer", P({S("s"), U(7)}), std::nullopt},
      {"message missing", P({S("s")}), std::nullopt},
      {"session id not text", P({U(1), Bin({1})}), std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = decode_handshake_message(c.in);
    ASSERT_EQ(r.has_value(), c.message.has_value()) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->session_id, "s");
    EXPECT_EQ(r->message, *c.message) << c.name;
  }
  expect_unreadable_refused(decode_handshake_message);
}

// Just the leading text is required; whatever is absent takes its default. accepts_fragments and
// client_platform stay empty, so a viewer that said nothing can be told from one that answered
// false or sent a text.
TEST(DecodeViewerCapabilities, DefaultsWithOnlyTheLeadingText) {
  auto caps = decode_viewer_capabilities(P({S("viewer")}));
  ASSERT_TRUE(caps.has_value());
  EXPECT_FALSE(caps->view_only);
  EXPECT_TRUE(caps->codecs.empty());
  EXPECT_FALSE(caps->unused_flag);
  EXPECT_FALSE(caps->accepts_fragments.has_value());
  EXPECT_FALSE(caps->wants_timestamps);
  EXPECT_FALSE(caps->clipboard_text);
  EXPECT_FALSE(caps->client_platform.has_value());
  EXPECT_FALSE(caps->local_cursor);
  EXPECT_EQ(caps->link_type, LinkType::Unknown);
  EXPECT_EQ(caps->file_caps, 0);
  EXPECT_FALSE(caps->direct_paths);
  EXPECT_FALSE(caps->display_notices);
}

TEST(DecodeViewerCapabilities, EveryPositionSet) {
  // Counting from 0, the elements land like this: 1 view_only, 2 codecs, 3 unused_flag, 4
  // accepts_fragments, 5 wants_timestamps, 6 clipboard_text, 7 client_platform, 8 local_cursor, 9
  // link_type, 11 file_caps, 12 direct_paths, 13 display_notices. Position 10 holds nil and fills
  // no field checked here, and the text at 14 lies past the last one.
  auto caps = decode_viewer_capabilities(P({S("v"), B(true), A({S("h264"), U(5), S("hevc")}), B(true), B(false),
                                            B(true), B(true), S("macos"), B(true), S("wired"), N(), U(7), B(true),
                                            B(true), S("ignored")}));
  ASSERT_TRUE(caps.has_value());
  EXPECT_TRUE(caps->view_only);
  // The 5 between the two names is skipped; one bad entry doesn't cost the rest of the list.
  EXPECT_EQ(caps->codecs, (std::vector<std::string>{"h264", "hevc"}));
  EXPECT_TRUE(caps->unused_flag);
  // The one boolean sent as false. Comparing with false, not testing for falsehood, requires the
  // field to be present.
  EXPECT_EQ(caps->accepts_fragments, false);
  EXPECT_TRUE(caps->wants_timestamps);
  EXPECT_TRUE(caps->clipboard_text);
  EXPECT_EQ(caps->client_platform, "macos");
  EXPECT_TRUE(caps->local_cursor);
  EXPECT_EQ(caps->link_type, LinkType::Wired);
  EXPECT_EQ(caps->file_caps, 7);
  EXPECT_TRUE(caps->direct_paths);
  EXPECT_TRUE(caps->display_notices);
}

TEST(DecodeViewerCapabilities, SinglePositions) {
  // The leading text, nil up to the position under test, then the element itself.
  auto with_at = [](size_t pos, Value v) {
    // The leading text takes index 0 and the loop pads up to index pos - 1, so v lands at pos:
    // with_at(4, v) gives the text, three nils and v. pos must be at least 1, because the text is
    // there in any case.
    std::vector<Value> items{S("v")};
    while (items.size() < pos) items.push_back(N());
    items.push_back(std::move(v));
    return P(std::move(items));
  };
  struct LinkCase {
    Value word;
    LinkType type;
  };
  // The words match exactly, case included, and must be text: the same four letters as binary give
  // Unknown. An unfamiliar word doesn't refuse the message.
  const LinkCase links[] = {{S("wifi"), LinkType::Wifi},      {S("cellular"), LinkType::Cellular},
                            {S("wired"), LinkType::Wired},    {S("Wifi"), LinkType::Unknown},
                            {S("ethernet"), LinkType::Unknown}, {U(0), LinkType::Unknown},
                            {Bin({'w', 'i', 'f', 'i'}), LinkType::Unknown}};
  // The result is dereferenced unchecked here and below, which relies on the leading text being
  // enough for the decoder to return a value.
  for (const LinkCase& c : links) EXPECT_EQ(decode_viewer_capabilities(with_at(9, c.word))->link_type, c.type);

  struct CapsCase {
    Value v;
    uint8_t caps;
  };
  // A value that doesn't fit eight bits becomes 0 instead of being truncated: 300 would otherwise
  // turn into 44 and -1 into 255. A float is no integer even when it is whole.
  const CapsCase bits[] = {{U(255), 255}, {U(300), 0}, {I(-1), 0}, {F(3.0), 0}};
  for (const CapsCase& c : bits) EXPECT_EQ(decode_viewer_capabilities(with_at(11, c.v))->file_caps, c.caps);
  // An int 8 holding 5 is an unsigned integer by value.
  EXPECT_EQ(decode_viewer_capabilities(unhex("9ca176c0c0c0c0c0c0c0c0c0c0d005"))->file_caps, 5);

  // Three outcomes share this position: true, false and empty. The integer 1 gives empty, not
  // true.
  EXPECT_EQ(decode_viewer_capabilities(with_at(4, B(true)))->accepts_fragments, true);
  EXPECT_EQ(decode_viewer_capabilities(with_at(4, U(1)))->accepts_fragments, std::nullopt);
  EXPECT_TRUE(decode_viewer_capabilities(with_at(2, S("h264")))->codecs.empty());
  EXPECT_FALSE(decode_viewer_capabilities(with_at(7, U(1)))->client_platform.has_value());
  EXPECT_TRUE(decode_viewer_capabilities(with_at(13, B(true)))->display_notices);
  EXPECT_FALSE(decode_viewer_capabilities(with_at(12, B(false)))->direct_paths);
}

TEST(DecodeViewerCapabilities, RefusedWithoutLeadingText) {
  // A valid flag after the integer doesn't help; without text in front nothing is decoded.
  EXPECT_FALSE(decode_viewer_capabilities(P({U(1), B(true)})).has_value());
  EXPECT_FALSE(decode_viewer_capabilities(P({})).has_value());
  EXPECT_FALSE(decode_viewer_capabilities(unhex("91a2c328")).has_value());
  expect_unreadable_refused(decode_viewer_capabilities);
}

TEST(DecodeSelectDisplay, Table) {
  struct Case {
    const char* name;
    Bytes in;
    std::optional<uint64_t> out;
  };
  // The index covers the full 64-bit unsigned range and is not checked against any number of
  // displays here. Neither 1.0 nor "1" is converted to an integer.
  const Case cases[] = {
      {"index then text", P({U(0), S("x")}), 0},
      {"largest index", P({U(UINT64_MAX)}), UINT64_MAX},
      {"negative", P({I(-1)}), std::nullopt},
      {"text", P({S("1")}), std::nullopt},
      {"float", P({F(1.0)}), std::nullopt},
      {"empty", P({}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_select_display(c.in), c.out) << c.name;
  expect_unreadable_refused(decode_select_display);
}

TEST(DecodeAddVirtualMonitor, Table) {
  struct Case {
    const char* name;
    Bytes in;
    std::optional<std::array<uint32_t, 3>> out;
  };
  using R = std::array<uint32_t, 3>;
  // Width and height must be unsigned and fit 32 bits. The refresh rate is treated in two ways: if
  // it is absent, negative, a float or text it becomes 60, so 59.94 gives 60 by default and not by
  // rounding; but an unsigned integer of 2^32 or more refuses the message, and 2^32 - 1 is the
  // largest one kept.
  const Case cases[] = {
      {"no refresh", P({U(1920), U(1080)}), R{1920, 1080, 60}},
      {"refresh 144", P({U(1920), U(1080), U(144)}), R{1920, 1080, 144}},
      {"negative refresh", P({U(1920), U(1080), I(-5)}), R{1920, 1080, 60}},
      {"float refresh", P({U(1920), U(1080), F(59.94)}), R{1920, 1080, 60}},
      {"text refresh", P({U(1920), U(1080), S("75")}), R{1920, 1080, 60}},
      {"refresh 2^32", P({U(1920), U(1080), U(4294967296)}), std::nullopt},
      {"refresh 2^32-1", P({U(1920), U(1080), U(4294967295)}), R{1920, 1080, 4294967295u}},
      {"width 2^32", P({U(4294967296), U(1080)}), std::nullopt},
      {"negative width", P({I(-1), U(1080)}), std::nullopt},
      {"height missing", P({U(1920)}), std::nullopt},
      {"height float", P({U(1920), F(1080)}), std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = decode_add_virtual_monitor(c.in);
    ASSERT_EQ(r.has_value(), c.out.has_value()) << c.name;
    if (!r) continue;
    // The parentheses around R{...} are needed: the preprocessor would split the macro arguments
    // at the commas inside the braces.
    EXPECT_EQ((R{r->width, r->height, r->refresh}), *c.out) << c.name;
  }
  expect_unreadable_refused(decode_add_virtual_monitor);
}

TEST(DecodeRemoveVirtualDisplay, Table) {
  struct Case {
    const char* name;
    Bytes in;
    std::optional<uint32_t> out;
  };
  // Stricter than the other decoders here: the array must hold exactly one element and nothing may
  // follow it, so even a single nil byte after it refuses the message. The id is judged by value,
  // which lets d0 03 through as 3.
  const Case cases[] = {
      {"one id", P({U(3)}), 3},
      {"one id then a byte", P_then({U(3)}, "c0"), std::nullopt},
      {"two ids", P({U(3), U(4)}), std::nullopt},
      {"largest id", P({U(4294967295)}), 4294967295u},
      {"id 2^32", P({U(4294967296)}), std::nullopt},
      {"negative", P({I(-1)}), std::nullopt},
      {"text", P({S("3")}), std::nullopt},
      {"empty array", P({}), std::nullopt},
      {"id in a signed form", unhex("91d003"), 3},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_remove_virtual_display(c.in), c.out) << c.name;
  expect_unreadable_refused(decode_remove_virtual_display);
}

TEST(DecodeHelperPairingConfirm, Table) {
  const std::string host = "host-device";
  std::vector<Value> key_as_ints;
  // The same 32 key bytes as separate integers, for the row that sends the key as an array.
  for (uint8_t b : key_of(32)) key_as_ints.push_back(U(b));
  const std::string key_text(32, 'k');
  struct Case {
    const char* name;
    Bytes in;
    bool ok;
    std::string name_out;
    Bytes key;
  };
  // The first element must be text equal to host, the key must come to exactly 32 bytes and the
  // client id must be text. The name is the fifth element; if it is missing or not text it comes
  // out empty and the confirm still stands. The key may be binary, text or an array of byte
  // values, but a device id sent as binary is refused even when its bytes match.
  const Case cases[] = {
      {"whole confirm", P({S(host), Bin(key_of(32)), S("client"), U(0), S("Anna's Mac"), N(), S("qr")}), true,
       "Anna's Mac", key_of(32)},
      {"three elements", P({S(host), Bin(key_of(32)), S("client")}), true, "", key_of(32)},
      {"name not text", P({S(host), Bin(key_of(32)), S("client"), N(), U(5)}), true, "", key_of(32)},
      {"key as an array of byte values", P({S(host), A(key_as_ints), S("client")}), true, "", key_of(32)},
      {"key as text", P({S(host), S(key_text), S("client")}), true, "", Bytes(key_text.begin(), key_text.end())},
      {"key of 31 bytes", P({S(host), Bin(key_of(31)), S("client")}), false, "", {}},
      {"key of 33 bytes", P({S(host), Bin(key_of(33)), S("client")}), false, "", {}},
      {"another host's device id", P({S("other"), Bin(key_of(32)), S("client")}), false, "", {}},
      {"device id only", P({S(host)}), false, "", {}},
      {"client id missing", P({S(host), Bin(key_of(32))}), false, "", {}},
      {"client id not text", P({S(host), Bin(key_of(32)), U(1)}), false, "", {}},
      {"device id as bin", P({Bin(Bytes(host.begin(), host.end())), Bin(key_of(32)), S("client")}), false, "", {}},
  };
  for (const Case& c : cases) {
    auto r = decode_helper_pairing_confirm(c.in, host);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->client_device_id, "client") << c.name;
    EXPECT_EQ(r->client_name, c.name_out) << c.name;
    EXPECT_EQ(Bytes(r->public_key.begin(), r->public_key.end()), c.key) << c.name;
  }
  // Has its own loop because this decoder also takes the host id, while expect_unreadable_refused
  // calls its decoder with the payload alone.
  for (const Bytes& in : unreadable_payloads()) EXPECT_FALSE(decode_helper_pairing_confirm(in, host).has_value());
}

}  // namespace
}  // namespace kv::proto
