/*
 * Turns the running counters of the media control block into per-second rates and packs them,
 * together with the current targets, codec and encoder backend, into an optional status section.
 * The caller owns the sample state and passes the same one each time, because each rate is the
 * difference between the counter now and the counter left there by the previous call.
 */
#include "host-runtime/media_status.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "host-runtime/media_control.hpp"

namespace kv::runtime {

namespace {

// Frames (or packets) per second since the previous call; none while the counter is 0,
// and 0 for an interval in which the counter went back.
std::optional<uint32_t> rate(uint64_t now, uint64_t last, double elapsed_s) {
  if (now == 0) return std::nullopt;
  // The counters are unsigned, so a counter that restarted from 400 to 10 would otherwise wrap to
  // a huge delta.
  const uint64_t delta = now >= last ? now - last : 0;
  const double per_s = std::round(double(delta) / elapsed_s);
  // Casting a double outside the uint32_t range is undefined, so the value saturates before the
  // cast.
  if (per_s >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(per_s);
}

}  // namespace

std::optional<MediaStatus> build_rate_snapshot(RateSampleState& state, const MediaCtl& media, bool session_present,
                                               std::optional<AbrStatus> abr, std::chrono::steady_clock::time_point now) {
  // The 1 ms floor keeps the division finite when two calls share an instant; 5 new frames would
  // then read as 5000 per second.
  const double elapsed_s =
      std::max(std::chrono::duration<double>(now - state.last_instant).count(), 0.001);
  // Each counter is loaded once, and the same value is both measured and stored, so a frame
  // arriving during the call counts towards the next interval.
  const uint64_t frames = media.captured_frames.load();
  const uint64_t packets = media.produced_packets.load();

  std::optional<MediaStatus> out;
  if (session_present) {
    MediaStatus m;
    m.target_fps = media.fps.load();
    m.target_bitrate_kbps = media.bitrate.load() / 1000;
    m.max_height_lines = media.scale_target->load();
    m.capture_fps = rate(frames, state.last_frames, elapsed_s);
    m.encode_fps = rate(packets, state.last_packets, elapsed_s);
    switch (media.codec.load()) {
      case 1: m.codec = "h264"; break;
      case 2: m.codec = "hevc"; break;
      // Any other codec number leaves the field at its default.
      default: break;
    }
    m.encoder_backend = std::string(encoder_backend_name(media.encoder_backend.load()));
    m.scaler_available = media.capture_cells_shared.load();
    m.abr = std::move(abr);
    out = std::move(m);
  }
  state.last_frames = frames;
  state.last_packets = packets;
  state.last_instant = now;
  return out;
}

}  // namespace kv::runtime
