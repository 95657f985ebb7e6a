// What the host registers with at the relay, in one place: the run loop's relay task
// registers as the running build, the one-shot revocation mode with fixed texts.
#pragma once

#include <string>

#include "host-core/transport/relay.hpp"

namespace kv::runtime {

// The run loop's registration: platform "Windows" and host_version_text().
transport::RelayRegistrationSettings host_relay_registration(std::string device_id, std::string host_name);

// The revocation mode's registration: the lower-case platform word "windows" and the
// fixed version "0.1.0", whatever build runs.
transport::RelayRegistrationSettings revocation_relay_registration(std::string device_id, std::string host_name);

}  // namespace kv::runtime
