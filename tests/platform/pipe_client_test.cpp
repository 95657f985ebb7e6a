// Named-pipe clients and servers of the simulated machine: Unix sockets under the machine
// root, Win32 error numbers, access lists, the administrators-only prefix.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <functional>

#include "platform/win/fileapi.hpp"
#include "platform/win/namedpipe.hpp"
#include "platform/win/namedpipe_asio.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "tests/support/testsupport.hpp"

namespace {

using namespace kv::win;

constexpr const char* kPipe = "\\\\.\\pipe\\kelvara-test-pipe";
constexpr const char* kTailscale = "\\\\.\\pipe\\ProtectedPrefix\\Administrators\\Tailscale\\tailscaled";
constexpr DWORD kDuplex = GENERIC_READ | GENERIC_WRITE;

class PipeClient : public kv::test::MachineTest {
 protected:
  // The simulated machine takes the caller's account from the environment, so a switch covers each
  // later call in this process, servers and clients alike, until the next switch.
  void as_user(const char* user) { set_env("WINSIM_PROCESS_USER", user); }
};

// Nothing means the open connected; the client handle is dropped again on return. A failure that
// carries no Win32 number comes back as 0, so it cannot be mistaken for a connection.
std::optional<DWORD> open_error(const char* path, DWORD access = kDuplex, DWORD flags = 0) {
  auto r = open_pipe_client(path, access, flags);
  if (r.ok()) return std::nullopt;
  return r.error().os_code().value_or(0);
}

// A socket at the pipe's place whose server is gone (bound, never listening).
int leftover_socket(const char* path) {
  const auto host = kv::winsim::host_path(path).string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address supplies the NUL after the path, which the copy below leaves out. The host
  // path must therefore be shorter than sun_path.
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, host.data(), host.size());
  // Binding creates the socket file, and without a listen a connect to it gets ECONNREFUSED. The
  // caller closes the descriptor; closing it leaves the file in place.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  return fd;
}

TEST_F(PipeClient, ConnectOutcomesMapToWin32Errors) {
  struct Case {
    const char* what;
    // Whatever a row must keep open goes into these vectors, which the loop owns. A server held
    // only inside the lambda would be gone before the open under test.
    std::function<void(std::vector<PipeServer>&, std::vector<PipeHandle>&, std::vector<int>&)> arrange;
    std::optional<DWORD> expected;  // nothing: connected
  };
  const Case cases[] = {
      {"a listening server",
       [](auto& servers, auto&, auto&) { servers.push_back(*create_named_pipe(kPipe, PIPE_ACCESS_DUPLEX, 4, "")); },
       std::nullopt},
      {"no server", [](auto&, auto&, auto&) {}, ERROR_FILE_NOT_FOUND},
      {"a server that is gone", [](auto&, auto&, auto& fds) { fds.push_back(leftover_socket(kPipe)); },
       ERROR_FILE_NOT_FOUND},
      {"every instance taken (full backlog)",
       [](auto& servers, auto& clients, auto&) {
         // With a limit of one instance, the first client uses it up by connecting, though the
         // server never accepts it. The open under test is then the second and finds the pipe
         // busy.
         servers.push_back(*create_named_pipe(kPipe, PIPE_ACCESS_DUPLEX, 1, ""));
         clients.push_back(*open_pipe_client(kPipe, kDuplex, 0));
       },
       ERROR_PIPE_BUSY},
      {"an access list without the caller",
       [](auto& servers, auto&, auto&) {
         // SY is the local system and BA the administrators' group. Alice is neither, and an
         // access list that matches no entry to the caller grants nothing.
         servers.push_back(*create_named_pipe(kPipe, PIPE_ACCESS_DUPLEX, 4, "D:P(A;;GA;;;SY)(A;;GA;;;BA)"));
       },
       ERROR_ACCESS_DENIED},
      {"an access list granting read only",
       [](auto& servers, auto&, auto&) {
         // The open asks for reading and writing at once. Interactive users get only GR here, so
         // the write half is missing and the whole open is refused rather than reduced to reading.
         servers.push_back(*create_named_pipe(kPipe, PIPE_ACCESS_DUPLEX, 4, "D:P(A;;GA;;;SY)(A;;GR;;;IU)"));
       },
       ERROR_ACCESS_DENIED},
      {"an access list admitting interactive users",
       [](auto& servers, auto&, auto&) {
         servers.push_back(*create_named_pipe(kPipe, PIPE_ACCESS_DUPLEX, 4, "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)"));
       },
       std::nullopt},
      {"an access list denying the caller's own SID",
       [](auto& servers, auto&, auto&) {
         // Entries are taken in order: the denial of alice's SID stands before the grant to
         // everyone (WD), so the later grant does not help her.
         const std::string sddl = "D:P(D;;GA;;;" + kv::winsim::account_sid("alice") + ")(A;;GA;;;WD)";
         servers.push_back(*create_named_pipe(kPipe, PIPE_ACCESS_DUPLEX, 4, sddl));
       },
       ERROR_ACCESS_DENIED},
      {"a fault rule on the pipe's path",
       [](auto& servers, auto&, auto&) {
         servers.push_back(*create_named_pipe(kPipe, PIPE_ACCESS_DUPLEX, 4, ""));
         // The server above would admit this client, so 1231 can only come from the rule. A failed
         // assertion here leaves just the lambda; the row then fails at the comparison in the
         // loop.
         ASSERT_TRUE(kv::winsim::add_fault_rule({"CreateFileW", "kelvara-test-pipe", 1231, 1, 1}).ok());
       },
       1231u},
  };
  // This precedes the arranging, so the servers are created by alice too. The denied rows thus
  // also show that having made a pipe gives its creator no way past the access list.
  as_user("alice");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<PipeServer> servers;
    std::vector<PipeHandle> clients;
    std::vector<int> fds;
    c.arrange(servers, clients, fds);
    EXPECT_EQ(open_error(kPipe), c.expected);
    // A refused open must leave the same number as the last error. For a connected row the
    // fallback compares the last error with itself, so nothing is demanded of it.
    EXPECT_EQ(GetLastError(), c.expected.value_or(GetLastError()));
    ASSERT_TRUE(kv::winsim::clear_fault_rules().ok());
    // Closing a bound Unix socket does not remove its file; the unlink that follows frees the name
    // for the next row.
    for (int fd : fds) ::close(fd);
    ::unlink(kv::winsim::host_path(kPipe).c_str());
  }
}

// On Linux a refused connect means a socket file nobody listens on, so it reads as a missing pipe
// just like ENOENT. EAGAIN is what a non-blocking connect to a Unix socket with a full backlog
// returns, hence busy.
TEST(PipeClientErrno, ConnectErrnoTable) {
  EXPECT_EQ(pipe_connect_error(ENOENT), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(pipe_connect_error(ECONNREFUSED), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(pipe_connect_error(EACCES), ERROR_ACCESS_DENIED);
  EXPECT_EQ(pipe_connect_error(EAGAIN), ERROR_PIPE_BUSY);
}

TEST_F(PipeClient, CreateFileOnAPipePathIsABlockingClient) {
  auto server = create_named_pipe(kPipe, PIPE_ACCESS_DUPLEX, 4, "");
  ASSERT_TRUE(server.ok()) << server.error().one_line();
  auto file = create_file(kPipe, kDuplex, 0, OPEN_EXISTING);
  ASSERT_TRUE(file.ok()) << file.error().one_line();
  // One thread plays both ends: the client's connection is already queued, so this accept finds it
  // without waiting.
  auto served = server->accept();
  ASSERT_TRUE(served.ok());
  ASSERT_TRUE(file->write_all("arm_pairing").ok());
  uint8_t buf[64];
  auto n = served->read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "arm_pairing");
  auto pid = served->peer_process_id();
  ASSERT_TRUE(pid.ok());
  // Client and server live in this process, so the peer's id is our own.
  EXPECT_EQ(*pid, static_cast<DWORD>(::getpid()));
  const std::string reply = R"({"ok":true})";
  ASSERT_TRUE(served->write_all({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()}).ok());
  // The server's end closes before the client has read. The reply must still arrive whole, and
  // only the read after it reports the end, as a success with 0 bytes.
  served->close();
  auto got = file->read(buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *got), reply);
  auto end = file->read(buf);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 0u);
  // Writing to a pipe whose server end is gone fails instead of killing the process.
  auto late = file->write_all("more");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().os_code(), ERROR_NO_DATA);
}

TEST_F(PipeClient, AnOverlappedHandleIsAnAsioLocalStream) {
  auto server = create_named_pipe(kPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 4, "");
  ASSERT_TRUE(server.ok()) << server.error().one_line();
  boost::asio::io_context io;
  auto acceptor = adopt_pipe_listener(io.get_executor(), *server);
  ASSERT_TRUE(acceptor.ok());

  // The open neither waits for the server to accept nor blocks afterwards.
  auto client = open_pipe_client(kPipe, kDuplex, FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION);
  ASSERT_TRUE(client.ok()) << client.error().one_line();
  auto stream = adopt_pipe_stream(io.get_executor(), std::move(*client));
  ASSERT_TRUE(stream.ok());

  std::string request = "GET /localapi/v0/status HTTP/1.1\r\n\r\n";
  // async_read completes once its buffer is full, so both receiving strings have exactly the
  // length of the message expected. They and the socket are locals of the test because the
  // handlers refer to them while the loop runs.
  std::string received(request.size(), '\0');
  std::string answer = "HTTP/1.1 200 OK\r\n\r\n{}";
  std::string answer_received(answer.size(), '\0');
  boost::asio::local::stream_protocol::socket served(io);
  acceptor->async_accept(served, [&](boost::system::error_code ec) {
    ASSERT_FALSE(ec) << ec.message();
    boost::asio::async_read(served, boost::asio::buffer(received), [&](boost::system::error_code ec2, size_t) {
      ASSERT_FALSE(ec2);
      boost::asio::async_write(served, boost::asio::buffer(answer), [&](boost::system::error_code, size_t) {});
    });
  });
  boost::asio::async_write(*stream, boost::asio::buffer(request), [&](boost::system::error_code ec, size_t) {
    ASSERT_FALSE(ec);
    boost::asio::async_read(*stream, boost::asio::buffer(answer_received), [](boost::system::error_code, size_t) {});
  });
  // The loop returns as soon as no handler is left; ten seconds only bounds a stalled exchange,
  // which the comparisons below then catch because the strings still hold NULs.
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(received, request);
  EXPECT_EQ(answer_received, answer);

  // A handle opened without FILE_FLAG_OVERLAPPED would block the loop: refused.
  auto blocking = open_pipe_client(kPipe, kDuplex, 0);
  ASSERT_TRUE(blocking.ok());
  auto refused = adopt_pipe_stream(io.get_executor(), std::move(*blocking));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().os_code(), ERROR_INVALID_PARAMETER);
}

TEST_F(PipeClient, OnlyAnAdministratorCreatesAPipeUnderTheProtectedPrefix) {
  ASSERT_TRUE(kv::winsim::set_administrator("bob", true).ok());
  // The rows show that the prefix is recognised whatever its case and after dot segments are
  // resolved: x\..\ProtectedPrefix counts as ProtectedPrefix. A name that climbs above the pipe
  // root is invalid instead of denied.
  struct Case {
    const char* user;
    const char* name;
    std::optional<DWORD> expected;
  } cases[] = {
      {"alice", kTailscale, ERROR_ACCESS_DENIED},
      {"alice", "\\\\.\\pipe\\protectedprefix\\ADMINISTRATORS\\Tailscale\\tailscaled", ERROR_ACCESS_DENIED},
      {"alice", "\\\\.\\pipe\\x\\..\\ProtectedPrefix\\Administrators\\Tailscale\\tailscaled", ERROR_ACCESS_DENIED},
      {"alice", "\\\\.\\pipe\\ProtectedPrefix\\.\\Administrators\\tailscaled", ERROR_ACCESS_DENIED},
      {"alice", "\\\\.\\pipe\\..\\ProtectedPrefix\\Administrators\\tailscaled", ERROR_INVALID_NAME},
      {"alice", "\\\\.\\pipe\\Tailscale\\tailscaled", std::nullopt},
      {"carol", kTailscale, ERROR_ACCESS_DENIED},
      {"bob", kTailscale, std::nullopt},
      {"SYSTEM", kTailscale, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.name);
    as_user(c.user);
    // Each server ends with its iteration. Otherwise the first-instance flag would refuse SYSTEM
    // the name that bob's row had just taken.
    auto server = create_named_pipe(c.name, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, 4, "");
    EXPECT_EQ(server.ok() ? std::nullopt : server.error().os_code(), c.expected);
  }
  // The impostor's pipe is not the daemon's: a client of the real name finds nothing.
  as_user("alice");
  auto impostor = create_named_pipe("\\\\.\\pipe\\Tailscale\\tailscaled", PIPE_ACCESS_DUPLEX, 4, "");
  ASSERT_TRUE(impostor.ok());
  as_user("SYSTEM");
  EXPECT_EQ(open_error(kTailscale), ERROR_FILE_NOT_FOUND);
  auto daemon = create_named_pipe(kTailscale, PIPE_ACCESS_DUPLEX, 4, "D:P(A;;GA;;;SY)(A;;GA;;;BA)");
  ASSERT_TRUE(daemon.ok());
  EXPECT_EQ(open_error(kTailscale), std::nullopt);
  as_user("alice");
  // The same open that found nothing before the daemon's pipe existed is now denied: alice reaches
  // the real pipe, and its list names only SYSTEM and administrators. Bob passes through BA.
  EXPECT_EQ(open_error(kTailscale), ERROR_ACCESS_DENIED);
  as_user("bob");
  EXPECT_EQ(open_error(kTailscale), std::nullopt);
}

TEST_F(PipeClient, AKilledServersAccessListAnswersForNothing) {
  // A server process that dies without closing its pipe (killed) leaves its socket and
  // its access list behind; a client then finds no pipe, not a denied one.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto server = create_named_pipe(kPipe, PIPE_ACCESS_DUPLEX, 4, "D:P(A;;GA;;;SY)");
    ::_exit(server.ok() ? 0 : 1);  // no clean-up, as a kill would leave it
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Without this check a child that failed to create the pipe would also lead to "not found", and
  // the test would pass without a leftover.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  as_user("alice");
  // Alice is not on the dead server's list, so a list still in force would show up as an access
  // denial.
  EXPECT_EQ(open_error(kPipe), ERROR_FILE_NOT_FOUND);
  // While a server holds the pipe, its list decides.
  as_user("SYSTEM");
  auto server = create_named_pipe(kPipe, PIPE_ACCESS_DUPLEX, 4, "D:P(A;;GA;;;SY)");
  ASSERT_TRUE(server.ok()) << server.error().one_line();
  as_user("alice");
  EXPECT_EQ(open_error(kPipe), ERROR_ACCESS_DENIED);
}

TEST_F(PipeClient, FirstInstanceFlagRefusesAnExistingPipe) {
  auto first = create_named_pipe(kPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, 4, "");
  ASSERT_TRUE(first.ok()) << first.error().one_line();
  auto again = create_named_pipe(kPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, 4, "");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().os_code(), ERROR_ACCESS_DENIED);
  // Leaving the flag out does not admit a second server either, although the limit is 4; only the
  // number differs, busy instead of denied.
  auto another_instance = create_named_pipe(kPipe, PIPE_ACCESS_DUPLEX, 4, "");
  ASSERT_FALSE(another_instance.ok());
  EXPECT_EQ(another_instance.error().os_code(), ERROR_PIPE_BUSY);
  first->close();
  EXPECT_EQ(open_error(kPipe), ERROR_FILE_NOT_FOUND);  // the name went with its server

  // What a killed server leaves behind does not hold the name.
  const int leftover = leftover_socket(kPipe);
  // The leftover's descriptor is still open at this point, so the name is free because nobody
  // listens on it, not because its owner closed it.
  auto after_crash = create_named_pipe(kPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, 4, "");
  EXPECT_TRUE(after_crash.ok()) << after_crash.error().one_line();
  EXPECT_EQ(open_error(kPipe), std::nullopt);
  ::close(leftover);
}

TEST_F(PipeClient, ARootTooLongForASocketAddressFailsWithoutTruncating) {
  // 108 bytes of sun_path: a root of 100 characters leaves no room for \pipe\NAME.
  std::string long_root = root_.string() + "/";
  while (long_root.size() < 100) long_root += "r";
  ASSERT_TRUE(std::filesystem::create_directories(long_root));
  set_env("WINSIM_ROOT", long_root.c_str());
  // The new root is an empty folder, so the machine has to be set up again there before any call
  // can use it.
  ASSERT_TRUE(kv::winsim::init_machine().ok());

  auto server = create_named_pipe(kPipe, PIPE_ACCESS_DUPLEX, 4, "");
  ASSERT_FALSE(server.ok());
  // The socket path would need 100 characters of root, 6 for /pipe/ and 17 for the name: 123,
  // beyond the 108 bytes available. Server and client must both report this, since a shortened
  // path could name some other pipe.
  EXPECT_EQ(server.error().os_code(), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(open_error(kPipe), ERROR_FILENAME_EXCED_RANGE);
  auto file = create_file(kPipe, kDuplex, 0, OPEN_EXISTING);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().os_code(), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(file.error().one_line(), "The filename or extension is too long. (os error 206)");
  // Nothing was made at a shortened name.
  EXPECT_TRUE(std::filesystem::is_empty(kv::winsim::root() / "pipe"));
}

}  // namespace
