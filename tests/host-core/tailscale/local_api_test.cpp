// The daemon client against the Python stand-in on the simulated named pipe: the request
// bytes, the answers, the open failures and the 3-second limit.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "core/async/task.hpp"
#include "host-core/tailscale/local_api_client.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/host-core/tailscale/daemon_standin.hpp"
#include "tests/host-core/tailscale/result_text.hpp"
#include "tests/host-core/tailscale/tailscale_test_support.hpp"

namespace kv::tailscale::test {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using nlohmann::json;

LocalApiResult<std::string> ask(LocalApiRequest request) {
  return async::block_on(tailscale_localapi_request(request));
}

std::string status_with(const json& answer) {
  return json{{"routes", {{"/localapi/v0/status", answer}}}}.dump();
}

TEST_F(LocalApi, AnswersFromTheStandin) {
  use_manual_clock();  // 32 MiB under the sanitizers on a busy machine may take more than 3 s
  auto daemon = DaemonStandin::start(json::object());
  ASSERT_TRUE(daemon->serving()) << daemon->failure_text();
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // The label of the 403 and 401 rows is also data: it is spliced into the expected warning after
  // "status=", so it has to stay the bare number. In the chunked rows the size 7 is the length of
  // {"a":1}. Status 65536 is one more than 16 bits can hold and has to be turned down as no
  // status, not wrapped to 0.
  struct Case {
    const char* what;
    json answer;
    std::string expected;
    int warnings = 0;
  } cases[] = {
      {"a JSON body", json_answer(200, {{"BackendState", "Running"}}), "ok:{\"BackendState\": \"Running\"}"},
      {"chunked with an extension",
       raw_answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n7;ext=1\r\n{\"a\":1}\r\n0\r\n\r\n"),
       "ok:{\"a\":1}"},
      {"chunked without its last chunk",
       raw_answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n"),
       "Malformed(chunk size line not terminated)"},
      {"404", text_answer(404, "no such peer"), "RefusedAddress(404)"},
      {"500", text_answer(500, "{}"), "RefusedAddress(500)"},
      {"403", text_answer(403, "denied"), "TokenUnreadable", 1},
      {"401", text_answer(401, "denied"), "TokenUnreadable", 1},
      {"status 65536", raw_answer("HTTP/1.1 65536 X\r\n\r\n{}"), "Malformed(no HTTP status)"},
      {"no blank line", raw_answer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n{}"),
       "Malformed(no HTTP body)"},
      {"closed without a word", raw_answer(""), "Malformed(no HTTP body)"},
      {"a Content-Length that disagrees", raw_answer("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n[1,2]"), "ok:[1,2]"},
      {"an answer of 32 MiB and one byte", json{{"raw", head}, {"pad_to", (32 << 20) + 1}},
       "Malformed(answer too large)"},
  };
  size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    daemon->set_scenario(json::parse(status_with(c.answer)));
    // The sink keeps the lines of earlier rows, so a row is judged by the difference: the 401 row
    // starts at 1 line and has to end at 2.
    const size_t warnings_before = lines_with("refused this account over the named pipe").size();
    EXPECT_EQ(describe(ask(LocalApiRequest::status())), c.expected);
    ++asked;
    // The rows all send the same request, so the running count is what shows that this row's
    // request arrived. It has to be reached before back() reads the list.
    ASSERT_TRUE(daemon->wait_for_requests(asked));
    EXPECT_EQ(daemon->requests().back(), expected_request("/localapi/v0/status"));
    const auto warnings = lines_with("refused this account over the named pipe");
    ASSERT_EQ(warnings.size() - warnings_before, size_t(c.warnings));
    if (c.warnings) {
      EXPECT_NE(warnings.back().find(
                    " WARN host_core::tailscale_whois: [KL-HOST] the tailscale local api refused this account over the "
                    "named pipe: either the pipe client lost its impersonation quality-of-service, or the daemon does "
                    "not permit this account to ask status=" +
                    std::string(c.what) + "\n"),
                std::string::npos)
          << warnings.back();
    }
  }
  // Exactly 32 MiB is taken in whole.
  daemon->set_scenario(json::parse(status_with(json{{"raw", head}, {"pad_to", 32 << 20}})));
  const auto big = ask(LocalApiRequest::status());
  ASSERT_TRUE(std::holds_alternative<std::string>(big)) << describe(big).substr(0, 80);
  // The limit covers the head too: 33554432 bytes less the 19 of the head leave a body of
  // 33554413. The last row of the table is one byte longer and is refused.
  EXPECT_EQ(std::get<std::string>(big).size(), size_t(32 << 20) - head.size());
}

// The scenario keys a whois by the bare address, without the port, and gives the two address
// families different StableIDs, so a mixed-up address would show in the answer.
TEST_F(LocalApi, WhoisAndPrefsRequestsAsSent) {
  const json scenario = {
      {"routes", {{"/localapi/v0/prefs", json_answer(200, {{"ForceDaemon", true}})}}},
      {"whois",
       {{"100.100.1.2", json_answer(200, whois_body("nV4", 8, "a@b"))},
        {"fd7a:115c:a1e0::2", json_answer(200, whois_body("nV6", 8, "a@b"))}}},
  };
  auto daemon = DaemonStandin::start(scenario);
  ASSERT_TRUE(daemon->serving()) << daemon->failure_text();
  const auto v4 = ask(LocalApiRequest::whois(tcp::endpoint(make_address("100.100.1.2"), 41234)));
  ASSERT_TRUE(std::holds_alternative<std::string>(v4)) << describe(v4);
  EXPECT_EQ(json::parse(std::get<std::string>(v4))["Node"]["StableID"], "nV4");
  const auto v6 = ask(LocalApiRequest::whois(tcp::endpoint(make_address("fd7a:115c:a1e0::2"), 41234)));
  ASSERT_TRUE(std::holds_alternative<std::string>(v6)) << describe(v6);
  EXPECT_EQ(json::parse(std::get<std::string>(v6))["Node"]["StableID"], "nV6");
  EXPECT_EQ(describe(ask(LocalApiRequest::prefs())), "ok:{\"ForceDaemon\": true}");
  ASSERT_TRUE(daemon->wait_for_requests(3));
  // The colon before the port is sent as %3A and the IPv6 brackets as %5B and %5D, while the
  // colons inside the IPv6 address go out as they are. Comparing the whole list also fixes the
  // order and rules out extra requests.
  EXPECT_EQ(daemon->requests(), (std::vector<std::string>{
                                    expected_request("/localapi/v0/whois?addr=100.100.1.2%3A41234"),
                                    expected_request("/localapi/v0/whois?addr=%5Bfd7a:115c:a1e0::2%5D%3A41234"),
                                    expected_request("/localapi/v0/prefs"),
                                }));
}

// A client connection that sits in the pipe's backlog.
int occupy_backlog() {
  const auto path = winsim::host_path(std::string(kTailscaledPipe)).string();
  // Non-blocking, so that connect() fails at once instead of waiting if the backlog has no room.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The terminating zero comes from the zeroed struct, so the path has to be shorter than
  // sun_path.
  std::memcpy(a.sun_path, path.data(), path.size());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  // The caller owns the descriptor and has to keep it open for as long as the pipe should look
  // taken.
  return fd;
}

TEST_F(LocalApi, OpenFailuresComeAtOnce) {
  use_manual_clock();
  // The test does not advance the clock, so the failures below have to come without the limit
  // running out. The comparison after the blocks checks that the time still stands where it began.
  const auto start = clock_.mono_now();
  // No daemon at all.
  EXPECT_EQ(describe(ask(LocalApiRequest::status())), "NotDetected");
  {
    // A daemon whose pipe admits only LocalSystem and administrators; this test runs as
    // an ordinary user.
    StandinOptions options;
    // A protected DACL with two allow entries, full access for SY and for BA. An account that
    // matches neither entry is denied.
    options.sddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
    auto daemon = DaemonStandin::start(json::object(), options);
    ASSERT_TRUE(daemon->serving()) << daemon->failure_text();
    EXPECT_EQ(describe(ask(LocalApiRequest::status())), "TokenUnreadable");
    // The refusal comes from the open itself, before any request bytes are written.
    EXPECT_TRUE(daemon->requests().empty());
    daemon->stop();
  }
  // What a dead daemon leaves behind is no daemon.
  EXPECT_EQ(describe(ask(LocalApiRequest::status())), "NotDetected");
  {
    // Every instance taken: the open neither waits nor blocks.
    StandinOptions options;
    // With a single instance and no accept, the one queued connection is enough to make the pipe
    // busy for the client.
    options.instances = 1;
    options.accept = false;
    auto daemon = DaemonStandin::start(json::object(), options);
    ASSERT_TRUE(daemon->serving()) << daemon->failure_text();
    const int queued = occupy_backlog();
    EXPECT_EQ(describe(ask(LocalApiRequest::status())), "Transport(resource busy)");
    ::close(queued);
    daemon->stop();
  }
  EXPECT_EQ(clock_.mono_now(), start);

  // The same three answers from the machine's fault rules on the pipe's path, while a
  // daemon serves: it never hears a request.
  auto daemon = DaemonStandin::start(json{{"default", json_answer(200, json::object())}});
  ASSERT_TRUE(daemon->serving()) << daemon->failure_text();
  struct Case {
    // The Win32 error that the open is made to fail with. 2, 5 and 231 repeat the three failures
    // above; 1450 stands for a code without a meaning of its own to the client, which still has to
    // end as a Transport error.
    uint32_t code;
    const char* expected;
  } cases[] = {{2, "NotDetected"}, {5, "TokenUnreadable"}, {231, "Transport(resource busy)"}, {1450, "Transport(uncategorized error)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_TRUE(winsim::add_fault_rule({"CreateFileW", "Tailscale\\tailscaled", c.code, 1, 0}).ok());
    EXPECT_EQ(describe(ask(LocalApiRequest::status())), c.expected);
    // Cleared in each pass, so that the next row meets its own code alone and the last request of
    // the test gets through.
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
  }
  EXPECT_TRUE(daemon->requests().empty());
  // The same daemon answers once the rules are gone, so the failures in the table came from the
  // rules and not from a daemon that was out of reach.
  EXPECT_EQ(describe(ask(LocalApiRequest::status())), "ok:{}");
}

TEST_F(LocalApi, AHangingDaemonTimesOutAtThreeSeconds) {
  use_manual_clock();
  auto daemon = DaemonStandin::start(json::parse(status_with(hang_answer())));
  ASSERT_TRUE(daemon->serving()) << daemon->failure_text();
  Background<LocalApiResult<std::string>> call([] { return ask(LocalApiRequest::status()); });
  // Once the request has arrived, the call is known to be waiting for its answer. Moving the clock
  // earlier could spend the time before the call had begun.
  ASSERT_TRUE(daemon->wait_for_requests(1));
  clock_.advance(std::chrono::milliseconds(2999));
  // Real time for the other thread to end too early. Without it, done() could be false merely
  // because that thread had not run yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(call.done());
  clock_.advance(std::chrono::milliseconds(1));
  // wait() joins the thread, and value() may be read only after that, since it dereferences an
  // optional that the call fills at its end.
  ASSERT_TRUE(call.wait());
  EXPECT_EQ(describe(call.value()), "Transport(read timed out)");
}

TEST_F(LocalApi, AnUnprivilegedStandinCannotCreateThePipe) {
  // The machine's rule: only an administrator creates a pipe under
  // ProtectedPrefix\Administrators, so no user process can pose as the daemon.
  StandinOptions options;
  options.account = "mallory";
  options.administrator = false;
  for (const char* unix_user : {"", "nobody"}) {  // also dropped to an unprivileged uid
    if (*unix_user && ::geteuid() != 0) continue;   // only root can drop to another uid
    SCOPED_TRACE(unix_user);
    options.unix_user = unix_user;
    auto impostor = DaemonStandin::start(json{{"default", json_answer(200, status_body("n", 1, "x"))}}, options);
    EXPECT_FALSE(impostor->serving());
    EXPECT_EQ(impostor->refused(), 5u) << impostor->failure_text();
    EXPECT_EQ(describe(ask(LocalApiRequest::status())), "NotDetected");
  }
  // The same account made an administrator serves it.
  options.unix_user.clear();
  // The account name stays as it was, so the administrator flag is what decides whether the pipe
  // may be created.
  options.administrator = true;
  auto daemon = DaemonStandin::start(json{{"default", text_answer(200, "{}")}}, options);
  ASSERT_TRUE(daemon->serving()) << daemon->failure_text();
  EXPECT_EQ(describe(ask(LocalApiRequest::status())), "ok:{}");
}

}  // namespace
}  // namespace kv::tailscale::test
