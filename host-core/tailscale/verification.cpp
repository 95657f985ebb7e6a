/*
 * Decides how a tailnet peer is classified by combining the stored record of this machine's
 * identity with two answers from the local Tailscale daemon. The record must exist before the
 * daemon is asked anything, the machine's live status must then match it, and only after that is
 * the peer looked up. Failures travel as LocalApiError values in the result, so each step returns
 * early with the first one it meets.
 */
#include "host-core/tailscale/verification.hpp"

#include "core/json/strict_reader.hpp"
#include "core/net/tailnet.hpp"
#include "core/storage/state_store.hpp"
#include "host-core/tailscale/answers.hpp"
#include "host-core/tailscale/local_api_client.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"

namespace kv::tailscale {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kVerificationTarget = "host_core::tailscale_whois";

class LocalDaemonTailscaleApi final : public TailscaleLocalApi {
 public:
  asio::awaitable<LocalApiResult<PeerEligibility>> verify_pinned_tailscale_identity(
      asio::ip::tcp::endpoint peer) override {
    // The namespace qualifier is needed: inside this class the bare name would find the member
    // itself and recurse without end.
    return tailscale::verify_pinned_tailscale_identity(peer);
  }
  asio::awaitable<LocalApiResult<TailscaleSelfFacts>> fetch_self_facts() override {
    return tailscale::fetch_self_facts();
  }
  std::optional<TailnetVerifiedPairing> load_tailnet_verified_pairing() override {
    return tailscale::load_tailnet_verified_pairing();
  }
};

}  // namespace

std::optional<TailnetVerifiedPairing> load_tailnet_verified_pairing() {
  auto text = storage::read_state_key(kTailnetVerifiedPairingKey);
  if (!text.ok()) return std::nullopt;
  auto root = json::parse(trim_white_space(*text));
  if (!root.ok()) return std::nullopt;
  const json::Value* node = json_member(&*root, "node_stable_id");
  // An empty id counts as no record, so it can never be compared with the daemon's answer.
  if (!node || node->kind != json::Kind::String || node->text.empty()) return std::nullopt;
  TailnetVerifiedPairing record;
  record.node_stable_id = node->text;
  // A missing login does not void the record; it stays empty and then matches only a status whose
  // login is empty too.
  if (const json::Value* login = json_member(&*root, "login_name"); login && login->kind == json::Kind::String) {
    record.login_name = login->text;
  }
  return record;
}

bool tailnet_verified_pairing_present() { return load_tailnet_verified_pairing().has_value(); }

asio::awaitable<LocalApiResult<TailscaleSelfFacts>> fetch_self_facts() {
  auto body = co_await tailscale_localapi_request(LocalApiRequest::status());
  if (auto* error = std::get_if<LocalApiError>(&body)) co_return std::move(*error);
  co_return read_self_facts(std::get<std::string>(body));
}

asio::awaitable<LocalApiResult<PeerEligibility>> verify_pinned_tailscale_identity(asio::ip::tcp::endpoint peer) {
  // Only presence matters here; the contents are compared later, on a fresh read.
  if (!load_tailnet_verified_pairing()) co_return LocalApiError::not_detected();
  if (!net::is_tailnet_ip(peer.address())) co_return LocalApiError::refused_address(404);

  auto self = co_await fetch_self_facts();
  if (auto* error = std::get_if<LocalApiError>(&self)) co_return std::move(*error);
  const auto& facts = std::get<TailscaleSelfFacts>(self);
  // Read again because the stored key may have changed while the status request was suspended.
  const auto record = load_tailnet_verified_pairing();
  // Both fields must agree: the same node signed in under another login is refused just like a
  // different node.
  if (!record || record->node_stable_id != facts.node_stable_id || record->login_name != facts.login_name) {
    KV_WARN(kVerificationTarget, "the pinned Tailscale identity no longer matches this machine — refusing, verify again");
    co_return LocalApiError::not_detected();
  }

  auto body = co_await tailscale_localapi_request(LocalApiRequest::whois(peer));
  if (auto* error = std::get_if<LocalApiError>(&body)) co_return std::move(*error);
  auto whois = read_whois_facts(std::get<std::string>(body));
  if (auto* error = std::get_if<LocalApiError>(&whois)) co_return std::move(*error);
  co_return classify_tailnet_peer(std::get<TailscaleWhoisFacts>(std::move(whois)));
}

std::shared_ptr<TailscaleLocalApi> make_tailscale_local_api() { return std::make_shared<LocalDaemonTailscaleApi>(); }

}  // namespace kv::tailscale
