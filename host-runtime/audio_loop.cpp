/*
 * Captures audio, encodes it to AAC and sends the packets into a channel until that channel
 * closes. AudioLoop::run waits for a running session, calls bring_up to start capture and encoder,
 * then stays in stream until the session ends or capture dies. Capture failures lead to a growing
 * pause and a fresh bring-up, while a failed encode costs only its chunk. The loop shares the
 * running flag and the configuration resend flag with other code; the rest of its state stays
 * inside the object. Capture and encoding sit behind AudioPipeline, so the options can supply
 * another pipeline.
 */
#include "host-runtime/audio_loop.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "host-runtime/media_control.hpp"
#include "host-runtime/media_threads.hpp"
#include "host-windows/audio_encoder/aac_encoder.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"

namespace kv::runtime {

namespace audio = host_windows::audio;
namespace ae = host_windows::audio_encoder;
using namespace std::chrono_literals;

namespace {

constexpr auto kFormatPoll = 50ms;
// With 50 ms per poll, a bring-up waits at most 40 sleeps, about 2 s, for the format.
constexpr int kFormatPolls = 40;
constexpr auto kChunkPoll = 5ms;
// The progress line appears for packets 1, 251, 501 and so on, counted from the last bring-up.
constexpr uint64_t kProgressEvery = 250;

// The default pipeline. One capturer is kept for the object's whole life and is started and
// stopped repeatedly, while the encoder is made anew for every bring-up.
class LoopbackAac final : public AudioPipeline {
 public:
  Status start_capture() override { return audio::start_audio_capture(capturer_); }
  std::optional<audio::AudioFormat> capture_format() override { return audio::audio_capture_format(capturer_); }
  std::optional<audio::AudioPacket> try_recv() override { return audio::try_recv_audio_packet(capturer_); }
  std::optional<std::string> stop_reason() override { return audio::audio_stop_reason(capturer_); }
  void stop_capture() override { audio::stop_audio_capture(capturer_); }
  Result<std::vector<uint8_t>> configure_encoder(uint32_t rate, uint16_t channels, uint32_t bitrate) override {
    // Replaces any earlier encoder, so no encoder state carries over. If configuring fails, the
    // new object stays in place until drop_encoder, which bring_up calls for that reason.
    encoder_.emplace();
    return ae::configure_aac_encoder(*encoder_, rate, channels, bitrate);
  }
  Result<std::vector<proto::EncodedAudioPacket>> encode(const audio::AudioPacket& chunk) override {
    if (!encoder_) return Error("AAC encoder not configured");
    return ae::encode_aac_audio(*encoder_, chunk);
  }
  void drop_encoder() override { encoder_.reset(); }

 private:
  audio::AudioCapturer capturer_ = audio::new_audio_capturer();
  std::optional<ae::AacEncoder> encoder_;
};

// Plain comparisons depend on no locale and accept negative char values, which std::isspace does
// not.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

class AudioLoop {
 public:
  AudioLoop(async::Sender<proto::EncodedAudioPacket> tx, AudioConfigResend resend, SharedMediaCtl media,
            AudioLoopOptions opt)
      : tx_(std::move(tx)),
        resend_(resend ? std::move(resend) : std::make_shared<std::atomic<bool>>(true)),
        media_(std::move(media)),
        clock_(opt.clock ? *opt.clock : process_clock()) {
    pipeline_ = opt.make_pipeline ? opt.make_pipeline() : new_loopback_aac_pipeline();
    std::optional<std::string> text = opt.fault_after_ms;
    // A text in the options wins over the environment variable, even if it does not parse.
    // Unusable text from either source leaves the seam off.
    if (!text) {
      if (const char* env = std::getenv("KELVARA_TEST_AUDIO_FAULT_AFTER_MS")) text = std::string(env);
    }
    if (text && utf8_valid(*text)) fault_after_ms_ = parse_audio_fault_after_ms(*text);
    if (fault_after_ms_)
      KV_WARN(kRuntimeTarget, "[KL-HOST-AUDIO] TEST SEAM armed: one synthetic capture fault after the first start",
              log::field("after_ms", *fault_after_ms_));
  }

  void run() {
    for (;;) {
      const int go = continue_or_stop();
      if (go == 2) break;
      // A session that starts after a wait begins with the shortest pause, and its first failure
      // is logged as a warning again.
      if (go == 1) attempt_ = 0;
      auto failure = bring_up();
      if (failure) {
        if (attempt_ == 0)
          KV_WARN(kRuntimeTarget, "[KL-HOST-AUDIO] capture bring-up failed — video-only until it comes back",
                  log::field("error", *failure));
        else
          KV_DEBUG(kRuntimeTarget, "[KL-HOST-AUDIO] capture bring-up failed again", log::field("error", *failure),
                   log::field("attempt", attempt_));
        // Capture may already be running when the format or the encoder step fails, so it is
        // stopped after every failed bring-up.
        pipeline_->stop_capture();
        if (!backoff()) break;
        continue;
      }
      if (!stream()) break;
    }
    // A closed channel can end stream with capture still running. On other exits this is a
    // repeated stop, or one without a start, so a pipeline must accept both calls in any state.
    pipeline_->stop_capture();
    pipeline_->drop_encoder();
  }

 private:
  bool stopped() const { return tx_.is_closed(); }

  // 2: the channel closed; 0: media runs now; 1: media started running after a wait.
  int continue_or_stop() {
    return audio_continue_or_stop(*media_, [this] { return stopped(); }, clock_);
  }

  // Sleeps the back-off of the current attempt; false when the channel closed.
  bool backoff() {
    if (!sleep_unless_audio_stopped([this] { return stopped(); }, audio_backoff_seconds(attempt_), clock_))
      return false;
    // Stops at the maximum: wrapping to 0 would bring back the short pauses and the first-failure
    // warning.
    if (attempt_ != UINT32_MAX) ++attempt_;
    return true;
  }

  // The bring-up error, or none when capture and encoder run.
  std::optional<std::string> bring_up() {
    if (auto st = pipeline_->start_capture(); !st.ok())
      return "audio capture start failed: " + st.error().one_line();
    // Set once and kept across restarts, so the test fault is timed from the first successful
    // start.
    if (fault_after_ms_ && !first_start_) first_start_ = clock_.mono_now();
    std::optional<audio::AudioFormat> format = pipeline_->capture_format();
    for (int polls = 0; !format; ++polls) {
      if (polls == kFormatPolls) return std::string("audio capture format unavailable");
      clock_.sleep_for(kFormatPoll);
      format = pipeline_->capture_format();
    }
    auto asc = pipeline_->configure_encoder(format->sample_rate, format->channels, kAacBitrate);
    if (!asc.ok()) {
      pipeline_->drop_encoder();
      return "AAC encoder configure failed: " + asc.error().one_line();
    }
    asc_ = std::move(*asc);
    // Every bring-up configures a new encoder, so the flag is raised again and the next packet
    // without a side payload carries the configuration just stored in asc_.
    resend_->exchange(true);
    if (attempt_ != 0)
      KV_INFO(kRuntimeTarget, "[KL-HOST-AUDIO] capture restarted — re-arming the ASC resend so viewers reconfigure",
              log::field("attempts", attempt_));
    KV_INFO(kRuntimeTarget, "[KL-HOST-AUDIO] AAC capture+encode started — streaming packets to the seal consumer",
            log::field("sample_rate", format->sample_rate), log::field("channels", format->channels),
            log::field("asc_len", asc_.size()));
    packets_ = 0;
    return std::nullopt;
  }

  // False when the thread ends (the channel closed).
  bool stream() {
    for (;;) {
      // Tested before each chunk, so chunks still waiting when the session ends are not encoded.
      // Returning true sends run back to wait for the next session.
      if (!media_->running.load()) {
        pipeline_->stop_capture();
        pipeline_->drop_encoder();
        KV_INFO(kRuntimeTarget, "[KL-HOST-AUDIO] session ended — capture stopped, idle until the next session",
                log::field("packets", packets_));
        attempt_ = 0;
        return true;
      }
      // fault_fired_ limits the seam to one fault. Time between sessions counts too: with 5000,
      // the first pass at least 5 s after the first start fails.
      if (fault_after_ms_ && !fault_fired_ && first_start_ &&
          clock_.mono_now() - *first_start_ >= std::chrono::milliseconds(*fault_after_ms_)) {
        fault_fired_ = true;
        return died("TEST SEAM: synthetic audio capture fault (KELVARA_TEST_AUDIO_FAULT_AFTER_MS)");
      }
      auto chunk = pipeline_->try_recv();
      if (!chunk) {
        // The stop reason is asked for only when no chunk is waiting, so audio captured before the
        // failure is still sent.
        if (auto reason = pipeline_->stop_reason()) return died(*reason);
        // Without packets there is no send to reveal a closed channel, so the idle path checks for
        // it.
        if (stopped()) return false;
        clock_.sleep_for(kChunkPoll);
        continue;
      }
      // The count is reset by a received chunk, not by a successful start. A capture that starts
      // and dies without delivering anything therefore keeps lengthening its pauses.
      attempt_ = 0;
      auto encoded = pipeline_->encode(*chunk);
      if (!encoded.ok()) {
        // admit returns the number of lines held back when a line is due, and nothing otherwise.
        if (const auto suppressed = encode_failed_log_.admit(clock_))
          KV_WARN(kRuntimeTarget, "AAC encode failed — chunk dropped", log::field("error", encoded.error().one_line()),
                  log::field("suppressed", *suppressed));
        continue;
      }
      for (auto& packet : *encoded) {
        // The order of the tests matters: a packet that already has a side payload leaves the flag
        // raised for a later one. The exchange lowers it as it reads it, so one request marks one
        // packet.
        if (!packet.side_payload && resend_->exchange(false)) packet.side_payload = asc_;
        if (packets_ % kProgressEvery == 0)
          KV_INFO(kRuntimeTarget, "[KL-HOST-AUDIO] encoded", log::field("packets", packets_ + 1),
                  log::field("bytes", packet.data.size()));
        if (packets_ != UINT64_MAX) ++packets_;
        // Any result but acceptance ends the thread; the rest of the chunk's packets are dropped.
        if (tx_.blocking_send(std::move(packet)) != async::SendResult::accepted) return false;
      }
    }
  }

  // The capture died after a successful start: back off, then a new bring-up.
  bool died(const std::string& error) {
    KV_WARN(kRuntimeTarget, "[KL-HOST-AUDIO] capture died after a successful start — restarting", log::field("error", error),
            log::field("packets", packets_));
    // Capture and encoder are released before the pause, so neither is held during it.
    pipeline_->stop_capture();
    pipeline_->drop_encoder();
    return backoff();
  }

  async::Sender<proto::EncodedAudioPacket> tx_;
  AudioConfigResend resend_;
  SharedMediaCtl media_;
  Clock& clock_;
  std::unique_ptr<AudioPipeline> pipeline_;
  std::optional<uint64_t> fault_after_ms_;
  std::optional<Clock::MonoTime> first_start_;
  bool fault_fired_ = false;
  // Failures since the last received chunk or session change; it selects the pause and the log
  // level.
  uint32_t attempt_ = 0;
  uint64_t packets_ = 0;
  std::vector<uint8_t> asc_;
  // A chunk that fails to encode is logged once a second with the number left out.
  log::EveryInterval encode_failed_log_{1s};
};

}  // namespace

// Attempts 0 to 4 give 2, 4, 8, 16 and 30 seconds, the last cut down from 32, and later ones stay
// at 30. Capping the shift at 4 also keeps a large count from shifting past the width of the
// integer.
uint32_t audio_backoff_seconds(uint32_t attempt) { return std::min<uint32_t>(2u << std::min<uint32_t>(attempt, 4), 30); }

// Accepts decimal digits with optional outer whitespace and one leading plus: " +250 " gives 250,
// while "-5", "1.5", "+" and "+ 5" give nothing.
std::optional<uint64_t> parse_audio_fault_after_ms(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only digits reach this point, so the failure left is a number too large for 64 bits, which is
  // refused rather than clamped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::unique_ptr<AudioPipeline> new_loopback_aac_pipeline() { return std::make_unique<LoopbackAac>(); }

// Blocks the calling thread until the channel closes, so it needs a thread of its own.
void run_audio_thread(async::Sender<proto::EncodedAudioPacket> audio, AudioConfigResend audio_config_resend,
                      SharedMediaCtl media, AudioLoopOptions options) {
  AudioLoop loop(std::move(audio), std::move(audio_config_resend), std::move(media), std::move(options));
  loop.run();
}

}  // namespace kv::runtime
