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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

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

struct ServiceRecord {
  std::string name;
  std::string binary;  // a Windows path (mapped through host_path) or a Linux path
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
