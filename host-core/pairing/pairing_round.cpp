/*
 * Makes and times pairing codes, translates the viewer's method words, and writes the text behind
 * the pairing QR picture. A code carries the moment it was armed, and the expiry test works from
 * that moment alone, so nothing here runs a timer or keeps state. The QR text is written in one
 * pass from the host identity, the code and whichever addresses are present.
 */
#include "host-core/pairing/pairing_round.hpp"

#include <cstdio>

#include "core/encoding/base64.hpp"
#include "core/json/compact_writer.hpp"
#include "core/net/tailnet.hpp"
#include "platform/base/random.hpp"

namespace kv::pairing {

PairingCode new_pairing_code(Instant now) {
  char text[8];
  // Eight bytes hold six digits and the terminator, and the lower bound of 100000 means no code
  // needs its leading zeros.
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(random_range(100000, 999999)));
  return PairingCode{text, now};
}

bool pairing_round_expired(const PairingCode& code, Instant now) {
  if (now <= code.armed_at) return false;
  return now - code.armed_at > kPairingRoundLifetime;
}

PairingMethod parse_pairing_method(std::optional<std::string_view> word) {
  // An empty optional equals no word, so a missing statement falls through to Unstated without its
  // own test.
  if (word == "qr") return PairingMethod::Qr;
  if (word == "code") return PairingMethod::Code;
  return PairingMethod::Unstated;
}

std::string_view pairing_method_text(PairingMethod method) {
  switch (method) {
    case PairingMethod::Qr: return "qr";
    case PairingMethod::Code: return "code";
    case PairingMethod::Tailnet: return "tailnet";
    case PairingMethod::Unstated: break;
  }
  return "unstated";
}

storage::PairingOrigin pairing_method_origin(PairingMethod method) {
  switch (method) {
    case PairingMethod::Qr: return storage::PairingOrigin::Qr;
    case PairingMethod::Code: return storage::PairingOrigin::Code;
    case PairingMethod::Tailnet: return storage::PairingOrigin::Tailnet;
    case PairingMethod::Unstated: break;
  }
  return storage::PairingOrigin::Unknown;
}

std::string encode_pairing_qr_payload(const HostIdentity& identity, std::string_view code,
                                      const PairingQrAddresses& addresses) {
  const auto tailnet = [](const std::optional<std::string>& url) {
    return url && net::is_tailnet_url(*url) ? url : std::nullopt;
  };
  const std::optional<std::string> mac = addresses.mac && !addresses.mac->empty() ? addresses.mac : std::nullopt;
  const std::optional<std::string> t4 = tailnet(addresses.tailnet_url);
  const std::optional<std::string> t6 = tailnet(addresses.tailnet_url_v6);

  // Members in bytewise order of their names.
  json::CompactWriter w(256);
  w.begin_object();
  // An absent value writes neither key nor null. The calls below fix the member order, so a new
  // member belongs at its sorted place: "t" comes before "t6" because a prefix sorts first.
  const auto member = [&w](std::string_view name, const std::optional<std::string>& value) {
    if (!value) return;
    w.key(name);
    w.string(*value);
  };
  member("c", std::string(code));
  member("d", identity.device_id);
  member("k", base64_encode(identity.public_key));
  member("l", addresses.lan_url);
  member("m", mac);
  member("n", identity.host_name);
  member("p", identity.platform);
  member("r", addresses.relay_url);
  member("t", t4);
  member("t6", t6);
  w.key("v");
  w.unsigned_integer(4);
  w.end_object();
  return w.take();
}

}  // namespace kv::pairing
