// The capture worker (`--capture-worker --session N`): runs as the console user in
// session N, captures the desktop, encodes it to H.264 and ships every frame to the helper
// on the session's frame pipe, steered by control records on the control pipe. It lives
// while the helper keeps both pipes open.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error.hpp"

namespace kv::service {

// "<domain>\<account>" of this process's token, or "<unreadable>".
std::string worker_token_identity();

// The worker's whole life; success when the helper went away, an error when a start-up
// check or capture, encoding or a cursor report failed.
Status run_capture_worker(uint32_t session);

}  // namespace kv::service
