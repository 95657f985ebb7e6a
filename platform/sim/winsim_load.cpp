/*
 * Answers questions about process times, system times, memory and processor count, either from a
 * JSON script under the machine's root or from /proc. A scripted reading goes through
 * next_entry(), which reloads the script when its file stamp has changed and hands out the next
 * entry of that kind; with no entry, the reader falls back to its /proc counterpart. The parsed
 * script and the position in each list are shared by the process's threads under one mutex. A
 * script that cannot be parsed makes scripted readings fail instead of falling back, so a broken
 * script is not mistaken for none.
 */
#include "platform/sim/winsim_load.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform/sim/machine_file.hpp"
#include "platform/win/types.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::winsim {

namespace fs = std::filesystem;

fs::path load_script_file() { return root() / "load-readings.json"; }

uint64_t clock_ticks_to_100ns(uint64_t ticks) {
  static const long hz = [] {
    const long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? v : 100;
  }();
  // The product is taken in 128 bits because ticks times ten million can pass 64 bits. At 100
  // ticks a second, 250 ticks give 25,000,000 units, which is 2.5 s.
  return static_cast<uint64_t>((static_cast<unsigned __int128>(ticks) * 10'000'000u) / static_cast<unsigned long>(hz));
}

namespace {

constexpr uint64_t kUnixEpochAs100ns = 116444736000000000ULL;  // 1601-01-01 .. 1970-01-01

// ---- the script ------------------------------------------------------------------------

enum Kind { kProcessTimes, kSystemTimes, kMemory, kLoadKinds };
constexpr const char* kMember[kLoadKinds] = {"process_times", "system_times", "memory"};

// `mu` guards all the other members. `taken` lives in memory only, so each process walks the lists
// from their start on its own.
struct Script {
  std::mutex mu;
  FileStamp stamp;
  bool present = false;
  bool malformed = false;
  nlohmann::json doc;
  uint64_t taken[kLoadKinds] = {};
};

Script& script() {
  // Never deleted, so it stays usable by threads still running while the process exits.
  static Script* s = new Script;
  return *s;
}

// The caller holds s.mu. A changed file also rewinds every list, so a new script starts at its
// first entries.
void refresh(Script& s) {
  bool exists = false;
  if (!s.stamp.changed(load_script_file().string(), &exists)) return;
  std::fill(std::begin(s.taken), std::end(s.taken), 0);
  s.present = exists;
  s.malformed = false;
  s.doc = nlohmann::json::object();
  if (!exists) return;
  // Parse exceptions are turned off: bad text gives a discarded value, which is no object and so
  // marks the script malformed.
  s.doc = nlohmann::json::parse(read_machine_file(load_script_file()).value_or(""), nullptr, false);
  s.malformed = !s.doc.is_object();
}

// The next scripted entry of a kind: nullptr when that kind is not scripted.
// Fails with ERROR_INVALID_DATA when the script cannot be read.
Result<std::optional<nlohmann::json>> next_entry(Kind kind) {
  auto& s = script();
  std::lock_guard lock(s.mu);
  refresh(s);
  if (!s.present) return std::optional<nlohmann::json>();
  if (s.malformed) return Error::os(win::ERROR_INVALID_DATA);
  auto it = s.doc.find(kMember[kind]);
  if (it == s.doc.end()) return std::optional<nlohmann::json>();
  if (!it->is_array()) return Error::os(win::ERROR_INVALID_DATA);
  // An empty list counts as not scripted; it must be caught here, since size() - 1 below would
  // wrap.
  if (it->empty()) return std::optional<nlohmann::json>();
  // The last entry repeats once the list runs out: with three entries, successive calls get 0, 1,
  // 2, 2. The position moves on even when the entry then proves invalid.
  const uint64_t n = std::min<uint64_t>(s.taken[kind]++, it->size() - 1);
  const auto& entry = (*it)[n];
  if (!entry.is_object()) return Error::os(win::ERROR_INVALID_DATA);
  return std::optional<nlohmann::json>(entry);
}

// A missing member reads as 0; a negative, fractional or non-numeric one is an error.
Result<uint64_t> member(const nlohmann::json& entry, const char* name) {
  auto it = entry.find(name);
  if (it == entry.end()) return uint64_t{0};
  if (!it->is_number_unsigned()) return Error::os(win::ERROR_INVALID_DATA);
  return it->get<uint64_t>();
}

// ---- /proc -----------------------------------------------------------------------------

// The fields of /proc/<pid>/stat after the command name: element k is field k + 3.
std::optional<std::vector<uint64_t>> stat_fields(const std::string& path) {
  const auto text = read_machine_file(path);
  if (!text) return std::nullopt;
  // The command name may itself hold spaces and parentheses, so the fields are counted from the
  // last ')'.
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text->substr(close + 1));
  std::string state;
  in >> state;
  // Holds the place of field 3, so that field n stays at index n - 3.
  std::vector<uint64_t> fields{0};  // the state letter
  // Signed, because some fields can be -1; those become 0. A value too large for it, such as an
  // unlimited rsslim (field 25), ends the loop, past every field used here.
  long long v = 0;
  while (in >> v) fields.push_back(static_cast<uint64_t>(v < 0 ? 0 : v));
  // Index 19 is field 22, the start time, the highest one read.
  if (fields.size() < 20) return std::nullopt;
  return fields;
}

std::optional<std::vector<uint64_t>> self_stat_fields() { return stat_fields("/proc/self/stat"); }

// Named values of /proc/stat ("cpu", "btime", ...): the numbers after the name.
std::optional<std::vector<uint64_t>> proc_stat_line(const std::string& name) {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key;
    ls >> key;
    // The whole key must match, so "cpu" finds the total line and not "cpu0".
    if (key != name) continue;
    std::vector<uint64_t> values;
    unsigned long long v = 0;
    while (ls >> v) values.push_back(v);
    return values;
  }
  return std::nullopt;
}

Result<ProcessTimes> real_process_times(const std::string& stat_path = "/proc/self/stat") {
  const auto f = stat_fields(stat_path);
  const auto btime = proc_stat_line("btime");
  if (!f || !btime || btime->empty()) return Error::os(win::ERROR_READ_FAULT);
  // utime is field 14, stime 15, starttime 22.
  ProcessTimes t;
  t.user = clock_ticks_to_100ns((*f)[14 - 3]);
  t.kernel = clock_ticks_to_100ns((*f)[15 - 3]);
  // starttime counts ticks since boot, so it is added to the boot time: 12345 ticks at 100 a
  // second are 123.45 s, or 1,234,500,000 units.
  t.creation = kUnixEpochAs100ns + (*btime)[0] * 10'000'000ULL + clock_ticks_to_100ns((*f)[22 - 3]);
  return t;
}

Result<SystemTimes> real_system_times() {
  const auto cpu = proc_stat_line("cpu");
  if (!cpu || cpu->size() < 4) return Error::os(win::ERROR_READ_FAULT);
  auto at = [&](size_t i) { return i < cpu->size() ? (*cpu)[i] : 0; };
  // user nice system idle iowait irq softirq steal (guest time is inside user already)
  const uint64_t idle = at(3) + at(4);
  const uint64_t busy_kernel = at(2) + at(5) + at(6) + at(7);
  SystemTimes t;
  t.idle = clock_ticks_to_100ns(idle);
  // Kernel time includes idle time, as GetSystemTimes reports it. With user 100, system 40 and
  // idle 810 ticks, kernel is 850, and busy time is 850 + 100 - 810 = 140.
  t.kernel = clock_ticks_to_100ns(busy_kernel + idle);
  t.user = clock_ticks_to_100ns(at(0) + at(1));
  return t;
}

Result<MemoryCounters> real_memory_counters() {
  const auto status = read_machine_file("/proc/self/status");
  const auto f = self_stat_fields();
  if (!status || !f) return Error::os(win::ERROR_READ_FAULT);
  auto kib = [&](const char* key) -> uint64_t {
    // The leading newline ties the key to the start of a line; the 2 added below skips it and the
    // colon. An absent key gives 0.
    const size_t at = status->find(std::string("\n") + key + ":");
    if (at == std::string::npos) return 0;
    return std::strtoull(status->c_str() + at + std::strlen(key) + 2, nullptr, 10) * 1024;
  };
  static std::mutex peak_mu;
  // The highest value seen by calls in this process; a peak between two calls is missed.
  static uint64_t peak_pagefile = 0;
  MemoryCounters m;
  m.page_faults = (*f)[10 - 3] + (*f)[12 - 3];  // minflt + majflt
  m.working_set = kib("VmRSS");
  m.peak_working_set = std::max(kib("VmHWM"), m.working_set);
  m.pagefile = kib("RssAnon") + kib("VmSwap");
  {
    std::lock_guard lock(peak_mu);
    peak_pagefile = std::max(peak_pagefile, m.pagefile);
    m.peak_pagefile = peak_pagefile;
  }
  return m;
}

uint32_t real_processor_count() {
  std::ifstream in("/proc/stat");
  std::string line;
  uint32_t n = 0;
  while (std::getline(in, line))
    if (line.size() > 3 && line.compare(0, 3, "cpu") == 0 && line[3] >= '0' && line[3] <= '9') ++n;
  return n;
}

}  // namespace

// Empty lists are left out of the file, so those kinds keep their real readings.
Status script_load_readings(const LoadScript& s) {
  nlohmann::json doc = nlohmann::json::object();
  if (s.processors) doc["processors"] = *s.processors;
  if (!s.process_times.empty()) {
    auto& a = doc["process_times"] = nlohmann::json::array();
    for (const auto& t : s.process_times)
      a.push_back({{"creation", t.creation}, {"exit", t.exit}, {"kernel", t.kernel}, {"user", t.user}});
  }
  if (!s.system_times.empty()) {
    auto& a = doc["system_times"] = nlohmann::json::array();
    for (const auto& t : s.system_times) a.push_back({{"idle", t.idle}, {"kernel", t.kernel}, {"user", t.user}});
  }
  if (!s.memory.empty()) {
    auto& a = doc["memory"] = nlohmann::json::array();
    for (const auto& m : s.memory)
      a.push_back({{"page_faults", m.page_faults}, {"peak_working_set", m.peak_working_set},
                   {"working_set", m.working_set}, {"pagefile", m.pagefile}, {"peak_pagefile", m.peak_pagefile}});
  }
  KV_TRY(replace_machine_file(load_script_file(), doc.dump(2) + "\n"));
  // Comes after the file is replaced: done earlier, another thread's refresh() could load the old
  // script in between.
  std::lock_guard lock(script().mu);
  script().stamp.invalidate();
  return ok();
}

Status clear_load_script() {
  std::error_code ec;
  // Removing a file that is not there sets no error, so clearing twice succeeds.
  fs::remove(load_script_file(), ec);
  if (ec) return Error(ec.message()).context("remove " + load_script_file().string());
  return ok();
}

Result<ProcessTimes> read_process_times() {
  KV_TRY_ASSIGN(auto entry, next_entry(kProcessTimes));
  if (!entry) return real_process_times();
  ProcessTimes t;
  KV_TRY_ASSIGN(t.creation, member(*entry, "creation"));
  KV_TRY_ASSIGN(t.exit, member(*entry, "exit"));
  KV_TRY_ASSIGN(t.kernel, member(*entry, "kernel"));
  KV_TRY_ASSIGN(t.user, member(*entry, "user"));
  return t;
}

// Bypasses the script, and uses up none of its entries.
Result<ProcessTimes> read_process_times_of(uint32_t pid) {
  return real_process_times("/proc/" + std::to_string(pid) + "/stat");
}

Result<SystemTimes> read_system_times() {
  KV_TRY_ASSIGN(auto entry, next_entry(kSystemTimes));
  if (!entry) return real_system_times();
  SystemTimes t;
  KV_TRY_ASSIGN(t.idle, member(*entry, "idle"));
  KV_TRY_ASSIGN(t.kernel, member(*entry, "kernel"));
  KV_TRY_ASSIGN(t.user, member(*entry, "user"));
  return t;
}

Result<MemoryCounters> read_memory_counters() {
  KV_TRY_ASSIGN(auto entry, next_entry(kMemory));
  if (!entry) return real_memory_counters();
  MemoryCounters m;
  KV_TRY_ASSIGN(m.page_faults, member(*entry, "page_faults"));
  KV_TRY_ASSIGN(m.peak_working_set, member(*entry, "peak_working_set"));
  KV_TRY_ASSIGN(m.working_set, member(*entry, "working_set"));
  KV_TRY_ASSIGN(m.pagefile, member(*entry, "pagefile"));
  KV_TRY_ASSIGN(m.peak_pagefile, member(*entry, "peak_pagefile"));
  return m;
}

// With no error to return, 0 stands for a failure: a malformed script, a bad or over-32-bit count,
// or an unreadable /proc/stat. The count is a single value, not a list that advances.
uint32_t read_processor_count() {
  {
    auto& s = script();
    std::lock_guard lock(s.mu);
    refresh(s);
    if (s.present && !s.malformed) {
      auto it = s.doc.find("processors");
      if (it != s.doc.end()) {
        if (!it->is_number_unsigned() || it->get<uint64_t>() > 0xFFFFFFFFu) return 0;
        return static_cast<uint32_t>(it->get<uint64_t>());
      }
    } else if (s.malformed) {
      return 0;
    }
  }
  return real_processor_count();
}

}  // namespace kv::winsim
