// The clipboard text message, encrypted session opcode '@', in both directions:
// [session_id, text] or [session_id, text, flags], every element a MessagePack str.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::proto {

inline constexpr uint8_t kOpcodeClipboardText = '@';

// The longest clipboard text either side sends, in bytes of UTF-8.
inline constexpr size_t kClipboardTextMaxBytes = 61'440;

struct ClipboardTextMessage {
  std::string session_id;  // ignored on receipt
  std::string text;
  bool sensitive = false;

  friend bool operator==(const ClipboardTextMessage&, const ClipboardTextMessage&) = default;
};

// Nothing for a payload that is not an array of at least two texts, or whose text is
// longer than the limit. A third element that is not a text means "not sensitive";
// elements after the third are ignored, as are bytes after the first value.
std::optional<ClipboardTextMessage> decode_clipboard_text_message(std::span<const uint8_t> payload);

// [session_id, text] or, when sensitive, [session_id, text, "sensitive"], in the shortest
// forms; nothing when the text is longer than the limit, or when the session id or the
// text is not valid UTF-8 (the decoder would refuse either).
std::optional<std::vector<uint8_t>> encode_clipboard_text_message(std::string_view session_id,
                                                                  std::string_view text, bool sensitive);

// Whether a comma-separated flags text holds the item "sensitive" (exact case), with
// Unicode white space around an item ignored.
bool has_sensitive_marker(std::string_view flags);

}  // namespace kv::proto
