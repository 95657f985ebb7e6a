// Desktop capture through Windows Graphics Capture of the selected monitor: a capture item,
// a free-threaded pool of 2 BGRA frames and a capture session, polled from the capture
// thread.
#pragma once

#include <chrono>

#include "host-windows/capture/capture_backend.hpp"
#include "platform/base/clock.hpp"
#include "platform/win/wgc.hpp"

namespace kv::capture {

// KELVARA_WGC_ADAPTER.
struct WgcAdapterPreference {
  enum class Kind { Default, MinimumPower, HighPerformance, Index };
  Kind kind = Kind::Default;
  uint32_t index = 0;  // Index only
  // Default, MinimumPower, HighPerformance, Index(2).
  std::string debug_text() const;
  bool operator==(const WgcAdapterPreference&) const = default;
};

// Trimmed and ASCII-lower-cased: "igpu", "min-power", "minpower" are MinimumPower; "dgpu",
// "high-perf", "highperf" HighPerformance; "index:" and a decimal u32 (an optional "+")
// Index; anything else Default.
WgcAdapterPreference parse_wgc_adapter_preference(std::string_view text);

// Statistics over up to 60 delivered frames.
struct WgcThroughputWindow {
  struct Measure {
    std::chrono::nanoseconds sum{0};
    std::chrono::nanoseconds max{0};
    void add(std::chrono::nanoseconds d) {
      sum += d;
      if (d > max) max = d;
    }
  };
  Measure wait, drain, surface, held, gap;
  std::optional<Clock::MonoTime> delivered_at;
  std::optional<Clock::MonoTime> last_delivery;  // survives window resets
  uint64_t idle_polls = 0;
  uint64_t drained = 0;
  uint32_t frames = 0;
};

class WgcCapture final : public CaptureBackend {
 public:
  explicit WgcCapture(CaptureOutputs& outputs) : outputs_(outputs) {}
  ~WgcCapture() override;
  WgcCapture(const WgcCapture&) = delete;
  WgcCapture& operator=(const WgcCapture&) = delete;

  std::string_view name() const override { return "wgc"; }
  std::optional<std::string> target_name() const override { return target_name_; }
  Status resolve() override;
  Status rebuild() override;
  AcquireOutcome acquire(std::chrono::nanoseconds timeout) override;
  void release_frame() override;
  bool release_after_copy() const override { return true; }
  std::pair<win::ComPtr<win::ID3D11Device>, win::ComPtr<win::ID3D11DeviceContext>> device_and_context()
      const override;
  std::pair<uint32_t, uint32_t> extent() const override { return {width_, height_}; }
  CaptureRotation rotation() const override { return CaptureRotation::Identity; }

  bool borderless() const { return borderless_; }
  const WgcThroughputWindow& throughput() const { return window_; }

 private:
  struct Started {
    win::ComPtr<win::wgc::IDirect3D11CaptureFramePool> pool;
    win::ComPtr<win::wgc::IGraphicsCaptureSession> session;
    bool borderless = false;
    win::wgc::SizeInt32 pool_size{};
  };
  static Result<Started> start_session(win::ID3D11Device* device, win::wgc::IGraphicsCaptureItem* item);
  void close_session();

  CaptureOutputs& outputs_;
  std::optional<std::string> target_name_;
  WgcThroughputWindow window_;
  win::ComPtr<win::ID3D11Device> device_;
  win::ComPtr<win::ID3D11DeviceContext> context_;
  win::ComPtr<win::wgc::IDirect3D11CaptureFramePool> pool_;
  win::ComPtr<win::wgc::IGraphicsCaptureSession> session_;
  win::ComPtr<win::wgc::IGraphicsCaptureItem> item_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  win::wgc::SizeInt32 pool_size_{};
  win::ComPtr<win::wgc::IDirect3D11CaptureFrame> held_frame_;
  win::ComPtr<win::wgc::IDirect3D11CaptureFrame> pending_frame_;
  bool borderless_ = false;
};

}  // namespace kv::capture
