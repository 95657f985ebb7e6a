// A scripted capturer and encoder for the media thread, driven by a ManualClock: the
// desktop presents frame n at n × period after the script's origin; the mailbox hands out
// the newest present not taken yet (older ones are overwritten, as in the real mailbox).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "host-runtime/media_loop.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"

namespace kv::test {

using namespace std::chrono_literals;

struct CaptureScript {
  ManualClock* clock = nullptr;
  Clock::MonoTime origin{};
  std::chrono::nanoseconds period = 10ms;
  // Presents stop after this long (wait_latest then gives nothing): the run is over.
  std::chrono::nanoseconds until = 10s;
  uint32_t width = 16, height = 8;

  std::mutex mu;
  uint64_t last_taken = 0;  // counters start at 1
  int starts = 0, stops = 0;
  int failing_starts = 0;                  // the next N starts fail
  std::optional<uint64_t> die_after;       // the capture thread dies after this counter
  bool died = false;
  std::vector<uint32_t> fps_ceilings;
  std::vector<bool> hardware_paths;
  bool running = false;
  // A started capture hands out the present on screen at once, as a new duplication does.
  bool hands_out_current = false;

  uint64_t newest(Clock::MonoTime now) const { return static_cast<uint64_t>((now - origin) / period); }
  bool over() {
    std::lock_guard lock(mu);
    return clock->mono_now() - origin > until;
  }
};

// The counter travels in the first 8 bytes of the pixels.
inline uint64_t frame_counter(const capture::CapturedFrame& f) {
  uint64_t n = 0;
  if (f.pixels.size() >= 8) std::memcpy(&n, f.pixels.data(), 8);
  return n;
}

class ScriptedCapture final : public runtime::MediaCapture {
 public:
  explicit ScriptedCapture(std::shared_ptr<CaptureScript> s) : s_(std::move(s)) {}
  Status start() override {
    std::lock_guard lock(s_->mu);
    ++s_->starts;
    if (s_->failing_starts > 0) {
      --s_->failing_starts;
      return Error("no output to duplicate");
    }
    s_->running = true;
    s_->died = false;
    s_->last_taken = s_->newest(s_->clock->mono_now());  // a fresh mailbox
    if (s_->hands_out_current && s_->last_taken > 0) --s_->last_taken;
    return ok();
  }
  capture::CapturedFrame wait_latest(std::chrono::nanoseconds timeout) override {
    std::unique_lock lock(s_->mu);
    if (!s_->running || s_->died) {
      lock.unlock();
      s_->clock->sleep_for(timeout);
      return {};
    }
    uint64_t cap = static_cast<uint64_t>(s_->until / s_->period);
    if (s_->die_after) cap = std::min(cap, *s_->die_after);
    uint64_t n = std::min(s_->newest(s_->clock->mono_now()), cap);
    if (n <= s_->last_taken) {
      if (s_->die_after && s_->last_taken >= *s_->die_after) {
        s_->died = true;  // once: the restarted capture lives
        s_->die_after.reset();
        return {};
      }
      const auto next = s_->origin + (s_->last_taken + 1) * s_->period;
      const auto wait = next - s_->clock->mono_now();
      lock.unlock();
      if (s_->last_taken + 1 > cap || wait > timeout) {
        s_->clock->sleep_for(timeout);
        return {};
      }
      s_->clock->sleep_for(wait);
      lock.lock();
      n = std::min(s_->newest(s_->clock->mono_now()), cap);
    }
    s_->last_taken = n;
    lock.unlock();
    if (on_frame) on_frame(n);
    capture::CapturedFrame f;
    f.kind = capture::FrameKind::Cpu;
    f.width = s_->width;
    f.height = s_->height;
    f.captured_at_us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(n * s_->period).count());
    f.pixels.assign(size_t{f.width} * f.height * 4, 0x80);
    std::memcpy(f.pixels.data(), &n, 8);
    return f;
  }
  std::optional<std::string> failure_reason() override {
    std::lock_guard lock(s_->mu);
    if (s_->died) return std::string("DXGI_ERROR_ACCESS_LOST");
    return std::nullopt;
  }
  void stop() override {
    std::lock_guard lock(s_->mu);
    ++s_->stops;
    s_->running = false;
  }
  void set_fps_ceiling(uint32_t fps) override {
    std::lock_guard lock(s_->mu);
    s_->fps_ceilings.push_back(fps);
  }
  void set_hardware_path(bool hardware) override {
    std::lock_guard lock(s_->mu);
    s_->hardware_paths.push_back(hardware);
  }

 // Called on the media thread just before frame n is handed out.
  std::function<void(uint64_t)> on_frame;

 private:
  std::shared_ptr<CaptureScript> s_;
};

struct EncodeCall {
  uint64_t counter = 0;
  bool force = false;
  bool keyframe_pending = false;  // the encoder had a pending keyframe mark
  bool black = false;             // a placeholder picture
  uint64_t captured_at_us = 0;
  uint32_t capture_run = 0;       // the encoder was told of this many capture starts
};

struct EncoderScript {
  std::mutex mu;
  std::vector<EncodeCall> calls;
  // The outcome of a call: 'o' a picture, 'e' empty, 'x' an error; null: always 'o'.
  std::function<char(const EncodeCall&)> outcome_of;
  // Called with the frame's counter as a call begins, outside the script's lock: a slow
  // encode (a stalled encoder being rebuilt) returns when it does.
  std::function<void(uint64_t)> before_encode;
  uint32_t bitrate = 8'000'000;
  std::vector<uint32_t> bitrates_set;
  std::vector<std::pair<uint32_t, uint32_t>> rates_set;
  std::vector<host_windows::encoder::VideoCodec> codecs;
  bool pending = false;
  uint32_t capture_runs = 0;
  std::pair<uint64_t, host_windows::encoder::EncoderBackendKind> limit{
      UINT64_MAX, host_windows::encoder::EncoderBackendKind::SoftwareSync};

  size_t count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
  std::vector<EncodeCall> snapshot() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class ScriptedEncoder final : public runtime::MediaEncoder {
 public:
  explicit ScriptedEncoder(std::shared_ptr<EncoderScript> s) : s_(std::move(s)) {}
  Result<proto::EncodedVideoPacket> encode(const capture::CapturedFrame& frame, bool force) override {
    if (s_->before_encode) s_->before_encode(frame_counter(frame));
    std::lock_guard lock(s_->mu);
    const bool black = !frame.pixels.empty() && frame.pixels[0] == 0 && frame.pixels.back() == 0;
    s_->calls.push_back({frame_counter(frame), force, s_->pending, black, frame.captured_at_us, s_->capture_runs});
    const char outcome = s_->outcome_of ? s_->outcome_of(s_->calls.back()) : 'o';
    if (outcome == 'x') return Error("ProcessInput: The request is invalid in the current state. (0xC00D36B2)");
    proto::EncodedVideoPacket p;
    p.pts = frame.captured_at_us;
    if (outcome == 'e') return p;
    const bool key = force || s_->pending;
    if (key) p.codec_config = std::vector<uint8_t>{0, 0, 0, 1, 0x67};
    p.keyframe = key;
    p.data.resize(16, 0);
    const uint64_t n = frame_counter(frame);
    std::memcpy(p.data.data(), &n, 8);
    s_->pending = false;
    return p;
  }
  uint32_t target_bitrate() const override {
    std::lock_guard lock(s_->mu);
    return s_->bitrate;
  }
  void set_target_bitrate(uint32_t bps) override {
    std::lock_guard lock(s_->mu);
    s_->bitrate = bps;
    s_->bitrates_set.push_back(bps);
  }
  void set_rate(uint32_t fps, uint32_t gop) override {
    std::lock_guard lock(s_->mu);
    s_->rates_set.emplace_back(fps, gop);
  }
  void mark_keyframe_pending() override {
    std::lock_guard lock(s_->mu);
    s_->pending = true;
  }
  void begin_capture_run() override {
    std::lock_guard lock(s_->mu);
    ++s_->capture_runs;
  }
  void apply_codec(host_windows::encoder::VideoCodec codec) override {
    std::lock_guard lock(s_->mu);
    s_->codecs.push_back(codec);
  }
  std::pair<uint64_t, host_windows::encoder::EncoderBackendKind> pixel_rate_limit() const override {
    std::lock_guard lock(s_->mu);
    return s_->limit;
  }

 private:
  std::shared_ptr<EncoderScript> s_;
};

// Counts log lines holding `text`.
inline size_t count_lines(log::MemorySink& sink, std::string_view text) {
  size_t n = 0;
  for (const auto& l : sink.lines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace kv::test
