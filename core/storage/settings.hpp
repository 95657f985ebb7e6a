// Stored switches and small settings: how each state key reads as on or off, the relay
// URL override, the agent token, the one-time clipboard migration and the display
// fingerprint of a paired key. Nothing is cached: every call reads its key again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace kv::storage {

// Default on: on when the key is absent or holds anything but "false"; off for "false"
// and for every other read failure.
bool flag_default_on(const Result<std::string>& read);
// True only: on only for exactly "true".
bool flag_is_true(const Result<std::string>& read);
// One only: on only for exactly "1".
bool flag_is_one(const Result<std::string>& read);

// flag_default_on of the key.
bool read_flag_default_on(std::string_view key);
bool peer_share_stats_enabled();        // peer-share-stats, default on
bool share_connection_stats_enabled();  // share-connection-stats, true only
bool tailscale_direct_enabled();        // tailscale-direct, one only
bool stable_desktop_enabled();          // stable-desktop, one only

// The trimmed text of relay-url; nothing when it is absent, unreadable or blank.
std::optional<std::string> load_relay_url_override();
// The read of agent-token as it is (the empty text means no token).
Result<std::string> load_agent_token();
// Writes agent-token; the empty text clears the token.
Status store_agent_token(std::string_view token);

// Switches clipboard synchronisation on once: when clipboard-default-on-v1 is absent,
// writes clipboard-auto-sync "true", viewer-clipboard-auto-sync "true" and, last, the
// marker "1", so a migration that fails part-way runs again in full. True when it ran now.
Result<bool> apply_clipboard_default_on_migration();

// The display fingerprint of a standard-Base64 32-byte key: the first 8 bytes of its
// SHA-256 in upper-case hexadecimal, as four groups of four joined by spaces.
std::optional<std::string> public_key_fingerprint(std::string_view public_key);

}  // namespace kv::storage
