// The build identity, fixed at configure time (a generated header): read by this file alone
// and compiled outside the batches, so that a new commit compiles this file anew, not a batch.
#include "host-service/cli.hpp"
#include "kv_build_info.hpp"

namespace kv::service {

std::string_view build_sha() { return KV_BUILD_SHA_TEXT; }

}  // namespace kv::service
