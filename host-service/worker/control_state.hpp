// The capture worker's control block: written by its control reader (the thread that
// reads the helper's control records) and read by its capture loop, without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "host-windows/capture/mailbox.hpp"

namespace kv::service {

inline constexpr std::string_view kCaptureWorkerTarget = "KL-CAPTURE-WORKER";

// Cursor decisions as the control block stores them.
inline constexpr uint8_t kCursorUndecided = 0;
inline constexpr uint8_t kCursorShow = 1;
inline constexpr uint8_t kCursorHide = 2;

struct WorkerControlState {
  // 0 = nothing received yet.
  std::atomic<uint32_t> target_fps{0};
  std::atomic<uint32_t> target_bitrate{0};
  std::atomic<uint32_t> gop_frames{0};
  // One-shot requests; the capture loop takes each with a swap to false, so several
  // requests between two frames give one.
  std::atomic<bool> reset_config{false};
  std::atomic<bool> force_keyframe{false};
  // True: capture and ship; false: paused while the helper captures a secure desktop.
  std::atomic<bool> capture{true};
  std::atomic<uint8_t> hide_cursor{kCursorUndecided};
  std::atomic<uint8_t> codec{0};  // 1 H.264, 2 HEVC; 0 = none
  // The helper can no longer steer this worker: the capture loop ends the worker.
  std::atomic<bool> control_gone{false};

  // The capture loop's wait for a frame, which the end of the control wakes (the loop sets
  // it after every start of its capture), so that the worker leaves at once.
  void set_frame_waker(capture::MailboxWaker waker) {
    std::lock_guard lock(waker_mu_);
    waker_ = std::move(waker);
  }
  // Raises control_gone and wakes the loop.
  void mark_control_gone() {
    control_gone.exchange(true);
    capture::MailboxWaker waker;
    {
      std::lock_guard lock(waker_mu_);
      waker = waker_;
    }
    waker.wake();
  }

 private:
  std::mutex waker_mu_;
  capture::MailboxWaker waker_;
};

using SharedWorkerControl = std::shared_ptr<WorkerControlState>;

}  // namespace kv::service
