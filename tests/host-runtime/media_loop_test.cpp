// The media thread on a ManualClock with a scripted desktop and encoder: pacing against
// the credit formula, keyframe admission, settings applied once, the black placeholder,
// capture failures, and the video and worker channels.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "host-runtime/host_status.hpp"
#include "host-runtime/media_loop.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/host-runtime/media_loop_fixture.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::test {
namespace {

using runtime::PacerInput;
using runtime::PacerState;
using runtime::PacerVerdict;
using Packet = proto::EncodedVideoPacket;

// ---- the loop ----

class MediaLoop : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    log::uninstall_for_tests();
    sink = std::make_shared<log::MemorySink>();
    log::install(sink);
    cap->clock = &clock;
    cap->origin = clock.mono_now();
    media->running.store(true);
  }
  void TearDown() override {
    stop();
    log::uninstall_for_tests();
    lock_host_status()->last_error.reset();
    MachineTest::TearDown();
  }
  static runtime::HostStatusGuard lock_host_status() { return runtime::lock_host_status(); }

  void start() {
    auto [tx, r] = async::Channel<Packet>::bounded(runtime::kVideoChannelSlots);
    rx.emplace(std::move(r));
    runtime::MediaLoopOptions opt;
    opt.clock = &clock;
    opt.trace = trace;
    opt.capture_clock_us = [this] {
      return static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(clock.mono_now() - cap->origin).count());
    };
    auto c = cap;
    auto e = enc;
    auto hook = on_frame;
    opt.make_capture = [c, hook](runtime::MediaCtl& m, const capture::ReattachHook&) {
      auto sc = std::make_unique<ScriptedCapture>(c);
      sc->on_frame = [hook, &m](uint64_t n) {
        if (hook) hook(n, m);
      };
      return std::unique_ptr<runtime::MediaCapture>(std::move(sc));
    };
    opt.make_encoder = [e] { return std::unique_ptr<runtime::MediaEncoder>(std::make_unique<ScriptedEncoder>(e)); };
    runtime::MediaLoopInputs in{std::move(tx), media, feed, {}};
    feed.reset();
    thread = std::thread([in = std::move(in), opt = std::move(opt)]() mutable {
      runtime::media_loop(std::move(in), std::move(opt));
    });
  }

  // Drains the channel until the script's desktop stops presenting (bounded in real time).
  void run_to_end() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const bool over = cap->over();
      drain();
      if (over) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the run did not end";
        break;
      }
      std::this_thread::sleep_for(100us);
    }
    stop();
  }
  void drain() {
    while (rx) {
      auto got = rx->try_recv();
      if (!got.has_item()) break;
      received.push_back(got.take());
    }
  }
  void stop() {
    rx.reset();
    if (thread.joinable()) thread.join();
  }

  ManualClock clock;
  runtime::SharedMediaCtl media = runtime::new_media_ctl();
  std::shared_ptr<CaptureScript> cap = std::make_shared<CaptureScript>();
  std::shared_ptr<EncoderScript> enc = std::make_shared<EncoderScript>();
  std::function<void(uint64_t, runtime::MediaCtl&)> on_frame;
  std::optional<runtime::WorkerVideoFeed> feed;
  std::optional<bool> trace = false;
  std::shared_ptr<log::MemorySink> sink;
  std::optional<async::Receiver<Packet>> rx;
  std::vector<Packet> received;
  std::thread thread;
};

// ---- the pure admission step ----

struct AdmitCase {
  const char* name;
  PacerState before;
  PacerInput in;
  PacerVerdict want;
  double credit_after;
};

TEST_F(MediaLoop, AdmissionStepTable) {
  const AdmitCase cases[] = {
      {"fps 0 admits and leaves the credit", {0.0, 0.0, {}, false}, {10, 0, false, false}, {true, false}, 0.0},
      {"fps 30: 10 ms adds 0.3, not enough", {0.0, 0.0, {}, false}, {10, 30, false, false}, {false, false}, 0.3},
      {"fps 30: the burst cap is 8, not 7.5", {0.0, 0.0, {}, false}, {10'000, 30, false, false}, {true, false}, 7.0},
      {"fps 60: the cap is 15", {0.0, 0.0, {}, false}, {10'000, 60, false, false}, {true, false}, 14.0},
      {"a forced frame passes on an empty credit", {0.0, 0.0, {}, false}, {1, 30, false, true}, {true, false}, 0.0},
      {"the first keyframe request bypasses", {0.0, 0.0, {}, false}, {1, 1, true, false}, {true, true}, 0.0},
      {"a key 100 ms after the last waits for credit", {0.0, 100, 0.0, true}, {200, 1, true, false}, {false, false}, 0.1},
      {"a key 250 ms after the last bypasses", {0.0, 100, 0.0, true}, {250, 1, true, false}, {true, true}, 0.0},
      {"a clock step back adds nothing", {0.5, 500, {}, false}, {400, 30, false, false}, {false, false}, 0.5},
      {"a bypass takes a whole credit when there is one", {3.0, 0.0, {}, false}, {0, 30, true, false}, {true, true}, 2.0},
  };
  for (const auto& c : cases) {
    PacerState s = c.before;
    const PacerVerdict v = runtime::admit_frame(s, c.in);
    EXPECT_EQ(v, c.want) << c.name;
    EXPECT_NEAR(s.credit, c.credit_after, 1e-9) << c.name;
    EXPECT_EQ(s.previous_ms, c.in.now_ms) << c.name;
    if (v.key_admitted) {
      EXPECT_EQ(s.last_key_ms, c.in.now_ms) << c.name;
    }
  }
}

TEST_F(MediaLoop, Fps0EncodesEveryFrame) {
  cap->until = 1s;
  start();
  run_to_end();
  EXPECT_EQ(enc->count(), 100u);
  ASSERT_EQ(received.size(), 100u);
  for (size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i].pts, (i + 1) * 10'000);
  EXPECT_EQ(media->captured_frames.load(), 100u);
  EXPECT_EQ(media->produced_packets.load(), 100u);
  EXPECT_EQ(runtime::read_extent(*media).extent, (capture::Extent{16, 8}));
  EXPECT_EQ(capture::unpack_extent(media->encode_extent->load()), (capture::Extent{16, 8}));
  EXPECT_TRUE(media->capture_cells_shared.load());
}

// An encoder slower than the desktop's frame interval: each frame encoded is the newest
// present at the moment its encode begins, never one that waited behind a newer present.
TEST_F(MediaLoop, TakesTheNewestPresent) {
  media->fps.store(100);  // the desktop's own rate: pacing admits whatever is taken
  cap->until = 2s;
  std::vector<Clock::MonoTime> began;  // written under the script's lock, read after the join
  enc->outcome_of = [&](const EncodeCall&) {
    began.push_back(clock.mono_now());
    clock.advance(25ms);  // two and a half frame intervals
    return 'o';
  };
  start();
  run_to_end();
  const auto calls = enc->snapshot();
  ASSERT_GE(calls.size(), 40u);
  ASSERT_EQ(began.size(), calls.size());
  const uint64_t last_present = static_cast<uint64_t>(cap->until / cap->period);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].counter, std::min(cap->newest(began[i]), last_present)) << "encode " << i;
    if (i > 0) {
      EXPECT_GE(calls[i].counter, calls[i - 1].counter + 2) << "encode " << i << ": older presents are skipped";
    }
  }
}

// The credit bucket written out independently of the loop's code.
int credit_model(double period_ms, double total_ms, double fps) {
  double credit = 1.0, prev = 0.0;
  int admitted = 0;
  for (double now = period_ms; now <= total_ms + 1e-9; now += period_ms) {
    credit = std::min(credit + (now - prev) / 1000.0 * fps, std::max(fps * 0.25, 8.0));
    if (credit >= 1.0) {
      credit -= 1.0;
      ++admitted;
    }
    prev = now;
  }
  return admitted;
}

TEST_F(MediaLoop, Fps30At100HzMatchesTheCreditModel) {
  media->fps.store(30);
  cap->until = 10s;
  start();
  run_to_end();
  const int model = credit_model(10.0, 10'000.0, 30.0);
  EXPECT_EQ(model, 301);
  EXPECT_EQ(enc->count(), static_cast<size_t>(model));
  EXPECT_EQ(received.size(), static_cast<size_t>(model));
  EXPECT_EQ(media->captured_frames.load(), 1000u);  // every frame is taken; pacing drops before encoding
  std::lock_guard lock(cap->mu);
  EXPECT_EQ(cap->fps_ceilings, (std::vector<uint32_t>{30}));
}

TEST_F(MediaLoop, KeyRequests100msApartBypassOnceThenWaitForCredit) {
  media->fps.store(1);
  cap->until = 1500ms;
  on_frame = [](uint64_t n, runtime::MediaCtl& m) {
    if (n == 20 || n == 30) {
      m.force_keyframe().store(true);
      m.resync_keyframe().store(true);
    }
  };
  start();
  run_to_end();
  const auto calls = enc->snapshot();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].counter, 1u);  // the starting credit
  EXPECT_FALSE(calls[0].force);
  EXPECT_EQ(calls[1].counter, 20u);  // the first request bypasses pacing
  EXPECT_TRUE(calls[1].force);
  EXPECT_TRUE(calls[1].keyframe_pending);
  // The second one, 100 ms later, may not bypass yet; its flags stay set, and it bypasses
  // once 250 ms have passed since the first.
  EXPECT_EQ(calls[2].counter, 45u);  // 250 ms after the first bypass, still without credit
  EXPECT_TRUE(calls[2].force);
  // Then the next whole credit, a second later, brings an ordinary frame.
  EXPECT_GE(calls[3].counter, 144u);
  EXPECT_LE(calls[3].counter, 146u);
  EXPECT_FALSE(calls[3].force);
  EXPECT_FALSE(media->force_keyframe().load());
  EXPECT_FALSE(media->resync_keyframe().load());
}

// Each kind of keyframe request on its own bypasses pacing: a forced keyframe (the
// encoder is told through its argument) and a resync request (through the encoder's
// pending mark), as well as both.
TEST_F(MediaLoop, EitherKeyframeRequestBypassesPacing) {
  struct Case {
    const char* name;
    bool force, resync;
  };
  for (const Case c : {Case{"forced only", true, false}, Case{"resync only", false, true}, Case{"both", true, true}}) {
    SCOPED_TRACE(c.name);
    media = runtime::new_media_ctl();  // a fresh thread, desktop and encoder for each case
    media->running.store(true);
    cap = std::make_shared<CaptureScript>();
    cap->clock = &clock;
    cap->origin = clock.mono_now();
    enc = std::make_shared<EncoderScript>();
    received.clear();
    media->fps.store(1);
    cap->until = 500ms;
    on_frame = [c](uint64_t n, runtime::MediaCtl& m) {
      if (n != 20) return;
      if (c.force) m.force_keyframe().store(true);
      if (c.resync) m.resync_keyframe().store(true);
    };
    start();
    run_to_end();
    const auto calls = enc->snapshot();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].counter, 1u);   // the starting credit
    EXPECT_EQ(calls[1].counter, 20u);  // no credit yet: only the request lets it through
    EXPECT_EQ(calls[1].force, c.force);
    EXPECT_EQ(calls[1].keyframe_pending, c.resync);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_TRUE(received[1].keyframe);
    EXPECT_FALSE(media->force_keyframe().load());
    EXPECT_FALSE(media->resync_keyframe().load());
  }
}

TEST_F(MediaLoop, FourForcedFramesAtFps1AreAllEncoded) {
  media->fps.store(1);
  cap->until = 800ms;
  on_frame = [](uint64_t n, runtime::MediaCtl& m) {
    if (n == 50) m.forced_frames.store(4);
  };
  start();
  run_to_end();
  std::vector<uint64_t> counters;
  for (const auto& c : enc->snapshot()) counters.push_back(c.counter);
  EXPECT_EQ(counters, (std::vector<uint64_t>{1, 50, 51, 52, 53}));
  EXPECT_EQ(media->forced_frames.load(), 0u);
}

TEST_F(MediaLoop, SettingsAreAppliedOnlyWhenTheyChange) {
  media->fps.store(30);
  media->bitrate.store(8'000'000);  // the encoder's own target: logged, not set
  cap->until = 600ms;
  on_frame = [](uint64_t n, runtime::MediaCtl& m) {
    if (n == 10) m.fps.store(60);  // gop 0: the encoder keeps its rate, the ceiling follows
    if (n == 20) m.gop_frames.store(120);
    if (n == 30) m.bitrate.store(2'500'000);
    if (n == 40) m.codec.store(2);
  };
  start();
  run_to_end();
  {
    std::lock_guard lock(enc->mu);
    EXPECT_EQ(enc->rates_set, (std::vector<std::pair<uint32_t, uint32_t>>{{60, 120}}));
    EXPECT_EQ(enc->bitrates_set, (std::vector<uint32_t>{2'500'000}));
    EXPECT_EQ(enc->codecs, (std::vector<host_windows::encoder::VideoCodec>{host_windows::encoder::VideoCodec::Hevc}));
  }
  {
    std::lock_guard lock(cap->mu);
    EXPECT_EQ(cap->fps_ceilings, (std::vector<uint32_t>{30, 60}));
  }
  EXPECT_EQ(count_lines(*sink, "[KL-HOST] abr applied encoder bitrate"), 2u);
  EXPECT_EQ(count_lines(*sink, "[KL-HOST] negotiated codec applied to encoder"), 1u);
  EXPECT_EQ(count_lines(*sink, "codec=\"hevc\""), 1u);
  // The codec change forces the next encoded frame.
  const auto calls = enc->snapshot();
  auto it = std::find_if(calls.begin(), calls.end(), [](const EncodeCall& c) { return c.counter >= 40; });
  ASSERT_NE(it, calls.end());
  EXPECT_TRUE(it->force);
  EXPECT_TRUE(it->keyframe_pending);
}

TEST_F(MediaLoop, EmptyOutputsSendAtMostOnePlaceholderPerSecond) {
  cap->until = 2500ms;
  enc->outcome_of = [](const EncodeCall& c) {
    if (c.black) return 'o';
    return (c.counter >= 150 && c.counter < 152) ? 'o' : 'e';
  };
  start();
  run_to_end();
  std::vector<uint64_t> placeholder_at;  // capture times of the placeholders
  for (const auto& c : enc->snapshot())
    if (c.black) {
      EXPECT_TRUE(c.force);
      EXPECT_TRUE(c.keyframe_pending);
      placeholder_at.push_back(c.captured_at_us / 1000);
    }
  // Third empty (30 ms), a second later (1030), the real frames at 1500 and 1510 re-arm it
  // (third empty after them: 1540), then a second after that (2540 is past the end).
  EXPECT_EQ(placeholder_at, (std::vector<uint64_t>{30, 1030, 1540}));
  ASSERT_EQ(received.size(), 5u);
  EXPECT_EQ(count_lines(*sink, "[KL-HOST] sent black placeholder for empty encoder output"), 3u);
  // The per-frame warning is summarised: about one line a second, not 248.
  EXPECT_LE(count_lines(*sink, "[KL-HOST] empty video packet from encoder"), 4u);
  EXPECT_GE(count_lines(*sink, "[KL-HOST] empty video packet from encoder"), 2u);
}

TEST_F(MediaLoop, EncodeErrorsAreSummarisedAndTheNextFrameIsEncoded) {
  cap->until = 2s;
  enc->outcome_of = [](const EncodeCall& c) { return c.counter == 200 ? 'o' : 'x'; };
  start();
  run_to_end();
  EXPECT_EQ(enc->count(), 200u);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_LE(count_lines(*sink, "encode failed"), 3u);
  EXPECT_GE(count_lines(*sink, "encode failed"), 1u);
  // The second line tells how many were left out of the first second.
  EXPECT_TRUE(count_lines(*sink, "suppressed=99") + count_lines(*sink, "suppressed=100") == 1u);
}

TEST_F(MediaLoop, StartFailureSurfacesAndRetriesEveryTwoSeconds) {
  cap->failing_starts = 2;
  cap->until = 4500ms;
  std::optional<runtime::LastError> seen;
  on_frame = [&](uint64_t, runtime::MediaCtl&) {
    if (!seen) seen = runtime::lock_host_status()->last_error.value_or(runtime::LastError{9, "cleared", {}, 0});
  };
  start();
  run_to_end();
  {
    std::lock_guard lock(cap->mu);
    EXPECT_EQ(cap->starts, 3);
  }
  EXPECT_EQ(count_lines(*sink, "capture start failed (Screen Recording TCC?)"), 2u);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->message, "cleared");  // a successful start clears it
  const auto calls = enc->snapshot();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().counter, 401u);  // two failure waits of 2 s
}

TEST_F(MediaLoop, StartFailureTextInTheHostStatus) {
  // A capture that never starts: the manual clock lets the thread run through any number
  // of two-second retries before this thread looks, and a start that succeeded would clear
  // the text again.
  cap->failing_starts = std::numeric_limits<int>::max();
  cap->until = 1s;
  start();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!lock_host_status()->last_error && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  stop();
  const auto err = lock_host_status()->last_error;
  ASSERT_TRUE(err);
  EXPECT_EQ(runtime::last_error_kind_text(err->kind), "capture");
  EXPECT_EQ(err->message, "screen capture failed: no output to duplicate");
  EXPECT_EQ(err->hint, "Grant Screen Recording: System Settings → Privacy & Security → Screen Recording, then reconnect");
}

TEST_F(MediaLoop, CaptureDeathCountsRestartsAndResetsOnTheNextFrame) {
  cap->die_after = 5;
  cap->until = 3s;
  std::vector<std::pair<uint64_t, uint32_t>> failures_at;  // (counter, capture_failures)
  on_frame = [&](uint64_t n, runtime::MediaCtl& m) {
    failures_at.emplace_back(n, m.capture_failures.load());
  };
  start();
  run_to_end();
  EXPECT_EQ(count_lines(*sink, "capture died after a successful start"), 1u);
  {
    std::lock_guard lock(cap->mu);
    EXPECT_EQ(cap->starts, 2);
  }
  ASSERT_GE(failures_at.size(), 7u);
  EXPECT_EQ(failures_at[5].second, 1u);    // first frame after the restart sees the death
  EXPECT_GE(failures_at[5].first, 205u);  // after the 2 s failure wait
  EXPECT_EQ(failures_at[6].second, 0u);    // and that frame reset it
  EXPECT_EQ(media->capture_failures.load(), 0u);
  // The encoder measures each capture run's frame rate by itself: the failure wait is no
  // frame interval.
  const auto calls = enc->snapshot();
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].capture_run, i < 5 ? 1u : 2u) << "call " << i;
}

TEST_F(MediaLoop, ClosedVideoChannelEndsTheThreadAndStopsItsCapture) {
  cap->until = 1h;
  start();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (enc->count() < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  rx.reset();  // the run loop is gone; the blocked send fails
  thread.join();
  std::lock_guard lock(cap->mu);
  EXPECT_EQ(cap->starts, 1);
  EXPECT_EQ(cap->stops, 1);
  EXPECT_LE(enc->count(), 6u);  // no capturing and dropping frames afterwards
}

// Where the encode thread cannot be started, the media thread encodes by itself, as it
// always did: one warning, and every picture still comes.
TEST_F(MediaLoop, WithoutAnEncodeThreadTheMediaThreadEncodes) {
  ASSERT_TRUE(winsim::add_fault_rule({"CreateThread", runtime::kMediaEncodeThreadName, 8}).ok());
  cap->until = 1s;
  start();
  run_to_end();
  EXPECT_EQ(count_lines(*sink, "could not start the encode thread - encoding on the media thread"), 1u);
  EXPECT_EQ(enc->count(), 100u);
  EXPECT_EQ(received.size(), 100u);
}

TEST_F(MediaLoop, NotRunningStopsTheCaptureAndIdles) {
  // Each idle turn moves the manual clock on by its whole wait at once: while this thread
  // is slow to switch media on again (a loaded machine), an hour of presents can pass.
  cap->until = std::chrono::hours(24 * 365);
  on_frame = [](uint64_t n, runtime::MediaCtl& m) {
    if (n == 10) m.running.store(false);
  };
  start();
  auto wait_for = [&](auto cond) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!cond() && std::chrono::steady_clock::now() < deadline) {
      drain();
      std::this_thread::sleep_for(1ms);
    }
    return cond();
  };
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(cap->mu);
    return cap->stops == 1;
  }));
  EXPECT_EQ(enc->count(), 10u);
  media->running.store(true);
  ASSERT_TRUE(wait_for([&] { return enc->count() >= 15; }));
  stop();
  std::lock_guard lock(cap->mu);
  EXPECT_EQ(cap->starts, 2);
  EXPECT_EQ(cap->stops, 2);  // the idle stop, and the stop when the channel closed
}

// A session that begins after an idle spell gets the encoder the last session used; its
// first picture is a keyframe with parameter sets even when the thread takes it before
// the session's own keyframe requests are raised (none are raised here).
TEST_F(MediaLoop, AfterAnIdleSpellTheFirstPictureOpensANewStream) {
  // Each idle turn moves the manual clock on by its whole wait at once: while this thread
  // is slow to switch media on again (a loaded machine), an hour of presents can pass.
  cap->until = std::chrono::hours(24 * 365);
  on_frame = [](uint64_t n, runtime::MediaCtl& m) {
    if (n == 10) m.running.store(false);
  };
  start();
  auto wait_for = [&](auto cond) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!cond() && std::chrono::steady_clock::now() < deadline) {
      drain();
      std::this_thread::sleep_for(1ms);
    }
    return cond();
  };
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(cap->mu);
    return cap->stops == 1;
  }));
  drain();
  const size_t first_session = received.size();
  ASSERT_EQ(enc->count(), 10u);
  media->running.store(true);
  ASSERT_TRUE(wait_for([&] { return enc->count() >= 13; }));
  drain();
  stop();
  const auto calls = enc->snapshot();
  for (size_t i = 1; i < 10; ++i) EXPECT_FALSE(calls[i].keyframe_pending || calls[i].force) << "call " << i;
  EXPECT_TRUE(calls[10].keyframe_pending) << "the new session's first picture was not marked as a keyframe";
  EXPECT_FALSE(calls[11].keyframe_pending || calls[11].force);
  // The encoder was told the capture started again before the new session's first picture,
  // so that the idle spell is never measured as a slow frame rate.
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].capture_run, i < 10 ? 1u : 2u) << "call " << i;
  ASSERT_GT(received.size(), first_session);
  const Packet& opening = received[first_session];
  EXPECT_TRUE(opening.keyframe);
  ASSERT_TRUE(opening.codec_config.has_value());
  EXPECT_FALSE(opening.codec_config->empty());
  std::lock_guard lock(cap->mu);
  EXPECT_EQ(cap->starts, 2);
}

TEST_F(MediaLoop, TraceWindowLogsTheProducerStagesInOrder) {
  trace = true;
  media->fps.store(30);
  cap->until = 2500ms;
  start();
  run_to_end();
  std::vector<std::string> lines;
  for (const auto& l : sink->lines())
    if (l.find("[KL-TRACE-HOST] producer stages") != std::string::npos) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u);
  const char* order[] = {"t_qpc_us=",       "channel_delivered=", "channel_age_max_us=", "channel_age_pts_us=",
                         "pacer_admitted=", "pacer_dropped=",     "encoder_produced=",   "encoder_empty=",
                         "encoder_errors=", "encoder_bytes=",     "encode_max_us=",      "encode_pts_us="};
  size_t at = 0;
  for (const char* f : order) {
    const size_t pos = lines[0].find(f, at);
    ASSERT_NE(pos, std::string::npos) << f;
    at = pos;
  }
  EXPECT_NE(lines[0].find("channel_delivered=100 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("encoder_errors=0 "), std::string::npos) << lines[0];
}

// ---- the channels ----

using MediaChannels = MediaLoop;

TEST_F(MediaChannels, UndrainedTheFifthSendBlocksThenTheNewestCaptureIsEncoded) {
  cap->until = 1h;
  start();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (enc->count() < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(200ms);  // it stays blocked: no sixth frame is taken
  ASSERT_EQ(enc->count(), 5u);
  EXPECT_EQ(media->captured_frames.load(), 5u);
  const uint64_t fifth = enc->snapshot()[4].counter;
  clock.advance(1s);  // the desktop goes on presenting; the mailbox keeps the newest
  auto first = rx->try_recv();
  ASSERT_TRUE(first.has_item());
  while (enc->count() < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(enc->count(), 6u);
  EXPECT_EQ(enc->snapshot()[5].counter, fifth + 100);
  EXPECT_EQ(media->captured_frames.load(), 6u);
}

runtime::WorkerVideoFeed make_feed(async::Receiver<Packet> frames, bool active) {
  runtime::WorkerVideoFeed f;
  f.frames = std::make_shared<async::Receiver<Packet>>(std::move(frames));
  f.worker_video_active = std::make_shared<std::atomic<bool>>(active);
  return f;
}

// The counter a scripted encoder wrote into a picture.
uint64_t frame_counter_of(const Packet& p) {
  uint64_t n = 0;
  if (p.data.size() >= 8) std::memcpy(&n, p.data.data(), 8);
  return n;
}

// A worker picture that a stream can open with (a keyframe with its parameter sets), or,
// with `keyframe` false, one that depends on earlier pictures.
Packet worker_frame(uint8_t tag, size_t len, bool keyframe = true) {
  Packet p;
  p.data.assign(len, tag);
  p.pts = tag;
  p.keyframe = keyframe;
  if (keyframe) p.codec_config = std::vector<uint8_t>{0x67, 0x68};
  return p;
}

TEST_F(MediaChannels, ThreeTrySendsIntoTwoSlotsDiscardOneAndTheTwoAreRelayedUnpaced) {
  auto [wtx, wrx] = async::Channel<Packet>::bounded(runtime::kWorkerFrameSlots);
  EXPECT_EQ(wtx.try_send(worker_frame(1, 100)), async::SendResult::accepted);
  EXPECT_EQ(wtx.try_send(worker_frame(2, 200, false)), async::SendResult::accepted);
  EXPECT_EQ(wtx.try_send(worker_frame(3, 300)), async::SendResult::full);
  feed = make_feed(std::move(wrx), true);
  std::atomic<int> pump_started{0};
  runtime::SharedMediaCtl handed;
  feed->start_frame_pump = [&](runtime::SharedMediaCtl m) {
    ++pump_started;
    handed = m;
  };
  media->fps.store(1);  // pacing would drop the second frame on the local path
  start();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (received.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    drain();
    std::this_thread::sleep_for(1ms);
  }
  stop();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].pts, 1u);
  EXPECT_EQ(received[1].pts, 2u);
  EXPECT_EQ(media->produced_bytes.load(), 302u);  // the keyframe's parameter sets count too
  EXPECT_EQ(media->produced_packets.load(), 2u);
  // Relayed frames are the worker's captures: the host status's capture rate counts them.
  EXPECT_EQ(media->captured_frames.load(), 2u);
  EXPECT_EQ(pump_started.load(), 1);
  EXPECT_EQ(handed, media);
  EXPECT_EQ(enc->count(), 0u);
  std::lock_guard lock(cap->mu);
  EXPECT_EQ(cap->starts, 0);
}

TEST_F(MediaChannels, AnActiveFlipSwapsCaptureWithinOneTurn) {
  auto [wtx, wrx] = async::Channel<Packet>::bounded(runtime::kWorkerFrameSlots);
  feed = make_feed(std::move(wrx), false);
  auto active = feed->worker_video_active;
  cap->until = 1h;
  // At local frame 10 the worker connects and its first frame is already queued.
  auto wtx_shared = std::make_shared<async::Sender<Packet>>(wtx);
  on_frame = [active, wtx_shared](uint64_t n, runtime::MediaCtl&) {
    if (n == 10) {
      EXPECT_EQ(wtx_shared->try_send(worker_frame(0xAA, 50)), async::SendResult::accepted);
      active->store(true);
    }
  };
  start();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (received.size() < 10 && std::chrono::steady_clock::now() < deadline) {
    drain();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(received.size(), 10u);
  // Local frames 1..9; frame 10 came after the flip and is dropped; then the worker's.
  EXPECT_EQ(received[9].pts, 0xAAu);
  EXPECT_EQ(enc->count(), 9u);
  {
    std::lock_guard lock(cap->mu);
    EXPECT_EQ(cap->stops, 1);
  }
  // A secure desktop (or the worker leaving) turns it false: local capture again.
  active->store(false);
  while (enc->count() < 12 && std::chrono::steady_clock::now() < deadline) {
    drain();
    std::this_thread::sleep_for(1ms);
  }
  stop();
  std::lock_guard lock(cap->mu);
  EXPECT_EQ(cap->starts, 2);
}

// The worker relays its last picture, stamped `worker_ahead` presents after present k (the
// one on screen); then the lock turns the helper's own capture on, which hands out present k
// at once. The counters of the first two pictures the helper encodes.
class CaptureTakeover : public MediaChannels {
 protected:
  std::vector<uint64_t> first_local_counters(uint64_t worker_ahead, uint64_t& k) {
    auto [wtx, wrx] = async::Channel<Packet>::bounded(runtime::kWorkerFrameSlots);
    feed = make_feed(std::move(wrx), true);
    auto active = feed->worker_video_active;
    cap->until = 10000h;
    cap->hands_out_current = true;
    // Presents 1000 s apart: the relay's polls on the manual clock (5 ms each) never reach
    // the next one while the test switches.
    cap->period = 1000s;
    k = cap->newest(clock.mono_now()) + 1;
    const uint64_t stamp = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>((k + worker_ahead) * cap->period).count());
    Packet last = worker_frame(0xAA, 50);
    last.pts = stamp;
    EXPECT_EQ(wtx.try_send(std::move(last)), async::SendResult::accepted);
    start();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (received.empty() && std::chrono::steady_clock::now() < deadline) {
      drain();
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(received.size(), 1u);
    if (received.size() != 1 || received[0].pts != stamp) return {};
    // The lock: present k shows; the helper captures by itself, with both keyframe requests.
    clock.advance(cap->origin + k * cap->period + 1ms - clock.mono_now());
    media->resync_keyframe().store(true);
    media->force_keyframe().store(true);
    active->store(false);
    while (enc->count() < 2 && std::chrono::steady_clock::now() < deadline) {
      drain();
      std::this_thread::sleep_for(1ms);
    }
    stop();
    const auto calls = enc->snapshot();
    EXPECT_GE(calls.size(), 2u);
    if (calls.size() < 2) return {};
    EXPECT_TRUE(calls[0].force) << "the keyframe requests went with a dropped picture";
    return {calls[0].counter, calls[1].counter};
  }
};

// When the helper's own capture takes over from the worker (a lock), its first picture is
// the one on screen, which the worker may have sent already: no picture no newer than the
// last relayed one is encoded, and the switch's keyframe goes with the first newer one.
TEST_F(CaptureTakeover, TheCaptureTakingOverNeverRepeatsTheLastRelayedPicture) {
  uint64_t k = 0;
  const auto counters = first_local_counters(0, k);
  EXPECT_EQ(counters, (std::vector<uint64_t>{k + 1, k + 2}))
      << "the first picture of the helper's capture repeats or precedes the worker's last";
}

// A worker whose stamps run ahead of the helper's clock costs the helper one picture at
// most, not every picture until its clock catches up.
TEST_F(CaptureTakeover, AWorkerStampAheadOfTheHelpersClockCostsOnePictureAtMost) {
  uint64_t k = 0;
  const auto counters = first_local_counters(10, k);
  EXPECT_EQ(counters, (std::vector<uint64_t>{k + 1, k + 2}));
}

// Frames the worker wrote after a session ended, before its capture stopped, reach nobody:
// the next session's stream must not open with them (they are not its keyframe).
TEST_F(MediaChannels, WorkerFramesQueuedWhileNoSessionRunsAreNeverRelayed) {
  auto [wtx, wrx] = async::Channel<Packet>::bounded(runtime::kWorkerFrameSlots);
  EXPECT_EQ(wtx.try_send(worker_frame(1, 100)), async::SendResult::accepted);
  EXPECT_EQ(wtx.try_send(worker_frame(2, 100)), async::SendResult::accepted);
  feed = make_feed(std::move(wrx), true);
  media->running.store(false);
  start();
  // The idle thread empties the two slots: a third send fits.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool emptied = false;
  while (!emptied && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    emptied = wtx.try_send(worker_frame(3, 100)) == async::SendResult::accepted;
  }
  ASSERT_TRUE(emptied) << "frames queued while nothing runs stay queued";
  // A session starts; the worker's next pictures are the first ones relayed after 3 at most.
  // (The worker goes on sending: a picture sent as the loop took its last look at the
  // stopped session is dropped with the stale ones.)
  media->running.store(true);
  while ((received.empty() || received.back().pts != 6) && std::chrono::steady_clock::now() < deadline) {
    (void)wtx.try_send(worker_frame(6, 100));
    drain();
    std::this_thread::sleep_for(1ms);
  }
  stop();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().pts, 6u);
  for (const Packet& p : received) EXPECT_TRUE(p.pts == 3 || p.pts == 6) << "relayed frame " << p.pts;
}

// A switch to the worker raises both keyframe requests for the worker's first picture; a
// local frame that was being waited for as the switch came must not consume them.
TEST_F(MediaChannels, TheSwitchToTheWorkerLeavesItsKeyframeRequestsSet) {
  auto [wtx, wrx] = async::Channel<Packet>::bounded(runtime::kWorkerFrameSlots);
  feed = make_feed(std::move(wrx), false);
  auto active = feed->worker_video_active;
  cap->until = 1h;
  on_frame = [active](uint64_t n, runtime::MediaCtl& m) {
    if (n == 3) {
      active->store(true);
      m.resync_keyframe().store(true);
      m.force_keyframe().store(true);
    }
  };
  start();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (received.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    drain();
    std::this_thread::sleep_for(1ms);
  }
  {
    std::unique_lock lock(cap->mu);
    while (cap->stops < 1 && std::chrono::steady_clock::now() < deadline) {
      lock.unlock();
      std::this_thread::sleep_for(1ms);
      lock.lock();
    }
    EXPECT_EQ(cap->stops, 1);  // the loop went on to relay
  }
  stop();
  EXPECT_EQ(enc->count(), 2u);
  for (const auto& call : enc->snapshot()) EXPECT_FALSE(call.force);
  EXPECT_TRUE(media->resync_keyframe().load());
  EXPECT_TRUE(media->force_keyframe().load());
}

// Worker frames still queued while the helper captures by itself are stale by the time
// the worker is the source again: they are dropped, and only newer ones are relayed.
TEST_F(MediaChannels, WorkerFramesQueuedWhileTheHelperCapturesAreNeverRelayed) {
  auto [wtx, wrx] = async::Channel<Packet>::bounded(runtime::kWorkerFrameSlots);
  ASSERT_EQ(wtx.try_send(worker_frame(1, 10)), async::SendResult::accepted);
  ASSERT_EQ(wtx.try_send(worker_frame(2, 20)), async::SendResult::accepted);
  feed = make_feed(std::move(wrx), false);
  auto active = feed->worker_video_active;
  cap->until = 1h;
  auto wtx_shared = std::make_shared<async::Sender<Packet>>(wtx);
  on_frame = [active, wtx_shared](uint64_t n, runtime::MediaCtl&) {
    if (n == 5) {
      EXPECT_EQ(wtx_shared->try_send(worker_frame(3, 30)), async::SendResult::accepted);
      active->store(true);
    }
  };
  start();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (received.size() < 5 && std::chrono::steady_clock::now() < deadline) {
    drain();
    std::this_thread::sleep_for(1ms);
  }
  stop();
  ASSERT_EQ(received.size(), 5u);
  // Local frames 1..4 (frame 5 came after the flip), then the fresh one.
  EXPECT_EQ(received[4].data, std::vector<uint8_t>(30, 3));
  for (const auto& p : received) {
    EXPECT_NE(p.data, std::vector<uint8_t>(10, 1));
    EXPECT_NE(p.data, std::vector<uint8_t>(20, 2));
  }
}

// Pictures the worker encoded before the session began (left in its pipe or in the pump's
// hands) reach the channel after the start: the relayed stream still opens with a
// keyframe and its parameter sets, the worker is asked once for one, and after it every
// picture goes through.
TEST_F(MediaChannels, ARelayedStreamOpensWithAKeyframeAndItsParameterSets) {
  auto [wtx, wrx] = async::Channel<Packet>::bounded(runtime::kWorkerFrameSlots);
  feed = make_feed(std::move(wrx), true);
  start();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  const auto send = [&](Packet p) {
    while (wtx.try_send(p) != async::SendResult::accepted && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  };
  send(worker_frame(1, 10, false));
  send(worker_frame(2, 10, false));
  Packet bare_key = worker_frame(3, 10, false);
  bare_key.keyframe = true;  // a keyframe without its parameter sets does not open it either
  send(bare_key);
  while (!media->force_keyframe().load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(media->resync_keyframe().exchange(false));
  EXPECT_TRUE(media->force_keyframe().exchange(false));
  send(worker_frame(4, 10, false));
  send(worker_frame(5, 10));
  send(worker_frame(6, 10, false));
  while ((received.empty() || received.back().pts != 6) && std::chrono::steady_clock::now() < deadline) {
    drain();
    std::this_thread::sleep_for(1ms);
  }
  // Asked once: the dropped picture after the request raised nothing again.
  EXPECT_FALSE(media->resync_keyframe().load());
  EXPECT_FALSE(media->force_keyframe().load());
  // A session that ends and a new one that begins open with a keyframe again. The thread
  // has seen the end once it takes its idle wait (the only wait that long); pictures sent
  // before that may still be relayed to the session that is ending.
  media->running.store(false);
  (void)clock.take_sleeps();
  const auto idle_seen = [&] {
    for (const auto& s : clock.take_sleeps())
      if (s.duration >= 100ms) return true;
    return false;
  };
  while (!idle_seen() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  drain();
  const size_t relayed_before_the_end = received.size();
  // The last pictures the worker wrote before its capture stopped: the idle loop empties the
  // channel, so once a third picture fits, it has taken them.
  (void)wtx.try_send(worker_frame(0x10, 10, false));
  (void)wtx.try_send(worker_frame(0x11, 10, false));
  bool emptied = false;
  while (!emptied && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    emptied = wtx.try_send(worker_frame(0x12, 10, false)) == async::SendResult::accepted;
  }
  ASSERT_TRUE(emptied);
  media->running.store(true);
  // Until the thread has seen the new session, the idle loop may still take what is sent; a
  // picture that depends on earlier ones is offered until the thread asks for a keyframe.
  while (!media->force_keyframe().load() && std::chrono::steady_clock::now() < deadline) {
    (void)wtx.try_send(worker_frame(7, 10, false));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(media->force_keyframe().exchange(false));
  send(worker_frame(8, 10));
  while ((received.empty() || received.back().pts != 8) && std::chrono::steady_clock::now() < deadline) {
    drain();
    std::this_thread::sleep_for(1ms);
  }
  stop();
  EXPECT_EQ(relayed_before_the_end, 2u);
  std::vector<uint64_t> pts;
  for (const Packet& p : received) pts.push_back(p.pts);
  EXPECT_EQ(pts, (std::vector<uint64_t>{5, 6, 8}));
}

// The worker becomes the source while the helper's third picture is still being encoded
// (a stalled encoder being rebuilt: the encode is held until release()).
class OvertakenEncode : public MediaChannels {
 protected:
  void SetUp() override {
    MediaChannels::SetUp();
    auto [tx, rx] = async::Channel<Packet>::bounded(runtime::kWorkerFrameSlots);
    wtx.emplace(std::move(tx));
    feed = make_feed(std::move(rx), false);
    active = feed->worker_video_active;
    cap->until = 1h;
    enc->before_encode = [this](uint64_t n) {
      if (n != 3) return;
      std::unique_lock lock(mu);
      held = true;
      cv.notify_all();
      cv.wait_for(lock, 30s, [this] { return released; });
    };
  }
  void TearDown() override {
    release();
    MediaChannels::TearDown();
  }
  // Starts the thread, waits until the third picture is being encoded, and makes the worker
  // the source.
  void start_and_take_over() {
    start();
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 20s, [this] { return held; }));
    }
    active->store(true);
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  int stops() {
    std::lock_guard lock(cap->mu);
    return cap->stops;
  }
  // Drains until `done`, at most 20 s.
  bool drain_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      drain();
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }
  // The counters of the pictures received (0xAA for the worker's).
  std::vector<uint64_t> order() const {
    std::vector<uint64_t> out;
    for (const Packet& p : received) out.push_back(p.pts == 0xAA ? 0xAA : frame_counter_of(p));
    return out;
  }

  std::optional<async::Sender<Packet>> wtx;
  std::shared_ptr<std::atomic<bool>> active;
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false;
};

// The worker's pictures are relayed at once, not after the encode. The helper's picture is
// dropped when it comes (it would step the viewer back), even after the worker went and
// came back meanwhile; the capture stops only then (the encode still reads its picture),
// and when the helper captures again its stream opens with a keyframe and its parameter
// sets.
TEST_F(OvertakenEncode, TheWorkersPicturesGoFirstAndTheOvertakenOneIsDropped) {
  start_and_take_over();
  ASSERT_EQ(wtx->try_send(worker_frame(0xAA, 50)), async::SendResult::accepted);
  EXPECT_TRUE(drain_until([&] { return !received.empty() && received.back().pts == 0xAA; }))
      << "the worker's picture waited behind the encode";
  EXPECT_EQ(stops(), 0) << "the capture stopped while its picture was being encoded";
  // The worker goes and comes back while the encode still runs: its picture went out all
  // the same.
  active->store(false);
  std::this_thread::sleep_for(50ms);
  active->store(true);
  std::this_thread::sleep_for(50ms);
  release();
  EXPECT_TRUE(drain_until([&] { return stops() == 1; }));
  // The helper captures again: its first picture opens a stream.
  active->store(false);
  EXPECT_TRUE(drain_until([&] { return received.size() >= 4; }));
  stop();
  const auto got = order();
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(std::vector<uint64_t>(got.begin(), got.begin() + 3), (std::vector<uint64_t>{1, 2, 0xAA}));
  EXPECT_EQ(std::count(got.begin(), got.end(), 3u), 0) << "the picture encoded as the worker took over was sent";
  EXPECT_TRUE(received[3].keyframe && received[3].codec_config) << "picture " << got[3];
}

// A worker that has sent nothing yet (it is still starting): the helper's picture still
// goes out when its encode ends, bridging the worker's start, and the worker's first
// picture follows it; the helper encodes nothing more.
TEST_F(OvertakenEncode, BeforeTheWorkersFirstPictureTheOvertakenOneGoesOut) {
  start_and_take_over();
  std::this_thread::sleep_for(50ms);  // a few relay turns with nothing to relay
  release();
  EXPECT_TRUE(drain_until([&] { return received.size() >= 3 && stops() == 1; }));
  ASSERT_EQ(wtx->try_send(worker_frame(0xAA, 50)), async::SendResult::accepted);
  EXPECT_TRUE(drain_until([&] { return received.size() >= 4; }));
  stop();
  EXPECT_EQ(order(), (std::vector<uint64_t>{1, 2, 3, 0xAA}));
  EXPECT_EQ(enc->count(), 3u);
}

TEST_F(MediaChannels, AClosedWorkerChannelGivesOneErrorThenLocalCapture) {
  auto [wtx, wrx] = async::Channel<Packet>::bounded(runtime::kWorkerFrameSlots);
  ASSERT_EQ(wtx.try_send(worker_frame(7, 10)), async::SendResult::accepted);
  { auto gone = std::move(wtx); }
  feed = make_feed(std::move(wrx), true);  // `active` stays set
  cap->until = 1s;
  start();
  run_to_end();
  EXPECT_EQ(count_lines(*sink, "external video source disconnected - falling back to local capture"), 1u);
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[0].pts, 7u);
  EXPECT_GT(enc->count(), 50u);
  std::lock_guard lock(cap->mu);
  EXPECT_EQ(cap->starts, 1);
}

}  // namespace
}  // namespace kv::test
