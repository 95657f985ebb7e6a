// Names that come from a viewer (a pushed file's name, an entry the viewer asks the host
// to create) turned into names that are safe to create on Windows, and the helpers that
// cut UTF-8 text to a byte limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv::proto {

// Longest extension and longest whole name, in bytes.
inline constexpr size_t kReceivedNameMaxExtensionBytes = 100;
inline constexpr size_t kReceivedNameMaxBytes = 200;

// A safe, never empty file name for `name`:
//   - removes "/", "\", ":", the control characters U+0000..U+001F and U+007F..U+009F and
//     the text-direction marks U+202A..U+202E and U+2066..U+2069 (bytes that are not
//     UTF-8 are removed too);
//   - strips dots and blanks from both ends; with `keep_leading_dot`, a name that starts
//     with a dot followed by an ordinary character keeps one leading dot;
//   - puts "_" in front of a name that would open a device: CON, PRN, AUX, NUL, COM1-9,
//     LPT1-9, CONIN$, CONOUT$, COM and LPT with a superscript 1, 2 or 3, in any ASCII
//     case, alone, before an extension, or followed by blanks (Windows drops those);
//   - keeps an extension of at most 100 bytes and a whole name of at most 200 bytes,
//     never splitting a character;
//   - falls back to "received-<xfer_id>" when nothing usable is left;
//   - with `keep_leading_dot`, never returns one of the host's own temporary names
//     (".kelvara-<n>.part", ".<x>.<n>.klpart"): such a name loses its leading dot.
std::string sanitize_entry_name(std::string_view name, uint32_t xfer_id, bool keep_leading_dot);

// The name of a pushed file: `sanitize_entry_name` without keeping a leading dot.
std::string sanitize_received_file_name(std::string_view name, uint32_t xfer_id);

// `sanitize_entry_name` keeping a leading dot (".bashrc" stays ".bashrc").
std::string sanitize_name_keeping_dot(std::string_view name, uint32_t xfer_id);

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string truncate_utf8_copy(std::string_view text, size_t limit);
std::string_view truncate_utf8_bytes(std::string_view text, size_t limit);

// Whether the text is exactly how an unsigned 32-bit number prints in decimal: "0" and
// "4294967295" are; "+5", "05", "4294967296", "-1" and "1a" are not.
bool is_canonical_u32(std::string_view text);

}  // namespace kv::proto
