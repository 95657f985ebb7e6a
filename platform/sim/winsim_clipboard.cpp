/*
 * Stores the machine's clipboard as files and reaches it from two sides. The state and format
 * functions work on the files directly and take no lock themselves, so their caller must hold
 * ClipboardMachineLock around a whole read and change; the name functions and clipboard_snapshot
 * take it on their own. The other side places or empties content through the win:: clipboard calls
 * on a short-lived thread, as a separate program would.
 */
#include "platform/sim/winsim_clipboard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/sim/machine_file.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/clipboard.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::winsim {

namespace fs = std::filesystem;

namespace {

// Registered ids run from 0xC000 to 0xFFFF, room for 16384 names. An id is this base plus the
// name's position in the registry.
constexpr uint32_t kFirstRegisteredId = 0xC000;
constexpr uint32_t kLastRegisteredId = 0xFFFF;

fs::path clipboard_dir() { return root() / "clipboard"; }
fs::path state_file() { return clipboard_dir() / "state.json"; }
fs::path registry_file() { return clipboard_dir() / "registry.json"; }
fs::path data_dir() { return clipboard_dir() / "data"; }
fs::path data_file(uint32_t format) { return data_dir() / (std::to_string(format) + ".bin"); }

// Looks for the thread under its process, so a holder that ended while its process runs on also
// counts as gone. A failed lookup counts as gone too.
bool thread_alive(uint32_t pid, uint32_t tid) {
  std::error_code ec;
  return fs::exists(fs::path("/proc") / std::to_string(pid) / "task" / std::to_string(tid), ec);
}

// The order of the array carries the ids, so names may only be appended; sorting or removing one
// would give later names different ids.
std::vector<std::string> read_registry() {
  std::vector<std::string> names;
  const auto text = read_machine_file(registry_file());
  if (!text) return names;
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_array()) return names;
  for (const auto& n : j)
    if (n.is_string()) names.push_back(n.get<std::string>());
  return names;
}

}  // namespace

ClipboardMachineLock::ClipboardMachineLock() {
  std::error_code ec;
  fs::create_directories(clipboard_dir(), ec);
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, which would hold
  // the lock after this object is gone.
  fd_ = ::open((clipboard_dir() / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // Blocks until the lock is free and tries again when a signal interrupts the wait. The lock
  // belongs to this open descriptor, so a second ClipboardMachineLock taken by the same thread
  // while the first lives would wait forever.
  if (fd_ >= 0)
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

ClipboardMachineLock::~ClipboardMachineLock() {
  // Closing the descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

// A missing or malformed file gives the defaults: sequence 1, nobody holding it open, no formats.
ClipboardMachineState read_clipboard_state() {
  ClipboardMachineState st;
  const auto text = read_machine_file(state_file());
  if (!text) return st;
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return st;
  st.sequence = j.value("sequence", 1u);
  st.open_pid = j.value("open_pid", 0u);
  st.open_tid = j.value("open_tid", 0u);
  if (j.contains("formats") && j["formats"].is_array())
    for (const auto& f : j["formats"])
      if (f.is_number_unsigned()) st.formats.push_back(f.get<uint32_t>());
  // Only the returned copy drops the dead holder; the file keeps it until the next
  // write_clipboard_state.
  if (st.open_pid != 0 && !thread_alive(st.open_pid, st.open_tid)) st.open_pid = st.open_tid = 0;
  return st;
}

Status write_clipboard_state(const ClipboardMachineState& state) {
  nlohmann::json j = {{"sequence", state.sequence},
                      {"open_pid", state.open_pid},
                      {"open_tid", state.open_tid},
                      {"formats", state.formats}};
  return replace_machine_file(state_file(), j.dump());
}

// No value means the format's file could not be read; a format placed with no bytes gives an empty
// vector instead.
std::optional<std::vector<uint8_t>> read_clipboard_format(uint32_t format) {
  const auto text = read_machine_file(data_file(format));
  if (!text) return std::nullopt;
  return std::vector<uint8_t>(text->begin(), text->end());
}

Status write_clipboard_format(uint32_t format, const std::vector<uint8_t>& bytes) {
  std::error_code ec;
  fs::create_directories(data_dir(), ec);
  return replace_machine_file(data_file(format), std::string(bytes.begin(), bytes.end()));
}

void remove_clipboard_formats() {
  std::error_code ec;
  // Takes the whole folder away; write_clipboard_format makes it again when the next format is
  // placed.
  fs::remove_all(data_dir(), ec);
}

uint32_t register_clipboard_name(std::string_view utf8_name) {
  // Held from the lookup to the write, so two processes registering at once cannot give one id to
  // different names.
  ClipboardMachineLock lock;
  std::vector<std::string> names = read_registry();
  // Names match in any ASCII letter case: with "A" and "B" registered, "b" gives 0xC001 and a new
  // "C" gets 0xC002.
  for (size_t i = 0; i < names.size(); ++i)
    if (ascii_iequals(names[i], utf8_name)) return kFirstRegisteredId + static_cast<uint32_t>(i);
  // With 16383 names the next id is 0xFFFF and still fits; with 16384 it would be 0x10000, so
  // registration is refused.
  if (kFirstRegisteredId + names.size() > kLastRegisteredId) return 0;
  names.emplace_back(utf8_name);
  // The id is handed out only once the name is saved, since other processes learn it from the
  // file.
  if (!replace_machine_file(registry_file(), nlohmann::json(names).dump())) return 0;
  return kFirstRegisteredId + static_cast<uint32_t>(names.size() - 1);
}

std::optional<std::string> clipboard_format_name(uint32_t format) {
  // Standard formats lie outside this range and have no registered name, so they are answered
  // without taking the lock.
  if (format < kFirstRegisteredId || format > kLastRegisteredId) return std::nullopt;
  ClipboardMachineLock lock;
  const std::vector<std::string> names = read_registry();
  const size_t index = format - kFirstRegisteredId;
  if (index >= names.size()) return std::nullopt;
  return names[index];
}

// The pointer refers into entries and holds only while the snapshot lives and its entries are not
// changed.
const ClipboardEntry* ClipboardSnapshot::find(uint32_t format) const {
  for (const auto& e : entries)
    if (e.format == format) return &e;
  return nullptr;
}

const ClipboardEntry* ClipboardSnapshot::find(std::string_view name) const {
  for (const auto& e : entries)
    if (!e.name.empty() && ascii_iequals(e.name, name)) return &e;
  return nullptr;
}

ClipboardSnapshot clipboard_snapshot() {
  std::vector<uint32_t> formats;
  ClipboardSnapshot snap;
  {
    // State and bytes are read under one lock, so the formats listed and their contents belong to
    // the same moment.
    ClipboardMachineLock lock;
    const ClipboardMachineState st = read_clipboard_state();
    snap.sequence = st.sequence;
    snap.open = st.open_pid != 0;
    for (uint32_t f : st.formats) {
      ClipboardEntry e;
      e.format = f;
      // A listed format whose bytes cannot be read stays in the snapshot with empty bytes, keeping
      // the placed order complete.
      e.bytes = read_clipboard_format(f).value_or(std::vector<uint8_t>{});
      snap.entries.push_back(std::move(e));
    }
  }
  // Names are looked up after the block above has released the lock, because clipboard_format_name
  // takes it itself and would otherwise wait on this thread forever.
  for (auto& e : snap.entries) e.name = clipboard_format_name(e.format).value_or("");
  return snap;
}

ClipboardPut clipboard_text_item(std::string_view utf8) {
  ClipboardPut item;
  item.format = win::CF_UNICODETEXT;
  // Text that cannot be converted becomes an empty string, leaving just the terminator.
  const std::u16string units = utf8_to_utf16(utf8).value_or(std::u16string());
  for (char16_t u : units) {
    // Low byte first, as UTF-16 is laid out on Windows: "A" becomes 41 00, followed by the two
    // zero bytes of the NUL.
    item.bytes.push_back(static_cast<uint8_t>(u & 0xFF));
    item.bytes.push_back(static_cast<uint8_t>(u >> 8));
  }
  item.bytes.push_back(0);
  item.bytes.push_back(0);
  return item;
}

namespace {

Status os_failure(const char* call) { return Error::os(win::GetLastError()).context(call); }

// The calls another program makes, run on the calling thread.
Status place_items(const std::vector<ClipboardPut>* items) {
  if (!win::OpenClipboard(nullptr)) return os_failure("OpenClipboard");
  Status result;
  if (!win::EmptyClipboard()) {
    result = os_failure("EmptyClipboard");
  } else if (items) {
    // Stops at the first failure; items placed before it stay on the clipboard. A null list skips
    // this loop, so the clipboard is only emptied.
    for (const ClipboardPut& item : *items) {
      uint32_t format = item.format;
      // A name takes precedence over the format number, which is then ignored.
      if (!item.name.empty()) {
        const std::u16string name = utf8_to_utf16(item.name).value_or(std::u16string());
        format = win::RegisterClipboardFormatW(name.c_str());
      }
      // SetClipboardData expects movable memory, so the block is a handle that must be locked to
      // get a pointer and unlocked before it is handed over.
      win::HGLOBAL mem = win::GlobalAlloc(win::GMEM_MOVEABLE, item.bytes.size());
      void* p = mem ? win::GlobalLock(mem) : nullptr;
      if (!p) {
        if (mem) win::GlobalFree(mem);
        result = os_failure("GlobalAlloc");
        break;
      }
      if (!item.bytes.empty()) std::memcpy(p, item.bytes.data(), item.bytes.size());
      win::GlobalUnlock(mem);
      if (!win::SetClipboardData(format, mem)) {
        // Ownership passes to the clipboard only when SetClipboardData succeeds, so the block is
        // freed here on failure and must not be freed otherwise.
        win::GlobalFree(mem);
        result = os_failure("SetClipboardData");
        break;
      }
    }
  }
  // Every path after a successful open ends here, failures included, so the clipboard is not left
  // held.
  win::CloseClipboard();
  return result;
}

Status on_own_thread(const std::vector<ClipboardPut>* items) {
  Status result;
  std::thread t([&] { result = place_items(items); });
  // Joining before the return keeps items and result, both reached by reference or pointer from
  // the thread, alive while it runs.
  t.join();
  return result;
}

}  // namespace

Status put_clipboard_as_other_program(const std::vector<ClipboardPut>& items) { return on_own_thread(&items); }

Status empty_clipboard_as_other_program() { return on_own_thread(nullptr); }

}  // namespace kv::winsim
