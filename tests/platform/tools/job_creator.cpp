// Creates `sleep 60` as LocalSystem in session 1, held, in a kill-on-close job, lets it
// run, prints its pid and waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "platform/win/handleapi.hpp"
#include "platform/win/jobapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/process.hpp"
#include "platform/win/security.hpp"

using namespace kv::win;

// Starts a child under a copy of its own token moved to session 1, and ties the child's life to a
// job handle it never closes itself, so the job ends the child when this process goes. Each
// failing step has its own exit code, 2 to 9. The helper checks GetLastError too, because
// AdjustTokenPrivileges returns success even when the token lacks the privilege.
static bool enable(HANDLE token, const char16_t* name) {
  LUID luid{};
  if (!LookupPrivilegeValueW(nullptr, name, &luid)) return false;
  TOKEN_PRIVILEGES tp{1, {{luid, SE_PRIVILEGE_ENABLED}}};
  return AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr) && GetLastError() == ERROR_SUCCESS;
}

int main() {
  ::setenv("WINSIM_PROCESS_USER", "SYSTEM", 1);
  ::setenv("WINSIM_PROCESS_SESSION", "0", 1);
  HANDLE own = nullptr, copy = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), 0x12B, &own)) return 2;
  // Changing a token's session needs the first privilege; starting a process with another primary
  // token needs the other two.
  for (auto name : {u"SeTcbPrivilege", u"SeAssignPrimaryTokenPrivilege", u"SeIncreaseQuotaPrivilege"})
    if (!enable(own, name)) return 3;
  if (!DuplicateTokenEx(own, 0x12B, nullptr, SecurityImpersonation, TokenPrimary, &copy)) return 4;
  DWORD session = 1;
  if (!SetTokenInformation(copy, TokenSessionId, &session, sizeof session)) return 5;
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) return 6;
  std::u16string cl = u"\"/bin/sleep\" 60";
  cl.push_back(0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Suspended, so the child is in the job before it runs its first instruction.
  if (!CreateProcessAsUserW(copy, nullptr, cl.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_SUSPENDED,
                            nullptr, nullptr, &si, &pi))
    return 7;
  if (!AssignProcessToJobObject(job, pi.hProcess)) return 8;
  // ResumeThread returns the previous suspend count, so 1 means the thread now runs.
  if (ResumeThread(pi.hThread) != 1) return 9;
  std::printf("%u\n", pi.dwProcessId);
  // Output to a pipe is buffered, and the reader needs the pid during the sleep.
  std::fflush(stdout);
  ::sleep(120);
  return 0;
}
