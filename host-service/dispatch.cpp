/*
 * Carries a command line from its arguments to the process exit code. The arguments are parsed
 * into a mode, the log for that mode is set up, and the mode then runs through a table of
 * callables that a caller can replace. Logging has to be in place before the mode runs, except for
 * the roles whose own entry sets it up. The exit code is 0 on success, 1 when the mode or the
 * staging check fails, and 2 when the command line cannot be parsed.
 */
#include "host-service/dispatch.hpp"

#include <cstdio>

#include "host-service/bug_report.hpp"
#include "host-service/cli_output.hpp"
#include "host-service/helper.hpp"
#include "host-service/instance_guard.hpp"
#include "host-service/logging.hpp"
#include "host-service/protected_binary.hpp"
#include "host-service/service.hpp"
#include "host-service/removal.hpp"
#include "host-service/revoke_pairings.hpp"
#include "host-service/service_install.hpp"
#include "host-service/worker/capture_worker.hpp"
#include "host-windows/service_probe.hpp"
#include "platform/base/log.hpp"
#include "platform/machine_note.hpp"

namespace kv::service {

namespace {

Error not_available(CliMode::Kind kind) {
  return Error(std::string(mode_name(kind)) + " is not available in this build");
}

// An operation left empty in the table becomes an error that names the mode instead of being
// called.
template <class F, class... A>
Status call_or_unavailable(const F& f, CliMode::Kind kind, A&&... args) {
  if (!f) return not_available(kind);
  return f(std::forward<A>(args)...);
}

}  // namespace

ModeOperations default_mode_operations() {
  ModeOperations ops;
  ops.run_service_dispatcher = start_service_dispatcher;
  ops.run_console = run_console_supervisor;
  ops.run_helper_process = [](uint32_t session) { return run_helper_process(session, default_helper_options()); };
  ops.install_service = [] { return install_service(); };
  // The table passes the kind of removal as a plain number: 2 disables remote login and any other
  // value means uninstall. run_mode sends 0 and 2, so both places must change together.
  ops.remove_service_installation = [](int mode) {
    return remove_service_installation(mode == 2 ? RemovalMode::DisableRemoteLogin : RemovalMode::Uninstall);
  };
  ops.purge_app = [] { return purge_app(); };
  ops.revoke_pairings_cli = [] { return revoke_pairings_cli(); };
  ops.stop_service_cli = [] { return stop_service_cli(); };
  ops.start_service_cli = [] { return start_service_cli(); };
  ops.refresh_service_cli = [] { return refresh_service_cli(); };
  ops.write_bug_report = write_bug_report;
  ops.run_capture_worker = run_capture_worker;
  return ops;
}

Status run_mode(const CliMode& mode, const ModeOperations& ops) {
  using K = CliMode::Kind;
  switch (mode.kind) {
    case K::Install: return call_or_unavailable(ops.install_service, mode.kind);
    case K::Uninstall: return call_or_unavailable(ops.remove_service_installation, mode.kind, 0);
    case K::DisableRemoteLogin: return call_or_unavailable(ops.remove_service_installation, mode.kind, 2);
    case K::PurgeApp: return call_or_unavailable(ops.purge_app, mode.kind);
    case K::RevokePairings: return call_or_unavailable(ops.revoke_pairings_cli, mode.kind);
    case K::Stop: return call_or_unavailable(ops.stop_service_cli, mode.kind);
    case K::Start: return call_or_unavailable(ops.start_service_cli, mode.kind);
    case K::Refresh: {
      std::string line = "kelvara-host-service: refreshing \"" + std::string(kServiceName) +
                         "\" (stop -> stage -> start)\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      // A refresh operation takes precedence; the stop and start pair below runs only when the
      // table has none. Start is not tried after a failed stop, and the added context tells which
      // half failed.
      if (ops.refresh_service_cli) return ops.refresh_service_cli();
      if (auto st = call_or_unavailable(ops.stop_service_cli, mode.kind); !st) {
        return std::move(st).context("refresh: stop");
      }
      if (auto st = call_or_unavailable(ops.start_service_cli, mode.kind); !st) {
        return std::move(st).context("refresh: stage + start");
      }
      return ok();
    }
    case K::Helper: return call_or_unavailable(ops.run_helper_process, mode.kind, mode.session);
    case K::CaptureWorker: return call_or_unavailable(ops.run_capture_worker, mode.kind, mode.session);
    case K::Console:
      KV_INFO(kServiceTarget, "kelvara-host-service --console (foreground supervisor; Ctrl+C to stop)");
      return call_or_unavailable(ops.run_console, mode.kind);
    case K::BugReport: return call_or_unavailable(ops.write_bug_report, mode.kind, mode.out_dir);
    case K::Service: {
      // Tested here and not through call_or_unavailable, so that the "SCM dispatch" prefix marks
      // only failures of the dispatcher itself, not a missing operation.
      if (!ops.run_service_dispatcher) return not_available(mode.kind);
      auto st = ops.run_service_dispatcher();
      if (!st) return Error("SCM dispatch: " + debug_quote(st.error().one_line()));
      return ok();
    }
  }
  // Each kind returns inside the switch, so only a value outside the enumeration gets here.
  return not_available(mode.kind);
}

int dispatch_command_line(const std::vector<std::string>& args, const ModeOperations& ops) {
  register_build_identity();
  auto parsed = parse_command_line(args);
  if (auto* err = std::get_if<std::string>(&parsed)) {
    report_command_line_error(*err);
    return 2;
  }
  const CliMode mode = std::get<CliMode>(parsed);

  using K = CliMode::Kind;
  // Declared outside the switch so that the log guard outlives its case and covers run_mode; it
  // stays empty for modes that do not fill it and when the folder check fails.
  std::optional<LogGuard> guard;
  switch (mode.kind) {
    case K::Install:
    case K::Uninstall:
    case K::DisableRemoteLogin:
    case K::Stop:
    case K::Start:
    case K::Refresh: {
      // A build that copies itself onto the machine, started without the machine named and
      // from outside it, can do nothing: that is said first, and alone.
      if (const auto exe = current_executable_path();
          exe && (mode.kind == K::Install || mode.kind == K::Start || mode.kind == K::Refresh) &&
          !unnamed_machine_note(*exe).empty()) {
        // Reached for install, start and refresh when the executable's path is known and the
        // machine note is not empty; stop and both removals skip the test, and so does an unknown
        // path. The return below comes before the folder is touched and before a log is opened.
        if (auto st = check_staging_source(*exe, host_windows::expected_service_binary_path()); !st) {
          const std::string text = "kelvara-host-service: " + st.error().report() + "\n";
          std::fwrite(text.data(), 1, text.size(), stderr);
          std::fflush(stderr);
          return 1;
        }
      }
      // The machine-wide folder is made the host's own before the log goes in, as every
      // LocalSystem role does at its start: --install so secures it before the service's
      // first start. Another account's folder there that cannot be set aside yet is not
      // written to (the log goes to stderr) and does not stop the mode.
      const MachineFolderCheck folder = secure_machine_folder_at_start();
      if (!folder.error) guard = init_service_logging("service-cli");
      else (void)log::install(log::make_stderr_sink());
      // Reported only now because the check ran before a log was set up: its result is kept in the
      // meantime, and a sink has been chosen by this line.
      report_machine_folder_check(folder);
      if (folder.error)
        cli_print("WARNING the machine-wide folder is not the host's own yet (" + folder.error->one_line() +
                  "); the service does not serve until it can make it so, and tries again until then");
      break;
    }
    // The operator's lines go to standard output; the log beside them goes to standard error.
    case K::PurgeApp:
    case K::RevokePairings:
    case K::BugReport: (void)log::install(log::make_stderr_sink()); break;
    case K::Console: install_stdout_logger(); break;
    case K::Helper:
    case K::CaptureWorker:
    case K::Service: break;  // each role's own entry sets up its log
  }

  auto outcome = run_mode(mode, ops);
  // The guard is released before any error text goes to standard error, on success and failure
  // alike.
  guard.reset();
  if (outcome.ok()) return 0;
  const std::string text = "kelvara-host-service: " + outcome.error().report() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return 1;
}

int dispatch_command_line(const std::vector<std::string>& args) {
  return dispatch_command_line(args, default_mode_operations());
}

}  // namespace kv::service
