// Inside the capture loop: its state and steps, shared by the frame path
// (capture_loop.cpp) and the idle, recovery and display-switch handling
// (capture_recovery.cpp). Only those two files include this header.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "host-windows/capture/capture_loop.hpp"
#include "host-windows/capture/scale.hpp"
#include "platform/base/clock.hpp"

namespace kv::capture::detail {

// Adds one without wrapping.
inline uint32_t sat_inc(uint32_t v) { return v == UINT32_MAX ? v : v + 1; }
inline uint64_t sat_inc(uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

inline std::string pair_text(int64_t a, int64_t b) {
  return "(" + std::to_string(a) + ", " + std::to_string(b) + ")";
}

// "None", or Some("name") with the name in its debug form.
std::string optional_name_text(const std::optional<std::string>& name);

class CaptureLoop {
 public:
  CaptureLoop(CaptureBackend& backend, MailboxProducer& producer, const std::atomic<bool>& stop,
              const CaptureCells& cells, const ReattachHook& hook, CaptureOutputs& outputs, CaptureLoopStats& stats);
  void run();

 private:
  enum class Next { Continue, End };

  // capture_loop.cpp
  void start_up();
  Next iteration();
  void health_and_trace();
  Next frame_path(AcquireOutcome& frame);
  uint64_t stamp(const AcquireOutcome* frame);
  uint64_t clock_micros();
  std::optional<CapturedFrame> gpu_frame(win::ID3D11DeviceContext* context, win::ID3D11Texture2D* output,
                                         uint32_t ow, uint32_t oh, win::ID3D11Device* device);
  // The CPU frame; none when the frame was dropped (logged).
  std::optional<CapturedFrame> cpu_frame(win::ID3D11Device* device, win::ID3D11DeviceContext* context,
                                         win::ID3D11Texture2D* output, uint32_t ow, uint32_t oh);
  Next publish(CapturedFrame frame, bool real);
  void count_dropped();
  void release_gpu_state();
  void release_ring();
  void reset_idle();
  void record_target(uint64_t generation_read);

  // capture_recovery.cpp
  Next on_idle();
  Next on_error(const std::string& error);
  void display_switch(uint64_t generation);
  // Publishes a zero-filled frame of this size; End when the consumer has gone.
  Next publish_black(uint32_t width, uint32_t height);
  // Sleeps `total` in slices; true when a stop was requested meanwhile.
  bool backoff_sleep(std::chrono::milliseconds total);

  // inputs
  CaptureBackend& backend_;
  MailboxProducer& producer_;
  const std::atomic<bool>& stop_;
  const CaptureCells& cells_;
  const ReattachHook& hook_;
  CaptureOutputs& outputs_;
  CaptureLoopStats& stats_;
  Clock& clock_;

  // clock
  Clock::MonoTime start_{};
  std::optional<int64_t> frequency_;
  bool trace_ = false;

  uint32_t extent_w_ = 0, extent_h_ = 0;
  uint64_t applied_pick_generation_ = 0;
  std::optional<Clock::MonoTime> pacer_next_due_;

  // ladder
  uint32_t relost_cycles_ = 0;
  uint32_t rebuild_failures_ = 0;
  uint32_t recreate_failures_ = 0;
  std::optional<Clock::MonoTime> last_recovery_;
  bool had_real_frame_ = false;
  uint32_t last_w_ = 0, last_h_ = 0;
  Clock::MonoTime last_real_frame_{};

  // idle
  uint32_t idle_streak_ = 0;
  bool diagnosed_ = false;
  bool hold_still_logged_ = false;

  // GPU objects
  std::unique_ptr<GpuScaler> scaler_;
  uint32_t scaler_failures_ = 0;
  bool ladder_inert_ = false;
  std::unique_ptr<SharedRingTexture> ring_;
  bool ring_warned_ = false;
  // An untaken frame was withdrawn from the mailbox to write its ring slot again: the
  // next publish replaces it.
  bool withdrawn_ = false;
  win::ComPtr<win::ID3D11Texture2D> staging_;
  uint32_t staging_w_ = 0, staging_h_ = 0;

  // statistics
  uint64_t sent_ = 0, dropped_ = 0, paced_ = 0;
  Clock::MonoTime health_at_{};
  struct TraceWindow {
    Clock::MonoTime began{};
    uint64_t acquired = 0;
    std::optional<uint64_t> last_pts;
    uint64_t gap_max = 0, gap_pts = 0, gap_event = 0;
    uint64_t age_max = 0, age_pts = 0;
    uint64_t copy_max = 0, copy_pts = 0;
    uint64_t sent = 0, dropped = 0;
  } trace_window_;
  std::optional<Clock::MonoTime> copy_started_;
};

}  // namespace kv::capture::detail
