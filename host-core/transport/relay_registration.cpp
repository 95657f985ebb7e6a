/*
 * Builds the message that registers this host with the relay, and picks real token rejections out
 * of the relay's status replies. The agent token is included only if the connection may carry it,
 * and the paired client ids go along only with a non-empty token.
 */
#include "host-core/transport/relay_registration.hpp"

#include "core/net/url.hpp"
#include "core/recovery/registration_token.hpp"
#include "core/storage/roster.hpp"
#include "platform/base/log.hpp"
#include "proto/control.hpp"
#include "proto/control_decode.hpp"

namespace kv::transport {

namespace {

constexpr const char* kRelayRegistrationTarget = "kelvara_host_core::transport::relay";

// Whether a token may travel on this connection: TLS, or a plain connection whose far end
// is on the machine.
bool token_may_travel(std::string_view relay_url, const std::optional<boost::asio::ip::address>& peer) {
  // A URL that does not parse counts as unfit for the token.
  const auto url = net::parse_url(relay_url);
  if (!url) return false;
  // Without a known peer address, a plain connection is refused.
  return url->tls() || (peer && is_loopback_peer(*peer));
}

}  // namespace

bool is_loopback_peer(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

Bytes build_relay_registration(const RelayRegistrationSettings& settings, std::string_view relay_url,
                               bool has_recovery_authority, const std::optional<boost::asio::ip::address>& peer) {
  std::optional<std::string> token;
  auto selected = recovery::select_registration_agent_token(relay_url, has_recovery_authority);
  if (!selected) {
    token = std::string(kRecoveryEnrollmentRequired);  // a placeholder, no secret
  } else {
    token = std::move(*selected);
    if (token && !token->empty() && !token_may_travel(relay_url, peer)) {
      KV_WARN(kRelayRegistrationTarget, "relay URL is not encrypted; registering without the agent token",
              log::field("url", relay_url));
      // Registration still goes ahead, but with no token and therefore no client ids.
      token.reset();
    }
  }

  std::vector<std::string> ids;
  if (token && !token->empty()) {
    for (const storage::PairedClient& c : storage::load_paired_clients()) ids.push_back(c.user_id);
  }
  // A view into token, which must stay alive and unchanged until encoding is done. An empty token
  // is still presented, unlike an absent one.
  std::optional<std::string_view> presented;
  if (token) presented = *token;
  return proto::encode_relay_registration(settings.device_id, settings.host_name, settings.platform,
                                          settings.version, presented, ids);
}

std::optional<std::string> parse_relay_token_rejection(std::span<const std::uint8_t> message) {
  // The length test protects both the opcode read and the subspan past the 8-byte header.
  if (message.size() < 8 || message[0] != proto::ControlOpcode::kRelayAgentStatus) return std::nullopt;
  const auto status = proto::decode_relay_agent_status(message.subspan(8));
  if (!status || status->ok || !status->message) return std::nullopt;
  const std::string& text = *status->message;
  // Tested before the prefix below, so a text that starts with "Auth failed" but mentions an
  // unavailable revocation check is not reported as a rejection.
  if (text.find("revocation check unavailable") != std::string::npos ||
      text.find("Auth service not initialized") != std::string::npos)
    return std::nullopt;
  if (text.starts_with("Auth failed") || text == "Token subject mismatch" || text == "Token has wrong role")
    return text;
  return std::nullopt;
}

}  // namespace kv::transport
