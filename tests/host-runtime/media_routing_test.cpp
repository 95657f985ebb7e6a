// The run loop's outbound media: framing, sealing and queueing of video and audio packets
// on the live route, the cadence line and the route-stage trace.
#include "host-runtime/media_routing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "host-runtime/media_threads.hpp"
#include "proto/clock_sync.hpp"
#include "proto/frame.hpp"
#include "tests/host-runtime/executor_fixture.hpp"

namespace kv::runtime::test {
namespace {

using namespace std::chrono_literals;

proto::EncodedVideoPacket video(size_t size, bool keyframe = false, size_t config = 0, uint64_t pts = 0) {
  proto::EncodedVideoPacket p;
  p.data.assign(size, 0x65);
  if (config) p.codec_config = std::vector<uint8_t>(config, 0x67);
  p.keyframe = keyframe;
  p.pts = pts;
  return p;
}

proto::EncodedAudioPacket audio(size_t size, size_t side = 0) {
  proto::EncodedAudioPacket p;
  p.data.assign(size, 0x21);
  if (side) p.side_payload = std::vector<uint8_t>(side, 0x12);
  return p;
}

class MediaRouting : public ExecutorTest {
 protected:
  void SetUp() override {
    ExecutorTest::SetUp();
    ::unsetenv("KELVARA_MEDIA_TRACE");
  }
  void TearDown() override {
    ::unsetenv("KELVARA_MEDIA_TRACE");
    ExecutorTest::TearDown();
  }

  // The relay commands queued so far, as they were queued.
  std::vector<transport::RelaySend> relay_sends() {
    std::vector<transport::RelaySend> out;
    for (;;) {
      auto r = relay_rx_->try_recv();
      if (!r.has_item()) return out;
      auto cmd = r.take();
      if (auto* s = std::get_if<transport::RelaySend>(&cmd)) out.push_back(std::move(*s));
    }
  }
  // A routing whose tracing follows KELVARA_MEDIA_TRACE, as the loop reads it at start-up.
  runtime::MediaRouting make_routing() { return runtime::MediaRouting(clock_, proto::media_trace_enabled()); }

  uint8_t flags_of(const Bytes& frame) { return frame.at(1); }
};

TEST_F(MediaRouting, KeyframeWithConfigurationIsOneRelayBatchAndShowsInMsgsMax) {
  establish(FrameSource::relay());
  auto routing = make_routing();
  clock_.advance(1s);  // the first window closes with this packet
  route_encoded_video(routing, ctx_, video(3000, true, 40, 77));

  auto sends = relay_sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].batch.kind, 1u);
  const auto& frames = sends[0].batch.frames;
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0][0], proto::kVideoOpcode);
  EXPECT_TRUE(flags_of(frames[0]) & proto::FrameFlags::kCodecConfig);
  EXPECT_EQ(open(frames[0]), Bytes(40, 0x67));
  EXPECT_TRUE(flags_of(frames[1]) & proto::FrameFlags::kKeyframe);
  EXPECT_EQ(open(frames[1]), Bytes(3000, 0x65));

  // Counted for the session, the transfer pacer and the cadence.
  EXPECT_EQ(rate_.sent_frames, 1u);
  EXPECT_EQ(media_->routed_video_bytes.load(), 3040u);
  const std::string line = line_with("[KL-HOST-SEND] route cadence");
  EXPECT_NE(line.find("route cadence frames=1 inter_avg_ms=0.00 inter_max_ms=0.00 bytes_avg=3040 msgs_max=" +
                      std::to_string(frames.size())),
            std::string::npos)
      << line;
  EXPECT_EQ(count_lines("seal failed"), 0u);
}

// The loop leaves video waiting only while an established relay session has frames
// still queued on the relay; a direct session, a handshake in progress or an empty relay
// queue never hold it.
TEST_F(MediaRouting, VideoWaitsOnlyForTheRelayOfAnEstablishedRelaySession) {
  establish(FrameSource::relay());
  EXPECT_FALSE(video_waits_for_relay(&driver_, relay_)) << "nothing queued";
  ASSERT_TRUE(transport::relay_send_frame(relay_, Bytes(16, 0x05)));
  EXPECT_TRUE(video_waits_for_relay(&driver_, relay_));
  EXPECT_FALSE(video_waits_for_relay(nullptr, relay_));
  EXPECT_FALSE(video_waits_for_relay(&driver_, transport::RelayHandle{})) << "no relay";
  establish(FrameSource::lan(3));
  EXPECT_FALSE(video_waits_for_relay(&driver_, relay_)) << "a direct session";
  start_handshake(FrameSource::relay());
  EXPECT_FALSE(video_waits_for_relay(&driver_, relay_)) << "the handshake has not ended";
  driver_.live.reset();
  EXPECT_FALSE(video_waits_for_relay(&driver_, relay_)) << "no session";
  establish(FrameSource::relay());
  EXPECT_TRUE(video_waits_for_relay(&driver_, relay_));
}

TEST_F(MediaRouting, FragmentedKeyframeOverTheRelayStaysOneBatch) {
  establish(FrameSource::relay());
  auto routing = make_routing();
  route_encoded_video(routing, ctx_, video(150'000, true, 30));
  auto sends = relay_sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].batch.kind, 1u);
  EXPECT_GE(sends[0].batch.frames.size(), 4u);  // the configuration and at least three fragments
}

TEST_F(MediaRouting, CadenceMeasuresGapsAcrossWindowsButNotBeforeTheFirstPacket) {
  establish(FrameSource::lan(3));
  open_conns_.insert(3);
  auto routing = make_routing();
  clock_.advance(100ms);
  route_encoded_video(routing, ctx_, video(1000));  // no gap: the loop's first packet
  clock_.advance(100ms);
  route_encoded_video(routing, ctx_, video(1000));  // 100 ms
  clock_.advance(800ms);
  route_encoded_video(routing, ctx_, video(1000));  // 800 ms; the window is 1 s old
  EXPECT_NE(line_with("route cadence").find("frames=3 inter_avg_ms=450.00 inter_max_ms=800.00 bytes_avg=1000 msgs_max=1"),
            std::string::npos)
      << line_with("route cadence");

  // A window that saw one packet: the gap to the previous window's last packet, its bytes.
  clock_.advance(1500ms);
  route_encoded_video(routing, ctx_, video(2500, true, 100));
  ASSERT_EQ(count_lines("route cadence"), 2u);
  const auto all = lines();
  size_t second = 0;
  for (size_t i = 0, n = 0; i < all.size(); ++i) {
    if (all[i].find("route cadence") != std::string::npos && ++n == 2) second = i;
  }
  EXPECT_NE(line_with("route cadence", second).find("frames=1 inter_avg_ms=1500.00 inter_max_ms=1500.00 bytes_avg=2600 msgs_max=2"),
            std::string::npos)
      << line_with("route cadence", second);

  // Two packets, both measured (one from the previous window): the average is over both
  // gaps, not the sum over one.
  clock_.advance(200ms);
  route_encoded_video(routing, ctx_, video(1000));
  clock_.advance(900ms);
  route_encoded_video(routing, ctx_, video(3000));
  ASSERT_EQ(count_lines("route cadence"), 3u);
  const std::string third = lines()[lines().size() - 1];
  EXPECT_NE(third.find("frames=2 inter_avg_ms=550.00 inter_max_ms=900.00 bytes_avg=2000 msgs_max=1"), std::string::npos)
      << third;
}

TEST_F(MediaRouting, CadenceIsNotResetBySessions) {
  establish(FrameSource::relay());
  auto routing = make_routing();
  route_encoded_video(routing, ctx_, video(1000));
  clock_.advance(400ms);
  driver_.live.reset();                             // the session ends ...
  route_encoded_video(routing, ctx_, video(1000));  // ... so this one is released
  establish(FrameSource::relay());                  // a new session
  clock_.advance(700ms);
  route_encoded_video(routing, ctx_, video(1000));
  EXPECT_NE(line_with("route cadence").find("frames=2 inter_avg_ms=1100.00"), std::string::npos)
      << line_with("route cadence");
}

TEST_F(MediaRouting, LanQueuesEveryFrameEvenAfterOneIsRefused) {
  ::setenv("KELVARA_MEDIA_TRACE", "1", 1);
  establish(FrameSource::lan(5));
  std::vector<Bytes> offered;
  ctx_.lan_enqueue = [&](uint64_t conn, Bytes frame) {
    EXPECT_EQ(conn, 5u);
    offered.push_back(std::move(frame));
    return offered.size() != 1;  // the first frame (the configuration) is refused
  };
  auto routing = make_routing();
  route_encoded_video(routing, ctx_, video(2000, true, 50));
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(open(offered[1]), Bytes(2000, 0x65));
  // Counted as routed for the session, but as rejected by the trace.
  EXPECT_EQ(rate_.sent_frames, 1u);
  flush_route_stage_trace(routing);
  const std::string line = line_with("[KL-TRACE-HOST] route stages");
  EXPECT_NE(line.find("routed_frames=0 route_rejected=1 wire_bytes=0 wire_messages=0 vseq_lo=-1 vseq_hi=-1"),
            std::string::npos)
      << line;
}

TEST_F(MediaRouting, UnknownLanConnectionAndEndedRelayLoseOnlyTheirFrames) {
  establish(FrameSource::lan(9));  // never opened
  auto routing = make_routing();
  route_encoded_video(routing, ctx_, video(500));
  EXPECT_TRUE(take_sent().empty());
  EXPECT_EQ(media_->routed_video_bytes.load(), 500u);

  establish(FrameSource::relay());
  relay_rx_.reset();  // the relay task has ended
  route_encoded_video(routing, ctx_, video(500));
  EXPECT_EQ(media_->routed_video_bytes.load(), 1000u);
  EXPECT_EQ(count_lines("seal failed"), 0u);
}

// A session's video opens with a keyframe and its parameter sets. Until one is queued the
// loop drops every other picture (encoded before the session's keyframe request took
// effect), asks for the keyframe again once the last request is half a second old, and a
// keyframe its route could not take leaves the session waiting. Once open, every picture
// goes; the next session waits again.
TEST_F(MediaRouting, ASessionsVideoOpensWithAKeyframeAndItsParameterSets) {
  open_conns_.insert(5);
  establish(FrameSource::lan(5));
  run({act::SessionEstablished{"sess-1", "viewer-1"}});
  (void)take_sent();
  // The media thread takes the session start's request.
  ASSERT_TRUE(media_->force_keyframe().exchange(false));
  ASSERT_TRUE(media_->resync_keyframe().exchange(false));
  auto routing = make_routing();

  const struct {
    const char* what;
    proto::EncodedVideoPacket packet;
  } cannot_open[] = {
      {"a delta picture", video(900)},
      {"a keyframe without parameter sets", video(900, true)},
      {"parameter sets without a keyframe", video(900, false, 30)},
  };
  for (const auto& c : cannot_open) {
    route_encoded_video(routing, ctx_, c.packet);
    EXPECT_TRUE(take_sent().empty()) << c.what;
  }
  auto empty_config = video(900, true);
  empty_config.codec_config = std::vector<uint8_t>{};
  route_encoded_video(routing, ctx_, empty_config);
  EXPECT_TRUE(take_sent().empty()) << "a keyframe with empty parameter sets";
  EXPECT_FALSE(media_->force_keyframe().load()) << "asked again before the request was half a second old";
  EXPECT_FALSE(media_->resync_keyframe().load());

  clock_.advance(kOpeningKeyframeAskAgain);
  route_encoded_video(routing, ctx_, video(900));
  EXPECT_TRUE(take_sent().empty());
  EXPECT_TRUE(media_->force_keyframe().exchange(false)) << "the keyframe is late: asked for again";
  EXPECT_TRUE(media_->resync_keyframe().exchange(false));
  EXPECT_EQ(count_lines("still waits for its opening keyframe"), 1u);

  // The connection cannot take the keyframe: the session still waits for one.
  open_conns_.erase(5);
  route_encoded_video(routing, ctx_, video(2000, true, 40));
  open_conns_.insert(5);
  route_encoded_video(routing, ctx_, video(900));
  EXPECT_TRUE(take_sent().empty());

  route_encoded_video(routing, ctx_, video(2000, true, 40));
  route_encoded_video(routing, ctx_, video(900));
  const auto sent = take_sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(flags_of(sent[0].frame) & proto::FrameFlags::kCodecConfig);
  EXPECT_EQ(open(sent[0].frame), Bytes(40, 0x67));
  EXPECT_TRUE(flags_of(sent[1].frame) & proto::FrameFlags::kKeyframe);
  EXPECT_EQ(open(sent[1].frame), Bytes(2000, 0x65));
  EXPECT_FALSE(flags_of(sent[2].frame) & proto::FrameFlags::kKeyframe);
  EXPECT_EQ(open(sent[2].frame), Bytes(900, 0x65));
  EXPECT_EQ(rate_.sent_frames, 3u) << "the pictures held back count nowhere (the refused keyframe counts as routed)";
  EXPECT_NE(line_with("session video opened with a keyframe").find("held_back=6"), std::string::npos)
      << line_with("session video opened with a keyframe");

  // The viewer comes back on the relay: its new session waits for its own keyframe.
  run({act::SessionEnded{"sess-1", false, false}});
  establish(FrameSource::relay());
  run({act::SessionEstablished{"sess-2", "viewer-1"}});
  (void)take_sent();
  route_encoded_video(routing, ctx_, video(900));
  EXPECT_TRUE(take_sent().empty());
  route_encoded_video(routing, ctx_, video(2000, true, 40));
  EXPECT_EQ(take_sent().size(), 2u);
}

TEST_F(MediaRouting, VideoWithoutAnEstablishedSessionIsReleasedSilently) {
  auto routing = make_routing();
  route_encoded_video(routing, ctx_, video(800, true, 20));  // no session
  start_handshake(FrameSource::relay());
  route_encoded_video(routing, ctx_, video(800));  // handshake pending
  clock_.advance(2s);
  route_encoded_video(routing, ctx_, video(800));
  EXPECT_TRUE(relay_sends().empty());
  EXPECT_EQ(count_lines("host_runtime::media_routing"), 0u);
  EXPECT_EQ(rate_.sent_frames, 0u);
  EXPECT_EQ(media_->routed_video_bytes.load(), 0u);
  EXPECT_EQ(framing_.sequence, 0u);
}

TEST_F(MediaRouting, SealFailuresDropThePacketWithOneWarning) {
  establish(FrameSource::relay());
  auto routing = make_routing();
  route_encoded_video(routing, ctx_, video(0));
  const std::string warn = line_with("seal failed");
  EXPECT_NE(warn.find("WARN"), std::string::npos);
  EXPECT_NE(warn.find("error=\"build_video: empty packet\""), std::string::npos) << warn;
  EXPECT_EQ(media_->routed_video_bytes.load(), 0u);
  EXPECT_EQ(rate_.sent_frames, 0u);

  route_encoded_audio(ctx_, audio(0));
  EXPECT_NE(line_with("audio seal failed").find("error=\"build_audio: empty packet\""), std::string::npos);
  EXPECT_TRUE(relay_sends().empty());
  EXPECT_EQ(count_lines("route cadence"), 0u);
}

TEST_F(MediaRouting, AudioGoesAsOrdinarySendsOneFramePerSend) {
  establish(FrameSource::relay());
  route_encoded_audio(ctx_, audio(300, 2));
  auto sends = relay_sends();
  ASSERT_EQ(sends.size(), 2u);
  for (const auto& s : sends) {
    EXPECT_EQ(s.batch.kind, 0u);
    ASSERT_EQ(s.batch.frames.size(), 1u);
    EXPECT_EQ(s.batch.frames[0][0], proto::kAudioOpcode);
  }
  EXPECT_EQ(open(sends[0].batch.frames[0]), Bytes(2, 0x12));
  EXPECT_EQ(open(sends[1].batch.frames[0]), Bytes(300, 0x21));
  EXPECT_EQ(media_->routed_video_bytes.load(), 0u);

  establish(FrameSource::lan(4));
  open_conns_.insert(4);
  route_encoded_audio(ctx_, audio(100));
  auto sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].conn, 4u);
  EXPECT_EQ(open(sent[0].frame), Bytes(100, 0x21));
}

TEST_F(MediaRouting, AudioIsDroppedSilentlyWhileMutedOrWithoutAnEstablishedSession) {
  struct Case {
    const char* name;
    int session;  // 0 none, 1 handshake pending, 2 established
    bool muted;
  };
  for (const Case c : {Case{"no session", 0, false}, Case{"handshake pending", 1, false},
                       Case{"muted", 2, true}, Case{"muted without a session", 0, true}}) {
    SCOPED_TRACE(c.name);
    driver_.live.reset();
    if (c.session == 1) start_handshake(FrameSource::relay());
    if (c.session == 2) establish(FrameSource::relay());
    media_->audio_muted.store(c.muted);
    route_encoded_audio(ctx_, audio(200, 2));
    EXPECT_TRUE(relay_sends().empty());
    EXPECT_EQ(count_lines("host_runtime::media_routing"), 0u);
    EXPECT_EQ(framing_.sequence, 0u);
  }
}

TEST_F(MediaRouting, NoTraceLineUnlessMediaTracingIsOn) {
  for (const char* value : {static_cast<const char*>(nullptr), "0", "true", " 1"}) {
    SCOPED_TRACE(value ? value : "(unset)");
    if (value) ::setenv("KELVARA_MEDIA_TRACE", value, 1);
    establish(FrameSource::relay());
    auto routing = make_routing();
    EXPECT_FALSE(routing.trace.has_value());
    for (int i = 0; i < 3; ++i) {
      route_encoded_video(routing, ctx_, video(700, i == 0, i == 0 ? 20 : 0));
      clock_.advance(600ms);
    }
    flush_route_stage_trace(routing);
    EXPECT_EQ(count_lines("[KL-TRACE-HOST]"), 0u);
  }
}

TEST_F(MediaRouting, TraceLogsItsWindowOnceASecondAndAtAFlush) {
  ::setenv("KELVARA_MEDIA_TRACE", "1", 1);
  establish(FrameSource::relay());
  auto routing = make_routing();
  ASSERT_TRUE(routing.trace.has_value());
  const uint64_t t0 = capture_clock_micros_or_zero();

  // Two packets inside the first second: a keyframe with configuration (two frames) and a
  // delta 300 ms later whose pts lies 5 ms back.
  route_encoded_video(routing, ctx_, video(1000, true, 24, t0));
  clock_.advance(300ms);
  route_encoded_video(routing, ctx_, video(1000, false, 0, t0 + 295'000));
  EXPECT_EQ(count_lines("[KL-TRACE-HOST]"), 0u);
  clock_.advance(700ms);  // one second since start-up: this packet's window is logged
  route_encoded_video(routing, ctx_, video(1000, false, 0, t0 + 990'000));

  const auto sends = relay_sends();
  ASSERT_EQ(sends.size(), 3u);
  uint64_t wire = 0;
  for (const auto& s : sends) {
    for (const auto& f : s.batch.frames) wire += f.size();
  }
  const std::string expected = "[KL-TRACE-HOST] route stages t_qpc_us=" + std::to_string(t0 + 1'000'000) +
                               " routed_frames=3 route_rejected=0 wire_bytes=" + std::to_string(wire) +
                               " wire_messages=4 vseq_lo=0 vseq_hi=3 route_age_max_us=10000 route_age_pts_us=" +
                               std::to_string(t0 + 990'000) +
                               " route_duration_max_us=0 route_duration_pts_us=0 route_gap_max_us=700000"
                               " route_gap_pts_us=" + std::to_string(t0 + 990'000) +
                               " route_gap_event_qpc_us=" + std::to_string(t0 + 1'000'000);
  EXPECT_NE(line_with("[KL-TRACE-HOST]").find(expected), std::string::npos) << line_with("[KL-TRACE-HOST]");

  // The once-a-second flush keeps the last queueing time: the next gap spans the windows.
  clock_.advance(250ms);
  route_encoded_video(routing, ctx_, video(1000, false, 0, t0 + 1'250'000));
  flush_route_stage_trace(routing);
  ASSERT_EQ(count_lines("[KL-TRACE-HOST]"), 2u);
  const std::string second = lines().back();
  EXPECT_NE(second.find("routed_frames=1 route_rejected=0"), std::string::npos) << second;
  EXPECT_NE(second.find("vseq_lo=4 vseq_hi=4"), std::string::npos) << second;
  EXPECT_NE(second.find("route_gap_max_us=250000"), std::string::npos) << second;

  // An empty window logs nothing; after a flush the next packet starts without a gap.
  flush_route_stage_trace(routing);
  EXPECT_EQ(count_lines("[KL-TRACE-HOST]"), 2u);
  clock_.advance(100ms);
  route_encoded_video(routing, ctx_, video(1000, false, 0, t0 + 1'350'000));
  flush_route_stage_trace(routing);
  ASSERT_EQ(count_lines("[KL-TRACE-HOST]"), 3u);
  EXPECT_NE(lines().back().find("route_gap_max_us=0 route_gap_pts_us=0 route_gap_event_qpc_us=0"), std::string::npos)
      << lines().back();
}

TEST_F(MediaRouting, RecordRouteStageSaturatesAndClampsNegativeSpans) {
  RouteStageTrace tr;
  tr.wire_bytes = UINT64_MAX - 1;
  tr.routed = UINT64_MAX;
  tr.last_queued_us = 5'000;
  const uint16_t seqs[] = {65534, 65535, 0};
  record_route_stage(tr, 1'000, 9'000, 3, 10, 3, seqs);  // earlier than the last queueing, before its pts
  EXPECT_EQ(tr.routed, UINT64_MAX);
  EXPECT_EQ(tr.wire_bytes, UINT64_MAX);
  EXPECT_EQ(tr.gap_max_us, 0u);
  EXPECT_EQ(tr.age_max_us, 0u);
  EXPECT_EQ(tr.duration_max_us, 3u);
  EXPECT_EQ(tr.vseq_first, 65534);
  EXPECT_EQ(tr.vseq_last, 0);
  record_route_stage(tr, 2'000, 1'500, 1, 10, 1, {});  // no video sequence: the range stays
  EXPECT_EQ(tr.vseq_first, 65534);
  EXPECT_EQ(tr.vseq_last, 0);
  EXPECT_EQ(tr.gap_max_us, 1'000u);
  EXPECT_EQ(tr.age_max_us, 500u);
}

}  // namespace
}  // namespace kv::runtime::test
