/*
 * Admits outgoing batches to the relay queue, passes them as commands through the handle, and
 * reports how far the queue has fallen behind. Both sides of the handle share one RelayShared:
 * pending_mu keeps the enqueue times and batch counters in step, while byte totals and flags are
 * atomics. A batch is counted before it is sent and uncounted if the send is refused. The
 * staleness check at the end decides, frame by frame, which video to drop, using state the caller
 * carries between calls.
 */
#include <bit>
#include <cmath>
#include <limits>

#include "host-core/transport/relay.hpp"
#include "platform/base/log.hpp"
#include "proto/clock_sync.hpp"

namespace kv::transport {

namespace {

constexpr const char* kRelayHandleTarget = "kelvara_host_core::transport::relay";

// Only a lone frame in a kind 0 batch counts. The size tests come before the opcode read, so an
// empty batch or frame is never indexed.
bool is_clock_reply(const std::vector<Bytes>& frames, std::uint32_t kind) {
  return kind == 0 && frames.size() == 1 && frames.front().size() >= 8 && frames.front()[0] == proto::kOpcodeClockPong;
}

std::uint64_t total_bytes(const std::vector<Bytes>& frames) {
  std::uint64_t total = 0;
  for (const Bytes& f : frames) total += f.size();
  return total;
}

// New times go in at the back, so the front is the oldest. An empty queue or a negative difference
// gives zero.
std::chrono::nanoseconds oldest_age(RelayShared& s) {
  std::lock_guard lock(s.pending_mu);
  if (s.pending_enqueue_times.empty()) return std::chrono::nanoseconds(0);
  const auto age = s.clock->mono_now() - s.pending_enqueue_times.front();
  return age.count() < 0 ? std::chrono::nanoseconds(0) : std::chrono::duration_cast<std::chrono::nanoseconds>(age);
}

// Returns true only when the batch was accepted or had no frames. pending_mu is held from the
// first check through try_send, so concurrent callers' times are recorded in the same order as
// their commands.
bool queue_batch(RelayHandle& handle, std::vector<Bytes> frames, std::uint32_t kind, std::uint64_t ceiling) {
  if (!handle) return false;
  if (frames.empty()) return true;
  RelayShared& s = handle.shared();
  const std::uint64_t total = total_bytes(frames);
  std::lock_guard lock(s.pending_mu);
  if (s.queue_overflow.load()) return false;  // the connection is being given up
  if (s.queued_bytes.load() + total > kRelayQueueCloseBound ||
      s.pending_enqueue_times.size() >= kRelayQueueCloseBatches) {
    // Overflow is sticky here: once the flag is set, later non-empty batches are refused at the
    // check above.
    s.queue_overflow.store(true);
    s.notify_overflow();
    return false;
  }
  const Clock::MonoTime now = s.clock->mono_now();
  // Must be worked out before frames is moved into the command.
  const bool clock_reply = is_clock_reply(frames, kind);
  s.pending_enqueue_times.push_back(now);
  const std::uint64_t before = s.queued_bytes.fetch_add(total);
  // The ceiling refuses just this batch and undoes its accounting, without setting queue_overflow.
  // With 900 bytes queued and a ceiling of 1000, a batch of 100 fits and one of 101 is refused.
  if (before + total > ceiling) {
    atomic_saturating_sub(s.queued_bytes, total);
    s.pending_enqueue_times.pop_back();
    const std::uint64_t n = s.media_refused.fetch_add(1) + 1;
    // Logs refusals 1, 2, 4, 8 and so on, so a long overload cannot flood the log.
    if (std::has_single_bit(n)) {
      KV_WARN(kRelayHandleTarget, "[KL-HOST-SEND] relay queue above its ceiling; media batch refused",
              log::field("refused_total", n), log::field("queued_bytes", before), log::field("bytes", total));
    }
    return false;
  }
  if (handle.commands().try_send(RelaySend{RelayOutbound{std::move(frames), now, kind, s.session.load()}}) !=
      async::SendResult::accepted) {
    // The lock is still held, so the newest entry is the one pushed above.
    atomic_saturating_sub(s.queued_bytes, total);
    s.pending_enqueue_times.pop_back();
    return false;
  }
  // Numbers accepted batches only; relay_clock_reply_waiting relies on this count matching the
  // enqueue times.
  ++s.batches_queued;
  if (clock_reply) s.clock_reply_batch = s.batches_queued;
  return true;
}

}  // namespace

void RelayShared::notify_task() {
  std::shared_ptr<async::Waker> w;
  {
    std::lock_guard lock(waker_mu);
    w = task_waker;
  }
  // Notifies through a copied pointer, so waker_mu is not held during the call and the waker stays
  // alive.
  if (w) w->notify();
}

void RelayShared::notify_overflow() {
  std::shared_ptr<async::Waker> w;
  {
    std::lock_guard lock(waker_mu);
    w = overflow_waker;
  }
  if (w) w->notify();
}

// The maximum ceiling leaves only the two close bounds in force.
bool relay_queue_frames(RelayHandle& handle, std::vector<Bytes> frames, std::uint32_t kind) {
  return queue_batch(handle, std::move(frames), kind, std::numeric_limits<std::uint64_t>::max());
}

bool relay_queue_frames_kind1(RelayHandle& handle, std::vector<Bytes> frames) {
  return queue_batch(handle, std::move(frames), 1, kRelayMediaQueueCeiling);
}

bool relay_send_frame(RelayHandle& handle, Bytes frame) {
  std::vector<Bytes> frames;
  frames.push_back(std::move(frame));
  return relay_queue_frames(handle, std::move(frames), 0);
}

void relay_end_session(RelayHandle& handle) {
  if (!handle) return;
  RelayShared& s = handle.shared();
  std::lock_guard lock(s.pending_mu);  // every batch queued before is marked with the ended session
  s.session.fetch_add(1);
}

void relay_request_reregister(RelayHandle& handle) {
  if (handle) (void)handle.commands().try_send(RelayReregister{});
}

void relay_request_shutdown(RelayHandle& handle) {
  if (!handle) return;
  RelayShared& s = handle.shared();
  s.stop.store(true);
  (void)handle.commands().try_send(RelayShutdown{});
  // The flags are set before the wake, so a woken task can see them even if the shutdown command
  // was refused.
  s.shutdown_permit.store(true);
  s.notify_task();
}

// Sizes the buffer for a quarter second of traffic, counting the second rate twice. Rates of
// 8,000,000 and 1,000,000 give 10,000,000 bits per second, or 312,500 bytes before clamping.
std::uint64_t relay_sndbuf_size_for(double video_bps, double second_bps) {
  const double second = std::isfinite(second_bps) && second_bps > 0 ? 2.0 * second_bps : 0.0;
  const double rate = video_bps + second;
  // Written as a negation so that NaN also lands here.
  if (!(std::isfinite(rate) && rate > 0)) return kRelaySndbufMax;
  const double bytes = rate / 8.0 * 0.25;
  // Converting a double outside the integer's range is undefined, so huge values are capped first.
  std::uint64_t size = bytes >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(bytes);
  return std::clamp(size, kRelaySndbufMin, kRelaySndbufMax);
}

void relay_set_video_ceiling(RelayHandle& handle, double video_bps, double second_bps) {
  if (!handle) return;
  RelayShared& s = handle.shared();
  const std::uint64_t size = relay_sndbuf_size_for(video_bps, second_bps);
  const std::uint64_t last = s.sndbuf_request.load();
  const std::uint64_t distance = size > last ? size - last : last - size;
  // Ignores changes under an eighth of the last request; zero means none was made yet. After
  // 800,000, a size of 899,999 is skipped and 900,000 goes out. Comparing with the last request
  // lets slow drift add up.
  if (last != 0 && distance < last / 8) return;
  s.sndbuf_request.store(size);
  (void)handle.commands().try_send(RelaySetSendBuffer{size});
}

std::uint64_t relay_queued_bytes(const RelayHandle& handle) {
  return handle ? handle.shared().queued_bytes.load() : 0;
}

std::chrono::nanoseconds relay_oldest_queued_age(const RelayHandle& handle) {
  return handle ? oldest_age(handle.shared()) : std::chrono::nanoseconds(0);
}

bool relay_dropping_stale_video(const RelayHandle& handle) {
  return handle && handle.shared().dropping_stale_video.load();
}

RelayQueueCounters relay_queue_counters(const RelayHandle& handle) {
  if (!handle) return {};
  return {handle.shared().drained_bytes.load(), handle.shared().write_time_ms.load()};
}

RelayQueueDelay relay_queue_delay_ms(const RelayHandle& handle) {
  if (!handle) return {};
  RelayShared& s = handle.shared();
  // Reading clears the peak, so each call covers the time since the previous one, and two pollers
  // would split the peaks between them.
  const double peak_ms = static_cast<double>(s.peak_delay_us.exchange(0)) / 1000.0;
  const auto age = oldest_age(s);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(age);
  const double age_ms =
      (static_cast<double>(secs.count()) + static_cast<double>((age - secs).count()) / 1e9) * 1000.0;
  return {s.dropping_stale_video.load(), std::max(peak_ms, age_ms)};
}

std::uint64_t relay_stale_dropped_total(const RelayHandle& handle) {
  return handle ? handle.shared().stale_dropped.load() : 0;
}

proto::WireFrameStats take_relay_wire_accounting(const RelayHandle& handle) {
  if (!handle) return {};
  RelayShared& s = handle.shared();
  std::lock_guard lock(s.wire_stats_mu);
  return std::exchange(s.wire_stats, proto::WireFrameStats{});
}

bool relay_has_queued_frames(const RelayHandle& handle, bool gate) {
  if (!gate || !handle) return false;
  RelayShared& s = handle.shared();
  std::lock_guard lock(s.pending_mu);
  return !s.pending_enqueue_times.empty();
}

// Subtracting the waiting batches from those accepted gives the number of the last one to leave.
// With 10 accepted and 3 waiting, 7 have left, so reply 8 still waits and reply 7 does not.
bool relay_clock_reply_waiting(const RelayHandle& handle) {
  if (!handle) return false;
  RelayShared& s = handle.shared();
  std::lock_guard lock(s.pending_mu);
  const std::uint64_t left = s.batches_queued - s.pending_enqueue_times.size();
  return s.clock_reply_batch > left;
}

// Returns true when the frame should be dropped. stale outlives the batch: once set, later video
// is dropped, however young, until a frame with a clearing flag arrives.
bool relay_frame_is_stale(const Bytes& frame, RelayBatchState& batch, std::chrono::nanoseconds age_now, bool& stale) {
  constexpr std::uint8_t kVideo = '!';
  const std::size_t len = frame.size();
  const std::uint8_t op = len >= 1 ? frame[0] : 0;
  const std::uint8_t flags = len >= 2 ? frame[1] : 0;
  const bool per_frame = len < 2 || op != kVideo || (flags & 0x01) != 0 || batch.kind == 0;
  if (per_frame) {
    if (len < 8 || op != kVideo) return false;
    // Either flag bit ends the stale run, and the frame is sent whatever its age. In a batch of
    // another kind this leaves batch.decision untouched.
    if ((flags & 0x03) != 0) {
      stale = false;
      return false;
    }
    if (stale || age_now > kRelayStaleAfter) {
      stale = true;
      return true;
    }
    return false;
  }
  using D = RelayBatchState::Decision;
  // The first frame to get here decides for the rest of the batch, so those frames are sent or
  // dropped together.
  if (batch.decision == D::undecided) {
    if (len < 8) {
      batch.decision = D::send;
    } else if ((flags & 0x02) != 0) {
      stale = false;
      batch.decision = D::send;
    } else if (stale) {
      batch.decision = D::drop;
    } else if (batch.age_at_dequeue > kRelayStaleAfter) {
      // Uses the age at dequeue, not age_now, so time spent writing the batch does not count
      // against it.
      stale = true;
      batch.decision = D::drop;
    } else {
      batch.decision = D::send;
    }
  }
  return batch.decision == D::drop;
}

}  // namespace kv::transport
