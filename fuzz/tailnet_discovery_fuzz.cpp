// Fuzz target: the tailnet discovery responder's exchange with one caller. The input's
// bytes are what the caller sends before closing its sending side; the daemon's answers
// (stored verification, the peer lookup, this machine's facts) and the host's accepting
// flag are chosen by the first byte. The connection is one end of a local socket pair
// adopted as the responder's stream: nothing goes over a network.
//
// Input: one flag byte, then the caller's bytes (at most 4,096 are sent). Flag bits: 0 a
// verification is stored; 1 the peer is eligible (else tagged); 2 this machine's facts
// can be had; 3 the peer's login is the verified one; 4 the host accepts.
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input:
//   - the answer is either nothing or exactly the reply line;
//   - there is an answer exactly when the first 19 bytes are the request line, the
//     caller is verified to this machine's login and the host accepts.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "host-core/runtime_flags.hpp"
#include "host-core/tailscale/discovery.hpp"
#include "host-core/tailscale/local_api.hpp"

namespace {

using namespace kv;
using namespace kv::tailscale;
namespace asio = boost::asio;

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kLogin = "anna@example.org";

class FakeLocalApi final : public TailscaleLocalApi {
 public:
  explicit FakeLocalApi(uint8_t flags) : flags_(flags) {}

  asio::awaitable<LocalApiResult<PeerEligibility>> verify_pinned_tailscale_identity(asio::ip::tcp::endpoint) override {
    TailscaleWhoisFacts facts;
    facts.node_stable_id = "nPeer";
    facts.name = "viewer.tail1234.ts.net.";
    facts.login_name = (flags_ & 8) ? std::string(kLogin) : std::string("mallory@example.org");
    facts.user_id = 7;
    facts.addresses = {"100.64.0.2/32"};
    facts.allowed_ips = facts.addresses;
    if (!(flags_ & 2)) facts.tags = {"tag:server"};
    co_return classify_tailnet_peer(std::move(facts));
  }
  asio::awaitable<LocalApiResult<TailscaleSelfFacts>> fetch_self_facts() override {
    if (!(flags_ & 4)) co_return LocalApiError::not_detected();
    TailscaleSelfFacts self;
    self.node_stable_id = "nHost";
    self.login_name = std::string(kLogin);
    self.user_id = 7;
    co_return self;
  }
  std::optional<TailnetVerifiedPairing> load_tailnet_verified_pairing() override {
    if (!(flags_ & 1)) return std::nullopt;
    return TailnetVerifiedPairing{"nHost", std::string(kLogin)};
  }

 private:
  uint8_t flags_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string_view sent(reinterpret_cast<const char*>(data + 1), std::min<size_t>(size - 1, 4096));

  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  check(::write(fds[1], sent.data(), sent.size()) == static_cast<ssize_t>(sent.size()));
  ::shutdown(fds[1], SHUT_WR);

  runtime::set_accepting(flags & 16);
  const TailnetReplySource reply = make_tailnet_discovery_reply("host-device", "Windows", 47001);
  {
    asio::io_context io;
    asio::ip::tcp::socket stream(io);
    stream.assign(asio::ip::tcp::v4(), fds[0]);
    const asio::ip::tcp::endpoint peer(asio::ip::make_address("100.64.0.2"), 50000);
    asio::co_spawn(io, answer_tailnet_discovery(stream, peer, reply, std::make_shared<FakeLocalApi>(flags)),
                   asio::detached);
    io.run();
  }  // the responder's end is closed here

  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fds[1]);
  runtime::set_accepting(false);

  const bool asked = sent.substr(0, kTailnetDiscoveryRequest.size()) == kTailnetDiscoveryRequest;
  const bool verified = (flags & 1) && (flags & 2) && (flags & 4) && (flags & 8);
  const bool answers = asked && verified && (flags & 16);
  if (answers) {
    check(answer == write_tailnet_discovery_reply({1, "host-device", 47001, "Windows"}) + "\n");
  } else {
    check(answer.empty());
  }
  return 0;
}
