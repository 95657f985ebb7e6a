// Fuzz target: what the virtual display driver answers and what the host kept of it: the
// VERSION and LIST answers (`parse_vdd_version`, `parse_vdd_slot_list`) and the stored
// last extent (`parse_extent_text`).
//
// Input: the same bytes as each answer and as the stored text.
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input:
//   - VERSION is read exactly when eight bytes came, from the first eight;
//   - LIST gives at most four slots, and never more than the answer holds;
//   - an extent, when read, has both sides above zero, and its own "WxH" text reads back
//     as the same extent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "host-windows/vdd_control.hpp"
#include "host-windows/vdd_owner.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> answer(data, size);

  const auto version = kv::displays::parse_vdd_version(answer);
  if (version.ok() != (size >= kv::displays::kVddVersionBytes)) std::abort();
  if (version.ok()) {
    uint32_t first = 0, second = 0;
    std::memcpy(&first, data, 4);
    std::memcpy(&second, data + 4, 4);
    if (version->first != first || version->second != second) std::abort();
  }

  const auto slots = kv::displays::parse_vdd_slot_list(answer);
  if (slots.ok()) {
    if (slots->size() > kv::displays::kVddSlotCount) std::abort();
    if (size < 4 + 16 * slots->size()) std::abort();
  }

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto extent = kv::displays::parse_extent_text(text)) {
    if (extent->first == 0 || extent->second == 0) std::abort();
    const std::string again = std::to_string(extent->first) + "x" + std::to_string(extent->second);
    if (kv::displays::parse_extent_text(again) != extent) std::abort();
  }
  return 0;
}
