#include "host-service/frame_pipe/frame_pump.hpp"

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <optional>

#include "core/async/deadline_calls.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "host-service/frame_pipe/control_task.hpp"
#include "host-service/frame_pipe/session_pipes.hpp"
#include "host-service/frame_pipe/video_source.hpp"
#include "host-service/frame_pipe/worker_stream.hpp"
#include "host-service/input_desktop.hpp"
#include "platform/base/log.hpp"
#include "platform/win/process.hpp"
#include "platform/win/processthreads.hpp"

namespace kv::service {

namespace {

namespace asio = boost::asio;
using stream_socket = asio::local::stream_protocol::socket;
using namespace std::chrono_literals;

constexpr auto kWorkerExitPoll = 50ms;

// Waits until the worker's process has ended, then closes the frame pipe's acceptor so
// that a pending accept ends. Polls the exit code on real time: it waits for the OS, not
// for a rule of the clock.
asio::awaitable<void> watch_worker_exit(win::HANDLE process, std::shared_ptr<PipeServerEnd> frame,
                                        std::shared_ptr<bool> exited) {
  static SystemClock real_time;
  for (;;) {
    win::DWORD code = 0;
    if (!win::GetExitCodeProcess(process, &code) || code != win::STILL_ACTIVE) break;
    co_await async::sleep_for(kWorkerExitPoll, real_time);
  }
  *exited = true;
  boost::system::error_code ignored;
  frame->acceptor.close(ignored);
}

class Connection {
 public:
  Connection(FramePumpParts& parts, Clock& clock) : p_(parts), clock_(clock) {}

  // One worker, from its accept to the end of its stream.
  asio::awaitable<void> run(SessionPipes pipes, const SpawnedProcess& child) {
    const auto ex = co_await asio::this_coro::executor;
    auto frame_end = std::make_shared<PipeServerEnd>(std::move(pipes.frame));
    auto control_end = std::make_shared<PipeServerEnd>(std::move(pipes.control));

    // 1. The worker's connect, or its end before it connected.
    auto exited = std::make_shared<bool>(false);
    async::Task watch = async::spawn(ex, "capture-worker-exit-watch", watch_worker_exit(child.process(), frame_end, exited));
    std::optional<Result<stream_socket>> accepted;
    try {
      accepted.emplace(co_await accept_worker_client(*frame_end, pipes.frame_name, child.pid()));
    } catch (const boost::system::system_error&) {
      if (!*exited) throw;  // the pump itself was stopped
      accepted.emplace(Error("the capture worker ended before it connected"));
    }
    watch.abort();
    if (!*accepted) {
      KV_WARN(kFramePipeTarget, "accept failed for this worker", log::field("error", accepted->error()));
      co_return;
    }
    stream_socket stream = std::move(**accepted);

    // 2-4.
    KV_INFO(kFramePipeTarget, "capture worker connected");
    p_.source->worker_connected.store(true);
    switch_video_source(*p_.source, p_.media.get());
    async::Task control = async::spawn(
        ex, "control-pipe",
        serve_control_pipe(ControlTaskParts{control_end, pipes.control_name, child.pid(), p_.media, p_.source->active,
                                            p_.pick, &clock_}));
    WorkerFrameStream frames(p_, clock_);
    co_await frames.pump(stream, child.process(), [&control] { control.abort(); });
    // The control task holds the control pipe's server end until it has ended: wait for it,
    // so that the next worker's pipes are never refused their name by this one's leftover.
    control.abort();
    co_await control.join();
  }

 private:
  FramePumpParts& p_;
  Clock& clock_;
};

}  // namespace

std::chrono::milliseconds next_worker_backoff(std::chrono::milliseconds backoff) {
  return std::min(backoff * 2, kLastWorkerBackoff);
}

std::string backoff_text(std::chrono::milliseconds backoff) {
  if (backoff.count() % 1000 == 0) return std::to_string(backoff.count() / 1000) + "s";
  return std::to_string(backoff.count()) + "ms";
}

namespace {

// The capture worker's log is made on a lane of one thread: a preparation left behind
// (a backup someone holds, so that its rename waits for her) keeps that thread, and every
// later worker starts at once with its log on standard error until it returns.
async::DeadlineLane& worker_log_lane() {
  static auto* const lane = new async::DeadlineLane({"worker-log", 1, false});
  return *lane;
}

// Makes the worker's log ready off the run loop, waiting for it at most kWorkerLogDeadline
// on `clock` without holding the loop.
asio::awaitable<void> ready_worker_log(const FramePumpParts& p, Clock& clock) {
  if (!p.prepare_log) co_return;
  auto got = co_await worker_log_lane().co_call<Status>([prepare = p.prepare_log, session = p.session] {
    return prepare(session);
  }, kWorkerLogDeadline, "make the capture worker's log ready", clock);
  std::optional<Error> failed;
  if (!got) failed = std::move(got.error().error);
  else if (!got->ok()) failed = std::move(*got).error();
  if (failed)
    KV_WARN(kSpawnTarget, "could not make the capture worker's log file; it logs to standard error",
            log::field("error", *failed));
}

}  // namespace

asio::awaitable<void> run_frame_pump(FramePumpParts p) {
  Clock& clock = p.clock ? *p.clock : process_clock();
  const auto ex = co_await asio::this_coro::executor;
  auto backoff = kFirstWorkerBackoff;
  bool no_user_logged = false;
  SessionPipeSquatLog squats("video from the capture worker");
  for (;;) {
    // 1. A user to run the worker as.
    if (!query_session_user_name(p.session)) {
      if (!no_user_logged) {
        KV_INFO(kLifecycleTarget, "no console user - waiting to spawn a capture worker (SYSTEM captures meanwhile)");
        no_user_logged = true;
      }
      co_await async::sleep_for(kNoUserPoll, clock);
      continue;
    }
    no_user_logged = false;
    // 2-3. Fresh pipes, then the worker.
    auto pipes = create_session_pipes(ex, p.session);
    // Each back-off runs from the moment its line is logged.
    if (!pipes) {
      const auto wake = clock.mono_now() + backoff;
      squats.failed(pipes.error(), {frame_pipe_name(p.session), control_pipe_name(p.session)});
      KV_WARN(kLifecycleTarget, "could not create the frame pipes - retrying", log::field("error", pipes.error()),
              log::display("backoff", backoff_text(backoff)));
      co_await async::sleep_until(wake, clock);
      backoff = next_worker_backoff(backoff);
      continue;
    }
    squats.created();
    co_await ready_worker_log(p, clock);
    auto child = p.spawn(p.session);
    if (!child) {
      const auto wake = clock.mono_now() + backoff;
      KV_WARN(kLifecycleTarget, "capture worker spawn failed - retrying", log::field("error", child.error()),
              log::display("backoff", backoff_text(backoff)));
      pipes = Error("closed");
      co_await async::sleep_until(wake, clock);
      backoff = next_worker_backoff(backoff);
      continue;
    }
    // 4-5.
    KV_INFO(kLifecycleTarget, "capture worker spawned", log::field("pid", child->pid()));
    if (p.on_worker) p.on_worker(child->pid());
    const auto spawned_at = clock.mono_now();
    {
      // The worker is forgotten however its connection ends (the pump may be stopped
      // inside it).
      struct Forget {
        const std::function<void(uint32_t)>& on_worker;
        ~Forget() {
          if (on_worker) on_worker(0);
        }
      } forget{p.on_worker};
      Connection connection(p, clock);
      co_await connection.run(std::move(*pipes), *child);
    }
    // 6-9.
    p.source->worker_connected.store(false);
    switch_video_source(*p.source, p.media.get());
    child = Error("released");  // closing its job ends a worker that still runs
    const auto gone_at = clock.mono_now();
    if (gone_at - spawned_at >= kWorkerLivedLongEnough) backoff = kFirstWorkerBackoff;
    KV_INFO(kLifecycleTarget, "capture worker gone - restarting its lifecycle", log::display("backoff", backoff_text(backoff)));
    co_await async::sleep_until(gone_at + backoff, clock);
    backoff = next_worker_backoff(backoff);
  }
}

}  // namespace kv::service
