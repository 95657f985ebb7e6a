// The create and delete messages (N, O, ], ^), on the rules of the other file-system
// messages.
#include <limits>

#include "proto/fs_codec_steps.hpp"
#include "proto/fs_messages.hpp"

namespace kv::proto {

using msgpack::Array;
using msgpack::Value;
using namespace fs_steps;

// The order of the checks decides which error a payload with several faults reports: root id,
// path, type of the kind, header, then range of the kind.
FsDecoded<FsCreateRequest> decode_fs_create_request(std::span<const uint8_t> payload) {
  KV_TRY_ASSIGN(const Array a, parse_with_count(payload, 5));
  FsCreateRequest m;
  KV_TRY(read_root_and_path(a, m.root_id, m.rel_path, true));
  // The kind's type comes before the header, its range after.
  const auto kind = unsigned_at_most(a[4], 0xFF);
  if (!kind) return FsDecodeError::bad_field("create kind");
  KV_TRY(read_header(a, m.session_id, m.req_id));
  // A kind of 3 reaches this line and is reported as BadEnum with its value, while 300 has already
  // failed the 0xFF limit as BadField. That limit also keeps the cast to uint8_t lossless.
  if (*kind < 1 || *kind > 2) return FsDecodeError::bad_enum("create kind", static_cast<uint8_t>(*kind));
  m.kind = static_cast<FsCreateKind>(*kind);
  return m;
}

// The name is judged before the header, so a reply with both wrong reports the name.
FsDecoded<FsCreateReply> decode_fs_create_reply(std::span<const uint8_t> payload) {
  KV_TRY_ASSIGN(const Array a, parse_with_count(payload, 3));
  FsCreateReply m;
  KV_TRY_ASSIGN(m.created_name, read_entry_name(a[2], "created_name"));
  KV_TRY(read_header(a, m.session_id, m.req_id));
  return m;
}

// The final argument demands a non-empty path, so an empty rel_path ends as BadPath Empty before
// the header is read.
FsDecoded<FsDeleteRequest> decode_fs_delete_request(std::span<const uint8_t> payload) {
  KV_TRY_ASSIGN(const Array a, parse_with_count(payload, 4));
  FsDeleteRequest m;
  KV_TRY(read_root_and_path(a, m.root_id, m.rel_path, true));
  KV_TRY(read_header(a, m.session_id, m.req_id));
  return m;
}

FsDecoded<FsDeleteReply> decode_fs_delete_reply(std::span<const uint8_t> payload) {
  KV_TRY_ASSIGN(const Array a, parse_with_count(payload, 3));
  FsDeleteReply m;
  const auto outcome = unsigned_at_most(a[2], 0xFF);
  if (!outcome) return FsDecodeError::bad_field("delete outcome");
  KV_TRY(read_header(a, m.session_id, m.req_id));
  // Range-checked after the header, like the create kind: 6 gives BadEnum, whereas a negative or
  // non-integer outcome has already given BadField.
  if (*outcome < 1 || *outcome > 5) return FsDecodeError::bad_enum("delete outcome", static_cast<uint8_t>(*outcome));
  m.outcome = static_cast<FsDeleteOutcome>(*outcome);
  return m;
}

// Checks run in the decoder's order, root and path before session id, and nothing is built until
// they have passed. The element order must stay the one the decoder indexes: session, request,
// root, path, kind.
FsBytes encode_fs_create_request(const FsCreateRequest& request) {
  KV_TRY(check_root_id(request.root_id));
  KV_TRY(check_rel_path(request.rel_path, true));
  KV_TRY(check_text(request.session_id, "session_id"));
  return encode_fs_array({Value::str(request.session_id), Value::uint(request.req_id), Value::str(request.root_id),
                          Value::str(request.rel_path), Value::uint(static_cast<uint8_t>(request.kind))});
}

FsBytes encode_fs_create_reply(const FsCreateReply& reply) {
  // Checked before the name rules so that invalid UTF-8 is reported as BadField with the field's
  // name, not as BadPath.
  KV_TRY(check_text(reply.created_name, "created_name"));
  if (auto r = validate_fs_entry_name(reply.created_name); !r.ok()) return FsEncodeError::bad_path(r.error());
  KV_TRY(check_text(reply.session_id, "session_id"));
  return encode_fs_array({Value::str(reply.session_id), Value::uint(reply.req_id), Value::str(reply.created_name)});
}

FsBytes encode_fs_delete_request(const FsDeleteRequest& request) {
  KV_TRY(check_root_id(request.root_id));
  KV_TRY(check_rel_path(request.rel_path, true));
  KV_TRY(check_text(request.session_id, "session_id"));
  return encode_fs_array({Value::str(request.session_id), Value::uint(request.req_id), Value::str(request.root_id),
                          Value::str(request.rel_path)});
}

FsBytes encode_fs_delete_reply(const FsDeleteReply& reply) {
  // The session id is the one text in this reply, so it is the one value that needs checking
  // before encoding.
  KV_TRY(check_text(reply.session_id, "session_id"));
  Array items;
  items.reserve(3);
  items.push_back(Value::str(reply.session_id));
  items.push_back(Value::uint(reply.req_id));
  items.push_back(Value::uint(static_cast<uint8_t>(reply.outcome)));
  return encode_fs_array(items);
}

}  // namespace kv::proto
