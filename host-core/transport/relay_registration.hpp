// The relay registration (control opcode 9) and the one inbound relay message the relay
// task looks at itself: an agent status (opcode 10) that rejects the presented token.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host-core/transport/relay.hpp"

namespace kv::transport {

// Stands in the token's place when no token can be selected for the relay.
inline constexpr std::string_view kRecoveryEnrollmentRequired = "recovery-enrollment-required";
static_assert(kRecoveryEnrollmentRequired.size() == 28);

// The complete registration frame: [device id, host name, platform, version] and, with a
// token to present, [..., token, [every paired client's user id]]. A stored token is
// presented only over wss, or over ws when the connection's remote address `peer` is a
// loopback address (whatever name the URL gives: a hosts file can point any name, even
// "localhost", elsewhere); otherwise the registration goes out without it, with a WARN
// (the enrolment placeholder, no secret, goes out everywhere). Never fails.
Bytes build_relay_registration(const RelayRegistrationSettings& settings, std::string_view relay_url,
                               bool has_recovery_authority,
                               const std::optional<boost::asio::ip::address>& peer = std::nullopt);

// Whether an address is on this machine's loopback (IPv4-mapped IPv6 included).
bool is_loopback_peer(const boost::asio::ip::address& address);

// The rejection reason of an agent status that refuses the presented token, else nothing.
std::optional<std::string> parse_relay_token_rejection(std::span<const std::uint8_t> message);

}  // namespace kv::transport
