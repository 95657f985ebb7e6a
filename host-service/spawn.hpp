// Starting the two child roles in a console session with the right token: the helper as
// LocalSystem moved into the session (the service's own token, else winlogon's), the
// capture worker as the session's user. Both are created on "WinSta0\Default" without a
// console window and sit in a kill-on-close job, so neither outlives the process that
// started it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/types.hpp"

namespace kv::service {

class SpawnedProcess;
void drop_spawned_process(SpawnedProcess& child);

inline constexpr std::string_view kSpawnTarget = "kelvara_host_service::spawn";
inline constexpr std::u16string_view kInteractiveDesktop = u"WinSta0\\Default";

// Token access of each opening.
inline constexpr win::DWORD kHelperTokenAccess = 0x12B;      // assign primary, duplicate, query, adjust privileges, adjust session id
inline constexpr win::DWORD kWinlogonTokenAccess = 0xA;      // duplicate, query
inline constexpr win::DWORD kWinlogonPrimaryAccess = 0x2B;   // assign primary, duplicate, query, adjust privileges
inline constexpr win::DWORD kPrivilegeTokenAccess = 0x28;    // adjust privileges, query

// A started child. Dropping it closes the job (which kills a child in a kill-on-close job)
// and the process handle; it never terminates the child by itself otherwise.
class SpawnedProcess {
 public:
  SpawnedProcess() = default;
  SpawnedProcess(win::OwnedHandle job, win::OwnedHandle process, uint32_t pid)
      : job_(std::move(job)), process_(std::move(process)), pid_(pid) {}
  SpawnedProcess(SpawnedProcess&&) noexcept = default;
  SpawnedProcess& operator=(SpawnedProcess&& o) noexcept {
    if (this != &o) {
      drop_spawned_process(*this);
      job_ = std::move(o.job_);
      process_ = std::move(o.process_);
      pid_ = o.pid_;
    }
    return *this;
  }
  ~SpawnedProcess() { drop_spawned_process(*this); }

  win::HANDLE job() const { return job_.get(); }
  bool has_job() const { return job_.valid(); }
  win::HANDLE process() const { return process_.get(); }
  uint32_t pid() const { return pid_; }

 private:
  friend void drop_spawned_process(SpawnedProcess&);
  win::OwnedHandle job_;
  win::OwnedHandle process_;
  uint32_t pid_ = 0;
};

// Closes the job handle, then the process handle (each once).
void drop_spawned_process(SpawnedProcess& child);

// The one place that creates a process: STARTUPINFOW with only the desktop, flags
// CREATE_NO_WINDOW plus CREATE_UNICODE_ENVIRONMENT with a block plus CREATE_SUSPENDED with a
// job; the job (kill on close) is set up first and the child joins it before it runs.
// `command_line` is the writable, NUL-terminated buffer CreateProcessAsUserW takes.
Result<SpawnedProcess> create_process_as_user(win::HANDLE token, std::u16string& command_line,
                                              std::u16string_view desktop, win::LPVOID environment,
                                              bool kill_on_close);

// Enables one privilege on a token opened with TOKEN_ADJUST_PRIVILEGES and TOKEN_QUERY;
// `label` names it in error texts.
Status enable_token_privilege(win::HANDLE token, std::string_view privilege, std::string_view label);

// Prepares a borrowed primary token (privileges, optionally its session, the token user's
// environment block) and creates the child in a kill-on-close job.
Result<SpawnedProcess> spawn_with_token(win::HANDLE token, uint32_t session, std::u16string& command_line,
                                        std::u16string_view desktop, bool move_to_session);

// A primary copy of the token of winlogon.exe in the session.
Result<win::OwnedHandle> duplicate_winlogon_session_token(uint32_t session);

// "<exe>" --helper --session N, as LocalSystem in the session.
Result<SpawnedProcess> spawn_helper_process(uint32_t session);
// "<exe>" --capture-worker --session N, as the session's user, with that user's
// environment (a spawn without one fails rather than pass the service's environment on).
Result<SpawnedProcess> spawn_capture_worker_process(uint32_t session);
// The capture worker's log, made for the user signed in at `session` (prepare_user_log),
// before each worker starts: the worker cannot add a file to the product's folder. It
// renames and deletes files that user (or one before her) may hold, so it runs off the
// helper's run loop with a deadline (run_frame_pump).
Status prepare_capture_worker_log(uint32_t session);
// Enables SeTcbPrivilege on the program's own token.
Status enable_tcb_privilege();

}  // namespace kv::service
