// The awaitable ends of a channel (channel.hpp), for coroutines on an io_context.
//
//   SendResult r = co_await send(tx, item);          // accepted, or closed
//   std::optional<T> v = co_await recv(rx);          // an item, or nullopt once closed
//
// send() waits for room without blocking the thread; waiting senders (awaiting or
// blocking) are served first come first served. It is cancellable (throws
// operation_aborted; the item is then dropped, unless it had already been queued as the
// cancellation came, in which case the send completes as accepted).
// recv() is for a receiver that has no select loop of its own: it registers its own waker
// on the receiver for the time it waits, replacing any other (a receiver has one consumer).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <optional>

#include "core/async/channel.hpp"
#include "core/async/loop_waker.hpp"
#include "core/async/park.hpp"

namespace kv::async {

namespace detail {

struct ChannelAccess {
  template <class T>
  static std::shared_ptr<ChannelState<T>> state(const Sender<T>& tx) {
    return tx.s_;
  }
};

template <class T>
struct AsyncSendWaiter final : SendWaiter<T> {
  void complete(bool accepted) override { parker.wake(accepted ? 1 : 0); }
  Parker parker;
};

// Unlinks a waiting sender however its coroutine frame ends.
template <class T>
struct UnlinkSendWaiter {
  ChannelState<T>& s;
  SendWaiter<T>& w;
  ~UnlinkSendWaiter() {
    std::lock_guard lock(s.mu);
    s.waiting.remove(&w);
  }
};

}  // namespace detail

template <class T>
boost::asio::awaitable<SendResult> send(Sender<T>& tx, T item) {
  std::shared_ptr<detail::ChannelState<T>> s = detail::ChannelAccess::state(tx);
  if (!s) co_return SendResult::closed;
  std::optional<detail::AsyncSendWaiter<T>> waiter;
  {
    std::lock_guard lock(s->mu);
    if (!s->receiver_alive) co_return SendResult::closed;
    if (s->has_room() && s->waiting.empty()) {
      s->push(std::move(item));
      co_return SendResult::accepted;
    }
    waiter.emplace();
    waiter->item.emplace(std::move(item));
    s->waiting.push_back(&*waiter);
  }
  detail::UnlinkSendWaiter<T> unlink{*s, *waiter};
  const int r = co_await detail::park(waiter->parker, [&] {
    std::lock_guard lock(s->mu);
    return s->waiting.remove(&*waiter);
  });
  co_return r == 1 ? SendResult::accepted : SendResult::closed;
}

template <class T>
boost::asio::awaitable<std::optional<T>> recv(Receiver<T>& rx) {
  RecvResult<T> r = rx.try_recv();
  if (r.has_item()) co_return r.take();
  if (r.is_closed()) co_return std::nullopt;
  LoopWaker waker;
  rx.set_waker(waker.waker());
  struct Unregister {
    Receiver<T>& rx;
    ~Unregister() { rx.set_waker(nullptr); }
  } unregister{rx};
  for (;;) {
    r = rx.try_recv();
    if (r.has_item()) co_return r.take();
    if (r.is_closed()) co_return std::nullopt;
    co_await waker.wait_until(std::nullopt);
  }
}

}  // namespace kv::async
