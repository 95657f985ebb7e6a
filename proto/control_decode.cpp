/*
 * Turns payloads that hold one positional array into typed records, keeping no state between
 * calls. Most decoders take the same path: PositionalElements reads the array, the required
 * elements are fetched by index and tested, and then the record is built, so a caller gets a
 * filled record or nothing. Optional elements fall back to a default or stay unset. The virtual
 * display removal is parsed directly instead, because its length must match exactly.
 */
#include "proto/control_decode.hpp"

#include <algorithm>
#include <limits>

#include "proto/msgpack.hpp"
#include "proto/values.hpp"

namespace kv::proto {

namespace {

using msgpack::Value;

// Integers arrive as 64-bit values and are compared with this bound before being narrowed, so
// 4294967296 is refused instead of wrapping to 0.
constexpr uint64_t kControlDecodeU32Max = std::numeric_limits<uint32_t>::max();

// The match is exact and case-sensitive: "wifi" is recognised, "WiFi" is not. An absent word and
// an unrecognised one give the same result.
LinkType link_type_of(const std::optional<std::string>& word) {
  if (!word) return LinkType::Unknown;
  if (*word == "wifi") return LinkType::Wifi;
  if (*word == "cellular") return LinkType::Cellular;
  if (*word == "wired") return LinkType::Wired;
  return LinkType::Unknown;
}

}  // namespace

std::optional<std::string> decode_leading_string(std::span<const uint8_t> payload) {
  auto e = PositionalElements::read(payload);
  if (!e) return std::nullopt;
  return e->text(0);
}

std::optional<SessionRequest> decode_session_request(std::span<const uint8_t> payload) {
  auto e = PositionalElements::read(payload);
  if (!e) return std::nullopt;
  auto text = e->text(0);
  if (!text) return std::nullopt;
  // A flag that is missing or not a boolean reads as false, so it cannot make the request fail.
  return SessionRequest{std::move(*text), e->boolean(1).value_or(false)};
}

std::optional<RelaySessionOffer> decode_relay_session_offer(std::span<const uint8_t> payload) {
  auto e = PositionalElements::read(payload);
  if (!e) return std::nullopt;
  auto session_id = e->text(0);
  auto client_id = e->text(1);
  if (!session_id || !client_id) return std::nullopt;
  return RelaySessionOffer{std::move(*session_id), std::move(*client_id), e->text(2)};
}

std::optional<RelayAgentStatus> decode_relay_agent_status(std::span<const uint8_t> payload) {
  auto e = PositionalElements::read(payload);
  if (!e) return std::nullopt;
  auto ok = e->boolean(0);
  // This tests whether a boolean was present, not its value: a reported false passes and yields a
  // record with ok set to false.
  if (!ok) return std::nullopt;
  return RelayAgentStatus{*ok, e->text(1)};
}

std::optional<WolForward> decode_wol_forward(std::span<const uint8_t> payload) {
  auto e = PositionalElements::read(payload);
  if (!e) return std::nullopt;
  auto target = e->text(0);
  auto mac = e->text(1);
  if (!target || !mac) return std::nullopt;
  return WolForward{std::move(*target), std::move(*mac)};
}

std::optional<UnpairNotify> decode_unpair_notify(std::span<const uint8_t> payload) {
  auto e = PositionalElements::read(payload);
  if (!e) return std::nullopt;
  auto client_id = e->text(0);
  if (!client_id) return std::nullopt;
  return UnpairNotify{std::move(*client_id), e->text(1)};
}

std::optional<HandshakeMessage> decode_handshake_message(std::span<const uint8_t> payload) {
  auto e = PositionalElements::read(payload);
  if (!e) return std::nullopt;
  auto session_id = e->text(0);
  // The raw element is fetched instead of text because value_as_bytes accepts more than one wire
  // form.
  const Value* message = e->at(1);
  if (!session_id || !message) return std::nullopt;
  auto bytes = value_as_bytes(*message);
  if (!bytes) return std::nullopt;
  return HandshakeMessage{std::move(*session_id), std::move(*bytes)};
}

// Element 0 must be text, but its content is not kept. Later elements cannot make the decode fail:
// a codecs element that is not an array leaves the list empty, and a file_caps of 256 leaves 0
// instead of being cut to its low byte.
std::optional<ViewerCapabilities> decode_viewer_capabilities(std::span<const uint8_t> payload) {
  auto e = PositionalElements::read(payload);
  if (!e || !e->text(0)) return std::nullopt;
  ViewerCapabilities caps;
  caps.view_only = e->boolean(1).value_or(false);
  if (const Value* codecs = e->at(2)) {
    if (const msgpack::Array* items = codecs->as_array()) caps.codecs = collect_text_values(*items);
  }
  caps.unused_flag = e->boolean(3).value_or(false);
  // Kept without a default so that the caller can tell a stated false from no statement.
  caps.accepts_fragments = e->boolean(4);
  caps.wants_timestamps = e->boolean(5).value_or(false);
  caps.clipboard_text = e->boolean(6).value_or(false);
  caps.client_platform = e->text(7);
  caps.local_cursor = e->boolean(8).value_or(false);
  caps.link_type = link_type_of(e->text(9));
  // Position 10 is not read.
  if (auto bits = e->unsigned_int(11); bits && *bits <= 0xFF) caps.file_caps = static_cast<uint8_t>(*bits);
  caps.direct_paths = e->boolean(12).value_or(false);
  caps.display_notices = e->boolean(13).value_or(false);
  return caps;
}

std::optional<uint64_t> decode_select_display(std::span<const uint8_t> payload) {
  auto e = PositionalElements::read(payload);
  if (!e) return std::nullopt;
  return e->unsigned_int(0);
}

std::optional<AddVirtualMonitor> decode_add_virtual_monitor(std::span<const uint8_t> payload) {
  auto e = PositionalElements::read(payload);
  if (!e) return std::nullopt;
  auto width = e->unsigned_int(0);
  auto height = e->unsigned_int(1);
  if (!width || !height) return std::nullopt;
  uint64_t refresh = 60;
  if (const Value* third = e->at(2)) {
    // An integer sets the rate; a negative one leaves 60, as does any other type.
    if (auto r = third->as_u64()) refresh = *r;
  }
  // The range test has to precede the casts below. A refresh above 32 bits refuses the whole
  // message, whereas a negative one merely leaves 60.
  if (*width > kControlDecodeU32Max || *height > kControlDecodeU32Max || refresh > kControlDecodeU32Max) return std::nullopt;
  return AddVirtualMonitor{static_cast<uint32_t>(*width), static_cast<uint32_t>(*height),
                           static_cast<uint32_t>(refresh)};
}

std::optional<uint32_t> decode_remove_virtual_display(std::span<const uint8_t> payload) {
  size_t consumed = 0;
  auto v = msgpack::read_msgpack_value(payload, &consumed);
  // A valid array followed by one extra byte gives consumed one less than the payload size and is
  // refused.
  if (!v.ok() || consumed != payload.size()) return std::nullopt;
  const msgpack::Array* items = v->as_array();
  if (!items || items->size() != 1) return std::nullopt;
  auto id = (*items)[0].as_u64();
  if (!id || *id > kControlDecodeU32Max) return std::nullopt;
  return static_cast<uint32_t>(*id);
}

std::optional<HelperPairingConfirm> decode_helper_pairing_confirm(std::span<const uint8_t> payload,
                                                                  std::string_view expected_device_id) {
  auto e = PositionalElements::read(payload);
  if (!e) return std::nullopt;
  auto device_id = e->text(0);
  if (!device_id || *device_id != expected_device_id) return std::nullopt;
  const Value* key_value = e->at(1);
  if (!key_value) return std::nullopt;
  auto key = value_as_bytes(*key_value);
  // The exact size is what lets the copy below fill the fixed 32-byte array without overrunning
  // it.
  if (!key || key->size() != 32) return std::nullopt;
  auto client_device_id = e->text(2);
  if (!client_device_id) return std::nullopt;
  HelperPairingConfirm confirm;
  confirm.client_device_id = std::move(*client_device_id);
  // The name is at index 4; index 3 is skipped. A missing name does not refuse the confirm.
  confirm.client_name = e->text(4).value_or(std::string());
  std::copy(key->begin(), key->end(), confirm.public_key.begin());
  return confirm;
}

}  // namespace kv::proto
