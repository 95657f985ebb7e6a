// Lower-casing by the full Unicode rules, against Python's str.lower().
#include "core/text/unicode_lower.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/utf.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace {

std::string oracle_script() { return (test::source_dir() / "tests" / "core" / "unicode_lower_oracle.py").string(); }

std::string utf8_of(const std::vector<char32_t>& cps) {
  std::string s;
  for (char32_t c : cps) utf8_append(s, c);
  return s;
}

// Every code point on its own maps as Python maps it (the code points that Python's older
// Unicode database leaves unassigned are skipped).
TEST(UnicodeLower, EveryCodePointAgreesWithPython) {
  auto r = test::run_command("/usr/bin/python3 '" + oracle_script() + "' table");
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<char32_t, std::vector<char32_t>> mapped;
  std::vector<std::pair<char32_t, char32_t>> unassigned;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string first;
    f >> first;
    if (first == "version") continue;
    if (first == "unassigned") {
      std::string lo, hi;
      f >> lo >> hi;
      unassigned.emplace_back(char32_t(std::stoul(lo, nullptr, 16)), char32_t(std::stoul(hi, nullptr, 16)));
      continue;
    }
    std::vector<char32_t> low;
    std::string h;
    while (f >> h) low.push_back(char32_t(std::stoul(h, nullptr, 16)));
    mapped[char32_t(std::stoul(first, nullptr, 16))] = low;
  }
  ASSERT_GT(mapped.size(), 1400u);
  size_t next_gap = 0, checked = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    while (next_gap < unassigned.size() && unassigned[next_gap].second < cp) ++next_gap;
    if (next_gap < unassigned.size() && unassigned[next_gap].first <= cp) continue;
    auto it = mapped.find(cp);
    const std::string want = it == mapped.end() ? utf8_of({cp}) : utf8_of(it->second);
    ASSERT_EQ(text::to_lower(utf8_of({cp})), want) << std::hex << uint32_t(cp);
    ++checked;
  }
  EXPECT_GT(checked, 280'000u);
}

// Capital sigma in and around words, with case-ignorable marks, against the oracle.
TEST(UnicodeLower, FinalSigmaContextsAgreeWithPython) {
  const std::vector<char32_t> alphabet = {
      0x03A3, 0x03A3, 0x03A3, U'A', U'b', 0x0391, 0x03B1, U' ', U'.', U'\'', 0x0301, 0x00AD,
      U':',   U'1',   0x02B0, 0x0130, 0x1F88, U'-', 0x2019, 0x0345, 0x00C9, 0x10400};
  std::mt19937 rng(7);
  std::vector<std::string> lines;
  for (int n = 0; n < 3000; ++n) {
    std::vector<char32_t> cps;
    const int len = 1 + int(rng() % 7);
    for (int k = 0; k < len; ++k) cps.push_back(alphabet[rng() % alphabet.size()]);
    lines.push_back(utf8_of(cps));
  }
  const auto input = std::filesystem::temp_directory_path() / ("kv-lower-" + std::to_string(::getpid()));
  {
    std::ofstream f(input, std::ios::binary);
    for (const auto& l : lines) f << l << '\n';
  }
  auto r = test::run_command("/usr/bin/python3 '" + oracle_script() + "' lines < '" + input.string() + "'");
  std::filesystem::remove(input);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream out(r.out);
  std::string want;
  for (const auto& l : lines) {
    ASSERT_TRUE(std::getline(out, want));
    EXPECT_EQ(text::to_lower(l), want) << debug_quote(l);
  }
}

// The committed table is what its generator makes of the installed Unicode data.
TEST(UnicodeLower, TableIsTheGeneratorsOutput) {
  const auto dir = test::source_dir() / "core" / "text";
  auto r = test::run_command("/usr/bin/python3 '" + (dir / "gen_unicode_lower_table.py").string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, test::read_host_file(dir / "unicode_lower_table.inc"));
}

TEST(UnicodeLower, KnownForms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"LAPTOP", "laptop"},
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},  // U+0130 becomes i and a combining dot
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},  // ΟΣ: final sigma
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},  // ΣΟ: not final
      {"\xCE\xA3", "\xCF\x83"},                  // alone: not final
      {"A\xFF" "B", "a\xFF" "b"},                // an ill-formed byte passes through
  };
  for (const auto& c : cases) EXPECT_EQ(text::to_lower(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kv
