// The run loop's first three sources: the helper's control frames, the operator-approved
// frames, and the transport events behind the helper's filter and the accepting gate; relay
// registration and loss in the host status, with the armed round announced again to a
// relay that registers within the round's 300 s (the relay stand-in, python3-websockets).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <sys/socket.h>
#include <thread>

#include "core/async/blocking_pool.hpp"
#include "core/async/channel_await.hpp"
#include "core/async/task.hpp"
#include "core/encoding/base64.hpp"
#include "core/storage/roster.hpp"
#include "host-core/files/file_service.hpp"
#include "host-core/runtime_flags.hpp"
#include "host-core/transport/lan/lan_registry.hpp"
#include "host-core/transport/lan/lan_server.hpp"
#include "host-core/transport/relay.hpp"
#include "host-runtime/inbound_frames.hpp"
#include "host-runtime/media_routing.hpp"
#include "host-runtime/operator_commands.hpp"
#include "host-windows/files/windows_file_provider.hpp"
#include "platform/sim/winsim.hpp"
#include "proto/clipboard_text.hpp"
#include "proto/fs_messages.hpp"
#include "tests/host-core/pairing/fake_tailscale.hpp"
#include "tests/host-core/transport/relay_fixture.hpp"
#include "tests/host-runtime/loop_fixture.hpp"
#include "tests/support/gate_clock.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/tcp_probe.hpp"

namespace kv::runtime::test {
namespace {

using namespace std::chrono_literals;
using pairing::test::run_to_completion;
using session::FrameSource;
using session::test::Caps;
using session::test::caps_frame;
using session::test::ctl;
using session::test::text_at;

// The relay task against the stand-in over plain ws on loopback, on an io_context thread of
// its own, with the test's clock; the ingress is read by the test. `env` goes before the
// stand-in's command (its RELAY_STANDIN_* settings).
class PlainRelay {
 public:
  PlainRelay(const std::filesystem::path& dir, Clock& clock, const std::string& env = "") {
    log_ = dir / "relay.jsonl";
    commands_ = dir / "relay.commands";
    kv::test::write_host_file(commands_, "");
    standin_ = kv::test::ChildProcess(env + (env.empty() ? "" : " ") + "exec /usr/bin/python3 -u " +
                                      (kv::test::source_dir() / "tests/peers/relay_standin.py").string() +
                                      " plain - - " + log_.string() + " " + commands_.string());
    const auto port = standin_.read_line();
    EXPECT_TRUE(port.has_value()) << standin_.stderr_text();
    ingress_ = transport::make_ingress();
    std::promise<transport::RelayHandle> made;
    boost::asio::post(io_, [&] {
      transport::RelayOptions options;
      options.clock = &clock;
      made.set_value(transport::spawn_relay(io_.get_executor(), "ws://127.0.0.1:" + port.value_or("9") + "/ws",
                                            {"host-device-0001", "DESKTOP-TEST", "Windows", "1.4.0"}, ingress_.tx,
                                            options));
    });
    thread_ = std::thread([this] { io_.run(); });
    handle = made.get_future().get();
    ingress_.tx = {};
  }
  ~PlainRelay() {
    work_.reset();
    io_.stop();
    thread_.join();
    standin_.stop();
  }
  std::optional<transport::TransportEvent> next_event() {
    std::optional<transport::TransportEvent> out;
    kv::test::eventually([&] {
      auto r = ingress_.rx.try_recv();
      if (r.has_item()) out.emplace(r.take());
      return out.has_value();
    });
    return out;
  }
  void command(const std::string& line) { std::ofstream(commands_, std::ios::app) << line << "\n"; }
  // The binary messages the stand-in received, as hex.
  std::vector<std::string> received_hex() const {
    std::vector<std::string> out;
    for (const auto& l : kv::test::read_lines(log_)) {
      const auto at = l.find("\"hex\": \"");
      if (at == std::string::npos) continue;
      out.push_back(l.substr(at + 8, l.find('"', at + 8) - at - 8));
    }
    return out;
  }
  // The binary messages the stand-in received, in order: their bytes (only the first 16 of a
  // message it logged shortened) and their length.
  struct Message {
    session::Bytes head;
    size_t len = 0;
  };
  std::vector<Message> received() const {
    std::vector<Message> out;
    for (const auto& l : kv::test::read_lines(log_)) {
      const auto at = l.find("\"hex\": \"");
      if (at == std::string::npos) continue;
      Message m;
      m.head = kv::test::from_hex(l.substr(at + 8, l.find('"', at + 8) - at - 8));
      const auto len = l.find("\"len\": ");
      m.len = len == std::string::npos ? m.head.size() : std::stoul(l.substr(len + 7));
      out.push_back(std::move(m));
    }
    return out;
  }
  // Whether a line of the stand-in's log holds `text`.
  bool logged(const std::string& text) const {
    for (const auto& l : kv::test::read_lines(log_))
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  size_t received_with_opcode(uint8_t op) const {
    char prefix[3];
    std::snprintf(prefix, sizeof prefix, "%02x", op);
    size_t n = 0;
    for (const auto& h : received_hex()) n += h.rfind(prefix, 0) == 0;
    return n;
  }

  transport::RelayHandle handle;

 private:
  std::filesystem::path log_, commands_;
  kv::test::ChildProcess standin_;
  transport::Ingress ingress_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
};

class RuntimeInbound : public LoopTest {
 protected:
  void TearDown() override {
    set_accepting(true);
    LoopTest::TearDown();
  }
  void deliver(transport::TransportEvent event) { run_to_completion(handle_transport_event(loop_, std::move(event))); }

  // The host's actions go to the relay stand-in's connection while this lives; its
  // registration has been delivered when `registered`. At its end the probe is back, and the
  // framing state and file service the test lent the actions are let go.
  struct UsingRelay {
    UsingRelay(ActionContext& context, transport::RelayHandle* before, bool registered)
        : context(context), before(before), registered(registered) {}
    UsingRelay(const UsingRelay&) = delete;
    UsingRelay& operator=(const UsingRelay&) = delete;
    ~UsingRelay() {
      context.relay = before;
      context.framing = nullptr;
      context.file_service = nullptr;
    }
    ActionContext& context;
    transport::RelayHandle* before;
    const bool registered;
  };
  [[nodiscard]] UsingRelay use_relay(PlainRelay& relay) {
    transport::RelayHandle* before = context_.relay;
    context_.relay = &relay.handle;
    auto ev = relay.next_event();
    const bool registered = ev && std::holds_alternative<transport::RelayRegistered>(*ev);
    if (registered) deliver(std::move(*ev));
    return UsingRelay(context_, before, registered);
  }
  void deliver(FrameSource source, session::Bytes frame) {
    if (source.is_lan()) {
      deliver(transport::LanFrame{source.conn, std::move(frame), {}});
    } else {
      deliver(transport::RelayFrame{std::move(frame), {}});
    }
  }

  // The run loop on a thread of its own, for the tests whose roster looks run on a pool;
  // ended, and the checks let go of the pool, however the test ends.
  class PooledLoop {
   public:
    PooledLoop(LoopHandles& loop, async::BlockingPool& pool) : loop_(loop) { loop_.lan_auth_checks.pool = &pool; }
    ~PooledLoop() {
      work_.reset();
      io_.stop();
      thread_.join();
      loop_.lan_auth_checks.tasks.clear();
      loop_.lan_auth_checks.reload = nullptr;
      loop_.lan_auth_checks.pool = nullptr;
    }
    PooledLoop(const PooledLoop&) = delete;
    PooledLoop& operator=(const PooledLoop&) = delete;

    // Runs `fn` on the loop's thread and waits for it.
    void on_loop(const std::function<void()>& fn) {
      std::promise<void> done;
      boost::asio::post(io_, [&] {
        fn();
        done.set_value();
      });
      done.get_future().wait();
    }
    // The loop's executor, for work the test hands it without waiting.
    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    // One event handed to the loop; the handler is not waited for.
    std::future<void> post(transport::TransportEvent event) {
      return boost::asio::co_spawn(io_, handle_transport_event(loop_, std::move(event)), boost::asio::use_future);
    }
    std::future<void> post(FrameSource source, session::Bytes frame) {
      if (source.is_lan()) return post(transport::LanFrame{source.conn, std::move(frame), {}});
      return post(transport::RelayFrame{std::move(frame), {}});
    }
    // One direct frame handled on the loop's thread; false when it did not end within the bound.
    bool handled(uint64_t conn, session::Bytes frame) {
      return post(FrameSource::lan(conn), std::move(frame)).wait_for(20s) == std::future_status::ready;
    }
    // No look running and nothing waiting for one.
    bool idle() {
      return kv::test::eventually([&] {
        bool quiet = false;
        on_loop([&] {
          const LanAuthChecks& c = loop_.lan_auth_checks;
          quiet = !c.looking && c.running.empty() && c.held.empty();
          // Nothing held: the running totals are back to nothing, whatever came and went.
          if (quiet) {
            EXPECT_EQ(c.held.frames(), 0u);
            EXPECT_EQ(c.held.bytes(), 0u);
          }
        });
        return quiet;
      });
    }

   private:
    LoopHandles& loop_;
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
    std::thread thread_{[this] { io_.run(); }};
  };
};

// Direct connections as the transport registers them, with their writer queues kept so the
// test sees what the loop asked of each (frames, and the close behind a refusal).
struct FakeLanConns {
  explicit FakeLanConns(Clock& clock) : registry(clock) {}
  void open(uint64_t conn) {
    auto [tx, rx] = async::Channel<transport::LanOutboundFrame>::unbounded();
    transport::LanConn c;
    c.writer_tx = std::move(tx);
    c.cells = std::make_shared<transport::LanConnCells>();
    c.close_connection = [this] { ++hard_closes; };
    registry.insert(conn, std::move(c));
    queues.emplace(conn, std::move(rx));
  }
  // What the writer of `conn` was handed since the last call: the frames, and whether the
  // close behind them came last.
  struct Written {
    size_t frames = 0;
    bool closed_behind = false;
  };
  Written take(uint64_t conn) {
    Written w;
    for (;;) {
      auto r = queues.at(conn).try_recv();
      if (!r.has_item()) return w;
      if (r.take().close_after) {
        w.closed_behind = true;
      } else {
        EXPECT_FALSE(w.closed_behind) << "a frame behind the close";
        ++w.frames;
      }
    }
  }
  // The frames the writer of `conn` was handed since the last call (a close left out).
  std::vector<session::Bytes> frames(uint64_t conn) {
    std::vector<session::Bytes> out;
    for (;;) {
      auto r = queues.at(conn).try_recv();
      if (!r.has_item()) return out;
      auto f = r.take();
      if (!f.close_after) out.push_back(std::move(f.frame));
    }
  }
  transport::LanConnRegistry registry;
  std::map<uint64_t, async::Receiver<transport::LanOutboundFrame>> queues;
  int hard_closes = 0;
};

// A stranger floods LAN-auth frames (35,000 in 3 s, reconnecting after each refusal) while
// a paired viewer watches on connection 1. What the flood costs the loop is what takes
// pictures from the viewer: each judged authentication reads the roster on the loop's
// thread. The flood gets one judgement per connection and at most four refusals a second;
// every other stranger frame is dropped before the driver, and the viewer's own frames
// still reach it.
TEST_F(RuntimeInbound, StrangerFloodLeavesTheLiveViewersCadence) {
  set_accepting(true);
  FakeLanConns lan(clock_);
  context_.lan = &lan.registry;
  context_.lan_enqueue = [&lan](uint64_t conn, std::vector<uint8_t> frame) {
    return transport::lan_enqueue_frame(lan.registry, conn, std::move(frame));
  };
  Viewer v;
  lan.open(1);
  const std::string sid = lan_session(v, 1);
  // The viewer's own authentication, judged through the loop, marks its connection.
  deliver(FrameSource::lan(1), ctl(1, arr({str("viewer-1")})));
  ASSERT_TRUE(transport::lan_conn_authenticated(lan.registry, 1));
  (void)lan.take(1);
  (void)executor_.take();

  constexpr uint64_t kFrames = 35'000;
  constexpr uint64_t kPerConnection = 50;
  const auto step = std::chrono::nanoseconds(3s) / (kFrames / kPerConnection);
  uint64_t refusals_sent = 0;
  uint64_t viewer_judged = 0;
  for (uint64_t c = 0; c < kFrames / kPerConnection; ++c) {
    const uint64_t conn = 100 + c;
    lan.open(conn);
    for (uint64_t i = 0; i < kPerConnection; ++i) deliver(FrameSource::lan(conn), ctl(1, arr({str("stranger")})));
    const auto written = lan.take(conn);
    EXPECT_LE(written.frames, 1u) << "one judgement per connection";
    refusals_sent += written.frames;
    EXPECT_TRUE(transport::lan_conn_refused(lan.registry, conn)) << conn;
    EXPECT_TRUE(written.closed_behind) << conn;
    lan.registry.remove(conn);
    if (c % 100 == 0) {
      // The viewer re-authenticates mid-flood: judged at once, whatever the stranger spent.
      deliver(FrameSource::lan(1), ctl(1, arr({str("viewer-1")})));
      const auto reply = lan.take(1);
      EXPECT_FALSE(reply.closed_behind);
      viewer_judged += reply.frames;
    }
    clock_.advance(step);
  }
  EXPECT_LE(refusals_sent, 4 * kLanAuthRefusalsPerSecond) << "roster reads for the stranger in 3 s";
  EXPECT_GE(refusals_sent, 3u);
  EXPECT_EQ(viewer_judged, kFrames / kPerConnection / 100);
  EXPECT_FALSE(transport::lan_conn_refused(lan.registry, 1));
  EXPECT_EQ(lan.hard_closes, 0) << "every close went behind the queue";
  ASSERT_TRUE(d_.live && d_.live->established());
  EXPECT_EQ(d_.live->session_id, sid);
  const size_t warned = lines_with(new_lines(), "too many refusals this second");
  EXPECT_GE(warned, 3u);
  EXPECT_LE(warned, 4u) << "one line a second";
}

// With a worker pool, a direct authentication never reads the roster on the loop's thread:
// an attempt whose client the roster in memory does not hold waits for a look at the file on
// the pool while the handler returns, the looks never overlap (the attempts that come while
// one runs wait for the next, which reads the file only if it changed), a repeat from a
// connection whose attempt waits is dropped, a connection gone before its verdict gets
// nothing, and a client the roster in memory holds is judged at once while the disk stalls.
TEST_F(RuntimeInbound, DirectAuthenticationReadsTheRosterOffTheLoop) {
  set_accepting(true);
  FakeLanConns lan(clock_);
  context_.lan = &lan.registry;
  context_.lan_enqueue = [&lan](uint64_t conn, std::vector<uint8_t> frame) {
    return transport::lan_enqueue_frame(lan.registry, conn, std::move(frame));
  };
  Viewer v;
  pair("viewer-1", v.key_b64());
  async::BlockingPool pool("t-lan-auth", 2);
  // A disk that answers only while the test lets it.
  std::mutex disk_mu;
  std::condition_variable disk_cv;
  bool disk_open = false;
  auto set_disk = [&](bool open) {
    std::lock_guard lock(disk_mu);
    disk_open = open;
    disk_cv.notify_all();
  };
  std::atomic<int> looks{0};
  std::atomic<int> reads{0};
  loop_.lan_auth_checks.reload = [&](const std::optional<storage::RosterFileStamp>& known) {
    ++looks;
    std::unique_lock lock(disk_mu);
    disk_cv.wait(lock, [&] { return disk_open; });
    auto found = storage::reload_active_roster_if_changed(known);
    reads += found.has_value();
    return found;
  };
  PooledLoop run(loop_, pool);
  auto handled = [&](uint64_t conn, session::Bytes frame) { return run.handled(conn, std::move(frame)); };
  auto on_loop = [&](const std::function<void()>& fn) { run.on_loop(fn); };
  auto idle = [&] { return run.idle(); };

  for (uint64_t conn : {7, 8, 9}) lan.open(conn);
  EXPECT_TRUE(handled(7, ctl(1, arr({str("stranger")}))));
  EXPECT_TRUE(handled(8, ctl(1, arr({str("viewer-1")}))));
  EXPECT_TRUE(handled(9, ctl(1, arr({str("viewer-1")}))));
  EXPECT_TRUE(kv::test::eventually([&] { return looks.load() == 1; }));  // one look waits on the disk
  EXPECT_TRUE(handled(7, ctl(1, arr({str("stranger")})))) << "a repeat while its attempt waits";
  EXPECT_EQ(lan.take(7).frames, 0u);
  EXPECT_FALSE(transport::lan_conn_authenticated(lan.registry, 8));
  lan.registry.remove(9);

  set_disk(true);
  EXPECT_TRUE(idle());
  EXPECT_EQ(looks.load(), 2) << "the attempts that came during the first look waited for a second";
  EXPECT_EQ(reads.load(), 1) << "the second found the file unchanged";
  const auto stranger = lan.take(7);
  EXPECT_EQ(stranger.frames, 1u);
  EXPECT_TRUE(stranger.closed_behind);
  EXPECT_TRUE(transport::lan_conn_refused(lan.registry, 7));
  const auto viewer = lan.take(8);
  EXPECT_EQ(viewer.frames, 1u);
  EXPECT_FALSE(viewer.closed_behind);
  EXPECT_TRUE(transport::lan_conn_authenticated(lan.registry, 8));
  on_loop([&] {
    EXPECT_EQ(d_.lan_auth.count(8), 1u);
    EXPECT_EQ(d_.lan_auth.count(9), 0u) << "a connection gone before its verdict";
    EXPECT_EQ(d_.roster_in_memory, nullptr);
  });

  // The disk stalls again: a viewer the roster in memory holds is judged at once.
  set_disk(false);
  lan.open(10);
  EXPECT_TRUE(handled(10, ctl(1, arr({str("viewer-1")}))));
  const auto known = lan.take(10);
  EXPECT_EQ(known.frames, 1u);
  EXPECT_TRUE(transport::lan_conn_authenticated(lan.registry, 10));
  // The look behind it sees a change of the file once the disk answers: a revoked viewer
  // waits for nothing more than that look to be refused.
  ASSERT_TRUE(storage::set_paired_client_status("viewer-1", "unpaired").ok());
  set_disk(true);
  EXPECT_TRUE(idle());
  EXPECT_EQ(reads.load(), 2);
  lan.open(11);
  EXPECT_TRUE(handled(11, ctl(1, arr({str("viewer-1")}))));
  EXPECT_TRUE(idle());
  const auto revoked = lan.take(11);
  EXPECT_EQ(revoked.frames, 1u);
  EXPECT_TRUE(revoked.closed_behind);
}

// A session request on a direct connection never reads the roster on the loop's thread:
// while the roster's file is held on a stalled disk the loop answers other work, and the
// requests wait for a look at the file that began after they came. The roster in memory
// still holds a viewer unpaired a moment ago (it authenticated before): its request is
// refused all the same, while a paired viewer gets its session, with the frame it sent
// behind its request applied after it.
TEST_F(RuntimeInbound, SessionRequestReadsTheRosterOffTheLoop) {
  set_accepting(true);
  FakeLanConns lan(clock_);
  context_.lan = &lan.registry;
  context_.lan_enqueue = [&lan](uint64_t conn, std::vector<uint8_t> frame) {
    return transport::lan_enqueue_frame(lan.registry, conn, std::move(frame));
  };
  Viewer v;
  pair("viewer-1", v.key_b64());
  pair("viewer-2", v.key_b64());
  async::BlockingPool pool("t-lan-auth", 2);
  PooledLoop run(loop_, pool);
  // One event handed to the loop; the handler is not waited for.
  std::vector<std::future<void>> events;
  auto deliver = [&](uint64_t conn, session::Bytes frame) {
    events.push_back(run.post(FrameSource::lan(conn), std::move(frame)));
  };
  auto on_loop = [&](const std::function<void()>& fn) { run.on_loop(fn); };
  auto idle = [&] { return run.idle(); };

  for (uint64_t conn : {1, 2}) lan.open(conn);
  deliver(1, ctl(1, arr({str("viewer-1")})));
  deliver(2, ctl(1, arr({str("viewer-2")})));
  ASSERT_TRUE(idle());
  ASSERT_TRUE(transport::lan_conn_authenticated(lan.registry, 1));
  ASSERT_TRUE(transport::lan_conn_authenticated(lan.registry, 2));
  EXPECT_EQ(lan.take(1).frames, 1u);
  EXPECT_EQ(lan.take(2).frames, 1u);
  ASSERT_TRUE(storage::set_paired_client_status("viewer-2", "unpaired").ok());
  (void)new_lines();

  // Every read of the roster's file now waits until the test opens the gate.
  kv::test::GateClock gate;
  struct Restore {
    Clock* clock;
    ~Restore() {
      set_process_clock(clock);
      (void)winsim::clear_fault_rules();
    }
  } restore{&clock_};
  set_process_clock(&gate);
  ASSERT_TRUE(winsim::add_fault_rule({"ReadFile", "paired-clients", 0, 1, 0, "delay:1"}).ok());
  std::thread watchdog([&] { gate.open_after(10s); });

  deliver(1, ctl(4, arr({str("hello")})));
  const bool held = gate.wait_for_held(10s);
  deliver(1, ctl(84, arr({str("caps-v1"), b(true)})));  // view-only, behind the request
  deliver(2, ctl(4, arr({str("hello")})));
  bool answered = false;
  on_loop([&] { answered = true; });
  const bool loop_done_while_held = !gate.is_open();
  const size_t replies_while_held = lan.take(1).frames;
  gate.open();
  watchdog.join();

  EXPECT_TRUE(held) << "the roster's file was read";
  EXPECT_TRUE(answered);
  EXPECT_TRUE(loop_done_while_held) << "the run loop waited for the roster's file";
  EXPECT_FALSE(gate.opened_late());
  EXPECT_EQ(replies_while_held, 0u) << "admitted before the roster's file was seen";
  ASSERT_TRUE(idle());
  for (auto& e : events) EXPECT_EQ(e.wait_for(20s), std::future_status::ready);

  EXPECT_GE(lan.take(1).frames, 1u) << "the paired viewer's session reply";
  const auto revoked = lan.take(2);
  EXPECT_EQ(revoked.frames, 0u);
  on_loop([&] {
    ASSERT_TRUE(d_.live.has_value());
    EXPECT_EQ(d_.live->client_id, "viewer-1");
    EXPECT_TRUE(d_.live->view_only) << "the frame behind the request was applied after it";
    EXPECT_TRUE(d_.pending.empty()) << "the unpaired viewer's request";
    EXPECT_EQ(d_.roster_in_memory, nullptr);
  });
  EXPECT_EQ(lines_with(new_lines(), "session request from revoked client"), 1u);
}

// A session's start never reads the roster on the loop's thread: the message that finishes
// a direct handshake (the pinned key, the client's standing and then the viewer's name for
// the session) and a relay session offer wait for a look at the roster's file on the pool,
// while the loop answers other work. The look still reads a file that changed: a viewer
// unpaired a moment before its handshake ends, or before its relay offer, is refused, and
// so is a viewer the roster never held; a paired viewer gets its session, named as the
// roster names it, without any read of the file when it did not change.
TEST_F(RuntimeInbound, SessionStartReadsNoRosterOnTheLoop) {
  set_accepting(true);
  FakeLanConns lan(clock_);
  context_.lan = &lan.registry;
  context_.lan_enqueue = [&lan](uint64_t conn, std::vector<uint8_t> frame) {
    return transport::lan_enqueue_frame(lan.registry, conn, std::move(frame));
  };
  Viewer v1;
  Viewer v2;
  Viewer vr;
  pair("viewer-1", v1.key_b64());
  pair("viewer-2", v2.key_b64());
  pair("viewer-3", vr.key_b64());
  pair("viewer-4", vr.key_b64());
  async::BlockingPool pool("t-lan-auth", 2);
  PooledLoop run(loop_, pool);
  // One event handed to the loop; the handler is not waited for.
  std::vector<std::future<void>> events;
  auto deliver = [&](FrameSource source, session::Bytes frame) { events.push_back(run.post(source, std::move(frame))); };
  auto on_loop = [&](const std::function<void()>& fn) { run.on_loop(fn); };
  // Every event handled and no frame waiting for the roster.
  auto settled = [&] {
    for (auto& e : events)
      if (e.wait_for(20s) != std::future_status::ready) return false;
    return run.idle();
  };
  auto opcodes = [](const std::vector<session::Bytes>& frames) {
    std::vector<uint8_t> out;
    for (const auto& f : frames) out.push_back(f.at(0));
    return out;
  };
  // Authentication, session request and the first two handshake messages on `conn` (the
  // roster's file read freely); the session id.
  auto open_handshake = [&](uint64_t conn, const std::string& client, Viewer& v) {
    lan.open(conn);
    deliver(FrameSource::lan(conn), ctl(1, arr({str(client)})));
    EXPECT_TRUE(settled());
    deliver(FrameSource::lan(conn), ctl(4, arr({str("hello")})));
    EXPECT_TRUE(settled());
    std::string sid;
    on_loop([&] { sid = d_.live ? d_.live->session_id : ""; });
    (void)lan.frames(conn);
    deliver(FrameSource::lan(conn), proto::encode_handshake_message(sid, v.write()));
    EXPECT_TRUE(settled());
    for (const auto& f : lan.frames(conn)) {
      if (f.at(0) != proto::ControlOpcode::kHandshake) continue;
      const Value reply = payload_of(f);
      const auto* m = reply.as_array() && reply.as_array()->size() == 2 ? (*reply.as_array())[1].as_bin() : nullptr;
      EXPECT_TRUE(m != nullptr && v.read(m->bytes));
    }
    return sid;
  };

  // Every read of the roster's file from here on waits on the stage's gate.
  std::deque<kv::test::GateClock> gates;
  struct Restore {
    Clock* clock;
    ~Restore() {
      set_process_clock(clock);
      (void)winsim::clear_fault_rules();
    }
  } restore{&clock_};
  ASSERT_TRUE(winsim::add_fault_rule({"ReadFile", "paired-clients", 0, 1, 0, "delay:1"}).ok());
  auto closed_gate = [&]() -> kv::test::GateClock& {
    set_process_clock(&gates.emplace_back());
    return gates.back();
  };
  auto opened_gate = [&] { set_process_clock(&gates.emplace_back()); gates.back().open(); };
  opened_gate();

  // A viewer unpaired while its handshake runs: the roster's file changed, and the message
  // that ends the handshake waits for the look that reads it.
  const std::string sid2 = open_handshake(2, "viewer-2", v2);
  ASSERT_FALSE(sid2.empty());
  ASSERT_TRUE(storage::set_paired_client_status("viewer-2", "unpaired").ok());
  (void)new_lines();
  {
    kv::test::GateClock& gate = closed_gate();
    std::thread watchdog([&] { gate.open_after(10s); });
    deliver(FrameSource::lan(2), proto::encode_handshake_message(sid2, v2.write()));
    const bool held = gate.wait_for_held(10s);
    bool answered = false;
    on_loop([&] { answered = true; });
    const bool loop_done_while_held = !gate.is_open();
    const size_t replies_while_held = lan.frames(2).size();
    gate.open();
    watchdog.join();
    EXPECT_TRUE(held) << "the roster's file was read";
    EXPECT_TRUE(answered);
    EXPECT_TRUE(loop_done_while_held) << "the run loop waited for the roster's file";
    EXPECT_FALSE(gate.opened_late());
    EXPECT_EQ(replies_while_held, 0u) << "judged before the roster's file was seen";
  }
  ASSERT_TRUE(settled());
  EXPECT_EQ(opcodes(lan.frames(2)), std::vector<uint8_t>{proto::ControlOpcode::kSessionEnd}) << "refused";
  on_loop([&] { EXPECT_FALSE(d_.live.has_value()); });
  EXPECT_EQ(lines_with(new_lines(), "authorization failed"), 1u);

  // A paired viewer, the roster's file unchanged since the last look: its handshake ends and
  // its session starts, named, without a read of the file at all.
  opened_gate();
  const std::string sid1 = open_handshake(1, "viewer-1", v1);
  ASSERT_FALSE(sid1.empty());
  {
    kv::test::GateClock& gate = closed_gate();
    std::thread watchdog([&] { gate.open_after(10s); });
    deliver(FrameSource::lan(1), proto::encode_handshake_message(sid1, v1.write()));
    const bool started = kv::test::eventually([&] {
      bool established = false;
      on_loop([&] { established = d_.live && d_.live->established(); });
      return established;
    });
    const bool started_while_held = !gate.is_open();
    gate.open();
    watchdog.join();
    EXPECT_TRUE(started);
    EXPECT_TRUE(started_while_held) << "the session's start waited for the roster's file";
    EXPECT_FALSE(gate.opened_late()) << "the run loop read the roster's file";
  }
  ASSERT_TRUE(settled());
  on_loop([&] {
    ASSERT_TRUE(d_.live.has_value());
    EXPECT_EQ(d_.live->client_id, "viewer-1");
    EXPECT_EQ(d_.live->authorized_peer, std::optional<std::string>("viewer-1"));
  });
  const auto status = lock_host_status()->session;
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->client_name, "viewer viewer-1");
  EXPECT_EQ(status->transport, "lan");

  // Relay offers: from a viewer unpaired a moment before (the file changed), then from a
  // paired one behind it, then from a viewer the roster never held.
  (void)relay_.frames();
  ASSERT_TRUE(storage::set_paired_client_status("viewer-4", "unpaired").ok());
  (void)new_lines();
  {
    kv::test::GateClock& gate = closed_gate();
    std::thread watchdog([&] { gate.open_after(10s); });
    deliver(FrameSource::relay(), ctl(5, arr({str("rs-4"), str("viewer-4")})));
    const bool held = gate.wait_for_held(10s);
    deliver(FrameSource::relay(), ctl(5, arr({str("rs-3"), str("viewer-3")})));
    bool answered = false;
    on_loop([&] { answered = true; });
    const bool loop_done_while_held = !gate.is_open();
    const size_t replies_while_held = relay_.frames().size();
    gate.open();
    watchdog.join();
    EXPECT_TRUE(held) << "the roster's file was read";
    EXPECT_TRUE(answered);
    EXPECT_TRUE(loop_done_while_held) << "the run loop waited for the roster's file";
    EXPECT_FALSE(gate.opened_late());
    EXPECT_EQ(replies_while_held, 0u) << "judged before the roster's file was seen";
  }
  ASSERT_TRUE(settled());
  deliver(FrameSource::relay(), ctl(5, arr({str("rs-9"), str("nobody")})));
  ASSERT_TRUE(settled());
  const auto relayed = opcodes(relay_.frames());
  ASSERT_GE(relayed.size(), 3u);
  EXPECT_EQ(relayed.front(), proto::ControlOpcode::kSessionEnd) << "the unpaired viewer's offer";
  EXPECT_EQ(relayed[1], proto::ControlOpcode::kSessionParameters) << "the paired viewer's offer";
  EXPECT_EQ(relayed.back(), proto::ControlOpcode::kSessionEnd) << "the stranger's offer";
  EXPECT_EQ(std::count(relayed.begin(), relayed.end(), proto::ControlOpcode::kSessionEnd), 2);
  EXPECT_GE(lines_with(new_lines(), "relay session for non-active client"), 1u);
  on_loop([&] {
    ASSERT_EQ(d_.pending.size(), 1u) << "the relay's session waits beside the live one";
    EXPECT_EQ(d_.pending.front().client_id, "viewer-3");
    EXPECT_EQ(d_.roster_in_memory, nullptr);
  });
}

// What a connection has sent behind its waiting session request is bounded even when its
// transport does not stop reading it (these frames come straight to the loop, with no
// reader to hold): the loop asks the transport to hold the connection's reading, and past
// what the ingress can have had on its way (its capacity in frames, its byte budget) the
// connection is refused and nothing it sent reaches the driver.
TEST_F(RuntimeInbound, FramesHeldBehindASessionRequestAreBounded) {
  struct Row {
    const char* name;
    size_t frames;
    size_t bytes;  // of each frame's padding
  };
  const Row rows[] = {
      {"frames past the ingress's capacity", transport::kIngressCapacity + 1, 0},
      {"bytes past the ingress's budget", 130, 256 * 1024 - 64},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string other = "viewer-2-" + std::to_string(&row - rows);
    set_accepting(true);
    d_.live.reset();
    d_.lan_auth.clear();
    FakeLanConns lan(clock_);
    context_.lan = &lan.registry;
    context_.lan_enqueue = [&lan](uint64_t conn, std::vector<uint8_t> frame) {
      return transport::lan_enqueue_frame(lan.registry, conn, std::move(frame));
    };
    Viewer v;
    pair("viewer-1", v.key_b64());
    async::BlockingPool pool("t-lan-auth", 1);
    PooledLoop run(loop_, pool);
    auto handled = [&](uint64_t conn, session::Bytes frame) { return run.handled(conn, std::move(frame)); };
    auto idle = [&] { return run.idle(); };
    lan.open(1);
    ASSERT_TRUE(handled(1, ctl(1, arr({str("viewer-1")}))));
    ASSERT_TRUE(idle());
    EXPECT_EQ(lan.take(1).frames, 1u);
    pair(other, v.key_b64());  // the file changed: the next look reads it

    kv::test::GateClock gate;
    struct Restore {
      Clock* clock;
      ~Restore() {
        set_process_clock(clock);
        (void)winsim::clear_fault_rules();
      }
    } restore{&clock_};
    set_process_clock(&gate);
    ASSERT_TRUE(winsim::add_fault_rule({"ReadFile", "paired-clients", 0, 1, 0, "delay:1"}).ok());
    std::thread watchdog([&] { gate.open_after(60s); });
    EXPECT_TRUE(handled(1, ctl(4, arr({str("hello")}))));
    EXPECT_TRUE(transport::lan_conn_reading_held(lan.registry, 1)) << "the connection is not read meanwhile";
    session::Bytes padding(row.bytes, 0x5A);
    for (size_t i = 0; i < row.frames; ++i) {
      EXPECT_TRUE(handled(1, ctl(84, arr({str("caps-v1"), b(true), Value::bin(padding)}))));
      if (i + 1 < row.frames) {
        ASSERT_FALSE(transport::lan_conn_refused(lan.registry, 1)) << i;
      }
    }
    EXPECT_TRUE(transport::lan_conn_refused(lan.registry, 1));
    gate.open();
    watchdog.join();
    ASSERT_TRUE(idle());
    EXPECT_EQ(lan.take(1).frames, 0u) << "no session reply";
    run.on_loop([&] { EXPECT_FALSE(d_.live.has_value()); });
    context_.lan = nullptr;
    context_.lan_enqueue = nullptr;
  }
}

// Every route together holds at most kHeldFramesInTotal frames and kHeldBytesInTotal bytes
// behind frames that wait for the roster, however many connections hold some. Connections
// each holding up to their own bound fill the total; the one whose frame would pass it is
// refused (still within its own bound) and nothing it sent reaches the driver, while the
// others go on, one that began to wait before it among them: once the looks end their
// frames are handed on, and the running totals are back to nothing.
TEST_F(RuntimeInbound, FramesHeldOnEveryConnectionAreBoundedInTotal) {
  struct Row {
    const char* name;
    bool bytes;         // the total that binds: bytes, else frames
    size_t per_conn;    // a connection's own bound in that unit
    size_t total;
  };
  const Row rows[] = {
      {"frames", false, kHeldFramesPerConn, kHeldFramesInTotal},
      {"bytes", true, kHeldBytesPerConn, kHeldBytesInTotal},
  };
  // A keep-alive of exactly `n` bytes (at least its header): held like any frame, and
  // nothing for the driver to do once it is handed on.
  auto keep_alive = [](size_t n) {
    return proto::write_frame(proto::ControlOpcode::kKeepAlive, 0, 0,
                              session::Bytes(n - proto::WireFrameHeader::kSize, 0x5A));
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    set_accepting(true);
    d_.live.reset();
    d_.pending.clear();
    d_.lan_auth.clear();
    FakeLanConns lan(clock_);
    context_.lan = &lan.registry;
    context_.lan_enqueue = [&lan](uint64_t conn, std::vector<uint8_t> frame) {
      return transport::lan_enqueue_frame(lan.registry, conn, std::move(frame));
    };
    async::BlockingPool pool("t-lan-auth", 1);
    PooledLoop run(loop_, pool);
    auto held_now = [&] {
      size_t n = 0;
      run.on_loop([&] { n = row.bytes ? loop_.lan_auth_checks.held.bytes() : loop_.lan_auth_checks.held.frames(); });
      return n;
    };
    // The connections that fill the total at their own bound, one that fills what is left
    // and passes it, and one that only waits beside them.
    const size_t conns = row.total / row.per_conn + 1;
    ASSERT_GE(conns, 3u);
    Viewer v;
    const std::string round = std::string("-") + row.name;
    for (uint64_t c = 1; c <= conns; ++c) pair("viewer-" + std::to_string(c) + round, v.key_b64());
    for (uint64_t c = 1; c <= conns; ++c) {
      lan.open(c);
      ASSERT_TRUE(run.handled(c, ctl(1, arr({str("viewer-" + std::to_string(c) + round)}))));
      ASSERT_TRUE(run.idle());
      ASSERT_EQ(lan.take(c).frames, 1u) << "authenticated: " << c;
    }
    pair("viewer-new" + round, v.key_b64());  // the file changed: the next look reads it

    kv::test::GateClock gate;
    struct Restore {
      Clock* clock;
      ~Restore() {
        set_process_clock(clock);
        (void)winsim::clear_fault_rules();
      }
    } restore{&clock_};
    set_process_clock(&gate);
    ASSERT_TRUE(winsim::add_fault_rule({"ReadFile", "paired-clients", 0, 1, 0, "delay:1"}).ok());
    std::thread watchdog([&] { gate.open_after(60s); });
    struct OpenGate {
      kv::test::GateClock& gate;
      std::thread& watchdog;
      ~OpenGate() {
        gate.open();
        if (watchdog.joinable()) watchdog.join();
      }
    } open_gate{gate, watchdog};

    const session::Bytes request = ctl(4, arr({str("hello")}));
    for (uint64_t c = 1; c <= conns; ++c) {
      ASSERT_TRUE(run.handled(c, request));
      ASSERT_TRUE(transport::lan_conn_reading_held(lan.registry, c)) << c;
    }
    // `units` more of the row's unit held behind conn's request, in frames of at most the
    // largest direct message.
    // (The loop handles its events in the order posted: only the last one is waited for.)
    auto fill = [&](uint64_t conn, size_t units) {
      std::future<void> last;
      while (units > 0) {
        size_t n = 1;
        if (row.bytes) {
          n = std::min<size_t>(units, transport::kLanMaxMessageBytes);
          if (units - n > 0 && units - n < proto::WireFrameHeader::kSize) n -= proto::WireFrameHeader::kSize;
        }
        last = run.post(FrameSource::lan(conn), keep_alive(row.bytes ? n : proto::WireFrameHeader::kSize));
        units -= n;
      }
      return !last.valid() || last.wait_for(20s) == std::future_status::ready;
    };
    const size_t request_units = row.bytes ? request.size() : 1;
    for (uint64_t c = 1; c + 2 <= conns; ++c) {
      ASSERT_TRUE(fill(c, row.per_conn - request_units)) << c;
      ASSERT_FALSE(transport::lan_conn_refused(lan.registry, c)) << "at its own bound: " << c;
    }
    const uint64_t passing = conns - 1, beside = conns;
    ASSERT_TRUE(fill(passing, row.total - held_now()));
    EXPECT_EQ(held_now(), row.total);
    ASSERT_FALSE(transport::lan_conn_refused(lan.registry, passing));
    // One frame more, which the connection's own bound still allows, passes the total.
    ASSERT_TRUE(run.handled(passing, keep_alive(proto::WireFrameHeader::kSize)));
    EXPECT_TRUE(transport::lan_conn_refused(lan.registry, passing));
    EXPECT_GE(lines_with(new_lines(), "frames held for the roster on every connection reached their bound"), 1u);
    EXPECT_EQ(held_now(), row.total - (row.bytes ? row.per_conn - request_units : row.per_conn - 1))
        << "what the refused connection held is gone";
    for (uint64_t c = 1; c <= conns; ++c) {
      if (c != passing) {
        EXPECT_FALSE(transport::lan_conn_refused(lan.registry, c)) << c;
      }
    }
    // The one beside still holds what it sends.
    ASSERT_TRUE(run.handled(beside, keep_alive(proto::WireFrameHeader::kSize)));
    EXPECT_FALSE(transport::lan_conn_refused(lan.registry, beside));

    gate.open();
    ASSERT_TRUE(run.idle());
    for (uint64_t c = 1; c <= conns; ++c) {
      const auto written = lan.take(c);
      if (c == passing) {
        EXPECT_EQ(written.frames, 0u) << "no reply to the refused connection's request";
      } else {
        EXPECT_GE(written.frames, 1u) << "the request of " << c << " was judged";
        EXPECT_FALSE(transport::lan_conn_reading_held(lan.registry, c)) << c;
      }
    }
    EXPECT_EQ(held_now(), 0u);
    context_.lan = nullptr;
    context_.lan_enqueue = nullptr;
  }
}

// A direct viewer on a blocking socket: its frames go out as masked binary messages, and the
// host's come back one binary message at a time (10 s to read).
class RawLanViewer {
 public:
  explicit RawLanViewer(uint16_t port) : fd_(kv::test::connect_loopback(port)) {
    if (fd_ < 0) return;
    const timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string request =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    std::string reply;
    char c = 0;
    if (!write_all(reinterpret_cast<const uint8_t*>(request.data()), request.size())) {
      close();
      return;
    }
    while (reply.size() < 4 || reply.compare(reply.size() - 4, 4, "\r\n\r\n") != 0) {
      if (::recv(fd_, &c, 1, 0) != 1) {
        close();
        return;
      }
      reply += c;
    }
    if (reply.rfind("HTTP/1.1 101", 0) != 0) close();
  }
  ~RawLanViewer() { close(); }
  RawLanViewer(const RawLanViewer&) = delete;
  RawLanViewer& operator=(const RawLanViewer&) = delete;

  bool ok() const { return fd_ >= 0; }
  // One frame as one masked binary message; blocks while the host does not read.
  bool send(const session::Bytes& frame) {
    session::Bytes m{0x82};
    if (frame.size() < 126) {
      m.push_back(static_cast<uint8_t>(0x80 | frame.size()));
    } else if (frame.size() <= 0xFFFF) {
      m.insert(m.end(), {0x80 | 126, static_cast<uint8_t>(frame.size() >> 8), static_cast<uint8_t>(frame.size())});
    } else {
      m.push_back(0x80 | 127);
      for (int i = 7; i >= 0; --i) m.push_back(static_cast<uint8_t>(uint64_t{frame.size()} >> (8 * i)));
    }
    const uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
    m.insert(m.end(), mask, mask + 4);
    for (size_t i = 0; i < frame.size(); ++i) m.push_back(frame[i] ^ mask[i % 4]);
    return write_all(m.data(), m.size());
  }
  // The host's next binary message whose opcode is `opcode` (others are passed over).
  std::optional<session::Bytes> read_until(uint8_t opcode) {
    for (;;) {
      uint8_t head[2];
      if (!read_all(head, 2)) return std::nullopt;
      uint64_t len = head[1] & 0x7F;
      if (len >= 126) {
        uint8_t ext[8];
        const size_t n = len == 126 ? 2 : 8;
        if (!read_all(ext, n)) return std::nullopt;
        len = 0;
        for (size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
      }
      session::Bytes payload(len);
      if (!read_all(payload.data(), payload.size())) return std::nullopt;
      if ((head[0] & 0x0F) == 0x02 && !payload.empty() && payload[0] == opcode) return payload;
    }
  }

 private:
  bool write_all(const uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool read_all(uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// A paired viewer finishes its handshake on the real direct-connection server and sends
// 10,000 pointer events right behind its last handshake message, while the look at the
// roster that message waits for is held. The host stops reading the connection (the
// viewer's writes back up in the socket) instead of refusing it; once the look ends the
// session goes on and every event is applied, in the order sent.
TEST_F(RuntimeInbound, ASlowRosterLookClosesNoViewer) {
  set_accepting(true);
  auto net = kv::test::NetnsPair::create({.local = {"192.0.2.1/24"}, .peer = {"192.0.2.2/24"}});
  ASSERT_TRUE(net.ok()) << net.error().one_line();
  // The direct-connection server and the loop's handling of its events on one thread, as
  // the host runs them; the roster's looks on a pool.
  // (Everything the server's and the loop's coroutines use outlives the io_context, which
  // destroys them.)
  transport::LanConnRegistry registry(clock_);
  async::Semaphore permits(transport::kLanMaxConnections);
  transport::Ingress ingress = transport::make_ingress();
  async::BlockingPool pool("t-lan-auth", 1);
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
  auto listener = transport::bind_lan_listener(0);
  ASSERT_TRUE(listener.ok()) << listener.error().one_line();
  const uint16_t port = listener->port();
  auto accept = transport::spawn_lan_accept_loop(io.get_executor(), std::move(*listener), permits, ingress.tx, registry);
  ASSERT_TRUE(accept.ok()) << accept.error().one_line();
  ingress.tx = {};
  context_.lan = &registry;
  context_.lan_enqueue = [r = &registry](uint64_t conn, std::vector<uint8_t> frame) {
    return transport::lan_enqueue_frame(*r, conn, std::move(frame));
  };
  Viewer v;
  pair("viewer-1", v.key_b64());
  loop_.lan_auth_checks.pool = &pool;
  auto handle_events = [&]() -> boost::asio::awaitable<void> {
    for (;;) {
      auto ev = co_await async::recv(ingress.rx);
      if (!ev) co_return;
      co_await handle_transport_event(loop_, std::move(*ev));
    }
  };
  async::Task events_task = async::spawn(io.get_executor(), "t-run-loop", handle_events());
  std::thread io_thread([&] { io.run(); });
  auto on_loop = [&](const std::function<void()>& fn) {
    std::promise<void> done;
    boost::asio::post(io, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  };
  struct StopIo {
    boost::asio::io_context& io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>& work;
    std::thread& thread;
    LoopHandles& loop;
    ~StopIo() {
      work.reset();
      io.stop();
      if (thread.joinable()) thread.join();
      loop.lan_auth_checks.tasks.clear();
      loop.lan_auth_checks.pool = nullptr;
    }
  } stop_io{io, work, io_thread, loop_};

  RawLanViewer viewer(port);
  ASSERT_TRUE(viewer.ok());
  constexpr int kEvents = 10'000;
  std::vector<session::Bytes> events;
  session::Bytes last;
  std::atomic<int> sent{0};
  std::atomic<bool> send_failed{false};
  kv::test::GateClock gate;
  std::thread watchdog;
  std::thread sender;
  struct Stop {
    std::thread& watchdog;
    std::thread& sender;
    kv::test::GateClock& gate;
    Clock* clock;
    ActionContext& context;
    ~Stop() {
      gate.open();
      if (watchdog.joinable()) watchdog.join();
      if (sender.joinable()) sender.join();
      set_process_clock(clock);
      (void)winsim::clear_fault_rules();
      context.lan = nullptr;
      context.lan_enqueue = nullptr;
    }
  } stop{watchdog, sender, gate, &clock_, context_};

  ASSERT_TRUE(viewer.send(ctl(1, arr({str("viewer-1")}))));
  ASSERT_TRUE(viewer.read_until(proto::ControlOpcode::kLanAuthReply).has_value());
  ASSERT_TRUE(viewer.send(ctl(4, arr({str("hello")}))));
  const auto reply = viewer.read_until(proto::ControlOpcode::kSessionReply);
  ASSERT_TRUE(reply.has_value());
  const std::string sid = text_at(payload_of(*reply), 0);
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(viewer.send(proto::encode_handshake_message(sid, v.write())));
  const auto hs = viewer.read_until(proto::ControlOpcode::kHandshake);
  ASSERT_TRUE(hs.has_value());
  const Value hs_reply = payload_of(*hs);
  const auto* m = hs_reply.as_array() && hs_reply.as_array()->size() == 2 ? (*hs_reply.as_array())[1].as_bin() : nullptr;
  ASSERT_TRUE(m != nullptr && v.read(m->bytes));
  last = proto::encode_handshake_message(sid, v.write());
  ASSERT_NO_FATAL_FAILURE(v.finish());

  // The roster's file changes, and its next read is held until the gate opens.
  pair("viewer-2", v.key_b64());
  set_process_clock(&gate);
  ASSERT_TRUE(winsim::add_fault_rule({"ReadFile", "paired-clients", 0, 1, 0, "delay:1"}).ok());
  watchdog = std::thread([&] { gate.open_after(60s); });
  for (int i = 0; i < kEvents; ++i) {
    events.push_back(v.seal('1', session::test::pack(arr({Value::f64(i), Value::f64(kEvents - i), str("Move"), u(0), Value::f64(0),
                                           Value::f64(0)}))));
  }
  sender = std::thread([&] {
    if (!viewer.send(last)) send_failed = true;
    for (const auto& e : events) {
      if (!viewer.send(e)) {
        send_failed = true;
        return;
      }
      ++sent;
    }
  });
  ASSERT_TRUE(gate.wait_for_held(20s)) << "the look read the roster's file";
  // The viewer's frames stay in its socket: the host reads nothing more while the look is
  // held, and keeps only the few that were already on their way.
  std::this_thread::sleep_for(1s);
  size_t held = 0;
  on_loop([&] {
    const auto* queue = loop_.lan_auth_checks.held.find(FrameSource::lan(1));
    held = queue ? queue->size() : 0;
  });
  EXPECT_GE(held, 1u) << "the handshake's last message waits for the look";
  EXPECT_LT(held, 200u) << "frames read while the look was held";
  EXPECT_TRUE(transport::lan_conn_reading_held(registry, 1));
  EXPECT_FALSE(transport::lan_conn_refused(registry, 1));
  gate.open();
  sender.join();
  EXPECT_FALSE(send_failed) << "the host closed the viewer's connection";
  EXPECT_EQ(sent.load(), kEvents);

  size_t applied = 0;
  EXPECT_TRUE(kv::test::eventually([&] {
    on_loop([&] { applied = injector_.pointers.size(); });
    return applied >= static_cast<size_t>(kEvents);
  }, 60s)) << applied;
  on_loop([&] {
    ASSERT_TRUE(d_.live.has_value());
    EXPECT_TRUE(d_.live->established());
    EXPECT_EQ(d_.live->route.conn, 1u);
    ASSERT_EQ(injector_.pointers.size(), static_cast<size_t>(kEvents));
    for (int i = 0; i < kEvents; ++i) {
      if (injector_.pointers[static_cast<size_t>(i)].x != i) {
        ADD_FAILURE() << "event " << i << " applied as " << injector_.pointers[static_cast<size_t>(i)].x;
        break;
      }
    }
  });
  EXPECT_TRUE(registry.contains(1));
  EXPECT_FALSE(transport::lan_conn_reading_held(registry, 1)) << "reading goes on once nothing waits";
  accept->abort();
}

// The relay carries every relayed viewer on one route: while another viewer's session offer
// waits for a look at the roster, the live relayed session's sealed frames go on at once,
// however many, and none is dropped; the offer is judged once the look ends.
TEST_F(RuntimeInbound, LiveRelayedSessionIsNotHeldBehindAnotherViewersOffer) {
  set_accepting(true);
  Viewer live;
  Viewer other;
  pair("viewer-x", other.key_b64());
  async::BlockingPool pool("t-lan-auth", 1);
  PooledLoop run(loop_, pool);
  run.on_loop([&] { (void)relay_session(live); });
  run.on_loop([&] { ASSERT_TRUE(d_.live && d_.live->established()); });
  const auto key_event = session::test::pack(session::test::arr({session::test::u(0), session::test::b(true),
                                                                  session::test::u(0)}));
  ASSERT_TRUE(run.post(FrameSource::relay(), live.seal('0', key_event)).wait_for(20s) == std::future_status::ready);
  size_t keys_before = 0;
  run.on_loop([&] { keys_before = injector_.keys.size(); });
  ASSERT_EQ(keys_before, 1u);
  pair("viewer-y", other.key_b64());  // the file changed: the next look reads it
  (void)relay_.frames();
  (void)new_lines();

  kv::test::GateClock gate;
  struct Restore {
    Clock* clock;
    ~Restore() {
      set_process_clock(clock);
      (void)winsim::clear_fault_rules();
    }
  } restore{&clock_};
  set_process_clock(&gate);
  ASSERT_TRUE(winsim::add_fault_rule({"ReadFile", "paired-clients", 0, 1, 0, "delay:1"}).ok());
  std::thread watchdog([&] { gate.open_after(10s); });
  EXPECT_TRUE(run.post(FrameSource::relay(), ctl(5, arr({str("rs-x"), str("viewer-x")}))).wait_for(20s) ==
              std::future_status::ready);
  const bool held = gate.wait_for_held(10s);
  // More than the route may hold behind a waiting frame (64).
  constexpr size_t kLiveFrames = 80;
  for (size_t i = 0; i < kLiveFrames; ++i)
    EXPECT_TRUE(run.post(FrameSource::relay(), live.seal('0', key_event)).wait_for(20s) == std::future_status::ready);
  size_t keys_while_held = 0;
  run.on_loop([&] { keys_while_held = injector_.keys.size() - keys_before; });
  const bool still_held = !gate.is_open();
  gate.open();
  watchdog.join();
  ASSERT_TRUE(run.idle());
  EXPECT_TRUE(held) << "the offer waited for the roster's file";
  EXPECT_TRUE(still_held);
  EXPECT_EQ(keys_while_held, kLiveFrames) << "the live session's frames waited behind another viewer's offer";
  run.on_loop([&] {
    EXPECT_EQ(injector_.keys.size() - keys_before, kLiveFrames);
    // The offer was judged once the look ended: it waits beside the live session until its
    // handshake proves the key, as the driver does it.
    ASSERT_TRUE(d_.live.has_value());
    EXPECT_NE(d_.live->client_id, "viewer-x");
    const session::LiveSession* waiting = session::pending_on(d_, FrameSource::relay());
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(waiting->client_id, "viewer-x");
  });
  EXPECT_EQ(lines_with(new_lines(), "relay frame dropped"), 0u);
}

// A relayed viewer comes back as a new instance: its offer waits beside the live session,
// whose media goes on, and its handshake runs through the same relay. While the old
// session's media waits in the relay queue (the relay stopped reading, so the host's writes
// are held back) the new instance's last handshake message proves the key: the new session
// supersedes the live one, and what that session still had queued and not yet begun to
// write goes nowhere. The relay gets no sealed frame of the old session beyond those
// written, or being written, when the proof was handled; then the old session's end, then
// the new session, whose media opens with the new instance's keys. The drop is one line
// with its count.
TEST_F(RuntimeInbound, ASupersededRelayedSessionsQueuedFramesAreNotSent) {
  PlainRelay relay(root_, clock_, "RELAY_STANDIN_HEX_MAX=4096");
  const UsingRelay using_relay = use_relay(relay);
  ASSERT_TRUE(using_relay.registered);

  Viewer first;
  const std::string old_sid = relay_session(first, "rs-old", "viewer-r");
  ASSERT_TRUE(d_.live && d_.live->established());

  // The same viewer's new instance offers through the relay and sends its first handshake
  // message; the host's reply comes back through the relay.
  auto from_viewer = [&](const session::Bytes& frame) {
    relay.command("send " + kv::test::to_hex(frame));
    auto e = relay.next_event();
    ASSERT_TRUE(e && std::holds_alternative<transport::RelayFrame>(*e));
    deliver(std::move(*e));
  };
  Viewer second(first.key);
  from_viewer(ctl(5, arr({str("rs-new"), str("viewer-r")})));
  ASSERT_TRUE(d_.live && d_.live->session_id == old_sid) << "the offer proved nothing yet";
  ASSERT_NE(session::pending_on(d_, FrameSource::relay()), nullptr);
  from_viewer(proto::encode_handshake_message("rs-new", second.write()));
  std::optional<session::Bytes> reply;
  ASSERT_TRUE(kv::test::eventually(
      [&] {
        for (const auto& m : relay.received())
          if (!m.head.empty() && m.head[0] == proto::ControlOpcode::kHandshake && m.len == m.head.size()) reply = m.head;
        return reply.has_value();
      },
      60s));
  const Value answer = session::test::payload_of(*reply);
  ASSERT_TRUE(answer.as_array() && answer.as_array()->size() == 2);
  EXPECT_EQ(session::test::text_at(answer, 0), "rs-new");
  const auto* message = (*answer.as_array())[1].as_bin();
  ASSERT_TRUE(message && second.read(message->bytes));
  const session::Bytes proof = proto::encode_handshake_message("rs-new", second.write());
  second.finish();

  proto::MediaFramingState framing;
  context_.framing = &framing;
  MediaRouting routing(clock_, false);
  auto keyframe = [](size_t size) {
    proto::EncodedVideoPacket p;
    p.data.assign(size, 0x65);
    p.keyframe = true;
    return p;
  };
  auto drained = [&] { return transport::relay_queue_counters(relay.handle).drained_bytes; };

  // Everything queued so far is out; then the relay stops reading and the old session's
  // media piles up behind the held-back writes.
  transport::relay_set_video_ceiling(relay.handle, 1e6, 0);  // the smallest send buffer
  ASSERT_TRUE(kv::test::eventually([&] { return transport::relay_queued_bytes(relay.handle) == 0; }));
  const uint64_t drained_at_start = drained();
  relay.command("pause");
  ASSERT_TRUE(kv::test::eventually([&] { return relay.logged("\"line\": \"pause\""); }));
  constexpr size_t kOldFrames = 300;
  constexpr size_t kOldPayload = 60'000;  // one sealed frame each
  // A message of the relay's own amid them: it stays.
  const session::Bytes own = ctl(99, arr({str("the relay's own")}));
  for (size_t i = 0; i < kOldFrames; ++i) {
    route_encoded_video(routing, context_, keyframe(kOldPayload));
    if (i == kOldFrames / 2) {
      ASSERT_TRUE(transport::relay_send_frame(relay.handle, own));
    }
  }
  uint64_t last = ~uint64_t{0};
  ASSERT_TRUE(kv::test::eventually(
      [&] {
        std::this_thread::sleep_for(300ms);
        const uint64_t now = drained();
        return std::exchange(last, now) == now;
      },
      60s))
      << "the relay's writes never stalled";
  ASSERT_GT(transport::relay_queued_bytes(relay.handle), 0u) << "frames of the old session wait in the queue";
  (void)new_lines();

  // The new instance's last handshake message, while the writes are held.
  from_viewer(proof);
  ASSERT_TRUE(d_.live && d_.live->session_id == "rs-new" && d_.live->established());
  // What of the old session was out, or on its way, when its end was decided.
  const uint64_t written_at_end = drained() - drained_at_start;
  relay.command("resume");
  route_encoded_video(routing, context_, keyframe(1000));
  std::vector<PlainRelay::Message> got;
  ASSERT_TRUE(kv::test::eventually(
      [&] {
        got = relay.received();
        return !got.empty() && !got.back().head.empty() && got.back().head[0] == proto::kVideoOpcode &&
               got.back().len < 4096;
      },
      60s));

  // In order: the old session's media that was out, its end, the new session.
  size_t old_frames = 0;
  size_t old_len = 0;
  size_t own_seen = 0;
  std::optional<size_t> end_at;
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& m = got[i];
    if (m.head.empty()) continue;
    if (m.head[0] == proto::kVideoOpcode && m.len > 4096) {
      EXPECT_FALSE(end_at) << "a frame of the old session after its end";
      ++old_frames;
      old_len = m.len;
    } else if (m.head == own) {
      EXPECT_FALSE(end_at) << "the relay's own message after the old session's end";
      ++own_seen;
    } else if (m.head[0] == proto::ControlOpcode::kSessionEnd && !end_at) {
      end_at = i;
      EXPECT_EQ(session::test::text_at(session::test::payload_of(m.head), 0), old_sid);
    }
  }
  ASSERT_TRUE(end_at) << "the old session's end reached the relay";
  EXPECT_EQ(own_seen, 1u);
  ASSERT_GT(old_frames, 0u);
  const size_t written_frames = written_at_end / old_len;
  EXPECT_LE(old_frames, written_frames + 1)
      << "the relay got " << old_frames << " of the old session's " << kOldFrames << " frames; " << written_frames
      << " were out when the new offer was handled";
  const auto video = second.open(got.back().head);
  ASSERT_TRUE(video.has_value()) << "the new session's media opens with the new instance's keys";
  EXPECT_EQ(*video, session::Bytes(1000, 0x65));
  const auto lines = new_lines();
  EXPECT_EQ(lines_with(lines, "frames of an ended relayed session dropped"), 1u);
  EXPECT_EQ(lines_with(lines, "frames=" + std::to_string(kOldFrames - old_frames) + " "), 1u);
}

// Viewers admitted through the run loop on a thread of its own, its roster looks on a pool:
// relayed viewers through the relay task, direct ones on their connections.
class RelayAdmission : public RuntimeInbound {
 protected:
  // Every read of the roster's file waits on the process clock installed last: an open
  // gate lets it through at once, a closed one holds it until the test opens it.
  void SetUp() override {
    RuntimeInbound::SetUp();
    set_accepting(true);
    ASSERT_TRUE(winsim::add_fault_rule({"ReadFile", "paired-clients", 0, 1, 0, "delay:1"}).ok());
    open_gate();
  }
  void TearDown() override {
    set_process_clock(&clock_);
    (void)winsim::clear_fault_rules();
    RuntimeInbound::TearDown();
  }
  void open_gate() {
    set_process_clock(&gates_.emplace_back());
    gates_.back().open();
  }
  // Runs `first`, whose frame waits for a look at the roster's file, and then `behind` while
  // that look is held on the disk; the roster's file is changed first so that the look reads
  // it. Later reads go on at once. The look is let go after `limit` whatever happens (a
  // failure: `behind` took longer).
  void while_look_held(const std::function<void()>& first, const std::function<void()>& behind,
                       std::chrono::seconds limit = 10s) {
    pair("roster-change-" + std::to_string(gates_.size()), Viewer().key_b64());
    kv::test::GateClock& gate = gates_.emplace_back();
    set_process_clock(&gate);
    std::thread watchdog([&] { gate.open_after(limit); });
    first();
    EXPECT_TRUE(gate.wait_for_held(10s)) << "the roster's file was read";
    behind();
    EXPECT_FALSE(gate.is_open()) << "the look ended before the frames behind its frame came";
    gate.open();
    watchdog.join();
    EXPECT_FALSE(gate.opened_late());
    open_gate();
  }

  std::deque<kv::test::GateClock> gates_;
};

// A viewer may send its capability record right after its session offer (before its
// handshake) or after the handshake's last message. Through the relay task, against the
// relay stand-in, the record reaches the session the offer starts in every such order:
// while the roster look that judges the offer (or the handshake's end) is held and when it
// is not, with no other session live, and beside a live relayed or direct session (beside
// which the offered one waits until its handshake proves the key); the other session gets
// nothing. The same orders over a direct
// connection reach the session too; a record sent before the session request finds no
// session, and the session starts with every flag clear. What reached the session is
// checked where the host uses it: the file service admits a pull, the host's clipboard is
// sealed for the viewer, and a viewer that asked for view-only gets no control.
TEST_F(RelayAdmission, CapabilitiesSentBeforeTheHandshakeReachTheSession) {
  PlainRelay relay(root_, clock_);
  const UsingRelay using_relay = use_relay(relay);
  ASSERT_TRUE(using_relay.registered);
  FakeLanConns lan(clock_);
  context_.lan = &lan.registry;
  context_.lan_enqueue = [&lan](uint64_t conn, std::vector<uint8_t> frame) {
    return transport::lan_enqueue_frame(lan.registry, conn, std::move(frame));
  };

  // The file service over the machine's own provider, every gate open, and a file to pull.
  const auto pulled = winsim::host_path("C:\\Users\\alice\\Documents\\pull.bin");
  std::filesystem::create_directories(pulled.parent_path());
  std::ofstream(pulled) << std::string(1000, 'p');
  auto service = files::make_file_service("", std::make_unique<files::WindowsFileProvider>(), files::FileGates{1, 1, 1},
                                          0, 0);
  context_.file_service = service.get();
  d_.file_gate.gate1 = d_.file_gate.gate2 = d_.file_gate.gate3 = true;

  async::BlockingPool pool("t-lan-auth", 1);
  PooledLoop run(loop_, pool);

  enum class Sent { BeforeRequest, AfterOffer, AfterHandshake };
  enum class Beside { Nothing, Relayed, Direct };
  struct Row {
    const char* name;
    bool relayed;
    Sent sent;
    bool held;
    Beside beside;
    bool view_only;
    bool reaches = true;
  };
  const std::vector<Row> rows = {
      {"relay: after the offer, look held", true, Sent::AfterOffer, true, Beside::Nothing, true},
      {"relay: after the offer, look held, a relayed session live", true, Sent::AfterOffer, true, Beside::Relayed, true},
      {"relay: after the offer, look held, a direct session live", true, Sent::AfterOffer, true, Beside::Direct, false},
      {"relay: after the offer", true, Sent::AfterOffer, false, Beside::Nothing, false},
      {"relay: after the offer, a relayed session live", true, Sent::AfterOffer, false, Beside::Relayed, true},
      {"relay: after the offer, a direct session live", true, Sent::AfterOffer, false, Beside::Direct, true},
      {"relay: after the handshake, look held", true, Sent::AfterHandshake, true, Beside::Nothing, false},
      {"relay: after the handshake, look held, a relayed session live", true, Sent::AfterHandshake, true,
       Beside::Relayed, true},
      {"relay: after the handshake, look held, a direct session live", true, Sent::AfterHandshake, true,
       Beside::Direct, true},
      {"relay: after the handshake", true, Sent::AfterHandshake, false, Beside::Nothing, true},
      {"relay: after the handshake, a relayed session live", true, Sent::AfterHandshake, false, Beside::Relayed,
       false},
      {"relay: after the handshake, a direct session live", true, Sent::AfterHandshake, false, Beside::Direct, false},
      {"direct: before the request", false, Sent::BeforeRequest, false, Beside::Nothing, true, false},
      {"direct: after the request, look held", false, Sent::AfterOffer, true, Beside::Nothing, true},
      {"direct: after the request", false, Sent::AfterOffer, false, Beside::Nothing, false},
      {"direct: after the handshake, look held", false, Sent::AfterHandshake, true, Beside::Nothing, true},
      {"direct: after the handshake", false, Sent::AfterHandshake, false, Beside::Nothing, false},
  };
  constexpr uint8_t kFileCaps = 0x03;  // clipboard images and files
  const session::Bytes key_event = session::test::pack(arr({u(0), b(true), u(0)}));

  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string n = std::to_string(i);
    // Nothing live from the row before.
    run.on_loop([&] { carry_out_actions(loop_, session::end_session_for_operator_pause(d_)); });
    Viewer old_viewer;
    std::string old_sid;
    if (row.beside == Beside::Relayed) {
      run.on_loop([&] { old_sid = relay_session(old_viewer, "rs-old-" + n, "viewer-old-" + n); });
    } else if (row.beside == Beside::Direct) {
      lan.open(100 + i);
      run.on_loop([&] { old_sid = lan_session(old_viewer, 100 + i, "viewer-old-" + n); });
    }
    // The live session before the new one, while it is live: the new viewer's record never
    // reaches it.
    auto old_untouched = [&] {
      run.on_loop([&] {
        if (old_sid.empty() || !d_.live || d_.live->session_id != old_sid) return;
        const session::LiveSession& s = *d_.live;
        EXPECT_FALSE(s.view_only || s.peer.clipboard_text || s.peer.local_cursor || s.peer.direct_paths ||
                     s.peer.display_notice || s.peer.file_caps != 0)
            << "the new viewer's record reached the session live before it";
      });
    };

    // The new viewer and its way to the host.
    Viewer v;
    const std::string client = "viewer-" + n;
    pair(client, v.key_b64());
    const uint64_t conn = 200 + i;
    if (!row.relayed) lan.open(conn);
    std::vector<session::Bytes> direct_replies;
    auto send = [&](const session::Bytes& frame) {
      if (!row.relayed) {
        EXPECT_TRUE(run.handled(conn, frame));
        return;
      }
      relay.command("send " + kv::test::to_hex(frame));
      auto e = relay.next_event();
      ASSERT_TRUE(e && std::holds_alternative<transport::RelayFrame>(*e));
      EXPECT_EQ(run.post(std::move(*e)).wait_for(20s), std::future_status::ready);
    };
    // The host's last complete frame to the viewer with this opcode (and session id first).
    auto reply = [&](uint8_t opcode, const std::string& sid) {
      std::optional<session::Bytes> out;
      kv::test::eventually([&] {
        std::vector<session::Bytes> got;
        if (row.relayed) {
          for (const auto& m : relay.received())
            if (m.len == m.head.size()) got.push_back(m.head);
        } else {
          for (auto& f : lan.frames(conn)) direct_replies.push_back(std::move(f));
          got = direct_replies;
        }
        for (const auto& f : got)
          if (f.size() > 8 && f[0] == opcode && (sid.empty() || text_at(payload_of(f), 0) == sid)) out = f;
        return out.has_value();
      });
      return out;
    };
    const session::Bytes caps = caps_frame(Caps{.view_only = row.view_only, .clipboard = true, .cursor = true,
                                                .file_caps = kFileCaps, .direct_paths = true, .notices = true});

    // `first`, whose frame waits for a roster look, then `behind` (while that look is held
    // when the row says so); true once nothing waits any more.
    auto in_turn = [&](const std::function<void()>& first, const std::function<void()>& behind) {
      if (row.held) {
        while_look_held(first, behind);
      } else {
        first();
        behind();
      }
      return run.idle();
    };
    std::string sid;
    std::function<void()> first;
    std::function<void()> behind = [&] {
      if (row.sent == Sent::AfterOffer) send(caps);
      if (row.relayed) send(proto::encode_handshake_message(sid, v.write()));
      old_untouched();
    };
    if (row.relayed) {
      sid = "rs-" + n;
      first = [&] { send(ctl(5, arr({str(sid), str(client)}))); };
    } else {
      send(ctl(1, arr({str(client)})));
      ASSERT_TRUE(run.idle());
      if (row.sent == Sent::BeforeRequest) send(caps);
      first = [&] { send(ctl(4, arr({str("hello")}))); };
    }
    ASSERT_TRUE(in_turn(first, behind));
    if (!row.relayed) {
      const auto accepted = reply(proto::ControlOpcode::kSessionReply, "");
      ASSERT_TRUE(accepted);
      sid = text_at(payload_of(*accepted), 0);
      send(proto::encode_handshake_message(sid, v.write()));
    }
    const auto answer = reply(proto::ControlOpcode::kHandshake, sid);
    ASSERT_TRUE(answer);
    const Value hs = payload_of(*answer);
    ASSERT_TRUE(hs.as_array() && hs.as_array()->size() == 2 && (*hs.as_array())[1].as_bin());
    ASSERT_TRUE(v.read((*hs.as_array())[1].as_bin()->bytes));
    auto last = [&] { send(proto::encode_handshake_message(sid, v.write())); };
    auto behind_last = [&] {
      if (row.sent == Sent::AfterHandshake) send(caps);
      old_untouched();
    };
    ASSERT_TRUE(in_turn(last, behind_last));
    v.finish();

    // What reached the new session.
    const bool view_only = row.reaches && row.view_only;
    run.on_loop([&] {
      ASSERT_TRUE(d_.live.has_value());
      EXPECT_EQ(d_.live->session_id, sid);
      EXPECT_TRUE(d_.live->established());
      EXPECT_TRUE(d_.pending.empty());
      const session::LiveSession& s = *d_.live;
      EXPECT_EQ(s.view_only, view_only);
      EXPECT_EQ(s.peer.clipboard_text, row.reaches);
      EXPECT_EQ(s.peer.local_cursor, row.reaches);
      EXPECT_EQ(s.peer.direct_paths, row.reaches);
      EXPECT_EQ(s.peer.display_notice, row.reaches);
      EXPECT_EQ(s.peer.file_caps, row.reaches ? kFileCaps : 0);
      // The host's clipboard goes to a viewer that takes clipboard text.
      const auto clip = session::seal_clipboard_text(d_, "from the host", false);
      EXPECT_EQ(clip.has_value(), row.reaches) << "the host's clipboard offered to the viewer";
      if (clip) {
        EXPECT_EQ(v.open(clip->frame), proto::encode_clipboard_text_message(sid, "from the host", false));
      }
    });
    // A view-only viewer's keys are not injected.
    size_t keys_before = 0;
    run.on_loop([&] { keys_before = injector_.keys.size(); });
    send(v.seal('0', key_event));
    run.on_loop([&] { EXPECT_EQ(injector_.keys.size() - keys_before, view_only ? 0u : 1u) << "control"; });
    // The file service admits a pull from a viewer that takes files (a view-only viewer takes
    // control first: the driver refuses its requests before the file service).
    if (view_only) send(v.seal('3', session::test::pack(b(false))));
    (void)new_lines();
    send(v.seal(proto::fs_opcode::kReadRequest,
                proto::encode_fs_array({str(sid), u(1), str("home"), str("Documents/pull.bin"), u(7)})));
    uint32_t transfers = 0;
    run.on_loop([&] { transfers = service->transfers_in_use(); });
    const auto lines = new_lines();
    EXPECT_EQ(transfers, row.reaches ? 1u : 0u) << "the pull admitted";
    EXPECT_EQ(lines_with(lines, "peer_lacks_file_cap"), row.reaches ? 0u : 1u);
  }
}

// A relayed viewer the roster does not hold is refused; the capability record it sent
// behind its offer is its own and reaches no session, not the relayed session live
// meanwhile. A record that comes once the offer was judged goes to the live session as
// ever.
TEST_F(RelayAdmission, CapabilitiesBehindARefusedOfferReachNoSession) {
  async::BlockingPool pool("t-lan-auth", 1);
  PooledLoop run(loop_, pool);
  Viewer live;
  std::string live_sid;
  run.on_loop([&] { live_sid = relay_session(live); });
  (void)relay_.frames();
  (void)executor_.take();
  auto post = [&](const session::Bytes& frame) {
    EXPECT_EQ(run.post(FrameSource::relay(), frame).wait_for(20s), std::future_status::ready);
  };
  const session::Bytes caps = caps_frame(Caps{.view_only = true, .codecs = {"hevc"}, .clipboard = true, .file_caps = 3});
  while_look_held([&] { post(ctl(5, arr({str("rs-stranger"), str("stranger")}))); }, [&] { post(caps); });
  ASSERT_TRUE(run.idle());
  run.on_loop([&] {
    ASSERT_TRUE(d_.live.has_value());
    EXPECT_EQ(d_.live->session_id, live_sid);
    EXPECT_FALSE(d_.live->view_only || d_.live->peer.clipboard_text || d_.live->peer.file_caps != 0)
        << "the refused viewer's record reached the live session";
  });
  const auto refused = relay_.frames();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], proto::encode_session_end("rs-stranger", false));
  const auto kinds_done = executor_.take();
  EXPECT_EQ(std::count(kinds_done.begin(), kinds_done.end(), K::SetPeerFragmentation), 0);
  EXPECT_EQ(std::count(kinds_done.begin(), kinds_done.end(), K::CodecNegotiated), 0);

  post(caps);
  ASSERT_TRUE(run.idle());
  run.on_loop([&] {
    ASSERT_TRUE(d_.live.has_value());
    EXPECT_TRUE(d_.live->view_only && d_.live->peer.clipboard_text);
    EXPECT_EQ(d_.live->peer.file_caps, 3);
  });
}

// The same for an offer dropped unread past the relay's offer budget (here none at all)
// while a paired viewer's offer waits for a look: the record its viewer sends right behind
// it reaches no session, not the session the paired viewer's offer starts.
TEST_F(RelayAdmission, CapabilitiesBehindAnOfferDroppedUnreadReachNoSession) {
  async::BlockingPool pool("t-lan-auth", 1);
  PooledLoop run(loop_, pool);
  auto post = [&](const session::Bytes& frame) {
    EXPECT_EQ(run.post(FrameSource::relay(), frame).wait_for(20s), std::future_status::ready);
  };
  pair("viewer-r", Viewer().key_b64());
  EXPECT_EQ(run.post(transport::RelayRegistered{}).wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(run.idle());
  run.on_loop([&] { loop_.relay_offer_budget.per_second = 0; });
  (void)relay_.frames();
  (void)new_lines();
  const session::Bytes caps = caps_frame(Caps{.view_only = true, .clipboard = true, .file_caps = 3});
  while_look_held([&] { post(ctl(5, arr({str("rs-paired"), str("viewer-r")}))); },
                  [&] {
                    post(ctl(5, arr({str("rs-stranger"), str("stranger")})));
                    post(caps);
                  });
  ASSERT_TRUE(run.idle());
  EXPECT_EQ(lines_with(new_lines(), "relay session offers dropped unread"), 1u);
  run.on_loop([&] {
    ASSERT_TRUE(d_.live.has_value());
    EXPECT_EQ(d_.live->session_id, "rs-paired");
    EXPECT_FALSE(d_.live->view_only || d_.live->peer.clipboard_text || d_.live->peer.file_caps != 0)
        << "the record behind the offer dropped unread reached the paired viewer's session";
  });
  for (const auto& f : relay_.frames()) {
    EXPECT_NE(f, proto::encode_session_end("rs-stranger", false)) << "an offer dropped unread is not answered";
  }
}

// A relayed viewer finishes its handshake while another viewer's offer waits for a look at
// the roster: its last handshake message waits behind that offer, and the sealed frames it
// sends right after wait behind its last message, so none reaches its session before the
// session has its keys. The offer is a stranger's and is refused; the session gets every
// frame, in order. (Sent on at once, they found the session still handshaking and were lost.)
TEST_F(RelayAdmission, SealedFramesWaitBehindTheirHandshakesLastMessage) {
  async::BlockingPool pool("t-lan-auth", 1);
  PooledLoop run(loop_, pool);
  Viewer v;
  pair("viewer-r", v.key_b64());
  auto post = [&](const session::Bytes& frame) {
    EXPECT_EQ(run.post(FrameSource::relay(), frame).wait_for(20s), std::future_status::ready);
  };
  post(ctl(5, arr({str("rs-1"), str("viewer-r")})));
  ASSERT_TRUE(run.idle());
  (void)relay_.frames();
  post(proto::encode_handshake_message("rs-1", v.write()));
  ASSERT_TRUE(run.idle());
  bool read_reply = false;
  for (const auto& f : relay_.frames()) {
    if (f.size() <= 8 || f[0] != proto::ControlOpcode::kHandshake) continue;
    const Value hs = payload_of(f);
    ASSERT_TRUE(hs.as_array() && hs.as_array()->size() == 2 && (*hs.as_array())[1].as_bin());
    read_reply = v.read((*hs.as_array())[1].as_bin()->bytes);
  }
  ASSERT_TRUE(read_reply);
  size_t keys_before = 0;
  run.on_loop([&] { keys_before = injector_.keys.size(); });

  constexpr uint64_t kSealed = 3;
  const session::Bytes key_event = session::test::pack(arr({u(0), b(true), u(0)}));
  while_look_held([&] { post(ctl(5, arr({str("rs-stranger"), str("stranger")}))); },
                  [&] {
                    post(proto::encode_handshake_message("rs-1", v.write()));
                    v.finish();
                    for (uint64_t i = 0; i < kSealed; ++i) post(v.seal('0', key_event));
                  });
  ASSERT_TRUE(run.idle());
  run.on_loop([&] {
    ASSERT_TRUE(d_.live.has_value());
    EXPECT_EQ(d_.live->session_id, "rs-1");
    EXPECT_TRUE(d_.live->established());
    EXPECT_EQ(d_.live->noise.transport->receiver().nonce(), kSealed) << "sealed frames the session opened";
    EXPECT_EQ(injector_.keys.size() - keys_before, kSealed);
  });
}

// A relayed viewer sends its input right behind its handshake's last message while the look
// at the roster that message waits for is held (the relay's one connection is never held,
// so everything comes while the look waits). Below its bound every event reaches its
// session, in the order sent, also beside another viewer whose offer waits behind it and
// who sends more than it may hold (that viewer's offered session is ended, and its frames
// count against nobody else). Past its bound, in frames or in bytes, its session ends: the
// viewer is sent the session's end, none of what it held reaches anybody, nothing stays
// held, and the viewer gets in again at once with a new offer. (Dropped past a small bound,
// most events were lost and the session went on deaf behind a nonce gap.)
TEST_F(RelayAdmission, ASlowRosterLookCostsARelayedViewerNoFrame) {
  async::BlockingPool pool("t-lan-auth", 1);
  PooledLoop run(loop_, pool);
  // Frames handed to the loop in order; only the last is waited for.
  auto post_all = [&](const std::vector<session::Bytes>& frames) {
    std::future<void> last;
    for (const auto& f : frames) last = run.post(FrameSource::relay(), f);
    return !last.valid() || last.wait_for(120s) == std::future_status::ready;
  };
  auto post = [&](const session::Bytes& frame) { return post_all({frame}); };
  // The viewer's offer and first handshake message, its reply read: the last message is
  // what it returns.
  auto up_to_last = [&](Viewer& v, const std::string& sid, const std::string& client) -> session::Bytes {
    (void)relay_.frames();
    EXPECT_TRUE(post(ctl(5, arr({str(sid), str(client)}))));
    EXPECT_TRUE(run.idle());
    EXPECT_TRUE(post(proto::encode_handshake_message(sid, v.write())));
    EXPECT_TRUE(run.idle());
    bool read_reply = false;
    for (const auto& f : relay_.frames()) {
      if (f.size() <= 8 || f[0] != proto::ControlOpcode::kHandshake || text_at(payload_of(f), 0) != sid) continue;
      const Value hs = payload_of(f);
      read_reply = hs.as_array()->size() == 2 && (*hs.as_array())[1].as_bin() &&
                   v.read((*hs.as_array())[1].as_bin()->bytes);
    }
    EXPECT_TRUE(read_reply);
    return proto::encode_handshake_message(sid, v.write());
  };
  auto pointer = [](Viewer& v, size_t i) {
    return v.seal('1', session::test::pack(arr({Value::f64(static_cast<double>(i)), Value::f64(0), str("Move"), u(0),
                                                Value::f64(0), Value::f64(0)})));
  };
  enum class Sent { Pointers, BigFrames };
  struct Row {
    const char* name;
    Sent sent;
    size_t count;
    bool another_floods;  // a stranger's offer comes halfway, with more behind it than it may hold
    bool ends;
  };
  // Sealed frames of an opcode the session passes over, each just under the largest.
  constexpr size_t kBig = 65000;
  const Row rows[] = {
      {"10,000 pointer events", Sent::Pointers, 10'000, false, false},
      {"10,000 pointer events beside a viewer past its own bound", Sent::Pointers, 10'000, true, false},
      {"pointer events past the bound in frames", Sent::Pointers, kHeldFramesPerRelayedViewer + 50, false, true},
      {"large frames past the bound in bytes", Sent::BigFrames, kHeldBytesPerRelayedViewer / kBig + 5, false, true},
  };
  size_t round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string n = std::to_string(round++);
    // Nothing live from the row before.
    run.on_loop([&] { carry_out_actions(loop_, session::end_session_for_operator_pause(d_)); });
    Viewer v;
    const std::string client = "viewer-slow-" + n, sid = "rs-slow-" + n;
    pair(client, v.key_b64());
    const session::Bytes last = up_to_last(v, sid, client);
    ASSERT_NO_FATAL_FAILURE(v.finish());
    std::vector<session::Bytes> sent;
    for (size_t i = 0; i < row.count; ++i) {
      sent.push_back(row.sent == Sent::Pointers ? pointer(v, i) : v.seal('z', session::Bytes(kBig, 0x42)));
    }
    // The stranger's frames: an offer, then more than a viewer may hold, in bytes.
    std::vector<session::Bytes> stranger;
    const std::string stranger_sid = "rs-stranger-" + n;
    if (row.another_floods) {
      stranger.push_back(ctl(5, arr({str(stranger_sid), str("stranger")})));
      const session::Bytes unknown = proto::write_frame(0x7E, 0, 0, session::Bytes(kBig, 0x11));
      for (size_t i = 0; i <= kHeldBytesPerRelayedViewer / unknown.size(); ++i) stranger.push_back(unknown);
    }
    size_t pointers_before = 0;
    run.on_loop([&] { pointers_before = injector_.pointers.size(); });
    (void)new_lines();
    (void)relay_.frames();

    while_look_held([&] { ASSERT_TRUE(post(last)); },
                    [&] {
                      const size_t half = sent.size() / 2;
                      ASSERT_TRUE(post_all({sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(half)}));
                      ASSERT_TRUE(post_all(stranger));
                      ASSERT_TRUE(post_all({sent.begin() + static_cast<std::ptrdiff_t>(half), sent.end()}));
                    },
                    120s);
    ASSERT_TRUE(run.idle()) << "nothing stays held";
    const auto lines = new_lines();
    const auto to_relay = relay_.frames();
    auto ended = [&](const std::string& which) {
      return std::count(to_relay.begin(), to_relay.end(), proto::encode_session_end(which, false)) == 1;
    };
    EXPECT_EQ(ended(stranger_sid), row.another_floods) << "the stranger's offered session ended";
    run.on_loop([&] {
      const auto applied = injector_.pointers.size() - pointers_before;
      if (!row.ends) {
        ASSERT_TRUE(d_.live.has_value());
        EXPECT_EQ(d_.live->session_id, sid);
        EXPECT_TRUE(d_.live->established());
        EXPECT_EQ(d_.live->noise.transport->receiver().nonce(), row.count) << "frames the session opened";
        ASSERT_EQ(applied, row.count);
        for (size_t i = 0; i < row.count; ++i) {
          if (injector_.pointers[pointers_before + i].x != static_cast<double>(i)) {
            ADD_FAILURE() << "event " << i << " applied as " << injector_.pointers[pointers_before + i].x;
            break;
          }
        }
        return;
      }
      EXPECT_FALSE(d_.live && d_.live->session_id == sid) << "the session went on";
      EXPECT_EQ(applied, 0u) << "frames of the ended session reached the driver";
    });
    EXPECT_EQ(ended(sid), row.ends) << "the viewer hears its session's end";
    EXPECT_EQ(lines_with(lines, "relayed session ended — too much sent"),
              (row.ends ? 1u : 0u) + (row.another_floods ? 1u : 0u));
    EXPECT_EQ(lines_with(lines, "held_frames_over_bound"), row.ends ? 1u : 0u) << "the session's end decided";
    EXPECT_EQ(lines_with(lines, "relay message dropped"), 0u);
    if (!row.ends) continue;

    // The viewer connects again at once and its input goes on.
    Viewer again(v.key);
    const session::Bytes again_last = up_to_last(again, sid + "-again", client);
    ASSERT_NO_FATAL_FAILURE(again.finish());
    ASSERT_TRUE(post_all({again_last, pointer(again, 7)}));
    ASSERT_TRUE(run.idle());
    run.on_loop([&] {
      ASSERT_TRUE(d_.live.has_value());
      EXPECT_EQ(d_.live->session_id, sid + "-again");
      ASSERT_EQ(injector_.pointers.size(), pointers_before + 1);
      EXPECT_EQ(injector_.pointers.back().x, 7);
    });
  }
}

// A relayed viewer's sealed frames keep the order it sent them in whatever waits in front of
// them: behind its handshake's last message, then behind another viewer's offer that came
// meanwhile and waits for a look of its own, new sealed frames wait behind those still held
// instead of overtaking them (the overtaken ones were then refused as replays). The
// stranger's offer is refused; the viewer's session applies every event in order. (The
// events that come while the offer's look waits are sent only once that look has begun, so
// that they find the offer, with sealed frames behind it, in front of them.)
TEST_F(RelayAdmission, SealedFramesHeldBehindAnotherViewersOfferKeepTheirOrder) {
  // Each look waits for the test's permit, then reads the roster's file.
  std::mutex mu;
  std::condition_variable cv;
  int permits = 0, waiting = 0, begun = 0;
  async::BlockingPool pool("t-lan-auth", 1);
  PooledLoop run(loop_, pool);
  loop_.lan_auth_checks.reload = [&](const std::optional<storage::RosterFileStamp>&) {
    std::unique_lock lock(mu);
    ++begun;
    ++waiting;
    cv.notify_all();
    cv.wait_for(lock, 30s, [&] { return permits > 0; });
    permits = std::max(permits - 1, 0);
    --waiting;
    lock.unlock();
    return storage::reload_active_roster_if_changed(std::nullopt);
  };
  // Lets the look that waits (or the next one to come) read the file.
  auto let_look = [&] {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return waiting > 0; })) << "a look waits";
    ++permits;
    cv.notify_all();
  };
  auto post = [&](const session::Bytes& frame) {
    EXPECT_EQ(run.post(FrameSource::relay(), frame).wait_for(20s), std::future_status::ready);
  };
  Viewer v;
  pair("viewer-r", v.key_b64());
  const std::string sid = "rs-ordered";
  post(ctl(5, arr({str(sid), str("viewer-r")})));
  let_look();
  ASSERT_TRUE(run.idle());
  (void)relay_.frames();
  post(proto::encode_handshake_message(sid, v.write()));
  ASSERT_TRUE(run.idle());
  bool read_reply = false;
  for (const auto& f : relay_.frames()) {
    if (f.size() <= 8 || f[0] != proto::ControlOpcode::kHandshake) continue;
    const Value hs = payload_of(f);
    read_reply = hs.as_array() && hs.as_array()->size() == 2 && (*hs.as_array())[1].as_bin() &&
                 v.read((*hs.as_array())[1].as_bin()->bytes);
  }
  ASSERT_TRUE(read_reply);
  size_t before = 0;
  run.on_loop([&] { before = injector_.pointers.size(); });
  size_t next = 0;
  auto events = [&](size_t n) {
    for (size_t i = 0; i < n; ++i, ++next) {
      post(v.seal('1', session::test::pack(arr({Value::f64(static_cast<double>(next)), Value::f64(0), str("Move"),
                                                u(0), Value::f64(0), Value::f64(0)}))));
    }
  };

  post(proto::encode_handshake_message(sid, v.write()));
  ASSERT_NO_FATAL_FAILURE(v.finish());
  events(3);
  post(ctl(5, arr({str("rs-stranger"), str("stranger")})));
  events(3);
  // The look that judges the last handshake message ends; the offer's own look waits.
  int begun_before = 0;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return waiting > 0; })) << "the look waits";
    begun_before = begun;
  }
  let_look();
  ASSERT_TRUE(kv::test::eventually([&] {
    std::lock_guard lock(mu);
    return begun == begun_before + 1 && waiting > 0;
  }));
  run.on_loop([&] {
    const HeldFrames::Queue* held = loop_.lan_auth_checks.held.find(FrameSource::relay());
    ASSERT_TRUE(held && !held->empty());
    EXPECT_EQ(held->front().bytes, ctl(5, arr({str("rs-stranger"), str("stranger")}))) << "the offer waits in front";
    EXPECT_EQ(held->size(), 4u) << "and the three events behind it";
  });
  events(3);
  let_look();
  ASSERT_TRUE(run.idle());
  const auto to_relay = relay_.frames();
  EXPECT_EQ(std::count(to_relay.begin(), to_relay.end(), proto::encode_session_end("rs-stranger", false)), 1)
      << "the stranger's offer refused";
  run.on_loop([&] {
    ASSERT_TRUE(d_.live.has_value());
    EXPECT_EQ(d_.live->session_id, sid);
    EXPECT_EQ(d_.live->noise.transport->receiver().nonce(), next);
    ASSERT_EQ(injector_.pointers.size() - before, next);
    for (size_t i = 0; i < next; ++i) EXPECT_EQ(injector_.pointers[before + i].x, static_cast<double>(i)) << i;
  });
}

// 20,000 relay session offers for ids the roster does not hold come at once, while the look
// at the roster that the first one waits for is held; then a paired viewer offers. Every look
// costs the host 20 ms of its clock (a slow disk). One look judges every offer that came
// before it began, the offers for unknown ids past kRelayOfferRefusalsPerSecond a second are
// dropped unread, and an offer for a client the roster in memory holds as active never meets
// that budget: the paired viewer's session is established within 2 s of the host's clock.
// (One look for each offer kept it out for 20,000 looks.) The rule attacked at its first
// step: a viewer paired after the last look is not known in memory, so its offer meets the
// spent budget and is dropped unread, a look is asked for, and its next offer gets in as
// quickly; the flood claims a viewer unpaired after the last look, which the roster in
// memory still holds as active, so every offer passes the budget: the look they wait for
// refuses them all at once, and the paired viewer behind them gets in as quickly. (Those two
// rows flood with 2,000 offers: a hundred looks already pass the 2 s.) Offers that come in
// waves, each judged before the next comes, meet the same budget: the refusals of a second
// spend it, so that within that second the later waves are dropped unread and cost neither
// a look nor a session end each. (Counted only while they waited for a look, every wave
// cost a look and four session ends, and a wave every 20 ms turned into 200 a second.)
TEST_F(RelayAdmission, OffersForUnpairedIdsKeepNoPairedViewerOut) {
  constexpr auto kLookCost = 20ms;
  constexpr auto kWithin = 2s;
  std::mutex mu;
  std::condition_variable cv;
  bool hold_looks = false;
  int looks = 0;
  loop_.lan_auth_checks.reload = [&](const std::optional<storage::RosterFileStamp>& known) {
    {
      std::unique_lock lock(mu);
      ++looks;
      cv.wait_for(lock, 60s, [&] { return !hold_looks; });
    }
    clock_.advance(kLookCost);
    return storage::reload_active_roster_if_changed(known);
  };
  auto set_hold = [&](bool hold) {
    std::lock_guard lock(mu);
    hold_looks = hold;
    cv.notify_all();
  };
  auto looks_now = [&] {
    std::lock_guard lock(mu);
    return looks;
  };
  async::BlockingPool pool("t-lan-auth", 1);
  PooledLoop run(loop_, pool);
  auto ready = [](std::future<void>& f) { return f.wait_for(60s) == std::future_status::ready; };
  std::vector<session::Bytes> to_relay;
  auto sent = [&] {
    for (auto& f : relay_.frames()) to_relay.push_back(std::move(f));
    return to_relay;
  };
  auto ended = [&](const std::string& sid) {
    const auto all = sent();
    return std::count(all.begin(), all.end(), proto::encode_session_end(sid, false));
  };
  // The relay session `sid` as the driver holds it: "" none, "started" or "established".
  auto session_state = [&](const std::string& sid) {
    std::string state;
    run.on_loop([&] {
      const session::LiveSession* s = d_.live && d_.live->session_id == sid ? &*d_.live : nullptr;
      if (!s) s = session::pending_on(d_, FrameSource::relay());
      if (s && s->session_id == sid) state = s->established() ? "established" : "started";
    });
    return state;
  };

  struct Row {
    const char* name;
    size_t flood;
    bool paired_since_last_look;  // the viewer was paired after the last look, else before it
    bool flood_claims_unpaired;   // the flood claims a viewer unpaired after the last look, else strangers
    size_t waves = 1;             // 1: all at once while the first look is held; else each wave judged in turn
  };
  const Row rows[] = {
      {"20,000 strangers, then a paired viewer the roster in memory holds", 20'000, false, false},
      {"2,000 strangers, then a viewer paired after the last look", 2'000, true, false},
      {"2,000 offers of a viewer unpaired after the last look, then a paired viewer", 2'000, false, true},
      {"2,000 strangers in 50 waves, each judged before the next, then a paired viewer", 2'000, false, false, 50},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string n = std::to_string(&row - rows);
    const std::string client = "viewer-" + n, unpaired = "viewer-unpaired-" + n;
    Viewer v;
    clock_.advance(2s);  // a second of its own for the once-a-second warning
    if (!row.paired_since_last_look) pair(client, v.key_b64());
    if (row.flood_claims_unpaired) pair(unpaired, Viewer().key_b64());
    // A relay connection registers: its own budget, and a look that brings the roster into
    // memory.
    auto registered = run.post(transport::RelayRegistered{});
    ASSERT_TRUE(ready(registered));
    ASSERT_TRUE(run.idle());
    if (row.paired_since_last_look) pair(client, v.key_b64());
    if (row.flood_claims_unpaired) {
      ASSERT_TRUE(storage::set_paired_client_status(unpaired, "unpaired").ok());
    }
    (void)sent();
    (void)new_lines();

    // The flood, and the viewer's offer behind it, all while the first look is held (or the
    // flood in waves, each judged before the next comes, and then the viewer's offer).
    set_hold(row.waves == 1);
    const auto real_start = std::chrono::steady_clock::now();
    const auto flood_start = clock_.mono_now();
    std::future<void> last;
    for (size_t i = 0; i < row.flood; ++i) {
      const std::string claimed = row.flood_claims_unpaired ? unpaired : "stranger-" + std::to_string(i);
      last = run.post(FrameSource::relay(), ctl(5, arr({str("rs-f" + n + "-" + std::to_string(i)), str(claimed)})));
      if ((i + 1) % (row.flood / row.waves) == 0 && row.waves > 1) {
        ASSERT_TRUE(ready(last));
        ASSERT_TRUE(run.idle());
      }
    }
    std::string sid = "rs-" + n;
    last = run.post(FrameSource::relay(), ctl(5, arr({str(sid), str(client)})));
    ASSERT_TRUE(ready(last));
    auto offered_at = clock_.mono_now();
    const int looks_before = looks_now();
    set_hold(false);

    if (row.paired_since_last_look) {
      // Unknown to the roster in memory, past the spent budget: dropped unread. The look
      // asked for meanwhile knows it; it offers again.
      ASSERT_TRUE(run.idle());
      EXPECT_EQ(session_state(sid), "");
      EXPECT_EQ(ended(sid), 0) << "an offer dropped unread is not answered";
      sid += "-again";
      offered_at = clock_.mono_now();
      last = run.post(FrameSource::relay(), ctl(5, arr({str(sid), str(client)})));
      ASSERT_TRUE(ready(last));
    }
    const auto deadline = offered_at + kWithin;
    ASSERT_TRUE(kv::test::eventually(
        [&] { return !session_state(sid).empty() || clock_.mono_now() > deadline; }, 60s));
    ASSERT_FALSE(session_state(sid).empty())
        << "the paired viewer's offer not judged within " << kWithin.count() << " s of the host's clock; "
        << looks_now() - looks_before << " looks since it came";
    // Its handshake, through the relay.
    auto post_and_wait = [&](session::Bytes frame) {
      auto f = run.post(FrameSource::relay(), std::move(frame));
      return ready(f);
    };
    ASSERT_TRUE(post_and_wait(proto::encode_handshake_message(sid, v.write())));
    std::optional<session::Bytes> reply;
    ASSERT_TRUE(kv::test::eventually([&] {
      for (const auto& f : sent())
        if (f.size() > 8 && f[0] == proto::ControlOpcode::kHandshake && text_at(payload_of(f), 0) == sid) reply = f;
      return reply.has_value();
    }));
    const Value hs = payload_of(*reply);
    ASSERT_TRUE(hs.as_array() && hs.as_array()->size() == 2 && (*hs.as_array())[1].as_bin());
    ASSERT_TRUE(v.read((*hs.as_array())[1].as_bin()->bytes));
    ASSERT_TRUE(post_and_wait(proto::encode_handshake_message(sid, v.write())));
    ASSERT_TRUE(kv::test::eventually(
        [&] { return session_state(sid) == "established" || clock_.mono_now() > deadline; }, 60s));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.mono_now() - offered_at);
    EXPECT_EQ(session_state(sid), "established");
    EXPECT_LE(took, kWithin) << "established " << took.count() << " ms of the host's clock after its offer";
    std::cout << "[ figures  ] " << row.name << ": established " << took.count() << " ms of the host's clock after "
              << "its offer, " << looks_now() - looks_before << " looks, "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - real_start)
                     .count()
              << " ms real from the flood's start\n";
    ASSERT_TRUE(run.idle());

    // The flood's offers that were judged were refused; the strangers' cost the relay's queue
    // a session end each within the budget of every second the host's clock passed since
    // the flood began, the rest being dropped unread.
    const auto all = sent();
    size_t flood_ends = 0;
    for (const auto& f : all) {
      if (f.size() > 8 && f[0] == proto::ControlOpcode::kSessionEnd && text_at(payload_of(f), 0).rfind("rs-f", 0) == 0)
        ++flood_ends;
    }
    const auto lines = new_lines();
    if (row.flood_claims_unpaired) {
      EXPECT_EQ(flood_ends, row.flood) << "every offer of the unpaired viewer refused";
      EXPECT_EQ(lines_with(lines, "relay session offers dropped unread"), 0u);
    } else {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_.mono_now() - flood_start).count();
      EXPECT_GE(flood_ends, 1u);
      EXPECT_LE(flood_ends, kRelayOfferRefusalsPerSecond * static_cast<size_t>(seconds + 2));
      EXPECT_GE(lines_with(lines, "relay session offers dropped unread"), 1u);
    }
    // Nothing of this row stays for the next.
    run.on_loop([&] { carry_out_actions(loop_, session::end_session_for_operator_pause(d_)); });
    to_relay.clear();
  }
}

// A viewer paired since the last look offers while strangers have spent this second's offer
// budget: the roster in memory does not know it, so its offer is dropped unread, but a look
// is asked for, and its next offer, still within the same second, is known and gets in.
// (Without that look it stayed unknown, and a flood that spends the budget every second kept
// it out.)
TEST_F(RelayAdmission, AViewerPairedSinceTheLastLookGetsInWhileTheBudgetIsSpent) {
  async::BlockingPool pool("t-lan-auth", 1);
  PooledLoop run(loop_, pool);
  auto post = [&](const session::Bytes& frame) {
    EXPECT_EQ(run.post(FrameSource::relay(), frame).wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(run.idle());
  };
  EXPECT_EQ(run.post(transport::RelayRegistered{}).wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(run.idle());
  for (unsigned i = 0; i < kRelayOfferRefusalsPerSecond; ++i)
    post(ctl(5, arr({str("rs-s" + std::to_string(i)), str("stranger-" + std::to_string(i))})));
  pair("viewer-new", Viewer().key_b64());
  (void)relay_.frames();
  post(ctl(5, arr({str("rs-new"), str("viewer-new")})));
  run.on_loop([&] { EXPECT_FALSE(d_.live.has_value()) << "the budget was not spent"; });
  EXPECT_TRUE(relay_.frames().empty()) << "an offer dropped unread is not answered";
  post(ctl(5, arr({str("rs-new-again"), str("viewer-new")})));
  run.on_loop([&] {
    ASSERT_TRUE(d_.live.has_value()) << "the viewer's next offer was dropped too";
    EXPECT_EQ(d_.live->session_id, "rs-new-again");
  });
}

// A live relayed session, through the relay task and the stand-in, and session offers for
// its client id (which crosses the network in clear) from peers that cannot prove the key:
// one with nothing behind it, one whose handshake shows another key, one whose handshake
// message does not read, and one offer every 2 s of the host's clock. Each offer waits
// beside the live session and ends with its own end sent to the relay (refused, replaced by
// the next offer, or dropped at its deadline), and its viewer then leaves (the relay sends
// the end of the session it offered); then offers for unpaired ids, those past the relay's
// offer budget dropped unread, whose viewers leave too. The live session goes on all along: every picture
// routed reaches the relay sealed for the live viewer, its input reaches the host, and no
// end of it is sent or decided.
TEST_F(RelayAdmission, AnOfferThatCannotProveTheKeyLeavesTheLiveSessionAlone) {
  PlainRelay relay(root_, clock_);
  const UsingRelay using_relay = use_relay(relay);
  ASSERT_TRUE(using_relay.registered);
  async::BlockingPool pool("t-lan-auth", 1);
  PooledLoop run(loop_, pool);
  proto::MediaFramingState framing;
  context_.framing = &framing;
  MediaRouting routing(clock_, false);

  // A frame from a viewer, through the stand-in and the relay task to the loop.
  auto send = [&](const session::Bytes& frame) {
    relay.command("send " + kv::test::to_hex(frame));
    auto e = relay.next_event();
    ASSERT_TRUE(e && std::holds_alternative<transport::RelayFrame>(*e));
    EXPECT_EQ(run.post(std::move(*e)).wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(run.idle());
  };
  // The host's messages that reached the stand-in.
  auto to_relay = [&] {
    std::vector<session::Bytes> out;
    for (auto& m : relay.received())
      if (m.len == m.head.size()) out.push_back(std::move(m.head));
    return out;
  };
  auto ends_of = [&](const std::string& sid) {
    const auto all = to_relay();
    return std::count(all.begin(), all.end(), proto::encode_session_end(sid, false));
  };
  // The viewer's handshake up to its last message, the host's reply read from the stand-in.
  auto up_to_last = [&](Viewer& v, const std::string& sid) -> std::optional<session::Bytes> {
    send(proto::encode_handshake_message(sid, v.write()));
    std::optional<session::Bytes> reply;
    kv::test::eventually([&] {
      for (const auto& f : to_relay())
        if (f.size() > 8 && f[0] == proto::ControlOpcode::kHandshake && text_at(payload_of(f), 0) == sid) reply = f;
      return reply.has_value();
    });
    if (!reply) return std::nullopt;
    const Value hs = payload_of(*reply);
    if (!hs.as_array() || hs.as_array()->size() != 2 || !(*hs.as_array())[1].as_bin()) return std::nullopt;
    if (!v.read((*hs.as_array())[1].as_bin()->bytes)) return std::nullopt;
    return proto::encode_handshake_message(sid, v.write());
  };

  Viewer live;
  pair("viewer-r", live.key_b64());
  send(ctl(5, arr({str("rs-live"), str("viewer-r")})));
  const auto live_last = up_to_last(live, "rs-live");
  ASSERT_TRUE(live_last);
  send(*live_last);
  live.finish();
  run.on_loop([&] { ASSERT_TRUE(d_.live && d_.live->session_id == "rs-live" && d_.live->established()); });
  (void)new_lines();

  // The live session streams: a picture routed now reaches the relay sealed for the live
  // viewer, and the viewer's key reaches the host.
  uint8_t picture = 0;
  const session::Bytes key_event = session::test::pack(arr({u(0), b(true), u(0)}));
  auto streams = [&](const std::string& when) {
    SCOPED_TRACE("streams " + when);
    bool live_still = false;
    run.on_loop([&] { live_still = d_.live && d_.live->session_id == "rs-live" && d_.live->established(); });
    ASSERT_TRUE(live_still) << "the live session is gone";
    const size_t before = relay.received().size();
    proto::EncodedVideoPacket packet;
    packet.data.assign(1000, ++picture);
    packet.keyframe = true;
    run.on_loop([&] { route_encoded_video(routing, context_, packet); });
    std::optional<session::Bytes> video;
    kv::test::eventually([&] {
      const auto got = relay.received();
      for (size_t i = before; i < got.size(); ++i)
        if (!got[i].head.empty() && got[i].head[0] == proto::kVideoOpcode) video = got[i].head;
      return video.has_value();
    });
    ASSERT_TRUE(video) << "no picture reached the relay";
    EXPECT_EQ(live.open(*video), packet.data) << "the picture is not sealed for the live viewer";
    size_t keys_before = 0;
    run.on_loop([&] { keys_before = injector_.keys.size(); });
    send(live.seal('0', key_event));
    run.on_loop([&] { EXPECT_EQ(injector_.keys.size() - keys_before, 1u) << "the live viewer's key was lost"; });
  };
  // The driver's periodic tick, as the run loop runs it.
  auto tick = [&] { run.on_loop([&] { carry_out_actions(loop_, session::tick_session_driver(d_, loop_now(loop_))); }); };
  auto waiting = [&] {
    std::string sid;
    run.on_loop([&] {
      if (const session::LiveSession* p = session::pending_on(d_, FrameSource::relay())) sid = p->session_id;
    });
    return sid;
  };
  // The offer `sid` is gone with its own end sent to the relay; then its viewer leaves (the
  // relay sends the end of the session it offered). The live session streams all along.
  auto gone_alone = [&](const std::string& sid) {
    EXPECT_EQ(waiting(), "");
    EXPECT_TRUE(kv::test::eventually([&] { return ends_of(sid) == 1; })) << sid << " was not told its end";
    ASSERT_NO_FATAL_FAILURE(streams("once " + sid + " was gone"));
    send(ctl(6, arr({str(sid)})));
    ASSERT_NO_FATAL_FAILURE(streams("once the viewer of " + sid + " left"));
  };
  ASSERT_NO_FATAL_FAILURE(streams("before any offer"));

  {
    SCOPED_TRACE("an offer with nothing behind it");
    send(ctl(5, arr({str("rs-a1"), str("viewer-r")})));
    EXPECT_EQ(waiting(), "rs-a1");
    ASSERT_NO_FATAL_FAILURE(streams("while it waits"));
    clock_.advance(session::kWaitingRelayOfferSilence);
    tick();
    EXPECT_EQ(waiting(), "rs-a1") << "dropped before its deadline";
    clock_.advance(5s);
    tick();
    ASSERT_NO_FATAL_FAILURE(gone_alone("rs-a1"));
  }
  {
    SCOPED_TRACE("an offer whose handshake shows another key");
    Viewer impostor;
    send(ctl(5, arr({str("rs-a2"), str("viewer-r")})));
    const auto last = up_to_last(impostor, "rs-a2");
    ASSERT_TRUE(last);
    ASSERT_NO_FATAL_FAILURE(streams("while it waits"));
    send(*last);
    ASSERT_NO_FATAL_FAILURE(gone_alone("rs-a2"));
  }
  {
    SCOPED_TRACE("an offer whose handshake message does not read");
    send(ctl(5, arr({str("rs-a3"), str("viewer-r")})));
    send(proto::encode_handshake_message("rs-a3", session::Bytes(5, 0)));
    ASSERT_NO_FATAL_FAILURE(gone_alone("rs-a3"));
  }
  {
    SCOPED_TRACE("an offer every 2 s");
    constexpr int kOffers = 5;
    for (int i = 0; i < kOffers; ++i) {
      const std::string sid = "rs-b" + std::to_string(i);
      send(ctl(5, arr({str(sid), str("viewer-r")})));
      EXPECT_EQ(waiting(), sid);
      if (i > 0) {
        const std::string before = "rs-b" + std::to_string(i - 1);
        EXPECT_TRUE(kv::test::eventually([&] { return ends_of(before) == 1; })) << before << " was not told it was replaced";
      }
      ASSERT_NO_FATAL_FAILURE(streams(sid));
      clock_.advance(2s);
      tick();
      if (i > 0) send(ctl(6, arr({str("rs-b" + std::to_string(i - 1))})));
    }
    clock_.advance(session::kWaitingRelayOfferSilence);
    tick();
    ASSERT_NO_FATAL_FAILURE(gone_alone("rs-b" + std::to_string(kOffers - 1)));
  }
  {
    SCOPED_TRACE("offers for unpaired ids, those past the budget dropped unread");
    std::vector<std::string> sids;
    for (unsigned i = 0; i < kRelayOfferRefusalsPerSecond + 2; ++i) {
      sids.push_back("rs-c" + std::to_string(i));
      send(ctl(5, arr({str(sids.back()), str("stranger-" + std::to_string(i))})));
    }
    EXPECT_TRUE(kv::test::eventually([&] { return ends_of(sids.front()) == 1; })) << "the first was not refused";
    EXPECT_EQ(ends_of(sids.back()), 0) << "the last was not dropped unread";
    EXPECT_EQ(waiting(), "");
    for (const std::string& sid : sids) send(ctl(6, arr({str(sid)})));
    ASSERT_NO_FATAL_FAILURE(streams("once their viewers left"));
  }

  run.on_loop([&] { EXPECT_TRUE(d_.live && d_.live->session_id == "rs-live" && d_.live->established()); });
  EXPECT_EQ(ends_of("rs-live"), 0) << "the live session's end reached the relay";
  EXPECT_EQ(lines_with(new_lines(), "[KL-SESSEND]"), 0u) << "a session end was decided";
}

// A relayed viewer sends 16,383 pointer events right behind its handshake's last message
// while the look that message waits for is held: 16,384 frames held, the most a viewer may
// hold. Once the look ends they are handed on while the loop goes on with its other work: a
// probe that hands itself to the loop's executor again each time it runs sees every turn,
// and meanwhile another viewer authenticates on a direct connection and a picture for the
// live viewer is routed. With the simulated injection costing 9 ms of the host's clock an
// event, no turn of the loop waits longer than kReleaseSliceTime and one injection, nor do
// the other viewer's authentication and the picture; without that cost, no more than
// kReleaseSliceFrames events are applied between two turns. Every event is applied, in the
// order sent. (Handed on in one pass, the loop took nothing else for the whole release:
// 16,383 injections, 147 s of the host's clock at 9 ms each.)
TEST_F(RelayAdmission, ReleasingHeldFramesNeverStallsTheRunLoop) {
  constexpr size_t kEvents = kHeldFramesPerRelayedViewer - 1;  // and the handshake's last message
  // The simulated injection: each pointer event costs the host's clock `cost`.
  struct CostlyInjector final : session::InputInjector {
    explicit CostlyInjector(ManualClock& clock) : clock(clock) {}
    session::InjectStatus key_event(const proto::KeyEvent&) override { return {}; }
    session::InjectStatus mouse_event(const proto::MouseEvent& e) override {
      clock.advance(cost);
      xs.push_back(e.x);
      applied.fetch_add(1);
      return {};
    }
    session::InjectStatus release_held_keys() override { return {}; }
    ManualClock& clock;
    std::chrono::nanoseconds cost{};
    std::vector<double> xs;
    std::atomic<size_t> applied{0};
  };
  CostlyInjector injector(clock_);
  context_.injector = &injector;
  std::mutex mu;
  std::condition_variable cv;
  bool hold_looks = false;
  loop_.lan_auth_checks.reload = [&](const std::optional<storage::RosterFileStamp>& known) {
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 120s, [&] { return !hold_looks; });
    }
    return storage::reload_active_roster_if_changed(known);
  };
  auto set_hold = [&](bool hold) {
    std::lock_guard lock(mu);
    hold_looks = hold;
    cv.notify_all();
  };
  // The other viewer's direct connection: the host's clock when its reply was queued.
  FakeLanConns lan(clock_);
  context_.lan = &lan.registry;
  // The host's clock, and the events applied, when the reply to the other viewer was queued.
  std::optional<std::pair<session::Instant, size_t>> direct_replied;
  uint64_t direct_conn = 0;
  context_.lan_enqueue = [&](uint64_t conn, std::vector<uint8_t> frame) {
    if (conn == direct_conn && !direct_replied) direct_replied.emplace(clock_.mono_now(), injector.applied.load());
    return transport::lan_enqueue_frame(lan.registry, conn, std::move(frame));
  };
  proto::MediaFramingState framing;
  context_.framing = &framing;
  MediaRouting routing(clock_, false);
  struct Restore {
    ActionContext& context;
    ~Restore() {
      context.lan = nullptr;
      context.lan_enqueue = nullptr;
      context.framing = nullptr;
    }
  } restore{context_};
  // The other viewer's frames reach the loop as the transports hand them over: through the
  // ingress, which a task on the loop's executor reads and hands to the handler one by one.
  // (What that task uses outlives the loop's thread.)
  transport::Ingress ingress = transport::make_ingress();
  auto take_ingress = [&]() -> boost::asio::awaitable<void> {
    for (;;) {
      auto ev = co_await async::recv(ingress.rx);
      if (!ev) co_return;
      co_await handle_transport_event(loop_, std::move(*ev));
    }
  };
  async::BlockingPool pool("t-lan-auth", 1);
  PooledLoop run(loop_, pool);
  auto ready = [](std::future<void>& f) { return f.wait_for(120s) == std::future_status::ready; };
  (void)async::spawn(run.executor(), "t-run-loop", take_ingress());

  // Each turn of the loop the probe sees: the longest time between two, on the host's clock
  // and in real time, and the most events applied between two.
  struct Probe {
    bool running = false;
    session::Instant host{};
    std::chrono::steady_clock::time_point real{};
    size_t applied = 0;
    std::chrono::nanoseconds longest_host{};
    std::chrono::nanoseconds longest_real{};
    size_t most_applied = 0;
  } probe;
  std::function<void()> turn = [&] {
    if (!probe.running) return;
    const auto host = clock_.mono_now();
    const auto real = std::chrono::steady_clock::now();
    const size_t applied = injector.applied.load();
    probe.longest_host = std::max<std::chrono::nanoseconds>(probe.longest_host, host - probe.host);
    probe.longest_real = std::max<std::chrono::nanoseconds>(probe.longest_real, real - probe.real);
    probe.most_applied = std::max(probe.most_applied, applied - probe.applied);
    probe.host = host;
    probe.real = real;
    probe.applied = applied;
    boost::asio::post(run.executor(), turn);
  };

  struct Row {
    const char* name;
    std::chrono::milliseconds cost;
  };
  const Row rows[] = {{"with injection (9 ms an event)", 9ms}, {"without injection cost", 0ms}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string n = std::to_string(&row - rows);
    run.on_loop([&] {
      carry_out_actions(loop_, session::end_session_for_operator_pause(d_));
      injector.cost = row.cost;
      injector.xs.clear();
      injector.applied = 0;
      direct_replied.reset();
    });
    Viewer v;
    const std::string sid = "rs-long-" + n;
    pair("viewer-long-" + n, v.key_b64());
    pair("viewer-direct-" + n, Viewer().key_b64());
    direct_conn = 10 + (&row - rows);
    lan.open(direct_conn);
    // The offer and the first handshake message, the looks free.
    auto offer = run.post(FrameSource::relay(), ctl(5, arr({str(sid), str("viewer-long-" + n)})));
    ASSERT_TRUE(ready(offer));
    ASSERT_TRUE(run.idle());
    (void)relay_.frames();
    auto first = run.post(FrameSource::relay(), proto::encode_handshake_message(sid, v.write()));
    ASSERT_TRUE(ready(first));
    ASSERT_TRUE(run.idle());
    bool read_reply = false;
    for (const auto& f : relay_.frames()) {
      if (f.size() <= 8 || f[0] != proto::ControlOpcode::kHandshake) continue;
      const Value hs = payload_of(f);
      read_reply = hs.as_array() && hs.as_array()->size() == 2 && (*hs.as_array())[1].as_bin() &&
                   v.read((*hs.as_array())[1].as_bin()->bytes);
    }
    ASSERT_TRUE(read_reply);
    const session::Bytes last = proto::encode_handshake_message(sid, v.write());
    ASSERT_NO_FATAL_FAILURE(v.finish());

    // The last message waits for a look that is held; the events are held behind it.
    set_hold(true);
    std::future<void> posted = run.post(FrameSource::relay(), last);
    for (size_t i = 0; i < kEvents; ++i) {
      posted = run.post(FrameSource::relay(),
                        v.seal('1', session::test::pack(arr({Value::f64(static_cast<double>(i)), Value::f64(0),
                                                             str("Move"), u(0), Value::f64(0), Value::f64(0)}))));
    }
    ASSERT_TRUE(ready(posted));
    size_t held = 0;
    run.on_loop([&] {
      const HeldFrames::Queue* q = loop_.lan_auth_checks.held.find(FrameSource::relay());
      held = q ? q->size() : 0;
    });
    ASSERT_EQ(held, kEvents + 1) << "every frame held behind the look";

    // The probe begins, and the look ends.
    run.on_loop([&] {
      probe = Probe{};
      probe.running = true;
      probe.host = clock_.mono_now();
      probe.real = std::chrono::steady_clock::now();
      boost::asio::post(run.executor(), turn);
    });
    const auto real_start = std::chrono::steady_clock::now();
    set_hold(false);
    // Halfway through, the other viewer authenticates and a picture goes to the live viewer.
    ASSERT_TRUE(kv::test::eventually([&] { return injector.applied.load() >= kEvents / 2; }, 120s));
    // (Offered on the loop's thread, where the transports read.)
    std::promise<session::Instant> offered;
    boost::asio::post(run.executor(), [&] {
      const auto at = clock_.mono_now();
      EXPECT_EQ(ingress.tx.offer(transport::LanFrame{direct_conn, ctl(1, arr({str("viewer-direct-" + n)})), {}}),
                transport::OfferResult::accepted);
      offered.set_value(at);
    });
    const auto auth_at = offered.get_future().get();
    std::promise<size_t> picture;  // the events applied when it was routed
    boost::asio::post(run.executor(), [&] {
      proto::EncodedVideoPacket p;
      p.data.assign(1000, 0x65);
      p.keyframe = true;
      route_encoded_video(routing, context_, p);
      picture.set_value(injector.applied.load());
    });
    const size_t applied_at_picture = picture.get_future().get();
    ASSERT_TRUE(kv::test::eventually([&] { return injector.applied.load() >= kEvents; }, 120s))
        << injector.applied.load();
    const auto real_took = std::chrono::steady_clock::now() - real_start;
    ASSERT_TRUE(run.idle());
    run.on_loop([&] { probe.running = false; });

    run.on_loop([&] {
      ASSERT_TRUE(d_.live.has_value());
      EXPECT_EQ(d_.live->session_id, sid);
      EXPECT_TRUE(d_.live->established());
      ASSERT_EQ(injector.xs.size(), kEvents);
      for (size_t i = 0; i < kEvents; ++i) {
        if (injector.xs[i] != static_cast<double>(i)) {
          ADD_FAILURE() << "event " << i << " applied as " << injector.xs[i];
          break;
        }
      }
    });
    ASSERT_TRUE(kv::test::eventually([&] { return transport::lan_conn_authenticated(lan.registry, direct_conn); }));
    std::optional<std::pair<session::Instant, size_t>> replied;
    run.on_loop([&] { replied = direct_replied; });
    ASSERT_TRUE(replied.has_value());
    // A turn of the loop: one slice, at most kReleaseSliceTime and the one frame begun in it.
    const auto turn_bound = std::chrono::duration_cast<std::chrono::nanoseconds>(kReleaseSliceTime + row.cost);
    auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); };
    EXPECT_LE(probe.longest_host, turn_bound) << "the loop took nothing else for " << ms(probe.longest_host)
                                              << " ms of the host's clock";
    EXPECT_LE(probe.most_applied, kReleaseSliceFrames) << "events applied between two turns of the loop";
    // What the ingress hands the loop waits for two turns at most (the wake of the coroutine
    // that takes it, and its resumption).
    EXPECT_LE(replied->first - auth_at, 2 * turn_bound) << "the other viewer's authentication waited";
    EXPECT_LT(replied->second, kEvents) << "the other viewer was answered only once the release was over";
    EXPECT_LT(applied_at_picture, kEvents) << "the live viewer's picture was routed only once the release was over";
    bool picture_sent = false;
    for (const auto& f : relay_.frames()) picture_sent |= !f.empty() && f[0] == proto::kVideoOpcode;
    EXPECT_TRUE(picture_sent);
    std::cout << "[ figures  ] " << row.name << ": longest turn " << ms(probe.longest_host)
              << " ms of the host's clock, " << ms(probe.longest_real) << " ms real, at most " << probe.most_applied
              << " events between two turns; the other viewer answered " << ms(replied->first - auth_at)
              << " ms of the host's clock after its frame came; the release took " << ms(real_took) << " ms real\n";
  }
}

// The operator stops the host while a relayed viewer's offer waits for a look at the roster:
// once the look ends it starts no session and the viewer is sent nothing (no session
// parameters, no display), as an offer that comes once the host no longer accepts. Once the
// host accepts again the viewer gets in. (Judged as it was held, it started a session on a
// stopped host.) A direct viewer's request needs no such care: the stop forgets every direct
// authentication, so its held request is ignored.
TEST_F(RelayAdmission, AnOfferHeldWhenTheHostStopsStartsNoSession) {
  async::BlockingPool pool("t-lan-auth", 1);
  PooledLoop run(loop_, pool);
  auto handled = [&](const session::Bytes& frame) {
    EXPECT_EQ(run.post(FrameSource::relay(), frame).wait_for(20s), std::future_status::ready);
  };
  auto operator_command = [&](UiCmd cmd) {
    run.on_loop([&] { handle_operator_command(loop_, OperatorInputs{}, std::move(cmd)); });
  };
  pair("viewer-relayed", Viewer().key_b64());
  const session::Bytes offer = ctl(5, arr({str("rs-paused"), str("viewer-relayed")}));
  (void)relay_.frames();
  while_look_held([&] { handled(offer); }, [&] { operator_command(ui_cmd::StopHost{}); });
  ASSERT_TRUE(run.idle());
  run.on_loop([&] {
    EXPECT_FALSE(d_.live.has_value());
    EXPECT_TRUE(d_.pending.empty());
  });
  EXPECT_TRUE(relay_.frames().empty()) << "the viewer was sent something by a stopped host";

  operator_command(ui_cmd::StartHost{});
  handled(offer);
  ASSERT_TRUE(run.idle());
  run.on_loop([&] {
    ASSERT_TRUE(d_.live.has_value()) << "the viewer gets in once the host accepts again";
    EXPECT_EQ(d_.live->client_id, "viewer-relayed");
  });
}

// A release is cut short halfway: the relay's connection closes, or the operator stops the
// host, between two of its slices. None of the held events is applied once that has been
// handled, nothing stays held, and the next viewer gets in on the relay as ever (after a
// close, on the relay's next connection, whose hold is its own).
TEST_F(RelayAdmission, AReleaseCutShortHandsOnNothingMore) {
  constexpr size_t kEvents = 400, kCut = 100;
  loop_.lan_auth_checks.release_slice = {8, std::chrono::hours(1)};
  // Counts the events applied; at the cut, hands the loop the interruption.
  struct CuttingInjector final : session::InputInjector {
    session::InjectStatus key_event(const proto::KeyEvent&) override { return {}; }
    session::InjectStatus mouse_event(const proto::MouseEvent&) override {
      if (++applied == kCut && cut) cut();
      return {};
    }
    session::InjectStatus release_held_keys() override { return {}; }
    size_t applied = 0;
    std::function<void()> cut;
  } injector;
  context_.injector = &injector;
  async::BlockingPool pool("t-lan-auth", 1);
  PooledLoop run(loop_, pool);
  auto handled = [&](transport::TransportEvent event) {
    EXPECT_EQ(run.post(std::move(event)).wait_for(60s), std::future_status::ready);
  };
  auto handled_frame = [&](const session::Bytes& frame) { handled(transport::RelayFrame{frame, {}}); };
  // The interruption, handled on the loop: the events applied once it was.
  enum class Cut { RelayCloses, HostStops };
  Cut cut = Cut::RelayCloses;
  std::optional<size_t> applied_at_cut;
  auto interrupt = [&]() -> boost::asio::awaitable<void> {
    if (cut == Cut::RelayCloses) {
      co_await handle_transport_event(loop_, transport::RelayClosed{});
    } else {
      handle_operator_command(loop_, OperatorInputs{}, ui_cmd::StopHost{});
    }
    applied_at_cut = injector.applied;
  };
  auto cutter = [&] { (void)async::spawn(run.executor(), "t-cut", interrupt()); };

  // A relayed viewer's session, its events held behind its handshake's last message.
  auto session_with_held_events = [&](const std::string& sid, const std::string& client, Viewer& v) {
    pair(client, v.key_b64());
    (void)relay_.frames();
    handled_frame(ctl(5, arr({str(sid), str(client)})));
    EXPECT_TRUE(run.idle());
    handled_frame(proto::encode_handshake_message(sid, v.write()));
    EXPECT_TRUE(run.idle());
    bool read_reply = false;
    for (const auto& f : relay_.frames()) {
      if (f.size() <= 8 || f[0] != proto::ControlOpcode::kHandshake) continue;
      const Value hs = payload_of(f);
      read_reply = hs.as_array() && hs.as_array()->size() == 2 && (*hs.as_array())[1].as_bin() &&
                   v.read((*hs.as_array())[1].as_bin()->bytes);
    }
    EXPECT_TRUE(read_reply);
    const session::Bytes last = proto::encode_handshake_message(sid, v.write());
    v.finish();
    std::vector<session::Bytes> events;
    for (size_t i = 0; i < kEvents; ++i) {
      events.push_back(v.seal('1', session::test::pack(arr({Value::f64(static_cast<double>(i)), Value::f64(0),
                                                            str("Move"), u(0), Value::f64(0), Value::f64(0)}))));
    }
    while_look_held([&] { handled_frame(last); },
                    [&] {
                      std::future<void> posted;
                      for (const auto& e : events) posted = run.post(FrameSource::relay(), e);
                      EXPECT_EQ(posted.wait_for(60s), std::future_status::ready);
                    });
  };

  for (const Cut row : {Cut::RelayCloses, Cut::HostStops}) {
    SCOPED_TRACE(row == Cut::RelayCloses ? "the relay's connection closes" : "the operator stops the host");
    const std::string n = std::to_string(static_cast<int>(row));
    cut = row;
    applied_at_cut.reset();
    run.on_loop([&] {
      injector.applied = 0;
      injector.cut = cutter;
    });
    Viewer v;
    session_with_held_events("rs-cut-" + n, "viewer-cut-" + n, v);
    ASSERT_TRUE(run.idle());
    size_t applied = 0;
    run.on_loop([&] { applied = injector.applied; });
    ASSERT_TRUE(applied_at_cut.has_value()) << "the release was cut";
    EXPECT_GE(*applied_at_cut, kCut);
    EXPECT_LT(*applied_at_cut, kEvents) << "the release ended before the cut was handled";
    EXPECT_EQ(applied, *applied_at_cut) << "events applied after the cut";
    run.on_loop([&] { EXPECT_FALSE(d_.live.has_value()); });

    // The next viewer gets in.
    if (row == Cut::RelayCloses) handled(transport::RelayRegistered{});
    if (row == Cut::HostStops) run.on_loop([&] { handle_operator_command(loop_, OperatorInputs{}, ui_cmd::StartHost{}); });
    ASSERT_TRUE(run.idle());
    run.on_loop([&] { injector.cut = nullptr; });
    Viewer next;
    session_with_held_events("rs-next-" + n, "viewer-next-" + n, next);
    ASSERT_TRUE(run.idle());
    run.on_loop([&] {
      ASSERT_TRUE(d_.live.has_value());
      EXPECT_EQ(d_.live->session_id, "rs-next-" + n);
      EXPECT_TRUE(d_.live->established());
      EXPECT_EQ(d_.live->noise.transport->receiver().nonce(), kEvents);
      carry_out_actions(loop_, session::end_session_for_operator_pause(d_));
    });
  }
}

TEST_F(RuntimeInbound, WhilePausedOnlyTheRelaysHousekeepingReachesTheDriver) {
  Viewer v;
  pair("viewer-1", v.key_b64());
  // The direct connection has passed LAN auth already.
  (void)in(FrameSource::lan(3), ctl(1, arr({str("viewer-1")})));
  executor_.carry_out = false;
  struct Row {
    const char* name;
    FrameSource source;
    session::Bytes frame;
    bool passes_paused;
  };
  const std::vector<Row> rows = {
      {"LAN session request (4)", FrameSource::lan(3), ctl(4, arr({str("hello"), b(false)})), false},
      {"relay session offer (5)", FrameSource::relay(), ctl(5, arr({str("relay-s-1"), str("viewer-1")})), false},
      {"empty frame", FrameSource::relay(), {}, false},
      {"relay agent status (10)", FrameSource::relay(), ctl(10, arr({b(true)})), true},
      {"Wake-on-LAN forward (13)", FrameSource::relay(), ctl(13, arr({str("192.0.2.9"), str("00:11:22:33:44:55")})),
       true},
      {"unpair notify (20)", FrameSource::relay(), ctl(20, arr({str("viewer-gone")})), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    (void)new_lines();
    (void)executor_.take();
    set_accepting(false);
    deliver(row.source, row.frame);
    const auto paused_kinds = executor_.take();
    const auto paused_lines = new_lines();
    // A fresh second for the driver's once-a-second peer log.
    clock_.advance(2s);
    set_accepting(true);
    deliver(row.source, row.frame);
    const auto open_kinds = executor_.take();
    const auto open_lines = new_lines();
    // With the host accepting, the frame reaches the driver and it does something.
    EXPECT_FALSE(open_kinds.empty() && open_lines.empty());
    if (row.passes_paused) {
      EXPECT_EQ(paused_kinds, open_kinds);
      EXPECT_EQ(paused_lines.size(), open_lines.size());
    } else {
      // Dropped without a log.
      EXPECT_TRUE(paused_kinds.empty());
      EXPECT_TRUE(paused_lines.empty()) << paused_lines.front();
    }
    clock_.advance(2s);
  }
  EXPECT_EQ(count_log("dropping malformed inbound frame"), 1u);  // the empty frame, when accepting
}

TEST_F(RuntimeInbound, FilterRefusalIsOneWarnAndNoDriverCall) {
  Viewer v;
  pair("viewer-1", v.key_b64());
  executor_.carry_out = false;
  std::vector<std::pair<std::string, size_t>> offered;
  loop_.inbound_filter = [&](FrameSource source, std::span<const uint8_t> frame) {
    offered.emplace_back(session::to_debug(source), frame.size());
    return !frame.empty() && frame[0] == 5;
  };
  const session::Bytes offer = ctl(5, arr({str("relay-s-1"), str("viewer-1")}));
  deliver(FrameSource::relay(), offer);
  deliver(FrameSource::relay(), offer);
  set_accepting(false);  // the filter is asked before the accepting gate
  deliver(FrameSource::relay(), offer);
  set_accepting(true);
  EXPECT_EQ(count_log("WARN host_runtime::host_runtime: [KL-HOST] inbound frame refused by the host's filter"), 3u);
  EXPECT_FALSE(d_.live.has_value());
  EXPECT_TRUE(executor_.take().empty());

  // A frame the filter lets through goes on to the driver, with its source.
  deliver(FrameSource::lan(4), ctl(82, arr({})));
  ASSERT_EQ(offered.size(), 4u);
  EXPECT_EQ(offered[0].first, "Relay");
  EXPECT_EQ(offered[3].first, "Lan { conn: 4 }");
  EXPECT_EQ(count_log("ignoring MSG_CONGESTION from non-relay source"), 1u);
  EXPECT_EQ(count_log("inbound frame refused"), 3u);
}

TEST_F(RuntimeInbound, ExternalControlFrameOnlyToAnEstablishedSession) {
  const session::Bytes note = ctl(91, arr({str("helper note")}));
  route_external_control_frame(loop_, note);  // no session at all
  Viewer v;
  pair("viewer-r", v.key_b64());
  (void)in(FrameSource::relay(), ctl(5, arr({str("relay-session-1"), str("viewer-r")})));
  (void)relay_.frames();
  route_external_control_frame(loop_, note);  // the handshake is still pending
  EXPECT_TRUE(relay_.frames().empty());
  EXPECT_EQ(count_log("routed an external plaintext control frame"), 0u);

  (void)run_handshake(v, FrameSource::relay(), "relay-session-1");
  ASSERT_TRUE(d_.live && d_.live->established());
  route_external_control_frame(loop_, note);
  const auto sent = relay_.frames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], note);  // unchanged: no header added, nothing sealed
  EXPECT_EQ(count_log("INFO host_runtime::host_runtime: [KL-HOST] routed an external plaintext control frame sent=true"),
            1u);
}

TEST_F(RuntimeInbound, ApprovedFrameIsReenteredFromTheRelayAndStored) {
  // A relay-forwarded confirm from a viewer the roster does not know: held while it comes
  // over the transport, stored once the operator approved it.
  const auto key = crypto::generate_noise_keypair().value().public_key;
  const session::Bytes confirm =
      ctl(17, arr({str(d_.identity.device_id), Value::bin(key), str("viewer-new"), Value(), str("Phone")}));
  deliver(FrameSource::relay(), confirm);
  EXPECT_TRUE(d_.pairing.held.has_value());
  EXPECT_TRUE(storage::load_paired_clients().empty());
  d_.pairing.held.reset();

  (void)executor_.take();
  reenter_approved_frame(loop_, confirm);
  EXPECT_EQ(count_log("[KL-HOST] re-entering an operator-approved inbound frame len=" + std::to_string(confirm.size())),
            1u);
  const auto done = executor_.take();
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done[0], K::Paired);
  ASSERT_EQ(storage::load_paired_clients().size(), 1u);
  EXPECT_EQ(storage::load_paired_clients()[0].user_id, "viewer-new");
  EXPECT_FALSE(d_.operator_approved);
}

TEST_F(RuntimeInbound, RelayRegisteredAnnouncesTheRoundAgainOnlyWithinItsLifetime) {
  pair("viewer-1", base64_encode(crypto::generate_noise_keypair().value().public_key));
  PlainRelay relay(root_, clock_);
  context_.relay = &relay.handle;
  const pairing::PairingCode round = pairing::new_pairing_code(clock_.mono_now());
  pairing::set_armed_pairing_code(d_.pairing, round);
  round_ = round;

  auto ev = relay.next_event();
  ASSERT_TRUE(ev && std::holds_alternative<transport::RelayRegistered>(*ev));
  lock_host_status()->relay = kRelayConnecting;
  deliver(std::move(*ev));
  EXPECT_EQ(lock_host_status()->relay, kRelayConnected);
  // The roster (opcode 21) and the round (opcode 16) with this host's identity and the code.
  ASSERT_TRUE(kv::test::eventually([&] { return relay.received_with_opcode(16) == 1; }));
  EXPECT_EQ(relay.received_with_opcode(21), 1u);
  const auto offer = proto::encode_pairing_offer(d_.identity.device_id, d_.identity.host_name, d_.identity.platform,
                                                 d_.identity.public_key, round.code);
  EXPECT_EQ(relay.received_hex().back(), kv::test::to_hex(offer));

  // The relay goes away: "connecting" until it registers again.
  relay.command("close");
  ev = relay.next_event();
  ASSERT_TRUE(ev && std::holds_alternative<transport::RelayClosed>(*ev));
  deliver(std::move(*ev));
  EXPECT_EQ(lock_host_status()->relay, kRelayConnecting);

  // A registration after the round's 300 s hears no announcement.
  std::this_thread::sleep_for(50ms);
  clock_.advance(301s);
  ev = relay.next_event();
  ASSERT_TRUE(ev && std::holds_alternative<transport::RelayRegistered>(*ev));
  deliver(std::move(*ev));
  EXPECT_EQ(lock_host_status()->relay, kRelayConnected);
  // A marker after the handler's sends: once it is there, nothing else can still come.
  const session::Bytes marker = ctl(7, arr({}));
  transport::relay_send_frame(relay.handle, marker);
  ASSERT_TRUE(kv::test::eventually([&] { return relay.received_hex().back() == kv::test::to_hex(marker); }));
  EXPECT_EQ(relay.received_with_opcode(16), 1u);
  EXPECT_EQ(relay.received_with_opcode(21), 2u);
  context_.relay = &relay_.handle;
}

}  // namespace
}  // namespace kv::runtime::test
