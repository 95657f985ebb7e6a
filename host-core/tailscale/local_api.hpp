// The seam through which the host reaches the local Tailscale daemon. The host runtime
// holds one implementation for its own tasks; tests put a scripted one in its place. The
// implementation keeps no state, so one instance can be shared between tasks. Each call
// starts fresh requests; the futures are coroutines on the caller's io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>

#include "host-core/tailscale/facts.hpp"

namespace kv::tailscale {

class TailscaleLocalApi {
 public:
  virtual ~TailscaleLocalApi() = default;

  // Who stands behind a tailnet peer address, and whether it may stand for a person's
  // device; refused without asking the daemon when this machine has no stored
  // verification or the address lies outside the tailnet.
  virtual boost::asio::awaitable<LocalApiResult<PeerEligibility>> verify_pinned_tailscale_identity(
      boost::asio::ip::tcp::endpoint peer) = 0;
  // This machine's own facts from the daemon's status answer.
  virtual boost::asio::awaitable<LocalApiResult<TailscaleSelfFacts>> fetch_self_facts() = 0;
  // The stored verification of this machine, read afresh at every call.
  virtual std::optional<TailnetVerifiedPairing> load_tailnet_verified_pairing() = 0;
};

}  // namespace kv::tailscale
