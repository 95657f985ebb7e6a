// The host reporter: a short task that tells the relay what it keeps about this host, its
// Wake-on-LAN readiness (wake info, control opcode 14) and its inventory (control opcode
// 23), and puts the readiness into the host status.
//
// Both collections start child programs and wait for them, so both run on the blocking
// pool; the task only awaits them and never holds the loop's thread. Each message is
// remembered process-wide as last encoded; a run that may skip unchanged reports
// (`only_if_changed`) sends only a message that differs from the remembered one. Every
// run remembers what it produced, whether or not it sent it.
//
//   spawn_host_reporter(ex, deps, relay);                    // the operator's request
//   spawn_host_reporter(ex, deps, relay, /*only_if_changed=*/false);  // always sends
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/async/blocking_pool.hpp"
#include "host-core/inventory/host_facts.hpp"
#include "host-core/transport/relay.hpp"

namespace kv::runtime {

// What a reporter run collects from. Each run shares the pool, so a run still collecting
// when its starter goes away keeps the pool until it ends.
struct HostReporterDeps {
  std::shared_ptr<inventory::HostFactsSource> facts;  // null: the absent facts
  std::shared_ptr<async::BlockingPool> pool;          // null: nothing is collected or sent
};

// Compare-and-remember over the two process-wide memories: remembers the new frame in
// every case and answers whether to send it (always, unless `only_if_changed` is set and
// the frame equals the one remembered before). No remembered frame counts as different.
bool should_send_wake_info(std::span<const uint8_t> frame, bool only_if_changed);
bool should_send_inventory(std::span<const uint8_t> frame, bool only_if_changed);
// Tests only: forgets both remembered frames.
void forget_host_reports_for_tests();

// The text the inventory carries as the host version: the registered version, else "0.1.0".
std::string reported_host_version();

// One reporter run (see the file comment). The relay handle is the run's own clone.
boost::asio::awaitable<void> run_host_reporter(transport::RelayHandle relay, HostReporterDeps deps,
                                               bool only_if_changed);

// Spawns one run on the executor; the caller does not wait for it.
void spawn_host_reporter(const boost::asio::any_io_executor& ex, const HostReporterDeps& deps,
                         const transport::RelayHandle& relay, bool only_if_changed = true);

// The session actions' spawner: `force` sends both reports even when unchanged.
std::function<void(bool force)> host_reporter_spawner(boost::asio::any_io_executor ex, HostReporterDeps deps,
                                                      transport::RelayHandle relay);

}  // namespace kv::runtime
