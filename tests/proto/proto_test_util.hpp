// Small helpers of the protocol tests: hexadecimal text to bytes and back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/hex.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::proto::test {

inline std::string hex(std::span<const uint8_t> bytes) { return kv::test::to_hex(bytes); }

// Hexadecimal digits to bytes; spaces are ignored.
inline std::vector<uint8_t> unhex(const std::string& text) { return kv::test::from_hex(text); }

// The hex of a plaintext frame around a payload given in hex: opcode, flags 0,
// sequence 0, the payload length big-endian.
inline std::string plain_frame_hex(uint8_t opcode, const std::string& payload_hex) {
  char head[32];
  std::snprintf(head, sizeof head, "%02x000000%08x", opcode, static_cast<unsigned>(payload_hex.size() / 2));
  return head + payload_hex;
}

inline std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// One encoding handed to the independent MessagePack peer: "frame" (8-byte header, then
// one value) or "raw" (one value).
struct PeerEntry {
  std::string kind;
  std::string name;  // no spaces
  std::vector<uint8_t> bytes;
};

// Writes the entries to a file in a scratch folder named after `name` and has
// /usr/bin/python3 with python3-msgpack decode each one and re-encode it to the same bytes.
// Returns the peer's exit status and its output.
inline kv::test::CommandResult run_peer_check(const std::string& name, const std::vector<PeerEntry>& entries) {
  const kv::test::ScratchDir dir(name);
  const auto file = dir.path() / "encodings.txt";
  {
    std::ofstream out(file);
    for (const auto& e : entries) out << e.kind << ' ' << e.name << ' ' << hex(e.bytes) << '\n';
  }
  const auto script = kv::test::source_dir() / "tests" / "proto" / "msgpack_peer.py";
  return kv::test::run_command("/usr/bin/python3 '" + script.string() + "' check '" + file.string() + "' 2>&1");
}

}  // namespace kv::proto::test
