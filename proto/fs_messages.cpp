// GCC 12 at -O1 with the sanitizers reports a false "may be used uninitialized" inside
// std::variant's move constructor when it emits msgpack::Value's factories out of line.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "proto/fs_messages.hpp"

#include <limits>

#include "platform/base/error.hpp"
#include "platform/base/utf.hpp"
#include "proto/fs_blob_common.hpp"
#include "proto/fs_codec_steps.hpp"
#include "proto/values.hpp"

namespace kv::proto {

using msgpack::Array;
using msgpack::Value;

namespace {

// Covers U+0001 to U+001F, then DEL and the range up to U+009F. Zero is left out because the
// callers report it separately as Nul.
bool is_control(char32_t c) { return (c >= 0x01 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F); }

// Calls `judge` on every character of `text` (UTF-8, checked by the caller) in order and
// returns its first verdict; NotUtf8 should a byte that is not UTF-8 be met all the same.
template <class Judge>
std::optional<FsPathError> first_bad_char(std::string_view text, Judge judge) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t n = utf8_decode(text, i, &cp);
    // Besides reporting the bad byte, this return keeps the loop finite, since an advance of 0
    // would examine the same position again.
    if (n == 0) return FsPathError::NotUtf8;
    if (auto verdict = judge(cp)) return verdict;
    // Advances by encoded bytes, not characters: a two-byte character moves the index by 2.
    i += n;
  }
  return std::nullopt;
}

// A root id is a single token, so the slash is refused here along with the characters that paths
// refuse too.
std::optional<FsPathError> root_id_char(char32_t c) {
  if (c == 0) return FsPathError::Nul;
  if (c == U'/') return FsPathError::Slash;
  if (c == U':') return FsPathError::Colon;
  if (c == U'\\') return FsPathError::Backslash;
  if (is_control(c)) return FsPathError::Control;
  return std::nullopt;
}

// The slash is missing from these tests because it separates components; validate_fs_rel_path
// judges its placement.
std::optional<FsPathError> rel_path_char(char32_t c) {
  if (c == 0) return FsPathError::Nul;
  if (is_control(c)) return FsPathError::Control;
  if (c == U':') return FsPathError::Colon;
  if (c == U'\\') return FsPathError::Backslash;
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Names

std::string_view fs_path_error_name(FsPathError e) {
  // There is no default case, so a value outside the enumeration, which a cast can produce, falls
  // through to the text after the switch.
  switch (e) {
    case FsPathError::Slash: return "Slash";
    case FsPathError::DotDot: return "DotDot";
    case FsPathError::Dot: return "Dot";
    case FsPathError::Empty: return "Empty";
    case FsPathError::Nul: return "Nul";
    case FsPathError::Backslash: return "Backslash";
    case FsPathError::Colon: return "Colon";
    case FsPathError::Tilde: return "Tilde";
    case FsPathError::Control: return "Control";
    case FsPathError::PathTooLong: return "PathTooLong";
    case FsPathError::NameTooLong: return "NameTooLong";
    case FsPathError::NotUtf8: return "NotUtf8";
  }
  return "Unknown";
}

std::string_view fs_error_code_name(FsErrorCode code) {
  switch (code) {
    case FsErrorCode::NotFound: return "NotFound";
    case FsErrorCode::PermissionDenied: return "PermissionDenied";
    case FsErrorCode::NotADirectory: return "NotADirectory";
    case FsErrorCode::OutsideRoot: return "OutsideRoot";
    case FsErrorCode::IoError: return "IoError";
    case FsErrorCode::TooLarge: return "TooLarge";
    case FsErrorCode::NoInteractiveUser: return "NoInteractiveUser";
    case FsErrorCode::DisabledBySetting: return "DisabledBySetting";
    case FsErrorCode::ViewOnlySession: return "ViewOnlySession";
    case FsErrorCode::Unsupported: return "Unsupported";
    case FsErrorCode::Busy: return "Busy";
  }
  return "Unknown";
}

std::string_view fs_root_kind_name(FsRootKind kind) {
  switch (kind) {
    case FsRootKind::Home: return "Home";
    case FsRootKind::Volume: return "Volume";
    case FsRootKind::WellKnown: return "WellKnown";
    case FsRootKind::Removable: return "Removable";
  }
  return "Unknown";
}

// Gives lower-case words with underscores, unlike the enumerator spellings returned by the
// functions above.
std::string_view fs_create_kind_text(FsCreateKind kind) {
  switch (kind) {
    case FsCreateKind::Dir: return "dir";
    case FsCreateKind::EmptyFile: return "empty_file";
  }
  return "unknown";
}

std::string_view fs_delete_outcome_text(FsDeleteOutcome outcome) {
  switch (outcome) {
    case FsDeleteOutcome::Deleted: return "deleted";
    case FsDeleteOutcome::RefusedNotServed: return "refused_not_served";
    case FsDeleteOutcome::RefusedNotEmpty: return "refused_not_empty";
    case FsDeleteOutcome::RefusedSettingOff: return "refused_setting_off";
    case FsDeleteOutcome::RefusedTrashUnavailable: return "refused_trash_unavailable";
  }
  return "unknown";
}

// The kind decides which members are printed. For example, an array of 3 elements where 5 were
// needed prints "ShortArray { expected: 5, actual: 3 }".
std::string to_string(const FsDecodeError& e) {
  switch (e.kind) {
    case FsDecodeErrorKind::Malformed: return "Malformed";
    case FsDecodeErrorKind::ShortArray:
      return "ShortArray { expected: " + std::to_string(e.expected) + ", actual: " + std::to_string(e.actual) + " }";
    case FsDecodeErrorKind::BadField: return "BadField(" + debug_quote(e.field) + ")";
    case FsDecodeErrorKind::BadPath: return "BadPath(" + std::string(fs_path_error_name(e.path)) + ")";
    case FsDecodeErrorKind::BadEnum:
      return "BadEnum(" + debug_quote(e.field) + ", " + std::to_string(e.enum_value) + ")";
    case FsDecodeErrorKind::BadCode: return "BadCode(" + std::to_string(e.code) + ")";
    case FsDecodeErrorKind::TooLong: return "TooLong(" + debug_quote(e.field) + ")";
  }
  return "Unknown";
}

std::string to_string(const FsEncodeError& e) {
  // Anything that is not BadPath prints as BadField, so a new error kind would need its own branch
  // here.
  if (e.kind == FsEncodeErrorKind::BadPath) return "BadPath(" + std::string(fs_path_error_name(e.path)) + ")";
  return "BadField(" + debug_quote(e.field) + ")";
}

// ---------------------------------------------------------------------------------------
// Validators

FsPathCheck validate_fs_root_id(std::string_view id) {
  // Tested first because first_bad_char expects valid UTF-8. The length limit further down counts
  // bytes, not characters.
  if (!utf8_valid(id)) return FsPathError::NotUtf8;
  if (id.empty()) return FsPathError::Empty;
  if (id.size() > kFsRootIdMaxBytes) return FsPathError::NameTooLong;
  if (auto bad = first_bad_char(id, root_id_char)) return *bad;
  return {};
}

// Judges the whole path first (encoding, length, characters), then one component after another,
// and returns the first verdict met. For "a/../b" the first component passes and the second gives
// DotDot.
FsPathCheck validate_fs_rel_path(std::string_view path) {
  if (!utf8_valid(path)) return FsPathError::NotUtf8;
  if (path.size() > kFsRelPathMaxBytes) return FsPathError::PathTooLong;
  if (auto bad = first_bad_char(path, rel_path_char)) return *bad;
  // An empty path is valid here; callers that need a path test for it themselves. This return must
  // also come before front(), which is undefined on an empty view.
  if (path.empty()) return {};
  // Without this test a leading slash would be reported as an empty first component instead.
  if (path.front() == '/') return FsPathError::Slash;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    // For "docs/a.txt" the slash is found at 4, giving "docs"; the next search starts at 5, finds
    // none, and the rest, "a.txt", is the last component.
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Catches "a//b" and also "a/": there start equals the path's length, for which substr still
    // returns an empty view.
    if (part.empty()) return FsPathError::Empty;
    // Whole components are compared, so a name that merely begins with a dot, such as ".config",
    // passes.
    if (part == ".") return FsPathError::Dot;
    if (part == "~") return FsPathError::Tilde;
    if (part == "..") return FsPathError::DotDot;
    // This limit applies to one component in bytes, in addition to the limit on the whole path.
    if (part.size() > kFsNameMaxBytes) return FsPathError::NameTooLong;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

FsPathCheck validate_fs_entry_name(std::string_view name) {
  if (!utf8_valid(name)) return FsPathError::NotUtf8;
  // Needed here because validate_fs_rel_path, which does the remaining work, accepts an empty
  // string.
  if (name.empty()) return FsPathError::Empty;
  if (name.find('/') != std::string_view::npos) return FsPathError::Empty;
  return validate_fs_rel_path(name);
}

// ---------------------------------------------------------------------------------------
// Shared steps

namespace fs_steps {

// Callers index the returned array directly, so the count they pass must cover the highest index
// they read unconditionally. Extra elements are let through, which lets a longer array still
// decode.
FsDecoded<Array> parse_with_count(std::span<const uint8_t> payload, size_t count) {
  KV_TRY_ASSIGN(Array a, parse_fs_array(payload));
  if (a.size() < count) return FsDecodeError::short_array(count, a.size());
  return a;
}

// Needs an array of at least two elements. The outputs are filled one at a time, so a bad req_id
// can leave session_id already set; callers drop the message on failure.
FsDecoded<void> read_header(const Array& a, std::string& session_id, uint32_t& req_id) {
  KV_TRY_ASSIGN(session_id, read_fs_session_id(a[0]));
  KV_TRY_ASSIGN(req_id, read_req_id(a[1]));
  return {};
}

// Needs at least four elements. The root id is judged first, so its error hides one in the path.
FsDecoded<void> read_root_and_path(const Array& a, std::string& root_id, std::string& rel_path,
                                   bool need_non_empty) {
  KV_TRY_ASSIGN(root_id, read_root_id(a[2], "root_id"));
  KV_TRY_ASSIGN(rel_path, read_rel_path(a[3], need_non_empty));
  return {};
}

FsDecoded<std::string> read_entry_name(const Value& v, std::string_view field) {
  // The size limit is applied while reading the text, so an over-long name is reported as TooLong
  // with its field and not as a path error.
  KV_TRY_ASSIGN(std::string name, read_fs_text_field(v, field, kFsNameMaxBytes));
  if (auto r = validate_fs_entry_name(name); !r.ok()) return FsDecodeError::bad_path(r.error());
  return name;
}

// Repeats the steps of validate_fs_root_id instead of calling it, because an over-long id must be
// reported here as TooLong with the field's name, where the validator would say NameTooLong. The
// field is a parameter since requests and root lists name it differently.
FsDecoded<std::string> read_root_id(const Value& v, std::string_view field) {
  const auto text = v.as_text();
  if (!text) return FsDecodeError::bad_field(field);
  if (text->empty()) return FsDecodeError::bad_path(FsPathError::Empty);
  if (text->size() > kFsRootIdMaxBytes) return FsDecodeError::too_long(field);
  if (auto bad = first_bad_char(*text, root_id_char)) return FsDecodeError::bad_path(*bad);
  return std::string(*text);
}

FsDecoded<std::string> read_rel_path(const Value& v, bool need_non_empty) {
  KV_TRY_ASSIGN(std::string path, read_fs_text_field(v, "rel_path", kFsRelPathMaxBytes));
  if (auto r = validate_fs_rel_path(path); !r.ok()) return FsDecodeError::bad_path(r.error());
  // Comes after the validator, which accepts an empty path. Listing passes false here; reading,
  // creating and deleting pass true.
  if (need_non_empty && path.empty()) return FsDecodeError::bad_path(FsPathError::Empty);
  return path;
}

FsDecoded<uint32_t> read_req_id(const Value& v) {
  // A value of 4294967296 fails as BadField instead of being cut to 0 by the cast below.
  const auto u = unsigned_at_most(v, std::numeric_limits<uint32_t>::max());
  if (!u) return FsDecodeError::bad_field("req_id");
  return static_cast<uint32_t>(*u);
}

FsEncoded<void> check_text(std::string_view text, std::string_view field) {
  // A MessagePack str carries its length in at most 32 bits, so a longer text could not be
  // written. The tests made here are what allow encode_fs_array to return plain bytes with no
  // error.
  if (text.size() > std::numeric_limits<uint32_t>::max() || !msgpack::is_valid_utf8(text))
    return FsEncodeError::bad_field(field);
  return {};
}

FsEncoded<void> check_root_id(std::string_view id) {
  // Running this before the validator means that invalid UTF-8 comes out as BadField, so the
  // validator's own NotUtf8 verdict is not the one reported.
  KV_TRY(check_text(id, "root_id"));
  if (auto r = validate_fs_root_id(id); !r.ok()) return FsEncodeError::bad_path(r.error());
  return {};
}

FsEncoded<void> check_rel_path(std::string_view path, bool need_non_empty) {
  // The order gives three distinct answers: BadField for text that cannot be sent, BadPath with
  // the broken rule, and BadPath Empty when a path is required.
  KV_TRY(check_text(path, "rel_path"));
  if (auto r = validate_fs_rel_path(path); !r.ok()) return FsEncodeError::bad_path(r.error());
  if (need_non_empty && path.empty()) return FsEncodeError::bad_path(FsPathError::Empty);
  return {};
}

}  // namespace fs_steps

using namespace fs_steps;

FsDecoded<Array> parse_fs_array(std::span<const uint8_t> payload) {
  // The reason for a failed parse is not kept: whatever makes decode_array_payload return nothing
  // becomes Malformed.
  auto items = decode_array_payload(payload);
  if (!items) return FsDecodeError::malformed();
  return std::move(*items);
}

// Every text was checked to fit before it got here.
std::vector<uint8_t> encode_fs_array(const Array& values) { return fs_blob::array_bytes(values); }

// The type is judged before the length. The limit is inclusive and counts bytes, so a text of
// exactly that size passes.
FsDecoded<std::string> read_fs_text_field(const Value& element, std::string_view field, size_t limit) {
  const auto text = element.as_text();
  if (!text) return FsDecodeError::bad_field(field);
  if (text->size() > limit) return FsDecodeError::too_long(field);
  return std::string(*text);
}

// Unlike the other text fields, the session id has no length limit of its own, and an empty one is
// accepted.
FsDecoded<std::string> read_fs_session_id(const Value& element) {
  const auto text = element.as_text();
  if (!text) return FsDecodeError::bad_field("session_id");
  return std::string(*text);
}

FsEncoded<void> check_fs_root_entry(const FsRoot& root) {
  // Spelled out instead of using check_root_id so that the error names the field "root id", the
  // name read_roots also uses for list entries.
  KV_TRY(check_text(root.id, "root id"));
  if (auto r = validate_fs_root_id(root.id); !r.ok()) return FsEncodeError::bad_path(r.error());
  // Too long a display text is BadField on this side, while read_roots reports TooLong for the
  // same fault.
  if (root.display.size() > kFsTextMaxBytes) return FsEncodeError::bad_field("root display");
  KV_TRY(check_text(root.display, "root display"));
  return {};
}

FsEncoded<Value> encode_fs_root_entry(const FsRoot& root) {
  KV_TRY(check_fs_root_entry(root));
  // The element order must match the indexes in read_roots: id, display, kind, writable.
  return Value::array({Value::str(root.id), Value::str(root.display), Value::uint(static_cast<uint8_t>(root.kind)),
                       Value::boolean(root.writable)});
}

FsEncoded<Value> encode_fs_list_entry(const FsEntry& entry) {
  KV_TRY(check_text(entry.name, "entry name"));
  if (auto r = validate_fs_entry_name(entry.name); !r.ok()) return FsEncodeError::bad_path(r.error());
  // The same limit is enforced by read_entries, so an entry that passes here is not refused there
  // for its size.
  if (entry.size > kFsMaxEntrySize) return FsEncodeError::bad_field("entry size");
  // The modification time is written as a signed integer, so a negative one survives; read_entries
  // reads it back with as_i64.
  return Value::array({Value::str(entry.name), Value::uint(static_cast<uint8_t>(entry.kind)), Value::uint(entry.size),
                       Value::sint(entry.mtime_ms), Value::uint(entry.flags)});
}

// ---------------------------------------------------------------------------------------
// Decoders

namespace {

// One bad root fails the whole list. Within a root the checks do not follow element order: id,
// type of the kind, display, range of the kind, then writable, and the first failure is the one
// reported.
FsDecoded<std::vector<FsRoot>> read_roots(const Value& v) {
  const Array* list = v.as_array();
  if (!list) return FsDecodeError::bad_field("roots");
  // Tested before the reserve below, so an oversized list is refused without allocating room for
  // it.
  if (list->size() > kFsMaxRoots) return FsDecodeError::too_long("roots");
  std::vector<FsRoot> roots;
  roots.reserve(list->size());
  for (const Value& item : *list) {
    const Array* r = item.as_array();
    if (!r) return FsDecodeError::bad_field("root");
    if (r->size() < 4) return FsDecodeError::short_array(4, r->size());
    FsRoot root;
    KV_TRY_ASSIGN(root.id, read_root_id((*r)[0], "root id"));
    const auto kind = unsigned_at_most((*r)[2], 0xFF);
    if (!kind) return FsDecodeError::bad_field("root kind");
    KV_TRY_ASSIGN(root.display, read_fs_text_field((*r)[1], "root display", kFsTextMaxBytes));
    // The earlier 0xFF limit makes the cast to uint8_t exact: a kind of 5 is reported as BadEnum
    // with 5, while 256 never gets this far.
    if (*kind < 1 || *kind > 4) return FsDecodeError::bad_enum("root kind", static_cast<uint8_t>(*kind));
    root.kind = static_cast<FsRootKind>(*kind);
    const auto writable = (*r)[3].as_bool();
    if (!writable) return FsDecodeError::bad_field("root writable");
    root.writable = *writable;
    roots.push_back(std::move(root));
  }
  return roots;
}

// Works like read_roots, with five elements per entry. The type and limit of the size are checked
// between the type and the range of the kind, so an oversized entry with an unknown kind reports
// the size.
FsDecoded<std::vector<FsEntry>> read_entries(const Value& v) {
  const Array* list = v.as_array();
  if (!list) return FsDecodeError::bad_field("entries");
  if (list->size() > kFsMaxListEntries) return FsDecodeError::too_long("entries");
  std::vector<FsEntry> entries;
  entries.reserve(list->size());
  for (const Value& item : *list) {
    const Array* e = item.as_array();
    if (!e) return FsDecodeError::bad_field("entry");
    if (e->size() < 5) return FsDecodeError::short_array(5, e->size());
    FsEntry entry;
    KV_TRY_ASSIGN(entry.name, read_entry_name((*e)[0], "entry name"));
    const auto kind = unsigned_at_most((*e)[1], 0xFF);
    if (!kind) return FsDecodeError::bad_field("entry kind");
    const auto size = (*e)[2].as_u64();
    if (!size) return FsDecodeError::bad_field("entry size");
    // A well-formed integer above the limit is TooLong; BadField is kept for elements that are not
    // unsigned integers.
    if (*size > kFsMaxEntrySize) return FsDecodeError::too_long("entry size");
    entry.size = *size;
    if (*kind < 1 || *kind > 4) return FsDecodeError::bad_enum("entry kind", static_cast<uint8_t>(*kind));
    entry.kind = static_cast<FsEntryKind>(*kind);
    const auto mtime = (*e)[3].as_i64();
    if (!mtime) return FsDecodeError::bad_field("entry mtime_ms");
    entry.mtime_ms = *mtime;
    // Flags must fit 16 bits: 65535 passes and 65536 is refused, not masked.
    const auto flags = unsigned_at_most((*e)[4], 0xFFFF);
    if (!flags) return FsDecodeError::bad_field("entry flags");
    entry.flags = static_cast<uint16_t>(*flags);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

FsDecoded<FsRootsRequest> decode_fs_roots_request(std::span<const uint8_t> payload) {
  KV_TRY_ASSIGN(const Array a, parse_with_count(payload, 2));
  FsRootsRequest m;
  KV_TRY(read_header(a, m.session_id, m.req_id));
  return m;
}

FsDecoded<FsRootsReply> decode_fs_roots_reply(std::span<const uint8_t> payload) {
  KV_TRY_ASSIGN(const Array a, parse_with_count(payload, 3));
  FsRootsReply m;
  // The list is decoded before the header, so a bad root is reported even when the session id is
  // wrong as well.
  KV_TRY_ASSIGN(m.roots, read_roots(a[2]));
  KV_TRY(read_header(a, m.session_id, m.req_id));
  return m;
}

FsDecoded<FsListRequest> decode_fs_list_request(std::span<const uint8_t> payload) {
  KV_TRY_ASSIGN(const Array a, parse_with_count(payload, 5));
  FsListRequest m;
  // An empty rel_path is allowed when listing, unlike when reading, creating or deleting.
  KV_TRY(read_root_and_path(a, m.root_id, m.rel_path, false));
  KV_TRY(read_header(a, m.session_id, m.req_id));
  KV_TRY_ASSIGN(m.cursor, read_fs_text_field(a[4], "cursor", kFsTextMaxBytes));
  return m;
}

FsDecoded<FsListReply> decode_fs_list_reply(std::span<const uint8_t> payload) {
  // The size rule comes before any parsing.
  if (payload.size() > kFsListBodyMaxBytes) return FsDecodeError::too_long("list body");
  KV_TRY_ASSIGN(const Array a, parse_with_count(payload, 7));
  FsListReply m;
  KV_TRY(read_root_and_path(a, m.root_id, m.rel_path, false));
  // Entries come before the header, and the cursor and the truncated flag after it; with several
  // faults, the first in that order is returned.
  KV_TRY_ASSIGN(m.entries, read_entries(a[4]));
  KV_TRY(read_header(a, m.session_id, m.req_id));
  KV_TRY_ASSIGN(m.next_cursor, read_fs_text_field(a[5], "next_cursor", kFsTextMaxBytes));
  const auto truncated = a[6].as_bool();
  if (!truncated) return FsDecodeError::bad_field("truncated");
  m.truncated = *truncated;
  return m;
}

FsDecoded<FsReadRequest> decode_fs_read_request(std::span<const uint8_t> payload) {
  KV_TRY_ASSIGN(const Array a, parse_with_count(payload, 5));
  FsReadRequest m;
  KV_TRY(read_root_and_path(a, m.root_id, m.rel_path, true));
  KV_TRY(read_header(a, m.session_id, m.req_id));
  // The transfer id is examined after the header, type and range together, so an unusable one is
  // BadField whatever its value.
  const auto xfer = unsigned_at_most(a[4], std::numeric_limits<uint32_t>::max());
  if (!xfer) return FsDecodeError::bad_field("xfer_id");
  m.xfer_id = static_cast<uint32_t>(*xfer);
  return m;
}

FsDecoded<FsErrorReply> decode_fs_error(std::span<const uint8_t> payload) {
  KV_TRY_ASSIGN(const Array a, parse_with_count(payload, 3));
  FsErrorReply m;
  // The code's type comes first, its range only after the header.
  const auto code = unsigned_at_most(a[2], 0xFFFF);
  if (!code) return FsDecodeError::bad_field("code");
  KV_TRY(read_header(a, m.session_id, m.req_id));
  // Codes from 12 up to 65535 give BadCode with the number, which lets the caller see a code it
  // does not know. Larger ones have already failed as BadField.
  if (*code < 1 || *code > 11) return FsDecodeError::bad_code(static_cast<uint16_t>(*code));
  m.code = static_cast<FsErrorCode>(*code);
  // The detail text is optional: a three-element array decodes without it, but a fourth element
  // that is present must be text within the limit.
  if (a.size() >= 4) {
    KV_TRY_ASSIGN(m.detail, read_fs_text_field(a[3], "detail", kFsTextMaxBytes));
  }
  return m;
}

// ---------------------------------------------------------------------------------------
// Encoders

FsBytes encode_fs_roots_reply(const FsRootsReply& reply) {
  // The count is checked before anything is encoded, against the same limit that read_roots
  // applies. One root that fails its checks then abandons the whole reply.
  if (reply.roots.size() > kFsMaxRoots) return FsEncodeError::bad_field("roots");
  Array roots;
  roots.reserve(reply.roots.size());
  for (const FsRoot& root : reply.roots) {
    KV_TRY_ASSIGN(Value v, encode_fs_root_entry(root));
    roots.push_back(std::move(v));
  }
  KV_TRY(check_text(reply.session_id, "session_id"));
  return encode_fs_array({Value::str(reply.session_id), Value::uint(reply.req_id), Value::array(std::move(roots))});
}

// Checks root, path, cursor and session id before building the array. The cursor's size is tested
// apart from check_text, whose only size limit is that of the wire format.
FsBytes encode_fs_list_request(const FsListRequest& request) {
  KV_TRY(check_root_id(request.root_id));
  KV_TRY(check_rel_path(request.rel_path, false));
  if (request.cursor.size() > kFsTextMaxBytes) return FsEncodeError::bad_field("cursor");
  KV_TRY(check_text(request.cursor, "cursor"));
  KV_TRY(check_text(request.session_id, "session_id"));
  return encode_fs_array({Value::str(request.session_id), Value::uint(request.req_id), Value::str(request.root_id),
                          Value::str(request.rel_path), Value::str(request.cursor)});
}

// Checks the texts and the entry count first, then encodes the entries, and returns at the first
// failure without producing bytes.
FsBytes encode_fs_list_body(const FsListReply& reply) {
  KV_TRY(check_root_id(reply.root_id));
  KV_TRY(check_rel_path(reply.rel_path, false));
  if (reply.next_cursor.size() > kFsTextMaxBytes) return FsEncodeError::bad_field("next_cursor");
  KV_TRY(check_text(reply.next_cursor, "next_cursor"));
  if (reply.entries.size() > kFsMaxListEntries) return FsEncodeError::bad_field("entries");
  Array entries;
  entries.reserve(reply.entries.size());
  for (const FsEntry& entry : reply.entries) {
    KV_TRY_ASSIGN(Value v, encode_fs_list_entry(entry));
    entries.push_back(std::move(v));
  }
  KV_TRY(check_text(reply.session_id, "session_id"));
  auto bytes = encode_fs_array({Value::str(reply.session_id), Value::uint(reply.req_id), Value::str(reply.root_id),
                                Value::str(reply.rel_path), Value::array(std::move(entries)),
                                Value::str(reply.next_cursor), Value::boolean(reply.truncated)});
  // The total is known only once the array has been written, so the limit is tested on the
  // finished bytes. It is the limit that decode_fs_list_reply applies before parsing.
  if (bytes.size() > kFsListBodyMaxBytes) return FsEncodeError::bad_field("list body");
  return bytes;
}

// Writes four elements even when the detail is empty, although the decoder would also accept
// three.
FsBytes encode_fs_error(const FsErrorReply& reply) {
  if (reply.detail.size() > kFsTextMaxBytes) return FsEncodeError::bad_field("detail");
  KV_TRY(check_text(reply.detail, "detail"));
  KV_TRY(check_text(reply.session_id, "session_id"));
  return encode_fs_array({Value::str(reply.session_id), Value::uint(reply.req_id),
                          Value::uint(static_cast<uint8_t>(reply.code)), Value::str(reply.detail)});
}

// ---------------------------------------------------------------------------------------
// The page builder

FsListPage build_fs_list_reply(std::string_view session_id, uint32_t req_id, std::string_view root_id,
                               std::string_view rel_path, std::span<const FsEntry> entries) {
  // Fills a page in input order, encoding each candidate entry to learn its exact size. The
  // consumed count refers to the input, not to the reply: with 10 entries that fit the page, one
  // of them not encodable, the reply holds 9 and consumed is 10.
  FsListPage page;
  page.reply.session_id = std::string(session_id);
  page.reply.req_id = req_id;
  page.reply.root_id = std::string(root_id);
  page.reply.rel_path = std::string(rel_path);

  // The budget base: this header with no entries, the longest cursor an entry name can
  // give, and truncated set, so the final encode fits whatever the page ends with.
  size_t running = 0;
  {
    std::vector<uint8_t> trial;
    msgpack::Writer w(trial);
    w.array_header(7);
    w.str(session_id);
    w.uint(req_id);
    w.str(root_id);
    w.str(rel_path);
    w.array_header(0);
    // The cursor is the name of the last entry placed, and encode_fs_list_entry has held that name
    // to this length. Reserving the maximum now means the running total need not change as the
    // last entry does.
    w.str(std::string(kFsNameMaxBytes, ' '));
    w.boolean(true);
    running = trial.size();
  }

  bool cut = false;
  for (const FsEntry& entry : entries) {
    if (page.reply.entries.size() >= kFsMaxListEntries) break;
    auto encoded = encode_fs_list_entry(entry);
    // An entry that cannot be encoded is left out instead of failing the page, since one unusable
    // name should not hide its neighbours.
    if (!encoded.ok()) {
      ++page.consumed;  // skipped, but used up
      continue;
    }
    std::vector<uint8_t> bytes;
    msgpack::Writer w(bytes);
    w.value(*encoded);
    // The entries array's header grows from 1 to 3 bytes when it gains its 16th element.
    const size_t header_growth = page.reply.entries.size() == 15 ? 2 : 0;
    // The entry that would overflow is neither added nor counted, so it is the first one at input
    // position consumed.
    if (running + bytes.size() + header_growth > kFsListBodyMaxBytes) {
      cut = true;
      break;
    }
    // The total must include the header growth, or pages of 16 entries and more would be measured
    // 2 bytes short.
    running += bytes.size() + header_growth;
    page.reply.entries.push_back(entry);
    ++page.consumed;
  }
  if (cut) {
    page.reply.truncated = true;
    // The guard covers a first entry that is already too large: the reply is then empty, back()
    // would be undefined, and the cursor stays unset.
    if (!page.reply.entries.empty()) page.reply.next_cursor = page.reply.entries.back().name;
  }
  return page;
}

}  // namespace kv::proto
