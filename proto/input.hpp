// Decoders of the four session input messages a viewer sends inside encrypted session
// frames: key event ('0'), pointer event ('1'), audio mute ('#') and control state ('3').
// The host only receives them; there is no encoder.
//
// Shared rules:
//   - one MessagePack value is read from the first byte of the payload; bytes after it are
//     ignored. Every call starts a fresh reader with the nesting budget of 1024, which
//     also covers values that are skipped;
//   - key and pointer events come as a positional array or as a map keyed by field name
//     (str or bin) or by field index (an integer in an unsigned wire form only). Every
//     field is required, a field named twice is refused, unknown map entries are skipped;
//   - integer fields take any integer wire form whose value fits, never a float; float
//     fields take float 64, float 32 (widened) and any integer; the boolean field takes
//     only false and true;
//   - pure functions: no state, no I/O, no logging; callable from any thread.
//
// Decode errors carry the reader's text; they are meant for the log only.
#pragma once

#include <cstdint>
#include <span>

#include "platform/base/error.hpp"
#include "proto/msgpack.hpp"

namespace kv::proto {

inline constexpr uint8_t kOpcodeKeyEvent = '0';
inline constexpr uint8_t kOpcodeMouseEvent = '1';
inline constexpr uint8_t kOpcodeAudioMute = '#';
inline constexpr uint8_t kOpcodeControlState = '3';

// One key going down or up on the viewer.
struct KeyEvent {
  // macOS virtual key code (0 is A, 1 is S, ...); the injector maps 0..=126.
  uint16_t key_code = 0;
  // true: the key went down; false: it went up.
  bool pressed = false;
  // 0x01 Shift, 0x02 Control, 0x04 Alt, 0x08 Control as well; 0x10..0x80 carried unchanged.
  uint8_t modifiers = 0;

  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// The kind of a pointer event. The wire carries the name ("Move", "LeftDown", ...),
// compared byte for byte; the ordinal serves only inside the host.
enum class MouseEventType : uint8_t {
  Move = 0,
  LeftDown = 1,
  LeftUp = 2,
  LeftDragged = 3,
  RightDown = 4,
  RightUp = 5,
  Scroll = 6,
};

// One pointer event on the viewer.
//
// x, y and the scroll deltas are kept exactly as decoded, and the wire can carry NaN and
// the infinities in them. Converting such a double to an integer is undefined behaviour
// in C++, so the injector must never cast these fields directly: it first maps NaN to a
// fixed value (0) and clamps into the target range while the value is still a double
// (x to 0 ..= width - 1, y to 0 ..= height - 1, the wheel amount value × 40 to the range
// of the wheel field), and only then converts. That clamp belongs in the input injector,
// next to the display extent it clamps to.
struct MouseEvent {
  double x = 0;  // physical pixels of the captured display, from its left edge
  double y = 0;  // from its top edge
  MouseEventType event_type = MouseEventType::Move;
  uint8_t button = 0;  // carried unchanged; the injector goes by event_type
  double scroll_delta_x = 0;
  double scroll_delta_y = 0;
};

// '0': a KeyEvent, positional [key_code, pressed, modifiers] or named.
Result<KeyEvent> decode_key_event(std::span<const uint8_t> payload);

// '1': a MouseEvent, positional [x, y, event_type, button, scroll_delta_x, scroll_delta_y]
// or named.
Result<MouseEvent> decode_mouse_event(std::span<const uint8_t> payload);

// Reads the reader's next value as a MouseEventType: a str, or a bin whose bytes are
// valid UTF-8, equal to one of the seven names. Numbers are never ordinals.
Result<MouseEventType> parse_pointer_event_kind(msgpack::Reader& reader);

// Reads one boolean (0xC2 or 0xC3 only; integers are refused) at the reader's position.
Result<bool> decode_msgpack_scalar(msgpack::Reader& reader);

// '#': the mute flag from a non-empty list of booleans (the first counts) or one bare
// boolean; nothing when the payload is neither.
std::optional<bool> decode_audio_mute(std::span<const uint8_t> payload);

// '3': the view_only flag from one bare boolean; nothing for anything else.
std::optional<bool> decode_control_state(std::span<const uint8_t> payload);

}  // namespace kv::proto
