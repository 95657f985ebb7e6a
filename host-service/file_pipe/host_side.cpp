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
#include <deque>
#include <mutex>
#include <optional>

#include "core/async/blocking_recv.hpp"
#include "host-service/frame_pipe/session_pipes.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"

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

// The requests of the channel, with those taken out while no worker was attached kept in
// order before them.
struct RequestSource {
  async::Receiver<FilePipeRequest> rx;
  std::deque<FilePipeRequest> held;
  bool closed = false;

  // Moves what the channel holds into `held`; notes its closing.
  void drain() {
    for (;;) {
      auto r = rx.try_recv();
      if (r.has_item()) {
        held.push_back(r.take());
        continue;
      }
      if (r.is_closed()) closed = true;
      return;
    }
  }
  std::optional<FilePipeRequest> next() {
    drain();
    if (held.empty()) return std::nullopt;
    FilePipeRequest r = std::move(held.front());
    held.pop_front();
    return r;
  }
};

// Reads one reply (one or more frames) to a request already written.
asio::awaitable<FilePipeReply> read_reply(stream& s) {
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
    if (auto request = source.next()) {
      int expected = FilePipeTicket::Queued;
      if (!request->ticket->state.compare_exchange_strong(expected, FilePipeTicket::InFlight)) {
        KV_INFO(kFilePipeTarget, "dropped a file request that timed out before it was sent",
                log::field("request_id", request->frame.request_id));
        continue;
      }
      const std::vector<uint8_t> bytes = encode_file_pipe_frame(request->frame);
      boost::system::error_code ec;
      co_await asio::async_write(*s, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
      FilePipeReply outcome = files::FileError::IoError;
      if (!ec) outcome = co_await read_reply(*s);
      const bool failed = !outcome.ok();
      // A failed request ends the connection: its caller must not find it usable.
      if (failed) shared.attached.store(false);
      (void)request->ticket->reply.try_send(std::move(outcome));
      if (failed) co_return FilePipeConnectionEnd::InRequest;
      continue;
    }
    if (source.closed) co_return FilePipeConnectionEnd::NoProvider;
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

// The pipe instance with a connected worker; none when the request channel closed first.
asio::awaitable<Result<std::optional<std::shared_ptr<stream>>>> create_file_pipe(uint32_t session,
                                                                               RequestSource& source,
                                                                               FilePipeShared& shared,
                                                                               std::optional<PipeServerEnd>& end) {
  const auto ex = co_await asio::this_coro::executor;
  auto sid = console_user_sid_string(session);
  if (!sid) co_return std::move(sid).error().context("console user SID for the file-pipe ACL");
  const std::string sddl = file_pipe_sddl(*sid);
  if (!is_acceptable_file_pipe_sddl(sddl)) co_return Error("refusing to create the file pipe with an unacceptable DACL");
  const std::string name = file_pipe_name(session);
  auto created = create_pipe_with_sddl(ex, name, sddl, true, kMaxFilePipePayload, "file");
  if (!created) co_return std::move(created).error();
  end.emplace(std::move(*created));
  KV_INFO(kFilePipeTarget, "file pipe created (SYSTEM is the server; the ACL admits SYSTEM and this SID only)",
          log::field("pipe", name), log::field("console_user_sid", *sid));
  bool accepting = true;
  shared.on_poke = [&] {
    if (!accepting) return;
    source.drain();  // requests wait for the worker; a closed channel ends the wait
    if (source.closed) {
      boost::system::error_code ec;
      end->acceptor.cancel(ec);
    }
  };
  for (;;) {
    source.drain();
    if (source.closed) co_return std::nullopt;
    boost::system::error_code ec;
    stream s = co_await end->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) continue;
    accepting = false;
    shared.on_poke = nullptr;
    if (ec) co_return Error("accept on " + name + " failed: " + ec.message()).context("ConnectNamedPipe(file pipe)");
    co_return std::make_shared<stream>(std::move(s));
  }
}

asio::awaitable<void> run_file_pipe_host(uint32_t session, std::shared_ptr<RequestSource> source,
                                         std::shared_ptr<FilePipeShared> shared) {
  const auto ex = co_await asio::this_coro::executor;
  SessionPipeSquatLog squats("file transfer");
  for (;;) {
    std::optional<PipeServerEnd> end;
    auto pipe = co_await create_file_pipe(session, *source, *shared, end);
    shared->on_poke = nullptr;
    if (end) squats.created();
    if (!pipe) {
      if (!end) squats.failed(pipe.error(), {file_pipe_name(session)});
      KV_DEBUG(kFilePipeTarget, "file pipe not available - retrying", log::field("error", pipe.error()));
      end.reset();
      asio::steady_timer timer(ex, kFilePipeRetry);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (!*pipe) break;  // every client went while no worker was there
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
    KV_INFO(kFilePipeTarget, "capture worker attached to the file service");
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
  auto source = std::make_shared<RequestSource>();
  source->rx = std::move(rx);
  source->rx.set_waker(std::make_shared<PokeWaker>(shared));
  auto thread = try_spawn_named_thread(kFilePipeThreadName, [session, source, shared]() mutable {
    asio::io_context io;
    {
      std::lock_guard lock(shared->mu);
      shared->io = &io;
    }
    asio::co_spawn(io, run_file_pipe_host(session, source, shared), asio::detached);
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
