// Fuzz target: the encoder's handling of the bytes an encoder transform hands back: the
// Annex B normaliser (length-prefixed units rewritten with start codes) and the split of
// an access unit into picture data and parameter sets.
//
// Checked: nothing is read past the input; the normalised form is never longer than the
// input; the split loses no byte after the first start code and puts only SPS/PPS units,
// each with its start code, into the parameter sets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "host-windows/encoder/parameter_sets.hpp"
#include "host-windows/encoder/software.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

size_t first_start_code(std::span<const uint8_t> b) {
  for (size_t p = 0; p + 2 < b.size(); ++p) {
    if (b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 1) return p;
    if (b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 0 && p + 3 < b.size() && b[p + 3] == 1) return p;
  }
  return b.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv::host_windows::encoder;
  const std::span<const uint8_t> in(data, size);
  const std::vector<uint8_t> annex_b = ensure_annex_b(in);
  check(annex_b.size() <= size);

  const auto [payload, sets] = split_parameter_sets(annex_b);
  check(payload.size() + sets.size() == annex_b.size() - first_start_code(annex_b));
  // Every unit of the parameter sets is a start code and an SPS or PPS header.
  for (size_t p = 0; p < sets.size();) {
    check(p + 3 < sets.size() && sets[p] == 0 && sets[p + 1] == 0);
    const size_t code = sets[p + 2] == 1 ? 3 : 4;
    check(p + code < sets.size());
    const int type = sets[p + code] & 0x1F;
    check(type == 7 || type == 8);
    const auto rest = std::span<const uint8_t>(sets).subspan(p + code);
    p += code + first_start_code(rest);
  }
  return 0;
}
