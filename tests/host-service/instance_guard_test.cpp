// The machine-wide single-instance guard: one host at a time; a second one waits for the
// first and gives up after its wait, naming the lock; the guard goes with its holder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "host-service/instance_guard.hpp"
#include "platform/winsim.hpp"
#include "tests/core/security_readback.hpp"
#include "tests/host-service/helper_fixture.hpp"

namespace kv {
namespace instance_guard_test {

using namespace std::chrono_literals;

class InstanceGuard : public test::HelperTest {};

TEST_F(InstanceGuard, OneHostAtATime) {
  auto first = service::take_instance_guard(0ms);
  ASSERT_TRUE(first.ok()) << first.error().one_line();
  EXPECT_EQ(*service::instance_guard_path(), "C:\\ProgramData\\Kelvara\\host.lock");
  // The folder it made is the protected one.
  EXPECT_EQ(test::sddl_of("C:\\ProgramData\\Kelvara").rfind("D:P", 0), 0u);

  auto second = service::take_instance_guard(0ms);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().os_code(), win::ERROR_SHARING_VIOLATION);
  EXPECT_NE(second.error().one_line().find("another host holds the machine-wide store (C:\\ProgramData\\Kelvara\\host.lock)"),
            std::string::npos)
      << second.error().one_line();

  // A host that waits gets the guard once the first one lets it go.
  auto waiting = std::async(std::launch::async, [] { return service::take_instance_guard(20s); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  first->close();
  auto taken = waiting.get();
  EXPECT_TRUE(taken.ok()) << taken.error().one_line();
}

// The look that a mode or a supervisor takes at the guard: nobody's (no lock file, or a
// free one), another host's, or not to be told (an open refused for another reason).
TEST_F(InstanceGuard, ALookTellsAnotherHostsHoldFromNone) {
  auto none = service::another_host_holds_guard(0ms);
  ASSERT_TRUE(none.ok()) << none.error().one_line();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(std::filesystem::exists(winsim::host_path("C:\\ProgramData\\Kelvara\\host.lock")))
      << "the look made the lock";
  auto held = service::take_instance_guard(0ms);
  ASSERT_TRUE(held.ok()) << held.error().one_line();
  auto other = service::another_host_holds_guard(0ms);
  ASSERT_TRUE(other.ok()) << other.error().one_line();
  EXPECT_TRUE(*other);
  held->close();
  auto free = service::another_host_holds_guard(0ms);
  ASSERT_TRUE(free.ok()) << free.error().one_line();
  EXPECT_FALSE(*free);
  ASSERT_TRUE(winsim::add_fault_rule({"CreateFileW", "host.lock", win::ERROR_ACCESS_DENIED, 1, 0, "fail"}).ok());
  auto refused = service::another_host_holds_guard(0ms);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().os_code(), win::ERROR_ACCESS_DENIED);
}

// A start that cannot tell whether its token is elevated never takes the machine-wide
// folder as it finds it (as a start of another account would, reading and writing a folder
// it never vetted): the check fails, naming why, and every role keeps out of the folder.
TEST_F(InstanceGuard, AnElevationThatCannotBeToldFailsTheFolderCheck) {
  const struct {
    const char* what;
    winsim::FaultRule rule;
  } cases[] = {
      {"the token's open", {.call = "OpenProcessToken", .object = "self", .code = win::ERROR_ACCESS_DENIED}},
      {"the token's answer", {.call = "GetTokenInformation", .code = win::ERROR_ACCESS_DENIED, .count = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    winsim::reset_fault_counters();
    ASSERT_TRUE(winsim::add_fault_rule(c.rule).ok());
    const auto check = service::secure_machine_folder_at_start();
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    ASSERT_TRUE(check.error.has_value()) << "an elevation that cannot be told was taken for none";
    EXPECT_NE(check.error->one_line().find("tell whether this process may make the machine-wide folder its own"),
              std::string::npos)
        << check.error->one_line();
    EXPECT_EQ(check.error->os_code(), win::ERROR_ACCESS_DENIED);
    EXPECT_FALSE(std::filesystem::exists(winsim::host_path("C:\\ProgramData\\Kelvara"))) << "the folder was touched";
  }
  // Its token answering, the same start (LocalSystem's) makes the folder the host's own.
  const auto check = service::secure_machine_folder_at_start();
  EXPECT_FALSE(check.error.has_value()) << check.error->one_line();
  EXPECT_EQ(test::sddl_of("C:\\ProgramData\\Kelvara").rfind("D:P", 0), 0u);
}

}  // namespace instance_guard_test
}  // namespace kv
