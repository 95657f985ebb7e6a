/*
 * Checks the base64 codec against the coreutils base64 program on random bytes, then against a
 * fixed table of accepted and refused texts. The encoder is compared with the program's output and
 * the decoder must return the original bytes; the table covers malformed input, for which the
 * decoder answers nullopt.
 */
#include "core/encoding/base64.hpp"

#include <gtest/gtest.h>

#include "platform/base/random.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace {

TEST(Base64, EncodesLikeCoreutilsAndRoundTrips) {
  for (size_t n : {0, 1, 2, 3, 4, 5, 31, 32, 33, 100}) {
    std::vector<uint8_t> bytes(n);
    fill_random(bytes);
    const std::string text = base64_encode(bytes);
    std::string hex;
    for (uint8_t b : bytes) {
      // Three octal digits for every byte keep printf from taking a following digit into the
      // escape, and let zero bytes through the shell.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", b);
      hex += buf;
    }
    // Without -w0 the 136 characters for 100 bytes would be wrapped at column 76.
    auto r = test::run_command("printf '" + hex + "' | base64 -w0");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(text, r.out) << n;
    EXPECT_EQ(base64_decode(text), bytes) << n;
  }
}

// In "Zh==" the h is 33, binary 100001, and its low four bits belong to no byte; "Zg==" has zeros
// there and decodes to f.
TEST(Base64, DecodingIsStrict) {
  struct Case {
    const char* text;
    std::optional<std::vector<uint8_t>> want;
  } cases[] = {
      {"", std::vector<uint8_t>{}},
      {"Zg==", std::vector<uint8_t>{'f'}},
      {"Zm8=", std::vector<uint8_t>{'f', 'o'}},
      {"Zm9v", std::vector<uint8_t>{'f', 'o', 'o'}},
      {"Zh==", std::nullopt},   // unused bits set
      {"Zm9=", std::nullopt},   // unused bits set
      {"Zg=", std::nullopt},    // length not a multiple of four
      {"Zg", std::nullopt},     // padding missing
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zg==Zg==", std::nullopt},  // padding inside
      {"Zm9v\n", std::nullopt},
      {"Zm-_", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kv
