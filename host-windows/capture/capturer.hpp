// The capturer: the handle through which a consumer (the media thread in the helper, or
// the capture worker) runs desktop capture on the thread "kelvara-capture" and takes the
// newest captured frame from the latest-frame mailbox.
//
// API, in the order a consumer calls it (the Capturer is used from the consumer's thread
// only; the capture thread meets it through the mailbox and the shared cells):
//   Capturer c = new_capturer(outputs);                 // idle; cells at 0, 0, 60, false
//   capturer_attach_shared_cells(c, scale, extent);     // the consumer's own cells
//   capturer_set_reattach_hook(c, hook);                // helper only
//   set_capture_fps_ceiling(c, fps);                    // 0 ignored, clamped to 120
//   start_capturer(c);                                  // spawns the thread; a started
//                                                       // capturer: no-op, success
//   wait_latest_frame(c, 100ms);                        // kind None when nothing came
//   capture_failure_reason(c);                          // why the thread ended, if it did
//   capturer_set_hardware_path(c, on);                  // GPU ring frames (hardware encoder)
//   capturer_waker(c);                                  // ends a wait_latest_frame from
//                                                       // another thread (this start's)
//   stop_capturer(c);                                   // flag, join, close the mailbox
// After stop_capturer the same capturer may be started again; cells and hook stay.
// Destroying a started capturer stops it first.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host-windows/capture/capture_loop.hpp"
#include "host-windows/capture/capture_outputs.hpp"
#include "host-windows/capture/mailbox.hpp"
#include "host-windows/capture/shared_cells.hpp"
#include "platform/base/error.hpp"

namespace kv::capture {

inline constexpr const char* kCaptureThreadName = "kelvara-capture";

// Why the capture thread ended with a failure; empty while it runs or after a clean end.
struct FailureReasonCell {
  std::mutex mu;
  std::optional<std::string> text;
};

// The capture handle. Its fields belong to the functions below.
struct Capturer {
  Capturer() = default;
  Capturer(Capturer&&) noexcept = default;
  Capturer& operator=(Capturer&& other) noexcept;
  ~Capturer();

  // The display code's side: output selection, the display pick, the capture target.
  std::shared_ptr<CaptureOutputs> outputs;
  std::shared_ptr<FailureReasonCell> failure_reason = std::make_shared<FailureReasonCell>();
  // scale_target_height, source_extent, fps_ceiling (60), gpu_handoff (false).
  CaptureCells cells;
  // Present while a thread was started and not yet stopped.
  std::optional<MailboxConsumer> mailbox;
  std::shared_ptr<std::atomic<bool>> stop_requested;
  std::optional<std::thread> thread;
  ReattachHook reattach_hook;
  // The counters of the loop started last (fresh at every start).
  std::shared_ptr<CaptureLoopStats> stats = std::make_shared<CaptureLoopStats>();
};

Capturer new_capturer(std::shared_ptr<CaptureOutputs> outputs);
// Replaces the scale-target and source-extent cells with the caller's; a running thread
// keeps the cells it was started with.
void capturer_attach_shared_cells(Capturer& capturer, ScaleTargetCell scale_target_height, ExtentCell source_extent);
void capturer_set_reattach_hook(Capturer& capturer, ReattachHook hook);
void set_capture_fps_ceiling(Capturer& capturer, uint32_t fps);
Status start_capturer(Capturer& capturer);
CapturedFrame wait_latest_frame(Capturer& capturer, std::chrono::nanoseconds timeout);
// Wakes wait_latest_frame of the thread started last (nothing once it is stopped or when
// none was started); it may be used from any thread.
MailboxWaker capturer_waker(const Capturer& capturer);
std::optional<std::string> capture_failure_reason(const Capturer& capturer);
void capturer_set_hardware_path(Capturer& capturer, bool hardware);
void stop_capturer(Capturer& capturer);

// A snapshot of the running (or last) loop's sent, dropped and paced counters.
struct CaptureCounts {
  uint64_t sent = 0;
  uint64_t dropped = 0;
  uint64_t paced = 0;
};
CaptureCounts capture_counts(const Capturer& capturer);

}  // namespace kv::capture
