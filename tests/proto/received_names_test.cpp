// Received file names: the sanitiser in both modes, and the UTF-8 cut and number helpers.
#include "proto/received_names.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/base/error.hpp"
#include "tests/proto/proto_test_util.hpp"

namespace kv::proto {
namespace {

// Repeats a whole string, so that characters of several bytes can fill a name: rep(euro, 67) is
// 201 bytes, the cut at 200 falls inside the last character, and 66 stay.
std::string rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One received name with the result expected from each mode. The transfer number shows in the
// result just where nothing usable is left of the name, as in "received-7".
struct NameCase {
  const char* what;
  std::string in;
  uint32_t xfer_id;
  std::string plain;      // sanitize_received_file_name
  std::string keep_dot;   // sanitize_name_keeping_dot
};

// Both SanitizeEntryName tests number these rows by position, so a row added in the middle
// renumbers the later "case" tags. A literal is split where a letter from a to f follows a hex
// escape: unsplit, "\xAA" and "b" would be read as one escape.
std::vector<NameCase> name_cases() {
  // Sixty of these before a dot and a 100-byte extension have 99 bytes left for them; 49
  // characters take 98 and the 50th would be split, so the whole result is 199 bytes.
  const std::string e_acute = "\xC3\xA9";          // 2 bytes
  const std::string euro = "\xE2\x82\xAC";         // 3 bytes
  const std::string grin = "\xF0\x9F\x98\x80";     // 4 bytes
  // Reverses the display order of what follows, so "evil", this and "txt.exe" would show as
  // "evilexe.txt". The rows expect it gone, and a leading dot right before it goes too, even in
  // the keep-dot mode.
  const std::string rlo = "\xE2\x80\xAE";          // U+202E
  // The rows pin down how the steps combine. Device names are judged after the removal, since
  // "C:O/N" gives "_CON", and the cut counts too: "CON", 200 blanks and "x" is cut to 200 bytes,
  // loses its trailing blanks and becomes "_CON". The added underscore falls under the limit:
  // beside a dot and a 100-byte extension 99 bytes are left, which "_CON" and 95 blanks fill. The
  // keep-dot mode keeps a leading dot when a character that stays, other than a dot or blank,
  // follows it directly and the name is not a temporary one.
  return {
      // Fallback.
      {"empty", "", 7, "received-7", "received-7"},
      {"three dots", "...", 7, "received-7", "received-7"},
      {"dot between blanks", " . ", 7, "received-7", "received-7"},
      {"only removed characters", "/\\:\x01\x1F\x7F\xC2\x9F" + rlo + "\xE2\x81\xA6", 7, "received-7", "received-7"},
      {"largest transfer number", "..", 4294967295u, "received-4294967295", "received-4294967295"},
      {"create operations pass 0", "", 0, "received-0", "received-0"},
      {"dot and blanks left after removal", " /. \\", 3, "received-3", "received-3"},

      // Removed characters.
      {"separators", "a/b\\c:d", 1, "abcd", "abcd"},
      {"right-to-left override", "evil" + rlo + "txt.exe", 1, "eviltxt.exe", "eviltxt.exe"},
      {"isolates and embeddings", "a\xE2\x80\xAA" "b\xE2\x81\xA9" "c", 1, "abc", "abc"},
      {"controls", "a\tb\nc\x7F" "d\xC2\x85" "e", 1, "abcde", "abcde"},
      {"other punctuation stays", "a<b>|?*\"", 1, "a<b>|?*\"", "a<b>|?*\""},
      {"no-break space stays", "a\xC2\xA0" "b", 1, "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
      {"bytes that are not UTF-8", "a\xFF" "b\xC3", 1, "ab", "ab"},

      // Ends.
      {"blanks and dots around", "  report.pdf. ", 1, "report.pdf", "report.pdf"},
      {"trailing dot", "name.", 1, "name", "name"},
      {"trailing blank", "name ", 1, "name", "name"},

      // Leading dot.
      {"dot file", ".bashrc", 1, "bashrc", ".bashrc"},
      {"two dots then x", "..x", 1, "x", "x"},
      {"dot then blank", ". x", 1, "x", "x"},
      {"dot then slash", "./x", 1, "x", "x"},
      {"dot then removed character", "." + rlo + "x", 1, "x", "x"},
      {"dot file with extension", ".config.json", 1, "config.json", ".config.json"},

      // Device names.
      {"con", "con", 1, "_con", "_con"},
      {"CON", "CON", 1, "_CON", "_CON"},
      {"Con.txt", "Con.txt", 1, "_Con.txt", "_Con.txt"},
      {"con.tar.gz", "con.tar.gz", 1, "_con.tar.gz", "_con.tar.gz"},
      {"conx.txt", "conx.txt", 1, "conx.txt", "conx.txt"},
      {"COM0", "COM0", 1, "COM0", "COM0"},
      {"COM10", "COM10", 1, "COM10", "COM10"},
      {"lpt9.log", "lpt9.log", 1, "_lpt9.log", "_lpt9.log"},
      {"aUx", "aUx", 1, "_aUx", "_aUx"},
      {"nul with trailing blanks", "nul   ", 1, "_nul", "_nul"},
      {"dot con", ".con", 1, "_con", "_.con"},
      {"device name behind removed characters", "C:O/N", 1, "_CON", "_CON"},
      // Windows drops blanks before the extension, so these still open the device.
      {"NUL blank .txt", "NUL .txt", 1, "_NUL .txt", "_NUL .txt"},
      {"CON blank .png", "CON .png", 1, "_CON .png", "_CON .png"},
      {"prn blanks .a.b", "prn   .a.b", 1, "_prn   .a.b", "_prn   .a.b"},
      {"CONIN$", "CONIN$", 1, "_CONIN$", "_CONIN$"},
      {"conout$.log", "conout$.log", 1, "_conout$.log", "_conout$.log"},
      {"COM superscript 1", "COM\xC2\xB9", 1, "_COM\xC2\xB9", "_COM\xC2\xB9"},
      {"com superscript 2 .txt", "com\xC2\xB2.txt", 1, "_com\xC2\xB2.txt", "_com\xC2\xB2.txt"},
      {"LPT superscript 3", "LPT\xC2\xB3", 1, "_LPT\xC2\xB3", "_LPT\xC2\xB3"},
      {"COM superscript 4 is no port", "COM\xE2\x81\xB4", 1, "COM\xE2\x81\xB4", "COM\xE2\x81\xB4"},
      {"CONIN without dollar", "CONIN", 1, "CONIN", "CONIN"},
      {"device name then blanks and a letter", "CON  x.txt", 1, "CON  x.txt", "CON  x.txt"},
      {"dot NUL blank .txt", ".NUL .txt", 1, "_NUL .txt", "_.NUL .txt"},
      // A cut that leaves a device name followed by blanks.
      {"cut leaves CON", "CON" + std::string(200, ' ') + "x", 1, "_CON", "_CON"},
      {"cut leaves CON blanks .ext", "CON" + std::string(200, ' ') + "x." + std::string(100, 'e'), 1,
       "_CON" + std::string(95, ' ') + "." + std::string(100, 'e'),
       "_CON" + std::string(95, ' ') + "." + std::string(100, 'e')},

      // Length.
      {"300 letters", std::string(300, 'a'), 1, std::string(200, 'a'), std::string(200, 'a')},
      {"250 letters . 150 letters", std::string(250, 'a') + "." + std::string(150, 'b'), 1,
       std::string(99, 'a') + "." + std::string(100, 'b'), std::string(99, 'a') + "." + std::string(100, 'b')},
      {"200 bytes exactly", std::string(200, 'a'), 1, std::string(200, 'a'), std::string(200, 'a')},
      {"200th byte inside a 2-byte character", std::string(199, 'a') + e_acute, 1, std::string(199, 'a'),
       std::string(199, 'a')},
      {"cut inside 3-byte characters", rep(euro, 67), 1, rep(euro, 66), rep(euro, 66)},
      {"cut inside a 4-byte character", std::string(198, 'a') + grin, 1, std::string(198, 'a'),
       std::string(198, 'a')},
      {"extension of 100 bytes kept", "a." + std::string(100, 'e'), 1, "a." + std::string(100, 'e'),
       "a." + std::string(100, 'e')},
      {"extension of 101 bytes cut", "a." + std::string(101, 'e'), 1, "a." + std::string(100, 'e'),
       "a." + std::string(100, 'e')},
      {"extension cut inside a character", "a." + std::string(99, 'e') + e_acute, 1, "a." + std::string(99, 'e'),
       "a." + std::string(99, 'e')},
      {"base cut inside a character", rep(e_acute, 60) + "." + std::string(100, 'e'), 1,
       rep(e_acute, 49) + "." + std::string(100, 'e'), rep(e_acute, 49) + "." + std::string(100, 'e')},
      {"cut leaves trailing blanks", std::string(150, 'a') + std::string(100, ' ') + "b", 1, std::string(150, 'a'),
       std::string(150, 'a')},
      {"dot file cut to 200", "." + std::string(300, 'z'), 1, std::string(200, 'z'), "." + std::string(199, 'z')},

      // The host's temporary names, refused in the keep-dot mode only.
      {"temporary part name in capitals", ".KELVARA-12.PART", 1, "KELVARA-12.PART", "KELVARA-12.PART"},
      {"temporary part name, largest number", ".kelvara-4294967295.part", 1, "kelvara-4294967295.part",
       "kelvara-4294967295.part"},
      {"part name with 012", ".kelvara-012.part", 1, "kelvara-012.part", ".kelvara-012.part"},
      {"part name with +12", ".kelvara-+12.part", 1, "kelvara-+12.part", ".kelvara-+12.part"},
      {"part name beyond u32", ".kelvara-4294967296.part", 1, "kelvara-4294967296.part",
       ".kelvara-4294967296.part"},
      {"part name without number", ".kelvara-.part", 1, "kelvara-.part", ".kelvara-.part"},
      {"klpart name", ".report.3.klpart", 1, "report.3.klpart", "report.3.klpart"},
      {"klpart name in capitals", ".A.B.0.KLPART", 1, "A.B.0.KLPART", "A.B.0.KLPART"},
      {"klpart name with 03", ".report.03.klpart", 1, "report.03.klpart", ".report.03.klpart"},
      {"klpart name without X", "..7.klpart", 1, "7.klpart", "7.klpart"},
      {"klpart name with letters for D", ".x.y.klpart", 1, "x.y.klpart", ".x.y.klpart"},
  };
}

// Checks each row through the two named functions and through sanitize_entry_name, whose last
// argument selects the keep-dot mode, so the three entry points cannot drift apart.
TEST(SanitizeEntryName, Table) {
  std::ofstream outputs(::testing::TempDir() + "/sanitized_table.txt");
  int n = 0;
  for (const NameCase& c : name_cases()) {
    SCOPED_TRACE(c.what);
    const std::string plain = sanitize_received_file_name(c.in, c.xfer_id);
    const std::string keep = sanitize_name_keeping_dot(c.in, c.xfer_id);
    EXPECT_EQ(plain, c.plain) << debug_quote(plain);
    EXPECT_EQ(keep, c.keep_dot) << debug_quote(keep);
    EXPECT_EQ(sanitize_entry_name(c.in, c.xfer_id, false), plain);
    EXPECT_EQ(sanitize_entry_name(c.in, c.xfer_id, true), keep);
    // The limit is in bytes, as size() counts them, and must hold after an underscore has been put
    // in front.
    EXPECT_LE(plain.size(), kReceivedNameMaxBytes);
    EXPECT_LE(keep.size(), kReceivedNameMaxBytes);
    outputs << "case" << n << "-plain " << test::hex(test::bytes(plain)) << "\n";
    outputs << "case" << n << "-keep " << test::hex(test::bytes(keep)) << "\n";
    ++n;
  }
}

// Every output is UTF-8 by an independent decoder, over the table and a sweep of names
// cut at every length through characters of every width.
TEST(SanitizeEntryName, OutputsAreUtf8ForAnIndependentDecoder) {
  const std::string file = ::testing::TempDir() + "/sanitized_names.txt";
  {
    // The inner block destroys the stream before the script runs, which flushes and closes the
    // file; otherwise the last buffered lines could be missing from what the script reads.
    std::ofstream out(file);
    // Writes one line per mode: a tag without blanks, one blank, the name in hex. The 9 shows up
    // when nothing of the name is left, as for a body of dots, which becomes "received-9".
    auto add = [&](const std::string& tag, const std::string& name) {
      out << tag << "-plain " << test::hex(test::bytes(sanitize_received_file_name(name, 9))) << "\n";
      out << tag << "-keep " << test::hex(test::bytes(sanitize_name_keeping_dot(name, 9))) << "\n";
    };
    int n = 0;
    for (const NameCase& c : name_cases()) add("case" + std::to_string(n++), c.in);
    // One character of each UTF-8 width from 1 to 4 bytes, then a dot and a blank, which are
    // stripped at the ends, and a character that is removed everywhere. Samples of equal width
    // share their tags.
    const std::string samples[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", ".", " ", "\xE2\x80\xAE"};
    for (int len = 190; len <= 215; ++len) {
      for (const std::string& p : samples) {
        // Grows by whole characters until it has at least len bytes, so it can overshoot: for 190
        // and a 4-byte character it stops at 48 characters, 192 bytes.
        std::string body;
        while (body.size() < static_cast<size_t>(len)) body += p;
        add("sweep-" + std::to_string(len) + "-" + std::to_string(p.size()), body);
        add("sweep-ext-" + std::to_string(len) + "-" + std::to_string(p.size()), "x." + body);
        add("sweep-base-" + std::to_string(len) + "-" + std::to_string(p.size()), body + ".txt");
        // In the keep-dot mode the dot takes one byte and moves the cut by one: of 300 letters
        // behind a dot, 199 stay there and 200 in the other mode.
        add("sweep-dot-" + std::to_string(len) + "-" + std::to_string(p.size()), "." + body);
      }
    }
  }
  const auto script = kv::test::source_dir() / "tests" / "proto" / "received_names_check.py";
  const auto r = kv::test::run_command("/usr/bin/python3 '" + script.string() + "' '" + file + "' 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  // The leading blank is part of the check: without it a count of 10 would pass too, since "10 not
  // UTF-8" contains "0 not UTF-8".
  EXPECT_NE(r.out.find(" 0 not UTF-8"), std::string::npos) << r.out;
}

// The limit counts bytes, and a character that does not fit whole is dropped: two 3-byte
// characters cut to 5 leave the first, and a 4-byte one cut to 3 leaves nothing.
TEST(TruncateUtf8, CutsOnCharacterBoundaries) {
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a\xC3\xA9", 2, "a"},
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", 3, ""},
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_quote(c.text) + " to " + std::to_string(c.limit));
    EXPECT_EQ(truncate_utf8_copy(c.text, c.limit), c.want);
    // The view borrows from c.text, which outlives it here. It must begin at the text's own start
    // even when it is empty, as for "abc" cut to 0.
    const std::string_view view = truncate_utf8_bytes(c.text, c.limit);
    EXPECT_EQ(view, c.want);
    EXPECT_EQ(view.data(), c.text.data());  // a view into the text, not a copy
  }
}

// Each number has one accepted spelling: digits alone, no sign, no leading zero except in "0"
// itself, at most 4294967295. The temporary part names in the table above follow the same rule:
// with 012 the name keeps its dot.
TEST(IsCanonicalU32, Table) {
  struct Case {
    const char* text;
    bool want;
  };
  // 4294967296 would wrap to 0 in 32 bits, and the 20-digit number does not fit in 64 bits either.
  // The last row is a digit outside ASCII, U+0661.
  const Case cases[] = {
      {"0", true},   {"7", true},     {"4294967295", true}, {"1000", true},
      {"", false},   {"+", false},    {"-", false},         {"+5", false},
      {"05", false}, {"00", false},   {"4294967296", false}, {"99999999999999999999", false},
      {"-1", false}, {"1a", false},   {" 1", false},        {"1 ", false},
      {"+0", false}, {"\xD9\xA1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_quote(c.text));
    EXPECT_EQ(is_canonical_u32(c.text), c.want);
  }
}

}  // namespace
}  // namespace kv::proto
