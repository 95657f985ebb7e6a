/*
 * Carries transport events to the run loop through one bounded channel while a shared byte counter
 * limits the frame data queued in it. A sender reserves a frame's bytes in the counter before
 * queueing and attaches an IngressCharge to the event, and releasing that charge returns the bytes
 * and wakes a waiting sender. State events skip the byte accounting and are bound only by the
 * channel's capacity. Drop counting is process-wide, so all ingresses share one summary.
 */
#include "host-core/transport/events.hpp"

#include <chrono>

#include "core/async/channel_await.hpp"
#include "core/async/sync.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"

namespace kv::transport {

// Owned jointly by the sender copies and the outstanding charges, so a charge can still return its
// bytes after the senders are gone.
struct IngressBytes {
  std::atomic<std::uint64_t> used{0};
  async::Notify room;
};

namespace {

constexpr const char* kTarget = "kelvara_host_core::transport";

std::atomic<std::uint64_t> g_dropped{0};
std::atomic<std::uint64_t> g_last_summary_ms{0};

std::uint64_t wall_millis() {
  const auto since = process_clock().wall_now().time_since_epoch();
  // A time before the epoch would wrap to a huge unsigned value, so it becomes 0.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The frame bytes of an event, or nullptr for a state event.
Bytes* frame_bytes(TransportEvent& ev) {
  if (auto* f = std::get_if<LanFrame>(&ev)) return &f->bytes;
  if (auto* f = std::get_if<RelayFrame>(&ev)) return &f->bytes;
  return nullptr;
}

IngressCharge* frame_charge(TransportEvent& ev) {
  if (auto* f = std::get_if<LanFrame>(&ev)) return &f->charge;
  if (auto* f = std::get_if<RelayFrame>(&ev)) return &f->charge;
  return nullptr;
}

}  // namespace

IngressCharge& IngressCharge::operator=(IngressCharge&& o) noexcept {
  // Without this check a self-assignment would release the charge's own bytes and lose them.
  if (this != &o) {
    release();
    used_ = std::move(o.used_);
    n_ = o.n_;
    o.n_ = 0;
  }
  return *this;
}

void IngressCharge::release() {
  if (used_ && n_ != 0) {
    // Subtract before notifying, so the woken sender sees the new room when it looks again.
    atomic_saturating_sub(used_->used, n_);
    used_->room.notify_one();
  }
  // Clearing both members makes a second release, such as the destructor's, do nothing.
  n_ = 0;
  used_.reset();
}

std::uint64_t IngressSender::queued_bytes() const { return used_ ? used_->used.load() : 0; }

OfferResult IngressSender::offer(TransportEvent ev) {
  if (!used_) return OfferResult::closed;
  Bytes* bytes = frame_bytes(ev);
  if (bytes == nullptr) {
    switch (tx_.try_send(std::move(ev))) {
      case async::SendResult::accepted: return OfferResult::accepted;
      case async::SendResult::full: return OfferResult::dropped;
      case async::SendResult::closed: return OfferResult::closed;
    }
    return OfferResult::closed;
  }
  // Checked before the budget, so a closed ingress with its budget used up answers closed instead
  // of counting a drop.
  if (tx_.is_closed()) return OfferResult::closed;
  const std::uint64_t n = bytes->size();
  // Reserve the bytes first; give them back when over the budget.
  const std::uint64_t before = used_->used.fetch_add(n);
  // `before` is the total without this frame. With a budget of 100, 80 queued and a frame of 30
  // make 110, so it is dropped; a frame of 150 passes when `before` is 0, or it could never be
  // sent.
  if (before + n > budget_ && before != 0) {
    atomic_saturating_sub(used_->used, n);
    note_inbound_overflow();
    return OfferResult::dropped;
  }
  *frame_charge(ev) = IngressCharge(used_, n);
  switch (tx_.try_send(std::move(ev))) {
    case async::SendResult::accepted: return OfferResult::accepted;
    case async::SendResult::full:  // the moved-from event's charge is given back with it
      note_inbound_overflow();
      return OfferResult::dropped;
    case async::SendResult::closed: return OfferResult::closed;
  }
  return OfferResult::closed;
}

boost::asio::awaitable<bool> IngressSender::send_waiting(TransportEvent ev) {
  if (!used_) co_return false;
  if (Bytes* bytes = frame_bytes(ev)) {
    const std::uint64_t n = bytes->size();
    // Added without a budget test, so the total may pass the budget and later frames then find
    // less room.
    used_->used.fetch_add(n);
    *frame_charge(ev) = IngressCharge(used_, n);
  }
  const async::SendResult r = co_await async::send(tx_, std::move(ev));
  co_return r == async::SendResult::accepted;
}

boost::asio::awaitable<bool> IngressSender::send_frame_waiting(TransportEvent ev) {
  if (!used_) co_return false;
  if (Bytes* bytes = frame_bytes(ev)) {
    const std::uint64_t n = bytes->size();
    // Reserve the bytes once they fit; until then every byte the run loop gives back is a
    // reason to look again. Something is queued whenever this waits, so a wake always comes.
    // A sender that leaves (closed, or with room to spare) passes the wake on to the next.
    for (;;) {
      if (tx_.is_closed()) {
        used_->room.notify_one();
        co_return false;
      }
      const std::uint64_t before = used_->used.fetch_add(n);
      if (before + n <= budget_ || before == 0) {
        // One release wakes one sender but may make room for several. With a budget of 100, 60
        // reserved and a frame of 30 leave 10 over, so the next waiter is woken to try; at exactly
        // 100 it is not.
        if (before + n < budget_) used_->room.notify_one();
        break;
      }
      // The reservation is undone before waiting, so a sleeping sender holds no bytes against the
      // others.
      atomic_saturating_sub(used_->used, n);
      co_await used_->room.wait();
    }
    *frame_charge(ev) = IngressCharge(used_, n);
  }
  // The bytes stay reserved while this waits for a channel slot; the charge inside the event
  // returns them if the event is destroyed unsent.
  const async::SendResult r = co_await async::send(tx_, std::move(ev));
  co_return r == async::SendResult::accepted;
}

Ingress make_ingress(std::size_t capacity, std::uint64_t byte_budget) {
  auto ch = async::Channel<TransportEvent>::bounded(capacity);
  return Ingress{IngressSender(std::move(ch.tx), std::make_shared<IngressBytes>(), byte_budget),
                 std::move(ch.rx)};
}

void note_inbound_overflow() {
  g_dropped.fetch_add(1);
  const std::uint64_t now = wall_millis();
  std::uint64_t last = g_last_summary_ms.load();
  // If the wall clock steps back, elapsed is 0 and summaries pause until it is a second past the
  // last one; drops go on being counted.
  const std::uint64_t elapsed = now > last ? now - last : 0;
  if (elapsed < 1000) return;
  // Of several threads that reach this with the same `last`, one wins the exchange and logs; the
  // others leave their drops in the counter for a summary to collect.
  if (!g_last_summary_ms.compare_exchange_strong(last, now)) return;
  const std::uint64_t n = g_dropped.exchange(0);
  KV_WARN(kTarget, "control plane full \xE2\x80\x94 dropping inbound data frames (1s summary)",
          log::field("dropped", n));
}

void reset_inbound_overflow_for_tests() {
  g_dropped.store(0);
  g_last_summary_ms.store(0);
}

std::uint64_t atomic_saturating_sub(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  std::uint64_t v = counter.load();
  // A failed exchange reloads v, so the clamp is worked out afresh from the current value. Taking
  // 8 from 5 stores 0 and answers 5.
  while (!counter.compare_exchange_weak(v, v < n ? 0 : v - n)) {
  }
  return v;
}

}  // namespace kv::transport
