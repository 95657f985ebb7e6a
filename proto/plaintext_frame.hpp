// Building a plaintext frame (flags 0, sequence 0) straight from MessagePack writer calls.
// Shared by the control-message and notice encoders of this library.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/base/error.hpp"
#include "proto/frame.hpp"
#include "proto/msgpack.hpp"

namespace kv::proto::detail {

// Reserves the 8 header bytes, lets `fill` write the payload, then writes the header with
// the payload length. An encoding that cannot be written is a broken invariant: the
// process stops with `panic_text`.
template <class Fill>
std::vector<uint8_t> plaintext_frame(uint8_t opcode, const char* panic_text, Fill&& fill) {
  std::vector<uint8_t> out;
  out.reserve(64);
  out.resize(WireFrameHeader::kSize);
  msgpack::Writer w(out);
  fill(w);
  if (!w.ok()) kv::panic(panic_text);
  WireFrameHeader{opcode, 0, 0, static_cast<uint32_t>(out.size() - WireFrameHeader::kSize)}.write_to(out.data());
  return out;
}

}  // namespace kv::proto::detail
