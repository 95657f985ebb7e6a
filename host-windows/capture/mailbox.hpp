// The latest-frame mailbox between the capture thread and its consumer: one slot that
// holds at most the newest captured frame. The producer never waits: a newer frame
// replaces one the consumer has not taken yet.
//
// A mailbox is shared by exactly two handles, the producer's and the consumer's, and freed
// with the last of them. Releasing the producer (the capture thread ended) wakes a waiting
// consumer, which from then on gets "no frame" at once; releasing the consumer discards a
// frame still in the slot and makes later publishes answer Closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace kv::capture {

enum class FrameKind : uint8_t {
  Cpu = 0,   // BGRA bytes in `pixels`
  Gpu = 1,   // a slot of the shared BGRA ring texture, named by `shared_handle`
  None = 2,  // no frame: an empty slot, or nothing arrived in time
};

// One captured frame, moved by value; it owns its pixel buffer.
struct CapturedFrame {
  FrameKind kind = FrameKind::None;
  // Gpu only: the NT shared handle of the ring slot holding the picture (valid in the
  // capturing process only) and the generation of the ring that owns the slot; a new
  // generation means textures opened from an older ring are stale.
  uint64_t shared_handle = 0;
  uint64_t ring_generation = 0;
  // Cpu only: width x height x 4 bytes, B, G, R, A, rows top to bottom, stride width x 4.
  std::vector<uint8_t> pixels;
  // Capture time in microseconds on the capture clock (or since the loop started when the
  // counter frequency could not be read).
  uint64_t captured_at_us = 0;
  // The delivered size (after scaling and rotation).
  uint32_t width = 0;
  uint32_t height = 0;

  bool is_frame() const { return kind != FrameKind::None; }
};

enum class PublishOutcome {
  Published,  // the slot was empty
  Replaced,   // an unconsumed frame was overwritten and discarded
  Closed,     // the consumer is gone; the new frame was discarded
};

class FrameMailbox;
class MailboxWaker;

// Whether the producer may write a ring slot now (see claim_ring_slot).
enum class RingSlotClaim {
  Free,       // nobody reads the slot
  Withdrawn,  // an untaken frame naming the slot was taken back out of the mailbox
  Held,       // the consumer still reads the frame it took from this slot
};

// The capture thread's handle. Moving transfers it; destroying (or release()) tells the
// consumer the producer has gone.
class MailboxProducer {
 public:
  MailboxProducer() = default;
  explicit MailboxProducer(std::shared_ptr<FrameMailbox> box) : box_(std::move(box)) {}
  MailboxProducer(MailboxProducer&& other) noexcept = default;
  MailboxProducer& operator=(MailboxProducer&& other) noexcept;
  ~MailboxProducer() { release(); }
  void release();
  explicit operator bool() const { return box_ != nullptr; }

 private:
  friend PublishOutcome publish_latest_frame(MailboxProducer& producer, CapturedFrame frame);
  friend bool drop_ring_frame(MailboxProducer& producer, uint64_t ring_generation);
  friend RingSlotClaim claim_ring_slot(MailboxProducer& producer, uint64_t ring_generation, uint64_t shared_handle);
  std::shared_ptr<FrameMailbox> box_;
};

// The consumer's handle. Destroying it (or release()) closes the mailbox and frees a
// frame left in the slot.
class MailboxConsumer {
 public:
  MailboxConsumer() = default;
  explicit MailboxConsumer(std::shared_ptr<FrameMailbox> box) : box_(std::move(box)) {}
  MailboxConsumer(MailboxConsumer&& other) noexcept = default;
  MailboxConsumer& operator=(MailboxConsumer&& other) noexcept;
  ~MailboxConsumer() { release(); }
  void release();
  explicit operator bool() const { return box_ != nullptr; }

 private:
  friend CapturedFrame take_latest_frame(MailboxConsumer& consumer, std::chrono::nanoseconds timeout);
  friend MailboxWaker mailbox_waker(const MailboxConsumer& consumer);
  std::shared_ptr<FrameMailbox> box_;
};

// Wakes the consumer's wait from any thread, without a frame: the take waiting now, or
// else the next take, returns at once (kind None when the slot is empty). For a consumer
// that must act on news other than a frame. Holds the mailbox only weakly: waking a
// mailbox already freed does nothing.
class MailboxWaker {
 public:
  MailboxWaker() = default;
  void wake() const;

 private:
  friend MailboxWaker mailbox_waker(const MailboxConsumer& consumer);
  explicit MailboxWaker(std::weak_ptr<FrameMailbox> box) : box_(std::move(box)) {}
  std::weak_ptr<FrameMailbox> box_;
};

// A waker of the consumer's mailbox (one that does nothing for a released consumer).
MailboxWaker mailbox_waker(const MailboxConsumer& consumer);

// A new mailbox (slot empty, both ends open) and its two handles.
std::pair<MailboxProducer, MailboxConsumer> new_frame_mailbox();

// Moves `frame` into the slot (see PublishOutcome). Never waits for the consumer.
PublishOutcome publish_latest_frame(MailboxProducer& producer, CapturedFrame frame);

// Takes the frame out of the slot, waiting up to `timeout` while it is empty and the
// producer is alive; a frame of kind None when nothing arrived (at once once the producer
// has gone and the slot is empty, or once a MailboxWaker woke the wait). A call also ends
// the consumer's hold on the ring slot of the Gpu frame it took before.
CapturedFrame take_latest_frame(MailboxConsumer& consumer, std::chrono::nanoseconds timeout);

// Under the mailbox lock, claims ring slot `shared_handle` of ring `ring_generation` for a
// new picture. A Gpu frame stays the consumer's from the take that handed it out until its
// next take (the consumer reads the slot's pixels in between): such a slot is Held and must
// not be written. Otherwise an untaken frame in the mailbox naming the slot is withdrawn,
// so that no frame can be taken whose stamp belongs to the picture being overwritten.
RingSlotClaim claim_ring_slot(MailboxProducer& producer, uint64_t ring_generation, uint64_t shared_handle);

// Under the mailbox lock, discards a Gpu frame of ring generation `ring_generation` still
// in the slot; true when one was discarded. The producer calls it before it closes a
// ring's shared handles, so that no frame naming a closed (and maybe reused) handle value
// can be taken afterwards.
bool drop_ring_frame(MailboxProducer& producer, uint64_t ring_generation);

}  // namespace kv::capture
