// A direct-connection server on its own io_context thread, for tests: the listener, the
// accept loop, the registry, the permits and the ingress, with the ingress read from the
// test's thread. Start it after entering a test network namespace, if the test uses one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/async/sync.hpp"
#include "core/async/task.hpp"
#include "host-core/transport/events.hpp"
#include "host-core/transport/lan/lan_registry.hpp"
#include "host-core/transport/lan/lan_server.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::test {

class LanHarness {
 public:
  struct Options {
    std::size_t permits = transport::kLanMaxConnections;
    Clock* clock = nullptr;  // the process clock when null
    std::size_t ingress_capacity = transport::kIngressCapacity;
    std::uint16_t port = 0;
  };
  explicit LanHarness(Options options);
  LanHarness() : LanHarness(Options{}) {}
  ~LanHarness();
  LanHarness(const LanHarness&) = delete;
  LanHarness& operator=(const LanHarness&) = delete;

  std::uint16_t port() const { return port_; }
  // The listening socket, as bound (the accept loop owns it).
  int listener_fd() const { return listener_fd_; }
  transport::LanConnRegistry& registry() { return registry_; }
  async::Semaphore& permits() { return permits_; }
  transport::IngressSender ingress_sender() { return ingress_.tx; }
  const async::Task& accept_task() const { return accept_; }

  // The next ingress event, waiting up to `timeout` of real time.
  std::optional<transport::TransportEvent> next_event(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Events now waiting in the ingress.
  std::size_t queued_events() { return ingress_.rx.size(); }
  // Whether the ingress stays empty for `quiet` of real time.
  bool stays_quiet(std::chrono::milliseconds quiet);
  // Waits (real time) until the predicate holds; false after `timeout`.
  static bool eventually(const std::function<bool()>& pred,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Runs `f` on the server's io thread and waits for it.
  void run_on_io(const std::function<void()>& f);
  // Stops the accept loop (closing the listener) and waits for its end.
  void stop_accept();

 private:
  struct Io;
  std::unique_ptr<Io> io_;
  transport::LanConnRegistry registry_;
  async::Semaphore permits_;
  transport::Ingress ingress_;
  async::Task accept_;
  std::uint16_t port_ = 0;
  int listener_fd_ = -1;
};

// A fresh machine, a log sink the test reads, and (on request) a network namespace of the
// test's own for servers that bind 0.0.0.0.
class LanTest : public MachineTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  void enter_namespace();
  // The lines holding `text`, each from `text` on.
  std::vector<std::string> lines_with(std::string_view text);

  std::shared_ptr<log::MemorySink> sink_;
  std::unique_ptr<NetnsPair> net_;
};

// "/usr/bin/python3 -u <tree>/tests/peers/lan_viewer.py <args>".
std::string lan_viewer_command(const std::string& args);

}  // namespace kv::test
