// Fuzz target: the media-control actions fed what a viewer controls — its reports (as
// MessagePack the session decodes, or as arbitrary figures: NaN, infinities, negatives,
// huge values), its link and platform — mixed with relay congestion, audio-configuration
// retries and arbitrary media counters and clock steps.
//
// Beyond "no crash, no sanitizer report" (every float-to-integer conversion of a viewer
// figure must saturate): after every report the encoder targets stay within the
// controller's bounds, the rate samples within their cap, and the retry count within its
// budget.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "host-core/session/session_driver.hpp"
#include "host-runtime/action_executor.hpp"
#include "host-runtime/media_control.hpp"
#include "media-policy/candidates.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "proto/notices.hpp"

namespace {

using namespace kv;
using namespace kv::runtime;
namespace act = kv::session::action;

// Aborts instead of using assert, so a broken rule still stops the run in a build with NDEBUG set.
void check(bool condition) {
  if (!condition) std::abort();
}

class Input : public kv::fuzzing::FuzzInput {
 public:
  using FuzzInput::FuzzInput;
  // The table offers figures that break narrow conversions: 4294967295.5 lies just above the
  // largest uint32_t, and 18446744073709551616.0 is 2^64, one more than a uint64_t can hold.
  double f64() {
    static constexpr double kSpecial[] = {
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), -0.0, 0.0, std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(), -1.0, 1e300, 4294967295.5,
        18446744073709551616.0, 30.0, 8000.0};
    return FuzzInput::f64(kSpecial, 1.0);
  }
};

class DiscardSink final : public log::Sink {
 public:
  // Formats each record and drops the text, so the formatting code runs on fuzzed values without
  // filling the output.
  void write(const log::Record& record) override { (void)log::format_line(record, false); }
};

// The clock is handed over by address, so a World has to outlive everything that reads the process
// clock.
struct World {
  ManualClock clock;
  World() {
    set_process_clock(&clock);
    log::install(std::make_shared<DiscardSink>());
  }
};

// A one-way delay is drawn only inside the playback branch, so this builder never makes a report
// with a delay but no playback. Braced lists evaluate left to right, which keeps the order of
// reads fixed for a given input.
proto::ViewerReportRecord fuzzed_report(Input& in) {
  proto::ViewerReportRecord r;
  r.fps = in.f64();
  r.kbps = in.f64();
  if (in.byte() & 1) {
    r.playback = proto::ViewerReportRecord::Playback{in.raw<uint64_t>(), in.f64(), in.raw<uint32_t>(), in.f64(),
                                                     in.f64()};
    if (in.byte() & 1) r.one_way_delay = proto::ViewerReportRecord::OneWayDelay{in.f64(), in.f64(), in.raw<uint32_t>()};
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once, on the first input. Its clock is not reset, so time carries on from one input to
  // the next, while the session state below starts anew.
  static World world;
  Input in(data, size);

  session::SessionDriver driver;  // no live session: pending messages are discarded
  SharedMediaCtl media = new_media_ctl();
  SessionRateState rate;
  AudioConfigRetryState retry;
  proto::MediaFramingState framing;
  auto resend = std::make_shared<std::atomic<bool>>(false);
  // The context borrows driver, framing, retry and rate by pointer; they are declared before it
  // and so outlive it.
  ActionContext ctx;
  ctx.driver = &driver;
  ctx.framing = &framing;
  ctx.media = media;
  ctx.audio_config_resend = resend;
  ctx.audio_retry = &retry;
  ctx.rate = &rate;

  // The remainder keeps the cast within 0 to 3. The class byte is consumed even when the next byte
  // skips the seeding.
  const auto seeded = static_cast<RateClass>(in.byte() % 4);
  if (in.byte() & 1) seed_rate_profile(rate, seeded, static_cast<ClassReason>(in.byte() % 4), *media);

  // At most 64 steps, so a long input cannot make a run arbitrarily slow.
  for (int steps = 0; steps < 64 && !in.empty(); ++steps) {
    switch (in.byte() % 8) {
      case 0: {
        session::SessionActions list;
        list.push_back(act::ViewerReport{fuzzed_report(in)});
        apply_actions(std::move(list), ctx);
        break;
      }
      case 1: {
        // The report as the session decodes it from the viewer's bytes.
        const std::vector<uint8_t> payload = in.bytes(96);
        session::SessionActions list;
        // Whatever the decoder makes of a malformed payload is applied too, not only well-formed
        // reports.
        list.push_back(act::ViewerReport{proto::decode_viewer_report(payload)});
        apply_actions(std::move(list), ctx);
        break;
      }
      case 2: {
        static const char* kPlatforms[] = {"iOS", "macOS", "Windows", "Linux", "Android", ""};
        const uint8_t p = in.byte();
        std::optional<std::string> platform;
        // A remainder of 6 leaves the platform unset; 0 to 5 index the table. For example, p = 13
        // gives no platform and p = 9 gives "Windows".
        if (p % 7 != 6) platform = kPlatforms[p % 7 % 6];
        session::SessionActions list;
        list.push_back(act::TransportClass{platform, in.byte()});
        apply_actions(std::move(list), ctx);
        break;
      }
      // Congestion, with or without a figure, and a retry request go in as one list. The due check
      // then uses the current clock, which moves only in case 4.
      case 3: {
        session::SessionActions list;
        list.push_back(act::RelayCongestion{in.byte() & 1 ? std::optional<uint32_t>(in.raw<uint32_t>()) : std::nullopt});
        list.push_back(act::AudioConfigRetry{});
        apply_actions(std::move(list), ctx);
        (void)fire_due_audio_config_retry(retry, *resend, world.clock.mono_now());
        break;
      }
      case 4:
        // Moves time forward by 0 to 65,535 ms, never back.
        world.clock.advance(std::chrono::milliseconds(in.raw<uint16_t>()));
        break;
      // The byte and packet counters are added to, but the latency and sent_frames are
      // overwritten, so sent_frames may drop between two samples.
      case 5:
        media->routed_video_bytes.fetch_add(in.raw<uint32_t>());
        media->produced_bytes.fetch_add(in.raw<uint32_t>());
        media->produced_packets.fetch_add(in.byte());
        media->capture_latency_max.store(in.raw<uint64_t>());
        rate.sent_frames = in.raw<uint32_t>();
        break;
      case 6:
        // Extents are stored as raw 64-bit words, with no attempt to make them plausible.
        media->source_extent->store(in.raw<uint64_t>());
        media->encode_extent->store(in.raw<uint64_t>());
        media->pixel_rate_limit.store(in.byte() & 1 ? in.raw<uint64_t>() : 0);
        media->encoder_backend.store(in.byte());
        media->capture_cells_shared.store(in.byte() & 1);
        if (rate.rate_session) rate.rate_session->local_queue_ms = in.f64();
        break;
      // Remainder 7. The sample is dropped; building it from the current state is the test.
      default:
        (void)build_media_stats_sample(rate);
        break;
    }

    // Checked after every step, so clock and counter steps are held to the caps as well as
    // reports.
    check(rate.r_hat_samples.size() <= kMaxRateSamples);
    check(retry.retry_count <= kAudioRetryBudget);
    // The targets are judged only once a rate session exists and has a non-zero report time.
    if (rate.rate_session && rate.rate_session->last_report_unix_s != 0) {
      const auto& k = media::rate_class_constants(rate.rate_session->controller.rate_class);
      check(k.r_min_bps >= 500'000);
      const uint32_t bitrate = media->bitrate.load();
      check(bitrate <= 100'000'000u);
      // Compared with the fixed floor, not the current class's own r_min_bps, so a bitrate below
      // that but at least 500,000 passes.
      check(bitrate >= 500'000u);  // the lowest class floor
      const uint32_t fps = media->fps.load();
      // The frame rate must equal a rung of the ladder; lying between two rungs fails.
      check(std::find(media::kLadderFps.begin(), media::kLadderFps.end(), fps) != media::kLadderFps.end());
      check(media->gop_frames.load() >= 1);
    }
  }
  return 0;
}
