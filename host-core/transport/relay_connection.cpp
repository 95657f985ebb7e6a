// The relay task: connect, register, serve, back off. The one translation unit of the relay
// that speaks WebSocket (Boost.Beast over TLS or plain TCP).
//
// A served connection runs one reader coroutine (reads, renews the read deadline, offers
// frames to the ingress) and one writer loop (the task itself: commands, keep-alives, the
// read deadline). Each write has a deadline of its own (30 s), so a relay that stops reading
// cannot freeze the writer even while it keeps sending; a small watchdog also closes the
// socket when the read deadline passes while a write is stuck.
#include <bit>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <array>
#include <optional>

#include "core/async/channel_await.hpp"
#include "core/async/interval_timer.hpp"
#include "core/async/loop_waker.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/net/tls_client.hpp"
#include "core/net/url.hpp"
#include "core/recovery/registration_token.hpp"
#include "core/storage/settings.hpp"
#include "host-core/pairing/confirm.hpp"
#include "host-core/transport/relay.hpp"
#include "host-core/transport/relay_registration.hpp"
#include "platform/base/log.hpp"
#include "platform/net/hosts_file.hpp"
#include "proto/control.hpp"
#include "proto/frame.hpp"
#include "proto/msgpack.hpp"

namespace kv::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

constexpr const char* kRelayTarget = "kelvara_host_core::transport::relay";

// The relay's byte stream: TLS over TCP or plain TCP, chosen at connect. The WebSocket
// layer runs over this one type, so its operations are compiled once for both; each read
// and write goes to the stream in use with its handler type-erased (the handler's executor,
// allocator and cancellation slot travel with it).
class RelayByteStream {
 public:
  using executor_type = asio::any_io_executor;
  using IoHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  explicit RelayByteStream(std::unique_ptr<net::TlsStream> tls) : tls_(std::move(tls)) {}
  explicit RelayByteStream(tcp::socket plain) : plain_(std::move(plain)) {}

  executor_type get_executor() { return socket().get_executor(); }
  tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers<asio::mutable_buffer>& b) { start_read(b, std::move(handler)); }, token,
        Buffers<asio::mutable_buffer>(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers<asio::const_buffer>& b) { start_write(b, std::move(handler)); }, token,
        Buffers<asio::const_buffer>(buffers));
  }

  // The WebSocket close's end of the stream: TLS shuts down (close_notify) before the TCP
  // teardown; plain TCP is torn down directly. The handler keeps its own type here: the
  // teardowns post their completion through its executor.
  template <class Handler>
  void start_teardown(beast::role_type role, Handler&& handler) {
    if (tls_) {
      beast::async_teardown(role, *tls_, std::forward<Handler>(handler));
    } else {
      websocket::async_teardown(role, *plain_, std::forward<Handler>(handler));
    }
  }

 private:
  // The first buffers of a sequence (at most as many as one scatter/gather call takes),
  // which is all a single read_some or write_some may use.
  template <class Buffer>
  struct Buffers {
    static constexpr std::size_t kMax = 64;
    std::array<Buffer, kMax> items{};
    std::size_t count = 0;

    template <class Sequence>
    explicit Buffers(const Sequence& seq) {
      for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq) && count < kMax; ++it) {
        items[count++] = Buffer(*it);
      }
    }
    const Buffer* begin() const { return items.data(); }
    const Buffer* end() const { return items.data() + count; }
  };

  void start_read(const Buffers<asio::mutable_buffer>& b, IoHandler handler) {
    if (tls_) {
      tls_->async_read_some(b, std::move(handler));
    } else {
      plain_->async_read_some(b, std::move(handler));
    }
  }
  void start_write(const Buffers<asio::const_buffer>& b, IoHandler handler) {
    if (tls_) {
      tls_->async_write_some(b, std::move(handler));
    } else {
      plain_->async_write_some(b, std::move(handler));
    }
  }

  std::unique_ptr<net::TlsStream> tls_;
  std::optional<tcp::socket> plain_;
};

template <class Handler>
void async_teardown(beast::role_type role, RelayByteStream& stream, Handler&& handler) {
  stream.start_teardown(role, std::forward<Handler>(handler));
}

// A failed WebSocket operation closes the TCP socket under either stream.
void beast_close_socket(RelayByteStream& stream) {
  boost::system::error_code ignored;
  stream.socket().close(ignored);
}

using Ws = websocket::stream<RelayByteStream>;

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// One WebSocket connection, over TLS or plain TCP.
struct WsConn {
  std::shared_ptr<Ws> ws;

  tcp::socket& socket() { return ws->next_layer().socket(); }
  void close_socket() {
    boost::system::error_code ignored;
    socket().close(ignored);
  }
};

// Sets the stream up as the relay wants it: 256 KiB messages, no extra handshake headers.
void configure(Ws& ws, std::function<void()> on_control) {
  ws.binary(true);
  ws.auto_fragment(false);
  ws.read_message_max(kRelayMaxMessage);
  ws.write_buffer_bytes(kRelayWriteBuffer);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  ws.control_callback([cb = std::move(on_control)](websocket::frame_type, beast::string_view) { cb(); });
}

// The outcome of a connect attempt, filled by the connect coroutine.
struct ConnectSlot {
  bool done = false;
  std::optional<WsConn> conn;  // set on success
  std::optional<WsConn> in_progress;  // the stream once TCP is up, for closing on a timeout
  std::shared_ptr<async::Waker> waker;
};

asio::awaitable<void> connect_body(std::shared_ptr<ConnectSlot> slot, net::ParsedUrl url,
                                   std::shared_ptr<asio::ssl::context> tls_context) {
  auto finish = [&](std::optional<WsConn> conn) {
    slot->conn = std::move(conn);
    slot->done = true;
    slot->waker->notify();
  };
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  WsConn c;
  if (url.tls()) {
    auto stream = co_await net::tls_connect(tls_context, url.host, url.port);
    if (!stream) {
      finish(std::nullopt);
      co_return;
    }
    c.ws = std::make_shared<Ws>(std::move(*stream));
  } else {
    // A literal address, else the hosts file, else the system resolver (without blocking
    // the runtime's thread).
    std::vector<tcp::endpoint> endpoints;
    const auto literal = asio::ip::make_address(url.host, ec);
    if (!ec) {
      endpoints.emplace_back(literal, url.port);
    } else {
      ec = {};
      for (const auto& a : net::lookup_hosts_file(url.host)) endpoints.emplace_back(a, url.port);
    }
    if (endpoints.empty()) {
      tcp::resolver resolver(ex);
      auto results = co_await resolver.async_resolve(url.host, std::to_string(url.port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        for (const auto& r : results) endpoints.push_back(r.endpoint());
      }
    }
    if (endpoints.empty()) {
      finish(std::nullopt);
      co_return;
    }
    c.ws = std::make_shared<Ws>(tcp::socket(ex));
    slot->in_progress = c;
    co_await asio::async_connect(c.socket(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      finish(std::nullopt);
      co_return;
    }
  }
  slot->in_progress = c;
  configure(*c.ws, [] {});
  co_await c.ws->async_handshake(url.authority, url.target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    finish(std::nullopt);
    co_return;
  }
  finish(std::move(c));
}

// The state of one served connection that the reader, the watchdog and the writer share.
struct ConnState {
  explicit ConnState(Clock& c) : clock(&c) {}
  Clock* clock;
  Clock::MonoTime read_deadline{};
  bool reader_ended = false;
  bool ingress_closed = false;
  bool deadline_fired = false;
  bool write_in_flight = false;
  bool rejection_handled = false;
  // The reader's request to write the registration again, and the writer's answer.
  bool reregister_requested = false;
  async::Sender<bool> reregister_reply;
  std::shared_ptr<async::Waker> writer_waker;
};

// Everything the task keeps for its life.
struct TaskCtx {
  std::string url_text;
  net::ParsedUrl url;
  RelayRegistrationSettings settings;
  bool has_recovery_authority = false;
  IngressSender ingress;
  async::Receiver<RelayCommand> commands;
  std::shared_ptr<RelayShared> shared;
  Clock* clock = nullptr;
  std::chrono::nanoseconds connect_timeout{};
  std::shared_ptr<asio::ssl::context> tls_context;
  std::uint64_t backoff = 1;
  std::unique_ptr<async::LoopWaker> waker;
  // Woken when the queue went over its close bounds (RelayShared::queue_overflow).
  std::unique_ptr<async::LoopWaker> overflow_waker;
  // The remote address of the connection being served (none while not connected).
  std::optional<asio::ip::address> peer;
  // The sealed frames of an ended relayed session dropped since the last line about them,
  // and the session they were queued under.
  std::uint64_t ended_dropped_session = 0;
  std::uint64_t ended_dropped_frames = 0;
  std::uint64_t ended_dropped_bytes = 0;
};

// A sealed frame belongs to the relayed session whose key sealed it; the relay's own
// messages (registration, keep-alives, pairing and status messages, a session's end) are
// never sealed.
bool is_sealed(const Bytes& frame) {
  return frame.size() >= proto::WireFrameHeader::kSize && (frame[1] & proto::FrameFlags::kEncrypted) != 0;
}

// One line for an ended session's frames dropped, once the writer is past them: it writes
// a later session's sealed frame, meets another ended session's, or has nothing left.
void log_ended_session_drops(TaskCtx& t) {
  if (t.ended_dropped_frames == 0) return;
  KV_INFO(kRelayTarget, "[KL-HOST-SEND] frames of an ended relayed session dropped from the relay queue",
          log::field("frames", std::exchange(t.ended_dropped_frames, 0)),
          log::field("bytes", std::exchange(t.ended_dropped_bytes, 0)));
}

// Keeps the count of live relay tasks with the recovery authority, however the task ends.
struct AuthorityCount {
  bool counted;
  ~AuthorityCount() {
    if (counted) atomic_saturating_sub(recovery::live_recovery_relay_tasks(), 1);
  }
};

asio::awaitable<bool> write_body(WsConn ws, const Bytes& bytes) {
  boost::system::error_code ec;
  co_await ws.ws->async_write(asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// One message, within its own write deadline: a write still pending then gives the
// connection up (its socket is closed, which the reader and the writer both notice).
asio::awaitable<bool> write_message(WsConn& ws, ConnState& cs, const Bytes& bytes) {
  cs.write_in_flight = true;
  const Clock::MonoTime deadline = cs.clock->mono_now() + kRelayWriteTimeout;
  bool ok = false;
  try {
    // The deadline cancels the write, which then ends as a failure.
    ok = (co_await async::with_deadline(deadline, write_body(ws, bytes), *cs.clock)).value_or(false);
  } catch (const std::exception&) {
    ok = false;
  }
  cs.write_in_flight = false;
  if (!ok && cs.clock->mono_now() >= deadline) {
    KV_WARN(kRelayTarget, "relay write still pending past its deadline; treating the connection as dead and reconnecting",
            log::field("deadline_secs", static_cast<std::uint64_t>(kRelayWriteTimeout.count())));
    ws.close_socket();
  }
  co_return ok && !cs.deadline_fired;
}

Bytes registration(TaskCtx& t) {
  return build_relay_registration(t.settings, t.url_text, t.has_recovery_authority, t.peer);
}

// The reader: every message renews the read deadline; binary messages reset the back-off,
// pass the token-rejection check and go to the ingress.
asio::awaitable<void> read_loop(WsConn ws, std::shared_ptr<ConnState> cs, TaskCtx* t,
                                std::shared_ptr<bool> task_alive) {
  beast::flat_buffer buffer;
  auto [reply_tx, reply_rx] = async::Channel<bool>::bounded(1);
  cs->reregister_reply = reply_tx;
  reply_tx = {};
  for (;;) {
    boost::system::error_code ec;
    buffer.clear();
    co_await ws.ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !*task_alive) break;
    cs->read_deadline = cs->clock->mono_now() + kRelayReadDeadline;
    const bool binary = ws.ws->got_binary();
    if (!binary) continue;
    t->backoff = 1;
    const auto data = buffer.cdata();
    Bytes bytes(static_cast<const std::uint8_t*>(data.data()), static_cast<const std::uint8_t*>(data.data()) + data.size());
    if (!cs->rejection_handled && !t->has_recovery_authority) {
      if (auto reason = parse_relay_token_rejection(bytes)) {
        cs->rejection_handled = true;
        auto token = storage::load_agent_token();
        if (token && !token->empty()) {
          auto cleared = storage::store_agent_token("");
          if (!cleared) {
            KV_ERROR(kRelayTarget,
                     "relay rejected the stored agent token but it could NOT be cleared; this host will keep "
                     "re-presenting it and stays unreachable until it is re-paired locally",
                     log::field("reason", *reason), log::field("error", cleared.error()));
          } else {
            KV_WARN(kRelayTarget,
                    "relay rejected the stored agent token; cleared it and re-registering tokenless \xE2\x80\x94 "
                    "re-pair to mint a new one",
                    log::field("reason", *reason));
            cs->reregister_requested = true;
            cs->writer_waker->notify();
            const auto written = co_await async::recv(reply_rx);
            if (!written || !*written) break;  // the connection is over; the status is not forwarded
          }
        }
      }
    }
    if (!*task_alive) break;
    if (t->ingress.offer(RelayFrame{std::move(bytes), {}}) == OfferResult::closed) {
      cs->ingress_closed = true;
      break;
    }
  }
  cs->reader_ended = true;
  if (cs->writer_waker) cs->writer_waker->notify();
}

// Closes the socket when the read deadline passes while a write is pending; otherwise
// only tells the writer, which notices the deadline itself.
asio::awaitable<void> deadline_watchdog(WsConn ws, std::shared_ptr<ConnState> cs) {
  for (;;) {
    const Clock::MonoTime d = cs->read_deadline;
    co_await async::sleep_until(d, *cs->clock);
    if (cs->clock->mono_now() < cs->read_deadline) continue;
    cs->deadline_fired = true;
    if (cs->write_in_flight) ws.close_socket();
    cs->writer_waker->notify();
    co_return;
  }
}

// Closes the socket once the queue went over its close bounds, even while a write is
// pending; the writer then notices the flag (or its failed write) and gives up.
asio::awaitable<void> overflow_watch(WsConn ws, TaskCtx* t) {
  for (;;) {
    if (t->shared->queue_overflow.load()) {
      ws.close_socket();
      t->waker->notify();
      co_return;
    }
    co_await t->overflow_waker->wait_until(std::nullopt);
  }
}

// After an overflow (if any): what is queued is dropped with its accounting (the session it was for
// ends with the connection), then batches are taken again.
void drop_queued_after_overflow(TaskCtx& t) {
  RelayShared& s = *t.shared;
  if (!s.queue_overflow.load()) return;
  KV_WARN(kRelayTarget, "[KL-HOST-SEND] relay queue over its limit; the relay stopped taking what the host writes — "
          "dropping the queue and reconnecting",
          log::field("queued_bytes", s.queued_bytes.load()), log::field("limit_bytes", kRelayQueueCloseBound),
          log::field("limit_batches", uint64_t{kRelayQueueCloseBatches}));
  for (auto cmd = t.commands.try_recv(); cmd.has_item(); cmd = t.commands.try_recv()) {
    RelayCommand c = cmd.take();
    auto* send = std::get_if<RelaySend>(&c);
    if (!send) continue;  // a shutdown stays in its permit; the next connection sizes and registers anew
    std::uint64_t bytes = 0;
    for (const Bytes& f : send->batch.frames) bytes += f.size();
    atomic_saturating_sub(s.queued_bytes, bytes);
    std::lock_guard lock(s.pending_mu);
    if (!s.pending_enqueue_times.empty()) s.pending_enqueue_times.pop_front();
  }
  s.queue_overflow.store(false);
}

enum class ServeEnd { over, shutdown, ended };

// Writes one batch with the stale-video rule; false on a write error.
asio::awaitable<bool> write_batch(TaskCtx& t, WsConn& ws, ConnState& cs, RelayOutbound batch, bool& stale) {
  RelayShared& s = *t.shared;
  Clock& clock = *t.clock;
  RelayBatchState state;
  state.kind = batch.kind;
  state.age_at_dequeue = clock.mono_now() - batch.enqueued_at;
  std::uint64_t remaining = 0;
  for (const Bytes& f : batch.frames) remaining += f.size();
  bool failed = false;
  auto raise_peak = [&] {
    const auto age = clock.mono_now() - batch.enqueued_at;
    const std::uint64_t us =
        age.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(age).count());
    std::uint64_t cur = s.peak_delay_us.load();
    while (us > cur && !s.peak_delay_us.compare_exchange_weak(cur, us)) {
    }
  };
  for (Bytes& frame : batch.frames) {
    const std::uint64_t len = frame.size();
    // Checked before each frame: a session that ends while its batch is being written loses
    // the rest of the batch, never part of a frame.
    const bool sealed = is_sealed(frame);
    if (sealed && batch.session < s.session.load()) {
      remaining -= len;
      atomic_saturating_sub(s.queued_bytes, len);
      if (t.ended_dropped_session != batch.session) log_ended_session_drops(t);
      t.ended_dropped_session = batch.session;
      ++t.ended_dropped_frames;
      t.ended_dropped_bytes += len;
      Bytes().swap(frame);
      continue;
    }
    const bool drop = relay_frame_is_stale(frame, state, clock.mono_now() - batch.enqueued_at, stale);
    raise_peak();
    s.dropping_stale_video.store(stale);
    if (!drop) {
      if (sealed) log_ended_session_drops(t);
      const proto::FrameClass cls = proto::classify_frame_header(frame);
      const Clock::MonoTime started = clock.mono_now();
      const bool ok = co_await write_message(ws, cs, frame);
      raise_peak();
      remaining -= len;
      atomic_saturating_sub(s.queued_bytes, len);
      if (ok) {
        s.drained_bytes.fetch_add(len);
        std::lock_guard lock(s.wire_stats_mu);
        proto::account_frame_stats(s.wire_stats, cls);
      }
      s.write_time_ms.fetch_add(whole_ms(clock.mono_now() - started));
      Bytes().swap(frame);
      if (!ok) {
        failed = true;
        break;
      }
    } else {
      remaining -= len;
      atomic_saturating_sub(s.queued_bytes, len);
      const std::uint64_t n = s.stale_dropped.fetch_add(1) + 1;
      if (std::has_single_bit(n)) {
        KV_INFO(kRelayTarget, "[KL-HOST-RELAY-STALE] stale video dropped from the relay queue",
                log::field("dropped_total", n), log::field("age_ms", whole_ms(state.age_at_dequeue)));
      }
      Bytes().swap(frame);
    }
  }
  if (remaining != 0) atomic_saturating_sub(s.queued_bytes, remaining);
  {
    std::lock_guard lock(s.pending_mu);
    if (!s.pending_enqueue_times.empty()) s.pending_enqueue_times.pop_front();
  }
  co_return !failed;
}

asio::awaitable<void> close_body(WsConn ws, std::shared_ptr<bool> done, std::shared_ptr<async::Waker> waker) {
  boost::system::error_code ec;
  co_await ws.ws->async_close(websocket::close_reason(websocket::close_code::none),
                              asio::redirect_error(asio::use_awaitable, ec));
  *done = true;
  waker->notify();
}

// Serves a registered connection until it is over, the task is told to shut down, or the
// task must end (ingress or command queue closed).
asio::awaitable<ServeEnd> serve(TaskCtx& t, WsConn& ws, std::optional<net::NativeSocket> dup) {
  auto ex = co_await asio::this_coro::executor;
  Clock& clock = *t.clock;
  auto cs = std::make_shared<ConnState>(clock);
  cs->writer_waker = t.waker->waker();
  cs->read_deadline = clock.mono_now() + kRelayReadDeadline;
  auto task_alive = std::make_shared<bool>(true);
  ws.ws->control_callback([cs](websocket::frame_type, beast::string_view) {
    cs->read_deadline = cs->clock->mono_now() + kRelayReadDeadline;
  });
  async::Task reader = async::spawn(ex, "relay-reader", read_loop(ws, cs, &t, task_alive), [ws]() mutable {
    ws.close_socket();
  });
  async::Task watchdog = async::spawn(ex, "relay-deadline", deadline_watchdog(ws, cs));
  async::Task overflow = async::spawn(ex, "relay-overflow", overflow_watch(ws, &t));
  async::IntervalTimer keepalive(kRelayKeepAlivePeriod, clock.mono_now() + kRelayKeepAlivePeriod, clock);
  const Bytes keepalive_frame = proto::encode_control_message(proto::ControlOpcode::kKeepAlive, proto::msgpack::Value::array());
  bool stale = false;
  ServeEnd end = ServeEnd::over;
  bool commands_first = false;
  bool warned = false;

  for (;;) {
    if (cs->ingress_closed) {
      end = ServeEnd::ended;
      break;
    }
    if (cs->reader_ended || t.shared->queue_overflow.load()) break;
    if (cs->reregister_requested) {
      cs->reregister_requested = false;
      const bool ok = co_await write_message(ws, *cs, registration(t));
      (void)cs->reregister_reply.try_send(ok);
      if (!ok) break;
      continue;
    }
    if (cs->deadline_fired || clock.mono_now() >= cs->read_deadline) {
      warned = true;
      KV_WARN(kRelayTarget, "relay socket inbound-silent past the read deadline; treating it as dead and reconnecting",
              log::field("deadline_secs", static_cast<std::uint64_t>(kRelayReadDeadline.count())));
      break;
    }
    commands_first = !commands_first;
    bool handled = false;
    for (int pass = 0; pass < 2 && !handled; ++pass) {
      const bool take_command = (pass == 0) == commands_first;
      if (take_command) {
        auto cmd = t.commands.try_recv();
        if (cmd.is_closed()) {
          end = ServeEnd::ended;
          goto done;
        }
        if (!cmd.has_item()) continue;
        handled = true;
        RelayCommand c = cmd.take();
        if (auto* send = std::get_if<RelaySend>(&c)) {
          if (!co_await write_batch(t, ws, *cs, std::move(send->batch), stale)) goto done;
        } else if (auto* sb = std::get_if<RelaySetSendBuffer>(&c)) {
          size_relay_socket_sndbuf(dup, sb->bytes);
        } else if (std::holds_alternative<RelayReregister>(c)) {
          if (!co_await write_message(ws, *cs, registration(t))) goto done;
        } else {
          auto closed = std::make_shared<bool>(false);
          async::Task closer = async::spawn(ex, "relay-close", close_body(ws, closed, t.waker->waker()));
          const auto limit = clock.mono_now() + std::chrono::seconds(1);
          while (!*closed && clock.mono_now() < limit) co_await t.waker->wait_until(limit);
          ws.close_socket();
          end = ServeEnd::shutdown;
          goto done;
        }
      } else if (keepalive.poll()) {
        handled = true;
        if (!co_await write_message(ws, *cs, keepalive_frame)) goto done;
      }
    }
    if (handled) continue;
    log_ended_session_drops(t);
    co_await t.waker->wait_until(std::min(keepalive.next_deadline(), cs->read_deadline));
  }
done:
  if (cs->deadline_fired && !warned && end == ServeEnd::over) {
    KV_WARN(kRelayTarget, "relay socket inbound-silent past the read deadline; treating it as dead and reconnecting",
            log::field("deadline_secs", static_cast<std::uint64_t>(kRelayReadDeadline.count())));
  }
  log_ended_session_drops(t);
  *task_alive = false;
  ws.close_socket();
  (void)cs->reregister_reply.try_send(false);
  cs->reregister_reply = {};
  reader.abort();
  watchdog.abort();
  overflow.abort();
  drop_queued_after_overflow(t);
  co_return end;
}

// Waits out the back-off unless a shutdown comes first; false: end the task.
asio::awaitable<bool> backoff_sleep(TaskCtx& t) {
  const auto until = t.clock->mono_now() + std::chrono::seconds(t.backoff);
  for (;;) {
    if (t.shared->shutdown_permit.exchange(false)) co_return false;
    if (t.clock->mono_now() >= until) break;
    co_await t.waker->wait_until(until);
  }
  t.backoff = std::min(t.backoff * 2, kRelayBackoffCeilingSecs);
  co_return true;
}

enum class ConnectEnd { connected, failed, shutdown };

// Connects within the connect timeout, unless a shutdown comes first.
asio::awaitable<ConnectEnd> connect_bounded(TaskCtx& t, WsConn& out) {
  auto ex = co_await asio::this_coro::executor;
  if (t.url.tls() && !t.tls_context) co_return ConnectEnd::failed;
  auto slot = std::make_shared<ConnectSlot>();
  slot->waker = t.waker->waker();
  async::Task task = async::spawn(ex, "relay-connect", connect_body(slot, t.url, t.tls_context), [slot] {
    if (slot->in_progress) slot->in_progress->close_socket();
  });
  const auto deadline = t.clock->mono_now() + t.connect_timeout;
  for (;;) {
    if (slot->done) break;
    if (t.shared->shutdown_permit.exchange(false)) {
      task.abort();
      co_return ConnectEnd::shutdown;
    }
    if (t.clock->mono_now() >= deadline) {
      task.abort();
      if (slot->in_progress) slot->in_progress->close_socket();
      co_return ConnectEnd::failed;
    }
    co_await t.waker->wait_until(deadline);
  }
  if (!slot->conn) co_return ConnectEnd::failed;
  out = *slot->conn;
  co_return ConnectEnd::connected;
}

asio::awaitable<void> run_relay_connection(std::shared_ptr<TaskCtx> ctx) {
  TaskCtx& t = *ctx;
  AuthorityCount count{t.has_recovery_authority};
  RelayShared& s = *t.shared;
  t.backoff = 1;
  for (;;) {
    if (s.stop.load()) break;
    WsConn ws;
    // Not a conditional expression: GCC 12 can end the awaited operation's temporaries
    // early when a co_await stands in one arm of ?:.
    ConnectEnd connected = ConnectEnd::failed;
    if (t.url.port != 0) connected = co_await connect_bounded(t, ws);
    if (connected == ConnectEnd::shutdown) break;
    if (connected == ConnectEnd::failed) {
      KV_WARN(kRelayTarget, "relay connect failed; retrying", log::field("url", t.url_text),
              log::field("backoff", t.backoff));
      if (!co_await backoff_sleep(t)) break;
      continue;
    }
    {
      boost::system::error_code peer_ec;
      const tcp::endpoint remote = ws.socket().remote_endpoint(peer_ec);
      t.peer = peer_ec ? std::nullopt : std::optional<asio::ip::address>(remote.address());
    }
    std::optional<net::NativeSocket> dup;
    if (auto d = net::duplicate_socket(ws.socket().native_handle())) dup = *d;
    size_relay_socket_sndbuf(dup, s.sndbuf_request.load());
    s.dropping_stale_video.store(false);

    ConnState reg_state(*t.clock);
    reg_state.read_deadline = Clock::MonoTime::max();
    const bool registered = co_await write_message(ws, reg_state, registration(t));
    bool end_task = false;
    if (!registered) {
      end_task = !co_await backoff_sleep(t);
    } else if (!co_await t.ingress.send_waiting(RelayRegistered{})) {
      end_task = true;
    } else {
      drop_queued_after_overflow(t);  // (an overflow while no connection was served)
      const ServeEnd end = co_await serve(t, ws, dup);
      if (end == ServeEnd::ended) {
        end_task = true;
      } else if (end == ServeEnd::shutdown) {
        (void)co_await t.ingress.send_waiting(RelayClosed{});
        end_task = true;
      } else if (!co_await t.ingress.send_waiting(RelayClosed{})) {
        end_task = true;
      } else {
        end_task = !co_await backoff_sleep(t);
      }
    }
    ws.close_socket();
    if (dup) net::close_socket(*dup);
    if (end_task) break;
  }
  {
    std::lock_guard lock(s.waker_mu);
    s.task_waker.reset();
    s.overflow_waker.reset();
  }
}

}  // namespace

void size_relay_socket_sndbuf(std::optional<net::NativeSocket> socket, std::uint64_t bytes) {
  if (!socket || bytes == 0) return;
  const auto size = static_cast<std::int32_t>(std::min<std::uint64_t>(bytes, 0x7FFFFFFF));
  if (auto set = net::set_send_buffer_size(*socket, size); !set) {
    KV_WARN(kRelayTarget, "[KL-HOST-RELAY-SNDBUF] set failed", log::field("requested", bytes),
            log::field("error", set.error()));
    return;
  }
  const auto actual = net::send_buffer_size(*socket);
  KV_INFO(kRelayTarget, "[KL-HOST-RELAY-SNDBUF] relay socket send buffer sized from the video ceiling",
          log::field("requested", bytes), log::field("actual", actual ? *actual : 0));
}

RelayHandle spawn_relay(const asio::any_io_executor& ex, std::string relay_url, RelayRegistrationSettings settings,
                        IngressSender ingress, RelayOptions options) {
  pairing::install_relay_agent_token_store(&recovery::store_relay_agent_token);
  Clock& clock = options.clock ? *options.clock : process_clock();
  auto shared = std::make_shared<RelayShared>(clock);
  auto [tx, rx] = async::Channel<RelayCommand>::unbounded();

  auto ctx = std::make_shared<TaskCtx>();
  ctx->url_text = relay_url;
  if (auto parsed = net::parse_url(relay_url); parsed && (parsed->scheme == "wss" || parsed->scheme == "ws")) {
    ctx->url = *parsed;
  }
  ctx->settings = std::move(settings);
  ctx->has_recovery_authority = recovery::relay_has_recovery_authority(relay_url);
  if (ctx->has_recovery_authority) recovery::live_recovery_relay_tasks().fetch_add(1);
  ctx->ingress = std::move(ingress);
  ctx->commands = std::move(rx);
  ctx->shared = shared;
  ctx->clock = &clock;
  ctx->connect_timeout = options.connect_timeout;
  if (auto tls = net::make_tls_client_context()) ctx->tls_context = *tls;
  ctx->waker = std::make_unique<async::LoopWaker>(clock);
  ctx->commands.set_waker(ctx->waker->waker());
  ctx->overflow_waker = std::make_unique<async::LoopWaker>(clock);
  {
    std::lock_guard lock(shared->waker_mu);
    shared->task_waker = ctx->waker->waker();
    shared->overflow_waker = ctx->overflow_waker->waker();
  }
  async::spawn(ex, "relay", run_relay_connection(ctx));
  return RelayHandle(std::move(shared), std::move(tx));
}

}  // namespace kv::transport
