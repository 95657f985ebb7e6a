// The operator's decision on the confirm that the session driver holds itself: discarded
// when it is too old, dropped when declined, stored when approved (a Tailscale hold only
// after its peer has been checked again).
#pragma once

#include <optional>

#include "host-core/pairing/confirm.hpp"
#include "host-core/tailscale/facts.hpp"

namespace kv::pairing {

// What the runtime learnt from the Tailscale daemon about a held Tailscale confirm's peer
// at decision time.
struct TailnetDecisionFacts {
  tailscale::TailscaleSelfFacts current;
  std::optional<tailscale::TailnetVerifiedPairing> stored;
  tailscale::LocalApiResult<tailscale::PeerEligibility> peer = tailscale::LocalApiError::not_detected();
};

// The approval step of a Tailscale hold: "tailnet approve: not a tailnet hold", "tailscale
// daemon not detected" without facts, the daemon's failure or verdict text, "tailnet
// approve: no peer on the hold", "tailnet approve: peer changed since the prompt"; else
// the persist outcome.
std::variant<RelayPersisted, std::string> approve_tailnet_hold(const HeldPairingConfirm& hold,
                                                               const std::optional<TailnetDecisionFacts>& facts);

// Takes the driver's held confirm and its route. None held: no list. Held strictly more
// than 300 s: discarded, no list. Declined: an empty list. Approved and stored: Paired,
// AgentTokenSaved when a token was stored, and for a Tailscale hold with a route the
// pairing result on that route; a failed store: an empty list.
std::optional<session::SessionActions> settle_held_pairing_confirm(PairingState& state, const HostIdentity& identity,
                                                                   bool approve, Instant now,
                                                                   const std::optional<TailnetDecisionFacts>& facts);

}  // namespace kv::pairing
