// The host's static Noise key pair in the state directory: loaded when both key files
// are there, created once when both are cleanly absent, refused otherwise, since a fresh
// key would orphan every pinned pairing.
#pragma once

#include "core/crypto/noise.hpp"
#include "platform/base/error.hpp"

namespace kv::crypto {

// The only way the host obtains its static key pair.
Result<NoiseKeypair> load_or_create_noise_keypair();

}  // namespace kv::crypto
