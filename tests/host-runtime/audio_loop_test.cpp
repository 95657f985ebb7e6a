// The audio thread: the real loopback and AAC encoder checked by ffprobe, the ASC on the
// first packet after each arming, the back-off after a refused format, the test seam and
// the end when the run loop drops the channel.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <thread>

#include "host-runtime/audio_loop.hpp"
#include "host-windows/audio_encoder/aac_encoder.hpp"
#include "platform/sim/sim_audio.hpp"
#include "tests/host-runtime/thread_names.hpp"
#include "tests/host-windows/audio_check.hpp"
#include "tests/host-windows/media_fixture.hpp"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
using AudioPacketOut = proto::EncodedAudioPacket;
namespace audio = host_windows::audio;
namespace ae = host_windows::audio_encoder;

// Counts lines, not occurrences: a line that contains the text twice adds one.
size_t count_in(log::MemorySink& sink, std::string_view text) {
  size_t n = 0;
  for (const auto& l : sink.lines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

// A capture on the ManualClock: a 10 ms chunk whenever 10 ms have passed; the encoder's
// configure is the real AAC transform's (so a 96 kHz format is really refused), one
// packet per chunk.
struct AudioScript {
  // Points to the fixture's clock, set in SetUp() before a thread can use the script.
  ManualClock* clock = nullptr;
  // Guards starts, capturing and next, which the audio thread changes while a test may be looking.
  // rate is not covered, so it has to be set before start().
  std::mutex mu;
  // One entry for each capture start, including those whose encoder is then refused. The back-off
  // times are worked out from the gaps between entries.
  std::vector<Clock::MonoTime> starts;
  uint32_t rate = 48000;
  bool capturing = false;
  Clock::MonoTime next{};
};

// Holds the script by shared pointer, so the recorded starts can still be read after the thread
// and its pipeline are gone.
class ScriptedAudio final : public runtime::AudioPipeline {
 public:
  explicit ScriptedAudio(std::shared_ptr<AudioScript> s) : s_(std::move(s)) {}
  // Always succeeds, with the first chunk due 10 ms later. A failing bring-up therefore comes from
  // configure_encoder().
  Status start_capture() override {
    std::lock_guard lock(s_->mu);
    s_->starts.push_back(s_->clock->mono_now());
    s_->capturing = true;
    s_->next = s_->clock->mono_now() + 10ms;
    return ok();
  }
  std::optional<audio::AudioFormat> capture_format() override { return audio::AudioFormat{s_->rate, 2}; }
  std::optional<audio::AudioPacket> try_recv() override {
    std::lock_guard lock(s_->mu);
    // One call gives at most one chunk, and next moves on by 10 ms from the due time, not from
    // now. If the clock jumps 30 ms after a start, three calls in a row return chunks and none is
    // lost.
    if (!s_->capturing || s_->clock->mono_now() < s_->next) return std::nullopt;
    audio::AudioPacket p;
    p.samples.assign(480 * 8, 0);
    // The stamp is the time the chunk was due, so it does not depend on when the thread happened
    // to poll.
    p.captured_at_us = static_cast<uint64_t>(s_->next.time_since_epoch() / 1us);
    s_->next += 10ms;
    return p;
  }
  std::optional<std::string> stop_reason() override { return std::nullopt; }
  void stop_capture() override {
    std::lock_guard lock(s_->mu);
    s_->capturing = false;
  }
  Result<std::vector<uint8_t>> configure_encoder(uint32_t rate, uint16_t channels, uint32_t bitrate) override {
    // A new encoder for each configuration, so nothing carries over from an earlier start.
    encoder_.emplace();
    return ae::configure_aac_encoder(*encoder_, rate, channels, bitrate);
  }
  Result<std::vector<AudioPacketOut>> encode(const audio::AudioPacket& chunk) override {
    // The packet has no side payload, so a side payload seen by a test was attached by the audio
    // thread itself.
    return std::vector<AudioPacketOut>{AudioPacketOut{{0x21, 0x10}, std::nullopt, chunk.captured_at_us}};
  }
  void drop_encoder() override { encoder_.reset(); }

 private:
  std::shared_ptr<AudioScript> s_;
  std::optional<ae::AacEncoder> encoder_;
};

class AudioThread : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    script->clock = &clock;
    media->running.store(true);
  }
  void TearDown() override {
    // Joins the thread before the base fixture and the members it uses are taken down, also when a
    // failed ASSERT left the test early.
    stop();
    MediaTest::TearDown();
  }
  // The default seam is an empty string, one of the texts the parser refuses, so no fault is
  // injected. May be called again after stop(), with a new channel and the same script.
  void start(std::optional<std::string> seam = std::string()) {
    auto [tx, r] = async::Channel<AudioPacketOut>::bounded(runtime::kAudioChannelSlots);
    rx.emplace(std::move(r));
    runtime::AudioLoopOptions opt;
    if (use_script) {
      opt.clock = &clock;
      auto s = script;
      opt.make_pipeline = [s] { return std::unique_ptr<runtime::AudioPipeline>(std::make_unique<ScriptedAudio>(s)); };
    }
    opt.fault_after_ms = std::move(seam);
    thread = std::thread([tx = std::move(tx), r = resend, m = media, opt = std::move(opt)]() mutable {
      runtime::run_audio_thread(std::move(tx), r, m, std::move(opt));
    });
  }
  // Drains until `done` (bounded in real time).
  bool drain_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    // The limit runs on real time because the manual clock is moved along by the audio thread and
    // says nothing about a hang.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (rx) {
        auto got = rx->try_recv();
        if (!got.has_item()) break;
        received.push_back(got.take());
      }
      // Tested after the queue has been emptied, so a condition on received sees what had arrived
      // by then.
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(200us);
    }
  }
  void stop() {
    // Dropping the receiver is what tells the thread to end, so it has to come before the join.
    // Packets still queued are lost, and a second call does nothing.
    rx.reset();
    if (thread.joinable()) thread.join();
  }

  bool use_script = true;
  ManualClock clock;
  std::shared_ptr<AudioScript> script = std::make_shared<AudioScript>();
  runtime::SharedMediaCtl media = runtime::new_media_ctl();
  // Starts armed, so the first packet carries the ASC.
  runtime::AudioConfigResend resend = std::make_shared<std::atomic<bool>>(true);
  std::optional<async::Receiver<AudioPacketOut>> rx;
  std::vector<AudioPacketOut> received;
  std::thread thread;
};

TEST_F(AudioThread, BackoffAndSeamParsingTables) {
  // The wait doubles from 2 s and stops at 30: attempt 3 gives 16, and attempt 4 would give 32 but
  // is held to 30. The largest attempt number shows that the doubling does not overflow.
  const std::pair<uint32_t, uint32_t> backoff[] = {{0, 2}, {1, 4}, {2, 8}, {3, 16}, {4, 30}, {5, 30}, {UINT32_MAX, 30}};
  for (auto [attempt, seconds] : backoff) EXPECT_EQ(runtime::audio_backoff_seconds(attempt), seconds) << attempt;
  // Outer blanks and one leading plus are accepted. The largest 64-bit value parses and the next
  // one up is refused, as are a sign with a fraction or a blank inside the digits.
  const std::pair<const char*, std::optional<uint64_t>> seam[] = {
      {"  1500  ", 1500}, {"+7", 7}, {"0", 0}, {"18446744073709551615", UINT64_MAX},
      {"-5", std::nullopt}, {"1.5", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt},
      {"   ", std::nullopt}, {"++1", std::nullopt}, {"18446744073709551616", std::nullopt}, {"15 00", std::nullopt}};
  for (auto [text, want] : seam) EXPECT_EQ(runtime::parse_audio_fault_after_ms(text), want) << '"' << text << '"';
}

TEST_F(AudioThread, LoopbackToAacThatFfprobeReadsWithTheAscOnceAndAfterReArming) {
  use_script = false;
  ASSERT_TRUE(winsim::set_audio_tone(1000.0, 0.5).ok());
  ASSERT_TRUE(winsim::set_audio_mix_format(48000, 2, 32).ok());
  start();
  ASSERT_TRUE(drain_until([&] { return received.size() >= 40; }));
  resend->store(true);  // an audio-config retry
  // Packets taken before this point cannot carry the second ASC. Those already in the channel may
  // still come without it, which gives the upper bound below.
  const size_t armed_at = received.size();
  ASSERT_TRUE(drain_until([&] { return received.size() >= 100; }));
  stop();
  EXPECT_FALSE(test::thread_named("kelvara-wasapi-loopback"));  // no capture thread is left
  ASSERT_TRUE(received[0].side_payload);
  const std::vector<uint8_t> asc = *received[0].side_payload;
  std::vector<size_t> with_asc;
  std::vector<std::vector<uint8_t>> units;
  for (size_t i = 0; i < received.size(); ++i) {
    if (received[i].side_payload) {
      with_asc.push_back(i);
      // Re-arming repeats the same configuration, because the format has not changed.
      EXPECT_EQ(*received[i].side_payload, asc);
    }
    units.push_back(received[i].data);
  }
  ASSERT_EQ(with_asc.size(), 2u);
  EXPECT_GE(with_asc[1], armed_at);
  EXPECT_LE(with_asc[1], armed_at + runtime::kAudioChannelSlots);  // those queued before the store
  std::filesystem::create_directories(root_ / "aac");
  const auto check = check_aac_stream(root_ / "aac", asc, units);
  ASSERT_TRUE(check.ran) << check.error;
  EXPECT_EQ(check.codec, "aac");
  EXPECT_EQ(check.sample_rate, 48000);
  EXPECT_EQ(check.channels, 2);
  EXPECT_EQ(count_in(*sink_, "[KL-HOST-AUDIO] AAC capture+encode started"), 1u);
  EXPECT_EQ(count_in(*sink_, "[KL-HOST-AUDIO] encoded"), 1u);  // packet 1; 251 is not reached
}

TEST_F(AudioThread, A96kHzMixRateWarnsOnceThenBacksOff2To30Seconds) {
  script->rate = 96000;
  start();
  // Seven starts give six gaps. The back-offs add up to 90 s on the manual clock, which the
  // waiting thread moves on by itself, so little real time passes.
  ASSERT_TRUE(drain_until([&] {
    std::lock_guard lock(script->mu);
    return script->starts.size() >= 7;
  }));
  stop();
  std::vector<int64_t> gaps;
  {
    std::lock_guard lock(script->mu);
    // Dividing by 1s drops the fraction, so a small overshoot from polling does not change the
    // expected whole seconds.
    for (size_t i = 1; i < 7; ++i) gaps.push_back((script->starts[i] - script->starts[i - 1]) / 1s);
  }
  EXPECT_EQ(gaps, (std::vector<int64_t>{2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(count_in(*sink_, "[KL-HOST-AUDIO] capture bring-up failed — video-only until it comes back"), 1u);
  EXPECT_EQ(count_in(*sink_, "AAC encoder configure failed: "), 1u);
  EXPECT_TRUE(received.empty());
}

TEST_F(AudioThread, SeamArmedFiresOnceAndTheRestartCarriesTheAscAgain) {
  start("  1500  ");
  ASSERT_TRUE(drain_until([&] {
    std::lock_guard lock(script->mu);
    // The restart is expected about 3.5 s after the first start. Running on to 10 s leaves room
    // for a second fault to show up as a third start.
    return !script->starts.empty() && clock.mono_now() - script->starts.front() > 10s;
  }));
  stop();
  EXPECT_EQ(count_in(*sink_, "[KL-HOST-AUDIO] TEST SEAM armed: one synthetic capture fault after the first start"), 1u);
  EXPECT_EQ(count_in(*sink_, "after_ms=1500"), 1u);
  EXPECT_EQ(count_in(*sink_, "TEST SEAM: synthetic audio capture fault"), 1u);
  EXPECT_EQ(count_in(*sink_, "attempts=1"), 1u);  // the restart log after audio had flowed
  std::lock_guard lock(script->mu);
  ASSERT_EQ(script->starts.size(), 2u);
  // About 1.5 s of audio, then a 2 s back-off.
  EXPECT_GE(script->starts[1] - script->starts[0], 3500ms);
  EXPECT_LE(script->starts[1] - script->starts[0], 3600ms);
  size_t with_asc = 0;
  for (const auto& p : received) with_asc += p.side_payload ? 1 : 0;
  EXPECT_EQ(with_asc, 2u);
}

TEST_F(AudioThread, SeamTextsThatDoNotParseLeaveItOffSilently) {
  for (const char* text : {"-5", "1.5"}) {
    start(std::string(text));
    // 300 chunks of 10 ms are 3 s of scripted audio, longer than 1.5 s, so a text wrongly read as
    // seconds would have fired by then.
    ASSERT_TRUE(drain_until([&] { return received.size() >= 300; }));
    stop();
    received.clear();
  }
  EXPECT_EQ(count_in(*sink_, "TEST SEAM"), 0u);
}

TEST_F(AudioThread, ADroppedReceiverEndsTheIdleThreadWithinAbout100ms) {
  media->running.store(false);
  start();
  std::this_thread::sleep_for(50ms);
  // Done by hand instead of through stop(), so that the clock can be read between the drop and the
  // join.
  rx.reset();
  const auto dropped_at = clock.mono_now();  // the idle poll keeps moving the clock until it sees it
  thread.join();
  EXPECT_LE(clock.mono_now() - dropped_at, 100ms);
}

TEST_F(AudioThread, EndedSessionStopsCaptureWithoutBackoffAndTheNextStartsAtOnce) {
  start();
  ASSERT_TRUE(drain_until([&] { return received.size() >= 10; }));
  media->running.store(false);
  ASSERT_TRUE(drain_until([&] { return count_in(*sink_, "[KL-HOST-AUDIO] session ended") == 1; }));
  // Every packet of the first session was sent before that line; take the last of them.
  ASSERT_TRUE(drain_until([] { return true; }));
  // The boundary between the two sessions: the next wait asks for ten packets beyond it.
  const size_t first_session = received.size();
  resend->store(true);  // session start arms it
  media->running.store(true);
  ASSERT_TRUE(drain_until([&] {
    std::lock_guard lock(script->mu);
    return script->starts.size() == 2 && received.size() >= first_session + 10;
  }));
  stop();
  EXPECT_EQ(count_in(*sink_, "capture restarted"), 0u);  // a new session, not a restart
  EXPECT_EQ(count_in(*sink_, "capture bring-up failed"), 0u);
  size_t with_asc = 0;
  for (const auto& p : received) with_asc += p.side_payload ? 1 : 0;
  // One for the first session and one for the second, which was armed again before it began.
  EXPECT_EQ(with_asc, 2u);
}

}  // namespace
}  // namespace kv::test
