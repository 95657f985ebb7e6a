// The TLS client against a python3-websockets TLS stand-in on loopback, with a test CA made
// by openssl for this test and trusted through SSL_CERT_FILE in this process only.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/net/builtin_endpoints.hpp"
#include "core/net/tls_client.hpp"
#include "platform/net/hosts_file.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/peer_support.hpp"
#include "tests/support/testsupport.hpp"

namespace {

namespace asio = boost::asio;

std::string builtin_relay_host() {
  const std::string_view url = kv::net::kBuiltinRelayUrl;
  return std::string(url.substr(6, url.size() - 6 - 3));
}

class TlsTrust : public kv::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    tls_ = root_ / "tls";
    ASSERT_NO_FATAL_FAILURE(kv::test::make_test_certificates(tls_, {builtin_relay_host()}));
    const std::string d = tls_.string();

    standin_ = kv::test::ChildProcess("exec /usr/bin/python3 -u " +
                                      (kv::test::source_dir() / "tests/peers/tls_ws_standin.py").string() + " " + d +
                                      "/server.pem " + d + "/server.key");
    const auto port = standin_.read_line();
    ASSERT_TRUE(port.has_value()) << standin_.stderr_text();
    port_ = static_cast<uint16_t>(std::stoi(*port));

    // The built-in name and another one point at the stand-in.
    kv::test::write_host_file(kv::winsim::host_path(kv::net::kHostsFilePath),
                              "127.0.0.1 " + builtin_relay_host() + "\n127.0.0.1 other.klv.invalid\n");
  }

  // Both variables are set because OpenSSL looks in a file and in a directory: left alone, the
  // default directory would still add the system's authorities to the test CA.
  void trust_test_ca() {
    set_env("SSL_CERT_FILE", (tls_ / "ca.pem").c_str());
    set_env("SSL_CERT_DIR", (tls_ / "empty-cert-dir").c_str());
  }
  // The cases switch between the two modes within one process, so each setter writes both
  // variables and nothing of the previous case stays behind.
  void system_store_alone() {
    set_env("SSL_CERT_FILE", nullptr);
    set_env("SSL_CERT_DIR", nullptr);
  }

  // Connects, then asks for a WebSocket upgrade: the status line of the answer, or the error.
  kv::Result<std::string> connect_and_upgrade(const std::string& host) {
    asio::io_context io;
    // Stays empty until the coroutine ends on one of its paths, which is how a hang is told from a
    // refusal after the 30 seconds.
    std::optional<kv::Result<std::string>> outcome;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // A new context for each connection, made after the case has set the environment, so
          // that the trust settings of the moment apply and not those of an earlier case.
          auto ctx = kv::net::make_tls_client_context();
          if (!ctx) {
            outcome = std::move(ctx).error();
            co_return;
          }
          auto stream = co_await kv::net::tls_connect(*ctx, host, port_);
          if (!stream) {
            outcome = std::move(stream).error();
            co_return;
          }
          const std::string request = "GET /ws HTTP/1.1\r\nHost: " + host +
                                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
          boost::system::error_code ec;
          co_await asio::async_write(**stream, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
          asio::streambuf answer;
          // A failed write must skip the read, which would otherwise overwrite `ec` and hide the
          // first error.
          if (!ec) co_await asio::async_read_until(**stream, answer, "\r\n", asio::redirect_error(asio::use_awaitable, ec));
          if (ec) {
            outcome = kv::Error(ec.message());
            co_return;
          }
          // `async_read_until` may take in more than the first line, so the buffer can already
          // hold further headers; the cut at the first line break removes them.
          std::string line(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()));
          outcome = line.substr(0, line.find("\r\n"));
        },
        asio::detached);
    // Returns as soon as the coroutine has finished, so the 30 seconds are spent only when
    // something hangs.
    io.run_for(std::chrono::seconds(30));
    if (!outcome) return kv::Error("no outcome within 30 s");
    return std::move(*outcome);
  }

  std::filesystem::path tls_;
  kv::test::ChildProcess standin_;
  uint16_t port_ = 0;
};

TEST_F(TlsTrust, TestCaCertificateByNameAddressAndStore) {
  struct Case {
    const char* what;
    std::string host;
    bool test_ca_trusted;
    std::optional<std::string> refusal;  // nothing: accepted
  } cases[] = {
      {"the address in the certificate", "127.0.0.1", true, std::nullopt},
      {"the built-in name, from the hosts file", builtin_relay_host(), true, std::nullopt},
      {"the built-in name in other letter case", "RELAY.klv.invalid", true, std::nullopt},
      {"another name the hosts file points at the stand-in", "other.klv.invalid", true, "hostname mismatch"},
      {"the system store alone, by address", "127.0.0.1", false, "unable to get local issuer certificate"},
      {"the system store alone, by name", builtin_relay_host(), false, "unable to get local issuer certificate"},
  };
  // The letter-case row spells the host out, so another build setting would make it fail for a
  // reason unrelated to TLS.
  ASSERT_EQ(builtin_relay_host(), "relay.klv.invalid") << "the letter-case case assumes the default build setting";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.test_ca_trusted) trust_test_ca();
    else system_store_alone();
    const auto r = connect_and_upgrade(c.host);
    if (!c.refusal) {
      ASSERT_TRUE(r.ok()) << r.error().one_line();
      EXPECT_EQ(*r, "HTTP/1.1 101 Switching Protocols");
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      // The message must name the host as the caller gave it, together with the port, as well as
      // the reason.
      EXPECT_NE(r.error().one_line().find("TLS handshake with " + c.host + ":" + std::to_string(port_)),
                std::string::npos)
          << r.error().one_line();
      EXPECT_NE(r.error().one_line().find("certificate refused: " + *c.refusal), std::string::npos)
          << r.error().one_line();
    }
  }
}

// Guards the fixed offsets in `builtin_relay_host`: 6 bytes of scheme, 17 of host and 3 of path
// make 26.
TEST(BuildSettings, BuiltinRelayUrlIs26BytesAndTheAuthoritiesDiffer) {
  const std::string relay = builtin_relay_host();
  std::string recovery(kv::net::kBuiltinRecoveryAuthority);
  EXPECT_EQ(kv::net::kBuiltinRelayUrl.size(), 26u);
  EXPECT_TRUE(kv::net::kBuiltinRelayUrl.starts_with("wss://"));
  EXPECT_TRUE(kv::net::kBuiltinRelayUrl.ends_with("/ws"));
  EXPECT_NE(relay, recovery);
}

}  // namespace
