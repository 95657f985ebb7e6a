// The service probe, the install plans and the waits of the service modes on a manual
// clock, against the simulated Service Control Manager; the calls with a deadline that the
// modes make of files another account holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host-service/cli_output.hpp"
#include "host-service/protected_binary.hpp"
#include "host-service/service_install.hpp"
#include "host-service/service_state_wait.hpp"
#include "host-windows/service_probe.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_scm.hpp"
#include "tests/host-service/cli_machine_fixture.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::service {
namespace install_test {

using namespace std::chrono_literals;

TEST(ServiceProbe, ParsesConfiguredCommandLines) {
  struct Case {
    const char* command_line;
    const char* path;
  } cases[] = {
      {"\"C:\\Program Files\\Kelvara\\kelvara-host-service.exe\" --flag x", "C:\\Program Files\\Kelvara\\kelvara-host-service.exe"},
      {"C:\\KELVARA\\HOST.EXE --console", "C:\\KELVARA\\HOST.EXE"},
      {"  C:\\Program Files\\Kelvara\\kelvara-host-service.exe -x  ", "C:\\Program Files\\Kelvara\\kelvara-host-service.exe"},
      {"C:\\tools\\runner --go", "C:\\tools\\runner --go"},
      {"\"C:\\Program Files\\unclosed\\x.exe -a", "C:\\Program Files\\unclosed\\x.exe -a"},
      {"   ", ""},
      {"C:\\a.exe.bak\\b.exe", "C:\\a.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_windows::parse_service_image_path(c.command_line), c.path) << c.command_line;
}

class InstallMachine : public test::CliMachineTest {};

TEST_F(InstallMachine, ExpectedPathFollowsProgramFiles) {
  EXPECT_EQ(host_windows::expected_service_binary_path(), "C:\\Program Files\\Kelvara\\kelvara-host-service.exe");
  set_env("ProgramFiles", "D:\\Apps\\");
  EXPECT_EQ(host_windows::expected_service_binary_path(), "D:\\Apps\\Kelvara\\kelvara-host-service.exe");
  set_env("ProgramFiles", nullptr);
  EXPECT_EQ(host_windows::expected_service_binary_path(), "C:\\Program Files\\Kelvara\\kelvara-host-service.exe");
}

TEST_F(InstallMachine, ProbeReadsTheRegisteredExecutable) {
  EXPECT_EQ(host_windows::query_service_binary_path(), std::nullopt);
  EXPECT_NE(logged().find("OpenService(QUERY_CONFIG) failed — binary path UNKNOWN"), std::string::npos) << logged();
  ASSERT_TRUE(winsim::add_service("KelvaraHostSvc", "C:\\Users\\alice\\AppData\\Local\\k.exe").ok());
  EXPECT_EQ(host_windows::query_service_binary_path(), "C:\\Users\\alice\\AppData\\Local\\k.exe");
  // A failing configuration read leaves nothing known, and nothing fails.
  ASSERT_TRUE(winsim::add_fault_rule({"QueryServiceConfigW", "KelvaraHostSvc", 5, 1, 0, "fail"}).ok());
  EXPECT_EQ(host_windows::query_service_binary_path(), std::nullopt);
}

TEST_F(InstallMachine, PlansFollowTheRegistrationFound) {
  using S = InstallStep;
  EXPECT_EQ(install_plan(ServiceRegistration::Absent),
            (std::vector<S>{S::StageBinary, S::EnsureFirewall, S::CreateService, S::StartService}));
  EXPECT_EQ(install_plan(ServiceRegistration::Stopped), (std::vector<S>{S::StageBinary, S::EnsureFirewall, S::StartService}));
  EXPECT_EQ(install_plan(ServiceRegistration::Live),
            (std::vector<S>{S::StopLiveService, S::StageBinary, S::EnsureFirewall, S::StartService}));
}

TEST_F(InstallMachine, RegistrationProbeTellsAbsentFromRefused) {
  auto r = open_service_and_query();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, ServiceRegistration::Absent);
  ASSERT_TRUE(winsim::add_service("KelvaraHostSvc", "C:\\x.exe").ok());
  EXPECT_EQ(*open_service_and_query(), ServiceRegistration::Stopped);
  ASSERT_TRUE(winsim::hang_service("KelvaraHostSvc", 3u, false).ok());
  EXPECT_EQ(*open_service_and_query(), ServiceRegistration::Live);
  // A refused open is not "absent".
  ASSERT_TRUE(winsim::add_fault_rule({"OpenServiceW", "KelvaraHostSvc", 5, 1, 1, "fail"}).ok());
  auto refused = open_service_and_query();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().outermost(), "open service (needs elevation)");
}

TEST_F(InstallMachine, StopTimeout) {
  ASSERT_TRUE(winsim::add_service("KelvaraHostSvc", "C:\\Program Files\\Kelvara\\kelvara-host-service.exe").ok());
  // The service takes the stop control and then never leaves StopPending.
  ASSERT_TRUE(winsim::hang_service("KelvaraHostSvc", 4u, true).ok());
  ManualClock clock;
  const auto start = clock.mono_now();
  const Status st = stop_service_cli(clock);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().one_line(),
            "KelvaraHostSvc did not reach Stopped within 30s (last state StopPending) — refusing to report success "
            "while its binary may still be locked");
  EXPECT_EQ(clock.mono_now() - start, 30s);
  const auto sleeps = clock.take_sleeps();
  ASSERT_EQ(sleeps.size(), 120u);
  for (const auto& s : sleeps) EXPECT_EQ(s.duration, 250ms);
  // Nothing was printed and the binary check did not run.
  EXPECT_EQ(printed_, "");
  EXPECT_EQ(logged().find("protected service binary is"), std::string::npos);
}

// The one wait for a service state, on a manual clock against the simulated SCM: a state
// there at once costs no sleep; one that never comes is asked for every 250 ms until the
// deadline; a failed query ends the wait or is asked again, as the caller chose.
TEST_F(InstallMachine, OneWaitForAServiceState) {
  ASSERT_TRUE(winsim::add_service("KelvaraHostSvc", "C:\\x.exe").ok());  // registered, stopped
  const std::string stuck = "did not reach Stopped within 30s (last state StopPending)";
  // The failed query's own text stands for the last state.
  const std::string failing = "did not reach Stopped within 30s (last state ";
  struct Case {
    const char* name;
    std::optional<uint32_t> hang;           // the state the service stays in; none: Stopped
    std::optional<winsim::FaultRule> fault;  // on QueryServiceStatusEx
    OnQueryError on_error;
    std::chrono::seconds within;
    bool reached;
    size_t sleeps;
    bool query_error;
    std::string missed;  // missed_state_text, for a wait not reached without a query error left
  } cases[] = {
      {"there at once", std::nullopt, std::nullopt, OnQueryError::EndTheWait, 30s, true, 0, false, ""},
      {"never comes", 3u, std::nullopt, OnQueryError::EndTheWait, 30s, false, 120, false, stuck},
      {"deadline already passed", 3u, std::nullopt, OnQueryError::AskAgain, 0s, false, 0, false, stuck},
      {"query fails, wait ends", std::nullopt, winsim::FaultRule{.call = "QueryServiceStatusEx", .code = 6, .count = 1},
       OnQueryError::EndTheWait, 30s, false, 0, true, ""},
      {"query fails once, asked again", std::nullopt,
       winsim::FaultRule{.call = "QueryServiceStatusEx", .code = 6, .count = 1}, OnQueryError::AskAgain, 30s, true, 1,
       false, ""},
      {"query always fails, asked again", std::nullopt,
       winsim::FaultRule{.call = "QueryServiceStatusEx", .code = 6, .count = 0}, OnQueryError::AskAgain, 30s, false,
       120, true, failing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)winsim::clear_fault_rules();
    ASSERT_TRUE(winsim::hang_service("KelvaraHostSvc", c.hang, false).ok());
    auto scm = open_service_manager(win::SC_MANAGER_CONNECT);
    ASSERT_TRUE(scm.ok());
    auto svc = open_named_service(*scm, "KelvaraHostSvc", win::SERVICE_QUERY_STATUS);
    ASSERT_TRUE(svc.ok());
    if (c.fault) {
      ASSERT_TRUE(winsim::add_fault_rule(*c.fault).ok());
    }
    ManualClock clock;
    const auto start = clock.mono_now();
    const auto wait = wait_for_service_state(*svc, win::SERVICE_STOPPED, clock, start + c.within, c.on_error);
    (void)winsim::clear_fault_rules();
    EXPECT_EQ(wait.reached, c.reached);
    EXPECT_EQ(wait.query_error.has_value(), c.query_error);
    const auto sleeps = clock.take_sleeps();
    EXPECT_EQ(sleeps.size(), c.sleeps);
    for (const auto& s : sleeps) EXPECT_EQ(s.duration, 250ms);
    EXPECT_EQ(clock.mono_now() - start, c.sleeps * 250ms) << "the wait ends at its deadline, not past it";
    if (c.reached) {
      EXPECT_EQ(wait.last_state, win::SERVICE_STOPPED);
    }
    if (c.missed == stuck) {
      EXPECT_EQ(missed_state_text(win::SERVICE_STOPPED, wait), stuck);
    }
    if (c.missed == failing) {
      const std::string text = missed_state_text(win::SERVICE_STOPPED, wait);
      EXPECT_EQ(text.rfind(failing, 0), 0u) << text;
      EXPECT_NE(text.find("(os error 6))"), std::string::npos) << text;
    }
  }
}

// The operator runs --stop from the protected copy itself (the one the service is registered
// at): its own process holds that image, which no wait frees and which is not being
// replaced, so the mode ends at once without a warning.
TEST_F(InstallMachine, StopFromTheProtectedCopyReturnsAtOnce) {
  const std::string protected_path = "C:\\Program Files\\Kelvara\\kelvara-host-service.exe";
  const auto at = winsim::host_path(protected_path);
  std::filesystem::create_directories(at.parent_path());
  std::filesystem::copy_file(KV_HOST_SERVICE_BIN, at);
  ASSERT_TRUE(winsim::add_service("KelvaraHostSvc", protected_path).ok());  // registered, stopped
  const auto began = std::chrono::steady_clock::now();
  const auto got = test::run_command("env NO_COLOR=1 timeout -k 10 120 '" + at.string() + "' --stop");
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_NE(got.out.find("kelvara-host-service: KelvaraHostSvc already stopped\n"), std::string::npos) << got.out;
  EXPECT_EQ(got.out.find("still held"), std::string::npos) << got.out;
  EXPECT_EQ(got.out.find("STILL HELD"), std::string::npos) << got.out;
  EXPECT_LT(took, 20s) << "waited for its own image";
}

TEST_F(InstallMachine, StopOfAServiceAlreadyStoppingIsRefused) {
  ASSERT_TRUE(winsim::add_service("KelvaraHostSvc", "C:\\x.exe").ok());
  ASSERT_TRUE(winsim::hang_service("KelvaraHostSvc", 3u, false).ok());
  ManualClock clock;
  const Status st = stop_service_cli(clock);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().chain().at(0), "stop service");
  EXPECT_NE(st.error().one_line().find("(os error 1061)"), std::string::npos);
}

// --start on a service that is not Stopped starts nothing. A service on its way up or up
// already counts as running; one on its way down does not: --start says it did not start
// it and fails, instead of reporting a running service that is about to stop.
TEST_F(InstallMachine, StartOfAServiceThatIsStoppingFails) {
  ASSERT_TRUE(winsim::add_service("KelvaraHostSvc", "C:\\Program Files\\Kelvara\\kelvara-host-service.exe").ok());
  struct Case {
    uint32_t state;
    bool ok;
    std::string text;  // printed, or the error's one line
  } cases[] = {
      {4, true, "kelvara-host-service: KelvaraHostSvc already running\n"},
      {2, true, "kelvara-host-service: KelvaraHostSvc already running\n"},
      {3, false,
       "KelvaraHostSvc is stopping (last state StopPending), so it was not started: run --start again once it has "
       "stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(service_state_name(c.state));
    printed_.clear();
    ASSERT_TRUE(winsim::hang_service("KelvaraHostSvc", c.state, false).ok());
    ManualClock clock;
    const Status st = start_service_cli(clock);
    ASSERT_EQ(st.ok(), c.ok) << (st.ok() ? printed_ : st.error().report());
    if (c.ok) {
      EXPECT_NE(printed_.find(c.text), std::string::npos) << printed_;
    } else {
      EXPECT_EQ(st.error().one_line(), c.text);
      EXPECT_EQ(printed_.find("already running"), std::string::npos) << printed_;
    }
    // Nothing was staged or started.
    EXPECT_FALSE(std::filesystem::exists(winsim::host_path("C:\\Program Files\\Kelvara\\kelvara-host-service.exe")));
    const auto rec = winsim::read_service("KelvaraHostSvc");
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->pid, std::nullopt);
    EXPECT_EQ(winsim::current_service_state(*rec), c.state);
  }
}

TEST_F(InstallMachine, ModesWithoutTheRightsFailInsteadOfReportingNoService) {
  ASSERT_TRUE(winsim::add_service("KelvaraHostSvc", "C:\\x.exe").ok());
  set_env("WINSIM_PROCESS_USER", "alice");
  set_env("WINSIM_PROCESS_SESSION", "1");
  ManualClock clock;
  for (auto* mode : {&stop_service_cli, &start_service_cli}) {
    const Status st = (*mode)(clock);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().chain().at(0), "open service (needs elevation)");
    EXPECT_NE(st.error().one_line().find("(os error 5)"), std::string::npos);
  }
  EXPECT_EQ(printed_, "");
}

}  // namespace install_test
}  // namespace kv::service
