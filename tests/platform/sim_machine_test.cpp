// The simulated machine's threads, clocks, load readings and name: thread creation and
// priorities through the fault switchboard, the "null", "delay" and "hold" effects, the
// performance counter at the machine's frequency, CPU times checked against psutil, the
// scripted readings and GetComputerNameExW's buffer protocol.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/base/clock.hpp"
#include "platform/base/thread.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/process.hpp"
#include "platform/win/processthreads.hpp"
#include "platform/win/psapi.hpp"
#include "platform/win/sysinfo.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_clock.hpp"
#include "platform/sim/winsim_load.hpp"
#include "platform/sim/winsim_machine.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::MachineTest;

class SimMachine : public MachineTest {
 protected:
  void TearDown() override {
    set_process_clock(nullptr);
    MachineTest::TearDown();
  }

  static test::CommandResult winsim_cmd(const std::string& args) {
    return test::run_command(std::string(KV_WINSIM_BIN) + " " + args);
  }
};

uint64_t one_tick() { return winsim::clock_ticks_to_100ns(1); }

// Runs a psutil snippet under Debian's interpreter; its output as whitespace-separated
// numbers.
std::vector<double> psutil_numbers(const std::string& code) {
  auto r = test::run_command("/usr/bin/python3 -c 'import psutil\n" + code + "'");
  EXPECT_EQ(r.status, 0) << "python3-psutil is needed for this check: " << r.err;
  std::istringstream in(r.out);
  std::vector<double> v;
  double x = 0;
  while (in >> x) v.push_back(x);
  return v;
}

// Seconds (as psutil reports them, whole clock ticks) in 100-ns units.
uint64_t seconds_to_100ns(double s) {
  return winsim::clock_ticks_to_100ns(static_cast<uint64_t>(std::llround(s * ::sysconf(_SC_CLK_TCK))));
}

// ---- threads ------------------------------------------------------------------------------

TEST_F(SimMachine, SpawnFaultReturnsTheRuleErrorAndRunsNothing) {
  ASSERT_TRUE(winsim::add_fault_rule({"CreateThread", "kelvara-capture", win::ERROR_NOT_ENOUGH_MEMORY, 1, 1}).ok());
  std::atomic<int> ran{0};
  auto refused = try_spawn_named_thread("kelvara-capture", [&] { ++ran; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().os_code(), win::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(refused.error().one_line(),
            "Not enough memory resources are available to process this command. (os error 8)");

  // Other names are not matched; the rule's single attempt is used up.
  std::string seen_name;
  for (const char* name : {"kelvara-wasapi-loopback", "kelvara-capture"}) {
    auto t = try_spawn_named_thread(name, [&] {
      ++ran;
      seen_name = current_thread_name();
    });
    ASSERT_TRUE(t.ok()) << name;
    t->join();
    EXPECT_EQ(seen_name, name);
  }
  EXPECT_EQ(ran.load(), 2);
}

TEST_F(SimMachine, SpawnThatMustNotFailAbortsUnderTheRule) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(winsim::add_fault_rule({"CreateThread", "kl-keep-awake", 1455}).ok());
  EXPECT_DEATH(spawn_named_thread("kl-keep-awake", [] {}), "could not create thread kl-keep-awake: .*os error 1455");
}

TEST_F(SimMachine, ThreadPrioritiesAreRecordedPerThreadAndRefusable) {
  // The record is the process's: what earlier tests of this process set is not this test's.
  winsim::clear_thread_priority_calls();
  ASSERT_TRUE(winsim::add_fault_rule({"SetThreadPriority", "kelvara-audio", win::ERROR_ACCESS_DENIED}).ok());
  struct Seen {
    win::BOOL ok = 0;
    win::DWORD error = 0;
    int after = 0;
  };
  auto raise_on = [](const std::string& name) {
    Seen s;
    auto t = try_spawn_named_thread(name, [&] {
      win::SetLastError(0);
      s.ok = win::SetThreadPriority(win::GetCurrentThread(), win::THREAD_PRIORITY_ABOVE_NORMAL);
      s.error = win::GetLastError();
      s.after = win::GetThreadPriority(win::GetCurrentThread());
    });
    EXPECT_TRUE(t.ok());
    t->join();
    return s;
  };
  const Seen media = raise_on("kelvara-media");
  EXPECT_TRUE(media.ok);
  EXPECT_EQ(media.after, win::THREAD_PRIORITY_ABOVE_NORMAL);
  const Seen audio = raise_on("kelvara-audio");
  EXPECT_FALSE(audio.ok);
  EXPECT_EQ(audio.error, win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(audio.after, win::THREAD_PRIORITY_NORMAL);

  EXPECT_EQ(winsim::thread_priority_set_by("kelvara-media"), win::THREAD_PRIORITY_ABOVE_NORMAL);
  EXPECT_EQ(winsim::thread_priority_set_by("kelvara-audio"), std::nullopt);
  const auto calls = winsim::thread_priority_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].thread_name, "kelvara-media");
  EXPECT_EQ(calls[0].error, 0u);
  EXPECT_EQ(calls[1].thread_name, "kelvara-audio");
  EXPECT_EQ(calls[1].priority, win::THREAD_PRIORITY_ABOVE_NORMAL);
  EXPECT_EQ(calls[1].error, win::ERROR_ACCESS_DENIED);

  // This thread: a priority Windows does not know, and a handle that is not this thread's.
  EXPECT_FALSE(win::SetThreadPriority(win::GetCurrentThread(), 3));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(win::SetThreadPriority(win::GetCurrentProcess(), win::THREAD_PRIORITY_HIGHEST));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
  EXPECT_EQ(win::GetThreadPriority(win::GetCurrentThread()), win::THREAD_PRIORITY_NORMAL);
  EXPECT_TRUE(win::CloseHandle(win::GetCurrentThread()));
}

// ---- fault effects ------------------------------------------------------------------------

TEST_F(SimMachine, NullEffectSucceedsWithANullAnswer) {
  ASSERT_TRUE(winsim::add_fault_rule({.call = "QueryPerformanceFrequency", .effect = "null"}).ok());
  ASSERT_TRUE(winsim::add_fault_rule({.call = "QueryPerformanceCounter", .first = 2, .count = 1, .effect = "null"}).ok());
  win::LARGE_INTEGER f{}, c1{}, c2{}, c3{};
  f.QuadPart = -1;
  EXPECT_TRUE(win::QueryPerformanceFrequency(&f));
  EXPECT_EQ(f.QuadPart, 0);
  EXPECT_TRUE(win::QueryPerformanceCounter(&c1));
  EXPECT_TRUE(win::QueryPerformanceCounter(&c2));
  EXPECT_TRUE(win::QueryPerformanceCounter(&c3));
  EXPECT_GT(c1.QuadPart, 0);
  EXPECT_EQ(c2.QuadPart, 0);
  EXPECT_GE(c3.QuadPart, c1.QuadPart);

  // A call without a null answer is untouched by a null rule; it still counts attempts.
  ASSERT_TRUE(winsim::add_fault_rule({.call = "GetSystemTimes", .effect = "null"}).ok());
  win::FILETIME idle{}, kernel{}, user{};
  EXPECT_TRUE(win::GetSystemTimes(&idle, &kernel, &user));
  const auto hit = winsim::fault_effect("GetSystemTimes");
  EXPECT_EQ(hit.kind, winsim::FaultKind::null);
}

TEST_F(SimMachine, DelayEffectWaitsOnTheProcessClockThenProceeds) {
  ManualClock clock;
  set_process_clock(&clock);
  ASSERT_TRUE(winsim::add_fault_rule({.call = "QueryPerformanceCounter", .first = 2, .count = 1, .effect = "delay:1500"}).ok());
  win::LARGE_INTEGER a{}, b{}, c{};
  ASSERT_TRUE(win::QueryPerformanceCounter(&a));
  ASSERT_TRUE(win::QueryPerformanceCounter(&b));  // waits 1.5 s first
  ASSERT_TRUE(win::QueryPerformanceCounter(&c));
  EXPECT_EQ(b.QuadPart - a.QuadPart, 15'000'000);
  EXPECT_EQ(c.QuadPart, b.QuadPart);
  const std::vector<ManualClock::SleepRecord> want = {{current_thread_name(), 1500ms}};
  EXPECT_EQ(clock.take_sleeps(), want);

  // Delays add up and then a failing rule still decides.
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  ASSERT_TRUE(winsim::add_fault_rule({.call = "GetProcessTimes", .effect = "delay:250"}).ok());
  ASSERT_TRUE(winsim::add_fault_rule({.call = "GetProcessTimes", .code = win::ERROR_ACCESS_DENIED}).ok());
  ASSERT_TRUE(winsim::add_fault_rule({.call = "GetProcessTimes", .effect = "delay:50"}).ok());
  const auto before = clock.mono_now();
  win::FILETIME t[4];
  EXPECT_FALSE(win::GetProcessTimes(win::GetCurrentProcess(), &t[0], &t[1], &t[2], &t[3]));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(clock.mono_now() - before, 300ms);
}

TEST_F(SimMachine, EffectsInTheRuleFileAndOnTheCommandLine) {
  EXPECT_EQ(winsim_cmd("fault add TryGetNextFrame --effect null").status, 0);
  EXPECT_EQ(winsim_cmd("fault add AcquireNextFrame --effect delay:1200 --object dup").status, 0);
  EXPECT_EQ(winsim_cmd("fault add ProcessOutput --code 0xC00D6D72").status, 0);
  EXPECT_EQ(winsim_cmd("fault add X --effect delay:").status, 2);
  EXPECT_EQ(winsim_cmd("fault add X --effect sometimes").status, 2);
  EXPECT_EQ(winsim_cmd("fault add X --effect fail").status, 2);  // a failure needs its code
  auto list = winsim_cmd("fault list");
  ASSERT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("\"effect\":\"null\""), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\"effect\":\"delay:1200\""), std::string::npos) << list.out;
  // A failing rule is written as before, without an effect.
  EXPECT_NE(list.out.find("{\"call\":\"ProcessOutput\",\"code\":3222105458,\"count\":0,\"first\":1,\"object\":\"\"}"),
            std::string::npos)
      << list.out;

  ManualClock clock;
  set_process_clock(&clock);
  EXPECT_EQ(winsim::fault_effect("TryGetNextFrame").kind, winsim::FaultKind::null);
  EXPECT_EQ(winsim::fault("AcquireNextFrame", "dup-1"), std::nullopt);
  EXPECT_EQ(winsim::fault("ProcessOutput"), 0xC00D6D72u);
  EXPECT_EQ(clock.take_sleeps().size(), 1u);

  // A line with an effect this machine does not know is ignored; the API refuses one.
  {
    std::ofstream out(winsim::fault_file(), std::ios::app);
    out << R"({"call":"Odd","code":5,"effect":"delay:soon"})" << "\n";
  }
  EXPECT_EQ(winsim::fault("Odd"), std::nullopt);
  auto bad = winsim::add_fault_rule({.call = "Odd", .effect = "delay:-3"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().one_line(),
            "unknown fault effect \"delay:-3\" (expected \"fail\", \"null\", \"delay:<ms>\", \"short:<n>\" or "
            "\"hold:<ms>\")");
}

// A hold keeps the call in progress, whatever the process clock, until the rule is taken
// off the switchboard; then it goes on as if no rule had fired. Its bound ends a hold that
// nobody takes off.
TEST_F(SimMachine, HoldEffectKeepsTheCallUntilTheRuleIsTakenOff) {
  ManualClock clock;
  set_process_clock(&clock);
  EXPECT_FALSE(winsim::valid_fault_effect("hold:"));
  EXPECT_FALSE(winsim::valid_fault_effect("hold:x"));
  ASSERT_TRUE(winsim::add_fault_rule({.call = "GetProcessTimes", .first = 2, .count = 1, .effect = "hold:60000"}).ok());
  win::FILETIME t[4];
  ASSERT_TRUE(win::GetProcessTimes(win::GetCurrentProcess(), &t[0], &t[1], &t[2], &t[3]));
  std::atomic<bool> returned{false};
  std::thread held([&] {
    EXPECT_TRUE(win::GetProcessTimes(win::GetCurrentProcess(), &t[0], &t[1], &t[2], &t[3]));
    returned = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(returned.load()) << "the held call returned with its rule still there";
  // The machine noted the wait as it began, once.
  EXPECT_EQ(winsim::held_calls_noted(), 1u);
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  EXPECT_TRUE(test::eventually([&] { return returned.load(); }, 10s));
  held.join();
  EXPECT_TRUE(clock.take_sleeps().empty());

  // Nobody takes it off: the bound ends it.
  ASSERT_TRUE(winsim::add_fault_rule({.call = "GetProcessTimes", .effect = "hold:200"}).ok());
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(win::GetProcessTimes(win::GetCurrentProcess(), &t[0], &t[1], &t[2], &t[3]));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
}

// A process clock kept in a file reads real time plus what it was moved by, and a move
// through one mapping of the file is seen at once through another (as by another process);
// a sleep on it ends once it was moved by the slept time; a file that is no clock is refused.
TEST_F(SimMachine, AProcessClockInAFileMovesForEveryoneWhoMapsIt) {
  const std::filesystem::path file = root_ / "process.clock";
  ASSERT_TRUE(winsim::create_process_clock(file).ok());
  auto clock = winsim::open_process_clock(file);
  ASSERT_TRUE(clock.ok()) << clock.error().one_line();
  Clock& c = **clock;
  const auto real_before = std::chrono::steady_clock::now();
  const auto mono_before = c.mono_now();
  const auto wall_before = c.wall_now();
  ASSERT_TRUE(winsim::advance_process_clock(file, 1h).ok());
  const auto mono_moved = c.mono_now() - mono_before;
  const auto wall_moved = c.wall_now() - wall_before;
  const auto real_moved = std::chrono::steady_clock::now() - real_before;
  EXPECT_GE(mono_moved, 1h);
  EXPECT_LE(mono_moved, 1h + real_moved);
  EXPECT_GE(wall_moved, 1h);
  EXPECT_LT(wall_moved, 1h + 1min);

  // Another party moves it on while this one sleeps an hour on it.
  std::thread mover([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(winsim::advance_process_clock(file, 1h).ok());
  });
  const auto slept_from = c.mono_now();
  c.sleep_for(1h);
  EXPECT_GE(c.mono_now() - slept_from, 1h);
  mover.join();

  // Not a clock: none there, or a file of another size.
  EXPECT_FALSE(winsim::open_process_clock(root_ / "none.clock").ok());
  test::write_host_file(root_ / "short.clock", "abc");
  auto short_one = winsim::open_process_clock(root_ / "short.clock");
  ASSERT_FALSE(short_one.ok());
  EXPECT_NE(short_one.error().one_line().find("it is no clock"), std::string::npos) << short_one.error().one_line();
  EXPECT_FALSE(winsim::advance_process_clock(root_ / "short.clock", 1s).ok());
}

// ---- performance counter ------------------------------------------------------------------

TEST_F(SimMachine, PerformanceCounterFollowsTheMachineFrequency) {
  ManualClock clock;
  set_process_clock(&clock);
  win::LARGE_INTEGER f{};
  ASSERT_TRUE(win::QueryPerformanceFrequency(&f));
  EXPECT_EQ(f.QuadPart, 10'000'000);  // a fresh machine

  struct Case {
    int64_t frequency;
    std::chrono::nanoseconds step;
    int64_t ticks;  // counter difference over the step
  } cases[] = {
      {10'000'000, 1s, 10'000'000}, {3'000'000, 1s, 3'000'000}, {3'000'000, 1ms, 3'000},
      {3'000'000, 10'000ns, 30},    {24'000'000, 250ms, 6'000'000}, {1'000, 16ms, 16},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(winsim::set_qpc_frequency(c.frequency).ok());
    ASSERT_TRUE(win::QueryPerformanceFrequency(&f));
    EXPECT_EQ(f.QuadPart, c.frequency);
    win::LARGE_INTEGER a{}, b{};
    ASSERT_TRUE(win::QueryPerformanceCounter(&a));
    clock.advance(c.step);
    ASSERT_TRUE(win::QueryPerformanceCounter(&b));
    EXPECT_EQ(b.QuadPart - a.QuadPart, c.ticks) << c.frequency;
    // The counter is the clock's own time at that frequency.
    const auto mono_us =
        std::chrono::duration_cast<std::chrono::microseconds>(clock.mono_now().time_since_epoch()).count();
    EXPECT_NEAR(static_cast<double>(b.QuadPart) / static_cast<double>(c.frequency) * 1e6,
                static_cast<double>(mono_us), 1e6 / static_cast<double>(c.frequency) + 1)
        << c.frequency;
  }

  // Through the command line, as a test or script sets it for every process.
  EXPECT_EQ(winsim_cmd("set qpc-frequency 3000000").status, 0);
  ASSERT_TRUE(win::QueryPerformanceFrequency(&f));
  EXPECT_EQ(f.QuadPart, 3'000'000);
  auto zero = winsim_cmd("set qpc-frequency 0");
  EXPECT_EQ(zero.status, 1);
  EXPECT_NE(zero.err.find("frequency must lie in 1..1000000000"), std::string::npos) << zero.err;
  EXPECT_EQ(winsim_cmd("set qpc-frequency fast").status, 2);
  ASSERT_TRUE(win::QueryPerformanceFrequency(&f));
  EXPECT_EQ(f.QuadPart, 3'000'000);

  // Fault hooks on both calls.
  ASSERT_TRUE(winsim::add_fault_rule({"QueryPerformanceFrequency", "", win::ERROR_NOT_SUPPORTED, 1, 1}).ok());
  ASSERT_TRUE(winsim::add_fault_rule({"QueryPerformanceCounter", "", win::ERROR_INVALID_FUNCTION, 1, 1}).ok());
  EXPECT_FALSE(win::QueryPerformanceFrequency(&f));
  EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_SUPPORTED);
  win::LARGE_INTEGER c{};
  EXPECT_FALSE(win::QueryPerformanceCounter(&c));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_FUNCTION);
  EXPECT_TRUE(win::QueryPerformanceCounter(&c));
}

// ---- load readings ------------------------------------------------------------------------

// Another process's times through a handle with query access: they grow while it runs and
// stand still while it is stopped; a handle without query access is refused.
TEST_F(SimMachine, ProcessTimesOfAnotherProcess) {
  test::ChildProcess busy("exec sh -c 'while :; do :; done'");
  ASSERT_TRUE(busy.started());
  const auto pid = static_cast<win::DWORD>(busy.pid());
  win::OwnedHandle h(win::OpenProcess(win::PROCESS_QUERY_LIMITED_INFORMATION, win::FALSE, pid));
  ASSERT_NE(h.get(), nullptr);
  const auto cpu = [&]() -> std::optional<uint64_t> {
    win::FILETIME c{}, e{}, k{}, u{};
    if (!win::GetProcessTimes(h.get(), &c, &e, &k, &u)) return std::nullopt;
    return win::from_filetime(k) + win::from_filetime(u);
  };
  const auto first = cpu();
  ASSERT_TRUE(first);
  EXPECT_TRUE(test::eventually([&] { return cpu().value_or(0) > *first; }, 10s)) << "its CPU time did not grow";

  ASSERT_EQ(::kill(busy.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(100ms);  // a tick already under way is counted
  const auto stopped = cpu();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cpu(), stopped) << "a stopped process ran";
  ASSERT_EQ(::kill(busy.pid(), SIGCONT), 0);

  win::OwnedHandle sync_only(win::OpenProcess(win::SYNCHRONIZE, win::FALSE, pid));
  ASSERT_NE(sync_only.get(), nullptr);
  win::FILETIME t[4];
  EXPECT_FALSE(win::GetProcessTimes(sync_only.get(), &t[0], &t[1], &t[2], &t[3]));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
}

TEST_F(SimMachine, ProcessTimesAgreeWithPsutil) {
  // Spend some CPU time first so there is something to compare (at most 10 s).
  win::FILETIME creation{}, exit{}, kernel{}, user{};
  const auto start = std::chrono::steady_clock::now();
  volatile uint64_t sink = 0;
  do {
    for (int i = 0; i < 1'000'000; ++i) sink = sink + static_cast<uint64_t>(i) * 7;
    ASSERT_TRUE(win::GetProcessTimes(win::GetCurrentProcess(), &creation, &exit, &kernel, &user));
  } while (win::from_filetime(user) < 20 * one_tick() && std::chrono::steady_clock::now() - start < 10s);

  win::FILETIME before[4], after[4];
  ASSERT_TRUE(win::GetProcessTimes(win::GetCurrentProcess(), &before[0], &before[1], &before[2], &before[3]));
  const auto ps = psutil_numbers("p = psutil.Process(" + std::to_string(::getpid()) +
                                 ")\nt = p.cpu_times()\nprint(t.user, t.system, p.create_time(), "
                                 "p.memory_info().rss, psutil.cpu_count())");
  ASSERT_TRUE(win::GetProcessTimes(win::GetCurrentProcess(), &after[0], &after[1], &after[2], &after[3]));
  ASSERT_EQ(ps.size(), 5u);

  const uint64_t tol = 2 * one_tick();
  const uint64_t ps_user = seconds_to_100ns(ps[0]), ps_kernel = seconds_to_100ns(ps[1]);
  EXPECT_GE(ps_user + tol, win::from_filetime(before[3]));
  EXPECT_LE(ps_user, win::from_filetime(after[3]) + tol);
  EXPECT_GE(ps_kernel + tol, win::from_filetime(before[2]));
  EXPECT_LE(ps_kernel, win::from_filetime(after[2]) + tol);
  EXPECT_GE(win::from_filetime(before[3]), 20 * one_tick());
  EXPECT_EQ(win::from_filetime(before[1]), 0u);  // a live process has no exit time

  // Creation time: psutil's seconds since 1970, ours 100-ns units since 1601.
  const double ours_created = static_cast<double>(win::from_filetime(before[0]) - 116444736000000000ULL) / 1e7;
  EXPECT_NEAR(ours_created, ps[2], 2.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)));

  win::PROCESS_MEMORY_COUNTERS mem{};
  ASSERT_TRUE(win::K32GetProcessMemoryInfo(win::GetCurrentProcess(), &mem, sizeof mem));
  EXPECT_EQ(mem.cb, 72u);
  EXPECT_NEAR(static_cast<double>(mem.WorkingSetSize), ps[3], 4.0 * 1024 * 1024);
  EXPECT_GE(mem.PeakWorkingSetSize, mem.WorkingSetSize);
  EXPECT_GT(mem.PageFaultCount, 0u);
  EXPECT_EQ(win::GetActiveProcessorCount(win::ALL_PROCESSOR_GROUPS), static_cast<win::DWORD>(ps[4]));
  win::SYSTEM_INFO si{};
  win::GetSystemInfo(&si);
  EXPECT_EQ(si.dwNumberOfProcessors, static_cast<win::DWORD>(ps[4]));
}

TEST_F(SimMachine, SystemTimesCountIdleInKernelAsPsutilSees) {
  win::FILETIME a[3], b[3];  // idle, kernel, user
  ASSERT_TRUE(win::GetSystemTimes(&a[0], &a[1], &a[2]));
  const auto ps = psutil_numbers(
      "t = psutil.cpu_times()\nprint(t.user + t.nice, t.system + t.irq + t.softirq + t.steal, t.idle + t.iowait)");
  ASSERT_TRUE(win::GetSystemTimes(&b[0], &b[1], &b[2]));
  ASSERT_EQ(ps.size(), 3u);

  const uint64_t idle_a = win::from_filetime(a[0]), kernel_a = win::from_filetime(a[1]);
  const uint64_t idle_b = win::from_filetime(b[0]), kernel_b = win::from_filetime(b[1]);
  ASSERT_GE(kernel_a, idle_a);
  ASSERT_GE(kernel_b, idle_b);
  // System-wide counters move on every processor meanwhile: two ticks each.
  const uint64_t tol = 2 * one_tick() * win::GetActiveProcessorCount(win::ALL_PROCESSOR_GROUPS);
  const uint64_t ps_user = seconds_to_100ns(ps[0]), ps_busy = seconds_to_100ns(ps[1]), ps_idle = seconds_to_100ns(ps[2]);
  EXPECT_GE(ps_user + tol, win::from_filetime(a[2]));
  EXPECT_LE(ps_user, win::from_filetime(b[2]) + tol);
  EXPECT_GE(ps_busy + tol, kernel_a - idle_a);
  EXPECT_LE(ps_busy, kernel_b - idle_b + tol);
  EXPECT_GE(ps_idle + tol, idle_a);
  EXPECT_LE(ps_idle, idle_b + tol);
  // Without idle in kernel, a kernel time this size could not hold the idle time too.
  EXPECT_GE(kernel_b, ps_busy + ps_idle - tol);

  EXPECT_TRUE(win::GetSystemTimes(nullptr, &b[1], nullptr));  // each output is optional
}

TEST_F(SimMachine, ScriptedReadingsReplaceProcForExactTests) {
  winsim::LoadScript script;
  script.processors = 4;
  script.process_times = {{.creation = 133'000'000'000'000'000, .kernel = 1'000'000, .user = 2'000'000},
                          {.creation = 133'000'000'000'000'000, .kernel = 1'500'000, .user = 3'000'000}};
  script.system_times = {{.idle = 100, .kernel = 300, .user = 200}, {.idle = 150, .kernel = 450, .user = 400}};
  script.memory = {{.page_faults = 9, .peak_working_set = 2'000'000, .working_set = 1'572'864}};
  ASSERT_TRUE(winsim::script_load_readings(script).ok());

  auto process_times = [] {
    win::FILETIME t[4];
    EXPECT_TRUE(win::GetProcessTimes(win::GetCurrentProcess(), &t[0], &t[1], &t[2], &t[3]));
    return std::vector<uint64_t>{win::from_filetime(t[0]), win::from_filetime(t[2]), win::from_filetime(t[3])};
  };
  auto system_times = [] {
    win::FILETIME t[3];
    EXPECT_TRUE(win::GetSystemTimes(&t[0], &t[1], &t[2]));
    return std::vector<uint64_t>{win::from_filetime(t[0]), win::from_filetime(t[1]), win::from_filetime(t[2])};
  };
  EXPECT_EQ(process_times(), (std::vector<uint64_t>{133'000'000'000'000'000, 1'000'000, 2'000'000}));
  // A refused call takes no reading.
  ASSERT_TRUE(winsim::add_fault_rule({"GetProcessTimes", "", win::ERROR_ACCESS_DENIED, 1, 1}).ok());
  win::FILETIME t[4];
  EXPECT_FALSE(win::GetProcessTimes(win::GetCurrentProcess(), &t[0], &t[1], &t[2], &t[3]));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(process_times(), (std::vector<uint64_t>{133'000'000'000'000'000, 1'500'000, 3'000'000}));
  EXPECT_EQ(process_times(), (std::vector<uint64_t>{133'000'000'000'000'000, 1'500'000, 3'000'000}));  // the last repeats

  EXPECT_EQ(system_times(), (std::vector<uint64_t>{100, 300, 200}));
  EXPECT_EQ(system_times(), (std::vector<uint64_t>{150, 450, 400}));

  win::PROCESS_MEMORY_COUNTERS mem{};
  EXPECT_FALSE(win::K32GetProcessMemoryInfo(win::GetCurrentProcess(), &mem, 71));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(win::K32GetProcessMemoryInfo(win::GetCurrentProcess(), &mem, sizeof mem));
  EXPECT_EQ(mem.WorkingSetSize, 1'572'864u);
  EXPECT_EQ(mem.PeakWorkingSetSize, 2'000'000u);
  EXPECT_EQ(mem.PageFaultCount, 9u);
  EXPECT_FALSE(win::K32GetProcessMemoryInfo(reinterpret_cast<win::HANDLE>(0x1234), &mem, sizeof mem));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);

  EXPECT_EQ(win::GetActiveProcessorCount(win::ALL_PROCESSOR_GROUPS), 4u);
  EXPECT_EQ(win::GetActiveProcessorCount(0), 4u);
  EXPECT_EQ(win::GetActiveProcessorCount(1), 0u);
  win::SYSTEM_INFO si{};
  win::GetSystemInfo(&si);
  EXPECT_EQ(si.dwNumberOfProcessors, 4u);
  EXPECT_EQ(si.dwActiveProcessorMask, 0xFu);

  // Fault hooks on each reading.
  for (const char* call : {"GetSystemTimes", "K32GetProcessMemoryInfo", "GetActiveProcessorCount"})
    ASSERT_TRUE(winsim::add_fault_rule({call, "", win::ERROR_ACCESS_DENIED, 1, 1}).ok());
  EXPECT_FALSE(win::GetSystemTimes(&t[0], &t[1], &t[2]));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(win::K32GetProcessMemoryInfo(win::GetCurrentProcess(), &mem, sizeof mem));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(win::GetActiveProcessorCount(win::ALL_PROCESSOR_GROUPS), 0u);
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);

  // A new script starts counting again; a broken one fails the scripted calls.
  script.system_times = {{.idle = 7, .kernel = 8, .user = 9}};
  ASSERT_TRUE(winsim::script_load_readings(script).ok());
  EXPECT_EQ(system_times(), (std::vector<uint64_t>{7, 8, 9}));
  EXPECT_EQ(process_times()[1], 1'000'000u);
  test::write_host_file(winsim::load_script_file(), "{\"system_times\": [");
  EXPECT_FALSE(win::GetSystemTimes(&t[0], &t[1], &t[2]));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_DATA);

  // Without a script the readings are real again.
  ASSERT_TRUE(winsim::clear_load_script().ok());
  EXPECT_NE(system_times()[0], 7u);
  EXPECT_GE(win::GetActiveProcessorCount(win::ALL_PROCESSOR_GROUPS), 1u);
}

// ---- the computer's name ------------------------------------------------------------------

std::u16string name_of(win::COMPUTER_NAME_FORMAT format) {
  win::DWORD size = 0;
  EXPECT_FALSE(win::GetComputerNameExW(format, nullptr, &size));
  EXPECT_EQ(win::GetLastError(), win::ERROR_MORE_DATA);
  std::u16string buf(size, u'#');
  const win::DWORD capacity = size;
  EXPECT_TRUE(win::GetComputerNameExW(format, buf.data(), &size));
  EXPECT_EQ(size + 1, capacity);  // the length without the null this time
  EXPECT_EQ(buf[size], u'\0');
  buf.resize(size);
  return buf;
}

TEST_F(SimMachine, ComputerNameFollowsTheBufferProtocol) {
  // A fresh machine carries the default name, in its environment too.
  EXPECT_EQ(name_of(win::ComputerNamePhysicalDnsHostname), u"DESKTOP-KELVARA");
  EXPECT_EQ(win::get_environment_variable("COMPUTERNAME"), "DESKTOP-KELVARA");

  // The documented sizes: too small asks for the length plus the null, and copies nothing.
  std::u16string buf(15, u'#');
  win::DWORD size = 15;
  EXPECT_FALSE(win::GetComputerNameExW(win::ComputerNameDnsHostname, buf.data(), &size));
  EXPECT_EQ(win::GetLastError(), win::ERROR_MORE_DATA);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(buf, std::u16string(15, u'#'));
  buf.assign(16, u'#');
  EXPECT_TRUE(win::GetComputerNameExW(win::ComputerNameDnsHostname, buf.data(), &size));
  EXPECT_EQ(size, 15u);
  EXPECT_EQ(buf, std::u16string(u"DESKTOP-KELVARA") + u'\0');

  ASSERT_EQ(winsim_cmd("set computer-name office-pc.example").status, 0);
  struct Case {
    win::COMPUTER_NAME_FORMAT format;
    std::u16string want;
  } cases[] = {
      {win::ComputerNameNetBIOS, u"OFFICE-PC.EXAMP"},
      {win::ComputerNameDnsHostname, u"office-pc.example"},
      {win::ComputerNameDnsDomain, u""},
      {win::ComputerNameDnsFullyQualified, u"office-pc.example"},
      {win::ComputerNamePhysicalNetBIOS, u"OFFICE-PC.EXAMP"},
      {win::ComputerNamePhysicalDnsHostname, u"office-pc.example"},
      {win::ComputerNamePhysicalDnsDomain, u""},
      {win::ComputerNamePhysicalDnsFullyQualified, u"office-pc.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_of(c.format), c.want) << c.format;

  ASSERT_TRUE(winsim::set_computer_name("Büro-PC").ok());
  EXPECT_EQ(name_of(win::ComputerNamePhysicalDnsHostname), u"Büro-PC");

  size = 64;
  EXPECT_FALSE(win::GetComputerNameExW(win::ComputerNameMax, buf.data(), &size));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(win::GetComputerNameExW(win::ComputerNameDnsHostname, buf.data(), nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);

  ASSERT_TRUE(winsim::add_fault_rule({"GetComputerNameExW", "ComputerNamePhysicalDnsHostname", win::ERROR_ACCESS_DENIED}).ok());
  size = 64;
  EXPECT_FALSE(win::GetComputerNameExW(win::ComputerNamePhysicalDnsHostname, buf.data(), &size));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(name_of(win::ComputerNameDnsHostname), u"Büro-PC");

  auto empty = winsim_cmd("set computer-name ''");
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("the computer name is empty"), std::string::npos) << empty.err;
  // init keeps a name that was set.
  ASSERT_EQ(winsim_cmd("init").status, 0);
  EXPECT_EQ(winsim::computer_name(), "Büro-PC");
}

// ---- sleeps under the manual clock --------------------------------------------------------

// GetProcessIoCounters counts this process's ReadFile and WriteFile calls on the machine's
// files and the bytes they moved; another process's handle and a null record are refused.
TEST_F(SimMachine, ProcessIoCountersCountFileReadsAndWrites) {
  win::IO_COUNTERS before{}, after{};
  ASSERT_TRUE(win::GetProcessIoCounters(win::GetCurrentProcess(), &before));
  ASSERT_TRUE(win::write_file("C:\\io.bin", std::string(100'000, 'x'), false).ok());
  ASSERT_TRUE(win::read_file("C:\\io.bin").ok());
  ASSERT_TRUE(win::GetProcessIoCounters(win::GetCurrentProcess(), &after));
  EXPECT_EQ(after.WriteTransferCount - before.WriteTransferCount, 100'000u);
  EXPECT_EQ(after.WriteOperationCount - before.WriteOperationCount, 1u);
  EXPECT_EQ(after.ReadTransferCount - before.ReadTransferCount, 100'000u);
  EXPECT_GE(after.ReadOperationCount - before.ReadOperationCount, 2u);  // the data, then the end
  EXPECT_EQ(after.OtherOperationCount, 0u);

  EXPECT_FALSE(win::GetProcessIoCounters(reinterpret_cast<win::HANDLE>(0x1234), &after));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
  EXPECT_FALSE(win::GetProcessIoCounters(win::GetCurrentProcess(), nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_NOACCESS);
  ASSERT_TRUE(winsim::add_fault_rule({.call = "GetProcessIoCounters", .code = win::ERROR_ACCESS_DENIED}).ok());
  EXPECT_FALSE(win::GetProcessIoCounters(win::GetCurrentProcess(), &after));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
}

TEST_F(SimMachine, ManualClockRecordsEachSleepWithItsThread) {
  ManualClock clock;
  set_process_clock(&clock);
  auto t = try_spawn_named_thread("kelvara-capture-backoff", [] {
    for (auto d : {100ms, 200ms, 400ms}) process_clock().sleep_for(d);
  });
  ASSERT_TRUE(t.ok());
  t->join();
  win::Sleep(5);
  clock.advance(1s);  // not a sleep

  const auto sleeps = clock.take_sleeps();
  const std::string self = current_thread_name();
  const std::vector<ManualClock::SleepRecord> want = {
      {"kelvara-capture-backoff", 100ms}, {"kelvara-capture-backoff", 200ms},
      {"kelvara-capture-backoff", 400ms}, {self, 5ms}};
  EXPECT_EQ(sleeps, want);
  EXPECT_TRUE(clock.take_sleeps().empty());
  EXPECT_EQ(clock.mono_now().time_since_epoch(), std::chrono::hours(1) + 1705ms);
}

}  // namespace
}  // namespace kv
