/*
 * Runs the capture worker in the calling thread until its control or its frame pipe goes away.
 * Each turn of run() checks the control block first, then the cursor report, then waits for a
 * frame; ship() takes that frame through duplicate check, age, control values, pacing, encoding
 * and writing, in that order. Control values are compared with applied_, so capturer and encoder
 * settings are touched only on a change. credits_ decides which unforced frames are encoded, on a
 * clock that starts with the loop. A false from ship() ends the loop with success, while a failure
 * passed up by KV_TRY ends it with an error.
 */
#include "host-service/worker/worker_loop.hpp"

#include <cstdio>
#include <optional>
#include <string>

#include "host-runtime/encoder_frame_view.hpp"
#include "host-service/worker/worker_settings.hpp"
#include "host-windows/displays.hpp"
#include "host-windows/qpc.hpp"
#include "platform/base/log.hpp"

namespace kv::service {

namespace {

namespace enc = host_windows::encoder;
using namespace std::chrono_literals;

// While paused, the gate and control_gone are read again after each sleep of this length, so a
// resume is noticed up to about 100 ms late.
constexpr auto kPauseSleep = 100ms;
// The longest wait for a frame, so that a static screen still lets the loop read the gate and
// report the cursor.
constexpr auto kFrameWait = 100ms;
constexpr auto kCursorReportEvery = 100ms;
constexpr auto kStageWindow = 10s;

// snprintf keeps the text within the 32 bytes; a longer number would be cut short.
std::string two_decimals(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// The cursor fields of a record: rounded and saturated, or absent.
void put_cursor(FrameRecordHeader& h, const std::optional<displays::CursorPosition>& cursor) {
  // Without a position the record keeps the header's own defaults for the three cursor fields.
  if (!cursor) return;
  h.cursor_x = cursor_coordinate(cursor->x);
  h.cursor_y = cursor_coordinate(cursor->y);
  h.cursor_present = 1;
}

void put_target(FrameRecordHeader& h, const displays::CaptureTarget& target) {
  h.display_pick_tag = target.tag;
  h.device_name = target.device_name;
}

class WorkerLoop {
 public:
  explicit WorkerLoop(WorkerLoopParts& p) : p_(p), start_(p.clock.mono_now()) {
    // One interval back, so that the first turn of run() already finds 100 ms passed and reports
    // the cursor.
    last_cursor_report_ = start_ - kCursorReportEvery;
    window_start_ = start_;
  }

  // Every `continue` goes back to the check of control_gone, so no new wait for a frame starts
  // without it.
  Status run() {
    // Set before control_gone is first read. If the control ended earlier, the load below sees the
    // flag; if it ends later, mark_control_gone() finds this waker and cuts the wait short.
    p_.control.set_frame_waker(capture::capturer_waker(p_.capturer));
    for (;;) {
      // 1. The helper is gone.
      if (p_.control.control_gone.load()) {
        capture::stop_capturer(p_.capturer);
        KV_INFO(kCaptureWorkerTarget, "control channel is gone - exiting so this worker cannot outlive its helper",
                log::field("delivered", delivered_), log::field("encoded", encoded_), log::field("shipped", shipped_));
        return ok();
      }
      // 2. The capture gate.
      const bool want = p_.control.capture.load();
      // Only a change of the gate stops or starts the capturer; capturing_ remembers the side the
      // loop is on.
      if (want != capturing_) {
        if (!want) {
          capture::stop_capturer(p_.capturer);
          KV_INFO(kCaptureWorkerTarget, "capture PAUSED - the SYSTEM side is capturing a secure desktop itself");
          capturing_ = false;
          p_.clock.sleep_for(kPauseSleep);
          continue;
        }
        KV_TRY(capture::start_capturer(p_.capturer));
        enc::begin_capture_run(p_.encoder);  // the pause is no frame interval
        // The control block still holds the waker taken before the pause, so the restarted capture
        // has to hand in its own.
        p_.control.set_frame_waker(capture::capturer_waker(p_.capturer));
        KV_INFO(kCaptureWorkerTarget, "capture RESUMED - the SYSTEM side is using our frames again");
        capturing_ = true;
        continue;  // the control may have gone before the new capture's waker was set
      } else if (!capturing_) {
        p_.clock.sleep_for(kPauseSleep);
        continue;
      }
      // 3. The cursor on a static screen.
      if (p_.clock.mono_now() - last_cursor_report_ >= kCursorReportEvery) KV_TRY(report_cursor());
      // 4. The newest frame.
      capture::CapturedFrame frame = capture::wait_latest_frame(p_.capturer, kFrameWait);
      // No frame is normal on a static screen or after a wake; only a recorded failure reason
      // turns it into an error.
      if (!frame.is_frame()) {
        if (auto reason = capture::capture_failure_reason(p_.capturer)) return Error("capture died: " + *reason);
        continue;
      }
      KV_TRY_ASSIGN(bool go_on, ship(std::move(frame)));
      if (!go_on) return ok();
    }
  }

 private:
  // Sends a record with empty config and data. It goes out even when no cursor position is known,
  // and then carries the capture target alone.
  Status report_cursor() {
    FrameRecordHeader h;
    h.flags = kFrameCursorOnly;
    h.pixel_rate_limit = 0;
    put_cursor(h, p_.world.get_cursor_position());
    put_target(h, p_.world.current_capture_target());
    last_cursor_report_ = p_.clock.mono_now();
    return write_frame_record(p_.write_frame_pipe, h, {}, {});
  }

  // The five loads are separate, so one pass may see a new frame rate beside an old bitrate. The
  // next pass picks up the rest, because values are compared with applied_ and not with the
  // previous read.
  void apply_controls() {
    ControlValues v;
    v.target_fps = p_.control.target_fps.load();
    v.target_bitrate = p_.control.target_bitrate.load();
    v.gop_frames = p_.control.gop_frames.load();
    v.hide_cursor = p_.control.hide_cursor.load();
    v.codec = p_.control.codec.load();
    const ControlChanges c = apply_control_values(applied_, v);
    // The ceiling gets the rate as requested: for a target of 144 it is set to 144, while pacing
    // and encoder rate use applied_.fps(), which gives 120.
    if (c.capture_ceiling) {
      capture::set_capture_fps_ceiling(p_.capturer, *c.capture_ceiling);
      KV_INFO(kCaptureWorkerTarget, "abr applied capture ceiling", log::field("target_fps", *c.capture_ceiling));
    }
    if (c.bitrate) {
      enc::set_encoder_bitrate(p_.encoder, *c.bitrate);
      KV_INFO(kCaptureWorkerTarget, "abr applied encoder bitrate", log::field("target_bitrate", *c.bitrate));
    }
    if (c.hide_cursor) {
      KV_INFO(kCaptureWorkerTarget, "applied the viewer's local-cursor decision", log::field("hide_cursor", *c.hide_cursor));
    }
    if (c.codec) {
      // apply_control_values() lets only 1 and 2 through, so anything but 1 is HEVC here.
      const auto codec = *c.codec == 1 ? enc::VideoCodec::H264 : enc::VideoCodec::Hevc;
      enc::apply_codec_request(p_.encoder, codec);
      KV_INFO(kCaptureWorkerTarget, "applied the negotiated codec", log::display("codec", enc::video_codec_name(codec)));
    }
    if (c.encoder_rate) enc::set_encoder_rate(p_.encoder, c.encoder_rate->first, c.encoder_rate->second);
  }

  // Paces, encodes and writes one frame; false when the frame pipe is closed.
  Result<bool> ship(capture::CapturedFrame frame) {
    ++delivered_;
    // A new duplication (after a display pick, even of the output already shown, or a
    // rebuild) hands out the current picture at once, which may be the one just sent: it is
    // not sent twice, unless it is to carry a keyframe the helper asked for.
    if (!first_ && frame.captured_at_us != 0 && frame.captured_at_us == last_shipped_at_us_ &&
        !p_.control.reset_config.load() && !p_.control.force_keyframe.load())
      return true;
    // 5. Its age.
    const std::optional<uint64_t> now_us = host_windows::qpc::qpc_now_micros();
    const std::optional<uint64_t> captured =
        frame.captured_at_us != 0 ? std::optional<uint64_t>(frame.captured_at_us) : std::nullopt;
    // Taken before pacing and encoding, so the age leaves out the time this worker spends on the
    // frame. A stamp of 0 counts as no capture time.
    const uint32_t age = frame_age_us(captured, now_us);
    // 6-7. The requests and the values.
    const bool reset = p_.control.reset_config.exchange(false);
    // Swapped before pacing, yet not lost there: either request makes the frame forced, and
    // admit_frame() never turns a forced frame away. The duplicate check above only loads the
    // flags, so that they are still set here.
    const bool keyframe = p_.control.force_keyframe.exchange(false);
    // Before pacing and encoding, so that a new frame rate, bitrate or codec already counts for
    // this frame.
    apply_controls();
    // 8. Pacing.
    const auto elapsed = p_.clock.mono_now() - start_;
    const double elapsed_ms = std::chrono::duration<double, std::milli>(elapsed).count();
    const bool forced = first_ || reset || keyframe;
    // Returning true keeps the loop going. last_shipped_at_us_ stays as it was, so the same
    // picture handed out again later is not mistaken for one already sent.
    if (!admit_frame(credits_, elapsed_ms, applied_.fps(), forced)) return true;  // its pixels go with it
    // 9-10. Encode.
    if (first_ || reset) enc::request_encoder_keyframe(p_.encoder);
    const auto encode_start = p_.clock.mono_now();
    // A plain keyframe request reaches the encoder only through `forced`; the first frame and a
    // reset also make the explicit request above.
    KV_TRY_ASSIGN(enc::EncodedVideoFrame encoded,
                  enc::encode_video_frame(p_.encoder, runtime::encoder_frame_view(frame), forced));
    const auto encode_us = std::chrono::duration_cast<std::chrono::microseconds>(p_.clock.mono_now() - encode_start);
    ++encoded_;
    // The span points into `encoded`, which therefore has to live until the record is written. A
    // frame without codec config gives an empty span.
    const std::span<const uint8_t> config =
        encoded.codec_config ? std::span<const uint8_t>(*encoded.codec_config) : std::span<const uint8_t>();
    if (reset && !first_)
      KV_INFO(kCaptureWorkerTarget, "re-emitted codec config for a joining viewer", log::field("config_len", config.size()));
    // 11. The record.
    const capture::Extent extent = capture::unpack_extent(p_.extent->load());
    const auto [limit, backend] = enc::video_encoder_pixel_rate_limit(p_.encoder);
    FrameRecordHeader h;
    h.flags = encoded.keyframe ? kFrameKeyframe : 0;
    h.width = frame.width;
    h.height = frame.height;
    h.timestamp_us = encoded.pts;
    // From the capturer's cell and not from the frame, so it can differ from the width and height
    // above.
    h.extent_width = extent.width;
    h.extent_height = extent.height;
    h.pixel_rate_limit = limit;
    h.encoder_backend = static_cast<uint8_t>(backend);
    h.frame_age_us = age;
    const auto cursor = p_.world.get_cursor_position();
    put_cursor(h, cursor);
    put_target(h, p_.world.current_capture_target());
    const auto write_start = p_.clock.mono_now();
    const Status written = write_frame_record(p_.write_frame_pipe, h, config, encoded.data);
    const auto write_us = std::chrono::duration_cast<std::chrono::microseconds>(p_.clock.mono_now() - write_start);
    // Only a written record that carried a cursor puts off the next cursor-only one. With frames
    // every 17 ms the 100 ms never run out; once the screen stands still, the reports resume.
    if (written && cursor) last_cursor_report_ = p_.clock.mono_now();
    // 12. Stage timing.
    encode_sum_us_ += static_cast<unsigned __int128>(encode_us.count());
    write_sum_us_ += static_cast<unsigned __int128>(write_us.count());
    ++timed_;
    // Checked only when a frame was written or tried, so a window can last longer than 10 s.
    // timed_ is at least 1 here, which keeps the averages from dividing by zero: 600000 us over
    // 120 frames prints 5.00 ms.
    if (p_.clock.mono_now() - window_start_ >= kStageWindow) {
      KV_INFO(kCaptureWorkerTarget, "stage timing (which half is slow when frames are overwritten upstream)",
              log::field("frames", timed_),
              log::display("encode_avg_ms", two_decimals(static_cast<double>(encode_sum_us_) / timed_ / 1000.0)),
              log::display("write_avg_ms", two_decimals(static_cast<double>(write_sum_us_) / timed_ / 1000.0)),
              log::field("applied_fps", applied_.fps()));
      window_start_ = p_.clock.mono_now();
      timed_ = 0;
      encode_sum_us_ = write_sum_us_ = 0;
    }
    // 13. The helper closed the frame pipe.
    if (!written) {
      KV_INFO(kCaptureWorkerTarget, "frame pipe closed - worker exiting", log::field("error", written.error()),
              log::field("delivered", delivered_), log::field("encoded", encoded_), log::field("shipped", shipped_));
      capture::stop_capturer(p_.capturer);
      KV_INFO(kCaptureWorkerTarget,
              "capture worker stopped (delivered==encoded==shipped is invariant 3 holding: nothing sheds after the "
              "capturer)",
              log::field("delivered", delivered_), log::field("encoded", encoded_), log::field("shipped", shipped_));
      return false;
    }
    // 14.
    ++shipped_;
    // Recorded only after a successful write, for the duplicate check at the top of ship().
    last_shipped_at_us_ = frame.captured_at_us;
    if (first_) {
      KV_INFO(kCaptureWorkerTarget, "first encoded frame shipped", log::field("width", frame.width),
              log::field("height", frame.height), log::field("native_width", extent.width),
              log::field("native_height", extent.height), log::field("config_len", config.size()),
              log::field("data_len", encoded.data.size()), log::field("target_fps", applied_.fps()));
      // Until a record has gone out, every frame counts as the first and is forced.
      first_ = false;
    }
    return true;
  }

  WorkerLoopParts& p_;
  const Clock::MonoTime start_;
  uint64_t delivered_ = 0, encoded_ = 0, shipped_ = 0;
  // Starts at the default of 30 fps, so pacing has a rate before any control value arrives.
  AppliedControls applied_;
  FrameCredits credits_;
  Clock::MonoTime last_cursor_report_;
  Clock::MonoTime window_start_;
  uint64_t timed_ = 0;
  unsigned __int128 encode_sum_us_ = 0, write_sum_us_ = 0;
  bool first_ = true;
  // True because the capturer is handed over started; if the gate is already closed, the first
  // turn stops it.
  bool capturing_ = true;
  uint64_t last_shipped_at_us_ = 0;  // the capture stamp of the picture last sent
};

}  // namespace

// WorkerLoop keeps a reference to `parts`, which as a parameter outlives the temporary loop
// object.
Status run_worker_loop(WorkerLoopParts parts) { return WorkerLoop(parts).run(); }

}  // namespace kv::service
