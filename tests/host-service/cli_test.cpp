/*
 * Pins down which mode parse_command_line chooses for a list of arguments, or the exact error text
 * it returns instead. One test walks a table: each row gives the arguments and either the expected
 * mode or the expected message, and the parser's result must hold the matching alternative. Rows
 * are mostly written as a plain line cut up by split, and as explicit lists where an argument is
 * empty or contains blanks. Many rows break several rules at once, so the table also fixes the
 * order in which the checks run.
 */
#include "host-service/cli.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace kv::service {
namespace {

using K = CliMode::Kind;

// Cuts at whitespace as a simple shell would, but knows no quoting: "--session 4" gives two
// arguments, and an empty argument or one with inner blanks cannot be produced.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

struct Case {
  std::vector<std::string> args;
  // Empty when the row expects an error; the message in error is compared just in that case.
  std::optional<CliMode> mode;
  std::string error;
};

// Shared by the rows for --stop with --start and --refresh with --purge-app, which must give the
// same text.
const std::string kStopStartRefresh =
    "--stop/--start/--refresh are mutually exclusive with each other and with "
    "--install/--uninstall/--disable-remote-login/--purge-app";

// When several checks fail, the earliest one decides: --install --bogus reports the unknown
// argument, and --bug-report --install --uninstall reports the bug-report rule, not the install
// one. Valid combinations have a precedence too: --install wins over --helper, and --helper over
// --console.
TEST(CommandLine, SelectsTheModeOrTheFirstFailingCheck) {
  // An option that takes a value consumes whatever follows, so --out --install yields a directory
  // named "--install". Repeated values keep the last, so sessions 1 and 9 give 9. Session numbers
  // may have outer blanks and one plus sign, but no minus, not even "-0". They must fit 32 bits:
  // 4294967295 is accepted, 4294967296 is not.
  const std::vector<Case> cases = {
      {{}, CliMode{K::Service}, ""},
      {split("--session 4"), CliMode{K::Service}, ""},
      {split("--help"), std::nullopt, "unknown argument \"--help\""},
      {{"-h"}, std::nullopt, "unknown argument \"-h\""},
      {{"--Install"}, std::nullopt, "unknown argument \"--Install\""},
      {{"--session=3"}, std::nullopt, "unknown argument \"--session=3\""},
      {{"bad\"\\\n"}, std::nullopt, "unknown argument \"bad\\\"\\\\\\n\""},
      {split("--helper"), std::nullopt, "--helper requires --session <id>"},
      {split("--capture-worker"), std::nullopt, "--capture-worker requires --session <id>"},
      {split("--helper --session 2"), CliMode{K::Helper, 2}, ""},
      {split("--capture-worker --session 7"), CliMode{K::CaptureWorker, 7}, ""},
      {split("--helper --session 2 --capture-worker"), std::nullopt, "--helper and --capture-worker are mutually exclusive"},
      {split("--session --console"), std::nullopt, "invalid --session value \"--console\""},
      {split("--session"), std::nullopt, "--session requires a value"},
      {split("--helper --session 4294967295"), CliMode{K::Helper, 4294967295u}, ""},
      {split("--helper --session 4294967296"), std::nullopt, "invalid --session value \"4294967296\""},
      {split("--helper --session -0"), std::nullopt, "invalid --session value \"-0\""},
      {split("--helper --session -1"), std::nullopt, "invalid --session value \"-1\""},
      {split("--helper --session +7"), CliMode{K::Helper, 7}, ""},
      {{"--helper", "--session", " 7\t"}, CliMode{K::Helper, 7}, ""},
      {{"--helper", "--session", "\xE2\x80\x83" "7" "\xC2\xA0"}, CliMode{K::Helper, 7}, ""},
      {{"--helper", "--session", ""}, std::nullopt, "invalid --session value \"\""},
      {{"--helper", "--session", "+"}, std::nullopt, "invalid --session value \"+\""},
      {{"--helper", "--session", "7a"}, std::nullopt, "invalid --session value \"7a\""},
      {{"--helper", "--session", " +7 "}, CliMode{K::Helper, 7}, ""},
      {{"--helper", "--session", "+ 7"}, std::nullopt, "invalid --session value \"+ 7\""},
      {{"--helper", "--session", "++7"}, std::nullopt, "invalid --session value \"++7\""},
      {split("--helper --session 1 --session 9"), CliMode{K::Helper, 9}, ""},
      {split("--install --helper --session 3"), CliMode{K::Install}, ""},
      {split("--console --session 3"), CliMode{K::Console}, ""},
      {split("--console --helper --session 3"), CliMode{K::Helper, 3}, ""},
      {split("--console --capture-worker"), std::nullopt, "--capture-worker requires --session <id>"},
      {split("--revoke-pairings"), CliMode{K::RevokePairings}, ""},
      {split("--revoke-pairings --console"), std::nullopt, "--revoke-pairings is mutually exclusive with every other mode"},
      {split("--revoke-pairings --session 1"), std::nullopt, "--revoke-pairings is mutually exclusive with every other mode"},
      {split("--bug-report"), CliMode{K::BugReport}, ""},
      {split("--bug-report --session 1"), std::nullopt, "--bug-report is mutually exclusive with every other mode"},
      {split("--bug-report --install --uninstall"), std::nullopt, "--bug-report is mutually exclusive with every other mode"},
      {split("--out A"), std::nullopt, "--out is only valid with --bug-report"},
      {split("--out A --install --uninstall"), std::nullopt, "--out is only valid with --bug-report"},
      {split("--bug-report --out"), std::nullopt, "--out requires a directory"},
      {split("--bug-report --out A --out B"), CliMode{K::BugReport, 0, "B"}, ""},
      {{"--bug-report", "--out", "--install"}, CliMode{K::BugReport, 0, "--install"}, ""},
      {split("--stop --start"), std::nullopt, kStopStartRefresh},
      {split("--refresh --purge-app"), std::nullopt, kStopStartRefresh},
      {split("--stop --stop"), CliMode{K::Stop}, ""},
      {split("--install --purge-app"), std::nullopt, "--purge-app is mutually exclusive with --install and --uninstall"},
      {split("--install --uninstall --disable-remote-login"), std::nullopt, "--install and --uninstall are mutually exclusive"},
      {split("--disable-remote-login --purge-app"), std::nullopt,
       "--disable-remote-login is mutually exclusive with --install/--uninstall/--purge-app"},
      {split("--disable-remote-login"), CliMode{K::DisableRemoteLogin}, ""},
      {split("--purge-app --console"), CliMode{K::PurgeApp}, ""},
      {split("--uninstall"), CliMode{K::Uninstall}, ""},
      {split("--start --helper --session 3"), CliMode{K::Start}, ""},
      {split("--refresh"), CliMode{K::Refresh}, ""},
      {split("--console --console"), CliMode{K::Console}, ""},
      {split("--install --bogus"), std::nullopt, "unknown argument \"--bogus\""},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Brackets show where each argument begins and ends, so an empty value appears as [] in a
    // failure message.
    for (const auto& a : c.args) joined += "[" + a + "]";
    const auto got = parse_command_line(c.args);
    if (c.mode) {
      // ASSERT rather than EXPECT, because std::get on the wrong alternative throws. The error
      // text in the message is read only when the assertion fails, which is when the result holds
      // the string.
      ASSERT_TRUE(std::holds_alternative<CliMode>(got)) << joined << " -> " << std::get<std::string>(got);
      EXPECT_EQ(std::get<CliMode>(got), *c.mode) << joined;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << joined;
      EXPECT_EQ(std::get<std::string>(got), c.error) << joined;
    }
  }
}

}  // namespace
}  // namespace kv::service
