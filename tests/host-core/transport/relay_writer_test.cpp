// The relay handle's queue, its stale-video rule, the send-buffer sizing, the registration
// message and the token-rejection parser, without a connection.
#include <gtest/gtest.h>

#include <cmath>

#include "core/storage/roster.hpp"
#include "core/storage/settings.hpp"
#include "core/storage/state_store.hpp"
#include "host-core/transport/relay.hpp"
#include "host-core/transport/relay_registration.hpp"
#include "platform/base/log.hpp"
#include "proto/control.hpp"
#include "proto/msgpack.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::transport {
namespace {

using namespace std::chrono_literals;
using proto::msgpack::Value;
using D = RelayBatchState::Decision;

Bytes whole_frame(std::uint8_t op, std::uint8_t flags, std::size_t total) {
  Bytes b(total, 0);
  if (total > 0) b[0] = op;
  if (total > 1) b[1] = flags;
  return b;
}

struct Writer {
  bool stale = false;
  // The drop decisions of one batch whose frames all have the same current age.
  std::vector<bool> batch(std::uint32_t kind, std::chrono::nanoseconds age, const std::vector<Bytes>& frames) {
    RelayBatchState b;
    b.kind = kind;
    b.age_at_dequeue = age;
    std::vector<bool> out;
    for (const auto& f : frames) out.push_back(relay_frame_is_stale(f, b, age, stale));
    return out;
  }
};

TEST(RelayWriter, KindZeroStaleVideoDropsUntilKeyframe) {
  Writer w;
  EXPECT_EQ(w.batch(0, 300ms, {whole_frame('!', 0, 20)}), std::vector<bool>{true});
  EXPECT_TRUE(w.stale);
  EXPECT_EQ(w.batch(0, 1ms, {whole_frame('!', 0, 20)}), std::vector<bool>{true});  // however young
  EXPECT_EQ(w.batch(0, 1ms, {whole_frame('"', 0, 20)}), std::vector<bool>{false});  // audio is never dropped
  EXPECT_EQ(w.batch(0, 1ms, {whole_frame('!', 0x02, 20)}), std::vector<bool>{false});
  EXPECT_FALSE(w.stale);
  EXPECT_EQ(w.batch(0, 1ms, {whole_frame('!', 0, 20)}), std::vector<bool>{false});
  // 250 ms exactly is not stale; one nanosecond more is.
  EXPECT_EQ(w.batch(0, 250ms, {whole_frame('!', 0, 20)}), std::vector<bool>{false});
  EXPECT_EQ(w.batch(0, 250ms + 1ns, {whole_frame('!', 0, 20)}), std::vector<bool>{true});
}

TEST(RelayWriter, KindOneBatchFollowsItsFirstDecision) {
  Writer w;
  EXPECT_EQ(w.batch(1, 260ms, {whole_frame('!', 0, 20), whole_frame('"', 0, 20), whole_frame('!', 0, 20), whole_frame('!', 0x02, 20)}),
            (std::vector<bool>{true, false, true, true}));
  EXPECT_TRUE(w.stale);
  // A young batch while the mode is on: dropped too.
  EXPECT_EQ(w.batch(1, 1ms, {whole_frame('!', 0, 20)}), std::vector<bool>{true});
  // A batch beginning with a keyframe ends the mode and sends its video.
  EXPECT_EQ(w.batch(1, 1ms, {whole_frame('!', 0x02, 20), whole_frame('!', 0, 20)}), (std::vector<bool>{false, false}));
  EXPECT_FALSE(w.stale);
  // A young batch is sent whole even if the frames age meanwhile.
  RelayBatchState b;
  b.kind = 1;
  b.age_at_dequeue = 10ms;
  EXPECT_FALSE(relay_frame_is_stale(whole_frame('!', 0, 20), b, 10ms, w.stale));
  EXPECT_FALSE(relay_frame_is_stale(whole_frame('!', 0, 20), b, 900ms, w.stale));
  EXPECT_EQ(b.decision, D::send);
}

TEST(RelayWriter, ConfigurationFrameEndsTheModeAndShortFramesAreNeverDropped) {
  Writer w;
  w.stale = true;
  EXPECT_EQ(w.batch(1, 400ms, {whole_frame('!', 0x01, 40)}), std::vector<bool>{false});
  EXPECT_FALSE(w.stale);
  w.stale = true;
  EXPECT_EQ(w.batch(0, 400ms, {whole_frame('!', 0, 7), whole_frame('!', 0, 1), Bytes{}}), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(w.batch(1, 400ms, {whole_frame('!', 0, 7)}), std::vector<bool>{false});
  EXPECT_EQ(w.batch(0, 400ms, {whole_frame('0', 0, 30), whole_frame('"', 0, 30)}), (std::vector<bool>{false, false}));
}

// A handle whose command queue the test reads itself.
struct LooseHandle {
  ManualClock clock;
  async::Channel<RelayCommand> ch = async::Channel<RelayCommand>::unbounded();
  RelayHandle handle{std::make_shared<RelayShared>(clock), ch.tx};
  LooseHandle() { ch.tx = {}; }

  std::vector<std::uint64_t> sndbuf_commands() {
    std::vector<std::uint64_t> out;
    for (auto r = ch.rx.try_recv(); r.has_item(); r = ch.rx.try_recv())
      if (auto* s = std::get_if<RelaySetSendBuffer>(&*r)) out.push_back(s->bytes);
    return out;
  }
};

TEST(RelayWriter, SendBufferSizingTable) {
  struct Case {
    double video, second;
    std::uint64_t size;
  } cases[] = {
      {8'000'000, 128'000, 262'144},   // 258,000 raised to 256 KiB
      {80'000'000, 0, 2'500'000},      //
      {0, 0, 4'194'304},               // not positive
      {std::nan(""), 128'000, 4'194'304},
      {0, 128'000, 262'144},           // 8,000 raised
      {80'000'000, -5, 2'500'000},     // a negative second rate adds nothing
      {80'000'000, std::nan(""), 2'500'000},
      {1e12, 0, 4'194'304},            // lowered to 4 MiB
      {INFINITY, 0, 4'194'304},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_sndbuf_size_for(c.video, c.second), c.size) << c.video << " " << c.second;
  }

  LooseHandle h;
  relay_set_video_ceiling(h.handle, 80'000'000, 0);  // 2,500,000: stored and sent
  relay_set_video_ceiling(h.handle, 86'400'000, 0);  // 2,700,000: less than an eighth away
  relay_set_video_ceiling(h.handle, 92'800'000, 0);  // 2,900,000: sent
  relay_set_video_ceiling(h.handle, 104'399'968, 0);  // 3,262,499: one byte short of an eighth
  relay_set_video_ceiling(h.handle, 104'400'000, 0);  // 3,262,500: exactly an eighth away, sent
  relay_set_video_ceiling(h.handle, 91'350'016, 0);   // 2,854,688: an eighth (407,812) below, sent
  EXPECT_EQ(h.sndbuf_commands(), (std::vector<std::uint64_t>{2'500'000, 2'900'000, 3'262'500, 2'854'688}));
  EXPECT_EQ(h.handle.shared().sndbuf_request.load(), 2'854'688u);
}

TEST(RelayWriter, QueueAfterTheTaskEndedRestoresTheCounters) {
  LooseHandle h;
  ASSERT_TRUE(relay_send_frame(h.handle, whole_frame('X', 0, 10)));
  EXPECT_EQ(relay_queued_bytes(h.handle), 10u);
  h.clock.advance(5ms);
  { auto gone = std::move(h.ch.rx); }  // the task has ended
  EXPECT_FALSE(relay_queue_frames_kind1(h.handle, {whole_frame('!', 0, 30), whole_frame('"', 0, 5)}));
  EXPECT_FALSE(relay_send_frame(h.handle, whole_frame('X', 0, 10)));
  EXPECT_EQ(relay_queued_bytes(h.handle), 10u);
  EXPECT_EQ(h.handle.shared().pending_enqueue_times.size(), 1u);
  EXPECT_EQ(relay_oldest_queued_age(h.handle), 5ms);
  EXPECT_TRUE(relay_queue_frames(h.handle, {}, 1));  // an empty list is simply dropped
  relay_request_reregister(h.handle);                // nothing happens
}

TEST(RelayWriter, MediaQueueCeilingRefusesAndUndoes) {
  auto sink = std::make_shared<log::MemorySink>();
  log::uninstall_for_tests();
  log::install(sink);
  LooseHandle h;
  const std::size_t big = 33u << 20;
  ASSERT_TRUE(relay_queue_frames_kind1(h.handle, {Bytes(big)}));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(relay_queue_frames_kind1(h.handle, {Bytes(big)}));
  EXPECT_EQ(relay_queued_bytes(h.handle), big);
  EXPECT_EQ(h.handle.shared().pending_enqueue_times.size(), 1u);
  EXPECT_EQ(h.ch.rx.size(), 1u);
  // Control frames are never refused.
  EXPECT_TRUE(relay_send_frame(h.handle, Bytes(big)));
  std::size_t refusals = 0;
  for (const auto& l : sink->lines()) refusals += l.find("media batch refused") != std::string::npos;
  EXPECT_EQ(refusals, 2u);  // at counts 1 and 2, not 3
  log::uninstall_for_tests();
}

TEST(RelayWriter, QueueDelayReportsPeakOrOldestAgeAndResetsThePeak) {
  LooseHandle h;
  h.handle.shared().peak_delay_us.store(7'500);
  EXPECT_DOUBLE_EQ(relay_queue_delay_ms(h.handle).delay_ms, 7.5);
  EXPECT_DOUBLE_EQ(relay_queue_delay_ms(h.handle).delay_ms, 0.0);
  ASSERT_TRUE(relay_send_frame(h.handle, whole_frame('X', 0, 10)));
  h.clock.advance(12ms + 500us);
  EXPECT_DOUBLE_EQ(relay_queue_delay_ms(h.handle).delay_ms, 12.5);
}

// ---- the registration message and the rejection parser ----

class RelayRegistrationTest : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    storage::clear_state_dir_override_for_tests();
    sink_ = std::make_shared<log::MemorySink>();
    log::uninstall_for_tests();
    log::install(sink_);
  }
  void TearDown() override {
    log::uninstall_for_tests();
    storage::clear_state_dir_override_for_tests();
    MachineTest::TearDown();
  }
  static std::vector<std::string> elements(const Bytes& frame) {
    auto v = proto::msgpack::read_msgpack_value(std::span(frame).subspan(8));
    std::vector<std::string> out;
    for (const auto& item : *v->as_array()) {
      if (item.as_str()) {
        out.push_back(item.as_str()->bytes);
      } else {
        std::string ids = "[";
        for (const auto& id : *item.as_array()) ids += id.as_str()->bytes + ",";
        out.push_back(ids + "]");
      }
    }
    return out;
  }
  RelayRegistrationSettings settings_{"dev", "HOST", "Windows", "2.0"};
  std::shared_ptr<log::MemorySink> sink_;
};

TEST_F(RelayRegistrationTest, ElementsByTokenAndUrl) {
  using V = std::vector<std::string>;
  // No token stored: four elements.
  EXPECT_EQ(elements(build_relay_registration(settings_, "wss://relay.example/ws", false)),
            (V{"dev", "HOST", "Windows", "2.0"}));
  storage::PairedClient a;
  a.user_id = "a";
  a.public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  ASSERT_TRUE(storage::save_paired_clients({a}).ok());
  ASSERT_TRUE(storage::store_agent_token("tok").ok());
  EXPECT_EQ(elements(build_relay_registration(settings_, "wss://relay.example/ws", false)),
            (V{"dev", "HOST", "Windows", "2.0", "tok", "[a,]"}));
  // A ws relay carries the token only when the connection reached a loopback address,
  // whatever the URL names; without a known peer it never does.
  const auto addr = [](const char* text) { return std::optional(boost::asio::ip::make_address(text)); };
  EXPECT_EQ(elements(build_relay_registration(settings_, "ws://127.0.0.1:9000/ws", false, addr("127.0.0.1"))).size(), 6u);
  EXPECT_EQ(elements(build_relay_registration(settings_, "ws://relay.example/ws", false, addr("127.0.0.2"))).size(), 6u);
  EXPECT_EQ(elements(build_relay_registration(settings_, "ws://relay.example/ws", false, addr("::1"))).size(), 6u);
  EXPECT_EQ(elements(build_relay_registration(settings_, "ws://relay.example/ws", false, addr("::ffff:127.0.0.1"))).size(),
            6u);
  EXPECT_TRUE(sink_->lines().empty());
  EXPECT_EQ(elements(build_relay_registration(settings_, "ws://localhost/ws", false, addr("192.0.2.7"))),
            (V{"dev", "HOST", "Windows", "2.0"}));
  EXPECT_EQ(elements(build_relay_registration(settings_, "ws://127.0.0.1:9000/ws", false)),
            (V{"dev", "HOST", "Windows", "2.0"}));
  EXPECT_EQ(elements(build_relay_registration(settings_, "ws://relay.example/ws", false, addr("::ffff:192.0.2.7"))),
            (V{"dev", "HOST", "Windows", "2.0"}));
  ASSERT_EQ(sink_->lines().size(), 3u);
  EXPECT_NE(sink_->lines()[0].find(" WARN "), std::string::npos);
  EXPECT_EQ(elements(build_relay_registration(settings_, "ws://relay.example/ws", false)),
            (V{"dev", "HOST", "Windows", "2.0"}));
  ASSERT_EQ(sink_->lines().size(), 4u);
  // No pinned endpoint on a relay with the recovery authority: the enrolment placeholder.
  EXPECT_EQ(elements(build_relay_registration(settings_, "wss://relay.example/ws", true)),
            (V{"dev", "HOST", "Windows", "2.0", "recovery-enrollment-required", "[a,]"}));
  // The placeholder is no secret: it goes out on a cleartext relay too, without a WARN.
  EXPECT_EQ(elements(build_relay_registration(settings_, "ws://relay.example/ws", true)),
            (V{"dev", "HOST", "Windows", "2.0", "recovery-enrollment-required", "[a,]"}));
  EXPECT_EQ(sink_->lines().size(), 4u);
  // White space alone is no token.
  ASSERT_TRUE(storage::store_agent_token("  \n").ok());
  EXPECT_EQ(elements(build_relay_registration(settings_, "wss://relay.example/ws", false)).size(), 4u);
}

TEST(RelayTokenRejection, Table) {
  auto status = [](std::optional<bool> ok, std::optional<std::string> text) {
    proto::msgpack::Array items;
    if (ok) items.push_back(Value::boolean(*ok));
    if (text) items.push_back(Value::str(*text));
    return proto::encode_control_message(proto::ControlOpcode::kRelayAgentStatus, Value::array(std::move(items)));
  };
  struct Case {
    Bytes message;
    std::optional<std::string> reason;
  } cases[] = {
      {status(false, "Auth failed"), "Auth failed"},
      {status(false, "Auth failed: expired"), "Auth failed: expired"},
      {status(false, "Token subject mismatch"), "Token subject mismatch"},
      {status(false, "Token has wrong role"), "Token has wrong role"},
      {status(false, "Auth faile"), std::nullopt},
      // Only at the start: a reason that merely mentions it is no rejection.
      {status(false, "Upstream said: Auth failed"), std::nullopt},
      {status(false, " Auth failed"), std::nullopt},
      {status(false, "Token has wrong role."), std::nullopt},
      {status(false, "token subject mismatch"), std::nullopt},
      {status(false, "auth failed"), std::nullopt},
      {status(false, "Auth failed; revocation check unavailable"), std::nullopt},
      {status(false, "Auth failed: Auth service not initialized"), std::nullopt},
      {status(true, "Token subject mismatch"), std::nullopt},
      {status(false, std::nullopt), std::nullopt},
      {Bytes{10, 0, 0, 0, 0, 0, 0}, std::nullopt},                // shorter than a header
      {Bytes{10, 0, 0, 0, 0, 0, 0, 1, 0xc1}, std::nullopt},       // undecodable
      {proto::encode_control_message(9, Value::array({Value::boolean(false), Value::str("Auth failed")})),
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_relay_token_rejection(c.message), c.reason);
}

}  // namespace
}  // namespace kv::transport
