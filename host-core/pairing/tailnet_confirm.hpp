// The Tailscale road of code-less direct pairing confirms: a confirm without a good code
// from a direct connection is offered to the Tailscale check, then either paired at once
// (both ends verified to the same login and the viewer stated the same node and login,
// re-checked just before anything is stored) or held for the operator. The runtime asks
// the daemon (through `tailscale::TailscaleLocalApi`) and hands the answers in.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "host-core/pairing/confirm.hpp"
#include "host-core/tailscale/facts.hpp"

namespace kv::pairing {

// The claim of a direct confirm (element 0 a text other than the host's device id and a
// 32-byte key), without its route; nothing otherwise.
std::optional<TailnetPairingClaim> parse_tailnet_pairing_claim(ByteView payload, std::string_view host_device_id);

// A hold for the operator made from an eligible peer, or the refusal text.
std::variant<HeldPairingConfirm, std::string> build_tailnet_pairing_hold(std::string_view client_id,
                                                                        std::string_view name,
                                                                        std::span<const uint8_t> client_key,
                                                                        const tailscale::PeerEligibility& peer,
                                                                        const tailscale::TailscaleSelfFacts& current);

// Prompts the operator for a Tailscale-checked confirm: holds it unless another one holds
// the slot.
session::SessionActions handle_tailnet_pairing_confirm(PairingState& state, const TailnetPairingClaim& claim,
                                                       const tailscale::PeerEligibility& peer,
                                                       const tailscale::TailscaleSelfFacts& current, Instant now);

// The verdict for a claim: 5 for a peer that is not eligible, else the claim check.
tailscale::TailnetVerdict check_held_tailnet_pairing_claim(
    const tailscale::PeerEligibility& peer, const tailscale::TailscaleSelfFacts& current,
    const std::optional<tailscale::TailnetVerifiedPairing>& stored,
    const std::optional<tailscale::StatedVerification>& stated);

// The persist-time re-check of a Tailscale hold against a second peer lookup, then the
// store; or the refusal text.
std::variant<RelayPersisted, std::string> approve_tailnet_pairing_hold(
    const HeldPairingConfirm& hold, const tailscale::TailscaleSelfFacts& current,
    const std::optional<tailscale::TailnetVerifiedPairing>& stored,
    const std::optional<tailscale::StatedVerification>& stated,
    const tailscale::LocalApiResult<tailscale::PeerEligibility>& second_lookup);

// Pairs at once when both ends are verified to the same login and the viewer stated the
// same node and login (re-checked against `second_lookup` before anything is stored);
// prompts the operator otherwise.
session::SessionActions auto_approve_tailnet_pairing(
    PairingState& state, const HostIdentity& identity, const TailnetPairingClaim& claim,
    const tailscale::PeerEligibility& peer, const tailscale::TailscaleSelfFacts& current,
    const std::optional<tailscale::TailnetVerifiedPairing>& stored,
    const tailscale::LocalApiResult<tailscale::PeerEligibility>& second_lookup, Instant now);

}  // namespace kv::pairing
