#include "host-runtime/host_runtime.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <iostream>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "core/async/async.hpp"
#include "core/crypto/noise.hpp"
#include "core/encoding/base64.hpp"
#include "core/storage/roster.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "host-core/runtime_flags.hpp"
#include "host-runtime/host_reporter.hpp"
#include "host-runtime/host_status.hpp"
#include "host-runtime/power_callbacks.hpp"
#include "host-windows/desktop_outputs.hpp"
#include "platform/sim/sim_windows.hpp"
#include "host-runtime/runtime_slots.hpp"
#include "host-runtime/ui_cmd.hpp"
#include "platform/base/log.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/base/thread.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/host-core/transport/relay_fixture.hpp"
#include "tests/host-runtime/thread_names.hpp"
#include "tests/host-runtime/display_fakes.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::runtime {
namespace {

constexpr const char* kStateDir = "C:\\ProgramData\\Kelvara";

bool port_listens(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A listening socket the test holds on 127.0.0.1 and 0.0.0.0's port.
struct HeldPort {
  int fd = -1;
  uint16_t port = 0;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd); }
};

// The runtime in a network namespace of its own, with the relay stand-in's certificates and
// host names ready (relay.klv.invalid is 127.0.0.1 there, so the default relay URL meets a
// closed port unless a test starts the stand-in and points the relay-url override at it).
class RuntimeFixture : public kv::test::RelayFixture {
 public:
  void SetUp() override {
    RelayFixture::SetUp();
    auto net = kv::test::NetnsPair::create({.local = {"192.0.2.1/24"}, .peer = {"192.0.2.2/24"}});
    ASSERT_TRUE(net.ok()) << net.error().one_line();
    net_ = std::move(*net);
    ASSERT_TRUE(win::create_directory_all(kStateDir).ok());
    storage::set_state_dir_override(kStateDir);
  }

  void put(const char* key, const std::string& value) { ASSERT_TRUE(storage::write_state_key(key, value).ok()); }
  std::optional<std::string> key(const char* k) {
    auto r = storage::read_state_key(k);
    return r.ok() ? std::optional<std::string>(*r) : std::nullopt;
  }
  // The key's bytes as stored (read_state_key trims white space).
  std::string raw_key(const char* k) {
    std::ifstream in(winsim::host_path(storage::winpath::join(kStateDir, k)), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool logged(std::string_view text) {
    for (const auto& l : sink_->lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  size_t count_lines(std::string_view text) {
    size_t n = 0;
    for (const auto& l : sink_->lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  // Index of the first line holding the text, or -1.
  int line_of(std::string_view text) {
    auto lines = sink_->lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }

  // Runs the runtime to its end. `mid_start` runs at the input step of the start-up (after
  // the command channel exists and the listener is bound, before the loop); by default it
  // sends Teardown, which the loop must then take in its first turns.
  Status run(std::function<void()> mid_start = {}) {
    HelperHooks hooks;
    hooks.state_dir = kStateDir;
    hooks.input_guard_factory = [this, mid_start](InputInjectorBox injector) {
      mid_start_ran_ = true;
      if (mid_start) {
        mid_start();
      } else {
        send_teardown();
      }
      return wrap_injector_ ? wrap_injector_(std::move(injector)) : std::move(injector);
    };
    RuntimeOptions options;
    if (host_facts_) options.platform.host_facts = host_facts_;
    options.media_body = media_body_;
    // The detached audio thread may outlive the test: it touches only what it holds.
    options.audio_body = [started = audio_started_](AudioThreadArgs args) {
      started->store(true);
      while (!args.audio.is_closed()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    options.relay_connect_timeout = std::chrono::seconds(2);
    return async::block_on(run_host_runtime_loop(std::move(hooks), std::move(options)));
  }
  // A viewer paired earlier: its key's seed written to `key_file` (the Go viewer's -key) and
  // its public key pinned in the roster under `client_id`.
  void pair_viewer(const std::filesystem::path& key_file, const std::string& client_id, const std::string& name) {
    const std::string seed_hex = "5d0e3c7a91b2f4068e1d2c3b4a5968778695a4b3c2d1e0f1021324354657687a";
    kv::test::write_host_file(key_file, seed_hex + "\n");
    Bytes seed;
    for (size_t i = 0; i < seed_hex.size(); i += 2) seed.push_back(std::stoi(seed_hex.substr(i, 2), nullptr, 16));
    const auto viewer_key = crypto::x25519_public_key(seed);
    ASSERT_TRUE(viewer_key.ok());
    storage::PairedClient client;
    client.user_id = client_id;
    client.public_key = base64_encode(*viewer_key);
    client.paired_at = 1700000000;
    client.name = name;
    ASSERT_TRUE(storage::save_paired_clients({client}).ok());
  }

  // Sends Teardown through the operator-command slot; safe from any thread.
  void send_teardown() {
    Status sent = send_ui_cmd(ui_cmd::Teardown{Reply<std::monostate>([this](std::optional<std::monostate> v) {
      acked_ = v.has_value();
      ack_line_ = static_cast<int>(sink_->lines().size());
    })});
    EXPECT_TRUE(sent.ok()) << sent.error().one_line();
  }

  std::unique_ptr<kv::test::NetnsPair> net_;
  MediaThreadBody media_body_;
  // Wraps the runtime's injector (none: it is used as it is).
  std::function<InputInjectorBox(InputInjectorBox)> wrap_injector_;
  std::shared_ptr<inventory::HostFactsSource> host_facts_;  // null: the platform's own
  std::shared_ptr<std::atomic<bool>> audio_started_ = std::make_shared<std::atomic<bool>>(false);
  bool mid_start_ran_ = false;
  std::atomic<bool> acked_{false};
  std::atomic<int> ack_line_{-1};
};

using RuntimeStartup = RuntimeFixture;
using RuntimeTeardown = RuntimeFixture;
using RuntimeMedia = RuntimeFixture;
using RelayedSession = RuntimeFixture;

TEST_F(RuntimeStartup, FailuresThatEndTheStartUp) {
  struct Row {
    const char* name;
    std::function<void(RuntimeFixture&)> setup;
    const char* want;  // text the error chain must hold
  };
  const std::vector<Row> rows = {
      {"half a key pair", [](RuntimeFixture& f) { f.put("noise-public-key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="); },
       "keypair: "},
      {"device id unreadable",
       [](RuntimeFixture&) { ASSERT_TRUE(win::create_directory_all(std::string(kStateDir) + "\\device-id").ok()); },
       "device id: "},
      {"built-in recovery authority without a pin",
       [](RuntimeFixture& f) { f.put("relay-url", "wss://Recovery.KLV.invalid:443/ws"); },
       "recovery endpoint requires local pin"},
      {"pin for another relay",
       [](RuntimeFixture& f) {
         f.put("relay-url", "wss://relay.example.test/ws");
         f.put("recovery-endpoint",
               "{\"relay_url\":\"wss://other.example.test/ws\",\"public_key\":"
               "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"}");
       },
       "manual recovery selection does not match pin"},
      // A pinned host whose authority cannot renew does not serve: the first round's
      // failure (nobody answers on the authority's port) ends the start-up.
      {"first renewal round fails",
       [](RuntimeFixture& f) {
         f.put("relay-url", "wss://127.0.0.1:9/ws");
         f.put("recovery-endpoint",
               "{\"relay_url\":\"wss://127.0.0.1:9/ws\",\"public_key\":"
               "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"}");
       },
       "GET https://127.0.0.1:9/api/v1/recovery"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row on a clean state directory.
    for (const char* k : {"noise-public-key", "noise-private-key", "relay-url", "recovery-endpoint", "lan-port"}) {
      (void)win::delete_file(storage::winpath::join(kStateDir, k));
    }
    (void)win::remove_directory(std::string(kStateDir) + "\\device-id");
    row.setup(*this);
    mid_start_ran_ = false;
    Status end = run();
    ASSERT_FALSE(end.ok());
    EXPECT_NE(end.error().one_line().find(row.want), std::string::npos) << end.error().one_line();
    // Nothing was bound or started: the start-up never reached the listener.
    EXPECT_FALSE(mid_start_ran_);
    EXPECT_FALSE(key("lan-port").has_value());
  }
}

TEST_F(RuntimeStartup, LanPortTable) {
  HeldPort held;
  struct Row {
    std::string stored;
    std::optional<uint16_t> want_port;  // the stored port must be bound; none: an ephemeral one
    bool key_unchanged;
    bool warn;
  };
  const std::vector<Row> rows = {
      {" 41000 ", 41000, true, false},
      {"+41001", 41001, true, false},
      {"abc", std::nullopt, false, false},
      {std::to_string(held.port), std::nullopt, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored);
    put("lan-port", row.stored.c_str());
    uint16_t bound = 0;
    Status end = run([&] {
      // The listener is bound by now: find it through the key or the stored port.
      if (row.want_port) {
        EXPECT_TRUE(port_listens(*row.want_port));
        bound = *row.want_port;
      } else {
        auto k = key("lan-port");
        ASSERT_TRUE(k.has_value());
        bound = static_cast<uint16_t>(std::stoi(*k));
        EXPECT_NE(bound, held.port);
        EXPECT_TRUE(port_listens(bound));
      }
      send_teardown();
    });
    ASSERT_TRUE(end.ok()) << end.error().one_line();
    EXPECT_EQ(logged("preferred LAN port unavailable — falling back to ephemeral"), row.warn);
    if (row.key_unchanged) {
      EXPECT_EQ(raw_key("lan-port"), row.stored);
    } else if (!row.want_port) {
      EXPECT_EQ(key("lan-port"), std::to_string(bound));
    }
    // The teardown released the listener.
    EXPECT_FALSE(port_listens(bound));
  }
}

TEST_F(RuntimeStartup, UnwritableLanPortWarnsAndServesOnTheBoundPort) {
  ASSERT_TRUE(winsim::add_fault_rule({"SetFileInformationByHandle", "lan-port", win::ERROR_ACCESS_DENIED}).ok());
  ASSERT_TRUE(run().ok());
  EXPECT_TRUE(logged("failed to persist LAN port"));
  EXPECT_TRUE(logged("host up"));
  EXPECT_FALSE(key("lan-port").has_value());
}

TEST_F(RuntimeStartup, BlankRelayOverrideUsesTheDefaultWithoutTheOverrideLine) {
  put("relay-url", "  \t ");
  ASSERT_TRUE(run().ok());
  EXPECT_FALSE(logged("using operator relay-url override"));
  EXPECT_TRUE(logged("host up"));
  put("relay-url", "ws://127.0.0.1:9/ws");
  sink_ = std::make_shared<log::MemorySink>();
  log::uninstall_for_tests();
  log::install(sink_);
  ASSERT_TRUE(run().ok());
  EXPECT_TRUE(logged("using operator relay-url override relay_url=ws://127.0.0.1:9/ws") ||
              logged("using operator relay-url override relay_url=\"ws://127.0.0.1:9/ws\""));
}

TEST_F(RuntimeStartup, EmptyDisableAudioStillDisablesAudio) {
  set_env("KELVARA_HOST_DISABLE_AUDIO", "");
  ASSERT_TRUE(run().ok());
  EXPECT_FALSE(audio_started_->load());
  EXPECT_TRUE(logged("[KL-HOST-AUDIO] capture disabled via KELVARA_HOST_DISABLE_AUDIO — video-only"));
}

TEST_F(RuntimeStartup, CommandSentDuringStartUpRunsInTheFirstTurnsInOrder) {
  set_env("KELVARA_HOST_DISABLE_AUDIO", nullptr);
  ASSERT_TRUE(run().ok());
  EXPECT_TRUE(acked_);
  const int armed = line_of("[KL-ACCEPTING] armed at runtime start (accepting=true)");
  const int up = line_of("host up");
  const int ready = line_of("[KL-ACCEPTING] consumer loop ready — queued UiCmds drain from here");
  const int requested = line_of("[KL-HOST] teardown requested");
  ASSERT_GE(armed, 0);
  EXPECT_LT(armed, up);
  EXPECT_LT(up, ready);
  EXPECT_LT(ready, requested);
  EXPECT_TRUE(logged("armed=false"));
  // Host status as the start-up left it, then the teardown.
  EXPECT_EQ(lock_host_status()->relay, kRelayDisconnected);
  EXPECT_FALSE(lock_host_status()->accepting);
}

TEST_F(RuntimeTeardown, LinesInOrderAckAfterTheLastAndLaterCommandsFail) {
  ASSERT_TRUE(run([&] {
                EXPECT_EQ(lock_host_status()->relay, kRelayConnecting);
                EXPECT_TRUE(accepting());
                send_teardown();
              }).ok());
  const int requested = line_of("[KL-HOST] teardown requested — ending session, deregistering, releasing transports");
  const int released = line_of("[KL-HOST] teardown transports released — leaving the runtime loop");
  const int finalized = line_of("[KL-HOST] teardown finalized — start latch clear, a later start_host boots fresh");
  ASSERT_GE(requested, 0);
  EXPECT_LT(requested, released);
  EXPECT_LT(released, finalized);
  EXPECT_TRUE(acked_);
  EXPECT_GT(ack_line_, finalized);  // acknowledged after the last line
  EXPECT_FALSE(accepting());
  // The slot is empty now: a later command fails for want of a sender.
  EXPECT_FALSE(send_ui_cmd(ui_cmd::StartHost{}).ok());
}

TEST_F(RuntimeTeardown, CompletesWhileSixteenConnectionsHoldEveryPermit) {
  std::vector<int> conns;
  ASSERT_TRUE(run([&] {
                auto k = key("lan-port");
                ASSERT_TRUE(k.has_value());
                const uint16_t port = static_cast<uint16_t>(std::stoi(*k));
                for (int i = 0; i < 17; ++i) {
                  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                  sockaddr_in a{};
                  a.sin_family = AF_INET;
                  a.sin_port = htons(port);
                  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
                  conns.push_back(fd);
                }
                send_teardown();
              }).ok());
  EXPECT_TRUE(acked_);
  for (int fd : conns) ::close(fd);
}

// A direct connection that finished its upgrade is closed by the time the teardown is
// acknowledged: the operator may rely on the machine being off the network then.
TEST_F(RuntimeTeardown, UpgradedConnectionIsClosedBeforeTheAcknowledgement) {
  int fd = -1;
  std::thread viewer;
  std::atomic<bool> upgraded{false};
  std::atomic<int> closed_at_ack{-1};  // 1: the host had closed it, 0: still open
  auto teardown_after_upgrade = [&](uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval patience{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string request =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string reply;
    char buf[512];
    while (reply.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "no upgrade reply";
      reply.append(buf, static_cast<size_t>(n));
    }
    ASSERT_EQ(reply.rfind("HTTP/1.1 101", 0), 0u) << reply;
    upgraded = true;
    Status sent = send_ui_cmd(ui_cmd::Teardown{Reply<std::monostate>([&](std::optional<std::monostate> v) {
      acked_ = v.has_value();
      char c;
      const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
      closed_at_ack = (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ? 1 : 0;
    })});
    EXPECT_TRUE(sent.ok()) << sent.error().one_line();
  };
  ASSERT_TRUE(run([&] {
                auto k = key("lan-port");
                ASSERT_TRUE(k.has_value());
                const uint16_t port = static_cast<uint16_t>(std::stoi(*k));
                // The loop must run to answer the upgrade: the viewer waits on a thread.
                viewer = std::thread([&, port] { teardown_after_upgrade(port); });
              }).ok());
  viewer.join();
  EXPECT_TRUE(upgraded);
  EXPECT_TRUE(acked_);
  EXPECT_EQ(closed_at_ack, 1);
  if (fd >= 0) ::close(fd);
}

TEST_F(RuntimeTeardown, MediaBodyThatReturnsEndsTheLoopWithoutTeardown) {
  media_body_ = [](MediaThreadArgs) {};  // the media thread ends at once, dropping its sender
  ASSERT_TRUE(run([] {}).ok());
  EXPECT_FALSE(logged("[KL-HOST] teardown requested"));
  EXPECT_FALSE(logged("[KL-HOST] teardown finalized"));
  // Success, but the closed source is named.
  EXPECT_TRUE(logged("runtime loop leaving: an essential channel closed source=\"video packets\"") ||
              logged("runtime loop leaving: an essential channel closed source=video packets"));
  EXPECT_FALSE(acked_);
  // The slot keeps a sender whose receiver is gone: commands cannot be delivered.
  EXPECT_FALSE(send_ui_cmd(ui_cmd::StartHost{}).ok());
}

TEST_F(RuntimeStartup, CommandSentBeforeTheCommandChannelNeverReachesTheRuntime) {
  // A first runtime leaves through a closed video channel: the slot keeps a sender whose
  // receiver is gone.
  media_body_ = [](MediaThreadArgs) {};
  ASSERT_TRUE(run([] {}).ok());
  std::atomic<int> early_answers{0};
  Status early = send_ui_cmd(ui_cmd::Teardown{Reply<std::monostate>([&](std::optional<std::monostate> v) {
    if (v) early_answers.fetch_add(1);
  })});
  EXPECT_FALSE(early.ok());
  // The next runtime runs until its own Teardown, sent after its command channel exists.
  media_body_ = {};
  ASSERT_TRUE(run().ok());
  EXPECT_TRUE(acked_.load());
  EXPECT_EQ(early_answers.load(), 0);
  EXPECT_TRUE(logged("[KL-HOST] teardown finalized"));
}

TEST_F(RuntimeTeardown, MediaRunningTurnsOffWithReasonTeardown) {
  // The media thread streams (as during a session) and then asks for the teardown itself,
  // from its own thread, while the loop runs.
  media_body_ = [this](MediaThreadArgs args) {
    args.media->running.store(true);
    send_teardown();
    while (!args.video.is_closed()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  ASSERT_TRUE(run([] {}).ok());
  EXPECT_TRUE(acked_.load());
  const int changed = line_of("media running changed");
  ASSERT_GE(changed, 0);
  const auto line = sink_->lines()[static_cast<size_t>(changed)];
  EXPECT_NE(line.find("running=false"), std::string::npos) << line;
  EXPECT_NE(line.find("reason=\"teardown\""), std::string::npos) << line;
  EXPECT_LT(line_of("[KL-HOST] teardown requested"), changed);
  EXPECT_LT(changed, line_of("[KL-HOST] teardown transports released"));
}

// What the runtime handed its two threads.
struct Handed {
  std::mutex mu;
  SharedMediaCtl media;
  AudioConfigResend resend;
};

// The bodies the helper runs, on a small desktop: once media runs (as a session start turns
// it on), encoded video and AAC reach the runtime's channels; the runtime's exit leaves
// none of the media threads behind.
TEST_F(RuntimeMedia, BoundBodiesStreamVideoAndAacAndLeaveNoThreadBehind) {
  using namespace std::chrono_literals;
  winsim::DisplayWorld w = winsim::default_display_world();
  ASSERT_EQ(w.outputs.size(), 1u);
  w.outputs[0].width = 320;
  w.outputs[0].height = 216;
  ASSERT_TRUE(winsim::set_display_world(w).ok());

  auto handed = std::make_shared<Handed>();
  RuntimeOptions options;
  options.relay_connect_timeout = 2s;
  bind_default_media_bodies(options);
  ASSERT_TRUE(options.media_body && options.audio_body);
  // The bound bodies run unchanged; the test only keeps what the runtime handed them.
  options.media_body = [real = options.media_body, handed](MediaThreadArgs args) {
    {
      std::lock_guard lock(handed->mu);
      handed->media = args.media;
    }
    real(std::move(args));
  };
  options.audio_body = [real = options.audio_body, handed](AudioThreadArgs args) {
    {
      std::lock_guard lock(handed->mu);
      handed->resend = args.audio_enabled;
    }
    real(std::move(args));
  };

  std::atomic<bool> produced{false};
  std::atomic<bool> acked{false};
  std::thread driver;
  HelperHooks hooks;
  hooks.state_dir = kStateDir;
  hooks.input_guard_factory = [&](InputInjectorBox injector) {
    // The loop is about to run: turn media on as a session start does, wait for packets
    // from both threads, then tear the runtime down.
    driver = std::thread([&, handed] {
      SharedMediaCtl media;
      AudioConfigResend resend;
      EXPECT_TRUE(kv::test::eventually([&] {
        std::lock_guard lock(handed->mu);
        media = handed->media;
        resend = handed->resend;
        return media && resend;
      }));
      if (media && resend) {
        media->running.store(true);
        // Video: packets handed to the video channel; audio: the first AAC packet took the
        // configuration and went to the audio channel.
        produced = kv::test::eventually(
            [&] {
              return media->produced_packets.load() >= 5 && !resend->load() &&
                     count_lines("[KL-HOST-AUDIO] encoded") >= 1;
            },
            60s);
        EXPECT_GT(media->produced_bytes.load(), 0u);
        EXPECT_GE(media->captured_frames.load(), 5u);
      }
      EXPECT_TRUE(send_ui_cmd(ui_cmd::Teardown{Reply<std::monostate>([&](std::optional<std::monostate> v) {
                    acked = v.has_value();
                  })}).ok());
    });
    return injector;
  };
  const Status end = async::block_on(run_host_runtime_loop(std::move(hooks), std::move(options)));
  driver.join();
  ASSERT_TRUE(end.ok()) << end.error().one_line();
  EXPECT_TRUE(acked.load());
  EXPECT_TRUE(produced.load()) << "no video or no AAC reached the runtime";
  EXPECT_EQ(count_lines("capture start failed"), 0u);
  EXPECT_EQ(count_lines("[KL-HOST-AUDIO] capture bring-up failed"), 0u);

  // The runtime dropped both channels: both threads end, the capture and loopback readers
  // with them.
  EXPECT_TRUE(kv::test::eventually(
      [] {
        return !kv::test::thread_named("kelvara-capture") && !kv::test::thread_named("kelvara-media") &&
               !kv::test::thread_named("kelvara-audio") && !kv::test::thread_named("kelvara-wasapi-loopback");
      },
      10s));
}

TEST_F(RuntimeTeardown, RelayIsShutDownAfterItRegistered) {
  start_standin("serve");
  put("relay-url", url());
  std::thread waiter;
  ASSERT_TRUE(run([&] {
                // Teardown once the stand-in has the registration, while the loop runs.
                waiter = std::thread([this] {
                  EXPECT_TRUE(kv::test::eventually([&] { return !registrations().empty(); }));
                  send_teardown();
                });
              }).ok());
  waiter.join();
  EXPECT_TRUE(acked_.load());
  EXPECT_TRUE(logged("using operator relay-url override"));
  const auto regs = registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_NE(regs[0].find("\"Windows\""), std::string::npos) << regs[0];
  // The relay closed its connection: the stand-in sees the close of connection 1 and no
  // second connection is made.
  EXPECT_TRUE(kv::test::eventually([&] { return !standin_events("closed").empty(); }));
  EXPECT_EQ(standin_events("connect").size(), 1u);
  EXPECT_EQ(lock_host_status()->relay, kRelayDisconnected);
}

TEST_F(RuntimeTeardown, RelaySessionEndReachesTheRelayBeforeItsConnectionCloses) {
  using namespace std::chrono_literals;
  // A viewer paired earlier (its key pinned in the roster) views through the stand-in: its
  // leg of the relay makes the stand-in offer the session to the host (opcode 5) and carry
  // the handshake. Teardown while that session is live must send the viewer's session end
  // (opcode 6 with the session id) on the relay before the host closes its connection.
  std::string err;
  const std::string viewer_bin = kv::test::build_go_peer("ws_viewer", "ws-viewer", &err);
  ASSERT_FALSE(viewer_bin.empty()) << err;
  const auto key_file = root_ / "viewer.key";
  ASSERT_NO_FATAL_FAILURE(pair_viewer(key_file, "relay-viewer-1", "Relay Viewer"));

  start_standin("serve");
  put("relay-url", url());
  const std::string sid = "0f8e2c1a-6b7d-4e3f-9a8b-1c2d3e4f5a6b";
  // The media thread hands nothing on; the session is live without media.
  media_body_ = [](MediaThreadArgs args) {
    while (!args.video.is_closed()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  kv::test::ChildProcess viewer;
  std::thread waiter;
  ASSERT_TRUE(run([&] {
                waiter = std::thread([&] {
                  if (!kv::test::eventually([&] { return !registrations().empty(); })) {
                    ADD_FAILURE() << "no registration at the stand-in";
                    send_teardown();
                    return;
                  }
                  viewer = kv::test::ChildProcess(
                      "exec " + viewer_bin + " -url wss://127.0.0.1:" + std::to_string(port_) + "/viewer -ca " +
                      (tls_ / "ca.pem").string() + " -session-id " + sid + " -client-id relay-viewer-1 -key " +
                      key_file.string() + " -until end -timeout 60");
                  EXPECT_TRUE(kv::test::eventually([&] { return logged("session established — starting media"); }, 60s))
                      << viewer.stderr_text();
                  send_teardown();
                });
              }).ok());
  waiter.join();
  EXPECT_TRUE(acked_.load());

  // The viewer completed its handshake through the relay and was told the session ended.
  std::vector<std::string> seen;
  for (auto line = viewer.read_line(30s); line; line = viewer.read_line(30s)) seen.push_back(*line);
  std::string seen_text;
  for (const auto& l : seen) seen_text += "viewer> " + l + "\n";
  EXPECT_EQ(viewer.wait(30s), std::optional<int>(0)) << seen_text << viewer.stderr_text();
  auto has = [&](const std::string& text) {
    return std::find(seen.begin(), seen.end(), text) != seen.end();
  };
  EXPECT_TRUE(has("relay-session id=" + sid + " client=relay-viewer-1"));
  EXPECT_TRUE(has("handshake complete host-static-match=false"));
  EXPECT_TRUE(has("session-end text=" + sid + " lan=false"));

  // In the stand-in's log: the session offer went to the host, and the host's opcode 6
  // [session id] (no LAN flag) comes before the close of the host's connection.
  std::string standin_text;
  for (const auto& l : kv::test::read_lines(standin_log_))
    standin_text += "relay> " + (l.size() > 300 ? l.substr(0, 300) + "..." : l) + "\n";
  ASSERT_TRUE(kv::test::eventually([&] { return !standin_events("closed").empty(); })) << seen_text << standin_text
                                                                                     << standin_.stderr_text();
  const auto lines = kv::test::read_lines(standin_log_);
  char len[9];
  std::snprintf(len, sizeof len, "%08zx", sid.size() + 3);
  const std::string end_hex = std::string("06000000") + len + "91d9" + "24" + kv::test::to_hex(sid);
  int offer = -1, end = -1, closed = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (offer < 0 && l.find("\"event\": \"viewer-connect\"") != std::string::npos) offer = static_cast<int>(i);
    if (end < 0 && l.find("\"n\": 1,") != std::string::npos && l.find("\"hex\": \"" + end_hex + "\"") != std::string::npos)
      end = static_cast<int>(i);
    if (closed < 0 && l.find("\"event\": \"closed\", \"n\": 1,") != std::string::npos) closed = static_cast<int>(i);
  }
  EXPECT_GE(offer, 0);
  ASSERT_GE(end, 0) << "no opcode 6 for the relayed session at the stand-in";
  ASSERT_GE(closed, 0);
  EXPECT_LT(end, closed) << "the host closed the relay connection before ending the session";
  EXPECT_GT(end, offer);
  EXPECT_EQ(standin_events("connect").size(), 1u);
}

// A viewer paired earlier views through the stand-in and, once its session is established,
// ends it with its own session end, which carries only its reason; its leg of the relay
// stays open, so the stand-in sends no end of its own for the session. The host ends the
// session as the viewer's, and sends it no end back.
TEST_F(RelayedSession, AViewersOwnEndThroughTheRelayEndsItsSession) {
  using namespace std::chrono_literals;
  std::string err;
  const std::string viewer_bin = kv::test::build_go_peer("ws_viewer", "ws-viewer", &err);
  ASSERT_FALSE(viewer_bin.empty()) << err;
  const auto key_file = root_ / "viewer.key";
  ASSERT_NO_FATAL_FAILURE(pair_viewer(key_file, "relay-viewer-1", "Relay Viewer"));

  start_standin("serve");
  put("relay-url", url());
  const std::string sid = "5b1e7c2d-3a4f-4e6b-8c9d-0e1f2a3b4c5d";
  media_body_ = [](MediaThreadArgs args) {
    while (!args.video.is_closed()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  kv::test::ChildProcess viewer;
  std::thread waiter;
  bool ended = false, leg_open = false;
  ASSERT_TRUE(run([&] {
                waiter = std::thread([&] {
                  if (!kv::test::eventually([&] { return !registrations().empty(); })) {
                    ADD_FAILURE() << "no registration at the stand-in";
                    send_teardown();
                    return;
                  }
                  viewer = kv::test::ChildProcess(
                      "exec " + viewer_bin + " -url wss://127.0.0.1:" + std::to_string(port_) + "/viewer -ca " +
                      (tls_ / "ca.pem").string() + " -session-id " + sid + " -client-id relay-viewer-1 -key " +
                      key_file.string() + " -end-session viewer_closed -until close -timeout 60");
                  ended = kv::test::eventually([&] { return logged("reason=\"peer_sent_MSG_SESSION_END\""); }, 60s);
                  leg_open = standin_events("viewer-closed").empty();
                  send_teardown();
                });
              }).ok());
  waiter.join();
  EXPECT_TRUE(acked_.load());
  std::string seen_text;
  std::vector<std::string> seen;
  for (auto line = viewer.read_line(30s); line; line = viewer.read_line(30s)) {
    seen.push_back(*line);
    seen_text += "viewer> " + *line + "\n";
  }
  EXPECT_EQ(viewer.wait(30s), std::optional<int>(0)) << seen_text << viewer.stderr_text();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "session-end sent text=viewer_closed"), seen.end()) << seen_text;
  ASSERT_TRUE(ended) << "the viewer's own end did not end its session\n" << seen_text;
  EXPECT_TRUE(leg_open) << "the viewer's leg closed before the host ended its session";
  EXPECT_TRUE(logged("session established — starting media"));
  EXPECT_EQ(count_lines("[KL-SESSEND]"), 1u);
  EXPECT_FALSE(logged("operator_pause_end_active_session")) << "the session lasted until the teardown";
  for (const auto& l : kv::test::read_lines(standin_log_))
    EXPECT_EQ(l.find("\"hex\": \"06"), std::string::npos) << "the host sent a session end back: " << l;
}

// The power callbacks against the relay stand-in: the relay task on its own io thread, the
// callbacks on the notifier's thread, the frames read back per stand-in connection.
class PowerCallbacks : public RuntimeFixture {
 protected:
  void TearDown() override {
    notifier_.reset();
    RuntimeFixture::TearDown();
  }
  // Registers the callbacks over the relay task's handle; the notifier that runs them.
  kv::test::ThreadedPowerNotifier& start_callbacks() {
    auto started = register_power_callbacks(world_, handle_, handle_);
    EXPECT_TRUE(started.ok()) << started.error().one_line();
    notifier_ = std::move(*started);
    return *world_.power_notifier;
  }
  // The binary messages the stand-in received on connection n, as hex.
  std::vector<std::string> frames_on(int n) const {
    std::vector<std::string> out;
    const std::string tag = "\"n\": " + std::to_string(n) + ",";
    for (const auto& l : kv::test::read_lines(standin_log_)) {
      const auto at = l.find("\"hex\": \"");
      if (l.find("\"event\": \"message\"") == std::string::npos || l.find(tag) == std::string::npos ||
          at == std::string::npos) {
        continue;
      }
      out.push_back(l.substr(at + 8, l.find('"', at + 8) - at - 8));
    }
    return out;
  }
  static std::string opcode_of(const std::string& hex) { return hex.substr(0, 2); }
  // Registered once on connection 1.
  void registered() {
    start_standin("serve");
    spawn(url());
    ASSERT_TRUE(kv::test::eventually([&] { return frames_on(1).size() == 1; }));
    ASSERT_EQ(opcode_of(frames_on(1)[0]), "09");
  }

  kv::test::FakeDisplayWorld world_;
  std::unique_ptr<displays::Notifier> notifier_;
};

TEST_F(PowerCallbacks, SuspendQueuesOneSleepFrameAndOneInfoLine) {
  registered();
  auto& notifier = start_callbacks();
  notifier.post(kv::test::kPbtApmSuspend);
  ASSERT_TRUE(kv::test::eventually([&] { return frames_on(1).size() == 2; }));
  const std::string sleep = frames_on(1)[1];
  EXPECT_EQ(opcode_of(sleep), "0f");
  EXPECT_EQ(sleep.substr(2, 2), "00") << "plaintext control flags";
  EXPECT_EQ(sleep.substr(8), "00000001" "90") << "an empty array";
  // The callback ran on the notifier's thread, beside the relay's own io thread.
  notifier.drain();
  EXPECT_EQ(notifier.callback_threads(), std::vector<std::thread::id>{notifier.thread_id()});
  EXPECT_NE(notifier.thread_id(), std::this_thread::get_id());
  const auto lines = log_lines_with("[KL-HOST-POWER] suspend imminent");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO "), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("[KL-HOST-POWER] suspend imminent — announcing MSG_AGENT_SLEEP\n")) << "no fields: "
                                                                                                  << lines[0];
  // Nothing else follows: a later full wake adds only its registration.
  notifier.post(kv::test::kPbtApmResumeSuspend);
  ASSERT_TRUE(kv::test::eventually([&] { return frames_on(1).size() == 3; }));
  EXPECT_EQ(opcode_of(frames_on(1)[2]), "09");
}

TEST_F(PowerCallbacks, UserResumeRegistersAgainOnTheSameConnectionAndSendsNothingElse) {
  registered();
  auto& notifier = start_callbacks();
  notifier.post(kv::test::kPbtApmResumeSuspend);
  ASSERT_TRUE(kv::test::eventually([&] { return registrations().size() == 2; }));
  const auto frames = frames_on(1);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(opcode_of(frames[1]), "09");
  EXPECT_EQ(standin_events("connect").size(), 1u) << "no reconnect: the same connection";
  const auto lines = log_lines_with("[KL-HOST-POWER] full wake — re-registering so the relay clears the asleep mark");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO "), std::string::npos) << lines[0];
}

TEST_F(PowerCallbacks, AutomaticResumeCallsNeither) {
  registered();
  auto& notifier = start_callbacks();
  notifier.post(kv::test::kPbtApmResumeAutomatic);
  notifier.drain();
  notifier.post(kv::test::kPbtApmSuspend);  // a marker that reaches the stand-in after it
  ASSERT_TRUE(kv::test::eventually([&] { return frames_on(1).size() == 2; }));
  EXPECT_EQ(opcode_of(frames_on(1)[1]), "0f");
  EXPECT_TRUE(log_lines_with("[KL-HOST-POWER] full wake").empty());
  notifier.drain();
  EXPECT_EQ(notifier.callback_threads().size(), 1u);
}

TEST_F(PowerCallbacks, ANotifierThatCannotStartLeavesTheHostRunning) {
  world_.power_notifier_fails = true;
  auto refused = register_power_callbacks(world_, transport::RelayHandle(), transport::RelayHandle());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().one_line(), "power-notification message window creation failed");

  // The runtime on a machine whose power window cannot be made: a warning, and the host
  // serves.
  ASSERT_TRUE(winsim::add_fault_rule({.call = "CreateWindowExW", .object = "KelvaraPowerNotify", .code = 8}).ok());
  ASSERT_TRUE(run().ok());
  EXPECT_TRUE(acked_.load());
  const int warn = line_of("[KL-HOST-POWER] sleep announcement unavailable");
  ASSERT_GE(warn, 0);
  const std::string line = sink_->lines()[static_cast<size_t>(warn)];
  EXPECT_NE(line.find(" WARN "), std::string::npos) << line;
  EXPECT_NE(line.find("error=\"power-notification message window creation failed\""), std::string::npos) << line;
  EXPECT_GT(line_of("host up"), warn);
}

// The machine's own power observer under the runtime's callbacks: `winsim power` broadcasts
// reach them on the observer's thread, and the relay hears of the sleep and the wake.
class DisplayNotify : public PowerCallbacks {};

TEST_F(DisplayNotify, SuspendAndResumeReachTheRuntime) {
  registered();
  auto world = displays::desktop_output_world();
  auto started = register_power_callbacks(*world, handle_, handle_);
  ASSERT_TRUE(started.ok()) << started.error().one_line();
  notifier_ = std::move(*started);

  ASSERT_EQ(winsim::power_command({"power", "suspend"}), 0);
  ASSERT_TRUE(kv::test::eventually([&] { return frames_on(1).size() == 2; }));
  EXPECT_EQ(opcode_of(frames_on(1)[1]), "0f");
  ASSERT_EQ(winsim::power_command({"power", "resume"}), 0);  // automatic, then with a user
  ASSERT_TRUE(kv::test::eventually([&] { return registrations().size() == 2; }));
  EXPECT_EQ(opcode_of(frames_on(1)[2]), "09");
  EXPECT_EQ(count_lines("[KL-HOST-POWER] suspend imminent — announcing MSG_AGENT_SLEEP"), 1u);
  EXPECT_EQ(count_lines("[KL-HOST-POWER] full wake — re-registering so the relay clears the asleep mark"), 1u);

  notifier_.reset();
  EXPECT_EQ(count_lines("[KL-HOST-POWER] power notifier stopped"), 1u);
  EXPECT_EQ(winsim::live_window_count(), 0u);
}

// The host reporter as the runtime runs it: the relay's agent status after a registration
// (the SpawnHostReporter action) and the operator's ReportHostFacts both reach it, its
// collections run on the runtime's blocking pool, and its frames go out on the runtime's
// relay connection to the stand-in.
class RuntimeHostReporter : public RuntimeFixture {
 protected:
  // Relay agent status, ok: opcode 10 with [true].
  static constexpr const char* kAgentStatusOk = "0a00000000000002" "91c3";
  static constexpr std::string_view kCollectionFailed = "[KL-HOST-WOL] wake-info collection task failed";

  void SetUp() override {
    RuntimeFixture::SetUp();
    forget_host_reports_for_tests();
    lock_host_status()->wake_readiness.reset();
    start_standin("serve");
    command(std::string("on-register ") + kAgentStatusOk);
    ASSERT_TRUE(kv::test::eventually([&] { return standin_events("command").size() == 1; }));
    put("relay-url", url());
  }
  void TearDown() override {
    lock_host_status()->wake_readiness.reset();
    log::set_lowest_level_for_tests(log::Level::Info);
    RuntimeFixture::TearDown();
  }

  // Runs the runtime; `body` runs on a thread of its own once the loop runs, and the
  // runtime is torn down after it. Waits until the relay connection has closed.
  void run_with(const std::function<void()>& body) {
    std::thread waiter;
    const Status end = run([&] {
      waiter = std::thread([this, body] {
        body();
        send_teardown();
      });
    });
    waiter.join();
    ASSERT_TRUE(end.ok()) << end.error().one_line();
    EXPECT_TRUE(acked_.load());
    ASSERT_TRUE(kv::test::eventually([&] { return !standin_events("closed").empty(); }));
  }
  size_t frames_with_opcode(std::string_view op) const {
    size_t n = 0;
    for (const auto& hex : received_hex()) n += hex.rfind(op, 0) == 0 ? 1 : 0;
    return n;
  }
};

// Host facts that answer at once: a fixed readiness, an inventory echoing its arguments;
// each collection notes the thread it ran on.
class FixedHostFacts final : public inventory::HostFactsSource {
 public:
  inventory::WakeReadiness collect_wake_readiness() override {
    note_thread();
    inventory::WakeReadiness r;
    r.mac = "aa:bb:cc:dd:ee:02";
    r.broadcast = "192.0.2.255";
    r.wake_capable = true;
    r.checklist = {{"nic_wake_armed", 1, inventory::CheckState::Ok, "armed", ""}};
    return r;
  }
  proto::HostInventory collect_host_inventory(std::string_view version, std::string_view, uint32_t checks) override {
    note_thread();
    proto::HostInventory inv;
    inv.os = "Windows";
    inv.app_version = std::string(version);
    inv.checks = checks;
    return inv;
  }
  std::optional<std::string> format_primary_adapter_mac() override { return std::nullopt; }
  std::optional<boost::asio::ip::address_v4> compute_primary_lan_broadcast() override { return std::nullopt; }
  void mirror_update_state_for_service_host(std::string_view, std::string_view) override {}
  void mirror_desktop_update_state(uint32_t) override {}

  std::vector<std::string> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  void note_thread() {
    std::lock_guard lock(mu_);
    threads_.push_back(current_thread_name());
  }
  std::mutex mu_;
  std::vector<std::string> threads_;
};

// A source whose collections fail: both roads end in the failed collection, a WARN each,
// nothing sent, the status's readiness kept, and the loop serves on.
TEST_F(RuntimeHostReporter, ReportHostFactsWithAbsentInventorySendsNothingAndTheLoopGoesOn) {
  host_facts_ = inventory::host_facts_without_inventory();
  inventory::WakeReadiness before;
  before.mac = "11:22:33:44:55:66";
  lock_host_status()->wake_readiness = before;
  run_with([&] {
    // The agent status that answers the registration.
    EXPECT_TRUE(kv::test::eventually([&] { return count_lines(kCollectionFailed) == 1; }));
    // The operator's request.
    const Status sent = send_ui_cmd(ui_cmd::ReportHostFacts{});
    EXPECT_TRUE(sent.ok()) << sent.error().one_line();
    EXPECT_TRUE(kv::test::eventually([&] { return count_lines(kCollectionFailed) == 2; }));
  });
  const auto warns = log_lines_with(kCollectionFailed);
  ASSERT_EQ(warns.size(), 2u);
  for (const auto& w : warns) {
    EXPECT_NE(w.find(" WARN "), std::string::npos) << w;
    EXPECT_NE(w.find("task failed"), std::string::npos) << w;
    EXPECT_NE(w.find("host inventory collection is not available in this build"), std::string::npos) << w;
  }
  EXPECT_EQ(count_lines("[KL-HOST-WOL] sending wake info"), 0u);
  EXPECT_EQ(count_lines("[KL-HOST-INV]"), 0u);
  EXPECT_EQ(frames_with_opcode("0e"), 0u);
  EXPECT_EQ(frames_with_opcode("17"), 0u);
  EXPECT_EQ(registrations().size(), 1u);
  EXPECT_EQ(lock_host_status()->wake_readiness, std::optional<inventory::WakeReadiness>(before));
  EXPECT_GT(line_of("[KL-HOST] teardown requested"), line_of(kCollectionFailed));
}

// With facts to report: the agent status sends both reports, the operator's request with
// nothing changed sends neither, and every collection ran on the blocking pool.
TEST_F(RuntimeHostReporter, AgentStatusSendsBothReportsAndAnUnchangedRequestSendsNeither) {
  log::set_lowest_level_for_tests(log::Level::Debug);
  auto facts = std::make_shared<FixedHostFacts>();
  host_facts_ = facts;
  run_with([&] {
    EXPECT_TRUE(kv::test::eventually([&] { return frames_with_opcode("0e") == 1 && frames_with_opcode("17") == 1; }));
    const Status sent = send_ui_cmd(ui_cmd::ReportHostFacts{});
    EXPECT_TRUE(sent.ok()) << sent.error().one_line();
    EXPECT_TRUE(kv::test::eventually(
        [&] { return count_lines("[KL-HOST-INV] inventory unchanged since the last report — not re-sending") == 1; }));
  });
  EXPECT_EQ(frames_with_opcode("0e"), 1u);
  EXPECT_EQ(frames_with_opcode("17"), 1u);
  EXPECT_EQ(count_lines("[KL-HOST-WOL] readiness unchanged since the last report — not re-sending"), 1u);
  EXPECT_EQ(count_lines("[KL-HOST-WOL] sending wake info"), 2u);
  EXPECT_EQ(count_lines("[KL-HOST-INV] sending host inventory"), 1u);
  ASSERT_TRUE(lock_host_status()->wake_readiness.has_value());
  EXPECT_EQ(lock_host_status()->wake_readiness->mac, "aa:bb:cc:dd:ee:02");
  const auto threads = facts->threads();
  EXPECT_EQ(threads.size(), 4u);
  for (const auto& name : threads) EXPECT_EQ(name, "kl-blocking");
}


// Microseconds of the machine's monotonic clock (the steady clock here), the clock the Go
// viewer stamps its sends with.
int64_t monotonic_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The pointer moves a desktop applied, in order, each with the moment it was applied.
struct AppliedMoves {
  struct Move {
    double x = 0;
    int64_t at_us = 0;
  };
  std::mutex mu;
  std::vector<Move> moves;
  size_t size() {
    std::lock_guard lock(mu);
    return moves.size();
  }
  std::vector<Move> take() {
    std::lock_guard lock(mu);
    return std::exchange(moves, {});
  }
};

// The machine's injector as a slower desktop has it: every pointer move takes at least
// `cost` (the machine's own time included) and is noted once applied.
class SlowDesktop final : public session::InputInjector {
 public:
  SlowDesktop(InputInjectorBox inner, std::shared_ptr<AppliedMoves> applied, std::chrono::microseconds cost)
      : inner_(std::move(inner)), applied_(std::move(applied)), cost_(cost) {}
  session::InjectStatus key_event(const proto::KeyEvent& e) override { return inner_->key_event(e); }
  session::InjectStatus mouse_event(const proto::MouseEvent& e) override {
    const int64_t began = monotonic_micros();
    auto r = inner_->mouse_event(e);
    if (e.event_type != proto::MouseEventType::Move) return r;
    if (const int64_t left = began + cost_.count() - monotonic_micros(); left > 0)
      std::this_thread::sleep_for(std::chrono::microseconds(left));
    std::lock_guard lock(applied_->mu);
    applied_->moves.push_back({e.x, monotonic_micros()});
    return r;
  }
  session::InjectStatus release_held_keys() override { return inner_->release_held_keys(); }
  std::optional<session::ReleaseEdgeCounts> release_edge_counts() override { return inner_->release_edge_counts(); }
  session::InjectStatus wake_jiggle() override { return inner_->wake_jiggle(); }

 private:
  InputInjectorBox inner_;
  std::shared_ptr<AppliedMoves> applied_;
  std::chrono::microseconds cost_;
};

// Small stand-in pictures, 30 a second while media runs, a keyframe (with a configuration
// companion) first and whenever one is asked for: the host writes to the viewer all along.
MediaThreadBody stand_in_video() {
  return [](MediaThreadArgs args) {
    bool opened = false;
    while (!args.video.is_closed()) {
      if (!args.media->running.load()) {
        opened = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      proto::EncodedVideoPacket p;
      p.keyframe = !opened || args.media->force_keyframe().exchange(false);
      if (p.keyframe) p.codec_config = std::vector<uint8_t>{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce};
      p.data.assign(1500, 0x5a);
      p.data[0] = p.data[1] = p.data[2] = 0;
      p.data[3] = 1;
      p.data[4] = p.keyframe ? 0x65 : 0x41;
      p.pts = static_cast<uint64_t>(monotonic_micros());
      opened = true;
      if (args.video.blocking_send(std::move(p)) != async::SendResult::accepted) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  };
}

using Input = RuntimeFixture;

// A viewer moves the pointer 400 times a second for 0.5 s, faster than the desktop takes the
// moves (5 ms each at least: at most 200 a second), and leaves 0.25 s after its last move,
// as one that is shut down does, while pictures still flow to it: most moves are still on
// their way when it leaves. Over a direct connection as over the relay, every move it sent
// is applied, in the order sent, and the direct connection's last move is applied no later
// after it was sent than the relay's, within half the relay's time and 1 s more (the two
// run one after the other, on a machine whose load may change in between).
TEST_F(Input, ALanPointerStreamIsAppliedAsPromptlyAsARelayedOne) {
  using namespace std::chrono_literals;
  constexpr size_t kMoves = 200;
  std::string err;
  const std::string viewer_bin = kv::test::build_go_peer("ws_viewer", "ws-viewer", &err);
  ASSERT_FALSE(viewer_bin.empty()) << err;
  const auto key_file = root_ / "viewer.key";
  ASSERT_NO_FATAL_FAILURE(pair_viewer(key_file, "stream-viewer", "Stream Viewer"));
  start_standin("serve");
  put("relay-url", url());
  media_body_ = stand_in_video();
  auto applied = std::make_shared<AppliedMoves>();
  wrap_injector_ = [applied](InputInjectorBox inner) -> InputInjectorBox {
    return std::make_unique<SlowDesktop>(std::move(inner), applied, 5ms);
  };

  struct Route {
    std::string name;
    std::string seen;                // the viewer's lines
    int64_t last_sent_us = 0;        // when its last move went out
    std::vector<AppliedMoves::Move> moves;
    int64_t lag_us() const { return moves.empty() ? 0 : moves.back().at_us - last_sent_us; }
  };
  Route lan{"lan"}, relay{"relay"};
  // One viewer's stream; done once it left and the desktop applied every move (or 30 s went).
  // The direct viewer runs in the peer namespace, the relayed one beside the stand-in.
  auto stream_over = [&](Route& route, const std::string& where, bool in_peer) {
    const std::string command = "exec " + viewer_bin + " " + where + " -client-id stream-viewer -key " +
                                key_file.string() + " -pointer-stream 400:0.5 -leave-after 0.25 -until close -timeout 60";
    kv::test::ChildProcess viewer(in_peer ? net_->in_peer(command) : command);
    bool left = false;
    for (auto line = viewer.read_line(60s); line; line = viewer.read_line(60s)) {
      route.seen += route.name + "> " + *line + "\n";
      if (line->rfind("pointer-stream ", 0) == 0) route.last_sent_us = std::stoll(line->substr(line->find("last_us=") + 8));
      if (*line == "left" || line->rfind("error", 0) == 0) {
        left = *line == "left";
        break;
      }
    }
    EXPECT_TRUE(left) << route.seen << viewer.stderr_text();
    kv::test::eventually([&] { return applied->size() >= kMoves; }, 30s);
    route.moves = applied->take();
  };
  std::thread driver;
  ASSERT_TRUE(run([&] {
                driver = std::thread([&] {
                  const auto port = key("lan-port");
                  if (port && kv::test::eventually([&] { return !registrations().empty(); })) {
                    stream_over(lan, "-url ws://192.0.2.1:" + *port + "/ws", true);
                    stream_over(relay,
                                "-url wss://127.0.0.1:" + std::to_string(port_) + "/viewer -ca " +
                                    (tls_ / "ca.pem").string() + " -session-id 0f8e2c1a-6b7d-4e3f-9a8b-1c2d3e4f5a6b",
                                false);
                  } else {
                    ADD_FAILURE() << "no LAN port, or no registration at the relay stand-in";
                  }
                  send_teardown();
                });
              }).ok());
  driver.join();

  for (const Route* r : {&lan, &relay}) {
    std::vector<double> xs;
    for (const auto& m : r->moves) xs.push_back(m.x);
    std::vector<double> want(kMoves);
    std::iota(want.begin(), want.end(), 1.0);
    EXPECT_EQ(xs, want) << r->name << ": " << r->moves.size() << " of " << kMoves << " moves applied\n" << r->seen;
  }
  std::cout << "last move applied after it was sent: lan " << lan.lag_us() / 1000 << " ms, relay "
            << relay.lag_us() / 1000 << " ms\n";
  EXPECT_LE(lan.lag_us(), relay.lag_us() + relay.lag_us() / 2 + 1'000'000);
}

}  // namespace
}  // namespace kv::runtime
