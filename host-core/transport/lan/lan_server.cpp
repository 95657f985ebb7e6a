// The one translation unit of the direct-connection server that speaks Asio and Beast.
#include "host-core/transport/lan/lan_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <limits>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "core/async/channel_await.hpp"
#include "core/async/loop_waker.hpp"
#include "core/async/time.hpp"
#include "host-core/transport/lan/lan_admission.hpp"
#include "host-core/transport/lan/lan_writer_policy.hpp"
#include "host-core/transport/lan/read_budget.hpp"
#include "platform/base/log.hpp"
#include "platform/net/tcp_socket.hpp"
#include "proto/control.hpp"
#include "proto/frame.hpp"

namespace kv::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kLanTarget = "host_core::transport::lan";
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Lets one whole write at a time onto a connection's socket. The writer puts several
// messages in one write, past the WebSocket stream, while the stream's reads may answer a
// ping or a close with a frame of their own: each waits here for the other, so that frames
// never interleave on the wire. Used from the connection's executor only.
class WriteGate {
 public:
  struct Waiter {
    virtual ~Waiter() = default;
    // The waiter now holds the gate.
    virtual void enter() = 0;
  };

  // Takes the gate when it is free.
  bool try_enter() {
    if (busy_) return false;
    busy_ = true;
    return true;
  }
  // Takes the gate when it is free (entering the waiter at once), else queues the waiter.
  void enter_or_wait(std::unique_ptr<Waiter> w) {
    if (try_enter()) return w->enter();
    waiting_.push_back(std::move(w));
  }
  // Hands the gate to the longest waiting, or frees it.
  void leave() {
    if (waiting_.empty()) {
      busy_ = false;
      return;
    }
    std::unique_ptr<Waiter> next = std::move(waiting_.front());
    waiting_.pop_front();
    next->enter();
  }

  // Completes (with no arguments) once the caller holds the gate; for one who found it busy.
  template <class Token>
  auto async_wait(const asio::any_io_executor& ex, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this, ex](auto handler) {
          using H = decltype(handler);
          struct Resume final : Waiter {
            Resume(asio::any_io_executor e, H h) : ex(std::move(e)), h(std::move(h)) {}
            void enter() override { asio::post(ex, std::move(h)); }
            asio::any_io_executor ex;
            H h;
          };
          enter_or_wait(std::make_unique<Resume>(ex, std::move(handler)));
        },
        token);
  }

 private:
  bool busy_ = false;
  std::deque<std::unique_ptr<Waiter>> waiting_;
};

// Asks each send for all that is left, instead of Asio's 64 KiB a call: a large write fills
// the socket's buffer in as few calls as it takes.
std::size_t send_all_left(const boost::system::error_code& ec, std::size_t) {
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

// The TCP socket under a connection's WebSocket stream: the stream's own writes (the
// handshake's reply, control frames its reads answer with) pass the write gate, each
// written whole before the gate is let go. Each of them fits one call: the stream never
// writes a data message here, the writer does that through the gate itself.
class GatedSocket {
 public:
  using executor_type = net::TcpSocket::executor_type;
  using next_layer_type = net::TcpSocket;

  explicit GatedSocket(tcp::socket s) : s_(std::make_shared<Shared>(std::move(s))) {}

  executor_type get_executor() noexcept { return s_->socket.get_executor(); }
  net::TcpSocket& next_layer() noexcept { return s_->socket; }
  // The reader, while it holds its reading, waits on this: closing the socket wakes it.
  void set_reader_waker(std::shared_ptr<async::Waker> w) { s_->reader_waker = std::move(w); }
  void wake_reader() {
    if (s_->reader_waker) s_->reader_waker->notify();
  }
  const net::TcpSocket& next_layer() const noexcept { return s_->socket; }
  WriteGate& gate() noexcept { return s_->gate; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return s_->socket.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [s = s_](auto handler, const ConstBufferSequence& b) {
          using H = decltype(handler);
          // Owned by the gate of `shared` until it enters.
          struct Write final : WriteGate::Waiter {
            Write(Shared& shared, const ConstBufferSequence& b, H h) : shared(shared), b(b), h(std::move(h)) {}
            void enter() override {
              asio::async_write(shared.socket, b, send_all_left,
                                [s = shared.shared_from_this(), h = std::move(h)](boost::system::error_code ec,
                                                                                  std::size_t n) mutable {
                                  // The stream goes on first (after a close reply it shuts the
                                  // sending side down at once), then the gate passes on.
                                  std::move(h)(ec, n);
                                  s->gate.leave();
                                });
            }
            Shared& shared;
            ConstBufferSequence b;
            H h;
          };
          s->gate.enter_or_wait(std::make_unique<Write>(*s, b, std::move(handler)));
        },
        token, buffers);
  }

 private:
  // Kept by each write in progress, so that the gate it lets go of outlives the stream.
  struct Shared : std::enable_shared_from_this<Shared> {
    explicit Shared(tcp::socket s) : socket(std::move(s)) {}
    net::TcpSocket socket;
    WriteGate gate;
    std::shared_ptr<async::Waker> reader_waker;
  };
  std::shared_ptr<Shared> s_;
};

// The stream's closing handshake tears down the socket under the gate: Beast's teardown of a
// TCP socket (it shuts down the sending side alone and reads to the peer's end).
template <class TeardownHandler>
void async_teardown(beast::role_type role, GatedSocket& s, TeardownHandler&& handler) {
  websocket::async_teardown(role, static_cast<tcp::socket&>(s.next_layer()), std::forward<TeardownHandler>(handler));
}

using WsStream = websocket::stream<GatedSocket>;

void close_socket_of(WsStream& ws) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).close(ignored);
  ws.next_layer().wake_reader();  // a reader holding its reading notices the end
}

// The errors after which the listening socket itself is unusable.
bool listener_broken(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EBADF:
    case ENOTSOCK:
    case EINVAL:
    case EFAULT:
      return true;
    default:
      return false;
  }
}

// SO_ACCEPTCONN: whether the socket is (still) listening.
struct AcceptConnOption {
  int value = 0;
  template <class P>
  int level(const P&) const { return SOL_SOCKET; }
  template <class P>
  int name(const P&) const { return SO_ACCEPTCONN; }
  template <class P>
  void* data(const P&) { return &value; }
  template <class P>
  std::size_t size(const P&) const { return sizeof value; }
  template <class P>
  void resize(const P&, std::size_t) {}
};

bool still_listening(tcp::acceptor& acceptor) {
  AcceptConnOption option;
  boost::system::error_code ec;
  acceptor.get_option(option, ec);
  return !ec && option.value != 0;
}

// Errors that mean the process or system ran short; the loop rests before trying again.
bool resources_short(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

std::int64_t mono_ns(Clock::MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The deadline of the write in progress, shared by a connection's writer and its watchdog:
// nanoseconds of the clock's monotonic time, 0 while no write is in progress. One cell per
// connection instead of a timer raced against every write, which cost more than a small
// write itself. After a failed write it holds the end of the reading that follows.
struct WriteDeadline {
  std::atomic<std::int64_t> at_ns{0};
  // The writer shut the sending side down after a failed write: the reader reads on
  // within kLanDrainBytes.
  std::atomic<bool> sending_shut{false};
};

// Ends the connection behind what its peer has sent already: only the sending side is shut
// down, so the reader still takes every message that had arrived, up to the peer's end of
// the stream. (Windows refuses every read once the receiving side is shut down, and resets
// a connection whose unread data can no longer be delivered.) The watchdog closes the socket
// kLanDrainTimeout from now, and the reader stops after kLanDrainBytes.
void end_behind_what_arrived(WsStream& ws, WriteDeadline& deadline, Clock& clock) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_send, ignored);
  deadline.sending_shut.store(true);
  deadline.at_ns.store(std::max<std::int64_t>(1, mono_ns(clock.mono_now() + kLanDrainTimeout)));
}

// One writer per connection: takes the queue in order, drops stale video, and writes what
// is left as binary messages, one each, every message waiting in the queue (up to the
// gather bounds) in one write. A failed write ends the connection, but behind what the
// peer sent before it: a viewer that leaves while the run loop is still behind on its
// input (its messages wait in the socket) loses none of it. Frames queued from then on are
// refused. The watchdog closes the connection at once when a write is still pending 30 s
// after it began (the peer is there but does not read).
asio::awaitable<void> run_lan_writer_task(std::shared_ptr<WsStream> ws, async::Receiver<LanOutboundFrame> rx,
                                          std::shared_ptr<LanConnCells> cells, std::shared_ptr<WriteDeadline> deadline,
                                          Clock::MonoTime created_at, Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  LanWriterPolicy policy(std::move(cells), created_at);
  WriteGate& gate = ws->next_layer().gate();
  std::vector<LanOutboundFrame> batch;
  std::vector<std::array<std::uint8_t, 10>> headers;
  std::vector<asio::const_buffer> buffers;
  batch.reserve(kLanGatherFrames);
  headers.reserve(kLanGatherFrames);
  buffers.reserve(2 * kLanGatherFrames);
  for (;;) {
    std::optional<LanOutboundFrame> item = co_await async::recv(rx);
    bool queue_closed = !item;
    bool close_after = false;
    std::size_t batch_bytes = 0;
    batch.clear();
    // The first item, then whatever else already waits, each admitted as it is taken: the
    // batch keeps the queue's order, so sealed frames go out in the order of their nonces.
    while (item) {
      if (item->close_after) {
        close_after = true;
        break;
      }
      if (policy.admit(*item, clock.mono_now())) {
        batch_bytes += item->frame.size();
        batch.push_back(std::move(*item));
      }
      item.reset();
      if (batch_bytes >= kLanGatherBytes || batch.size() >= kLanGatherFrames) break;
      auto next = rx.try_recv();
      if (next.is_closed()) queue_closed = true;
      if (next.has_item()) item.emplace(next.take());
    }

    if (!batch.empty()) {
      headers.resize(batch.size());
      buffers.clear();
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const std::size_t n = ws_binary_message_header(batch[i].frame.size(), headers[i]);
        buffers.emplace_back(headers[i].data(), n);
        buffers.emplace_back(batch[i].frame.data(), batch[i].frame.size());
      }
      const Clock::MonoTime started = clock.mono_now();
      policy.write_started(batch.front(), started);
      deadline->at_ns.store(std::max<std::int64_t>(1, mono_ns(started + kLanWriteTimeout)));
      boost::system::error_code ec;
      try {
        if (!gate.try_enter()) co_await gate.async_wait(ex, asio::use_awaitable);
        struct Leave {
          WriteGate& gate;
          ~Leave() { gate.leave(); }
        } leave{gate};
        std::tie(ec, std::ignore) =
            co_await asio::async_write(beast::get_lowest_layer(*ws), buffers, send_all_left, kUseTuple);
      } catch (const std::exception&) {
        ec = asio::error::operation_aborted;  // cancelled before the write could begin
      }
      deadline->at_ns.store(0);
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        // The connection is ending and aborted this task.
        policy.writer_ended();
        co_return;
      }
      policy.write_finished(batch, started, clock.mono_now(), !ec);
      if (ec) {
        end_behind_what_arrived(*ws, *deadline, clock);
        policy.writer_ended();
        co_return;
      }
    }
    if (close_after || queue_closed) {
      if (close_after) close_socket_of(*ws);
      policy.writer_ended();
      co_return;
    }
  }
}

// Closes the connection's socket once a write has been pending kLanWriteTimeout, or once
// kLanDrainTimeout has passed since a failed write. It never wakes late: asleep with no
// write in progress, it wakes kLanWriteTimeout later, before any write begun meanwhile (or
// any failed write's reading) is due; with a deadline set, it wakes at that deadline and
// looks again (the write may have ended and another begun).
asio::awaitable<void> close_on_stuck_write(std::shared_ptr<WriteDeadline> deadline, std::shared_ptr<WsStream> ws,
                                           Clock& clock) {
  for (;;) {
    const std::int64_t at = deadline->at_ns.load();
    if (at == 0) {
      co_await async::sleep_for(kLanWriteTimeout, clock);
      continue;
    }
    const Clock::MonoTime due{std::chrono::duration_cast<Clock::MonoTime::duration>(std::chrono::nanoseconds(at))};
    if (clock.mono_now() >= due) {
      KV_DEBUG(kLanTarget, deadline->sending_shut.load()
                               ? "direct connection's peer did not end its stream after a failed write — closing"
                               : "direct connection write pending too long — closing");
      close_socket_of(*ws);
      co_return;
    }
    co_await async::sleep_until(due, clock);
  }
}

// Closes the connection's socket when the deadline passes, unless aborted first: what
// bounds the handshake (a pending accept ends with an error once its socket is closed).
asio::awaitable<void> close_at(Clock::MonoTime deadline, std::shared_ptr<WsStream> ws, Clock& clock) {
  co_await async::sleep_until(deadline, clock);
  close_socket_of(*ws);
}

// Closes an upgraded connection whose peer has not proven a key in time: it must
// authenticate within kLanAuthTimeout of the upgrade, and then prove the key (a session
// established on it) within kLanSessionTimeout of its first authentication.
asio::awaitable<void> close_unless_proven(Clock::MonoTime upgraded_at, std::shared_ptr<WsStream> ws,
                                          std::shared_ptr<LanConnCells> cells, Clock& clock) {
  for (;;) {
    if (cells->proven()) co_return;
    const std::int64_t authenticated_ns = cells->authenticated_ns.load();
    const Clock::MonoTime due =
        authenticated_ns != 0
            ? Clock::MonoTime(std::chrono::duration_cast<Clock::MonoTime::duration>(
                  std::chrono::nanoseconds(authenticated_ns))) + kLanSessionTimeout
            : upgraded_at + kLanAuthTimeout;
    if (clock.mono_now() >= due) {
      KV_DEBUG(kLanTarget, authenticated_ns != 0 ? "direct connection proved no key in time — closing"
                                              : "direct connection not authenticated in time — closing");
      close_socket_of(*ws);
      co_return;
    }
    co_await async::sleep_until(due, clock);
  }
}

// One admitted connection, from the handshake to LanClosed.
// The handshake's 30 s count from `admitted_at`, the moment the accept loop took it in.
asio::awaitable<void> serve_lan_connection(tcp::socket socket, tcp::endpoint peer, LanAdmission::Ticket ticket,
                                           IngressSender ingress, LanConnRegistry registry,
                                           Clock::MonoTime admitted_at) {
  Clock& clock = registry.clock();
  const std::uint64_t id = ticket.id();
  const std::shared_ptr<LanConnCells> cells = ticket.cells();
  LanReadBudget& budget = ticket.read_budget();
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(kLanSendBufferBytes), ignored);

  auto ws = std::make_shared<WsStream>(GatedSocket(std::move(socket)));
  ws->read_message_max(kLanMaxMessageBytes);
  ws->auto_fragment(false);
  ws->binary(true);
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(beast::http::field::server, kLanServerHeader); }));
  ticket.set_closer([ex, weak = std::weak_ptr<WsStream>(ws)] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) close_socket_of(*s);
    });
  });

  // The handshake is bounded: a peer that never completes it gives its permit back.
  async::Task deadline = async::spawn(ex, "lan-handshake-deadline-" + std::to_string(id),
                                      close_at(admitted_at + kLanHandshakeTimeout, ws, clock));
  auto [handshake_error] = co_await ws->async_accept(kUseTuple);
  deadline.abort();
  if (handshake_error || !beast::get_lowest_layer(*ws).is_open()) {
    close_socket_of(*ws);
    co_return;
  }

  auto [tx, rx] = async::Channel<LanOutboundFrame>::unbounded();
  // Woken when the run loop lets the reading go on, or when the socket is closed.
  async::LoopWaker read_waker(clock);
  cells->read_waker = read_waker.waker();
  ws->next_layer().set_reader_waker(read_waker.waker());
  const Clock::MonoTime created_at = clock.mono_now();
  ticket.upgraded();
  LanConn entry;
  entry.peer_ip = peer.address().is_v6()
                      ? asio::ip::address(asio::ip::address_v6(peer.address().to_v6().to_bytes()))
                      : peer.address();
  entry.peer_port = peer.port();
  entry.created_at = created_at;
  entry.writer_tx = std::move(tx);
  entry.cells = cells;
  entry.close_connection = [ex, weak = std::weak_ptr<WsStream>(ws)] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) close_socket_of(*s);
    });
  };
  registry.insert(id, std::move(entry));
  auto write_deadline = std::make_shared<WriteDeadline>();
  async::Task writer = async::spawn(ex, "lan-writer-" + std::to_string(id),
                                    run_lan_writer_task(ws, std::move(rx), cells, write_deadline, created_at, clock));
  async::Task write_watchdog = async::spawn(ex, "lan-write-watchdog-" + std::to_string(id),
                                            close_on_stuck_write(write_deadline, ws, clock));
  // Until the run loop says the peer proved its key, the connection lives on deadlines.
  async::Task auth_deadline = async::spawn(ex, "lan-auth-deadline-" + std::to_string(id),
                                           close_unless_proven(created_at, ws, cells, clock));

  beast::flat_buffer buffer;
  std::uint64_t read_after_failed_write = 0;  // message bytes
  for (;;) {
    // After a failed write the peer's stream is read to its end, but not past this.
    if (read_after_failed_write >= kLanDrainBytes) break;
    // While a frame of this connection waits for the roster, nothing more is read, and until
    // its peer proved a key nothing more while its address's reading budget is spent: the
    // socket's flow control holds the peer back (a closed socket ends the wait, and the read
    // below then fails).
    while (beast::get_lowest_layer(*ws).is_open()) {
      if (cells->reading_held.load()) {
        co_await read_waker.wait_until(std::nullopt);
        continue;
      }
      std::optional<Clock::MonoTime> budget_back;
      if (!cells->proven()) budget_back = budget.next_read(peer.address(), clock.mono_now());
      if (!budget_back) break;
      co_await read_waker.wait_until(*budget_back);
    }
    auto [ec, n] = co_await ws->async_read(buffer, kUseTuple);
    if (ec) break;  // a close message, the end of the stream, an error or an oversize message
    if (write_deadline->sending_shut.load()) read_after_failed_write += buffer.size();
    // Text, and anything a refused peer still sends, goes no further.
    if (!ws->got_binary() || cells->auth_refused.load()) {
      buffer.consume(buffer.size());
      continue;
    }
    const auto data = buffer.cdata();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    if (!cells->proven()) budget.charge(peer.address(), data.size(), clock.mono_now());
    if (data.size() >= 2 && p[0] == proto::ControlOpcode::kLanAuth && (p[1] & proto::FrameFlags::kEncrypted) == 0) {
      // The peer claims a client: how far it has come counts from now (see LanAdmission).
      std::int64_t unset = 0;
      cells->claimed_ns.compare_exchange_strong(unset, std::max<std::int64_t>(1, mono_ns(clock.mono_now())));
    }
    Bytes bytes(p, p + data.size());
    buffer.consume(buffer.size());
    // A full ingress holds this reader, never the frame: the peer's next message stays in
    // its socket meanwhile, and the session sees every frame in order, with no hole.
    // (The event is built apart and the send is its own statement: GCC 12 can end an awaited
    // call's temporaries early when the co_await stands in a condition.)
    TransportEvent frame = LanFrame{id, std::move(bytes), {}};
    const bool queued = co_await ingress.send_frame_waiting(std::move(frame));
    if (!queued) break;
  }

  registry.remove(id);  // closes the writer's queue
  auth_deadline.abort();
  write_watchdog.abort();
  writer.abort();
  (void)co_await ingress.send_waiting(LanClosed{id});
  ticket.release();
  close_socket_of(*ws);
}

asio::awaitable<void> run_lan_accept_loop(std::shared_ptr<tcp::acceptor> acceptor, async::Semaphore permits,
                                          IngressSender ingress, LanConnRegistry registry) {
  Clock& clock = registry.clock();
  auto ex = co_await asio::this_coro::executor;
  log::EveryInterval warn_every(std::chrono::seconds(1));
  log::EveryInterval address_warn_every(std::chrono::seconds(1));
  LanAdmission admission(clock, std::move(permits));
  log::EveryInterval cap_every(std::chrono::seconds(1));
  log::EveryInterval take_every(std::chrono::seconds(1));
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kUseTuple);
    if (ec) {
      if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;  // stopped
      if (listener_broken(ec) || !still_listening(*acceptor)) {
        KV_ERROR(kLanTarget, "[KL-HOST] LAN listener failed — no further direct connections",
                 log::field("error", ec.message()));
        co_return;
      }
      if (const auto suppressed = warn_every.admit(clock)) {
        KV_WARN(kLanTarget, "[KL-HOST] LAN accept failed — continuing", log::field("error", ec.message()),
                log::suppressed_since_last(*suppressed));
      }
      if (resources_short(ec)) co_await async::sleep_for(kLanAcceptPause, clock);
      continue;
    }
    const Clock::MonoTime admitted_at = clock.mono_now();
    boost::system::error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;  // gone before it could be served; the socket closes here
    LanAdmission::Decision decision = admission.admit(peer.address());
    // Any peer can connect as fast as it likes: one line a second at most of each kind.
    switch (decision.outcome) {
      case LanAdmission::Outcome::refused_address:
        if (const auto suppressed = address_warn_every.admit(clock)) {
          KV_WARN(kLanTarget, "LAN connection refused — too many unauthenticated connections from its address",
                  log::field("limit", kLanUnauthenticatedPerAddress), log::suppressed_since_last(*suppressed));
        }
        continue;  // the socket closes here, taking no permit
      case LanAdmission::Outcome::refused_cap:
        if (const auto suppressed = cap_every.admit(clock)) {
          KV_WARN(kLanTarget, "LAN accept cap reached — refusing connection", log::suppressed_since_last(*suppressed));
        }
        continue;  // the socket closes here, before any WebSocket exchange
      case LanAdmission::Outcome::took_permit:
        if (const auto suppressed = take_every.admit(clock)) {
          KV_WARN(kLanTarget, "LAN accept cap reached — closing a connection that has not proven a key",
                  log::suppressed_since_last(*suppressed));
        }
        break;
      case LanAdmission::Outcome::free_permit:
        break;
    }
    const std::uint64_t id = decision.ticket->id();
    async::spawn(ex, "lan-conn-" + std::to_string(id),
                 serve_lan_connection(std::move(socket), peer, std::move(*decision.ticket), ingress, registry,
                                      admitted_at));
  }
}

}  // namespace

LanListener& LanListener::operator=(LanListener&& o) noexcept {
  if (this != &o) {
    if (socket_ >= 0) net::close_socket(socket_);
    socket_ = o.socket_;
    port_ = o.port_;
    o.socket_ = -1;
  }
  return *this;
}

LanListener::~LanListener() {
  if (socket_ >= 0) net::close_socket(socket_);
}

net::NativeSocket LanListener::release() {
  const net::NativeSocket s = socket_;
  socket_ = -1;
  return s;
}

Result<LanListener> bind_lan_listener(std::uint16_t port) {
  KV_TRY_ASSIGN(const net::NativeSocket socket,
                net::open_tcp_listener(asio::ip::make_address("0.0.0.0"), port, kLanListenBacklog));
  auto bound = net::local_port(socket);
  if (!bound.ok()) {
    net::close_socket(socket);
    return std::move(bound).error();
  }
  return LanListener(socket, *bound);
}

Result<async::Task> spawn_lan_accept_loop(const asio::any_io_executor& ex, LanListener listener,
                                          async::Semaphore permits, IngressSender ingress,
                                          LanConnRegistry registry) {
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec;
  acceptor->assign(tcp::v4(), listener.native_handle(), ec);
  if (ec) {
    return Error(ec.message()).context("cannot serve the LAN listener");
  }
  listener.release();
  return async::spawn(ex, "lan-accept",
                      run_lan_accept_loop(acceptor, std::move(permits), std::move(ingress), std::move(registry)),
                      [acceptor] {
                        boost::system::error_code ignored;
                        acceptor->close(ignored);
                      });
}

}  // namespace kv::transport
