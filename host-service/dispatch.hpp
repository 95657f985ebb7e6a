// The process entry: selects the mode, sets up its logging, runs it and turns the
// outcome into the exit status (0 success, 1 mode failure, 2 command-line error).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host-service/cli.hpp"
#include "platform/base/error.hpp"

namespace kv::service {

// The operations the modes run. A mode whose operation is missing fails with
// "<Mode> is not available in this build".
struct ModeOperations {
  std::function<Status()> install_service;
  std::function<Status(int removal_mode)> remove_service_installation;
  std::function<Status()> purge_app;
  std::function<Status()> revoke_pairings_cli;
  std::function<Status()> stop_service_cli;
  std::function<Status()> start_service_cli;
  // --refresh after its first line (when missing: stop_service_cli, then start_service_cli).
  std::function<Status()> refresh_service_cli;
  std::function<Status(uint32_t session)> run_helper_process;
  std::function<Status(uint32_t session)> run_capture_worker;
  std::function<Status()> run_console;
  std::function<Status(const std::optional<std::string>& out_dir)> write_bug_report;
  std::function<Status()> run_service_dispatcher;
};

// The operations this build has.
ModeOperations default_mode_operations();

// Runs the selected mode (logging already set up); the mode's outcome.
Status run_mode(const CliMode& mode, const ModeOperations& ops);

// The whole entry over an argument list without the program name.
int dispatch_command_line(const std::vector<std::string>& args, const ModeOperations& ops);
int dispatch_command_line(const std::vector<std::string>& args);

}  // namespace kv::service
