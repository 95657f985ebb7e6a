/*
 * Runs one netsh command line against a firewall store held as JSON. netsh_main reads the whole
 * store into a FirewallState, records the call, applies the flood and hang faults, and then checks
 * in turn the command's shape, the elevation, the exit-code fault and the options. Only then does
 * the verb work on the rules in memory, and add and delete write the state back. The store is read
 * once per run, so every later step sees the state from the start plus the run's own changes.
 */
#include "platform/sim/winsim_netsh.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/sim/bounded_record.hpp"
#include "platform/sim/machine_file.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_stand_in.hpp"

namespace kv::winsim {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOk = "Ok.\r\n\r\n";
constexpr const char* kNoMatch = "\r\nNo rules match the specified criteria.\r\n\r\n";
constexpr const char* kBadSyntax =
    "The syntax supplied for this command is not valid. Check help for the correct syntax.\r\n\r\n";

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string netsh_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// These member names must match those read_firewall looks up; a name that differs would read back
// as empty text.
nlohmann::json rule_json(const FirewallRule& r) {
  return {{"name", r.name},       {"dir", r.dir},         {"action", r.action},
          {"program", r.program}, {"protocol", r.protocol}, {"profile", r.profile},
          {"enable", r.enable},   {"edge", r.edge},       {"description", r.description}};
}

std::string title(std::string word) {
  if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

std::string show_block(const FirewallRule& r, bool verbose) {
  auto line = [](const std::string& k, const std::string& v) {
    std::string key = k + ":";
    // Pads the label to 38 columns so the values line up: "Enabled:" has 8 characters and gets 30
    // spaces. A longer label still gets one space.
    key.resize(std::max<size_t>(key.size() + 1, 38), ' ');
    return key + v + "\r\n";
  };
  std::string out = "\r\n" + line("Rule Name", r.name) + std::string(70, '-') + "\r\n";
  if (verbose) out += line("Description", r.description);
  // An added rule's words are stored unchecked, so this line and those for direction, edge
  // traversal and action each test for one word and show the other answer for everything else,
  // empty text included.
  out += line("Enabled", netsh_lower(r.enable) == "no" ? "No" : "Yes");
  out += line("Direction", netsh_lower(r.dir) == "out" ? "Out" : "In");
  std::string profiles;
  for (size_t start = 0; start <= r.profile.size();) {
    // Without a further comma the piece runs to the end, and start then passes the size and ends
    // the loop. For "domain,private" (14 characters) start goes 0, 7, 15 and the result is
    // "Domain,Private". An empty profile makes one pass that adds nothing, and the three defaults
    // are shown.
    const size_t comma = std::min(r.profile.find(',', start), r.profile.size());
    if (!profiles.empty()) profiles += ",";
    profiles += title(r.profile.substr(start, comma - start));
    start = comma + 1;
  }
  out += line("Profiles", profiles.empty() ? "Domain,Private,Public" : profiles);
  out += line("Grouping", "");
  out += line("LocalIP", "Any");
  out += line("RemoteIP", "Any");
  out += line("Protocol", r.protocol.empty() ? "Any" : r.protocol);
  if (verbose) out += line("Program", r.program.empty() ? "Any" : r.program);
  out += line("Edge traversal", netsh_lower(r.edge) == "yes" ? "Yes" : "No");
  out += line("Action", netsh_lower(r.action) == "block" ? "Block" : "Allow");
  return out;
}

}  // namespace

std::string windows_1252_text(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0) cp = c & 0x07, n = 4;
    else if (c >= 0xE0) cp = c & 0x0F, n = 3;
    else if (c >= 0xC0) cp = c & 0x1F, n = 2;
    // Each following byte adds six bits: C3 A9 gives 3, then 3 * 64 + 41 = 233, written as the
    // single byte E9. The bound on i + k keeps a sequence cut off at the end of the text from
    // being read past it.
    for (size_t k = 1; k < n && i + k < utf8.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += n;
    out.push_back(cp < 0x100 ? static_cast<char>(cp) : '?');
  }
  return out;
}

void write_fd_all(int fd, const std::string& text) { write_all_to(fd, text); }

void flood_stderr(uint64_t bytes) {
  std::string chunk(4096, 'x');
  chunk.back() = '\n';
  for (uint64_t left = bytes; left > 0;) {
    // The last chunk is cut to what is left: 5000 bytes go out as 4096 and 904.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    write_fd_all(2, chunk.substr(0, n));
    left -= n;
  }
}

fs::path firewall_file() { return root() / "machine" / "firewall.json"; }

std::string firewall_json(const FirewallState& s) {
  nlohmann::json rules = nlohmann::json::array();
  for (const auto& r : s.rules) rules.push_back(rule_json(r));
  nlohmann::json exits = nlohmann::json::object();
  for (const auto& [verb, code] : s.faults.exit_codes) exits[verb] = code;
  return nlohmann::json{{"rules", rules},
                        {"calls", s.calls},
                        {"faults",
                         {{"hang", s.faults.hang},
                          {"non_utf8", s.faults.non_utf8},
                          {"stderr_flood", s.faults.stderr_flood},
                          {"exit", exits}}}}
      .dump(2);
}

FirewallState read_firewall() {
  FirewallState s;
  const auto text = read_machine_file(firewall_file());
  // A missing file, or text that is not a JSON object, gives an empty store without faults.
  if (!text) return s;
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return s;
  // A member of the wrong type throws; the reading stops there and what was read before it is
  // kept.
  try {
    const auto rules = j.value("rules", nlohmann::json::array());
    for (const auto& r : rules)
      s.rules.push_back({r.value("name", ""), r.value("dir", ""), r.value("action", ""), r.value("program", ""),
                         r.value("protocol", ""), r.value("profile", ""), r.value("enable", ""), r.value("edge", ""),
                         r.value("description", "")});
    const auto calls = j.value("calls", nlohmann::json::array());
    for (const auto& c : calls) s.calls.push_back(c.get<std::vector<std::string>>());
    const auto f = j.value("faults", nlohmann::json::object());
    s.faults.hang = f.value("hang", false);
    s.faults.non_utf8 = f.value("non_utf8", false);
    // The default's type decides the type value() returns, so a plain 0 would narrow a large count
    // to int.
    s.faults.stderr_flood = f.value("stderr_flood", uint64_t{0});
    // items() refers to the object it is called on, so that object needs a name that lives through
    // the loop.
    const auto exits = f.value("exit", nlohmann::json::object());
    for (const auto& [verb, code] : exits.items()) s.faults.exit_codes[verb] = code.get<int>();
  } catch (const nlohmann::json::exception&) {
  }
  return s;
}

Status write_firewall(const FirewallState& s) { return replace_machine_file(firewall_file(), firewall_json(s) + "\n"); }

Status install_netsh_stand_in(const fs::path& tool) { return place_stand_in(kNetshPath, tool, "netsh"); }

int netsh_main(const std::vector<std::string>& args) {
  FirewallState s = read_firewall();
  // Recorded and written before any fault or check, so a call that hangs, is refused or has bad
  // syntax is in the record as well.
  s.calls.push_back(args);
  keep_newest(s.calls, kMachineFileCallRecordCap);
  (void)write_firewall(s);
  if (s.faults.stderr_flood) flood_stderr(s.faults.stderr_flood);
  // The hang only delays: after the sleep the command goes on as usual.
  if (s.faults.hang) std::this_thread::sleep_for(std::chrono::minutes(10));
  // All standard output goes through here, so the code page fault covers error messages as well as
  // results.
  auto say = [&](const std::string& text) { write_fd_all(1, s.faults.non_utf8 ? windows_1252_text(text) : text); };

  // The size is tested first because the rest indexes up to args[3]. The verb, at args[2], is
  // judged later.
  if (args.size() < 4 || netsh_lower(args[0]) != "advfirewall" || netsh_lower(args[1]) != "firewall" || netsh_lower(args[3]) != "rule") {
    say(kBadSyntax);
    return 1;
  }
  const std::string verb = netsh_lower(args[2]);
  // Changing the firewall needs an elevated token; reading it does not.
  if ((verb == "add" || verb == "delete") && !process_is_elevated()) {
    say("The requested operation requires elevation (Run as administrator).\r\n\r\n");
    return 1;
  }
  // Comes after the elevation check, so an add without elevation exits with 1 even when another
  // code is set for add.
  if (auto it = s.faults.exit_codes.find(verb); it != s.faults.exit_codes.end()) {
    say("An error occurred while attempting to contact the Windows Defender Firewall service.\r\n\r\n");
    return it->second;
  }
  std::map<std::string, std::string> kv;
  bool verbose = false;
  for (size_t i = 4; i < args.size(); ++i) {
    // Splits at the first '=', so a value may hold more of them: "Program=C:\a=b.exe" gives the
    // key "program" and the value "C:\a=b.exe". Keys lose their case and values keep it; a
    // repeated key takes its last value.
    const size_t eq = args[i].find('=');
    if (eq == std::string::npos) {
      if (verb == "show" && netsh_lower(args[i]) == "verbose") verbose = true;
      else {
        say(kBadSyntax);
        return 1;
      }
      continue;
    }
    kv[netsh_lower(args[i].substr(0, eq))] = args[i].substr(eq + 1);
  }
  // Required for every verb, so a show must say name=all to list everything.
  if (!kv.count("name")) {
    say(kBadSyntax);
    return 1;
  }
  const std::string name = kv["name"];
  // Shared by delete and show. Names compare exactly, except that "all" in any case matches every
  // name; programs compare without regard to ASCII case and narrow the match only when given.
  auto matches = [&](const FirewallRule& r) {
    if (netsh_lower(name) != "all" && r.name != name) return false;
    if (kv.count("program") && netsh_lower(kv["program"]) != netsh_lower(r.program)) return false;
    return true;
  };
  if (verb == "add") {
    if (!kv.count("dir") || !kv.count("action")) {
      say(kBadSyntax);
      return 1;
    }
    // Options not given become empty text through operator[], so enable needs its own default.
    // Names need not be unique: a second add with the same name makes a second rule, and a delete
    // by that name removes both.
    s.rules.push_back({name, kv["dir"], kv["action"], kv["program"], kv["protocol"], kv["profile"],
                       kv.count("enable") ? kv["enable"] : "yes", kv["edge"], kv["description"]});
    (void)write_firewall(s);
    say(kOk);
    return 0;
  }
  if (verb == "delete") {
    size_t n = 0;
    for (auto it = s.rules.begin(); it != s.rules.end();) {
      // erase() returns the rule after the removed one, so the iterator moves on by itself only
      // when a rule is kept.
      if (matches(*it)) it = s.rules.erase(it), ++n;
      else ++it;
    }
    if (n == 0) {
      say(kNoMatch);
      return 1;
    }
    (void)write_firewall(s);
    say("\r\nDeleted " + std::to_string(n) + " rule(s).\r\nOk.\r\n\r\n");
    return 0;
  }
  if (verb == "show") {
    std::string out;
    for (const auto& r : s.rules)
      if (matches(r)) out += show_block(r, verbose);
    // A shown rule always yields some text, so empty output means that nothing matched.
    if (out.empty()) {
      say(kNoMatch);
      return 1;
    }
    say(out + kOk);
    return 0;
  }
  // Reached by a verb other than add, delete and show.
  say(kBadSyntax);
  return 1;
}

}  // namespace kv::winsim
