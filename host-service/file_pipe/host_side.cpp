#include "host-service/file_pipe/host_side.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "core/async/blocking_recv.hpp"
#include "host-service/file_pipe/reply_reader.hpp"
#include "host-service/frame_pipe/session_pipes.hpp"
#include "platform/base/log.hpp"
#include "platform/base/thread.hpp"

namespace kv::service {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol::socket;

// A request's fate, decided once: taken for sending by the thread, or abandoned by its
// caller after the wait.
struct FilePipeTicket {
  enum State : int { Queued = 0, InFlight = 1, Abandoned = 2 };
  std::atomic<int> state{Queued};
  async::Sender<FilePipeReply> reply;
};

struct FilePipeShared {
  std::atomic<bool> attached{false};
  // A request of the current connection timed out after it was sent: nothing more goes
  // to this worker; the connection is being ended.
  std::atomic<bool> broken{false};

  // The thread's loop, while it runs: pokes (news on the request channel) and the end of
  // the current connection are posted to it.
  std::mutex mu;
  asio::io_context* io = nullptr;
  std::function<void()> on_poke;         // runs on the loop
  std::function<void()> end_connection;  // runs on the loop; set while a worker is attached

  void post(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (io) asio::post(*io, std::move(fn));
  }
};

asio::awaitable<FilePipeReply> read_file_pipe_reply(stream& s) {
  std::vector<FilePipeFrame> frames;
  for (;;) {
    uint8_t head[kFilePipeHeaderSize];
    boost::system::error_code ec;
    co_await asio::async_read(s, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return files::FileError::IoError;
    auto h = parse_file_pipe_header(head);
    if (!h) co_return files::FileError::IoError;
    FilePipeFrame f;
    f.kind = h->kind;
    f.flags = h->flags;
    f.status = h->status;
    f.request_id = h->request_id;
    f.payload.resize(h->payload_len);
    if (h->payload_len > 0) {
      co_await asio::async_read(s, asio::buffer(f.payload), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return files::FileError::IoError;
    }
    const bool more = (f.flags & kFilePipeMore) != 0;
    frames.push_back(std::move(f));
    if (!more) co_return frames;
    if (frames.size() >= kMaxReplyFrames) co_return files::FileError::TooLarge;
  }
}

namespace {

class PokeWaker final : public async::Waker {
 public:
  explicit PokeWaker(std::weak_ptr<FilePipeShared> shared) : shared_(std::move(shared)) {}
  void notify() override {
    auto shared = shared_.lock();
    if (!shared) return;
    std::weak_ptr<FilePipeShared> weak = shared;
    shared->post([weak] {
      if (auto s = weak.lock(); s && s->on_poke) s->on_poke();
    });
  }

 private:
  std::weak_ptr<FilePipeShared> shared_;
};

// The requests for the worker. Its senders gone (every client went) ends the thread's waits
// even while requests are still queued; a connected worker is still given those.
using RequestSource = async::Receiver<FilePipeRequest>;

asio::awaitable<FilePipeConnectionEnd> serve_file_pipe_connection(std::shared_ptr<stream> s, RequestSource& source,
                                                                  FilePipeShared& shared) {
  bool waiting_idle = false;
  shared.on_poke = [&waiting_idle, s] {
    if (waiting_idle) {
      boost::system::error_code ec;
      s->cancel(ec);
    }
  };
  for (;;) {
    // Idle: requests first, then the pipe.
    auto next = source.try_recv();
    if (next.has_item()) {
      auto request = next.take();
      int expected = FilePipeTicket::Queued;
      if (!request.ticket->state.compare_exchange_strong(expected, FilePipeTicket::InFlight)) {
        KV_INFO(kFilePipeTarget, "dropped a file request that timed out before it was sent",
                log::field("request_id", request.frame.request_id));
        continue;
      }
      const std::vector<uint8_t> bytes = encode_file_pipe_frame(request.frame);
      boost::system::error_code ec;
      co_await asio::async_write(*s, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
      FilePipeReply outcome = files::FileError::IoError;
      if (!ec) outcome = co_await read_file_pipe_reply(*s);
      const bool failed = !outcome.ok();
      // A failed request ends the connection: its caller must not find it usable.
      if (failed) shared.attached.store(false);
      (void)request.ticket->reply.try_send(std::move(outcome));
      if (failed) co_return FilePipeConnectionEnd::InRequest;
      continue;
    }
    if (next.is_closed()) co_return FilePipeConnectionEnd::NoProvider;
    waiting_idle = true;
    boost::system::error_code ec;
    co_await s->async_wait(stream::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    waiting_idle = false;
    if (ec == asio::error::operation_aborted && s->is_open()) continue;  // news on the request channel
    if (ec) co_return FilePipeConnectionEnd::WhileIdle;
    uint8_t byte = 0;
    s->non_blocking(true);
    s->read_some(asio::buffer(&byte, 1), ec);
    s->non_blocking(false);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    co_return FilePipeConnectionEnd::WhileIdle;  // a byte, the end of the stream or an error
  }
}

// What one wait of the thread came to.
struct WaitState {
  bool active = true;
  bool expired = false;
};

// Waits on real time until `wait` has passed or news arrive (a request, the request
// channel's end, another worker).
asio::awaitable<void> wait_for_news(FilePipeShared& shared, std::chrono::nanoseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto state = std::make_shared<WaitState>();
  asio::steady_timer* t = &timer;
  shared.on_poke = [state, t] {
    if (!state->active) return;
    t->cancel();
  };
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  state->active = false;
  shared.on_poke = nullptr;
}

// The session's pipe, made for the user logged on to it now.
Result<std::string> create_file_pipe(const asio::any_io_executor& ex, uint32_t session,
                                     std::optional<PipeServerEnd>& end) {
  auto sid = console_user_sid_string(session);
  if (!sid) return std::move(sid).error().context("console user SID for the file-pipe ACL");
  const std::string sddl = file_pipe_sddl(*sid);
  if (!is_acceptable_file_pipe_sddl(sddl)) return Error("refusing to create the file pipe with an unacceptable DACL");
  const std::string name = file_pipe_name(session);
  auto created = create_pipe_with_sddl(ex, name, sddl, true, kMaxFilePipePayload, "file");
  if (!created) return std::move(created).error();
  end.emplace(std::move(*created));
  KV_INFO(kFilePipeTarget, "file pipe created (SYSTEM is the server; the ACL admits SYSTEM and this SID only)",
          log::field("pipe", name), log::field("console_user_sid", *sid));
  return name;
}

// The worker's connection on the pipe made for it. Any other client is dropped. None when
// the wait ends first: the worker did not connect in time, the session's worker changed,
// or the request channel closed.
asio::awaitable<Result<std::optional<std::shared_ptr<stream>>>> accept_spawned_worker(
    PipeServerEnd& end, const std::string& name, uint32_t worker, const SpawnedWorkerBoard& board,
    RequestSource& source, FilePipeShared& shared, std::chrono::nanoseconds wait) {
  auto state = std::make_shared<WaitState>();
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto* acceptor = &end.acceptor;
  timer.async_wait([state, acceptor](const boost::system::error_code& ec) {
    if (ec || !state->active) return;
    state->expired = true;
    boost::system::error_code ignored;
    acceptor->cancel(ignored);
  });
  shared.on_poke = [state, acceptor, &source, &board, worker] {
    if (!state->active) return;
    // Requests wait for the worker; every client gone ends the wait.
    if (source.senders_gone() || board.current() != worker) {
      boost::system::error_code ignored;
      acceptor->cancel(ignored);
    }
  };
  const auto finish = [&] {
    state->active = false;
    shared.on_poke = nullptr;
    timer.cancel();
  };
  for (;;) {
    if (source.senders_gone() || board.current() != worker || state->expired) {
      finish();
      if (state->expired)
        KV_INFO(kFilePipeTarget, "the capture worker did not connect to the file pipe in time - making it again",
                log::field("pipe", name), log::field("worker_pid", worker));
      co_return std::nullopt;
    }
    boost::system::error_code ec;
    stream s = co_await end.acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) continue;
    if (ec) {
      finish();
      co_return Error("accept on " + name + " failed: " + ec.message()).context("ConnectNamedPipe(file pipe)");
    }
    if (auto who = check_worker_client(s.native_handle(), worker); !who) {
      KV_WARN(kFilePipeTarget, "dropped a file pipe client that is not the capture worker this helper started",
              log::field("pipe", name), log::field("error", who.error()));
      continue;
    }
    finish();
    co_return std::make_shared<stream>(std::move(s));
  }
}

asio::awaitable<void> run_file_pipe_host(uint32_t session, std::shared_ptr<RequestSource> source,
                                         std::shared_ptr<FilePipeShared> shared,
                                         std::shared_ptr<SpawnedWorkerBoard> board,
                                         std::chrono::nanoseconds connect_wait) {
  const auto ex = co_await asio::this_coro::executor;
  SessionPipeSquatLog squats("file transfer");
  if (!board) board = std::make_shared<SpawnedWorkerBoard>();  // nobody ever publishes a worker
  for (;;) {
    if (source->senders_gone()) break;  // every client went while no worker was there
    // A pipe only while the helper has a worker for the session, made for that worker.
    const uint32_t worker = board->current();
    if (worker == 0) {
      co_await wait_for_news(*shared, kFilePipeRetry);
      continue;
    }
    std::optional<PipeServerEnd> end;
    auto name = create_file_pipe(ex, session, end);
    if (!name) {
      // A name another process holds is named once an outage.
      squats.failed(name.error(), {file_pipe_name(session)});
      KV_DEBUG(kFilePipeTarget, "file pipe not available - retrying", log::field("error", name.error()));
      end.reset();
      co_await wait_for_news(*shared, kFilePipeRetry);
      continue;
    }
    squats.created();
    auto pipe = co_await accept_spawned_worker(*end, *name, worker, *board, *source, *shared, connect_wait);
    if (!pipe) {
      KV_DEBUG(kFilePipeTarget, "file pipe not available - retrying", log::field("error", pipe.error()));
      end.reset();
      co_await wait_for_news(*shared, kFilePipeRetry);
      continue;
    }
    if (!*pipe) continue;  // made again for the worker of the moment (or the loop ends)
    std::shared_ptr<stream> s = **pipe;
    {
      std::lock_guard lock(shared->mu);
      shared->broken.store(false);
      shared->end_connection = [s] {
        boost::system::error_code ec;
        s->close(ec);
      };
    }
    shared->attached.store(true);
    KV_INFO(kFilePipeTarget, "capture worker attached to the file service", log::field("worker_pid", worker));
    const FilePipeConnectionEnd how = co_await serve_file_pipe_connection(s, *source, *shared);
    shared->on_poke = nullptr;
    {
      std::lock_guard lock(shared->mu);
      shared->end_connection = nullptr;
    }
    shared->attached.store(false);
    KV_INFO(kFilePipeTarget, "file service connection ended - anything in flight is aborted on both ends",
            log::display("how", connection_end_text(how)));
    boost::system::error_code ec;
    s->close(ec);
    if (how == FilePipeConnectionEnd::NoProvider) break;
  }
}

}  // namespace

void SpawnedWorkerBoard::publish(uint32_t pid) {
  std::function<void()> listener;
  {
    std::lock_guard lock(mu_);
    pid_ = pid;
    listener = listener_;
  }
  if (listener) listener();
}

uint32_t SpawnedWorkerBoard::current() const {
  std::lock_guard lock(mu_);
  return pid_;
}

void SpawnedWorkerBoard::set_listener(std::function<void()> on_change) {
  std::lock_guard lock(mu_);
  listener_ = std::move(on_change);
}

std::string_view connection_end_text(FilePipeConnectionEnd how) {
  switch (how) {
    case FilePipeConnectionEnd::InRequest:
      return "in_request";
    case FilePipeConnectionEnd::WhileIdle:
      return "while_idle";
    case FilePipeConnectionEnd::NoProvider:
      return "no_provider";
  }
  return "in_request";
}

std::string file_pipe_name(uint32_t session) { return "\\\\.\\pipe\\kelvara-host-files-s" + std::to_string(session); }

std::string file_pipe_sddl(std::string_view console_user_sid) { return session_pipe_sddl(console_user_sid); }

bool is_acceptable_file_pipe_sddl(std::string_view sddl) {
  const auto has = [&](std::string_view part) { return sddl.find(part) != std::string_view::npos; };
  if (!sddl.starts_with("D:P")) return false;
  if (!has("(A;;GA;;;SY)")) return false;
  if (!has("S-1-5-21-") && !has("S-1-12-1-")) return false;
  for (std::string_view group : {";IU)", ";BA)", ";WD)", ";AN)"})
    if (has(group)) return false;
  return true;
}

FilePipeClient::FilePipeClient(async::Sender<FilePipeRequest> requests, std::shared_ptr<FilePipeShared> shared,
                               std::function<bool(bool)> available, Clock& clock, std::chrono::nanoseconds wait)
    : requests_(std::move(requests)),
      shared_(std::move(shared)),
      available_(std::move(available)),
      clock_(&clock),
      wait_(wait) {}

bool FilePipeClient::is_file_pipe_usable() const {
  const bool attached = shared_->attached.load() && !shared_->broken.load();
  return available_ && available_(attached);
}

FilePipeReply FilePipeClient::exchange_file_pipe_request(FilePipeFrame frame) {
  if (!is_file_pipe_usable()) return files::FileError::NoInteractiveUser;
  auto [reply_tx, reply_rx] = async::Channel<FilePipeReply>::bounded(1);
  auto ticket = std::make_shared<FilePipeTicket>();
  ticket->reply = std::move(reply_tx);
  const uint32_t id = frame.request_id;
  if (requests_.try_send(FilePipeRequest{std::move(frame), ticket}) != async::SendResult::accepted)
    return files::FileError::NoInteractiveUser;
  auto got = async::recv_blocking_for(reply_rx, wait_, *clock_);
  if (got.has_item()) return got.take();
  if (got.is_closed()) return files::FileError::NoInteractiveUser;
  KV_WARN(kFilePipeTarget, "file request timed out - aborting", log::field("request_id", id));
  int expected = FilePipeTicket::Queued;
  if (!ticket->state.compare_exchange_strong(expected, FilePipeTicket::Abandoned)) {
    // Already sent: the worker may still act on it, so its connection goes.
    std::lock_guard lock(shared_->mu);
    if (shared_->end_connection) {
      shared_->broken.store(true);
      if (shared_->io) asio::post(*shared_->io, shared_->end_connection);
    }
  }
  return files::FileError::IoError;
}

FilePipeClient spawn_file_pipe_thread(uint32_t session, std::function<bool(bool)> available,
                                      FilePipeHostOptions options) {
  auto [tx, rx] = async::Channel<FilePipeRequest>::unbounded();
  auto shared = std::make_shared<FilePipeShared>();
  auto source = std::make_shared<RequestSource>(std::move(rx));
  source->set_waker(std::make_shared<PokeWaker>(shared));
  if (options.worker) {
    // A worker started or gone is news for the thread, as a request is.
    std::weak_ptr<FilePipeShared> weak = shared;
    options.worker->set_listener([weak] {
      auto s = weak.lock();
      if (!s) return;
      s->post([weak] {
        if (auto t = weak.lock(); t && t->on_poke) t->on_poke();
      });
    });
  }
  auto thread = try_spawn_named_thread(kFilePipeThreadName, [session, source, shared, board = options.worker,
                                                             connect_wait = options.worker_connect_wait]() mutable {
    asio::io_context io;
    {
      std::lock_guard lock(shared->mu);
      shared->io = &io;
    }
    asio::co_spawn(io, run_file_pipe_host(session, source, shared, std::move(board), connect_wait), asio::detached);
    io.run();
    {
      std::lock_guard lock(shared->mu);
      shared->io = nullptr;
      shared->end_connection = nullptr;
    }
    shared->on_poke = nullptr;
    shared->attached.store(false);
    // Queued requests go unanswered: their callers see NoInteractiveUser.
    source.reset();
  });
  if (!thread) {
    std::fprintf(stderr, "spawn the file-pipe thread: %s\n", thread.error().one_line().c_str());
    std::abort();
  }
  thread->detach();
  return FilePipeClient(std::move(tx), std::move(shared), std::move(available),
                        options.clock ? *options.clock : process_clock(), options.reply_wait);
}

}  // namespace kv::service
