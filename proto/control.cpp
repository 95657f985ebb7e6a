/*
 * Builds plaintext control frames: an encoder gives control_frame an opcode and a lambda that
 * writes the payload, and gets the finished bytes back. Array headers are written ahead of their
 * elements and state how many follow, so a header and the writes after it must change together.
 * Several messages signal an option by the array's length alone. The session parameters tag at the
 * end is the only shared state; the encoders do not read it, so a caller passes the version text
 * itself.
 */
#include "proto/control.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "proto/plaintext_frame.hpp"
#include "proto/received_names.hpp"

namespace kv::proto {

namespace {

using msgpack::Value;
using msgpack::Writer;

constexpr const char* kControlPanic = "msgpack encode is infallible for our values";

// The lambdas passed in mostly capture their encoder's arguments by reference, so they are good
// only for the duration of this call.
template <class Fill>
std::vector<uint8_t> control_frame(uint8_t opcode, Fill&& fill) {
  return detail::plaintext_frame(opcode, kControlPanic, std::forward<Fill>(fill));
}

}  // namespace

std::vector<uint8_t> encode_control_message(uint8_t opcode, const Value& array) {
  return control_frame(opcode, [&](Writer& w) { w.value(array); });
}

std::vector<uint8_t> encode_lan_auth_reply(bool accepted, std::optional<std::string_view> detail) {
  return control_frame(ControlOpcode::kLanAuthReply, [&](Writer& w) {
    w.array_header(2);
    w.boolean(accepted);
    // The nil keeps the array at the two elements its header announced.
    if (detail) w.str(*detail);
    else w.nil();
  });
}

std::vector<uint8_t> encode_session_reply(std::string_view session_id, std::string_view echo) {
  return control_frame(ControlOpcode::kSessionReply, [&](Writer& w) {
    w.array_header(2);
    w.str(session_id);
    w.str(echo);
  });
}

std::vector<uint8_t> encode_session_end(std::string_view session_id, bool lan_flag) {
  return control_frame(ControlOpcode::kSessionEnd, [&](Writer& w) {
    // The flag is never written as false: without it the array simply ends after the session id.
    w.array_header(lan_flag ? 2 : 1);
    w.str(session_id);
    if (lan_flag) w.boolean(true);
  });
}

std::vector<uint8_t> encode_relay_registration(std::string_view device_id, std::string_view host_name,
                                               std::string_view platform, std::string_view version,
                                               std::optional<std::string_view> agent_token,
                                               std::span<const std::string> client_ids) {
  // An empty token counts as no token, and then the client ids are left out too, since they are
  // written only behind a token.
  const bool with_token = agent_token && !agent_token->empty();
  return control_frame(ControlOpcode::kRelayRegistration, [&](Writer& w) {
    w.array_header(with_token ? 6 : 4);
    w.str(device_id);
    w.str(host_name);
    w.str(platform);
    w.str(version);
    // This leaves only the lambda, with the four announced elements already written; the frame is
    // still completed.
    if (!with_token) return;
    w.str(*agent_token);
    w.array_header(client_ids.size());
    for (const std::string& id : client_ids) w.str(id);
  });
}

std::vector<uint8_t> encode_wake_info(std::string_view mac, std::string_view broadcast, std::string_view site_id,
                                      bool wake_capable, std::span<const WakeInfoCheck> checks) {
  // Limiting the span once, before encoding, keeps the header's count and the loop in step: 70
  // checks give a header of 64 and 64 entries. The min also meets the rule that first() may not
  // ask for more than the span holds.
  const auto written = checks.first(std::min(checks.size(), kWakeInfoMaxChecks));
  return control_frame(ControlOpcode::kWakeInfo, [&](Writer& w) {
    w.array_header(6);
    w.str(mac);
    w.str(broadcast);
    w.str(site_id);
    w.boolean(wake_capable);
    w.uint(1);
    w.array_header(written.size());
    for (const WakeInfoCheck& c : written) {
      w.array_header(5);
      w.str(c.id);
      w.uint(c.stage);
      w.str(c.state);
      // Only the detail is cut; the other texts of a check go out at full length.
      w.str(truncate_utf8_bytes(c.detail, kWakeInfoMaxDetailBytes));
      w.str(c.fix_id);
    }
  });
}

std::vector<uint8_t> encode_agent_sleep() {
  return control_frame(ControlOpcode::kAgentSleep, [](Writer& w) { w.array_header(0); });
}

std::vector<uint8_t> encode_pairing_offer(std::string_view device_id, std::string_view host_name,
                                          std::string_view platform, std::span<const uint8_t> public_key,
                                          std::string_view code) {
  return control_frame(ControlOpcode::kPairingOffer, [&](Writer& w) {
    w.array_header(5);
    w.str(device_id);
    w.str(host_name);
    w.str(platform);
    // The key is raw bytes, so it goes out as bin; a MessagePack str is meant for UTF-8 text.
    w.bin(public_key);
    w.str(code);
  });
}

std::vector<uint8_t> encode_pairing_result(std::string_view device_id, std::string_view host_name,
                                           std::string_view platform, std::span<const uint8_t> public_key) {
  // Shares its opcode with encode_pairing_offer, so only the element count, 4 against 5, tells the
  // two messages apart.
  return control_frame(ControlOpcode::kPairingOffer, [&](Writer& w) {
    w.array_header(4);
    w.str(device_id);
    w.str(host_name);
    w.str(platform);
    w.bin(public_key);
  });
}

namespace {

// The text is always written, even when empty, so an unpair request with an empty client id still
// has one element and cannot turn into the empty array that revokes every pairing.
std::vector<uint8_t> one_text(uint8_t opcode, std::string_view text) {
  return control_frame(opcode, [&](Writer& w) {
    w.array_header(1);
    w.str(text);
  });
}

}  // namespace

std::vector<uint8_t> encode_unpair_request(std::string_view client_id) {
  return one_text(ControlOpcode::kUnpair, client_id);
}

std::vector<uint8_t> encode_revoke_all_pairings() {
  return control_frame(ControlOpcode::kUnpair, [](Writer& w) { w.array_header(0); });
}

std::vector<uint8_t> encode_unpair_ack(std::string_view client_id) {
  return one_text(ControlOpcode::kUnpairAck, client_id);
}

std::vector<uint8_t> encode_op21_message(std::string_view host_device_id, std::string_view client_id,
                                         std::span<const uint8_t> client_key, std::string_view client_name) {
  return control_frame(ControlOpcode::kRosterEntry, [&](Writer& w) {
    w.array_header(4);
    w.str(host_device_id);
    w.str(client_id);
    w.bin(client_key);
    w.str(client_name);
  });
}

std::vector<uint8_t> encode_handshake_message(std::string_view session_id, std::span<const uint8_t> message) {
  return control_frame(ControlOpcode::kHandshake, [&](Writer& w) {
    w.array_header(2);
    w.str(session_id);
    w.bin(message);
  });
}

std::vector<uint8_t> encode_display_topology(uint32_t width, uint32_t height, std::span<const TopologyOutput> outputs,
                                             uint64_t selected, double x, double y) {
  // An empty list must not reach the code below, where n - 1 would wrap round to the largest
  // 64-bit value and no longer limit the selected index. The call repeats itself once at most,
  // because the substitute list has one output.
  if (outputs.empty()) {
    const TopologyOutput fallback{"", true};
    return encode_display_topology(width, height, std::span(&fallback, 1), 0, x, y);
  }
  const uint64_t n = outputs.size();
  return control_frame(ControlOpcode::kDisplayTopology, [&](Writer& w) {
    // Two elements for each output plus six fixed ones: width, height, count, selected index, x
    // and y. Two outputs give 10.
    w.array_header(2 * outputs.size() + 6);
    w.uint(width);
    w.uint(height);
    w.uint(n & 0xFFFFFFFFu);
    for (const TopologyOutput& o : outputs) {
      w.str(o.label);
      w.boolean(o.flag);
    }
    // An index past the end becomes the last output: with 2 outputs, 5 is sent as 1.
    w.uint(std::min(selected, n - 1));
    w.f64(x);
    w.f64(y);
  });
}

std::vector<uint8_t> encode_single_display_topology(uint32_t width, uint32_t height, std::string_view label, double x,
                                                    double y) {
  const TopologyOutput only{std::string(label), true};
  return encode_display_topology(width, height, std::span(&only, 1), 0, x, y);
}

std::vector<Value> session_parameters_prefix(bool first_flag, std::string_view codec, bool second_flag) {
  return {Value::boolean(first_flag), Value::boolean(false), Value::str(codec), Value::boolean(true),
          Value::boolean(false),      Value::boolean(true),  Value::boolean(second_flag)};
}

std::vector<uint8_t> encode_session_parameters(bool first_flag, std::string_view codec, bool second_flag,
                                               uint8_t capability_bits, bool virtual_display_available,
                                               std::string_view version) {
  const std::vector<Value> prefix = session_parameters_prefix(first_flag, codec, second_flag);
  return control_frame(ControlOpcode::kSessionParameters, [&](Writer& w) {
    // The prefix is counted by its size, but the 6 stands for the writes after the loop and must
    // follow any change to them. The empty array at the end counts as one element.
    w.array_header(prefix.size() + 6);
    for (const Value& v : prefix) w.value(v);
    w.uint(capability_bits);
    w.boolean(virtual_display_available);
    w.str(version);
    w.boolean(true);
    w.boolean(false);
    w.array_header(0);
  });
}

namespace {

std::mutex g_tag_mu;
// The optional tells "never stored" from a stored empty text, so a first call with empty text
// still shuts out later ones.
std::optional<std::string> g_tag;  // under g_tag_mu

}  // namespace

void set_session_parameters_tag_once(std::string_view text) {
  std::lock_guard lock(g_tag_mu);
  // The test and the store share one lock, so of two racing callers exactly one sets the text.
  if (!g_tag) g_tag = std::string(text);
}

std::string session_parameters_tag() {
  std::lock_guard lock(g_tag_mu);
  // Returns a copy made under the lock, so a later reset cannot pull the text away from a caller.
  return g_tag.value_or(std::string());
}

void reset_session_parameters_tag_for_tests() {
  std::lock_guard lock(g_tag_mu);
  g_tag.reset();
}

}  // namespace kv::proto
