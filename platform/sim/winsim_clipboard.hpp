// The simulated machine's clipboard: one per machine, under <root>/clipboard/, shared by
// every process of a test (the calls themselves are in platform/win/clipboard.hpp).
//
//   state.json      the sequence number, the thread holding the clipboard open (pid, tid)
//                   and the formats in the order they were placed
//   data/<id>.bin   each format's bytes
//   registry.json   the registered format names; the n-th name has id 0xC000 + n
//   lock            taken (flock) around every read and change
//
// Tests and `winsim clipboard` act as another program: they go through the same calls on a
// thread of their own, so the host sees a foreign change, and they read the machine's
// files directly to see what the host left.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::winsim {

// --- the machine state the calls use -------------------------------------------------

struct ClipboardMachineState {
  uint32_t sequence = 1;
  uint32_t open_pid = 0;  // 0: nobody holds it open
  uint32_t open_tid = 0;
  std::vector<uint32_t> formats;  // in the order placed
};

// Holds the machine-wide clipboard lock for its lifetime.
class ClipboardMachineLock {
 public:
  ClipboardMachineLock();
  ~ClipboardMachineLock();
  ClipboardMachineLock(const ClipboardMachineLock&) = delete;
  ClipboardMachineLock& operator=(const ClipboardMachineLock&) = delete;

 private:
  int fd_ = -1;
};

// Under the lock: the state (a holder whose thread is gone is dropped), its replacement,
// one format's bytes and their replacement or removal.
ClipboardMachineState read_clipboard_state();
Status write_clipboard_state(const ClipboardMachineState& state);
std::optional<std::vector<uint8_t>> read_clipboard_format(uint32_t format);
Status write_clipboard_format(uint32_t format, const std::vector<uint8_t>& bytes);
void remove_clipboard_formats();
// The registry: the id of a name (registering it when new; 0 when the ids are used up),
// and the name of a registered id.
uint32_t register_clipboard_name(std::string_view utf8_name);
std::optional<std::string> clipboard_format_name(uint32_t format);

// --- for tests and `winsim clipboard` --------------------------------------------------

struct ClipboardEntry {
  uint32_t format = 0;
  std::string name;  // registered formats only
  std::vector<uint8_t> bytes;
  friend bool operator==(const ClipboardEntry&, const ClipboardEntry&) = default;
};
struct ClipboardSnapshot {
  uint32_t sequence = 0;
  bool open = false;
  std::vector<ClipboardEntry> entries;  // in the order placed
  // The entry of a standard format or a registered name, when there.
  const ClipboardEntry* find(uint32_t format) const;
  const ClipboardEntry* find(std::string_view name) const;
};
// What is on the clipboard now, read from the machine's files.
ClipboardSnapshot clipboard_snapshot();

// One item another program places: a standard format (name empty) or a registered one.
struct ClipboardPut {
  uint32_t format = 0;
  std::string name;
  std::vector<uint8_t> bytes;
};
// Opens, empties, places every item in order and closes, on a thread of its own; fails
// when the clipboard cannot be opened or a call fails.
Status put_clipboard_as_other_program(const std::vector<ClipboardPut>& items);
// The text as CF_UNICODETEXT (UTF-16 with its NUL).
ClipboardPut clipboard_text_item(std::string_view utf8);
// Empties the clipboard as another program.
Status empty_clipboard_as_other_program();

// `winsim clipboard set-text TEXT [--mark NAME=HEX]... | set-image FILE [--as png|dib|dibv5]
// | set-format NAME|ID HEX | empty | show | get NAME|ID FILE`.
int clipboard_command(const std::vector<std::string>& args);

}  // namespace kv::winsim
