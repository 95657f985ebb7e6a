/*
 * Checks the wire form of a frame in both directions: an eight-byte header of opcode, flags, a
 * two-byte sequence and a four-byte payload length, both numbers with the high byte first,
 * followed by the payload. The writer is compared with literal hex, and the parser gets literal
 * hex as well as a frame from the writer. The last test covers the flag bits on their own.
 */
#include "proto/frame.hpp"

#include <gtest/gtest.h>

#include "tests/proto/proto_test_util.hpp"

namespace kv::proto {
namespace {

using test::hex;
using test::unhex;

TEST(WriteFrame, HeaderBytes) {
  struct Case {
    const char* name;
    uint8_t opcode, flags;
    uint16_t sequence;
    std::vector<uint8_t> payload;
    std::string expected_head;
  };
  const Case cases[] = {
      {"empty payload", 0x0F, 0x00, 0, {}, "0f00000000000000"},
      {"sequence big-endian", 0x21, 0x0E, 0x1234, {0xAA}, "210e123400000001aa"},
      {"length 65000", 0x21, 0x0C, 0, std::vector<uint8_t>(65000, 0), "210c00000000fde8"},
      {"largest sequence", 0x22, 0x2C, 0xFFFF, {1, 2}, "222cffff00000002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = write_frame(c.opcode, c.flags, c.sequence, c.payload);
    // Stops here on a wrong size, because std::equal below reads as many bytes from f as the
    // payload has and could run past the end.
    ASSERT_EQ(f.size(), c.payload.size() + 8);
    // Compares only as many digits as the row gives, so the 65000-byte row can list just its
    // header; 0xfde8 is 65000.
    EXPECT_EQ(hex(f).substr(0, c.expected_head.size()), c.expected_head);
    EXPECT_TRUE(std::equal(c.payload.begin(), c.payload.end(), f.begin() + 8));
  }
}

TEST(ParseFrame, AcceptsOnlyExactLengths) {
  struct Case {
    const char* name;
    std::string in;
    bool ok;
  };
  // The length field must equal the number of bytes after the header, neither more nor less.
  // Opcode and flags are not judged at this level, so ff ff passes. In the last row the field
  // claims 2^32 - 1 bytes that aren't there; adding 8 to it in 32 bits would wrap to 7.
  const Case cases[] = {
      {"empty", "", false},
      {"7 bytes", "01000000000000", false},
      {"8 bytes, length 0", "0100000000000000", true},
      {"length one more than the payload", "0100000000000002aa", false},
      {"length one less than the payload", "0100000000000000aa", false},
      {"exact", "1100000000000002aabb", true},
      {"any opcode and flags", "ffff123400000001cc", true},
      {"length field of 4 GiB", "01000000ffffffff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_frame(unhex(c.in)).has_value(), c.ok);
  }
}

TEST(ParseFrame, ReadsTheFieldsAndCopiesThePayload) {
  const auto wire = write_frame(0x11, 0x2E, 0x1234, unhex("93a178c3c0"));
  auto f = parse_frame(wire);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->opcode, 0x11);
  EXPECT_EQ(f->flags, 0x2E);
  EXPECT_EQ(f->sequence, 0x1234);
  EXPECT_EQ(f->length, 5u);
  EXPECT_EQ(hex(f->payload), "93a178c3c0");
  auto empty = parse_frame(unhex("0100000000000000"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->payload.empty());
}

TEST(FrameFlags, EncryptedV2NeedsBothBits) {
  // The two bits are 0x04 and 0x08, together 0x0C. Other bits don't matter: 0x2E and 0x1C contain
  // both and pass, while either bit alone fails.
  EXPECT_TRUE(FrameFlags::encrypted_v2(0x0C));
  EXPECT_TRUE(FrameFlags::encrypted_v2(0x2E));
  EXPECT_TRUE(FrameFlags::encrypted_v2(0x1C));
  EXPECT_FALSE(FrameFlags::encrypted_v2(0x04));
  EXPECT_FALSE(FrameFlags::encrypted_v2(0x08));
  EXPECT_FALSE(FrameFlags::encrypted_v2(0x00));
}

}  // namespace
}  // namespace kv::proto
