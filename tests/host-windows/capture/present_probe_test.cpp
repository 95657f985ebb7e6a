/*
 * Drives the present observer over simulated DXGI outputs and judges it mainly by the lines it
 * logs. The observer works in the background, so a test starts it, changes the simulated display
 * and then polls in real time until the expected line or frame count appears. The log keeps
 * growing within a test, which is why the tests with several cases count the lines before each
 * case. Faults and unplugged outputs show that its failures are logged and leave the capture able
 * to go on.
 */
#include "host-windows/capture/present_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "host-windows/capture/dxgi.hpp"
#include "platform/win/dxgi.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_machine.hpp"
#include "tests/host-windows/capture/capture_fixture.hpp"

namespace kv::capture::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Follows the level word in the observer's lines; the tests compare it literally, so a renamed
// module or tag breaks them.
constexpr const char* kProbe = "kelvara_host_windows::capture::present_probe::live: [KL-TRACE-PRESENT] ";

// Sets up two outputs of different sizes, so that capture still has one to recover on when the
// first is unplugged.
class PresentProbe : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    make_world({winsim::DisplayAdapter{"Kelvara Simulated GPU", 0x1234, true, false}},
               {sim_output(kDisplay1, 160, 90), sim_output("\\\\.\\DISPLAY2", 200, 100)});
  }
  // Both variables are needed: with the first alone the observer does not start and logs that it
  // is disabled.
  void enable() {
    set_env("KELVARA_PRESENT_PROBE", "dxgi");
    set_env("KELVARA_ALLOW_INTRUSIVE_PRESENT_PROBE", "1");
  }
  // Waits (real time, bounded) until `done` holds.
  template <class F>
  bool wait_for(F done) {
    // 2000 rounds of 5 ms give at least ten seconds; the check after the loop covers the last
    // sleep.
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }
  std::vector<std::string> probe_lines() {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find("[KL-TRACE-PRESENT]") != std::string::npos) out.push_back(l);
    return out;
  }
  // The "seq=" part leaves out the started, stopped and disabled lines, which carry the same tag.
  std::vector<std::string> present_lines() { return lines_containing("[KL-TRACE-PRESENT] seq="); }
};

TEST_F(PresentProbe, EnvironmentTable) {
  struct Case {
    bool trace;
    const char* probe;
    const char* allow;
    bool starts;
    bool disabled_line;
  };
  // The probe value is trimmed and compared without case, so " DXGI " starts it. The permission is
  // trimmed too, but must be "1": "true" does not count. The disabled line needs tracing on and
  // the dxgi probe chosen; without either, the refusal is silent.
  const Case cases[] = {
      {false, "dxgi", "1", false, false},     {true, " DXGI ", "1", true, false},
      {true, "dxgi", " 1 ", true, false},     {true, "dxgi", "true", false, true},
      {true, "Dxgi", nullptr, false, true},   {true, "wgc", "1", false, false},
      {true, nullptr, "1", false, false},     {false, "dxgi", "true", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.probe ? c.probe : "unset") + " / " + (c.allow ? c.allow : "unset") +
                 (c.trace ? " traced" : ""));
    set_env("KELVARA_PRESENT_PROBE", c.probe);
    set_env("KELVARA_ALLOW_INTRUSIVE_PRESENT_PROBE", c.allow);
    const size_t before = probe_lines().size();
    {
      // The inner scope destroys the observer before its lines are read.
      auto observer = start_present_observer(c.trace, outputs_);
      EXPECT_EQ(observer.has_value(), c.starts);
      if (c.starts) {
        EXPECT_TRUE(wait_for([&] { return !lines_containing("observer started source=dxgi").empty(); }));
      }
    }
    auto logged = probe_lines();
    // Drops what earlier cases logged, so that the exact matches below see this case alone.
    logged.erase(logged.begin(), logged.begin() + before);
    if (c.disabled_line) {
      EXPECT_THAT(logged, ElementsAre(std::string("INFO ") + kProbe +
                                      "intrusive DXGI observer disabled; set KELVARA_ALLOW_INTRUSIVE_PRESENT_PROBE=1 "
                                      "only for a dedicated diagnostic run"));
    } else if (!c.starts) {
      EXPECT_THAT(logged, IsEmpty());
    }
  }
}

// Every logged present is one of the output's presents, in order, with the presents the
// compositor accumulated since the previous one; a present reported again, or a
// pointer-only update, is not logged.
TEST_F(PresentProbe, LinesMatchTheSimulatedPresents) {
  // Three ticks per microsecond: a time logged in raw ticks would be three times too large and
  // match no present below.
  ASSERT_TRUE(winsim::set_qpc_frequency(3'000'000).ok());
  // A still output gives one present to log, so the line count can be held at exactly 1 while the
  // repeat and the pointer update go through.
  ASSERT_TRUE(winsim::set_output_moving(kDisplay1, false).ok());
  enable();
  auto observer = start_present_observer(true, outputs_);
  ASSERT_TRUE(observer);
  ASSERT_TRUE(wait_for([&] { return present_lines().size() == 1; }));
  // The count of duplicated frames shows that each signal was delivered. Without these waits the
  // unchanged line count could simply mean that nothing had arrived yet.
  const uint64_t frames = winsim::duplicated_frames(kDisplay1);
  ASSERT_TRUE(winsim::signal_repeat_present(kDisplay1).ok());
  ASSERT_TRUE(wait_for([&] { return winsim::duplicated_frames(kDisplay1) > frames; }));
  ASSERT_TRUE(winsim::signal_pointer_update(kDisplay1).ok());
  ASSERT_TRUE(wait_for([&] { return winsim::duplicated_frames(kDisplay1) > frames + 1; }));
  EXPECT_EQ(present_lines().size(), 1u);
  ASSERT_TRUE(winsim::set_output_moving(kDisplay1, true).ok());
  ASSERT_TRUE(wait_for([&] { return present_lines().size() >= 12; }));
  // Stopped before the lines are parsed, so the loop below works on a finished log.
  observer.reset();

  const winsim::DisplayOutput out = *winsim::display_world().find_output(kDisplay1);
  const std::string prefix = std::string("INFO ") + kProbe;
  const std::regex re("seq=([0-9]+) qpc_us=([0-9]+) accumulated=([0-9]+)");
  std::optional<uint64_t> previous_n;
  uint64_t seq = 0;
  for (const auto& l : present_lines()) {
    ASSERT_EQ(l.rfind(prefix, 0), 0u) << l;
    const std::string tail = l.substr(prefix.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(tail, m, re)) << l;
    EXPECT_EQ(std::stoull(m[1]), ++seq);
    // The line gives a time, not a present number, so the number is searched for around an
    // estimate. Rounding down can put the estimate one too low: at 60 Hz, 16666 us gives 999960 /
    // 1000000 = 0, although present 1 is the one at that time.
    const uint64_t us = std::stoull(m[2]);
    // The present whose time this is.
    const uint64_t guess = us * out.refresh_hz / 1'000'000;
    std::optional<uint64_t> n;
    // Starts at 0 when the estimate is 0, since the unsigned subtraction would wrap.
    for (uint64_t k = guess > 0 ? guess - 1 : 0; k <= guess + 1; ++k)
      if (winsim::present_record(out, k).qpc_us == us) n = k;
    ASSERT_TRUE(n) << l;
    if (previous_n) {
      EXPECT_GT(*n, *previous_n);
      // If the previous line was present 4 and this one is present 7, accumulated must be 3. The
      // first line has no predecessor and must say 1.
      EXPECT_EQ(std::stoull(m[3]), *n - *previous_n) << l;
    } else {
      EXPECT_EQ(std::stoull(m[3]), 1u);
    }
    previous_n = n;
  }
}

TEST_F(PresentProbe, UnpluggedOutputStopsTheObserverWhileCaptureGoesOn) {
  enable();
  kv::capture::DxgiCapture capture(outputs_);
  ASSERT_TRUE(capture.resolve().ok());
  auto observer = start_present_observer(true, outputs_);
  ASSERT_TRUE(observer);
  ASSERT_TRUE(wait_for([&] { return !present_lines().empty(); }));
  // Done only after a present was logged, so the observer is known to be running when it loses its
  // output.
  ASSERT_TRUE(winsim::unplug_output(kDisplay1).ok());
  ASSERT_TRUE(wait_for([&] { return !lines_containing("observer stopped").empty(); }));
  EXPECT_THAT(lines_containing("observer stopped"),
              ElementsAre(std::string("WARN ") + kProbe +
                          "observer stopped without affecting capture: DXGI observer invalidated: 0x887a0026"));
  // The capture meets the same loss on its own terms and recovers on the other output.
  EXPECT_EQ(capture.acquire(200ms).failure, "0x887a0026");
  // A second resolve has to choose again, and with the first output gone it lands on DISPLAY2.
  ASSERT_TRUE(capture.resolve().ok());
  EXPECT_EQ(capture.target_name(), std::optional<std::string>("\\\\.\\DISPLAY2"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(capture.acquire(200ms).kind, AcquireOutcome::Kind::Frame);
    capture.release_frame();
  }
  observer.reset();
}

TEST_F(PresentProbe, FailuresToStartStayWithTheObserver) {
  enable();
  // Refuses only the thread of this name, so start_present_observer itself fails and returns no
  // observer.
  ASSERT_TRUE(winsim::add_fault_rule({"CreateThread", "kelvara-present-probe", 8}).ok());
  EXPECT_FALSE(start_present_observer(true, outputs_));
  const auto refused = lines_containing("observer could not start");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].rfind(std::string("WARN ") + kProbe + "observer could not start without affecting capture: ", 0),
            0u);
  ASSERT_TRUE(winsim::clear_fault_rules().ok());

  struct Case {
    winsim::FaultRule rule;
    const char* stop;
  };
  // With these faults an observer is still returned, and the failure arrives later as a stopped
  // line. That is why the loop asserts the observer and then waits.
  const Case cases[] = {
      {{"QueryPerformanceFrequency", "", 0, 1, 0, "null"}, "QueryPerformanceFrequency returned 0"},
      {{"DuplicateOutput", "", 0x80070005u}, "Access is denied. (0x80070005)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop);
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    winsim::reset_fault_counters();
    ASSERT_TRUE(winsim::add_fault_rule(c.rule).ok());
    // The previous case left its own stopped line, so the wait is for one more than before, and
    // back() is then this case's line.
    const size_t before = lines_containing("observer stopped").size();
    auto observer = start_present_observer(true, outputs_);
    ASSERT_TRUE(observer);
    ASSERT_TRUE(wait_for([&] { return lines_containing("observer stopped").size() > before; }));
    EXPECT_EQ(lines_containing("observer stopped").back(),
              std::string("WARN ") + kProbe + "observer stopped without affecting capture: " + c.stop);
  }
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
}

}  // namespace
}  // namespace kv::capture::test
