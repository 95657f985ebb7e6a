#include "platform/sim/winsim.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/base/clock.hpp"
#include "platform/base/thread.hpp"
#include "platform/machine_note.hpp"
#include "platform/sim/machine_file.hpp"
#include "platform/base/utf.hpp"
#include "platform/sim/winsim_access.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_machine.hpp"
#include "platform/sim/winsim_sessions.hpp"
#include "platform/sim/winsim_net.hpp"
#include "platform/sim/winsim_devices.hpp"
#include "platform/sim/winsim_netsh.hpp"
#include "platform/sim/winsim_systools.hpp"
#include "platform/sim/winsim_scm.hpp"
#include "platform/sim/winsim_clock.hpp"

namespace kv::winsim {

namespace fs = std::filesystem;

fs::path root() {
  if (const char* r = std::getenv("WINSIM_ROOT"); r && *r) {
    std::error_code ec;
    fs::path named(r);
    if (named.is_relative()) {
      auto absolute = fs::absolute(named, ec);
      if (!ec) named = std::move(absolute);
    }
    return named;
  }
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / ".kelvara-winsim";
}

namespace {

// A relative WINSIM_ROOT names the machine under the folder the process was started in,
// as the shell that exported it reads it: it is made absolute once, before main, so every
// child (whose working folder may be another) and every process started from this one's
// environment name the same machine.
bool root_made_absolute() {
  const char* r = std::getenv("WINSIM_ROOT");
  if (!r || !*r || fs::path(r).is_absolute()) return false;
  const std::string absolute = root().string();
  return ::setenv("WINSIM_ROOT", absolute.c_str(), 1) == 0;
}
[[maybe_unused]] const bool root_is_absolute = root_made_absolute();

}  // namespace

std::optional<fs::path> machine_beside_build(const fs::path& executable) {
  const fs::path beside = executable.parent_path().parent_path() / "winsim-root";
  std::error_code ec;
  if (executable.is_absolute() && fs::is_directory(beside, ec)) return beside;
  return std::nullopt;
}

std::string shell_word(std::string_view word) {
  constexpr std::string_view kPlain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_/.,:=+-@%";
  if (!word.empty() && word.find_first_not_of(kPlain) == std::string_view::npos) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

fs::path append_components(fs::path base, std::string_view rest) {
  std::string comp;
  for (char c : rest) {
    if (is_sep(c)) {
      if (!comp.empty()) base /= comp;
      comp.clear();
    } else {
      comp.push_back(c);
    }
  }
  if (!comp.empty()) base /= comp;
  return base;
}

// Appends the components to a drive's folder as the file system finds them: a name that is
// not there byte for byte takes the entry of its folder that equals it without case
// (ordinal, as NTFS compares names), so "C:\\PROGRAMDATA" reaches C:\\ProgramData; a name
// that no entry matches is kept as written (it will be created so).
fs::path append_components_any_case(fs::path base, std::string_view rest) {
  const fs::path exact = append_components(base, rest);
  std::error_code ec;
  if (fs::symlink_status(exact, ec).type() != fs::file_type::not_found) return exact;
  bool missing = false;  // once a folder is missing, nothing below it can be looked up
  std::string comp;
  auto step = [&] {
    if (comp.empty()) return;
    fs::path next = base / comp;
    if (!missing && comp != "." && comp != ".." &&
        fs::symlink_status(next, ec).type() == fs::file_type::not_found) {
      // Read with the C calls: a path object built for every entry made each name looked up
      // in a large folder cost as many allocations as the folder has entries.
      bool found = false;
      if (DIR* d = ::opendir(base.c_str())) {
        while (const dirent* e = ::readdir(d)) {
          const std::string_view name(e->d_name);
          if (name == "." || name == "..") continue;
          if (ordinal_iequals(name, comp)) {
            next = base / name;
            found = true;
            break;
          }
        }
        ::closedir(d);
      }
      missing = !found;
    }
    base = std::move(next);
    comp.clear();
  };
  for (char c : rest) {
    if (is_sep(c)) step();
    else comp.push_back(c);
  }
  step();
  return base;
}

std::string drive_dir(char letter) {
  return std::string("drive_") + static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
}

}  // namespace

fs::path host_path(std::string_view p) {
  // Named pipes and other device paths.
  if (p.size() >= 4 && is_sep(p[0]) && is_sep(p[1]) && p[2] == '.' && is_sep(p[3])) {
    std::string_view rest = p.substr(4);
    constexpr std::string_view kPipe = "pipe";
    if (rest.size() > kPipe.size() && rest.substr(0, kPipe.size()) == kPipe && is_sep(rest[kPipe.size()])) {
      return append_components(root() / "pipe", rest.substr(kPipe.size() + 1));
    }
    return append_components(root() / "device", rest);
  }
  // Extended-length prefix \\?\C:\...
  if (p.size() >= 4 && p.substr(0, 4) == "\\\\?\\") p.remove_prefix(4);
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
    return append_components_any_case(root() / drive_dir(p[0]), p.substr(2));
  }
  if (!p.empty() && is_sep(p[0])) return append_components_any_case(root() / "drive_c", p);
  fs::path rel;
  return append_components(rel, p);
}

namespace {

// The Windows path of a host path under the machine root `r` (generic, normalised) when it
// lies on one of its drives.
std::optional<std::string> drive_path_under(const std::string& hs, const std::string& rs) {
  if (hs.size() > rs.size() + 7 && hs.compare(0, rs.size(), rs) == 0 && hs[rs.size()] == '/' &&
      hs.compare(rs.size() + 1, 6, "drive_") == 0) {
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(hs[rs.size() + 7])));
    std::string rest = hs.substr(rs.size() + 8);
    for (char& c : rest)
      if (c == '/') c = '\\';
    if (rest.empty()) rest = "\\";
    return std::string(1, letter) + ":" + rest;
  }
  return std::nullopt;
}

}  // namespace

// Worked out again when the root is named otherwise or names another folder (a link
// pointed elsewhere, a folder made in a removed one's place).
std::string canonical_root(const fs::path& r) {
  static std::mutex mu;
  static std::string* named = new std::string;
  static std::string* canonical = new std::string;
  static dev_t* device = new dev_t(0);
  static ino_t* inode = new ino_t(0);
  struct stat st {};
  const bool there = ::stat(r.c_str(), &st) == 0;
  std::lock_guard lock(mu);
  if (*named != r.string() || !there || *device != st.st_dev || *inode != st.st_ino) {
    std::error_code ec;
    const fs::path c = fs::weakly_canonical(r, ec);
    *named = r.string();
    *canonical = ec ? std::string() : c.lexically_normal().generic_string();
    *device = there ? st.st_dev : 0;
    *inode = there ? st.st_ino : 0;
  }
  return *canonical;
}

std::string windows_path(const fs::path& host) {
  const fs::path r = root();
  const std::string hs = host.lexically_normal().generic_string();
  if (auto w = drive_path_under(hs, r.lexically_normal().generic_string())) return *w;
  // What the kernel names (an open file, the running image) has every link resolved: a
  // root named through a link holds it under its resolved form.
  if (const std::string c = canonical_root(r); !c.empty())
    if (auto w = drive_path_under(hs, c)) return *w;
  return host.generic_string();
}

std::vector<std::pair<std::string, std::string>> default_environment(std::string_view user) {
  // LocalSystem's own: its profile is systemprofile, its temporary folder the system's,
  // and USERNAME names the machine account.
  const bool system = is_local_system(user);
  const std::string name = system ? netbios_computer_name() + "$" : std::string(user);
  const std::string profile = system ? std::string(kSystemProfile) : "C:\\Users\\" + name;
  const std::string temp = system ? "C:\\Windows\\TEMP" : profile + "\\AppData\\Local\\Temp";
  return {
      {"SystemDrive", "C:"},
      {"SystemRoot", "C:\\Windows"},
      {"windir", "C:\\Windows"},
      {"PROGRAMDATA", "C:\\ProgramData"},
      {"ProgramFiles", "C:\\Program Files"},
      {"PUBLIC", "C:\\Users\\Public"},
      {"USERNAME", name},
      {"USERPROFILE", profile},
      {"APPDATA", profile + "\\AppData\\Roaming"},
      {"LOCALAPPDATA", profile + "\\AppData\\Local"},
      {"TEMP", temp},
      {"TMP", temp},
      {"COMPUTERNAME", netbios_computer_name()},
  };
}

Status init_machine() {
  const std::string u(kDefaultUser);
  const std::vector<std::string> dirs = {
      "C:\\ProgramData",
      "C:\\Program Files",
      "C:\\Windows\\System32",
      "C:\\Windows\\System32\\config\\systemprofile\\AppData\\Roaming",
      "C:\\Windows\\System32\\config\\systemprofile\\AppData\\Local",
      "C:\\Windows\\TEMP",
      "C:\\Users\\Public",
      "C:\\Users\\" + u + "\\AppData\\Roaming",
      "C:\\Users\\" + u + "\\AppData\\Local\\Temp",
  };
  std::error_code ec;
  for (const auto& d : dirs) {
    fs::create_directories(host_path(d), ec);
    if (ec) return Error(ec.message()).context("create machine folder " + d);
  }
  // The lists Windows gives these folders: Program Files (and what is made inside it) may
  // be changed only by SYSTEM and Administrators, users read and run it; a profile belongs
  // to its user, SYSTEM and Administrators.
  KV_TRY(set_machine_folder_list("C:\\Program Files", "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"));
  KV_TRY(ensure_user_profile(u));
  fs::create_directories(root() / "pipe", ec);
  if (ec) return Error(ec.message()).context("create the machine's pipe folder");
  KV_TRY(ensure_computer_name().context("name the machine"));
  KV_TRY(ensure_sessions().context("lay down the machine's sessions"));
  KV_TRY(install_netsh_stand_in(winsim_tool_path()));
  KV_TRY(install_pnputil_stand_in(winsim_tool_path()));
  KV_TRY(install_systool_stand_ins(winsim_tool_path()));
  return record_initial_net_namespace();
}

// ---- fault switchboard ----------------------------------------------------------------

fs::path fault_file() { return root() / "faults.jsonl"; }

namespace {

// A rule's effect, parsed.
struct Effect {
  FaultKind kind = FaultKind::fail;  // none stands for a delay or a hold
  uint64_t amount = 0;               // the delay's or the hold's milliseconds, or the short count
  bool hold = false;
};

// "<prefix><decimal of at most 9 digits>".
std::optional<uint64_t> parse_suffix_number(std::string_view text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view digits = text.substr(prefix.size());
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

std::optional<Effect> parse_effect(std::string_view text) {
  if (text.empty() || text == "fail") return Effect{FaultKind::fail, 0};
  if (text == "null") return Effect{FaultKind::null, 0};
  if (auto ms = parse_suffix_number(text, "delay:")) return Effect{FaultKind::none, *ms};
  if (auto ms = parse_suffix_number(text, "hold:")) return Effect{FaultKind::none, *ms, true};
  if (auto n = parse_suffix_number(text, "short:")) return Effect{FaultKind::short_count, *n};
  return std::nullopt;
}

struct LoadedRule {
  FaultRule rule;
  Effect effect;
};

struct Switchboard {
  std::mutex mu;
  FileStamp stamp;
  std::vector<LoadedRule> rules;
  std::map<size_t, uint64_t> attempts;  // rule index -> matching calls seen by this process
};

Switchboard& board() {
  static Switchboard* b = new Switchboard;  // never destroyed: used from atexit paths too
  return *b;
}

// Re-reads the rules when the file changed since the last look.
void refresh(Switchboard& b) {
  const std::string path = fault_file().string();
  bool exists = false;
  if (!b.stamp.changed(path, &exists)) return;
  if (!exists) {
    b.rules.clear();
    b.attempts.clear();
    return;
  }
  std::vector<LoadedRule> rules;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    FaultRule r;
    r.call = j.value("call", "");
    r.object = j.value("object", "");
    r.code = j.value("code", 0u);
    r.first = j.value("first", uint64_t{1});
    r.count = j.value("count", uint64_t{0});
    r.effect = j.value("effect", "fail");
    const auto effect = parse_effect(r.effect);
    if (!r.call.empty() && effect) rules.push_back({std::move(r), *effect});
  }
  // Counters stay with rules that are still in the same place; a cleared file resets them.
  if (rules.size() < b.rules.size()) b.attempts.clear();
  b.rules = std::move(rules);
}

bool same_rule(const FaultRule& a, const FaultRule& b) {
  return a.call == b.call && a.object == b.object && a.code == b.code && a.first == b.first && a.count == b.count &&
         a.effect == b.effect;
}

// Counts the attempt against every matching rule; returns the deciding hit, the delay to
// wait before it and the hold rules that fired.
FaultHit consult(std::string_view call, std::string_view object, uint64_t* delay_ms, std::vector<LoadedRule>* holds) {
  auto& b = board();
  std::lock_guard lock(b.mu);
  refresh(b);
  FaultHit hit;
  for (size_t i = 0; i < b.rules.size(); ++i) {
    const auto& [r, effect] = b.rules[i];
    if (r.call != call) continue;
    if (!r.object.empty() && object.find(r.object) == std::string_view::npos) continue;
    const uint64_t n = ++b.attempts[i];
    if (n < r.first || (r.count != 0 && n >= r.first + r.count)) continue;
    if (effect.hold) {
      holds->push_back(b.rules[i]);
    } else if (effect.kind == FaultKind::none) {
      *delay_ms += effect.amount;
    } else if (hit.kind == FaultKind::none) {
      hit = {effect.kind, effect.kind == FaultKind::fail ? r.code : 0,
             effect.kind == FaultKind::short_count ? effect.amount : 0};
    }
  }
  return hit;
}

// Waits on real time until `held` is off the switchboard, at most its milliseconds.
void wait_out_hold(const LoadedRule& held) {
  note_held_call(held.rule.call + " " + held.rule.object);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(held.effect.amount);
  while (std::chrono::steady_clock::now() < until) {
    {
      auto& b = board();
      std::lock_guard lock(b.mu);
      refresh(b);
      if (std::none_of(b.rules.begin(), b.rules.end(), [&](const LoadedRule& r) { return same_rule(r.rule, held.rule); }))
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

bool valid_fault_effect(std::string_view effect) { return parse_effect(effect).has_value(); }

FaultHit fault_effect(std::string_view call, std::string_view object) {
  uint64_t delay_ms = 0;
  std::vector<LoadedRule> holds;
  const FaultHit hit = consult(call, object, &delay_ms, &holds);
  if (delay_ms > 0) process_clock().sleep_for(std::chrono::milliseconds(delay_ms));
  for (const LoadedRule& held : holds) wait_out_hold(held);
  return hit;
}

std::optional<uint32_t> fault(std::string_view call, std::string_view object) {
  const FaultHit hit = fault_effect(call, object);
  if (hit.kind == FaultKind::fail) return hit.code;
  return std::nullopt;
}

namespace {
// Thread creation lives in the base, below the machine: the machine hands it the
// switchboard's "CreateThread" call as it loads.
[[maybe_unused]] const bool g_thread_start_check_set =
    (set_thread_start_check([](std::string_view name) { return fault("CreateThread", name); }), true);
}  // namespace

Status add_fault_rule(const FaultRule& rule) {
  if (rule.call.empty()) return Error("a fault rule needs a call name");
  if (!valid_fault_effect(rule.effect))
    return Error("unknown fault effect " + debug_quote(rule.effect) +
                 " (expected \"fail\", \"null\", \"delay:<ms>\", \"short:<n>\" or \"hold:<ms>\")");
  nlohmann::json j = {{"call", rule.call}, {"object", rule.object}, {"code", rule.code},
                      {"first", rule.first}, {"count", rule.count}};
  // Rules that fail are written as before, so older readers of the file keep working.
  if (!rule.effect.empty() && rule.effect != "fail") j["effect"] = rule.effect;
  std::error_code ec;
  fs::create_directories(root(), ec);
  std::ofstream out(fault_file(), std::ios::app);
  out << j.dump() << "\n";
  out.close();
  if (!out) return Error("could not write " + fault_file().string());
  return ok();
}

Status clear_fault_rules() {
  std::error_code ec;
  fs::remove(fault_file(), ec);
  if (ec) return Error(ec.message()).context("remove " + fault_file().string());
  reset_fault_counters();
  return ok();
}

void reset_fault_counters() {
  auto& b = board();
  std::lock_guard lock(b.mu);
  b.attempts.clear();
}

}  // namespace kv::winsim

namespace kv {

std::string unnamed_machine_note(std::string_view executable) {
  if (const char* r = std::getenv("WINSIM_ROOT"); r && *r) return {};
  const std::string note = "WINSIM_ROOT is not set, so this is the machine under " + winsim::root().string();
  if (const auto beside = winsim::machine_beside_build(std::filesystem::path(executable)))
    return note + "; to use the machine `make run` keeps beside this build, run `export WINSIM_ROOT=" +
           winsim::shell_word(beside->string()) + "`";
  return note + "; to use another, export WINSIM_ROOT naming its folder (`make run` keeps its machine in "
                "<build>/winsim-root)";
}

}  // namespace kv
