// Who this host is, as the runtime loads it at start-up: the device id, the host name,
// the platform word and the static Noise key pair.
#pragma once

#include <string>
#include <vector>

#include "core/crypto/noise.hpp"

namespace kv {

struct HostIdentity {
  std::string device_id;
  std::string host_name;
  std::string platform = "Windows";
  crypto::SecretBytes private_key;  // 32 bytes; builds every session responder
  std::vector<uint8_t> public_key;  // 32 bytes
};

}  // namespace kv
