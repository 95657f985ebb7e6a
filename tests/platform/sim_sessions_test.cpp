// Sessions, tokens, profiles and environment blocks of the simulated machine.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/sim/machine_file.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/process.hpp"
#include "platform/win/security.hpp"
#include "platform/win/userenv.hpp"
#include "platform/win/wtsapi.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_sessions.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace {

using namespace kv::win;

// Drives the simulated machine from two sides, the command-line tool run as a separate process and
// the Win32-style calls made in the test process, and checks that what one side changes the other
// sees. The token cases also choose the caller's account and session, through environment
// variables set before a token is opened. Privileges enabled on the process's own token outlive
// the handle used, so order matters: enable SeTcbPrivilege first, then ask for a user's token or
// move a copy to another session.
test::CommandResult winsim_cmd(const std::string& args) {
  return test::run_command(std::string(KV_WINSIM_BIN) + " " + args);
}

// Gives the user name, an empty string for a session nobody is logged on to, or "error N" when the
// query fails, so a test can compare one string for all three outcomes.
std::string session_user(DWORD session) {
  LPWSTR buf = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName, &buf, &bytes))
    return "error " + std::to_string(GetLastError());
  std::string out = *utf16_to_utf8(std::u16string_view(buf));
  // The byte count covers the terminating null in two-byte units: "alice" must report (5 + 1) * 2
  // = 12.
  EXPECT_EQ(bytes, (std::u16string_view(buf).size() + 1) * 2);
  WTSFreeMemory(buf);
  return out;
}

class SimSessions : public test::MachineTest {};

TEST_F(SimSessions, FreshMachineHasAliceAtTheConsole) {
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u);
  EXPECT_EQ(session_user(1), "alice");
  // Session 0 exists without a user and so answers with an empty name, while session 5 does not
  // exist and fails with error 2.
  EXPECT_EQ(session_user(0), "");
  EXPECT_EQ(session_user(5), "error 2");
  const auto s = winsim::session_state(1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->desktop, "Default");
  EXPECT_TRUE(s->connected);
  // The file is JSON written whole.
  auto j = nlohmann::json::parse(*winsim::read_machine_file(winsim::sessions_file()));
  EXPECT_EQ(j["active_console"], 1);
  EXPECT_EQ(j["processes"][0]["name"], "winlogon.exe");
  EXPECT_EQ(j["processes"][0]["user"], "SYSTEM");
}

TEST_F(SimSessions, CommandsChangeTheMachinesSessions) {
  // Each row holds a command, its exit status and the state expected afterwards: the console
  // session, then one session with its user and desktop. The rows run in order on one machine and
  // build on each other. A refused command must leave the state as it was: the second add exits
  // with 1 and session 2 still belongs to bob.
  struct Step {
    std::string args;
    int status;
    uint32_t console;
    DWORD session;
    std::string user;
    std::string desktop;
  } steps[] = {
      {"session add 2 --user bob", 0, 1, 2, "bob", "Default"},
      {"session add 2", 1, 1, 2, "bob", "Default"},  // exists already
      {"session switch 2", 0, 2, 2, "bob", "Default"},
      {"session lock 2", 0, 2, 2, "bob", "Winlogon"},
      {"session unlock 2", 0, 2, 2, "bob", "Default"},
      {"session logoff 2", 0, 2, 2, "", "Winlogon"},
      {"session unlock 2", 1, 2, 2, "", "Winlogon"},  // nobody to unlock for
      {"session logon 2 carol", 0, 2, 2, "carol", "Default"},
      {"session switch none", 0, 0xFFFFFFFF, 1, "alice", "Default"},
      {"session switch 9", 1, 0xFFFFFFFF, 1, "alice", "Default"},
      {"session lock 0", 1, 0xFFFFFFFF, 1, "alice", "Default"},
      {"session switch 1", 0, 1, 1, "alice", "Default"},
  };
  for (const auto& s : steps) {
    const auto r = winsim_cmd(s.args);
    EXPECT_EQ(r.status, s.status) << s.args << ": " << r.err;
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), s.console) << s.args;
    EXPECT_EQ(session_user(s.session), s.user) << s.args;
    EXPECT_EQ(winsim::session_state(s.session)->desktop, s.desktop) << s.args;
  }
  EXPECT_FALSE(winsim::session_state(2)->connected);  // switched away from
}

TEST_F(SimSessions, SyntheticProcessesAndSecureAttentionCount) {
  const auto added = winsim_cmd("process add WINLOGON.EXE --session 1 --user SYSTEM");
  ASSERT_EQ(added.status, 0) << added.err;
  const DWORD pid = static_cast<DWORD>(std::stoul(added.out));
  EXPECT_GT(pid, 4'194'304u);
  EXPECT_EQ(pid % 4, 0u);
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(pid, &session));
  EXPECT_EQ(session, 1u);
  EXPECT_EQ(winsim_cmd("process add x.exe --session 7").status, 1);  // no such session
  EXPECT_EQ(winsim_cmd("process remove " + std::to_string(pid)).status, 0);
  EXPECT_FALSE(ProcessIdToSessionId(pid, &session));
  EXPECT_EQ(winsim_cmd("process remove " + std::to_string(pid)).status, 1);

  EXPECT_EQ(winsim_cmd("sas count 1").out, "0\n");
  // Recorded in the test process, counted by the tool in another one. Recording also moves session
  // 1 to the Winlogon desktop.
  ASSERT_TRUE(winsim::record_secure_attention(1).ok());
  ASSERT_TRUE(winsim::record_secure_attention(1).ok());
  EXPECT_EQ(winsim_cmd("sas count 1").out, "2\n");
  EXPECT_EQ(winsim::session_state(1)->desktop, "Winlogon");
}

class SimTokens : public test::MachineTest {
 protected:
  // What a privilege an earlier case of this process enabled stays enabled on the process's
  // own token (as on Windows, for the process's life): each case starts with SeTcbPrivilege
  // off again.
  void SetUp() override {
    test::MachineTest::SetUp();
    // Switching the privilege off needs an account that holds it, so SYSTEM must be set before the
    // token is opened; a case that wants another account calls as() again.
    as("SYSTEM", "0");
    auto token = own(TOKEN_ADJUST_PRIVILEGES);
    ASSERT_EQ(enable(token.get(), u"SeTcbPrivilege", false), ERROR_SUCCESS);
  }
  void as(const char* user, const char* session) {
    set_env("WINSIM_PROCESS_USER", user);
    set_env("WINSIM_PROCESS_SESSION", session);
  }
  static OwnedHandle own(DWORD access) {
    HANDLE t = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), access, &t));
    return OwnedHandle(t);
  }
  // AdjustTokenPrivileges' outcome: FALSE's error, or the last error after TRUE.
  static DWORD enable(HANDLE token, const char16_t* name, bool on = true) {
    LUID luid{};
    EXPECT_TRUE(LookupPrivilegeValueW(nullptr, name, &luid));
    TOKEN_PRIVILEGES tp{1, {{luid, on ? SE_PRIVILEGE_ENABLED : 0}}};
    // AdjustTokenPrivileges also returns TRUE when the token lacks the privilege, and tells so
    // through the last error. The high bit keeps the two kinds of result apart: FALSE with
    // ERROR_ACCESS_DENIED (5) gives 0x80000005, while TRUE with ERROR_NOT_ALL_ASSIGNED gives the
    // bare code.
    if (!AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr)) return 0x80000000u | GetLastError();
    return GetLastError();
  }
  static DWORD token_session(HANDLE token) {
    DWORD s = 0, len = 0;
    EXPECT_TRUE(GetTokenInformation(token, TokenSessionId, &s, sizeof s, &len));
    return s;
  }
};

TEST_F(SimTokens, AccessMasksAreChecked) {
  as("SYSTEM", "0");
  auto query_only = own(TOKEN_QUERY);
  EXPECT_EQ(enable(query_only.get(), u"SeTcbPrivilege"), 0x80000000u | ERROR_ACCESS_DENIED);
  HANDLE dup = nullptr;
  EXPECT_FALSE(DuplicateTokenEx(query_only.get(), 0, nullptr, SecurityImpersonation, TokenPrimary, &dup));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  auto adjust_only = own(TOKEN_ADJUST_PRIVILEGES);
  DWORD s = 0, len = 0;
  EXPECT_FALSE(GetTokenInformation(adjust_only.get(), TokenSessionId, &s, sizeof s, &len));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A copy without TOKEN_ADJUST_SESSIONID cannot be moved.
  EXPECT_EQ(enable(adjust_only.get(), u"SeTcbPrivilege"), ERROR_SUCCESS);
  // 0x12B is assign-primary 1, duplicate 2, query 8, adjust-privileges 0x20 and adjust-session-id
  // 0x100. The copy asks for 0x2B, the same set without 0x100.
  auto full = own(0x12B);
  ASSERT_TRUE(DuplicateTokenEx(full.get(), 0x2B, nullptr, SecurityImpersonation, TokenPrimary, &dup));
  OwnedHandle copy(dup);
  DWORD one = 1;
  // SeTcbPrivilege is already enabled here, so the copy's access mask is the reason left for the
  // refusal. The next case does the reverse: full mask, no privilege.
  EXPECT_FALSE(SetTokenInformation(copy.get(), TokenSessionId, &one, sizeof one));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  const auto calls = winsim::access_calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls.back().call, "DuplicateTokenEx");
  EXPECT_EQ(calls.back().access, 0x2Bu);
}

TEST_F(SimTokens, MovingATokenNeedsTheCallersTcbPrivilege) {
  as("SYSTEM", "0");
  auto token = own(0x12B);
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateTokenEx(token.get(), 0x12B, nullptr, SecurityImpersonation, TokenPrimary, &dup));
  OwnedHandle copy(dup);
  DWORD two = 2;
  EXPECT_FALSE(SetTokenInformation(copy.get(), TokenSessionId, &two, sizeof two));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
  // The privilege is enabled on the caller's own token, after the copy was made, and that is
  // enough to move the copy.
  EXPECT_EQ(enable(token.get(), u"SeTcbPrivilege"), ERROR_SUCCESS);
  EXPECT_FALSE(SetTokenInformation(copy.get(), TokenSessionId, &two, 2));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
  ASSERT_TRUE(SetTokenInformation(copy.get(), TokenSessionId, &two, sizeof two));
  EXPECT_EQ(token_session(copy.get()), 2u);
  EXPECT_EQ(token_session(token.get()), 0u);
  // The own token's enabled privileges live as long as the process: a new handle sees them.
  auto again = own(TOKEN_QUERY);
  DWORD len = 0;
  std::vector<uint8_t> buf(512);
  ASSERT_TRUE(GetTokenInformation(again.get(), TokenPrivileges, buf.data(), 512, &len));
  DWORD count;
  std::memcpy(&count, buf.data(), 4);
  bool tcb_enabled = false;
  // The buffer holds a four-byte count and then 12-byte entries (an 8-byte LUID and 4 bytes of
  // attributes), so entry 1 starts at 4 + 12 = 16. LowPart 7 is SeTcbPrivilege.
  for (DWORD i = 0; i < count; ++i) {
    LUID_AND_ATTRIBUTES la;
    std::memcpy(&la, buf.data() + 4 + i * sizeof la, sizeof la);
    if (la.Luid.LowPart == 7) tcb_enabled = la.Attributes & SE_PRIVILEGE_ENABLED;
  }
  EXPECT_TRUE(tcb_enabled);
}

TEST_F(SimTokens, UsersHoldNoneOfTheServicePrivileges) {
  as("alice", "1");
  auto token = own(0x28);
  // The mask 0x28 allows query and adjust, so the calls return TRUE and ERROR_NOT_ALL_ASSIGNED
  // speaks of the account; SeShutdownPrivilege, which a user does hold, succeeds through the same
  // handle.
  for (auto name : {u"SeTcbPrivilege", u"SeAssignPrimaryTokenPrivilege", u"SeIncreaseQuotaPrivilege", u"SeDebugPrivilege"})
    EXPECT_EQ(enable(token.get(), name), ERROR_NOT_ALL_ASSIGNED);
  EXPECT_EQ(enable(token.get(), u"SeShutdownPrivilege"), ERROR_SUCCESS);
  LUID luid{};
  EXPECT_FALSE(LookupPrivilegeValueW(nullptr, u"SeNoSuchPrivilege", &luid));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
  HANDLE user = nullptr;
  EXPECT_FALSE(WTSQueryUserToken(1, &user));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
}

TEST_F(SimTokens, UserTokenOfASessionNeedsSystemWithTcbAndAUser) {
  as("SYSTEM", "0");
  HANDLE user = nullptr;
  EXPECT_FALSE(WTSQueryUserToken(1, &user));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);  // SeTcb not enabled yet
  auto token = own(0x28);
  ASSERT_EQ(enable(token.get(), u"SeTcbPrivilege"), ERROR_SUCCESS);
  ASSERT_TRUE(WTSQueryUserToken(1, &user));
  OwnedHandle alice(user);
  EXPECT_EQ(token_session(alice.get()), 1u);
  WCHAR dir[128];
  // Four characters are too few: "C:\Users\alice" has 14 and a null, so the call sets size to 15,
  // which the next call then passes in as an exact fit.
  DWORD size = 4;
  EXPECT_FALSE(GetUserProfileDirectoryW(alice.get(), dir, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 15u);
  ASSERT_TRUE(GetUserProfileDirectoryW(alice.get(), dir, &size));
  EXPECT_EQ(*utf16_to_utf8(std::u16string_view(dir)), "C:\\Users\\alice");
  // The system profile path needs 41 characters with its null, so the 15 used above would be too
  // small.
  size = 128;
  ASSERT_TRUE(GetUserProfileDirectoryW(token.get(), dir, &size));
  EXPECT_EQ(*utf16_to_utf8(std::u16string_view(dir)), "C:\\Windows\\System32\\config\\systemprofile");
  // The privilege stays enabled, so ERROR_NO_TOKEN below means that the session has no user:
  // session 1 after the logoff, session 0 from the start.
  ASSERT_TRUE(winsim::logoff_session(1).ok());
  EXPECT_FALSE(WTSQueryUserToken(1, &user));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
  EXPECT_FALSE(WTSQueryUserToken(0, &user));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
}

TEST_F(SimTokens, EnvironmentBlockIsTheTokenUsersOwn) {
  as("SYSTEM", "0");
  set_env("KELVARA_SERVICE_LOG", "C:\\x.log");
  // Walks a run of null-terminated NAME=value strings that ends with an empty one. "A=1" takes
  // four units, so p moves on by size + 1. Splitting at the first '=' keeps later ones in the
  // value. The text is copied, so the block can be destroyed right after parsing.
  auto parse = [](LPVOID block) {
    std::map<std::string, std::string> vars;
    for (auto* p = static_cast<const WCHAR*>(block); *p;) {
      std::u16string_view e(p);
      const std::string entry = *utf16_to_utf8(e);
      vars[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
      p += e.size() + 1;
    }
    return vars;
  };
  auto token = own(TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES);
  LPVOID block = nullptr;
  ASSERT_TRUE(CreateEnvironmentBlock(&block, token.get(), FALSE));
  auto system = parse(block);
  DestroyEnvironmentBlock(block);
  EXPECT_EQ(system["USERPROFILE"], "C:\\Windows\\System32\\config\\systemprofile");
  EXPECT_EQ(system["APPDATA"], "C:\\Windows\\System32\\config\\systemprofile\\AppData\\Roaming");
  EXPECT_EQ(system["USERNAME"], "DESKTOP-KELVARA$");
  // With FALSE the service's own variables stay out. count() asks without adding the name, which
  // operator[] would do.
  EXPECT_EQ(system.count("KELVARA_SERVICE_LOG"), 0u);
  ASSERT_TRUE(CreateEnvironmentBlock(&block, token.get(), TRUE));
  auto inherited = parse(block);
  DestroyEnvironmentBlock(block);
  EXPECT_EQ(inherited["KELVARA_SERVICE_LOG"], "C:\\x.log");
  EXPECT_EQ(inherited["USERPROFILE"], "C:\\Windows\\System32\\config\\systemprofile");
  ASSERT_EQ(enable(token.get(), u"SeTcbPrivilege"), ERROR_SUCCESS);
  HANDLE user = nullptr;
  ASSERT_TRUE(WTSQueryUserToken(1, &user));
  OwnedHandle alice(user);
  ASSERT_TRUE(CreateEnvironmentBlock(&block, alice.get(), FALSE));
  auto a = parse(block);
  DestroyEnvironmentBlock(block);
  EXPECT_EQ(a["USERPROFILE"], "C:\\Users\\alice");
  EXPECT_EQ(a["USERNAME"], "alice");
}

}  // namespace
}  // namespace kv
