// Every control message and notice that the encoders produce, decoded by an independent
// MessagePack implementation (/usr/bin/python3 with python3-msgpack) and re-encoded to the
// very same bytes: well-formed, one value per payload, and in the shortest forms.
#include <gtest/gtest.h>

#include <sstream>

#include "proto/control.hpp"
#include "proto/notices.hpp"
#include "tests/proto/proto_test_util.hpp"

namespace kv::proto {
namespace {

using msgpack::Value;

// The peer runs once over the whole table, and each entry carries a kind, a name for the report
// and the encoder's bytes. Nothing finds encoders by itself, so a new message is covered only
// after it gets its own row.
TEST(MessagesPeer, EveryEncoderOutputSurvivesThePeer) {
  std::vector<uint8_t> key(32);
  // The sum is cut to a byte, so the key runs 0xF0 to 0xFF and then 0x00 to 0x0F. Those bytes are
  // not valid UTF-8, so they cannot pass for text.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xF0 + i);
  // The second id has 8 characters but 9 bytes, since é takes two. A length counted in characters
  // would break the encoding.
  const std::vector<std::string> ids = {"client-a", "client-\xC3\xA9"};
  std::vector<WakeInfoCheck> checks;
  // A one-byte array header holds at most 15 elements, so seventy checks need the wider form. The
  // detail texts run from 1003 to 1072 bytes, past what an 8-bit length can state, and each ends
  // in a three-byte character.
  for (int i = 0; i < 70; ++i) {
    checks.push_back({"check-" + std::to_string(i), static_cast<uint8_t>(1 + i % 3), "fix",
                      std::string(1000 + i, 'd') + "\xE2\x82\xAC", i % 2 ? "fix-it" : ""});
  }
  std::vector<TopologyOutput> outputs;
  // Sixteen is the first count that no longer fits the one-byte array header. Only the first
  // output has its flag set.
  for (int i = 0; i < 16; ++i) outputs.push_back({"\\\\.\\DISPLAY" + std::to_string(i + 1), i == 0});
  HostInventory inv{"Windows", "Windows 11 Pro 23H2 22631", "Contoso Laptop 7", "Some CPU @ 3.0GHz", "1.4.0",
                    "0123456789abcdef0123456789abcdef01234567", "windows-service",
                    "C:\\Program Files\\Kelvara\\kelvara-host-service.exe", "ready", "1.5.0", 10};

  // A "frame" entry has the 8-byte header in front of its payload, while a "raw" entry is bare
  // MessagePack. The kind must match what the encoder returns, or the peer starts reading at the
  // wrong byte.
  std::vector<test::PeerEntry> e = {
      {"frame", "lan-auth-accepted", encode_lan_auth_reply(true, std::nullopt)},
      {"frame", "lan-auth-refused", encode_lan_auth_reply(false, "Not paired")},
      {"frame", "session-reply", encode_session_reply("0f8fad5b-d9cb-469f-a165-70867728950e", "req-1")},
      {"frame", "session-end-relay", encode_session_end("relay_transport_closed", false)},
      {"frame", "session-end-lan", encode_session_end("superseded", true)},
      {"frame", "registration-4", encode_relay_registration("dev", "a2V5", "Windows", "1.4.0", std::nullopt, ids)},
      {"frame", "registration-6",
       encode_relay_registration("dev", "a2V5", "Windows", "1.4.0", "recovery-enrollment-required", ids)},
      {"frame", "wake-info", encode_wake_info("aa:bb:cc:dd:ee:ff", "192.168.1.255", "subnet:192.168.1.0/24", true,
                                              checks)},
      {"frame", "wake-info-empty", encode_wake_info("", "", "", false, {})},
      {"frame", "agent-sleep", encode_agent_sleep()},
      {"frame", "pairing-offer", encode_pairing_offer("dev", "DESKTOP-1", "Windows", key, "042917")},
      {"frame", "pairing-identity", encode_pairing_result("dev", "DESKTOP-1", "Windows", key)},
      {"frame", "unpair", encode_unpair_request("client-a")},
      {"frame", "revoke-all", encode_revoke_all_pairings()},
      {"frame", "roster-entry", encode_op21_message("dev", "client-a", key, "Anna's phone")},
      {"frame", "unpair-ack", encode_unpair_ack("client-a")},
      {"frame", "handshake", encode_handshake_message("sid", std::vector<uint8_t>(300, 0x5A))},
      {"frame", "topology-16", encode_display_topology(3840, 2160, outputs, 3, 1920, 1080)},
      {"frame", "topology-none", encode_display_topology(1920, 1080, {}, 0, 960, 540)},
      {"frame", "topology-single", encode_single_display_topology(2560, 1440, "\\\\.\\DISPLAY1", 1280.5, 720.25)},
      {"frame", "session-parameters", encode_session_parameters(true, "h264", true, 63, true, "1.4.0+abc")},
      {"frame", "keep-alive", encode_control_message(ControlOpcode::kKeepAlive, Value::array())},
      {"frame", "cursor", encode_control_message(ControlOpcode::kCursorPosition,
                                                 Value::array({Value::f64(10.5), Value::f64(-3.0)}))},
      {"frame", "host-busy", encode_host_busy_message(1, "cpu_other_apps", 3, 4500)},
      {"frame", "host-normal", encode_host_busy_message(0, "", 0, 0)},
      {"frame", "transport-class", encode_op90_message("DirectWan", "direct-peer-address", 600000, 16000000)},
      {"frame", "host-inventory", encode_host_inventory(inv)},
      {"frame", "secure-desktop", encode_secure_desktop_state(1, "")},
      {"raw", "direct-paths", encode_direct_paths("ws://10.0.0.5:7000", "ws://100.64.0.7:7000")},
      {"raw", "direct-paths-none", encode_direct_paths(std::nullopt, std::nullopt)},
      {"raw", "value-list", encode_msgpack_value(std::vector<Value>{Value::uint(1), Value::sint(-1), Value::nil()})},
  };
  auto r = test::run_peer_check("peer-messages", e);
  EXPECT_EQ(r.status, 0) << r.out;
  // Every entry was looked at.
  size_t ok_lines = 0;
  // A zero exit status alone would not show that the peer got through the whole list, so its
  // report lines are counted too.
  std::istringstream lines(r.out);
  // Searching backwards from position 0 can match only at the start of the line, so an "ok "
  // further in is not counted. The comparison adds 1 or 0.
  for (std::string line; std::getline(lines, line);) ok_lines += line.rfind("ok ", 0) == 0;
  EXPECT_EQ(ok_lines, e.size()) << r.out;
}

}  // namespace
}  // namespace kv::proto
