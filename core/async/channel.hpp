// Channels: many senders, one receiver, first in first out.
//
//   auto [tx, rx] = Channel<Packet>::bounded(4);    // or Channel<Packet>::unbounded()
//
// Sending (copy the Sender for every producer; any thread):
//   tx.try_send(p)       accepted, full or closed; never waits (transports, try-send paths).
//   tx.blocking_send(p)  waits for room; OS threads only, never on an io_context thread
//                        (it would stall the loop). Wakes with closed when the receiver goes.
//   send(tx, p)          the awaitable send of channel_await.hpp, for coroutines.
//   tx.send_dropping_oldest(p)  queues at once; on a full channel the oldest queued item is
//                        dropped to make room (a producer that must never wait, a consumer
//                        that wants the newest: audio capture). Never waits.
// Senders waiting for room (blocking or awaiting) are served first come first served; while
// any waits, try_send answers full, so nobody jumps the queue.
//
// Receiving (one consumer):
//   rx.try_recv()        an item, empty, or closed. Closed only once the queue is empty and
//                        every sender is gone, so nothing sent is ever lost to the receiver.
//   rx.set_waker(w)      the one waker that every accepted send, and the last sender going,
//                        notifies: a select loop registers its LoopWaker on each of its
//                        receivers, polls them with try_recv and waits on the waker.
//   recv(rx)             the awaitable receive of channel_await.hpp (uses its own waker).
//   rx.senders_gone()    true once every sender is gone, even while items are still queued
//                        (try_recv answers closed only after the last of them is taken).
//   rx.dropped_oldest()  how many items send_dropping_oldest dropped.
//
// Closing: the channel closes for the senders when the Receiver is destroyed (queued items
// and the items of waiting senders are dropped at once), and for the receiver when the last
// Sender is destroyed. A default-constructed Sender or Receiver belongs to no channel and
// answers closed.
//
// This header needs no Asio, so OS-thread producers can include it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/async/wait_list.hpp"

namespace kv::async {

enum class SendResult { accepted, full, closed };
enum class DropOldestResult { accepted, dropped_oldest, closed };
enum class RecvStatus { item, empty, closed };

// Something that a channel wakes when it has news for its receiver. notify() may be called
// from any thread, with the channel's lock held: it must be quick and never call back into
// a channel.
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void notify() = 0;
};

// What try_recv answers: an item, or why there is none.
template <class T>
class RecvResult {
 public:
  static RecvResult of(T value) { return RecvResult(RecvStatus::item, std::move(value)); }
  static RecvResult none(RecvStatus why) { return RecvResult(why, std::nullopt); }

  RecvStatus status() const { return status_; }
  bool has_item() const { return status_ == RecvStatus::item; }
  bool is_empty() const { return status_ == RecvStatus::empty; }
  bool is_closed() const { return status_ == RecvStatus::closed; }
  explicit operator bool() const { return has_item(); }
  T& operator*() { return *value_; }
  T* operator->() { return &*value_; }
  // Moves the item out; only with has_item().
  T take() { return std::move(*value_); }

 private:
  RecvResult(RecvStatus s, std::optional<T> v) : status_(s), value_(std::move(v)) {}
  RecvStatus status_;
  std::optional<T> value_;
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

struct ChannelAccess;

// A sender waiting for room, with its item. complete() is called once, under the channel's
// lock, after the node was unlinked: accepted (the item was moved into the queue) or closed.
template <class T>
struct SendWaiter : WaitLink {
  std::optional<T> item;
  virtual void complete(bool accepted) = 0;

 protected:
  ~SendWaiter() = default;
};

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  bool has_room() const { return capacity == 0 || items.size() < capacity; }

  // Under the lock: queues an item and wakes the receiver.
  void push(T item) {
    items.push_back(std::move(item));
    if (waker) waker->notify();
  }

  std::mutex mu;
  std::deque<T> items;
  const std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
  uint64_t dropped_oldest = 0;
  WaitList<SendWaiter<T>> waiting;
  std::shared_ptr<Waker> waker;
};

// A blocking sender parked on its own condition variable.
template <class T>
struct BlockingSendWaiter final : SendWaiter<T> {
  void complete(bool accepted_now) override {
    done = true;
    accepted = accepted_now;
    cv.notify_one();
  }
  std::condition_variable cv;
  bool done = false;
  bool accepted = false;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : s_(other.s_) {
    if (s_) {
      std::lock_guard lock(s_->mu);
      ++s_->senders;
    }
  }
  Sender(Sender&& other) noexcept : s_(std::move(other.s_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  ~Sender() { drop(); }

  // Queues the item when there is room and no sender is waiting; never waits.
  SendResult try_send(T item) {
    if (!s_) return SendResult::closed;
    std::lock_guard lock(s_->mu);
    if (!s_->receiver_alive) return SendResult::closed;
    if (!s_->has_room() || !s_->waiting.empty()) return SendResult::full;
    s_->push(std::move(item));
    return SendResult::accepted;
  }

  // Waits until the item is queued (accepted) or the receiver goes (closed, the item is
  // dropped). For OS threads only: never call it on a thread that runs an io_context.
  SendResult blocking_send(T item) {
    if (!s_) return SendResult::closed;
    std::unique_lock lock(s_->mu);
    if (!s_->receiver_alive) return SendResult::closed;
    if (s_->has_room() && s_->waiting.empty()) {
      s_->push(std::move(item));
      return SendResult::accepted;
    }
    detail::BlockingSendWaiter<T> waiter;
    waiter.item.emplace(std::move(item));
    s_->waiting.push_back(&waiter);
    waiter.cv.wait(lock, [&] { return waiter.done; });
    return waiter.accepted ? SendResult::accepted : SendResult::closed;
  }

  // Queues the item at once; when the channel is full the oldest queued item is dropped
  // (and counted) to make room. Never waits. Senders waiting for room keep waiting: the
  // item goes ahead of theirs. The dropped item is destroyed outside the lock.
  DropOldestResult send_dropping_oldest(T item) {
    if (!s_) return DropOldestResult::closed;
    std::optional<T> dropped;
    std::lock_guard lock(s_->mu);
    if (!s_->receiver_alive) return DropOldestResult::closed;
    if (!s_->has_room()) {
      dropped.emplace(std::move(s_->items.front()));
      s_->items.pop_front();
      ++s_->dropped_oldest;
    }
    s_->push(std::move(item));
    return dropped ? DropOldestResult::dropped_oldest : DropOldestResult::accepted;
  }

  // True once the receiver is gone (or for a sender of no channel).
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return !s_->receiver_alive;
  }

 private:
  friend struct detail::ChannelAccess;
  template <class U>
  friend struct Channel;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  void drop() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      if (--s_->senders == 0 && s_->waker) s_->waker->notify();
    }
    s_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&& other) noexcept : s_(std::move(other.s_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Takes the oldest item without waiting. A slot it frees goes at once to the longest
  // waiting sender, whose item joins the back of the queue.
  RecvResult<T> try_recv() {
    if (!s_) return RecvResult<T>::none(RecvStatus::closed);
    std::lock_guard lock(s_->mu);
    if (s_->items.empty()) {
      return RecvResult<T>::none(s_->senders == 0 ? RecvStatus::closed : RecvStatus::empty);
    }
    T value = std::move(s_->items.front());
    s_->items.pop_front();
    if (s_->has_room()) {
      if (auto* waiter = s_->waiting.pop_front()) {
        s_->items.push_back(std::move(*waiter->item));
        waiter->complete(true);
      }
    }
    return RecvResult<T>::of(std::move(value));
  }

  // Registers the one waker (replacing any earlier one; nullptr removes it). When there is
  // already something to take (an item, or the closure) it is notified at once, so a waker
  // registered late misses nothing.
  void set_waker(std::shared_ptr<Waker> waker) {
    if (!s_) {
      if (waker) waker->notify();
      return;
    }
    std::lock_guard lock(s_->mu);
    s_->waker = std::move(waker);
    if (s_->waker && (!s_->items.empty() || s_->senders == 0)) s_->waker->notify();
  }

  // Items queued now (waiting senders not counted).
  std::size_t size() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }

  // True once every sender is gone, while items may still be queued (or for a receiver of
  // no channel).
  bool senders_gone() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->senders == 0;
  }

  // Items that send_dropping_oldest dropped to make room, since the channel was made.
  uint64_t dropped_oldest() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->dropped_oldest;
  }

 private:
  friend struct detail::ChannelAccess;
  template <class U>
  friend struct Channel;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  // Closes the channel for its senders: drops what is queued and wakes every waiting sender
  // with closed. Items are destroyed outside the lock (they may hold senders themselves).
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_alive = false;
      s_->waker.reset();
      dropped.swap(s_->items);
      while (auto* waiter = s_->waiting.pop_front()) waiter->complete(false);
    }
    s_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

// The two ends of a new channel: `auto [tx, rx] = Channel<T>::bounded(64);`.
template <class T>
struct Channel {
  Sender<T> tx;
  Receiver<T> rx;

  // Holds at most `capacity` items (at least 1).
  static Channel bounded(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("a bounded channel needs room for one item");
    return make(capacity);
  }
  static Channel unbounded() { return make(0); }

 private:
  static Channel make(std::size_t capacity) {
    auto s = std::make_shared<detail::ChannelState<T>>(capacity);
    return Channel{Sender<T>(s), Receiver<T>(s)};
  }
};

}  // namespace kv::async
