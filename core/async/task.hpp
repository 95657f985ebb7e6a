// Tasks: coroutines spawned on an executor that can be aborted and joined, and block_on for
// running one coroutine to its end on a fresh io_context.
//
//   auto acceptor = std::make_shared<tcp::acceptor>(...);
//   Task accept = spawn(ex, "lan-accept", accept_loop(acceptor), [acceptor] { acceptor->close(); });
//   ...
//   accept.abort();                        // closes the acceptor, cancels the current wait
//   TaskEnd end = co_await accept.join();  // aborted
//
// Dropping a Task handle detaches the task: it runs on to its own end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kv::async {

enum class TaskEnd {
  completed,  // the body returned
  aborted,    // abort() came before the body ended (however it then ended)
  failed,     // the body ended by an exception of its own (logged at ERROR with the task's name)
};

class Task {
 public:
  Task() = default;  // no task

  // Stops the task: runs its on_abort hook (close its socket or acceptor, so that a pending
  // read or accept ends with an error) and cancels the operation it is suspended in (the
  // next co_await of an operation throws operation_aborted). Any thread; does nothing once
  // the task has ended; runs the hook at most once.
  void abort() const;
  // Waits until the task has ended and answers how. Cancellable (throws operation_aborted).
  boost::asio::awaitable<TaskEnd> join() const;
  bool finished() const;
  // How it ended, once finished.
  std::optional<TaskEnd> end() const;
  explicit operator bool() const { return s_ != nullptr; }

 private:
  friend Task spawn(const boost::asio::any_io_executor&, std::string, boost::asio::awaitable<void>,
                    std::function<void()>);
  struct State;
  explicit Task(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Starts `body` on `ex`. `on_abort` runs on the executor when abort() is called before the
// body has ended; it should close what the body waits on. The hook is released when the
// task ends.
Task spawn(const boost::asio::any_io_executor& ex, std::string name, boost::asio::awaitable<void> body,
           std::function<void()> on_abort = {});

// Lets every other handler that is ready on the calling coroutine's executor run once, then
// goes on: a loop that always finds work yields every so many events, so that the I/O
// tasks on its thread move.
boost::asio::awaitable<void> yield_now();

namespace detail {
void block_on_void(boost::asio::awaitable<void> op);

template <class T>
boost::asio::awaitable<void> block_on_store(std::optional<T>& out, boost::asio::awaitable<T> op) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail

// Runs `op` on a fresh single-threaded io_context on the calling thread until it has
// ended, then destroys whatever else is still pending on that io_context (tasks it spawned
// and left running). Answers its value or rethrows its exception. For OS threads that run
// one async job of their own, and for tests.
inline void block_on(boost::asio::awaitable<void> op) { detail::block_on_void(std::move(op)); }

template <class T>
T block_on(boost::asio::awaitable<T> op) {
  std::optional<T> out;
  detail::block_on_void(detail::block_on_store(out, std::move(op)));
  return std::move(*out);
}

}  // namespace kv::async
