// Plaintext control messages: what the host says to the relay, and to a viewer on a
// direct LAN connection before a Noise session exists. Each is one frame with flags 0 and
// sequence 0 whose payload is one MessagePack array with positional elements, written in
// the shortest forms (integers the host sends are non-negative, in the unsigned forms).
//
// The builders are pure functions, copy their arguments and cannot fail: an encoding that
// cannot be written is a broken invariant that stops the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/msgpack.hpp"

namespace kv::proto {

// Plaintext control opcodes (flags 0) that this library encodes or decodes.
struct ControlOpcode {
  static constexpr uint8_t kLanAuth = 1;
  static constexpr uint8_t kLanAuthReply = 2;
  static constexpr uint8_t kSessionRequest = 4;
  static constexpr uint8_t kSessionReply = 5;       // host to relay or peer
  static constexpr uint8_t kRelaySessionOffer = 5;  // relay to host
  static constexpr uint8_t kSessionEnd = 6;
  static constexpr uint8_t kKeepAlive = 7;
  static constexpr uint8_t kRelayRegistration = 9;
  static constexpr uint8_t kRelayAgentStatus = 10;
  static constexpr uint8_t kAudioConfigRetry = 11;
  static constexpr uint8_t kWolForward = 13;
  static constexpr uint8_t kWakeInfo = 14;
  static constexpr uint8_t kAgentSleep = 15;
  static constexpr uint8_t kPairingOffer = 16;  // also the pairing identity
  static constexpr uint8_t kPairingConfirm = 17;
  static constexpr uint8_t kPairedClients = 18;
  static constexpr uint8_t kUnpair = 19;
  static constexpr uint8_t kUnpairNotify = 20;
  static constexpr uint8_t kRosterEntry = 21;
  static constexpr uint8_t kUnpairAck = 22;
  static constexpr uint8_t kHostInventory = 23;
  static constexpr uint8_t kHandshake = 32;
  static constexpr uint8_t kDisplayTopology = 80;
  static constexpr uint8_t kSessionParameters = 81;
  static constexpr uint8_t kCongestion = 82;
  static constexpr uint8_t kViewerCapabilities = 84;  // 'T'
  static constexpr uint8_t kCursorPosition = 86;
  static constexpr uint8_t kSecureDesktopState = 88;  // 'X'
  static constexpr uint8_t kTransportClass = 90;      // 'Z'
  static constexpr uint8_t kUpdateAvailable = 91;
  static constexpr uint8_t kEvidenceRequest = 92;
  static constexpr uint8_t kHostBusy = 119;  // 'w'
};

// Encodes the array value and frames it with flags 0 and sequence 0.
std::vector<uint8_t> encode_control_message(uint8_t opcode, const msgpack::Value& array);

// Opcode 2: [accepted, detail or nil].
std::vector<uint8_t> encode_lan_auth_reply(bool accepted, std::optional<std::string_view> detail);
// Opcode 5: [session id, echo].
std::vector<uint8_t> encode_session_reply(std::string_view session_id, std::string_view echo);
// Opcode 6: [session id], or [session id, true] with `lan_flag` (a session on a direct LAN
// connection; when a session is superseded, only when the same client asks again).
std::vector<uint8_t> encode_session_end(std::string_view session_id, bool lan_flag);
// Opcode 9: [device id, host name, platform, version] and, only with an agent token of
// at least one byte, [..., agent token, [client ids]].
std::vector<uint8_t> encode_relay_registration(std::string_view device_id, std::string_view host_name,
                                               std::string_view platform, std::string_view version,
                                               std::optional<std::string_view> agent_token,
                                               std::span<const std::string> client_ids);

// One readiness check as the wake-info message carries it.
struct WakeInfoCheck {
  std::string id;
  uint8_t stage = 0;
  std::string state;  // "ok", "fix", "unknown", "impossible" or "info"
  std::string detail;
  std::string fix_id;
};
inline constexpr size_t kWakeInfoMaxChecks = 64;
inline constexpr size_t kWakeInfoMaxDetailBytes = 1024;

// Opcode 14: [mac, broadcast, site id, wake capable, 1, [checks]]: only the first 64
// checks, each [id, stage, state, detail cut to 1024 bytes at a character boundary, fix id].
std::vector<uint8_t> encode_wake_info(std::string_view mac, std::string_view broadcast, std::string_view site_id,
                                      bool wake_capable, std::span<const WakeInfoCheck> checks);
// Opcode 15: [].
std::vector<uint8_t> encode_agent_sleep();
// Opcode 16: [device id, host name, platform, public key (bin), pairing code].
std::vector<uint8_t> encode_pairing_offer(std::string_view device_id, std::string_view host_name,
                                          std::string_view platform, std::span<const uint8_t> public_key,
                                          std::string_view code);
// Opcode 16 without a code: [device id, host name, platform, public key (bin)].
std::vector<uint8_t> encode_pairing_result(std::string_view device_id, std::string_view host_name,
                                           std::string_view platform, std::span<const uint8_t> public_key);
// Opcode 19: [client id].
std::vector<uint8_t> encode_unpair_request(std::string_view client_id);
// Opcode 19: [] (revoke every pairing of the host).
std::vector<uint8_t> encode_revoke_all_pairings();
// Opcode 22: [client id].
std::vector<uint8_t> encode_unpair_ack(std::string_view client_id);
// Opcode 21: [host device id, client id, client key (bin), client name].
std::vector<uint8_t> encode_op21_message(std::string_view host_device_id, std::string_view client_id,
                                         std::span<const uint8_t> client_key, std::string_view client_name);
// Opcode 32: [session id, handshake message (bin)].
std::vector<uint8_t> encode_handshake_message(std::string_view session_id, std::span<const uint8_t> message);

// One output of the display topology.
struct TopologyOutput {
  std::string label;
  bool flag = false;
};

// Opcode 80: [width, height, n, label 0, flag 0, ..., min(selected, n - 1), x, y]; an
// empty list is sent as the one output (empty label, true) with selected index 0.
std::vector<uint8_t> encode_display_topology(uint32_t width, uint32_t height, std::span<const TopologyOutput> outputs,
                                             uint64_t selected, double x, double y);
// The topology with the one output (label, true), selected index 0.
std::vector<uint8_t> encode_single_display_topology(uint32_t width, uint32_t height, std::string_view label, double x,
                                                    double y);

// Elements 0 to 6 of the session parameters: [first, false, codec, true, false, true, second].
std::vector<msgpack::Value> session_parameters_prefix(bool first_flag, std::string_view codec, bool second_flag);
// Opcode 81: the prefix, then [capability bits, virtual display available, version, true,
// false, []]: 13 elements.
std::vector<uint8_t> encode_session_parameters(bool first_flag, std::string_view codec, bool second_flag,
                                               uint8_t capability_bits, bool virtual_display_available,
                                               std::string_view version);

// Stores the host version text for the session parameters once per process; the first
// call wins. Safe from any thread.
void set_session_parameters_tag_once(std::string_view text);
// The stored text, or empty text while none has been stored.
std::string session_parameters_tag();
// Forgets the stored text, as in a process that stored none: for tests, which run many
// cases in one process.
void reset_session_parameters_tag_for_tests();

}  // namespace kv::proto
