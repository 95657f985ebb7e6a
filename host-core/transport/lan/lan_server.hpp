// The direct-connection server: a plain WebSocket server on TCP that viewers on the local
// network (or a tailnet) reach at ws://{ip}:{port}/ws (any path is accepted).
//
//   auto listener = bind_lan_listener(stored_port);          // or 0 for an ephemeral port
//   LanConnRegistry registry;                                  // shared with the run loop
//   async::Semaphore permits(kLanMaxConnections);
//   auto task = spawn_lan_accept_loop(ex, std::move(*listener), permits, ingress.tx, registry);
//
// Each admitted connection holds one of the permits until it ends or a newcomer takes it
// (and, until the run loop marks it authenticated for a claim that is not contested, one
// of its remote address's few places),
// performs the WebSocket handshake (30 s at most), is entered in the registry, and then
// runs exactly one reader and one writer coroutine: every binary message goes to the
// ingress as a LanFrame tagged with the connection id (ids from 1 per accept loop; a full
// ingress makes the reader wait, so the peer's socket holds it back and no frame is lost), frames
// queued with lan_enqueue_frame go out one binary message each, and the end of the
// connection comes to the run loop as LanClosed. A failed write ends the connection behind
// what the peer had sent by then: only the sending side is shut down, and the reader still
// hands on every message that had arrived (so a viewer that leaves while the run loop lags
// behind its input loses none of it) up to the peer's end of the stream, within
// kLanDrainTimeout and kLanDrainBytes, then the connection ends. An overdue (30 s) write closes the connection at once, and so does
// the run loop's refusal of its authentication, no authentication within 30 s of the
// upgrade, or no proven key within 30 s of the first authentication (see
// lan_mark_authenticated and lan_mark_proven).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/async/sync.hpp"
#include "core/async/task.hpp"
#include "host-core/transport/events.hpp"
#include "host-core/transport/lan/lan_admission.hpp"
#include "host-core/transport/lan/lan_registry.hpp"
#include "platform/base/error.hpp"
#include "platform/net/socket_options.hpp"

namespace kv::transport {

inline constexpr int kLanListenBacklog = 64;
inline constexpr std::size_t kLanMaxMessageBytes = 262'144;
inline constexpr int kLanSendBufferBytes = 65'536;
inline constexpr std::chrono::seconds kLanHandshakeTimeout{30};
inline constexpr std::chrono::seconds kLanWriteTimeout{30};
// After a failed write a connection shuts down its sending side alone and reads on what its
// peer had sent, to the peer's end of the stream, for at most kLanDrainTimeout (the time a
// write gets) and until it has read kLanDrainBytes of messages (two of the largest, the
// burst an address may make the host read before it proved a key); then it closes.
inline constexpr std::chrono::seconds kLanDrainTimeout = kLanWriteTimeout;
inline constexpr std::uint64_t kLanDrainBytes = 2 * kLanMaxMessageBytes;
// After an accept failed for want of descriptors or memory, the loop rests this long.
inline constexpr std::chrono::milliseconds kLanAcceptPause{100};
// The Server header of the upgrade reply: the product, no library or version.
inline constexpr std::string_view kLanServerHeader = "kelvara-host-service";

// A bound, listening IPv4 TCP socket on 0.0.0.0; closed when dropped unless handed to the
// accept loop.
class LanListener {
 public:
  LanListener() = default;
  LanListener(net::NativeSocket socket, std::uint16_t port) : socket_(socket), port_(port) {}
  LanListener(LanListener&& o) noexcept : socket_(o.socket_), port_(o.port_) { o.socket_ = -1; }
  LanListener& operator=(LanListener&& o) noexcept;
  LanListener(const LanListener&) = delete;
  LanListener& operator=(const LanListener&) = delete;
  ~LanListener();

  std::uint16_t port() const { return port_; }
  net::NativeSocket native_handle() const { return socket_; }
  // Hands the socket over; the listener is empty afterwards.
  net::NativeSocket release();

 private:
  net::NativeSocket socket_ = -1;
  std::uint16_t port_ = 0;
};

// Binds 0.0.0.0:port (0: an ephemeral port) with backlog 64. The error carries the
// Winsock error (10048 for a port another socket holds); on failure no socket stays open.
// As on Windows, a port whose previous listener's connections sit in TIME_WAIT binds again.
Result<LanListener> bind_lan_listener(std::uint16_t port);

// Starts the accept loop on `ex`. Each accepted TCP connection is admitted or refused as
// LanAdmission judges (see lan_admission.hpp): refused for its address's bound on
// connections not yet authenticated (WARN "LAN connection refused — too many
// unauthenticated connections from its address", at most once a second), or when every
// permit is held and no connection's permit may be taken (WARN "LAN accept cap reached —
// refusing connection", at most once a second), and the TCP connection is closed at once,
// taking no permit and no id; admitted with a free permit, or with the permit of a
// connection that has not proven a key, which is closed (WARN "LAN accept cap reached —
// closing a connection that has not proven a key", at most once a second) and can no longer
// be proven (lan_mark_proven refuses). Admitted connections are numbered 1, 2, 3, ....
// Until its peer proved a key, a connection reads within its address's budget (see
// LanReadBudget). Transient accept errors (an aborted connection, no descriptors or memory
// left, ...) are logged at WARN at most once a second and the loop goes on, resting 100 ms
// after EMFILE, ENFILE, ENOBUFS or ENOMEM; only a broken listener ends it, with an ERROR.
// Aborting the task closes the listener; connections already admitted run on. The registry's
// clock drives every deadline and age.
Result<async::Task> spawn_lan_accept_loop(const boost::asio::any_io_executor& ex, LanListener listener,
                                          async::Semaphore permits, IngressSender ingress,
                                          LanConnRegistry registry);

}  // namespace kv::transport
