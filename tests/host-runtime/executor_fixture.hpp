// The executor's world for tests: a fresh simulated machine, a captured log, a manual
// process clock, a session driver whose live session the test sets up (in its handshake or
// established with our own viewer on the other side), the real relay handle queueing into a
// channel the test reads, a direct-connection queue that records, and the media blocks.
// Frames sent on either route land in one list in the order they were queued.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/channel.hpp"
#include "core/crypto/noise_session.hpp"
#include "core/storage/state_store.hpp"
#include "host-core/session/encrypted_frames.hpp"
#include "host-core/session/session_driver.hpp"
#include "host-core/transport/relay.hpp"
#include "host-runtime/action_executor.hpp"
#include "host-runtime/media_control.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "proto/msgpack.hpp"
#include "tests/core/crypto/session_pair.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::runtime::test {

using session::FrameSource;
using session::SessionAction;
using session::SessionActions;
namespace act = session::action;

struct SentFrame {
  bool relay = false;
  uint64_t conn = 0;
  Bytes frame;
};

// Records the injector calls; fails the release when told to.
class ReleaseInjector final : public session::InputInjector {
 public:
  int releases = 0;
  bool fail = false;
  session::InjectStatus key_event(const proto::KeyEvent&) override { return {}; }
  session::InjectStatus mouse_event(const proto::MouseEvent&) override { return {}; }
  session::InjectStatus release_held_keys() override {
    ++releases;
    if (fail) return session::InjectError::other(Error("SendInput refused the release"));
    return {};
  }
};

class ExecutorTest : public kv::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    storage::clear_state_dir_override_for_tests();
    reset_test_seams_for_tests();
    sink_ = std::make_shared<log::MemorySink>();
    log::install(sink_);
    // Beyond any base instant an earlier test of this process gave the monotonic clock.
    static int runs = 0;
    clock_.advance(std::chrono::hours(100'000 + 1'000 * runs++));
    set_process_clock(&clock_);

    HostIdentity id;
    id.device_id = "host-device-0001";
    id.host_name = "DESKTOP-TEST";
    id.private_key = pair_->host.private_key;
    id.public_key = pair_->host.public_key;
    driver_ = session::new_session_driver(std::move(id));

    auto ch = async::Channel<transport::RelayCommand>::unbounded();
    relay_rx_.emplace(std::move(ch.rx));
    relay_ = transport::RelayHandle(std::make_shared<transport::RelayShared>(clock_), ch.tx);

    ctx_.driver = &driver_;
    ctx_.injector = &injector_;
    ctx_.framing = &framing_;
    ctx_.relay = &relay_;
    ctx_.lan_enqueue = [this](uint64_t conn, Bytes frame) {
      drain_relay();
      if (!open_conns_.count(conn)) return false;
      sent_.push_back({false, conn, std::move(frame)});
      return true;
    };
    ctx_.media = media_;
    ctx_.audio_config_resend = resend_;
    ctx_.audio_retry = &audio_retry_;
    ctx_.rate = &rate_;
  }
  void TearDown() override {
    set_process_clock(nullptr);
    log::uninstall_for_tests();
    reset_test_seams_for_tests();
    storage::clear_state_dir_override_for_tests();
    MachineTest::TearDown();
  }

  // A new live session on `route` with a new viewer of ours on the other side; the
  // display-notice capability as given.
  void establish(FrameSource route, bool display_notice = true) {
    pair_ = std::make_unique<kv::test::SessionPair>();
    session::LiveSession live;
    live.route = route;
    live.session_id = "sess-1";
    live.client_id = "viewer-1";
    live.noise = std::move(pair_->session);
    live.peer.display_notice = display_notice;
    driver_.live = std::move(live);
  }
  // A live session whose Noise handshake has only begun.
  void start_handshake(FrameSource route) {
    session::LiveSession live;
    live.route = route;
    live.session_id = "sess-0";
    live.client_id = "viewer-1";
    live.noise = crypto::build_noise_responder(pair_->host.private_key.view()).value();
    live.peer.display_notice = true;
    driver_.live = std::move(live);
  }

  void run(SessionActions actions) { apply_actions(std::move(actions), ctx_); }

  // Moves what the relay queue holds into the list of sent frames.
  void drain_relay() {
    if (!relay_rx_) return;
    for (;;) {
      auto r = relay_rx_->try_recv();
      if (!r.has_item()) return;
      auto cmd = r.take();
      if (auto* send = std::get_if<transport::RelaySend>(&cmd)) {
        for (auto& f : send->batch.frames) sent_.push_back({true, 0, std::move(f)});
        // The batch leaves the queue as the relay's writer lets go of one it has written
        // (its bytes stay counted: tests read what was queued).
        transport::RelayShared& shared = relay_.shared();
        std::lock_guard lock(shared.pending_mu);
        if (!shared.pending_enqueue_times.empty()) shared.pending_enqueue_times.pop_front();
      }
    }
  }
  std::vector<SentFrame> take_sent() {
    drain_relay();
    return std::exchange(sent_, {});
  }
  // The plaintext of a sealed frame the host sent, opened by our viewer.
  Bytes open(const Bytes& frame) { return pair_->viewer_open(std::span<const uint8_t>(frame).subspan(8)); }

  std::vector<std::string> lines() { return sink_->lines(); }
  size_t count_lines(std::string_view text) {
    auto all = lines();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  // The first line holding `text`, from line `from` on; without its line end.
  std::string line_with(std::string_view text, size_t from = 0) {
    const auto all = lines();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].find(text) == std::string::npos) continue;
      std::string l = all[i];
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      return l;
    }
    return {};
  }

  std::unique_ptr<kv::test::SessionPair> pair_ = std::make_unique<kv::test::SessionPair>();
  std::shared_ptr<log::MemorySink> sink_;
  ManualClock clock_;
  session::SessionDriver driver_;
  ReleaseInjector injector_;
  proto::MediaFramingState framing_;
  std::optional<async::Receiver<transport::RelayCommand>> relay_rx_;
  transport::RelayHandle relay_;
  std::set<uint64_t> open_conns_;
  std::vector<SentFrame> sent_;
  SharedMediaCtl media_ = new_media_ctl();
  AudioConfigResend resend_ = std::make_shared<std::atomic<bool>>(false);
  AudioConfigRetryState audio_retry_;
  SessionRateState rate_;
  ActionContext ctx_;
};

// The MessagePack array of a plaintext frame's payload.
inline proto::msgpack::Value frame_payload(const Bytes& frame) {
  auto v = proto::msgpack::read_msgpack_value(std::span<const uint8_t>(frame).subspan(8));
  EXPECT_TRUE(v.ok());
  return v.ok() ? std::move(v).value() : proto::msgpack::Value();
}

}  // namespace kv::runtime::test
