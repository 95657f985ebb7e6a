// The executor: list order, routing, and the small kinds that write MediaCtl and the
// framing state.
#include <gtest/gtest.h>

#include <functional>

#include "core/crypto/media_sealer.hpp"
#include "host-runtime/action_executor.hpp"
#include "proto/media_frames.hpp"
#include "tests/host-runtime/executor_fixture.hpp"

namespace kv::runtime::test {
namespace {

using K = session::SessionActionKind;

// GoogleTest builds a fresh fixture object for each test, so nothing set in one test reaches the
// next. Within one test the clock, MediaCtl, framing state and queued frames carry over from one
// run to the next.
class ActionExecutor : public ExecutorTest {};

TEST_F(ActionExecutor, SmallKindsTable) {
  struct Case {
    const char* name;
    // May be nullptr, which makes an empty std::function that the loop skips. check has no such
    // guard, so each row must supply one: calling an empty std::function throws.
    std::function<void(MediaCtl&, proto::MediaFramingState&)> before;
    SessionActions actions;
    std::function<void(const MediaCtl&, const proto::MediaFramingState&)> check;
    const char* log_text;  // a line that must appear, or nullptr
  };
  // Captures by value because the row's functions run in the loop at the end, long after this
  // lambda's parameters are gone. The rows made here show that ForceFrames raises the count to at
  // least 4 and never lowers it: 0 and 3 become 4, while 9 stays 9.
  auto forced = [](uint32_t from, uint32_t to) {
    return Case{"ForceFrames",
                [from](MediaCtl& m, proto::MediaFramingState&) { m.forced_frames.store(from); },
                {act::ForceFrames{}},
                [to, from](const MediaCtl& m, const proto::MediaFramingState&) {
                  EXPECT_EQ(m.forced_frames.load(), to) << "from " << from;
                },
                nullptr};
  };
  // The largest 32-bit count must stay as it is, which adding 4 would wrap to 3. The codec rows
  // show that the low bit alone decides: 3 (binary 11) stores 2 and logs hevc, 2 (binary 10)
  // stores 1 and logs h264.
  const std::vector<Case> cases = {
      forced(0, 4),
      forced(3, 4),
      forced(4, 4),
      forced(9, 9),
      forced(0xFFFFFFFFu, 0xFFFFFFFFu),
      {"codec low bit set", nullptr, {act::CodecNegotiated{1}},
       [](const MediaCtl& m, const proto::MediaFramingState&) { EXPECT_EQ(m.codec.load(), 2); },
       "[KL-HOST] codec negotiated for session codec=\"hevc\""},
      {"codec low bit set among others", nullptr, {act::CodecNegotiated{3}},
       [](const MediaCtl& m, const proto::MediaFramingState&) { EXPECT_EQ(m.codec.load(), 2); }, "\"hevc\""},
      {"codec low bit clear", nullptr, {act::CodecNegotiated{0}},
       [](const MediaCtl& m, const proto::MediaFramingState&) { EXPECT_EQ(m.codec.load(), 1); },
       "[KL-HOST] codec negotiated for session codec=\"h264\""},
      {"codec 2 has its low bit clear", nullptr, {act::CodecNegotiated{2}},
       [](const MediaCtl& m, const proto::MediaFramingState&) { EXPECT_EQ(m.codec.load(), 1); }, "\"h264\""},
      {"RequestKeyframe twice raises both flags", nullptr, {act::RequestKeyframe{}, act::RequestKeyframe{}},
       [](const MediaCtl& m, const proto::MediaFramingState&) {
         // The list holds two requests, so this row does not settle whether a single one raises
         // one flag or both.
         EXPECT_TRUE(m.keyframe_requested[0].load());
         EXPECT_TRUE(m.keyframe_requested[1].load());
       },
       nullptr},
      {"audio mute", nullptr, {act::SetAudioMute{true}},
       [](const MediaCtl& m, const proto::MediaFramingState&) { EXPECT_TRUE(m.audio_muted.load()); },
       "[KL-HOST] viewer audio mute applied muted=true"},
      {"audio unmute", [](MediaCtl& m, proto::MediaFramingState&) { m.audio_muted.store(true); },
       {act::SetAudioMute{false}},
       [](const MediaCtl& m, const proto::MediaFramingState&) { EXPECT_FALSE(m.audio_muted.load()); },
       "muted=false"},
      {"local cursor", nullptr, {act::LocalCursor{true}},
       [](const MediaCtl& m, const proto::MediaFramingState&) { EXPECT_TRUE(m.local_cursor.load()); },
       "[KL-HOST] local-cursor negotiated local_cursor=true"},
      {"fragmentation 0 forbids", nullptr, {act::SetPeerFragmentation{0}},
       [](const MediaCtl&, const proto::MediaFramingState& f) { EXPECT_EQ(f.accepts_fragments, false); }, nullptr},
      {"fragmentation 1 allows", nullptr, {act::SetPeerFragmentation{1}},
       [](const MediaCtl&, const proto::MediaFramingState& f) { EXPECT_EQ(f.accepts_fragments, true); }, nullptr},
      {"fragmentation 2 is not stated",
       [](MediaCtl&, proto::MediaFramingState& f) { f.accepts_fragments = false; },
       {act::SetPeerFragmentation{2}},
       [](const MediaCtl&, const proto::MediaFramingState& f) { EXPECT_FALSE(f.accepts_fragments.has_value()); },
       nullptr},
      {"timestamps wanted", nullptr, {act::SetPeerFrameTimestamps{true}},
       [](const MediaCtl&, const proto::MediaFramingState& f) { EXPECT_TRUE(f.wants_timestamps); }, nullptr},
      {"the last announcement wins", nullptr,
       {act::SetPeerFrameTimestamps{true}, act::SetPeerFrameTimestamps{false}, act::SetPeerFragmentation{0},
        act::SetPeerFragmentation{1}},
       [](const MediaCtl&, const proto::MediaFramingState& f) {
         // The list states each setting twice with opposite values, so a first-one-wins rule would
         // fail on both checks.
         EXPECT_FALSE(f.wants_timestamps);
         EXPECT_EQ(f.accepts_fragments, true);
       },
       nullptr},
      {"an empty list does nothing", nullptr, {},
       [](const MediaCtl& m, const proto::MediaFramingState& f) {
         EXPECT_EQ(m.forced_frames.load(), 0u);
         // 0 is neither of the values that negotiation stores (1 and 2), so it shows that the
         // codec was left untouched.
         EXPECT_EQ(m.codec.load(), 0);
         EXPECT_FALSE(m.keyframe_requested[0].load());
         EXPECT_FALSE(f.accepts_fragments.has_value());
       },
       nullptr},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.advance(std::chrono::seconds(1));  // past the viewer-driven lines' once-a-second limit
    // Each row gets a new MediaCtl, and the context must be pointed at it as well. Otherwise the
    // actions would write to the previous row's object while check reads this one.
    media_ = new_media_ctl();
    ctx_.media = media_;
    framing_ = proto::MediaFramingState{};
    // Several rows look for the same text, such as "hevc". Searching from this index on keeps a
    // line logged by an earlier row from satisfying a later one.
    const size_t lines_before = lines().size();
    if (c.before) c.before(*media_, framing_);
    run(c.actions);
    c.check(*media_, framing_);
    if (c.log_text) {
      auto all = lines();
      bool found = false;
      for (size_t i = lines_before; i < all.size(); ++i) found |= all[i].find(c.log_text) != std::string::npos;
      EXPECT_TRUE(found) << "no line with " << c.log_text;
    }
    // Checked for each row: these kinds change state and may log, but put no frame on either
    // route.
    EXPECT_TRUE(take_sent().empty());
  }
}

// A viewer muting and unmuting as fast as it can: the first line, then one a second with
// the count held back meanwhile.
TEST_F(ActionExecutor, AudioMuteLinesAreRateLimited) {
  // Counts the lines that contain the text; each comparison adds 0 or 1.
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (const auto& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  };
  // The clock stands still here, so all 100 changes fall within one logging interval. Even steps
  // mute and odd steps unmute, so the last one, i = 99, leaves the audio unmuted: the limit holds
  // back lines, not the changes themselves.
  for (int i = 0; i < 100; ++i) run({act::SetAudioMute{i % 2 == 0}});
  EXPECT_FALSE(media_->audio_muted.load());
  EXPECT_EQ(count("viewer audio mute applied"), 1u);
  clock_.advance(std::chrono::seconds(1));
  run({act::SetAudioMute{true}});
  // 100 changes less the one logged leaves 99 held back, and the first line after the pause
  // carries that number.
  EXPECT_EQ(count("viewer audio mute applied muted=true suppressed_since_last=99"), 1u);
  EXPECT_TRUE(media_->audio_muted.load());
}

// The frame builder after the viewer's fragmentation answer: 0 drops a 65,001-byte packet
// with the warning; "not stated" fragments it.
TEST_F(ActionExecutor, FragmentationOffDropsAnOversizedVideoPacket) {
  crypto::NoiseMediaSealer sealer(pair_->session);
  proto::EncodedVideoPacket packet;
  packet.data.assign(65'001, 0x5A);
  packet.keyframe = true;

  run({act::SetPeerFragmentation{0}});
  auto dropped = proto::build_video(framing_, sealer, packet);
  ASSERT_TRUE(dropped.ok());
  // A drop is a successful result with no frames, not an error, so a caller has to check for
  // emptiness as well as ok().
  EXPECT_TRUE(dropped->empty());
  EXPECT_EQ(count_lines("oversized frame dropped: peer advertises no fragmentation (never plaintext) len=65001"), 1u);

  // 2 clears the earlier refusal back to "not stated", which the builder treats as permission to
  // fragment.
  run({act::SetPeerFragmentation{2}});
  auto fragmented = proto::build_video(framing_, sealer, packet);
  ASSERT_TRUE(fragmented.ok());
  // One byte over the 65,000 that fit in a single frame is enough to need a second one.
  EXPECT_EQ(fragmented->size(), 2u);

  // The same packet cut to exactly the limit: with fragmentation forbidden again, it must still be
  // sent.
  packet.data.resize(65'000);
  run({act::SetPeerFragmentation{0}});
  auto single = proto::build_video(framing_, sealer, packet);
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single->size(), 1u) << "65,000 bytes still go as one frame";
}

TEST_F(ActionExecutor, MixedRouteSendFramesGoOutInListOrder) {
  // The LAN side accepts frames just for the connections listed here; one for another id is
  // discarded.
  open_conns_ = {7, 9};
  SessionActions list;
  const std::vector<FrameSource> routes = {FrameSource::relay(), FrameSource::lan(7), FrameSource::lan(9),
                                           FrameSource::relay(), FrameSource::relay(), FrameSource::lan(7)};
  // Frame i is 8 + i bytes long and filled with i, so no two are alike and a swap, even between
  // two frames on the same route, shows up below.
  for (size_t i = 0; i < routes.size(); ++i) list.push_back(act::SendFrame{routes[i], Bytes(8 + i, uint8_t(i))});
  run(std::move(list));

  auto sent = take_sent();
  ASSERT_EQ(sent.size(), routes.size());
  for (size_t i = 0; i < routes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].relay, routes[i].is_relay());
    // The connection id is compared for LAN frames alone, since a relay frame has no LAN
    // connection to match.
    if (routes[i].is_lan()) {
      EXPECT_EQ(sent[i].conn, routes[i].conn);
    }
    EXPECT_EQ(sent[i].frame, Bytes(8 + i, uint8_t(i))) << "frames go out untouched";
  }
  // The relay frames are at positions 0, 3 and 4, hence 8, 11 and 12 bytes, 31 in all. Collecting
  // them with take_sent does not lower the counter.
  EXPECT_EQ(relay_.shared().queued_bytes.load(), 8u + 11 + 12) << "the relay's byte counter holds its frames";
}

TEST_F(ActionExecutor, ClosedConnectionAndEndedRelayAreSilent) {
  open_conns_ = {7};
  const size_t before = lines().size();
  // The frame for the closed connection comes first, so the arrival of the second shows that a
  // lost route does not end the list.
  run({act::SendFrame{FrameSource::lan(8), Bytes(10, 1)}, act::SendFrame{FrameSource::lan(7), Bytes(10, 2)}});
  auto sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].conn, 7u);

  // The relay task ended: its queue is closed.
  relay_rx_.reset();
  // Dropping the receiver above closes the queue, so this send is refused after its 100 bytes were
  // counted; the counter must return to 0.
  run({act::SendFrame{FrameSource::relay(), Bytes(100, 3)}, act::ForceFrames{}});
  EXPECT_EQ(relay_.shared().queued_bytes.load(), 0u) << "the refused frame's bytes were taken back";
  EXPECT_EQ(media_->forced_frames.load(), 4u) << "the next action still ran";

  // No relay at all, and no LAN queue at all.
  ctx_.relay = nullptr;
  // With both routes null the executor has to test each one before using it; the run below would
  // otherwise dereference a null relay or call an empty function.
  ctx_.lan_enqueue = nullptr;
  run({act::SendFrame{FrameSource::relay(), Bytes(9, 4)}, act::SendFrame{FrameSource::lan(7), Bytes(9, 5)}});
  // The count was taken before the first run, so this covers the closed connection, the ended
  // relay and the missing routes together.
  EXPECT_EQ(lines().size(), before) << "nothing is logged for a frame without a route";
}

// The conditions are met one at a time: no session, a handshake, an established session without
// the viewer's request, then with it. Only the last sends a frame.
TEST_F(ActionExecutor, VirtualDisplayNoticeOnlyForAnEstablishedSession) {
  open_conns_ = {3};
  run({act::SendVirtualDisplayNotice{}});
  EXPECT_TRUE(take_sent().empty()) << "no live session";

  start_handshake(FrameSource::lan(3));
  run({act::SendVirtualDisplayNotice{}});
  EXPECT_TRUE(take_sent().empty()) << "no notice during a handshake";

  establish(FrameSource::lan(3), /*display_notice=*/false);
  run({act::SendVirtualDisplayNotice{}});
  EXPECT_TRUE(take_sent().empty()) << "the viewer did not ask for notices";

  // Changed on the live session without a new handshake, so the flag must be read when the action
  // runs.
  driver_.live->peer.display_notice = true;
  run({act::SendVirtualDisplayNotice{}});
  auto sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].conn, 3u);
  // The opcode is readable before the frame is opened; the msgpack record has to be decrypted
  // first.
  EXPECT_EQ(sent[0].frame[0], uint8_t('g')) << "the display-notice opcode";
  const Bytes plain = open(sent[0].frame);
  auto record = proto::msgpack::read_msgpack_value(plain);
  ASSERT_TRUE(record.ok());
  const auto* items = record->as_array();
  // An ASSERT, because the next line indexes the third item and must not run on a null or shorter
  // array.
  ASSERT_TRUE(items && items->size() == 3);
  EXPECT_TRUE((*items)[2].is_nil()) << "no notice text is nil";
}

TEST_F(ActionExecutor, ReleaseHeldModifiersLogsTheOutcome) {
  run({act::ReleaseHeldModifiers{}});
  EXPECT_EQ(injector_.releases, 1);
  EXPECT_EQ(count_lines("INFO kelvara_host_runtime::host_runtime: [KL-HOST-INPUT] released held modifiers "
                        "(injection gate closed)"),
            1u);
  injector_.fail = true;
  run({act::ReleaseHeldModifiers{}, act::ForceFrames{}});
  // The fake injector counts attempts, so the failed release is included.
  EXPECT_EQ(injector_.releases, 2);
  const std::string warn = line_with("[KL-HOST-INPUT] could not release held modifiers");
  EXPECT_NE(warn.find("WARN"), std::string::npos) << warn;
  EXPECT_NE(warn.find("error=\"SendInput refused the release\""), std::string::npos) << warn;
  // ForceFrames stood after the failing release in the same list, so a failed injection is logged
  // and the list continues.
  EXPECT_EQ(media_->forced_frames.load(), 4u) << "the session goes on";
}

TEST_F(ActionExecutor, EveryKindHasItsArm) {
  // Relies on the kinds being numbered without gaps from 0 up to kSessionActionKinds, so a kind
  // added within that count is checked here without editing the test.
  for (size_t k = 0; k < session::kSessionActionKinds; ++k) {
    const auto kind = static_cast<K>(k);
    EXPECT_TRUE(action_kind_built(kind)) << session::session_action_kind_name(kind);
  }
  // A kind with nothing to do here in the middle of a list: the actions around it run.
  run({act::ForceFrames{}, act::RequestSas{}, act::LocalCursor{true}});
  EXPECT_EQ(media_->forced_frames.load(), 4u);
  EXPECT_TRUE(media_->local_cursor.load());
  // RequestSas sits between two actions that leave visible marks. It adds this one line and stops
  // neither of them.
  EXPECT_EQ(count_lines("MSG_REQUEST_SAS ignored — this host is not the secure-desktop SYSTEM helper"), 1u);
  EXPECT_EQ(count_lines("not built in this version"), 0u);
}

}  // namespace
}  // namespace kv::runtime::test
