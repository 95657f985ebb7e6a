// What the media benchmarks share: the media thread's own encoder with the two instants
// around each encode call handed to an observer, and percentiles of a sample.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "host-runtime/media_loop.hpp"
#include "host-windows/qpc.hpp"

namespace kv::bench {

// The capture clock in µs (the performance counter), as the media thread reads it.
inline uint64_t capture_clock_us() { return host_windows::qpc::qpc_now_micros().value_or(0); }

// Called on the media thread after each encode: the frame, the capture-clock instants
// before and after the encoder's call, and its result.
using EncodeObserver = std::function<void(const capture::CapturedFrame&, uint64_t start_us, uint64_t end_us,
                                          const Result<proto::EncodedVideoPacket>&)>;

class StampingEncoder final : public runtime::MediaEncoder {
 public:
  StampingEncoder(std::unique_ptr<runtime::MediaEncoder> inner, EncodeObserver observe)
      : inner_(std::move(inner)), observe_(std::move(observe)) {}
  Result<proto::EncodedVideoPacket> encode(const capture::CapturedFrame& frame, bool force) override {
    const uint64_t start = capture_clock_us();
    auto out = inner_->encode(frame, force);
    const uint64_t end = capture_clock_us();
    observe_(frame, start, end, out);
    return out;
  }
  uint32_t target_bitrate() const override { return inner_->target_bitrate(); }
  void set_target_bitrate(uint32_t bps) override { inner_->set_target_bitrate(bps); }
  void set_rate(uint32_t fps, uint32_t gop) override { inner_->set_rate(fps, gop); }
  void mark_keyframe_pending() override { inner_->mark_keyframe_pending(); }
  void begin_capture_run() override { inner_->begin_capture_run(); }
  void apply_codec(host_windows::encoder::VideoCodec codec) override { inner_->apply_codec(codec); }
  std::pair<uint64_t, host_windows::encoder::EncoderBackendKind> pixel_rate_limit() const override {
    return inner_->pixel_rate_limit();
  }

 private:
  std::unique_ptr<runtime::MediaEncoder> inner_;
  EncodeObserver observe_;
};

// The nearest-rank percentile p (0..1) of v; 0 for an empty sample.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace kv::bench
