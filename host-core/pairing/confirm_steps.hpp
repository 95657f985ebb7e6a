// The steps that the confirm decision table and the Tailscale road share. Internal to the
// pairing module.
#pragma once

#include <optional>
#include <vector>

#include "host-core/pairing/confirm.hpp"
#include "proto/values.hpp"

namespace kv::pairing::detail {

// Element `i` as a 32-byte key by the wire rule (a str, a bin or a list of byte values).
std::optional<ClientKey> client_key_at(const proto::PositionalElements& e, size_t i);

// The pairing result (opcode 16) built from the host's identity.
std::vector<uint8_t> pairing_result_frame(const HostIdentity& identity);

// Whether a held confirm still keeps its slot at `now`.
bool held_slot_taken(const PairingState& state, Instant now);

// Takes the operator's slot for `confirm` and returns its PairingConfirmHeld action.
session::SessionActions hold_for_operator(PairingState& state, HeldPairingConfirm confirm,
                                          std::optional<session::FrameSource> route, Instant now);

}  // namespace kv::pairing::detail
