// The host-load sampler on the simulated machine's scripted readings and on the real
// /proc (checked against python3-psutil), and the busy estimator's hysteresis.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host-runtime/host_load.hpp"
#include "platform/base/clock.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_load.hpp"
#include "proto/frame_stats.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::runtime {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kSecond = 10'000'000;  // in 100-ns units

class HostLoad : public kv::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // Far beyond any base instant an earlier reading of the process clock may have set.
    static int runs = 0;
    clock_.advance(std::chrono::hours(100'000 + 1'000 * runs++));
    set_process_clock(&clock_);
  }
  void TearDown() override {
    set_process_clock(nullptr);
    (void)winsim::clear_fault_rules();
    (void)winsim::clear_load_script();
    MachineTest::TearDown();
  }
  ManualClock clock_;
};

TEST_F(HostLoad, ScriptedTimesGivePerMilleFromTheSecondSampleOn) {
  winsim::LoadScript script;
  script.processors = 4;
  // Process: 2 s of CPU per second of wall time on 4 processors = 500 per-mille; then a
  // reading that goes backwards.
  script.process_times = {{0, 0, 0, 0}, {0, 0, kSecond, kSecond}, {0, 0, 2 * kSecond, 2 * kSecond},
                          {0, 0, kSecond, kSecond}, {0, 0, 2 * kSecond, kSecond}};
  // System: 4 processor-seconds a second, of which 1 idle = 750; then busy time that shrinks,
  // then a total that does not grow.
  script.system_times = {{0, 0, 0},
                         {kSecond, 3 * kSecond, kSecond},
                         {2 * kSecond, 6 * kSecond, 2 * kSecond},
                         {6 * kSecond, 8 * kSecond, 2 * kSecond},
                         {6 * kSecond, 8 * kSecond, 2 * kSecond}};
  script.memory = {{0, 0, 1'572'864, 0, 0}, {0, 0, 1'048'575, 0, 0}, {0, 0, 0, 0, 0}};
  ASSERT_TRUE(winsim::script_load_readings(script).ok());

  HostLoadSamplerState state;
  const HostLoadSample first = sample_host_load(state);
  EXPECT_FALSE(first.cpu_proc_pct10.has_value());
  EXPECT_FALSE(first.cpu_sys_pct10.has_value());
  EXPECT_EQ(first.rss_mb, 2u);  // 1.5 MiB reads as 2
  EXPECT_FALSE(first.load1_x100.has_value());
  EXPECT_FALSE(first.thermal.has_value());

  clock_.advance(1s);
  const HostLoadSample second = sample_host_load(state);
  EXPECT_EQ(second.cpu_proc_pct10, 500u);
  EXPECT_EQ(second.cpu_sys_pct10, 750u);
  EXPECT_EQ(second.rss_mb, 1u);  // 1,048,575 bytes reads as 1

  clock_.advance(2s);
  const HostLoadSample third = sample_host_load(state);
  EXPECT_EQ(third.cpu_proc_pct10, 250u);  // 2 s of CPU over 4 x 2 s
  EXPECT_EQ(third.cpu_sys_pct10, 750u);
  EXPECT_EQ(third.rss_mb, 0u);

  clock_.advance(1s);
  const HostLoadSample fourth = sample_host_load(state);
  EXPECT_FALSE(fourth.cpu_proc_pct10.has_value()) << "process time went backwards";
  EXPECT_FALSE(fourth.cpu_sys_pct10.has_value()) << "busy system time went backwards";

  clock_.advance(1s);
  const HostLoadSample fifth = sample_host_load(state);
  EXPECT_EQ(fifth.cpu_proc_pct10, 250u) << "measured against the last reading";
  EXPECT_FALSE(fifth.cpu_sys_pct10.has_value()) << "the total did not grow";
}

TEST_F(HostLoad, FaultedCallsLeaveOnlyTheirOwnFigureAbsent) {
  winsim::LoadScript script;
  script.processors = 2;
  script.process_times = {{0, 0, 0, 0}, {0, 0, kSecond, 0}, {0, 0, 2 * kSecond, 0}, {0, 0, 3 * kSecond, 0}};
  script.system_times = {{0, 0, 0}, {0, 2 * kSecond, 0}, {kSecond, 4 * kSecond, 0}, {kSecond, 6 * kSecond, 0}};
  script.memory = {{0, 0, 8u << 20, 0, 0}};
  ASSERT_TRUE(winsim::script_load_readings(script).ok());
  HostLoadSamplerState state;
  (void)sample_host_load(state);

  // The process times fail once; the failed reading takes no scripted entry.
  ASSERT_TRUE(winsim::add_fault_rule({"GetProcessTimes", "", 5, 1, 1}).ok());
  ASSERT_TRUE(winsim::add_fault_rule({"K32GetProcessMemoryInfo", "", 5, 1, 1}).ok());
  clock_.advance(1s);
  const HostLoadSample faulted = sample_host_load(state);
  EXPECT_FALSE(faulted.cpu_proc_pct10.has_value());
  EXPECT_EQ(faulted.cpu_sys_pct10, 1000u);  // 2 s of kernel time, none of it idle
  EXPECT_FALSE(faulted.rss_mb.has_value());

  // After a failed reading the next one has nothing valid to measure against.
  clock_.advance(1s);
  const HostLoadSample after = sample_host_load(state);
  EXPECT_FALSE(after.cpu_proc_pct10.has_value());
  EXPECT_EQ(after.rss_mb, 8u);

  clock_.advance(1s);
  const HostLoadSample recovered = sample_host_load(state);
  EXPECT_EQ(recovered.cpu_proc_pct10, 500u);  // 1 s of CPU over 2 x 1 s

  // The clock standing still makes the process figure unmeasurable.
  const HostLoadSample same_instant = sample_host_load(state);
  EXPECT_FALSE(same_instant.cpu_proc_pct10.has_value());

  ASSERT_TRUE(winsim::add_fault_rule({"GetSystemTimes", "", 5, 1, 1}).ok());
  clock_.advance(1s);
  EXPECT_FALSE(sample_host_load(state).cpu_sys_pct10.has_value());
}

TEST(HostLoadUnits, WorkingSetAndPerMilleRound) {
  EXPECT_EQ(working_set_mib(1'572'864), 2u);
  EXPECT_EQ(working_set_mib(1'048'575), 1u);
  EXPECT_EQ(working_set_mib(524'287), 0u);
  EXPECT_EQ(working_set_mib(524'288), 1u);
  EXPECT_EQ(working_set_mib(UINT64_MAX), UINT32_MAX);
  EXPECT_EQ(per_mille(1, 2000), 1u);  // 0.5 rounds up
  EXPECT_EQ(per_mille(1, 2001), 0u);
  EXPECT_EQ(per_mille(5, 1), 1000u);  // clamped
  EXPECT_EQ(per_mille(UINT64_MAX, UINT64_MAX), 1000u);
  EXPECT_FALSE(per_mille(1, 0).has_value());
}

// The real /proc: a thread that spins about a second; the process CPU time the sampler saw
// against python3-psutil's reading of the same process over the same span.
TEST(HostLoadReal, SpinningThreadAgreesWithPsutil) {
  const std::string script =
      "import psutil, signal, sys\n"
      "p = psutil.Process(" + std::to_string(getpid()) + ")\n"
      "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})\n"
      "print('ready', flush=True)\n"
      "while True:\n"
      "    signal.sigwait({signal.SIGUSR1})\n"
      "    t = p.cpu_times()\n"
      "    print('%.6f' % (t.user + t.system), flush=True)\n";
  const std::string path = "/tmp/kv_host_load_psutil_" + std::to_string(getpid()) + ".py";
  kv::test::write_host_file(path, script);
  kv::test::ChildProcess psutil("exec /usr/bin/python3 " + path);
  ASSERT_EQ(psutil.read_line(), "ready") << psutil.stderr_text();
  const auto psutil_cpu = [&]() -> double {
    kill(psutil.pid(), SIGUSR1);
    auto line = psutil.read_line();
    return line ? std::stod(*line) : NAN;
  };

  // psutil reads the process's CPU time just outside and just inside the sampler's two
  // samples: the sampler's figure has to lie between the inner and the outer span (its
  // own readings happen inside each sample, whose work lands between the two).
  HostLoadSamplerState state;
  const double outer_before = psutil_cpu();
  (void)sample_host_load(state);
  const uint64_t t0 = state.at_us;  // the sampler's own instants, not ours around them
  const double inner_before = psutil_cpu();

  std::atomic<uint64_t> spins{0};
  // About a second of the spinner's own CPU time (a loaded machine gives it less than the
  // wall clock), and never more than 10 s of wall time.
  std::thread spinner([&] {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    timespec cpu{};
    do {
      for (int i = 0; i < 10'000; ++i) spins.fetch_add(1, std::memory_order_relaxed);
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    } while (cpu.tv_sec < 1 && std::chrono::steady_clock::now() < give_up);
  });
  spinner.join();

  const double inner_after = psutil_cpu();
  const HostLoadSample sample = sample_host_load(state);
  const uint64_t t1 = state.at_us;
  const double outer_after = psutil_cpu();
  psutil.stop();
  std::remove(path.c_str());
  ASSERT_TRUE(sample.cpu_proc_pct10.has_value());
  ASSERT_TRUE(std::isfinite(outer_before) && std::isfinite(outer_after));
  ASSERT_TRUE(std::isfinite(inner_before) && std::isfinite(inner_after));

  const double processors = winsim::read_processor_count();
  const double elapsed_s = static_cast<double>(t1 - t0) / 1e6;
  const double ours_s = *sample.cpu_proc_pct10 / 1000.0 * processors * elapsed_s;
  const double inner_s = inner_after - inner_before;
  const double outer_s = outer_after - outer_before;
  // Two clock ticks, and half a per-mille of the span for our rounding.
  const double tolerance = 0.02 + 0.0005 * processors * elapsed_s;
  EXPECT_GT(inner_s, 0.5) << "the spinner hardly ran";
  const std::string figures = "per-mille " + std::to_string(*sample.cpu_proc_pct10) + " over " +
                              std::to_string(elapsed_s) + " s on " + std::to_string(processors) +
                              " processors; psutil inner " + std::to_string(inner_s) + " s, outer " +
                              std::to_string(outer_s) + " s";
  EXPECT_GE(ours_s, inner_s - tolerance) << figures;
  EXPECT_LE(ours_s, outer_s + tolerance) << figures;
  ASSERT_TRUE(sample.cpu_sys_pct10.has_value());
  EXPECT_GT(*sample.cpu_sys_pct10, 0u);
  ASSERT_TRUE(sample.rss_mb.has_value());
  EXPECT_GT(*sample.rss_mb, 0u);
}

// ---------------------------------------------------------------------------------------
// The estimator

struct Step {
  uint32_t sys = 950;
  uint32_t proc = 200;
  double dt = 1.0;
  double latency_ms = 600;
  double enc_fps = 30;
  uint32_t target_fps = 30;
  bool valid = true;
};

struct Expect {
  size_t at;  // step index, 0-based
  BusyTransition transition;
  bool busy;
  uint8_t severity;
  bool reminder = false;
  std::optional<uint32_t> state_ms;
};

struct EstimatorCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<Expect> expects;  // steps not listed: no transition, no reminder
};

std::vector<Step> repeat(Step s, size_t n) { return std::vector<Step>(n, s); }
std::vector<Step> concat(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(HostLoadEstimator, Table) {
  const Step saturated{};
  Step severe = saturated;
  severe.latency_ms = 1600;
  Step helper_heavy = saturated;
  helper_heavy.proc = 400;  // 40,000 > 28,500
  helper_heavy.latency_ms = 5000;
  Step calm = saturated;
  calm.sys = 700;
  Step still_high = saturated;
  still_high.sys = 850;
  still_high.proc = 255;  // 25,500 <= 25,500
  Step long_gap = saturated;
  long_gap.dt = 4.0;
  Step invalid = saturated;
  invalid.valid = false;
  Step healthy_media = saturated;
  healthy_media.latency_ms = 50;
  Step slow_encoder = saturated;
  slow_encoder.latency_ms = 150;
  slow_encoder.enc_fps = 7;  // below 0.25 x 30: severity 2 and suffering through the 0.6 rule
  Step nan_dt = saturated;
  nan_dt.dt = NAN;

  const std::vector<EstimatorCase> cases = {
      {"third 1 s report turns busy at severity 1", repeat(saturated, 3),
       {{2, BusyTransition::BecameBusy, true, 1, false, 0}}},
      {"a latency above 1.5 s gives severity 2", repeat(severe, 3), {{2, BusyTransition::BecameBusy, true, 2, false, 0}}},
      {"an encoder below a quarter of its target gives severity 2", repeat(slow_encoder, 3),
       {{2, BusyTransition::BecameBusy, true, 2, false, 0}}},
      {"the helper's own share above 30 % never turns busy", repeat(helper_heavy, 10), {}},
      {"a healthy stream never turns busy", repeat(healthy_media, 10), {}},
      {"invalid CPU figures never turn busy", repeat(invalid, 10), {}},
      {"a failing report restarts the count", concat({repeat(saturated, 2), {healthy_media}, repeat(saturated, 3)}),
       {{5, BusyTransition::BecameBusy, true, 1, false, 0}}},
      {"4 s reports count as 1.5 s: busy on the second", repeat(long_gap, 2),
       {{1, BusyTransition::BecameBusy, true, 1, false, 0}}},
      {"a NaN interval counts nothing", concat({repeat(nan_dt, 5), repeat(saturated, 3)}),
       {{7, BusyTransition::BecameBusy, true, 1, false, 0}}},
      {"five calm seconds return to normal", concat({repeat(saturated, 3), repeat(calm, 5)}),
       {{2, BusyTransition::BecameBusy, true, 1, false, 0}, {7, BusyTransition::BackToNormal, false, 0, false, 0}}},
      {"one report at 850 in between restarts the recovery",
       concat({repeat(saturated, 3), repeat(calm, 4), {still_high}, repeat(calm, 5)}),
       {{2, BusyTransition::BecameBusy, true, 1, false, 0},
        {7, BusyTransition::None, true, 1, true, 5000},
        {12, BusyTransition::BackToNormal, false, 0, false, 0}}},
      {"invalid figures count toward recovery", concat({repeat(saturated, 3), repeat(invalid, 5)}),
       {{2, BusyTransition::BecameBusy, true, 1, false, 0}, {7, BusyTransition::BackToNormal, false, 0, false, 0}}},
      {"busy for 12 s: reminders at 5 s and 10 s", concat({repeat(saturated, 3), repeat(saturated, 12)}),
       {{2, BusyTransition::BecameBusy, true, 1, false, 0},
        {7, BusyTransition::None, true, 1, true, 5000},
        {12, BusyTransition::None, true, 1, true, 10000}}},
      {"a reminder carries the highest severity since the last one",
       concat({repeat(saturated, 3), repeat(saturated, 2), {severe}, repeat(saturated, 2), repeat(saturated, 5)}),
       {{2, BusyTransition::BecameBusy, true, 1, false, 0},
        {7, BusyTransition::None, true, 2, true, 5000},
        {12, BusyTransition::None, true, 1, true, 10000}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostBusyState state;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      HostBusyInput in;
      in.sys_valid = in.proc_valid = s.valid;
      in.sys_per_mille = s.sys;
      in.proc_per_mille = s.proc;
      in.dt_s = s.dt;
      in.encoded_fps = s.enc_fps;
      in.latency_ms = s.latency_ms;
      in.target_fps = s.target_fps;
      const HostBusyVerdict v = estimate_host_busy(state, in);
      const Expect* e = nullptr;
      for (const auto& x : c.expects)
        if (x.at == i) e = &x;
      SCOPED_TRACE("step " + std::to_string(i));
      if (e) {
        EXPECT_EQ(v.transition, e->transition);
        EXPECT_EQ(v.busy, e->busy);
        EXPECT_EQ(v.severity, e->severity);
        EXPECT_EQ(v.reminder_due, e->reminder);
        if (e->state_ms) {
          EXPECT_EQ(v.state_ms, *e->state_ms);
        }
      } else {
        EXPECT_EQ(v.transition, BusyTransition::None);
        EXPECT_FALSE(v.reminder_due);
      }
      if (v.busy) {
        EXPECT_TRUE(v.pressure);
        EXPECT_GE(v.severity, 1);
      } else {
        EXPECT_EQ(v.severity, 0);
      }
    }
  }
}

TEST(HostLoadEstimator, PressureAndStateTime) {
  HostBusyState state;
  HostBusyInput in;
  in.sys_valid = in.proc_valid = true;
  in.sys_per_mille = 950;
  in.proc_per_mille = 100;
  in.dt_s = 0.5;
  in.latency_ms = 700;
  in.encoded_fps = 30;
  in.target_fps = 30;
  HostBusyVerdict v = estimate_host_busy(state, in);
  EXPECT_TRUE(v.pressure) << "the conditions hold before the host is busy";
  EXPECT_FALSE(v.busy);
  EXPECT_TRUE(v.media_suffering);
  EXPECT_EQ(v.state_ms, 500u);
  in.latency_ms = 10;
  v = estimate_host_busy(state, in);
  EXPECT_FALSE(v.pressure);
  EXPECT_FALSE(v.media_suffering);
  EXPECT_EQ(v.state_ms, 1000u);
}

}  // namespace
}  // namespace kv::runtime
