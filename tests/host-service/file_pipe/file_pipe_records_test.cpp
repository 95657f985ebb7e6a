// The file pipe's byte format: the header decoder's checks in one table, the reply status
// mapping, the open record of pulls and pushes (with strings too long for their length
// field), and the request ids across the wrap. The wire bytes are spelled out by hand.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host-service/file_pipe/records.hpp"

namespace kv {
namespace file_pipe_records_test {

using service::FilePipeError;
using service::FilePipeKind;
using V = FilePipeError::Variant;

// Builds the 16 header bytes in wire order: magic, kind at offset 4, flags at 5, status at 6, id
// at 8, payload length at 12. The parameters are ordered differently, with the length ahead of
// status, flags and id, so a table row can leave those three at their defaults. The total is 16
// only if the magic passed in has four bytes.
std::vector<uint8_t> header(std::vector<uint8_t> magic, uint8_t kind, uint32_t len, uint16_t status = 0,
                            uint8_t flags = 0, uint32_t id = 7) {
  std::vector<uint8_t> h = std::move(magic);
  h.push_back(kind);
  h.push_back(flags);
  h.push_back(static_cast<uint8_t>(status));
  h.push_back(static_cast<uint8_t>(status >> 8));
  // Both numbers go out low byte first: the default id 7 becomes 07 00 00 00, and a length of
  // 98'305 (0x18001) becomes 01 80 01 00.
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(id >> (8 * i)));
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(len >> (8 * i)));
  return h;
}
const std::vector<uint8_t> kMagic = {0x31, 0x53, 0x4C, 0x4B};

TEST(FilePipeRecords, HeaderDecoderTable) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::optional<FilePipeError> error;
    std::string text;
  };
  // Everything else in this header is valid, so only the missing sixteenth byte can make the
  // decoder refuse it.
  std::vector<uint8_t> short_header = header(kMagic, 1, 0);
  short_header.pop_back();
  // The number in an expected error is the refused value itself for a bad length or kind, and 0
  // for a short header or a wrong magic. Lengths and kinds are tried on both sides of their
  // limits: 98'304 against 98'305, and 12 against 13.
  const std::vector<Case> cases = {
      {"largest payload", header(kMagic, 8, 98'304), std::nullopt, ""},
      {"empty payload", header(kMagic, 12, 0), std::nullopt, ""},
      {"one byte over", header(kMagic, 8, 98'305), FilePipeError{V::TooLarge, 98'305},
       "payload_len 98305 exceeds MAX_FILE_PIPE_PAYLOAD 98304"},
      {"kind 0", header(kMagic, 0, 0), FilePipeError{V::UnknownOp, 0}, "unknown file-pipe op 0"},
      {"kind 13", header(kMagic, 13, 0), FilePipeError{V::UnknownOp, 13}, "unknown file-pipe op 13"},
      {"magic of another record", header({0x31, 0x53, 0x54, 0x46}, 1, 0), FilePipeError{V::BadMagic, 0},
       "file-pipe magic mismatch"},
      {"magic written big-endian", header({0x4B, 0x4C, 0x53, 0x31}, 1, 0), FilePipeError{V::BadMagic, 0},
       "file-pipe magic mismatch"},
      {"15 bytes", short_header, FilePipeError{V::Short, 0}, "short file-pipe header"},
      // The checks run in order: a bad magic is reported before a bad kind or length.
      {"bad magic and kind", header({0, 0, 0, 0}, 13, 200'000), FilePipeError{V::BadMagic, 0},
       "file-pipe magic mismatch"},
      {"bad kind and length", header(kMagic, 13, 200'000), FilePipeError{V::UnknownOp, 13}, "unknown file-pipe op 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto h = service::parse_file_pipe_header(c.bytes);
    // The accepted rows hold no payload at all, even the one announcing 98'304 bytes: the decoder
    // judges the header alone and does not wait for what follows.
    if (!c.error) {
      ASSERT_TRUE(h.ok());
      EXPECT_EQ(h->payload_len, service::get_u32(c.bytes.data() + 12));
      EXPECT_EQ(static_cast<uint8_t>(h->kind), c.bytes[4]);
      continue;
    }
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error(), *c.error);
    EXPECT_EQ(service::to_string(h.error()), c.text);
  }
}

TEST(FilePipeRecords, FrameBytesAndStatuses) {
  service::FilePipeFrame f;
  f.kind = FilePipeKind::ListDir;
  f.flags = service::kFilePipeMore;
  // The two bytes differ, so a swapped order would show: 0x0102 must appear as 02 01.
  f.status = 0x0102;
  f.request_id = 0xA1B2C3D4;
  f.payload = {9, 8, 7};
  // The frame has no length field set by hand; the 3 at offset 12 has to come from the size of the
  // payload.
  const std::vector<uint8_t> want = {0x31, 0x53, 0x4C, 0x4B, 2, 1, 0x02, 0x01, 0xD4, 0xC3, 0xB2, 0xA1, 3, 0, 0, 0, 9, 8, 7};
  EXPECT_EQ(service::encode_file_pipe_frame(f), want);
  // The decoder gets all 19 bytes here, so it must also accept a header with its payload behind
  // it.
  auto h = service::parse_file_pipe_header(want);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, (service::FilePipeHeader{FilePipeKind::ListDir, 1, 0x0102, 0xA1B2C3D4, 3}));

  // A status the requester does not know is an I/O error; 1..11 pass through.
  EXPECT_EQ(service::file_error_of_status(0), std::nullopt);
  EXPECT_EQ(service::file_error_of_status(1), files::FileError::NotFound);
  EXPECT_EQ(service::file_error_of_status(11), files::FileError::Busy);
  for (uint16_t s : {12, 255, 300, 65535}) EXPECT_EQ(service::file_error_of_status(s), files::FileError::IoError) << s;
}

// A record is a 32-bit number followed by three strings, each after its own 16-bit length, all low
// byte first. The smallest one therefore takes 4 + 3 * 2 = 10 bytes, and the nine-byte row fails
// by one.
TEST(FilePipeRecords, TransferOpenRecords) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::optional<service::TransferOpen> want;
  };
  const std::vector<Case> cases = {
      {"4 bytes: no length of the first string", {1, 0, 0, 0}, std::nullopt},
      {"three empty strings", {5, 0, 0, 0, 0, 0, 0, 0, 0, 0}, service::TransferOpen{5, "", "", ""}},
      {"trailing bytes ignored",
       {0, 0, 0, 1, 2, 0, 'v', '0', 1, 0, 'a', 1, 0, 'b', 0xFF, 0xFF},
       service::TransferOpen{0x01000000, "v0", "a", "b"}},
      {"second string runs past the end", {0, 0, 0, 0, 1, 0, 'x', 5, 0, 'a', 'b'}, std::nullopt},
      {"third length cut", {0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"invalid UTF-8", {0, 0, 0, 0, 0, 0, 2, 0, 0xC0, 0xAF, 0, 0}, std::nullopt},
  };
  // An expected nullopt means the record is refused as a whole; no partly filled result is
  // accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(service::parse_transfer_open(c.bytes), c.want);
  }

  auto encoded = service::encode_transfer_open(42, "home", "Docs/a", "report.pdf");
  ASSERT_TRUE(encoded);
  EXPECT_EQ(service::parse_transfer_open(*encoded), (service::TransferOpen{42, "home", "Docs/a", "report.pdf"}));

  // The longest string a 16-bit length holds round-trips; one byte more is refused, not
  // written with the low 16 bits of its length (which would read as a 0-byte string).
  const std::string longest(65'535, 'a');
  auto at_limit = service::encode_transfer_open(1, "home", longest, "");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(service::parse_transfer_open(*at_limit)->rel_path, longest);
  // One string at a time is too long, so each of the three fields has to be checked by the encoder
  // on its own.
  for (int which = 0; which < 3; ++which) {
    const std::string over(65'536, 'b');
    auto refused = service::encode_transfer_open(1, which == 0 ? std::string_view(over) : "home",
                                                 which == 1 ? std::string_view(over) : "x",
                                                 which == 2 ? std::string_view(over) : "");
    EXPECT_FALSE(refused) << which;
  }
}

TEST(FilePipeRecords, RequestIdsSkipZeroOnWrap) {
  std::atomic<uint32_t> counter{1};
  EXPECT_EQ(service::next_file_pipe_request_id(counter), 1u);
  EXPECT_EQ(service::next_file_pipe_request_id(counter), 2u);
  EXPECT_EQ(service::next_file_pipe_request_id(counter), 3u);
  // Two ids remain before the 32-bit counter wraps.
  counter = 0xFFFFFFFE;
  EXPECT_EQ(service::next_file_pipe_request_id(counter), 0xFFFFFFFEu);
  EXPECT_EQ(service::next_file_pipe_request_id(counter), 0xFFFFFFFFu);
  EXPECT_EQ(service::next_file_pipe_request_id(counter), 1u);
  // A second call after the wrap shows that skipping 0 also moved the counter on; otherwise 1
  // would be handed out twice in a row.
  EXPECT_EQ(service::next_file_pipe_request_id(counter), 2u);
}

}  // namespace file_pipe_records_test
}  // namespace kv
