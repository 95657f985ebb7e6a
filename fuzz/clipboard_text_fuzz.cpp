// Fuzz target: what another program leaves on the clipboard, as the host reads it: the
// text (`read_clipboard_unicode_text`, CF_UNICODETEXT's UTF-16 bytes) and the marker
// formats that say where an item came from and whether it is sensitive
// (`read_clipboard_markers`), on a machine of the target's own.
//
// Input: a flags byte (bit n: marker n is placed: the origin, the monitor exclusion, the
// history and the cloud flags), then each placed marker's value (a length byte and its
// bytes), then the text's bytes.
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input:
//   - the text read is valid UTF-8 without NUL, and no longer than three bytes a unit;
//   - the markers read are those placed: from-self exactly when the origin is there;
//     sensitive when the exclusion is there, else when the history flag is there and not
//     a nonzero 32-bit value, else when the cloud flag is there and not nonzero.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "fuzz/fuzz_machine.hpp"
#include "host-windows/clipboard/windows_clipboard.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/clipboard.hpp"
#include "platform/sim/winsim_clipboard.hpp"

namespace {

bool nonzero_le32(const std::vector<uint8_t>& b) {
  return b.size() >= 4 && (b[0] | b[1] | b[2] | b[3]) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kv::fuzzing::FuzzMachine::get();
  kv::fuzzing::FuzzInput in(data, size);
  const uint8_t flags = in.byte();
  static const char* const kNames[] = {"Kelvara.ClipboardOrigin", "ExcludeClipboardContentFromMonitorProcessing",
                                       "CanIncludeInClipboardHistory", "CanUploadToCloudClipboard"};
  std::vector<kv::winsim::ClipboardPut> items;
  std::vector<uint8_t> values[4];
  bool placed[4] = {};
  for (int i = 0; i < 4; ++i) {
    if (!(flags & (1u << i))) continue;
    placed[i] = true;
    values[i] = in.bytes(16);
    items.push_back({0, kNames[i], values[i]});
  }
  std::vector<uint8_t> text;
  while (!in.empty()) text.push_back(in.byte());
  items.push_back({kv::win::CF_UNICODETEXT, "", text});
  if (!kv::winsim::put_clipboard_as_other_program(items).ok()) return 0;

  const auto got = kv::clipboard::read_clipboard_unicode_text();
  if (!got) std::abort();
  if (!kv::utf8_valid(*got) || got->find('\0') != std::string::npos || got->size() > (text.size() / 2) * 3)
    std::abort();

  const auto markers = kv::clipboard::read_clipboard_markers();
  if (!markers) std::abort();
  bool sensitive = false;
  if (placed[1]) sensitive = true;
  else if (placed[2] && !nonzero_le32(values[2])) sensitive = true;
  else if (placed[3]) sensitive = !nonzero_le32(values[3]);
  if (markers->from_self != placed[0] || markers->sensitive != sensitive) std::abort();
  return 0;
}
