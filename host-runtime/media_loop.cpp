#include "host-runtime/media_loop.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "host-runtime/host_status.hpp"
#include "host-runtime/housekeeping_actions.hpp"
#include "host-runtime/media_control.hpp"
#include "host-windows/capture/capturer.hpp"
#include "host-windows/encoder/video_encoder.hpp"
#include "host-windows/qpc.hpp"
#include "platform/base/log.hpp"
#include "platform/base/thread.hpp"
#include "proto/clock_sync.hpp"

namespace kv::runtime {

namespace enc = host_windows::encoder;
using namespace std::chrono_literals;

namespace {

constexpr auto kIdleTurn = 200ms;
constexpr auto kWorkerPoll = 5ms;
constexpr auto kFrameWait = 100ms;
constexpr auto kFailureWait = 2s;
constexpr auto kFailureSlice = 50ms;
constexpr double kPlaceholderGapMs = 1000.0;
constexpr uint32_t kPlaceholderAfterEmpty = 3;

constexpr const char* kStartHint =
    "Grant Screen Recording: System Settings → Privacy & Security → Screen Recording, then reconnect";
constexpr const char* kDiedHint =
    "Capture failed after starting. On hybrid-GPU (Optimus) laptops DXGI Desktop Duplication can be unavailable "
    "on every adapter — see the host log for the adapter/output candidate list.";

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Host-error kind "capture".
constexpr uint8_t kCaptureErrorKind = 0;

class LocalCapture final : public MediaCapture {
 public:
  LocalCapture(std::shared_ptr<capture::CaptureOutputs> outputs, MediaCtl& media, capture::ReattachHook hook)
      : has_outputs_(outputs != nullptr), capturer_(capture::new_capturer(std::move(outputs))) {
    capture::capturer_attach_shared_cells(capturer_, media.scale_target, media.source_extent);
    if (hook) capture::capturer_set_reattach_hook(capturer_, std::move(hook));
  }
  Status start() override {
    if (!has_outputs_) return Error("no capture outputs");
    return capture::start_capturer(capturer_);
  }
  capture::CapturedFrame wait_latest(std::chrono::nanoseconds timeout) override {
    return capture::wait_latest_frame(capturer_, timeout);
  }
  std::optional<std::string> failure_reason() override { return capture::capture_failure_reason(capturer_); }
  void stop() override { capture::stop_capturer(capturer_); }
  void set_fps_ceiling(uint32_t fps) override { capture::set_capture_fps_ceiling(capturer_, fps); }
  void set_hardware_path(bool hardware) override { capture::capturer_set_hardware_path(capturer_, hardware); }

 private:
  bool has_outputs_;
  capture::Capturer capturer_;
};

class LocalEncoder final : public MediaEncoder {
 public:
  LocalEncoder() : encoder_(enc::new_video_encoder()) {}
  Result<proto::EncodedVideoPacket> encode(const capture::CapturedFrame& frame, bool force) override {
    return enc::encode_video_frame(encoder_, encoder_frame_view(frame), force);
  }
  uint32_t target_bitrate() const override { return encoder_.config.bitrate_bps; }
  void set_target_bitrate(uint32_t bps) override { enc::set_encoder_bitrate(encoder_, bps); }
  void set_rate(uint32_t fps, uint32_t gop) override { enc::set_encoder_rate(encoder_, fps, gop); }
  void mark_keyframe_pending() override { enc::request_encoder_keyframe(encoder_); }
  void begin_capture_run() override { enc::begin_capture_run(encoder_); }
  void apply_codec(enc::VideoCodec codec) override { enc::apply_codec_request(encoder_, codec); }
  std::pair<uint64_t, enc::EncoderBackendKind> pixel_rate_limit() const override {
    return enc::video_encoder_pixel_rate_limit(encoder_);
  }

 private:
  enc::VideoEncoder encoder_;
};

// The encodes of the helper's own capture run on a thread of their own, so that a slow
// one (a stalled hardware transform waited out and rebuilt, the fall back to software)
// never keeps the media thread from relaying the worker's pictures once the worker is the
// source again. One encode at a time: the media thread hands a frame over and takes the
// outcome back, and touches the encoder only while no encode is in hand. Where no thread
// can be started, the encode runs at once on the caller's thread.
class EncodeLane {
 public:
  struct Outcome {
    Result<proto::EncodedVideoPacket> packet;
    std::chrono::nanoseconds took{0};  // on the loop's clock
    uint64_t captured_at_us = 0;       // the frame's
  };

  EncodeLane(MediaEncoder& encoder, Clock& clock) : encoder_(encoder), clock_(clock) {}
  ~EncodeLane() { stop(); }
  EncodeLane(const EncodeLane&) = delete;
  EncodeLane& operator=(const EncodeLane&) = delete;

  // An encode was handed over and its outcome not taken yet.
  bool busy() const { return busy_; }

  // Hands `frame` over (the lane holds it until its encode is done). Only when not busy.
  void submit(capture::CapturedFrame frame, bool force) {
    busy_ = true;
    if (!thread_.joinable() && !inline_) start_thread();
    if (inline_) {
      outcome_.emplace(encode(frame, force));
      return;
    }
    {
      std::lock_guard lock(mu_);
      job_.emplace(Job{std::move(frame), force});
    }
    cv_.notify_all();
  }

  // The outcome of the encode in hand, once it is there, waiting up to `wait` (real time:
  // the encode runs on a real thread whatever the loop's clock).
  std::optional<Outcome> take(std::chrono::nanoseconds wait) {
    if (!busy_) return std::nullopt;
    std::unique_lock lock(mu_);
    if (!outcome_) cv_.wait_for(lock, wait, [this] { return outcome_.has_value(); });
    if (!outcome_) return std::nullopt;
    busy_ = false;
    return std::exchange(outcome_, std::nullopt);
  }

  // Lets the encode in hand finish and ends the thread.
  void stop() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Job {
    capture::CapturedFrame frame;
    bool force = false;
  };

  Outcome encode(const capture::CapturedFrame& frame, bool force) {
    const auto before = clock_.mono_now();
    auto packet = encoder_.encode(frame, force);
    return Outcome{std::move(packet), clock_.mono_now() - before, frame.captured_at_us};
  }

  void start_thread() {
    auto t = try_spawn_named_thread(kMediaEncodeThreadName, [this] { run(); });
    if (t.ok()) {
      thread_ = std::move(*t);
      return;
    }
    KV_WARN(kRuntimeTarget, "could not start the encode thread - encoding on the media thread",
            log::field("error", t.error().one_line()));
    inline_ = true;
  }

  void run() {
    (void)host_windows::encoder::raise_thread_priority();  // as the media thread's own
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return job_.has_value() || ending_; });
      if (ending_) return;
      Job job = std::move(*job_);
      job_.reset();
      lock.unlock();
      Outcome out = encode(job.frame, job.force);
      job.frame = {};  // released before the outcome is handed back
      lock.lock();
      outcome_.emplace(std::move(out));
      cv_.notify_all();
    }
  }

  MediaEncoder& encoder_;
  Clock& clock_;
  bool busy_ = false;    // the media thread's view
  bool inline_ = false;  // no thread could be started
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Job> job_;
  std::optional<Outcome> outcome_;
  bool ending_ = false;
};

// The once-a-second statistics of the media trace.
struct TraceWindow {
  Clock::MonoTime start{};
  uint64_t channel_delivered = 0, channel_age_max_us = 0, channel_age_pts_us = 0;
  uint64_t pacer_admitted = 0, pacer_dropped = 0;
  uint64_t encoder_produced = 0, encoder_empty = 0, encoder_errors = 0, encoder_bytes = 0;
  uint64_t encode_max_us = 0, encode_pts_us = 0;
  void reset(Clock::MonoTime now) { *this = TraceWindow{}, start = now; }
};

uint64_t packet_bytes(const proto::EncodedVideoPacket& p) {
  return sat_add(p.data.size(), p.codec_config ? p.codec_config->size() : 0);
}

// The loop's own state and steps.
class MediaLoop {
 public:
  MediaLoop(MediaLoopInputs in, MediaLoopOptions opt)
      : video_(std::move(in.video)),
        media_(std::move(in.media)),
        external_(std::move(in.external_source)),
        clock_(opt.clock ? *opt.clock : process_clock()),
        capture_clock_(std::move(opt.capture_clock_us)) {
    if (!capture_clock_) capture_clock_ = [] { return host_windows::qpc::qpc_now_micros().value_or(0); };
    capture_ = opt.make_capture ? opt.make_capture(*media_, in.capture_thread_attach)
                                : new_local_media_capture(opt.outputs, *media_, in.capture_thread_attach);
    media_->capture_cells_shared.store(true);
    encoder_ = opt.make_encoder ? opt.make_encoder() : new_local_media_encoder();
    lane_.emplace(*encoder_, clock_);
    if (external_ && external_->start_frame_pump) {
      auto hand_over = std::exchange(external_->start_frame_pump, [](SharedMediaCtl) {});
      hand_over(media_);
    }
    start_ = clock_.mono_now();
    trace_ = opt.trace.value_or(proto::media_trace_enabled());
    window_.reset(start_);
  }

  void run() {
    while (turn()) {
    }
    lane_->stop();  // the encode in hand may still read a picture of the capturer
    stop_capture();
  }

 private:
  double now_ms() const { return std::chrono::duration<double, std::milli>(clock_.mono_now() - start_).count(); }

  void stop_capture() {
    if (!started_) return;
    capture_->stop();
    started_ = false;
  }

  bool external_active() const {
    return external_ && external_->frames && external_->worker_video_active && external_->worker_video_active->load();
  }

  // False once the run loop has dropped the channel.
  bool hand_off(proto::EncodedVideoPacket frame) {
    return video_.blocking_send(std::move(frame)) == async::SendResult::accepted;
  }

  void count_produced(const proto::EncodedVideoPacket& frame) {
    media_->produced_bytes.fetch_add(packet_bytes(frame));
    media_->produced_packets.fetch_add(1);
  }

  // Ends early when media is switched off or the worker becomes the source.
  void failure_wait() {
    const auto deadline = clock_.mono_now() + kFailureWait;
    while (clock_.mono_now() < deadline && media_->running.load() && !video_.is_closed() && !external_active())
      clock_.sleep_for(kFailureSlice);
  }

  // The outcome of the encode in hand; none when the worker became the source before it
  // came: the encode is left to finish (settle_overtaken_encode) while the worker's
  // pictures are relayed.
  std::optional<EncodeLane::Outcome> await_encode() {
    for (;;) {
      if (auto out = lane_->take(kWorkerPoll)) return out;
      if (external_active()) return std::nullopt;
    }
  }

  // The encode of a new local picture: its outcome, or none when the worker's turn
  // overtook it.
  std::optional<EncodeLane::Outcome> encode_local(capture::CapturedFrame frame, bool force) {
    lane_->submit(std::move(frame), force);
    auto done = await_encode();
    if (!done) relayed_since_overtaken_ = false;
    return done;
  }

  // A local picture whose encode the worker's turn overtook, once it is done. While no
  // picture of the worker has been relayed, it still goes out: it bridges the worker's
  // start. After one, it would step the viewer back and break the worker's stream: it is
  // dropped, and the next local picture opens a stream of its own (a keyframe with its
  // parameter sets). False once the run loop has gone.
  bool finish_overtaken(EncodeLane::Outcome out) {
    note_encode(out);
    publish_encoder_facts();
    if (!relayed_since_overtaken_) {
      if (out.packet.ok() && !out.packet->data.empty()) return send_local(std::move(*out.packet));
      return true;
    }
    encoder_->mark_keyframe_pending();
    KV_DEBUG(kRuntimeTarget, "local picture dropped: the worker's pictures went out while it was encoded");
    return true;
  }

  // An overtaken encode, once it is done. False once the run loop has gone.
  bool settle_overtaken_encode() {
    if (!lane_->busy()) return true;
    auto out = lane_->take(std::chrono::nanoseconds{0});
    return !out || finish_overtaken(std::move(*out));
  }

  // A local picture to the run loop. False once the run loop has gone.
  bool send_local(proto::EncodedVideoPacket packet) {
    empty_run_ = 0;
    count_produced(packet);
    if (packet.pts != 0) media_->last_local_pts.store(packet.pts);
    placeholder_sent_ = false;
    return hand_off(std::move(packet));
  }

  bool turn() {
    if (video_.is_closed()) return false;
    if (!settle_overtaken_encode()) return false;
    if (!media_->running.load()) {
      if (started_ && !lane_->busy()) {
        KV_DEBUG(kRuntimeTarget, "[KL-WEDGE] media_loop: calling capturer.stop (not-running path)");
        capture_->stop();
        KV_DEBUG(kRuntimeTarget, "[KL-WEDGE] media_loop: capturer.stop returned (not-running path)");
        started_ = false;
      }
      // With no session running, the worker's frames reach nobody: the last ones it wrote
      // before its capture stopped would otherwise open the next session's stream without
      // its keyframe.
      drop_stale_external_frames();
      rearm_relay_keyframe();
      fresh_stream_ = true;
      wait_for_media_running(*media_, clock_, kIdleTurn);
      return true;
    }
    if (external_active()) return relay_turn();
    // The worker was the source for a while during the last local encode: it is waited
    // out (or the worker returns first) before the capture goes on.
    if (lane_->busy()) {
      auto out = await_encode();
      return !out || finish_overtaken(std::move(*out));
    }
    drop_stale_external_frames();
    rearm_relay_keyframe();
    if (!started_) {
      KV_DEBUG(kRuntimeTarget, "[KL-WEDGE] media_loop: calling capturer.start");
      auto st = capture_->start();
      if (!st.ok()) {
        const std::string error = st.error().one_line();
        KV_ERROR(kRuntimeTarget, "capture start failed (Screen Recording TCC?)", log::field("error", error));
        surface_host_error_to_status(kCaptureErrorKind, "screen capture failed: " + error, kStartHint);
        failure_wait();
        return true;
      }
      clear_host_error_status();
      started_ = true;
      // The time since the last run's frames is no frame interval: the encoder measures
      // the rate it is fed afresh.
      encoder_->begin_capture_run();
      // A session's stream opens with a keyframe and its parameter sets, whichever comes
      // first: this thread waking as media is switched on, or the session's own keyframe
      // requests (the encoder is the one the last session used).
      if (fresh_stream_) encoder_->mark_keyframe_pending();
      fresh_stream_ = false;
    }
    capture::CapturedFrame frame = capture_->wait_latest(kFrameWait);
    // The worker became the source while this turn waited: the keyframe requests raised
    // by that switch are the worker's, so this last local frame is dropped untouched.
    if (frame.is_frame() && external_active()) return true;
    // A capture that takes over from the worker hands out the picture on screen at once,
    // which the worker may have sent already: a picture no newer than the last relayed one
    // would repeat it. It is dropped untouched; the keyframe requests wait for the next.
    // Only that first picture can repeat the worker's, so at most one is dropped, whatever
    // the worker's stamps say.
    if (frame.is_frame() && last_relayed_pts_ != 0) {
      const bool repeat = frame.captured_at_us != 0 && frame.captured_at_us <= last_relayed_pts_;
      last_relayed_pts_ = 0;
      if (repeat) return true;
    }
    if (!frame.is_frame()) {
      if (auto reason = capture_->failure_reason()) {
        KV_ERROR(kRuntimeTarget, "capture died after a successful start", log::field("error", *reason));
        surface_host_error_to_status(kCaptureErrorKind, "screen capture stopped: " + *reason, kDiedHint);
        const uint32_t failures = media_->capture_failures.load();
        if (failures != UINT32_MAX) media_->capture_failures.store(failures + 1);
        KV_DEBUG(kRuntimeTarget, "[KL-WEDGE] media_loop: calling capturer.stop (fatal-error path)");
        capture_->stop();
        KV_DEBUG(kRuntimeTarget, "[KL-WEDGE] media_loop: capturer.stop returned (fatal-error path)");
        failure_wait();
        started_ = false;
      }
      return true;
    }
    return frame_turn(std::move(frame));
  }

  // Worker frames still queued when the helper took over the video, or while no session
  // ran, are stale by the time they would be relayed: they are dropped.
  void drop_stale_external_frames() {
    if (!external_ || !external_->frames) return;
    while (external_->frames->try_recv().has_item()) {
    }
  }

  void rearm_relay_keyframe() {
    relay_needs_keyframe_ = true;
    relay_keyframe_asked_ = false;
  }

  bool relay_turn() {
    // A capture whose picture is still being encoded is stopped once the encode is done.
    if (!lane_->busy()) stop_capture();
    auto got = external_->frames->try_recv();
    if (got.is_empty()) {
      clock_.sleep_for(kWorkerPoll);
      return true;
    }
    if (got.is_closed()) {
      KV_ERROR(kRuntimeTarget, "external video source disconnected - falling back to local capture");
      external_.reset();
      return true;
    }
    proto::EncodedVideoPacket frame = got.take();
    // The worker captured it: the capture rate of the host status counts it.
    media_->captured_frames.store(sat_add(media_->captured_frames.load(), 1));
    if (frame.data.empty()) return true;
    // A relayed stream opens with a keyframe and its parameter sets: pictures the worker
    // encoded before (still in its pipe, or in the pump's hands as the session began)
    // depend on frames nobody received. They are dropped, and the worker is asked once
    // for a keyframe with parameter sets.
    if (relay_needs_keyframe_) {
      if (!frame.keyframe || !frame.codec_config || frame.codec_config->empty()) {
        if (!relay_keyframe_asked_) {
          media_->resync_keyframe().store(true);
          media_->force_keyframe().store(true);
          relay_keyframe_asked_ = true;
        }
        return true;
      }
      relay_needs_keyframe_ = false;
      relay_keyframe_asked_ = false;
    }
    count_produced(frame);
    if (frame.pts != 0) last_relayed_pts_ = frame.pts;
    relayed_since_overtaken_ = true;
    return hand_off(std::move(frame));
  }

  bool frame_turn(capture::CapturedFrame frame) {
    // Age and publication.
    const uint64_t qpc_now = capture_clock_();
    if (frame.captured_at_us != 0 && qpc_now != 0 && frame.captured_at_us <= qpc_now) {
      const uint64_t age = qpc_now - frame.captured_at_us;
      uint64_t seen = media_->capture_latency_max.load();
      while (seen < age && !media_->capture_latency_max.compare_exchange_weak(seen, age)) {
      }
      if (trace_ && age >= window_.channel_age_max_us) {
        window_.channel_age_max_us = age;
        window_.channel_age_pts_us = frame.captured_at_us;
      }
    }
    if (trace_) {
      window_.channel_delivered = sat_add(window_.channel_delivered, 1);
      emit_trace_window(qpc_now);
    }
    const capture::Extent frame_extent{frame.width, frame.height};
    const capture::Extent source = capture::unpack_extent(media_->source_extent->load());
    publish_extent(*media_, source.empty() ? frame_extent : source);
    media_->captured_frames.store(sat_add(media_->captured_frames.load(), 1));
    media_->encode_extent->store(capture::pack_extent(frame_extent));
    media_->capture_failures.store(0);

    // Pacing and keyframe admission.
    const double now = now_ms();
    const bool want_key = media_->force_keyframe().load() || media_->resync_keyframe().load();
    bool forced = false;
    uint32_t left = media_->forced_frames.load();
    while (left > 0 && !media_->forced_frames.compare_exchange_weak(left, left - 1)) {
    }
    forced = left > 0;
    const PacerVerdict verdict = admit_frame(pacer_, {now, media_->fps.load(), want_key, forced});
    if (!verdict.admitted) {
      if (trace_) window_.pacer_dropped = sat_add(window_.pacer_dropped, 1);
      started_ = true;
      return true;
    }
    if (trace_) window_.pacer_admitted = sat_add(window_.pacer_admitted, 1);

    apply_settings();
    const bool force = media_->force_keyframe().exchange(false);
    const uint64_t captured_at = frame.captured_at_us;
    auto done = encode_local(std::move(frame), force);
    started_ = true;
    if (!done) return true;  // the worker's turn; this picture is settled when it comes
    note_encode(*done);
    publish_encoder_facts();
    auto& encoded = done->packet;
    bool open = true;
    if (!encoded.ok()) {
      if (const auto suppressed = encode_failed_log_.admit(clock_))
        KV_WARN(kRuntimeTarget, "encode failed", log::field("error", encoded.error().one_line()),
                log::field("suppressed", *suppressed));
    } else if (!encoded->data.empty()) {
      open = send_local(std::move(*encoded));
    } else {
      if (empty_run_ != UINT32_MAX) ++empty_run_;
      if (const auto suppressed = empty_log_.admit(clock_))
        KV_WARN(kRuntimeTarget, "[KL-HOST] empty video packet from encoder — treating as monitor-off candidate",
                log::field("consecutive", empty_run_), log::field("suppressed", *suppressed));
      if (empty_run_ >= kPlaceholderAfterEmpty &&
          (!placeholder_sent_ || now - placeholder_at_ms_ >= kPlaceholderGapMs))
        open = send_placeholder(frame_extent, captured_at, now);
    }
    return open;
  }

  void apply_settings() {
    const uint32_t bitrate = media_->bitrate.load();
    if (bitrate != 0 && bitrate != last_bitrate_) {
      if (bitrate != encoder_->target_bitrate()) encoder_->set_target_bitrate(bitrate);
      KV_INFO(kRuntimeTarget, "[KL-HOST] abr applied encoder bitrate", log::field("target_bitrate", bitrate));
      last_bitrate_ = bitrate;
    }
    const uint32_t fps = media_->fps.load();
    if (fps != 0) {
      const uint32_t gop = media_->gop_frames.load();
      if (gop != 0 && std::pair(fps, gop) != last_rate_) {
        encoder_->set_rate(fps, gop);
        last_rate_ = {fps, gop};
      }
      if (fps != last_ceiling_) {
        capture_->set_fps_ceiling(fps);
        last_ceiling_ = fps;
      }
    }
    const uint8_t codec = media_->codec.load();
    if (codec != last_codec_) {
      if (codec == 1 || codec == 2) {
        encoder_->apply_codec(codec == 1 ? enc::VideoCodec::H264 : enc::VideoCodec::Hevc);
        encoder_->mark_keyframe_pending();
        media_->force_keyframe().store(true);
        KV_INFO(kRuntimeTarget, "[KL-HOST] negotiated codec applied to encoder",
                log::field("codec", codec == 1 ? "h264" : "hevc"));
      }
      last_codec_ = codec;
    }
    if (media_->resync_keyframe().exchange(false)) encoder_->mark_keyframe_pending();
  }

  // The trace window's encoder counters.
  void note_encode(const EncodeLane::Outcome& done) {
    const auto& out = done.packet;
    if (trace_) {
      const auto us = static_cast<uint64_t>(
          std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(done.took).count()));
      if (us >= window_.encode_max_us) {
        window_.encode_max_us = us;
        window_.encode_pts_us = done.captured_at_us;
      }
      if (!out.ok())
        window_.encoder_errors = sat_add(window_.encoder_errors, 1);
      else if (out->data.empty())
        window_.encoder_empty = sat_add(window_.encoder_empty, 1);
      else {
        window_.encoder_produced = sat_add(window_.encoder_produced, 1);
        window_.encoder_bytes = sat_add(window_.encoder_bytes, packet_bytes(*out));
      }
    }
  }

  void publish_encoder_facts() {
    const auto [limit, backend] = encoder_->pixel_rate_limit();
    if (!published_facts_ || *published_facts_ != std::pair(limit, backend)) {
      media_->pixel_rate_limit.store(limit);
      media_->pixel_rate_limited.store(limit != 0 && limit != enc::kUnlimitedPixelRate);
      media_->encoder_backend.store(static_cast<uint8_t>(backend));
      published_facts_ = std::pair(limit, backend);
    }
    const bool hardware = backend == enc::EncoderBackendKind::HardwareD3d11;
    if (hardware != hardware_path_) {
      capture_->set_hardware_path(hardware);
      hardware_path_ = hardware;
    }
  }

  bool send_placeholder(capture::Extent extent, uint64_t captured_at_us, double now) {
    capture::CapturedFrame black;
    black.kind = capture::FrameKind::Cpu;
    black.width = extent.width;
    black.height = extent.height;
    black.captured_at_us = captured_at_us;
    black.pixels.assign(static_cast<size_t>(extent.width) * extent.height * 4, 0);
    encoder_->mark_keyframe_pending();
    auto done = encode_local(std::move(black), true);
    if (!done) return true;
    note_encode(*done);
    auto& out = done->packet;
    if (!out.ok()) {
      KV_WARN(kRuntimeTarget, "[KL-HOST] placeholder encode failed after empty video packet",
              log::field("error", out.error().one_line()));
      return true;
    }
    if (out->data.empty()) {
      KV_WARN(kRuntimeTarget, "[KL-HOST] placeholder encode also returned empty packet", log::field("consecutive", empty_run_));
      return true;
    }
    count_produced(*out);
    const bool open = hand_off(std::move(*out));
    KV_INFO(kRuntimeTarget, "[KL-HOST] sent black placeholder for empty encoder output", log::field("consecutive", empty_run_));
    placeholder_sent_ = true;
    placeholder_at_ms_ = now;
    return open;
  }

  void emit_trace_window(uint64_t qpc_now) {
    const auto now = clock_.mono_now();
    if (now - window_.start < 1s) return;
    const bool have_age = window_.channel_age_max_us != 0 || window_.channel_age_pts_us != 0;
    const bool have_encode = window_.encode_max_us != 0 || window_.encode_pts_us != 0;
    KV_INFO(kRuntimeTarget, "[KL-TRACE-HOST] producer stages", log::field("t_qpc_us", qpc_now),
            log::field("channel_delivered", window_.channel_delivered),
            log::field("channel_age_max_us", window_.channel_age_max_us),
            log::field("channel_age_pts_us", have_age ? window_.channel_age_pts_us : 0),
            log::field("pacer_admitted", window_.pacer_admitted), log::field("pacer_dropped", window_.pacer_dropped),
            log::field("encoder_produced", window_.encoder_produced), log::field("encoder_empty", window_.encoder_empty),
            log::field("encoder_errors", window_.encoder_errors), log::field("encoder_bytes", window_.encoder_bytes),
            log::field("encode_max_us", window_.encode_max_us),
            log::field("encode_pts_us", have_encode ? window_.encode_pts_us : 0));
    window_.reset(now);
  }

  async::Sender<proto::EncodedVideoPacket> video_;
  SharedMediaCtl media_;
  std::optional<WorkerVideoFeed> external_;
  Clock& clock_;
  std::function<uint64_t()> capture_clock_;
  std::unique_ptr<MediaCapture> capture_;
  std::unique_ptr<MediaEncoder> encoder_;
  std::optional<EncodeLane> lane_;  // after the encoder: it ends first
  Clock::MonoTime start_{};
  bool trace_ = false;
  TraceWindow window_;

  bool started_ = false;
  // Media was off since the capture last started: the next picture opens a new stream.
  bool fresh_stream_ = false;
  // The next relayed worker picture must be a keyframe with parameter sets (set while no
  // session runs and while the helper captures by itself), and whether it was asked for.
  bool relay_needs_keyframe_ = true;
  bool relay_keyframe_asked_ = false;
  // The capture time of the last picture relayed from the worker.
  uint64_t last_relayed_pts_ = 0;
  // A picture of the worker went out since the last local encode was overtaken.
  bool relayed_since_overtaken_ = false;
  PacerState pacer_;
  uint32_t empty_run_ = 0;
  bool placeholder_sent_ = false;
  double placeholder_at_ms_ = 0.0;
  uint32_t last_bitrate_ = 0;
  std::pair<uint32_t, uint32_t> last_rate_{0, 0};
  uint32_t last_ceiling_ = 0;
  uint8_t last_codec_ = 0;
  std::optional<std::pair<uint64_t, enc::EncoderBackendKind>> published_facts_;
  bool hardware_path_ = false;
  // Per-frame warnings are summarised: one line a second with the number left out.
  log::EveryInterval encode_failed_log_{1s};
  log::EveryInterval empty_log_{1s};
};

}  // namespace

PacerVerdict admit_frame(PacerState& s, const PacerInput& in) {
  PacerVerdict v;
  v.key_admitted = in.want_key && (!s.key_seen || !s.last_key_ms || in.now_ms - *s.last_key_ms >= kKeyframeBypassMs);
  if (in.fps != 0) {
    const double f = in.fps;
    s.credit = std::min(s.credit + std::max(in.now_ms - s.previous_ms, 0.0) / 1000.0 * f, std::max(f * 0.25, 8.0));
    if (in.forced || v.key_admitted) {
      s.credit = std::max(s.credit - 1.0, 0.0);
      v.admitted = true;
    } else if (s.credit >= 1.0) {
      s.credit -= 1.0;
      v.admitted = true;
    }
  } else {
    v.admitted = true;
  }
  s.previous_ms = in.now_ms;
  if (!v.admitted) {
    v.key_admitted = false;
    return v;
  }
  if (v.key_admitted) s.last_key_ms = in.now_ms;
  if (in.want_key) s.key_seen = true;
  return v;
}

std::unique_ptr<MediaCapture> new_local_media_capture(std::shared_ptr<capture::CaptureOutputs> outputs,
                                                      MediaCtl& media, capture::ReattachHook reattach_hook) {
  return std::make_unique<LocalCapture>(std::move(outputs), media, std::move(reattach_hook));
}

std::unique_ptr<MediaEncoder> new_local_media_encoder() { return std::make_unique<LocalEncoder>(); }

void media_loop(MediaLoopInputs inputs, MediaLoopOptions options) {
  MediaLoop loop(std::move(inputs), std::move(options));
  loop.run();
}

}  // namespace kv::runtime
