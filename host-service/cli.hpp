// The command line of kelvara-host-service: which role or one-shot mode this process plays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kv::service {

inline constexpr std::string_view kHostVersion = "0.0.103";
inline constexpr std::string_view kServiceName = "KelvaraHostSvc";

inline constexpr std::string_view kUsage =
    "usage: kelvara-host-service [--install | --uninstall | --disable-remote-login | --purge-app | "
    "--revoke-pairings | --stop | --start | --refresh | --helper --session <id> | "
    "--capture-worker --session <id> | --console | --bug-report [--out <dir>]]\n";

struct CliMode {
  enum class Kind {
    Install,
    Uninstall,
    DisableRemoteLogin,
    PurgeApp,
    RevokePairings,
    Stop,
    Start,
    Refresh,
    Helper,
    CaptureWorker,
    Console,
    BugReport,
    Service,
  };
  Kind kind = Kind::Service;
  uint32_t session = 0;                  // Helper, CaptureWorker
  std::optional<std::string> out_dir;    // BugReport

  bool operator==(const CliMode&) const = default;
};

std::string_view mode_name(CliMode::Kind kind);

// The selected mode, or the command-line error text.
using ParseOutcome = std::variant<CliMode, std::string>;

// Reads the argument list without the program name.
ParseOutcome parse_command_line(const std::vector<std::string>& args);

// An unsigned 32-bit session id: trimmed, an optional '+', digits only, no overflow.
std::optional<uint32_t> parse_session_value(std::string_view value);

// "--capture-worker requires --session <id>" / "--helper requires --session <id>".
std::string parse_session_argument(std::string_view flag);

// Writes "kelvara-host-service: <error>\n" and the usage text to standard error.
void report_command_line_error(std::string_view error);

// The build hash fixed at build time (40 lower-case hexadecimal characters).
std::string_view build_sha();

// Registers the host version with the build hash and the build flavour "windows-service".
void register_build_identity();

}  // namespace kv::service
