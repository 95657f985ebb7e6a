#include "core/text/unicode_lower.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/utf.hpp"

namespace kv::text {

namespace {

// Code points first, first + stride, ... (count of them) map to themselves plus delta.
struct LowerRun {
  uint32_t first;
  uint16_t count;
  uint8_t stride;
  int32_t delta;
};

struct CodeRange {
  uint32_t first;
  uint32_t last;
};

#include "core/text/unicode_lower_table.inc"

bool in_ranges(std::span<const CodeRange> ranges, char32_t cp) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), uint32_t(cp),
                             [](uint32_t c, const CodeRange& r) { return c < r.first; });
  return it != ranges.begin() && cp <= std::prev(it)->last;
}

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;

struct Decoded {
  std::vector<char32_t> cps;
  std::vector<size_t> offsets;  // byte offset of each code point; SIZE_MAX marks a raw byte
};

// Whether, going from index `from` in direction `step`, the first code point that is not
// case-ignorable is cased. Raw (ill-formed) bytes end the search as not cased.
bool cased_after_ignorables(const Decoded& d, ptrdiff_t from, ptrdiff_t step) {
  for (ptrdiff_t i = from; i >= 0 && i < ptrdiff_t(d.cps.size()); i += step) {
    if (d.offsets[size_t(i)] == SIZE_MAX) return false;
    const char32_t c = d.cps[size_t(i)];
    if (!is_case_ignorable(c)) return is_cased(c);
  }
  return false;
}

}  // namespace

char32_t simple_lower(char32_t cp) {
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), uint32_t(cp),
                             [](uint32_t c, const LowerRun& r) { return c < r.first; });
  if (it == std::begin(kLowerRuns)) return cp;
  const LowerRun& r = *std::prev(it);
  const uint32_t offset = uint32_t(cp) - r.first;
  if (offset >= uint32_t(r.count) * r.stride || offset % r.stride != 0) return cp;
  return char32_t(int64_t(cp) + r.delta);
}

bool is_cased(char32_t cp) { return in_ranges(kCasedRanges, cp); }
bool is_case_ignorable(char32_t cp) { return in_ranges(kCaseIgnorableRanges, cp); }

std::string to_lower(std::string_view utf8) {
  Decoded d;
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    const size_t n = utf8_decode(utf8, i, &cp);
    if (n == 0) {
      d.cps.push_back(static_cast<unsigned char>(utf8[i]));
      d.offsets.push_back(SIZE_MAX);
      ++i;
    } else {
      d.cps.push_back(cp);
      d.offsets.push_back(i);
      i += n;
    }
  }
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < d.cps.size(); ++i) {
    const char32_t cp = d.cps[i];
    if (d.offsets[i] == SIZE_MAX) {
      out.push_back(static_cast<char>(cp));
    } else if (cp == 0x0130) {
      utf8_append(out, U'i');
      utf8_append(out, 0x0307);  // combining dot above
    } else if (cp == kCapitalSigma) {
      // Final sigma: a cased letter before it and none after it, case-ignorables skipped.
      const bool final = cased_after_ignorables(d, ptrdiff_t(i) - 1, -1) &&
                         !cased_after_ignorables(d, ptrdiff_t(i) + 1, +1);
      utf8_append(out, final ? kFinalSigma : kSmallSigma);
    } else {
      utf8_append(out, simple_lower(cp));
    }
  }
  return out;
}

}  // namespace kv::text
