/*
 * Feeds JSON texts to the two recovery record parsers and checks both the values they accept and
 * the inputs they refuse. Each table row carries the text, the wanted values or nothing, and
 * sometimes a word the error must contain. Both records can be written as an object with members
 * in either order or as an array in fixed order. They differ on unknown members: the endpoint
 * refuses them, while the receipt skips them but still requires them to be valid JSON.
 */
#include "core/storage/recovery_records.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace kv {
namespace {

using storage::parse_recovery_endpoint_json;
using storage::parse_recovery_token_json;

// Gives depth opening brackets and as many closing ones: 2 gives [[]].
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Both members are required, must be strings and may appear once. Names match by exact case, and
// after the closing bracket only JSON white space may follow. An empty string is accepted as a
// value, so the parser checks the form of the record and not whether the key or URL is usable.
TEST(RecoveryEndpoint, StrictnessTable) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> want;  // nothing: rejected
    // The default lets a row leave this out, and then any rejection will do.
    std::string mentions = {};                                // a text the rejection names
  } cases[] = {
      {R"({"relay_url":"wss://relay.test/ws","public_key":"AAEC"})", {{"wss://relay.test/ws", "AAEC"}}},
      {R"({"public_key":"AAEC","relay_url":"wss://relay.test/ws"})", {{"wss://relay.test/ws", "AAEC"}}},
      {R"(["wss://relay.test/ws","AAEC"])", {{"wss://relay.test/ws", "AAEC"}}},
      {" \r\n\t{ \"relay_url\" : \"u\" ,\n\"public_key\":\"k\" } \n\t\r ", {{"u", "k"}}},
      {R"({"relay_url":"caf\u00e9 \ud83d\ude00 \"q\" \\ \/","public_key":""})",
       {{"caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\" \\ /", ""}}},
      {R"({"relay_url":"u","public_key":"k","note":1})", std::nullopt, "note"},
      {R"({"relay_url":"u","public_key":"k","public_key":"k"})", std::nullopt, "public_key"},
      {R"({"relay_url":"u","relay_url":"v","public_key":"k"})", std::nullopt, "relay_url"},
      {R"({"relay_url":"u"})", std::nullopt, "public_key"},
      {R"({"public_key":"k"})", std::nullopt, "relay_url"},
      {R"({})", std::nullopt, "relay_url"},
      {R"({"Relay_URL":"u","public_key":"k"})", std::nullopt},
      {R"(["u"])", std::nullopt},
      {R"(["u","k","x"])", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"relay_url":7,"public_key":"k"})", std::nullopt},
      {R"({"relay_url":null,"public_key":"k"})", std::nullopt},
      {R"(["u",["k"]])", std::nullopt},
      {R"("u")", std::nullopt},
      {"7", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {R"({"relay_url":"u","public_key":"k"}x)", std::nullopt},
      {R"({"relay_url":"u","public_key":"k"}{})", std::nullopt},
      {R"({"relay_url":"u","public_key":"k",})", std::nullopt},
      {R"({"relay_url":"u" "public_key":"k"})", std::nullopt},
      {"{\"relay_url\":\"u\",\"public_key\":\"k\"}\f", std::nullopt},          // form feed is not JSON white space
      {"\xC2\xA0{\"relay_url\":\"u\",\"public_key\":\"k\"}", std::nullopt},   // nor is U+00A0
      {"{\"relay_url\":\"u\xFF\",\"public_key\":\"k\"}", std::nullopt},       // not UTF-8
      {"{\"relay_url\":\"a\nb\",\"public_key\":\"k\"}", std::nullopt},        // raw control character
      {R"({"relay_url":"\ud83d","public_key":"k"})", std::nullopt},           // unpaired surrogate
      {R"({"relay_url":"\x41","public_key":"k"})", std::nullopt},             // no such escape
      {R"({"relay_url":"u","public_key":"k")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_recovery_endpoint_json(c.text);
    // ASSERT is needed in both branches, because the lines after it read the value or the error,
    // and only one of them exists.
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().one_line();
      EXPECT_EQ(r->relay_url, c.want->first) << c.text;
      EXPECT_EQ(r->public_key, c.want->second) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      if (!c.mentions.empty()) {
        EXPECT_NE(r.error().one_line().find(c.mentions), std::string::npos) << c.text << ": " << r.error().one_line();
      }
    }
  }
}

// Repeats are judged by name: the unknown x may occur three times with different types, but a
// second epoch is refused even when it has the same value.
TEST(RecoveryReceipt, StrictnessTable) {
  struct Case {
    std::string text;
    // The epoch covers the full unsigned 64-bit range: 18446744073709551615 is accepted and one
    // more is refused. Only plain digits count as an integer, so 7.0 and 1e2 fail although their
    // values are whole. The nesting limit counts the outer object too: 126 arrays inside it make
    // 127 levels and pass, 127 make 128 and fail, even though the deep member itself is unknown.
    std::optional<std::pair<uint64_t, std::string>> want;
    std::string mentions = {};
  } cases[] = {
      {R"({"epoch":7,"token":"tok"})", {{7, "tok"}}},
      {R"({"token":"tok","epoch":7})", {{7, "tok"}}},
      {R"([7,"tok"])", {{7, "tok"}}},
      {R"({"epoch":7,"token":"tok","extra":{"a":[1,{"b":null,"c":true}],"d":-1.5e3}})", {{7, "tok"}}},
      {R"({"x":1,"epoch":7,"x":[],"token":"tok","x":"again"})", {{7, "tok"}}},
      {R"({"epoch":0,"token":""})", {{0, ""}}},
      {R"({"epoch":18446744073709551615,"token":"t"})", {{UINT64_MAX, "t"}}},
      {"{\"epoch\":7,\"token\":\"t\"}\n \t\r", {{7, "t"}}},
      {"{\"epoch\":7,\"token\":\"t\",\"deep\":" + nested_arrays(126) + "}", {{7, "t"}}},
      {"{\"epoch\":7,\"token\":\"t\",\"deep\":" + nested_arrays(127) + "}", std::nullopt},
      {R"({"epoch":18446744073709551616,"token":"t"})", std::nullopt},
      {R"({"epoch":-1,"token":"t"})", std::nullopt},
      {R"({"epoch":7.0,"token":"t"})", std::nullopt},
      {R"({"epoch":1e2,"token":"t"})", std::nullopt},
      {R"({"epoch":007,"token":"t"})", std::nullopt},
      {R"({"epoch":null,"token":"t"})", std::nullopt},
      {R"({"epoch":"7","token":"t"})", std::nullopt},
      {R"({"epoch":true,"token":"t"})", std::nullopt},
      {R"({"epoch":7,"token":7})", std::nullopt},
      {R"({"epoch":7,"epoch":7,"token":"t"})", std::nullopt, "epoch"},
      {R"({"epoch":7})", std::nullopt, "token"},
      {R"({"token":"t"})", std::nullopt, "epoch"},
      {R"({"Epoch":7,"token":"t"})", std::nullopt, "epoch"},
      {R"({"epoch":7,"token":"t","extra":tru})", std::nullopt},
      {R"({"epoch":7,"token":"t","extra":[1,]})", std::nullopt},
      {R"({"epoch":7,"token":"t","extra":01})", std::nullopt},
      {R"(["7","t"])", std::nullopt},
      {R"([7])", std::nullopt},
      {R"([7,"t",null])", std::nullopt},
      {R"({"epoch":7,"token":"t"} 1)", std::nullopt},
      {R"(true)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_recovery_token_json(c.text);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().one_line();
      EXPECT_EQ(r->epoch, c.want->first) << c.text;
      EXPECT_EQ(r->token, c.want->second) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // Where a member is missing or repeated, the error has to name it, so that a bad receipt can
      // be diagnosed from the message.
      if (!c.mentions.empty()) {
        EXPECT_NE(r.error().one_line().find(c.mentions), std::string::npos) << c.text << ": " << r.error().one_line();
      }
    }
  }
}

}  // namespace
}  // namespace kv
