#include "proto/received_names.hpp"

#include <algorithm>
#include <array>

#include "platform/base/utf.hpp"

namespace kv::proto {

namespace {

// Characters that never reach a file name.
bool is_removed(char32_t c) {
  return c == '/' || c == '\\' || c == ':' || c <= 0x1F || (c >= 0x7F && c <= 0x9F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Names that open a device instead of a file, lower-case. Windows also takes the
// superscript digits 1 to 3 as COM and LPT port numbers.
constexpr std::array<std::string_view, 30> kDeviceNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5",   "com6",
    "com7", "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6",   "lpt7",
    "lpt8", "lpt9", "conin$", "conout$",
    "com\xC2\xB9", "com\xC2\xB2", "com\xC2\xB3", "lpt\xC2\xB9", "lpt\xC2\xB2", "lpt\xC2\xB3"};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// Whether a name whose part before its first dot (blanks at the end of that part
// dropped, as Windows drops them) is a device name.
bool opens_device(std::string_view name) {
  std::string_view head = name.substr(0, name.find('.'));
  while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  // The longest device name is 7 bytes: longer heads are never compared.
  if (head.size() > 7) return false;
  const std::string lower = ascii_lowercase(head);
  return std::find(kDeviceNames.begin(), kDeviceNames.end(), lower) != kDeviceNames.end();
}

bool is_dot_or_blank(char c) { return c == '.' || c == ' '; }

std::string_view trim_dots_and_blanks(std::string_view s) {
  while (!s.empty() && is_dot_or_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_dot_or_blank(s.back())) s.remove_suffix(1);
  return s;
}

// ".kelvara-" D ".part" or "." X "." D ".klpart" (D a canonical u32, X not empty), after
// ASCII lower-casing: the names under which the host keeps files still being received.
bool is_host_temporary_name(std::string_view name) {
  const std::string lower = ascii_lowercase(name);
  const std::string_view s = lower;
  constexpr std::string_view kPartPrefix = ".kelvara-";
  constexpr std::string_view kPartSuffix = ".part";
  if (s.size() >= kPartPrefix.size() + kPartSuffix.size() && s.starts_with(kPartPrefix) &&
      s.ends_with(kPartSuffix) &&
      is_canonical_u32(s.substr(kPartPrefix.size(), s.size() - kPartPrefix.size() - kPartSuffix.size()))) {
    return true;
  }
  constexpr std::string_view kKlpartSuffix = ".klpart";
  if (s.size() > kKlpartSuffix.size() && s.front() == '.' && s.ends_with(kKlpartSuffix)) {
    const std::string_view rest = s.substr(0, s.size() - kKlpartSuffix.size());
    const size_t dot = rest.rfind('.');
    // The X between the leading dot and the last dot must not be empty.
    if (dot != std::string_view::npos && dot >= 2 && is_canonical_u32(rest.substr(dot + 1))) return true;
  }
  return false;
}

std::string fallback_name(uint32_t xfer_id) { return "received-" + std::to_string(xfer_id); }

}  // namespace

std::string_view truncate_utf8_bytes(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string truncate_utf8_copy(std::string_view text, size_t limit) {
  return std::string(truncate_utf8_bytes(text, limit));
}

bool is_canonical_u32(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return false;
  }
  return std::to_string(value) == text;
}

std::string sanitize_entry_name(std::string_view name, uint32_t xfer_id, bool keep_leading_dot) {
  // 1. Drop the removed characters (and any byte that is not UTF-8), noting whether the
  //    input starts with a dot followed by an ordinary character.
  std::string filtered;
  filtered.reserve(name.size());
  bool dot_then_ordinary = false;
  size_t index = 0;
  for (size_t i = 0; i < name.size(); ++index) {
    char32_t cp = 0;
    size_t len = utf8_decode(name, i, &cp);
    const bool removed = len == 0 || is_removed(cp);
    if (len == 0) len = 1;
    if (index == 1) {
      dot_then_ordinary = name[0] == '.' && !removed && cp != ' ' && cp != '.';
    }
    if (!removed) filtered.append(name.substr(i, len));
    i += len;
  }

  // 2, 3. Dots and blanks at both ends go; nothing left gives the fallback.
  const std::string_view stem = trim_dots_and_blanks(filtered);
  if (stem.empty()) return fallback_name(xfer_id);

  // 4. The working name, with its leading dot in the keep-dot mode.
  std::string working;
  if (keep_leading_dot && dot_then_ordinary) working = ".";
  working += stem;

  // 5. Base and extension at the last dot that is neither first nor last.
  std::string base = working;
  std::string_view extension;
  bool has_extension = false;
  const size_t last_dot = working.rfind('.');
  if (last_dot != std::string::npos && last_dot != 0 && last_dot + 1 != working.size()) {
    base = working.substr(0, last_dot);
    extension = std::string_view(working).substr(last_dot + 1);
    has_extension = true;
  }

  // 6. Defuse a device name.
  if (opens_device(stem)) base.insert(0, "_");

  // 7. Length limits, never splitting a character.
  std::string out;
  if (has_extension) {
    const std::string_view ext = truncate_utf8_bytes(extension, kReceivedNameMaxExtensionBytes);
    const std::string_view cut_base = truncate_utf8_bytes(base, kReceivedNameMaxBytes - 1 - ext.size());
    if (cut_base.empty()) {
      out = ext;
    } else {
      out.reserve(cut_base.size() + 1 + ext.size());
      out.append(cut_base).append(".").append(ext);
    }
  } else {
    out = truncate_utf8_copy(base, kReceivedNameMaxBytes);
  }

  // 8. No dot or blank at the end.
  while (!out.empty() && is_dot_or_blank(out.back())) out.pop_back();
  if (out.empty()) return fallback_name(xfer_id);

  // A cut can leave a device name followed by blanks ("CON" and blanks, then the cut
  // tail) that the check above did not see: defuse it too, within the length limit.
  if (opens_device(out)) {
    out.insert(0, "_");
    if (out.size() > kReceivedNameMaxBytes) {
      // Only blanks after the device name can have made room for the cut.
      const size_t dot = out.find('.');
      if (dot != std::string::npos && dot > 0 && out[dot - 1] == ' ') out.erase(dot - 1, 1);
      else out = truncate_utf8_copy(out, kReceivedNameMaxBytes);
    }
  }

  // 9. Never hand out one of the host's own temporary names.
  if (keep_leading_dot && is_host_temporary_name(out)) return sanitize_entry_name(name, xfer_id, false);

  return out;
}

std::string sanitize_received_file_name(std::string_view name, uint32_t xfer_id) {
  return sanitize_entry_name(name, xfer_id, false);
}

std::string sanitize_name_keeping_dot(std::string_view name, uint32_t xfer_id) {
  return sanitize_entry_name(name, xfer_id, true);
}

}  // namespace kv::proto
