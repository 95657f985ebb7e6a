// What the local Tailscale daemon tells the host, in the shapes the pairing and discovery
// code decide on: its failures, this machine's own facts, a peer's facts and whether the
// peer may stand for a person's device, the stored verification of this machine, what a
// viewer states about its own verification, and the verdict codes with their texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kv::tailscale {

// A failed question to the daemon. The displayed text never shows the carried value.
struct LocalApiError {
  enum class Kind : uint8_t {
    NotDetected = 0,
    TokenUnreadable = 1,
    Transport = 2,
    RefusedAddress = 3,
    Malformed = 4,
    Unsupported = 5,
  };
  Kind kind = Kind::NotDetected;
  std::string detail;   // Transport: a short description; Malformed: the fixed detail text
  uint16_t status = 0;  // RefusedAddress: the HTTP status

  static LocalApiError not_detected() { return {Kind::NotDetected, {}, 0}; }
  static LocalApiError transport(std::string what) { return {Kind::Transport, std::move(what), 0}; }
  static LocalApiError refused_address(uint16_t http_status) { return {Kind::RefusedAddress, {}, http_status}; }
  static LocalApiError malformed(std::string detail) { return {Kind::Malformed, std::move(detail), 0}; }

  // "tailscale daemon not detected", ...
  std::string_view text() const;
};

// A daemon answer, or the failure to get one.
template <class T>
using LocalApiResult = std::variant<T, LocalApiError>;

// This machine on the tailnet, from the daemon's status answer.
struct TailscaleSelfFacts {
  std::string tailnet_name;
  std::string magic_dns_suffix;
  std::string node_stable_id;
  std::string host_name;
  std::string login_name;
  uint64_t user_id = 0;
};

// The node and user behind a peer address, from the daemon's whois answer. List entries
// stay exactly as the daemon writes them and are compared as texts.
struct TailscaleWhoisFacts {
  std::string node_stable_id;  // never empty
  std::string name;            // the peer's MagicDNS name
  std::string login_name;
  std::string display_name;
  std::vector<std::string> tags;
  std::vector<std::string> primary_routes;
  std::vector<std::string> addresses;
  std::vector<std::string> allowed_ips;
  std::optional<std::string> self_node_v4_masq_addr;
  uint64_t user_id = 0;
  bool online = false;
};

// Whether a peer may stand for a person's device.
struct PeerEligible {
  TailscaleWhoisFacts facts;
};
struct PeerTagged {  // a tagged node has no human owner
  std::vector<std::string> tags;
};
struct PeerAdvertisesRoutes {};  // it routes addresses other than its own
using PeerEligibility = std::variant<PeerEligible, PeerTagged, PeerAdvertisesRoutes>;

// First match wins: any tag makes the peer Tagged; primary routes, allowed IPs without
// addresses, or an allowed IP that is not (byte for byte) one of its addresses make it
// AdvertisesRoutes; otherwise it is Eligible with its facts. The account is not looked at.
PeerEligibility classify_tailnet_peer(TailscaleWhoisFacts facts);

// The peer's facts when it is eligible, else nothing.
const TailscaleWhoisFacts* eligible_facts(const PeerEligibility& peer);

// The daemon's run-unattended setting as the host reads it: no daemon, a daemon waiting
// for a sign-in, its "ForceDaemon" preference, or an answer that could not be read.
struct TailscaleState {
  enum class Kind : uint8_t { NotDetected, NeedsLogin, ForceDaemon, Unreadable };
  Kind kind = Kind::Unreadable;
  bool force_daemon = false;  // ForceDaemon only

  static TailscaleState not_detected() { return {Kind::NotDetected, false}; }
  static TailscaleState needs_login() { return {Kind::NeedsLogin, false}; }
  static TailscaleState forced(bool on) { return {Kind::ForceDaemon, on}; }
  static TailscaleState unreadable() { return {Kind::Unreadable, false}; }
  bool operator==(const TailscaleState&) const = default;
};

// "NotDetected", "NeedsLogin", "Unreadable", or "ForceDaemon(true)" / "ForceDaemon(false)".
std::string tailscale_state_debug_text(const TailscaleState& state);
// The one-byte code of the readiness report: ForceDaemon(false) 0, ForceDaemon(true) 1,
// NotDetected 2, NeedsLogin 3, Unreadable 5 (4 is never given).
uint8_t tailscale_state_code(const TailscaleState& state);

// The Tailscale node and login this machine was verified as (state key
// tailnet-verified-pairing); the node id is never empty.
struct TailnetVerifiedPairing {
  std::string node_stable_id;
  std::string login_name;
};

// What a viewer states about its own Tailscale verification.
struct StatedVerification {
  std::string node_stable_id;
  std::string login_name;
};

// A verification verdict: 255 is verified, every other code has a text.
using TailnetVerdict = uint8_t;
namespace verdict {
inline constexpr TailnetVerdict kHostNotVerified = 0;
inline constexpr TailnetVerdict kHostIdentityChanged = 1;
inline constexpr TailnetVerdict kHostVerificationWithoutLogin = 2;
inline constexpr TailnetVerdict kPeerTagged = 3;
inline constexpr TailnetVerdict kPeerAdvertisesRoutes = 4;
inline constexpr TailnetVerdict kPeerOtherLogin = 5;
inline constexpr TailnetVerdict kViewerStatedNothing = 6;
inline constexpr TailnetVerdict kViewerOtherNode = 7;
inline constexpr TailnetVerdict kViewerOtherLogin = 8;
inline constexpr TailnetVerdict kNotTheChosenDevice = 9;
inline constexpr TailnetVerdict kVerified = 255;
}  // namespace verdict

// The verdict's text; empty for 255 and for codes without one.
std::string_view tailnet_verdict_text(TailnetVerdict v);

// Any caller: this machine must still be the verified node and login (with a login), and
// the peer an untagged node routing only its own addresses, of the same user and login.
// Returns 0 to 5, or 255. Exact byte comparisons throughout.
TailnetVerdict check_tailnet_peer_verification(const TailscaleWhoisFacts& peer, const TailscaleSelfFacts& current,
                                               const std::optional<TailnetVerifiedPairing>& stored);
// A viewer's claim: the peer check, then the viewer's own statement must name the peer's
// node and the verified login. Returns 0 to 8, or 255.
TailnetVerdict check_tailnet_pairing_claim(const TailscaleWhoisFacts& peer, const TailscaleSelfFacts& current,
                                           const std::optional<TailnetVerifiedPairing>& stored,
                                           const std::optional<StatedVerification>& stated);

// The peer's MagicDNS name up to its first dot, trailing dots removed; the node id when the
// name is empty or only dots; the whole trimmed name when it has no dot or starts with one.
std::string tailnet_short_host_name(const TailscaleWhoisFacts& peer);

}  // namespace kv::tailscale
