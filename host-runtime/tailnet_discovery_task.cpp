/*
 * Keeps a discovery listener bound to this host's tailnet address for as long as a verified
 * pairing exists. A periodic loop compares the wanted state with the listener it holds, then
 * keeps, replaces, starts or stops it. Each listener pairs an address with an accept loop task,
 * and the old task is aborted and joined before another bind is tried. The reply is built once, so
 * a changed device id or port needs a new task.
 */
#include "host-runtime/tailnet_discovery_task.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>

#include "core/async/interval_timer.hpp"
#include "core/async/sync.hpp"
#include "core/async/time.hpp"
#include "host-core/tailscale/discovery.hpp"
#include "host-core/tailscale/verification.hpp"
#include "host-core/transport/lan/local_addresses.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/net/socket_options.hpp"

namespace kv::runtime {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTailnetDiscoveryTaskTarget = "host_runtime::tailnet_discovery_task";
constexpr auto kCheckPeriod = std::chrono::seconds(15);
constexpr int kBacklog = 1024;

// Binds the listener and starts its accept loop; the bind error otherwise.
Result<TailnetDiscoveryListener> start_listener(const asio::any_io_executor& ex, const asio::ip::address_v4& address,
                                                const tailscale::TailnetReplySource& reply) {
  // A failed bind returns from here with its error, before there is anything to clean up.
  KV_TRY_ASSIGN(const net::NativeSocket fd,
                net::open_tcp_listener(address, tailscale::kTailnetDiscoveryPort, kBacklog));
  boost::system::error_code ec;
  // Shared by the accept loop and the closure below, so the acceptor outlives whichever of them
  // goes first.
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  acceptor->assign(tcp::v4(), fd, ec);
  if (ec) {
    // The acceptor has not taken the socket over when assign fails, so it must be closed by hand.
    net::close_socket(fd);
    return Error(ec.message());
  }
  async::Semaphore permits(tailscale::kTailnetDiscoveryPermits);
  auto accept_loop = async::spawn(
      ex, "tailnet-discovery-accept",
      tailscale::serve_tailnet_discovery(acceptor, permits, reply, tailscale::make_tailscale_local_api()),
      [acceptor] {
        boost::system::error_code ignored;
        // The overload with an error code keeps a failed close from throwing.
        acceptor->close(ignored);
      });
  return TailnetDiscoveryListener(address, std::move(accept_loop));
}

}  // namespace

// Aborts the loop it held before taking the other's, but does not wait for it to end;
// stop_tailnet_discovery_listener is the way to do that. Without the self-check, a self-move would
// abort the listener's own loop.
TailnetDiscoveryListener& TailnetDiscoveryListener::operator=(TailnetDiscoveryListener&& other) noexcept {
  if (this != &other) {
    accept_loop_.abort();
    address_ = other.address_;
    accept_loop_ = std::move(other.accept_loop_);
  }
  return *this;
}

// Takes the listener by value so that it stays alive in this coroutine's frame while the join is
// awaited.
asio::awaitable<void> stop_tailnet_discovery_listener(TailnetDiscoveryListener listener) {
  listener.accept_loop().abort();
  co_await listener.accept_loop().join();
}

asio::awaitable<void> run_tailnet_discovery(std::string device_id, std::string platform, uint16_t lan_port) {
  const auto ex = co_await asio::this_coro::executor;
  Clock& clock = process_clock();
  const auto reply = tailscale::make_tailnet_discovery_reply(std::move(device_id), std::move(platform), lan_port);
  async::IntervalTimer ticks(kCheckPeriod, clock);
  std::optional<TailnetDiscoveryListener> current;
  for (;;) {
    while (!ticks.poll()) co_await async::sleep_until(ticks.next_deadline(), clock);

    const bool verified = tailscale::tailnet_verified_pairing_present();
    // Read anew on each tick, so a changed address is noticed at the next check, up to about 15
    // seconds later.
    const auto address = transport::local_tailnet_ipv4();
    if (verified && address) {
      // A listener whose accept loop ended on an error is bound again.
      if (current && current->address() == *address && !current->accept_loop().finished()) continue;
      if (current) {
        // Reached when the address changed or the accept loop finished. The old loop must have
        // ended before the new bind, since both use the same port.
        TailnetDiscoveryListener old = std::move(*current);
        current.reset();
        co_await stop_tailnet_discovery_listener(std::move(old));
      }
      auto started = start_listener(ex, *address, reply);
      if (!started.ok()) {
        KV_WARN(kTailnetDiscoveryTaskTarget,
                "[KL-HOST] tailnet discovery could not bind — Tailscale peers will not find this host; code pairing is "
                "unaffected",
                log::field("port", tailscale::kTailnetDiscoveryPort), log::field("error", started.error()));
        // current is empty at this point, so the next tick tries the bind again.
        continue;
      }
      current.emplace(std::move(started).value());
      KV_INFO(kTailnetDiscoveryTaskTarget, "[KL-HOST] tailnet discovery listening (verified, same-login callers only)",
              log::field("port", tailscale::kTailnetDiscoveryPort));
    } else if (current) {
      // Moved out and reset first, so current does not refer to a listener being stopped during
      // the await.
      TailnetDiscoveryListener old = std::move(*current);
      current.reset();
      co_await stop_tailnet_discovery_listener(std::move(old));
      KV_INFO(kTailnetDiscoveryTaskTarget, "[KL-HOST] tailnet discovery stopped (not verified, or no tailnet address)");
    }
  }
}

async::Task spawn_tailnet_discovery_task(const asio::any_io_executor& ex, std::string device_id, std::string platform,
                                         uint16_t lan_port) {
  return async::spawn(ex, "tailnet-discovery", run_tailnet_discovery(std::move(device_id), std::move(platform), lan_port));
}

}  // namespace kv::runtime
