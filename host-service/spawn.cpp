/*
 * Starts this executable again as a child in a given session: as --helper under a copy of this
 * process's own token or, failing that, winlogon's, and as --capture-worker under the logged-on
 * user's token. Each spawn enables privileges on this process's token, obtains a token for the
 * child and ends in create_process_as_user. That creates the child suspended and puts it in a
 * kill-on-close job where it can, so the returned SpawnedProcess governs the child's life: closing
 * its job ends the child. Preparing the worker's log takes the same user token but is a separate
 * call, which the worker's spawn does not make.
 */
#include "host-service/spawn.hpp"

#include <array>
#include <cstring>
#include <vector>

#include "host-service/logging.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/jobapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/process.hpp"
#include "platform/win/security.hpp"
#include "platform/win/tlhelp32.hpp"
#include "platform/win/userenv.hpp"
#include "platform/win/wtsapi.hpp"

namespace kv::service {

namespace {

using win::DWORD;
using win::HANDLE;
using win::OwnedHandle;

constexpr std::string_view kCreateProcessContext =
    "CreateProcessAsUserW(--helper) \xE2\x80\x94 if this is ERROR_PRIVILEGE_NOT_HELD the service is not LocalSystem; "
    "other failures are device-gate items (secure-desktop spawn is box-only)";

// The three privileges process creation with another token needs, in the order enabled.
constexpr std::array<std::string_view, 3> kSpawnPrivileges = {"SeTcbPrivilege", "SeAssignPrimaryTokenPrivilege",
                                                               "SeIncreaseQuotaPrivilege"};

// Reads the thread's last error code, so it has to run before another Windows call can replace it.
Error last_error() { return Error::os(win::GetLastError()); }

bool valid_handle(HANDLE h) { return h != nullptr && h != win::INVALID_HANDLE_VALUE; }

// The running executable's path.
Result<std::string> current_exe() {
  std::vector<win::WCHAR> buf(32768);
  const DWORD n = win::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A path that does not fit is cut and reported as the full buffer size, so n equal to the size
  // counts as a failure.
  if (n == 0 || n >= buf.size()) return last_error().context("current_exe");
  return utf16_to_utf8_lossy(std::u16string_view(buf.data(), n));
}

// "<path>" <role> --session N as a NUL-terminated UTF-16 buffer.
std::u16string command_line(const std::string& exe, std::string_view role, uint32_t session) {
  // The quotes keep a path with spaces in one piece: no application name is passed to
  // CreateProcessAsUserW, so Windows takes the program from the first token here.
  std::string text = "\"" + exe + "\" " + std::string(role) + " --session " + std::to_string(session);
  std::u16string out = utf8_to_utf16(text).value_or(u"");
  out.push_back(0);
  return out;
}

std::u16string desktop_text() {
  std::u16string d(kInteractiveDesktop);
  d.push_back(0);
  return d;
}

// Changes the process's own token, so the privileges stay enabled after the handle is closed.
Status enable_caller_privileges(HANDLE own_token) {
  for (auto p : kSpawnPrivileges) KV_TRY(enable_token_privilege(own_token, p, std::string(p) + " (caller)"));
  return ok();
}

// Owns an environment block from CreateEnvironmentBlock.
class EnvironmentBlock {
 public:
  EnvironmentBlock() = default;
  EnvironmentBlock(const EnvironmentBlock&) = delete;
  EnvironmentBlock& operator=(const EnvironmentBlock&) = delete;
  ~EnvironmentBlock() {
    if (block_) (void)win::DestroyEnvironmentBlock(block_);
  }
  bool build(HANDLE token) { return win::CreateEnvironmentBlock(&block_, token, win::FALSE) != 0; }
  win::LPVOID get() const { return block_; }

 private:
  win::LPVOID block_ = nullptr;
};

Result<OwnedHandle> open_own_token(DWORD access, std::string_view context) {
  HANDLE token = nullptr;
  if (!win::OpenProcessToken(win::GetCurrentProcess(), access, &token)) return last_error().context(std::string(context));
  return OwnedHandle(token);
}

}  // namespace

void drop_spawned_process(SpawnedProcess& child) {
  // With the last handle to a kill-on-close job gone the kernel ends the child; a child without a
  // job runs on.
  child.job_.reset();
  child.process_.reset();
}

Status enable_token_privilege(HANDLE token, std::string_view privilege, std::string_view label) {
  win::LUID luid{};
  const std::u16string name = utf8_to_utf16(privilege).value_or(u"");
  if (!win::LookupPrivilegeValueW(nullptr, name.c_str(), &luid))
    return last_error().context("LookupPrivilegeValueW(" + std::string(label) + ")");
  win::TOKEN_PRIVILEGES set{};
  set.PrivilegeCount = 1;
  set.Privileges[0].Luid = luid;
  set.Privileges[0].Attributes = win::SE_PRIVILEGE_ENABLED;
  if (!win::AdjustTokenPrivileges(token, win::FALSE, &set, 0, nullptr, nullptr))
    return last_error().context("AdjustTokenPrivileges(" + std::string(label) + ")");
  // AdjustTokenPrivileges reports success even when the token lacks the privilege, and only the
  // last error tells, so no other call may come between the two.
  if (win::GetLastError() == win::ERROR_NOT_ALL_ASSIGNED) {
    return Error("privilege " + std::string(label) +
                 " is NOT HELD by this token (ERROR_PRIVILEGE_NOT_HELD) \xE2\x80\x94 the service must run as "
                 "LocalSystem; this is a device-gate diagnostic, not a transient error");
  }
  return ok();
}

// Takes command_line by mutable reference because CreateProcessAsUserW may write into that buffer.
// A job that cannot be made or used does not fail the spawn: the child then runs without it, and
// only a failed process creation returns an error.
Result<SpawnedProcess> create_process_as_user(HANDLE token, std::u16string& command_line,
                                              std::u16string_view desktop, win::LPVOID environment,
                                              bool kill_on_close) {
  std::u16string desktop_buf(desktop);
  if (desktop_buf.empty() || desktop_buf.back() != 0) desktop_buf.push_back(0);
  if (command_line.empty() || command_line.back() != 0) command_line.push_back(0);
  win::STARTUPINFOW si{};
  si.cb = sizeof(win::STARTUPINFOW);
  si.lpDesktop = desktop_buf.data();

  OwnedHandle job;
  if (kill_on_close) {
    job.reset(win::CreateJobObjectW(nullptr, nullptr));  // no job: go on without one, silently
    if (job) {
      win::JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = win::JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      if (!win::SetInformationJobObject(job.get(), win::JobObjectExtendedLimitInformation, &limits,
                                        sizeof limits)) {
        const Error e = last_error();
        KV_WARN(kSpawnTarget, "could not set KILL_ON_JOB_CLOSE; not using a job for this spawn", log::field("error", e));
        job.reset();
      }
    }
  }

  DWORD flags = win::CREATE_NO_WINDOW;
  if (environment) flags |= win::CREATE_UNICODE_ENVIRONMENT;
  // Kept apart from job, which is reset below when the assignment fails; the child must still be
  // resumed then. Starting suspended means the child runs no code, and starts no process of its
  // own, before it is in the job.
  const bool suspended = job.valid();
  if (suspended) flags |= win::CREATE_SUSPENDED;

  win::PROCESS_INFORMATION pi{};
  if (!win::CreateProcessAsUserW(token, nullptr, command_line.data(), nullptr, nullptr, win::FALSE, flags,
                                 environment, nullptr, &si, &pi)) {
    // Taken before the job is closed, as closing a handle may change the last error.
    Error e = last_error();
    job.reset();
    return std::move(e).context(std::string(kCreateProcessContext));
  }
  OwnedHandle process(pi.hProcess);
  const uint32_t pid = pi.dwProcessId;

  if (job && !win::AssignProcessToJobObject(job.get(), process.get())) {
    const Error e = last_error();
    const std::string gap(26, ' ');
    KV_WARN(kSpawnTarget,
            "could not put the child in a kill-on-close job; it will not be terminated" + gap +
                "with this process by the kernel (the worker's own control-pipe exit still" + gap + "applies)",
            log::field("error", e), log::field("pid", pid));
    job.reset();
  }

  if (valid_handle(pi.hThread)) {
    // 0xFFFFFFFF is ResumeThread's failure value; otherwise it returns the earlier suspend count,
    // 1 here.
    if (suspended && win::ResumeThread(pi.hThread) == 0xFFFFFFFF) {
      KV_ERROR(kSpawnTarget,
               "ResumeThread FAILED on a suspended child \xE2\x80\x94 it will never run; terminating it" +
                   std::string(22, ' ') + "rather than leaving a wedged process holding the pipes",
               log::field("pid", pid));
      (void)win::TerminateProcess(process.get(), 1);
    }
    (void)win::CloseHandle(pi.hThread);
  }
  return SpawnedProcess(std::move(job), std::move(process), pid);
}

// Enables the spawn privileges in the child's token, moves it to the session when asked, and
// builds the environment for that token. Moving changes the token itself, so pass a copy, and this
// process must already have SeTcbPrivilege enabled.
Result<SpawnedProcess> spawn_with_token(HANDLE token, uint32_t session, std::u16string& command_line,
                                        std::u16string_view desktop, bool move_to_session) {
  for (auto p : kSpawnPrivileges) KV_TRY(enable_token_privilege(token, p, p));
  if (move_to_session) {
    DWORD id = session;
    if (!win::SetTokenInformation(token, win::TokenSessionId, &id, sizeof id))
      return last_error().context("SetTokenInformation(TokenSessionId)");
  }
  EnvironmentBlock env;
  (void)env.build(token);  // without a block the child gets a copy of this process's environment
  // The helper sits in a kill-on-close job too: a crashed service, a failed wait or a
  // stopped console run must not leave it running beside the next one.
  return create_process_as_user(token, command_line, desktop, env.get(), true);
}

// Finds the session's winlogon.exe in a process snapshot, opens its token and makes a primary
// copy. The copy already belongs to the session, which is why it is spawned without being moved.
Result<OwnedHandle> duplicate_winlogon_session_token(uint32_t session) {
  const Error not_found("no winlogon.exe in session " + std::to_string(session));
  OwnedHandle snapshot(win::CreateToolhelp32Snapshot(win::TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return not_found;
  std::optional<DWORD> pid;
  win::PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (bool more = win::Process32FirstW(snapshot.get(), &entry); more;
       more = win::Process32NextW(snapshot.get(), &entry)) {
    size_t len = 0;
    while (len < win::MAX_PATH && entry.szExeFile[len]) ++len;
    const std::string name = utf16_to_utf8_lossy(std::u16string_view(entry.szExeFile, len));
    if (name.size() != 12 || !ascii_iequals(name, "winlogon.exe")) continue;
    DWORD in_session = 0;
    // The process may have ended since the snapshot; its entry is passed over and the search goes
    // on.
    if (!win::ProcessIdToSessionId(entry.th32ProcessID, &in_session)) continue;
    if (in_session == session) {
      pid = entry.th32ProcessID;
      break;
    }
  }
  snapshot.reset();
  if (!pid) return not_found;

  OwnedHandle process(win::OpenProcess(win::PROCESS_QUERY_INFORMATION, win::FALSE, *pid));
  if (!process) return last_error().context("OpenProcess(winlogon pid " + std::to_string(*pid) + ")");
  HANDLE token = nullptr;
  const bool opened = win::OpenProcessToken(process.get(), kWinlogonTokenAccess, &token);
  const Error open_error = opened ? Error() : last_error();
  process.reset();
  if (!opened) return Error(open_error).context("OpenProcessToken(winlogon pid " + std::to_string(*pid) + ")");
  OwnedHandle process_token(token);
  HANDLE primary = nullptr;
  // CreateProcessAsUserW needs a primary token, and a copy leaves winlogon's own token untouched
  // by the privilege changes that follow.
  if (!win::DuplicateTokenEx(process_token.get(), kWinlogonPrimaryAccess, nullptr, win::SecurityImpersonation,
                             win::TokenPrimary, &primary))
    return last_error().context("DuplicateTokenEx(winlogon token -> primary)");
  return OwnedHandle(primary);
}

// Tries a copy of this process's token moved to the session, then winlogon's token. If winlogon's
// token cannot be had, the error carries both failures; if the second spawn fails, its error comes
// back alone and the first is in the warning only.
Result<SpawnedProcess> spawn_helper_process(uint32_t session) {
  KV_TRY_ASSIGN(const std::string exe, current_exe());
  std::u16string cl = command_line(exe, "--helper", session);
  const std::u16string desktop = desktop_text();

  KV_TRY_ASSIGN(OwnedHandle own, open_own_token(kHelperTokenAccess, "OpenProcessToken(self)"));
  HANDLE copy = nullptr;
  // A copy, because the session change would otherwise be made to this process's own token.
  if (!win::DuplicateTokenEx(own.get(), kHelperTokenAccess, nullptr, win::SecurityImpersonation, win::TokenPrimary,
                             &copy))
    return last_error().context("DuplicateTokenEx(TokenPrimary)");
  OwnedHandle session_copy(copy);
  // A privilege this process lacks ends the spawn here, before either token is tried.
  KV_TRY(enable_caller_privileges(own.get()));

  auto self_path = spawn_with_token(session_copy.get(), session, cl, desktop, true);
  session_copy.reset();
  if (self_path) {
    KV_INFO(kSpawnTarget, "helper spawned via the self-token path");
    return self_path;
  }
  const Error self_error = std::move(self_path).error();
  KV_WARN(kSpawnTarget, "self-token spawn failed; falling back to winlogon's session-targeted SYSTEM token",
          log::field("error", self_error));

  auto winlogon = duplicate_winlogon_session_token(session);
  if (!winlogon) return std::move(winlogon).error().context("self-token path failed first: " + self_error.one_line());
  // Built afresh, since the first CreateProcessAsUserW may have altered its buffer.
  std::u16string cl2 = command_line(exe, "--helper", session);
  auto fallback = spawn_with_token(winlogon->get(), session, cl2, desktop, false);
  if (fallback) KV_INFO(kSpawnTarget, "helper spawned via the winlogon-token fallback");
  return fallback;
}

// Unlike the helper there is one attempt and no fallback token. The user's token is used as it
// comes: it already names the session, and the spawn privileges are not enabled in it.
Result<SpawnedProcess> spawn_capture_worker_process(uint32_t session) {
  KV_TRY_ASSIGN(const std::string exe, current_exe());
  std::u16string cl = command_line(exe, "--capture-worker", session);
  const std::u16string desktop = desktop_text();
  {
    // The own-token handle closes with this block; the privileges stay enabled, and
    // WTSQueryUserToken below needs SeTcbPrivilege.
    KV_TRY_ASSIGN(OwnedHandle own,
                  open_own_token(kPrivilegeTokenAccess, "OpenProcessToken(self, for capture-worker spawn)"));
    KV_TRY(enable_caller_privileges(own.get()));
  }
  HANDLE user = nullptr;
  if (!win::WTSQueryUserToken(session, &user))
    return last_error().context("WTSQueryUserToken(session " + std::to_string(session) + ") - is a user logged on?");
  OwnedHandle user_token(user);
  EnvironmentBlock env;
  if (!env.build(user_token.get())) {
    // Without the user's own block the worker would inherit LocalSystem's environment and
    // take systemprofile for the user's home; refuse, the caller retries.
    return last_error().context("CreateEnvironmentBlock(capture-worker)");
  }
  KV_TRY_ASSIGN(SpawnedProcess child, create_process_as_user(user_token.get(), cl, desktop, env.get(), true));
  KV_INFO(kSpawnTarget, "capture worker spawned as the console user (WGC needs a non-SYSTEM process token)",
          log::field("console_session_id", session));
  return child;
}

// Gets the user's token by the same steps as the worker's spawn and hands it to prepare_user_log
// while it is open; a session with no user logged on fails before that call.
Status prepare_capture_worker_log(uint32_t session) {
  {
    KV_TRY_ASSIGN(OwnedHandle own,
                  open_own_token(kPrivilegeTokenAccess, "OpenProcessToken(self, for the capture worker's log)"));
    KV_TRY(enable_caller_privileges(own.get()));
  }
  HANDLE user = nullptr;
  if (!win::WTSQueryUserToken(session, &user))
    return last_error().context("WTSQueryUserToken(session " + std::to_string(session) + ") - is a user logged on?");
  OwnedHandle user_token(user);
  return prepare_user_log("capture-worker", user_token.get());
}

// Enables just SeTcbPrivilege, which stays on for the process until something turns it off;
// WTSQueryUserToken asks it of its caller, as in the session folder lookups.
Status enable_tcb_privilege() {
  KV_TRY_ASSIGN(OwnedHandle own, open_own_token(kPrivilegeTokenAccess, "OpenProcessToken(self, for SeTcbPrivilege)"));
  return enable_token_privilege(own.get(), "SeTcbPrivilege", "SeTcbPrivilege (caller)");
}

}  // namespace kv::service
