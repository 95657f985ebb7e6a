// The tailnet discovery task: every 15 s (the first check at once) it asks whether this
// machine has a stored Tailscale verification and a tailnet IPv4 address, and binds,
// moves or stops the responder's listener on that address, port 47823, accordingly. A
// listener whose accept loop has ended is bound again at the next check.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <string>

#include "core/async/task.hpp"

namespace kv::runtime {

// The running responder: its address and its accept loop, which is aborted when the
// listener is dropped.
class TailnetDiscoveryListener {
 public:
  TailnetDiscoveryListener(boost::asio::ip::address_v4 address, async::Task accept_loop)
      : address_(address), accept_loop_(std::move(accept_loop)) {}
  TailnetDiscoveryListener(TailnetDiscoveryListener&&) = default;
  TailnetDiscoveryListener& operator=(TailnetDiscoveryListener&& other) noexcept;
  ~TailnetDiscoveryListener() { accept_loop_.abort(); }

  const boost::asio::ip::address_v4& address() const { return address_; }
  const async::Task& accept_loop() const { return accept_loop_; }

 private:
  boost::asio::ip::address_v4 address_;
  async::Task accept_loop_;
};

// Aborts the accept loop and waits until it has ended, however it ends.
boost::asio::awaitable<void> stop_tailnet_discovery_listener(TailnetDiscoveryListener listener);

// The task body; it ends only when it is aborted (which drops and stops its listener).
boost::asio::awaitable<void> run_tailnet_discovery(std::string device_id, std::string platform, uint16_t lan_port);

// Spawns run_tailnet_discovery on the executor (the helper's async runtime).
async::Task spawn_tailnet_discovery_task(const boost::asio::any_io_executor& ex, std::string device_id,
                                         std::string platform, uint16_t lan_port);

}  // namespace kv::runtime
