/*
 * Passes frames from one producer to one consumer through a single slot, so a slow consumer gets
 * the newest frame instead of a growing queue. Both ends share a FrameMailbox, whose mutex guards
 * its state and whose condition variable ends the consumer's wait on a new frame, a wake request
 * or the producer's release. The mailbox also remembers which GPU ring slot the consumer is using,
 * and claim_ring_slot tells the producer whether that slot may be written.
 */
#include "host-windows/capture/mailbox.hpp"

#include <condition_variable>
#include <mutex>

namespace kv::capture {

class FrameMailbox {
 public:
  std::mutex mu;
  std::condition_variable cv;
  CapturedFrame slot;  // kind None: empty
  bool producer_alive = true;
  bool consumer_open = true;
  bool woken = false;  // a MailboxWaker asked the consumer's wait to end
  // The ring slot of the Gpu frame the consumer took last (handle 0: none).
  uint64_t held_handle = 0;
  uint64_t held_generation = 0;
};

MailboxProducer& MailboxProducer::operator=(MailboxProducer&& other) noexcept {
  if (this != &other) {
    release();
    box_ = std::move(other.box_);
  }
  return *this;
}

void MailboxProducer::release() {
  // Moving the pointer out first makes a second release do nothing.
  auto box = std::move(box_);
  if (!box) return;
  {
    // The flag changes under the mutex; otherwise the consumer could check it, miss the change and
    // fall asleep just after the notification.
    std::lock_guard lock(box->mu);
    box->producer_alive = false;
  }
  box->cv.notify_all();
}

MailboxConsumer& MailboxConsumer::operator=(MailboxConsumer&& other) noexcept {
  if (this != &other) {
    release();
    box_ = std::move(other.box_);
  }
  return *this;
}

void MailboxConsumer::release() {
  auto box = std::move(box_);
  if (!box) return;
  CapturedFrame discarded;
  {
    std::lock_guard lock(box->mu);
    box->consumer_open = false;
    discarded = std::exchange(box->slot, CapturedFrame{});
    discarded.pixels.clear();
    discarded.pixels.shrink_to_fit();  // the buffer is freed under the lock
  }
  box->cv.notify_all();
}

void MailboxWaker::wake() const {
  // The waker does not own the mailbox, so it cannot keep it alive, and after both ends are gone a
  // wake does nothing.
  const auto box = box_.lock();
  if (!box) return;
  {
    std::lock_guard lock(box->mu);
    box->woken = true;
  }
  box->cv.notify_all();
}

MailboxWaker mailbox_waker(const MailboxConsumer& consumer) { return MailboxWaker(consumer.box_); }

std::pair<MailboxProducer, MailboxConsumer> new_frame_mailbox() {
  auto box = std::make_shared<FrameMailbox>();
  return {MailboxProducer(box), MailboxConsumer(box)};
}

// Does not wait for the consumer to make room: an untaken frame is overwritten, and Replaced tells
// the caller that the older one was lost.
PublishOutcome publish_latest_frame(MailboxProducer& producer, CapturedFrame frame) {
  FrameMailbox* box = producer.box_.get();
  if (!box) return PublishOutcome::Closed;
  std::unique_lock lock(box->mu);
  if (!box->consumer_open) {
    frame = CapturedFrame{};  // discarded under the lock
    return PublishOutcome::Closed;
  }
  const bool replaced = box->slot.is_frame();
  box->slot = std::move(frame);  // the replaced frame's buffer is freed here
  box->cv.notify_one();
  return replaced ? PublishOutcome::Replaced : PublishOutcome::Published;
}

CapturedFrame take_latest_frame(MailboxConsumer& consumer, std::chrono::nanoseconds timeout) {
  FrameMailbox* box = consumer.box_.get();
  if (!box) return CapturedFrame{};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(box->mu);
  // The consumer is done with the frame it took before.
  box->held_handle = 0;
  box->held_generation = 0;
  for (;;) {
    // The slot is checked before the flags and the deadline, so a zero timeout still collects a
    // waiting frame, and so does a call made after the producer has left.
    CapturedFrame taken = std::exchange(box->slot, CapturedFrame{});
    if (taken.is_frame() || !box->producer_alive) {
      if (taken.kind == FrameKind::Gpu) {
        // The slot counts as held until the next take, even one that times out, so the consumer
        // must finish with the texture before asking again.
        box->held_handle = taken.shared_handle;
        box->held_generation = taken.ring_generation;
      }
      return taken;
    }
    // The request is used up here, and one made before the wait began still counts. If a frame is
    // returned first, the flag stays set and ends a later empty wait.
    if (std::exchange(box->woken, false)) return CapturedFrame{};
    if (std::chrono::steady_clock::now() >= deadline) return CapturedFrame{};
    box->cv.wait_until(lock, deadline);
  }
}

// Asks whether the producer may write to a ring slot. Held means the consumer is using it.
// Withdrawn means an untaken frame pointed to it and was removed, since writing would have changed
// that frame's picture. Handle and generation must both match, so a frame from another ring does
// not block the slot.
RingSlotClaim claim_ring_slot(MailboxProducer& producer, uint64_t ring_generation, uint64_t shared_handle) {
  FrameMailbox* box = producer.box_.get();
  if (!box) return RingSlotClaim::Free;
  std::lock_guard lock(box->mu);
  if (box->held_handle == shared_handle && box->held_generation == ring_generation) return RingSlotClaim::Held;
  if (box->slot.kind == FrameKind::Gpu && box->slot.shared_handle == shared_handle &&
      box->slot.ring_generation == ring_generation) {
    box->slot = CapturedFrame{};
    return RingSlotClaim::Withdrawn;
  }
  return RingSlotClaim::Free;
}

// Removes an untaken GPU frame of the given ring and returns true if there was one. CPU frames and
// frames of other rings stay, and a frame the consumer has already taken is not affected.
bool drop_ring_frame(MailboxProducer& producer, uint64_t ring_generation) {
  FrameMailbox* box = producer.box_.get();
  if (!box) return false;
  std::lock_guard lock(box->mu);
  if (box->slot.kind != FrameKind::Gpu || box->slot.ring_generation != ring_generation) return false;
  box->slot = CapturedFrame{};
  return true;
}

}  // namespace kv::capture
