/*
 * Carries a code-less confirm from raw payload to a stored pairing or an operator prompt. The
 * payload becomes a claim, the claim and the looked-up peer become a hold, and the hold is either
 * approved at once or put in the operator's slot. Both roads to the store go through
 * approve_tailnet_pairing_hold, which judges a second peer lookup instead of the first. Refusals
 * come back as texts, which the two functions that return actions log and turn into an empty list.
 */
#include "host-core/pairing/tailnet_confirm.hpp"

#include <algorithm>

#include "core/crypto/noise.hpp"
#include "host-core/pairing/confirm_steps.hpp"
#include "platform/base/log.hpp"

namespace kv::pairing {

using session::FrameSource;
using session::SessionActions;
namespace action = session::action;
namespace ts = tailscale;
using namespace detail;

std::optional<TailnetPairingClaim> parse_tailnet_pairing_claim(ByteView payload, std::string_view host_device_id) {
  auto e = proto::PositionalElements::read(payload);
  if (!e) return std::nullopt;
  auto client_id = e->text(0);
  // The host's own device id is refused, so the host can't be entered as its own viewer.
  if (!client_id || *client_id == host_device_id) return std::nullopt;
  auto key = client_key_at(*e, 1);
  if (!key) return std::nullopt;

  TailnetPairingClaim claim;
  // lan(0) only fills the field. The real route has to be set before the claim is handled, because
  // the hold and the result frame both take claim.route.
  claim.route = FrameSource::lan(0);
  claim.client_id = std::move(*client_id);
  // A missing name doesn't refuse the claim; it becomes an empty one.
  claim.name = e->text(5).value_or(std::string());
  claim.client_key = *key;
  if (const proto::msgpack::Value* v = e->at(7); v && v->as_map()) {
    const auto member = [&](std::string_view name) -> std::optional<std::string> {
      for (const auto& [k, value] : *v->as_map()) {
        // The first key that matches decides. If its value is not a text the search ends with
        // nothing, even when the same key comes again later.
        if (k.as_text() == name) {
          auto text = value.as_text();
          return text ? std::optional<std::string>(*text) : std::nullopt;
        }
      }
      return std::nullopt;
    };
    auto node = member("s");
    auto login = member("l");
    // Half a statement counts as none: with only the node or only the login, `stated` stays empty
    // and the claim itself is still returned.
    if (node && login) claim.stated = ts::StatedVerification{std::move(*node), std::move(*login)};
  }
  return claim;
}

namespace {

// The refusal text of a peer that is not eligible.
std::string ineligible_text(const ts::PeerEligibility& peer) {
  if (std::holds_alternative<ts::PeerTagged>(peer)) {
    return std::string(ts::tailnet_verdict_text(ts::verdict::kPeerTagged));
  }
  return std::string(ts::tailnet_verdict_text(ts::verdict::kPeerAdvertisesRoutes));
}

}  // namespace

std::variant<HeldPairingConfirm, std::string> build_tailnet_pairing_hold(std::string_view client_id,
                                                                        std::string_view name,
                                                                        std::span<const uint8_t> client_key,
                                                                        const ts::PeerEligibility& peer,
                                                                        const ts::TailscaleSelfFacts& current) {
  // The length test also protects the copy into the hold's key further down. A low-order X25519
  // point is refused because it yields an all-zero shared secret whatever the other side's private
  // key is.
  if (client_key.size() != 32 || crypto::x25519_key_is_low_order(client_key)) {
    return std::string("tailnet confirm: bad client key");
  }
  if (client_id.empty()) return std::string("tailnet confirm: missing client id");
  const ts::TailscaleWhoisFacts* facts = ts::eligible_facts(peer);
  if (!facts) return ineligible_text(peer);

  HeldPairingConfirm hold;
  hold.client_id = std::string(client_id);
  hold.name = std::string(name);
  std::copy(client_key.begin(), client_key.end(), hold.client_key.begin());
  // The last value marks a peer whose user differs from this machine's: ids 7 and 7 give false, 9
  // and 7 give true.
  hold.tailnet_peer = TailnetPeer{facts->node_stable_id, ts::tailnet_short_host_name(*facts), facts->login_name,
                                  facts->user_id, facts->user_id != current.user_id};
  // Settling and approving both branch on this method, so a hold without it would miss the
  // Tailscale re-check.
  hold.method = PairingMethod::Tailnet;
  return hold;
}

SessionActions handle_tailnet_pairing_confirm(PairingState& state, const TailnetPairingClaim& claim,
                                              const ts::PeerEligibility& peer, const ts::TailscaleSelfFacts& current,
                                              Instant now) {
  // Tested before the hold is built, so a later confirm can't replace the one the operator is
  // looking at.
  if (held_slot_taken(state, now)) {
    KV_WARN(kConfirmTarget,
            "a pairing confirm is already held for the operator — this tailnet one is DISCARDED (first-come)",
            log::field("client_device_id", claim.client_id));
    return {};
  }
  auto hold = build_tailnet_pairing_hold(claim.client_id, claim.name, claim.client_key, peer, current);
  if (auto* why = std::get_if<std::string>(&hold)) {
    KV_WARN(kConfirmTarget, "tailnet pairing refused — the code ceremony still applies", log::field("why", *why));
    return {};
  }
  return hold_for_operator(state, std::get<HeldPairingConfirm>(std::move(hold)), claim.route, now);
}

ts::TailnetVerdict check_held_tailnet_pairing_claim(const ts::PeerEligibility& peer,
                                                    const ts::TailscaleSelfFacts& current,
                                                    const std::optional<ts::TailnetVerifiedPairing>& stored,
                                                    const std::optional<ts::StatedVerification>& stated) {
  const ts::TailscaleWhoisFacts* facts = ts::eligible_facts(peer);
  // An ineligible peer gets a verdict other than kVerified, which sends auto-approval to the
  // prompt road, where building the hold refuses it with the precise text.
  if (!facts) return ts::verdict::kPeerOtherLogin;
  return ts::check_tailnet_pairing_claim(*facts, current, stored, stated);
}

std::variant<RelayPersisted, std::string> approve_tailnet_pairing_hold(
    const HeldPairingConfirm& hold, const ts::TailscaleSelfFacts& current,
    const std::optional<ts::TailnetVerifiedPairing>& stored, const std::optional<ts::StatedVerification>& stated,
    const ts::LocalApiResult<ts::PeerEligibility>& second_lookup) {
  if (hold.method != PairingMethod::Tailnet) return std::string("tailnet approve: not a tailnet hold");
  if (!hold.tailnet_peer) return std::string("tailnet approve: no peer on the hold");
  // A failed second lookup refuses the pairing; the answer of the first lookup is never used in
  // its place.
  if (const auto* failed = std::get_if<ts::LocalApiError>(&second_lookup)) return std::string(failed->text());
  const auto& peer = std::get<ts::PeerEligibility>(second_lookup);
  const ts::TailscaleWhoisFacts* facts = ts::eligible_facts(peer);
  if (!facts) return ineligible_text(peer);
  // The node id on the hold dates from the first lookup. Another node answering now is not the one
  // that was prompted for or checked, even if it has the same login.
  if (facts->node_stable_id != hold.tailnet_peer->node_stable_id) {
    return std::string("tailnet approve: peer changed since the prompt");
  }
  // The whole claim check runs again on the fresh facts, so a login or verification that changed
  // since the first lookup stops the store.
  const ts::TailnetVerdict v = ts::check_tailnet_pairing_claim(*facts, current, stored, stated);
  if (v != ts::verdict::kVerified) return std::string(ts::tailnet_verdict_text(v));
  return persist_relay_pairing_confirm(hold);
}

SessionActions auto_approve_tailnet_pairing(PairingState& state, const HostIdentity& identity,
                                            const TailnetPairingClaim& claim, const ts::PeerEligibility& peer,
                                            const ts::TailscaleSelfFacts& current,
                                            const std::optional<ts::TailnetVerifiedPairing>& stored,
                                            const ts::LocalApiResult<ts::PeerEligibility>& second_lookup,
                                            Instant now) {
  // This first verdict chooses between pairing and prompting. The operator's slot is touched only
  // on the prompting road, so an auto-approval neither waits for a held confirm nor disturbs it.
  const ts::TailnetVerdict v = check_held_tailnet_pairing_claim(peer, current, stored, claim.stated);
  if (v != ts::verdict::kVerified) {
    KV_INFO(kConfirmTarget, "tailnet confirm is not same-login verified on both ends — prompting instead",
            log::field("client_device_id", claim.client_id), log::field("why", ts::tailnet_verdict_text(v)));
    return handle_tailnet_pairing_confirm(state, claim, peer, current, now);
  }

  auto hold = build_tailnet_pairing_hold(claim.client_id, claim.name, claim.client_key, peer, current);
  if (auto* why = std::get_if<std::string>(&hold)) {
    KV_WARN(kConfirmTarget, "tailnet auto-pair refused before persist", log::field("why", *why));
    return {};
  }
  auto persisted =
      approve_tailnet_pairing_hold(std::get<HeldPairingConfirm>(hold), current, stored, claim.stated, second_lookup);
  // From here a refusal ends the attempt without a prompt, unlike a failed first verdict.
  if (auto* why = std::get_if<std::string>(&persisted)) {
    KV_WARN(kConfirmTarget, "tailnet auto-pair refused at the persist-time re-check — nothing persisted",
            log::field("why", *why));
    return {};
  }
  const auto& stored_pairing = std::get<RelayPersisted>(persisted);
  KV_INFO(kConfirmTarget,
          "[KL-HOST] tailnet pairing AUTO-APPROVED — both ends verified with Tailscale to the same login (owner "
          "ruling a)",
          log::field("client_device_id", claim.client_id));
  SessionActions actions;
  actions.emplace_back(
      action::Paired{stored_pairing.client_id, false, false, static_cast<uint8_t>(PairingMethod::Tailnet)});
  if (stored_pairing.token_stored) actions.emplace_back(action::AgentTokenSaved{});
  actions.emplace_back(action::SendFrame{claim.route, pairing_result_frame(identity)});
  return actions;
}

}  // namespace kv::pairing
