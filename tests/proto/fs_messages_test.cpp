// The file-system browsing messages: the path validators, the decoders' check order and
// error kinds, the encoders' refusals, the 56,000-byte list body and the page builder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/utf.hpp"
#include "proto/fs_messages.hpp"
#include "tests/proto/fs_test_wire.hpp"
#include "tests/proto/proto_test_util.hpp"

namespace kv::proto {
namespace {

using namespace test::wire;
using test::FsDecodeCase;
using E = FsDecodeError;
using P = FsPathError;

// ---------------------------------------------------------------------------------------
// Validators

struct PathCase {
  // A std::string and not a C string, so that a row can hold a NUL byte, as std::string("a\0b", 3)
  // does.
  std::string text;
  // Empty when the text must be accepted, otherwise the exact error the validator must give.
  std::optional<FsPathError> want;
};

// Takes the validator as a function pointer, so one table can be run against several validators,
// as the UTF-8 test does with all three.
void run_path_table(const char* what, FsPathCheck (*validate)(std::string_view), const std::vector<PathCase>& cases) {
  for (const auto& c : cases) {
    // The quote stops at 40 bytes because some rows are about 2,000 bytes long; the size tells
    // apart rows that begin alike.
    SCOPED_TRACE(std::string(what) + " " + debug_quote(c.text.substr(0, 40)) + " (" + std::to_string(c.text.size()) +
                 " bytes)");
    const auto r = validate(c.text);
    if (c.want) {
      // A failed ASSERT returns from this helper, not from the test that called it: the later rows
      // of this table are skipped, but the caller goes on to its next table.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.want);
    } else {
      EXPECT_TRUE(r.ok()) << fs_path_error_name(r.error());
    }
  }
}

// A root id is a single token of at most 64 bytes, not a path. That is why ".", ".." and "~" pass
// here although the other two validators refuse them, while separators, colons and control
// characters are refused.
TEST(FsValidators, RootIds) {
  // Controls are judged by code point, not by byte. The bytes C2 85 are refused as U+0085, yet the
  // C3 A9 in "café" passes, although both hold bytes above 0x7F.
  run_path_table("root id", validate_fs_root_id,
                 {
                     {"home", {}},
                     {std::string(64, 'r'), {}},
                     {".", {}},
                     {"..", {}},
                     {"~", {}},
                     {"caf\xC3\xA9", {}},
                     {"nb\xC2\xA0sp", {}},  // U+00A0 is past the C1 controls
                     {"", P::Empty},
                     {std::string(65, 'r'), P::NameTooLong},
                     {std::string(64, 'r') + "/", P::NameTooLong},  // length before characters
                     {"a/b", P::Slash},
                     {"C:", P::Colon},
                     {"a\\b", P::Backslash},
                     {std::string("a\0b", 3), P::Nul},
                     {"tab\t", P::Control},
                     {"del\x7F", P::Control},
                     {"c1\xC2\x85", P::Control},  // U+0085
                     {"c1\xC2\x9F", P::Control},  // U+009F
                     {":/", P::Colon},            // the first offending character decides
                     {"/:", P::Slash},
                     {std::string("\x01\0", 2), P::Control},
                 });
}

// The rows fix four stages: total length, then forbidden characters, then a leading "/", then the
// components from left to right. A path with several faults reports the earliest stage, so "/"
// followed by a control character gives Control and not Slash.
TEST(FsValidators, RelativePaths) {
  std::string long_ok;  // 1024 bytes of valid components
  while (long_ok.size() < 1024) long_ok += (long_ok.empty() ? "" : "/") + std::string(200, 'p');
  // The loop adds 200 bytes, then 201 at a time with the slash, and stops at 1,205. Cutting to
  // 1,024 leaves five full components and a sixth of 19 bytes.
  long_ok.resize(1024);
  // A cut that landed just after a slash would leave an empty last component, and the row would
  // fail for a reason other than length.
  ASSERT_NE(long_ok.back(), '/');
  // Dots and tildes matter only when they make up a whole component: "..." and "~x/x~" pass,
  // "a/.." style parts and "a/~" do not. Each component also has its own limit of 255 bytes,
  // inside the 1,024 for the path.
  run_path_table("rel path", validate_fs_rel_path,
                 {
                     {"", {}},
                     {"docs", {}},
                     {"docs/2024/report.pdf", {}},
                     {"...", {}},
                     {"~x/x~", {}},
                     {".hidden/a", {}},
                     {long_ok, {}},
                     {std::string(255, 'n'), {}},
                     {"/docs", P::Slash},
                     {"a//b", P::Empty},
                     {"a/", P::Empty},
                     {"/", P::Slash},
                     {"a/../b", P::DotDot},
                     {"..", P::DotDot},
                     {"./a", P::Dot},
                     {"a/.", P::Dot},
                     {"a/~", P::Tilde},
                     {"~", P::Tilde},
                     {"C:/Windows", P::Colon},
                     {"a\\b", P::Backslash},
                     {std::string("a\0", 2), P::Nul},
                     {"a\x1F", P::Control},
                     {"a\xC2\x80", P::Control},
                     {std::string(1025, 'p'), P::PathTooLong},
                     {std::string(1024, ':') + ":", P::PathTooLong},  // length before characters
                     {std::string(256, 'n'), P::NameTooLong},
                     {"ok/" + std::string(256, 'n'), P::NameTooLong},
                     {"/\x01", P::Control},    // characters before the leading "/"
                     {"a:\\", P::Colon},       // first character decides
                     {"a\\:", P::Backslash},
                     {"a//.", P::Empty},       // components in order
                     {"a/../.", P::DotDot},
                 });
}

// A slash inside a name is reported as Empty, where root ids and paths report Slash. The decode
// tables for list entries and created names expect the same error, so changing it here changes
// what those decoders return.
TEST(FsValidators, EntryNames) {
  run_path_table("entry name", validate_fs_entry_name,
                 {
                     {"report.pdf", {}},
                     {".hidden", {}},
                     {"...", {}},
                     {std::string(255, 'n'), {}},
                     {"", P::Empty},
                     {"a/b", P::Empty},  // not Slash
                     {"/", P::Empty},
                     {".", P::Dot},
                     {"..", P::DotDot},
                     {"~", P::Tilde},
                     {std::string(256, 'n'), P::NameTooLong},
                     {"a:b", P::Colon},
                     {"a\\b", P::Backslash},
                     {"x\x7F", P::Control},
                 });
}

// Bytes that are not UTF-8 are refused before any other rule: an overlong "/" or "."
// must never pass as a plain character to a file provider that calls a validator itself.
TEST(FsValidators, UtfEightIsCheckedFirst) {
  // Literals such as "a\xC0\xAF" "b" are split because b is a hex digit and would otherwise be
  // read as part of the escape.
  const std::vector<PathCase> not_utf8 = {
      {"a\xC0\xAF" "b", P::NotUtf8},                  // overlong "/"
      {"\xC0\xAE\xC0\xAE", P::NotUtf8},               // overlong ".."
      {"\xE0\x80\xAE\xE0\x80\xAE", P::NotUtf8},       // three-byte overlong ".."
      {"a\xE0\x80\xAF" "b", P::NotUtf8},              // three-byte overlong "/"
      {"a\xC1\x9C" "b", P::NotUtf8},                  // overlong "\\"
      {"\xC0\x80", P::NotUtf8},                       // overlong U+0000
      {"\xED\xA0\x80", P::NotUtf8},                   // an encoded surrogate
      {"\xF4\x90\x80\x80", P::NotUtf8},               // above U+10FFFF
      {"\x80", P::NotUtf8},                           // a lone continuation byte
      {"caf\xC3", P::NotUtf8},                        // cut inside a character
      {"\xC3\xA9/../\xFF", P::NotUtf8},               // before the components
      {std::string("\0\xFF", 2), P::NotUtf8},          // before the characters
      {std::string(70, 'a') + "\xFF", P::NotUtf8},     // before the root id length
      {std::string(2000, 'a') + "\xFF", P::NotUtf8},   // before the path length
  };
  // The same rows go through all three validators although their other rules differ. The 71-byte
  // row is over the root id limit and the 2,001-byte row is over the path limit, yet both must
  // report the encoding.
  run_path_table("root id", validate_fs_root_id, not_utf8);
  run_path_table("rel path", validate_fs_rel_path, not_utf8);
  run_path_table("entry name", validate_fs_entry_name, not_utf8);
  EXPECT_EQ(fs_path_error_name(P::NotUtf8), "NotUtf8");
}

// ---------------------------------------------------------------------------------------
// Decoders: the first failing check in each message's order

const Bytes SID = s("sess");
// Header values shared by the decode rows below; a row puts something else in their place when the
// header is what it tests.
const Bytes REQ = u(7);

// Builds one list entry in wire order with valid defaults. A row passes arguments up to the field
// it wants to break and leaves the rest valid, so the expected error can come from that field
// alone.
Bytes entry(Bytes name = s("a.txt"), Bytes kind = u(1), Bytes size = u(10), Bytes mtime = i(1700000000000),
            Bytes flags = u(0)) {
  return arr({name, kind, size, mtime, flags});
}
// The same scheme for one root: four elements, with defaults that decode.
Bytes root(Bytes id = s("home"), Bytes display = s("Home"), Bytes kind = u(1), Bytes writable = b(true)) {
  return arr({id, display, kind, writable});
}
// The parameters are not in wire order. The entries come first because most rows vary them, and
// the body puts them back in fifth place, after rel_path.
Bytes list_reply(Bytes entries, Bytes root_id = s("home"), Bytes rel = s(""), Bytes sid = SID, Bytes cursor = s(""),
                 Bytes truncated = b(false)) {
  return arr({sid, REQ, root_id, rel, entries, cursor, truncated});
}

// Uses the smallest message to fix rules about the outer array and the header. Elements past the
// expected ones are ignored but still parsed, since nesting one level deeper in such an element
// turns a valid message into a malformed one. Bytes after the array are not looked at.
TEST(FsDecode, RootsRequestAndCommonRules) {
  // Integers are judged by value and not by width: 5 as a signed int 8 is accepted, while -1 and
  // 2^32 are out of range. The float 1.0 is refused although its value is whole. The row starting
  // with 0xDD declares 4,294,967,295 elements with none behind it, so the count has to be held
  // against the bytes that are left.
  test::run_fs_decode_table({
      {"valid", 'H', arr({SID, REQ}), {}},
      {"empty session id", 'H', arr({s(""), u(0)}), {}},
      {"extra elements and trailing bytes ignored", 'H', cat(arr({SID, REQ, s("x"), nil()}), {0xC1, 0xFF}), {}},
      {"req_id as signed int 8", 'H', arr({SID, int8(5)}), {}},
      {"req_id u32 max", 'H', arr({SID, u(0xFFFFFFFFu)}), {}},
      {"extra element nested to the budget", 'H', arr({SID, REQ, nested(1022)}), {}},
      {"extra element nested past the budget", 'H', arr({SID, REQ, nested(1023)}), E::malformed()},
      {"empty payload", 'H', {}, E::malformed()},
      {"not an array", 'H', s("sess"), E::malformed()},
      {"a map", 'H', {0x81, 0x01, 0x02}, E::malformed()},
      {"truncated", 'H', {0x92, 0xA4, 's'}, E::malformed()},
      {"declared length past the end", 'H', {0xDD, 0xFF, 0xFF, 0xFF, 0xFF}, E::malformed()},
      {"short", 'H', arr({SID}), E::short_array(2, 1)},
      {"session id as bin", 'H', arr({bin(4), REQ}), E::bad_field("session_id")},
      {"session id invalid UTF-8", 'H', arr({bad_utf8(), REQ}), E::bad_field("session_id")},
      {"session id nil", 'H', arr({nil(), REQ}), E::bad_field("session_id")},
      {"req_id 2^32", 'H', arr({SID, u(0x100000000ull)}), E::bad_field("req_id")},
      {"req_id 1.0", 'H', arr({SID, f64(1.0)}), E::bad_field("req_id")},
      {"req_id -1", 'H', arr({SID, i(-1)}), E::bad_field("req_id")},
      {"req_id text", 'H', arr({SID, s("7")}), E::bad_field("req_id")},
      {"session before req_id", 'H', arr({nil(), nil()}), E::bad_field("session_id")},
  });
  // Acceptance alone would not show that the int 8 form keeps its value, so the fields are read
  // back here.
  const auto r = decode_fs_roots_request(arr({SID, int8(5)}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->req_id, 5u);
  EXPECT_EQ(r->session_id, "sess");
}

// The list of roots is checked before the header. Inside a root, the kind's wire type comes before
// the display text, the display text before the kind's range, and the range before the writable
// flag. The rows with two faults hold this order in place.
TEST(FsDecode, RootsReply) {
  // The roots are identical and valid, so the count is the one thing wrong with 65 of them. The 64
  // that must decode share one id, which shows that repeated ids are not refused.
  std::vector<Bytes> roots65(65, root());
  std::vector<Bytes> roots64(64, root());
  // A root id of 65 bytes is reported as too_long with the field's name, not as the NameTooLong
  // that the validator gives for it. Other id faults keep the validator's error inside bad_path.
  test::run_fs_decode_table({
      {"valid", 'I', arr({SID, REQ, arr({root(), root(s("vol-c"), s("C:"), u(2), b(false))})}), {}},
      {"no roots", 'I', arr({SID, REQ, arr({})}), {}},
      {"64 roots", 'I', arr({SID, REQ, arr(roots64)}), {}},
      {"root id '.'", 'I', arr({SID, REQ, arr({root(s("."))})}), {}},
      {"short", 'I', arr({SID, REQ}), E::short_array(3, 2)},
      {"roots before the header", 'I', arr({nil(), nil(), s("x")}), E::bad_field("roots")},
      {"65 roots", 'I', arr({SID, REQ, arr(roots65)}), E::too_long("roots")},
      {"root not an array", 'I', arr({SID, REQ, arr({s("home")})}), E::bad_field("root")},
      {"root of 3", 'I', arr({SID, REQ, arr({arr({s("home"), s("Home"), u(1)})})}), E::short_array(4, 3)},
      {"id bin", 'I', arr({SID, REQ, arr({root(bin(4))})}), E::bad_field("root id")},
      {"id empty", 'I', arr({SID, REQ, arr({root(s(""))})}), E::bad_path(P::Empty)},
      {"id 65 bytes", 'I', arr({SID, REQ, arr({root(s(std::string(65, 'r')))})}), E::too_long("root id")},
      {"id with /", 'I', arr({SID, REQ, arr({root(s("a/b"))})}), E::bad_path(P::Slash)},
      {"kind float", 'I', arr({SID, REQ, arr({root(s("home"), s("Home"), f64(1))})}), E::bad_field("root kind")},
      {"kind 256", 'I', arr({SID, REQ, arr({root(s("home"), s("Home"), u(256))})}), E::bad_field("root kind")},
      {"kind type before display", 'I', arr({SID, REQ, arr({root(s("home"), nil(), s("x"))})}),
       E::bad_field("root kind")},
      {"display 513", 'I', arr({SID, REQ, arr({root(s("home"), s(std::string(513, 'd')), u(5))})}),
       E::too_long("root display")},
      {"display bin", 'I', arr({SID, REQ, arr({root(s("home"), bin(2))})}), E::bad_field("root display")},
      {"kind 5", 'I', arr({SID, REQ, arr({root(s("home"), s("Home"), u(5))})}), E::bad_enum("root kind", 5)},
      {"kind 0", 'I', arr({SID, REQ, arr({root(s("home"), s("Home"), u(0))})}), E::bad_enum("root kind", 0)},
      {"kind range before writable", 'I', arr({SID, REQ, arr({root(s("home"), s("Home"), u(9), nil())})}),
       E::bad_enum("root kind", 9)},
      {"writable 1", 'I', arr({SID, REQ, arr({root(s("home"), s("Home"), u(1), u(1))})}),
       E::bad_field("root writable")},
      {"second root bad", 'I', arr({SID, REQ, arr({root(), root(s("x:"))})}), E::bad_path(P::Colon)},
      {"roots fine, session bad", 'I', arr({bin(1), REQ, arr({root()})}), E::bad_field("session_id")},
  });
  const auto r = decode_fs_roots_reply(arr({SID, REQ, arr({root(), root(s("vol-c"), s("C:"), u(2), b(false))})}));
  ASSERT_TRUE(r.ok());
  // Stops the test before the index below could run past the end.
  ASSERT_EQ(r->roots.size(), 2u);
  EXPECT_EQ(r->roots[1], (FsRoot{"vol-c", "C:", FsRootKind::Volume, false}));
}

// The order here is root id, rel_path, header, cursor. Both path fields come ahead of the header,
// so a bad path is reported even when the session id and request id are unusable as well.
TEST(FsDecode, ListRequest) {
  auto req = [](Bytes root_id, Bytes rel, Bytes cursor = s(""), Bytes sid = SID, Bytes rq = REQ) {
    return arr({sid, rq, root_id, rel, cursor});
  };
  // An empty rel_path is valid here and stands for the root itself, unlike in the create, delete
  // and read requests. The cursor is limited to 512 bytes, with 512 accepted and 513 refused.
  test::run_fs_decode_table({
      {"valid", 'J', req(s("home"), s("docs/a"), s("x.txt")), {}},
      {"empty rel_path lists the root", 'J', req(s("home"), s("")), {}},
      {"cursor 512", 'J', req(s("home"), s(""), s(std::string(512, 'c'))), {}},
      {"short", 'J', arr({SID, REQ, s("home"), s("")}), E::short_array(5, 4)},
      {"root_id bin", 'J', req(bin(4), s("")), E::bad_field("root_id")},
      {"root_id empty", 'J', req(s(""), s("")), E::bad_path(P::Empty)},
      {"root_id 65", 'J', req(s(std::string(65, 'r')), s("")), E::too_long("root_id")},
      {"root_id 65 with /", 'J', req(s(std::string(64, 'r') + "/"), s("")), E::too_long("root_id")},
      {"root_id colon", 'J', req(s("C:"), s("")), E::bad_path(P::Colon)},
      {"root_id control", 'J', req(s("a\x01"), s("")), E::bad_path(P::Control)},
      {"root before rel_path", 'J', req(s("a/b"), s("..")), E::bad_path(P::Slash)},
      {"rel_path nil", 'J', req(s("home"), nil()), E::bad_field("rel_path")},
      {"rel_path 1025", 'J', req(s("home"), s(std::string(1025, 'p'))), E::too_long("rel_path")},
      {"rel_path ..", 'J', req(s("home"), s("a/../b")), E::bad_path(P::DotDot)},
      {"rel_path leading /", 'J', req(s("home"), s("/etc")), E::bad_path(P::Slash)},
      {"rel_path before header", 'J', req(s("home"), s("a//b"), nil(), nil(), nil()), E::bad_path(P::Empty)},
      {"header before cursor", 'J', req(s("home"), s(""), nil(), SID, f64(1)), E::bad_field("req_id")},
      {"cursor 513", 'J', req(s("home"), s(""), s(std::string(513, 'c'))), E::too_long("cursor")},
      {"cursor nil", 'J', req(s("home"), s(""), nil()), E::bad_field("cursor")},
  });
}

// Checks run through root id, rel_path, entries, header, then cursor. Inside an entry the kind is
// handled in two steps: its wire type is read first, but its range is judged after the size and
// before the mtime. So kind 9 with size -1 reports the size, and kind 5 with a nil mtime reports
// the kind.
TEST(FsDecode, ListReply) {
  // These entries are cut down to 7 bytes each, so 4,097 of them take 28,679 bytes and the count
  // limit is what fails. With the default values an entry takes 19 bytes, and 4,096 of them would
  // already break the 56,000-byte limit.
  std::vector<Bytes> e4096(4096, entry(s("a"), u(1), u(0), u(0), u(0)));
  std::vector<Bytes> e4097(4097, entry(s("a"), u(1), u(0), u(0), u(0)));
  // The numeric limits are tested on both sides: a size of 2^45 passes and one more is too_long,
  // an mtime may be any signed 64-bit value but not 2^63, and flags must fit 16 bits. The last row
  // is filled with 0xC1, which MessagePack never uses, so reporting the length proves that it is
  // checked before parsing.
  test::run_fs_decode_table({
      {"valid", 'K', list_reply(arr({entry(), entry(s("d"), u(2), u(0))})), {}},
      {"no entries", 'K', list_reply(arr({})), {}},
      {"4096 entries", 'K', list_reply(arr(e4096)), {}},
      {"kind 4", 'K', list_reply(arr({entry(s("x"), u(4))})), {}},
      {"size 2^45", 'K', list_reply(arr({entry(s("x"), u(1), u(1ull << 45))})), {}},
      {"mtime -1", 'K', list_reply(arr({entry(s("x"), u(1), u(0), i(-1))})), {}},
      {"mtime i64 min", 'K', list_reply(arr({entry(s("x"), u(1), u(0), i(INT64_MIN))})), {}},
      {"truncated with cursor", 'K', list_reply(arr({entry()}), s("home"), s("a"), SID, s("a.txt"), b(true)), {}},
      {"short", 'K', arr({SID, REQ, s("home"), s(""), arr({}), s("")}), E::short_array(7, 6)},
      {"root id first", 'K', list_reply(nil(), s("")), E::bad_path(P::Empty)},
      {"rel_path before entries", 'K', list_reply(nil(), s("home"), s("~")), E::bad_path(P::Tilde)},
      {"entries not a list", 'K', list_reply(s("x")), E::bad_field("entries")},
      {"4097 entries", 'K', list_reply(arr(e4097)), E::too_long("entries")},
      {"entry not a list", 'K', list_reply(arr({s("a")})), E::bad_field("entry")},
      {"entry of 4", 'K', list_reply(arr({arr({s("a"), u(1), u(0), u(0)})})), E::short_array(5, 4)},
      {"name bin", 'K', list_reply(arr({entry(bin(3))})), E::bad_field("entry name")},
      {"name 256", 'K', list_reply(arr({entry(s(std::string(256, 'n')))})), E::too_long("entry name")},
      {"name .", 'K', list_reply(arr({entry(s("."))})), E::bad_path(P::Dot)},
      {"name with /", 'K', list_reply(arr({entry(s("a/b"))})), E::bad_path(P::Empty)},
      {"name empty", 'K', list_reply(arr({entry(s(""))})), E::bad_path(P::Empty)},
      {"kind text", 'K', list_reply(arr({entry(s("a"), s("f"))})), E::bad_field("entry kind")},
      {"kind 256", 'K', list_reply(arr({entry(s("a"), u(256))})), E::bad_field("entry kind")},
      {"size -1", 'K', list_reply(arr({entry(s("a"), u(1), i(-1))})), E::bad_field("entry size")},
      {"size float", 'K', list_reply(arr({entry(s("a"), u(1), f64(3))})), E::bad_field("entry size")},
      {"size 2^45+1", 'K', list_reply(arr({entry(s("a"), u(1), u((1ull << 45) + 1))})), E::too_long("entry size")},
      {"size before kind range", 'K', list_reply(arr({entry(s("a"), u(9), i(-1))})), E::bad_field("entry size")},
      {"kind 0", 'K', list_reply(arr({entry(s("a"), u(0))})), E::bad_enum("entry kind", 0)},
      {"kind 5", 'K', list_reply(arr({entry(s("a"), u(5))})), E::bad_enum("entry kind", 5)},
      {"kind range before mtime", 'K', list_reply(arr({entry(s("a"), u(5), u(0), nil())})),
       E::bad_enum("entry kind", 5)},
      {"mtime 2^63", 'K', list_reply(arr({entry(s("a"), u(1), u(0), u(1ull << 63))})), E::bad_field("entry mtime_ms")},
      {"flags 65536", 'K', list_reply(arr({entry(s("a"), u(1), u(0), u(0), u(65536))})), E::bad_field("entry flags")},
      {"flags -1", 'K', list_reply(arr({entry(s("a"), u(1), u(0), u(0), i(-1))})), E::bad_field("entry flags")},
      {"entries before header", 'K', list_reply(arr({entry(s(".."))}), s("home"), s(""), nil()),
       E::bad_path(P::DotDot)},
      {"header before cursor", 'K', list_reply(arr({}), s("home"), s(""), bin(1), nil()),
       E::bad_field("session_id")},
      {"next_cursor 513", 'K', list_reply(arr({}), s("home"), s(""), SID, s(std::string(513, 'c'))),
       E::too_long("next_cursor")},
      {"truncated 1", 'K', list_reply(arr({}), s("home"), s(""), SID, s(""), u(1)), E::bad_field("truncated")},
      {"56,001 bytes of anything", 'K', Bytes(56001, 0xC1), E::too_long("list body")},
  });
}

// Covers the read request, whose rel_path must not be empty, and the error reply, the one message
// here with an optional last element.
TEST(FsDecode, ReadRequestAndErrorReply) {
  auto read = [](Bytes rel, Bytes xfer = u(9)) { return arr({SID, REQ, s("home"), rel, xfer}); };
  // The detail may be left out, but if present it must be text: nil is refused, not treated as
  // missing. The code's type is checked before the header and its range after it. 65535 fits the
  // field and is an unknown code, while 70000 does not fit and is a bad field.
  test::run_fs_decode_table({
      {"valid", 'L', read(s("docs/a.txt")), {}},
      {"xfer as int 8", 'L', read(s("a"), int8(5)), {}},
      {"empty rel_path", 'L', read(s("")), E::bad_path(P::Empty)},
      {"rel_path rule before emptiness", 'L', read(s("a:")), E::bad_path(P::Colon)},
      {"xfer -1", 'L', read(s("a"), i(-1)), E::bad_field("xfer_id")},
      {"xfer 2^32", 'L', read(s("a"), u(1ull << 32)), E::bad_field("xfer_id")},
      {"short", 'L', arr({SID, REQ, s("home"), s("a")}), E::short_array(5, 4)},

      {"three elements", 'M', arr({SID, REQ, u(1)}), {}},
      {"four elements", 'M', arr({SID, REQ, u(11), s("busy")}), {}},
      {"detail 512", 'M', arr({SID, REQ, u(5), s(std::string(512, 'd'))}), {}},
      {"short", 'M', arr({SID, REQ}), E::short_array(3, 2)},
      {"detail nil", 'M', arr({SID, REQ, u(1), nil()}), E::bad_field("detail")},
      {"detail 513", 'M', arr({SID, REQ, u(1), s(std::string(513, 'd'))}), E::too_long("detail")},
      {"code 0", 'M', arr({SID, REQ, u(0)}), E::bad_code(0)},
      {"code 12", 'M', arr({SID, REQ, u(12)}), E::bad_code(12)},
      {"code 65535", 'M', arr({SID, REQ, u(65535)}), E::bad_code(65535)},
      {"code 70000", 'M', arr({SID, REQ, u(70000)}), E::bad_field("code")},
      {"code type before the header", 'M', arr({nil(), REQ, u(70000)}), E::bad_field("code")},
      {"header before the code range", 'M', arr({nil(), REQ, u(12)}), E::bad_field("session_id")},
      {"code range before detail", 'M', arr({SID, REQ, u(12), nil()}), E::bad_code(12)},
      {"code text", 'M', arr({SID, REQ, s("1")}), E::bad_field("code")},
  });
  // A reply without the detail element must read back as an empty detail, so callers need no
  // separate case for it.
  const auto r = decode_fs_error(arr({SID, REQ, u(1)}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->code, FsErrorCode::NotFound);
  EXPECT_EQ(r->detail, "");
  const auto x = decode_fs_read_request(arr({SID, REQ, s("home"), s("a"), int8(5)}));
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(x->xfer_id, 5u);
}

// ---------------------------------------------------------------------------------------
// Encoders

FsEntry file_entry(std::string name, uint64_t size = 1, int64_t mtime = 1700000000000) {
  // The default mtime takes 9 bytes on the wire. The exact-size helper below counts on that when
  // it leaves room for its last entry.
  return FsEntry{std::move(name), FsEntryKind::File, size, mtime, 0};
}

// Encodes one message of each kind with values at the edge of their range, decodes it and compares
// the whole message, then has a second implementation read the same bytes.
TEST(FsEncode, RoundTripsAndShortestForms) {
  const FsRootsReply roots{"sess", 3,
                           {{"home", "Home", FsRootKind::Home, true},
                            {"vol-c", "C:", FsRootKind::Volume, false},
                            {"usb", std::string(512, 'u'), FsRootKind::Removable, false}}};
  const FsListRequest list_req{"", 4, "home", "docs/2024", "last.txt"};
  FsListReply list{"sess", 5, "home", "docs", {}, "z", true};
  // The entries carry the largest size, both ends of the mtime range, a negative mtime and flags
  // with all 16 bits set, so a field stored too narrowly would not survive the round trip.
  list.entries = {file_entry("a.txt", 1ull << 45, -1), {"dir", FsEntryKind::Directory, 0, INT64_MAX, 0x1},
                  {"caf\xC3\xA9", FsEntryKind::Link, 0, INT64_MIN, 0xFFFF}};
  const FsErrorReply error{"sess", 0xFFFFFFFFu, FsErrorCode::Busy, "already sending"};

  auto roots_bytes = encode_fs_roots_reply(roots);
  auto req_bytes = encode_fs_list_request(list_req);
  auto list_bytes = encode_fs_list_body(list);
  auto error_bytes = encode_fs_error(error);
  // The comparisons below dereference these results, so the test stops here if one was refused.
  ASSERT_TRUE(roots_bytes.ok() && req_bytes.ok() && list_bytes.ok() && error_bytes.ok());

  EXPECT_EQ(*decode_fs_roots_reply(*roots_bytes), roots);
  EXPECT_EQ(*decode_fs_list_request(*req_bytes), list_req);
  EXPECT_EQ(*decode_fs_list_reply(*list_bytes), list);
  EXPECT_EQ(*decode_fs_error(*error_bytes), error);

  // The exact bytes of a small error reply: [str "s", 1, 5, ""].
  EXPECT_EQ(test::hex(*encode_fs_error({"s", 1, FsErrorCode::IoError, ""})), "94a17301" "05a0");

  // An independent MessagePack implementation reads each and writes back the same bytes.
  auto r = test::run_peer_check("peer-fs",
                                {{"raw", "roots", *roots_bytes},
                                 {"raw", "list-request", *req_bytes},
                                 {"raw", "list-reply", *list_bytes},
                                 {"raw", "error", *error_bytes}});
  EXPECT_EQ(r.status, 0) << r.out;
}

// The encoders apply the same limits as the decoders, so a message that the other side would
// refuse is stopped before it is sent. The error kinds differ: a cursor of 513 bytes is bad_field
// here and too_long when decoding.
TEST(FsEncode, Refusals) {
  using X = FsEncodeError;
  auto err = [](const FsBytes& r) -> std::optional<X> {
    if (r.ok()) return std::nullopt;
    return r.error();
  };
  std::vector<FsRoot> r65(65, FsRoot{"home", "Home", FsRootKind::Home, true});
  std::vector<FsEntry> e4097(4097, file_entry("a"));
  std::vector<FsEntry> big;
  // 300 names of 251 to 253 bytes pass the name limit and the count limit but come to more than
  // 75,000 bytes together, which leaves the body size as the one limit broken.
  for (int k = 0; k < 300; ++k) big.push_back(file_entry(std::to_string(k) + std::string(250, 'n')));

  // The result is stored in the row, so the encoders have already run by the time the loop below
  // looks at the first case.
  struct Case {
    const char* name;
    FsBytes got;
    std::optional<X> want;
  };
  // Several rows hold a second fault to show which is reported. The request with root "" also has
  // "..", and the one with "a/.." also has a 600-byte cursor; in both the earlier field must win.
  // Among roots, the first bad one in the list decides.
  const std::vector<Case> cases = {
      {"65 roots", encode_fs_roots_reply({"", 1, r65}), X::bad_field("roots")},
      {"root id with /", encode_fs_roots_reply({"", 1, {{"a/b", "x", FsRootKind::Home, true}}}), X::bad_path(P::Slash)},
      {"root id 65", encode_fs_roots_reply({"", 1, {{std::string(65, 'r'), "x", FsRootKind::Home, true}}}),
       X::bad_path(P::NameTooLong)},
      {"display 513", encode_fs_roots_reply({"", 1, {{"home", std::string(513, 'd'), FsRootKind::Home, true}}}),
       X::bad_field("root display")},
      {"first bad root wins",
       encode_fs_roots_reply({"", 1,
                              {{"home", "ok", FsRootKind::Home, true},
                               {"", "x", FsRootKind::Home, true},
                               {"a:", "x", FsRootKind::Home, true}}}),
       X::bad_path(P::Empty)},
      {"list request root", encode_fs_list_request({"", 1, "", "..", ""}), X::bad_path(P::Empty)},
      {"list request rel", encode_fs_list_request({"", 1, "home", "a/..", std::string(600, 'c')}),
       X::bad_path(P::DotDot)},
      {"list request cursor", encode_fs_list_request({"", 1, "home", "", std::string(513, 'c')}),
       X::bad_field("cursor")},
      {"list request cursor 512", encode_fs_list_request({"", 1, "home", "", std::string(512, 'c')}), {}},
      {"list body root", encode_fs_list_body({"", 1, "C:", "", {}, "", false}), X::bad_path(P::Colon)},
      {"list body rel", encode_fs_list_body({"", 1, "home", "\\x", {}, "", false}), X::bad_path(P::Backslash)},
      {"list body cursor", encode_fs_list_body({"", 1, "home", "", {}, std::string(513, 'c'), true}),
       X::bad_field("next_cursor")},
      {"4097 entries", encode_fs_list_body({"", 1, "home", "", e4097, "", false}), X::bad_field("entries")},
      {"entry .", encode_fs_list_body({"", 1, "home", "", {file_entry("ok"), file_entry(".")}, "", false}),
       X::bad_path(P::Dot)},
      {"entry size 2^45+1", encode_fs_list_body({"", 1, "home", "", {file_entry("a", (1ull << 45) + 1)}, "", false}),
       X::bad_field("entry size")},
      {"entry size 2^45", encode_fs_list_body({"", 1, "home", "", {file_entry("a", 1ull << 45)}, "", false}), {}},
      {"body over 56,000", encode_fs_list_body({"", 1, "home", "", big, "", false}), X::bad_field("list body")},
      {"detail 513", encode_fs_error({"", 1, FsErrorCode::IoError, std::string(513, 'd')}), X::bad_field("detail")},
      // Texts a decoder would refuse as not UTF-8.
      {"session id not UTF-8", encode_fs_error({"\xC3(", 1, FsErrorCode::IoError, ""}), X::bad_field("session_id")},
      {"entry name not UTF-8", encode_fs_list_body({"", 1, "home", "", {file_entry("\xFF")}, "", false}),
       X::bad_field("entry name")},
      {"root id not UTF-8", encode_fs_list_request({"", 1, "\xC0\x80", "", ""}), X::bad_field("root_id")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = err(c.got);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want) << to_string(*got);
    } else {
      // The message is built only if the check fails, which is exactly when got holds an error to
      // read.
      EXPECT_FALSE(got.has_value()) << to_string(*got);
    }
  }
}

// ---------------------------------------------------------------------------------------
// The 56,000-byte list body

// A valid list reply of exactly `target` bytes: long names, then a last entry and
// next_cursor sized to land on the target. The cursor stays below 512 bytes and inside
// its header form, so one more cursor byte makes exactly one more payload byte.
FsListReply reply_of_exact_size(size_t target) {
  FsListReply r{"sess", 9, "home", "docs", {}, "", true};
  // Leaves 270 bytes for the largest possible last entry (a 255-byte name, 2 for its header and 13
  // for the rest) and 520 for a cursor of up to 511 bytes with its header.
  while (encode_fs_list_body(r)->size() + 270 + 520 < target)
    r.entries.push_back(file_entry("n" + std::to_string(r.entries.size()) + std::string(240, 'x')));
  const auto base_entries = r.entries;
  // Tries each permitted name length for the last entry. A longer name shrinks the gap that the
  // cursor must fill, so a gap the cursor cannot match on one pass can be met on a later one.
  for (size_t last = 1; last <= 255; ++last) {
    // Each attempt starts again from the saved entries, otherwise the trial entries would pile up.
    r.entries = base_entries;
    r.entries.push_back(file_entry(std::string(last, 'z')));
    r.next_cursor.clear();
    const size_t base = encode_fs_list_body(r)->size();  // an empty cursor takes 1 byte
    // Both values are unsigned, so without this the subtraction below would wrap to a huge gap.
    if (base > target) continue;
    const size_t gap = target - base;
    size_t n = 0;
    // The empty cursor already counts 1 byte in base, so the gap is header plus text less 1. A gap
    // of 100 gives n = 99, since 2 + 99 = 101 bytes replace 1. Gaps of 32 and 257 fall between two
    // header forms and cannot be met by any length.
    if (gap <= 31) n = gap;                          // fixstr: n + 1 bytes
    else if (gap >= 33 && gap <= 256) n = gap - 1;   // str 8: n + 2 bytes
    else if (gap >= 258 && gap <= 514) n = gap - 2;  // str 16: n + 3 bytes
    else continue;
    // At 31 and 255 one more byte of text would also need a longer header, adding two bytes or
    // more, and at 512 it would break the cursor limit. The caller adds that byte, so these
    // lengths are passed over.
    if (n == 31 || n == 255 || n >= 512) continue;
    r.next_cursor = std::string(n, 'c');
    // The arithmetic only proposes a length; the encoder's own size decides whether the layout is
    // accepted.
    if (encode_fs_list_body(r)->size() == target) return r;
  }
  // ADD_FAILURE records the failure without leaving the function, so a value must still be
  // returned. The empty reply cannot meet the caller's check for 56,000 bytes.
  ADD_FAILURE() << "no layout of " << target << " bytes";
  return {};
}

// Tests the limit from both sides with one reply: at 56,000 bytes it must survive a full round
// trip, and one byte more must be refused by decoder and encoder alike.
TEST(FsListBody, ExactlyFiftySixThousandBytesDecodesOneMoreIsRefusedUnparsed) {
  const FsListReply reply = reply_of_exact_size(56000);
  const auto bytes = encode_fs_list_body(reply);
  ASSERT_TRUE(bytes.ok()) << to_string(bytes.error());
  ASSERT_EQ(bytes->size(), 56000u);
  const auto decoded = decode_fs_list_reply(*bytes);
  ASSERT_TRUE(decoded.ok()) << to_string(decoded.error());
  EXPECT_EQ(*decoded, reply);

  // One trailing byte (which a decoder otherwise ignores) makes 56,001: refused by size
  // alone, before parsing.
  auto longer = *bytes;
  longer.push_back(0x00);
  const auto refused = decode_fs_list_reply(longer);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), E::too_long("list body"));

  // The encoder refuses the same reply once it would take 56,001 bytes.
  FsListReply grown = reply;
  // The helper keeps the cursor at 511 bytes or fewer, so this one is still within its own limit
  // and the refusal must come from the body size.
  grown.next_cursor += "c";
  const auto grown_bytes = encode_fs_list_body(grown);
  ASSERT_FALSE(grown_bytes.ok());
  EXPECT_EQ(grown_bytes.error(), FsEncodeError::bad_field("list body"));
}

// ---------------------------------------------------------------------------------------
// The page builder

// 255 bytes of three-byte characters, different for each k.
std::string cjk_name(size_t k) {
  std::string name;
  // 85 characters of 3 bytes make 255, the longest name an entry may have.
  for (size_t c = 0; c < 85; ++c) {
    const char32_t cp = 0x4E00 + static_cast<char32_t>((k * 7 + c * 13) % 0x5000);
    // The first character is taken from k directly, which keeps the names different even where the
    // mixed formula would repeat. The others stay between U+4E00 and U+9DFF, where each character
    // takes 3 bytes.
    utf8_append(name, c == 0 ? 0x4E00 + static_cast<char32_t>(k) : cp);
  }
  return name;
}

// Checks one full page in detail, then walks the input page by page. Names of the greatest length
// in multi-byte text would expose a budget that counted characters where it should count bytes.
TEST(FsListBuilder, PageOfLongMultiByteNamesStaysWithinBudgetWithTheRightCursor) {
  std::vector<FsEntry> input;
  for (size_t k = 0; k < 600; ++k) {
    // The growing sizes change how many bytes the size field needs, from 1 up to 5, so a builder
    // that assumed one width per entry would miss the budget.
    input.push_back(file_entry(cjk_name(k), k * 1000003, 1700000000000 + static_cast<int64_t>(k)));
    ASSERT_EQ(input.back().name.size(), 255u);
  }
  const auto page = build_fs_list_reply("viewer-device", 77, "home", "docs/shared", input);
  // An entry takes at most 274 bytes here, so a page holds a little over 200 of the 600: more than
  // 100, but not the whole input.
  ASSERT_GT(page.reply.entries.size(), 100u);
  EXPECT_LT(page.reply.entries.size(), input.size());
  // None of these entries is refused, so the number consumed equals the number sent. The tests
  // with refused entries below show the two drifting apart.
  EXPECT_EQ(page.consumed, page.reply.entries.size());
  EXPECT_TRUE(page.reply.truncated);
  // The cursor is the name of the last entry sent, not of the first one left out.
  EXPECT_EQ(page.reply.next_cursor, page.reply.entries.back().name);
  EXPECT_EQ(page.reply.entries.back(), input[page.consumed - 1]);

  const auto bytes = encode_fs_list_body(page.reply);
  ASSERT_TRUE(bytes.ok()) << to_string(bytes.error());
  EXPECT_LE(bytes->size(), 56000u);
  EXPECT_EQ(*decode_fs_list_reply(*bytes), page.reply);

  // The page is full: with the next entry (and its name as the cursor) it would not fit.
  FsListReply one_more = page.reply;
  // consumed is the index of the first entry that was left out. It exists because the page is
  // shorter than the input.
  one_more.entries.push_back(input[page.consumed]);
  // The old and new cursor are both 255 bytes long, so the extra entry alone accounts for the
  // growth.
  one_more.next_cursor = input[page.consumed].name;
  const auto over = encode_fs_list_body(one_more);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), FsEncodeError::bad_field("list body"));

  // Page after page, the consumed counts walk the whole input in order.
  std::vector<FsEntry> seen;
  size_t offset = 0;
  int pages = 0;
  while (offset < input.size()) {
    const auto p = build_fs_list_reply("viewer-device", 77, "home", "docs/shared",
                                       std::span<const FsEntry>(input).subspan(offset));
    // A page that consumed nothing would leave offset where it is and the loop would never end.
    ASSERT_GT(p.consumed, 0u);
    EXPECT_LE(encode_fs_list_body(p.reply)->size(), 56000u);
    // truncated must be set exactly when input remains after this page, which makes it false on
    // the last one.
    EXPECT_EQ(p.reply.truncated, offset + p.consumed < input.size());
    seen.insert(seen.end(), p.reply.entries.begin(), p.reply.entries.end());
    offset += p.consumed;
    ++pages;
  }
  EXPECT_EQ(seen, input);
  // With a little over 200 entries to a page, 600 entries need three.
  EXPECT_GE(pages, 3);
}

// Entries the encoder would refuse are left out by the builder, so one bad name or size does not
// cost the whole page.
TEST(FsListBuilder, EntryCountLimitAndSkippedEntries) {
  std::vector<FsEntry> input;
  input.push_back(file_entry("."));                        // refused name
  input.push_back(file_entry("big", (1ull << 45) + 1));    // refused size
  input.push_back(file_entry("a/b"));                      // refused name
  // With size and mtime at 0 an entry takes at most 11 bytes, so 4,096 of them stay near 45,000
  // and the count limit is reached before the byte limit.
  for (int k = 0; k < 5000; ++k) input.push_back(file_entry("f" + std::to_string(k), 0, 0));
  const auto page = build_fs_list_reply("", 1, "home", "", input);
  EXPECT_EQ(page.reply.entries.size(), 4096u);
  EXPECT_FALSE(page.reply.truncated);
  EXPECT_EQ(page.reply.next_cursor, "");
  // Consumed covers the 4,096 entries sent plus the 3 refused ones in front of them: 4,099.
  EXPECT_EQ(page.consumed, 4096u + 3u);
  EXPECT_EQ(page.reply.entries.front().name, "f0");
  EXPECT_EQ(page.reply.entries.back().name, "f4095");
  const auto bytes = encode_fs_list_body(page.reply);
  ASSERT_TRUE(bytes.ok());
  EXPECT_LE(bytes->size(), 56000u);
}

// Mixes refused entries into a listing that is cut by size, so the cut falls after some of them.
TEST(FsListBuilder, SkippedEntriesBeforeTheCutCountAsConsumed) {
  std::vector<FsEntry> input;
  for (int k = 0; k < 400; ++k) {
    // Puts a refused ".." in front of entries 7, 57, 107 and so on. A page holds a little over 200
    // of the long names, so several of these lie before the cut and others after it.
    if (k % 50 == 7) input.push_back(file_entry(".."));
    input.push_back(file_entry(std::to_string(k) + std::string(240, 'n')));
  }
  const auto page = build_fs_list_reply("", 1, "home", "", input);
  ASSERT_TRUE(page.reply.truncated);
  size_t skipped_before_cut = 0;
  for (size_t k = 0; k < page.consumed; ++k) skipped_before_cut += input[k].name == ".." ? 1 : 0;
  EXPECT_GT(skipped_before_cut, 0u);
  // consumed is a position in the input, not a count of what was sent. A caller that moved on by
  // the number of entries sent would start the next page too early and send some of them twice.
  EXPECT_EQ(page.consumed, page.reply.entries.size() + skipped_before_cut);
  EXPECT_EQ(page.reply.next_cursor, page.reply.entries.back().name);
  EXPECT_NE(input[page.consumed].name, "..");  // the cut lands on an entry that did not fit
}

// Covers an empty directory, a page with room for no entry at all, and the step from 15 to 16
// entries, where the array header changes form.
TEST(FsListBuilder, EdgePages) {
  const auto empty = build_fs_list_reply("", 1, "home", "", {});
  EXPECT_TRUE(empty.reply.entries.empty());
  EXPECT_FALSE(empty.reply.truncated);
  EXPECT_EQ(empty.consumed, 0u);

  // Nothing fits beside an enormous session id: truncated, no entry, no cursor.
  const std::vector<FsEntry> one = {file_entry("a")};
  // The session id alone fills 56,000 bytes, so not even a one-letter entry fits.
  const auto none = build_fs_list_reply(std::string(56000, 's'), 1, "home", "", one);
  EXPECT_TRUE(none.reply.entries.empty());
  EXPECT_TRUE(none.reply.truncated);
  EXPECT_EQ(none.reply.next_cursor, "");
  // Truncated with nothing consumed means no progress. A loop that pages by consumed has to stop
  // on this, as the page walk above does by asserting a count above zero.
  EXPECT_EQ(none.consumed, 0u);

  // 16 entries: the entries array header grows by two bytes and is accounted for.
  std::vector<FsEntry> sixteen;
  for (int k = 0; k < 16; ++k) sixteen.push_back(file_entry("e" + std::to_string(k)));
  const auto p16 = build_fs_list_reply("", 1, "home", "", sixteen);
  EXPECT_EQ(p16.reply.entries, sixteen);
}

// A budget test at the very edge: a session id sized so that exactly one 255-byte name
// fits, and the page with its cursor encodes to at most 56,000 bytes.
TEST(FsListBuilder, BudgetIsExactAtTheEdge) {
  // Each entry takes 270 bytes and a 255-byte cursor takes 257, so the session id length that
  // decides between one and two entries lies inside the range searched below.
  const std::vector<FsEntry> two = {file_entry(cjk_name(1)), file_entry(cjk_name(2))};
  // Find the session id length at which the second entry stops fitting.
  size_t lo = 0;
  // Lengthens the session id one byte at a time, so the first page with fewer than two entries
  // marks the exact edge, and the length before it is the last that fits both.
  for (size_t len = 54000; len < 56000; ++len) {
    const auto p = build_fs_list_reply(std::string(len, 's'), 1, "home", "", two);
    if (p.reply.entries.size() < 2) {
      lo = len - 1;
      break;
    }
  }
  // lo is still 0 if the search never saw an entry drop out, and the lengths built from it below
  // would then mean nothing.
  ASSERT_GT(lo, 0u);
  const auto fits = build_fs_list_reply(std::string(lo, 's'), 1, "home", "", two);
  const auto cut = build_fs_list_reply(std::string(lo + 1, 's'), 1, "home", "", two);
  EXPECT_FALSE(fits.reply.truncated);
  ASSERT_EQ(cut.reply.entries.size(), 1u);
  EXPECT_TRUE(cut.reply.truncated);
  // With the second entry left out, the cursor must name the first, so that the next page resumes
  // at the second.
  EXPECT_EQ(cut.reply.next_cursor, two[0].name);
  const auto cut_bytes = encode_fs_list_body(cut.reply);
  ASSERT_TRUE(cut_bytes.ok());
  EXPECT_LE(cut_bytes->size(), 56000u);
  // With both entries and the longest cursor the page would be one byte too long.
  FsListReply both = fits.reply;
  // Puts the second entry back at the length where the builder dropped it, with the cursor a
  // truncated page would carry. The encoder must refuse the result, which shows that the builder
  // did not cut a page that would have fitted in this form.
  both.session_id = std::string(lo + 1, 's');
  both.next_cursor = two[1].name;
  both.truncated = true;
  EXPECT_EQ(encode_fs_list_body(both).ok(), false);
}

}  // namespace
}  // namespace kv::proto
