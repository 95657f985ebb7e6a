// The machine-wide single-instance guard: one host at a time; a second one waits for the
// first and gives up after its wait, naming the lock; the guard goes with its holder.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "host-service/instance_guard.hpp"
#include "host-service/removal.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "tests/core/security_readback.hpp"
#include "tests/host-service/helper_fixture.hpp"
#include "tests/host-service/user_hold.hpp"
#include "tests/support/child_process.hpp"

namespace kv {
namespace instance_guard_test {

using namespace std::chrono_literals;

class InstanceGuard : public test::HelperTest {};

TEST_F(InstanceGuard, OneHostAtATime) {
  auto first = service::take_instance_guard(0ms);
  ASSERT_TRUE(first.ok()) << first.error().one_line();
  EXPECT_EQ(*service::instance_guard_path(), "C:\\ProgramData\\Kelvara\\host-instance.lock");
  // The folder it made is the protected one.
  EXPECT_EQ(test::sddl_of("C:\\ProgramData\\Kelvara").rfind("D:P", 0), 0u);

  auto second = service::take_instance_guard(0ms);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().os_code(), win::ERROR_SHARING_VIOLATION);
  EXPECT_NE(second.error().one_line().find(
                "another host holds the machine-wide store (C:\\ProgramData\\Kelvara\\host-instance.lock)"),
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
  EXPECT_FALSE(std::filesystem::exists(winsim::host_path("C:\\ProgramData\\Kelvara\\host-instance.lock")))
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
  ASSERT_TRUE(winsim::add_fault_rule({"CreateFileW", "host-instance.lock", win::ERROR_ACCESS_DENIED, 1, 0, "fail"}).ok());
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

// Bob, a standard user who is not at the console, holds the lock file open with every right
// he can get and sharing nothing, from before a host starts (the lock an earlier build left
// beside the store, which took the folder's list) and again once one runs. No host takes
// his hold for another's: the removal modes and the supervisor's look see none, a host
// starts and serves, and the guard it holds is one he cannot open at all.
TEST_F(InstanceGuard, AUserHoldingTheLockFileKeepsNoHostDown) {
  ASSERT_TRUE(winsim::ensure_user_profile("bob").ok());
  const auto folder = service::secure_machine_folder_at_start();
  ASSERT_FALSE(folder.error.has_value()) << folder.error->one_line();
  const std::string earlier = "C:\\ProgramData\\Kelvara\\host.lock";
  ASSERT_TRUE(win::create_file(earlier, win::GENERIC_READ | win::GENERIC_WRITE, 0, win::OPEN_ALWAYS).ok());
  const std::string guard = *service::instance_guard_path();

  std::vector<test::UserHold> holds;
  for (const std::string& path : {earlier, guard}) holds.push_back(test::hold_as("bob", path, 0));
  ASSERT_TRUE(holds[0].file.has_value()) << "the earlier lock took the folder's list: he may read it";
  EXPECT_FALSE(holds[1].file.has_value()) << "no guard yet, and he may make none";

  // The removal modes (with no service registered they go on to say so) and the
  // supervisor's look: no other host.
  for (const auto mode : {service::RemovalMode::Uninstall, service::RemovalMode::Purge,
                          service::RemovalMode::DisableRemoteLogin}) {
    const auto st = service::remove_service_installation(mode, clock_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().one_line().find("another host of this machine is running"), std::string::npos)
        << st.error().one_line();
    EXPECT_NE(st.error().one_line().find("already uninstalled?"), std::string::npos) << st.error().one_line();
  }
  auto look = service::another_host_holds_guard(0ms);
  ASSERT_TRUE(look.ok()) << look.error().one_line();
  EXPECT_FALSE(*look) << "his hold was taken for another host's";

  // A host run in the foreground starts and serves while he holds it.
  const auto started = std::chrono::steady_clock::now();
  test::ChildProcess host("exec unshare -n timeout -s INT -k 30 300 env WINSIM_PROCESS_USER=SYSTEM "
                          "WINSIM_PROCESS_SESSION=0 '" +
                          std::string(KV_HOST_SERVICE_BIN) + "' --console");
  const auto helper_log = winsim::host_path("C:\\ProgramData\\Kelvara\\helper.log");
  const bool up = test::eventually([&] { return test::read_host_file(helper_log).find("host up") != std::string::npos; },
                                   std::chrono::seconds(120));
  ASSERT_TRUE(up) << test::read_host_file(helper_log) << host.stderr_text();
  std::printf("[ host up %.2f s after its start, with his hold on the lock file ]\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  EXPECT_EQ(test::read_host_file(helper_log).find("another host is serving this machine"), std::string::npos);

  // While it serves, the guard is one he can open with no right at all.
  const auto late = test::hold_as("bob", guard, 0);
  EXPECT_FALSE(late.file.has_value()) << "he holds the guard with rights " << late.rights;
  EXPECT_EQ(test::sddl_of(guard), "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)");

  // Once it ended (its helper may still be ending: the modes wait for that as for any).
  ::kill(host.pid(), SIGINT);
  ASSERT_TRUE(host.wait(std::chrono::seconds(60)).has_value());
  look = service::another_host_holds_guard(service::kEndingHostWait);
  ASSERT_TRUE(look.ok()) << look.error().one_line();
  EXPECT_FALSE(*look) << "his hold was taken for another host's once the host ended";
}

}  // namespace instance_guard_test
}  // namespace kv
