/*
 * Turns the argument list into one CliMode or an error text. A first pass only records which flags
 * were seen and the values of --session and --out; the checks after it refuse combinations, and a
 * fixed order of returns then picks the mode, so the order of the flags on the command line does
 * not choose it. The other functions name modes, print an error with the usage text, and register
 * the build identity.
 */
#include "host-service/cli.hpp"

#include <cstdio>

#include "host-runtime/host_version.hpp"
#include "platform/base/error.hpp"
#include "platform/base/utf.hpp"

namespace kv::service {

std::string_view mode_name(CliMode::Kind kind) {
  switch (kind) {
    case CliMode::Kind::Install: return "Install";
    case CliMode::Kind::Uninstall: return "Uninstall";
    case CliMode::Kind::DisableRemoteLogin: return "DisableRemoteLogin";
    case CliMode::Kind::PurgeApp: return "PurgeApp";
    case CliMode::Kind::RevokePairings: return "RevokePairings";
    case CliMode::Kind::Stop: return "Stop";
    case CliMode::Kind::Start: return "Start";
    case CliMode::Kind::Refresh: return "Refresh";
    case CliMode::Kind::Helper: return "Helper";
    case CliMode::Kind::CaptureWorker: return "CaptureWorker";
    case CliMode::Kind::Console: return "Console";
    case CliMode::Kind::BugReport: return "BugReport";
    case CliMode::Kind::Service: return "Service";
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return "Service";
}

std::optional<uint32_t> parse_session_value(std::string_view value) {
  std::string_view v = trim_white_space(value);
  // One plus sign is dropped: "+7" gives 7, a lone "+" is refused as empty, and "++7" fails at the
  // digit test.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so n is below 2^32 before the next multiplication and cannot
    // overflow 64 bits: 4294967295 passes, 4294967296 is refused.
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

// Parses nothing: builds the error text for a flag that came without --session.
std::string parse_session_argument(std::string_view flag) {
  return std::string(flag) + " requires --session <id>";
}

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  bool install = false, uninstall = false, disable_remote_login = false, purge_app = false,
       revoke_pairings = false, stop = false, start = false, refresh = false, helper = false,
       capture_worker = false, console = false, bug_report = false;
  bool have_session = false;
  uint32_t session = 0;
  std::optional<std::string> out;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--install") install = true;
    else if (a == "--uninstall") uninstall = true;
    else if (a == "--disable-remote-login") disable_remote_login = true;
    else if (a == "--purge-app") purge_app = true;
    else if (a == "--revoke-pairings") revoke_pairings = true;
    else if (a == "--stop") stop = true;
    else if (a == "--start") start = true;
    else if (a == "--refresh") refresh = true;
    else if (a == "--helper") helper = true;
    else if (a == "--capture-worker") capture_worker = true;
    else if (a == "--console") console = true;
    else if (a == "--bug-report") bug_report = true;
    else if (a == "--session") {
      if (i + 1 >= args.size()) return std::string("--session requires a value");
      // The next argument is taken as the value whatever it looks like, so "--session --helper"
      // fails with "--helper" as the invalid value. Of several valid --session values the last one
      // counts.
      const std::string& v = args[++i];
      auto parsed = parse_session_value(v);
      if (!parsed) return "invalid --session value " + debug_quote(v);
      session = *parsed;
      have_session = true;
    } else if (a == "--out") {
      if (i + 1 >= args.size()) return std::string("--out requires a directory");
      // Not checked here: an empty string or one beginning with dashes becomes the directory too.
      out = args[++i];
    } else {
      return "unknown argument " + debug_quote(a);
    }
  }

  using K = CliMode::Kind;
  // Handled first because it is the one mode that takes --out; past this block an --out is an
  // error.
  if (bug_report) {
    if (install || uninstall || disable_remote_login || purge_app || revoke_pairings || stop || start ||
        refresh || helper || capture_worker || console || have_session) {
      return std::string("--bug-report is mutually exclusive with every other mode");
    }
    return CliMode{K::BugReport, 0, out};
  }
  if (out) return std::string("--out is only valid with --bug-report");
  if (install && uninstall) return std::string("--install and --uninstall are mutually exclusive");
  if (disable_remote_login && (install || uninstall || purge_app)) {
    return std::string("--disable-remote-login is mutually exclusive with --install/--uninstall/--purge-app");
  }
  if (revoke_pairings && (install || uninstall || disable_remote_login || purge_app || stop || start || refresh ||
                          helper || capture_worker || console || have_session)) {
    return std::string("--revoke-pairings is mutually exclusive with every other mode");
  }
  if (purge_app && (install || uninstall)) {
    return std::string("--purge-app is mutually exclusive with --install and --uninstall");
  }
  // Counting catches two controls at once: --stop --start gives 2. A single control is still
  // refused beside any of the four modes tested here.
  const int service_controls = int(stop) + int(start) + int(refresh);
  if (service_controls >= 2 || (service_controls == 1 && (install || uninstall || disable_remote_login || purge_app))) {
    return std::string(
        "--stop/--start/--refresh are mutually exclusive with each other and with "
        "--install/--uninstall/--disable-remote-login/--purge-app");
  }
  // The returns rank the flags that the checks let through together: --stop with --console gives
  // Stop.
  if (stop) return CliMode{K::Stop};
  if (start) return CliMode{K::Start};
  if (refresh) return CliMode{K::Refresh};
  if (install) return CliMode{K::Install};
  if (uninstall) return CliMode{K::Uninstall};
  if (disable_remote_login) return CliMode{K::DisableRemoteLogin};
  if (purge_app) return CliMode{K::PurgeApp};
  if (revoke_pairings) return CliMode{K::RevokePairings};
  if (helper && capture_worker) return std::string("--helper and --capture-worker are mutually exclusive");
  if (capture_worker) {
    // The flag is tested, not the number, because session starts at 0 and "--session 0" is a valid
    // value.
    if (!have_session) return parse_session_argument("--capture-worker");
    return CliMode{K::CaptureWorker, session};
  }
  if (helper) {
    if (!have_session) return parse_session_argument("--helper");
    return CliMode{K::Helper, session};
  }
  if (console) return CliMode{K::Console};
  // No mode flag at all means the service; a lone --session also ends here, and its value is
  // dropped.
  return CliMode{K::Service};
}

void report_command_line_error(std::string_view error) {
  std::string text = "kelvara-host-service: ";
  text += error;
  text += '\n';
  text += kUsage;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void register_build_identity() {
  register_host_version(kHostVersion, build_sha());
  set_host_build_flavor("windows-service");
}

}  // namespace kv::service
