// The outbound side of a direct connection: the enqueue bound, key generations, the stale
// rule of the writer, the keyframe request and the counters the run loop reads; then with
// real viewers, a slow reader, a write that never ends and a queue that grows without end.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <thread>
#include <variant>

#include "host-core/transport/lan/lan_registry.hpp"
#include "host-core/transport/lan/lan_writer_policy.hpp"
#include "platform/base/log.hpp"
#include "proto/frame.hpp"
#include "tests/host-core/transport/lan_harness.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/tcp_probe.hpp"
#include "tests/support/testsupport.hpp"

namespace {

using namespace std::chrono_literals;
using kv::test::ChildProcess;
using kv::test::LanHarness;
using kv::test::lan_viewer_command;
namespace transport = kv::transport;
using transport::LanOutboundFrame;
using transport::StaleVideoState;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kVideo = '!';
constexpr std::uint8_t kAudio = '"';

Bytes frame(std::uint8_t opcode, std::uint8_t flags, std::uint16_t seq, std::size_t total) {
  return kv::proto::write_frame(opcode, flags, seq, Bytes(total < 8 ? 0 : total - 8, 0x5A));
}
Bytes delta(std::size_t total = 64, std::uint16_t seq = 0) { return frame(kVideo, 0x00, seq, total); }
Bytes key(std::size_t total = 64, std::uint16_t seq = 0) { return frame(kVideo, 0x02, seq, total); }
Bytes config(std::size_t total = 64, std::uint16_t seq = 0) { return frame(kVideo, 0x01, seq, total); }
Bytes audio(std::size_t total = 64, std::uint16_t seq = 0) { return frame(kAudio, 0x00, seq, total); }

class LanWriter : public kv::test::LanTest {
 protected:
  // Registers connection `id` with a queue whose receiving end the test keeps.
  kv::async::Receiver<LanOutboundFrame> add_conn(std::uint64_t id) {
    auto [tx, rx] = kv::async::Channel<LanOutboundFrame>::unbounded();
    transport::LanConn c;
    c.peer_ip = boost::asio::ip::make_address("192.0.2.30");
    c.peer_port = 50000;
    c.created_at = clock_.mono_now();
    c.writer_tx = std::move(tx);
    c.cells = std::make_shared<transport::LanConnCells>();
    c.close_connection = [this] { ++closes_; };
    cells_ = c.cells;
    created_at_ = c.created_at;
    registry_.insert(id, std::move(c));
    return std::move(rx);
  }
  std::vector<LanOutboundFrame> drain(kv::async::Receiver<LanOutboundFrame>& rx) {
    std::vector<LanOutboundFrame> out;
    while (auto r = rx.try_recv()) out.push_back(r.take());
    return out;
  }
  kv::ManualClock clock_;
  transport::LanConnRegistry registry_{clock_};
  std::shared_ptr<transport::LanConnCells> cells_;
  kv::Clock::MonoTime created_at_;
  int closes_ = 0;
};

TEST_F(LanWriter, StaleDecisionTable) {
  struct Row {
    const char* name;
    Bytes frame;
    std::chrono::nanoseconds age;
    std::uint64_t generation, current;
    StaleVideoState before;
    bool drop;
    StaleVideoState after;
  };
  const StaleVideoState idle{1, false};
  const StaleVideoState dropping{1, true};
  const Row rows[] = {
      {"audio however old", audio(), 10s, 0, 5, dropping, false, dropping},
      {"control frame while dropping", frame(0x05, 0x02, 0, 64), 10s, 0, 5, dropping, false, dropping},
      {"video opcode shorter than a header", Bytes{kVideo, 0x00, 0, 0}, 10s, 0, 5, idle, false, idle},
      {"delta exactly 250 ms old", delta(), 250ms, 1, 1, idle, false, idle},
      {"delta 250 ms and 1 ns old", delta(), 250ms + 1ns, 1, 1, idle, true, dropping},
      {"delta 1 s old", delta(), 1s, 1, 1, idle, true, dropping},
      {"fresh delta while dropping", delta(), 0ns, 1, 1, dropping, true, dropping},
      {"sealed delta (flags 0x0C)", frame(kVideo, 0x0C, 0, 64), 300ms, 1, 1, idle, true, dropping},
      {"keyframe of the newest run ends the mode", key(), 0ns, 2, 2, dropping, false, {2, false}},
      {"old keyframe of the newest run is kept", key(), 5s, 2, 2, idle, false, {2, false}},
      {"overtaken keyframe", key(), 0ns, 1, 2, {std::nullopt, false}, true, {std::nullopt, true}},
      {"overtaken keyframe of a run already going out", key(), 0ns, 1, 2, idle, false, idle},
      {"sealed overtaken keyframe (flags 0x0E)", frame(kVideo, 0x0E, 0, 64), 0ns, 1, 2, {0, false}, true, {0, true}},
      {"configuration ends the mode", config(), 1s, 1, 2, {0, true}, false, {0, false}},
      {"configuration with the key bit is configuration", frame(kVideo, 0x03, 0, 64), 1s, 1, 2, {0, true}, false,
       {0, false}},
  };
  for (const Row& r : rows) {
    StaleVideoState state = r.before;
    EXPECT_EQ(transport::should_drop_stale_video(r.frame, r.age, r.generation, r.current, state), r.drop) << r.name;
    EXPECT_EQ(state, r.after) << r.name;
  }
}

TEST_F(LanWriter, RefusesDeltaVideoOnlyPastTheBound) {
  auto rx = add_conn(1);
  ASSERT_TRUE(transport::lan_enqueue_frame(registry_, 1, delta(transport::kLanVideoEnqueueBound - 100)));
  ASSERT_TRUE(transport::lan_enqueue_frame(registry_, 1, delta(100)));
  EXPECT_EQ(transport::lan_conn_queued_bytes(registry_, 1), transport::kLanVideoEnqueueBound) << "exactly the bound is allowed";
  EXPECT_EQ(rx.size(), 2u);

  // One byte more would cross it: refused, yet the call answers true.
  EXPECT_TRUE(transport::lan_enqueue_frame(registry_, 1, delta(8)));
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(transport::lan_conn_queued_bytes(registry_, 1), transport::kLanVideoEnqueueBound);

  // Refusal lasts after the queue drained, until a key or configuration frame.
  drain(rx);
  cells_->queued_bytes.store(0);
  EXPECT_TRUE(transport::lan_enqueue_frame(registry_, 1, delta(8)));
  EXPECT_EQ(rx.size(), 0u);
  EXPECT_TRUE(transport::lan_enqueue_frame(registry_, 1, audio(8)));  // never refused
  EXPECT_TRUE(transport::lan_enqueue_frame(registry_, 1, delta(8)));
  EXPECT_TRUE(transport::lan_enqueue_frame(registry_, 1, delta(8)));
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_EQ(transport::take_lan_drop_counters(registry_, 1), (transport::LanDropCounters{0, 4}));
  EXPECT_EQ(transport::take_lan_drop_counters(registry_, 1), (transport::LanDropCounters{0, 0}));

  // A keyframe is queued even above the bound; deltas then face the bound again.
  ASSERT_TRUE(transport::lan_enqueue_frame(registry_, 1, key(5 * 1024 * 1024)));
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_TRUE(transport::lan_enqueue_frame(registry_, 1, delta(8)));
  EXPECT_EQ(rx.size(), 2u);
  drain(rx);
  cells_->queued_bytes.store(0);
  ASSERT_TRUE(transport::lan_enqueue_frame(registry_, 1, config(8)));
  ASSERT_TRUE(transport::lan_enqueue_frame(registry_, 1, delta(8)));
  EXPECT_EQ(rx.size(), 2u);

  // Logged at refused totals 1, 2 and 4 (the fifth refusal is not logged).
  const auto lines = lines_with("[KL-HOST-LAN-STALE] video refused at enqueue");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "[KL-HOST-LAN-STALE] video refused at enqueue: direct queue over its bound refused_total=1 depth=4194304 "
            "bound=4194304");
  EXPECT_EQ(lines[1],
            "[KL-HOST-LAN-STALE] video refused at enqueue: direct queue over its bound refused_total=2 depth=0 "
            "bound=4194304");
  EXPECT_NE(lines[2].find("refused_total=4 depth=8 bound=4194304"), std::string::npos) << lines[2];
  for (const auto& l : sink_->lines())
    if (l.find("video refused") != std::string::npos) {
      EXPECT_NE(l.find(" INFO host_core::transport::lan: "), std::string::npos);
    }
}

TEST_F(LanWriter, KeyRunsShareOneGenerationAndOvertakenRunsAreSkipped) {
  auto rx = add_conn(1);
  for (Bytes f : {delta(), config(), audio(), key(), delta(), key(), delta()})
    ASSERT_TRUE(transport::lan_enqueue_frame(registry_, 1, std::move(f)));
  const auto items = drain(rx);
  ASSERT_EQ(items.size(), 7u);
  std::vector<std::uint64_t> generations;
  for (const auto& i : items) generations.push_back(i.generation);
  // The configuration frame and its keyframe form one run: the audio between them does
  // not end it.
  EXPECT_EQ(generations, (std::vector<std::uint64_t>{0, 1, 1, 1, 1, 2, 2}));
  EXPECT_EQ(cells_->current_generation.load(), 2u);

  transport::LanWriterPolicy policy(cells_, created_at_);
  std::vector<bool> written;
  for (const auto& i : items) written.push_back(policy.admit(i, clock_.mono_now()));
  // The older run's keyframe is overtaken, and so is the delta after it.
  EXPECT_EQ(written, (std::vector<bool>{true, true, true, false, false, true, true}));
  EXPECT_FALSE(transport::take_lan_keyframe_request(registry_, 1)) << "a newer key run was already queued";
  EXPECT_EQ(transport::take_lan_drop_counters(registry_, 1), (transport::LanDropCounters{2, 0}));
}

TEST_F(LanWriter, OneKeyframeRequestPerRun) {
  auto rx = add_conn(1);
  transport::LanWriterPolicy policy(cells_, created_at_);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(transport::lan_enqueue_frame(registry_, 1, delta()));
  auto first = drain(rx);
  clock_.advance(300ms);
  // Three stale deltas of one run, no newer key run queued: one request.
  EXPECT_FALSE(policy.admit(first[0], clock_.mono_now()));
  EXPECT_TRUE(transport::take_lan_keyframe_request(registry_, 1));
  EXPECT_FALSE(policy.admit(first[1], clock_.mono_now()));
  EXPECT_FALSE(policy.admit(first[2], clock_.mono_now()));
  EXPECT_FALSE(transport::take_lan_keyframe_request(registry_, 1));
  EXPECT_EQ(transport::lan_conn_queued_bytes(registry_, 1), 0u);

  ASSERT_TRUE(transport::lan_enqueue_frame(registry_, 1, key()));
  clock_.advance(300ms);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(transport::lan_enqueue_frame(registry_, 1, delta()));
  clock_.advance(251ms);
  ASSERT_TRUE(transport::lan_enqueue_frame(registry_, 1, delta()));
  auto second = drain(rx);
  ASSERT_EQ(second.size(), 4u);
  const auto now = clock_.mono_now();
  // The keyframe (however old) ends the run; the next stale delta starts another.
  EXPECT_TRUE(policy.admit(second[0], now));
  EXPECT_FALSE(policy.admit(second[1], now));
  EXPECT_FALSE(policy.admit(second[2], now));
  EXPECT_FALSE(policy.admit(second[3], now)) << "fresh, but the run is still being dropped";
  EXPECT_TRUE(transport::take_lan_keyframe_request(registry_, 1));
  EXPECT_FALSE(transport::take_lan_keyframe_request(registry_, 1));
  EXPECT_EQ(transport::take_lan_drop_counters(registry_, 1), (transport::LanDropCounters{6, 0}));
  EXPECT_EQ(transport::lan_conn_queued_bytes(registry_, 1), 64u) << "only the keyframe is left to write";

  const auto lines = lines_with("[KL-HOST-LAN-STALE] stale video dropped");
  ASSERT_EQ(lines.size(), 3u);  // drops 1, 2 and 4
  EXPECT_EQ(lines[0], "[KL-HOST-LAN-STALE] stale video dropped from the direct queue dropped_total=1 age_ms=300");
  EXPECT_EQ(lines[1], "[KL-HOST-LAN-STALE] stale video dropped from the direct queue dropped_total=2 age_ms=300");
  EXPECT_EQ(lines[2], "[KL-HOST-LAN-STALE] stale video dropped from the direct queue dropped_total=4 age_ms=251");
}

TEST_F(LanWriter, AccessorsReportQueueAndWriteCounters) {
  auto rx = add_conn(1);
  ASSERT_TRUE(transport::lan_enqueue_frame(registry_, 1, audio(1000, 1)));
  ASSERT_TRUE(transport::lan_enqueue_frame(registry_, 1, key(500, 7)));
  auto items = drain(rx);
  transport::LanWriterPolicy policy(cells_, created_at_);

  clock_.advance(40ms);
  ASSERT_TRUE(policy.admit(items[0], clock_.mono_now()));
  const auto started = clock_.mono_now();
  policy.write_started(items[0], started);
  clock_.advance(1500ms + 700us);
  // A write in progress counts with its whole milliseconds so far.
  EXPECT_EQ(transport::lan_conn_queue_stats(registry_, 1), (transport::LanQueueStats{0, 1500}));
  EXPECT_DOUBLE_EQ(transport::lan_conn_queue_delay_ms(registry_, 1), 1540.7);
  EXPECT_EQ(transport::lan_conn_queued_bytes(registry_, 1), 1500u);
  policy.write_finished(items[0], started, clock_.mono_now(), true);
  EXPECT_EQ(transport::lan_conn_queue_stats(registry_, 1), (transport::LanQueueStats{1000, 1500}));
  EXPECT_EQ(transport::lan_conn_queue_delay_ms(registry_, 1), 0.0) << "the peak was taken by the previous call";

  ASSERT_TRUE(policy.admit(items[1], clock_.mono_now()));
  EXPECT_EQ(transport::lan_conn_queue_delay_ms(registry_, 1), 1540.0) << "the peak age, in whole ms";
  EXPECT_EQ(transport::lan_conn_queue_delay_ms(registry_, 1), 0.0);
  policy.write_started(items[1], clock_.mono_now());
  policy.write_finished(items[1], clock_.mono_now(), clock_.mono_now(), true);

  const auto stats = transport::take_lan_wire_accounting(registry_, 1);
  EXPECT_EQ(stats.wire_audio_msgs, 1u);
  EXPECT_EQ(stats.wire_audio_bytes, 1000u);
  EXPECT_EQ(stats.wire_video_msgs, 1u);
  EXPECT_EQ(stats.vseq_lo, 7);
  EXPECT_EQ(stats.vseq_hi, 7);
  EXPECT_EQ(transport::take_lan_wire_accounting(registry_, 1), kv::proto::WireFrameStats{});
  EXPECT_EQ(transport::lan_conn_queued_bytes(registry_, 1), 0u);
  EXPECT_EQ(transport::lan_conn_peer_addr(registry_, 1),
            (transport::LanPeerAddr{boost::asio::ip::make_address("192.0.2.30"), 50000}));
}

TEST_F(LanWriter, MessageHeaderCarriesTheLengthInItsShortestForm) {
  struct Row {
    std::uint64_t len;
    Bytes header;
  };
  const Row rows[] = {
      {0, {0x82, 0x00}},
      {125, {0x82, 0x7D}},
      {126, {0x82, 0x7E, 0x00, 0x7E}},
      {65535, {0x82, 0x7E, 0xFF, 0xFF}},
      {65536, {0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
      {(1ull << 32) + 0x0102, {0x82, 0x7F, 0, 0, 0, 0x01, 0, 0, 0x01, 0x02}},
  };
  for (const Row& r : rows) {
    std::array<std::uint8_t, 10> out{};
    const std::size_t n = transport::ws_binary_message_header(r.len, out);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), r.header) << r.len;
  }
}

// Frames written together leave the queue counts, count their bytes and kinds each, and
// the write's time once.
TEST_F(LanWriter, FramesWrittenTogetherCountTheWriteOnce) {
  auto rx = add_conn(1);
  ASSERT_TRUE(transport::lan_enqueue_frame(registry_, 1, audio(1000, 1)));
  clock_.advance(10ms);
  ASSERT_TRUE(transport::lan_enqueue_frame(registry_, 1, key(500, 7)));
  ASSERT_TRUE(transport::lan_enqueue_frame(registry_, 1, delta(300, 8)));
  auto items = drain(rx);
  ASSERT_EQ(items.size(), 3u);
  transport::LanWriterPolicy policy(cells_, created_at_);
  for (const auto& i : items) ASSERT_TRUE(policy.admit(i, clock_.mono_now()));

  const auto started = clock_.mono_now();
  policy.write_started(items.front(), started);
  clock_.advance(7ms);
  EXPECT_DOUBLE_EQ(transport::lan_conn_queue_delay_ms(registry_, 1), 17.0) << "the oldest frame is in flight";
  policy.write_finished(items, started, clock_.mono_now(), true);
  EXPECT_EQ(transport::lan_conn_queue_stats(registry_, 1), (transport::LanQueueStats{1800, 7}));
  EXPECT_EQ(transport::lan_conn_queued_bytes(registry_, 1), 0u);
  EXPECT_EQ(cells_->queued_frames.load(), 0u);
  const auto stats = transport::take_lan_wire_accounting(registry_, 1);
  EXPECT_EQ(stats.wire_audio_msgs, 1u);
  EXPECT_EQ(stats.wire_video_msgs, 2u);
  EXPECT_EQ(stats.vseq_lo, 7);
  EXPECT_EQ(stats.vseq_hi, 8);
}

TEST_F(LanWriter, UnknownOrEndedConnectionsTakeNoFrames) {
  EXPECT_FALSE(transport::lan_enqueue_frame(registry_, 7, audio()));
  {
    auto rx = add_conn(1);
  }  // the writer's end of the queue is gone
  EXPECT_FALSE(transport::lan_enqueue_frame(registry_, 1, audio(100)));
  EXPECT_EQ(transport::lan_conn_queued_bytes(registry_, 1), 0u) << "left as it was before the call";
  // A refused delta answers true even so: the refusal comes before the queue is touched.
  cells_->queued_bytes.store(transport::kLanVideoEnqueueBound);
  EXPECT_TRUE(transport::lan_enqueue_frame(registry_, 1, delta()));
  EXPECT_EQ(transport::lan_conn_queued_bytes(registry_, 1), transport::kLanVideoEnqueueBound);
}

TEST_F(LanWriter, QueueOverItsLimitClosesTheConnection) {
  auto rx = add_conn(1);
  const std::size_t mib = 1024 * 1024;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(transport::lan_enqueue_frame(registry_, 1, audio(mib))) << i;
  EXPECT_EQ(transport::lan_conn_queued_bytes(registry_, 1), transport::kLanQueueCloseBound);
  EXPECT_EQ(closes_, 0);
  EXPECT_FALSE(transport::lan_enqueue_frame(registry_, 1, key(8)));
  EXPECT_EQ(closes_, 1);
  EXPECT_FALSE(transport::lan_enqueue_frame(registry_, 1, audio(8)));
  EXPECT_EQ(closes_, 1) << "closed once";
  EXPECT_EQ(rx.size(), 64u);
  EXPECT_EQ(lines_with("[KL-HOST] direct connection queue over its limit — closing the connection").size(), 1u);
}

// A real viewer that reads slowly: it never gets a delta frame after a gap unless a key or
// configuration frame came first, and it gets every audio frame, in order.
TEST_F(LanWriter, SlowViewerNeverGetsADeltaAfterAGap) {
  ASSERT_NO_FATAL_FAILURE(enter_namespace());
  LanHarness h;
  ChildProcess viewer(lan_viewer_command("slow ws://127.0.0.1:" + std::to_string(h.port()) + "/ws"));
  ASSERT_TRUE(LanHarness::eventually([&] { return h.registry().contains(1); })) << viewer.stderr_text();

  const auto start = std::chrono::steady_clock::now();
  std::uint16_t video_seq = 0, audio_seq = 0;
  int picture = 0;
  for (int tick = 0; tick < 150; ++tick) {  // 3 s at 50 ticks a second: 75 pictures, 150 audio frames
    if (tick % 2 == 0) {
      const bool key_due = picture % 30 == 0;
      if (picture == 0) {
        ASSERT_TRUE(transport::lan_enqueue_frame(h.registry(), 1, frame(kVideo, 0x01, video_seq++, 64)));
      }
      ASSERT_TRUE(transport::lan_enqueue_frame(h.registry(), 1,
                                               frame(kVideo, key_due ? 0x02 : 0x00, video_seq++, 24 * 1024)));
      ++picture;
    }
    ASSERT_TRUE(transport::lan_enqueue_frame(h.registry(), 1, frame(kAudio, 0, audio_seq++, 300)));
    std::this_thread::sleep_until(start + (tick + 1) * 20ms);
  }
  ASSERT_TRUE(transport::lan_enqueue_frame(h.registry(), 1, frame(0x7F, 0, 0, 8)));

  std::optional<int> last_video;
  std::uint16_t next_audio = 0;
  std::size_t videos = 0, gaps = 0;
  bool ended = false;
  while (auto line = viewer.read_line(30s)) {
    if (*line == "end") {
      ended = true;
      break;
    }
    std::istringstream in(*line);
    std::string kind;
    int seq = 0, flags = 0;
    in >> kind >> seq >> flags;
    if (kind == "a") {
      ASSERT_EQ(seq, next_audio) << "audio lost or out of order";
      ++next_audio;
      continue;
    }
    ++videos;
    const bool resync = (flags & 0x03) != 0;
    if (last_video && seq != *last_video + 1) {
      ++gaps;
      ASSERT_TRUE(resync) << "delta frame " << seq << " after a gap (last " << *last_video << ")";
    }
    last_video = seq;
  }
  ASSERT_TRUE(ended) << viewer.stderr_text();
  EXPECT_EQ(next_audio, audio_seq) << "every audio frame arrives";
  // The viewer holds the connection after "end": the counters live with the connection.
  ASSERT_TRUE(h.registry().contains(1)) << "the connection ended before its counters were read";
  const auto drops = transport::take_lan_drop_counters(h.registry(), 1);
  EXPECT_GT(drops.stale_dropped + drops.refused, 0u) << "the viewer was not slow enough to shed video";
  EXPECT_GT(gaps, 0u);
  EXPECT_LT(videos, video_seq);
  EXPECT_EQ(drops.stale_dropped + drops.refused, video_seq - videos) << "every video frame not delivered is counted";
}

// The bytes weighted by their position from 1, modulo 2^32: what the pinging viewer prints
// for each message.
std::uint32_t weighted_sum(const Bytes& b) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < b.size(); ++i) sum += static_cast<std::uint32_t>((i + 1) * b[i]);
  return sum;
}

// Frames queued faster than a small socket buffer drains go out several to a write: the
// viewer still reads each as one message of its own, whole and in order, and the pongs its
// pings draw (sent while those writes wait for room) cut into none of them.
TEST_F(LanWriter, FramesQueuedTogetherArriveAsTheirOwnMessagesBesidePongs) {
  ASSERT_NO_FATAL_FAILURE(enter_namespace());
  LanHarness h;
  ChildProcess viewer(lan_viewer_command("pinging ws://127.0.0.1:" + std::to_string(h.port()) + "/ws"));
  ASSERT_TRUE(LanHarness::eventually([&] { return h.registry().contains(1); })) << viewer.stderr_text();

  // Lengths on each side of the 7-, 16- and 64-bit length forms, and runs of small frames.
  std::vector<std::size_t> sizes{8, 125, 126, 127, 65535, 65536, 65537, 262144};
  for (int i = 0; i < 100; ++i) sizes.push_back(i % 2 ? 1024 : 40);
  std::vector<Bytes> sent;
  std::uint16_t seq = 0;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t n : sizes) {
      Bytes f = audio(n, seq++);
      for (std::size_t i = 8; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i * 31 + seq);
      sent.push_back(f);
      ASSERT_TRUE(transport::lan_enqueue_frame(h.registry(), 1, std::move(f)));
    }
  }
  sent.push_back(frame(0x7F, 0, 0, 8));
  ASSERT_TRUE(transport::lan_enqueue_frame(h.registry(), 1, sent.back()));

  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto line = viewer.read_line(30s);
    ASSERT_TRUE(line.has_value()) << "message " << i << " of " << sent.size() << ": " << viewer.stderr_text();
    ASSERT_EQ(*line, "m " + std::to_string(sent[i].size()) + " " + std::to_string(weighted_sum(sent[i])))
        << "message " << i;
  }
  EXPECT_EQ(viewer.read_line(30s), "pongs " + std::to_string(sent.size())) << viewer.stderr_text();
  std::uint64_t total = 0;
  for (const auto& f : sent) total += f.size();
  EXPECT_EQ(transport::lan_conn_queue_stats(h.registry(), 1).bytes_written, total);
  EXPECT_EQ(transport::lan_conn_queued_bytes(h.registry(), 1), 0u);
}

namespace raw_viewer {

// A viewer with no WebSocket library: upgrades by hand on a blocking socket, then reads the
// bytes that follow as they come. -1 on failure.
int upgrade(std::uint16_t port) {
  const int fd = kv::test::connect_loopback(port);
  if (fd < 0) return -1;
  const timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  // The reply ends with an empty line; nothing follows it before the test queues frames,
  // so it is read a byte at a time.
  std::string reply;
  char c = 0;
  while (reply.size() < 4 || reply.compare(reply.size() - 4, 4, "\r\n\r\n") != 0) {
    if (::recv(fd, &c, 1, 0) != 1) {
      ::close(fd);
      return -1;
    }
    reply += c;
  }
  return reply.rfind("HTTP/1.1 101", 0) == 0 ? fd : (::close(fd), -1);
}

// Exactly n bytes, or fewer when the connection ends or stays silent for 20 s.
Bytes read_exactly(int fd, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

}  // namespace raw_viewer

// What a viewer receives is byte for byte what the WebSocket library writes for the same
// frames, one binary message each, whether the frames go out one to a write or several.
TEST_F(LanWriter, WireBytesMatchTheWebSocketLibrarysMessages) {
  ASSERT_NO_FATAL_FAILURE(enter_namespace());
  std::vector<Bytes> frames;
  std::uint16_t seq = 0;
  for (std::size_t n : {8, 125, 126, 127, 1000, 65535, 65536, 65537, 262144, 300000, 40, 40, 40}) {
    Bytes f = audio(n, seq++);
    for (std::size_t i = 8; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i * 13 + seq);
    frames.push_back(std::move(f));
  }
  std::size_t total = 0;

  // The library's own bytes: a bare server of it on loopback, writing as the host's writer
  // once did.
  Bytes expected;
  {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::thread server([&] {
      websocket::stream<asio::ip::tcp::socket> ws(acceptor.accept());
      ws.auto_fragment(false);
      ws.binary(true);
      ws.accept();
      for (const Bytes& f : frames) ws.write(asio::buffer(f));
    });
    const int fd = raw_viewer::upgrade(acceptor.local_endpoint().port());
    ASSERT_GE(fd, 0);
    for (const Bytes& f : frames) total += f.size();
    // Each header takes 2 to 10 bytes: read what the frames and their headers take.
    std::size_t wire = 0;
    for (const Bytes& f : frames) {
      std::array<std::uint8_t, 10> h{};
      wire += transport::ws_binary_message_header(f.size(), h) + f.size();
    }
    expected = raw_viewer::read_exactly(fd, wire);
    server.join();
    ::close(fd);
  }
  ASSERT_GT(expected.size(), total);

  // The host's bytes for the same frames, queued at once so that they go out several to a
  // write.
  LanHarness h;
  const int fd = raw_viewer::upgrade(h.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(LanHarness::eventually([&] { return h.registry().contains(1); }));
  for (const Bytes& f : frames) ASSERT_TRUE(transport::lan_enqueue_frame(h.registry(), 1, f));
  const Bytes got = raw_viewer::read_exactly(fd, expected.size());
  ::close(fd);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the wire bytes differ from the library's";
}

// A viewer that stops reading: the write that cannot finish fails after 30 s, which closes
// the connection (LanClosed), and the connection takes no further frames.
TEST_F(LanWriter, WritePendingTooLongClosesTheConnection) {
  ASSERT_NO_FATAL_FAILURE(enter_namespace());
  kv::ManualClock clock;
  LanHarness h({.clock = &clock});
  ChildProcess viewer(lan_viewer_command("silent ws://127.0.0.1:" + std::to_string(h.port()) + "/ws"));
  ASSERT_EQ(viewer.read_line(), "open") << viewer.stderr_text();
  ASSERT_TRUE(LanHarness::eventually([&] { return h.registry().contains(1); }));
  // A viewer that proved its key: only the write deadline may end it here.
  transport::lan_mark_authenticated(h.registry(), 1, "viewer-1");
  transport::lan_mark_proven(h.registry(), 1);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(transport::lan_enqueue_frame(h.registry(), 1, audio(256 * 1024)));
  // Once the clock has moved 5 ms, the writer has started the write that cannot finish
  // (at 0 or at 5 ms): the queue delay then shows a frame in flight, or its peak age.
  clock.advance(5ms);
  ASSERT_TRUE(LanHarness::eventually([&] { return transport::lan_conn_queue_delay_ms(h.registry(), 1) > 0.0; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(transport::lan_conn_queued_bytes(h.registry(), 1), 0u);

  clock.advance(transport::kLanWriteTimeout - 1s);
  EXPECT_TRUE(h.stays_quiet(200ms));
  EXPECT_TRUE(h.registry().contains(1));
  EXPECT_GE(transport::lan_conn_queue_stats(h.registry(), 1).write_ms, 28'990u) << "the write in progress counts";
  clock.advance(1s + 10ms);
  auto ev = h.next_event();
  ASSERT_TRUE(ev.has_value());
  ASSERT_TRUE(std::holds_alternative<transport::LanClosed>(*ev)) << ev->index();
  EXPECT_EQ(std::get<transport::LanClosed>(*ev).conn_id, 1u);
  EXPECT_FALSE(transport::lan_enqueue_frame(h.registry(), 1, audio()));
  EXPECT_EQ(transport::lan_conn_queued_bytes(h.registry(), 1), 0u);
  EXPECT_TRUE(LanHarness::eventually([&] { return h.permits().available() == transport::kLanMaxConnections; }));
  EXPECT_TRUE(lines_with("ERROR").empty());
}

// A write that fails closes the connection, even though its reader sees nothing wrong: the
// viewer neither reads nor sends, so only the failed write can end it. The host still reads
// whatever the viewer sends until the viewer ends its stream, which this one never does: the
// connection closes kLanDrainTimeout after the failed write.
TEST_F(LanWriter, FailedWriteClosesTheConnection) {
  ASSERT_NO_FATAL_FAILURE(enter_namespace());
  kv::ManualClock clock;
  LanHarness h({.clock = &clock});
  ChildProcess viewer(lan_viewer_command("silent ws://127.0.0.1:" + std::to_string(h.port()) + "/ws"));
  ASSERT_EQ(viewer.read_line(), "open") << viewer.stderr_text();
  ASSERT_TRUE(LanHarness::eventually([&] { return h.registry().contains(1); }));
  ASSERT_TRUE(transport::lan_enqueue_frame(h.registry(), 1, audio(100, 1)));
  ASSERT_TRUE(LanHarness::eventually([&] { return transport::lan_conn_queue_stats(h.registry(), 1).bytes_written == 100; }));
  EXPECT_TRUE(h.stays_quiet(100ms));

  // The host's own sending side breaks: the next write fails at once.
  const int fd = kv::test::server_end_of(h.port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  ASSERT_TRUE(transport::lan_enqueue_frame(h.registry(), 1, audio(100, 2)));
  ASSERT_TRUE(LanHarness::eventually([&] { return !transport::lan_enqueue_frame(h.registry(), 1, audio()); }))
      << "the write never failed";
  clock.advance(transport::kLanDrainTimeout - 1ms);
  EXPECT_TRUE(h.stays_quiet(200ms)) << "closed before the viewer had its time to end";
  clock.advance(1ms);
  auto ev = h.next_event();
  ASSERT_TRUE(ev.has_value()) << "the connection stayed up after its write failed";
  ASSERT_TRUE(std::holds_alternative<transport::LanClosed>(*ev)) << ev->index();
  EXPECT_EQ(std::get<transport::LanClosed>(*ev).conn_id, 1u);
  EXPECT_FALSE(transport::lan_enqueue_frame(h.registry(), 1, audio()));
  EXPECT_EQ(transport::lan_conn_queued_bytes(h.registry(), 1), 0u);
  EXPECT_TRUE(LanHarness::eventually([&] { return h.permits().available() == transport::kLanMaxConnections; }));
  EXPECT_TRUE(lines_with("ERROR").empty()) << "a failed write ends the connection quietly";
}

// The same viewer with frames that are never refused: past 64 MiB queued the connection is
// closed instead of the host's memory growing without end.
TEST_F(LanWriter, ViewerThatStopsReadingIsClosedPastTheQueueLimit) {
  ASSERT_NO_FATAL_FAILURE(enter_namespace());
  LanHarness h;
  ChildProcess viewer(lan_viewer_command("silent ws://127.0.0.1:" + std::to_string(h.port()) + "/ws"));
  ASSERT_EQ(viewer.read_line(), "open") << viewer.stderr_text();
  ASSERT_TRUE(LanHarness::eventually([&] { return h.registry().contains(1); }));
  int refused_at = -1;
  for (int i = 0; i < 80; ++i) {
    if (!transport::lan_enqueue_frame(h.registry(), 1, audio(1024 * 1024, static_cast<std::uint16_t>(i)))) {
      refused_at = i;
      break;
    }
  }
  ASSERT_GE(refused_at, 60);
  auto ev = h.next_event();
  ASSERT_TRUE(ev.has_value());
  ASSERT_TRUE(std::holds_alternative<transport::LanClosed>(*ev)) << ev->index();
  EXPECT_FALSE(transport::lan_enqueue_frame(h.registry(), 1, audio()));
  EXPECT_EQ(lines_with("[KL-HOST] direct connection queue over its limit").size(), 1u);
  EXPECT_TRUE(lines_with("ERROR").empty()) << "the writer ends quietly when its socket is closed";
}


namespace lan_ping_flood_test {

std::uint64_t resident_bytes();

// How much the resident set grew since `before` (0 when it shrank).
std::uint64_t growth_since(std::uint64_t before) {
  const std::uint64_t now = resident_bytes();
  return now > before ? now - before : 0;
}

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace lan_ping_flood_test

// Without the writer: while a clock reply waits, a newer one is dropped, never put in the
// waiting one's place (ahead of what was queued between them); once the write that carried
// the waiting one is over, the next reply queues behind everything as any frame does.
TEST_F(LanWriter, ANewerClockReplyWhileOneWaitsIsDroppedNotPutAhead) {
  auto rx = add_conn(1);
  const Bytes first = frame('v', 0x0C, 0, 54);
  const Bytes between = audio(64, 1);
  const Bytes second = frame('v', 0x0C, 2, 54);
  const Bytes longer = frame('v', 0x0C, 3, 70);
  EXPECT_FALSE(transport::lan_conn_clock_reply_waiting(registry_, 1));
  ASSERT_TRUE(transport::lan_enqueue_frame(registry_, 1, first));
  EXPECT_TRUE(transport::lan_conn_clock_reply_waiting(registry_, 1));
  ASSERT_TRUE(transport::lan_enqueue_frame(registry_, 1, between));
  ASSERT_TRUE(transport::lan_enqueue_frame(registry_, 1, second));
  ASSERT_TRUE(transport::lan_enqueue_frame(registry_, 1, longer));
  EXPECT_EQ(transport::lan_conn_queued_bytes(registry_, 1), 54u + 64u);
  EXPECT_EQ(cells_->queued_frames.load(), 2u);
  auto items = drain(rx);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].clock_reply);
  EXPECT_EQ(items[0].frame, first);
  EXPECT_FALSE(items[1].clock_reply);
  EXPECT_EQ(items[1].frame, between);

  // Admitted and in a write: it still waits until that write is over.
  transport::LanWriterPolicy policy(cells_, created_at_);
  ASSERT_TRUE(policy.admit(items[0], clock_.mono_now()));
  ASSERT_TRUE(policy.admit(items[1], clock_.mono_now()));
  policy.write_started(items[0], clock_.mono_now());
  EXPECT_TRUE(transport::lan_conn_clock_reply_waiting(registry_, 1));
  policy.write_finished(items, clock_.mono_now(), clock_.mono_now(), true);
  EXPECT_FALSE(transport::lan_conn_clock_reply_waiting(registry_, 1));
  ASSERT_TRUE(transport::lan_enqueue_frame(registry_, 1, audio(64, 4)));
  ASSERT_TRUE(transport::lan_enqueue_frame(registry_, 1, longer));
  items = drain(rx);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_FALSE(items[0].clock_reply);
  EXPECT_TRUE(items[1].clock_reply);
  EXPECT_EQ(items[1].frame, longer);
  // A writer that ended leaves no reply waiting: the next one is not dropped for it.
  policy.writer_ended();
  EXPECT_FALSE(transport::lan_conn_clock_reply_waiting(registry_, 1));
  EXPECT_FALSE(transport::lan_conn_clock_reply_waiting(registry_, 2)) << "unknown connection";
}

// A viewer that sends clock pings and never reads: however many replies the host makes,
// one waits at most, so the queue and the host's memory stay small; the small frames that
// are never refused close the connection at 65,536 queued, well before their bytes count.
TEST_F(LanWriter, PingFloodWithoutReadingStaysBounded) {
  ASSERT_NO_FATAL_FAILURE(enter_namespace());
  kv::ManualClock clock;
  LanHarness h({.clock = &clock});
  ChildProcess viewer(lan_viewer_command("silent ws://127.0.0.1:" + std::to_string(h.port()) + "/ws"));
  ASSERT_EQ(viewer.read_line(), "open") << viewer.stderr_text();
  ASSERT_TRUE(LanHarness::eventually([&] { return h.registry().contains(1); }));
  transport::lan_mark_authenticated(h.registry(), 1, "viewer-1");
  transport::lan_mark_proven(h.registry(), 1);

  // Far below the hundreds of MiB an unbounded queue reached, with room for the sanitizer's
  // quarantine of freed frames; the queue's own counters are the exact check.
  constexpr std::uint64_t kRssBound = 160ull * 1024 * 1024;
  const std::uint64_t before = lan_ping_flood_test::resident_bytes();
  const std::size_t reply_size = 8 + 8 + 30 + 16;  // header, nonce, reply, tag
  for (int i = 0; i < 200'000; ++i) {
    ASSERT_TRUE(transport::lan_enqueue_frame(h.registry(), 1, frame('v', 0x0C, static_cast<std::uint16_t>(i), reply_size)))
        << i;
  }
  // The socket's buffers fill; then one reply is being written and one waits.
  ASSERT_TRUE(LanHarness::eventually([&] { return transport::lan_conn_queued_bytes(h.registry(), 1) <= 2 * reply_size; }));
  EXPECT_LT(lan_ping_flood_test::growth_since(before),
            kRssBound);
  EXPECT_TRUE(h.registry().contains(1));

  // Replies of any other kind are small frames too: the frame count closes the connection.
  std::uint64_t queued = 0;
  while (transport::lan_enqueue_frame(h.registry(), 1, audio(40, static_cast<std::uint16_t>(queued)))) {
    // (the writer still gets frames out into the sockets' buffers meanwhile, some
    // hundred kilobytes at most)
    ASSERT_LE(++queued, transport::kLanQueueCloseFrames + 8192);
  }
  EXPECT_GE(queued, transport::kLanQueueCloseFrames - 2);
  EXPECT_LT(transport::lan_conn_queued_bytes(h.registry(), 1), transport::kLanQueueCloseBound);
  auto ev = h.next_event();
  ASSERT_TRUE(ev.has_value());
  ASSERT_TRUE(std::holds_alternative<transport::LanClosed>(*ev)) << ev->index();
  EXPECT_EQ(lines_with("[KL-HOST] direct connection queue over its limit").size(), 1u);
  EXPECT_LT(lan_ping_flood_test::growth_since(before),
            kRssBound);
}

}  // namespace
