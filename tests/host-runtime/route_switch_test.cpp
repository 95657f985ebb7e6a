// A viewer that moves between the relay and the LAN: each move is a new session that
// replaces the live one (in one action list, the old session's end and the new one's
// start; a request on the live session's own connection ends it at once, and the new one
// starts after its handshake). The run loop's own steps run here on the test's thread as
// the loop runs them (the driver's action lists with the session-start hook, then the video
// packets it takes), beside the real media thread with the real H.264 encoder over a small
// picture. The capture hands out a picture only when the test says so, and an encode can be
// held, so each move can catch the media thread in the middle of a picture of the session
// before.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "core/storage/roster.hpp"
#include "host-runtime/media_control.hpp"
#include "host-runtime/media_loop.hpp"
#include "host-runtime/media_routing.hpp"
#include "proto/control.hpp"
#include "proto/frame.hpp"
#include "tests/host-runtime/loop_fixture.hpp"
#include "tests/host-windows/encoder/video_check.hpp"

namespace kv::runtime::test {
namespace {

using namespace std::chrono_literals;
using session::FrameSource;
using session::test::ctl;
using session::test::text_at;

constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 48;

// The media thread's clock: it moves only as pictures are captured (one frame time each)
// and as the thread sleeps, whose sleeps are short real ones so that an idle thread does
// not spin.
class CaptureClock final : public Clock {
 public:
  WallTime wall_now() override { return WallTime(std::chrono::seconds(1'700'000'000)) + elapsed(); }
  MonoTime mono_now() override { return MonoTime(std::chrono::hours(1)) + elapsed(); }
  void sleep_for(std::chrono::nanoseconds d) override {
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(d, 5ms));
    advance(d);
  }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::chrono::nanoseconds elapsed() const { return std::chrono::nanoseconds(ns_.load()); }
  std::atomic<int64_t> ns_{0};
};

// The desktop: a square that moves a little with every picture, handed out one picture per
// word of the test. Each picture is stamped one frame time (at the session's frame rate)
// after the one before, so the encoder sees the rate it was built for.
struct HeldDesktop {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t allowed = 0;
  uint64_t handed = 0;
  uint64_t stamp_us = 0;
  bool waiting = false;  // the media thread waits for a picture
  // The capture stamp of each picture, by its number (from 1).
  std::map<uint64_t, uint64_t> stamps;
  CaptureClock* clock = nullptr;
  SharedMediaCtl media;

  void allow(uint64_t n) {
    std::lock_guard lock(mu);
    allowed += n;
    cv.notify_all();
  }
  bool idle() {
    std::lock_guard lock(mu);
    return waiting && allowed == handed;
  }
  uint64_t stamp_of(uint64_t n) {
    std::lock_guard lock(mu);
    return stamps.count(n) ? stamps[n] : 0;
  }
  uint64_t handed_out() {
    std::lock_guard lock(mu);
    return handed;
  }
};

class HeldCapture final : public MediaCapture {
 public:
  explicit HeldCapture(std::shared_ptr<HeldDesktop> d) : d_(std::move(d)) {}
  Status start() override { return ok(); }
  capture::CapturedFrame wait_latest(std::chrono::nanoseconds timeout) override {
    std::unique_lock lock(d_->mu);
    d_->waiting = true;
    const bool given = d_->cv.wait_for(lock, timeout, [&] { return d_->allowed > d_->handed; });
    d_->waiting = false;
    if (!given) return {};
    const uint64_t n = ++d_->handed;
    const uint32_t fps = std::max<uint32_t>(d_->media->fps.load(), 1);
    d_->stamp_us += 1'000'000 / fps;
    d_->stamps[n] = d_->stamp_us;
    d_->clock->advance(std::chrono::microseconds(1'000'000 / fps));
    capture::CapturedFrame f;
    f.kind = capture::FrameKind::Cpu;
    f.width = kWidth;
    f.height = kHeight;
    f.captured_at_us = d_->stamp_us;
    f.pixels.assign(size_t{kWidth} * kHeight * 4, 0x50);
    const uint32_t x0 = static_cast<uint32_t>(n * 3 % (kWidth - 16));
    for (uint32_t y = 16; y < 32; ++y)
      for (uint32_t x = x0; x < x0 + 16; ++x) std::memset(&f.pixels[(size_t{y} * kWidth + x) * 4], 0xF0, 3);
    return f;
  }
  std::optional<std::string> failure_reason() override { return std::nullopt; }
  void stop() override {}
  void set_fps_ceiling(uint32_t) override {}
  void set_hardware_path(bool) override {}

 private:
  std::shared_ptr<HeldDesktop> d_;
};

// The media thread's encoder: the real one, whose next encode the test can hold before it
// begins, as a slow encode of a loaded machine takes its time.
struct EncodeGate {
  std::mutex mu;
  std::condition_variable cv;
  bool hold_next = false;
  bool holding = false;

  void hold_next_encode() {
    std::lock_guard lock(mu);
    hold_next = true;
  }
  bool wait_held() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return holding; });
  }
  void release() {
    std::lock_guard lock(mu);
    hold_next = false;
    holding = false;
    cv.notify_all();
  }
};

class HeldEncoder final : public MediaEncoder {
 public:
  explicit HeldEncoder(std::shared_ptr<EncodeGate> gate) : gate_(std::move(gate)), real_(new_local_media_encoder()) {}
  Result<proto::EncodedVideoPacket> encode(const capture::CapturedFrame& frame, bool force) override {
    {
      std::unique_lock lock(gate_->mu);
      if (std::exchange(gate_->hold_next, false)) {
        gate_->holding = true;
        gate_->cv.notify_all();
        gate_->cv.wait(lock, [&] { return !gate_->holding; });
      }
    }
    return real_->encode(frame, force);
  }
  uint32_t target_bitrate() const override { return real_->target_bitrate(); }
  void set_target_bitrate(uint32_t bps) override { real_->set_target_bitrate(bps); }
  void set_rate(uint32_t fps, uint32_t gop) override { real_->set_rate(fps, gop); }
  void mark_keyframe_pending() override { real_->mark_keyframe_pending(); }
  void begin_capture_run() override { real_->begin_capture_run(); }
  void apply_codec(host_windows::encoder::VideoCodec codec) override { real_->apply_codec(codec); }
  std::pair<uint64_t, host_windows::encoder::EncoderBackendKind> pixel_rate_limit() const override {
    return real_->pixel_rate_limit();
  }

 private:
  std::shared_ptr<EncodeGate> gate_;
  std::unique_ptr<MediaEncoder> real_;
};

class RouteSwitch : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    media_ = new_media_ctl();
    context_.media = media_;
    context_.rate = &rate_;
    context_.framing = &framing_;
    desk_->clock = &media_clock_;
    desk_->media = media_;
    MediaLoopOptions options;
    options.clock = &media_clock_;
    options.make_capture = [desk = desk_](MediaCtl&, const capture::ReattachHook&) {
      return std::make_unique<HeldCapture>(desk);
    };
    options.make_encoder = [gate = gate_] { return std::make_unique<HeldEncoder>(gate); };
    options.capture_clock_us = [] { return uint64_t{0}; };
    options.trace = false;
    media_thread_ = std::thread([args = MediaThreadArgs{std::move(*video_tx_), media_, std::nullopt, {}},
                                 options = std::move(options)]() mutable { media_loop(std::move(args), std::move(options)); });
    video_tx_.reset();
  }
  void TearDown() override {
    d_.roster_in_memory = nullptr;
    video_rx_.reset();  // the media thread ends at its next send or turn
    gate_->release();
    desk_->allow(1000);
    if (media_thread_.joinable()) media_thread_.join();
    LoopTest::TearDown();
  }

  // A driver entry as the loop runs it: the list carried out with the session-start hook;
  // the list itself, for what it sent.
  session::SessionActions through_loop(FrameSource source, const Bytes& frame) {
    session::SessionActions acts = in(source, frame);
    carry_out_actions(loop_, acts, true);
    return acts;
  }
  static std::optional<Bytes> handshake_reply(const session::SessionActions& acts) {
    for (const auto& a : acts) {
      if (!a.is<session::action::SendFrame>()) continue;
      const Bytes& f = a.as<session::action::SendFrame>().frame;
      if (!f.empty() && f[0] == proto::ControlOpcode::kHandshake) return f;
    }
    return std::nullopt;
  }

  // The paired viewer's new session on `route` (a relay offer, or a LAN authentication and
  // session request), its handshake carried through the loop. Whatever session is live is
  // replaced once the handshake has proved the viewer's key (a request on the live
  // session's own connection ends it at once).
  void open_session(Viewer& v, FrameSource route, const std::string& relay_sid = "") {
    std::string sid = relay_sid;
    if (route.is_relay()) {
      through_loop(route, ctl(5, arr({str(sid), str("viewer-1")})));
    } else {
      through_loop(route, ctl(1, arr({str("viewer-1")})));
      for (const auto& a : through_loop(route, ctl(4, arr({str("hello"), b(false)})))) {
        if (!a.is<session::action::SendFrame>()) continue;
        const Bytes& f = a.as<session::action::SendFrame>().frame;
        if (!f.empty() && f[0] == 5) sid = text_at(payload_of(f), 0);
      }
      ASSERT_FALSE(sid.empty());
    }
    auto r1 = handshake_reply(through_loop(route, proto::encode_handshake_message(sid, v.write())));
    ASSERT_TRUE(r1);
    const Value answer = payload_of(*r1);
    const auto* m = answer.as_array() && answer.as_array()->size() == 2 ? (*answer.as_array())[1].as_bin() : nullptr;
    ASSERT_TRUE(m && v.read(m->bytes));
    through_loop(route, proto::encode_handshake_message(sid, v.write()));
    v.finish();
    ASSERT_TRUE(d_.live && d_.live->session_id == sid && d_.live->established() && d_.live->route == route);
  }

  // Pictures captured and encoded: `n` more handed out; returns once the media thread has
  // handed each to the loop or holds it for a slot of the video channel.
  void capture(uint64_t n) {
    const uint64_t want = media_->produced_packets.load() + n;
    desk_->allow(n);
    ASSERT_TRUE(kv::test::eventually([&] { return media_->produced_packets.load() >= want; }, 30s))
        << "produced " << media_->produced_packets.load() << " of " << want;
  }
  // The loop takes every video packet waiting in the channel and routes it.
  void route_waiting_video() {
    for (;;) {
      auto r = video_rx_->try_recv();
      if (!r.has_item()) return;
      route_encoded_video(routing_, context_, r.take());
    }
  }
  // The loop routes video until the media thread waits for its next picture with nothing
  // left in hand.
  void route_all_video() {
    ASSERT_TRUE(kv::test::eventually(
        [&] {
          route_waiting_video();
          if (!desk_->idle()) return false;
          route_waiting_video();
          return true;
        },
        30s));
  }

  // Frames the viewer of `route` was sent since the last call.
  std::vector<Bytes> sent_on(FrameSource route) { return route.is_relay() ? relay_.frames() : lan_frames(route.conn); }

  // A viewer's first video of its session, as it reads the sealed frames it was sent, in
  // order, with its session's keys.
  struct Opening {
    bool opened_all = true;         // every sealed frame opened under the session's keys
    std::vector<uint8_t> flags;     // of the video frames, in order
    std::vector<int> config_nals;   // of the first video frame
    std::vector<int> picture_nals;  // of the first picture (a timestamped frame), after its timestamp
    uint64_t picture_pts = 0;       // and its timestamp
    uint64_t first_captured_pts = 0;  // the first picture captured after the session began

    // The codec configuration (SPS and PPS) first, then an IDR picture (timestamped), the
    // first picture captured since the session began.
    bool keyframe_first() const {
      auto has = [](const std::vector<int>& nals, int type) { return std::count(nals.begin(), nals.end(), type) > 0; };
      return opened_all && flags.size() >= 2 && flags[0] == 0x0D && flags[1] == 0x2E && has(config_nals, 7) &&
             has(config_nals, 8) && has(picture_nals, 5) && picture_pts == first_captured_pts;
    }
    std::string text() const {
      char line[128];
      std::snprintf(line, sizeof line, "first video flags %02x then %02x (%zu video frames), picture pts %llu (want %llu)",
                    flags.empty() ? 0 : flags[0], flags.size() < 2 ? 0 : flags[1], flags.size(),
                    static_cast<unsigned long long>(picture_pts), static_cast<unsigned long long>(first_captured_pts));
      return line;
    }
  };
  static Opening read_opening(Viewer& v, const std::vector<Bytes>& frames) {
    Opening o;
    for (const Bytes& f : frames) {
      if (f.size() < 8 || !proto::FrameFlags::encrypted_v2(f[1])) continue;
      auto plain = v.open(f);
      if (!plain) {
        o.opened_all = false;
        continue;
      }
      if (f[0] != '!') continue;
      if (o.flags.empty()) o.config_nals = kv::test::nal_types(*plain);
      const bool first_picture = (f[1] & 0x20) != 0 && o.picture_nals.empty() && o.picture_pts == 0;
      if (first_picture && plain->size() > 8) {
        for (size_t i = 0; i < 8; ++i) o.picture_pts = o.picture_pts << 8 | (*plain)[i];
        o.picture_nals = kv::test::nal_types(std::span<const uint8_t>(*plain).subspan(8));
      }
      o.flags.push_back(f[1]);
    }
    return o;
  }

  // The viewer paired, and the roster as the loop hands it to the driver with each frame
  // whose verdict needs it (looked at off the loop's thread).
  void pair_viewer(const Viewer& v) {
    pair("viewer-1", v.key_b64());
    roster_ = storage::reload_active_roster_if_changed(std::nullopt);
    ASSERT_TRUE(roster_);
    d_.roster_in_memory = &*roster_;
  }

  // The viewer's first session, on `route`, streaming.
  void start_watching(Viewer& v, FrameSource route, const std::string& relay_sid = "") {
    framing_.wants_timestamps = true;
    ASSERT_NO_FATAL_FAILURE(open_session(v, route, relay_sid));
    const uint64_t first_after = desk_->handed_out() + 1;
    ASSERT_NO_FATAL_FAILURE(capture(3));
    ASSERT_NO_FATAL_FAILURE(route_all_video());
    Opening o = read_opening(v, sent_on(route));
    o.first_captured_pts = desk_->stamp_of(first_after);
    ASSERT_TRUE(o.keyframe_first()) << o.text();
  }

  // The viewer, watching on `from`, moves to a new session on `to` while the media thread
  // encodes a picture of the old session (a loaded machine takes its time over it): the
  // session start empties the video channel and asks for a keyframe, and that picture comes
  // after. What the new session's viewer got.
  Opening move(Viewer& v, FrameSource from, FrameSource to, const std::string& relay_sid = "") {
    Opening o;
    [&] {
      (void)sent_on(from);
      gate_->hold_next_encode();
      desk_->allow(1);
      ASSERT_TRUE(gate_->wait_held());
      ASSERT_NO_FATAL_FAILURE(open_session(v, to, relay_sid));
      gate_->release();
      const uint64_t first_after = desk_->handed_out() + 1;
      ASSERT_NO_FATAL_FAILURE(capture(2));
      ASSERT_NO_FATAL_FAILURE(route_all_video());
      o = read_opening(v, sent_on(to));
      o.first_captured_pts = desk_->stamp_of(first_after);
    }();
    return o;
  }

  SharedMediaCtl media_;
  SessionRateState rate_;
  proto::MediaFramingState framing_;
  runtime::MediaRouting routing_{clock_, false};
  CaptureClock media_clock_;
  std::shared_ptr<HeldDesktop> desk_ = std::make_shared<HeldDesktop>();
  std::shared_ptr<EncodeGate> gate_ = std::make_shared<EncodeGate>();
  std::thread media_thread_;
  std::optional<storage::ActiveRoster> roster_;
};

// 50 times relay to LAN and back, each move catching the media thread in the middle of a
// picture of the old session. Each new session's first video is still a keyframe with its
// parameter sets, and it is the first picture captured after the session began: only the
// old session's picture was held back.
TEST_F(RouteSwitch, ASessionThatReplacesAnotherStartsWithAKeyframe) {
  Viewer first;
  ASSERT_NO_FATAL_FAILURE(pair_viewer(first));
  const FrameSource relay = FrameSource::relay();
  ASSERT_NO_FATAL_FAILURE(start_watching(first, relay, "rs-0"));
  constexpr int kMoves = 100;  // 50 there and back
  std::string bad;
  FrameSource from = relay;
  for (int i = 1; i <= kMoves; ++i) {
    const FrameSource to = i % 2 == 1 ? FrameSource::lan(static_cast<uint64_t>(10 + i)) : relay;
    Viewer v(first.key);
    const Opening o = move(v, from, to, "rs-" + std::to_string(i));
    if (HasFatalFailure()) return;
    if (!o.keyframe_first()) bad += "move " + std::to_string(i) + (to.is_relay() ? " to the relay: " : " to the LAN: ") + o.text() + "\n";
    from = to;
  }
  EXPECT_TRUE(bad.empty()) << bad;
}

// The other ways one session replaces another: a new LAN connection, a new relay offer,
// and a request on the live session's own connection (which ends it at once; the new
// session begins after its handshake). Each opens with a keyframe, caught the same way.
TEST_F(RouteSwitch, EveryKindOfReplacementStartsWithAKeyframe) {
  const struct {
    const char* what;
    FrameSource from;
    FrameSource to;
  } cases[] = {
      {"a new LAN connection replaces a LAN session", FrameSource::lan(20), FrameSource::lan(21)},
      {"a new relay offer replaces a relayed session", FrameSource::relay(), FrameSource::relay()},
      {"the viewer asks again on its LAN connection", FrameSource::lan(30), FrameSource::lan(30)},
  };
  Viewer first;
  ASSERT_NO_FATAL_FAILURE(pair_viewer(first));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Viewer watching(first.key);
    ASSERT_NO_FATAL_FAILURE(start_watching(watching, c.from, "rs-a" + std::to_string(n)));
    Viewer v(first.key);
    const Opening o = move(v, c.from, c.to, "rs-b" + std::to_string(n++));
    if (HasFatalFailure()) return;
    EXPECT_TRUE(o.keyframe_first()) << o.text();
  }
}

}  // namespace
}  // namespace kv::runtime::test
