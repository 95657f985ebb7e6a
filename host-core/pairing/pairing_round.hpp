// A pairing round: the six-digit code the host shows for 300 seconds, the words a viewer
// uses to say how it learned the code, and the QR text that carries the code together
// with the host's identity, key and addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/storage/roster.hpp"
#include "host-core/session/host_identity.hpp"

namespace kv::pairing {

using Instant = std::chrono::steady_clock::time_point;

// Log target of the pairing helpers.
inline constexpr const char* kPairingTarget = "kelvara_host_core::pairing";

// How long one code is good for: valid at exactly 300 s after arming, expired after.
inline constexpr std::chrono::seconds kPairingRoundLifetime{300};

struct PairingCode {
  std::string code;  // six decimal digits
  Instant armed_at{};
};

// A code drawn uniformly from 100000 to 999999 by the cryptographic generator, armed now.
PairingCode new_pairing_code(Instant now);
// More than 300 s since arming; a clock that has not moved past armed_at counts as 0 s.
bool pairing_round_expired(const PairingCode& code, Instant now);

// How the viewer says it learned the code.
enum class PairingMethod : uint8_t { Qr = 0, Code = 1, Unstated = 2, Tailnet = 3 };

// "qr" and "code", compared exactly; any other word or none is unstated. Tailnet is never
// stated by a viewer.
PairingMethod parse_pairing_method(std::optional<std::string_view> word);
// "qr", "code", "unstated" or "tailnet"; a byte outside the four reads "unstated".
std::string_view pairing_method_text(PairingMethod method);
// The roster origin stored for a pairing made by the method.
storage::PairingOrigin pairing_method_origin(PairingMethod method);

// The optional members of the QR text.
struct PairingQrAddresses {
  std::optional<std::string> lan_url;
  std::optional<std::string> relay_url;
  std::optional<std::string> mac;             // written only when not empty
  std::optional<std::string> tailnet_url;     // written only when its host is a tailnet address
  std::optional<std::string> tailnet_url_v6;  // likewise
};

// The QR text: compact JSON with members in bytewise name order: c (code), d (device id),
// k (public key, standard Base64), l, m, n (host name), p (platform), r, t, t6, v (4).
std::string encode_pairing_qr_payload(const HostIdentity& identity, std::string_view code,
                                      const PairingQrAddresses& addresses);

}  // namespace kv::pairing
