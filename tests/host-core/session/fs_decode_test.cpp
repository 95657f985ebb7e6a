// Which file-system message each opcode decodes to.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host-core/session/fs_message_decode.hpp"
#include "proto/msgpack.hpp"

namespace fs_decode_test {

namespace proto = kv::proto;
namespace op = kv::proto::fs_opcode;
using kv::proto::msgpack::Value;

// A failed encode is reported as a test failure and yields an empty payload, so the value of a
// failed result is not read while the table is being built.
std::vector<uint8_t> ok_bytes(const proto::FsBytes& b) {
  EXPECT_TRUE(b.ok());
  return b.ok() ? b.value() : std::vector<uint8_t>{};
}

TEST(FsMessageDecode, Kinds) {
  const std::string sid = "session-1";
  const proto::FsRoot root{"home", "Home", proto::FsRootKind::Home, true};
  // The fourth value is larger than 32 bits can hold, so the listing row also encodes a wide
  // number.
  const proto::FsEntry entry{"a.txt", proto::FsEntryKind::File, 3, 1'700'000'000'000, 0};
  struct Case {
    uint8_t opcode;
    std::vector<uint8_t> payload;
    std::optional<size_t> kind;  // the variant index, or nothing
  };
  // In the rows that decode, the request id is one more than the variant index: the roots request
  // has index 0 and id 1, the delete reply index 9 and id 10. The last check relies on this, so a
  // new row must keep to it. The final list request has the right number and types of fields,
  // which leaves its "../x" path as the reason for refusal.
  const std::vector<Case> cases = {
      {op::kRootsRequest, proto::encode_fs_array({Value::str(sid), Value::uint(1)}), 0},
      {op::kRootsReply, ok_bytes(proto::encode_fs_roots_reply({sid, 2, {root}})), 1},
      {op::kListRequest, ok_bytes(proto::encode_fs_list_request({sid, 3, "home", "Documents", ""})), 2},
      {op::kListReply, ok_bytes(proto::encode_fs_list_body({sid, 4, "home", "", {entry}, "", false})), 3},
      {op::kReadRequest,
       proto::encode_fs_array(
           {Value::str(sid), Value::uint(5), Value::str("home"), Value::str("a.txt"), Value::uint(9)}),
       4},
      {op::kErrorReply, ok_bytes(proto::encode_fs_error({sid, 6, proto::FsErrorCode::NotFound, "gone"})), 5},
      {op::kCreateRequest, ok_bytes(proto::encode_fs_create_request({sid, 7, "home", "New", proto::FsCreateKind::Dir})),
       6},
      {op::kCreateReply, ok_bytes(proto::encode_fs_create_reply({sid, 8, "New"})), 7},
      {op::kDeleteRequest, ok_bytes(proto::encode_fs_delete_request({sid, 9, "home", "a.txt"})), 8},
      {op::kDeleteReply, ok_bytes(proto::encode_fs_delete_reply({sid, 10, proto::FsDeleteOutcome::Deleted})), 9},
      // Outside the table, with a payload that any row would take.
      {0x50, proto::encode_fs_array({Value::str(sid), Value::uint(1)}), std::nullopt},
      {0x5C, proto::encode_fs_array({Value::str(sid), Value::uint(1)}), std::nullopt},
      {0x47, proto::encode_fs_array({Value::str(sid), Value::uint(1)}), std::nullopt},
      {0x5F, proto::encode_fs_array({Value::str(sid), Value::uint(1)}), std::nullopt},
      // Empty or malformed payloads of rows in the table.
      {op::kRootsRequest, {}, std::nullopt},
      {op::kDeleteReply, {}, std::nullopt},
      {op::kReadRequest, proto::encode_fs_array({Value::str(sid), Value::uint(5)}), std::nullopt},
      {op::kListRequest, proto::encode_fs_array({Value::str(sid), Value::uint(3), Value::str("home"),
                                                 Value::str("../x"), Value::str("")}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The opcode is cast to int because a uint8_t would print as a character, and the stream is
    // set back to decimal before the payload size.
    SCOPED_TRACE(testing::Message() << "opcode 0x" << std::hex << int(c.opcode) << " payload " << std::dec
                                    << c.payload.size() << " bytes");
    const auto decoded = kv::session::decode_fs_message(c.opcode, c.payload);
    // This has to be fatal: once both sides agree, a decoded message guarantees that the expected
    // index below is present too.
    ASSERT_EQ(decoded.has_value(), c.kind.has_value());
    if (!decoded) continue;
    // The index follows the order in which the variant lists its types, so reordering them breaks
    // this check even if decoding still works.
    EXPECT_EQ(decoded->index(), *c.kind);
    // Every kind carries its request id through.
    EXPECT_EQ(kv::session::fs_message_req_id(*decoded), *c.kind + 1);
  }
}

}  // namespace fs_decode_test
