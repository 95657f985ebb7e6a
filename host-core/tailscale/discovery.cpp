#include "host-core/tailscale/discovery.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <mutex>
#include <vector>

#include "core/async/displaceable_permits.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/json/compact_writer.hpp"
#include "host-core/runtime_flags.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"

namespace kv::tailscale {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "host_core::tailnet_discovery";
constexpr auto kResourcePause = std::chrono::milliseconds(100);

void rethrow_if_cancelled(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// Accept errors that say nothing about the listener: a connection that died before it was
// taken, a signal, a network error reported early, or a lack of resources (after which
// the loop pauses briefly).
enum class AcceptFailure { transient, resources, broken };

AcceptFailure classify_accept_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return AcceptFailure::broken;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return AcceptFailure::resources;
    case ECONNABORTED:
    case EINTR:
    case EPERM:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP: return AcceptFailure::transient;
    default: return AcceptFailure::broken;
  }
}

// Reads exactly the request's length; true when every byte came.
asio::awaitable<bool> read_request(tcp::socket& stream, std::array<char, kTailnetDiscoveryRequest.size()>& request) {
  boost::system::error_code ec;
  co_await asio::async_read(stream, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  rethrow_if_cancelled(ec);
  co_return !ec;
}

// One connection in flight: whether its caller has asked yet. A newcomer that finds no
// permit free takes the one of the oldest connection whose caller has not asked yet, and
// that connection is closed.
struct DiscoveryState {
  bool asked = false;
};
struct SilentFirst {
  static bool may_take(const DiscoveryState& s) { return !s.asked; }
  static bool goes_before(const DiscoveryState&, const DiscoveryState&) { return false; }  // oldest first
  // `asked` changes only under the table's lock: what the choice saw still holds.
  static bool claim(const DiscoveryState&) { return true; }
};
using DiscoveryPermits = async::DisplaceablePermits<DiscoveryState, SilentFirst>;
using DiscoveryHold = DiscoveryPermits::Hold;

// One connection of the accept loop: handle_tailnet_discovery_connection with its place in
// the table, so that a newcomer can take its permit while its caller is still silent.
asio::awaitable<void> serve_discovery_connection(tcp::socket socket, tcp::endpoint peer, DiscoveryHold hold,
                                                 TailnetReplySource reply, std::shared_ptr<TailscaleLocalApi> api) {
  const auto ex = co_await asio::this_coro::executor;
  auto stream = std::make_shared<tcp::socket>(std::move(socket));
  hold.table().set_closer(hold.slot(), [ex, weak = std::weak_ptr<tcp::socket>(stream)] {
    asio::post(ex, [weak] {
      boost::system::error_code ignored;
      if (auto s = weak.lock()) s->close(ignored);
    });
  });
  Clock& clock = process_clock();
  const auto deadline = clock.mono_now() + kTailnetDiscoveryConnectionLimit;  // from the task's first run
  auto asked = [&table = hold.table(), slot = hold.slot()] {
    table.update(slot, [](DiscoveryState& s) { s.asked = true; });
  };
  co_await async::with_deadline(deadline, answer_tailnet_discovery(*stream, peer, std::move(reply), std::move(api), asked),
                                clock);
  boost::system::error_code ignored;
  stream->close(ignored);
  hold.release();
}

}  // namespace

std::string write_tailnet_discovery_reply(const TailnetDiscoveryReply& reply) {
  json::CompactWriter w(128);
  w.begin_object();
  w.key("v");
  w.unsigned_integer(reply.v);
  w.key("d");
  w.string(reply.d);
  w.key("port");
  w.unsigned_integer(reply.port);
  w.key("p");
  w.string(reply.p);
  w.end_object();
  return w.take();
}

TailnetReplySource make_tailnet_discovery_reply(std::string device_id, std::string platform, uint16_t lan_port) {
  TailnetDiscoveryReply reply{1, std::move(device_id), lan_port, std::move(platform)};
  return std::make_shared<const std::function<std::optional<TailnetDiscoveryReply>()>>(
      [reply = std::move(reply)]() -> std::optional<TailnetDiscoveryReply> {
        if (!runtime::accepting()) return std::nullopt;
        return reply;
      });
}

asio::awaitable<void> answer_tailnet_discovery(tcp::socket& stream, tcp::endpoint peer, TailnetReplySource reply,
                                               std::shared_ptr<TailscaleLocalApi> api,
                                               std::function<void()> request_read) {
  Clock& clock = process_clock();
  std::array<char, kTailnetDiscoveryRequest.size()> request{};
  const auto read = co_await async::with_deadline(clock.mono_now() + kTailnetDiscoveryReadLimit,
                                                  read_request(stream, request), clock);
  if (!read || !*read) co_return;
  if (std::string_view(request.data(), request.size()) != kTailnetDiscoveryRequest) co_return;
  if (request_read) request_read();

  const auto record = api->load_tailnet_verified_pairing();
  if (!record) co_return;
  const auto lookup = co_await api->verify_pinned_tailscale_identity(peer);
  const auto* eligibility = std::get_if<PeerEligibility>(&lookup);
  const TailscaleWhoisFacts* peer_facts = eligibility ? eligible_facts(*eligibility) : nullptr;
  if (!peer_facts) co_return;  // unreachable daemon, unknown, tagged or routing peer
  const auto self = co_await api->fetch_self_facts();
  const auto* self_facts = std::get_if<TailscaleSelfFacts>(&self);
  if (!self_facts) co_return;

  const TailnetVerdict v = check_tailnet_peer_verification(*peer_facts, *self_facts, record);
  if (v != verdict::kVerified) {
    KV_DEBUG(kTarget, "[KL-HOST] tailnet discovery: caller not answered", log::field("why", tailnet_verdict_text(v)));
    co_return;
  }
  const auto answer = (*reply)();
  if (!answer) co_return;  // the host is paused

  std::string line = write_tailnet_discovery_reply(*answer);
  line += '\n';
  boost::system::error_code ec;
  co_await asio::async_write(stream, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  rethrow_if_cancelled(ec);
  if (ec) co_return;
  stream.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> handle_tailnet_discovery_connection(tcp::socket stream, tcp::endpoint peer, async::Permit permit,
                                                          TailnetReplySource reply,
                                                          std::shared_ptr<TailscaleLocalApi> api) {
  Clock& clock = process_clock();
  const auto deadline = clock.mono_now() + kTailnetDiscoveryConnectionLimit;  // from the task's first run
  // The connection is given up when the limit passes, so cancelling its read loses nothing.
  co_await async::with_deadline(deadline, answer_tailnet_discovery(stream, peer, std::move(reply), std::move(api)),
                                clock);
  boost::system::error_code ignored;
  stream.close(ignored);
  permit.release();
}

asio::awaitable<void> serve_tailnet_discovery(std::shared_ptr<tcp::acceptor> listener, async::Semaphore permits,
                                              TailnetReplySource reply, std::shared_ptr<TailscaleLocalApi> api) {
  const auto ex = co_await asio::this_coro::executor;
  Clock& clock = process_clock();
  log::EveryInterval transient_warnings(std::chrono::seconds(1));
  auto table = std::make_shared<DiscoveryPermits>();
  for (;;) {
    boost::system::error_code ec;
    tcp::endpoint peer;
    tcp::socket stream = co_await listener->async_accept(peer, asio::redirect_error(asio::use_awaitable, ec));
    rethrow_if_cancelled(ec);  // stopped
    if (ec) {
      const AcceptFailure failure = classify_accept_error(ec);
      if (failure == AcceptFailure::broken) {
        KV_WARN(kTarget, "[KL-HOST] tailnet discovery listener failed — it is bound again at the next check",
                log::field("error", ec.message()));
        listener->close(ec);
        co_return;
      }
      if (const auto suppressed = transient_warnings.admit(clock)) {
        KV_WARN(kTarget, "[KL-HOST] tailnet discovery accept failed — still listening", log::field("error", ec.message()),
                log::suppressed_since_last(*suppressed));
      }
      if (failure == AcceptFailure::resources) co_await async::sleep_for(kResourcePause, clock);
      continue;
    }
    async::Permit permit = permits.try_acquire();
    if (!permit) permit = table->take(kTailnetDiscoveryPermits);
    if (!permit) {
      stream.close(ec);  // four callers that asked are in flight: closed at once, unread
      continue;
    }
    DiscoveryHold hold(table, table->add(DiscoveryState{}, std::move(permit)));
    async::spawn(ex, "tailnet-discovery-conn",
                 serve_discovery_connection(std::move(stream), peer, std::move(hold), reply, api));
  }
}

}  // namespace kv::tailscale
