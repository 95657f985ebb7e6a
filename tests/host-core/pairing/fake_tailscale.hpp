// A scripted Tailscale daemon behind the local-API seam: each peer lookup answers the next
// scripted result and records the address it was asked about.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <optional>
#include <vector>

#include "host-core/tailscale/local_api.hpp"

namespace kv::pairing::test {

class FakeTailscaleLocalApi final : public tailscale::TailscaleLocalApi {
 public:
  std::deque<tailscale::LocalApiResult<tailscale::PeerEligibility>> lookups;
  tailscale::LocalApiResult<tailscale::TailscaleSelfFacts> self = tailscale::LocalApiError::not_detected();
  std::optional<tailscale::TailnetVerifiedPairing> stored;
  std::vector<boost::asio::ip::tcp::endpoint> asked;

  boost::asio::awaitable<tailscale::LocalApiResult<tailscale::PeerEligibility>> verify_pinned_tailscale_identity(
      boost::asio::ip::tcp::endpoint peer) override {
    asked.push_back(peer);
    if (lookups.empty()) co_return tailscale::LocalApiError::not_detected();
    auto next = lookups.front();
    lookups.pop_front();
    co_return next;
  }
  boost::asio::awaitable<tailscale::LocalApiResult<tailscale::TailscaleSelfFacts>> fetch_self_facts() override {
    co_return self;
  }
  std::optional<tailscale::TailnetVerifiedPairing> load_tailnet_verified_pairing() override { return stored; }
};

// Runs one seam call to completion on a private io_context.
template <class T>
T run_to_completion(boost::asio::awaitable<T> call) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(call), boost::asio::use_future);
  io.run();
  return result.get();
}

}  // namespace kv::pairing::test
