// The Service Control Manager of the simulated machine, as a library (also served by
// `winsim scm serve NAME` and driven by `winsim service ...`).
//
// A service is a record <root>/services/<name>.json: its binary, its state ("stopped",
// "start_pending", "running"), the process ids of the service and of the SCM process
// that serves it, the SCM's socket for it, every SERVICE_STATUS report in the order the
// service made them, and the exit code of its last run.
//
// Starting a service starts an SCM process for it (`winsim scm serve NAME`), which runs the
// binary as LocalSystem in session 0 with LocalSystem's environment, WINSIM_ROOT and
// WINSIM_SCM_SOCKET, records its status reports, forwards controls to its handler and
// ends with it. Start waits up to 30 s for SERVICE_RUNNING and otherwise fails with
// ERROR_SERVICE_REQUEST_TIMEOUT (1053), at once when the service ends before.
//
// Line protocol on the socket (one JSON object a line): the service's dispatcher sends
// {"op":"hello"}, {"op":"status",...} and {"op":"reply","id":N,"result":R}; the SCM sends
// it {"op":"control","id":N,"control":C,"event_type":E,"session":S}; a control client sends
// {"op":"control","control":C,"event_type":E,"session":S} and reads {"result":R} or
// {"error":W}.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::winsim {

inline constexpr const char* kScmSocketVariable = "WINSIM_SCM_SOCKET";

struct ServiceStatusReport {
  uint32_t service_type = 0;
  uint32_t current_state = 0;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  int64_t at_us = 0;  // when the SCM received it (wall clock, microseconds)
};

// One recovery action (SC_ACTION): its type (0 none, 1 restart, 2 reboot, 3 run a
// command) and its delay in milliseconds.
struct ServiceFailureAction {
  uint32_t type = 0;
  uint32_t delay_ms = 0;
};

struct ServiceRecord {
  std::string name;
  std::string binary;  // a Windows path (mapped through host_path) or a Linux path
  // The registration (CreateServiceW, ChangeServiceConfigW): `command_line` is the
  // registered lpBinaryPathName; `binary` is the executable it names.
  std::string display_name;
  uint32_t service_type = 0x10;  // own process
  uint32_t start_type = 3;       // demand start
  uint32_t error_control = 1;    // normal
  std::string command_line;
  std::string account = "LocalSystem";
  // The recovery actions (ChangeServiceConfig2W, SERVICE_CONFIG_FAILURE_ACTIONS); none
  // until set.
  std::optional<uint32_t> failure_reset_period_s;
  std::vector<ServiceFailureAction> failure_actions;
  bool delete_pending = false;  // DeleteService on a service that still runs
  // A service whose process no longer answers (`winsim service hang`): the SCM reports
  // `hang_state` whatever the process did; with `hang_ignores_stop` a stop control is
  // taken and the state stays StopPending for ever.
  std::optional<uint32_t> hang_state;
  bool hang_ignores_stop = false;
  std::string state = "stopped";
  std::optional<uint32_t> pid;
  std::optional<uint32_t> scm_pid;
  std::string socket;
  std::vector<ServiceStatusReport> reports;
  std::optional<uint32_t> exit_code;
};

std::filesystem::path services_dir();
std::filesystem::path service_file(std::string_view name);
std::optional<ServiceRecord> read_service(std::string_view name);

// `winsim service add NAME --binary PATH`: registers (or re-points) a service.
Status add_service(std::string_view name, std::string_view binary);

// The executable a registered command line names: the text inside its leading double
// quotes, else the text up to and including the first ".exe" (any case), else the whole
// text, trimmed.
std::string executable_of_command_line(std::string_view command_line);

// The SERVICE_STATUS current state the SCM reports now: the hang state when one is set;
// Stopped when no run is under way; otherwise the last state the service reported
// (StartPending before its first report).
uint32_t current_service_state(const ServiceRecord& r);

// The registration calls of the client side. Each works on the record under the SCM's
// lock (a file lock beside the records), so two clients never lose each other's change.
// Creates a new registration: 1073 when the name is taken, 1072 when it awaits deletion.
Status create_service(const ServiceRecord& r);
// Read, change and write a registration back: 1060 for an unknown service.
Status update_service(std::string_view name, const std::function<Status(ServiceRecord&)>& change);
// DeleteService: a stopped service's record goes at once; a running one is marked and
// goes when its run ends. 1072 when it is marked already.
Status delete_service(std::string_view name);
// StartServiceW: starts the SCM's process for the service and returns once the service
// process runs (its status is then StartPending until it reports). 1056 when a run is
// under way, 1058 for a disabled service, 1072 when marked for deletion, 1053 when the
// process ends before it could run.
Status start_service_nowait(std::string_view name, const std::filesystem::path& winsim_binary);
// ControlService: the handler's answer; 1062 when the service is not running, 1061 when
// it is stopping (a hung StopPending, or a stop control it already took).
Result<uint32_t> control_running_service(std::string_view name, uint32_t control);
// `winsim service hang NAME running|stop_pending|off [--ignore-stop]`.
Status hang_service(std::string_view name, std::optional<uint32_t> state, bool ignores_stop);
// The winsim program the SCM starts to serve a service run: $WINSIM_TOOL, else the one
// built beside this library.
std::filesystem::path winsim_tool_path();

// The SCM's side of one run of the service; returns when the service process has ended.
Status serve_service(std::string_view name);

// Starts the service: runs `<winsim_binary> scm serve NAME` and waits for RUNNING.
// 1060 for an unknown service, 1056 when it runs already, 1053 when RUNNING does not come.
Status start_service(std::string_view name, const std::filesystem::path& winsim_binary);

// Sends a control to the running service: the handler's return value. 1062 when the
// service does not run; 1053 when no answer comes within 30 s.
Result<uint32_t> control_service(std::string_view name, uint32_t control, uint32_t event_type = 0,
                                 uint32_t session = 0);

// Sends one line (the text and a line feed) on a connected socket; false when it broke.
bool send_scm_line(int fd, std::string_view text);

// Sends SERVICE_CONTROL_SESSIONCHANGE with the reason and session to every running service
// whose last report accepts session changes (0x80); failures are ignored.
void notify_session_change(uint32_t reason, uint32_t session);

}  // namespace kv::winsim
