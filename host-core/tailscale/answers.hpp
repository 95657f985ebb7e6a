// Readers of the Tailscale daemon's JSON answers: this machine's facts from the status
// answer, a peer's facts from the whois answer, the backend state, and the "ForceDaemon"
// preference from the prefs answer. Pure functions over the body text; none of them logs.
//
// Values are looked up by key, so unknown keys are ignored and absent optional values
// become empty. A string value means a JSON string (any other type counts as absent); a
// non-negative integer means a number without fraction or exponent that fits 64 bits. A
// key that an object repeats counts with its last value, as a map filled member by member
// would hold it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/strict_reader.hpp"
#include "host-core/tailscale/facts.hpp"

namespace kv::tailscale {

// The last member of that name when `object` is a JSON object, else nullptr.
const json::Value* json_member(const json::Value* object, std::string_view key);

// The status answer: "BackendState" must be "Running" (else NotDetected), "Self" must be
// there and "Self" -> "UserID" a non-negative integer; Malformed "body is not JSON",
// "no Self" or "no Self.UserID" otherwise.
LocalApiResult<TailscaleSelfFacts> read_self_facts(std::string_view body);

// The whois answer: "Node" with a non-empty "StableID" and an integer "User", and
// "UserProfile" -> "ID" (when it is an integer) equal to that user; Malformed "body is not
// JSON", "no Node", "no Node.StableID", "no Node.User", "UserProfile.ID != Node.User", or
// the key path of a list of the wrong shape.
LocalApiResult<TailscaleWhoisFacts> read_whois_facts(std::string_view body);

// Absent or null: empty; an array of strings: those; anything else: Malformed with the
// key path.
LocalApiResult<std::vector<std::string>> read_string_list(const json::Value* value, std::string_view key_path);

// The profile stored in the status answer's "User" map under the user id's decimal text.
const json::Value* user_profile_of(const json::Value* users, uint64_t user_id);

// The status answer's "BackendState" when the body is JSON and it is a string.
std::optional<std::string> read_backend_state(std::string_view body);

// The prefs answer's "ForceDaemon": false when the object lacks it; nothing (unreadable)
// when the body is not JSON, not an object, or the value is not a boolean.
std::optional<bool> read_force_daemon(std::string_view body);

}  // namespace kv::tailscale
