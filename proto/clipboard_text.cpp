/*
 * Converts clipboard text messages to and from MessagePack arrays, with one size limit on the text
 * in both directions. The decoder hands the third element, if it is a text, to
 * has_sensitive_marker, while the encoder writes that element only for a sensitive text. Every
 * refusal is an empty optional, and no state is kept between calls.
 */
#include "proto/clipboard_text.hpp"

#include "platform/base/utf.hpp"
#include "proto/msgpack.hpp"
#include "proto/values.hpp"

namespace kv::proto {

namespace {

constexpr std::string_view kSensitive = "sensitive";

}  // namespace

bool has_sensitive_marker(std::string_view flags) {
  size_t start = 0;
  while (true) {
    // For "a, sensitive" the first item is "a"; the comma at 1 moves start to 2, and " sensitive"
    // matches once trimmed. After a trailing comma start equals the size, which substr accepts as
    // an empty item.
    const size_t comma = flags.find(',', start);
    const std::string_view item =
        flags.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (trim_white_space(item) == kSensitive) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

std::optional<ClipboardTextMessage> decode_clipboard_text_message(std::span<const uint8_t> payload) {
  const auto items = decode_array_payload(payload);
  if (!items || items->size() < 2) return std::nullopt;
  const auto session_id = (*items)[0].as_text();
  const auto text = (*items)[1].as_text();
  if (!session_id || !text || text->size() > kClipboardTextMaxBytes) return std::nullopt;
  ClipboardTextMessage m;
  m.session_id = std::string(*session_id);
  m.text = std::string(*text);
  if (items->size() >= 3) {
    if (const auto flags = (*items)[2].as_text()) m.sensitive = has_sensitive_marker(*flags);
  }
  return m;
}

std::optional<std::vector<uint8_t>> encode_clipboard_text_message(std::string_view session_id,
                                                                  std::string_view text, bool sensitive) {
  if (text.size() > kClipboardTextMaxBytes) return std::nullopt;
  // Never send what the peer's decoder would refuse.
  if (!msgpack::is_valid_utf8(session_id) || !msgpack::is_valid_utf8(text)) return std::nullopt;
  std::vector<uint8_t> out;
  // The 24 covers the 1-byte array header, two text headers of at most 5 bytes and the 10-byte
  // marker: 21 at most.
  out.reserve(session_id.size() + text.size() + 24);
  msgpack::Writer w(out);
  w.array_header(sensitive ? 3 : 2);
  w.str(session_id);
  w.str(text);
  if (sensitive) w.str(kSensitive);
  // A session id longer than 4 GiB is the only way to fail here; it has no encoding.
  if (!w.ok()) return std::nullopt;
  return out;
}

}  // namespace kv::proto
