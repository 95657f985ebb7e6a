/*
 * Creates, verifies and removes the inbound firewall rules by running netsh.exe and judging its
 * exit code and its text. The build functions only assemble argument lists; ensure_firewall_rules
 * and remove_firewall_rules run them through a NetshRuns of their own, so a hang in one operation
 * does not carry over to the next. Ensuring goes delete, add, show for each rule, and only the
 * read-back counts a rule as verified. Removal deletes by program path first, then by rule name,
 * and sorts each result into removed, absent, not run or refused. A failed step is reported and
 * the remaining rules are still attempted.
 */
#include "host-service/firewall.hpp"

#include <iterator>

#include "host-service/cli_output.hpp"
#include "host-service/desktop_app_files.hpp"
#include "host-core/system_tool.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/base/utf_lossy.hpp"
#include "platform/win/kernel32.hpp"

namespace kv::service {

namespace {

constexpr std::string_view kNetsh = "netsh.exe";
// netsh answers within a few seconds; the tools' general minute would let a hung one hold
// an install for many minutes.
constexpr std::chrono::seconds kNetshTimeLimit{15};

// The netsh runs of one firewall step: once one has hung, the rest of the step does not
// start another (each would hang as long), so a step waits for at most one deadline.
class NetshRuns {
 public:
  // A skipped run fills in only `error` and leaves the other fields at their defaults, so callers
  // look at `ran` before they read the exit code or the output.
  ToolRun run(const std::vector<std::string>& args) {
    if (hung_) {
      ToolRun skipped;
      skipped.error = "not run: an earlier netsh.exe of this step did not end";
      return skipped;
    }
    ToolRun r = run_system_tool(kNetsh, args, kNetshTimeLimit);
    // Plain assignment is enough: once the flag is true, the early return above keeps this line
    // from being reached again, so it never falls back to false.
    hung_ = r.timed_out;
    return r;
  }

 private:
  bool hung_ = false;
};

// Changes only the bytes A to Z. The bytes of multi-byte UTF-8 characters stay as they are, so the
// text remains valid, but two texts that differ in the case of a non-ASCII letter still compare as
// different.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Shows the code as signed, so a large Windows status appears negative: 0xC0000005 becomes
// -1073741819, while 0 and 1 look the same either way.
std::string status_text(uint32_t code) { return std::to_string(static_cast<int32_t>(code)); }

// What netsh said on standard output, on one line: its lines joined by single spaces.
std::string netsh_words(const ToolRun& run) {
  const std::string text = utf8_lossy(run.out);
  std::string words;
  bool space = false;
  for (const char c : trim_white_space(text)) {
    if (c == '\r' || c == '\n' || c == '\t' || c == ' ') {
      space = true;
      continue;
    }
    // The space is written only when the next visible character arrives, so a run of separators
    // gives one space and none is left at the end: "No rules\r\n  match" becomes "No rules match".
    if (space && !words.empty()) words += ' ';
    space = false;
    words += c;
  }
  return words;
}

// netsh exits 1 both when no rule matched a deletion and when it refused or failed it; only
// its words tell the two apart. Anything but its no-match answer counts as a failure, so a
// refusal is never reported as a rule that was not there.
bool netsh_found_no_rule(const ToolRun& run) {
  // Searching the joined words rather than the raw output means a line break inside the sentence
  // cannot hide it.
  return netsh_words(run).find("No rules match the specified criteria.") != std::string::npos;
}

// Why a deletion netsh ran and refused left its rules, in netsh's own words.
std::string refusal(const ToolRun& run) {
  const std::string words = netsh_words(run);
  // Exit code 1 with the words "Access denied" gives "netsh exited 1: Access denied"; with blank
  // output it gives "netsh exited 1 saying nothing".
  return "netsh exited " + status_text(run.exit_code) + (words.empty() ? std::string(" saying nothing") : ": " + words);
}

}  // namespace

// Each argument is one element of the list, so a rule name with spaces needs no quotes here. netsh
// deletes every rule of that name, so duplicates go in a single run.
std::vector<std::string> build_netsh_delete_rule_command(std::string_view rule_name) {
  return {"advfirewall", "firewall", "delete", "rule", "name=" + std::string(rule_name)};
}

// netsh adds a second rule when the name already exists, which is why the caller deletes first.
// The rule names a program and no port, so it covers whichever ports that program listens on; the
// public profile is left out.
std::vector<std::string> build_netsh_add_rule_command(const FirewallRule& rule, std::string_view program) {
  return {"advfirewall",
          "firewall",
          "add",
          "rule",
          "name=" + std::string(rule.name),
          "dir=in",
          "action=allow",
          "program=" + std::string(program),
          "protocol=" + std::string(rule.protocol),
          "profile=domain,private",
          "enable=yes",
          "edge=no",
          "description=" + std::string(kFirewallRuleDescription)};
}

// The read-back depends on "verbose": without it netsh does not list the program path that
// ensure_firewall_rules looks for.
std::vector<std::string> build_netsh_show_rule_command(std::string_view rule_name) {
  return {"advfirewall", "firewall", "show", "rule", "name=" + std::string(rule_name), "verbose"};
}

// "name=all" matches every rule, so the program filter is what limits the deletion to one
// executable. It must not be dropped.
std::vector<std::string> build_netsh_delete_program_rules_command(std::string_view program) {
  return {"advfirewall", "firewall", "delete", "rule", "name=all", "program=" + std::string(program)};
}

unsigned ensure_firewall_rules(std::string_view program_text) {
  const std::string program(program_text);
  const std::string lowered_program = ascii_lower(program);
  unsigned verified = 0;
  NetshRuns netsh;
  for (const auto& rule : kFirewallRules) {
    const std::string name(rule.name);
    // The outcome of this deletion does not decide what follows: on a first install there is
    // nothing to delete and netsh exits with an error, yet the rule must still be added.
    const auto del = netsh.run(build_netsh_delete_rule_command(rule.name));
    if (del.ran) {
      KV_DEBUG(kFirewallTarget, "removed any pre-existing firewall rule before re-adding", log::field("rule", name),
               log::display("status", status_text(del.exit_code)));
    } else {
      KV_DEBUG(kFirewallTarget, "firewall delete could not run", log::field("rule", name),
               log::field("error", del.error));
    }
    const auto add = netsh.run(build_netsh_add_rule_command(rule, program));
    if (!add.ran) {
      KV_WARN(kFirewallTarget, "could not run netsh to add the inbound firewall rule", log::field("rule", name),
              log::field("error", add.error));
      // Moves on to the next rule, so a failure with the TCP rule does not cost the UDP rule its
      // attempt.
      continue;
    }
    if (add.exit_code != 0) {
      KV_WARN(kFirewallTarget,
              "could not add the inbound firewall rule — LAN-direct sessions will fall back to the relay on this machine",
              log::field("rule", name), log::display("status", status_text(add.exit_code)),
              log::field("stdout", std::string(trim_white_space(utf8_lossy(add.out)))));
      continue;
    }
    const auto show = netsh.run(build_netsh_show_rule_command(rule.name));
    if (!show.ran) {
      KV_WARN(kFirewallTarget, "could not read back the firewall rule", log::field("rule", name),
              log::field("error", show.error));
      continue;
    }
    // Both sides are lowered because Windows paths ignore case, and netsh may print the path in
    // another case than the caller passed.
    const std::string seen = ascii_lower(utf8_lossy(show.out));
    // The path is checked as well as the name, so a rule of the same name that is bound to another
    // program does not count as verified.
    if (show.exit_code == 0 && seen.find(ascii_lower(name)) != std::string::npos &&
        seen.find(lowered_program) != std::string::npos) {
      ++verified;
      KV_INFO(kFirewallTarget, "inbound firewall rule verified present", log::field("rule", name),
              log::field("protocol", std::string(rule.protocol)), log::field("program", program));
      continue;
    }
    KV_WARN(kFirewallTarget,
            "netsh reported the firewall rule was added but reading it back did not confirm it — treating it as ABSENT",
            log::field("rule", name), log::display("status", status_text(show.exit_code)));
  }
  // The total comes from the table, so a rule added there is expected here too. With one of two
  // confirmed, the warning reads "only 1/2".
  const unsigned rows = static_cast<unsigned>(std::size(kFirewallRules));
  if (verified == rows) {
    cli_print("inbound firewall rules created and verified for " + program);
  } else {
    cli_print("WARNING only " + std::to_string(verified) + "/" + std::to_string(rows) +
              " inbound firewall rules could be confirmed. Direct LAN connections to this machine may be blocked "
              "and sessions will fall back to the Kelvara relay.");
  }
  return verified;
}

void remove_firewall_rules() {
  // Shared by the program deletion and the deletions by name: if the first hangs, the others are
  // not started.
  NetshRuns netsh;
  const auto local = win::get_environment_variable("LOCALAPPDATA");
  // A value that cannot be converted to UTF-16 is handled like a missing one. Only the program
  // deletion is skipped; the loop below still deletes the service's own rules.
  if (!local || !utf8_to_utf16(*local)) {
    // LocalSystem (the account the removals run as) has no desktop app of its own: the
    // rules the app's users let it have are theirs.
    KV_INFO(kFirewallTarget, "LOCALAPPDATA unset; cannot locate the desktop app binary to clear its firewall rules");
  } else {
    // No separator is inserted between the two parts, so the constant has to bring its own leading
    // backslash.
    const std::string app = *local + std::string(desktop_app::kExecutableUnderLocalAppData);
    const auto run = netsh.run(build_netsh_delete_program_rules_command(app));
    if (run.ran && run.exit_code == 0) {
      KV_INFO(kFirewallTarget, "removed interactive-prompt firewall rules for the desktop app",
              log::field("program", app));
      cli_print("removed firewall rules bound to " + app);
    } else if (run.ran && netsh_found_no_rule(run)) {
      // Finding nothing to delete is a normal result, so it is logged but not printed for the
      // operator.
      KV_INFO(kFirewallTarget, "no interactive-prompt firewall rules to remove", log::field("program", app));
    } else if (!run.ran) {
      KV_WARN(kFirewallTarget, "could not run netsh to remove the app's firewall rules", log::field("program", app),
              log::field("error", run.error));
      cli_print("WARNING the firewall rules bound to " + app + " may remain: " + run.error);
    } else {
      KV_ERROR(kFirewallTarget, "netsh refused to remove the app's firewall rules; they may remain",
               log::field("program", app),
               log::display("status", status_text(run.exit_code)), log::field("stdout", netsh_words(run)));
      cli_print("WARNING the firewall rules bound to " + app + " may remain: " + refusal(run));
    }
  }
  // These deletions name no program, so they also take rules of the same name that are bound to a
  // different path.
  for (const auto& rule : kFirewallRules) {
    const std::string name(rule.name);
    const auto run = netsh.run(build_netsh_delete_rule_command(rule.name));
    if (run.ran && run.exit_code == 0) {
      KV_INFO(kFirewallTarget, "removed inbound firewall rule", log::field("rule", name));
      cli_print("removed firewall rule " + name);
    } else if (run.ran && netsh_found_no_rule(run)) {
      KV_INFO(kFirewallTarget, "no inbound firewall rule to remove", log::field("rule", name));
    } else if (!run.ran) {
      KV_WARN(kFirewallTarget, "could not run netsh to remove the firewall rule", log::field("rule", name),
              log::field("error", run.error));
      cli_print("WARNING firewall rule " + name + " may remain: " + run.error);
    } else {
      // Reached when netsh ran, exited with an error and did not give its no-match answer, so the
      // rule has to be assumed still present.
      KV_ERROR(kFirewallTarget, "netsh refused to remove the inbound firewall rule; it may remain",
               log::field("rule", name),
               log::display("status", status_text(run.exit_code)), log::field("stdout", netsh_words(run)));
      cli_print("WARNING firewall rule " + name + " may remain: " + refusal(run));
    }
  }
}

}  // namespace kv::service
