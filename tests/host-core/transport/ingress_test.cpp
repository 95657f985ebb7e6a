#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host-core/transport/events.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"

namespace kv::transport {
namespace {

using namespace std::chrono_literals;

class Ingress : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<log::MemorySink>();
    log::uninstall_for_tests();
    log::install(sink_);
    set_process_clock(&clock_);
    reset_inbound_overflow_for_tests();
  }
  void TearDown() override {
    set_process_clock(nullptr);
    log::uninstall_for_tests();
    reset_inbound_overflow_for_tests();
  }

  std::vector<std::string> summaries() {
    std::vector<std::string> out;
    for (const auto& l : sink_->lines()) {
      if (l.find("control plane full") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  static RelayFrame frame(std::size_t n, std::uint8_t fill = 0) { return RelayFrame{Bytes(n, fill), {}}; }

  ManualClock clock_;
  std::shared_ptr<log::MemorySink> sink_;
};

TEST_F(Ingress, OverflowSummaryCountsOneThenTwo) {
  auto in = make_ingress(1);
  ASSERT_EQ(in.tx.offer(frame(10)), OfferResult::accepted);

  // The first drop since start is reported at once.
  EXPECT_EQ(in.tx.offer(frame(10)), OfferResult::dropped);
  auto s = summaries();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_NE(s[0].find(" WARN kelvara_host_core::transport: control plane full \xE2\x80\x94 dropping inbound data "
                      "frames (1s summary) dropped=1"),
            std::string::npos)
      << s[0];

  clock_.advance(500ms);
  EXPECT_EQ(in.tx.offer(frame(10)), OfferResult::dropped);
  EXPECT_EQ(summaries().size(), 1u);  // only counted
  clock_.advance(700ms);
  EXPECT_EQ(in.tx.offer(frame(10)), OfferResult::dropped);
  s = summaries();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NE(s[1].find("dropped=2"), std::string::npos) << s[1];
}

TEST_F(Ingress, LanAndRelayDropsShareOneSummary) {
  auto a = make_ingress(1);
  auto b = make_ingress(1);
  ASSERT_EQ(a.tx.offer(frame(1)), OfferResult::accepted);
  ASSERT_EQ(b.tx.offer(LanFrame{7, Bytes(3), {}}), OfferResult::accepted);
  EXPECT_EQ(a.tx.offer(frame(1)), OfferResult::dropped);  // summary dropped=1
  clock_.advance(100ms);
  EXPECT_EQ(b.tx.offer(LanFrame{7, Bytes(3), {}}), OfferResult::dropped);
  EXPECT_EQ(b.tx.offer(LanFrame{8, Bytes(3), {}}), OfferResult::dropped);
  clock_.advance(1s);
  EXPECT_EQ(a.tx.offer(frame(1)), OfferResult::dropped);
  auto s = summaries();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NE(s[1].find("dropped=3"), std::string::npos) << s[1];
}

TEST_F(Ingress, WallClockSetBackHoldsTheSummary) {
  auto in = make_ingress(1);
  ASSERT_EQ(in.tx.offer(frame(1)), OfferResult::accepted);
  EXPECT_EQ(in.tx.offer(frame(1)), OfferResult::dropped);
  clock_.set_wall(clock_.wall_now() - 10s);
  EXPECT_EQ(in.tx.offer(frame(1)), OfferResult::dropped);
  clock_.set_wall(clock_.wall_now() + 10s + 999ms);
  EXPECT_EQ(in.tx.offer(frame(1)), OfferResult::dropped);
  EXPECT_EQ(summaries().size(), 1u);
  clock_.advance(1ms);
  EXPECT_EQ(in.tx.offer(frame(1)), OfferResult::dropped);
  auto s = summaries();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NE(s[1].find("dropped=3"), std::string::npos) << s[1];
}

// With 1024 events queued, a state event waits for room and then comes after all of them.
TEST_F(Ingress, WaitingRelayClosedKeepsItsOrder) {
  auto in = make_ingress();
  for (std::size_t i = 0; i < kIngressCapacity; ++i) {
    ASSERT_EQ(in.tx.offer(frame(9, static_cast<std::uint8_t>(i))), OfferResult::accepted);
  }
  EXPECT_EQ(in.tx.offer(frame(9)), OfferResult::dropped);

  boost::asio::io_context ctx;
  std::optional<bool> sent;
  IngressSender tx = in.tx;
  boost::asio::co_spawn(
      ctx, [](IngressSender tx, std::optional<bool>* out) -> boost::asio::awaitable<void> {
        *out = co_await tx.send_waiting(RelayClosed{});
      }(tx, &sent),
      boost::asio::detached);
  ctx.poll();
  EXPECT_FALSE(sent.has_value());  // waiting for room
  // A frame offered while the state event waits is refused: nothing jumps the queue.
  EXPECT_EQ(in.tx.offer(frame(9)), OfferResult::dropped);

  auto first = in.rx.try_recv();
  ASSERT_TRUE(first.has_item());
  ASSERT_TRUE(std::holds_alternative<RelayFrame>(*first));
  EXPECT_EQ(std::get<RelayFrame>(*first).bytes[0], 0);
  ctx.poll();
  ASSERT_EQ(sent, std::optional<bool>(true));

  for (std::size_t i = 1; i < kIngressCapacity; ++i) {
    auto r = in.rx.try_recv();
    ASSERT_TRUE(r.has_item());
    ASSERT_TRUE(std::holds_alternative<RelayFrame>(*r)) << i;
    EXPECT_EQ(std::get<RelayFrame>(*r).bytes[0], static_cast<std::uint8_t>(i));
  }
  auto last = in.rx.try_recv();
  ASSERT_TRUE(last.has_item());
  EXPECT_TRUE(std::holds_alternative<RelayClosed>(*last));
  EXPECT_TRUE(in.rx.try_recv().is_empty());
}

// 1024 × 256 KiB would hold 256 MiB: the byte budget refuses frames past 32 MiB and
// counts them as drops; bytes come back as the run loop takes and handles events.
TEST_F(Ingress, ByteBudgetDropsAndRecovers) {
  auto in = make_ingress();
  constexpr std::size_t kFrame = 262'144;
  const std::size_t fit = kIngressByteBudget / kFrame;  // 128
  for (std::size_t i = 0; i < fit; ++i) ASSERT_EQ(in.tx.offer(frame(kFrame)), OfferResult::accepted) << i;
  EXPECT_EQ(in.tx.queued_bytes(), kIngressByteBudget);
  EXPECT_EQ(in.tx.offer(frame(kFrame)), OfferResult::dropped);
  EXPECT_EQ(in.tx.offer(LanFrame{3, Bytes(1), {}}), OfferResult::dropped);
  EXPECT_EQ(in.tx.queued_bytes(), kIngressByteBudget);
  auto s = summaries();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_NE(s[0].find("dropped=1"), std::string::npos);

  {
    auto r = in.rx.try_recv();
    ASSERT_TRUE(r.has_item());
    EXPECT_EQ(in.tx.queued_bytes(), kIngressByteBudget);  // still held while the event lives
  }
  EXPECT_EQ(in.tx.queued_bytes(), kIngressByteBudget - kFrame);
  EXPECT_EQ(in.tx.offer(frame(kFrame)), OfferResult::accepted);

  // Dropping the receiver closes the ingress and gives every byte back.
  { auto gone = std::move(in.rx); }
  EXPECT_EQ(in.tx.queued_bytes(), 0u);
  EXPECT_EQ(in.tx.offer(frame(1)), OfferResult::closed);
}

// What a direct connection's reader waits in: the frame it hands over with
// send_frame_waiting, run on `ctx`; `out` is set once the send ends.
void spawn_frame_send(boost::asio::io_context& ctx, IngressSender tx, TransportEvent ev, std::optional<bool>* out) {
  boost::asio::co_spawn(
      ctx, [](IngressSender tx, TransportEvent ev, std::optional<bool>* out) -> boost::asio::awaitable<void> {
        *out = co_await tx.send_frame_waiting(std::move(ev));
      }(std::move(tx), std::move(ev), out),
      boost::asio::detached);
}

// Runs what is ready on `ctx` (which stops whenever it runs out of work).
void run_ready(boost::asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

// The first byte of the next event, which must be a frame.
int next_first_byte(async::Receiver<TransportEvent>& rx) {
  auto r = rx.try_recv();
  if (!r.has_item()) return -1;
  if (auto* f = std::get_if<LanFrame>(&*r)) return f->bytes.empty() ? -2 : f->bytes[0];
  if (auto* f = std::get_if<RelayFrame>(&*r)) return f->bytes.empty() ? -2 : f->bytes[0];
  return -3;
}

// A direct connection's frame is never dropped: with every event taken it waits (nothing is
// counted as a drop), and once the run loop takes one it is queued behind the frames queued
// before it, in order, ahead of a state event that came to wait after it.
TEST_F(Ingress, DirectFrameWaitsForAnEventAndKeepsItsOrder) {
  auto in = make_ingress(2);
  ASSERT_EQ(in.tx.offer(frame(1, 10)), OfferResult::accepted);
  ASSERT_EQ(in.tx.offer(frame(1, 11)), OfferResult::accepted);
  boost::asio::io_context ctx;
  std::optional<bool> first, second;
  spawn_frame_send(ctx, in.tx, LanFrame{7, Bytes(1, 12), {}}, &first);
  spawn_frame_send(ctx, in.tx, LanFrame{8, Bytes(1, 13), {}}, &second);
  std::optional<bool> closed;
  boost::asio::co_spawn(
      ctx, [](IngressSender tx, std::optional<bool>* out) -> boost::asio::awaitable<void> {
        *out = co_await tx.send_waiting(LanClosed{7});
      }(in.tx, &closed),
      boost::asio::detached);
  run_ready(ctx);
  EXPECT_FALSE(first.has_value());
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(in.tx.offer(frame(1, 99)), OfferResult::dropped) << "the relay's frame jumps no queue";
  EXPECT_EQ(next_first_byte(in.rx), 10);
  run_ready(ctx);
  EXPECT_EQ(first, std::optional<bool>(true));
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(next_first_byte(in.rx), 11);
  EXPECT_EQ(next_first_byte(in.rx), 12);
  run_ready(ctx);
  EXPECT_EQ(second, std::optional<bool>(true));
  EXPECT_EQ(next_first_byte(in.rx), 13);
  auto last = in.rx.try_recv();
  ASSERT_TRUE(last.has_item());
  EXPECT_TRUE(std::holds_alternative<LanClosed>(*last));
  EXPECT_TRUE(in.rx.try_recv().is_empty());
  // Only the relay's frame was a drop.
  auto s = summaries();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_NE(s[0].find("dropped=1"), std::string::npos) << s[0];
}

// Past the byte budget a direct connection's frame waits for bytes to come back, the
// longest-waiting first, with nothing counted as a drop; a frame larger than the whole
// budget goes in once the ingress holds no bytes; a closed ingress ends every wait, however
// few bytes came back with it.
TEST_F(Ingress, DirectFrameWaitsForTheByteBudget) {
  auto in = make_ingress(kIngressCapacity, 100);
  ASSERT_EQ(in.tx.offer(frame(60, 1)), OfferResult::accepted);
  boost::asio::io_context ctx;
  std::optional<bool> a, big, c;
  spawn_frame_send(ctx, in.tx, LanFrame{1, Bytes(50, 2), {}}, &a);
  spawn_frame_send(ctx, in.tx, LanFrame{2, Bytes(150, 3), {}}, &big);
  run_ready(ctx);
  EXPECT_FALSE(a.has_value());
  EXPECT_FALSE(big.has_value());
  EXPECT_EQ(in.tx.queued_bytes(), 60u);
  ASSERT_EQ(in.tx.offer(frame(40, 4)), OfferResult::accepted) << "the relay's frame still fits";

  EXPECT_EQ(next_first_byte(in.rx), 1);  // 60 bytes back: 40 + 50 fit
  run_ready(ctx);
  EXPECT_EQ(a, std::optional<bool>(true));
  EXPECT_FALSE(big.has_value());
  EXPECT_EQ(in.tx.queued_bytes(), 90u);
  EXPECT_EQ(next_first_byte(in.rx), 4);
  run_ready(ctx);
  EXPECT_FALSE(big.has_value()) << "150 bytes wait for an empty ingress";
  EXPECT_EQ(next_first_byte(in.rx), 2);
  run_ready(ctx);
  EXPECT_EQ(big, std::optional<bool>(true));
  EXPECT_EQ(in.tx.queued_bytes(), 150u);

  std::optional<bool> d;
  spawn_frame_send(ctx, in.tx, LanFrame{3, Bytes(10, 5), {}}, &c);
  spawn_frame_send(ctx, in.tx, LanFrame{4, Bytes(10, 6), {}}, &d);
  run_ready(ctx);
  EXPECT_FALSE(c.has_value());
  EXPECT_FALSE(d.has_value());
  // One frame's bytes come back as the ingress closes, and both waits end.
  { auto gone = std::move(in.rx); }
  run_ready(ctx);
  EXPECT_EQ(c, std::optional<bool>(false));
  EXPECT_EQ(d, std::optional<bool>(false));
  EXPECT_EQ(in.tx.queued_bytes(), 0u);
  EXPECT_TRUE(summaries().empty());
}

// Bytes that come back make room for every waiting frame they fit, not only the first.
TEST_F(Ingress, BytesComingBackLetInEveryWaitingFrameTheyFit) {
  auto in = make_ingress(kIngressCapacity, 100);
  ASSERT_EQ(in.tx.offer(frame(90, 1)), OfferResult::accepted);
  boost::asio::io_context ctx;
  std::optional<bool> a, b, c;
  spawn_frame_send(ctx, in.tx, LanFrame{1, Bytes(40, 2), {}}, &a);
  spawn_frame_send(ctx, in.tx, LanFrame{2, Bytes(40, 3), {}}, &b);
  spawn_frame_send(ctx, in.tx, LanFrame{3, Bytes(40, 4), {}}, &c);
  run_ready(ctx);
  EXPECT_FALSE(a.has_value());
  EXPECT_EQ(next_first_byte(in.rx), 1);
  run_ready(ctx);
  EXPECT_EQ(a, std::optional<bool>(true));
  EXPECT_EQ(b, std::optional<bool>(true));
  EXPECT_FALSE(c.has_value()) << "120 bytes would pass the budget";
  EXPECT_EQ(in.tx.queued_bytes(), 80u);
  EXPECT_EQ(next_first_byte(in.rx), 2);
  run_ready(ctx);
  EXPECT_EQ(c, std::optional<bool>(true));
  EXPECT_EQ(next_first_byte(in.rx), 3);
  EXPECT_EQ(next_first_byte(in.rx), 4);
  EXPECT_TRUE(summaries().empty());
}

TEST_F(Ingress, ClosedIngressRefusesEveryEvent) {
  auto in = make_ingress();
  IngressSender tx = in.tx;
  { auto gone = std::move(in.rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.offer(RelayFrame{Bytes(4), {}}), OfferResult::closed);
  boost::asio::io_context ctx;
  std::optional<bool> sent;
  boost::asio::co_spawn(
      ctx, [](IngressSender tx, std::optional<bool>* out) -> boost::asio::awaitable<void> {
        *out = co_await tx.send_waiting(RelayRegistered{});
      }(tx, &sent),
      boost::asio::detached);
  ctx.run();
  EXPECT_EQ(sent, std::optional<bool>(false));
  EXPECT_EQ(IngressSender{}.offer(RelayClosed{}), OfferResult::closed);
  EXPECT_TRUE(summaries().empty());
}

TEST_F(Ingress, SaturatingSubtract) {
  std::atomic<std::uint64_t> c{4};
  EXPECT_EQ(atomic_saturating_sub(c, 10), 4u);
  EXPECT_EQ(c.load(), 0u);
  c = 100;
  EXPECT_EQ(atomic_saturating_sub(c, 30), 100u);
  EXPECT_EQ(c.load(), 70u);
}

}  // namespace
}  // namespace kv::transport
