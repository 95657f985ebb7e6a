// A viewer's session from start to end as the executor carries it out: the step the run
// loop runs before every action list (a pairing retires the armed round and refreshes the
// roster rows; a session start drops the video packets produced before it), the session
// start (displays, keep-awake, media, evidence, input accounting, transport class and rate
// profile, file service, host status, desktop state) and the session end, which undoes each
// of those and records the session in the history and the viewer's device profile.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/rate_class.hpp"
#include "host-runtime/action_executor.hpp"

namespace kv::runtime {

enum class ClassReason : uint8_t;

// Before every apply_actions, with the same list.
void pre_apply_actions(const session::SessionActions& actions, PreApplyContext& context);

// IPv4 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16; IPv6 fe80::/10, fc00::/7, ::1.
bool is_private_peer_address(const boost::asio::ip::address& address);

// The session's transport class by its transport label ("lan", "relay", "tailscale"), the
// peer address of a direct session, the viewer's link and platform hints and the forced
// class of the test seam (consulted only for relay and tailnet sessions).
struct ClassChoice {
  RateClass rate_class = RateClass::Lan;
  ClassReason reason{};
};
ClassChoice choose_session_class(std::string_view transport, const std::optional<boost::asio::ip::address>& peer,
                                 uint8_t link_hint, uint8_t platform_hint, std::optional<RateClass> forced);

// Whether a relay URL may carry the agent token: only a wss:// URL (the summary then goes
// to its https:// web API).
bool relay_url_allows_token(std::string_view relay_url);

// The first line of a session's start and of its end. Each is limited at its place like
// every other line: a paired viewer starts sessions as often as it completes handshakes,
// and whoever knows a paired client's id (it crosses the network in clear) ends one at will
// (a session request from the connection that claimed the id ends the one before, and the
// relay's offers for it do the same).
void log_session_established(std::string_view session_id, std::string_view client_id);
void log_session_ended(std::string_view session_id, bool superseded);

// ---- arms ----
void apply_session_established(session::SessionAction& action, ActionContext& context);
void apply_session_ended(session::SessionAction& action, ActionContext& context);

}  // namespace kv::runtime
