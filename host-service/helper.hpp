// The helper role's process entry (`--helper --session N`): its log, then the machine-wide
// identity settlement; the helper's runtime comes after it.
#pragma once

#include <cstdint>

#include "platform/error.hpp"

namespace kv::service {

// Sets up the "helper" file log and settles the machine-wide identity. This build has no
// helper runtime yet: after a successful settlement it fails with "Helper is not available
// in this build", as the helper did before.
Status run_helper_process(uint32_t session);

}  // namespace kv::service
