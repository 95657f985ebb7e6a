// Fuzz target: the rate controller fed arbitrary windows in sequence (viewer reports are
// outside input), with class switches, the one-shot offered-is-delivered flag and an
// arbitrary profile seed and clock.
//
// Beyond "no crash, no sanitizer report" every tick must give a bitrate within
// [r_min_bps, 100,000,000], a ladder frame rate and height, a GOP of at least one frame,
// one of the six cut reasons, and a positive finite controller rate.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "fuzz/fuzz_input.hpp"
#include "media-policy/controller.hpp"

namespace {

using namespace kv::media;

void check(bool condition) {
  if (!condition) std::abort();
}

class Input : public kv::fuzzing::FuzzInput {
 public:
  using FuzzInput::FuzzInput;

  // Mostly plausible numbers, often the awkward ones, sometimes any bit pattern.
  double f64() {
    static constexpr double kSpecial[] = {
        std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        -0.0,
        0.0,
        std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::min(),
        std::numeric_limits<double>::max(),
        std::numeric_limits<double>::lowest(),
        -1.0,
        1.0,
        400'000,
        2'000'000,
        100'000'000,
    };
    return FuzzInput::f64(kSpecial, 1000.0);  // rates up to ~65 Mbit/s; times, frame rates
  }

  uint32_t extent() {
    static constexpr uint32_t kSizes[] = {0, 2, 480, 540, 720, 768, 900, 1080, 1200, 1280, 1366, 1440, 1920, 2160, 2560, 3840};
    const uint8_t mode = byte();
    return mode & 0x80 ? raw<uint32_t>() : kSizes[mode % std::size(kSizes)];
  }

  uint64_t pps_cap() {
    const uint8_t mode = byte();
    if (mode < 128) return kUnlimitedPixelRate;
    if (mode < 192) return uint64_t(raw<uint16_t>()) * 1'000'000;
    return raw<uint64_t>();
  }
};

void check_targets(const RateController& c, const RateTargets& t, bool from_tick) {
  check(std::find(kLadderFps.begin(), kLadderFps.end(), t.fps) != kLadderFps.end());
  check(std::find(kLadderHeights.begin(), kLadderHeights.end(), t.height) != kLadderHeights.end());
  check(t.gop_frames >= 1);
  check(static_cast<uint8_t>(t.blocked_by) <= 7);
  check(std::isfinite(t.rate_bps) && t.rate_bps > 0);
  check(std::isfinite(t.spend_bps));
  if (from_tick) {
    check(t.bitrate_bps >= c.constants.r_min_bps && t.bitrate_bps <= 100'000'000u);
    check(std::isfinite(t.committed_bps));
    check(t.changed <= 7);
  }
  check(std::find(kCutReasons.begin(), kCutReasons.end(), c.last_update.cut_reason) != kCutReasons.end());
  check(c.last_update.cut_reason.data() != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);

  const auto cls = static_cast<kv::RateClass>(in.byte() % 4);
  std::optional<kv::storage::ProfileSeed> seed;
  const uint8_t seed_mode = in.byte();
  if (seed_mode & 1) {
    kv::storage::ProfileSeed s;
    s.last_ended_unix = in.raw<int64_t>();
    s.p50_bps = in.raw<uint32_t>();
    s.sessions = in.byte();
    s.windows = in.raw<uint16_t>();
    if (seed_mode & 2) s.decoder_ceiling = kv::storage::ProfileDecoderCeiling{in.raw<uint32_t>(), in.byte()};
    seed = s;
  }
  const int64_t now = (seed_mode & 4) ? in.raw<int64_t>() : (seed ? seed->last_ended_unix : 0);

  RateController c = new_rate_controller(cls, seed, now);
  check_targets(c, rate_controller_targets(c), false);

  RateWindow w;
  for (int windows = 0; !in.empty() && windows < 4096; ++windows) {
    const uint8_t op = in.byte();
    if ((op & 0xF0) == 0xF0) {
      rate_controller_set_class(c, static_cast<kv::RateClass>(op % 4));
      check_targets(c, rate_controller_targets(c), false);
      continue;
    }
    // Each window changes a few fields of the previous one, as a running session does.
    const uint8_t which = in.byte();
    if (which & 0x01) w.delivered_bps = in.f64();
    if (which & 0x02) w.offered_bps = in.f64();
    if (which & 0x04) {
      w.local_q_ms = in.f64();
      w.producer_q_ms = in.f64();
    }
    if (which & 0x08) w.report_interval_s = in.f64();
    if (which & 0x10) {
      const uint8_t m = in.byte();
      w.viewer_fps = m & 1 ? std::optional<double>(in.f64()) : std::nullopt;
      w.viewer_gap_ms = m & 2 ? std::optional<double>(in.f64()) : std::nullopt;
    }
    if (which & 0x20) {
      w.source_width = in.extent();
      w.source_height = in.extent();
    }
    if (which & 0x40) {
      w.encoded_width = in.extent();
      w.encoded_height = in.extent();
    }
    if (which & 0x80) w.pps_cap = in.pps_cap();
    w.encoded_size_known = op & 0x01;
    w.scaler_available = op & 0x02;
    w.delay_high = op & 0x04;
    w.delay_rising = op & 0x08;
    w.relay_congestion = op & 0x10;
    if (op & 0x20) c.offered_is_delivered = 1;

    const RateTargets t = rate_controller_tick(c, w);
    check_targets(c, t, true);
    check(c.offered_is_delivered == 0);
    if (op & 0x40) check_targets(c, rate_controller_targets(c), false);
  }
  return 0;
}
