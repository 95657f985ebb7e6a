// The helper's frame pump and control pipe task over real session pipes, with workers
// that the machine really spawns as alice in session 1: the spawned image is a Python
// stand-in (tests/peers/worker_standin.py) that follows a plan, sends small frame records
// and logs every control record it reads as JSON, decoded with its own struct layout.
// This process plays the helper (LocalSystem in session 1).
#include <gtest/gtest.h>

#include <limits>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/async/task.hpp"
#include "host-core/files/file_service.hpp"
#include "host-service/file_pipe/host_side.hpp"
#include "host-service/file_pipe/pipe_provider.hpp"
#include "host-service/frame_pipe/control_task.hpp"
#include "host-service/frame_pipe/frame_pump.hpp"
#include "host-service/frame_pipe/session_pipes.hpp"
#include "host-service/frame_pipe/video_source.hpp"
#include "host-service/pairing_pipe.hpp"
#include "host-service/spawn.hpp"
#include "host-runtime/media_loop.hpp"
#include "host-windows/desktop_outputs.hpp"
#include "host-windows/encoder/backend.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/sim/sim_video_encoders.hpp"
#include "platform/win/namedpipe.hpp"
#include "platform/win/process.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_load.hpp"
#include "platform/sim/winsim_processes.hpp"
#include "tests/host-runtime/thread_names.hpp"
#include "tests/host-service/helper_fixture.hpp"
#include "tests/support/child_lines.hpp"
#include "tests/support/child_process.hpp"

namespace kv {
namespace frame_pump_test {

namespace asio = boost::asio;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kImage = "C:\\Program Files\\Kelvara Test\\kelvara-host-service.exe";

// The live processes of this machine whose command line asks for a capture worker, read
// from /proc (the environment names the machine root).
std::vector<int> live_workers(const std::string& root) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmd = test::read_host_file(e.path() / "cmdline");
    if (cmd.find("--capture-worker") == std::string::npos) continue;
    const std::string env = test::read_host_file(e.path() / "environ");
    if (env.find("WINSIM_ROOT=" + root + std::string(1, '\0')) == std::string::npos) continue;
    const std::string stat = test::read_host_file(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;  // reaped soon
    out.push_back(std::stoi(name));
  }
  return out;
}

// Busy loops of the lowest priority on every core this process may run on (bounded): the
// load of other work beside the host. Dropping it ends them. The cores are this process's own,
// not the machine's: pinned to two cores of eight, a loop for each of the eight crowded the two
// four times over. Each loop is a session of its own whose scheduling group is niced to 19 as
// well: Linux shares the processor between sessions' groups first, and a nice value counts only
// inside its group, so loops niced alone in this process's session weighed as much as the whole
// worker (a session of its own) and, after a long build in this session, held a ready worker
// off its core for seconds. A loop ends with the shell that started it.
test::ChildProcess busy_loops(std::chrono::seconds bound) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  const unsigned cores = ::sched_getaffinity(0, sizeof mine, &mine) == 0
                             ? static_cast<unsigned>(std::max(1, CPU_COUNT(&mine)))
                             : std::max(1u, std::thread::hardware_concurrency());
  return test::ChildProcess(
      "exec timeout " + std::to_string(bound.count()) + " sh -c 'for i in $(seq " + std::to_string(cores) +
      "); do nice -n 19 setsid setpriv --pdeathsig KILL bash -c \"{ echo 19 > /proc/self/autogroup; } 2>/dev/null; "
      "while :; do :; done\" & done; wait'");
}

// The CPU time /proc gives for a process or one of its threads (user and system, in clock
// ticks): what the machine's GetProcessTimes answers from.
std::optional<uint64_t> cpu_ticks(const std::filesystem::path& stat_file) {
  const std::string stat = test::read_host_file(stat_file);
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(stat.substr(close + 1));
  std::string field;
  uint64_t user = 0;
  for (int i = 3; in >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) return user + std::stoull(field);
  }
  return std::nullopt;
}

// The time the machine's cores were taken away by the host of a virtual machine, in clock
// ticks over all of them (/proc/stat's steal column); 0 where it is not told.
uint64_t stolen_ticks() {
  std::istringstream in(test::read_host_file("/proc/stat"));
  std::string cpu;
  uint64_t field = 0;
  in >> cpu;
  for (int i = 1; i <= 8 && in >> field; ++i)
    if (i == 8) return field;
  return 0;
}

// The threads of the machine ready to run or running on processor `cpu`, one line each
// ("pid/tid name policy nice"), but `skip`'s own; and the processor `pid` last ran on.
std::string runnable_on(int cpu, uint32_t skip) {
  std::string out;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0])) || pid == std::to_string(skip)) continue;
    std::error_code tec;
    for (const auto& task : std::filesystem::directory_iterator(proc.path() / "task", tec)) {
      const std::string stat = test::read_host_file(task.path() / "stat");
      const auto open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream in(stat.substr(close + 1));
      std::string f[40];
      for (int i = 3; i <= 41 && in >> f[i - 3]; ++i) {
      }
      // Fields from 3: the state, then 19 the nice value, 39 the processor, 41 the policy.
      if (f[0] != "R" || f[36] != std::to_string(cpu)) continue;
      out += " " + pid + "/" + task.path().filename().string() + " " + stat.substr(open + 1, close - open - 1) +
             " policy " + f[38] + " nice " + f[16] + ";";
    }
  }
  return out;
}
// Each thread of a process as the scheduler sees it: its state, CPU ticks, last processor,
// the time it ran and the time it waited ready to run (ms, /proc's schedstat) and where it
// sleeps, for telling a thread that waited for a processor from one that waited for something.
std::string threads_of(uint32_t pid) {
  std::string out;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    const std::string stat = test::read_host_file(task.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(stat.substr(close + 1));
    std::string f[40];
    for (int i = 3; i <= 41 && in >> f[i - 3]; ++i) {
    }
    std::istringstream sched(test::read_host_file(task.path() / "schedstat"));
    uint64_t ran_ns = 0, waited_ns = 0;
    sched >> ran_ns >> waited_ns;
    std::string wchan = test::read_host_file(task.path() / "wchan");
    out += " " + task.path().filename().string() + " " + f[0] + " ticks " +
           std::to_string(std::strtoull(f[11].c_str(), nullptr, 10) + std::strtoull(f[12].c_str(), nullptr, 10)) +
           " cpu " + f[36] + " ran " + std::to_string(ran_ns / 1000000) + " ms waited " +
           std::to_string(waited_ns / 1000000) + " ms in " + (wchan.empty() ? "-" : wchan) + ";";
  }
  return out;
}
int last_processor(uint32_t pid) {
  const std::string stat = test::read_host_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 1));
  std::string field;
  for (int i = 3; in >> field; ++i)
    if (i == 39) return std::atoi(field.c_str());
  return -1;
}

// A busy machine holding one thread of another process off the processor for a while: the
// thread is pinned to one core, where a busy loop of a higher real-time priority spins for
// `span`, so that it gets no time at all; the process's other threads run on as before.
// Then (or when this is dropped first) the loop ends and the thread gets its cores and its
// scheduling back. The loop is bounded by itself as well, should this process end first.
class ThreadHold {
 public:
  ThreadHold(pid_t pid, pid_t tid, std::chrono::seconds span)
      : pid_(pid), tid_(tid), thread_stat_("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat") {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (::sched_getaffinity(0, sizeof mine, &mine) != 0) {
      error_ = std::string("read this process's cores: ") + std::strerror(errno);
      return;
    }
    int core = -1;
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &mine)) core = i;
    if (CPU_COUNT(&mine) < 2) {
      error_ = "this process has one core: holding it would hold this process too";
      return;
    }
    CPU_ZERO(&saved_);
    if (::sched_getaffinity(tid, sizeof saved_, &saved_) != 0) {
      error_ = std::string("read the thread's cores: ") + std::strerror(errno);
      return;
    }
    const auto bound = span + std::chrono::seconds(5);
    loop_ = ::fork();
    if (loop_ == 0) {
      ::setpgid(0, 0);
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const time_t end = now.tv_sec + static_cast<time_t>(bound.count());
      while (now.tv_sec < end) ::clock_gettime(CLOCK_MONOTONIC, &now);
      ::_exit(0);
    }
    if (loop_ < 0) {
      error_ = std::string("fork the busy loop: ") + std::strerror(errno);
      return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    const sched_param high{2}, low{1};
    if (::sched_setaffinity(loop_, sizeof one, &one) != 0 || ::sched_setscheduler(loop_, SCHED_FIFO, &high) != 0) {
      error_ = std::string("make the busy loop real-time on core ") + std::to_string(core) + ": " + std::strerror(errno);
      end_loop();
      return;
    }
    if (::sched_setaffinity(tid, sizeof one, &one) != 0 || ::sched_setscheduler(tid, SCHED_FIFO, &low) != 0) {
      error_ = std::string("pin the thread beside the loop: ") + std::strerror(errno);
      end_loop();
      give_back();
      return;
    }
    began_ = std::chrono::steady_clock::now();
    thread_ticks_at_start_ = cpu_ticks(thread_stat_);
    process_ticks_at_start_ = cpu_ticks("/proc/" + std::to_string(pid_) + "/stat");
    ender_ = std::thread([this, until = began_ + span] {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, until, [this] { return dropped_; });
      thread_ticks_at_end_ = cpu_ticks(thread_stat_);
      process_ticks_at_end_ = cpu_ticks("/proc/" + std::to_string(pid_) + "/stat");
      held_for_ = std::chrono::steady_clock::now() - began_;
      end_loop();
      give_back();
      over_ = true;
    });
  }
  ~ThreadHold() {
    {
      std::lock_guard lock(mu_);
      dropped_ = true;
    }
    cv_.notify_all();
    if (ender_.joinable()) ender_.join();
    end_loop();
  }
  ThreadHold(const ThreadHold&) = delete;
  ThreadHold& operator=(const ThreadHold&) = delete;

  const std::string& error() const { return error_; }
  bool over() const { return over_.load(); }
  // Once over: how long the thread was held, and the CPU time the thread and its process had
  // meanwhile.
  std::chrono::duration<double> held_for() const { return held_for_; }
  std::optional<uint64_t> thread_ticks() const { return minus(thread_ticks_at_end_, thread_ticks_at_start_); }
  std::optional<uint64_t> process_ticks() const { return minus(process_ticks_at_end_, process_ticks_at_start_); }

 private:
  static std::optional<uint64_t> minus(std::optional<uint64_t> a, std::optional<uint64_t> b) {
    if (!a || !b || *a < *b) return std::nullopt;
    return *a - *b;
  }
  void end_loop() {
    if (loop_ <= 0) return;
    ::kill(loop_, SIGKILL);
    ::waitpid(loop_, nullptr, 0);
    loop_ = -1;
  }
  void give_back() {
    const sched_param normal{0};
    (void)::sched_setscheduler(tid_, SCHED_OTHER, &normal);
    (void)::sched_setaffinity(tid_, sizeof saved_, &saved_);
  }

  const pid_t pid_, tid_;
  const std::filesystem::path thread_stat_;
  cpu_set_t saved_{};
  pid_t loop_ = -1;
  std::string error_;
  std::chrono::steady_clock::time_point began_{};
  std::optional<uint64_t> thread_ticks_at_start_, thread_ticks_at_end_, process_ticks_at_start_, process_ticks_at_end_;
  std::chrono::duration<double> held_for_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool dropped_ = false;
  std::atomic<bool> over_{false};
  std::thread ender_;
};

class WorkerPump : public test::HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    const auto image = host(kImage);
    std::filesystem::create_directories(image.parent_path());
    std::filesystem::create_symlink(test::source_dir() / "tests/peers/worker_standin.py", image);
    winsim::set_module_file_name_for_tests(std::string(kImage));
    // The stand-in is a process of its own that stamps its pictures with the machine's
    // performance counter: the helper reads the same counter, not the manual clock, or
    // whether a picture counts as older than a switch would hang on how long the machine
    // has been up. The pump's own waits still run on whichever clock a test starts it with.
    set_process_clock(&real_);
    ASSERT_TRUE(service::enable_tcb_privilege().ok());
    media_->running.store(true);
    source_->desktop_ok.store(true);
  }
  void TearDown() override {
    stop();
    if (HasFailure())
      for (const auto& l : sink_->lines()) std::printf("%s", l.c_str());
    winsim::set_module_file_name_for_tests(std::nullopt);
    HelperTest::TearDown();
  }
  void plan(const std::string& lines) { test::write_host_file(root_ / "worker-standin-plan.txt", lines); }
  std::vector<std::string> spawns() {
    std::vector<std::string> out;
    std::istringstream in(test::read_host_file(root_ / "worker-standin-spawns.txt"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Starts the pump on its own thread with `clock`.
  void start(Clock& clock) {
    service::FramePumpParts parts;
    parts.session = 1;
    parts.media = media_;
    parts.frames = std::move(tx_);
    parts.source = source_;
    parts.world = world_;
    parts.pick = service::DisplayPickSource{[this] { return pick_generation_.load(); },
                                            [this] {
                                              std::lock_guard lock(pick_mu_);
                                              return pick_text_;
                                            }};
    parts.clock = &clock;
    parts.on_worker = on_worker_;
    // The stand-ins stream in real time while most tests move the manual clock on fast: only
    // the tests of the silence watch let it judge them.
    if (!judge_silence_)
      parts.silence_limit = parts.first_record_limit = parts.running_silence_limit = std::chrono::hours(24);
    asio::post(io_, [this, parts = std::move(parts)]() mutable {
      task_ = async::spawn(io_.get_executor(), "frame-pump", service::run_frame_pump(std::move(parts)));
    });
    io_thread_ = std::thread([this] { io_.run(); });
  }
  bool judge_silence_ = false;
  std::function<void(uint32_t)> on_worker_;  // given to the pump, if set
  void stop() {
    if (!io_thread_.joinable()) return;
    asio::post(io_, [this] { task_.abort(); });
    io_.stop();
    io_thread_.join();
  }
  bool wait_lines(const std::string& text, size_t n, milliseconds limit = seconds(30)) {
    return test::eventually([&] { return lines_with(text).size() >= n; }, limit);
  }
  // The pid of the n-th "capture worker spawned" line (1-based).
  uint32_t spawned_pid(size_t n) {
    const auto l = lines_with("capture worker spawned pid=");
    if (l.size() < n) return 0;
    return static_cast<uint32_t>(std::stoul(l[n - 1].substr(l[n - 1].find("pid=") + 4)));
  }
  // Moves the clock on by one check of the silence watch: 100 ms, then a timer of the pump's
  // own thread, armed after the move, fires after every wait of the pump that the move
  // ended (they read the clock again every 2 ms) and so after the check it brought on. The
  // watch counts at most half a second a check, so that a helper held up is not taken for
  // a silent worker: a clock moved on faster than a loaded helper checks it would pass the
  // limit long before the watch has counted it.
  bool advance_one_check() {
    clock_.advance(service::kWorkerSilenceCheck);
    auto seen = std::make_shared<std::promise<void>>();
    asio::post(io_, [this, seen] {
      auto timer = std::make_shared<asio::steady_timer>(io_, milliseconds(10));
      timer->async_wait([timer, seen](const boost::system::error_code&) { seen->set_value(); });
    });
    return seen->get_future().wait_for(seconds(30)) == std::future_status::ready;
  }
  std::vector<json> controls_of(uint32_t pid) {
    std::vector<json> out;
    std::istringstream in(test::read_host_file(root_ / ("worker-standin-" + std::to_string(pid) + ".jsonl")));
    for (std::string l; std::getline(in, l);) out.push_back(json::parse(l));
    return out;
  }

  runtime::SharedMediaCtl media_ = runtime::new_media_ctl();
  std::shared_ptr<runtime::VideoSource> source_ = std::make_shared<runtime::VideoSource>();
  std::shared_ptr<displays::DisplayWorld> world_ = displays::desktop_output_world();
  async::Sender<proto::EncodedVideoPacket> tx_;
  async::Receiver<proto::EncodedVideoPacket> rx_;
  std::atomic<uint64_t> pick_generation_{1};
  std::mutex pick_mu_;
  std::string pick_text_ = "@auto";
  asio::io_context io_;
  std::thread io_thread_;
  async::Task task_;
  SystemClock real_;

 public:
  WorkerPump() {
    auto [tx, rx] = async::Channel<proto::EncodedVideoPacket>::bounded(2);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
};

// The back-off on a manual clock: four spawn failures wait 500 ms, 1 s, 2 s, 4 s; a worker
// that lived 59 s is followed by the current back-off, one that lived 60 s by 500 ms.
TEST_F(WorkerPump, Backoff) {
  plan("stream\n");
  source_->desktop_ok.store(false);  // the helper captures: the workers' frames are dropped, never waited on
  ASSERT_TRUE(winsim::add_fault_rule({"CreateProcessAsUserW", "", 5}).ok());
  start(clock_);
  struct Wait {
    const char* text;
    milliseconds length;
  };
  const std::vector<Wait> waits = {{"500ms", milliseconds(500)}, {"1s", seconds(1)}, {"2s", seconds(2)},
                                   {"4s", seconds(4)}};
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(waits[i].text);
    ASSERT_TRUE(wait_lines("capture worker spawn failed - retrying", i + 1));
    const auto failed = lines_with("capture worker spawn failed - retrying");
    EXPECT_NE(failed[i].find(std::string("backoff=") + waits[i].text), std::string::npos) << failed[i];
    if (i + 1 == waits.size()) {
      ASSERT_TRUE(winsim::clear_fault_rules().ok());
    }
    // Nothing happens before the back-off is over.
    clock_.advance(waits[i].length - milliseconds(1));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(lines_with("capture worker spawn failed - retrying").size() + lines_with("capture worker spawned pid=").size(),
              i + 1);
    clock_.advance(milliseconds(1));
  }
  // The back-off is 8 s now. A worker that lived 59 s leaves it there.
  ASSERT_TRUE(wait_lines("capture worker connected", 1));
  clock_.advance(seconds(59));
  ::kill(static_cast<pid_t>(spawned_pid(1)), SIGKILL);
  ASSERT_TRUE(wait_lines("capture worker gone - restarting its lifecycle", 1));
  EXPECT_NE(lines_with("capture worker gone")[0].find("backoff=8s"), std::string::npos);
  clock_.advance(seconds(8));
  // One that lived 60 s resets it: 500 ms, then 1 s for the next wait.
  ASSERT_TRUE(wait_lines("capture worker connected", 2));
  clock_.advance(seconds(60));
  ::kill(static_cast<pid_t>(spawned_pid(2)), SIGKILL);
  ASSERT_TRUE(wait_lines("capture worker gone - restarting its lifecycle", 2));
  EXPECT_NE(lines_with("capture worker gone")[1].find("backoff=500ms"), std::string::npos);
  ASSERT_TRUE(winsim::add_fault_rule({"CreateProcessAsUserW", "", 5}).ok());
  clock_.advance(milliseconds(500));
  ASSERT_TRUE(wait_lines("capture worker spawn failed - retrying", 5));
  EXPECT_NE(lines_with("capture worker spawn failed - retrying")[4].find("backoff=1s"), std::string::npos);
  // The stream of each worker ended and was logged in order.
  EXPECT_EQ(lines_with("frame pipe connection closed").size(), 2u);
}

// Who holds which file of the capture worker's log when a worker starts, and in what state
// the files are: as the last worker start left them (the log and its first backup the
// console user's, her worker writes them; the older backups the host's alone), or as a
// build that left every backup with the shared folder's list, which lets users read.
struct HeldBackup {
  const char* name;
  const char* holder;  // "alice" is the console user (session 1), "bob" a standard user (session 2)
  const char* suffix;  // "" is the log itself
  bool left_by_last_start;
  bool can_open;       // the holder can open the file, so can take an oplock on it
};
void PrintTo(const HeldBackup& h, std::ostream* os) { *os << h.name; }

// The holder's oplock is read-write-handle and never acknowledged: the worker start renames
// or deletes that file as it shifts the backups along, which breaks it and waits for her
// for as long as she likes. A worker start never holds the run loop for it: a timer on the
// loop keeps firing, the pairing pipe served on the same loop answers every request within
// a second, the worker starts within the log's deadline, and, its log not ready, logs to
// standard error. A file no user may open any more cannot be held: bob is refused.
class CaptureWorkerLog : public WorkerPump, public testing::WithParamInterface<HeldBackup> {};

TEST_P(CaptureWorkerLog, AnOplockedBackupNeverHoldsTheRunLoop) {
  using Steady = std::chrono::steady_clock;
  const HeldBackup& row = GetParam();
  // A preparation an earlier test left behind has ended.
  ASSERT_TRUE(test::eventually([] { return !test::thread_named("worker-log"); }, seconds(20)));
  set_env("KELVARA_SERVICE_LOG", nullptr);
  const std::string log = "C:\\ProgramData\\Kelvara\\capture-worker.log";
  ASSERT_TRUE(win::create_directory_all("C:\\ProgramData\\Kelvara").ok());
  ASSERT_TRUE(win::write_file(log, "the last run's lines\n", false).ok());
  for (int n = 1; n <= 5; ++n)
    ASSERT_TRUE(win::write_file(log + "." + std::to_string(n), "backup " + std::to_string(n) + "\n", false).ok());
  if (row.left_by_last_start) {
    // The last worker start, then what its worker wrote.
    ASSERT_TRUE(service::prepare_capture_worker_log(1).ok());
    for (int n = 0; n <= 5; ++n) {
      const std::filesystem::path file = host(n == 0 ? log : log + "." + std::to_string(n));
      if (!std::filesystem::exists(file)) test::write_host_file(file, "older lines\n");  // as SYSTEM, the host's
      std::ofstream(file, std::ios::app) << "its worker's lines\n";
    }
  }
  const std::string held = log + row.suffix;
  const std::string session = std::string(row.holder) == "alice" ? "1" : "2";
  const std::string hold = std::string(KV_WINSIM_BIN) + " oplock hold '" + held + "' --user " + row.holder +
                           " --session " + session + " --level rwh --ack never";
  if (!row.can_open) {
    const auto r = test::run_command(hold);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("ready"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("os error 5"), std::string::npos) << r.err;
    return;
  }
  test::ChildProcess holder(hold);
  test::Lines said(holder, row.holder);
  ASSERT_TRUE(said.next("ready rwh oplock", seconds(20))) << said.dump();

  // The pairing pipe on the run loop, and a client asking it again and again.
  service::PairingPipeOptions pipe;
  pipe.session = 1;
  asio::co_spawn(io_, service::run_pairing_pipe_task(pipe), asio::detached);
  std::atomic<bool> asking{true};
  std::atomic<int64_t> slowest_answer_ms{0};
  std::atomic<int> answers{0};
  // When the request now waiting for its answer was made (0: none waits).
  std::atomic<int64_t> asked_at{0};
  const auto now_ms = [] {
    return std::chrono::duration_cast<milliseconds>(Steady::now().time_since_epoch()).count();
  };
  std::thread client([&] {
    for (int i = 0; i < 2000 && asking; ++i) {
      const auto began = Steady::now();
      asked_at = now_ms();
      auto h = win::open_pipe_client(std::string(service::kPairingPipeName), win::GENERIC_READ | win::GENERIC_WRITE, 0);
      if (!h) {  // not made yet, or between two clients
        std::this_thread::sleep_for(milliseconds(10));
        continue;
      }
      const std::string verb = "ack_update_push";
      std::string reply;
      if (h->write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(verb.data()), verb.size()))) {
        uint8_t buf[512];
        for (int r = 0; r < 16; ++r) {
          auto n = h->read(buf);
          if (!n || *n == 0) break;
          reply.append(reinterpret_cast<const char*>(buf), *n);
        }
      }
      const auto took = std::chrono::duration_cast<milliseconds>(Steady::now() - began).count();
      asked_at = 0;
      slowest_answer_ms = std::max<int64_t>(slowest_answer_ms, took);
      if (reply.rfind("{\"ok\":", 0) == 0) ++answers;
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  // However the test ends: the holder lets go first, so that a client waiting on a held
  // loop gets its answer and ends.
  struct Join {
    test::ChildProcess& holder;
    std::atomic<bool>& asking;
    std::thread& client;
    ~Join() {
      asking = false;
      if (client.joinable()) {
        holder.stop();
        client.join();
      }
    }
  } join{holder, asking, client};

  plan("exit\n");
  source_->desktop_ok.store(false);
  std::atomic<bool> ticking{true};
  std::atomic<int64_t> longest_gap_ms{0};
  std::atomic<int64_t> last_tick{now_ms()};
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    last_tick = now_ms();
    while (ticking) {
      timer.expires_after(milliseconds(50));
      co_await timer.async_wait(asio::use_awaitable);
      const auto now = now_ms();
      longest_gap_ms = std::max<int64_t>(longest_gap_ms, now - last_tick);
      last_tick = now;
    }
  }, asio::detached);
  const auto started = Steady::now();
  start(real_);
  ASSERT_TRUE(said.next("break rwh to", seconds(20)))
      << "the worker start never reached the held file: " << said.dump();
  const bool spawned = wait_lines("capture worker spawned pid=", 1, seconds(20));
  EXPECT_TRUE(spawned) << "no worker while the backup was held";
  const auto spawned_after = Steady::now() - started;
  std::this_thread::sleep_for(milliseconds(500));
  // A tick or an answer still awaited counts for as long as it has waited so far.
  const int64_t now = now_ms();
  const int64_t gap = std::max<int64_t>(longest_gap_ms.load(), now - last_tick.load());
  const int64_t asked = asked_at.load();
  const int64_t slowest = std::max<int64_t>(slowest_answer_ms.load(), asked ? now - asked : 0);
  ticking = false;
  // The holder never lets go: a loop that waited on the held file would stay held until the
  // test ends, and one that waited on it for the deadline would be held that long. Anything
  // shorter is the machine's load (a sanitizer build at a load of 12 once stalled the loop
  // for 1.9 s with nothing held on it).
  const int64_t held_for = std::chrono::duration_cast<milliseconds>(service::kWorkerLogDeadline).count();
  EXPECT_LT(gap, held_for) << "the run loop was held";
  EXPECT_GT(answers.load(), 0) << "the pairing pipe never answered";
  EXPECT_LT(slowest, held_for) << "the pairing pipe was held";
  if (!spawned) return;
  asking = false;
  client.join();
  EXPECT_LT(spawned_after, service::kWorkerLogDeadline + seconds(8)) << "the worker waited for the holder";
  // The first start waited its deadline; a later one (the stand-in ends, another starts
  // after the back-off) finds the lane still held and says so at once.
  const auto told = lines_with("could not make the capture worker's log file; it logs to standard error");
  ASSERT_GE(told.size(), 1u);
  EXPECT_NE(told[0].find("error=\"could not make the capture worker's log ready within 2 s\""), std::string::npos)
      << told[0];
  stop();
  // Once she lets go, the preparation left behind ends on its own (before the next test's
  // machine is there for it to touch).
  holder.stop();
  EXPECT_TRUE(test::eventually([] { return !test::thread_named("worker-log"); }, seconds(20)))
      << "the preparation left behind never ended";
}

INSTANTIATE_TEST_SUITE_P(
    , CaptureWorkerLog,
    testing::Values(HeldBackup{"TheConsoleUserHoldsHerLog", "alice", "", true, true},
                    HeldBackup{"TheConsoleUserHoldsHerFirstBackup", "alice", ".1", true, true},
                    HeldBackup{"ABackupOfAnOlderBuildHeld2", "bob", ".2", false, true},
                    HeldBackup{"ABackupOfAnOlderBuildHeld3", "bob", ".3", false, true},
                    HeldBackup{"ABackupOfAnOlderBuildHeld4", "bob", ".4", false, true},
                    HeldBackup{"ABackupOfAnOlderBuildHeld5", "bob", ".5", false, true},
                    HeldBackup{"AnOlderBackupIsClosedToUsers2", "bob", ".2", true, false},
                    HeldBackup{"AnOlderBackupIsClosedToUsers5", "bob", ".5", true, false}),
    [](const testing::TestParamInfo<HeldBackup>& info) { return std::string(info.param.name); });

// A worker that ends before it connects does not leave the pump waiting: it is released
// and another is started after the back-off; never two at a time.
TEST_F(WorkerPump, EarlyExit) {
  plan("exit\nstream\n");
  std::atomic<bool> sampling{true};
  std::atomic<size_t> most{0};
  std::thread sampler([&] {
    while (sampling) {
      most = std::max(most.load(), live_workers(root_.string()).size());
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  start(real_);
  ASSERT_TRUE(wait_lines("capture worker connected", 1));
  sampling = false;
  sampler.join();
  // One look more, with the second worker connected: a sampler that a loaded machine never
  // let run while a worker lived saw none.
  most = std::max(most.load(), live_workers(root_.string()).size());
  EXPECT_EQ(most.load(), 1u);
  const auto s = spawns();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], std::to_string(spawned_pid(1)) + " exit");
  EXPECT_EQ(s[1], std::to_string(spawned_pid(2)) + " stream");
  const auto failed = lines_with("accept failed for this worker");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("the capture worker ended before it connected"), std::string::npos) << failed[0];
  EXPECT_NE(lines_with("capture worker gone - restarting its lifecycle")[0].find("backoff=500ms"), std::string::npos);
  EXPECT_EQ(live_workers(root_.string()), std::vector<int>{static_cast<int>(spawned_pid(2))});
}

// Frames captured before the worker became the source are never relayed: the viewer
// already has newer pictures from the helper. The worker is asked again for a keyframe
// with its parameter sets, since the dropped one may have been it.
TEST_F(WorkerPump, FramesCapturedBeforeTheSwitchAreDropped) {
  plan("stale\n");
  start(real_);
  ASSERT_TRUE(wait_lines("worker connected to the control pipe", 1));
  ASSERT_TRUE(wait_lines("published the worker's capture extent for input normalization", 1));
  const uint32_t pid = spawned_pid(1);
  std::vector<json> got;
  const auto resets = [&] {
    got = controls_of(pid);
    return std::count_if(got.begin(), got.end(), [](const json& r) { return r["reset"] == true && r["key"] == true; });
  };
  // The connect's request, then again for the dropped frames.
  EXPECT_TRUE(test::eventually([&] { return resets() >= 3; }));
  size_t queued = 0;
  while (rx_.try_recv().has_item()) ++queued;
  EXPECT_EQ(queued, 0u);
}

// A worker picture no newer than the last one the helper encoded itself would repeat it
// (the switch can come between the helper's check and its send): dropped, and the worker
// asked again for a keyframe with its parameter sets; newer pictures flow.
TEST_F(WorkerPump, PicturesNoNewerThanTheHelpersOwnAreDropped) {
  plan("stream\n");
  media_->last_local_pts.store(std::numeric_limits<uint64_t>::max());
  start(real_);
  ASSERT_TRUE(wait_lines("worker connected to the control pipe", 1));
  const uint32_t pid = spawned_pid(1);
  const auto resets = [&] {
    const auto got = controls_of(pid);
    return std::count_if(got.begin(), got.end(), [](const json& r) { return r["reset"] == true && r["key"] == true; });
  };
  EXPECT_TRUE(test::eventually([&] { return resets() >= 3; }));
  size_t queued = 0;
  while (rx_.try_recv().has_item()) ++queued;
  EXPECT_EQ(queued, 0u);
  media_->last_local_pts.store(0);
  EXPECT_TRUE(test::eventually([&] { return rx_.try_recv().has_item(); }));
}

// The stand-in's frame counter, carried in its payload after the NAL header.
uint32_t standin_counter(const proto::EncodedVideoPacket& p) {
  if (p.data.size() < 9) return UINT32_MAX;
  return uint32_t{p.data[5]} | uint32_t{p.data[6]} << 8 | uint32_t{p.data[7]} << 16 | uint32_t{p.data[8]} << 24;
}

// A picture the media thread did not take within the send wait is discarded. The worker's
// next pictures are predicted from it, so none is relayed until a keyframe comes, and the
// worker is asked for one: otherwise the viewer decodes them against an older picture and
// shows damaged pictures until the next keyframe.
TEST_F(WorkerPump, AfterADiscardedPictureTheNextOneRelayedIsAKeyframe) {
  plan("stream\n");
  start(clock_);
  ASSERT_TRUE(wait_lines("worker connected to the control pipe", 1));
  const uint32_t pid = spawned_pid(1);
  // The first control record (it asks for the stream's opening keyframe) goes out first. The
  // control task may not be waiting for its first pass yet when the line is logged: the
  // clock is moved on until the worker has read the record.
  ASSERT_TRUE(test::eventually([&] {
    clock_.advance(service::kControlPassPeriod);
    return !controls_of(pid).empty();
  }));
  // Nobody takes the frames: the two slots fill, and the next send waits out its time.
  const auto discarded = [&] { return !lines_with("the runtime is not draining packets").empty(); };
  for (int i = 0; i < 50 && !discarded(); ++i) {
    clock_.advance(service::kFrameSendWait + milliseconds(100));
    test::eventually(discarded, milliseconds(200));
  }
  ASSERT_TRUE(discarded());
  // What was queued before it: the stream's opening keyframe and the picture after it.
  std::vector<proto::EncodedVideoPacket> before;
  for (int i = 0; i < 2; ++i) {
    auto got = rx_.try_recv();
    ASSERT_TRUE(got.has_item()) << "slot " << i;
    before.push_back(got.take());
  }
  EXPECT_TRUE(before[0].keyframe) << "picture " << standin_counter(before[0]) << " was relayed first";
  EXPECT_EQ(standin_counter(before[1]), standin_counter(before[0]) + 1);
  // The control passes run on the manual clock: it is moved on while the frames are taken.
  std::vector<proto::EncodedVideoPacket> after;
  const auto key_or_five = [&] {
    clock_.advance(service::kControlPassPeriod);
    for (auto got = rx_.try_recv(); got.has_item(); got = rx_.try_recv()) after.push_back(got.take());
    return after.size() >= 5 || std::any_of(after.begin(), after.end(), [](const auto& p) { return p.keyframe; });
  };
  ASSERT_TRUE(test::eventually(key_or_five, seconds(30)));
  EXPECT_TRUE(after.front().keyframe) << "the first picture relayed after the discarded one, "
                                      << standin_counter(after.front()) << ", is not a keyframe";
  EXPECT_GT(standin_counter(after.front()), standin_counter(before[1]) + 1);
  // The worker was asked for it (its first record asked for the stream's opening one). The
  // stand-in notes a request before it logs it, so its log may come a little later.
  EXPECT_TRUE(test::eventually([&] {
    const auto got = controls_of(pid);
    return std::count_if(got.begin(), got.end(), [](const json& r) { return r["key"] == true; }) >= 2;
  }));
}

// The opening keyframe may be stamped before the switch to the worker (the worker
// captured it while the helper was still accepting it): dropped, and the pictures predicted
// from it would decode damaged. Nothing is relayed until the keyframe the worker is asked
// for, which carries its parameter sets.
TEST_F(WorkerPump, PicturesAfterADroppedOpeningKeyframeWaitForTheNextKeyframe) {
  plan("stale-first\n");
  start(real_);
  ASSERT_TRUE(wait_lines("worker connected to the control pipe", 1));
  std::optional<proto::EncodedVideoPacket> first;
  ASSERT_TRUE(test::eventually([&] {
    auto got = rx_.try_recv();
    if (got.has_item()) first = got.take();
    return first.has_value();
  }));
  EXPECT_TRUE(first->keyframe) << "picture " << standin_counter(*first) << " was relayed first";
  EXPECT_GT(standin_counter(*first), 0u);
  EXPECT_TRUE(first->codec_config.has_value());
}

// This process's peak resident size in KiB since the last reset_peak_rss().
long peak_rss_kib() {
  std::istringstream in(test::read_host_file("/proc/self/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
long rss_kib() {
  std::istringstream in(test::read_host_file("/proc/self/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A worker that stops sending while capture is on (stopped with SIGSTOP) is released after
// a few seconds of silence: the helper captures by itself meanwhile, a line says why, and a
// new worker is started after the usual back-off. A worker whose header announces 2 x 32
// MiB and then sends nothing holds no such memory in the helper and goes the same way. The
// next worker's pictures reach the media thread again.
TEST_F(WorkerPump, ASilentWorkerIsReleasedAndTheHelperCaptures) {
  judge_silence_ = true;
  plan("stream\nforged\nstream\n");
  clock_.advance(std::chrono::steady_clock::now() - clock_.mono_now());
  start(clock_);
  // While pictures are awaited the manual clock moves only as fast as real time: the
  // stand-in streams in real time, and a clock run faster would make a stand-in slowed by a
  // loaded machine look silent.
  const auto take_frames = [&](size_t n) {
    size_t got = 0;
    auto last = std::chrono::steady_clock::now();
    return test::eventually([&] {
      const auto now = std::chrono::steady_clock::now();
      clock_.advance(now - last);
      last = now;
      while (rx_.try_recv().has_item()) ++got;
      return got >= n;
    });
  };
  // Advances the clock in small steps until the n-th release, at most `limit` of it.
  const auto advance_until_released = [&](size_t n, milliseconds limit) {
    milliseconds moved{0};
    while (lines_with("capture worker silent while capture is on").size() < n && moved < limit) {
      clock_.advance(milliseconds(100));
      moved += milliseconds(100);
      std::this_thread::sleep_for(milliseconds(2));
      while (rx_.try_recv().has_item()) {
      }
    }
    return test::eventually([&] { return lines_with("capture worker silent while capture is on").size() >= n; });
  };

  ASSERT_TRUE(wait_lines("capture worker connected", 1));
  ASSERT_TRUE(take_frames(3));
  ASSERT_TRUE(source_->active->load());
  const uint32_t first = spawned_pid(1);
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGSTOP), 0);
  ASSERT_TRUE(advance_until_released(1, seconds(60)));
  const auto silent = lines_with("capture worker silent while capture is on");
  EXPECT_NE(silent[0].find(" WARN "), std::string::npos) << silent[0];
  const std::string seconds_field = silent[0].substr(silent[0].find("silent=") + 7);
  EXPECT_GE(std::stod(seconds_field), 3.0) << silent[0];
  ASSERT_TRUE(wait_lines("capture worker gone - restarting its lifecycle", 1));
  EXPECT_NE(lines_with("worker stream ended")[0].find("no record within 3s while capture was on"), std::string::npos);
  // The helper captures meanwhile, and the stopped worker is ended.
  EXPECT_FALSE(source_->worker_connected.load());
  EXPECT_FALSE(source_->active->load());
  EXPECT_TRUE(test::eventually([&] {
    const auto live = live_workers(root_.string());
    return std::find(live.begin(), live.end(), static_cast<int>(first)) == live.end();
  }));
  EXPECT_NE(lines_with("capture worker gone - restarting its lifecycle")[0].find("backoff=500ms"), std::string::npos);

  // The forged header: the memory it announces is never taken.
  reset_peak_rss();
  const long rss_before = rss_kib();
  clock_.advance(milliseconds(500));
  ASSERT_TRUE(wait_lines("capture worker connected", 2));
  ASSERT_TRUE(take_frames(1));
  ASSERT_TRUE(advance_until_released(2, seconds(60)));
  ASSERT_TRUE(wait_lines("capture worker gone - restarting its lifecycle", 2));
  // Under 40 MiB: what a loaded machine adds to the peak stays below the 64 MiB announced.
  EXPECT_LT(peak_rss_kib() - rss_before, 40 * 1024) << "the helper took the announced 64 MiB";
  EXPECT_NE(lines_with("capture worker gone - restarting its lifecycle")[1].find("backoff=1s"), std::string::npos);

  // Video resumes with the next worker.
  clock_.advance(seconds(1));
  ASSERT_TRUE(wait_lines("capture worker connected", 3));
  EXPECT_TRUE(test::eventually([&] { return source_->active->load(); }));
  EXPECT_TRUE(take_frames(5));
  EXPECT_EQ(lines_with("capture worker silent while capture is on").size(), 2u);
}

// A busy machine delays a worker's records by seconds without stopping it (the stand-in
// computes 4.5 s between pictures, beside busy loops on every core): it runs, so it is not
// released. Stopped with SIGSTOP it no longer runs, and is released once the silence limit
// has passed.
//
// A crowded machine can also leave a worker that wants to run without a processor for
// longer than the limit (on a machine shared by several builds, a worker's only busy thread
// waited on its core for over three seconds, with the busy loops here one to a core): it
// has not run, and the watch rightly takes it for hung. The test's own reading of the
// worker's CPU time tells that apart from a fault: a release after a span in which the
// worker got no processor at all starts the case over with the next worker (at most twice);
// a release of a worker that ran within the limit fails. The line that starts the case over
// says how much time the host of a virtual machine took from the cores meanwhile, and what
// was ready to run on the worker's core two seconds into its wait.
TEST_F(WorkerPump, ABusyMachineReleasesNoWorker) {
  judge_silence_ = true;
  plan("slow 4.5\n");
  test::ChildProcess load = busy_loops(seconds(120));
  clock_.advance(std::chrono::steady_clock::now() - clock_.mono_now());
  start(clock_);
  constexpr size_t kAttempts = 3;
  const char* const released = "capture worker silent while capture is on";
  size_t attempt = 0, got = 0;
  for (;;) {
    ++attempt;
    // The clock follows real time while the worker starts (after the back-off of a release
    // before it) and while its pictures come, 4.5 s apart.
    auto last = std::chrono::steady_clock::now();
    const auto follow_real_time = [&] {
      const auto now = std::chrono::steady_clock::now();
      clock_.advance(now - last);
      last = now;
    };
    ASSERT_TRUE(test::eventually(
        [&] {
          follow_real_time();
          return lines_with("capture worker connected").size() >= attempt;
        },
        seconds(60)));
    const uint32_t pid = spawned_pid(attempt);
    ASSERT_NE(pid, 0u);
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    std::optional<uint64_t> ticks = cpu_ticks(stat);
    auto ran_at = std::chrono::steady_clock::now();
    uint64_t stolen_at_ran = stolen_ticks();
    std::string beside;  // what was ready to run where the worker waited, two seconds into a wait
    std::string threads;  // the worker's threads at the last look while it lived
    got = 0;
    const bool done = test::eventually(
        [&] {
          follow_real_time();
          if (auto now_threads = threads_of(pid); !now_threads.empty()) threads = std::move(now_threads);
          if (const auto now_ticks = cpu_ticks(stat); now_ticks && now_ticks != ticks) {
            ticks = now_ticks;
            ran_at = std::chrono::steady_clock::now();
            stolen_at_ran = stolen_ticks();
            beside.clear();
          } else if (beside.empty() && std::chrono::steady_clock::now() - ran_at > seconds(2)) {
            const int cpu = last_processor(pid);
            beside = "on processor " + std::to_string(cpu) + ":" + runnable_on(cpu, pid);
          }
          while (rx_.try_recv().has_item()) ++got;
          return got >= 3 || lines_with(released).size() >= attempt;
        },
        seconds(60));
    ASSERT_TRUE(done) << "worker " << pid << " sent " << got << " pictures and was not released";
    if (lines_with(released).size() < attempt) break;
    const auto idle = std::chrono::steady_clock::now() - ran_at;
    ASSERT_GE(idle, service::kWorkerSilenceLimit - milliseconds(500))
        << "a slow worker that ran " << std::chrono::duration<double>(idle).count()
        << " s before it was released: " << lines_with(released).back() << "; its threads at the last look:" << threads;
    std::printf(
        "worker %u got no processor for %.1f s and was released (the machine's cores had %.1f s stolen meanwhile; "
        "ready to run %s; its threads at the last look:%s); the case starts over\n",
        pid, std::chrono::duration<double>(idle).count(),
        static_cast<double>(stolen_ticks() - stolen_at_ran) / static_cast<double>(::sysconf(_SC_CLK_TCK)),
        beside.c_str(), threads.c_str());
    ASSERT_LT(attempt, kAttempts) << "the machine left " << kAttempts << " workers without a processor for the limit";
  }
  EXPECT_GE(got, 3u);
  EXPECT_EQ(lines_with("capture worker spawned pid=").size(), attempt);

  // Stopped: released within the limit, counted from the stop; the clock moves one check at
  // a time. The last check before the stop comes with the clock where it stays until the stop, and
  // the worker runs after it: its silence starts at the stop.
  const uint32_t worker = spawned_pid(attempt);
  const auto cpu_time = [&]() -> uint64_t {
    const auto t = winsim::read_process_times_of(worker);
    return t.ok() ? t->kernel + t->user : 0;
  };
  ASSERT_TRUE(advance_one_check());
  const uint64_t ran = cpu_time();
  ASSERT_TRUE(test::eventually([&] { return cpu_time() > ran; }));
  ASSERT_EQ(::kill(static_cast<pid_t>(worker), SIGSTOP), 0);
  milliseconds moved{0};
  while (lines_with(released).size() < attempt && moved < seconds(30)) {
    ASSERT_TRUE(advance_one_check());
    moved += service::kWorkerSilenceCheck;
    while (rx_.try_recv().has_item()) {
    }
  }
  ASSERT_TRUE(test::eventually([&] { return lines_with(released).size() >= attempt; }));
  EXPECT_GE(moved, service::kWorkerSilenceLimit);
  EXPECT_LE(moved, service::kWorkerSilenceLimit + seconds(1));
  const auto silent = lines_with(released);
  EXPECT_NE(silent.back().find("worker_ran=false"), std::string::npos) << silent.back();
  ASSERT_TRUE(wait_lines("worker stream ended", attempt));
  EXPECT_NE(lines_with("worker stream ended").back().find("no record within 3s while capture was on"),
            std::string::npos);
}

// A worker that runs but sends nothing more (the stand-in computes without end after its
// first picture) is not hung, yet stuck: it is released once the running limit has passed.
TEST_F(WorkerPump, AWorkerThatRunsButSendsNothingIsReleasedAfterTheRunningLimit) {
  judge_silence_ = true;
  plan("slow 600\nstream\n");
  clock_.advance(std::chrono::steady_clock::now() - clock_.mono_now());
  start(clock_);
  // Its first picture came (it may be dropped as older than the switch: it is not waited for).
  ASSERT_TRUE(wait_lines("published the worker's capture extent for input normalization", 1));
  // Steps of 100 ms, each given 20 ms of real time in which the stand-in runs.
  milliseconds moved{0};
  while (lines_with("capture worker silent while capture is on").empty() && moved < seconds(45)) {
    clock_.advance(milliseconds(100));
    moved += milliseconds(100);
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(test::eventually([&] { return !lines_with("capture worker silent while capture is on").empty(); }));
  EXPECT_GE(moved, service::kWorkerRunningSilenceLimit);
  const auto silent = lines_with("capture worker silent while capture is on");
  EXPECT_NE(silent[0].find("worker_ran=true"), std::string::npos) << silent[0];
  ASSERT_TRUE(wait_lines("worker stream ended", 1));
  EXPECT_NE(lines_with("worker stream ended")[0].find("no record within 30s while capture was on"), std::string::npos)
      << lines_with("worker stream ended")[0];
}

// A worker still starting (its encoder, its first capture) has sent nothing yet: it gets the
// longer allowance for its first record, and is released when that runs out too.
TEST_F(WorkerPump, AWorkerThatNeverSendsIsReleasedAfterItsStartAllowance) {
  judge_silence_ = true;
  plan("mute\nstream\n");
  clock_.advance(std::chrono::steady_clock::now() - clock_.mono_now());
  start(clock_);
  ASSERT_TRUE(wait_lines("worker connected to the control pipe", 1));
  ASSERT_TRUE(test::eventually([&] { return source_->active->load(); }));
  // Moves the clock `span` on in steps of 100 ms, each given time to be seen.
  const auto advance = [&](milliseconds span) {
    for (milliseconds moved{0}; moved < span; moved += milliseconds(100)) {
      clock_.advance(milliseconds(100));
      std::this_thread::sleep_for(milliseconds(2));
    }
  };
  advance(service::kWorkerSilenceLimit + seconds(2));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(lines_with("capture worker silent while capture is on").empty()) << "released before its allowance";
  // The watch counts at most half a second a check, so that a helper held up is not taken
  // for a silent worker: on a loaded machine it may see the clock move less often than the
  // steps above. The clock goes on moving until it releases the worker, short of the limit
  // for a worker that runs.
  milliseconds moved = service::kWorkerSilenceLimit + seconds(2);
  while (lines_with("capture worker silent while capture is on").empty() &&
         moved < service::kWorkerRunningSilenceLimit - seconds(1)) {
    clock_.advance(milliseconds(100));
    moved += milliseconds(100);
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_GE(moved, service::kWorkerFirstRecordLimit);
  ASSERT_TRUE(test::eventually([&] { return !lines_with("capture worker silent while capture is on").empty(); }));
  ASSERT_TRUE(wait_lines("worker stream ended", 1));
  EXPECT_NE(lines_with("worker stream ended")[0].find("no record within 10s while capture was on"), std::string::npos)
      << lines_with("worker stream ended")[0];
}

// A picture of the stand-in (a start code, a slice header byte and its counter), not one
// the helper encoded itself.
bool standin_picture(const proto::EncodedVideoPacket& p) {
  return p.data.size() == 9 && p.data[0] == 0 && p.data[1] == 0 && p.data[2] == 0 && p.data[3] == 1 &&
         (p.data[4] == 0x65 || p.data[4] == 0x41);
}

// A stopped worker is released and the helper captures by itself meanwhile, with its own
// encoder, whose hardware transform goes silent after its first picture: the encoder waits
// the stall out and builds a new one, and that build is held (its activation waits while
// the test looks). The next worker connects: its pictures reach the run loop's packet
// channel while the helper's encoder is still being rebuilt, not thrown away behind it.
// Once the rebuild is let go, its picture is dropped (the worker is the source) and the
// helper's capture stops.
TEST_F(WorkerPump, AfterAReleaseTheNextWorkersPicturesAreRelayed) {
  judge_silence_ = true;
  plan("stream\n");
  ASSERT_TRUE(winsim::change_output_mode("\\\\.\\DISPLAY1", 160, 120, winsim::kRotationIdentity, 30).ok());
  host_windows::encoder::reset_encoder_process_state_for_tests();
  auto encoders = winsim::video_encoder_settings();
  encoders.hardware = {winsim::HardwareH264Settings{}};
  encoders.hardware[0].stall_after = 1;
  ASSERT_TRUE(winsim::set_video_encoder_settings(encoders).ok());
  ASSERT_TRUE(
      winsim::add_fault_rule({.call = "IMFActivate::ActivateObject", .first = 2, .count = 1, .effect = "hold:120000"})
          .ok());
  const std::string stalled = "[KL-HOST-ENC] hardware encoder stalled; rebuilding it";
  const std::string built = "hardware H.264 MFT initialised";

  clock_.advance(std::chrono::steady_clock::now() - clock_.mono_now());
  start(clock_);
  ASSERT_TRUE(wait_lines("capture worker connected", 1));
  ASSERT_TRUE(test::eventually([&] { return source_->active->load(); }));
  // The helper's media thread, relaying from its first turn: it captures by itself only
  // once the worker is released.
  auto [video_tx, video_rx] = async::Channel<proto::EncodedVideoPacket>::bounded(runtime::kVideoChannelSlots);
  std::optional<async::Receiver<proto::EncodedVideoPacket>> run_loop(std::move(video_rx));
  runtime::WorkerVideoFeed feed;
  feed.frames = std::make_shared<async::Receiver<proto::EncodedVideoPacket>>(std::move(rx_));
  feed.worker_video_active = source_->active;
  runtime::MediaLoopOptions options;
  options.clock = &real_;
  options.outputs = displays::capture_outputs_of(world_);
  std::thread media_thread(
      [in = runtime::MediaLoopInputs{std::move(video_tx), media_, std::move(feed), {}}, options]() mutable {
        runtime::media_loop(std::move(in), std::move(options));
      });
  // However the test ends: the held build is let go, the run loop goes away, the thread ends.
  struct Ending {
    std::optional<async::Receiver<proto::EncodedVideoPacket>>& run_loop;
    std::thread& thread;
    ~Ending() {
      (void)winsim::clear_fault_rules();
      run_loop.reset();
      if (thread.joinable()) thread.join();
    }
  } ending{run_loop, media_thread};

  std::vector<proto::EncodedVideoPacket> got;
  const auto drain = [&] {
    for (auto p = run_loop->try_recv(); p.has_item(); p = run_loop->try_recv()) got.push_back(p.take());
  };
  // Takes the pictures while the clock follows real time (the stand-ins stream in real time)
  // until `done`, at most 30 s.
  const auto take_until = [&](const std::function<bool()>& done) {
    auto last = std::chrono::steady_clock::now();
    return test::eventually(
        [&] {
          const auto now = std::chrono::steady_clock::now();
          clock_.advance(now - last);
          last = now;
          drain();
          return done();
        },
        seconds(30));
  };
  const auto standins_from = [&](size_t from) {
    return static_cast<size_t>(std::count_if(got.begin() + static_cast<std::ptrdiff_t>(std::min(from, got.size())),
                                             got.end(), standin_picture));
  };
  ASSERT_TRUE(take_until([&] { return standins_from(0) >= 3; })) << "the first worker's pictures were not relayed";

  // Stopped, it is released one check at a time; the helper then captures by itself, and its
  // encoder stalls on its second picture and is being rebuilt.
  ASSERT_EQ(::kill(static_cast<pid_t>(spawned_pid(1)), SIGSTOP), 0);
  milliseconds moved{0};
  while (lines_with("capture worker silent while capture is on").empty() && moved < seconds(30)) {
    ASSERT_TRUE(advance_one_check());
    moved += service::kWorkerSilenceCheck;
    drain();
  }
  ASSERT_TRUE(wait_lines("capture worker gone - restarting its lifecycle", 1));
  EXPECT_NE(lines_with("capture worker silent while capture is on")[0].find("worker_ran=false"), std::string::npos);
  ASSERT_TRUE(test::eventually([&] {
    drain();
    return !lines_with(stalled).empty();
  }, seconds(60))) << "the helper's own encoder did not stall";
  const size_t after_release = got.size();
  EXPECT_LT(standins_from(0), after_release) << "the helper sent no picture of its own meanwhile";

  // The back-off, then the next worker: its pictures reach the run loop while the rebuild
  // is still held.
  clock_.advance(service::kFirstWorkerBackoff);
  ASSERT_TRUE(wait_lines("capture worker connected", 2));
  const bool relayed = take_until([&] { return standins_from(after_release) >= 3; });
  EXPECT_EQ(lines_with(built).size(), 1u) << "the rebuild was not held";
  EXPECT_TRUE(lines_with("encoder fell back").empty());
  const auto discarded = lines_with("the runtime is not draining packets");
  ASSERT_TRUE(relayed) << "the next worker's pictures waited behind the helper's encoder; the pump: "
                       << (discarded.empty() ? std::string("no discard") : discarded.back());
  const auto first = static_cast<size_t>(
      std::find_if(got.begin() + static_cast<std::ptrdiff_t>(after_release), got.end(), standin_picture) - got.begin());
  EXPECT_TRUE(got[first].keyframe && got[first].codec_config) << "the next worker's stream does not open with a keyframe";

  // The rebuild is let go: its picture is dropped, the helper's capture stops, and only the
  // worker's pictures follow.
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  ASSERT_TRUE(wait_lines(built, 2));
  const size_t after_build = got.size();
  ASSERT_TRUE(take_until([&] { return standins_from(after_build) >= 5 && !test::thread_named("kelvara-capture"); }));
  for (size_t i = first; i < got.size(); ++i)
    EXPECT_TRUE(standin_picture(got[i])) << "a picture of the helper's own followed the worker's, picture " << i;
}

std::string hex_of(const proto::BlobDigest& d) { return test::to_hex(std::vector<uint8_t>(d.begin(), d.end())); }

// The real capture worker (this build's executable) as the pump starts it, with its file
// service on the helper's file pipe of this test. This process is the helper.
class FilePull : public WorkerPump {
 protected:
  void SetUp() override {
    WorkerPump::SetUp();
    if (HasFatalFailure()) return;
    const auto image = host(kImage);
    std::filesystem::remove(image);
    std::filesystem::create_symlink(KV_HOST_SERVICE_BIN, image);
    // Small pictures: the worker's capture and encode stay cheap.
    ASSERT_TRUE(winsim::change_output_mode("\\\\.\\DISPLAY1", 160, 120, winsim::kRotationIdentity, 30).ok());
    // The machine's table knows this process as the helper (LocalSystem in the console
    // session), which the worker checks before it uses a pipe.
    winsim::ProcessRow row;
    row.pid = static_cast<uint32_t>(::getpid());
    row.image = "C:\\Program Files\\Kelvara\\kelvara-host-service.exe";
    row.name = "kelvara-host-service.exe";
    row.user = "SYSTEM";
    row.session = 1;
    row.start_time = winsim::linux_process_start_time(row.pid).value_or(0);
    ASSERT_TRUE(winsim::write_process_row(row).ok());
    std::filesystem::create_directories(host("C:\\Users\\alice\\Documents"));
    on_worker_ = [board = spawned_](uint32_t pid) { board->publish(pid); };
    judge_silence_ = true;  // the real worker on the real clock, with the product's limits
  }
  void TearDown() override {
    draining_ = false;
    if (drain_.joinable()) drain_.join();
    stop();
    std::error_code ec;
    std::filesystem::remove(winsim::process_row_file(static_cast<uint32_t>(::getpid())), ec);
    WorkerPump::TearDown();
  }
  // Takes the pictures off as the media thread does.
  void drain_frames() {
    drain_ = std::thread([this] {
      while (draining_) {
        while (rx_.try_recv().has_item()) ++drained_;
        std::this_thread::sleep_for(milliseconds(5));
      }
    });
  }
  std::shared_ptr<service::SpawnedWorkerBoard> spawned_ = std::make_shared<service::SpawnedWorkerBoard>();
  std::thread drain_;
  std::atomic<bool> draining_{true};
  std::atomic<uint64_t> drained_{0};
};

// Large pulls while the machine is kept busy by other work, so busy that the worker's
// records are held up for seconds: beside busy loops on every core, a busy loop of a higher
// real-time priority takes the core that the worker's capture thread (the one that writes
// every record) is pinned to, for longer than the silence limit. The worker still runs: its
// file service goes on serving the pulls. So it is never released, and every pull's digest
// matches the file. The file is pulled again as long as the records are held up. (Busy
// loops alone, even pinned beside a worker lowered to nice 19 or to the idle class, delay its
// records by under a second: the worker leads a session of its own, and the scheduler shares
// a core between sessions before it weighs their threads.)
TEST_F(FilePull, ALargePullUnderLoadKeepsTheWorker) {
  constexpr uint64_t kSize = uint64_t{64} << 20;
  constexpr auto kHold = service::kWorkerSilenceLimit + seconds(2);
  const auto file = host("C:\\Users\\alice\\Documents\\large.bin");
  ASSERT_EQ(test::run_command("head -c " + std::to_string(kSize) + " /dev/urandom > '" + file.string() + "'").status, 0);
  const std::string expected = test::run_command("sha256sum '" + file.string() + "'").out.substr(0, 64);

  auto client = service::spawn_file_pipe_thread(1, [](bool a) { return a; }, {&real_, service::kFileRequestWait, spawned_});
  auto provider = service::build_file_pipe_file_provider(client);
  start(real_);
  drain_frames();
  ASSERT_TRUE(wait_lines("worker connected to the control pipe", 1, seconds(60)));
  ASSERT_TRUE(test::eventually([&] { return client.is_file_pipe_usable(); }, seconds(60)));
  ASSERT_TRUE(test::eventually([&] { return drained_.load() > 0; }, seconds(60))) << "no picture from the worker";
  const auto worker = static_cast<pid_t>(spawned_pid(1));

  test::ChildProcess load = busy_loops(seconds(240));
  std::optional<ThreadHold> hold;
  int pulls = 0;
  const auto began = std::chrono::steady_clock::now();
  do {
    auto handle = provider->start_outbound_transfer("home", "Documents/large.bin");
    ASSERT_TRUE(handle.ok()) << "pull " << pulls + 1 << " refused: " << static_cast<int>(handle.error());
    ASSERT_EQ((*handle)->size(), kSize);
    if (!hold) {
      hold.emplace(worker, worker, kHold);  // its main thread runs the capture loop
      ASSERT_EQ(hold->error(), "");
    }
    // The helper's hash of the pull, read piece by piece from the worker.
    const auto digest = files::hash_file_contents(**handle, kSize, nullptr);
    ASSERT_TRUE(digest.ok()) << "pull " << pulls + 1 << " failed: " << static_cast<int>(digest.error());
    EXPECT_EQ(hex_of(*digest), expected);
    ++pulls;
  } while (!hold->over());
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  load.stop();
  // The load held the records up as meant: the capture thread got no time for longer than
  // the silence limit, while the worker ran.
  EXPECT_GE(hold->held_for(), std::chrono::duration<double>(kHold));
  EXPECT_LE(hold->thread_ticks().value_or(UINT64_MAX), 1u) << "the capture thread ran while held";
  EXPECT_GE(hold->process_ticks().value_or(0), 3u) << "the worker did not run while its capture thread was held";
  EXPECT_TRUE(lines_with("capture worker silent while capture is on").empty());
  EXPECT_EQ(lines_with("capture worker spawned pid=").size(), 1u);
  std::printf("pulled %d x %llu MiB in %.1f s; capture thread held %.1f s (its CPU %llu ticks, the worker's %llu)\n",
              pulls, static_cast<unsigned long long>(kSize >> 20), took, hold->held_for().count(),
              static_cast<unsigned long long>(hold->thread_ticks().value_or(0)),
              static_cast<unsigned long long>(hold->process_ticks().value_or(0)));
}

// A worker stopped in the middle of a pull is released: the pull fails (the helper's file
// service gives the viewer its failure), the stopped worker is ended, and the next worker
// serves pulls again, with nothing of the failed one left held.
TEST_F(FilePull, AWorkerStoppedMidPullFailsItAndTheNextWorkerServes) {
  const auto large = host("C:\\Users\\alice\\Documents\\large.bin");
  const auto small = host("C:\\Users\\alice\\Documents\\small.bin");
  ASSERT_EQ(test::run_command("head -c 8388608 /dev/urandom > '" + large.string() + "'").status, 0);
  ASSERT_EQ(test::run_command("head -c 100000 /dev/urandom > '" + small.string() + "'").status, 0);
  const std::string expected = test::run_command("sha256sum '" + small.string() + "'").out.substr(0, 64);

  auto client = service::spawn_file_pipe_thread(1, [](bool a) { return a; }, {&real_, service::kFileRequestWait, spawned_});
  auto provider = service::build_file_pipe_file_provider(client);
  start(real_);
  drain_frames();
  ASSERT_TRUE(wait_lines("worker connected to the control pipe", 1, seconds(60)));
  ASSERT_TRUE(test::eventually([&] { return client.is_file_pipe_usable(); }, seconds(60)));
  const uint32_t first = spawned_pid(1);

  {
    auto handle = provider->start_outbound_transfer("home", "Documents/large.bin");
    ASSERT_TRUE(handle.ok()) << static_cast<int>(handle.error());
    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGSTOP), 0);
    const auto digest = files::hash_file_contents(**handle, (*handle)->size(), nullptr);
    EXPECT_FALSE(digest.ok()) << "a pull from a stopped worker succeeded";
  }
  ASSERT_TRUE(wait_lines("capture worker silent while capture is on", 1, seconds(30)));
  EXPECT_NE(lines_with("capture worker silent while capture is on")[0].find("worker_ran=false"), std::string::npos);
  EXPECT_TRUE(test::eventually([&] {
    const auto live = live_workers(root_.string());
    return std::find(live.begin(), live.end(), static_cast<int>(first)) == live.end();
  }));

  ASSERT_TRUE(wait_lines("worker connected to the control pipe", 2, seconds(60)));
  ASSERT_TRUE(test::eventually([&] { return client.is_file_pipe_usable(); }, seconds(60)));
  auto again = provider->start_outbound_transfer("home", "Documents/small.bin");
  ASSERT_TRUE(again.ok()) << "the next worker refused the pull: " << static_cast<int>(again.error());
  const auto digest = files::hash_file_contents(**again, (*again)->size(), nullptr);
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(hex_of(*digest), expected);
}

// A pipe server of another account holding `name` from a process of its own, once a
// client reaches it.
test::ChildProcess squat_pipe(const std::string& user, const std::string& name) {
  test::ChildProcess child("exec env WINSIM_PROCESS_USER=" + user + " WINSIM_PROCESS_SESSION=1 '" +
                           KV_PIPE_SERVER_LAUNCH_BIN + "' '" + name + "' 255 'D:(A;;GA;;;WD)' /bin/sleep 120");
  const bool up = test::eventually([&] {
    auto probe = win::open_pipe_client(name, win::GENERIC_READ, 0);
    return probe.ok() && win::pipe_server_process_id(probe->native()).value_or(0) == static_cast<uint32_t>(child.pid());
  });
  if (!up) ADD_FAILURE() << "the squatter did not come up: " << child.stderr_text();
  return child;
}

// Stops such a server and waits until its pipe is gone.
void end_squat(test::ChildProcess& child, const std::string& name) {
  child.stop();
  const bool gone = test::eventually([&] {
    auto probe = win::open_pipe_client(name, win::GENERIC_READ, 0);
    return !probe.ok() && probe.error().os_code() == win::ERROR_FILE_NOT_FOUND;
  });
  if (!gone) ADD_FAILURE() << "the pipe outlived its server";
}

// Another user's processes that take the session pipes' names first keep the worker away
// (the helper retries with its back-off): the process holding a name is named in one ERROR
// line for as long as it holds it, and again when another process holds a name; once the
// names are free the worker is started and connects.
TEST_F(WorkerPump, ASquattedSessionPipeNamesItsHolder) {
  plan("stream\n");
  const std::string frame_name = service::frame_pipe_name(1);
  const std::string control_name = service::control_pipe_name(1);
  test::ChildProcess first = squat_pipe("bob", frame_name);
  start(clock_);
  const std::string held = "a session pipe's name is held by another process; video from the capture worker waits";
  ASSERT_TRUE(wait_lines("could not create the frame pipes - retrying", 1));
  auto errors = lines_with(held);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(" ERROR "), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("holder=process " + std::to_string(first.pid())), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("kelvara-host-frames-s1"), std::string::npos) << errors[0];
  // Its retries log no other ERROR.
  clock_.advance(milliseconds(500));
  ASSERT_TRUE(wait_lines("could not create the frame pipes - retrying", 2));
  clock_.advance(seconds(1));
  ASSERT_TRUE(wait_lines("could not create the frame pipes - retrying", 3));
  EXPECT_EQ(lines_with(held).size(), 1u);

  // Another process takes the control pipe's name as the first lets go: a new cause.
  test::ChildProcess second = squat_pipe("carol", control_name);
  end_squat(first, frame_name);
  clock_.advance(seconds(2));
  ASSERT_TRUE(wait_lines("could not create the frame pipes - retrying", 4));
  errors = lines_with(held);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[1].find("holder=process " + std::to_string(second.pid())), std::string::npos) << errors[1];
  EXPECT_NE(errors[1].find("kelvara-host-control-s1"), std::string::npos) << errors[1];
  EXPECT_TRUE(lines_with("capture worker spawned").empty());

  end_squat(second, control_name);
  clock_.advance(seconds(4));
  ASSERT_TRUE(wait_lines("capture worker connected", 1));
  EXPECT_EQ(lines_with(held).size(), 2u);
}

// What the control pipe task sends, as the worker reads it: the first record; frame-rate
// changes; a pick too long for the record left out (once per generation); a lock and an
// unlock turning capture off and on, with the keyframe requests left to the helper's own
// encoder meanwhile and both raised for the switch back. Frames go to the media thread
// only while the worker is the source; the helper's origin follows the captured output.
//
// Besides these the pump asks for a keyframe on its own after it discarded a picture: one
// captured before a switch to the worker but read after it (the stand-in streams on while
// capture is off, and a loaded machine delays the read), or one the media thread did not
// take within the send wait. Such a record carries nothing else; the test reads the
// records it causes by what they say, not by where a loaded machine puts them.
class WorkerControlTask : public WorkerPump {
 protected:
  // Whether a record only asks for a keyframe.
  static bool keyframe_request_only(const json& r) {
    return r["key"] == true && r["capture"].is_null() && r["pick"].is_null() && r["hide"].is_null() &&
           r["codec"].is_null() && r["fps"] == 0 && r["bitrate"] == 0 && r["gop"] == 0;
  }
  // The records the worker has read so far, without the keyframe requests alone.
  std::vector<json> settings_of(uint32_t pid) {
    std::vector<json> out;
    for (auto& r : controls_of(pid))
      if (!keyframe_request_only(r)) out.push_back(std::move(r));
    return out;
  }
  // The same, once there are at least `n`; the frames relayed meanwhile are taken.
  std::vector<json> records(uint32_t pid, size_t n) {
    std::vector<json> got;
    test::eventually(
        [&] {
          take_frames();
          return (got = settings_of(pid)).size() >= n;
        },
        seconds(30));
    return got;
  }
  // Switches the source on the helper's async thread, as the desktop follower does: the
  // control task never sees the flag turned before the keyframe requests are raised.
  void switch_source() {
    std::promise<void> done;
    asio::post(io_, [&] {
      service::switch_video_source(*source_, media_.get());
      done.set_value();
    });
    done.get_future().wait();
  }
  // The media thread's part: the test takes the relayed frames whenever it waits, so the
  // pump never waits on a full queue long enough to discard one.
  void take_frames() {
    while (rx_.try_recv().has_item()) ++taken_;
  }
  void pause(milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      take_frames();
      std::this_thread::sleep_for(milliseconds(2));
    }
    take_frames();
  }
  // The frames relayed since the last call.
  size_t queued_frames() {
    take_frames();
    return std::exchange(taken_, 0);
  }
  // After a switch to the worker: once a picture of it is relayed, every picture left from
  // before the switch has been read, and once the control task has taken the keyframe
  // requests (a pass of the helper's thread ends after it), no request of the pump's own is
  // left to go out with the next record the test causes.
  bool settled() {
    if (!test::eventually([&] { return queued_frames() > 0; }, seconds(30))) return false;
    if (!test::eventually([&] {
          take_frames();
          return !media_->force_keyframe().load() && !media_->resync_keyframe().load();
        }, seconds(30)))
      return false;
    std::promise<void> pass_over;
    asio::post(io_, [&] { pass_over.set_value(); });
    pass_over.get_future().wait();
    return true;
  }
  size_t taken_ = 0;
};

TEST_F(WorkerControlTask, Records) {
  // A second output: the worker reports capturing it.
  winsim::DisplayOutput second;
  second.device_name = "\\\\.\\DISPLAY2";
  second.left = 1920;
  second.top = 0;
  second.width = 320;
  second.height = 200;
  second.refresh_hz = 30;
  ASSERT_TRUE(winsim::add_display_output(second).ok());
  plan("stream \\\\.\\DISPLAY2\n");
  media_->fps.store(30);
  media_->bitrate.store(2'000'000);
  media_->gop_frames.store(60);
  media_->codec.store(1);
  start(real_);
  ASSERT_TRUE(wait_lines("worker connected to the control pipe", 1));
  const uint32_t pid = spawned_pid(1);
  // The connect switched the source to the worker and raised both requests for it.
  EXPECT_TRUE(source_->active->load());

  auto r = records(pid, 1);
  ASSERT_GE(r.size(), 1u);
  EXPECT_EQ(controls_of(pid)[0], r[0]);  // the first record is this one
  EXPECT_EQ(r[0], json::parse(R"({"reset":true,"key":true,"capture":true,"pick":"@auto","hide":false,"codec":1,)"
                              R"("fps":30,"bitrate":2000000,"gop":60,"gen":1})"));
  // The requests went to the worker (and so does any the pump raises again): none is left
  // for the helper's own encoder.
  ASSERT_TRUE(settled());

  // 30, 60, 30: three records with exactly that; 0 is never sent.
  media_->fps.store(60);
  r = records(pid, 2);
  media_->fps.store(0);
  pause(milliseconds(150));
  media_->fps.store(30);
  r = records(pid, 3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1], json::parse(R"({"reset":false,"key":false,"capture":null,"pick":null,"hide":null,"codec":null,)"
                              R"("fps":60,"bitrate":0,"gop":0,"gen":1})"));
  EXPECT_EQ(r[2]["fps"], 30);

  // A 65-byte pick: the record goes out without it; the error once for its generation.
  {
    std::lock_guard lock(pick_mu_);
    pick_text_ = std::string(65, 'D');
  }
  pick_generation_.store(2);
  media_->fps.store(45);
  r = records(pid, 4);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[3]["pick"], nullptr);
  EXPECT_EQ(r[3]["fps"], 45);
  EXPECT_EQ(r[3]["gen"], 2);
  pause(milliseconds(200));
  EXPECT_EQ(lines_with("display pick does not fit the control record").size(), 1u);
  EXPECT_EQ(settings_of(pid).size(), 4u);  // nothing more to say

  // Frames reached the media thread while the worker was the source, and the helper
  // follows the output it captures.
  EXPECT_GT(queued_frames(), 0u);
  EXPECT_EQ(world_->current_capture_target().device_name, std::optional<std::string>("\\\\.\\DISPLAY2"));
  EXPECT_EQ(world_->selected_output_origin(), (displays::Origin{1920, 0}));

  // The lock: capture off; the requests stay for the helper's own encoder.
  source_->desktop_ok.store(false);
  switch_source();
  r = records(pid, 5);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[4]["capture"], false);
  EXPECT_EQ(r[4]["key"], false);
  EXPECT_EQ(r[4]["reset"], false);
  const size_t sent_by_the_lock = controls_of(pid).size();
  EXPECT_EQ(controls_of(pid).back(), r[4]);
  (void)queued_frames();  // what was queued before the switch
  pause(milliseconds(300));
  EXPECT_TRUE(media_->force_keyframe().load());
  EXPECT_TRUE(media_->resync_keyframe().load());
  EXPECT_EQ(queued_frames(), 0u);  // the worker's frames meanwhile were dropped
  EXPECT_EQ(controls_of(pid).size(), sent_by_the_lock);  // not even a keyframe request

  // The unlock: capture on, with a keyframe and the parameter sets.
  media_->force_keyframe().store(false);
  media_->resync_keyframe().store(false);
  source_->desktop_ok.store(true);
  switch_source();
  r = records(pid, 6);
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[5]["capture"], true);
  EXPECT_EQ(r[5]["key"], true);
  EXPECT_EQ(r[5]["reset"], true);
  EXPECT_EQ(controls_of(pid)[sent_by_the_lock], r[5]);  // the first record after the lock's
  ASSERT_TRUE(settled());

  // A session ends and the next begins: capture off, then on again; the new stream starts
  // with a keyframe and its parameter sets even before the session asks for one.
  media_->running.store(false);
  r = records(pid, 7);
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[6]["capture"], false);
  media_->force_keyframe().store(false);
  media_->resync_keyframe().store(false);
  media_->running.store(true);
  r = records(pid, 8);
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[7]["capture"], true);
  EXPECT_EQ(r[7]["key"], true);
  EXPECT_EQ(r[7]["reset"], true);
}

}  // namespace frame_pump_test
}  // namespace kv
