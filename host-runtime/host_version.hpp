// The host version text that the host reports everywhere, and the build flavour.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv {

// The version followed by "+" and the build id, or the version alone when the build id
// is absent, empty or exactly "unknown".
std::string format_version_with_build(std::string_view version, std::optional<std::string_view> build_id);

// Stores the version and build id once per process; a second registration leaves the
// first in place.
void register_host_version(std::string_view version, std::optional<std::string_view> build_id);

// The version text of a host that registered none.
inline constexpr std::string_view kUnregisteredHostVersion = "0.1.0";

// The registered version text, or "0.1.0" when nothing has been registered.
std::string host_version_text();
// The registered version without its build id, when one was registered.
std::optional<std::string> registered_host_version();
// The registered build id, when one was registered.
std::optional<std::string> host_build_id();

// Stores the build flavour once per process ("windows-service"); later calls are ignored.
void set_host_build_flavor(std::string_view flavor);
std::optional<std::string> host_build_flavor();

// Forgets the registered version, build id and flavour and the session parameters' tag, as
// in a process that registered none: for tests, which run many cases in one process.
void reset_host_version_for_tests();

}  // namespace kv
