/*
 * Settles the one confirm that waits for the operator. The hold and its route are moved out of the
 * pairing state, then age, the operator's answer and the store decide in that order. A Tailscale
 * hold passes through the peer re-check on its way to the store, while any other hold is stored
 * directly.
 */
#include "host-core/pairing/settle.hpp"

#include "host-core/pairing/confirm_steps.hpp"
#include "host-core/pairing/tailnet_confirm.hpp"
#include "platform/base/log.hpp"

namespace kv::pairing {

using session::SessionActions;
namespace action = session::action;

std::variant<RelayPersisted, std::string> approve_tailnet_hold(const HeldPairingConfirm& hold,
                                                               const std::optional<TailnetDecisionFacts>& facts) {
  if (hold.method != PairingMethod::Tailnet) return std::string("tailnet approve: not a tailnet hold");
  if (!facts) return std::string(tailscale::LocalApiError::not_detected().text());
  // A Tailscale confirm is held only when the viewer's own statement did not settle it; the
  // operator's approval stands in for that statement. The peer must still be the node on
  // the hold, and both ends verified to this machine's login.
  std::optional<tailscale::StatedVerification> vouched;
  // With no peer on the hold or no stored verification, the statement stays empty and the re-check
  // gets nothing vouched.
  if (hold.tailnet_peer && facts->stored) {
    vouched = tailscale::StatedVerification{hold.tailnet_peer->node_stable_id, facts->stored->login_name};
  }
  return approve_tailnet_pairing_hold(hold, facts->current, facts->stored, vouched, facts->peer);
}

std::optional<SessionActions> settle_held_pairing_confirm(PairingState& state, const HostIdentity& identity,
                                                          bool approve, Instant now,
                                                          const std::optional<TailnetDecisionFacts>& facts) {
  // The slot is emptied before anything is decided, so expiry, refusal and a failed store all free
  // it, and a second call finds nothing to settle.
  auto held = std::exchange(state.held, std::nullopt);
  if (!held) return std::nullopt;
  const auto route = std::exchange(state.held_route, std::nullopt);
  if (now - state.held_at > kHeldConfirmLifetime) {
    KV_INFO(kConfirmTarget, "a held pairing confirm expired before the operator decided — discarded",
            log::field("client_device_id", held->client_id));
    return std::nullopt;
  }
  if (!approve) {
    KV_INFO(kConfirmTarget, "operator DECLINED a held pairing confirm — nothing persisted",
            log::field("client_device_id", held->client_id));
    // An empty list tells the caller that a hold was settled without effect; nullopt means there
    // was none to settle.
    return SessionActions{};
  }
  const bool tailnet = held->method == PairingMethod::Tailnet;
  auto persisted = tailnet ? approve_tailnet_hold(*held, facts) : persist_relay_pairing_confirm(*held);
  if (auto* why = std::get_if<std::string>(&persisted)) {
    KV_WARN(kConfirmTarget, "approved pairing confirm failed to persist", log::field("why", *why));
    return SessionActions{};
  }
  const auto& stored = std::get<RelayPersisted>(persisted);
  SessionActions actions;
  actions.emplace_back(action::Paired{stored.client_id, !tailnet, false, static_cast<uint8_t>(held->method)});
  if (stored.token_stored) actions.emplace_back(action::AgentTokenSaved{});
  // The result frame follows Paired in the list, so it is asked for only after the store
  // succeeded. A hold that is not Tailscale's gets no frame here even if it had a route.
  if (tailnet && route) actions.emplace_back(action::SendFrame{*route, detail::pairing_result_frame(identity)});
  return actions;
}

}  // namespace kv::pairing
