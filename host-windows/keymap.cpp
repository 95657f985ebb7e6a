/*
 * Translates viewer key codes, modifier masks and pointer positions into the values SendInput
 * expects, without calling Windows. Key codes go through a table built at compile time, and
 * modifier masks become the key changes that separate the held keys from the wanted ones. Pointer
 * positions are clamped, scaled to 0..65535 and rounded with saturation. The only state is the
 * caller's list of held keys, which is changed in place.
 */
#include "host-windows/keymap.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace kv::keymap {

namespace {

// (code, virtual key) for every code that has a key.
constexpr std::pair<uint8_t, uint8_t> kKeys[] = {
    {0, 0x41},   {1, 0x53},   {2, 0x44},   {3, 0x46},   {4, 0x48},   {5, 0x47},   {6, 0x5A},   {7, 0x58},
    {8, 0x43},   {9, 0x56},   {11, 0x42},  {12, 0x51},  {13, 0x57},  {14, 0x45},  {15, 0x52},  {16, 0x59},
    {17, 0x54},  {18, 0x31},  {19, 0x32},  {20, 0x33},  {21, 0x34},  {22, 0x36},  {23, 0x35},  {24, 0xBB},
    {25, 0x39},  {26, 0x37},  {27, 0xBD},  {28, 0x38},  {29, 0x30},  {30, 0xDD},  {31, 0x4F},  {32, 0x55},
    {33, 0xDB},  {34, 0x49},  {35, 0x50},  {36, 0x0D},  {37, 0x4C},  {38, 0x4A},  {39, 0xDE},  {40, 0x4B},
    {41, 0xBA},  {42, 0xDC},  {43, 0xBC},  {44, 0xBF},  {45, 0x4E},  {46, 0x4D},  {47, 0xBE},  {48, 0x09},
    {49, 0x20},  {50, 0xC0},  {51, 0x08},  {53, 0x1B},  {65, 0x6E},  {67, 0x6A},  {69, 0x6B},  {75, 0x6F},
    {76, 0x0D},  {78, 0x6D},  {81, 0xBB},  {82, 0x60},  {83, 0x61},  {84, 0x62},  {85, 0x63},  {86, 0x64},
    {87, 0x65},  {88, 0x66},  {89, 0x67},  {91, 0x68},  {92, 0x69},  {96, 0x74},  {97, 0x75},  {98, 0x76},
    {99, 0x72},  {100, 0x77}, {101, 0x78}, {103, 0x7A}, {109, 0x79}, {111, 0x7B}, {115, 0x24}, {116, 0x21},
    {117, 0x2E}, {118, 0x73}, {119, 0x23}, {120, 0x71}, {121, 0x22}, {122, 0x70}, {123, 0x25}, {124, 0x27},
    {125, 0x28}, {126, 0x26},
};

// Codes missing from the list keep the value 0, which means no key. A listed code above 126 would
// index past the array and so fail to compile. Several codes may share a key, as 36 and 76 do with
// 0x0D, so the table cannot be read backwards.
constexpr std::array<uint8_t, 127> build_table() {
  std::array<uint8_t, 127> table{};
  for (const auto& [code, vk] : kKeys) table[code] = vk;
  return table;
}

constexpr std::array<uint8_t, 127> kTable = build_table();

}  // namespace

uint16_t mac_keycode_to_vk(uint16_t key_code) { return key_code < kTable.size() ? kTable[key_code] : 0; }

std::vector<uint16_t> wanted_modifier_keys(uint8_t modifiers) {
  std::vector<uint16_t> wanted;
  if (modifiers & 0x01) wanted.push_back(kVkShift);
  // 0x0A covers bits 1 and 3 in one test, so a mask with both set still adds Control once.
  if (modifiers & 0x0A) wanted.push_back(kVkControl);
  if (modifiers & 0x04) wanted.push_back(kVkMenu);
  return wanted;
}

// With Shift and Control held in that order and mask 0x04, the result is Control up, Shift up, Alt
// down, and `held` ends as Alt alone.
std::vector<KeyTransition> sync_modifiers(std::vector<uint16_t>& held, uint8_t modifiers) {
  const std::vector<uint16_t> wanted = wanted_modifier_keys(modifiers);
  const auto is_wanted = [&](uint16_t vk) { return std::find(wanted.begin(), wanted.end(), vk) != wanted.end(); };
  std::vector<KeyTransition> transitions;
  // The releases must be collected before the erase below, which drops those keys from `held`.
  for (auto it = held.rbegin(); it != held.rend(); ++it)
    if (!is_wanted(*it)) transitions.push_back({*it, true});
  std::erase_if(held, [&](uint16_t vk) { return !is_wanted(vk); });
  for (uint16_t vk : wanted) {
    if (std::find(held.begin(), held.end(), vk) != held.end()) continue;
    transitions.push_back({vk, false});
    // Appending keeps press order, and a key that stays held keeps its place: Control held with
    // mask 0x03 gives Control, Shift.
    held.push_back(vk);
  }
  return transitions;
}

std::string_view key_class(uint16_t vk) {
  switch (vk) {
    case 0: return "unmapped";
    case 0x0D: return "enter";
    case 0x08: return "backspace";
    case 0x09: return "tab";
    case 0x1B: return "escape";
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x5B:
    case 0x5C: return "modifier";
    default: break;
  }
  // These codes are Page Up, Page Down, End, Home and the four arrows.
  if (vk >= 0x21 && vk <= 0x28) return "navigation";
  // Everything not matched above ends here, function keys and Delete included.
  return "printable";
}

int32_t round_saturated(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  // Both limits are exact as doubles, and the checks must precede the cast, which is undefined for
  // a value out of range. 1e12 gives 2147483647.
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(r);
}

namespace {

// min(hi, max(0, v)) with NaN read as 0.
double clamp_into(double v, double hi) {
  if (std::isnan(v)) v = 0;
  return std::min(hi, std::max(0.0, v));
}

}  // namespace

AbsolutePointer absolute_pointer_coords(double x, double y, uint32_t width, uint32_t height, int32_t left,
                                        int32_t top, const VirtualScreen& screen) {
  // An extent of 0 makes the upper bound -1, but the result is then unused, because sizes below 2
  // take fixed values further down.
  const double cx = clamp_into(x, double(width) - 1);
  const double cy = clamp_into(y, double(height) - 1);
  const int64_t vcx = std::max(0, screen.width);
  const int64_t vcy = std::max(0, screen.height);
  // Requiring at least 2 pixels each way keeps the divisors `vcx - 1` and `vcy - 1` above zero.
  if ((left != 0 || top != 0) && vcx >= 2 && vcy >= 2) {
    const double px = width >= 2 ? double(left) + cx : double(left);
    const double py = height >= 2 ? double(top) + cy : double(top);
    // Subtracting the virtual screen's origin makes a negative one work: at left -1920, desktop x
    // -1920 gives 0. For an output at left 1920 on a 3840-wide virtual screen starting at 0, x 0
    // gives 1920 / 3839, which scales to 32776.
    const double fx = clamp_into(px - double(screen.left), double(vcx - 1)) / double(vcx - 1);
    const double fy = clamp_into(py - double(screen.top), double(vcy - 1)) / double(vcy - 1);
    return {round_saturated(fx * 65535.0), round_saturated(fy * 65535.0), true};
  }
  // Dividing by the last pixel's index maps it to the full range: x 1919 of width 1920 gives
  // 65535. A single-pixel width gives 0 and avoids dividing by zero.
  const int32_t ax = width >= 2 ? round_saturated(cx / (double(width) - 1) * 65535.0) : 0;
  const int32_t ay = height >= 2 ? round_saturated(cy / (double(height) - 1) * 65535.0) : 0;
  return {ax, ay, false};
}

}  // namespace kv::keymap
