// The client side of the simulated Service Control Manager as a program calls it, and
// children whose output comes back through anonymous pipes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/utf.hpp"
#include "platform/win/anonymous_pipe.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/process.hpp"
#include "platform/win/sysinfo.hpp"
#include "platform/win/winsvc_client.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_netsh.hpp"
#include "platform/sim/winsim_scm.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace sim_scm_client_test {

using namespace std::chrono_literals;
using namespace win;

// Drives the service-control calls, process creation and anonymous pipes the way a program would,
// then checks the results against the simulated machine's own records. Each case starts as SYSTEM
// in session 0, because the caller's identity comes from environment variables that a test can
// switch midway. The service cases go from a manager handle to a service handle, and the rights
// asked for at opening decide which later calls succeed. Starts and stops finish in the
// background, so the helpers poll the state until it arrives. The last case runs a child process
// and collects its two output streams side by side.
class SimScmClient : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    set_env("WINSIM_PROCESS_USER", "SYSTEM");
    set_env("WINSIM_PROCESS_SESSION", "0");
  }
  static SC_HANDLE manager(DWORD access = SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE) {
    return OpenSCManagerW(nullptr, nullptr, access);
  }
  // The path is wrapped in quotes so that a space in it cannot split the command line; the
  // configuration read back later contains the same quotes.
  static SC_HANDLE create(SC_HANDLE m, const std::string& binary, DWORD access = SERVICE_ALL_ACCESS) {
    const auto cl = utf8_to_utf16("\"" + binary + "\"").value();
    return CreateServiceW(m, u"SimSvc", u"Simulated service", access, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                          SERVICE_ERROR_NORMAL, cl.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  // Returns 0 when the query fails. The service states start at 1 (SERVICE_STOPPED), so a failed
  // query cannot pass for a real state.
  static DWORD state(SC_HANDLE s) {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed)) return 0;
    return st.dwCurrentState;
  }
  // Polls about every 20 ms and gives up after 30 s, so a service that hangs fails the assertion
  // instead of blocking the run.
  static bool reaches(SC_HANDLE s, DWORD want) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (state(s) == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST_F(SimScmClient, CreateConfigureStartStopDelete) {
  SC_HANDLE m = manager();
  ASSERT_NE(m, nullptr);
  SC_HANDLE s = create(m, KV_SIM_SERVICE_BIN);
  ASSERT_NE(s, nullptr) << GetLastError();
  EXPECT_EQ(create(m, KV_SIM_SERVICE_BIN), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);

  DWORD needed = 0;
  // A call without a buffer fails on purpose: it stores the required byte count in needed, which
  // sizes the real call.
  EXPECT_FALSE(QueryServiceConfigW(s, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Rounds up to whole 8-byte words, which also aligns the buffer for a structure holding
  // pointers: 100 bytes would give 13 words, or 104 bytes. The strings cfg points to lie in this
  // buffer, so it must outlive cfg.
  std::vector<uint64_t> buf((needed + 7) / 8);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  ASSERT_TRUE(QueryServiceConfigW(s, cfg, needed, &needed));
  EXPECT_EQ(cfg->dwStartType, SERVICE_AUTO_START);
  EXPECT_EQ(utf16_to_utf8_lossy(cfg->lpBinaryPathName), "\"" + std::string(KV_SIM_SERVICE_BIN) + "\"");
  EXPECT_EQ(utf16_to_utf8_lossy(cfg->lpServiceStartName), "LocalSystem");
  EXPECT_EQ(utf16_to_utf8_lossy(cfg->lpDisplayName), "Simulated service");

  // Action delays are in milliseconds, while the reset period in the next structure is in seconds
  // (86400 is one day).
  SC_ACTION actions[2] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_NONE, 0}};
  SERVICE_FAILURE_ACTIONSW fa{86400, nullptr, nullptr, 2, actions};
  ASSERT_TRUE(ChangeServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, &fa));
  const auto rec = winsim::read_service("SimSvc");
  ASSERT_TRUE(rec && rec->failure_reset_period_s);
  EXPECT_EQ(*rec->failure_reset_period_s, 86400u);
  ASSERT_EQ(rec->failure_actions.size(), 2u);
  EXPECT_EQ(rec->failure_actions[0].delay_ms, 5000u);

  EXPECT_EQ(state(s), SERVICE_STOPPED);
  SERVICE_STATUS status{};
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
  // Sent without waiting for the running state, so the refusal must hold for a service that is
  // still starting as well.
  EXPECT_FALSE(StartServiceW(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
  ASSERT_TRUE(reaches(s, SERVICE_RUNNING));
  // Success means the control was delivered, not that the service has ended, hence the wait that
  // follows.
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  ASSERT_TRUE(reaches(s, SERVICE_STOPPED));

  // The registration changed in place keeps its recovery actions.
  ASSERT_TRUE(ChangeServiceConfigW(s, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, u"C:\\new.exe",
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  const auto changed = winsim::read_service("SimSvc");
  EXPECT_EQ(changed->command_line, "C:\\new.exe");
  EXPECT_EQ(changed->start_type, SERVICE_DEMAND_START);
  EXPECT_EQ(changed->failure_actions.size(), 2u);

  ASSERT_TRUE(DeleteService(s));
  // The record is gone once the stopped service is deleted, even though s is still open.
  EXPECT_FALSE(winsim::read_service("SimSvc"));
  EXPECT_TRUE(CloseServiceHandle(s));
  EXPECT_TRUE(CloseServiceHandle(m));
}

TEST_F(SimScmClient, RightsFollowTheCallersToken) {
  {
    // The service created in this block outlives its handles; the second half of the test opens it
    // again by name.
    SC_HANDLE m = manager();
    SC_HANDLE s = create(m, KV_SIM_SERVICE_BIN, SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS);
    ASSERT_NE(s, nullptr);
    // Restarting on failure is a start: a handle without SERVICE_START may not ask for it.
    SC_ACTION restart{SC_ACTION_RESTART, 5000};
    SERVICE_FAILURE_ACTIONSW fa{86400, nullptr, nullptr, 1, &restart};
    EXPECT_FALSE(ChangeServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, &fa));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(StartServiceW(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseServiceHandle(s);
    CloseServiceHandle(m);
  }
  set_env("WINSIM_PROCESS_USER", "alice");
  set_env("WINSIM_PROCESS_SESSION", "1");
  EXPECT_EQ(manager(), nullptr);  // creating services is for administrators
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  SC_HANDLE m = manager(SC_MANAGER_CONNECT);
  ASSERT_NE(m, nullptr);
  // One right that is not granted refuses the whole request: the status query alone would be
  // allowed, as the later open without SERVICE_STOP shows.
  EXPECT_EQ(OpenServiceW(m, u"SimSvc", SERVICE_STOP | SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenServiceW(m, u"NoSuchSvc", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  SC_HANDLE q = OpenServiceW(m, u"SimSvc", SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(state(q), SERVICE_STOPPED);
  CloseServiceHandle(q);
  set_env("WINSIM_PROCESS_ELEVATED", "1");  // an elevated prompt of an administrator
  ASSERT_TRUE(winsim::set_administrator("alice", true).ok());
  // The manager handle dates from before the elevation, yet the request denied earlier now
  // succeeds through it: the check uses the caller's token at the time of this call.
  SC_HANDLE full = OpenServiceW(m, u"SimSvc", SERVICE_STOP | SERVICE_QUERY_STATUS);
  EXPECT_NE(full, nullptr);
  CloseServiceHandle(full);
  CloseServiceHandle(m);
}

TEST_F(SimScmClient, ChildOutputComesBackThroughPipesAndTheImageIsKnown) {
  WCHAR dir[64];
  // On success the result is the length without the terminator, 19 characters here.
  ASSERT_EQ(GetSystemDirectoryW(dir, 64), 19u);
  EXPECT_EQ(utf16_to_utf8_lossy(dir), "C:\\Windows\\System32");
  // With too small a buffer the result is the size needed including the terminator, so 19 + 1 =
  // 20.
  EXPECT_EQ(GetSystemDirectoryW(dir, 5), 20u);

  auto s = winsim::read_firewall();
  s.faults.stderr_flood = 300'000;  // more than a pipe holds: both ends must be read at once
  ASSERT_TRUE(winsim::write_firewall(s).ok());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, 1};
  HANDLE out_r, out_w, err_r, err_w;
  ASSERT_TRUE(CreatePipe(&out_r, &out_w, &inherit, 0));
  ASSERT_TRUE(CreatePipe(&err_r, &err_w, &inherit, 0));
  // The security attributes made both ends of each pipe inheritable. The child needs just the
  // write ends, so the read ends are withdrawn before it is created.
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may modify the command line, so it gets a writable string rather than a
  // literal.
  std::u16string cl = u"\"C:\\Windows\\System32\\netsh.exe\" advfirewall firewall show rule \"name=No such\"";
  ASSERT_TRUE(CreateProcessW(u"C:\\Windows\\System32\\netsh.exe", cl.data(), nullptr, nullptr, 1, CREATE_NO_WINDOW,
                             nullptr, nullptr, &si, &pi))
      << GetLastError();
  // The parent's copies of the write ends must go before reading starts: while one stays open, the
  // pipe does not break and the read loop would wait forever.
  CloseHandle(out_w);
  CloseHandle(err_w);
  WCHAR image[512];
  DWORD size = 512;
  // size goes in as the buffer's capacity and comes back as the length of the path. If the child
  // has already ended the query may fail, and the check is skipped.
  if (QueryFullProcessImageNameW(pi.hProcess, 0, image, &size)) {  // while it still runs
    EXPECT_EQ(utf16_to_utf8_lossy(std::u16string_view(image, size)), "C:\\Windows\\System32\\netsh.exe");
  }
  std::string err;
  // This thread alone touches err until the join, so the string needs no lock.
  std::thread reader([&] {
    char b[4096];
    DWORD n;
    while (ReadFile(err_r, b, sizeof b, &n, nullptr)) err.append(b, n);
  });
  std::string out;
  char b[4096];
  DWORD n;
  while (ReadFile(out_r, b, sizeof b, &n, nullptr)) out.append(b, n);
  // The end of the output shows as a failed read with this error, once the last write end is
  // closed.
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  reader.join();
  // The exit code is final only after the process has ended; asked earlier, the call could report
  // it as still active.
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(out, "\r\nNo rules match the specified criteria.\r\n\r\n");
  EXPECT_EQ(err.size(), 300'000u);
  // The quoted part of the command line reached the child as one argument, with its space kept and
  // its quotes removed.
  EXPECT_EQ(winsim::read_firewall().calls.back(),
            (std::vector<std::string>{"advfirewall", "firewall", "show", "rule", "name=No such"}));
  CloseHandle(out_r);
  CloseHandle(err_r);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

}  // namespace sim_scm_client_test
}  // namespace kv
