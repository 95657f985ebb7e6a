// The console session's lock state as the simulated machine reports it: the read, its
// errors, the presence derived from it and the display world's answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host-windows/desktop_outputs.hpp"
#include "host-windows/displays.hpp"
#include "host-windows/topology/console_lock.hpp"
#include "platform/base/log.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_sessions.hpp"
#include "tests/host-windows/topology/topology_fixture.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace console_lock_test {

using displays::DisplayPresence;

// Puts the simulated machine's sessions and session query into one state after another and checks
// that four readers agree on it: the raw lock query, the two presence functions and the display
// world. Each row of the first test's table pairs an arrange step with the expected answers, and
// the loop gives it clean fault rules, counters and sessions first, so rows do not depend on their
// order. The second test checks what a failed read puts in the log and that a good read adds
// nothing.
struct Case {
  std::string name;
  std::function<void()> arrange;
  std::optional<bool> locked;  // none: the read fails with `error`
  // Compared only when locked is none; rows with a readable state leave it empty.
  std::string error;
  DisplayPresence presence;
  uint8_t world_state;
};

// The count of 0 keeps the rule in force for every later call. A row needs that, because its four
// readers query one after another and each must meet the same fault.
void fault(std::string effect, uint32_t code = 0) {
  winsim::FaultRule rule{"WTSQuerySessionInformationW", "session 1", code, 1, 0, std::move(effect)};
  ASSERT_TRUE(winsim::add_fault_rule(rule).ok());
}

// Runs the winsim tool as a separate process, so a row that uses it also shows that a change made
// outside this process is seen by its next read.
void winsim_command(const std::string& args) {
  const auto r = test::run_command(std::string(KV_WINSIM_BIN) + " " + args);
  ASSERT_EQ(r.status, 0) << args;
}

// A machine with the log captured, as the other topology tests have it.
class ConsoleLock : public topology_fixture::TopologyTest {};

TEST_F(ConsoleLock, ReadsTheConsoleSessionsLockStateOrSaysWhyItCannot) {
  const auto ok = [] {};
  // Expected values go together: unlocked is Present, locked or logged off is Absent, and an
  // unreadable state is Unknown with kSessionLockQueryFailed. An error code is reported before the
  // buffer is looked at; without one the size decides, and 232 bytes is the least accepted, so
  // short:231 fails and short:232 reads as unlocked.
  const Case cases[] = {
      {"fresh machine", ok, false, "", DisplayPresence::Present, displays::kSessionUnlocked},
      {"locked", [] { ASSERT_TRUE(winsim::lock_session(1).ok()); }, true, "", DisplayPresence::Absent,
       displays::kSessionLocked},
      {"locked then unlocked",
       [] {
         // Locked first, so that the false expected below comes from the unlock and not from the
         // fresh state.
         ASSERT_TRUE(winsim::lock_session(1).ok());
         ASSERT_TRUE(winsim::unlock_session(1).ok());
       },
       false, "", DisplayPresence::Present, displays::kSessionUnlocked},
      {"winsim session lock", [] { winsim_command("session lock 1"); }, true, "", DisplayPresence::Absent,
       displays::kSessionLocked},
      {"logged off", [] { ASSERT_TRUE(winsim::logoff_session(1).ok()); }, true, "", DisplayPresence::Absent,
       displays::kSessionLocked},
      // The lock state followed to another console session.
      {"other session at the console locked",
       [] {
         // Session 1 stays unlocked here, so true can only come from session 2.
         winsim_command("session add 2 --user bob");
         winsim_command("session switch 2");
         winsim_command("session lock 2");
       },
       true, "", DisplayPresence::Absent, displays::kSessionLocked},
      {"other session at the console unlocked",
       [] {
         winsim_command("session add 2 --user bob");
         // The reverse of the row above: a read tied to session 1 would find it locked and answer
         // true.
         ASSERT_TRUE(winsim::lock_session(1).ok());
         winsim_command("session switch 2");
       },
       false, "", DisplayPresence::Present, displays::kSessionUnlocked},
      {"no console session", [] { ASSERT_TRUE(winsim::switch_console_session(std::nullopt).ok()); }, std::nullopt,
       "WTSQuerySessionInformation: The system cannot find the file specified. (os error 2)",
       DisplayPresence::Unknown, displays::kSessionLockQueryFailed},
      {"query fails with a code", [] { fault("fail", 5); }, std::nullopt,
       "WTSQuerySessionInformation: Access is denied. (os error 5)", DisplayPresence::Unknown,
       displays::kSessionLockQueryFailed},
      // A failure without a code is judged by the (missing) buffer.
      {"query fails without a code", [] { fault("fail", 0); }, std::nullopt,
       "WTSSessionInfoEx returned 0 bytes \u2014 too small", DisplayPresence::Unknown,
       displays::kSessionLockQueryFailed},
      {"no buffer", [] { fault("null"); }, std::nullopt, "WTSSessionInfoEx returned 0 bytes \u2014 too small",
       DisplayPresence::Unknown, displays::kSessionLockQueryFailed},
      {"empty buffer", [] { fault("short:0"); }, std::nullopt, "WTSSessionInfoEx returned 0 bytes \u2014 too small",
       DisplayPresence::Unknown, displays::kSessionLockQueryFailed},
      {"one byte short", [] { fault("short:231"); }, std::nullopt,
       "WTSSessionInfoEx returned 231 bytes \u2014 too small", DisplayPresence::Unknown,
       displays::kSessionLockQueryFailed},
      {"exactly the record", [] { fault("short:232"); }, false, "", DisplayPresence::Present,
       displays::kSessionUnlocked},
  };
  // One world serves all the rows, so its answer has to follow the machine: an unlocked state kept
  // from the first row would fail the second.
  auto world = displays::desktop_output_world();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    winsim::reset_fault_counters();
    // Each case starts from a fresh machine's sessions.
    std::filesystem::remove(winsim::sessions_file());
    // Builds the sessions anew after their file is removed; it must come before arrange, which
    // locks or switches them.
    ASSERT_TRUE(winsim::ensure_sessions().ok());
    c.arrange();

    const auto locked = topology::query_console_locked();
    if (c.locked) {
      ASSERT_TRUE(locked.ok()) << locked.error().one_line();
      EXPECT_EQ(*locked, *c.locked);
    } else {
      ASSERT_FALSE(locked.ok());
      EXPECT_EQ(locked.error().one_line(), c.error);
    }
    EXPECT_EQ(topology::presence_with_lock_state(), c.presence);
    EXPECT_EQ(topology::query_display_presence(), c.presence);
    EXPECT_EQ(world->query_session_lock_state(), c.world_state);
  }
}

TEST_F(ConsoleLock, AFailedReadIsLoggedAsAWarningWithItsError) {
  fault("fail", 5);
  EXPECT_EQ(topology::presence_with_lock_state(), DisplayPresence::Unknown);
  EXPECT_EQ(count_log("WARN host_windows::topology: [KL-HOST-TOPOLOGY] handover: lock-state query failed "
                      "error=\"WTSQuerySessionInformation: Access is denied. (os error 5)\""),
            1u);
  // A readable state logs nothing.
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  EXPECT_EQ(topology::presence_with_lock_state(), DisplayPresence::Present);
  // Still the one line from the failed read above, counted by the tag alone so that any other
  // topology line would show too.
  EXPECT_EQ(count_log("[KL-HOST-TOPOLOGY]"), 1u);
}

}  // namespace console_lock_test
}  // namespace kv
