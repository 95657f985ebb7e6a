/*
 * Acts as pnputil over a machine state kept in one JSON file. A run loads the state, records its
 * own call, applies a configured failure if there is one, and then hands the state to the function
 * for the verb. Those functions change only the copy in memory and print to descriptor 1 with CR
 * LF line ends. pnputil_main saves the changes, and only when the verb returned 0, so a refused
 * verb leaves devices and store as they were.
 */
#include "platform/sim/winsim_devices.hpp"

#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/sim/bounded_record.hpp"
#include "platform/sim/machine_file.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_stand_in.hpp"
#include "platform/sim/winsim_processes.hpp"

namespace kv::winsim {

namespace fs = std::filesystem;

namespace {

// Folds ASCII letters only and leaves other bytes alone. Names, keys and options are compared
// through it, without regard to case.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void write_all(int fd, const std::string& text) { write_all_to(fd, text); }

// Accepts both separators: "C:\drv\a.inf" gives "a.inf", and a name without a separator comes back
// whole.
std::string file_name_of(const std::string& windows_path) {
  const size_t sep = windows_path.find_last_of("\\/");
  return sep == std::string::npos ? windows_path : windows_path.substr(sep + 1);
}

// The value of `key=` in the inf's [Version] section style lines, quotes removed.
std::string inf_value(const std::string& text, const std::string& key) {
  // Sections are not told apart: lines without '=' are skipped, headers among them, and the first
  // matching key in the file wins. The line `Provider = "Test"` gives Test for the key "provider".
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
    while (!k.empty() && (k.front() == ' ' || k.front() == '\t')) k.erase(0, 1);
    if (lower(k) != lower(key)) continue;
    // getline leaves the '\r' of a CR LF line in place, so it is trimmed here along with blanks
    // and quotes.
    std::string v = line.substr(eq + 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '\t' || v.back() == '"')) v.pop_back();
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '"')) v.erase(0, 1);
    return v;
  }
  return {};
}

// Returns the code it was given, so a caller can print the failure and return in one statement.
int fail_verb(const std::string& what, int code) {
  write_all(1, "Failed to " + what + ".\r\n");
  return code;
}

// Arguments are checked first, then elevation, then the file, so a caller without rights gets 5
// even when the inf does not exist.
int add_driver(PnpState& s, const std::vector<std::string>& args) {
  if (args.size() < 2) return fail_verb("add driver package: The parameter is incorrect", 87);
  if (!process_is_elevated()) return fail_verb("add driver package: Access is denied", 5);
  const std::string inf = args[1];
  const auto text = read_machine_file(host_path(inf));
  write_all(1, "PnP Utility\r\n\r\nAdding driver package:  " + file_name_of(inf) + "\r\n");
  if (!text) return fail_verb("add driver package: The system cannot find the file specified", 2);
  const std::string original = file_name_of(inf);
  const DriverPackage* found = nullptr;
  for (const auto& p : s.store)
    if (lower(p.original) == lower(original)) found = &p;
  DriverPackage pkg;
  // A package with the same original name, in any case, is reused: it keeps its published name,
  // and its class and provider are not read again from the inf.
  if (found) {
    pkg = *found;
  } else {
    // The counter only goes up: 3 gives "oem3.inf" and leaves 4 for the next package, so deleting
    // a package does not free its name.
    pkg.published = "oem" + std::to_string(s.next_oem++) + ".inf";
    pkg.original = original;
    pkg.class_name = inf_value(*text, "Class");
    if (pkg.class_name.empty()) pkg.class_name = "Display";
    pkg.provider = inf_value(*text, "Provider");
    s.store.push_back(pkg);
  }
  write_all(1, "Driver package added successfully.\r\nPublished Name:         " + pkg.published +
                   "\r\n\r\nTotal driver packages:  1\r\nAdded driver packages:  1\r\n");
  return 0;
}

// The version is a fixed text and the signer repeats the provider, since the store keeps neither;
// the original name is printed in lower case.
int enum_drivers(const PnpState& s) {
  std::string out = "PnP Utility\r\n\r\n";
  for (const auto& p : s.store) {
    out += "Published Name:     " + p.published + "\r\n";
    out += "Original Name:      " + lower(p.original) + "\r\n";
    out += "Provider Name:      " + p.provider + "\r\n";
    out += "Class Name:         " + p.class_name + "\r\n";
    out += "Driver Version:     01/01/2026 1.0.0.0\r\n";
    out += "Signer Name:        " + p.provider + "\r\n\r\n";
  }
  write_all(1, out);
  return 0;
}

// The package is named by its published name, not by its original inf. /uninstall may stand
// anywhere after it.
int delete_driver(PnpState& s, const std::vector<std::string>& args) {
  if (args.size() < 2) return fail_verb("delete driver package: The parameter is incorrect", 87);
  if (!process_is_elevated()) return fail_verb("delete driver package: Access is denied", 5);
  const std::string name = lower(args[1]);
  bool uninstall = false;
  for (size_t i = 2; i < args.size(); ++i) uninstall = uninstall || lower(args[i]) == "/uninstall";
  auto it = s.store.begin();
  while (it != s.store.end() && lower(it->published) != name) ++it;
  if (it == s.store.end()) return fail_verb("delete driver package: The parameter is incorrect", 87);
  // Without /uninstall the first bound device ends the call before anything has changed. With it,
  // every node bound to the package is cleared before the package is erased, so no node goes on
  // naming a package that has left the store.
  for (auto& d : s.devices) {
    if (lower(d.driver) != name) continue;
    if (!uninstall) return fail_verb("delete driver package: One or more devices are presently installed using the specified INF", 1);
    d.driver.clear();
  }
  s.store.erase(it);
  write_all(1, "Driver package deleted successfully.\r\n");
  return 0;
}

}  // namespace

fs::path devices_file() { return root() / "machine" / "devices.json"; }

// A missing file, or one that is not a JSON object, gives an empty state with both counters at 0,
// so the first package added is then "oem0.inf". Absent keys also take their defaults.
PnpState read_pnp_state() {
  PnpState s;
  const auto text = read_machine_file(devices_file());
  if (!text) return s;
  // The last argument turns off exceptions: broken JSON yields a discarded value, tested on the
  // next line.
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return s;
  for (const auto& d : j.value("devices", nlohmann::json::array()))
    s.devices.push_back({d.value("instance_id", ""), d.value("class", ""),
                         d.value("hardware_ids", std::vector<std::string>{}), d.value("driver", "")});
  for (const auto& p : j.value("store", nlohmann::json::array()))
    s.store.push_back({p.value("published", ""), p.value("original", ""), p.value("class", ""), p.value("provider", "")});
  s.next_instance = j.value("next_instance", 0u);
  s.next_oem = j.value("next_oem", 0u);
  for (const auto& c : j.value("pnputil_calls", nlohmann::json::array()))
    s.pnputil_calls.push_back(c.get<std::vector<std::string>>());
  const auto f = j.value("faults", nlohmann::json::object());
  s.faults.exit_after = f.value("exit", std::map<std::string, int>{});
  s.faults.fail = f.value("fail", std::map<std::string, int>{});
  return s;
}

// The keys must match those read_pnp_state looks up, or a value is lost at the next load. "class"
// holds the setup class GUID for a device but the class name for a package.
std::string pnp_state_json(const PnpState& s) {
  nlohmann::json devices = nlohmann::json::array();
  for (const auto& d : s.devices)
    devices.push_back(
        {{"instance_id", d.instance_id}, {"class", d.class_guid}, {"hardware_ids", d.hardware_ids}, {"driver", d.driver}});
  nlohmann::json store = nlohmann::json::array();
  for (const auto& p : s.store)
    store.push_back({{"published", p.published}, {"original", p.original}, {"class", p.class_name}, {"provider", p.provider}});
  nlohmann::json j = {{"devices", devices},
                      {"store", store},
                      {"next_instance", s.next_instance},
                      {"next_oem", s.next_oem},
                      {"pnputil_calls", s.pnputil_calls},
                      {"faults", {{"exit", s.faults.exit_after}, {"fail", s.faults.fail}}}};
  return j.dump(2);
}

Status write_pnp_state(const PnpState& s) { return replace_machine_file(devices_file(), pnp_state_json(s) + "\n"); }

Status install_pnputil_stand_in(const fs::path& tool) { return place_stand_in(kPnputilPath, tool, "pnputil"); }

// The call is recorded and saved before any check, so empty, unknown and failing commands show up
// in pnputil_calls too.
int pnputil_main(const std::vector<std::string>& args) {
  PnpState s = read_pnp_state();
  s.pnputil_calls.push_back(args);
  // Drops the oldest calls beyond the cap, so the file does not grow with each run.
  keep_newest(s.pnputil_calls, kMachineFileCallRecordCap);
  (void)write_pnp_state(s);
  if (args.empty()) return fail_verb("run: no command given", 87);
  std::string verb = lower(args[0]);
  // Removes one leading '/' or '-', so "/add-driver", "-add-driver" and "add-driver" are the same
  // verb, and fault rules are keyed without the slash.
  if (!verb.empty() && (verb[0] == '/' || verb[0] == '-')) verb.erase(0, 1);
  // Tested before the verb is run, so a forced failure changes neither devices nor store.
  if (auto f = s.faults.fail.find(verb); f != s.faults.fail.end())
    return exit_status_for_windows_code(static_cast<uint32_t>(fail_verb(verb + ": simulated failure", f->second)));
  int code = 0;
  if (verb == "add-driver") code = add_driver(s, args);
  else if (verb == "enum-drivers") code = enum_drivers(s);
  else if (verb == "delete-driver") code = delete_driver(s, args);
  else return fail_verb("run: unknown command " + args[0], 87);
  if (code == 0) {
    // Reads the state again and replaces just the three fields a verb may change. The call record,
    // the faults and next_instance come from the file as it is now, not from the copy loaded at
    // the start.
    PnpState now = read_pnp_state();
    now.devices = s.devices;
    now.store = s.store;
    now.next_oem = s.next_oem;
    (void)write_pnp_state(now);
    // Applied after the save, so the work stands although the exit code is not 0; a verb that
    // failed keeps its own code. A host exit status holds only 8 bits, so 3010 would arrive as 194
    // if passed on directly, hence the conversion.
    if (auto e = s.faults.exit_after.find(verb); e != s.faults.exit_after.end())
      return exit_status_for_windows_code(static_cast<uint32_t>(e->second));
  }
  return code;
}

}  // namespace kv::winsim
