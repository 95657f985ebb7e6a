// The run loop's periodic handlers on a manual clock: a session driver with our own viewer
// on the other side, the relay handle's queue read back, and a display world whose
// cursor, outputs and lock state the test sets.
#include "host-runtime/periodic_timers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host-core/pairing/confirm.hpp"
#include "host-core/session/encrypted_frames.hpp"
#include "host-runtime/host_status.hpp"
#include "host-runtime/media_control.hpp"
#include "proto/control.hpp"
#include "tests/host-runtime/fake_display_world.hpp"
#include "tests/host-runtime/session_actions_fixture.hpp"

namespace kv::runtime::test {
namespace {

using namespace std::chrono_literals;
using Timers = ::kv::runtime::PeriodicTimers;

// Drives the tick handlers by hand and checks what each tick leaves behind: driver state, queued
// relay frames, log lines, the host status and the actions handed out. The fixture owns the clock,
// display world, media counters and generation that the handlers read, so a test changes one of
// them, calls a tick and looks at the result. Tests that need a viewer call establish() first.
// Hooks of a test's own go into hooks_ before the first timers() call, which builds the handlers.
// Time moves only through clock_.advance(), so ages and deadlines are exact.
class PeriodicTimers : public SessionActionsTest {
 protected:
  void SetUp() override {
    SessionActionsTest::SetUp();
    context_.media = media_;
    context_.audio_retry = &audio_retry_;
    context_.audio_config_resend = resend_;
    // With no desktop kind source, desktop_state_tick falls back to the world's lock state; the
    // UAC test installs a source of its own.
    context_.desktop_kind = nullptr;
  }

  // The handlers with hooks the test may add to first.
  Timers& timers() {
    // Built on the first call and kept, so the handlers' memory (advertised extent, last cursor,
    // failure latch, heartbeat count) lasts from tick to tick. After timers_.reset() the next call
    // builds new handlers from the same hooks_.
    if (!timers_) {
      hooks_.clock = &clock_;
      hooks_.world = world_;
      hooks_.display_generation = generation_;
      hooks_.host_name = "DESKTOP-TEST";
      hooks_.pairing_round = &round_;
      // The actions are recorded, not carried out. The flag is kept beside each kind because the
      // session tick and the capture watch must hand over different values for it.
      hooks_.carry_out = [this](session::SessionActions actions, bool pre_apply) {
        for (auto& a : actions) carried_.push_back({a.kind(), pre_apply});
      };
      timers_.emplace(hooks_);
    }
    return *timers_;
  }

  // A paired viewer's established relay session.
  void establish(bool local_cursor = true) {
    // Each call makes a new viewer and a new session id, "relay-session-1", then
    // "relay-session-2", so a test can start a second session after the first has ended.
    viewer_ = std::make_unique<Viewer>();
    relay_session(*viewer_, "relay-session-" + std::to_string(++sessions_));
    // Set after the session is up, straight on the driver's peer; the cursor sync looks at this
    // flag. The queue is then emptied so that frames from the session's start are not counted as a
    // tick's output.
    d_.live->peer.local_cursor = local_cursor;
    (void)relay_.frames();
  }

  // The relay frames since the last call whose opcode is `op`.
  std::vector<session::Bytes> frames_with(uint8_t op) {
    // Reading takes the whole queue, so frames with other opcodes are dropped here too. A test
    // that needs two kinds of frame from one tick must call relay_.frames() once and sort them
    // itself.
    std::vector<session::Bytes> out;
    for (auto& f : relay_.frames())
      if (!f.empty() && f[0] == op) out.push_back(std::move(f));
    return out;
  }

  // Counts over the whole test, not since the last call: a second ended session makes it 2.
  size_t ended() const {
    return static_cast<size_t>(std::count_if(carried_.begin(), carried_.end(), [](const auto& c) {
      return c.first == session::SessionActionKind::SessionEnded;
    }));
  }

  std::shared_ptr<StubDisplayWorld> world_ = std::make_shared<StubDisplayWorld>();
  // Stands for the display topology's generation: raising it tells the capture watch that the
  // topology may have changed.
  std::shared_ptr<std::atomic<uint64_t>> generation_ = std::make_shared<std::atomic<uint64_t>>(0);
  SharedMediaCtl media_ = new_media_ctl();
  AudioConfigRetryState audio_retry_;
  AudioConfigResend resend_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<pairing::PairingCode> round_;
  // Holds pointers to the fixture's clock_ and round_, which are declared before timers_ and so
  // outlive the handlers.
  TimerHooks hooks_;
  std::optional<Timers> timers_;
  // Pairs of action kind and the pre_apply flag it came with, in the order handed out.
  std::vector<std::pair<session::SessionActionKind, bool>> carried_;
  std::unique_ptr<Viewer> viewer_;
  int sessions_ = 0;
};

TEST_F(PeriodicTimers, PairingRoundIsArmedAtThe300sTickAndReleasedAtTheNext) {
  // The round is held in three places, the runtime's round_, the driver's armed code and the
  // status panel, and its release has to clear all three together.
  round_ = pairing::PairingCode{"123456", clock_.mono_now()};
  pairing::set_armed_pairing_code(d_.pairing, *round_);
  lock_host_status()->pairing = PairingPanel{"<svg/>", "123456", std::nullopt, 1, std::nullopt};
  // Sixty ticks of 5 s bring the round's age to exactly 300 s. It must survive that tick, so the
  // limit has to be passed, not just reached; the tick at 305 s releases it.
  for (int t = 5; t <= 300; t += 5) {
    clock_.advance(5s);
    timers().session_tick(context_);
    ASSERT_TRUE(round_.has_value()) << "released at " << t << " s";
  }
  EXPECT_TRUE(lock_host_status()->pairing.has_value());
  EXPECT_EQ(count_log("pairing round expired"), 0u);

  clock_.advance(5s);
  timers().session_tick(context_);
  EXPECT_FALSE(round_.has_value());
  EXPECT_FALSE(d_.pairing.armed.has_value());
  EXPECT_FALSE(lock_host_status()->pairing.has_value());
  EXPECT_EQ(count_log("pairing round expired — re-arm from the panel"), 1u);
  clock_.advance(5s);
  timers().session_tick(context_);
  EXPECT_EQ(count_log("pairing round expired"), 1u);  // nothing armed, nothing released
}

TEST_F(PeriodicTimers, TheSessionTickCarriesOutTheDriversActionsWithThePreApplyStep) {
  establish();
  // Pins the last inbound time to now, so the silence seen by the tick is exactly the 61 s
  // advanced next.
  d_.live->last_inbound = clock_.mono_now();
  clock_.advance(61s);  // silent past the relay reap
  timers().session_tick(context_);
  ASSERT_EQ(ended(), 1u);
  EXPECT_TRUE(std::all_of(carried_.begin(), carried_.end(), [](const auto& c) { return c.second; }));
}

TEST_F(PeriodicTimers, ThreeCaptureFailuresEndTheSessionOncePerFailureRun) {
  establish();
  // Stores the length of the current failure run, not an increment, then lets one tick look at it.
  // Storing 0 is how a successful capture shows up.
  auto fail = [&](uint32_t n) {
    media_->capture_failures.store(n);
    timers().capture_watch_tick(context_);
  };
  fail(1);
  fail(2);
  EXPECT_EQ(ended(), 0u);
  fail(3);
  EXPECT_EQ(ended(), 1u);
  // The driver has already dropped the session by itself; the carry_out hook only recorded the
  // actions.
  EXPECT_FALSE(d_.live.has_value());
  EXPECT_TRUE(std::none_of(carried_.begin(), carried_.end(), [](const auto& c) { return c.second; }))
      << "the capture watch passes its actions straight to apply_actions";
  const std::string line = log_line("screen capture will not restart — ending the session");
  EXPECT_NE(line.find("consecutive_failures=3"), std::string::npos) << line;
  EXPECT_EQ(count_log(std::string(kCaptureDiedReason)), 1u);

  // The run goes on: the next session is not ended by the same run.
  establish();
  // Counts 4 and 5 are still above the threshold of three, yet the new session lives, because the
  // latch set at 3 stays on until the count returns to 0. Without it each later tick of the same
  // run would end the next session too.
  fail(4);
  fail(5);
  EXPECT_EQ(ended(), 1u);
  EXPECT_TRUE(d_.live.has_value());
  EXPECT_TRUE(timers().capture_failure_latch());

  // Back to 0 between: a new run of three ends it.
  fail(0);
  EXPECT_FALSE(timers().capture_failure_latch());
  fail(1);
  fail(2);
  EXPECT_EQ(ended(), 1u);
  fail(3);
  EXPECT_EQ(ended(), 2u);
  EXPECT_EQ(count_log("screen capture will not restart"), 2u);
}

TEST_F(PeriodicTimers, AReplacementDisplayInfoWaitsForANewExtentGeneration) {
  establish();
  world_->outputs = {{"GPU", "\\\\.\\DISPLAY1", 2560, 1440, 0, 0, 0, 0}};
  world_->selection = displays::OutputSelection{0, 0, 2560, 1440, false};
  // Sets the baseline the watch compares with: 1920x1080 at generation 0. The capture then reports
  // the same extent, so the first tick finds no difference in either.
  timers().set_advertised({1920, 1080}, 0);
  publish_extent(*media_, {1920, 1080});

  // Nothing changed since start-up: nothing is sent.
  timers().capture_watch_tick(context_);
  EXPECT_TRUE(frames_with(proto::ControlOpcode::kDisplayTopology).empty());

  // A monitor was swapped: the live topology knows the new extent before the capture does.
  generation_->fetch_add(1);
  // The capture still says 1920x1080, so the 2560x1440 sent here can only come from the world's
  // selection. The logged cursor_x of 1280 is the middle of the new width, 2560 / 2.
  timers().capture_watch_tick(context_);
  auto sent = frames_with(proto::ControlOpcode::kDisplayTopology);
  ASSERT_EQ(sent.size(), 1u);
  auto v = payload_of(sent[0]);
  EXPECT_EQ(v.as_array()->at(0).as_u64().value_or(0), 2560u);
  EXPECT_EQ(v.as_array()->at(1).as_u64().value_or(0), 1440u);
  const std::string line = log_line("[KL-HOST] re-advertised DISPLAY_INFO (capture extent and/or display topology changed)");
  EXPECT_NE(line.find("cap_w=2560 cap_h=1440 cursor_x=1280"), std::string::npos) << line;
  EXPECT_NE(line.find("topology_changed=true topology_gen=1"), std::string::npos) << line;
  EXPECT_EQ(count_log("replacement extent resolved from the live output topology"), 1u);

  // The capture still reports the old extent with every frame it takes: 5 s of ticks
  // advertise nothing more.
  for (int i = 0; i < 50; ++i) {
    // Each publish repeats an extent that differs from the advertised 2560x1440. Taking it for a
    // change would send the viewer back to 1920x1080 right after the swap, so the replacement has
    // to hold against it.
    publish_extent(*media_, {1920, 1080});
    timers().capture_watch_tick(context_);
  }
  EXPECT_TRUE(frames_with(proto::ControlOpcode::kDisplayTopology).empty());
  EXPECT_EQ(count_log("[KL-HOST] re-advertised DISPLAY_INFO"), 1u);

  // The capture catches up with the extent already advertised: nothing to tell.
  publish_extent(*media_, {2560, 1440});
  timers().capture_watch_tick(context_);
  EXPECT_TRUE(frames_with(proto::ControlOpcode::kDisplayTopology).empty());
  // A new extent later: advertised as the capture reports it.
  publish_extent(*media_, {1280, 720});
  timers().capture_watch_tick(context_);
  EXPECT_EQ(frames_with(proto::ControlOpcode::kDisplayTopology).size(), 1u);
  // Once the capture has reported an extent of its own after the swap, the replacement is over and
  // the capture's reports count again.
  EXPECT_FALSE(timers().display_info().replacement_active);
  EXPECT_EQ(world_->select_calls, 1) << "the topology is asked only when the generation changed";
  // One more tick with nothing new: the count stays at two, one for the swap and one for 1280x720.
  timers().capture_watch_tick(context_);
  EXPECT_EQ(count_log("[KL-HOST] re-advertised DISPLAY_INFO"), 2u);
}

TEST_F(PeriodicTimers, AnExtentChangeIsStoredForReplayWithoutASession) {
  timers().set_advertised({1920, 1080}, 0);
  publish_extent(*media_, {1280, 720});
  timers().capture_watch_tick(context_);
  // The message is built and kept in the driver although no viewer is there, so that it can be
  // replayed later; the empty relay queue shows that nothing was sent.
  ASSERT_TRUE(d_.display_info.has_value());
  auto v = payload_of(*d_.display_info);
  EXPECT_EQ(v.as_array()->at(0).as_u64().value_or(0), 1280u);
  EXPECT_TRUE(relay_.frames().empty());
}

// One move from a position already sent, and whether the next tick must send the cursor again.
struct CursorCase {
  double dx, dy;
  bool resent;
};

TEST_F(PeriodicTimers, TheCursorIsSentAgainOnlyAfterMovingMoreThanTwoPixels) {
  establish();
  world_->origin = {100, 50};
  world_->extent = {1920, 1080};
  // The limit applies to each axis alone, sign ignored, and must be exceeded. A move of (2, 2) is
  // about 2.83 pixels long but stays silent, while (2.5, 0) is sent; in (2, -2.5) the second axis
  // is enough.
  const CursorCase cases[] = {
      {2.0, 2.0, false}, {-2.0, -2.0, false}, {2.5, 0, true}, {0, 2.5, true}, {-2.5, 0, true}, {2.0, -2.5, true},
  };
  for (const auto& c : cases) {
    timers_.reset();  // a fresh memory: the first position is always sent
    world_->cursor = displays::CursorPosition{600, 350};
    timers().capture_watch_tick(context_);
    auto first = frames_with(proto::ControlOpcode::kCursorPosition);
    ASSERT_EQ(first.size(), 1u);
    // Positions are sent relative to the display's origin: 600 - 100 = 500 and 350 - 50 = 300.
    EXPECT_DOUBLE_EQ(payload_of(first[0]).as_array()->at(0).as_f64().value_or(-1), 500.0);
    EXPECT_DOUBLE_EQ(payload_of(first[0]).as_array()->at(1).as_f64().value_or(-1), 300.0);
    world_->cursor = displays::CursorPosition{600 + c.dx, 350 + c.dy};
    timers().capture_watch_tick(context_);
    EXPECT_EQ(frames_with(proto::ControlOpcode::kCursorPosition).size(), c.resent ? 1u : 0u)
        << "dx " << c.dx << " dy " << c.dy;
  }
}

TEST_F(PeriodicTimers, TheCursorIsClampedToTheAdvertisedExtentAndPreferTheWorkersReport) {
  establish();
  timers().set_advertised({1920, 1080}, 0);
  // Outside on both axes: -40 is raised to 0 and 5000 is lowered to 1080, the extent itself and
  // not the last pixel row 1079.
  world_->cursor = displays::CursorPosition{-40, 5000};
  timers().capture_watch_tick(context_);
  auto sent = frames_with(proto::ControlOpcode::kCursorPosition);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_DOUBLE_EQ(payload_of(sent[0]).as_array()->at(0).as_f64().value_or(-1), 0.0);
  EXPECT_DOUBLE_EQ(payload_of(sent[0]).as_array()->at(1).as_f64().value_or(-1), 1080.0);

  // The world's cursor still reads (-40, 5000), so an x of 700 proves that the worker's report is
  // taken first.
  store_worker_cursor_position(*media_, 700, 400);
  timers().capture_watch_tick(context_);
  sent = frames_with(proto::ControlOpcode::kCursorPosition);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_DOUBLE_EQ(payload_of(sent[0]).as_array()->at(0).as_f64().value_or(-1), 700.0);

  // A viewer that draws no cursor of its own gets none, and the memory is forgotten.
  d_.live->peer.local_cursor = false;
  timers().capture_watch_tick(context_);
  EXPECT_TRUE(frames_with(proto::ControlOpcode::kCursorPosition).empty());
  // With last_sent empty, the next position for a viewer that wants the cursor counts as a first
  // one and is sent without regard to distance.
  EXPECT_FALSE(timers().cursor().last_sent.has_value());
}

TEST_F(PeriodicTimers, AnUnreadableCursorWarnsAtTheFirstAndEveryFiftiethFailure) {
  establish();
  world_->cursor.reset();
  // 120 failed reads give three warnings, at 1, 50 and 100; the next would come at 150. The
  // spacing keeps a cursor that stays unreadable from filling the log.
  for (int i = 0; i < 120; ++i) timers().capture_watch_tick(context_);
  std::vector<std::string> warns;
  for (const auto& l : sink_->lines())
    if (l.find("[KL-HOST-CURSOR] cursor position unreadable — no cursor sync sent (desktop-scoped read? see F23)") !=
        std::string::npos)
      warns.push_back(l);
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_NE(warns[0].find("failures=1"), std::string::npos);
  EXPECT_NE(warns[1].find("failures=50"), std::string::npos);
  EXPECT_NE(warns[2].find("failures=100"), std::string::npos);
  EXPECT_TRUE(frames_with(proto::ControlOpcode::kCursorPosition).empty());

  world_->cursor = displays::CursorPosition{10, 10};
  timers().capture_watch_tick(context_);
  // The second readable tick checks that recovery is logged once. That line carries the length of
  // the whole run, 120, and the counter then starts from 0.
  timers().capture_watch_tick(context_);
  EXPECT_EQ(count_log("[KL-HOST-CURSOR] cursor position readable again"), 1u);
  EXPECT_NE(log_line("cursor position readable again").find("failures=120"), std::string::npos);
  EXPECT_EQ(timers().cursor().unreadable, 0u);
}

TEST_F(PeriodicTimers, OneHeartbeatPerFourTicksAndNoneBetweenSessions) {
  // Twelve ticks would be three full windows if ticks without a session were counted.
  for (int i = 0; i < 12; ++i) timers().depth_heartbeat_tick(context_);
  EXPECT_EQ(count_log("[KL-HOST] outbound-depth heartbeat"), 0u);

  establish();
  // The depth is high only at the first tick and 10 bytes at the rest of the window, so the beat
  // must report the peak, 70000, and not the last sample.
  relay_.shared->queued_bytes.store(70'000);
  timers().depth_heartbeat_tick(context_);
  relay_.shared->queued_bytes.store(10);
  // Together with the tick above this makes eight ticks, two windows of four, and so two beats,
  // each with its accounting line.
  for (int i = 1; i < 8; ++i) {
    clock_.advance(250ms);
    timers().depth_heartbeat_tick(context_);
  }
  EXPECT_EQ(count_log("[KL-HOST] outbound-depth heartbeat"), 2u);
  EXPECT_EQ(count_log("[KL-ACCT-HOST] producer-vs-drain"), 2u);
  const std::string beat = log_line("[KL-HOST] outbound-depth heartbeat");
  EXPECT_NE(beat.find("peak_depth_bytes=70000 high_water=65536"), std::string::npos) << beat;
  const std::string acct = log_line("[KL-ACCT-HOST] producer-vs-drain");
  EXPECT_NE(acct.find("acct_schema=1 path=\"relay\" t_mono_us="), std::string::npos) << acct;
  for (std::string_view f : {"window_us=", "enc_bytes=", "enc_frames=", "wire_video_bytes=", "wire_video_msgs=",
                             "wire_audio_bytes=", "wire_audio_msgs=", "wire_other_bytes=", "wire_other_msgs=",
                             "vseq_lo=-1", "vseq_hi=-1", "wire_video_dropped=0"}) {
    const auto at = acct.find(f);
    ASSERT_NE(at, std::string::npos) << f;
    // The window's fields must follow t_mono_us in the line; their order among themselves is not
    // checked.
    EXPECT_GT(at, acct.find("t_mono_us=")) << f;
  }

  // Three ticks into a window the session ends: nothing more, and the count starts over.
  for (int i = 0; i < 3; ++i) timers().depth_heartbeat_tick(context_);
  d_.live.reset();
  for (int i = 0; i < 8; ++i) timers().depth_heartbeat_tick(context_);
  EXPECT_EQ(count_log("[KL-HOST] outbound-depth heartbeat"), 2u);
  EXPECT_EQ(timers().heartbeat().ticks, 0u);
  EXPECT_EQ(timers().heartbeat().peak_depth, 0u);
  establish();
  for (int i = 0; i < 3; ++i) timers().depth_heartbeat_tick(context_);
  EXPECT_EQ(count_log("[KL-HOST] outbound-depth heartbeat"), 2u);
  timers().depth_heartbeat_tick(context_);
  EXPECT_EQ(count_log("[KL-HOST] outbound-depth heartbeat"), 3u);
}

TEST_F(PeriodicTimers, TheHeartbeatWindowCountsWhatTheEncoderProduced) {
  establish();
  // The producer counters are running totals, and the heartbeat has to report the difference
  // within each window. The first window starts from 0 and shows the full 1000 bytes and 4 frames.
  media_->produced_bytes.store(1000);
  media_->produced_packets.store(4);
  for (int i = 0; i < 4; ++i) timers().depth_heartbeat_tick(context_);
  media_->produced_bytes.store(1500);
  media_->produced_packets.store(7);
  for (int i = 0; i < 4; ++i) {
    clock_.advance(250ms);
    timers().depth_heartbeat_tick(context_);
  }
  std::vector<std::string> accts;
  for (const auto& l : sink_->lines())
    if (l.find("[KL-ACCT-HOST] producer-vs-drain") != std::string::npos) accts.push_back(l);
  ASSERT_EQ(accts.size(), 2u);
  EXPECT_NE(accts[0].find("enc_bytes=1000 enc_frames=4"), std::string::npos) << accts[0];
  // The second window shows 1500 - 1000 = 500 bytes and 7 - 4 = 3 frames, over four steps of 250
  // ms, which is 1000000 us.
  EXPECT_NE(accts[1].find("window_us=1000000 enc_bytes=500 enc_frames=3"), std::string::npos) << accts[1];
}

struct CeilingCase {
  double c, u, k, r, want;
};

TEST_F(PeriodicTimers, TheRelayCeilingTakesTheOtherOperandOfANaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // In the rows without NaN the product is held between the two bounds: 1.5 x 2e6 = 3e6 is raised
  // to 4e6, 6e6 passes, and 12e6 is cut to 8e6. With no upper bound the 12e6 is not let through;
  // the result is the lower value, 4e6.
  const CeilingCase cases[] = {
      {4e6, 8e6, 1.5, 2e6, 4e6},    // K x R below C: C
      {4e6, 8e6, 1.5, 4e6, 6e6},    // K x R between: K x R
      {4e6, 8e6, 1.5, 8e6, 8e6},    // K x R above U: U
      {4e6, 8e6, nan, 2e6, 4e6},    // no estimate: C
      {4e6, nan, 1.5, 8e6, 4e6},    // no upper bound: min(C, K x R)
      {nan, 8e6, 1.5, 2e6, 3e6},    // no class ceiling: min(U, K x R)
  };
  // NaN compares equal to nothing, so a NaN that leaked into a result would fail here as well.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(relay_video_ceiling(c.c, c.u, c.k, c.r), c.want) << c.c << " " << c.r;
}

TEST_F(PeriodicTimers, TheUacDesktopSendsOneXWithState3AndClosesTheFileGate) {
  establish();
  uint8_t kind = 0;
  // Reads kind by reference, so the test can switch the desktop between ticks after the handlers
  // are built.
  context_.desktop_kind = [&] { return kind; };
  // The gate as the operator commands keep it: the interactive user flips with the lock
  // state, and the re-advertised capabilities go to the session.
  std::vector<bool> gate_calls;
  hooks_.rederive_file_gate_live = [&](bool locked) -> std::optional<FileGateRederived> {
    gate_calls.push_back(locked);
    // The gate already matches the lock state: an empty result means there is nothing to advertise
    // again. The tick may therefore ask every time without causing repeated messages.
    if (d_.file_gate.gate2 == !locked) return std::nullopt;
    // The gate and its bits are stored before the routing call, which is given nothing but d_ to
    // work from.
    d_.file_gate.gate2 = !locked;
    d_.file_gate.capability_bits = locked ? 0x01 : 0x0F;
    auto routed = session::route_host_capabilities_to_session(d_);
    if (!routed) return std::nullopt;
    return FileGateRederived{std::move(*routed), !locked, !locked, !locked};
  };
  // State 0 counts as already told to the viewer, and the gate is open to match, so the first tick
  // has nothing to send.
  last_desktop_state_ = 0;  // as the session start left it
  d_.file_gate.gate2 = true;

  timers().desktop_state_tick(context_);
  EXPECT_TRUE(frames_with(proto::ControlOpcode::kSecureDesktopState).empty());

  kind = 3;  // UAC consent
  timers().desktop_state_tick(context_);
  timers().desktop_state_tick(context_);
  // Read in one go, since the same tick can queue a capabilities frame beside the desktop state,
  // and frames_with() would throw that away.
  auto frames = relay_.frames();
  ASSERT_FALSE(frames.empty());
  std::vector<session::Bytes> x;
  for (auto& f : frames)
    if (f[0] == proto::ControlOpcode::kSecureDesktopState) x.push_back(f);
  ASSERT_EQ(x.size(), 1u);
  EXPECT_EQ(x[0][1], 0) << "a plaintext control frame";
  auto v = payload_of(x[0]);
  EXPECT_EQ(v.as_array()->at(0).as_u64().value_or(99), 3u);
  EXPECT_EQ(v.as_array()->at(1).as_text().value_or("?"), "");
  EXPECT_FALSE(d_.file_gate.gate2);
  EXPECT_NE(log_line("[KL-HOST] desktop-state changed — re-emitted to viewer").find("state=3 sent=true"), std::string::npos);
  const std::string fs = log_line("[KL-HOST-FS] file caps re-advertised mid-session — desktop lock state changed");
  EXPECT_NE(fs.find("desktop_state=3 interactive_user=false fs_browse=false blob_caps=1 file_service=false sent=true"),
            std::string::npos)
      << fs;

  kind = 0;
  timers().desktop_state_tick(context_);
  x = frames_with(proto::ControlOpcode::kSecureDesktopState);
  ASSERT_EQ(x.size(), 1u);
  EXPECT_EQ(payload_of(x[0]).as_array()->at(0).as_u64().value_or(99), 0u);
  EXPECT_TRUE(d_.file_gate.gate2);
  EXPECT_EQ(count_log("file caps re-advertised mid-session"), 2u);
  // One entry per tick with a session: 0, 3, 3, 0. The gate is asked even when the desktop state
  // has not changed, as in the third tick.
  EXPECT_EQ(gate_calls, (std::vector<bool>{false, true, true, false}));

  // Between sessions nothing is asked.
  d_.live.reset();
  kind = 3;
  timers().desktop_state_tick(context_);
  EXPECT_EQ(gate_calls.size(), 4u);
  EXPECT_EQ(count_log("desktop-state changed"), 2u);
}

TEST_F(PeriodicTimers, WithoutTheHelpersDesktopKindTheLockStateIsSent) {
  establish();
  world_->lock_state = displays::kSessionLocked;
  timers().desktop_state_tick(context_);
  auto x = frames_with(proto::ControlOpcode::kSecureDesktopState);
  ASSERT_EQ(x.size(), 1u);
  EXPECT_EQ(payload_of(x[0]).as_array()->at(0).as_u64().value_or(99), 1u);
  EXPECT_EQ(last_desktop_state_, std::optional<uint8_t>(1));
  // A failed query counts as unlocked, so the state goes from 1 back to 0 and is sent as a change.
  world_->lock_state = displays::kSessionLockQueryFailed;  // not known to be locked
  timers().desktop_state_tick(context_);
  x = frames_with(proto::ControlOpcode::kSecureDesktopState);
  ASSERT_EQ(x.size(), 1u);
  EXPECT_EQ(payload_of(x[0]).as_array()->at(0).as_u64().value_or(99), 0u);
}

TEST_F(PeriodicTimers, ADueAudioRetryFiresOnceAndAQuietBudgetExpires) {
  audio_retry_.retry_deadline = clock_.mono_now() + 200ms;
  timers().audio_retry_tick(context_);
  EXPECT_FALSE(resend_->load());
  // Lands exactly on the deadline, which is already due; the tick at the start, 200 ms early, did
  // nothing.
  clock_.advance(200ms);
  timers().audio_retry_tick(context_);
  timers().audio_retry_tick(context_);
  EXPECT_TRUE(resend_->load());
  // The resend flag stays true after the first firing, so this count is what shows that the second
  // tick did not fire again.
  EXPECT_EQ(count_log("[KL-HOST-AUDIO] scheduled fresh config after relay config delivery retry"), 1u);
  EXPECT_EQ(audio_retry_.retry_count, 1u);
  // After 300 ms with no further retry the budget is given back: the count returns to 0 and the
  // time of the last retry is cleared.
  clock_.advance(300ms);
  timers().audio_retry_tick(context_);
  EXPECT_EQ(audio_retry_.retry_count, 0u);
  EXPECT_FALSE(audio_retry_.last_retry_at.has_value());
}

TEST_F(PeriodicTimers, AGivenBackDesktopClearsTheTakeoverStatus) {
  bool given_back = false;
  // The hook's result decides: while it returns false the takeover status must stay, and only a
  // true clears it.
  hooks_.tick_topology_handover = [&] { return given_back; };
  lock_host_status()->desktop_takeover = DesktopTakeover{true, "physical screens detached", 1};
  timers().topology_hold_tick(context_);
  EXPECT_TRUE(lock_host_status()->desktop_takeover.has_value());
  given_back = true;
  timers().topology_hold_tick(context_);
  EXPECT_FALSE(lock_host_status()->desktop_takeover.has_value());
}

TEST_F(PeriodicTimers, EveryTimerSourceButHousekeepingHasAHandler) {
  for (size_t i = 0; i < kRuntimeSources; ++i) {
    const auto source = static_cast<RuntimeSource>(i);
    // Index 4 is the housekeeping timer, for which on_tick must return false; from 7 on each
    // source must be handled. The other indexes are not timers and are skipped.
    const bool timer = i == 4 || i >= 7;
    if (!timer) continue;
    EXPECT_EQ(timers().on_tick(source, context_), i != 4) << runtime_source_name(i);
  }
}

TEST_F(PeriodicTimers, MediaStatusIsShownWithoutEvidence) {
  // The context carries no evidence recorder: the media section must not depend on one.
  lock_host_status()->session = ActiveSessionStatus{"Viewer", "client-1", "lan", 1};
  media_->fps = 30;
  media_->codec = 1;
  media_->encoder_backend = 2;
  media_->captured_frames = 10;
  // The first tick only gives the frame count a starting point of 10. One second later it is 40,
  // and (40 - 10) / 1 s gives the 30 fps expected below.
  timers().media_status_tick(context_);
  clock_.advance(1s);
  media_->captured_frames = 40;
  timers().media_status_tick(context_);
  {
    // Held in a block of its own so that the status is released before the next tick, which has to
    // change it.
    auto status = lock_host_status();
    ASSERT_TRUE(status->media.has_value());
    EXPECT_EQ(status->media->target_fps, 30u);
    EXPECT_EQ(status->media->capture_fps, 30u);
    EXPECT_EQ(status->media->codec, "h264");
    EXPECT_EQ(status->media->encoder_backend, "SoftwareSync");
    status->session.reset();
  }
  timers().media_status_tick(context_);
  EXPECT_FALSE(lock_host_status()->media.has_value());
}

}  // namespace
}  // namespace kv::runtime::test
