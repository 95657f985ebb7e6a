/*
 * Decides, for a direct connection's writer, which queued frames are still worth sending, and
 * keeps the shared counters in step with the queue. Each item passes through admit, which applies
 * the stale-video rule to state_ and takes a dropped item out of the counts. Admitted items then
 * go between write_started and write_finished, and writer_ended clears what is left. The drop
 * state carries over from item to item, so frames must be admitted in queue order.
 */
#include "host-core/transport/lan/lan_writer_policy.hpp"

#include <bit>

#include "host-core/transport/events.hpp"
#include "platform/base/log.hpp"

namespace kv::transport {

namespace {
constexpr const char* kLanWriterPolicyTarget = "host_core::transport::lan";
}  // namespace

std::uint64_t lan_whole_ms(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  const auto ns = static_cast<std::uint64_t>(d.count());
  // Seconds and remainder are converted apart and fractions are cut off: 1,234,567,890 ns gives
  // 1000 + 234 = 1234.
  return ns / 1'000'000'000 * 1000 + ns % 1'000'000'000 / 1'000'000;
}

std::size_t ws_binary_message_header(std::uint64_t payload_len, std::array<std::uint8_t, 10>& out) {
  out[0] = 0x82;  // FIN, binary
  if (payload_len < 126) {
    out[1] = static_cast<std::uint8_t>(payload_len);
    return 2;
  }
  if (payload_len <= 0xFFFF) {
    // 126 announces a 16-bit length, high byte first: a payload of 300 bytes gives 126, 1, 44.
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(payload_len >> 8);
    out[3] = static_cast<std::uint8_t>(payload_len);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(payload_len >> (56 - 8 * i));
  return 10;
}

bool should_drop_stale_video(std::span<const std::uint8_t> frame, std::chrono::nanoseconds age,
                             std::uint64_t generation, std::uint64_t current, StaleVideoState& state) {
  switch (classify_lan_frame(frame)) {
    case LanFrameKind::non_video:
    case LanFrameKind::clock_reply:
      return false;
    case LanFrameKind::keyframe:
      // With current 5, a keyframe of generation 4 is dropped unless generation 4 was the last one
      // sent; a run already going out keeps its later keyframes. Before any keyframe was sent the
      // optional is empty and matches no generation.
      if (generation < current && state.last_sent_key_generation != generation) {
        state.dropping = true;
        return true;
      }
      state.last_sent_key_generation = generation;
      state.dropping = false;
      return false;
    case LanFrameKind::delta:
      if (state.dropping) return true;
      // A delta exactly at the limit is kept. Once one is dropped, later deltas go too, however
      // fresh, since they may build on the missing frame.
      if (age > kLanStaleVideoAge) {
        state.dropping = true;
        return true;
      }
      return false;
    case LanFrameKind::config:
      state.dropping = false;
      return false;
  }
  return false;
}

bool LanWriterPolicy::admit(const LanOutboundFrame& item, Clock::MonoTime now) {
  const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - item.enqueued_at);
  const std::uint64_t age_ms = lan_whole_ms(age);
  std::uint64_t peak = cells_->peak_delay_ms.load();
  // A failed exchange reloads peak, so the loop ends once the stored value is at least age_ms and
  // a larger one is never overwritten.
  while (age_ms > peak && !cells_->peak_delay_ms.compare_exchange_weak(peak, age_ms)) {
  }

  // Taken before the call below changes state_, so that the first drop of a run can be told from
  // the later ones.
  const bool was_dropping = state_.dropping;
  const std::uint64_t current = cells_->current_generation.load();
  if (!should_drop_stale_video(item.frame, age, item.generation, current, state_)) return true;

  // A dropped item never reaches write_finished, so its share of the queue counts is given back
  // here.
  atomic_saturating_sub(cells_->queued_bytes, item.frame.size());
  atomic_saturating_sub(cells_->queued_frames, 1);
  cells_->stale_dropped.fetch_add(1);
  // Ask for a keyframe once per run, and only when no newer key run is already queued.
  if (!was_dropping && item.generation >= current && state_.dropping) cells_->keyframe_requested.store(true);
  ++dropped_total_;
  if (std::has_single_bit(dropped_total_)) {
    KV_INFO(kLanWriterPolicyTarget, "[KL-HOST-LAN-STALE] stale video dropped from the direct queue",
            log::field("dropped_total", dropped_total_), log::field("age_ms", age_ms));
  }
  return false;
}

void LanWriterPolicy::write_started(const LanOutboundFrame& item, Clock::MonoTime now) {
  cells_->inflight_enqueued_stamp.store(lan_stamp(created_at_, item.enqueued_at));
  cells_->write_started_stamp.store(lan_stamp(created_at_, now));
}

void LanWriterPolicy::write_finished(std::span<const LanOutboundFrame> items, Clock::MonoTime started,
                                     Clock::MonoTime now, bool ok) {
  cells_->write_started_stamp.store(0);
  cells_->inflight_enqueued_stamp.store(0);
  const std::uint64_t ms = lan_whole_ms(std::chrono::duration_cast<std::chrono::nanoseconds>(now - started));
  std::uint64_t bytes = 0;
  bool clock_reply = false;
  for (const auto& item : items) {
    bytes += item.frame.size();
    clock_reply = clock_reply || item.clock_reply;
  }
  atomic_saturating_sub(cells_->queued_bytes, bytes);
  if (clock_reply) cells_->clock_reply_waiting.store(false);
  atomic_saturating_sub(cells_->queued_frames, items.size());
  cells_->write_ms.fetch_add(ms);
  // After a failure the whole queue counts as gone, and the early return keeps these items out of
  // bytes_written and the frame statistics; the time spent is already in write_ms.
  if (!ok) {
    cells_->queued_bytes.store(0);
    cells_->queued_frames.store(0);
    return;
  }
  cells_->bytes_written.fetch_add(bytes);
  std::lock_guard lock(cells_->stats_mu);
  for (const auto& item : items) proto::account_frame_stats(cells_->frame_stats, proto::classify_frame_header(item.frame));
}

void LanWriterPolicy::writer_ended() {
  // A clock reply still queued will not pass through write_finished, so its flag is cleared here.
  cells_->clock_reply_waiting.store(false);
  cells_->write_started_stamp.store(0);
  cells_->inflight_enqueued_stamp.store(0);
  cells_->queued_bytes.store(0);
  cells_->queued_frames.store(0);
}

}  // namespace kv::transport
