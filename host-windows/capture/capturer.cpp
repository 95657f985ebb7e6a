/*
 * Starts and stops the capture thread and gives its consumer the newest frame. start_capturer
 * makes a fresh mailbox, stop flag and counters, moves the producer end into a ThreadClosure
 * together with the shared state, and keeps the consumer end in the Capturer. The thread resolves
 * a backend, runs the capture loop and leaves any error text in the shared reason cell.
 * stop_capturer sets the flag, joins the thread and only then closes the mailbox, after which the
 * capturer can be started again.
 */
#include "host-windows/capture/capturer.hpp"

#include <algorithm>

#include "host-windows/capture/present_probe.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/base/thread.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/processthreads.hpp"
#include "proto/clock_sync.hpp"

namespace kv::capture {

namespace {

// What the capture thread owns.
struct ThreadClosure {
  MailboxProducer producer;
  std::shared_ptr<std::atomic<bool>> stop;
  CaptureCells cells;
  std::shared_ptr<FailureReasonCell> failure_reason;
  ReattachHook hook;
  std::shared_ptr<CaptureOutputs> outputs;
  std::shared_ptr<CaptureLoopStats> stats;
};

void run_capture_thread(ThreadClosure& c) {
  (void)win::SetThreadPriority(win::GetCurrentThread(), win::THREAD_PRIORITY_ABOVE_NORMAL);
  if (c.hook) c.hook();
  Status result = ok();
  // outputs is dereferenced unchecked, so a Capturer must have been given one before it is
  // started.
  auto backend = resolve_capture_backend(*c.outputs);
  if (backend) {
    auto probe = start_present_observer(proto::media_trace_enabled(), *c.outputs);
    result = capture_loop(**backend, c.producer, *c.stop, c.cells, c.hook, *c.outputs, *c.stats);
    // The explicit resets fix the order of teardown: the observer first, then the backend, both
    // before any failure text is stored.
    probe.reset();
    backend->reset();
  } else {
    result = std::move(backend).error();
  }
  if (!result) {
    const std::string text = result.error().one_line();
    KV_ERROR(kCaptureModule, "capture loop ended: " + text);
    // The text is stored before the closure releases the producer, so a consumer woken by that
    // release already finds the reason.
    std::lock_guard lock(c.failure_reason->mu);
    c.failure_reason->text = text;
  }
}

}  // namespace

Capturer& Capturer::operator=(Capturer&& other) noexcept {
  if (this != &other) {
    // Overwriting a joinable std::thread calls std::terminate, so a running capture is stopped and
    // joined before its fields are replaced.
    if (thread) stop_capturer(*this);
    outputs = std::move(other.outputs);
    failure_reason = std::move(other.failure_reason);
    cells = std::move(other.cells);
    mailbox = std::move(other.mailbox);
    stop_requested = std::move(other.stop_requested);
    thread = std::move(other.thread);
    reattach_hook = std::move(other.reattach_hook);
    stats = std::move(other.stats);
  }
  return *this;
}

Capturer::~Capturer() {
  if (thread || mailbox) stop_capturer(*this);
}

Capturer new_capturer(std::shared_ptr<CaptureOutputs> outputs) {
  Capturer c;
  c.outputs = std::move(outputs);
  return c;
}

void capturer_attach_shared_cells(Capturer& capturer, ScaleTargetCell scale_target_height, ExtentCell source_extent) {
  capturer.cells.scale_target_height = std::move(scale_target_height);
  capturer.cells.source_extent = std::move(source_extent);
}

void capturer_set_reattach_hook(Capturer& capturer, ReattachHook hook) { capturer.reattach_hook = std::move(hook); }

void set_capture_fps_ceiling(Capturer& capturer, uint32_t fps) {
  if (fps == 0) return;
  const uint32_t value = std::min(fps, kPacerMaxFps);
  // exchange returns the previous ceiling, so the message appears only on a real change. Two
  // requests above kPacerMaxFps in a row store the same value and log at most once.
  const uint32_t old = capturer.cells.fps_ceiling->exchange(value);
  if (old != value)
    KV_INFO(kCaptureTarget,
            "capture frame-rate ceiling updated fps=" + std::to_string(old) + " -> " + std::to_string(value));
}

Status start_capturer(Capturer& capturer) {
  // The mailbox marks a started capturer, not the state of the thread. It stays after the loop has
  // ended by itself, so a restart after a failure needs stop_capturer first.
  if (capturer.mailbox) return ok();
  auto [producer, consumer] = new_frame_mailbox();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    // Must come before the spawn: the new thread writes to the same cell, and a later reset could
    // erase its reason.
    std::lock_guard lock(capturer.failure_reason->mu);
    capturer.failure_reason->text.reset();
  }
  auto stats = std::make_shared<CaptureLoopStats>();
  auto closure = std::make_shared<ThreadClosure>(ThreadClosure{std::move(producer), stop, capturer.cells,
                                                               capturer.failure_reason, capturer.reattach_hook,
                                                               capturer.outputs, stats});
  auto spawned = try_spawn_named_thread(kCaptureThreadName, [closure]() mutable {
    // An exception leaving the thread function would call std::terminate and end the whole
    // process.
    try {
      run_capture_thread(*closure);
    } catch (...) {
      // A failure that escaped the thread is not reported; the join completes.
    }
    closure.reset();  // releases the producer: a waiting consumer wakes
  });
  if (!spawned) return std::move(spawned).error();  // the closure and the new mailbox go here
  // The handles are stored only once the thread exists, so after a failed spawn the capturer still
  // counts as not started and can be started again.
  capturer.mailbox = std::move(consumer);
  capturer.stop_requested = std::move(stop);
  capturer.thread = std::move(*spawned);
  capturer.stats = std::move(stats);
  return ok();
}

CapturedFrame wait_latest_frame(Capturer& capturer, std::chrono::nanoseconds timeout) {
  // Returns at once without waiting out the timeout, so a caller that polls in a loop must not
  // rely on this call for its pace.
  if (!capturer.mailbox) return CapturedFrame{};
  return take_latest_frame(*capturer.mailbox, timeout);
}

MailboxWaker capturer_waker(const Capturer& capturer) {
  return capturer.mailbox ? mailbox_waker(*capturer.mailbox) : MailboxWaker();
}

std::optional<std::string> capture_failure_reason(const Capturer& capturer) {
  std::lock_guard lock(capturer.failure_reason->mu);
  return capturer.failure_reason->text;
}

void capturer_set_hardware_path(Capturer& capturer, bool hardware) {
  if (capturer.cells.gpu_handoff->exchange(hardware) == hardware) return;
  KV_INFO(kCaptureTarget, std::string("GPU-resident capture handoff ") +
                              (hardware ? "ENABLED (hardware encoder)" : "disabled (software/CPU path)"));
}

// The order matters: the flag lets the loop leave, the join waits for it without a time limit, and
// the mailbox closes last. On a capturer that was never started each of these steps is skipped.
void stop_capturer(Capturer& capturer) {
  if (auto stop = std::move(capturer.stop_requested)) stop->store(true);
  if (auto thread = std::move(capturer.thread)) {
    KV_DEBUG(kCaptureModule, "[KL-WEDGE] capturer.stop: joining the kelvara-capture thread");
    const auto began = std::chrono::steady_clock::now();
    // A std::optional stays engaged after being moved from, so a moved-from Capturer arrives here
    // with a thread that is not joinable, and joining it would throw.
    if (thread->joinable()) thread->join();
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    KV_DEBUG(kCaptureModule, "[KL-WEDGE] capturer.stop: joined", log::field("waited_ms", int64_t{waited}));
  } else {
    KV_DEBUG(kCaptureModule, "[KL-WEDGE] capturer.stop: no thread to join!");
  }
  capturer.thread.reset();
  if (auto mailbox = std::move(capturer.mailbox)) mailbox->release();
  // The move above leaves the optional engaged; without this reset start_capturer would take the
  // capturer for a started one and do nothing.
  capturer.mailbox.reset();
}

CaptureCounts capture_counts(const Capturer& capturer) {
  // The three loads are separate, so in a running loop the counters may stem from slightly
  // different moments.
  return CaptureCounts{capturer.stats->sent.load(), capturer.stats->dropped.load(), capturer.stats->paced.load()};
}

}  // namespace kv::capture
