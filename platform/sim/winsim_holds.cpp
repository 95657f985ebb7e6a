#include "platform/sim/winsim_holds.hpp"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>
#include <utility>

#include "platform/base/thread.hpp"
#include "platform/sim/machine_file.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_access.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_impersonation.hpp"
#include "platform/sim/winsim_owner.hpp"

namespace kv::winsim {

namespace fs = std::filesystem;

namespace {

// ---- the switch ----

constexpr int64_t kLookEveryNs = 250'000'000;

std::atomic<bool> g_exempt{false};
thread_local unsigned t_machine_own = 0;

// The switch as this process last looked at it, for the machine it looked at (the root's
// name, hashed: a test gives each case a machine of its own).
std::atomic<uint64_t> g_looked_machine{0};
std::atomic<int64_t> g_next_look{0};
std::atomic<bool> g_on{false};

std::atomic<uint64_t> g_switch_looks{0};
std::atomic<uint64_t> g_weighed{0};
std::atomic<uint64_t> g_recorded{0};

int64_t coarse_now_ns() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Which machine root() names now, without building it: the variables it is made from.
uint64_t machine_key() {
  const char* r = std::getenv("WINSIM_ROOT");
  if (!r || !*r) r = std::getenv("HOME");
  uint64_t h = 14695981039346656037ull;  // FNV-1a; never 0 for a name
  for (const char* p = r ? r : ""; *p; ++p) {
    h ^= static_cast<unsigned char>(*p);
    h *= 1099511628211ull;
  }
  return h | 1;
}

fs::path holds_folder() { return root() / "holds"; }
fs::path switch_file() { return holds_folder() / "recording"; }

void remember_switch(uint64_t machine, bool on, int64_t now) {
  g_on.store(on, std::memory_order_relaxed);
  g_looked_machine.store(machine, std::memory_order_relaxed);
  g_next_look.store(now + kLookEveryNs, std::memory_order_relaxed);
}

bool switch_on() {
  const uint64_t machine = machine_key();
  const int64_t now = coarse_now_ns();
  if (machine == g_looked_machine.load(std::memory_order_relaxed) && now < g_next_look.load(std::memory_order_relaxed))
    return g_on.load(std::memory_order_relaxed);
  g_switch_looks.fetch_add(1, std::memory_order_relaxed);
  const bool on = ::access(switch_file().c_str(), F_OK) == 0;
  remember_switch(machine, on, now);
  return on;
}

// Whether the calling thread's calls are weighed at all: cheap, no file call but the
// switch's look.
bool weighed_here() {
  if (t_machine_own != 0 || in_bounded_call() || g_exempt.load(std::memory_order_relaxed)) return false;
  return switch_on();
}

// ---- who calls, and who else could open ----

// The effective token's user SID, when it is LocalSystem's or holds the Administrators
// group; nothing for a standard user's token.
std::optional<std::string> privileged_caller() {
  const auto sids = effective_token_sids();
  if (sids.empty()) return std::nullopt;
  for (const auto& s : sids)
    if (s == kLocalSystemSid || s == kAdministratorsSid) return sids.front();
  return std::nullopt;
}

// Rights on a folder that take part in sharing: listing (FILE_LIST_DIRECTORY), adding a
// file or folder, traversing and deleting it. WRITE_DAC and WRITE_OWNER are counted too:
// whoever holds them can give herself the others, as an owner can.
constexpr uint32_t kFolderSharingRights = 0x1u | 0x2u | 0x4u | 0x20u | 0x10000u | 0x40000u | 0x80000u;
constexpr uint32_t kAddFile = 0x2u;
constexpr uint32_t kAddSubdirectory = 0x4u;

class Weigher {
 public:
  explicit Weigher(std::string own) : own_(std::move(own)) {}

  // Whether an account other than LocalSystem, the Administrators and the caller could
  // open the existing file or folder with a right in `rights`. Deny entries are not
  // weighed (allow_entries leaves them out): counting a call too many is the safe side.
  bool others_may(const fs::path& host, uint32_t rights) const {
    if (other(owner_sid_of(host))) return true;  // an owner may always take WRITE_DAC
    const auto grants = allow_entries(host);
    if (!grants) return true;  // under the machine's open folders: everyone
    for (const auto& g : *grants)
      if ((g.rights & rights) && other(g.sid)) return true;
    return false;
  }

  bool others_may_open(const fs::path& host, bool folder) const {
    return others_may(host, folder ? kFolderSharingRights : ~0u);
  }

  // Whether another account could make the missing path first (a folder when `folder`):
  // add its name to its folder, or, when folders on its way are missing too, the first
  // of them to the nearest folder that is there.
  bool others_may_make(const fs::path& host, bool folder) const {
    fs::path at = host.parent_path();
    bool direct = true;
    struct stat st {};
    while (::stat(at.c_str(), &st) != 0) {
      if (!at.has_parent_path() || at.parent_path() == at) return true;
      at = at.parent_path();
      direct = false;
    }
    if (!S_ISDIR(st.st_mode)) return false;  // a file on the way: nothing can be made there
    return others_may(at, direct && !folder ? kAddFile : kAddSubdirectory);
  }

  // The existing entry at `reach` (lying at `host`) or, missing, its name.
  bool counts(const fs::path& host, const fs::path& reach, bool missing_is_folder) const {
    struct stat st {};
    if (::stat(reach.c_str(), &st) != 0) return others_may_make(host, missing_is_folder);
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return false;  // a pipe or device: no file
    return others_may_open(host, S_ISDIR(st.st_mode));
  }

 private:
  bool other(const std::string& sid) const {
    return sid != kLocalSystemSid && sid != kAdministratorsSid && sid != own_;
  }
  std::string own_;
};

// The weigher for this call: none when the call is not weighed (recording off, the
// machine's own, inside a bounded call, or a standard user's token).
std::optional<Weigher> weigher() {
  if (!weighed_here()) return std::nullopt;
  g_weighed.fetch_add(1, std::memory_order_relaxed);
  auto own = privileged_caller();
  if (!own) return std::nullopt;
  return Weigher(std::move(*own));
}

// ---- the record ----

std::string self_executable() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string("?");
}

// The program's role: its first argument when that is an option ("--helper" gives
// "helper"), else its name.
std::string role_of_process() {
  static std::mutex mu;
  static pid_t for_pid = 0;
  static std::string role;
  const std::lock_guard lock(mu);
  if (for_pid == ::getpid()) return role;
  std::string cmdline = read_machine_file("/proc/self/cmdline").value_or("");
  std::vector<std::string> args;
  for (size_t at = 0; at < cmdline.size();) {
    const size_t end = std::min(cmdline.find('\0', at), cmdline.size());
    args.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  if (args.size() >= 2 && args[1].size() > 2 && args[1].compare(0, 2, "--") == 0 &&
      args[1].find('=') == std::string::npos) {
    role = args[1].substr(2);
  } else {
    std::string exe = args.empty() ? self_executable() : args[0];
    const size_t cut = exe.find_last_of("\\/");
    role = cut == std::string::npos ? exe : exe.substr(cut + 1);
  }
  for_pid = ::getpid();
  return role;
}

struct Call {
  std::string_view call;
  std::string_view api;
  std::string_view path;
  std::string_view to;
  bool is_open = false;
  uint32_t access = 0;
  uint32_t disposition = 0;
};

// The calling thread's stack: each frame's module and the address addr2line takes for it
// (a return address less one, so it names the call's line).
nlohmann::json stack_of_call(nlohmann::json* modules) {
  void* pcs[64];
  const int n = ::backtrace(pcs, 64);
  std::map<std::string, size_t> index;
  nlohmann::json frames = nlohmann::json::array();
  for (int i = 1; i < n; ++i) {  // the first frame is this function
    const auto pc = reinterpret_cast<uintptr_t>(pcs[i]) - 1;
    Dl_info info{};
    link_map* map = nullptr;
    if (!::dladdr1(reinterpret_cast<void*>(pc), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !map)
      continue;
    // The main program has no name of its own in the loader's list. A position-dependent
    // one loads at its link address (l_addr 0): addr2line takes the address itself; a
    // shared object or a position-independent program takes the offset from its base.
    const std::string module = map->l_name && *map->l_name ? std::string(map->l_name) : self_executable();
    auto [at, made] = index.emplace(module, index.size());
    if (made) modules->push_back(module);
    frames.push_back({at->second, uint64_t(pc - map->l_addr)});
  }
  return frames;
}

void record(const Call& c) {
  nlohmann::json j;
  j["pid"] = static_cast<uint32_t>(::getpid());
  j["user"] = process_user();
  j["elevated"] = process_is_elevated();
  if (auto as = thread_impersonated_user()) j["impersonating"] = *as;
  j["role"] = role_of_process();
  j["call"] = c.call;
  j["api"] = c.api;
  j["path"] = c.path;
  if (!c.to.empty()) j["to"] = c.to;
  if (c.is_open) {
    j["access"] = c.access;
    j["disposition"] = c.disposition;
  }
  nlohmann::json modules = nlohmann::json::array();
  j["frames"] = stack_of_call(&modules);
  j["modules"] = std::move(modules);
  const std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // One write of a whole line on a descriptor opened for appending: the lines of all the
  // machine's processes land whole, one after another.
  const int fd = ::open(hold_record_file().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && uint64_t(st.st_size) < kHoldRecordCap) {
    if (::write(fd, line.data(), line.size()) == ssize_t(line.size())) g_recorded.fetch_add(1, std::memory_order_relaxed);
  }
  ::close(fd);
}

// Where the file a descriptor is open on lies now.
std::optional<fs::path> path_of_descriptor(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace

// ---- the switch ----

Status set_hold_recording(bool on) {
  std::error_code ec;
  fs::create_directories(holds_folder(), ec);
  if (ec) return Error(ec.message()).context("make " + holds_folder().string());
  if (on) {
    KV_TRY(replace_file_in_folder(switch_file(), "on\n"));
  } else if (::unlink(switch_file().c_str()) != 0 && errno != ENOENT) {
    return Error(std::strerror(errno)).context("remove " + switch_file().string());
  }
  remember_switch(machine_key(), on, coarse_now_ns());
  return ok();
}

bool hold_recording_on() { return ::access(switch_file().c_str(), F_OK) == 0; }

Status clear_hold_record() {
  // Emptied in place: a process appending meanwhile adds its line to the emptied record.
  if (::truncate(hold_record_file().c_str(), 0) != 0 && errno != ENOENT)
    return Error(std::strerror(errno)).context("empty " + hold_record_file().string());
  return ok();
}

fs::path hold_record_file() { return holds_folder() / "record.jsonl"; }

void exempt_process_from_hold_record() { g_exempt.store(true); }

MachineOwnCalls::MachineOwnCalls() { ++t_machine_own; }
MachineOwnCalls::~MachineOwnCalls() { --t_machine_own; }

HoldRecorderCounts hold_recorder_counts() {
  return {g_switch_looks.load(), g_weighed.load(), g_recorded.load()};
}

// ---- the calls ----

void note_open_call(const HoldTarget& target, const HoldOpen& open) {
  const auto w = weigher();
  if (!w) return;
  struct stat st {};
  const int found = open.link_itself ? ::lstat(target.reach.c_str(), &st) : ::stat(target.reach.c_str(), &st);
  bool counts = false;
  if (found != 0) {
    counts = (open.breaks_oplock || open.shares) && w->others_may_make(target.host, false);
  } else if (S_ISDIR(st.st_mode)) {
    counts = open.shares && w->others_may_open(target.host, true);
  } else if (S_ISREG(st.st_mode)) {
    counts = (open.breaks_oplock || open.shares) && w->others_may_open(target.host, false);
  }  // a link opened itself, a pipe or a device: no oplock, no share mode to meet
  if (counts) record({"open", open.api, target.windows, {}, true, open.access, open.disposition});
}

void note_delete_call(std::string_view api, const HoldTarget& target, bool folder) {
  const auto w = weigher();
  if (w && w->counts(target.host, target.reach, folder)) record({"delete", api, target.windows});
}

void note_list_call(std::string_view api, const HoldTarget& folder, std::string_view named) {
  const auto w = weigher();
  if (!w) return;
  struct stat st {};
  const bool counts = ::stat(folder.reach.c_str(), &st) != 0 ? w->others_may_make(folder.host, true)
                                                             : S_ISDIR(st.st_mode) && w->others_may_open(folder.host, true);
  if (counts) record({"list", api, named});
}

namespace {

// A rename of the entry at `from` (`from_st`, or missing) to the target.
bool rename_counts(const Weigher& w, const fs::path& from, const struct stat* from_st, const HoldTarget& to) {
  const bool folder = from_st && S_ISDIR(from_st->st_mode);
  if (from_st ? w.others_may_open(from, folder) : w.others_may_make(from, false)) return true;
  return w.counts(to.host, to.reach, folder);
}

}  // namespace

void note_rename_call(std::string_view api, const HoldTarget& from, const HoldTarget& to) {
  const auto w = weigher();
  if (!w) return;
  struct stat st {};
  const bool there = ::stat(from.reach.c_str(), &st) == 0;
  if (rename_counts(*w, from.host, there ? &st : nullptr, to)) record({"rename", api, from.windows, to.windows});
}

void note_handle_rename_call(std::string_view api, int fd, std::string_view windows, const HoldTarget& to) {
  const auto w = weigher();
  if (!w) return;
  struct stat st {};
  const auto host = path_of_descriptor(fd);
  if (!host || ::fstat(fd, &st) != 0) return;  // no file: the call fails
  if (rename_counts(*w, *host, &st, to)) record({"rename", api, windows, to.windows});
}

void note_write_call(std::string_view api, int fd, std::string_view windows) {
  const auto w = weigher();
  if (!w) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;  // a pipe's or a device's write waits for no file
  const auto host = path_of_descriptor(fd);
  if (host && w->others_may_open(*host, false)) record({"write", api, windows});
}

void note_write_call(std::string_view api, const HoldTarget& target) {
  const auto w = weigher();
  if (w && w->counts(target.host, target.reach, false)) record({"write", api, target.windows});
}

bool hold_calls_weighed() { return weighed_here(); }

// ---- reading the record ----

namespace {

// The project's top folders (the checkout's libraries, its tests, benchmarks and fuzz
// targets); a source file below one of them lies in the project.
const std::set<std::string>& project_folders() {
  static const std::set<std::string> folders = {"platform",     "proto",        "core",         "media-policy",
                                                "host-core",    "host-windows", "host-runtime", "host-service",
                                                "viewer-core",  "tests",        "bench",        "fuzz"};
  return folders;
}

// The file's path within the checkout ("host-service/logging.cpp"), or empty when it lies
// outside any. The line tables name a file through the folder it was compiled in, which the
// compiler cache may have taken from another checkout of the same sources: the checkout is
// the folder on its way that holds the project's map and platform/ (the first one found
// from the top), else, when that checkout is not on this machine, the path from its first
// project folder on, unless it lies among the system's files.
std::string project_file(const std::string& file) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::string> known;
  const std::lock_guard lock(mu);
  if (auto it = known.find(file); it != known.end()) return it->second;
  std::string out;
  if (!file.empty() && file[0] != '?') {
    const fs::path p = fs::path(file).lexically_normal();
    const std::vector<fs::path> parts(p.begin(), p.end());
    auto rest_from = [&](size_t i) {
      fs::path r;
      for (size_t k = i; k < parts.size(); ++k) r /= parts[k];
      return r.generic_string();
    };
    std::optional<size_t> first;
    fs::path prefix;
    for (size_t i = 0; i + 1 < parts.size() && out.empty(); ++i) {
      if (project_folders().count(parts[i].string())) {
        if (!first) first = i;
        std::error_code ec;
        if (fs::exists(prefix / "ARCHITECTURE.md", ec) && fs::is_directory(prefix / "platform" / "sim", ec))
          out = rest_from(i);
      }
      prefix /= parts[i];
    }
    const std::string g = p.generic_string();
    const bool system = g.rfind("/usr/", 0) == 0 || g.rfind("/lib", 0) == 0 || g.rfind("/opt/", 0) == 0;
    if (out.empty() && first && !system) out = rest_from(*first);
  }
  known.emplace(file, out);
  return out;
}

bool in_machine_folders(const std::string& rel) {
  for (const char* m : {"platform/win/", "platform/sim/", "platform/base/", "platform/net/", "platform/tools/"})
    if (rel.rfind(m, 0) == 0) return true;
  return false;
}

// "kv::service::open_log_file[abi:cxx11](std::basic_string_view<...>)" -> "open_log_file".
std::string plain_function(std::string f) {
  for (const std::string anon = "(anonymous namespace)"; ;) {
    const size_t at = f.find(anon);
    if (at == std::string::npos) break;
    f.replace(at, anon.size(), "{anonymous}");
  }
  for (size_t at; (at = f.find("[abi:")) != std::string::npos;) {
    const size_t end = f.find(']', at);
    if (end == std::string::npos) break;
    f.erase(at, end + 1 - at);
  }
  int depth = 0;
  size_t end = f.size();
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '<') ++depth;
    else if (f[i] == '>' && depth > 0) --depth;
    else if (f[i] == '(' && depth == 0 && i > 0) {
      end = i;
      break;
    }
  }
  f.resize(end);
  depth = 0;
  size_t start = 0;
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i] == '<') ++depth;
    else if (f[i] == '>' && depth > 0) --depth;
    else if (depth == 0 && f[i] == ':' && f[i + 1] == ':') start = i + 2;
  }
  return f.substr(start);
}

// One place addr2line names for an address: inlined calls first, the function holding them last.
struct Place {
  std::string function;
  std::string file;  // as the line tables name it
  std::string line;
};

// Every address of the module, named by one addr2line run.
std::map<uint64_t, std::vector<Place>> symbolise_module(const std::string& module, const std::set<uint64_t>& addresses) {
  std::map<uint64_t, std::vector<Place>> out;
  const char* tmpdir = std::getenv("TMPDIR");
  std::string list = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/winsim-holds-XXXXXX";
  const int fd = ::mkstemp(list.data());
  if (fd < 0) return out;
  std::string text;
  char buf[32];
  for (uint64_t a : addresses) {
    std::snprintf(buf, sizeof buf, "0x%llx\n", static_cast<unsigned long long>(a));
    text += buf;
  }
  const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  if (written) {
    const std::string command = "addr2line -a -f -C -i -e " + shell_word(module) + " < " + shell_word(list) + " 2>/dev/null";
    if (FILE* p = ::popen(command.c_str(), "r")) {
      std::vector<Place>* at = nullptr;
      std::string pending_function;
      bool have_function = false;
      char line[8192];
      while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        if (s.rfind("0x", 0) == 0 && !have_function) {
          at = &out[std::strtoull(s.c_str(), nullptr, 16)];
          continue;
        }
        if (!at) continue;
        if (!have_function) {
          pending_function = s;
          have_function = true;
          continue;
        }
        // "file:line", perhaps followed by " (discriminator N)".
        if (const size_t d = s.find(" (discriminator"); d != std::string::npos) s.resize(d);
        const size_t colon = s.rfind(':');
        Place place{pending_function, colon == std::string::npos ? s : s.substr(0, colon),
                    colon == std::string::npos ? "?" : s.substr(colon + 1)};
        at->push_back(std::move(place));
        have_function = false;
      }
      ::pclose(p);
    }
  }
  ::unlink(list.c_str());
  return out;
}

void symbolise(std::vector<HoldEntry>& entries) {
  std::map<std::string, std::set<uint64_t>> wanted;
  for (const auto& e : entries)
    for (const auto& f : e.frames) wanted[f.module].insert(f.address);
  std::map<std::string, std::map<uint64_t, std::vector<Place>>> named;
  for (const auto& [module, addresses] : wanted) named[module] = symbolise_module(module, addresses);
  for (auto& e : entries) {
    for (const auto& f : e.frames) {
      const auto& places = named[f.module][f.address];
      if (places.empty()) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(f.address));
        e.stack.push_back("?? " + f.module + "+" + buf);
        continue;
      }
      for (const auto& place : places) {
        e.stack.push_back(place.function + " " + place.file + ":" + place.line);
        if (!e.site.empty()) continue;
        const std::string rel = project_file(place.file);
        if (rel.empty() || in_machine_folders(rel)) continue;
        e.site = rel + ":" + place.line;
        e.function = plain_function(place.function);
      }
    }
  }
}

}  // namespace

Result<HoldRecord> read_hold_record(bool symbolise_frames) {
  HoldRecord record;
  const fs::path file = hold_record_file();
  std::error_code ec;
  if (!fs::exists(file, ec)) return record;
  auto text = read_machine_file(file);
  if (!text) return Error("could not read " + file.string());
  record.full = text->size() >= kHoldRecordCap;
  for (size_t at = 0; at < text->size();) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    const std::string_view line(text->data() + at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("call")) {
      ++record.unreadable;
      continue;
    }
    try {
      HoldEntry e;
      e.pid = j.value("pid", 0u);
      e.user = j.value("user", "");
      e.elevated = j.value("elevated", false);
      e.impersonating = j.value("impersonating", "");
      e.role = j.value("role", "");
      e.call = j.value("call", "");
      e.api = j.value("api", "");
      e.path = j.value("path", "");
      e.to = j.value("to", "");
      e.access = j.value("access", 0u);
      e.disposition = j.value("disposition", 0u);
      const auto modules = j.value("modules", std::vector<std::string>{});
      for (const auto& f : j.value("frames", nlohmann::json::array())) {
        const size_t m = f.at(0).get<size_t>();
        if (m < modules.size()) e.frames.push_back({modules[m], f.at(1).get<uint64_t>()});
      }
      record.entries.push_back(std::move(e));
    } catch (const nlohmann::json::exception&) {
      ++record.unreadable;
    }
  }
  if (symbolise_frames) symbolise(record.entries);
  return record;
}

std::vector<std::string> hold_summary(const HoldRecord& record) {
  struct Group {
    std::string head;
    std::vector<std::pair<std::string, size_t>> roles;  // in the order first seen
  };
  std::vector<Group> groups;
  std::map<std::string, size_t> index;
  for (const auto& e : record.entries) {
    std::string site = e.site.empty() ? "(no site in the project)" : e.site + " " + e.function;
    const std::string path = e.to.empty() ? e.path : e.path + " -> " + e.to;
    const std::string head = site + "  " + e.call + "  " + path;
    auto [it, made] = index.emplace(head, groups.size());
    if (made) groups.push_back({head, {}});
    auto& roles = groups[it->second].roles;
    auto r = std::find_if(roles.begin(), roles.end(), [&](const auto& p) { return p.first == e.role; });
    if (r == roles.end()) roles.emplace_back(e.role, 1);
    else ++r->second;
  }
  std::vector<std::string> out;
  for (const auto& g : groups) {
    std::string line = g.head + "  (";
    for (size_t i = 0; i < g.roles.size(); ++i)
      line += (i ? ", " : "") + g.roles[i].first + " x" + std::to_string(g.roles[i].second);
    out.push_back(line + ")");
  }
  if (record.unreadable)
    out.push_back(std::to_string(record.unreadable) + " line(s) of the record were no record and were skipped");
  if (record.full)
    out.push_back("the record reached " + std::to_string(kHoldRecordCap) + " bytes: calls made after that were not recorded");
  return out;
}

namespace {

int holds_usage() {
  std::fputs(
      "usage: winsim holds record on|off | holds show | holds clear\n"
      "  record on|off  start or stop recording, on every process of the machine, each file call\n"
      "                 another account could hold: an open, rename, delete, listing or write made\n"
      "                 by LocalSystem or an elevated token, outside a call run under a deadline,\n"
      "                 on a file or folder another account may open (or make first)\n"
      "  show           each distinct call site, call and path, with the roles of the processes\n"
      "                 that made it and how often (the stacks symbolised with addr2line)\n"
      "  clear          empty the record\n",
      stderr);
  return 2;
}

}  // namespace

int hold_command(const std::vector<std::string>& args) {
  auto fail = [](const Error& e) {
    std::fprintf(stderr, "winsim: %s\n", e.one_line().c_str());
    return 1;
  };
  if (args.size() == 3 && args[1] == "record" && (args[2] == "on" || args[2] == "off")) {
    auto st = set_hold_recording(args[2] == "on");
    return st ? 0 : fail(st.error());
  }
  if (args.size() == 2 && args[1] == "clear") {
    auto st = clear_hold_record();
    return st ? 0 : fail(st.error());
  }
  if (args.size() == 2 && args[1] == "show") {
    auto record = read_hold_record();
    if (!record) return fail(record.error());
    for (const auto& line : hold_summary(*record)) std::printf("%s\n", line.c_str());
    return 0;
  }
  return holds_usage();
}

}  // namespace kv::winsim
