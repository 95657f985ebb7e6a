// The viewer's key codes as Windows virtual keys, the modifier mask as the modifier keys it
// wants, and a pointer position in the captured output's frame as the normalized absolute
// coordinates SendInput takes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kv::keymap {

inline constexpr uint16_t kVkShift = 0x10;
inline constexpr uint16_t kVkControl = 0x11;
inline constexpr uint16_t kVkMenu = 0x12;
inline constexpr uint16_t kVkReturn = 0x0D;

// The viewer keyboard's code (0 is A, 36 Return, 123..126 the arrows) to a Windows virtual
// key; 0 for a code above 126 and every code without a key here (the modifier keys
// included: modifiers travel only in the mask).
uint16_t mac_keycode_to_vk(uint16_t key_code);

// Bit 0 wants Shift, bit 1 or bit 3 Control, bit 2 Alt (VK_MENU); always in the order
// Shift, Control, Alt. Bits 4 to 7 want nothing.
std::vector<uint16_t> wanted_modifier_keys(uint8_t modifiers);

// One key change: the virtual key and whether it goes up.
struct KeyTransition {
  uint16_t vk = 0;
  bool up = false;
  friend bool operator==(const KeyTransition&, const KeyTransition&) = default;
};

// Brings the held modifier keys to what the mask wants: releases (most recently pressed
// first) of held keys it no longer wants, then presses of wanted keys not yet held. `held`
// is updated to match.
std::vector<KeyTransition> sync_modifiers(std::vector<uint16_t>& held, uint8_t modifiers);

// "unmapped" (0), "enter", "backspace", "tab", "escape", "modifier", "navigation" or
// "printable": what the log may say of a key without naming it.
std::string_view key_class(uint16_t vk);

// The virtual screen: its origin and size (a size below 1 reads as 0).
struct VirtualScreen {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
};

struct AbsolutePointer {
  int32_t x = 0;
  int32_t y = 0;
  bool virtual_desk = false;  // the coordinates span the virtual desktop, not the primary display
  friend bool operator==(const AbsolutePointer&, const AbsolutePointer&) = default;
};

// A position (x, y) in the frame of the captured output (extent width x height, desktop
// origin (left, top)) as SendInput's 0..65535 coordinates. The position is clamped into the
// frame (NaN reads as 0). Over the primary display (origin (0, 0), or a virtual screen
// smaller than 2 pixels either way) the frame spans 0..65535 by itself; otherwise the
// desktop position is placed on the virtual desktop.
AbsolutePointer absolute_pointer_coords(double x, double y, uint32_t width, uint32_t height, int32_t left,
                                        int32_t top, const VirtualScreen& screen);

// round(v), halves away from zero, saturated to the signed 32-bit range; NaN gives 0.
int32_t round_saturated(double v);

}  // namespace kv::keymap
