// The relay task against the python3-websockets stand-in over TLS on loopback.
#include <gtest/gtest.h>

#include "core/crypto/noise_session.hpp"
#include "core/storage/roster.hpp"
#include "core/storage/settings.hpp"
#include "host-core/transport/relay_registration.hpp"
#include "proto/control.hpp"
#include "proto/frame.hpp"
#include "proto/msgpack.hpp"
#include "tests/host-core/transport/relay_fixture.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/netns.hpp"

namespace kv::transport {
namespace {

using namespace std::chrono_literals;
using proto::msgpack::Value;
using test::eventually;

Bytes agent_status(bool ok, std::string_view text) {
  return proto::encode_control_message(proto::ControlOpcode::kRelayAgentStatus,
                                       Value::array({Value::boolean(ok), Value::str(text)}));
}

// A frame with a header: opcode, flags, sequence 0, and `payload` bytes.
Bytes frame(std::uint8_t op, std::uint8_t flags, std::size_t payload) {
  Bytes b(8 + payload, 0);
  b[0] = op;
  b[1] = flags;
  b[7] = static_cast<std::uint8_t>(payload);
  return b;
}

constexpr const char* kKeepAliveHex = "070000000000000190";

class RelayTask : public test::RelayFixture {
 protected:
  // Registered on a fresh connection: RelayRegistered, and the registration count reached.
  void expect_registered(std::size_t registrations_so_far) {
    ASSERT_TRUE(next_is<RelayRegistered>()) << standin_.stderr_text();
    ASSERT_TRUE(eventually([&] { return registrations().size() >= registrations_so_far; }));
    settle();
  }
  // Lets the task reach its next wait (timers are armed from the clock's reading then).
  static void settle() { std::this_thread::sleep_for(50ms); }
  // Waits until the socket buffers are full and one write is stuck: what is still queued
  // stays the same for half a second. A fixed pause is not enough on a loaded machine,
  // where the writer can still be finishing earlier messages after it, and the stuck
  // write's deadline then starts from a later reading of the clock.
  bool write_stuck() {
    std::uint64_t last = relay_queued_bytes(handle_);
    auto since = std::chrono::steady_clock::now();
    const auto until = since + 30s;
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      const std::uint64_t now = relay_queued_bytes(handle_);
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (now > 0 && std::chrono::steady_clock::now() - since >= 500ms) {
        return true;
      }
    }
    return false;
  }
  bool closed() {
    const bool ok = next_is<RelayClosed>();
    settle();
    return ok;
  }
  // Moves the clock past the deadline of the write that looks stuck and answers whether the
  // connection then closed. A write taken for stuck can still finish: after the stand-in
  // stops reading, its TLS layer and its kernel still take in what fits in their buffers,
  // and a loaded machine can hold that back (or the host's notice of it) past the quiet
  // that write_stuck() waits for. The next write then starts from the moved clock, a whole
  // write deadline later, and the clock is moved once more for it. Two moves stay short of
  // the read deadline. A deadline that does not end a write that stays pending fails.
  testing::AssertionResult closed_at_the_write_deadline() {
    for (int move = 1; move <= 2; ++move) {
      if (move > 1 && !write_stuck()) return testing::AssertionFailure() << "no write stuck again after a move";
      const std::uint64_t drained = relay_queue_counters(handle_).drained_bytes;
      clock_.advance(kRelayWriteTimeout);
      std::optional<TransportEvent> ev;
      eventually([&] {
        auto r = ingress_.rx.try_recv();
        if (r.has_item()) ev.emplace(r.take());
        return ev.has_value() || relay_queue_counters(handle_).drained_bytes != drained;
      });
      if (ev) {
        settle();
        if (std::holds_alternative<RelayClosed>(*ev)) return testing::AssertionSuccess() << "closed after move " << move;
        return testing::AssertionFailure() << "event " << ev->index() << " instead of the close, move " << move;
      }
      if (relay_queue_counters(handle_).drained_bytes == drained) {
        return testing::AssertionFailure()
               << "neither closed nor wrote on after move " << move << "; queued " << relay_queued_bytes(handle_)
               << ", deadline lines " << log_lines_with("relay write still pending past its deadline").size();
      }
    }
    return testing::AssertionFailure() << "a write finished after each of two moves";
  }
  std::vector<std::string> warn_backoffs() {
    std::vector<std::string> out;
    for (const auto& l : log_lines_with("relay connect failed; retrying")) {
      std::string v = l.substr(l.find("backoff=") + 8);
      out.push_back(v.substr(0, v.find_first_of(" \n")));
    }
    return out;
  }
};

TEST_F(RelayTask, RegistersPassesFramesKeepsAliveAndReconnects) {
  start_standin("serve");
  spawn(url());
  expect_registered(1);
  EXPECT_EQ(registrations()[0], R"(["dev-1", "DESKTOP-HOST", "Windows", "1.4.0"])");
  const auto connects = standin_events("connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].find("user-agent"), std::string::npos) << connects[0];

  // Relay to host, unchanged.
  const Bytes inbound = agent_status(true, "hello");
  command("send " + kv::test::to_hex(inbound));
  auto ev = next_event();
  ASSERT_TRUE(ev && std::holds_alternative<RelayFrame>(*ev));
  EXPECT_EQ(std::get<RelayFrame>(*ev).bytes, inbound);

  // Host to relay, unchanged, each frame one message.
  const Bytes out1 = frame('!', 0x02, 20);
  const Bytes out2 = frame('"', 0, 5);
  ASSERT_TRUE(relay_queue_frames_kind1(handle_, {out1, out2}));
  ASSERT_TRUE(eventually([&] { return received_hex().size() == 3; }));
  EXPECT_EQ(received_hex()[1], kv::test::to_hex(out1));
  EXPECT_EQ(received_hex()[2], kv::test::to_hex(out2));
  EXPECT_TRUE(eventually([&] { return relay_queue_counters(handle_).drained_bytes == out1.size() + out2.size(); }));
  EXPECT_EQ(relay_queued_bytes(handle_), 0u);
  const auto stats = take_relay_wire_accounting(handle_);
  EXPECT_EQ(stats.wire_video_msgs, 1u);
  EXPECT_EQ(stats.wire_audio_msgs, 1u);

  // No keep-alive before 30 s; one at 30 s.
  clock_.advance(29s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(received_hex().size(), 3u);
  clock_.advance(1s);
  ASSERT_TRUE(eventually([&] { return received_hex().size() == 4; }));
  EXPECT_EQ(received_hex()[3], kKeepAliveHex);

  // The relay closes: RelayClosed, then a second registration after 1 s.
  command("close");
  ASSERT_TRUE(closed());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(registrations().size(), 1u);
  clock_.advance(1s);
  expect_registered(2);
  EXPECT_TRUE(eventually([&] {
    const auto closed = standin_events("closed");
    return !closed.empty();
  }));
}

TEST_F(RelayTask, RefusedConnectsBackOffUpToThirtySeconds) {
  start_standin("refuse");
  spawn(url());
  const std::vector<std::string> expected = {"1", "2", "4", "8", "16", "30", "30"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(eventually([&] { return warn_backoffs().size() == i + 1; })) << i;
    settle();
    EXPECT_EQ(warn_backoffs()[i], expected[i]);
    // The attempt after the sleep comes only once the whole back-off has passed.
    const auto secs = std::chrono::seconds(std::stoi(expected[i]));
    clock_.advance(secs - 1ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(warn_backoffs().size(), i + 1);
    clock_.advance(1ms);
  }
  EXPECT_NE(log_lines_with("relay connect failed; retrying")[0].find("url=\"" + url() + "\""), std::string::npos);
  relay_request_shutdown(handle_);
  EXPECT_FALSE(next_event(200ms).has_value());  // no event from a task that never connected
}

// Dropped connections double the back-off; a binary message from the relay shows the
// relay is well again and puts it back to 1 s.
TEST_F(RelayTask, BinaryMessageAfterFailuresResetsTheBackoff) {
  start_standin("serve");
  spawn(url());
  expect_registered(1);
  // The back-off before the next connection, once the relay dropped this one.
  auto drop_and_expect_backoff = [&](std::chrono::seconds backoff, std::size_t registered) {
    command("drop");
    ASSERT_TRUE(closed());
    clock_.advance(backoff - 1ms);
    settle();
    EXPECT_EQ(standin_events("connect").size(), registered - 1) << "reconnected before " << backoff.count() << " s";
    clock_.advance(1ms);
    expect_registered(registered);
  };
  ASSERT_NO_FATAL_FAILURE(drop_and_expect_backoff(1s, 2));
  ASSERT_NO_FATAL_FAILURE(drop_and_expect_backoff(2s, 3));
  command("send " + kv::test::to_hex(agent_status(true, "well")));
  auto ev = next_event();
  ASSERT_TRUE(ev && std::holds_alternative<RelayFrame>(*ev));
  ASSERT_NO_FATAL_FAILURE(drop_and_expect_backoff(1s, 4));
}

TEST_F(RelayTask, SilenceEndsTheConnectionAtTheReadDeadline) {
  start_standin("serve");
  spawn(url());
  expect_registered(1);
  clock_.advance(30s);
  ASSERT_TRUE(eventually([&] { return received_hex().size() == 2; }));
  clock_.advance(30s);
  ASSERT_TRUE(eventually([&] { return received_hex().size() == 3; }));
  EXPECT_EQ(received_hex()[2], kKeepAliveHex);
  clock_.advance(29s);
  EXPECT_FALSE(next_event(100ms).has_value());
  clock_.advance(1s);
  ASSERT_TRUE(closed());
  const auto warns = log_lines_with("relay socket inbound-silent past the read deadline");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find(" WARN "), std::string::npos);
  EXPECT_NE(warns[0].find("deadline_secs=90"), std::string::npos);
}

TEST_F(RelayTask, PingRenewsTheDeadlineButNotTheBackoff) {
  start_standin("serve");
  spawn(url());
  expect_registered(1);
  command("close");  // a failure in a row: the next back-off is 2 s
  ASSERT_TRUE(closed());
  clock_.advance(1s);
  expect_registered(2);

  clock_.advance(60s);
  command("ping");
  ASSERT_TRUE(eventually([&] { return standin_events("command").size() >= 2; }));
  std::this_thread::sleep_for(200ms);  // the pong went out and the ping was read
  clock_.advance(60s);                  // 120 s after registering, 60 s after the ping
  EXPECT_FALSE(next_event(100ms).has_value());
  clock_.advance(30s);
  ASSERT_TRUE(closed());
  clock_.advance(1s);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(registrations().size(), 2u) << "the back-off was reset by a ping";
  clock_.advance(1s);
  expect_registered(3);
}

TEST_F(RelayTask, OversizeMessageEndsTheConnection) {
  start_standin("serve");
  spawn(url());
  expect_registered(1);
  command("send-len 262144");
  auto ev = next_event();
  ASSERT_TRUE(ev && std::holds_alternative<RelayFrame>(*ev));
  EXPECT_EQ(std::get<RelayFrame>(*ev).bytes.size(), 262'144u);
  command("send-len 262145");
  ASSERT_TRUE(closed());
}

TEST_F(RelayTask, StalledTlsHandshakeEndsAtTheConnectDeadline) {
  start_standin("tls-stall");
  spawn(url());
  ASSERT_TRUE(eventually([&] { return !standin_events("tcp-connect").empty(); }));
  settle();
  clock_.advance(29s);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(log_lines_with("relay connect failed").empty());
  clock_.advance(1s);
  ASSERT_TRUE(eventually([&] { return log_lines_with("relay connect failed; retrying").size() == 1; }));
  EXPECT_FALSE(next_event(100ms).has_value());
}

TEST_F(RelayTask, CertificateForAnotherNameIsRefused) {
  start_standin("serve");
  spawn(url("wrong.klv.invalid"));
  ASSERT_TRUE(eventually([&] { return log_lines_with("relay connect failed; retrying").size() == 1; }));
  EXPECT_TRUE(standin_events("connect").empty());
  EXPECT_FALSE(next_event(100ms).has_value());
}

TEST_F(RelayTask, ShutdownWhileServingClosesWithoutCodeThenEnds) {
  start_standin("serve");
  spawn(url());
  expect_registered(1);
  relay_request_shutdown(handle_);
  ASSERT_TRUE(closed());
  ASSERT_TRUE(eventually([&] { return !standin_events("closed").empty(); }));
  EXPECT_NE(standin_events("closed")[0].find("\"code\": 1005"), std::string::npos) << standin_events("closed")[0];
  // The task has ended: queueing fails and leaves the accounting as it was.
  ASSERT_TRUE(eventually([&] { return !relay_send_frame(handle_, frame('X', 0, 4)); }));
  EXPECT_EQ(relay_queued_bytes(handle_), 0u);
  EXPECT_FALSE(relay_has_queued_frames(handle_, true));
  EXPECT_EQ(relay_oldest_queued_age(handle_), 0ns);
  EXPECT_FALSE(next_event(100ms).has_value());
}

// The same connection over TLS and over plain ws: messages near the size limit cross in
// both directions unchanged, and a shutdown ends with the close handshake (no code).
TEST_F(RelayTask, LargeMessagesAndTheCloseHandshakeOverTlsAndPlainWs) {
  struct Row {
    const char* mode;
    const char* scheme;
  };
  for (const Row row : {Row{"serve", "wss"}, Row{"plain", "ws"}}) {
    SCOPED_TRACE(row.mode);
    start_standin(row.mode);
    spawn(std::string(row.scheme) + "://relay.klv.invalid:" + std::to_string(port_) + "/ws");
    expect_registered(1);

    command("send-len " + std::to_string(kRelayMaxMessage));
    auto ev = next_event();
    ASSERT_TRUE(ev && std::holds_alternative<RelayFrame>(*ev));
    EXPECT_EQ(std::get<RelayFrame>(*ev).bytes, Bytes(kRelayMaxMessage, 0));

    Bytes big = frame('!', 0x02, kRelayMaxMessage - 8);
    for (std::size_t i = 8; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes small = frame('"', 0, 5);
    ASSERT_TRUE(relay_queue_frames_kind1(handle_, {big, small}));
    ASSERT_TRUE(eventually([&] { return received_hex().size() == 3; }));
    EXPECT_TRUE(received_hex()[1] == kv::test::to_hex(big)) << "the large frame arrived changed";
    EXPECT_EQ(received_hex()[2], kv::test::to_hex(small));

    relay_request_shutdown(handle_);
    ASSERT_TRUE(closed());
    ASSERT_TRUE(eventually([&] { return !standin_events("closed").empty(); }));
    EXPECT_NE(standin_events("closed")[0].find("\"code\": 1005"), std::string::npos) << standin_events("closed")[0];
    stop_io();
    standin_.stop();
  }
}

TEST_F(RelayTask, DroppingEveryHandleEndsTheTaskWithoutRelayClosed) {
  start_standin("serve");
  spawn(url());
  expect_registered(1);
  handle_ = {};
  ASSERT_TRUE(eventually([&] { return !standin_events("closed").empty(); }));
  EXPECT_FALSE(next_event(100ms).has_value());
}

// Frames and a re-registration queued while the relay is down go out after the next
// registration, in order; stale video among them is dropped, logged at counts 1, 2, 4.
TEST_F(RelayTask, QueuedWhileDownGoesOutInOrderAfterRegistration) {
  start_standin("serve");
  spawn(url());
  expect_registered(1);
  command("close");
  ASSERT_TRUE(closed());

  const Bytes control = frame(19, 0, 3);
  ASSERT_TRUE(relay_send_frame(handle_, control));
  relay_request_reregister(handle_);
  std::vector<Bytes> deltas;
  for (int i = 0; i < 5; ++i) deltas.push_back(frame('!', 0, 10 + i));
  for (const Bytes& d : deltas) ASSERT_TRUE(relay_send_frame(handle_, d));
  const Bytes audio = frame('"', 0, 9);
  const Bytes key = frame('!', 0x02, 30);
  ASSERT_TRUE(relay_send_frame(handle_, audio));
  ASSERT_TRUE(relay_send_frame(handle_, key));
  EXPECT_TRUE(relay_has_queued_frames(handle_, true));
  EXPECT_FALSE(relay_has_queued_frames(handle_, false));
  clock_.advance(400ms);
  EXPECT_EQ(relay_oldest_queued_age(handle_), 400ms);

  clock_.advance(600ms);  // the back-off ends; the deltas have waited 1 s
  expect_registered(2);
  ASSERT_TRUE(eventually([&] { return received_hex().size() == 6; }));
  std::this_thread::sleep_for(100ms);
  const auto got = received_hex();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[1].substr(0, 2), "09");  // the new connection's own registration
  EXPECT_EQ(got[2], kv::test::to_hex(control));
  EXPECT_EQ(got[3].substr(0, 2), "09");  // the queued re-registration, after it
  EXPECT_EQ(got[4], kv::test::to_hex(audio));
  EXPECT_EQ(got[5], kv::test::to_hex(key));
  EXPECT_EQ(registrations().size(), 3u);
  EXPECT_EQ(relay_stale_dropped_total(handle_), 5u);
  const auto stale = log_lines_with("[KL-HOST-RELAY-STALE] stale video dropped from the relay queue");
  ASSERT_EQ(stale.size(), 3u);
  EXPECT_NE(stale[0].find("dropped_total=1 "), std::string::npos);
  EXPECT_NE(stale[1].find("dropped_total=2 "), std::string::npos);
  EXPECT_NE(stale[2].find("dropped_total=4 "), std::string::npos);
  EXPECT_NE(stale[0].find("age_ms=1000"), std::string::npos) << stale[0];
  EXPECT_FALSE(relay_dropping_stale_video(handle_));  // the keyframe ended the mode
  EXPECT_TRUE(eventually([&] { return relay_queued_bytes(handle_) == 0; }));
  EXPECT_FALSE(relay_has_queued_frames(handle_, true));
  (void)got;
}

// Sessions that end while the relay is down (their end is what the connection's loss brings):
// on the next connection their sealed frames still queued go nowhere, one line per session;
// the relay's own messages, a session's end message and the live session's frames go out
// in order.
TEST_F(RelayTask, AnEndedSessionsSealedFramesQueuedWhileDownAreDropped) {
  start_standin("serve");
  spawn(url());
  expect_registered(1);
  command("close");
  ASSERT_TRUE(closed());

  const Bytes first_key = frame('!', 0x0E, 30);  // sealed keyframe
  const Bytes first_audio = frame('"', 0x0C, 20);
  const Bytes own = frame(19, 0, 3);
  const Bytes first_end = frame(proto::ControlOpcode::kSessionEnd, 0, 12);
  ASSERT_TRUE(relay_queue_frames_kind1(handle_, {first_key, first_audio}));
  ASSERT_TRUE(relay_send_frame(handle_, own));
  ASSERT_TRUE(relay_send_frame(handle_, first_end));
  relay_end_session(handle_);
  const Bytes second_audio = frame('"', 0x0C, 21);
  ASSERT_TRUE(relay_send_frame(handle_, second_audio));
  relay_end_session(handle_);
  const Bytes third_key = frame('!', 0x0E, 31);
  const Bytes third_audio = frame('"', 0x0C, 22);
  ASSERT_TRUE(relay_queue_frames_kind1(handle_, {third_key, third_audio}));
  const std::uint64_t queued = own.size() + first_end.size() + third_key.size() + third_audio.size() +
                               first_key.size() + first_audio.size() + second_audio.size();
  EXPECT_EQ(relay_queued_bytes(handle_), queued);

  clock_.advance(1s);
  expect_registered(2);
  ASSERT_TRUE(eventually([&] { return received_hex().size() == 6; }));
  std::this_thread::sleep_for(100ms);
  const auto got = received_hex();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[1].substr(0, 2), "09");
  EXPECT_EQ(got[2], kv::test::to_hex(own));
  EXPECT_EQ(got[3], kv::test::to_hex(first_end));
  EXPECT_EQ(got[4], kv::test::to_hex(third_key));
  EXPECT_EQ(got[5], kv::test::to_hex(third_audio));
  EXPECT_TRUE(eventually([&] { return relay_queued_bytes(handle_) == 0; }));
  EXPECT_FALSE(relay_has_queued_frames(handle_, true));
  EXPECT_EQ(relay_queue_counters(handle_).drained_bytes,
            own.size() + first_end.size() + third_key.size() + third_audio.size());
  const auto dropped = log_lines_with("frames of an ended relayed session dropped from the relay queue");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_NE(dropped[0].find("frames=2 bytes=" + std::to_string(first_key.size() + first_audio.size())),
            std::string::npos)
      << dropped[0];
  EXPECT_NE(dropped[1].find("frames=1 bytes=" + std::to_string(second_audio.size())), std::string::npos)
      << dropped[1];
}

// A relay that stops reading while the host seals and queues a session's frames the way
// the run loop does (video as batches of fragments, audio and clock replies one frame each,
// the relay's own plaintext messages between them), far more than the sockets hold; then it
// reads again. Every sealed frame it receives carries a higher nonce than the one before,
// and none is missing (nothing here is old enough to be stale).
TEST_F(RelayTask, SealedFramesLeaveInNonceOrder) {
  set_env("RELAY_STANDIN_HEX_MAX", "16");  // the header and the nonce are logged
  start_standin("serve");
  spawn(url());
  expect_registered(1);
  command("pause");
  ASSERT_TRUE(eventually([&] { return standin_events("command").size() == 1; }));

  const auto host_key = crypto::generate_noise_keypair().value();
  const auto viewer_key = crypto::generate_noise_keypair().value();
  crypto::NoiseSession host = crypto::build_noise_responder(host_key.private_key.view()).value();
  crypto::NoiseSession viewer;
  crypto::HandshakeConfig c;
  c.initiator = true;
  c.local_static_private = viewer_key.private_key.view();
  viewer.handshake.emplace(crypto::HandshakeState::create(c).value());
  ASSERT_TRUE(host.handshake->read_message(viewer.handshake->write_message({}).value()).ok());
  ASSERT_TRUE(viewer.handshake->read_message(host.handshake->write_message({}).value()).ok());
  ASSERT_TRUE(host.handshake->read_message(viewer.handshake->write_message({}).value()).ok());
  ASSERT_TRUE(crypto::finish_noise_handshake(host).ok());
  auto seal = [&](std::uint8_t op, std::uint8_t flags, std::size_t size) {
    return proto::write_frame(op, flags, 0, crypto::noise_encrypt_v2(host, Bytes(size, 0x33)).value());
  };

  std::size_t sealed = 0;
  std::size_t plain = 0;
  for (int i = 0; i < 120; ++i) {
    std::vector<Bytes> fragments;
    for (int f = 0; f < 3; ++f) fragments.push_back(seal('!', i % 30 == 0 ? 0x1E : 0x1C, 60'000));
    ASSERT_TRUE(relay_queue_frames_kind1(handle_, std::move(fragments)));
    sealed += 3;
    ASSERT_TRUE(relay_send_frame(handle_, seal('"', 0x0C, 400)));
    ++sealed;
    if (i % 2 == 0) {
      ASSERT_TRUE(relay_send_frame(handle_, seal('v', 0x0C, 30)));
      ++sealed;
    }
    if (i % 10 == 0) {
      ASSERT_TRUE(relay_send_frame(handle_, frame(19, 0, 3)));
      ++plain;
    }
  }
  ASSERT_TRUE(write_stuck());
  EXPECT_GT(relay_queued_bytes(handle_), 4'000'000u) << "the queue backed up";
  command("resume");
  ASSERT_TRUE(eventually([&] { return received_hex().size() >= 1 + sealed + plain; }, 60s))
      << received_hex().size() << " of " << 1 + sealed + plain;

  std::optional<std::uint64_t> previous;
  std::size_t sealed_seen = 0;
  for (const std::string& h : received_hex()) {
    ASSERT_GE(h.size(), 4u);
    const auto flags = static_cast<std::uint8_t>(std::stoul(h.substr(2, 2), nullptr, 16));
    if ((flags & 0x0C) != 0x0C) continue;
    ASSERT_GE(h.size(), 32u) << h;
    const std::uint64_t nonce = std::stoull(h.substr(16, 16), nullptr, 16);
    if (previous) {
      ASSERT_GT(nonce, *previous) << "a sealed frame went out behind a later one";
    }
    previous = nonce;
    ++sealed_seen;
  }
  EXPECT_EQ(sealed_seen, sealed);
  EXPECT_EQ(relay_stale_dropped_total(handle_), 0u);
}

// A clock reply queued as its own frame waits until the writer is done with it: while the
// relay reads, at once; while it does not, behind everything queued before it, until the
// relay reads again; and a queue given up for overflow takes its waiting reply with it.
// Nothing else (a media batch that happens to start with the reply's opcode, an audio
// frame) counts as a waiting reply.
TEST_F(RelayTask, AClockReplyWaitsUntilItLeavesTheQueue) {
  start_standin("serve");
  spawn(url());
  expect_registered(1);
  EXPECT_FALSE(relay_clock_reply_waiting(handle_));
  const Bytes reply = frame('v', 0x0C, 30);
  ASSERT_TRUE(relay_send_frame(handle_, reply));
  EXPECT_TRUE(eventually([&] { return !relay_clock_reply_waiting(handle_); })) << "written while the relay reads";

  command("pause");
  ASSERT_TRUE(eventually([&] { return standin_events("command").size() == 1; }));
  // More than the sockets hold, however far the reader's buffer grew while it read.
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(relay_send_frame(handle_, frame('X', 0, 200'000)));
  ASSERT_TRUE(write_stuck());
  EXPECT_FALSE(relay_clock_reply_waiting(handle_));
  ASSERT_TRUE(relay_queue_frames_kind1(handle_, {frame('v', 0x0C, 30)}));
  ASSERT_TRUE(relay_send_frame(handle_, frame('"', 0x0C, 400)));
  EXPECT_FALSE(relay_clock_reply_waiting(handle_)) << "only a reply queued as its own frame counts";
  ASSERT_TRUE(relay_send_frame(handle_, reply));
  ASSERT_TRUE(relay_send_frame(handle_, frame('"', 0x0C, 400)));
  EXPECT_TRUE(relay_clock_reply_waiting(handle_)) << "frames queued behind it do not release it";
  command("resume");
  EXPECT_TRUE(eventually([&] { return !relay_clock_reply_waiting(handle_); }, 60s));
  EXPECT_TRUE(eventually([&] { return relay_queued_bytes(handle_) == 0; }, 60s));

  command("pause");
  ASSERT_TRUE(eventually([&] { return standin_events("command").size() == 3; }));
  // More than the sockets hold, however far the reader's buffer grew while it read.
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(relay_send_frame(handle_, frame('X', 0, 200'000)));
  ASSERT_TRUE(write_stuck());
  ASSERT_TRUE(relay_send_frame(handle_, reply));
  EXPECT_TRUE(relay_clock_reply_waiting(handle_));
  std::size_t queued = 0;
  while (relay_send_frame(handle_, frame('X', 0, 200'000))) ASSERT_LE(++queued, 1000u);
  ASSERT_TRUE(closed());
  EXPECT_TRUE(eventually([&] { return relay_queued_bytes(handle_) == 0; }));
  EXPECT_FALSE(relay_clock_reply_waiting(handle_)) << "dropped with the queue, it waits no more";
}

TEST_F(RelayTask, SendBufferRequestIsAppliedToTheLiveSocket) {
  start_standin("serve");
  spawn(url());
  expect_registered(1);
  relay_set_video_ceiling(handle_, 80'000'000, 0);
  ASSERT_TRUE(eventually([&] { return !log_lines_with("[KL-HOST-RELAY-SNDBUF]").empty(); }));
  const auto line = log_lines_with("[KL-HOST-RELAY-SNDBUF] relay socket send buffer sized from the video ceiling");
  ASSERT_EQ(line.size(), 1u);
  // Only what was asked is checked: the system may report a different size back.
  EXPECT_NE(line[0].find("requested=2500000"), std::string::npos) << line[0];
  EXPECT_NE(line[0].find("actual="), std::string::npos);
}

// A relay that stops reading while the host writes: the write cannot finish, and its own
// deadline ends the connection well before the 90 s read deadline would.
TEST_F(RelayTask, StuckWriteEndsAtTheWriteDeadline) {
  start_standin("serve");
  spawn(url());
  expect_registered(1);
  command("pause");
  ASSERT_TRUE(eventually([&] { return standin_events("command").size() == 1; }));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(relay_send_frame(handle_, frame('X', 0, 200'000)));
  ASSERT_TRUE(write_stuck());
  ASSERT_TRUE(closed_at_the_write_deadline());
  EXPECT_EQ(log_lines_with("relay write still pending past its deadline").size(), 1u);
  EXPECT_TRUE(log_lines_with("relay socket inbound-silent past the read deadline").empty());
}

// A relay that stops reading but keeps sending: every message it sends renews the read
// deadline, so only the write's own deadline can end the connection, 30 s after the stuck
// write began.
TEST_F(RelayTask, WriteDeadlineWithAChattyRelay) {
  start_standin("serve");
  spawn(url());
  expect_registered(1);
  command("pause");
  ASSERT_TRUE(eventually([&] { return standin_events("command").size() == 1; }));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(relay_send_frame(handle_, frame('X', 0, 200'000)));
  ASSERT_TRUE(write_stuck());
  std::size_t commands = 1;
  // The relay talks every 10 s: the read deadline never comes near.
  auto chatter = [&] {
    command("send " + kv::test::to_hex(agent_status(true, "chatter")));
    ++commands;
    ASSERT_TRUE(eventually([&] { return standin_events("command").size() == commands; }));
    auto ev = next_event();
    ASSERT_TRUE(ev.has_value());
    ASSERT_TRUE(std::holds_alternative<RelayFrame>(*ev)) << ev->index();
  };
  for (int step = 0; step < 2; ++step) {
    ASSERT_NO_FATAL_FAILURE(chatter());
    clock_.advance(10s);
    settle();
  }
  ASSERT_NO_FATAL_FAILURE(chatter());
  clock_.advance(10s - 1ms);
  settle();
  EXPECT_FALSE(next_event(100ms).has_value()) << "still connected before the write's 30 s";
  ASSERT_NO_FATAL_FAILURE(chatter());
  clock_.advance(2ms);
  ASSERT_TRUE(closed());
  EXPECT_EQ(log_lines_with("relay write still pending past its deadline").size(), 1u);
  EXPECT_TRUE(log_lines_with("inbound-silent past the read deadline").empty());
  // The task reconnects after its back-off and registers again.
  clock_.advance(1s);
  expect_registered(2);
}

// A relay that stops reading while the host keeps queuing frames that are never refused
// (the replies a viewer provokes with pings and requests): the queue is bounded by bytes
// and by count, the connection is given up with one WARN, what was queued is dropped,
// and the task registers again on a new connection.
TEST_F(RelayTask, QueueOverItsLimitGivesTheConnectionUp) {
  struct Row {
    const char* name;
    std::size_t payload;
    std::size_t most_queued;  // the bound that stops this row
  };
  const Row rows[] = {
      {"small replies: the batch count", 54, kRelayQueueCloseBatches},
      {"large frames: the bytes", 200'000, static_cast<std::size_t>(kRelayQueueCloseBound / 200'008)},
  };
  start_standin("serve");
  spawn(url());
  expect_registered(1);
  std::size_t registered = 1;
  std::size_t commands = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    command("pause");
    ++commands;
    ASSERT_TRUE(eventually([&] { return standin_events("command").size() == commands; }));
    std::size_t queued = 0;
    while (relay_send_frame(handle_, frame('X', 0, row.payload))) {
      // (the writer still moves frames into the sockets' buffers meanwhile, some hundred
      // kilobytes at most)
      ASSERT_LE(++queued, row.most_queued + 16384);
    }
    EXPECT_GE(queued, row.most_queued - 2);
    EXPECT_LE(relay_queued_bytes(handle_), kRelayQueueCloseBound);
    ASSERT_TRUE(closed());
    EXPECT_EQ(log_lines_with("relay queue over its limit").size(), registered);
    EXPECT_TRUE(eventually([&] { return relay_queued_bytes(handle_) == 0; }));
    EXPECT_TRUE(log_lines_with("relay write still pending past its deadline").empty());
    // A new connection after the back-off (which doubles, as the relay sent nothing that
    // resets it), with nothing of the old queue.
    clock_.advance(std::chrono::seconds(1 << (registered - 1)));
    expect_registered(++registered);
    const Bytes probe = frame('Y', 0, static_cast<std::size_t>(registered));
    ASSERT_TRUE(relay_send_frame(handle_, probe));
    EXPECT_TRUE(eventually([&] {
      const auto got = received_hex();
      return std::find(got.begin(), got.end(), kv::test::to_hex(probe)) != got.end();
    }));
  }
}

// Over plain ws the token follows the address the connection reached, not the URL's name:
// "localhost" that the hosts file points at another machine gets no token, while any name
// that leads to the loopback address does.
TEST_F(RelayTask, CleartextTokenFollowsTheConnectedAddress) {
  auto net = test::NetnsPair::create({.local = {"192.0.2.1/24"}, .peer = {"192.0.2.2/24"}});
  ASSERT_TRUE(net.ok()) << net.error().one_line();
  ASSERT_TRUE(storage::store_agent_token("tok-1").ok());
  struct Row {
    const char* name;
    const char* bind;
    const char* hosts;
    const char* host;
    bool token;
  };
  const Row rows[] = {
      {"a literal loopback address", "127.0.0.1", "", "127.0.0.1", true},
      {"a name for the loopback address", "127.0.0.1", "127.0.0.1 relay.klv.invalid\n", "relay.klv.invalid", true},
      {"localhost pointed at another address", "192.0.2.1", "192.0.2.1 localhost\n", "localhost", false},
      {"a name for another address", "192.0.2.1", "192.0.2.1 relay.klv.invalid\n", "relay.klv.invalid", false},
  };
  std::size_t warned = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::write_host_file(winsim::host_path(net::kHostsFilePath), row.hosts);
    set_env("RELAY_STANDIN_HOST", row.bind);
    start_standin("plain");
    spawn("ws://" + std::string(row.host) + ":" + std::to_string(port_) + "/ws");
    expect_registered(1);
    ASSERT_EQ(registrations().size(), 1u);
    EXPECT_EQ(registrations()[0], row.token ? R"(["dev-1", "DESKTOP-HOST", "Windows", "1.4.0", "tok-1", []])"
                                            : R"(["dev-1", "DESKTOP-HOST", "Windows", "1.4.0"])");
    warned += row.token ? 0 : 1;
    const auto warn = log_lines_with("relay URL is not encrypted; registering without the agent token");
    ASSERT_EQ(warn.size(), warned);
    if (!warn.empty()) {
      EXPECT_NE(warn.back().find(" WARN "), std::string::npos);
    }
    stop_io();
    standin_.stop();
  }
  set_env("RELAY_STANDIN_HOST", nullptr);
  EXPECT_EQ(*storage::load_agent_token(), "tok-1");
}

// ---- token rejection ----

class RelayRejection : public RelayTask {
 protected:
  void store_roster_and_token() {
    storage::PairedClient a;
    a.user_id = "client-a";
    a.public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    storage::PairedClient b = a;
    b.user_id = "client-b";
    b.status = "unpaired";
    storage::PairedClient c = a;
    c.user_id = "client-c";
    c.blocked = true;
    ASSERT_TRUE(storage::save_paired_clients({a, b, c}).ok());
    ASSERT_TRUE(storage::store_agent_token("tok-1").ok());
  }
  // A relay that answers every registration with an agent status refusing with `text`;
  // the task is registered on it.
  void relay_answering_with(const std::string& text) {
    start_standin("serve");
    command("on-register " + kv::test::to_hex(agent_status(false, text)));
    ASSERT_TRUE(eventually([&] { return standin_events("command").size() == 1; }));
    spawn(url());
    ASSERT_TRUE(next_is<RelayRegistered>());
  }
};

TEST_F(RelayRejection, AuthFailedClearsTheTokenAndRegistersTokenless) {
  store_roster_and_token();
  ASSERT_NO_FATAL_FAILURE(relay_answering_with("Auth failed"));
  // The status is forwarded after the tokenless registration; the second status (the answer
  // to that registration) is forwarded too, and ignored.
  ASSERT_TRUE(next_is<RelayFrame>());
  ASSERT_TRUE(next_is<RelayFrame>());
  std::this_thread::sleep_for(200ms);
  const auto regs = registrations();
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0], R"(["dev-1", "DESKTOP-HOST", "Windows", "1.4.0", "tok-1", ["client-a", "client-b", "client-c"]])");
  EXPECT_EQ(regs[1], R"(["dev-1", "DESKTOP-HOST", "Windows", "1.4.0"])");
  EXPECT_EQ(*storage::load_agent_token(), "");
  const auto warn = log_lines_with("relay rejected the stored agent token; cleared it and re-registering tokenless");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("reason=\"Auth failed\""), std::string::npos);
}

TEST_F(RelayRejection, NonRejectionsChangeNothing) {
  for (const char* text : {"Auth faile", "Token has wrong role.", "auth failed",
                           "Auth failed: revocation check unavailable"}) {
    SCOPED_TRACE(text);
    store_roster_and_token();
    ASSERT_NO_FATAL_FAILURE(relay_answering_with(text));
    ASSERT_TRUE(next_is<RelayFrame>());
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(registrations().size(), 1u);
    EXPECT_EQ(*storage::load_agent_token(), "tok-1");
    EXPECT_TRUE(log_lines_with("relay rejected").empty());
    stop_io();
    standin_.stop();
  }
}

TEST_F(RelayRejection, TokenThatCannotBeClearedIsReportedAtError) {
  store_roster_and_token();
  ASSERT_TRUE(winsim::add_fault_rule({"SetFileInformationByHandle", "agent-token", 5}).ok());
  ASSERT_NO_FATAL_FAILURE(relay_answering_with("Auth failed"));
  ASSERT_TRUE(next_is<RelayFrame>());
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(registrations().size(), 1u);
  const auto err = log_lines_with("relay rejected the stored agent token but it could NOT be cleared");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_NE(err[0].find(" ERROR "), std::string::npos);
  EXPECT_NE(err[0].find("reason=\"Auth failed\""), std::string::npos);
  EXPECT_NE(err[0].find("error="), std::string::npos);
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  EXPECT_EQ(*storage::load_agent_token(), "tok-1");
}

}  // namespace
}  // namespace kv::transport
