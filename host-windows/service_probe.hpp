// Where the host's service registration says its executable is, and where installation
// puts it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv::host_windows {

inline constexpr std::string_view kHostServiceName = "KelvaraHostSvc";

// The executable of the installed service, read from its registration; nothing when it
// cannot be told (no registration, no access, any failure). Never fails.
std::optional<std::string> query_service_binary_path();

// The executable named by a service's configured command line: the text inside leading
// double quotes (the rest when the quote is not closed); else the trimmed text up to and
// including the first ".exe" in any letter case; else the whole trimmed text.
std::string parse_service_image_path(std::string_view command_line);

// %ProgramFiles% (as it is; "C:\Program Files" when unset) \Kelvara\kelvara-host-service.exe.
std::string expected_service_binary_path();

}  // namespace kv::host_windows
