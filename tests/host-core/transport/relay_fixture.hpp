// The relay task against tests/peers/relay_standin.py over TLS on loopback: a test CA made
// by openssl for the test and trusted through SSL_CERT_FILE in this process only, the
// relay's names pointed at 127.0.0.1 by the machine's hosts file, the task on an
// io_context thread of its own with a ManualClock, and the ingress read by the test.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/state_store.hpp"
#include "host-core/pairing/confirm.hpp"
#include "host-core/transport/events.hpp"
#include "host-core/transport/relay.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/net/hosts_file.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/peer_support.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::test {

using namespace std::chrono_literals;

// Lines of a JSONL log file, read again on every call.
inline std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class RelayFixture : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    storage::clear_state_dir_override_for_tests();
    sink_ = std::make_shared<log::MemorySink>();
    log::uninstall_for_tests();
    log::install(sink_);
    tls_ = root_ / "tls";
    make_test_certificates(tls_, {"relay.klv.invalid", "recovery.klv.invalid", "other.klv.invalid"});
    write_host_file(winsim::host_path(net::kHostsFilePath),
                    "127.0.0.1 relay.klv.invalid\n127.0.0.1 recovery.klv.invalid\n127.0.0.1 wrong.klv.invalid\n");
    set_env("SSL_CERT_FILE", (tls_ / "ca.pem").c_str());
    set_env("SSL_CERT_DIR", (tls_ / "empty-cert-dir").c_str());
    transport::reset_inbound_overflow_for_tests();
  }

  void TearDown() override {
    stop_io();
    standin_.stop();
    pairing::install_relay_agent_token_store(nullptr);
    log::uninstall_for_tests();
    storage::clear_state_dir_override_for_tests();
    MachineTest::TearDown();
  }

  // Starts the stand-in in a mode; answers its port.
  uint16_t start_standin(const std::string& mode) {
    standin_log_ = root_ / ("relay-" + std::to_string(++standins_) + ".jsonl");
    commands_ = root_ / ("relay-" + std::to_string(standins_) + ".commands");
    write_host_file(commands_, "");
    standin_ = ChildProcess("exec /usr/bin/python3 -u " + (source_dir() / "tests/peers/relay_standin.py").string() +
                            " " + mode + " " + (tls_ / "server.pem").string() + " " + (tls_ / "server.key").string() +
                            " " + standin_log_.string() + " " + commands_.string());
    const auto port = standin_.read_line();
    EXPECT_TRUE(port.has_value()) << standin_.stderr_text();
    port_ = port ? static_cast<uint16_t>(std::stoi(*port)) : 0;
    return port_;
  }

  std::string url(const std::string& host = "relay.klv.invalid") const {
    return "wss://" + host + ":" + std::to_string(port_) + "/ws";
  }

  // Spawns the relay task on its own io_context thread.
  void spawn(const std::string& relay_url, transport::RelayOptions options = {}) {
    ingress_ = transport::make_ingress();
    options.clock = &clock_;
    io_ = std::make_unique<boost::asio::io_context>();
    work_.emplace(io_->get_executor());
    std::promise<transport::RelayHandle> made;
    boost::asio::post(*io_, [&] {
      made.set_value(transport::spawn_relay(io_->get_executor(), relay_url, settings_, ingress_.tx, options));
    });
    io_thread_ = std::thread([this] { io_->run(); });
    handle_ = made.get_future().get();
    ingress_.tx = {};  // the task holds the only producer
  }

  void stop_io() {
    if (!io_) return;
    work_.reset();
    io_->stop();
    if (io_thread_.joinable()) io_thread_.join();
    handle_ = {};
    io_.reset();
  }

  // The next transport event within the real time limit.
  std::optional<transport::TransportEvent> next_event(std::chrono::milliseconds limit = 20s) {
    std::optional<transport::TransportEvent> out;
    eventually(
        [&] {
          auto r = ingress_.rx.try_recv();
          if (r.has_item()) out.emplace(r.take());
          return out.has_value();
        },
        limit);
    return out;
  }

  template <class E>
  bool next_is(std::chrono::milliseconds limit = 20s) {
    auto ev = next_event(limit);
    return ev && std::holds_alternative<E>(*ev);
  }

  void command(const std::string& line) {
    std::ofstream(commands_, std::ios::app) << line << "\n";
  }

  // The binary messages the stand-in received, as hex, in order.
  std::vector<std::string> received_hex() const {
    std::vector<std::string> out;
    for (const auto& l : read_lines(standin_log_)) {
      const auto at = l.find("\"hex\": \"");
      if (l.find("\"type\": \"binary\"") == std::string::npos || at == std::string::npos) continue;
      const auto start = at + 8;
      out.push_back(l.substr(start, l.find('"', start) - start));
    }
    return out;
  }
  std::vector<std::string> standin_events(const std::string& event) const {
    std::vector<std::string> out;
    for (const auto& l : read_lines(standin_log_))
      if (l.find("\"event\": \"" + event + "\"") != std::string::npos) out.push_back(l);
    return out;
  }

  // The registrations received (opcode 9), decoded by python3-msgpack into JSON text.
  std::vector<std::string> registrations() const {
    std::vector<std::string> out;
    for (const auto& hex : received_hex()) {
      if (hex.rfind("09", 0) != 0) continue;
      const auto r = run_command(
          "/usr/bin/python3 -c 'import json,msgpack,sys; "
          "print(json.dumps(msgpack.unpackb(bytes.fromhex(sys.argv[1])[8:])))' " +
          hex);
      out.push_back(r.out.substr(0, r.out.find('\n')));
    }
    return out;
  }

  std::vector<std::string> log_lines_with(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& l : sink_->lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

  // Runs a function on the io thread and waits for it.
  template <class F>
  auto on_io(F f) {
    std::promise<decltype(f())> p;
    boost::asio::post(*io_, [&] { p.set_value(f()); });
    return p.get_future().get();
  }

  ManualClock clock_;
  std::shared_ptr<log::MemorySink> sink_;
  std::filesystem::path tls_;
  std::filesystem::path standin_log_;
  std::filesystem::path commands_;
  ChildProcess standin_;
  int standins_ = 0;
  uint16_t port_ = 0;
  transport::RelayRegistrationSettings settings_{"dev-1", "DESKTOP-HOST", "Windows", "1.4.0"};
  transport::Ingress ingress_;
  transport::RelayHandle handle_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread io_thread_;
};

}  // namespace kv::test
