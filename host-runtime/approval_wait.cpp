/*
 * Asks the local Tailscale daemon about the peers of direct pairing requests and turns the answers
 * into session actions. Inbound claims go through check_claim, which ends in no action, an
 * automatic approval or a hold in the driver's pairing state. The operator's decision later
 * settles that hold, with fresh facts from decision_facts when a Tailscale hold is approved. Both
 * paths repeat the peer lookup through run_approval_wait before approving, and both finish in
 * carry_out_actions. Daemon failures travel as values, so each step tests for an error before it
 * reads an answer.
 */
#include "host-runtime/approval_wait.hpp"

#include <boost/asio/ip/tcp.hpp>

#include "host-core/pairing/settle.hpp"
#include "host-core/pairing/tailnet_confirm.hpp"
#include "host-core/tailscale/local_api.hpp"
#include "host-core/transport/lan/lan_registry.hpp"
#include "host-runtime/host_status.hpp"
#include "platform/base/log.hpp"

namespace kv::runtime {

namespace {

constexpr std::string_view T = kHostRuntimeTarget;
namespace ts = tailscale;
using session::SessionActions;

std::optional<boost::asio::ip::tcp::endpoint> peer_endpoint(const transport::LanConnRegistry* registry,
                                                            uint64_t conn) {
  // A missing registry and an unknown connection give the same empty result, which callers treat
  // as a closed connection.
  if (!registry) return std::nullopt;
  auto addr = transport::lan_conn_peer_addr(*registry, conn);
  if (!addr) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(addr->ip, addr->port);
}

boost::asio::awaitable<ts::LocalApiResult<ts::PeerEligibility>> ask_peer(ts::TailscaleLocalApi* api,
                                                                         boost::asio::ip::tcp::endpoint peer) {
  // A missing API becomes the ordinary "not detected" error, so callers need a single failure
  // branch and no null check.
  if (!api) co_return ts::LocalApiError::not_detected();
  co_return co_await api->verify_pinned_tailscale_identity(peer);
}

boost::asio::awaitable<ts::LocalApiResult<ts::TailscaleSelfFacts>> ask_self(ts::TailscaleLocalApi* api) {
  if (!api) co_return ts::LocalApiError::not_detected();
  co_return co_await api->fetch_self_facts();
}

std::optional<ts::TailnetVerifiedPairing> stored_verification(ts::TailscaleLocalApi* api) {
  return api ? api->load_tailnet_verified_pairing() : std::nullopt;
}

// What the settle of a Tailscale hold is judged on: the re-check, and this machine's facts
// when the peer is still eligible (a failure to read them refuses the approval).
boost::asio::awaitable<pairing::TailnetDecisionFacts> decision_facts(LoopHandles& loop,
                                                                     ts::LocalApiResult<ts::PeerEligibility> peer) {
  pairing::TailnetDecisionFacts facts;
  facts.peer = std::move(peer);
  const auto* eligible = std::get_if<ts::PeerEligibility>(&facts.peer);
  // A failed lookup or an ineligible peer ends here with the answer left as it is; current and
  // stored stay unset and no second daemon request is spent.
  if (!eligible || !ts::eligible_facts(*eligible)) co_return facts;
  auto self = co_await ask_self(loop.tailscale);
  if (auto* failed = std::get_if<ts::LocalApiError>(&self)) {
    // The error replaces the eligible answer, so the settle never sees an eligible peer without
    // this machine's facts beside it.
    facts.peer = *failed;
    co_return facts;
  }
  facts.current = std::get<ts::TailscaleSelfFacts>(std::move(self));
  facts.stored = stored_verification(loop.tailscale);
  co_return facts;
}

// One claim's verdict actions; none when the daemon cannot vouch for the peer.
boost::asio::awaitable<SessionActions> check_claim(LoopHandles& loop, const pairing::TailnetPairingClaim& claim,
                                                   session::Instant now) {
  // The check needs a peer address, which only a direct connection offers. A relay claim yields no
  // actions and no log line.
  if (!claim.route.is_lan()) co_return SessionActions{};
  auto endpoint = peer_endpoint(loop.actions->lan, claim.route.conn);
  if (!endpoint) {
    KV_WARN(T, "[KL-HOST] tailnet verify: the connection closed before the daemon could be asked",
            log::field("client_device_id", claim.client_id));
    co_return SessionActions{};
  }
  auto looked_up = co_await ask_peer(loop.tailscale, *endpoint);
  if (auto* failed = std::get_if<ts::LocalApiError>(&looked_up)) {
    KV_INFO(T, "[KL-HOST] tailnet verify declined — the pairing code is still the way in",
            log::field("client_device_id", claim.client_id), log::field("reason", failed->text()));
    co_return SessionActions{};
  }
  const ts::PeerEligibility peer = std::get<ts::PeerEligibility>(std::move(looked_up));
  if (!ts::eligible_facts(peer)) {
    KV_INFO(T, "[KL-HOST] tailnet verify: the daemon answered and the peer is not eligible",
            log::field("client_device_id", claim.client_id));
    co_return SessionActions{};
  }
  // The second request is made only for an eligible peer, so a declined claim costs one lookup.
  auto self = co_await ask_self(loop.tailscale);
  if (auto* failed = std::get_if<ts::LocalApiError>(&self)) {
    KV_WARN(T, "[KL-HOST] tailnet verify: the daemon stopped answering between the whois and the card",
            log::field("client_device_id", claim.client_id), log::field("reason", failed->text()));
    co_return SessionActions{};
  }
  const ts::TailscaleSelfFacts current = std::get<ts::TailscaleSelfFacts>(std::move(self));
  const auto stored = stored_verification(loop.tailscale);
  session::SessionDriver& d = *loop.driver;
  const ts::TailnetVerdict v = pairing::check_held_tailnet_pairing_claim(peer, current, stored, claim.stated);
  // The waits above took time in which the connection may have closed or the peer changed, so a
  // verified claim is looked up again. The approval receives both the first answer and the second.
  if (v == ts::verdict::kVerified) {
    ApprovalRecheck recheck = co_await run_approval_wait(claim.route, loop.actions->lan, loop.tailscale);
    ts::LocalApiResult<ts::PeerEligibility> second =
        recheck ? std::move(*recheck) : ts::LocalApiResult<ts::PeerEligibility>(ts::LocalApiError::not_detected());
    co_return pairing::auto_approve_tailnet_pairing(d.pairing, d.identity, claim, peer, current, stored, second, now);
  }
  KV_INFO(T, "[KL-HOST] tailnet verify: not same-login verified on both ends — the operator decides",
          log::field("client_device_id", claim.client_id), log::field("why", ts::tailnet_verdict_text(v)));
  // This branch needs no second lookup, because settle_operator_decision makes one when the
  // operator approves the hold.
  co_return pairing::handle_tailnet_pairing_confirm(d.pairing, claim, peer, current, now);
}

}  // namespace

boost::asio::awaitable<ApprovalRecheck> run_approval_wait(session::FrameSource route,
                                                          const transport::LanConnRegistry* registry,
                                                          ts::TailscaleLocalApi* api) {
  if (!route.is_lan()) co_return std::nullopt;
  auto endpoint = peer_endpoint(registry, route.conn);
  if (!endpoint) {
    co_return ApprovalRecheck(ts::LocalApiError::transport(std::string(kClosedBeforeApproval)));
  }
  co_return ApprovalRecheck(co_await ask_peer(api, *endpoint));
}

boost::asio::awaitable<void> settle_operator_decision(LoopHandles& loop, ui_cmd::DecideTailnetPairing decision) {
  session::SessionDriver& d = *loop.driver;
  const bool approve = decision.approve;
  std::optional<pairing::TailnetDecisionFacts> facts;
  // Only the approval of a Tailscale hold with a known route waits for the daemon. A refusal, or a
  // hold made by another method, is settled at once with facts left empty.
  if (approve && d.pairing.held && d.pairing.held->method == pairing::PairingMethod::Tailnet && d.pairing.held_route) {
    // The route is passed by value, so the coroutine keeps its own copy while it is suspended.
    ApprovalRecheck recheck = co_await run_approval_wait(*d.pairing.held_route, loop.actions->lan, loop.tailscale);
    if (recheck) facts = co_await decision_facts(loop, std::move(*recheck));
  }
  // The time is read after the waits, so the seconds spent on the daemon count toward the age of
  // the hold.
  auto actions = pairing::settle_held_pairing_confirm(d.pairing, d.identity, approve, loop_now(loop), facts);
  // Cleared before the result is tested, so a stale request also leaves the host status when there
  // was nothing to settle.
  lock_host_status()->pending_pairing.reset();
  if (!actions) {
    decision.reply.send(Status(Error(std::string(kNothingToDecide))));
    co_return;
  }
  // The actions are handed over before the reply goes out, so success is not reported ahead of
  // them.
  carry_out_actions(loop, std::move(*actions));
  decision.reply.send(Status());
}

boost::asio::awaitable<void> run_tailnet_verification(LoopHandles& loop, SessionActions actions) {
  // One timestamp serves every claim of the frame, taken before the first wait.
  const session::Instant now = loop_now(loop);
  SessionActions out;
  out.reserve(actions.size());
  for (session::SessionAction& a : actions) {
    // Other actions keep their places around the verdicts: [A, verify, B] with verdict [V1, V2]
    // becomes [A, V1, V2, B], and with an empty verdict [A, B].
    if (a.kind() != session::SessionActionKind::TailnetVerifyUnresolved) {
      out.push_back(std::move(a));
      continue;
    }
    auto claim = a.as<session::action::TailnetVerifyUnresolved>().claim;
    // An action without a claim is dropped, since there is nothing to check.
    if (!claim) continue;
    SessionActions verdict = co_await check_claim(loop, *claim, now);
    for (session::SessionAction& v : verdict) out.push_back(std::move(v));
  }
  // Even actions that stood before the first claim wait until here; carrying them out earlier
  // would split the frame's list into several runs.
  carry_out_actions(loop, std::move(out));
}

}  // namespace kv::runtime
