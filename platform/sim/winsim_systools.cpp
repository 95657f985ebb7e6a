/*
 * Plays three command-line tools from one JSON state file and provides the winsim commands that
 * edit it. Each tool's main function first calls begin_run, which records the arguments and acts
 * out the faults set for the tool; it then checks the arguments, reads the state and sends its
 * answer through say. systools_command changes the same state, through the registry functions or
 * by its own read, change and write. read_systools and write_systools share the file's layout, so
 * a field added to one has to be added to the other.
 */
#include "platform/sim/winsim_systools.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/sim/bounded_record.hpp"
#include "platform/sim/machine_file.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_netsh.hpp"

namespace kv::winsim {

namespace fs = std::filesystem;

namespace {

// The names become file names in System32 and are also the keys of the calls and faults maps, so a
// new tool needs the same spelling here, in its begin_run call and in systools_command's list of
// tools.
constexpr const char* kTools[] = {"reg", "powercfg", "manage-bde"};
constexpr const char* kRegNotFound = "ERROR: The system was unable to find the specified registry key or value.\r\n";

// Folds ASCII letters only, whatever the locale, and leaves the bytes of UTF-8 characters alone.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequal(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Starts a stand-in's run: records the arguments, then acts out its faults. Returns the
// fault exit code when one is set (-1 otherwise).
int begin_run(const char* tool, const std::vector<std::string>& args, ToolFaults* faults) {
  SysToolsState s = read_systools();
  // The call is saved before any fault is acted out, so a run that hangs or is killed has still
  // left its arguments in the file.
  s.calls[tool].push_back(args);
  keep_newest(s.calls[tool], kMachineFileCallRecordCap);
  (void)write_systools(s);
  *faults = s.faults[tool];
  // Faults add up in this order: with a flood, a hang and exit code 3 all set, the run floods
  // standard error, sleeps, and then returns 3. A tool without an entry gets the defaults, which
  // do nothing and return -1.
  if (faults->stderr_flood) flood_stderr(faults->stderr_flood);
  if (faults->hang) std::this_thread::sleep_for(std::chrono::minutes(10));
  return faults->exit_code;
}

// Callers build their text in UTF-8, and the non-utf8 fault is applied only here, so an answer
// written by another way would escape it.
void say(const ToolFaults& f, int fd, const std::string& text) {
  write_fd_all(fd, f.non_utf8 ? windows_1252_text(text) : text);
}

std::string reg_data_text(const RegValue& v) {
  if (v.type == "REG_DWORD" || v.type == "REG_QWORD") {
    // Base 0 takes both spellings the state may hold: "10" prints as 0xa and "0x10" as 0x10. Text
    // that does not begin with a number prints as 0x0.
    const unsigned long long n = std::strtoull(v.data.c_str(), nullptr, 0);
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", n);
    return buf;
  }
  return v.data;
}

std::string reg_line(const std::string& name, const RegValue& v) {
  return "    " + name + "    " + v.type + "    " + reg_data_text(v) + "\r\n";
}

bool under(std::string_view key, std::string_view parent) {
  const std::string k = lower(key), p = lower(parent);
  // The backslash test stops a match in the middle of a name: "HKLM\Soft" is not a parent of
  // "HKLM\Software", while "HKLM\Soft\A" is under it. The size test comes first so that
  // k[p.size()] is within the string.
  return k == p || (k.size() > p.size() && k.compare(0, p.size(), p) == 0 && k[p.size()] == '\\');
}

}  // namespace

fs::path systools_file() { return root() / "machine" / "systools.json"; }

std::string long_registry_key(std::string_view key) {
  static const std::pair<const char*, const char*> kRoots[] = {{"HKLM", "HKEY_LOCAL_MACHINE"},
                                                               {"HKCU", "HKEY_CURRENT_USER"},
                                                               {"HKCR", "HKEY_CLASSES_ROOT"},
                                                               {"HKU", "HKEY_USERS"},
                                                               {"HKCC", "HKEY_CURRENT_CONFIG"}};
  // Without a backslash the whole key is the root name, as in a bare "HKLM".
  const size_t slash = key.find('\\');
  const std::string_view first = key.substr(0, slash);
  // Compares the whole first part, so "hklm\Software" becomes "HKEY_LOCAL_MACHINE\Software", while
  // a key that already has its long root name, or an unknown one, comes back as given.
  for (const auto& [s, l] : kRoots)
    if (iequal(first, s)) return std::string(l) + std::string(slash == std::string_view::npos ? "" : key.substr(slash));
  return std::string(key);
}

SysToolsState read_systools() {
  SysToolsState s;
  const auto text = read_machine_file(systools_file());
  if (!text) return s;
  // Parsing without exceptions gives a discarded value for bad JSON, which is not an object, so
  // the next line returns the default state.
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return s;
  // A missing field takes its default, but one of the wrong type throws and ends the reading
  // there: fields read before it stay, and later ones keep their defaults.
  try {
    for (const auto& k : j.value("registry", nlohmann::json::array())) {
      std::vector<std::pair<std::string, RegValue>> values;
      for (const auto& v : k.at("values"))
        values.push_back({v.at("name").get<std::string>(), {v.at("type").get<std::string>(), v.at("data").get<std::string>()}});
      s.registry.push_back({k.at("key").get<std::string>(), std::move(values)});
    }
    s.wake_armed = j.value("wake_armed", std::vector<std::string>{});
    s.wake_programmable = j.value("wake_programmable", std::vector<std::string>{});
    s.bitlocker_on = j.value("bitlocker_on", false);
    s.bitlocker_protectors = j.value("bitlocker_protectors", std::vector<std::string>{});
    // Held in a variable because items() only refers to its object; called on the temporary, it
    // would leave the loop walking a destroyed value. The same goes for faults below.
    const auto calls = j.value("calls", nlohmann::json::object());
    for (const auto& [tool, c] : calls.items()) s.calls[tool] = c.get<std::vector<std::vector<std::string>>>();
    const auto faults = j.value("faults", nlohmann::json::object());
    for (const auto& [tool, f] : faults.items())
      s.faults[tool] = {f.value("hang", false), f.value("non_utf8", false), f.value("stderr_flood", uint64_t{0}),
                        f.value("exit", -1)};
  } catch (const nlohmann::json::exception&) {
  }
  return s;
}

Status write_systools(const SysToolsState& s) {
  // Keys and values are written as arrays of objects, not as one object keyed by name, because
  // nlohmann::json sorts an object's keys and the order in which they were set would be lost.
  nlohmann::json reg = nlohmann::json::array();
  for (const auto& [key, values] : s.registry) {
    nlohmann::json vs = nlohmann::json::array();
    for (const auto& [name, v] : values) vs.push_back({{"name", name}, {"type", v.type}, {"data", v.data}});
    reg.push_back({{"key", key}, {"values", vs}});
  }
  nlohmann::json faults = nlohmann::json::object();
  for (const auto& [tool, f] : s.faults)
    faults[tool] = {{"hang", f.hang}, {"non_utf8", f.non_utf8}, {"stderr_flood", f.stderr_flood}, {"exit", f.exit_code}};
  const nlohmann::json j = {{"registry", reg},
                            {"wake_armed", s.wake_armed},
                            {"wake_programmable", s.wake_programmable},
                            {"bitlocker_on", s.bitlocker_on},
                            {"bitlocker_protectors", s.bitlocker_protectors},
                            {"calls", s.calls},
                            {"faults", faults}};
  std::error_code ec;
  fs::create_directories(systools_file().parent_path(), ec);
  return replace_machine_file(systools_file(), j.dump(2) + "\n");
}

Status set_registry_value(const std::string& key, const std::string& name, const RegValue& value) {
  SysToolsState s = read_systools();
  // The key is stored in its long form, so "HKLM\A" and "hkey_local_machine\a" reach the same row.
  const std::string full = long_registry_key(key);
  for (auto& [k, values] : s.registry) {
    if (!iequal(k, full)) continue;
    for (auto& [n, v] : values)
      if (iequal(n, name)) {
        // Replaces the type and data in place; the name keeps its first spelling and its position
        // in the output.
        v = value;
        return write_systools(s);
      }
    values.push_back({name, value});
    return write_systools(s);
  }
  s.registry.push_back({full, {{name, value}}});
  return write_systools(s);
}

Status delete_registry_value(const std::string& key, const std::string& name) {
  SysToolsState s = read_systools();
  const std::string full = long_registry_key(key);
  for (auto it = s.registry.begin(); it != s.registry.end(); ++it) {
    if (!iequal(it->first, full)) continue;
    // Erasing the key invalidates the iterator, so the break below must follow. Only the exact key
    // goes: keys beneath it are rows of their own and stay.
    if (name.empty()) s.registry.erase(it);
    else std::erase_if(it->second, [&](const auto& nv) { return iequal(nv.first, name); });
    // A key whose last value was removed remains as an empty row, which reg query does not print.
    // Deleting something that is not there also succeeds.
    break;
  }
  return write_systools(s);
}

Status install_systool_stand_ins(const fs::path& tool) {
  for (const char* name : kTools) {
    const fs::path at = host_path(std::string("C:\\Windows\\System32\\") + name + ".exe");
    std::error_code ec;
    fs::create_directories(at.parent_path(), ec);
    // Tests for a link first because exists() follows links: a link whose target is missing would
    // look absent, and creating a new one over it would fail.
    if (fs::is_symlink(at, ec) || fs::exists(at, ec)) continue;
    fs::create_symlink(tool, at, ec);
    // If something is at the path after the failure, another process has placed it in the
    // meantime, and that counts as done.
    if (ec && !fs::exists(at)) return Error(ec.message()).context(std::string("place the ") + name + " stand-in");
  }
  return ok();
}

int reg_main(const std::vector<std::string>& args) {
  ToolFaults f;
  // A fault's exit code is 0 or above and ends the run before any answer is printed; -1 means
  // carry on. The other two tools begin the same way.
  if (const int code = begin_run("reg", args, &f); code >= 0) return code;
  if (args.size() < 2 || !iequal(args[0], "query")) {
    say(f, 2, "ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.\r\n");
    return 1;
  }
  const std::string key = long_registry_key(args[1]);
  bool recurse = false;
  std::string value_name;
  // Kept apart from value_name so that an empty name given after /v still filters, unlike no /v at
  // all.
  bool have_value = false;
  for (size_t i = 2; i < args.size(); ++i) {
    // The options may come in either order. /v takes the next argument as its name, so a /v at the
    // end falls through to the syntax error.
    if (iequal(args[i], "/s")) recurse = true;
    else if (iequal(args[i], "/v") && i + 1 < args.size()) value_name = args[++i], have_value = true;
    else {
      say(f, 2, "ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.\r\n");
      return 1;
    }
  }
  const SysToolsState s = read_systools();
  std::string out;
  size_t matches = 0;
  for (const auto& [k, values] : s.registry) {
    // With /s the key itself and everything beneath it qualify; without it, only the key itself.
    if (recurse ? !under(k, key) : !iequal(k, key)) continue;
    std::string block;
    // Counts values, not keys: a key with two values and a subkey with one give 3 matches under /s
    // when no name is asked for. A key with no matching value leaves its block empty and gets no
    // heading.
    for (const auto& [n, v] : values)
      if (!have_value || iequal(n, value_name)) block += reg_line(n, v), ++matches;
    if (!block.empty()) out += "\r\n" + k + "\r\n" + block;
  }
  if (recurse) {
    if (matches == 0) {
      say(f, 2, kRegNotFound);
      return 1;
    }
    say(f, 1, out + "\r\nEnd of search: " + std::to_string(matches) + " match(es) found.\r\n");
    return 0;
  }
  // Finding no value counts as a failure even when the key exists.
  if (matches == 0) {
    say(f, 2, kRegNotFound);
    return 1;
  }
  say(f, 1, out + "\r\n");
  return 0;
}

int powercfg_main(const std::vector<std::string>& args) {
  ToolFaults f;
  if (const int code = begin_run("powercfg", args, &f); code >= 0) return code;
  if (args.size() != 2 || !iequal(args[0], "/devicequery")) {
    // Written to standard output, whereas reg_main sends its errors to standard error.
    say(f, 1, "Invalid Parameters -- try \"/?\" for help\r\n");
    return 1;
  }
  const SysToolsState s = read_systools();
  // Points into s, so s has to outlive it; null afterwards means that the list name was not known.
  const std::vector<std::string>* list = nullptr;
  if (iequal(args[1], "wake_armed")) list = &s.wake_armed;
  else if (iequal(args[1], "wake_programmable")) list = &s.wake_programmable;
  if (!list) {
    say(f, 1, "Invalid Parameters -- try \"/?\" for help\r\n");
    return 1;
  }
  std::string out;
  for (const auto& d : *list) out += d + "\r\n";
  // An empty list is still a success and prints NONE.
  say(f, 1, out.empty() ? "NONE\r\n" : out);
  return 0;
}

int manage_bde_main(const std::vector<std::string>& args) {
  ToolFaults f;
  if (const int code = begin_run("manage-bde", args, &f); code >= 0) return code;
  // Begins every answer below, errors included, and all of them go to standard output.
  std::string out =
      "BitLocker Drive Encryption: Configuration Tool version 10.0.22621\r\n"
      "Copyright (C) 2013 Microsoft Corporation. All rights reserved.\r\n\r\n";
  if (args.size() != 2 || !iequal(args[0], "-status")) {
    say(f, 1, out + "ERROR: An invalid command-line argument was specified.\r\n");
    // This is the tool's own failure code, not begin_run's "no fault" -1; as a process exit status
    // on Linux it shows as 255.
    return -1;
  }
  // Comes before the drive check, so a caller without elevation is denied whatever drive it names.
  if (!process_is_elevated()) {
    say(f, 1, out + "ERROR: An attempt to access a required resource was denied.\r\n"
                    "Check that you have administrative rights on the computer.\r\n");
    return -1;
  }
  const std::string drive = args[1];
  // The state describes one volume only; the letter's case does not matter, but "C:\" with a
  // backslash is refused.
  if (!iequal(drive, "C:")) {
    say(f, 1, out + "ERROR: The volume " + drive + " could not be opened by BitLocker.\r\n");
    return -1;
  }
  const SysToolsState s = read_systools();
  out += "Volume C: [Windows]\r\n[OS Volume]\r\n\r\n";
  out += "    Size:                 237.85 GB\r\n";
  // The rows that vary here follow bitlocker_on alone; the key protectors further down come from
  // their own list.
  out += "    BitLocker Version:    " + std::string(s.bitlocker_on ? "2.0" : "None") + "\r\n";
  out += "    Conversion Status:    " + std::string(s.bitlocker_on ? "Used Space Only Encrypted" : "Fully Decrypted") + "\r\n";
  out += "    Percentage Encrypted: " + std::string(s.bitlocker_on ? "100.0%" : "0.0%") + "\r\n";
  out += "    Encryption Method:    " + std::string(s.bitlocker_on ? "XTS-AES 128" : "None") + "\r\n";
  out += "    Protection Status:    Protection " + std::string(s.bitlocker_on ? "On" : "Off") + "\r\n";
  out += "    Lock Status:          Unlocked\r\n";
  out += "    Identification Field: " + std::string(s.bitlocker_on ? "Unknown" : "None") + "\r\n";
  if (s.bitlocker_protectors.empty()) {
    out += "    Key Protectors:       None Found\r\n\r\n";
  } else {
    out += "    Key Protectors:\r\n";
    for (const auto& p : s.bitlocker_protectors) out += "        " + p + "\r\n";
    out += "\r\n";
  }
  say(f, 1, out);
  return 0;
}

int systools_command(const std::vector<std::string>& args) {
  auto usage = [] {
    std::fputs(
        "usage: winsim reg set KEY NAME TYPE DATA | reg delete KEY [NAME] |\n"
        "       powercfg wake_armed|wake_programmable [NAME]... | bitlocker off | bitlocker on [PROTECTOR]... |\n"
        "       tool fault reg|powercfg|manage-bde hang|non-utf8|flood N|exit CODE|clear | tool show\n",
        stderr);
    return 2;
  };
  // Turns a result into the exit code: 0 for success and 1 for a failed change, while wrong usage
  // returns 2.
  auto done = [](const Status& st) {
    if (st) return 0;
    std::fprintf(stderr, "winsim: %s\n", st.error().one_line().c_str());
    return 1;
  };
  if (args.empty()) return usage();
  const std::string& cmd = args[0];
  // Needs exactly six arguments, so DATA containing spaces must arrive as one argument. TYPE is
  // stored as given, without a check against known types.
  if (cmd == "reg" && args.size() == 6 && args[1] == "set") return done(set_registry_value(args[2], args[3], {args[4], args[5]}));
  if (cmd == "reg" && (args.size() == 3 || args.size() == 4) && args[1] == "delete")
    return done(delete_registry_value(args[2], args.size() == 4 ? args[3] : ""));
  // The names replace the whole list, so giving none empties it and powercfg then prints NONE.
  if (cmd == "powercfg" && args.size() >= 2 && (args[1] == "wake_armed" || args[1] == "wake_programmable")) {
    SysToolsState s = read_systools();
    (args[1] == "wake_armed" ? s.wake_armed : s.wake_programmable).assign(args.begin() + 2, args.end());
    return done(write_systools(s));
  }
  if (cmd == "bitlocker" && args.size() >= 2 && (args[1] == "on" || args[1] == "off")) {
    SysToolsState s = read_systools();
    s.bitlocker_on = args[1] == "on";
    s.bitlocker_protectors.assign(args.begin() + 2, args.end());
    // Protectors given with "off" are an error; returning before the write discards the copy
    // changed above, and the file stays as it was.
    if (!s.bitlocker_on && args.size() > 2) return usage();
    return done(write_systools(s));
  }
  if (cmd == "tool" && args.size() == 2 && args[1] == "show") {
    std::printf("%s", read_machine_file(systools_file()).value_or("{}\n").c_str());
    return 0;
  }
  if (cmd == "tool" && args.size() >= 4 && args[1] == "fault") {
    const std::string& tool = args[2];
    if (tool != "reg" && tool != "powercfg" && tool != "manage-bde") return usage();
    SysToolsState s = read_systools();
    // Refers into s, so the usage returns below drop whatever was changed, and only the write at
    // the end saves it.
    ToolFaults& f = s.faults[tool];
    char* end = nullptr;
    // "clear" resets all the faults of this tool; the other words set one and keep the rest, which
    // is how faults come to add up.
    if (args.size() == 4 && args[3] == "clear") f = {};
    else if (args.size() == 4 && args[3] == "hang") f.hang = true;
    else if (args.size() == 4 && args[3] == "non-utf8") f.non_utf8 = true;
    else if (args.size() == 5 && args[3] == "flood") {
      // strtoull stops at the first character it cannot use, so for "12x" end points at the x and
      // the number is refused. Empty text needs its own test, because there end already points at
      // the terminator.
      f.stderr_flood = std::strtoull(args[4].c_str(), &end, 10);
      if (args[4].empty() || *end) return usage();
    } else if (args.size() == 5 && args[3] == "exit") {
      const long code = std::strtol(args[4].c_str(), &end, 10);
      // 0 to 255 is what a process exit status can carry, and refusing negatives keeps -1 free to
      // mean that no exit fault is set.
      if (args[4].empty() || *end || code < 0 || code > 255) return usage();
      f.exit_code = static_cast<int>(code);
    } else {
      return usage();
    }
    return done(write_systools(s));
  }
  return usage();
}

}  // namespace kv::winsim
