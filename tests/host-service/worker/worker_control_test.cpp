// The capture worker's control reader over a real socket pair (the helper's end writes
// records as the control pipe task encodes them), and the worker's own decisions: which
// control values it applies, and which frames its credits let through.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host-service/frame_pipe/records.hpp"
#include "host-windows/capture/mailbox.hpp"
#include "host-service/worker/control_reader.hpp"
#include "host-service/worker/worker_settings.hpp"
#include "platform/base/log.hpp"
#include "platform/win/namedpipe.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace worker_control_test {

using service::ControlRecord;

struct Pick {
  std::string text;
  uint64_t tag = 0;
  // What the control block held when the pick was applied (the capture thread may act on
  // it at once): the record's own requests and values are already there.
  uint32_t fps_then = 0;
  bool reset_then = false;
  bool keyframe_then = false;
};

class WorkerControl : public ::testing::Test {
 protected:
  void SetUp() override {
    log::uninstall_for_tests();
    sink_ = std::make_shared<log::MemorySink>();
    log::install(sink_);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    helper_fd_ = fds[0];
    reader_ = std::thread([this, fd = fds[1]] {
      win::PipeHandle pipe(fd, false);
      service::run_control_reader(
          state_, [&pipe](std::span<uint8_t> out) { return service::read_exact(pipe, out); },
          [this](std::string_view pick, uint64_t tag) {
            picks_.push_back(Pick{std::string(pick), tag, state_.target_fps.load(), state_.reset_config.load(),
                                  state_.force_keyframe.load()});
          });
    });
  }
  void TearDown() override {
    close_helper_end();
    if (reader_.joinable()) reader_.join();
    log::uninstall_for_tests();
  }
  // False when the reader's end is already closed.
  bool send(const std::vector<uint8_t>& bytes) {
    return ::send(helper_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  bool send(const ControlRecord& r) {
    const auto b = service::encode_control_record(r);
    return send(std::vector<uint8_t>(b.begin(), b.end()));
  }
  void close_helper_end() {
    if (helper_fd_ >= 0) ::close(helper_fd_);
    helper_fd_ = -1;
  }
  // Ends the reader by closing the helper's end and waits for it.
  void finish() {
    close_helper_end();
    reader_.join();
  }
  size_t logged(const std::string& text) {
    size_t n = 0;
    for (const auto& l : sink_->lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  service::WorkerControlState state_;
  std::vector<Pick> picks_;
  std::shared_ptr<log::MemorySink> sink_;
  int helper_fd_ = -1;
  std::thread reader_;
};

// Two keyframe requests before the next frame give one forced keyframe; the pick goes to
// the display code at once with the record's generation as its tag; the cursor decision
// is stored as value + 1; a zero codec byte, zero numbers and absent items change nothing.
TEST_F(WorkerControl, Reader) {
  ControlRecord key;
  key.force_keyframe = true;
  key.pick_generation = 3;
  ASSERT_TRUE(send(key));
  ASSERT_TRUE(send(key));

  ControlRecord pick;
  pick.display_pick = "\\\\.\\DISPLAY2";
  pick.pick_generation = 7;
  pick.target_fps = 60;
  ASSERT_TRUE(send(pick));

  ControlRecord values;
  values.reset_config = true;
  values.target_bitrate = 4'000'000;
  values.gop_frames = 90;
  values.capture = false;
  values.hide_cursor = true;
  values.codec = 1;
  ASSERT_TRUE(send(values));

  ControlRecord nothing;  // flags 0, numbers 0: logged, changes nothing
  nothing.pick_generation = 7;
  ASSERT_TRUE(send(nothing));
  ControlRecord show;
  show.hide_cursor = false;
  show.capture = true;
  ASSERT_TRUE(send(show));
  finish();

  // The capture loop takes each one-shot flag with a swap: one keyframe for two requests.
  EXPECT_TRUE(state_.force_keyframe.exchange(false));
  EXPECT_FALSE(state_.force_keyframe.exchange(false));
  EXPECT_TRUE(state_.reset_config.exchange(false));
  ASSERT_EQ(picks_.size(), 1u);
  EXPECT_EQ(picks_[0].text, "\\\\.\\DISPLAY2");
  EXPECT_EQ(picks_[0].tag, 7u);
  EXPECT_EQ(picks_[0].fps_then, 60u);  // applied after that record's values were published
  EXPECT_EQ(state_.target_fps.load(), 60u);
  EXPECT_EQ(state_.target_bitrate.load(), 4'000'000u);
  EXPECT_EQ(state_.gop_frames.load(), 90u);
  EXPECT_TRUE(state_.capture.load());
  EXPECT_EQ(state_.hide_cursor.load(), service::kCursorShow);
  EXPECT_EQ(state_.codec.load(), 1);
  EXPECT_EQ(logged("encoder control received"), 6u);
  EXPECT_EQ(logged("display pick applied - the capture loop will re-resolve in-loop"), 1u);
  EXPECT_TRUE(state_.control_gone.load());  // the helper's end closed
  EXPECT_EQ(logged("control channel closed - the SYSTEM side is gone"), 1u);
}

// The helper opens a session with a reset, a keyframe and a pick in one record. The pick
// makes the capture duplicate its output again, and the new duplication's first picture,
// the one on screen, is the only one a still screen brings: it goes out only when a
// keyframe request is waiting for it. So the record's requests are in the control block
// before its pick reaches the display code, however long this thread is held up between.
TEST_F(WorkerControl, ARecordsRequestsAreWaitingWhenItsPickIsApplied) {
  ControlRecord opening;
  opening.reset_config = true;
  opening.force_keyframe = true;
  opening.gop_frames = 90;
  opening.display_pick = "@auto";
  ASSERT_TRUE(send(opening));
  finish();
  ASSERT_EQ(picks_.size(), 1u);
  EXPECT_TRUE(picks_[0].reset_then);
  EXPECT_TRUE(picks_[0].keyframe_then);
  EXPECT_TRUE(state_.reset_config.load());
  EXPECT_TRUE(state_.force_keyframe.load());
  EXPECT_EQ(state_.gop_frames.load(), 90u);
}

// The ends of the reader: each raises control_gone, which ends the worker.
TEST_F(WorkerControl, EndsOnFailureAndMalformedRecords) {
  ControlRecord hide;
  hide.hide_cursor = true;
  ASSERT_TRUE(send(hide));
  auto bytes = service::encode_control_record(ControlRecord{});
  bytes[4] = 0x00;
  bytes[5] = 0x01;  // flags 0x100: reserved
  ASSERT_TRUE(send(std::vector<uint8_t>(bytes.begin(), bytes.end())));
  ControlRecord late;  // never read: the reader stopped at the malformed record
  late.target_fps = 15;
  (void)send(late);
  reader_.join();
  EXPECT_EQ(state_.hide_cursor.load(), service::kCursorHide);
  EXPECT_EQ(state_.target_fps.load(), 0u);
  EXPECT_TRUE(state_.control_gone.load());
  EXPECT_EQ(logged("malformed encoder control - stopping control reads"), 1u);
  EXPECT_EQ(logged("control message carries reserved flag bits: 0x00000100"), 1u);
}

// The end of the control, either way, wakes the capture loop's wait for a frame at once
// (the producer still runs): the worker does not wait for a frame before it leaves.
TEST_F(WorkerControl, EndWakesTheFrameWait) {
  auto [producer, consumer] = capture::new_frame_mailbox();
  state_.set_frame_waker(capture::mailbox_waker(consumer));
  std::chrono::steady_clock::duration waited{};
  capture::FrameKind kind = capture::FrameKind::Cpu;
  std::thread loop([&, &consumer = consumer] {
    const auto began = std::chrono::steady_clock::now();
    kind = capture::take_latest_frame(consumer, std::chrono::minutes(2)).kind;
    waited = std::chrono::steady_clock::now() - began;
  });
  auto bytes = service::encode_control_record(ControlRecord{});
  bytes[0] ^= 0xFF;  // a wrong magic
  ASSERT_TRUE(send(std::vector<uint8_t>(bytes.begin(), bytes.end())));
  reader_.join();
  loop.join();
  EXPECT_TRUE(state_.control_gone.load());
  EXPECT_EQ(kind, capture::FrameKind::None);
  EXPECT_LT(waited, std::chrono::minutes(1));  // woken, not timed out
  EXPECT_TRUE(producer);
}

TEST_F(WorkerControl, PipeEndingInsideARecord) {
  const auto bytes = service::encode_control_record(ControlRecord{});
  ASSERT_TRUE(send(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 40)));
  finish();
  EXPECT_TRUE(state_.control_gone.load());
  EXPECT_EQ(logged("the control pipe ended after 40 of 93 bytes"), 1u);
}

// The values the loop applies, each only on a real change, and the rate the encoder gets.
TEST(WorkerSettings, ControlValues) {
  struct Step {
    const char* what;
    service::ControlValues values;
    std::optional<uint32_t> ceiling;
    std::optional<std::pair<uint32_t, uint32_t>> encoder_rate;
    std::optional<uint8_t> codec;
    uint32_t fps_after;
  };
  using P = std::pair<uint32_t, uint32_t>;
  const std::vector<Step> steps = {
      {"nothing received yet: the defaults stand", {}, {}, {}, {}, 30},
      {"60 without a GOP raises the ceiling only", {60, 0, 0, 0, 0}, 60u, {}, {}, 60},
      {"a GOP brings the rate into the encoder", {60, 0, 90, 0, 0}, {}, P{60, 90}, {}, 60},
      {"the same values again change nothing", {60, 0, 90, 0, 0}, {}, {}, {}, 60},
      {"200 asks the capturer for 200; capture, pacing and the encoder run at 120", {200, 0, 90, 0, 0}, 200u,
       P{120, 90}, {}, 120},
      {"codec byte 3 is ignored", {200, 0, 90, 0, 3}, {}, {}, {}, 120},
      {"codec byte 1 is applied", {200, 0, 90, 0, 1}, {}, {}, uint8_t{1}, 120},
      {"back to 30", {30, 0, 90, 0, 1}, 30u, P{30, 90}, {}, 30},
  };
  service::AppliedControls applied;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const auto c = service::apply_control_values(applied, s.values);
    EXPECT_EQ(c.capture_ceiling, s.ceiling);
    EXPECT_EQ(c.encoder_rate, s.encoder_rate);
    EXPECT_EQ(c.codec, s.codec);
    EXPECT_EQ(applied.fps(), s.fps_after);
  }
  // Bitrate and the cursor decision, each once per change.
  auto c = service::apply_control_values(applied, {0, 5'000'000, 0, 2, 0});
  EXPECT_EQ(c.bitrate, 5'000'000u);
  EXPECT_EQ(c.hide_cursor, true);
  c = service::apply_control_values(applied, {0, 5'000'000, 0, 2, 0});
  EXPECT_FALSE(c.bitrate || c.hide_cursor);
  EXPECT_EQ(service::apply_control_values(applied, {0, 0, 0, 1, 0}).hide_cursor, false);
}

// Credits cap at max(fps / 4, 8); a forced frame goes out with less than one credit and
// never drives the bucket below 0; others need a whole credit.
TEST(WorkerSettings, FrameCredits) {
  struct Cap {
    uint32_t fps;
    double cap;
  };
  for (const Cap c : {Cap{30, 8.0}, Cap{60, 15.0}, Cap{120, 30.0}}) {
    service::FrameCredits b;
    EXPECT_TRUE(service::admit_frame(b, 60'000, c.fps, false));
    EXPECT_DOUBLE_EQ(b.credits, c.cap - 1.0) << c.fps;
  }
  service::FrameCredits b;
  b.credits = 0.2;
  EXPECT_TRUE(service::admit_frame(b, 0, 30, true));  // the first frame, forced
  EXPECT_DOUBLE_EQ(b.credits, 0.0);
  EXPECT_FALSE(service::admit_frame(b, 20, 30, false));  // 0.6 credits
  EXPECT_TRUE(service::admit_frame(b, 40, 30, false));   // 1.2 credits
  EXPECT_NEAR(b.credits, 0.2, 1e-9);
  EXPECT_FALSE(service::admit_frame(b, 30, 30, false));  // time never runs backwards into credit
  EXPECT_NEAR(b.credits, 0.2, 1e-9);
}

}  // namespace worker_control_test
}  // namespace kv
