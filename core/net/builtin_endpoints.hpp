// The built-in relay WebSocket URL and the built-in recovery relay authority. Both are
// build settings (CMake cache values KV_BUILTIN_RELAY_URL and
// KV_BUILTIN_RECOVERY_AUTHORITY) whose defaults lie under .invalid, so an ordinary build
// never reaches a real host; a release build sets them. The configure step checks what is
// asserted here too.
#pragma once

#include <string_view>

#include "kv_builtin_endpoints.hpp"

namespace kv::net {

// A 26-byte wss URL with the path /ws, used when no relay-url override is stored.
inline constexpr std::string_view kBuiltinRelayUrl = KV_BUILTIN_RELAY_URL_TEXT;
// The host name of the relay deployment that holds the built-in recovery authority.
inline constexpr std::string_view kBuiltinRecoveryAuthority = KV_BUILTIN_RECOVERY_AUTHORITY_TEXT;

static_assert(kBuiltinRelayUrl.size() == 26, "the built-in relay URL is 26 bytes long");
static_assert(kBuiltinRelayUrl.substr(0, 6) == "wss://" && kBuiltinRelayUrl.substr(23) == "/ws",
              "the built-in relay URL is a wss URL with the path /ws");

}  // namespace kv::net
