// Tailnet verification: the stored record of the Tailscale node and login this machine
// was verified as (state key tailnet-verified-pairing, read only), the peer lookup that
// asks the daemon who stands behind an address, this machine's own facts, and the
// production implementation of the TailscaleLocalApi seam over the local daemon.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "host-core/tailscale/facts.hpp"
#include "host-core/tailscale/local_api.hpp"

namespace kv::tailscale {

inline constexpr std::string_view kTailnetVerifiedPairingKey = "tailnet-verified-pairing";

// The stored record, read afresh at every call: a JSON object whose "node_stable_id" is a
// non-empty string ("login_name" is copied when it is a string, else empty). An absent,
// unreadable or malformed key is no record. Nothing is logged.
std::optional<TailnetVerifiedPairing> load_tailnet_verified_pairing();
bool tailnet_verified_pairing_present();

// The status request read by read_self_facts; request errors are passed on unchanged.
boost::asio::awaitable<LocalApiResult<TailscaleSelfFacts>> fetch_self_facts();

// The peer lookup, in this order: no record is NotDetected; an address outside the tailnet
// ranges is RefusedAddress 404 without asking the daemon; this machine's facts; the record
// again, which must still name this machine's node and login (else WARN and NotDetected);
// the whois request and its facts; their classification.
boost::asio::awaitable<LocalApiResult<PeerEligibility>> verify_pinned_tailscale_identity(
    boost::asio::ip::tcp::endpoint peer);

// The seam over the local daemon. Stateless; share it between tasks.
std::shared_ptr<TailscaleLocalApi> make_tailscale_local_api();

}  // namespace kv::tailscale
