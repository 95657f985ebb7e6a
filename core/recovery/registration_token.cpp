/*
 * Chooses the agent token a relay registration presents and the state key a new token is stored
 * under, keeping tokens for relays with a recovery authority apart from ordinary ones. Selection
 * matches the pinned endpoint against the relay URL; storing looks first at the count of live
 * recovery relay tasks and, only when that is zero, at the stored relay URL override and the pin.
 */
#include "core/recovery/registration_token.hpp"

#include "core/net/builtin_endpoints.hpp"
#include "core/recovery/enrollment.hpp"
#include "core/storage/settings.hpp"
#include "core/storage/state_store.hpp"

namespace kv::recovery {

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::atomic<std::uint64_t>& live_recovery_relay_tasks() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

Result<std::optional<std::string>> select_registration_agent_token(std::string_view relay_url,
                                                                   bool has_recovery_authority) {
  KV_TRY_ASSIGN(const std::optional<Endpoint> endpoint, load_recovery_endpoint());
  if (!endpoint) {
    // Without a pin, a relay known to hold the authority gets an error, so the ordinary token
    // below is not presented to it.
    if (has_recovery_authority || is_builtin_relay_authority(relay_url)) return Error("recovery endpoint not pinned");
    auto token = storage::read_state_key(storage::keys::kAgentToken);
    if (!token || token->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*token));
  }
  // The comparison is exact: a URL differing from the pin only in letter case is a mismatch.
  if (endpoint->relay_url != relay_url) return Error("recovery endpoint mismatch");
  KV_TRY_ASSIGN(std::string token, storage::read_state_key(storage::keys::kRecoveryAgentToken));
  return std::optional<std::string>(std::move(token));
}

Status store_relay_agent_token(std::string_view token) {
  bool recovery = live_recovery_relay_tasks().load() != 0;
  if (!recovery) recovery = relay_has_recovery_authority(storage::load_relay_url_override().value_or(""));
  return storage::write_state_key(recovery ? storage::keys::kRecoveryAgentToken : storage::keys::kAgentToken, token);
}

bool is_builtin_relay_authority(std::string_view relay_url) {
  const auto scheme_end = relay_url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view host = relay_url.substr(scheme_end + 3);
  host = host.substr(0, host.find('/'));
  host = host.substr(0, host.find(':'));
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return equal_ignoring_ascii_case(host, net::kBuiltinRecoveryAuthority);
}

bool relay_has_recovery_authority(std::string_view relay_url) {
  if (is_builtin_relay_authority(relay_url)) return true;
  const auto endpoint = load_recovery_endpoint();
  if (!endpoint) return true;
  return endpoint->has_value();
}

}  // namespace kv::recovery
