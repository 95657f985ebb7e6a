// The file-system message of an inbound session frame, picked by its opcode.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "proto/fs_messages.hpp"

namespace kv::session {

// Whether the opcode is one of the ten file-system messages ('H' to 'O', ']' and '^').
bool is_fs_opcode(uint8_t opcode);
// Whether it is one of the five requests ('H', 'J', 'L', 'N', ']').
bool is_fs_request_opcode(uint8_t opcode);

// The decoded message as the kind of its opcode; nothing for an opcode outside the ten
// or a payload its decoder refuses (the decoder's error is dropped here).
std::optional<proto::FsMessage> decode_fs_message(uint8_t opcode, std::span<const uint8_t> payload);

// The request id every file-system message carries.
uint32_t fs_message_req_id(const proto::FsMessage& message);

}  // namespace kv::session
