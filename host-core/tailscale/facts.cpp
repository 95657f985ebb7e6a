/*
 * Turns what the Tailscale daemon reported into decisions and fixed texts, with functions that
 * keep no state and do no I/O. The pairing claim check runs the peer check first and then tests
 * the viewer's statement; the peer check and the classification share one test for routed
 * addresses. Checks run in a fixed order and the first that fails gives the result, so moving one
 * changes which reason a caller is told.
 */
#include "host-core/tailscale/facts.hpp"

#include <algorithm>

#include "platform/base/utf.hpp"

namespace kv::tailscale {

// The returned views point at string literals, so they stay valid after the error is gone. The
// return after the switch covers a kind value outside the named ones.
std::string_view LocalApiError::text() const {
  switch (kind) {
    case Kind::NotDetected: return "tailscale daemon not detected";
    case Kind::TokenUnreadable: return "tailscale localapi token unreadable";
    case Kind::Transport: return "tailscale localapi transport failure";
    case Kind::RefusedAddress: return "tailscale localapi refused the address";
    case Kind::Malformed: return "tailscale localapi answer malformed";
    case Kind::Unsupported: return "tailnet verification unsupported on this platform";
  }
  return "tailscale localapi transport failure";
}

// The pointer refers into the variant passed in, so it is valid while that object lives and keeps
// this alternative. A call on a temporary leaves it dangling once the full expression ends.
const TailscaleWhoisFacts* eligible_facts(const PeerEligibility& peer) {
  const auto* eligible = std::get_if<PeerEligible>(&peer);
  return eligible ? &eligible->facts : nullptr;
}

std::string tailscale_state_debug_text(const TailscaleState& state) {
  switch (state.kind) {
    case TailscaleState::Kind::NotDetected: return "NotDetected";
    case TailscaleState::Kind::NeedsLogin: return "NeedsLogin";
    case TailscaleState::Kind::ForceDaemon: return state.force_daemon ? "ForceDaemon(true)" : "ForceDaemon(false)";
    case TailscaleState::Kind::Unreadable: return "Unreadable";
  }
  return "Unreadable";
}

uint8_t tailscale_state_code(const TailscaleState& state) {
  switch (state.kind) {
    case TailscaleState::Kind::ForceDaemon: return state.force_daemon ? 1 : 0;
    case TailscaleState::Kind::NotDetected: return 2;
    case TailscaleState::Kind::NeedsLogin: return 3;
    case TailscaleState::Kind::Unreadable: return 5;
  }
  return 5;
}

std::string_view tailnet_verdict_text(TailnetVerdict v) {
  switch (v) {
    case verdict::kHostNotVerified: return "this machine is not verified with Tailscale";
    case verdict::kHostIdentityChanged: return "this machine's Tailscale identity changed since it was verified";
    case verdict::kHostVerificationWithoutLogin: return "this machine's Tailscale verification carries no login";
    case verdict::kPeerTagged: return "tailnet peer is tagged (no human owner)";
    case verdict::kPeerAdvertisesRoutes: return "tailnet peer advertises subnet routes";
    case verdict::kPeerOtherLogin: return "tailnet peer is not signed in to the same Tailscale login";
    case verdict::kViewerStatedNothing: return "the viewer did not state a Tailscale verification";
    case verdict::kViewerOtherNode: return "the viewer's Tailscale verification names a different node";
    case verdict::kViewerOtherLogin: return "the viewer verified with a different Tailscale login";
    case verdict::kNotTheChosenDevice: return "the node at that address is not the device that was chosen";
    // kVerified lands here too, so an empty text alone does not tell success from an unknown code.
    default: return {};
  }
}

namespace {

// Routes beyond the peer's own addresses: primary routes, allowed IPs without addresses,
// or an allowed IP that is not one of its addresses.
bool routes_other_addresses(const TailscaleWhoisFacts& peer) {
  if (!peer.primary_routes.empty()) return true;
  if (!peer.allowed_ips.empty() && peer.addresses.empty()) return true;
  return std::any_of(peer.allowed_ips.begin(), peer.allowed_ips.end(), [&](const std::string& ip) {
    return std::find(peer.addresses.begin(), peer.addresses.end(), ip) == peer.addresses.end();
  });
}

}  // namespace

PeerEligibility classify_tailnet_peer(TailscaleWhoisFacts facts) {
  if (!facts.tags.empty()) return PeerTagged{std::move(facts.tags)};
  if (routes_other_addresses(facts)) return PeerAdvertisesRoutes{};
  return PeerEligible{std::move(facts)};
}

TailnetVerdict check_tailnet_peer_verification(const TailscaleWhoisFacts& peer, const TailscaleSelfFacts& current,
                                               const std::optional<TailnetVerifiedPairing>& stored) {
  if (!stored) return verdict::kHostNotVerified;
  // stored is dereferenced from here on, so the test for its absence must come first.
  if (stored->node_stable_id != current.node_stable_id || stored->login_name != current.login_name) {
    return verdict::kHostIdentityChanged;
  }
  // Two equal blank logins pass the comparison above; without this line a peer of the same user
  // with the same blank login could reach kVerified.
  if (trim_white_space(stored->login_name).empty()) return verdict::kHostVerificationWithoutLogin;
  if (!peer.tags.empty()) return verdict::kPeerTagged;
  if (routes_other_addresses(peer)) return verdict::kPeerAdvertisesRoutes;
  if (peer.user_id != current.user_id || peer.login_name != stored->login_name) return verdict::kPeerOtherLogin;
  return verdict::kVerified;
}

TailnetVerdict check_tailnet_pairing_claim(const TailscaleWhoisFacts& peer, const TailscaleSelfFacts& current,
                                           const std::optional<TailnetVerifiedPairing>& stored,
                                           const std::optional<StatedVerification>& stated) {
  const TailnetVerdict v = check_tailnet_peer_verification(peer, current, stored);
  if (v != verdict::kVerified) return v;
  if (!stated) return verdict::kViewerStatedNothing;
  if (stated->node_stable_id.empty() || stated->node_stable_id != peer.node_stable_id) return verdict::kViewerOtherNode;
  // stored holds a value here, because the peer check returns kHostNotVerified without one.
  if (stated->login_name != stored->login_name) return verdict::kViewerOtherLogin;
  return verdict::kVerified;
}

// "laptop.tail1.ts.net." loses its last dot and is cut at index 6 to "laptop"; ".lab" has its
// first dot at index 0 and comes back whole, which avoids an empty name.
std::string tailnet_short_host_name(const TailscaleWhoisFacts& peer) {
  std::string_view name = peer.name;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return peer.node_stable_id;
  const size_t dot = name.find('.');
  if (dot != std::string_view::npos && dot != 0) return std::string(name.substr(0, dot));
  return std::string(name);
}

}  // namespace kv::tailscale
