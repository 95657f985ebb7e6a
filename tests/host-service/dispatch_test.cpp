#include "host-service/dispatch.hpp"

#include <gtest/gtest.h>

#include "host-runtime/host_version.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::service {
namespace {

using test::MachineTest;

class Dispatch : public MachineTest {
 protected:
  // Dispatching registers the build's version, which a process keeps from then on: the
  // process's next test starts without it.
  void TearDown() override {
    reset_host_version_for_tests();
    MachineTest::TearDown();
  }
  test::CommandResult run(const std::string& args) { return test::run_command(std::string(KV_HOST_SERVICE_BIN) + " " + args); }
  // As an account in a session: LocalSystem in 0 (an administrator's SYSTEM shell), a user in 1.
  test::CommandResult run_as(const std::string& user, const std::string& args) {
    return test::run_command("env WINSIM_PROCESS_USER=" + user + " WINSIM_PROCESS_SESSION=" +
                             (user == "SYSTEM" ? "0 " : "1 ") + KV_HOST_SERVICE_BIN + " " + args);
  }
};

TEST_F(Dispatch, UnknownArgumentPrintsTheUsageAndExitsTwo) {
  auto r = run("--bogus");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kelvara-host-service: unknown argument \"--bogus\"\n" + std::string(kUsage));
  EXPECT_EQ(r.out, "");
  // No log file is opened for a command-line error.
  EXPECT_FALSE(std::filesystem::exists(root_ / "drive_c/ProgramData/Kelvara"));
}

TEST_F(Dispatch, ModeNotYetBuiltFailsWithStatusOne) {
  // A mode whose operation the build lacks.
  const auto missing = run_mode(CliMode{CliMode::Kind::Uninstall}, ModeOperations{});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().one_line(), "Uninstall is not available in this build");
  // A failed mode exits 1; the service-cli modes log to their own file.
  auto r = run("--uninstall");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("kelvara-host-service: open_service ("), std::string::npos) << r.err;
  const std::string log = test::read_host_file(root_ / "drive_c/ProgramData/Kelvara/service-cli.log");
  EXPECT_NE(log.find("service logging to file tag=\"service-cli\""), std::string::npos) << log;

  // --purge-app logs to standard error, apart from the operator's lines on standard output.
  auto purge = run("--purge-app");
  EXPECT_NE(purge.err.find("INFO kelvara_host_service::install: purged machine-wide app data"), std::string::npos)
      << purge.err;
  EXPECT_EQ(purge.out.find(" INFO "), std::string::npos) << purge.out;
}

TEST_F(Dispatch, ChildProcessSeesTheParentsFaultRule) {
  // The rule is written by this process; the child's log open fails on it and the child
  // falls back to standard error.
  ASSERT_TRUE(winsim::add_fault_rule({"CreateFileW", "service-cli.log", 5, 1, 0}).ok());
  auto r = run_as("SYSTEM", "--uninstall");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("could not open the service log; using stderr error=\"Access is denied. (os error 5)\""),
            std::string::npos)
      << r.err;
}

// A standard user may not write the machine's log folder once LocalSystem has made it its
// own: her service-management command logs to stderr without a warning that reads like a
// fault, so what she reads first is the mode's own answer.
TEST_F(Dispatch, AStandardUsersModeSpeaksFirst) {
  ASSERT_EQ(run_as("SYSTEM", "--stop").status, 0);  // LocalSystem's first log protects the folder
  for (const std::string mode : {"--stop", "--start", "--uninstall", "--disable-remote-login"}) {
    SCOPED_TRACE(mode);
    const auto r = run_as("alice", mode);
    EXPECT_EQ(r.err.find("could not open the service log"), std::string::npos) << r.err;
    const std::string first = r.out.empty() ? r.err : r.out;
    EXPECT_EQ(first.rfind("kelvara-host-service: ", 0), 0u) << r.out << r.err;
  }
  // LocalSystem's own log was not touched by hers.
  const std::string log = test::read_host_file(root_ / "drive_c/ProgramData/Kelvara/service-cli.log");
  EXPECT_NE(log.find("service logging to file"), std::string::npos) << log;
}

TEST_F(Dispatch, RefreshStopsBeforeStartingAndNamesTheFailedStep) {
  int starts = 0;
  ModeOperations ops;
  ops.stop_service_cli = [] { return Status(Error("access denied").context("OpenServiceW(KelvaraHostSvc)")); };
  ops.start_service_cli = [&] {
    ++starts;
    return ok();
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = dispatch_command_line({"--refresh"}, ops);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(out, "kelvara-host-service: refreshing \"KelvaraHostSvc\" (stop -> stage -> start)\n");
  EXPECT_EQ(err,
            "kelvara-host-service: refresh: stop\n\nCaused by:\n    0: OpenServiceW(KelvaraHostSvc)\n"
            "    1: access denied\n");

  ops.stop_service_cli = [] { return ok(); };
  ops.start_service_cli = [] { return Status(Error("timed out")); };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(dispatch_command_line({"--refresh"}, ops), 1);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kelvara-host-service: refresh: stage + start\n\nCaused by:\n    timed out\n");
}

TEST_F(Dispatch, ModesReachTheirOperations) {
  std::vector<std::string> calls;
  ModeOperations ops;
  ops.install_service = [&] { calls.push_back("install"); return ok(); };
  ops.remove_service_installation = [&](int m) { calls.push_back("remove " + std::to_string(m)); return ok(); };
  ops.run_helper_process = [&](uint32_t s) { calls.push_back("helper " + std::to_string(s)); return ok(); };
  ops.run_console = [&] { calls.push_back("console"); return ok(); };
  ops.write_bug_report = [&](const std::optional<std::string>& d) { calls.push_back("bug " + d.value_or("-")); return ok(); };
  ops.run_service_dispatcher = [&] { return Status(Error::os(1063)); };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(dispatch_command_line({"--install", "--helper", "--session", "3"}, ops), 0);
  EXPECT_EQ(dispatch_command_line({"--uninstall"}, ops), 0);
  EXPECT_EQ(dispatch_command_line({"--disable-remote-login"}, ops), 0);
  EXPECT_EQ(dispatch_command_line({"--console", "--helper", "--session", "3"}, ops), 0);
  EXPECT_EQ(dispatch_command_line({"--bug-report", "--out", "A", "--out", "B"}, ops), 0);
  EXPECT_EQ(dispatch_command_line({}, ops), 1);
  (void)testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::vector<std::string> want = {"install", "remove 0", "remove 2", "helper 3", "bug B"};
  EXPECT_EQ(calls, want);
  EXPECT_EQ(err,
            "kelvara-host-service: SCM dispatch: \"The service process could not connect to the service "
            "controller. (os error 1063)\"\n");
}

}  // namespace
}  // namespace kv::service
