// The local video road end to end: the media thread's real capturer and encoder over a
// small simulated desktop, the frames built and sealed as the run loop does, the Go viewer
// (flynn/noise) opening and reassembling them, and ffprobe / ffmpeg reading the stream the
// viewer received; and two sessions in a row on one media thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/media_sealer.hpp"
#include "core/crypto/noise_session.hpp"
#include "host-runtime/media_control.hpp"
#include "host-runtime/media_loop.hpp"
#include "host-runtime/media_threads.hpp"
#include "host-windows/desktop_outputs.hpp"
#include "platform/base/log.hpp"
#include "platform/sim/sim_display.hpp"
#include "proto/frame.hpp"
#include "proto/media_frames.hpp"
#include "tests/core/crypto/session_pair.hpp"
#include "tests/core/crypto/viewer_peer.hpp"
#include "tests/host-runtime/thread_names.hpp"
#include "tests/host-windows/encoder/video_check.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::runtime {
namespace {

using namespace std::chrono_literals;
using proto::FrameFlags;

constexpr uint32_t kWidth = 384;
constexpr uint32_t kHeight = 216;  // 27 rows of 8: the counter strip stays readable
constexpr size_t kPackets = 12;

// One whole message as the viewer received it.
struct Received {
  uint8_t op = 0;
  uint8_t flags = 0;  // outer flags of its (last) frame
  uint8_t kind = 0;   // the fragments' kind byte; 0 for a single frame
  std::vector<uint8_t> data;
};

std::vector<Received> read_dump(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  const std::vector<uint8_t> b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<Received> out;
  for (size_t i = 0; i + 7 <= b.size();) {
    Received r{b[i], b[i + 1], b[i + 2], {}};
    const size_t n = (size_t(b[i + 3]) << 24) | (size_t(b[i + 4]) << 16) | (size_t(b[i + 5]) << 8) | b[i + 6];
    if (i + 7 + n > b.size()) break;
    r.data.assign(b.begin() + static_cast<ptrdiff_t>(i + 7), b.begin() + static_cast<ptrdiff_t>(i + 7 + n));
    out.push_back(std::move(r));
    i += 7 + n;
  }
  return out;
}

uint64_t be64(const std::vector<uint8_t>& b) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | b[static_cast<size_t>(i)];
  return v;
}

class MediaEndToEnd : public kv::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    sink_ = std::make_shared<log::MemorySink>();
    log::uninstall_for_tests();
    log::install(sink_);
    winsim::DisplayWorld w = winsim::default_display_world();
    ASSERT_EQ(w.outputs.size(), 1u);
    w.outputs[0].width = kWidth;
    w.outputs[0].height = kHeight;
    ASSERT_TRUE(winsim::set_display_world(w).ok());
  }
  void TearDown() override {
    log::uninstall_for_tests();
    MachineTest::TearDown();
  }

  std::shared_ptr<log::MemorySink> sink_;
};

// The media thread's packets, framed and sealed for the Go viewer, with and without the
// timestamp prefix the viewer may ask for.
TEST_F(MediaEndToEnd, DesktopToGoViewerToFfprobe) {
  for (const bool timestamps : {false, true}) {
    SCOPED_TRACE(timestamps ? "timestamps on" : "timestamps off");
    const auto dir = root_ / (timestamps ? "e2e-ts" : "e2e-plain");
    std::filesystem::create_directories(dir);
    const auto dump = dir / "messages.bin";

    // The viewer completes its XX handshake with the host's responder.
    crypto::NoiseKeypair host = crypto::generate_noise_keypair().value();
    kv::test::ViewerPeer peer({"-mode", "xx", "-host-key", kv::test::to_hex(host.public_key), "-dump", dump.string()});
    ASSERT_TRUE(peer.running()) << peer.start_error();
    ASSERT_EQ(peer.receive()->op, 'K');
    crypto::NoiseSession session = crypto::build_noise_responder(host.private_key.view()).value();
    ASSERT_TRUE(session.handshake->read_message(peer.receive()->payload).ok());
    peer.send(32, 0, 0, session.handshake->write_message({}).value());
    ASSERT_TRUE(session.handshake->read_message(peer.receive()->payload).ok());
    ASSERT_TRUE(crypto::finish_noise_handshake(session).ok());
    ASSERT_EQ(peer.receive()->op, 'H');

    // The media thread with the real capturer and encoder over the machine's desktop.
    auto [tx, rx] = async::Channel<proto::EncodedVideoPacket>::bounded(kVideoChannelSlots);
    SharedMediaCtl media = new_media_ctl();
    media->running.store(true);
    const MediaThreadBody body = default_media_body(displays::capture_outputs_of(displays::desktop_output_world()));
    std::thread thread([&body, args = MediaThreadArgs{std::move(tx), media, std::nullopt, {}}]() mutable {
      body(std::move(args));
    });

    crypto::NoiseMediaSealer sealer(session);
    proto::MediaFramingState framing;
    framing.wants_timestamps = timestamps;
    std::vector<proto::EncodedVideoPacket> sent;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (sent.size() < kPackets && std::chrono::steady_clock::now() < deadline) {
      auto got = rx.try_recv();
      if (got.is_empty()) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      ASSERT_FALSE(got.is_closed());
      proto::EncodedVideoPacket packet = got.take();
      auto frames = proto::build_video(framing, sealer, packet);
      ASSERT_TRUE(frames.ok()) << frames.error().one_line();
      for (const auto& f : *frames) peer.send_raw(f);
      // One report per whole message: the codec configuration, then the picture.
      const size_t messages = (packet.codec_config && !packet.codec_config->empty()) ? 2 : 1;
      for (size_t i = 0; i < messages; ++i) {
        auto r = peer.receive();
        ASSERT_TRUE(r && r->op == 'R') << (r && r->op == 'E' ? std::string(r->payload.begin(), r->payload.end()) : "");
      }
      sent.push_back(std::move(packet));
    }
    // The run loop goes away: the thread stops its capturer and ends.
    rx = {};
    thread.join();
    EXPECT_FALSE(kv::test::thread_named("kelvara-capture"));
    peer.send('C', 0, 0, {'e', 'n', 'd'});
    EXPECT_EQ(peer.finish(), 0);
    ASSERT_EQ(sent.size(), kPackets);

    // What the viewer received: a configuration message before the first picture, the
    // first picture a keyframe, the timestamp flag exactly when asked for.
    const auto messages = read_dump(dump);
    std::vector<uint8_t> stream;
    size_t pictures = 0;
    bool config_seen = false;
    for (const auto& m : messages) {
      ASSERT_EQ(m.op, proto::kVideoOpcode);
      if (m.flags & FrameFlags::kCodecConfig) {
        config_seen = true;
        stream.insert(stream.end(), m.data.begin(), m.data.end());
        continue;
      }
      const uint8_t flags = m.flags | m.kind;
      if (pictures == 0) {
        EXPECT_TRUE(config_seen) << "the first picture came before its parameter sets";
        EXPECT_TRUE(flags & FrameFlags::kKeyframe) << "the first picture is not a keyframe";
      }
      EXPECT_EQ((flags & FrameFlags::kTimestampPrefix) != 0, timestamps) << "picture " << pictures;
      std::vector<uint8_t> au = m.data;
      if (timestamps) {
        ASSERT_GE(au.size(), 8u);
        EXPECT_EQ(be64(au), sent[pictures].pts) << "picture " << pictures;
        au.erase(au.begin(), au.begin() + 8);
      }
      EXPECT_EQ(au, sent[pictures].data) << "picture " << pictures;
      stream.insert(stream.end(), au.begin(), au.end());
      ++pictures;
    }
    ASSERT_EQ(pictures, kPackets);
    const auto first = kv::test::nal_types(sent.front().data);
    EXPECT_NE(std::find(first.begin(), first.end(), 5), first.end()) << "no IDR slice in the first picture";

    // ffprobe and ffmpeg: H.264 at the desktop's size, every picture decoded, the desktop's
    // frame counters rising from picture to picture.
    const auto check = kv::test::check_h264_stream(dir, stream, kWidth, kHeight, false);
    ASSERT_TRUE(check.ran) << check.error;
    EXPECT_EQ(check.codec, "h264");
    EXPECT_EQ(check.width, static_cast<int>(kWidth));
    EXPECT_EQ(check.height, static_cast<int>(kHeight));
    EXPECT_EQ(check.decoded_frames, static_cast<int64_t>(kPackets));
    ASSERT_EQ(check.counters.size(), kPackets);
    for (size_t i = 1; i < check.counters.size(); ++i)
      EXPECT_GT(check.counters[i], check.counters[i - 1]) << "picture " << i;
  }
}

size_t lines_with(log::MemorySink& sink, const std::string& needle) {
  size_t n = 0;
  for (const auto& l : sink.lines()) n += l.find(needle) != std::string::npos;
  return n;
}

// Two sessions, one after the other, on one media thread with the real capturer and
// encoder: the second session's first picture is a keyframe with its parameter sets that
// decodes on its own, from the encoder the first session built (not built again).
TEST_F(MediaEndToEnd, ASecondSessionOpensWithAKeyframeFromTheSameEncoder) {
  auto [tx, rx] = async::Channel<proto::EncodedVideoPacket>::bounded(kVideoChannelSlots);
  SharedMediaCtl media = new_media_ctl();
  const MediaThreadBody body = default_media_body(displays::capture_outputs_of(displays::desktop_output_world()));
  std::thread thread([&body, args = MediaThreadArgs{std::move(tx), media, std::nullopt, {}}]() mutable {
    body(std::move(args));
  });
  // Media switched on as a session begins, then that session's keyframe requests.
  auto begin_session = [&] {
    set_media_running(*media, true, MediaRunReason::SessionEstablished);
    media->force_keyframe().exchange(true);
    media->resync_keyframe().exchange(true);
  };
  auto take = [&rx](size_t n) {
    std::vector<proto::EncodedVideoPacket> got;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      auto r = rx.try_recv();
      if (r.has_item()) got.push_back(r.take());
      else std::this_thread::sleep_for(1ms);
    }
    return got;
  };

  begin_session();
  const auto first = take(4);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_TRUE(first.front().keyframe);
  ASSERT_EQ(lines_with(*sink_, "MFT constructed"), 1u);

  // The session ends: the capture stops; what was encoded meanwhile is dropped, as the run
  // loop drops stale packets when the next session is established.
  set_media_running(*media, false, MediaRunReason::SessionEnded);
  const auto idle_by = std::chrono::steady_clock::now() + 60s;
  while (kv::test::thread_named("kelvara-capture") && std::chrono::steady_clock::now() < idle_by)
    std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(kv::test::thread_named("kelvara-capture")) << "the capture did not stop without a session";
  while (rx.try_recv().has_item()) {
  }
  // The first session's encoder, as the next one finds it. Frames the first capture gave
  // after its four pictures may have come slowly on a loaded machine, and a rebuild for
  // them is the product's rule; anything built from here on is built for the second one.
  const size_t built = lines_with(*sink_, "MFT constructed");
  EXPECT_EQ(built, 1 + lines_with(*sink_, "frames arrive slower than the encoder's frame rate"));
  // A viewer comes back a second after the last one left: that stop is no frame interval,
  // and the encoder is not rebuilt as if frames came slowly.
  std::this_thread::sleep_for(1200ms);

  begin_session();
  const auto second = take(3);
  rx = {};
  thread.join();
  ASSERT_EQ(second.size(), 3u);
  const proto::EncodedVideoPacket& opening = second.front();
  EXPECT_TRUE(opening.keyframe);
  ASSERT_TRUE(opening.codec_config.has_value());
  const auto config = kv::test::nal_types(*opening.codec_config);
  EXPECT_NE(std::find(config.begin(), config.end(), 7), config.end()) << "no SPS";
  EXPECT_NE(std::find(config.begin(), config.end(), 8), config.end()) << "no PPS";
  const auto slices = kv::test::nal_types(opening.data);
  EXPECT_NE(std::find(slices.begin(), slices.end(), 5), slices.end()) << "no IDR slice";
  EXPECT_EQ(lines_with(*sink_, "MFT constructed"), built) << "the encoder was built again";
  EXPECT_EQ(lines_with(*sink_, "frames arrive slower than the encoder's frame rate"), built - 1);

  // The opening picture decodes on its own, at the desktop's size.
  const auto dir = root_ / "second-session";
  std::filesystem::create_directories(dir);
  std::vector<uint8_t> stream = *opening.codec_config;
  stream.insert(stream.end(), opening.data.begin(), opening.data.end());
  const auto check = kv::test::check_h264_stream(dir, stream, kWidth, kHeight, false);
  ASSERT_TRUE(check.ran) << check.error;
  EXPECT_EQ(check.decoded_frames, 1);
  EXPECT_EQ(check.width, static_cast<int>(kWidth));
  EXPECT_EQ(check.height, static_cast<int>(kHeight));
}

}  // namespace
}  // namespace kv::runtime
