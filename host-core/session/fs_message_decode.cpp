/*
 * Classifies file-system opcodes and decodes a payload into one variant covering the ten messages.
 * The opcode alone picks the decoder; an unknown opcode and a refused payload both give an empty
 * optional, so a caller cannot tell them apart by the result.
 */
#include "host-core/session/fs_message_decode.hpp"

namespace kv::session {
namespace {

// Dropping the typed error here lets ten different decoder results share one return type.
template <class T>
std::optional<proto::FsMessage> wrap(proto::FsDecoded<T> decoded) {
  if (!decoded.ok()) return std::nullopt;
  return proto::FsMessage(std::move(decoded).value());
}

}  // namespace

bool is_fs_opcode(uint8_t opcode) {
  // 'H' to 'O' are contiguous, so a range test covers those eight; ']' and '^' lie beyond it.
  return (opcode >= proto::fs_opcode::kRootsRequest && opcode <= proto::fs_opcode::kCreateReply) ||
         opcode == proto::fs_opcode::kDeleteRequest || opcode == proto::fs_opcode::kDeleteReply;
}

bool is_fs_request_opcode(uint8_t opcode) {
  namespace op = proto::fs_opcode;
  return opcode == op::kRootsRequest || opcode == op::kListRequest || opcode == op::kReadRequest ||
         opcode == op::kCreateRequest || opcode == op::kDeleteRequest;
}

std::optional<proto::FsMessage> decode_fs_message(uint8_t opcode, std::span<const uint8_t> payload) {
  namespace op = proto::fs_opcode;
  switch (opcode) {
    case op::kRootsRequest: return wrap(proto::decode_fs_roots_request(payload));
    case op::kRootsReply: return wrap(proto::decode_fs_roots_reply(payload));
    case op::kListRequest: return wrap(proto::decode_fs_list_request(payload));
    case op::kListReply: return wrap(proto::decode_fs_list_reply(payload));
    case op::kReadRequest: return wrap(proto::decode_fs_read_request(payload));
    case op::kErrorReply: return wrap(proto::decode_fs_error(payload));
    case op::kCreateRequest: return wrap(proto::decode_fs_create_request(payload));
    case op::kCreateReply: return wrap(proto::decode_fs_create_reply(payload));
    case op::kDeleteRequest: return wrap(proto::decode_fs_delete_request(payload));
    case op::kDeleteReply: return wrap(proto::decode_fs_delete_reply(payload));
    default: return std::nullopt;
  }
}

uint32_t fs_message_req_id(const proto::FsMessage& message) {
  // Compiles only while each variant alternative has a req_id of the same type, so a new message
  // kind needs one too.
  return std::visit([](const auto& m) { return m.req_id; }, message);
}

}  // namespace kv::session
