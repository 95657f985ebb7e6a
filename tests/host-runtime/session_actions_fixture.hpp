// The session actions on a fresh simulated machine: a session driver with a viewer on our
// own initiator (the driver fixture), the relay handle's command queue read back as the
// relay task would, direct connections that record what is queued for them, and the
// services record with an injected clock; no host version is registered.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/channel.hpp"
#include "host-core/transport/relay.hpp"
#include "host-runtime/action_executor.hpp"
#include "host-runtime/host_status.hpp"
#include "host-runtime/host_version.hpp"
#include "host-runtime/runtime_slots.hpp"
#include "host-runtime/session_services.hpp"
#include "platform/base/clock.hpp"
#include "tests/host-core/session/driver_fixture.hpp"

namespace kv::runtime::test {

using session::test::arr;
using session::test::b;
using session::test::payload_of;
using session::test::str;
using session::test::u;
using session::test::Value;
using session::test::Viewer;

// Whether a log line holds a text.
inline bool has(const std::string& line, std::string_view text) { return line.find(text) != std::string::npos; }

// A relay handle whose queued frames and commands the test reads back.
struct RelayProbe {
  explicit RelayProbe(Clock& clock) : shared(std::make_shared<transport::RelayShared>(clock)) {
    auto [tx, rx_] = async::Channel<transport::RelayCommand>::unbounded();
    handle = transport::RelayHandle(shared, tx);
    rx = std::make_unique<async::Receiver<transport::RelayCommand>>(std::move(rx_));
  }
  // The frames queued since the last call, and how many re-registrations were asked for.
  std::vector<session::Bytes> frames() {
    std::vector<session::Bytes> out;
    while (true) {
      auto r = rx->try_recv();
      if (!r.has_item()) break;
      auto cmd = r.take();
      if (auto* send = std::get_if<transport::RelaySend>(&cmd)) {
        for (auto& f : send->batch.frames) out.push_back(std::move(f));
      } else if (std::holds_alternative<transport::RelayReregister>(cmd)) {
        ++reregisters;
      }
    }
    return out;
  }
  std::shared_ptr<transport::RelayShared> shared;
  transport::RelayHandle handle;
  std::unique_ptr<async::Receiver<transport::RelayCommand>> rx;
  int reregisters = 0;
};

class SessionActionsTest : public session::test::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    set_process_clock(&clock_);
    services_.identity = &d_.identity;
    services_.clock = &clock_;
    set_clipboard_auto_sync(false);
    context_.lan_enqueue = [this](uint64_t conn, std::vector<uint8_t> frame) {
      lan_frames_[conn].push_back(std::move(frame));
      return true;
    };
    context_.driver = &d_;
    context_.injector = &injector_;
    context_.relay = &relay_.handle;
    context_.services = &services_;
    context_.last_desktop_state = &last_desktop_state_;
    *lock_host_status() = HostStatusSnapshot{};
    reset_host_version_for_tests();
  }
  void TearDown() override {
    reset_host_version_for_tests();
    set_clipboard_auto_sync(false);
    set_process_clock(nullptr);
    DriverTest::TearDown();
  }

  // Frames queued on the direct connection since the last call.
  std::vector<session::Bytes> lan_frames(uint64_t conn) { return std::exchange(lan_frames_[conn], {}); }

  ManualClock clock_;
  RelayProbe relay_{clock_};
  std::map<uint64_t, std::vector<session::Bytes>> lan_frames_;
  std::optional<uint8_t> last_desktop_state_;
  SessionServices services_;
  ActionContext context_;
};

}  // namespace kv::runtime::test
