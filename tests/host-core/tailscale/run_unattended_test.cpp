// The run-unattended reading on its own thread, against the daemon stand-in.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>

#include "host-core/tailscale/run_unattended.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/host-core/tailscale/daemon_standin.hpp"
#include "tests/host-core/tailscale/tailscale_test_support.hpp"

namespace kv::tailscale::test {
namespace {

using nlohmann::json;

// Runs the run-unattended reader against scripted answers and checks the state it returns, the
// debug line it logs and the requests it sends. A reading asks the status first, and that answer
// decides whether the prefs are asked: a failed open, a refusal, a timeout or a signed-out daemon
// ends it there. Otherwise the ForceDaemon value in the prefs gives the state. This constant is
// the log text up to the state, so a test appends the state's debug text and a newline to pin the
// rest of the line.
constexpr const char* kReadingLine = " DEBUG host_core::tailscale_whois: [KL-HOST] tailscale run-unattended reading reading=";

// Both arguments are complete answers, not bodies, so a test can make either route refuse, hang or
// send broken HTTP.
json prefs_scenario(const json& status, const json& prefs) {
  return {{"routes", {{"/localapi/v0/status", status}, {"/localapi/v0/prefs", prefs}}}};
}

// The names of this process's threads as the OS keeps them.
std::vector<std::string> os_thread_names() {
  std::vector<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  // An empty list means that the directory could not be read. The timeout test first looks for a
  // name that must be present, so it would notice.
  if (!dir) return names;
  while (const dirent* e = ::readdir(dir)) {
    // Skips "." and ".."; the other entries are thread ids.
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    // A thread may end between readdir() and this read. The name then stays empty and is still
    // added, which does no harm to a search for a given name.
    std::getline(comm, name);
    names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

class RunUnattended : public TailscaleTest {
 protected:
  // Matches the message without its state, so it counts readings of any outcome.
  std::vector<std::string> readings() { return lines_with("tailscale run-unattended reading"); }
};

TEST_F(RunUnattended, NotInstalledIsNotDetectedWithoutAskingThePrefs) {
  EXPECT_EQ(spawn_tailscale_unattended_reader(), TailscaleState::not_detected());
  ASSERT_EQ(readings().size(), 1u);
  EXPECT_NE(readings()[0].find(std::string(kReadingLine) + "NotDetected\n"), std::string::npos) << readings()[0];

  // One failed open is enough: a daemon that would answer the prefs never hears them.
  auto daemon = DaemonStandin::start(prefs_scenario(json_answer(200, status_body("n", 1, "x")),
                                                     json_answer(200, {{"ForceDaemon", true}})));
  ASSERT_TRUE(daemon->serving()) << daemon->failure_text();
  // Error 2 makes the open look like a missing pipe although the daemon is serving. A reader that
  // tried again or went on to the prefs would leave a request in the daemon's list.
  ASSERT_TRUE(winsim::add_fault_rule({"CreateFileW", "Tailscale\\tailscaled", 2, 1, 1}).ok());
  EXPECT_EQ(spawn_tailscale_unattended_reader(), TailscaleState::not_detected());
  EXPECT_TRUE(daemon->requests().empty());
  // One line from each of the two readings: a reading that finds no daemon is logged too.
  EXPECT_EQ(readings().size(), 2u);
}

TEST_F(RunUnattended, ReadingsFromTheDaemon) {
  auto daemon = DaemonStandin::start(json::object());
  ASSERT_TRUE(daemon->serving()) << daemon->failure_text();
  const std::string status = expected_request("/localapi/v0/status");
  const std::string prefs = expected_request("/localapi/v0/prefs");
  // Node, user and login are the same in all rows that use this, so the backend state is what
  // varies.
  auto with_state = [](const char* state) { return json_answer(200, status_body("nSelf", 42, "o@x", state)); };
  // A 200 status that is not JSON still leads to the prefs, while a 500 ends the reading as
  // unreadable. In the prefs, a missing ForceDaemon reads as false, but a value of the wrong type,
  // such as the string "true", makes the reading unreadable.
  struct Case {
    const char* what;
    json status;
    json prefs;
    TailscaleState expected;
    bool prefs_asked;
    int warnings = 0;
  } cases[] = {
      {"signed out", with_state("NeedsLogin"), json_answer(200, {{"ForceDaemon", true}}), TailscaleState::needs_login(),
       false},
      {"running, unattended on", with_state("Running"), json_answer(200, {{"ForceDaemon", true}}),
       TailscaleState::forced(true), true},
      {"stopped, prefs without the key", with_state("Stopped"), json_answer(200, {{"WantRunning", false}}),
       TailscaleState::forced(false), true},
      {"starting", with_state("Starting"), json_answer(200, {{"ForceDaemon", false}}), TailscaleState::forced(false),
       true},
      {"a status that is not JSON", text_answer(200, "<html>busy</html>"), json_answer(200, {{"ForceDaemon", true}}),
       TailscaleState::forced(true), true},
      {"a status refused", text_answer(500, "oops"), json_answer(200, {{"ForceDaemon", true}}),
       TailscaleState::unreadable(), false},
      {"prefs answered 403", with_state("Running"), text_answer(403, "denied"), TailscaleState::unreadable(), true, 1},
      {"prefs not JSON", with_state("Running"), text_answer(200, "nope"), TailscaleState::unreadable(), true},
      {"prefs a list", with_state("Running"), json_answer(200, json::array({true})), TailscaleState::unreadable(), true},
      {"ForceDaemon a string", with_state("Running"), json_answer(200, {{"ForceDaemon", "true"}}),
       TailscaleState::unreadable(), true},
      {"a malformed prefs answer", with_state("Running"), raw_answer("HTTP/1.1 200 OK\r\n{}"),
       TailscaleState::unreadable(), true},
  };
  // Running totals over the rows, because neither the daemon's list nor the log is emptied between
  // them.
  size_t requests = 0;
  size_t lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    daemon->set_scenario(prefs_scenario(c.status, c.prefs));
    const size_t warnings = lines_with("refused this account").size();
    const TailscaleState state = spawn_tailscale_unattended_reader();
    EXPECT_EQ(tailscale_state_debug_text(state), tailscale_state_debug_text(c.expected));
    // Exactly one DEBUG line for this reading, with its debug text.
    ASSERT_EQ(readings().size(), ++lines);
    EXPECT_NE(readings().back().find(std::string(kReadingLine) + tailscale_state_debug_text(c.expected) + "\n"),
              std::string::npos)
        << readings().back();
    EXPECT_EQ(lines_with("refused this account").size() - warnings, size_t(c.warnings));
    const auto asked = daemon->requests();
    // The first row asks the status alone and leaves the total at 1. The second asks both, so the
    // size has to be 3, with the status at index 1 and the prefs at index 2.
    ASSERT_EQ(asked.size(), requests + (c.prefs_asked ? 2 : 1));
    EXPECT_EQ(asked[requests], status);
    if (c.prefs_asked) {
      EXPECT_EQ(asked[requests + 1], prefs);
    }
    requests = asked.size();
  }
}

TEST_F(RunUnattended, AHangingDaemonIsUnreadableAfterThreeSeconds) {
  use_manual_clock();
  auto daemon = DaemonStandin::start(prefs_scenario(hang_answer(), json_answer(200, {{"ForceDaemon", true}})));
  ASSERT_TRUE(daemon->serving()) << daemon->failure_text();
  Background<TailscaleState> call([] { return spawn_tailscale_unattended_reader(); });
  ASSERT_TRUE(daemon->wait_for_requests(1));
  // The reader's thread carries its name cut to the 15 characters the OS keeps.
  const auto names = os_thread_names();
  // The full name, kl-ts-unattended, has 16 characters, so its last letter is missing here. This
  // is the thread that the reader starts, not the Background thread that waits for it.
  EXPECT_NE(std::find(names.begin(), names.end(), "kl-ts-unattende"), names.end());
  clock_.advance(std::chrono::milliseconds(2999));
  // Gives a reading that ends too early the real time to show itself before done() is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(call.done());
  clock_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(call.wait());
  EXPECT_EQ(call.value(), TailscaleState::unreadable());
  // Asking the prefs after the timeout could cost a second wait of three seconds.
  EXPECT_EQ(daemon->requests().size(), 1u);  // the prefs are not asked
  ASSERT_EQ(readings().size(), 1u);
  EXPECT_NE(readings()[0].find(std::string(kReadingLine) + "Unreadable\n"), std::string::npos);
  // The thread is gone again.
  const auto after = os_thread_names();
  // The reading has returned by now, so its thread must have ended before the state was handed
  // back.
  EXPECT_EQ(std::find(after.begin(), after.end(), "kl-ts-unattende"), after.end());
}

TEST_F(RunUnattended, AThreadThatCannotStartIsUnreadable) {
  auto daemon = DaemonStandin::start(prefs_scenario(json_answer(200, status_body("n", 1, "x")),
                                                     json_answer(200, {{"ForceDaemon", true}})));
  ASSERT_TRUE(daemon->serving()) << daemon->failure_text();
  // The rule is matched against the full thread name, not the 15 characters that the OS lists. It
  // is not cleared below, so it may fail just the first start.
  ASSERT_TRUE(winsim::add_fault_rule({"CreateThread", "kl-ts-unattended", 8, 1, 1}).ok());
  EXPECT_EQ(spawn_tailscale_unattended_reader(), TailscaleState::unreadable());
  EXPECT_TRUE(daemon->requests().empty());
  EXPECT_TRUE(readings().empty());  // no reading was made
  // The next reading starts its thread.
  EXPECT_EQ(spawn_tailscale_unattended_reader(), TailscaleState::forced(true));
  // The one line belongs to the second call; the failed start added none.
  EXPECT_EQ(readings().size(), 1u);
}

}  // namespace
}  // namespace kv::tailscale::test
