// Which agent token the relay registration presents, where a newly issued token is kept,
// and whether a relay holds the recovery authority.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace kv::recovery {

// The relay tasks now running whose relay holds the recovery authority. The relay task
// counts itself in and out; token storage reads it.
std::atomic<std::uint64_t>& live_recovery_relay_tasks();

// The token the registration on relay_url presents: a text (possibly empty), none, or an
// error ("recovery endpoint not pinned", "recovery endpoint mismatch", or a read error)
// that the registration turns into its enrolment placeholder.
Result<std::optional<std::string>> select_registration_agent_token(std::string_view relay_url,
                                                                   bool has_recovery_authority);

// Writes a token that came with a relay-forwarded confirm: to recovery-agent-token while a
// relay with the recovery authority runs (or the stored relay-url override has one), else
// to agent-token.
Status store_relay_agent_token(std::string_view token);

// Whether the URL's host (port and trailing dots dropped, letter case ignored) is the
// built-in recovery authority.
bool is_builtin_relay_authority(std::string_view relay_url);

// The built-in authority, or any pinned recovery endpoint; an unreadable or invalid pin
// counts as an authority too.
bool relay_has_recovery_authority(std::string_view relay_url);

}  // namespace kv::recovery
