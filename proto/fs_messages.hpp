// File-system messages: the ten request and reply messages with which a viewer browses the
// host's files (roots, directory pages, pulls, errors) and creates or deletes entries, and
// the same bodies on the helper's file pipe to the capture worker.
//
// Every message is one MessagePack array of positional elements, the whole payload of one
// frame whose opcode names the message. Each starts with [session_id, req_id]. Decoders
// read one value from the front of the payload with the nesting budget of 1024, ignore
// bytes after it and elements after the last defined position, check the elements in a
// fixed order per message and return the first fault as an `FsDecodeError` naming the
// field. Encoders refuse (with an `FsEncodeError`) everything the decoders would refuse,
// except that they put no limit on session_id. Every function here is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"
#include "proto/msgpack.hpp"

namespace kv::proto {

// Opcodes of the ten messages.
namespace fs_opcode {
inline constexpr uint8_t kRootsRequest = 0x48;   // 'H'
inline constexpr uint8_t kRootsReply = 0x49;     // 'I'
inline constexpr uint8_t kListRequest = 0x4A;    // 'J'
inline constexpr uint8_t kListReply = 0x4B;      // 'K'
inline constexpr uint8_t kReadRequest = 0x4C;    // 'L'
inline constexpr uint8_t kErrorReply = 0x4D;     // 'M'
inline constexpr uint8_t kCreateRequest = 0x4E;  // 'N'
inline constexpr uint8_t kCreateReply = 0x4F;    // 'O'
inline constexpr uint8_t kDeleteRequest = 0x5D;  // ']'
inline constexpr uint8_t kDeleteReply = 0x5E;    // '^'
}  // namespace fs_opcode

// Limits.
inline constexpr size_t kFsRootIdMaxBytes = 64;
inline constexpr size_t kFsRelPathMaxBytes = 1024;
inline constexpr size_t kFsNameMaxBytes = 255;       // a path component or an entry name
inline constexpr size_t kFsTextMaxBytes = 512;       // root display, cursor, next_cursor, detail
inline constexpr size_t kFsMaxRoots = 64;
inline constexpr size_t kFsMaxListEntries = 4096;
inline constexpr size_t kFsListBodyMaxBytes = 56000;
inline constexpr uint64_t kFsMaxEntrySize = uint64_t{1} << 45;

// Why a root id, relative path or entry name was refused (values in this order).
enum class FsPathError : uint8_t {
  Slash,        // a path begins with "/", or a root id holds "/"
  DotDot,       // a component is ".."
  Dot,          // a component is "."
  Empty,        // an empty id, component, name or needed path; a name holding "/"
  Nul,          // U+0000
  Backslash,    // "\"
  Colon,        // ":"
  Tilde,        // a component is "~"
  Control,      // U+0001..U+001F or U+007F..U+009F
  PathTooLong,  // a path over 1024 bytes
  NameTooLong,  // a component or name over 255 bytes, a root id over 64 (encoders)
  NotUtf8,      // bytes that are not UTF-8 (overlong forms included), checked first
};
std::string_view fs_path_error_name(FsPathError e);

// The reason of an error reply, 1..11 on the wire; the names are the ones the host logs.
enum class FsErrorCode : uint8_t {
  NotFound = 1,
  PermissionDenied = 2,
  NotADirectory = 3,
  OutsideRoot = 4,
  IoError = 5,
  TooLarge = 6,
  NoInteractiveUser = 7,
  DisabledBySetting = 8,
  ViewOnlySession = 9,
  Unsupported = 10,
  Busy = 11,
};
// The name of a code 1..11; "Unknown" for any other value.
std::string_view fs_error_code_name(FsErrorCode code);

enum class FsRootKind : uint8_t { Home = 1, Volume = 2, WellKnown = 3, Removable = 4 };
std::string_view fs_root_kind_name(FsRootKind kind);

// Kind 4 is accepted on decode; the host never sends it.
enum class FsEntryKind : uint8_t { File = 1, Directory = 2, Link = 3, Other = 4 };

// Bits of an entry's flags.
namespace fs_entry_flags {
inline constexpr uint16_t kHidden = 0x0001;       // name begins with "." or hidden attribute
inline constexpr uint16_t kReadOnly = 0x0002;
inline constexpr uint16_t kDenyListed = 0x0004;   // under a deny-listed prefix; not served
inline constexpr uint16_t kBadLink = 0x0008;      // unresolvable, outside the root or denied
}  // namespace fs_entry_flags

// What a create request makes; the texts are the ones the host logs.
enum class FsCreateKind : uint8_t { Dir = 1, EmptyFile = 2 };
std::string_view fs_create_kind_text(FsCreateKind kind);  // "dir", "empty_file"

// The answer to a delete request; the texts are the ones the host logs.
enum class FsDeleteOutcome : uint8_t {
  Deleted = 1,
  RefusedNotServed = 2,
  RefusedNotEmpty = 3,
  RefusedSettingOff = 4,
  RefusedTrashUnavailable = 5,
};
std::string_view fs_delete_outcome_text(FsDeleteOutcome outcome);

// One served root. Wire form [id, display, kind, writable].
struct FsRoot {
  std::string id;       // 1..64 bytes, root-id rules
  std::string display;  // at most 512 bytes
  FsRootKind kind = FsRootKind::Home;
  bool writable = false;
  friend bool operator==(const FsRoot&, const FsRoot&) = default;
};

// One directory entry. Wire form [name, kind, size, mtime_ms, flags].
struct FsEntry {
  std::string name;  // 1..255 bytes, entry-name rules
  FsEntryKind kind = FsEntryKind::File;
  uint64_t size = 0;      // at most 2^45; 0 for directories and links
  int64_t mtime_ms = 0;   // last write, ms since 1970 (negative before)
  uint16_t flags = 0;     // fs_entry_flags
  friend bool operator==(const FsEntry&, const FsEntry&) = default;
};

// ---------------------------------------------------------------------------------------
// Errors

enum class FsDecodeErrorKind : uint8_t { Malformed, ShortArray, BadField, BadPath, BadEnum, BadCode, TooLong };

// A failed decode. `field` always points at one of the fixed field-name texts.
struct FsDecodeError {
  FsDecodeErrorKind kind = FsDecodeErrorKind::Malformed;
  uint64_t expected = 0;       // ShortArray
  uint64_t actual = 0;         // ShortArray
  std::string_view field;      // BadField, BadEnum, TooLong
  FsPathError path = FsPathError::Empty;  // BadPath
  uint8_t enum_value = 0;      // BadEnum
  uint16_t code = 0;           // BadCode

  static FsDecodeError malformed() { return {}; }
  static FsDecodeError short_array(uint64_t expected, uint64_t actual) {
    FsDecodeError e;
    e.kind = FsDecodeErrorKind::ShortArray;
    e.expected = expected;
    e.actual = actual;
    return e;
  }
  static FsDecodeError bad_field(std::string_view field) { return with_field(FsDecodeErrorKind::BadField, field); }
  static FsDecodeError too_long(std::string_view field) { return with_field(FsDecodeErrorKind::TooLong, field); }
  static FsDecodeError bad_path(FsPathError p) {
    FsDecodeError e;
    e.kind = FsDecodeErrorKind::BadPath;
    e.path = p;
    return e;
  }
  static FsDecodeError bad_enum(std::string_view field, uint8_t value) {
    FsDecodeError e = with_field(FsDecodeErrorKind::BadEnum, field);
    e.enum_value = value;
    return e;
  }
  static FsDecodeError bad_code(uint16_t code) {
    FsDecodeError e;
    e.kind = FsDecodeErrorKind::BadCode;
    e.code = code;
    return e;
  }

  friend bool operator==(const FsDecodeError&, const FsDecodeError&) = default;

 private:
  static FsDecodeError with_field(FsDecodeErrorKind k, std::string_view field) {
    FsDecodeError e;
    e.kind = k;
    e.field = field;
    return e;
  }
};
// The debug form: `Malformed`, `ShortArray { expected: 5, actual: 4 }`, `BadField("req_id")`,
// `BadPath(Empty)`, `BadEnum("entry kind", 5)`, `BadCode(12)`, `TooLong("list body")`.
std::string to_string(const FsDecodeError& e);

enum class FsEncodeErrorKind : uint8_t { BadPath, BadField };

// A refused encode.
struct FsEncodeError {
  FsEncodeErrorKind kind = FsEncodeErrorKind::BadField;
  FsPathError path = FsPathError::Empty;  // BadPath
  std::string_view field;                 // BadField: a fixed field-name text

  static FsEncodeError bad_path(FsPathError p) { return {FsEncodeErrorKind::BadPath, p, {}}; }
  static FsEncodeError bad_field(std::string_view f) { return {FsEncodeErrorKind::BadField, FsPathError::Empty, f}; }
  friend bool operator==(const FsEncodeError&, const FsEncodeError&) = default;
};
std::string to_string(const FsEncodeError& e);

template <class T>
using FsDecoded = Result<T, FsDecodeError>;
template <class T>
using FsEncoded = Result<T, FsEncodeError>;
using FsBytes = FsEncoded<std::vector<uint8_t>>;
using FsPathCheck = Result<void, FsPathError>;

// ---------------------------------------------------------------------------------------
// Records

struct FsRootsRequest {  // H
  std::string session_id;
  uint32_t req_id = 0;
  friend bool operator==(const FsRootsRequest&, const FsRootsRequest&) = default;
};
struct FsRootsReply {  // I
  std::string session_id;
  uint32_t req_id = 0;
  std::vector<FsRoot> roots;
  friend bool operator==(const FsRootsReply&, const FsRootsReply&) = default;
};
struct FsListRequest {  // J
  std::string session_id;
  uint32_t req_id = 0;
  std::string root_id;
  std::string rel_path;  // empty: the root itself
  std::string cursor;    // empty for the first page
  friend bool operator==(const FsListRequest&, const FsListRequest&) = default;
};
struct FsListReply {  // K
  std::string session_id;
  uint32_t req_id = 0;
  std::string root_id;
  std::string rel_path;
  std::vector<FsEntry> entries;
  std::string next_cursor;  // empty unless truncated; then the page's last name
  bool truncated = false;
  friend bool operator==(const FsListReply&, const FsListReply&) = default;
};
struct FsReadRequest {  // L
  std::string session_id;
  uint32_t req_id = 0;
  std::string root_id;
  std::string rel_path;  // never empty
  uint32_t xfer_id = 0;
  friend bool operator==(const FsReadRequest&, const FsReadRequest&) = default;
};
struct FsErrorReply {  // M
  std::string session_id;
  uint32_t req_id = 0;
  FsErrorCode code = FsErrorCode::IoError;
  std::string detail;
  friend bool operator==(const FsErrorReply&, const FsErrorReply&) = default;
};
struct FsCreateRequest {  // N
  std::string session_id;
  uint32_t req_id = 0;
  std::string root_id;
  std::string rel_path;  // never empty; its last component names the new entry
  FsCreateKind kind = FsCreateKind::Dir;
  friend bool operator==(const FsCreateRequest&, const FsCreateRequest&) = default;
};
struct FsCreateReply {  // O
  std::string session_id;
  uint32_t req_id = 0;
  std::string created_name;
  friend bool operator==(const FsCreateReply&, const FsCreateReply&) = default;
};
struct FsDeleteRequest {  // ]
  std::string session_id;
  uint32_t req_id = 0;
  std::string root_id;
  std::string rel_path;  // never empty
  friend bool operator==(const FsDeleteRequest&, const FsDeleteRequest&) = default;
};
struct FsDeleteReply {  // ^
  std::string session_id;
  uint32_t req_id = 0;
  FsDeleteOutcome outcome = FsDeleteOutcome::Deleted;
  friend bool operator==(const FsDeleteReply&, const FsDeleteReply&) = default;
};

// The ten decoded records, in opcode-table order.
using FsMessage = std::variant<FsRootsRequest, FsRootsReply, FsListRequest, FsListReply, FsReadRequest,
                               FsErrorReply, FsCreateRequest, FsCreateReply, FsDeleteRequest, FsDeleteReply>;

// ---------------------------------------------------------------------------------------
// Validators. Each refuses bytes that are not UTF-8 before anything else (NotUtf8), so an
// overlong form of "/" or "." can never pass as another character. The decoders and
// encoders refuse such a text earlier, as a bad field.

FsPathCheck validate_fs_root_id(std::string_view id);
FsPathCheck validate_fs_rel_path(std::string_view path);
FsPathCheck validate_fs_entry_name(std::string_view name);

// ---------------------------------------------------------------------------------------
// Decoders

FsDecoded<FsRootsRequest> decode_fs_roots_request(std::span<const uint8_t> payload);
FsDecoded<FsRootsReply> decode_fs_roots_reply(std::span<const uint8_t> payload);
FsDecoded<FsListRequest> decode_fs_list_request(std::span<const uint8_t> payload);
FsDecoded<FsListReply> decode_fs_list_reply(std::span<const uint8_t> payload);
FsDecoded<FsReadRequest> decode_fs_read_request(std::span<const uint8_t> payload);
FsDecoded<FsErrorReply> decode_fs_error(std::span<const uint8_t> payload);
FsDecoded<FsCreateRequest> decode_fs_create_request(std::span<const uint8_t> payload);
FsDecoded<FsCreateReply> decode_fs_create_reply(std::span<const uint8_t> payload);
FsDecoded<FsDeleteRequest> decode_fs_delete_request(std::span<const uint8_t> payload);
FsDecoded<FsDeleteReply> decode_fs_delete_reply(std::span<const uint8_t> payload);

// ---------------------------------------------------------------------------------------
// Encoders. Checks run in the order given; the first refusal is returned.

// More than 64 roots (BadField "roots"); then the first root `encode_fs_root_entry` refuses.
FsBytes encode_fs_roots_reply(const FsRootsReply& reply);
// A bad root id; a bad rel_path; a cursor over 512 bytes (BadField "cursor").
FsBytes encode_fs_list_request(const FsListRequest& request);
// A bad root id; a bad rel_path; next_cursor over 512 bytes; more than 4096 entries; the
// first entry `encode_fs_list_entry` refuses; a payload over 56,000 bytes ("list body").
FsBytes encode_fs_list_body(const FsListReply& reply);
// A detail over 512 bytes (BadField "detail").
FsBytes encode_fs_error(const FsErrorReply& reply);
// A bad root id; a bad rel_path; an empty rel_path (BadPath Empty).
FsBytes encode_fs_create_request(const FsCreateRequest& request);
// A created_name that `validate_fs_entry_name` refuses.
FsBytes encode_fs_create_reply(const FsCreateReply& reply);
// As the create request.
FsBytes encode_fs_delete_request(const FsDeleteRequest& request);
// Never refused (but for a session_id that is not UTF-8, see below).
FsBytes encode_fs_delete_reply(const FsDeleteReply& reply);
// Every encoder also refuses a text that is not UTF-8 (or too long to be written at all),
// session_id included, as BadField with the element's field name: the decoders refuse it.

// ---------------------------------------------------------------------------------------
// The list page builder.

struct FsListPage {
  FsListReply reply;
  size_t consumed = 0;  // input entries used, skipped (unencodable) ones included
};

// Fills one list reply page from `entries`, in order, so that the page encodes to at most
// 56,000 bytes whatever cursor it ends with and holds at most 4096 entries. An entry that
// `encode_fs_list_entry` refuses is skipped but counts as consumed. When the budget cuts
// the page, truncated is set and next_cursor is the name of the page's last entry (empty
// when the page holds none); reaching 4096 entries ends the page without either. Never
// fails; callers encode the page with `encode_fs_list_body`.
FsListPage build_fs_list_reply(std::string_view session_id, uint32_t req_id, std::string_view root_id,
                               std::string_view rel_path, std::span<const FsEntry> entries);

// The file pipe's name for the same builder.
inline FsListPage encode_fs_list_reply(std::string_view session_id, uint32_t req_id, std::string_view root_id,
                                       std::string_view rel_path, std::span<const FsEntry> entries) {
  return build_fs_list_reply(session_id, req_id, root_id, rel_path, entries);
}

// ---------------------------------------------------------------------------------------
// Helpers shared by the codecs.

// The elements of the payload's top-level array (one value read with the nesting budget,
// later bytes ignored), or Malformed.
FsDecoded<msgpack::Array> parse_fs_array(std::span<const uint8_t> payload);
// The bytes of one array holding `values`.
std::vector<uint8_t> encode_fs_array(const msgpack::Array& values);
// A text element of at most `limit` bytes: BadField(field) when it is not a UTF-8 str,
// TooLong(field) when longer.
FsDecoded<std::string> read_fs_text_field(const msgpack::Value& element, std::string_view field, size_t limit);
// Element 0 as text, BadField "session_id" otherwise.
FsDecoded<std::string> read_fs_session_id(const msgpack::Value& element);
// Whether a roots reply can carry the root: an id refused by `validate_fs_root_id`
// (BadPath), a display over 512 bytes (BadField "root display"), either not UTF-8
// (BadField) are refused. A reply carries at most kFsMaxRoots of them.
FsEncoded<void> check_fs_root_entry(const FsRoot& root);
// [id, display, kind, writable]: what `check_fs_root_entry` refuses.
FsEncoded<msgpack::Value> encode_fs_root_entry(const FsRoot& root);
// [name, kind, size, mtime_ms, flags]: a name refused by `validate_fs_entry_name` (BadPath),
// a size above 2^45 (BadField "entry size").
FsEncoded<msgpack::Value> encode_fs_list_entry(const FsEntry& entry);

}  // namespace kv::proto
