// The calls behind a session pipe's protection: SDDL text read into a descriptor, a pipe
// created with that descriptor in its security attributes, each end naming the other's
// process, and the process list that tells whose process a server is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/heap.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/namedpipe.hpp"
#include "platform/win/security.hpp"
#include "platform/win/wtsapi.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace pipe_security_test {

constexpr const char* kPipe = "\\\\.\\pipe\\kelvara-test-session-pipe";

// The tests act as different accounts by changing this process's environment between calls, so the
// identity in force is the one set by the latest as(), even for a pipe that is already open.
class PipeSecurity : public test::MachineTest {
 protected:
  // Takes effect for calls made after it in this process. Child processes get their account and
  // session on their own command line instead, so calling this later does not change what they run
  // as.
  void as(const char* user, const char* session) {
    set_env("WINSIM_PROCESS_USER", user);
    set_env("WINSIM_PROCESS_SESSION", session);
  }
  // The text read into a descriptor and rendered again, or "error N".
  static std::string round_trip(const std::string& text, win::DWORD revision = win::SDDL_REVISION_1) {
    // The optional is dereferenced unchecked, so the text must be valid UTF-8.
    const std::u16string w = *utf8_to_utf16(text);
    win::PSECURITY_DESCRIPTOR sd = nullptr;
    win::ULONG size = 0;
    // The error is read straight after the failing call, before another call can replace it; no
    // descriptor is freed on this path.
    if (!win::ConvertStringSecurityDescriptorToSecurityDescriptorW(w.c_str(), revision, &sd, &size))
      return "error " + std::to_string(win::GetLastError());
    EXPECT_GE(size, sizeof(win::SECURITY_DESCRIPTOR_RELATIVE));
    win::LPWSTR out = nullptr;
    // Only the DACL is asked for, so an owner or group in the input cannot show up in the result.
    EXPECT_TRUE(win::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, win::SDDL_REVISION_1,
                                                                          win::DACL_SECURITY_INFORMATION, &out, nullptr));
    std::string rendered = *utf16_to_utf8(std::u16string_view(out));
    // The text and the descriptor are separate LocalAlloc blocks that the caller owns. The text
    // has been copied into rendered by now.
    win::LocalFree(out);
    win::LocalFree(sd);
    return rendered;
  }
};

TEST_F(PipeSecurity, SddlTextReadsIntoADescriptorAndBack) {
  // Pairs of input and expected outcome. A well-known SID written in full comes back as its alias
  // (S-1-5-18 as SY), while an account SID stays numeric. Bad syntax, an unknown entry type or
  // unknown rights give 87, an unreadable trustee gives 1337, and an audit list gives 50.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"D:P(A;;GA;;;SY)(A;;GRGW;;;S-1-5-21-10-20-30-1001)", "D:P(A;;GA;;;SY)(A;;GRGW;;;S-1-5-21-10-20-30-1001)"},
      {"D:PAI(D;OICI;FA;;;WD)(A;ID;0x1200a9;;;BU)", "D:PAI(D;OICI;FA;;;WD)(A;ID;0x1200a9;;;BU)"},
      {"O:SYG:BAD:(A;;GA;;;BA)", "D:(A;;GA;;;BA)"},  // owner and group are not kept
      {"D:(A;;GA;;;S-1-5-18)", "D:(A;;GA;;;SY)"},
      {"D:NO_ACCESS_CONTROL", "D:NO_ACCESS_CONTROL"},
      {"D:P", "D:P"},
      {"D:(X;;GA;;;SY)", "error 87"},
      {"D:(A;;QQ;;;SY)", "error 87"},
      {"D:(A;;GA;;;S-1-x)", "error 1337"},
      {"D:(A;;GA;;;ZZ)", "error 1337"},
      {"D:(A;;GA;;;SY", "error 87"},
      {"D:(A;;GA;;;SY)junk", "error 87"},
      {"S:(AU;SA;GA;;;WD)", "error 50"},
      {"D:NO_ACCESS_CONTROL(A;;GA;;;SY)", "error 87"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(round_trip(text), want) << text;
  // The same text reads well under revision 1, so the error comes from the revision alone.
  EXPECT_EQ(round_trip("D:(A;;GA;;;SY)", 2), "error 1305");
  ASSERT_TRUE(winsim::add_fault_rule({"ConvertStringSecurityDescriptorToSecurityDescriptorW", "", 8, 1, 1}).ok());
  EXPECT_EQ(round_trip("D:(A;;GA;;;SY)"), "error 8");
  EXPECT_EQ(round_trip("D:(A;;GA;;;SY)"), "D:(A;;GA;;;SY)");  // the rule hit only the first attempt
}

TEST_F(PipeSecurity, APipeCreatedWithADescriptorKeepsItsListAndOptions) {
  // The SID comes from the simulator's account table, so the entry matches the identity that
  // as("alice", ...) takes on below.
  const std::u16string text = *utf8_to_utf16("D:P(A;;GA;;;SY)(A;;GRGW;;;" + winsim::account_sid("alice") + ")");
  win::PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(win::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), win::SDDL_REVISION_1, &sd, nullptr));
  win::SECURITY_ATTRIBUTES sa{sizeof(win::SECURITY_ATTRIBUTES), sd, 0};
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail while another instance of the name exists.
  // That is why the first server lives in its own block: it must be gone before the pipe is
  // created again further down.
  const win::DWORD open = win::PIPE_ACCESS_DUPLEX | win::FILE_FLAG_FIRST_PIPE_INSTANCE;
  const win::DWORD mode = win::PIPE_TYPE_BYTE | win::PIPE_REJECT_REMOTE_CLIENTS;
  as("SYSTEM", "1");
  {
    auto server = win::create_named_pipe(kPipe, open, mode, 255, 65536, 4096, 0, &sa);
    ASSERT_TRUE(server.ok()) << server.error().one_line();
    EXPECT_EQ(server->options(), (win::PipeInstanceOptions{open, mode, 255, 65536, 4096, 0}));
    // The opener's identity counts, not the creator's: the server was made as SYSTEM, and the list
    // is checked against whoever opens the pipe.
    as("alice", "1");
    EXPECT_TRUE(win::open_pipe_client(kPipe, win::GENERIC_READ, 0).ok());
    // The protected list names SYSTEM and alice, so bob matches no entry and is refused although
    // he is in the same session.
    as("bob", "1");
    EXPECT_EQ(win::open_pipe_client(kPipe, win::GENERIC_READ, 0).error().os_code(), win::ERROR_ACCESS_DENIED);
    as("SYSTEM", "1");
  }
  // On a 64-bit build the structure takes 24 bytes, so a length of 12 does not cover it and the
  // call is refused before a pipe exists.
  win::SECURITY_ATTRIBUTES short_record{12, sd, 0};
  EXPECT_EQ(win::create_named_pipe(kPipe, open, mode, 1, 0, 0, 0, &short_record).error().os_code(),
            win::ERROR_INVALID_PARAMETER);
  // The attributes are the valid ones again, so the refusal is due to the message type.
  EXPECT_EQ(win::create_named_pipe(kPipe, open, win::PIPE_TYPE_MESSAGE, 1, 0, 0, 0, &sa).error().os_code(),
            win::ERROR_NOT_SUPPORTED);
  // sa holds a plain pointer to the descriptor, so it is freed after the last call that passes sa.
  win::LocalFree(sd);
  // No attributes: the default list, which admits every account.
  auto open_to_all = win::create_named_pipe(kPipe, open, mode, 1, 0, 0, 0, nullptr);
  ASSERT_TRUE(open_to_all.ok());
  // Both the account and the session differ from those of the creator, and neither keeps the
  // client out.
  as("bob", "2");
  EXPECT_TRUE(win::open_pipe_client(kPipe, win::GENERIC_READ, 0).ok());
}

TEST_F(PipeSecurity, EachEndNamesTheOtherProcess) {
  auto server = win::create_named_pipe(kPipe, win::PIPE_ACCESS_DUPLEX, 4, "");
  ASSERT_TRUE(server.ok());
  // A client in another process, and one in this process.
  test::ChildProcess peer("exec /usr/bin/python3 -c \"import socket,sys,time; s=socket.socket(socket.AF_UNIX); "
                          "s.connect(sys.argv[1]); print('up', flush=True); time.sleep(30)\" '" +
                          winsim::host_path(kPipe).string() + "'");
  // The child prints after its connect succeeded, so accept() has a client waiting. It then sleeps
  // to stay alive while its process is looked up.
  ASSERT_EQ(peer.read_line(), "up");
  auto from_peer = server->accept();
  ASSERT_TRUE(from_peer.ok());
  // The command starts with exec, so python replaces the shell and keeps its process id. On an
  // error value_or gives 0, which no child has.
  EXPECT_EQ(win::pipe_client_process_id(from_peer->native()).value_or(0), static_cast<win::DWORD>(peer.pid()));
  auto client = win::open_pipe_client(kPipe, win::GENERIC_WRITE, 0);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(win::pipe_server_process_id(client->native()).value_or(0), static_cast<win::DWORD>(::getpid()));

  // The rules come after the successful lookups and use the same handles, so the errors can only
  // come from them. Two different codes show that each wrapper passes on the error of its own
  // call.
  ASSERT_TRUE(winsim::add_fault_rule({"GetNamedPipeServerProcessId", "", 6}).ok());
  ASSERT_TRUE(winsim::add_fault_rule({"GetNamedPipeClientProcessId", "", 1}).ok());
  EXPECT_EQ(win::pipe_server_process_id(client->native()).error().os_code(), 6u);
  EXPECT_EQ(win::pipe_client_process_id(from_peer->native()).error().os_code(), 1u);
}

// Who may see which processes, and each one's account as its token's SID.
TEST_F(PipeSecurity, ANonAdministratorSeesOnlyTheProcessesOfItsSession) {
  // exec and env both replace the process image, so pid() is python's own id. Reading "up" later
  // proves that python is running, not still the shell or env.
  auto start = [](const char* user, const char* session) {
    return test::ChildProcess(std::string("exec env WINSIM_PROCESS_USER=") + user + " WINSIM_PROCESS_SESSION=" + session +
                              " /usr/bin/python3 -c \"print('up', flush=True); import time; time.sleep(30)\"");
  };
  auto system1 = start("SYSTEM", "1");
  auto bob2 = start("bob", "2");
  ASSERT_EQ(system1.read_line(), "up");
  ASSERT_EQ(bob2.read_line(), "up");
  struct Seen {
    win::DWORD session = 0;
    std::string sid;
    std::string name;
  };
  // Looks one process up in a fresh enumeration and gives nullopt if the caller may not see it.
  // Each call enumerates anew, so the result follows the identity set last.
  auto list = [](win::DWORD pid) -> std::optional<Seen> {
    win::WTS_PROCESS_INFOW* info = nullptr;
    win::DWORD count = 0;
    EXPECT_TRUE(win::WTSEnumerateProcessesW(win::WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count));
    std::optional<Seen> out;
    for (win::DWORD i = 0; i < count; ++i) {
      if (info[i].ProcessId != pid) continue;
      win::LPWSTR sid = nullptr;
      EXPECT_TRUE(win::ConvertSidToStringSidW(info[i].pUserSid, &sid));
      // Name and SID are copied into strings here because the entry's pointers lead into the block
      // that WTSFreeMemory releases.
      out = Seen{info[i].SessionId, *utf16_to_utf8(std::u16string_view(sid)),
                 *utf16_to_utf8(std::u16string_view(info[i].pProcessName))};
      win::LocalFree(sid);
    }
    win::WTSFreeMemory(info);
    return out;
  };
  const auto sys_pid = static_cast<win::DWORD>(system1.pid());
  const auto bob_pid = static_cast<win::DWORD>(bob2.pid());
  const auto self = static_cast<win::DWORD>(::getpid());

  // Session 1 holds the SYSTEM child but not bob's. Alice sees the first although it runs under
  // another account, so the session decides.
  as("alice", "1");
  auto seen = list(sys_pid);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->session, 1u);
  EXPECT_EQ(seen->sid, "S-1-5-18");
  // Only the prefix is compared, as python3 may run under a name with a version suffix.
  EXPECT_EQ(seen->name.substr(0, 6), "python");
  EXPECT_FALSE(list(bob_pid));  // another session
  ASSERT_TRUE(list(self));
  EXPECT_EQ(list(self)->sid, winsim::account_sid("alice"));

  // SYSTEM in session 0 sees a process of session 2, so for this account the session does not
  // limit the list.
  as("SYSTEM", "0");
  ASSERT_TRUE(list(bob_pid));
  EXPECT_EQ(list(bob_pid)->sid, winsim::account_sid("bob"));
  EXPECT_EQ(list(bob_pid)->session, 2u);

  ASSERT_TRUE(winsim::add_fault_rule({"WTSEnumerateProcessesW", "", 5}).ok());
  win::WTS_PROCESS_INFOW* info = nullptr;
  win::DWORD count = 0;
  EXPECT_FALSE(win::WTSEnumerateProcessesW(win::WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count));
  EXPECT_EQ(win::GetLastError(), 5u);
}

}  // namespace pipe_security_test
}  // namespace kv
