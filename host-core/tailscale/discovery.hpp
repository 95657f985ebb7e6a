// The tailnet discovery responder's connections: a viewer on the same tailnet connects to
// TCP port 47823 on the host's tailnet IPv4 address and sends the 19-byte request line
// "KELVARA-DISCOVER/1\n"; a caller that the daemon names as a person's device signed in
// to this machine's verified user and login gets one JSON line
// {"v":1,"d":<device id>,"port":<LAN port>,"p":"Windows"} while the host accepts. Every
// other caller sees the connection closed without a byte and never learns why. At most
// four connections per listener, 1.5 s to send the request, 6 s in all.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/sync.hpp"
#include "host-core/tailscale/local_api.hpp"

namespace kv::tailscale {

inline constexpr uint16_t kTailnetDiscoveryPort = 47823;
inline constexpr std::string_view kTailnetDiscoveryRequest = "KELVARA-DISCOVER/1\n";
static_assert(kTailnetDiscoveryRequest.size() == 19);
inline constexpr size_t kTailnetDiscoveryPermits = 4;
inline constexpr std::chrono::milliseconds kTailnetDiscoveryReadLimit{1500};
inline constexpr std::chrono::seconds kTailnetDiscoveryConnectionLimit{6};

struct TailnetDiscoveryReply {
  uint8_t v = 1;
  std::string d;  // the device id
  uint16_t port = 0;  // the LAN WebSocket server's port
  std::string p;  // the platform text, "Windows"
  bool operator==(const TailnetDiscoveryReply&) const = default;
};

// Compact JSON with the keys v, d, port, p in this order; no line feed.
std::string write_tailnet_discovery_reply(const TailnetDiscoveryReply& reply);

// Made once when the responder starts and shared by its connections: the reply while the
// process-wide accepting flag is set, nothing while the host is paused.
using TailnetReplySource = std::shared_ptr<const std::function<std::optional<TailnetDiscoveryReply>()>>;
TailnetReplySource make_tailnet_discovery_reply(std::string device_id, std::string platform, uint16_t lan_port);

// The accept loop of one listener. Each connection takes a permit without waiting and is
// served in a task of its own. When all four are held, the newcomer takes the permit of the
// oldest connection that has not sent its request yet, which is closed unanswered; when
// every one of them sent its request (their daemon lookups are bounded), the newcomer is
// closed at once, unread. So silent callers, however many and however often they come
// back, never keep a caller that asks out. Transient accept
// errors are logged (at most once a second) and the loop goes on; any other error is
// logged, closes the listener and ends the loop, so that the responder binds again.
boost::asio::awaitable<void> serve_tailnet_discovery(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                                                     async::Semaphore permits, TailnetReplySource reply,
                                                     std::shared_ptr<TailscaleLocalApi> api);

// One connection: the exchange within 6 s of the task's first run, then the connection is
// closed and the permit goes back.
boost::asio::awaitable<void> handle_tailnet_discovery_connection(boost::asio::ip::tcp::socket stream,
                                                                 boost::asio::ip::tcp::endpoint peer,
                                                                 async::Permit permit, TailnetReplySource reply,
                                                                 std::shared_ptr<TailscaleLocalApi> api);

// The exchange: exactly 19 bytes within 1.5 s (never a byte more), the stored record, the
// peer lookup, this machine's facts, the verdict (a refusal is logged at DEBUG with its
// text in `why`), the reply source; then the reply line and a shutdown of the sending side.
// `request_read`, when given, is called once the 19 bytes came.
boost::asio::awaitable<void> answer_tailnet_discovery(boost::asio::ip::tcp::socket& stream,
                                                      boost::asio::ip::tcp::endpoint peer, TailnetReplySource reply,
                                                      std::shared_ptr<TailscaleLocalApi> api,
                                                      std::function<void()> request_read = {});

}  // namespace kv::tailscale
