/*
 * Runs coroutines as tasks that can be stopped and waited for, and drives a single coroutine on a
 * private io_context. The completion handler and the Task handles share one State, so it outlives
 * whichever goes first. abort() moves to the executor, runs the hook and then emits the
 * cancellation signal; the completion handler decides how the task ended, stores that and sets the
 * event that join() and finished() look at.
 */
#include "core/async/task.hpp"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <stdexcept>

#include "core/async/park.hpp"
#include "platform/base/log.hpp"

namespace kv::async {

namespace asio = boost::asio;

struct Task::State {
  State(asio::any_io_executor e, std::string n, std::function<void()> hook)
      : ex(std::move(e)), name(std::move(n)), on_abort(std::move(hook)) {}

  // Touched on the executor only.
  asio::any_io_executor ex;
  std::string name;
  std::function<void()> on_abort;
  asio::cancellation_signal signal;
  bool abort_requested = false;
  bool ended = false;

  // Read from any thread.
  std::atomic<int> end{-1};
  detail::Event done;
};

namespace {

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

Task spawn(const asio::any_io_executor& ex, std::string name, asio::awaitable<void> body,
           std::function<void()> on_abort) {
  auto s = std::make_shared<Task::State>(ex, std::move(name), std::move(on_abort));
  asio::co_spawn(ex, std::move(body),
                 asio::bind_cancellation_slot(s->signal.slot(), [s](std::exception_ptr e) {
                   s->ended = true;
                   // Frees what the hook captured now, as Task handles may keep the State alive
                   // much longer.
                   s->on_abort = nullptr;
                   TaskEnd end = TaskEnd::completed;
                   // Tested before the exception, so the operation_aborted that an abort usually
                   // causes is not logged as a failure.
                   if (s->abort_requested) {
                     end = TaskEnd::aborted;
                   } else if (e) {
                     end = TaskEnd::failed;
                     KV_ERROR("core::async", "task ended by an exception", log::field("task", s->name),
                              log::field("error", exception_text(e)));
                   }
                   // Stored before the event is set: join() and end() read it only after done, so
                   // they never see the initial -1.
                   s->end.store(static_cast<int>(end));
                   s->done.set();
                 }));
  return Task(std::move(s));
}

void Task::abort() const {
  if (!s_) return;
  // Runs inline when the caller is already on the executor, so the hook may run before abort()
  // returns.
  asio::dispatch(s_->ex, [s = s_] {
    if (s->ended || s->abort_requested) return;
    s->abort_requested = true;
    if (auto hook = std::exchange(s->on_abort, nullptr)) hook();
    // Terminal is the one cancellation type that a spawned coroutine reacts to by default.
    s->signal.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<TaskEnd> Task::join() const {
  if (!s_) throw std::logic_error("join of no task");
  std::shared_ptr<State> s = s_;
  co_await s->done.wait();
  co_return static_cast<TaskEnd>(s->end.load());
}

bool Task::finished() const { return s_ && s_->done.is_set(); }

std::optional<TaskEnd> Task::end() const {
  if (!finished()) return std::nullopt;
  return static_cast<TaskEnd>(s_->end.load());
}

asio::awaitable<void> yield_now() {
  // post queues the resumption behind the handlers that are already ready; dispatch could go on at
  // once.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

namespace detail {

void block_on_void(asio::awaitable<void> op) {
  asio::io_context io(1);
  std::exception_ptr error;
  bool ended = false;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
    error = e;
    ended = true;
    // Makes run() return even while tasks spawned by the operation are still pending.
    io.stop();
  });
  io.run();
  // run() also returns when no work is left, for instance when the operation is suspended on
  // something that Asio does not count as work.
  if (!ended) throw std::logic_error("block_on: the operation was left waiting with nothing to wake it");
  if (error) std::rethrow_exception(error);
}

}  // namespace detail

}  // namespace kv::async
