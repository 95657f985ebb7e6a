// A session's frame and control pipes. The helper's side runs in this process as
// LocalSystem in session 1 (alice is logged on there); clients are this process acting as
// another account, or separate processes. Pipe servers of other accounts (a squatter, or
// the real helper seen from the worker) are the pipe_server_launch tool run as that
// account. The worker's retries sleep on a clock that only moves when they sleep.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "host-service/frame_pipe/pipe_connect.hpp"
#include "host-service/frame_pipe/session_pipes.hpp"
#include "host-service/spawn.hpp"
#include "platform/base/log.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/namedpipe.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_sessions.hpp"
#include "tests/host-service/helper_fixture.hpp"
#include "tests/support/child_process.hpp"

namespace kv {
namespace session_pipes_test {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A clock that moves only by the worker's sleeps; a hook runs after each one.
class SleepHookClock final : public Clock {
 public:
  WallTime wall_now() override { return inner_.wall_now(); }
  MonoTime mono_now() override { return inner_.mono_now(); }
  void sleep_for(std::chrono::nanoseconds d) override {
    inner_.advance(d);
    ++sleeps;
    if (on_sleep) on_sleep(sleeps);
  }
  int sleeps = 0;
  std::function<void(int)> on_sleep;

 private:
  ManualClock inner_;
};

class SessionPipes : public test::HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    log::set_lowest_level_for_tests(log::Level::Debug);
    ASSERT_TRUE(service::enable_tcb_privilege().ok());
  }
  void TearDown() override {
    log::set_lowest_level_for_tests(log::Level::Info);
    HelperTest::TearDown();
  }
  // A pipe server of the account, in a process of its own, holding the pipe until stopped;
  // the caller's account must be admitted by `sddl`.
  static test::ChildProcess launch_server(const std::string& user, const std::string& session, const std::string& name,
                                          const std::string& sddl) {
    test::ChildProcess child("exec env WINSIM_PROCESS_USER=" + user + " WINSIM_PROCESS_SESSION=" + session + " '" +
                             KV_PIPE_SERVER_LAUNCH_BIN + "' '" + name + "' 255 '" + sddl + "' /bin/sleep 60");
    // Serving once a client reaches this process's instance (a socket left by an earlier
    // server may still lie there).
    for (int i = 0; i < 2000; ++i) {
      auto probe = win::open_pipe_client(name, win::GENERIC_READ, 0);
      if (probe.ok() && win::pipe_server_process_id(probe->native()).value_or(0) == static_cast<uint32_t>(child.pid()))
        return child;
      std::this_thread::sleep_for(milliseconds(5));
    }
    ADD_FAILURE() << "the pipe server did not come up: " << child.stderr_text();
    return child;
  }
  // Stops such a server and waits until its pipe is gone (the program it ran, which held
  // the listening socket, goes a moment after the tool).
  static void stop_server(test::ChildProcess& child, const std::string& name) {
    child.stop();
    for (int i = 0; i < 1000; ++i) {
      auto probe = win::open_pipe_client(name, win::GENERIC_READ, 0);
      if (!probe.ok() && probe.error().os_code() == win::ERROR_FILE_NOT_FOUND) return;
      std::this_thread::sleep_for(milliseconds(5));
    }
    ADD_FAILURE() << "the pipe outlived its server";
  }
  static std::vector<std::string> pipe_dir_entries() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(winsim::root() / "pipe", ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  asio::io_context io_;
};

TEST_F(SessionPipes, AccessLists) {
  EXPECT_EQ(service::frame_pipe_name(0), "\\\\.\\pipe\\kelvara-host-frames-s0");
  EXPECT_EQ(service::control_pipe_name(0), "\\\\.\\pipe\\kelvara-host-control-s0");
  EXPECT_EQ(service::frame_pipe_name(12), "\\\\.\\pipe\\kelvara-host-frames-s12");

  auto pipes = service::create_session_pipes(io_.get_executor(), 1);
  ASSERT_TRUE(pipes.ok()) << pipes.error().one_line();
  const std::string alice = winsim::account_sid("alice");
  EXPECT_EQ(pipes->sddl, "D:P(A;;GA;;;SY)(A;;GRGW;;;" + alice + ")");
  EXPECT_EQ(pipes->frame_name, service::frame_pipe_name(1));
  EXPECT_EQ(pipes->control_name, service::control_pipe_name(1));
  const win::PipeInstanceOptions want{
      win::PIPE_ACCESS_DUPLEX | win::FILE_FLAG_OVERLAPPED | win::FILE_FLAG_FIRST_PIPE_INSTANCE,
      win::PIPE_TYPE_BYTE | win::PIPE_READMODE_BYTE | win::PIPE_REJECT_REMOTE_CLIENTS, 255, 65'536, 65'536, 0};
  EXPECT_EQ(pipes->frame.server.options(), want);
  EXPECT_EQ(pipes->control.server.options(), want);
  const auto created = lines_with("frame pipe created (SYSTEM is the server; the ACL admits SYSTEM and this SID only)");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_NE(created[0].find("console_user_sid=\"" + alice + "\""), std::string::npos) << created[0];

  // Who may open either pipe: LocalSystem and the console user; not another user, not an
  // administrator, wherever they sit.
  ASSERT_TRUE(winsim::set_administrator("carol", true));
  struct Client {
    const char* user;
    const char* session;
    bool opens;
  };
  for (const Client c : {Client{"bob", "1", false}, Client{"bob", "2", false}, Client{"carol", "1", false},
                         Client{"carol", "2", false}, Client{"alice", "1", true}, Client{"SYSTEM", "0", true}}) {
    for (const std::string& name : {pipes->frame_name, pipes->control_name}) {
      SCOPED_TRACE(std::string(c.user) + " session " + c.session + " " + name);
      as(c.user, c.session);
      auto h = win::open_pipe_client(name, win::GENERIC_READ | win::GENERIC_WRITE, 0);
      EXPECT_EQ(h.ok(), c.opens);
      if (!c.opens) {
        EXPECT_EQ(h.error().os_code(), win::ERROR_ACCESS_DENIED);
      }
    }
  }
  as("SYSTEM", "1");

  // A second pair while the first is held fails on the frame pipe and leaves nothing of
  // its own: the first pair's sockets are the only ones, and they still serve.
  const auto before = pipe_dir_entries();
  ASSERT_EQ(before.size(), 2u);
  auto again = service::create_session_pipes(io_.get_executor(), 1);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().chain().front(), "create frame pipe \\\\.\\pipe\\kelvara-host-frames-s1");
  EXPECT_EQ(again.error().os_code(), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(pipe_dir_entries(), before);
  as("alice", "1");
  EXPECT_TRUE(win::open_pipe_client(pipes->frame_name, win::GENERIC_WRITE, 0).ok());
  as("SYSTEM", "1");
  pipes = Error("dropped");
  EXPECT_TRUE(pipe_dir_entries().empty());
}

// The failures of creation, each leaving no pipe behind.
TEST_F(SessionPipes, CreationFailuresLeaveNoPipe) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string chain_front;
  };
  const std::vector<Case> cases = {
      {"the control pipe cannot be created: the frame pipe made a moment earlier goes too",
       [] { ASSERT_TRUE(winsim::add_fault_rule({"CreateNamedPipeW", "kelvara-host-control-s1", 5}).ok()); },
       "create frame pipe \\\\.\\pipe\\kelvara-host-control-s1"},
      {"the access list cannot be converted",
       [] {
         ASSERT_TRUE(winsim::add_fault_rule({"ConvertStringSecurityDescriptorToSecurityDescriptorW", "", 1337}).ok());
       },
       "ConvertStringSecurityDescriptorToSecurityDescriptorW(frame pipe SDDL)"},
      {"nobody is logged on", [] { ASSERT_TRUE(winsim::logoff_session(1).ok()); },
       "WTSQueryUserToken(session 1) for the frame-pipe ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    auto pipes = service::create_session_pipes(io_.get_executor(), 1);
    ASSERT_FALSE(pipes.ok());
    EXPECT_EQ(pipes.error().chain().front(), c.chain_front);
    EXPECT_TRUE(pipe_dir_entries().empty());
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    ASSERT_TRUE(winsim::logon_session(1, "alice").ok());
    // Nothing is left that would stop the next attempt.
    EXPECT_TRUE(service::create_session_pipes(io_.get_executor(), 1).ok());
  }
  // Logged before either pipe is made; not for the session without a user.
  EXPECT_EQ(lines_with("frame pipe created").size(), 5u);
}

// The helper serves only the worker it started, and the worker's ends go one way each.
TEST_F(SessionPipes, HelperServesOnlyItsWorkerAndTheWorkerEndsGoOneWay) {
  auto pipes = service::create_session_pipes(io_.get_executor(), 1);
  ASSERT_TRUE(pipes.ok()) << pipes.error().one_line();
  const auto worker = static_cast<uint32_t>(::getpid());  // this process plays the worker's part
  std::promise<Result<asio::local::stream_protocol::socket>> accepted;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        accepted.set_value(co_await service::accept_worker_client(pipes->frame, pipes->frame_name, worker));
      },
      asio::detached);
  std::thread io_thread([this] { io_.run(); });

  // Another process reaches the socket first: it is dropped, and the wait goes on.
  test::ChildProcess impostor("exec /usr/bin/python3 -c \"import socket,sys,time; s=socket.socket(socket.AF_UNIX); "
                              "s.connect(sys.argv[1]); print('up', flush=True); time.sleep(30)\" '" +
                              host(pipes->frame_name).string() + "'");
  ASSERT_EQ(impostor.read_line(), "up");
  for (int i = 0; i < 1000 && lines_with("not the capture worker").empty(); ++i) std::this_thread::sleep_for(milliseconds(5));
  const auto dropped = lines_with("dropped a session pipe client that is not the capture worker this helper started");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_NE(dropped[0].find("the client is process " + std::to_string(impostor.pid()) + ", not the capture worker " +
                            std::to_string(worker)),
            std::string::npos)
      << dropped[0];

  as("alice", "1");
  auto frame_end = win::open_pipe_client(pipes->frame_name, win::GENERIC_WRITE, 0);
  ASSERT_TRUE(frame_end.ok());
  auto control_end = win::open_pipe_client(pipes->control_name, win::GENERIC_READ, 0);
  ASSERT_TRUE(control_end.ok());
  auto fut = accepted.get_future();
  ASSERT_EQ(fut.wait_for(seconds(20)), std::future_status::ready);
  auto stream = fut.get();
  io_thread.join();
  ASSERT_TRUE(stream.ok()) << stream.error().one_line();

  uint8_t b[4] = {1, 2, 3, 4};
  EXPECT_EQ(frame_end->read(b).error().os_code(), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(control_end->write(b).error().os_code(), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(control_end->write_all(b).error().os_code(), win::ERROR_ACCESS_DENIED);
  ASSERT_TRUE(frame_end->write_all(b).ok());
  uint8_t got[4] = {};
  EXPECT_EQ(asio::read(*stream, asio::buffer(got)), 4u);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 4), std::vector<uint8_t>(b, b + 4));
}

// A pipe that another account created first is never used: the worker closes it, logs
// that once, keeps retrying, and connects when the helper's own instance appears.
TEST_F(SessionPipes, SquatterRefused) {
  const std::string name = service::frame_pipe_name(1);
  const std::string sddl = service::session_pipe_sddl(winsim::account_sid("alice"));
  auto squatter = launch_server("bob", "1", name, "D:(A;;GA;;;WD)");
  as("alice", "1");  // the worker

  test::ChildProcess helper;
  SleepHookClock clock;
  clock.on_sleep = [&](int n) {
    if (n != 3) return;
    stop_server(squatter, name);
    helper = launch_server("SYSTEM", "1", name, sddl);
  };
  auto h = service::connect_frame_pipe(name, service::kWorkerPipeConnectTimeout, false, &clock);
  ASSERT_TRUE(h.ok()) << h.error().one_line();
  EXPECT_EQ(clock.sleeps, 3);  // connected on the first attempt after the helper's pipe appeared
  EXPECT_EQ(win::pipe_server_process_id(h->native()).value_or(0), static_cast<uint32_t>(helper.pid()));
  const auto refused = lines_with("the pipe is not served by LocalSystem in this session - closed it unused; retrying");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("is not LocalSystem in session 1"), std::string::npos) << refused[0];
  EXPECT_EQ(lines_with("frame pipe not ready; retrying").size(), 3u);
  const auto connected = lines_with("connected to the SYSTEM side");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_NE(connected[0].find("read_only=false"), std::string::npos);

  // Other servers the worker never uses: the user's own process, LocalSystem in another
  // session, an administrator. Each ends in the time-out with the reason.
  stop_server(helper, name);
  ASSERT_TRUE(winsim::set_administrator("carol", true));
  struct Squat {
    const char* user;
    const char* session;
  };
  for (const Squat s : {Squat{"alice", "1"}, Squat{"SYSTEM", "0"}, Squat{"carol", "1"}}) {
    SCOPED_TRACE(std::string(s.user) + " in session " + s.session);
    auto server = launch_server(s.user, s.session, name, sddl);
    SleepHookClock quick;
    auto refused_handle = service::connect_frame_pipe(name, seconds(2), true, &quick);
    ASSERT_FALSE(refused_handle.ok());
    EXPECT_EQ(refused_handle.error().one_line(),
              "could not connect to " + name + " within 2s: the pipe's server process " +
                  std::to_string(server.pid()) + " is not LocalSystem in session 1");
    EXPECT_EQ(quick.sleeps, 4);
    stop_server(server, name);
  }
}

// With no helper at all the worker gives up after 30 s, about 60 attempts later.
TEST_F(SessionPipes, WorkerGivesUpAfterThirtySecondsWithoutAHelper) {
  as("alice", "1");
  SleepHookClock clock;
  const std::string name = service::control_pipe_name(1);
  auto h = service::connect_frame_pipe(name, service::kWorkerPipeConnectTimeout, true, &clock);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(clock.sleeps, 60);
  EXPECT_EQ(h.error().os_code(), win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(h.error().chain().front(), "could not connect to " + name + " within 30s");
  // A line each attempt, or, past the burst the log lets through from one place, one held
  // back and counted.
  EXPECT_EQ(lines_with("frame pipe not ready; retrying").size() + log::held_back_total_for_tests(), 60u);
  EXPECT_TRUE(lines_with("not served by LocalSystem").empty());
}

}  // namespace session_pipes_test
}  // namespace kv
