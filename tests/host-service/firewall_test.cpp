// The firewall rules against the simulated machine's netsh stand-in, and the command-line
// quoting against Python's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host-service/cli_output.hpp"
#include "host-service/firewall.hpp"
#include "host-core/system_tool.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_netsh.hpp"
#include "platform/sim/winsim_scm.hpp"
#include "tests/host-service/cli_machine_fixture.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::service {
namespace firewall_test {

namespace fs = std::filesystem;

// The path contains a space, so it needs quoting, and is pure ASCII, which lets the code-page case
// in the table below still find it in netsh's output.
constexpr const char* kProgram = "C:\\Program Files\\Kelvara\\kelvara-host-service.exe";
// Both names are spelled out here instead of being read from kFirewallRules, so a renamed rule
// fails these tests. The expected lists put TCP before UDP because the rules are handled in that
// order.
const std::string kTcp = "Kelvara Remote Login Host (TCP-In)";
const std::string kUdp = "Kelvara Remote Login Host (UDP-In)";

class Firewall : public test::CliMachineTest {
 protected:
  // Reads the stored rules afresh on each call and keeps their order and duplicates, so comparing
  // the result with a list also catches a stale copy or a swapped order.
  static std::vector<std::string> rule_names() {
    std::vector<std::string> out;
    for (const auto& r : winsim::read_firewall().rules) out.push_back(r.name);
    return out;
  }
};

// Python's list2cmdline supplies the expected text, so no escaped strings are written by hand. The
// arguments cover the awkward cases: an empty one becomes a pair of quotes, a backslash at the end
// of an argument with spaces is doubled before the closing quote, and two backslashes before an
// inner quote become four plus an escaped quote.
TEST_F(Firewall, QuotingRoundTripsAgainstPythonList2cmdline) {
  const std::vector<std::string> args = {
      "advfirewall", "name=Kelvara Remote Login Host (TCP-In)", "program=C:\\Program Files\\Kelvara\\k.exe",
      "", "tab\there", "quote\"inside", "trailing backslash\\", "back\\\\slashes\\\\\"quote", "C:\\dir\\",
      "name=x\" & calc.exe & \"", "plain\\path\\no\\space", "ünïcode path",
  };
  // The JSON is passed as one single-quoted shell word, which works only while no argument
  // contains an apostrophe; adding one to the list would end the word early.
  const std::string json = nlohmann::json(args).dump();
  const auto py = test::run_command("/usr/bin/python3 -c 'import json,subprocess,sys; "
                                    "sys.stdout.write(subprocess.list2cmdline(json.loads(sys.argv[1])))' '" +
                                    json + "'");
  ASSERT_EQ(py.status, 0) << py.err;
  std::string ours;
  // An empty accumulated string marks the first argument, which gets no leading space. This would
  // hold even if the empty argument came first, since it is quoted to two characters.
  for (const auto& a : args) ours += (ours.empty() ? "" : " ") + quote_windows_argument(a);
  EXPECT_EQ(ours, py.out);
  // The program is always quoted in front of the arguments.
  EXPECT_EQ(build_windows_command_line("C:\\Windows\\System32\\netsh.exe", {"a b", "c"}),
            "\"C:\\Windows\\System32\\netsh.exe\" \"a b\" c");
}

TEST_F(Firewall, ArgumentListsOfEachStep) {
  EXPECT_EQ(build_netsh_delete_rule_command(kTcp),
            (std::vector<std::string>{"advfirewall", "firewall", "delete", "rule", "name=" + kTcp}));
  // Index 1 is the UDP rule, as the name and protocol checks show. The checks go by position, so
  // inserting or reordering an argument in the builder breaks them even if netsh would accept the
  // result.
  const auto add = build_netsh_add_rule_command(kFirewallRules[1], kProgram);
  ASSERT_EQ(add.size(), 13u);
  EXPECT_EQ(add[4], "name=" + kUdp);
  EXPECT_EQ(add[7], std::string("program=") + kProgram);
  EXPECT_EQ(add[8], "protocol=UDP");
  // The description is pinned by its length only: any edit that changes its size must change 168
  // as well.
  EXPECT_EQ(add[12].size(), std::string("description=").size() + 168);
  EXPECT_EQ(build_netsh_show_rule_command(kTcp).size(), 6u);
  EXPECT_EQ(build_netsh_delete_program_rules_command("X").back(), "program=X");
}

// One row of the stand-in table: the machine's netsh before ensure_firewall_rules, and
// what the operator and the rule store see afterwards.
struct StandInCase {
  const char* what;
  std::function<void()> prepare;
  // The expected return value of ensure_firewall_rules: how many of the two rules were confirmed,
  // not how many were added.
  unsigned verified;
  std::vector<std::string> rules_after;
  // The complete expected output, compared for equality, so an extra printed line fails the case
  // too.
  std::string line;
};

TEST_F(Firewall, EnsureAgainstTheStandIn) {
  const std::string ok_line = std::string("kelvara-host-service: inbound firewall rules created and verified for ") +
                              kProgram + "\n";
  auto warning = [](int n) {
    return "kelvara-host-service: WARNING only " + std::to_string(n) +
           "/2 inbound firewall rules could be confirmed. Direct LAN connections to this machine may be blocked and "
           "sessions will fall back to the Kelvara relay.\n";
  };
  // Adds copies that share the rule's name but carry an old program path and the public profile.
  // If one survived, the name list would be too long and the program and profile checks at the end
  // of the loop would fail. A failed ASSERT in here leaves only the lambda; the case itself
  // carries on.
  auto seed = [](const std::string& name, int copies) {
    auto s = winsim::read_firewall();
    for (int i = 0; i < copies; ++i)
      s.rules.push_back({name, "in", "allow", "C:\\old\\kelvara-host-service.exe", "TCP", "public", "yes", "no", ""});
    ASSERT_TRUE(winsim::write_firewall(s).ok());
  };
  const std::vector<StandInCase> cases = {
      {"no rule before", [] {}, 2, {kTcp, kUdp}, ok_line},
      {"three older copies of the TCP rule", [&] { seed(kTcp, 3); }, 2, {kTcp, kUdp}, ok_line},
      {"add failing",
       [] {
         auto s = winsim::read_firewall();
         s.faults.exit_codes["add"] = 1;
         ASSERT_TRUE(winsim::write_firewall(s).ok());
       },
       0, {}, warning(0)},
      {"netsh absent", [] { fs::remove(winsim::host_path(winsim::kNetshPath)); }, 0, {}, warning(0)},
      {"output in a non-UTF-8 code page (an ASCII path is still found)",
       [] {
         auto s = winsim::read_firewall();
         s.faults.non_utf8 = true;
         ASSERT_TRUE(winsim::write_firewall(s).ok());
       },
       2, {kTcp, kUdp}, ok_line},
      {"a megabyte on standard error",
       [] {
         auto s = winsim::read_firewall();
         // 1 << 20 is 1,048,576 bytes. Both rules must still be confirmed, so a flood on standard
         // error may neither block the run nor spoil the reading of standard output.
         s.faults.stderr_flood = 1 << 20;
         ASSERT_TRUE(winsim::write_firewall(s).ok());
       },
       2, {kTcp, kUdp}, ok_line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty rule store without faults, and netsh is installed again
    // because the "netsh absent" case deletes it. Both must come before prepare, which would
    // otherwise be undone.
    ASSERT_TRUE(winsim::write_firewall({}).ok());
    ASSERT_TRUE(winsim::install_netsh_stand_in(winsim::winsim_tool_path()).ok());
    c.prepare();
    printed_.clear();
    EXPECT_EQ(ensure_firewall_rules(kProgram), c.verified);
    EXPECT_EQ(printed_, c.line);
    EXPECT_EQ(rule_names(), c.rules_after);
    // Where no rules are expected this loop has nothing to check; the name comparison above
    // already covers those cases.
    for (const auto& r : winsim::read_firewall().rules) {
      EXPECT_EQ(r.program, kProgram);
      EXPECT_EQ(r.profile, "domain,private");
    }
  }
}

// Adding and confirming are separate steps: the path with non-ASCII letters reaches the store
// intact, but cannot be recognised in the output of the show step. The count is therefore 0
// although both rules exist.
TEST_F(Firewall, AProgramPathOutsideAsciiIsNotConfirmedFromACodePageOutput) {
  auto s = winsim::read_firewall();
  s.faults.non_utf8 = true;
  ASSERT_TRUE(winsim::write_firewall(s).ok());
  const std::string program = "C:\\Program Files\\Kelvara Ünïcode\\kelvara-host-service.exe";
  EXPECT_EQ(ensure_firewall_rules(program), 0u);
  EXPECT_NE(printed_.find("WARNING only 0/2"), std::string::npos) << printed_;
  EXPECT_NE(logged().find("treating it as ABSENT"), std::string::npos);
  // The rules were added all the same, bound to the path as given.
  EXPECT_EQ(rule_names(), (std::vector<std::string>{kTcp, kUdp}));
  EXPECT_EQ(winsim::read_firewall().rules[0].program, program);
}

TEST_F(Firewall, OneAddFailingLeavesOneOfTwo) {
  // The fifth netsh (the UDP add) cannot start: TCP stays confirmed.
  ASSERT_TRUE(winsim::add_fault_rule({"CreateProcessW", "netsh", 2, 5, 1, "fail"}).ok());
  EXPECT_EQ(ensure_firewall_rules(kProgram), 1u);
  EXPECT_NE(printed_.find("WARNING only 1/2"), std::string::npos) << printed_;
  EXPECT_NE(logged().find("could not run netsh to add the inbound firewall rule"), std::string::npos) << logged();
}

TEST_F(Firewall, AHangingNetshIsEndedAndCountsAsNotRun) {
  auto s = winsim::read_firewall();
  s.faults.hang = true;
  ASSERT_TRUE(winsim::write_firewall(s).ok());
  // The deadline is measured on a manual clock, so the test does not have to wait two real
  // seconds.
  ManualClock clock;
  set_process_clock(&clock);
  const auto run = run_system_tool("netsh.exe", build_netsh_show_rule_command(kTcp), std::chrono::seconds(2));
  // The clock is a local object, so it has to be unhooked before the test returns. No ASSERT
  // stands between the two calls, because an early return would leave the process pointing at a
  // destroyed clock.
  set_process_clock(nullptr);
  EXPECT_FALSE(run.ran);
  EXPECT_EQ(run.error, "netsh.exe did not end within 2 s; terminated");
  // One recorded call shows that netsh did start and was then ended; ran is false all the same, so
  // callers treat a hang like a tool that never ran.
  EXPECT_EQ(winsim::read_firewall().calls.size(), 1u);
}

// A hung netsh holds a firewall step for one netsh deadline (15 s), not for a minute per
// run: the step starts no further netsh once one has hung.
TEST_F(Firewall, AHungNetshHoldsAStepForOneDeadline) {
  auto s = winsim::read_firewall();
  s.faults.hang = true;
  ASSERT_TRUE(winsim::write_firewall(s).ok());
  ManualClock clock;
  set_process_clock(&clock);
  const unsigned verified = ensure_firewall_rules(kProgram);
  auto slept = std::chrono::nanoseconds(0);
  // Taking the sleeps also empties the record, so the sum after the removal below covers that step
  // alone.
  for (const auto& sleep : clock.take_sleeps()) slept += sleep.duration;
  const size_t runs_after_ensure = winsim::read_firewall().calls.size();
  remove_firewall_rules();
  auto slept_removing = std::chrono::nanoseconds(0);
  for (const auto& sleep : clock.take_sleeps()) slept_removing += sleep.duration;
  set_process_clock(nullptr);
  EXPECT_EQ(verified, 0u);
  EXPECT_EQ(runs_after_ensure, 1u);
  EXPECT_EQ(slept, std::chrono::seconds(15));
  // One run per step: the removal makes its own attempt and does not inherit the hang seen by
  // ensure_firewall_rules. Without the early stop, six runs of 15 s would hold the first step for
  // 90 s.
  EXPECT_EQ(winsim::read_firewall().calls.size(), 2u);
  EXPECT_EQ(slept_removing, std::chrono::seconds(15));
  EXPECT_NE(printed_.find("WARNING only 0/2"), std::string::npos) << printed_;
  EXPECT_NE(logged().find("an earlier netsh.exe of this step did not end"), std::string::npos) << logged();
}

TEST_F(Firewall, WithoutElevationNothingIsAddedAndTheWarningSaysSo) {
  set_env("WINSIM_PROCESS_USER", "alice");
  set_env("WINSIM_PROCESS_SESSION", "1");
  EXPECT_EQ(ensure_firewall_rules(kProgram), 0u);
  EXPECT_NE(printed_.find("WARNING only 0/2"), std::string::npos) << printed_;
  EXPECT_NE(logged().find("requires elevation"), std::string::npos) << logged();
  EXPECT_TRUE(rule_names().empty());
}

TEST_F(Firewall, ANetshPlantedInTheCurrentFolderNeverRuns) {
  const fs::path cwd = root_ / "installer";
  fs::create_directories(cwd);
  const fs::path marker = root_ / "planted-ran";
  // Both spellings are planted, so a lookup in the current folder would hit one with or without
  // the extension.
  for (const char* name : {"netsh.exe", "netsh"}) {
    test::write_host_file(cwd / name, "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 0\n");
    // The scripts must be executable; otherwise they could not run at all and the missing marker
    // would prove nothing.
    fs::permissions(cwd / name, fs::perms::owner_all);
  }
  const fs::path before = fs::current_path();
  fs::current_path(cwd);
  const unsigned verified = ensure_firewall_rules(kProgram);
  // The current folder belongs to the whole process, so it is put back before any check and later
  // tests are not affected.
  fs::current_path(before);
  EXPECT_EQ(verified, 2u);
  EXPECT_FALSE(fs::exists(marker));
  // The System32 stand-in saw every call: delete, add, show for each rule.
  EXPECT_EQ(winsim::read_firewall().calls.size(), 6u);
}

TEST_F(Firewall, RemovalDeletesTheAppsRulesAndBothOfOurs) {
  ASSERT_EQ(ensure_firewall_rules(kProgram), 2u);
  // This is the path the removal derives from LOCALAPPDATA. The variable must be set here, since
  // building a std::string from a null pointer is undefined.
  const std::string app = std::string(std::getenv("LOCALAPPDATA")) + "\\Kelvara Desktop\\kelvara-desktop.exe";
  auto s = winsim::read_firewall();
  // Two rules share the app's path and differ in protocol. Deletion by program takes both in one
  // netsh run, so a single line is printed for them, while the rule of the other program has to
  // survive.
  s.rules.push_back({"kelvara-desktop.exe", "in", "allow", app, "TCP", "public", "yes", "no", ""});
  s.rules.push_back({"kelvara-desktop.exe", "in", "allow", app, "UDP", "public", "yes", "no", ""});
  s.rules.push_back({"Other app", "in", "allow", "C:\\other.exe", "TCP", "public", "yes", "no", ""});
  ASSERT_TRUE(winsim::write_firewall(s).ok());
  printed_.clear();
  remove_firewall_rules();
  EXPECT_EQ(printed_, "kelvara-host-service: removed firewall rules bound to " + app +
                          "\nkelvara-host-service: removed firewall rule " + kTcp +
                          "\nkelvara-host-service: removed firewall rule " + kUdp + "\n");
  EXPECT_EQ(rule_names(), std::vector<std::string>{"Other app"});

  // Again with nothing left, and without LOCALAPPDATA: nothing printed, two deletions tried.
  set_env("LOCALAPPDATA", nullptr);
  const size_t calls = winsim::read_firewall().calls.size();
  printed_.clear();
  remove_firewall_rules();
  EXPECT_EQ(printed_, "");
  // A full removal makes three deletions: the app's rules by program, then TCP and UDP by name.
  // Without LOCALAPPDATA the first is skipped, which leaves two.
  EXPECT_EQ(winsim::read_firewall().calls.size(), calls + 2);
  EXPECT_NE(logged().find("LOCALAPPDATA unset; cannot locate the desktop app binary"), std::string::npos);
  EXPECT_NE(logged().find("no inbound firewall rule to remove"), std::string::npos);
}

// A deletion netsh refuses or fails is no absent rule: each rule that stays is named with
// netsh's own words, and logged as an error; only netsh's no-match answer means there was
// nothing to remove.
TEST_F(Firewall, ARefusedDeletionIsReported) {
  const std::string app = std::string(std::getenv("LOCALAPPDATA")) + "\\Kelvara Desktop\\kelvara-desktop.exe";
  const std::string elevation = "netsh exited 1: The requested operation requires elevation (Run as administrator).";
  const std::string service_down =
      "netsh exited 5: An error occurred while attempting to contact the Windows Defender Firewall service.";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    // Normally the whole expected output. A text ending in ": " is only a prefix, used where the
    // reason that follows is not pinned; the "netsh missing" case leaves it empty and is checked
    // separately.
    std::string printed;
    std::string logged;
    // Three when nothing could be deleted. In the last case the app's rule and the UDP rule go and
    // the TCP rule stays, which leaves one.
    size_t rules_left;  // of the two service rules and the app's
  } cases[] = {
      {"a standard user's prompt",
       [&] {
         set_env("WINSIM_PROCESS_USER", "alice");
         set_env("WINSIM_PROCESS_SESSION", "1");
       },
       "kelvara-host-service: WARNING the firewall rules bound to " + app + " may remain: " + elevation +
           "\nkelvara-host-service: WARNING firewall rule " + kTcp + " may remain: " + elevation +
           "\nkelvara-host-service: WARNING firewall rule " + kUdp + " may remain: " + elevation + "\n",
       "netsh refused to remove the inbound firewall rule; it may remain", 3},
      {"the firewall service not answering",
       [] {
         auto s = winsim::read_firewall();
         s.faults.exit_codes["delete"] = 5;
         ASSERT_TRUE(winsim::write_firewall(s).ok());
       },
       "kelvara-host-service: WARNING the firewall rules bound to " + app + " may remain: " + service_down +
           "\nkelvara-host-service: WARNING firewall rule " + kTcp + " may remain: " + service_down +
           "\nkelvara-host-service: WARNING firewall rule " + kUdp + " may remain: " + service_down + "\n",
       "netsh refused to remove the app's firewall rules; they may remain", 3},
      {"netsh missing",
       [] { fs::remove(winsim::host_path(winsim::kNetshPath)); },
       "", "could not run netsh to remove the firewall rule", 3},
      {"the TCP rule's deletion refused, the UDP rule's done",
       [] { ASSERT_TRUE(winsim::add_fault_rule({"CreateProcessW", "netsh", 2, 2, 1, "fail"}).ok()); },
       "kelvara-host-service: removed firewall rules bound to " + app +
           "\nkelvara-host-service: WARNING firewall rule " + kTcp + " may remain: ",
       "could not run netsh to remove the firewall rule", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case switches to an ordinary user, who could not add rules, so the identity is
    // reset before ensure_firewall_rules has to succeed again.
    set_env("WINSIM_PROCESS_USER", "SYSTEM");
    set_env("WINSIM_PROCESS_SESSION", "0");
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    ASSERT_TRUE(winsim::write_firewall({}).ok());
    ASSERT_TRUE(winsim::install_netsh_stand_in(winsim::winsim_tool_path()).ok());
    ASSERT_EQ(ensure_firewall_rules(kProgram), 2u);
    auto s = winsim::read_firewall();
    s.rules.push_back({"kelvara-desktop.exe", "in", "allow", app, "TCP", "public", "yes", "no", ""});
    ASSERT_TRUE(winsim::write_firewall(s).ok());
    // The fault is set only once all three rules exist. For the last case this also matters for
    // counting: its second netsh is the TCP deletion, right after the app's, and the runs made by
    // ensure_firewall_rules do not count.
    c.prepare();
    printed_.clear();
    // The sink keeps lines from earlier cases and from the setup, so only those added from this
    // point on are searched; otherwise an earlier case's message could satisfy this one.
    const size_t logged_before = sink_->lines().size();
    remove_firewall_rules();
    std::string log_now;
    const auto lines = sink_->lines();
    for (size_t i = logged_before; i < lines.size(); ++i) log_now += lines[i];
    // The case is picked by its label, so rewording the label in the table requires the same
    // change here.
    if (std::string(c.what) == "netsh missing") {
      // Nothing ran: each rule may remain, named with the reason netsh did not start.
      for (const auto& who : {"the firewall rules bound to " + app, "firewall rule " + kTcp, "firewall rule " + kUdp})
        EXPECT_NE(printed_.find("kelvara-host-service: WARNING " + who + " may remain: CreateProcessW"),
                  std::string::npos)
            << printed_;
    } else if (c.printed.ends_with(": ")) {
      // Checks the start up to the TCP warning's reason and then the end, which shows that the UDP
      // deletion was still tried and succeeded after the TCP one failed.
      EXPECT_EQ(printed_.substr(0, c.printed.size()), c.printed) << printed_;
      EXPECT_TRUE(printed_.ends_with("\nkelvara-host-service: removed firewall rule " + kUdp + "\n")) << printed_;
    } else {
      EXPECT_EQ(printed_, c.printed);
    }
    EXPECT_NE(log_now.find(c.logged), std::string::npos) << log_now;
    // All three rules existed before the removal, so a no-match message here would mean a failure
    // was mistaken for an absent rule.
    EXPECT_EQ(log_now.find("no inbound firewall rule to remove"), std::string::npos)
        << "a failure was reported as a rule that was not there";
    EXPECT_EQ(winsim::read_firewall().rules.size(), c.rules_left);
  }
}

// An administrator's elevated prompt removes the rules: netsh, its child, runs elevated too.
TEST_F(Firewall, AnElevatedPromptsRemovalTakesTheRules) {
  ASSERT_EQ(ensure_firewall_rules(kProgram), 2u);
  // The same user and session that are refused elsewhere; only the elevated flag differs, so it
  // alone accounts for the success.
  set_env("WINSIM_PROCESS_USER", "alice");
  set_env("WINSIM_PROCESS_SESSION", "1");
  set_env("WINSIM_PROCESS_ELEVATED", "1");
  printed_.clear();
  remove_firewall_rules();
  // No app rule was stored, so its deletion finds no match and prints nothing; only the two
  // service rules are named.
  EXPECT_EQ(printed_, "kelvara-host-service: removed firewall rule " + kTcp +
                          "\nkelvara-host-service: removed firewall rule " + kUdp + "\n");
  EXPECT_TRUE(rule_names().empty());
}

}  // namespace firewall_test
}  // namespace kv::service
