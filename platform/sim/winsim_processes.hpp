// Processes of the simulated machine: who a process is, the machine's process table, and
// real children made by fork and exec.
//
// Who a process is. Everything runs as one Unix user, so a process's Windows account and
// session travel in its initial environment: WINSIM_PROCESS_USER (winsim_accounts.hpp)
// and WINSIM_PROCESS_SESSION. A process without WINSIM_PROCESS_SESSION is in session 0
// when it runs as LocalSystem and in session 1 otherwise (a test, or a shell of the
// default user).
//
// The process table: <root>/proc/<pid>.json records every process the machine created:
// its image (Windows path and base name), command line, user, session, parent, job,
// creation flags, desktop, Linux start time (so a reused pid is never taken for it),
// and, once known, its exit code. A process's standard output and standard error go to
// <root>/proc/<pid>.out. Processes the machine did not create (a Python or Go peer) are
// read from /proc/<pid>/environ, which the shared uid makes readable.
//
// Children. Every fork happens on one long-lived thread of the creating process (so a
// PR_SET_PDEATHSIG set in a child fires only when the process ends). The child runs
// setsid (no console: a terminal's Ctrl+C cannot reach it), gets /dev/null as standard
// input, and waits in a small pre-exec stub until the parent has recorded its row: the
// parent then sends "go" (at once, or at ResumeThread for a suspended child). While it
// waits, "join" sets PR_SET_PDEATHSIG(SIGKILL) and checks that its parent is still there,
// which puts it into a kill-on-close job. Each child leads its own session and process
// group, so a job kills the group of every member.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::winsim {

// This process's session (see above).
uint32_t process_session();

struct ProcessRow {
  uint32_t pid = 0;
  std::string image;         // Windows path of the image
  std::string name;          // its base name
  std::string command_line;  // as given to the creation call
  std::string user;
  uint32_t session = 0;
  uint32_t parent = 0;
  std::optional<std::string> job;  // the job's id once the process was put into one
  uint64_t start_time = 0;         // /proc/<pid>/stat field 22
  uint32_t creation_flags = 0;
  std::string desktop;
  int64_t created_at_us = 0;  // wall clock, microseconds since the Unix epoch
  std::optional<uint32_t> exit_code;
  std::optional<uint32_t> terminate_code;  // what TerminateProcess asked for
  std::optional<int64_t> exited_at_us;
};

std::filesystem::path process_table_dir();
std::filesystem::path process_row_file(uint32_t pid);
std::filesystem::path process_output_file(uint32_t pid);

std::optional<ProcessRow> read_process_row(uint32_t pid);
Status write_process_row(const ProcessRow& row);
// Every row of the table, in pid order.
std::vector<ProcessRow> process_rows();

// The start time of a running process (not a zombie); nothing once it has ended.
std::optional<uint64_t> linux_process_start_time(uint32_t pid);
// Whether the row's process is still running (same pid, same start time, not a zombie).
bool process_row_live(const ProcessRow& row);

// Records the exit code of a row's process (and when it ended), unless one is recorded.
void record_process_exit(uint32_t pid, uint32_t exit_code);
// For a simulated program about to end with a Windows exit code: records a code wider than
// a byte in its own row (its parent's GetExitCodeProcess then answers it) and returns the
// status to exit with.
int exit_status_for_windows_code(uint32_t exit_code);
// Records what TerminateProcess asked for, before the process is killed.
void record_terminate_code(uint32_t pid, uint32_t code);
// Records the job a row's process was put into.
void record_process_job(uint32_t pid, const std::string& job);

// The Windows exit code of an ended child: its exit status; when killed by a signal, the
// code TerminateProcess recorded, else 0xC0000005 for SIGSEGV, 3 for SIGABRT and 1 for
// any other signal.
uint32_t windows_exit_code(bool exited, int status_or_signal, std::optional<uint32_t> terminate_code);

// Who a process is, as the machine's calls see it.
struct ProcessIdentity {
  uint32_t pid = 0;
  std::string name;  // image base name
  std::string user;
  uint32_t session = 0;
  bool synthetic = false;  // a row of sessions.json (winlogon.exe, `winsim process add`)
};
// A synthetic row, a live row of the table, or a live process read from /proc.
std::optional<ProcessIdentity> identify_process(uint32_t pid);
// What a process snapshot lists: the table's live rows, then the synthetic rows.
std::vector<ProcessIdentity> machine_process_list();
// Every process of this machine: the table's live rows, the synthetic rows, this process,
// and every other live process whose environment names this machine's root (a peer or a
// tool a test started), in that order, each once.
std::vector<ProcessIdentity> every_machine_process();

// ---- creating children ---------------------------------------------------------------

struct LaunchSpec {
  std::filesystem::path program;  // the Linux path that is executed
  std::vector<std::string> argv;
  std::vector<std::string> env;  // "NAME=value", the whole environment
  bool suspended = false;        // wait for resume_launched() before running
  ProcessRow row;                // pid and start time are filled in
  // Descriptors that become the child's standard input, output and error (-1: /dev/null
  // for input, the process's .out file for output and error). They stay the caller's.
  int stdio[3] = {-1, -1, -1};
  // Further descriptors the child holds open for as long as it runs, as the handles it
  // inherited (from 6 on). They stay the caller's.
  std::vector<int> inherited;
};

// A child as its creator holds it. The descriptors belong to the holder.
struct LaunchedProcess {
  uint32_t pid = 0;
  int pidfd = -1;
  int control_fd = -1;  // a suspended child's stub; -1 once it runs
  int ack_fd = -1;
};

// Forks the child on the spawner thread, records its row and (unless suspended) lets it
// run. Fails with a Win32 error: 2 when the program is missing, 5 when it cannot be run.
Result<LaunchedProcess> launch_process(LaunchSpec spec);
// "join": the held child arms PR_SET_PDEATHSIG(SIGKILL) and checks its parent.
Status join_launched(LaunchedProcess& p);
// "go": the held child executes its program; its stub descriptors are closed.
Status resume_launched(LaunchedProcess& p);
// Closes a held child's stub descriptors without letting it run: the stub ends with 1.
void abandon_launched(LaunchedProcess& p);

// Reaps the child once it has ended (waiting up to `timeout_ms` real milliseconds, -1
// for ever) and records its exit code; nothing while it runs.
std::optional<uint32_t> reap_launched(int pidfd, uint32_t pid, int timeout_ms);
// Whether the child has ended (its pidfd is readable), without reaping it.
bool launched_has_ended(int pidfd, int timeout_ms);
// Hands a child whose last handle is closed to the spawner thread, which reaps it when it
// ends and records its exit code. Takes the pidfd.
void adopt_orphan(int pidfd, uint32_t pid);

// What a process ended by its user's logoff exits with (DBG_TERMINATE_PROCESS, the code
// the session's subsystem ends the user's remaining processes with).
inline constexpr uint32_t kLogoffExitCode = 0x40010004;
// Ends every live process of the table that runs as `user` in `session`, as a logoff ends
// the user's processes, and returns their pids (this process is never among them).
std::vector<uint32_t> end_user_processes_at_logoff(uint32_t session, std::string_view user);

// Kills every live process of the table (each one's process group, then the process) and
// returns their pids; used when a test's machine goes away.
std::vector<uint32_t> kill_live_machine_processes();
// Waits (up to `limit` real time) until the background reaper has recorded every ended
// orphan of this machine's table, so nothing writes into the machine once it is removed.
// False when one was still running or unrecorded at the limit.
bool wait_for_ended_orphans(std::chrono::milliseconds limit);

}  // namespace kv::winsim
