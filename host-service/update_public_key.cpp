// The release key of service updates, from the build setting (a generated header): read
// by this file alone and compiled outside the batches, so no other file's compile depends
// on a key that a test build makes for itself at configure time.
#include "host-service/self_refresh.hpp"
#include "kv_update_key.hpp"

namespace kv::service {

constinit const std::string_view kUpdatePublicKey = KV_UPDATE_PUBLIC_KEY_TEXT;

}  // namespace kv::service
