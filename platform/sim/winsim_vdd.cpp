/*
 * Plays the virtual display driver out of one JSON state file that the processes of a machine
 * share. A change goes through change_vdd_driver: take the file lock, read the state, apply the
 * change, settle, write. Settling drops the opens of dead processes and makes the display world
 * match the slots, so PLUG and UNPLUG edit slot records alone and the monitors follow from those.
 * A monitor that is due later appears when some process next reads the display world, which leads
 * to settle_vdd_driver. The thread-local t_settling keeps that read from settling again while
 * settling is under way.
 */
#include "platform/sim/winsim_vdd.hpp"
#include "platform/sim/json_get.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/base/clock.hpp"
#include "platform/sim/bounded_record.hpp"
#include "platform/sim/machine_file.hpp"
#include "platform/sim/sim_windows.hpp"
#include "platform/win/types.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_processes.hpp"

namespace kv::winsim {

namespace fs = std::filesystem;

namespace {


char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Ignores case for ASCII letters alone; other bytes must match exactly.
bool vdd_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

std::string hex_of(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Reverses hex_of: "0aff" gives 10 and 255. An odd last digit is dropped, and a character outside
// 0-9 and a-f counts as 0, uppercase letters included.
std::vector<uint8_t> bytes_of_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  return out;
}


nlohmann::json to_json(const VddDriverState& s) {
  nlohmann::json j;
  j["interfaces"] = s.interfaces;
  j["plug_delay_ms"] = s.plug_delay_ms;
  j["steer_refused"] = s.steer_refused;
  j["version_protocol"] = s.version_protocol;
  j["version_build"] = s.version_build;
  j["list_count"] = s.list_count;
  // The two optional fields are written only when set, so a missing key reads back as unset rather
  // than as 0.
  if (s.reply_bytes) j["reply_bytes"] = *s.reply_bytes;
  if (s.steered_luid) j["steered_luid"] = *s.steered_luid;
  j["slots"] = nlohmann::json::array();
  for (const auto& slot : s.slots)
    j["slots"].push_back({{"in_use", slot.in_use},
                          {"width", slot.width},
                          {"height", slot.height},
                          {"refresh_hz", slot.refresh_hz},
                          {"visible_at_ns", slot.visible_at_ns},
                          {"device_name", slot.device_name},
                          {"open_id", slot.open_id}});
  j["opens"] = nlohmann::json::array();
  for (const auto& o : s.opens) j["opens"].push_back({{"id", o.id}, {"pid", o.pid}, {"start_time", o.start_time}});
  j["calls"] = nlohmann::json::array();
  for (const auto& c : s.calls) j["calls"].push_back({{"code", c.code}, {"input", hex_of(c.input)}});
  j["next_open"] = s.next_open;
  return j;
}

// Missing keys take the same defaults as a fresh VddDriverState, so a partial file still loads.
VddDriverState vdd_from_json(const nlohmann::json& j) {
  VddDriverState s;
  s.interfaces = get_or(j, "interfaces", std::vector<std::string>{});
  s.plug_delay_ms = get_or<uint32_t>(j, "plug_delay_ms", 300);
  s.steer_refused = get_or<bool>(j, "steer_refused", false);
  s.version_protocol = get_or<uint32_t>(j, "version_protocol", 1);
  s.version_build = get_or<uint32_t>(j, "version_build", 1);
  s.list_count = get_or<uint32_t>(j, "list_count", kVddSlots);
  // Unset and 0 differ here: unset leaves answers whole, while 0 cuts them to nothing.
  if (j.contains("reply_bytes")) s.reply_bytes = get_or<uint32_t>(j, "reply_bytes", 0);
  if (j.contains("steered_luid")) s.steered_luid = get_or<uint64_t>(j, "steered_luid", 0);
  const auto slots = get_or(j, "slots", nlohmann::json::array());
  // The array has a fixed size: surplus entries in the file are ignored, and slots the file lacks
  // stay free.
  for (size_t i = 0; i < slots.size() && i < kVddSlots; ++i) {
    VddSlotRecord& r = s.slots[i];
    r.in_use = get_or<bool>(slots[i], "in_use", false);
    r.width = get_or<uint32_t>(slots[i], "width", 0);
    r.height = get_or<uint32_t>(slots[i], "height", 0);
    r.refresh_hz = get_or<uint32_t>(slots[i], "refresh_hz", 0);
    r.visible_at_ns = get_or<int64_t>(slots[i], "visible_at_ns", 0);
    r.device_name = get_or<std::string>(slots[i], "device_name", "");
    r.open_id = get_or<uint64_t>(slots[i], "open_id", 0);
  }
  for (const auto& o : get_or(j, "opens", nlohmann::json::array()))
    s.opens.push_back({get_or<uint64_t>(o, "id", 0), get_or<uint32_t>(o, "pid", 0), get_or<uint64_t>(o, "start_time", 0)});
  for (const auto& c : get_or(j, "calls", nlohmann::json::array()))
    s.calls.push_back({get_or<uint32_t>(c, "code", 0), bytes_of_hex(get_or<std::string>(c, "input", ""))});
  // Ids start at 1, which leaves 0 as the open_id of a slot nobody plugged.
  s.next_open = std::max<uint64_t>(1, get_or<uint64_t>(j, "next_open", 1));
  return s;
}

// The machine-wide lock around the driver's state (and the world changes it makes).
class DriverLock {
 public:
  // Blocks until the lock is free. flock belongs to the open file description, so a second
  // DriverLock in the same thread would wait for the first one forever: code that runs under the
  // lock must not take it again. The folder is created first because the lock may be wanted before
  // any state was written.
  DriverLock() {
    std::error_code ec;
    fs::create_directories(vdd_state_file().parent_path(), ec);
    fd_ = ::open((vdd_state_file().string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~DriverLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  DriverLock(const DriverLock&) = delete;
  DriverLock& operator=(const DriverLock&) = delete;

 private:
  int fd_ = -1;
};

// A missing file, text that does not parse and JSON that is not an object all give the default
// state; the parser is told not to throw.
VddDriverState read_state() {
  const auto text = read_machine_file(vdd_state_file());
  if (!text) return {};
  auto j = nlohmann::json::parse(*text, nullptr, false);
  return j.is_object() ? vdd_from_json(j) : VddDriverState{};
}

Status write_state(const VddDriverState& s) { return replace_machine_file(vdd_state_file(), to_json(s).dump(1) + "\n"); }

int64_t now_ns() { return mono_ns(process_clock().mono_now()); }

// A process that is gone has no start time, and a reused pid has a different one; both count as
// dead.
bool open_live(const VddOpenRecord& o) {
  const auto start = linux_process_start_time(o.pid);
  return start && *start == o.start_time;
}

// Resetting a slot also clears its device_name, and that is what makes the next settle_world take
// the output away. An unknown id changes nothing.
void forget_open(VddDriverState& s, uint64_t open_id) {
  for (auto& slot : s.slots)
    if (slot.in_use && slot.open_id == open_id) slot = VddSlotRecord{};
  std::erase_if(s.opens, [&](const VddOpenRecord& o) { return o.id == open_id; });
}

// Takes the lowest free number: with DISPLAY1 and DISPLAY3 present the answer is DISPLAY2.
std::string free_display_name(const DisplayWorld& w) {
  for (uint32_t n = 1;; ++n) {
    std::string name = "\\\\.\\DISPLAY" + std::to_string(n);
    if (!w.find_output(name)) return name;
  }
}

// Brings the world in line with the slots: outputs of freed slots go, due ones appear.
// True when the world changed.
bool settle_world(VddDriverState& s, DisplayWorld& w) {
  bool changed = false;
  // Outputs the driver showed for slots that are no longer plugged.
  std::vector<std::string> live;
  // A plugged slot without a name is still waiting for its time and has no output to protect.
  for (const auto& slot : s.slots)
    if (slot.in_use && !slot.device_name.empty()) live.push_back(slot.device_name);
  const size_t before = w.outputs.size();
  // The driver's outputs are recognised by their monitor name, so the machine's own outputs are
  // never removed here.
  std::erase_if(w.outputs, [&](const DisplayOutput& o) {
    if (o.monitor_name != kVddMonitorName) return false;
    return std::none_of(live.begin(), live.end(), [&](const std::string& n) { return vdd_iequal(n, o.device_name); });
  });
  changed |= w.outputs.size() != before;
  const int64_t now = now_ns();
  for (auto& slot : s.slots) {
    // Skips slots that are free, already shown or not yet due. A non-empty device_name is the mark
    // of a shown slot.
    if (!slot.in_use || !slot.device_name.empty() || slot.visible_at_ns > now) continue;
    // The new output refers to its adapter by index, so index 0 has to exist even in a world that
    // had no adapter.
    if (w.adapters.empty()) w.adapters.push_back(DisplayAdapter{"Kelvara Virtual Display Adapter", 0x4B4C56ull, true, false});
    uint32_t adapter = 0;
    // A LUID that matches no adapter leaves the index at 0.
    if (s.steered_luid) {
      for (uint32_t i = 0; i < w.adapters.size(); ++i)
        if (w.adapters[i].luid == *s.steered_luid) adapter = i;
    }
    // Places the output at the right edge of the desktop: outputs at 0 and 1920 with widths 1920
    // and 1280 give 3200. Since new outputs join w.outputs inside the loop, two slots due together
    // get different names and places.
    int32_t right = 0;
    for (const auto& o : w.outputs) right = std::max<int32_t>(right, o.left + static_cast<int32_t>(o.width));
    DisplayOutput o;
    o.id = w.next_output_id++;
    o.adapter = adapter;
    o.device_name = free_display_name(w);
    o.monitor_name = std::string(kVddMonitorName);
    o.left = right;
    o.width = slot.width;
    o.height = slot.height;
    o.refresh_hz = std::max<uint32_t>(1, slot.refresh_hz);
    // Must come before the move below, which empties o.
    slot.device_name = o.device_name;
    w.outputs.push_back(std::move(o));
    changed = true;
  }
  return changed;
}

// Forgets the opens of dead processes, then settles the world. Runs under the lock.
//
// Any process of the machine may be the one that settles, and it may be killed between
// the two files it writes (a capture worker dies with its helper). The world goes first:
// cut short after it, the driver's state still holds what the next settle has to finish
// (a dead open, a slot in use), and a monitor shown for a slot the state never named is
// taken away again and shown anew. Cut short the other way round, the state would say
// nothing is left to do while the world kept a dead owner's monitor for good.
Status settle_locked(VddDriverState& s, bool state_changed) {
  const size_t opens = s.opens.size();
  // The ids are collected first because forget_open erases from s.opens, which would invalidate
  // the loop over it.
  std::vector<uint64_t> dead;
  for (const auto& o : s.opens)
    if (!open_live(o)) dead.push_back(o.id);
  for (uint64_t id : dead) forget_open(s, id);
  state_changed |= s.opens.size() != opens;
  DisplayWorld w = display_world();  // not settled again: t_settling is set
  const bool world_changed = settle_world(s, w);
  state_changed |= world_changed;
  if (world_changed) KV_TRY(set_display_world(w));
  // Not a Windows call: the point between the two files, where a test ends a process.
  if (state_changed && world_changed) (void)fault("VddDriverSettle");
  if (state_changed) KV_TRY(write_state(s));
  // Sent after both writes, so that a listener who reads the world in response finds the new one.
  if (world_changed) broadcast_display_change();
  return ok();
}

// Opens count even without a monitor, since their process may have died and the record must then
// go.
bool anything_to_settle(const VddDriverState& s) {
  if (!s.opens.empty()) return true;
  return std::any_of(s.slots.begin(), s.slots.end(), [](const VddSlotRecord& r) { return r.in_use; });
}

// Little-endian, as a Windows caller lays out a DWORD: 0x8F106000 becomes 00 60 10 8F.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Does not check bounds: the caller makes sure that four bytes lie at `at`.
uint32_t get_u32(std::span<const uint8_t> in, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in[at + i]) << (8 * i);
  return v;
}

// Set while this thread runs settle_locked. Reading the display world there calls
// settle_vdd_driver again, which without this flag would wait for the file lock its own thread
// holds. Other threads do not see the flag and wait for the lock as usual.
thread_local bool t_settling = false;

}  // namespace

std::string_view vdd_code_name(uint32_t code) {
  switch (code) {
    case kVddIoctlVersion: return "VERSION";
    case kVddIoctlPlug: return "PLUG";
    case kVddIoctlUnplug: return "UNPLUG";
    case kVddIoctlList: return "LIST";
    case kVddIoctlSteer: return "STEER";
  }
  return "UNKNOWN";
}

fs::path vdd_state_file() { return root() / "display" / "vdd.json"; }

// Takes no lock and does not settle, so a monitor that has come due may still be without its name.
VddDriverState vdd_driver_state() { return read_state(); }

// `change` runs with the lock held and before t_settling is set, so it must neither call back into
// this function nor read the display world: either could wait for the lock forever. The state
// counts as changed whatever `change` did, so it is written each time `change` succeeds.
Status change_vdd_driver(const std::function<Status(VddDriverState&)>& change) {
  const DriverLock lock;
  VddDriverState s = read_state();
  KV_TRY(change(s));
  t_settling = true;
  Status st = settle_locked(s, true);
  t_settling = false;
  return st;
}

void settle_vdd_driver() {
  if (t_settling) return;
  if (!fs::exists(vdd_state_file())) return;
  // A first look without the lock keeps ordinary reads of the world cheap. The state is read again
  // under the lock, because another process may have changed it in between.
  if (!anything_to_settle(read_state())) return;
  const DriverLock lock;
  VddDriverState s = read_state();
  t_settling = true;
  (void)settle_locked(s, false);
  t_settling = false;
}

// Replaces the interface list and leaves slots, opens and settings alone. Numbers are padded to
// four digits: instance 0 has "#0000#" in its path, instance 12 "#0012#".
Status install_vdd_driver(uint32_t instances) {
  return change_vdd_driver([&](VddDriverState& s) -> Status {
    s.interfaces.clear();
    for (uint32_t i = 0; i < instances; ++i)
      s.interfaces.push_back("\\\\?\\ROOT#DISPLAY#" + std::string(i < 10 ? "000" : "00") + std::to_string(i) + "#" +
                             std::string(kVddInterfaceClass));
    return ok();
  });
}

// Settings, the call log and next_open survive, so an id held from before the removal does not
// match a later open. With no slot in use, the settle that follows removes the driver's outputs.
Status remove_vdd_driver() {
  return change_vdd_driver([](VddDriverState& s) -> Status {
    s.interfaces.clear();
    s.slots = {};
    s.opens.clear();
    return ok();
  });
}

std::vector<VddCall> vdd_call_log() { return read_state().calls; }

Status clear_vdd_call_log() {
  return change_vdd_driver([](VddDriverState& s) -> Status {
    s.calls.clear();
    return ok();
  });
}

std::array<std::string, kVddSlots> vdd_slot_outputs() {
  // Settled first, so that a monitor due by now is already named in the answer.
  settle_vdd_driver();
  std::array<std::string, kVddSlots> out;
  const VddDriverState s = read_state();
  for (size_t i = 0; i < kVddSlots; ++i) out[i] = s.slots[i].in_use ? s.slots[i].device_name : "";
  return out;
}

// The path is compared without regard to ASCII case. The id comes from the counter in the shared
// file, so opens in different processes get different ids.
Result<uint64_t> vdd_open(std::string_view path) {
  uint64_t id = 0;
  KV_TRY(change_vdd_driver([&](VddDriverState& s) -> Status {
    const bool present =
        std::any_of(s.interfaces.begin(), s.interfaces.end(), [&](const std::string& p) { return vdd_iequal(p, path); });
    // An error returned from here stops change_vdd_driver before the write, so a failed open uses
    // up no id.
    if (!present) return Error::os(win::ERROR_FILE_NOT_FOUND);
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    id = s.next_open++;
    s.opens.push_back({id, pid, linux_process_start_time(pid).value_or(0)});
    return ok();
  }));
  return id;
}

// The monitors plugged through this open leave the world in the settle that follows; an id that is
// already forgotten does no harm.
void vdd_close(uint64_t open_id) {
  (void)change_vdd_driver([&](VddDriverState& s) -> Status {
    forget_open(s, open_id);
    return ok();
  });
}

// The driver's own refusals go into r.error while the callback still returns ok(). An Error would
// make change_vdd_driver skip the write, and the refused call would be missing from the log.
VddIoResult vdd_ioctl(uint64_t open_id, uint32_t code, std::span<const uint8_t> input, uint32_t output_size) {
  VddIoResult r;
  const Status st = change_vdd_driver([&](VddDriverState& s) -> Status {
    if (std::none_of(s.opens.begin(), s.opens.end(), [&](const VddOpenRecord& o) { return o.id == open_id; }) ||
        s.interfaces.empty()) {
      r.error = 1167;  // ERROR_DEVICE_NOT_CONNECTED: the driver went away under the handle
      return ok();
    }
    s.calls.push_back({code, {input.begin(), input.end()}});
    keep_newest(s.calls, kMachineFileCallRecordCap);
    // Two limits act differently. A caller's buffer that is too small fails the call with no
    // output, while reply_bytes shortens the answer and lets it succeed: LIST's 68 bytes fail with
    // a 64-byte buffer, but come back as 10 bytes when reply_bytes is 10.
    auto reply = [&](std::vector<uint8_t> out) {
      const size_t limit = std::min<size_t>(output_size, s.reply_bytes.value_or(UINT32_MAX));
      if (out.size() > output_size) {
        r.error = win::ERROR_INSUFFICIENT_BUFFER;
        return;
      }
      out.resize(std::min(out.size(), limit));
      r.output = std::move(out);
    };
    switch (code) {
      case kVddIoctlVersion: {
        std::vector<uint8_t> out;
        put_u32(out, s.version_protocol);
        put_u32(out, s.version_build);
        reply(std::move(out));
        return ok();
      }
      case kVddIoctlList: {
        std::vector<uint8_t> out;
        // list_count changes just this number. The records of all four slots follow in any case,
        // making 4 + 4 * 16 = 68 bytes.
        put_u32(out, s.list_count);
        for (const auto& slot : s.slots) {
          put_u32(out, slot.in_use ? 1 : 0);
          put_u32(out, slot.width);
          put_u32(out, slot.height);
          put_u32(out, slot.refresh_hz);
        }
        reply(std::move(out));
        return ok();
      }
      case kVddIoctlPlug: {
        // Four 32-bit fields; bytes beyond them are ignored.
        if (input.size() < 16) {
          r.error = win::ERROR_INVALID_PARAMETER;
          return ok();
        }
        const uint32_t slot = get_u32(input, 0), width = get_u32(input, 4), height = get_u32(input, 8),
                       hz = get_u32(input, 12);
        // The slot test also guards the array index below. Sizes must be even: 1920x1080 at 60
        // passes, while 1365x768 fails on its width and 1280x600 on its height.
        if (slot >= kVddSlots || width < 640 || width > 7680 || (width & 1) || height < 640 || height > 4320 ||
            (height & 1) || hz < 24 || hz > 240) {
          r.error = win::ERROR_INVALID_PARAMETER;
          return ok();
        }
        if (s.slots[slot].in_use) {
          r.error = win::ERROR_ALREADY_EXISTS;
          return ok();
        }
        // The empty name marks the slot as waiting. The product is taken in 64 bits, as a delay of
        // 5000 ms is already 5,000,000,000 ns. With a delay of 0 the monitor appears in the settle
        // that ends this same call.
        s.slots[slot] = VddSlotRecord{true, width, height, hz, now_ns() + int64_t{s.plug_delay_ms} * 1'000'000, "",
                                      open_id};
        return ok();
      }
      case kVddIoctlUnplug: {
        if (input.size() < 4 || get_u32(input, 0) >= kVddSlots) {
          r.error = win::ERROR_INVALID_PARAMETER;
          return ok();
        }
        VddSlotRecord& slot = s.slots[get_u32(input, 0)];
        if (!slot.in_use) {
          r.error = win::ERROR_NOT_FOUND;
          return ok();
        }
        // Clears the name too, so the settle after this call removes the output, or a monitor
        // still waiting never appears.
        slot = VddSlotRecord{};
        return ok();
      }
      case kVddIoctlSteer: {
        if (input.size() < 8) {
          r.error = win::ERROR_INVALID_PARAMETER;
          return ok();
        }
        if (s.steer_refused) {
          r.error = win::ERROR_NOT_SUPPORTED;
          return ok();
        }
        // The low half comes first, as in a Windows LUID: bytes 56 4C 4B 00 and four zeros give
        // 0x4B4C56. The value guides outputs created from now on; monitors already shown stay on
        // their adapter.
        s.steered_luid = (static_cast<uint64_t>(get_u32(input, 4)) << 32) | get_u32(input, 0);
        return ok();
      }
    }
    // Reached for unknown codes alone, since each case above returns.
    r.error = win::ERROR_INVALID_FUNCTION;
    return ok();
  });
  // Covers a failed settle or write; an error the driver already gave is kept.
  if (!st.ok() && r.error == 0) r.error = st.error().os_code().value_or(win::ERROR_INVALID_FUNCTION);
  return r;
}

// Driver monitors are numbered by slot, so slot 2 gives DISPLAY\KLV0001\2 whatever its output id.
// One that no slot names any more is left out.
std::vector<std::string> present_display_device_ids() {
  const DisplayWorld w = display_world();
  const auto names = vdd_slot_outputs();
  std::vector<std::string> ids;
  for (const auto& o : w.outputs) {
    if (o.monitor_name == kVddMonitorName) {
      for (size_t i = 0; i < names.size(); ++i)
        if (vdd_iequal(names[i], o.device_name)) ids.push_back("DISPLAY\\KLV0001\\" + std::to_string(i));
    } else {
      ids.push_back("DISPLAY\\KVS0001\\" + std::to_string(o.id));
    }
  }
  return ids;
}

namespace {

int vdd_usage() {
  std::fprintf(stderr,
               "usage: winsim vdd show\n"
               "       winsim vdd install [--instances N] | remove\n"
               "       winsim vdd delay <ms> | steer <accept|refuse> | version <protocol> <build>\n"
               "       winsim vdd list-count <n> | reply-bytes <n|full> | clear-log\n");
  return 2;
}

// Accepts plain decimal digits alone. The limit of ten keeps std::stoull from throwing on
// overflow, and the comparison then refuses 4294967296 and above.
bool vdd_parse_u32(const std::string& s, uint32_t* out) {
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long v = std::stoull(s);
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Exit status 1 means the change failed; 2, from vdd_usage, means the command line was wrong.
int status_of(const Status& st) {
  if (st.ok()) return 0;
  std::fprintf(stderr, "winsim vdd: %s\n", st.error().one_line().c_str());
  return 1;
}

}  // namespace

// A verb counts only with its exact number of arguments and valid values; everything else falls
// through to the usage text, such as `install --instances 17`.
int vdd_command(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[0] != "vdd") return vdd_usage();
  const std::string& verb = args[1];
  uint32_t a = 0, b = 0;
  if (verb == "show" && args.size() == 2) {
    // Settled first, so the printed state includes monitors that have come due and omits dead
    // opens.
    settle_vdd_driver();
    std::printf("%s\n", to_json(read_state()).dump(2).c_str());
    return 0;
  }
  if (verb == "install" && args.size() == 2) return status_of(install_vdd_driver(1));
  if (verb == "install" && args.size() == 4 && args[2] == "--instances" && vdd_parse_u32(args[3], &a) && a >= 1 && a <= 16)
    return status_of(install_vdd_driver(a));
  if (verb == "remove" && args.size() == 2) return status_of(remove_vdd_driver());
  if (verb == "clear-log" && args.size() == 2) return status_of(clear_vdd_call_log());
  // Wraps a plain assignment as a change that cannot itself fail; locking, settling and writing
  // still happen in change_vdd_driver.
  auto set = [&](const std::function<void(VddDriverState&)>& f) {
    return status_of(change_vdd_driver([&](VddDriverState& s) -> Status {
      f(s);
      return ok();
    }));
  };
  if (verb == "delay" && args.size() == 3 && vdd_parse_u32(args[2], &a)) return set([&](auto& s) { s.plug_delay_ms = a; });
  if (verb == "steer" && args.size() == 3 && (args[2] == "accept" || args[2] == "refuse"))
    return set([&](auto& s) { s.steer_refused = args[2] == "refuse"; });
  if (verb == "version" && args.size() == 4 && vdd_parse_u32(args[2], &a) && vdd_parse_u32(args[3], &b))
    return set([&](auto& s) {
      s.version_protocol = a;
      s.version_build = b;
    });
  if (verb == "list-count" && args.size() == 3 && vdd_parse_u32(args[2], &a)) return set([&](auto& s) { s.list_count = a; });
  if (verb == "reply-bytes" && args.size() == 3 && args[2] == "full") return set([](auto& s) { s.reply_bytes.reset(); });
  if (verb == "reply-bytes" && args.size() == 3 && vdd_parse_u32(args[2], &a)) return set([&](auto& s) { s.reply_bytes = a; });
  return vdd_usage();
}

}  // namespace kv::winsim
