// Decoders of inbound plaintext control messages (from the relay, or from a viewer on a
// direct LAN connection) and of three small encrypted session messages of the same
// family, given after decryption. Each is a pure function: payload bytes in, a record or
// nothing out; none logs.
//
// Shared rules: the payload is read as one MessagePack value with the nesting budget of
// 1024; a read error or a value that is not an array gives nothing; bytes after the first
// value are ignored (except by `decode_remove_virtual_display`); elements are taken by
// position and later ones ignored; a required element that is missing or of the wrong
// type gives nothing, an optional one takes its default. Text is a str with valid UTF-8
// (never a bin); an unsigned integer is any integer form whose value is not negative.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::proto {

// Opcodes 1 and 22: the first element as text (the client device id).
std::optional<std::string> decode_leading_string(std::span<const uint8_t> payload);

// Opcode 4.
struct SessionRequest {
  std::string text;        // echoed in the session reply
  bool view_only = false;  // optional, default false
};
std::optional<SessionRequest> decode_session_request(std::span<const uint8_t> payload);

// Opcode 5 from the relay.
struct RelaySessionOffer {
  std::string session_id;
  std::string client_id;
  std::optional<std::string> third;  // optional text; not used by the session driver
};
std::optional<RelaySessionOffer> decode_relay_session_offer(std::span<const uint8_t> payload);

// Opcode 10.
struct RelayAgentStatus {
  bool ok = false;
  std::optional<std::string> message;
};
std::optional<RelayAgentStatus> decode_relay_agent_status(std::span<const uint8_t> payload);

// Opcode 13.
struct WolForward {
  std::string target;
  std::string mac;
};
std::optional<WolForward> decode_wol_forward(std::span<const uint8_t> payload);

// Opcode 20.
struct UnpairNotify {
  std::string client_id;
  std::optional<std::string> second;  // optional text; dropped by the session driver
};
std::optional<UnpairNotify> decode_unpair_notify(std::span<const uint8_t> payload);

// Opcode 32: the message element as bytes by `value_as_bytes` (a str, a bin, or an array
// of integers 0 to 255).
struct HandshakeMessage {
  std::string session_id;
  std::vector<uint8_t> message;
};
std::optional<HandshakeMessage> decode_handshake_message(std::span<const uint8_t> payload);

// The viewer's link type, with the codes carried forward.
enum class LinkType : uint8_t { Wifi = 0, Cellular = 1, Wired = 2, Unknown = 3 };

// Opcode 84 ('T'), by position; every element but the first has a default.
struct ViewerCapabilities {
  bool view_only = false;                  // 1
  std::vector<std::string> codecs;         // 2: the text elements, in order
  bool unused_flag = false;                // 3: decoded, not used by the host
  std::optional<bool> accepts_fragments;   // 4: nothing when not stated
  bool wants_timestamps = false;           // 5
  bool clipboard_text = false;             // 6
  std::optional<std::string> client_platform;  // 7
  bool local_cursor = false;               // 8
  LinkType link_type = LinkType::Unknown;  // 9: "wifi", "cellular", "wired", else unknown
  uint8_t file_caps = 0;                   // 11: 0 to 255, anything else reads 0
  bool direct_paths = false;               // 12
  bool display_notices = false;            // 13
};
std::optional<ViewerCapabilities> decode_viewer_capabilities(std::span<const uint8_t> payload);

// Session message 'S': the output index (first element, full unsigned 64-bit range).
std::optional<uint64_t> decode_select_display(std::span<const uint8_t> payload);

// Session message 'Y': [width, height, optional refresh (60)].
struct AddVirtualMonitor {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t refresh = 60;
};
std::optional<AddVirtualMonitor> decode_add_virtual_monitor(std::span<const uint8_t> payload);

// Session message 'f': exactly [display id below 2^32] and nothing after it.
std::optional<uint32_t> decode_remove_virtual_display(std::span<const uint8_t> payload);

// The helper's reading of a held pairing confirm (opcode 17).
struct HelperPairingConfirm {
  std::string client_device_id;
  std::string client_name;  // possibly empty
  std::array<uint8_t, 32> public_key{};
};
// Element 0 must be text equal to `expected_device_id`, element 1 exactly 32 bytes by
// `value_as_bytes`, element 2 text (the client device id); element 4, when text, is the
// client name.
std::optional<HelperPairingConfirm> decode_helper_pairing_confirm(std::span<const uint8_t> payload,
                                                                  std::string_view expected_device_id);

}  // namespace kv::proto
