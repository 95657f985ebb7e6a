// `winsim clipboard ...`: another program's use of the machine's clipboard.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/base/utf.hpp"
#include "platform/win/clipboard.hpp"
#include "platform/sim/winsim_clipboard.hpp"

namespace kv::winsim {

namespace {

int clipboard_usage() {
  std::fputs(
      "usage: winsim clipboard set-text TEXT [--mark NAME=HEX]... | set-image FILE [--as png|dib|dibv5] |\n"
      "       empty | show | get NAME|ID FILE\n",
      stderr);
  return 2;
}

// Reads two digits per byte, so "0aff" gives the bytes 0x0a and 0xff. An odd length or a pair
// strtoul cannot read to its end gives nullopt. An empty string is valid and gives an empty
// vector, so `--mark NAME=` puts an item without bytes.
std::optional<std::vector<uint8_t>> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    // strtoul needs a terminating NUL, which a view into a longer string does not have after two
    // digits, hence the copy.
    const std::string pair(hex.substr(i, 2));
    char* end = nullptr;
    const unsigned long v = std::strtoul(pair.c_str(), &end, 16);
    if (*end != '\0') return std::nullopt;
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// The limit counts input bytes, not digits: a limit of 16 gives at most 32 characters.
std::string to_hex(const std::vector<uint8_t>& bytes, size_t limit) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

// CF_UNICODETEXT bytes up to the first NUL unit, as UTF-8 (unpaired halves replaced).
std::string unicode_text(const std::vector<uint8_t>& bytes) {
  std::u16string units;
  // Units are stored low byte first, so 0x41 0x00 is 'A'. The `i + 1` bound leaves out an odd last
  // byte.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t u = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (u == 0) break;
    units.push_back(u);
  }
  return utf16_to_utf8_lossy(units);
}

// Turns a Status into the exit code: 0 for success, 1 after printing the error. Wrong usage is
// told apart by its own code, 2.
int report(const Status& st) {
  if (st) return 0;
  std::fprintf(stderr, "winsim: %s\n", st.error().one_line().c_str());
  return 1;
}

// A string that is a number as a whole is looked up by id, anything else by name. Base 0 lets "13"
// and "0xd" mean the same format, while "PNG" stops strtoul at its first letter and goes to the
// name lookup.
const ClipboardEntry* find_entry(const ClipboardSnapshot& snap, const std::string& which) {
  char* end = nullptr;
  const unsigned long id = std::strtoul(which.c_str(), &end, 0);
  if (!which.empty() && *end == '\0') return snap.find(static_cast<uint32_t>(id));
  return snap.find(std::string_view(which));
}

}  // namespace

// Each verb checks its own argument count, and a call that fits none of them falls through to the
// usage text at the end.
int clipboard_command(const std::vector<std::string>& args) {
  if (args.size() < 2) return clipboard_usage();
  const std::string& verb = args[1];
  if (verb == "set-text" && args.size() >= 3) {
    // The text and its marks are collected first and put in one call, so a bad mark ends in the
    // usage text before the clipboard is touched.
    std::vector<ClipboardPut> items{clipboard_text_item(args[2])};
    for (size_t i = 3; i < args.size(); i += 2) {
      if (args[i] != "--mark" || i + 1 >= args.size()) return clipboard_usage();
      const std::string& mark = args[i + 1];
      // The first '=' splits the mark, so a name cannot contain one; a leading '=' would mean an
      // empty name and is refused.
      const size_t eq = mark.find('=');
      if (eq == std::string::npos || eq == 0) return clipboard_usage();
      auto bytes = from_hex(std::string_view(mark).substr(eq + 1));
      if (!bytes) return clipboard_usage();
      items.push_back({0, mark.substr(0, eq), std::move(*bytes)});
    }
    return report(put_clipboard_as_other_program(items));
  }
  if (verb == "set-image" && (args.size() == 3 || (args.size() == 5 && args[3] == "--as"))) {
    std::ifstream in(args[2], std::ios::binary);
    if (!in) return report(Error("cannot read " + args[2]));
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    const std::string as = args.size() == 5 ? args[4] : "png";
    // PNG is identified by its name with the format left at 0, the two DIB kinds by their standard
    // number with no name.
    ClipboardPut item{0, {}, std::move(bytes)};
    if (as == "png") item.name = "PNG";
    else if (as == "dib") item.format = win::CF_DIB;
    else if (as == "dibv5") item.format = win::CF_DIBV5;
    else return clipboard_usage();
    return report(put_clipboard_as_other_program({item}));
  }
  if (verb == "empty" && args.size() == 2) return report(empty_clipboard_as_other_program());
  if (verb == "show" && args.size() == 2) {
    const ClipboardSnapshot snap = clipboard_snapshot();
    // The output is one JSON object per line: first the clipboard's own state, then one line for
    // each entry.
    std::printf("%s\n", nlohmann::json{{"sequence", snap.sequence}, {"open", snap.open}}.dump().c_str());
    for (const ClipboardEntry& e : snap.entries) {
      nlohmann::json j{{"format", e.format}, {"name", e.name}, {"size", e.bytes.size()}};
      // Text is shown whole, other formats only by their first 16 bytes; "size" still gives the
      // full length.
      if (e.format == win::CF_UNICODETEXT) j["text"] = unicode_text(e.bytes);
      else j["head"] = to_hex(e.bytes, 16);
      std::printf("%s\n", j.dump().c_str());
    }
    return 0;
  }
  if (verb == "get" && args.size() == 4) {
    const ClipboardSnapshot snap = clipboard_snapshot();
    const ClipboardEntry* e = find_entry(snap, args[2]);
    // The lookup comes before the file is opened, so asking for an absent format does not truncate
    // an existing FILE.
    if (!e) return report(Error("no format " + args[2] + " on the clipboard"));
    std::ofstream out(args[3], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(e->bytes.data()), static_cast<std::streamsize>(e->bytes.size()));
    // A failed open leaves the stream in a failed state and makes the write do nothing, so this
    // one test reports that case too.
    return out ? 0 : report(Error("cannot write " + args[3]));
  }
  return clipboard_usage();
}

}  // namespace kv::winsim
