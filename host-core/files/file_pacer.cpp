/*
 * Adapts one file transfer's send rate to what its acks reveal about the path. The state lives in
 * the caller's FileTransferPacer: sends leave records, acks turn those records into round-trip
 * samples, and the samples drive back-offs and a verification phase that decides whether a queue
 * is draining or the path has simply become slower. Growth comes only at the end of a measuring
 * period without signs of queuing. The budget call converts the rate into whole chunks. Both it
 * and the ack handler run the period evaluation, so decisions advance even when acks stop.
 */
#include "host-core/files/file_pacer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "media-policy/arith.hpp"
#include "media-policy/candidates.hpp"

namespace kv::media {

namespace {

// Indexed by the numeric value of RateClass, so the row order must match the enumerators. On the
// paced rows the start equals the floor, so a back-off before any growth leaves the rate where it
// is.
constexpr std::array<PacerSeed, 4> kSeeds = {{
    // paced, start, floor, ceiling, growth factor, additive fraction
    {false, 0, 0, 8'000'000, 1.25, 0.05},                  // Lan
    {true, 8'000'000, 8'000'000, 16'000'000, 1.25, 0.05},  // DirectWan
    {true, 8'000'000, 8'000'000, 16'000'000, 1.25, 0.05},  // WifiRelay
    {true, 1'500'000, 1'500'000, 3'000'000, 1.1, 0.025},   // CellularRelay
}};

constexpr uint64_t kMinMarginMs = 30;
constexpr uint64_t kMaxMarginMs = 100;
constexpr uint64_t kMinPeriodMs = 50;
constexpr double kBackoffFactor = 0.8;
constexpr double kDeliveredToGrow = 0.8;  // share of the rate the path must deliver
constexpr double kMinAdditiveStep = 50'000;
constexpr double kDeviationGain = 0.125;
constexpr double kCreditSeconds = 0.02;  // credit cap beyond one chunk, in seconds of rate
constexpr uint32_t kUnpacedBudget = 4;
constexpr uint16_t kMaxBaseWindow = 4;
constexpr double kWindowHeadroom = 1.25;
constexpr uint64_t kExcessToBackOffMs = 100;
constexpr double kMaxProbeWaitMs = 10'000;
constexpr uint64_t kTraceEveryMs = 1'000;

uint64_t elapsed(uint64_t now, uint64_t since) { return now > since ? now - since : 0; }

void saturating_add(uint32_t& v, uint32_t n) { v = n > UINT32_MAX - v ? UINT32_MAX : v + n; }

uint64_t rtt_min(const FileTransferPacer& p) { return p.rtt_window.empty() ? 0 : p.rtt_window.front().rtt_ms; }

uint64_t threshold(const FileTransferPacer& p) { return rtt_min(p) + pacer_margin_ms(p); }

// One minimum round trip, but at least 50 ms, which also keeps the delivered-rate division in
// evaluate_pacer away from zero.
uint64_t period(const FileTransferPacer& p) { return std::max(rtt_min(p), kMinPeriodMs); }

void start_period(FileTransferPacer& p, uint64_t now) {
  p.period_start_ms = now;
  p.acks_this_period = 0;
  p.chunks_acked_this_period = 0;
}

// Cuts the rate to 80 %, but not below the floor, and ends slow start for good. A back-off during
// a verification keeps start_ms, so the wait in probe_wait_ms runs from the first cut. `counted`
// marks the cuts that let a later check accept the higher RTT as normal.
void backoff(FileTransferPacer& p, uint64_t now, uint64_t rtt, bool counted) {
  if (!p.adaptive) return;
  if (p.rate_bps && p.floor_bps) p.rate_bps = std::max(kBackoffFactor * *p.rate_bps, *p.floor_bps);
  arith::saturating_inc(p.backoffs);
  p.slow_start = false;
  PacerVerification& v = p.verification;
  if (v.verifying) {
    if (counted) arith::saturating_inc(v.backoff_count);
  } else {
    v.start_ms = now;
    v.backoff_count = counted ? 1 : 0;
  }
  v.verifying = true;
  v.last_check_ms = now;
  v.baseline_rtt_ms = rtt;
  v.lowest_rtt_ms = rtt;
  start_period(p, now);
}

void backoff_counted(FileTransferPacer& p, uint64_t now, uint64_t rtt) { backoff(p, now, rtt, true); }
void backoff_uncounted(FileTransferPacer& p, uint64_t now, uint64_t rtt) { backoff(p, now, rtt, false); }

// A path whose RTT stayed high through a whole verification is the new normal.
void rebase_rtt_window(FileTransferPacer& p, uint64_t now, uint64_t rtt) {
  p.rtt_window.assign(1, PacerRttEntry{now, rtt});
  p.queued_streak = 0;
}

// How long a verification may run before a stable higher RTT is accepted; longer while the
// video takes a large share of the path.
double probe_wait_ms(const FileTransferPacer& p, uint64_t period_ms) {
  // Scales the wait by the total rate over the file's share: video and file at 8 Mbit/s each give
  // 2, so a 50 ms period waits 3 * 50 * 2 = 300 ms.
  double factor = 1;
  if (p.rate_bps && *p.rate_bps > 0) {
    factor = std::clamp((p.video_bps.value_or(0) + *p.rate_bps) / *p.rate_bps, 1.0, 8.0);
  }
  return std::min(3.0 * static_cast<double>(period_ms) * factor, kMaxProbeWaitMs);
}

void prune_samples_below(FileTransferPacer& p, uint32_t count) {
  std::erase_if(p.send_records, [count](const PacerSendRecord& r) { return r.index < count; });
}

// Needs rate and floor present; evaluate_pacer checks both. From 8 Mbit/s, slow start multiplies
// by 1.25 to 10 Mbit/s, while later steps add 5 % and give 8.4 Mbit/s. On CellularRelay 2.5 % of
// 1.5 Mbit/s is 37,500, so the 50,000 minimum step applies. At the ceiling nothing changes and no
// growth is counted.
void grow(FileTransferPacer& p) {
  const double rate = *p.rate_bps;
  double next = p.slow_start ? rate * p.growth_factor : rate + std::max(p.additive_fraction * rate, kMinAdditiveStep);
  // The file never takes more than the rate the class shares with the video.
  next = std::max(std::min(next, p.ceiling_bps), *p.floor_bps);
  if (next > rate) {
    p.rate_bps = next;
    arith::saturating_inc(p.grows);
  }
}

// Acts at most once per period and does nothing before the first send and the first RTT sample. A
// verifying pacer only judges the queue; growth waits until the verification has ended.
void evaluate_pacer(FileTransferPacer& p, uint64_t now) {
  if (!p.adaptive || p.rtt_window.empty() || !p.period_start_ms) return;
  const uint64_t per = period(p);
  const uint64_t in_period = elapsed(now, *p.period_start_ms);
  if (in_period < per) return;

  PacerVerification& v = p.verification;
  if (v.verifying) {
    if (elapsed(now, v.last_check_ms) >= 3 * per) {
      const uint64_t margin = pacer_margin_ms(p);
      const uint64_t half = margin / 2;
      const uint64_t lowest = v.lowest_rtt_ms;
      const uint64_t excess = elapsed(lowest, rtt_min(p));
      const uint64_t fall = elapsed(v.baseline_rtt_ms, lowest);
      // The RTT has barely fallen since the last cut, so the queue is not draining or the path
      // itself is slower. An excess above 100 ms is cut again; a smaller one needs at least one
      // counted back-off and the full probe wait before it becomes the new minimum.
      if (fall < half) {
        if (excess > kExcessToBackOffMs) {
          backoff_uncounted(p, now, lowest);
        } else if (v.backoff_count == 0) {
          backoff_counted(p, now, lowest);
        } else if (static_cast<double>(elapsed(now, v.start_ms)) >= probe_wait_ms(p, per)) {
          rebase_rtt_window(p, now, lowest);
          v.verifying = false;
        } else {
          backoff_counted(p, now, lowest);
        }
      } else if (static_cast<double>(excess) * 3.0 * static_cast<double>(per) > static_cast<double>(fall) * 5'000.0) {
        // The RTT is falling, but too slowly: at the pace of `fall` per three periods, the excess
        // would need over 5 s to go. With a 200 ms period, a fall of 15 and an excess of 200, that
        // is 200 * 600 / 15 = 8,000 ms, so the rate is cut again.
        backoff_uncounted(p, now, lowest);
      } else {
        // Draining fast enough: measure the next stretch from here. Clearing the count means
        // another counted back-off must come before the window can be re-based.
        v.last_check_ms = now;
        v.baseline_rtt_ms = lowest;
        v.backoff_count = 0;
      }
    }
  } else if (p.rate_bps && p.floor_bps && p.acks_this_period >= 1 && p.queued_streak == 0) {
    // Uses the real length of the period, since a late call makes it longer. Five chunks of 16,384
    // bytes in 100 ms are about 6.55 Mbit/s, which passes 80 % of an 8 Mbit/s rate.
    const double seconds = static_cast<double>(in_period) / 1000.0;
    const double delivered =
        static_cast<double>(p.chunk_bytes) * static_cast<double>(p.chunks_acked_this_period) * 8.0 / seconds;
    if (delivered >= kDeliveredToGrow * *p.rate_bps) grow(p);
  }
  start_period(p, now);
}

std::string bps_text(const std::optional<double>& v) {
  if (!v) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", *v);
  return buf;
}

std::string u64_text(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : "-"; }

}  // namespace

const PacerSeed& pacer_seed_table(RateClass rate_class) {
  const auto i = static_cast<size_t>(rate_class);
  if (i >= kSeeds.size()) std::abort();  // not one of the four classes: a programming error
  return kSeeds[i];
}

// Lan leaves rate and floor unset and `adaptive` false, which turns off back-off and growth. The
// credit starts at one chunk, so a paced transfer can send its first chunk without waiting for a
// refill.
FileTransferPacer new_file_transfer_pacer(RateClass rate_class, uint32_t chunk_bytes, uint64_t now_ms) {
  const PacerSeed& seed = pacer_seed_table(rate_class);
  FileTransferPacer p;
  if (seed.paced) {
    p.rate_bps = seed.start_bps;
    p.floor_bps = seed.floor_bps;
  }
  p.adaptive = seed.paced;
  p.ceiling_bps = seed.ceiling_bps;
  p.growth_factor = seed.growth_factor;
  p.additive_fraction = seed.additive_fraction;
  p.chunk_bytes = chunk_bytes;
  p.credit_bytes = chunk_bytes;
  p.last_budget_ms = now_ms;
  p.slow_start = true;
  return p;
}

uint64_t pacer_margin_ms(const FileTransferPacer& p) {
  const double r = std::round(3.0 * p.rtt_deviation_ms);
  // The negated comparison also sends a NaN to the minimum. Deviations of 5, 20 and 40 ms give
  // margins of 30, 60 and 100 ms.
  if (!(r > static_cast<double>(kMinMarginMs))) return kMinMarginMs;
  if (r >= static_cast<double>(kMaxMarginMs)) return kMaxMarginMs;
  return static_cast<uint64_t>(r);
}

// The first reading caps the file at the ceiling minus the video; later ones subtract only the
// rise. With the file at 12 Mbit/s, video going from 3 to 5 leaves 10. A falling video rate gives
// nothing back directly: the file regains it through growth.
void observe_video_rate(FileTransferPacer& p, bool has_rate, double video_bps) {
  if (!has_rate || !std::isfinite(video_bps) || video_bps < 0) return;
  if (p.adaptive && p.rate_bps && p.floor_bps) {
    double& rate = *p.rate_bps;
    if (p.video_bps) {
      if (video_bps > *p.video_bps) {
        const bool above_floor = rate > *p.floor_bps;
        rate -= video_bps - *p.video_bps;
        if (above_floor) arith::saturating_inc(p.yields);
      }
    } else {
      rate = std::min(rate, p.ceiling_bps - video_bps);
    }
    rate = std::max(rate, *p.floor_bps);
  }
  p.video_bps = video_bps;
}

PacerWindow window_limit(const FileTransferPacer& p, uint16_t requested) {
  const uint16_t base = std::clamp<uint16_t>(requested, 1, kMaxBaseWindow);
  const uint16_t upper = std::max(requested, base);
  PacerWindow w{base, 0};
  if (p.rtt_window.empty()) return w;
  const double t = static_cast<double>(rtt_min(p) + pacer_margin_ms(p));
  w.covers_ms = t;
  if (p.rate_bps && p.chunk_bytes != 0 && std::isfinite(*p.rate_bps) && *p.rate_bps != 0) {
    // Chunks needed to fill the path for that time, plus 25 % and two spare. At 8 Mbit/s, 70 ms
    // hold 70,000 bytes, or 4.27 chunks of 16,384; with headroom that rounds up to 6, so the limit
    // is 8 if the request allows it.
    const double chunks = std::ceil(t / 1000.0 * *p.rate_bps / 8.0 / p.chunk_bytes * kWindowHeadroom);
    const double n = std::max(chunks, 0.0) + 2.0;
    w.limit = static_cast<uint16_t>(std::clamp(n, static_cast<double>(base), static_cast<double>(upper)));
  }
  return w;
}

// Evaluates first, so the budget already uses a rate changed at this tick. Without a rate it
// grants four chunks whenever the backlog is below one chunk.
uint32_t send_budget(FileTransferPacer& p, uint64_t now_ms, uint64_t backlog_bytes) {
  evaluate_pacer(p, now_ms);
  if (!p.rate_bps) {
    p.last_budget_ms = now_ms;
    return backlog_bytes < p.chunk_bytes ? kUnpacedBudget : 0;
  }
  const double rate = *p.rate_bps;
  const double seconds = static_cast<double>(elapsed(now_ms, p.last_budget_ms)) / 1000.0;
  // The cap keeps a long pause from becoming a burst: at 8 Mbit/s with 16,384-byte chunks the
  // credit stops at 36,384 bytes, two chunks at most.
  p.credit_bytes = std::min(p.credit_bytes + rate / 8.0 * seconds, kCreditSeconds * rate / 8.0 + p.chunk_bytes);
  p.last_budget_ms = now_ms;
  // A transport still holding a chunk's worth gets nothing; the credit waits.
  if (backlog_bytes >= p.chunk_bytes || p.chunk_bytes == 0) return 0;
  const double n = std::max(std::floor(p.credit_bytes / p.chunk_bytes), 0.0);
  // Credit is spent when granted, not in on_chunk_sent; the remainder below one chunk carries over
  // to the next call.
  p.credit_bytes -= n * p.chunk_bytes;
  return n >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(n);
}

void on_chunk_sent(FileTransferPacer& p, uint32_t chunk_index, uint64_t now_ms) {
  auto it = std::find_if(p.send_records.begin(), p.send_records.end(),
                         [chunk_index](const PacerSendRecord& r) { return r.index == chunk_index; });
  if (it != p.send_records.end()) {
    it->sent_ms = now_ms;
    it->resent = true;
  } else {
    if (p.send_records.size() >= kPacerMaxSendRecords) p.send_records.pop_front();
    p.send_records.push_back(PacerSendRecord{now_ms, chunk_index, false});
  }
  if (!p.period_start_ms) p.period_start_ms = now_ms;
}

// Takes a sample, updates window, deviation and streak, then reacts, in that order, because the
// threshold depends on all samples so far. A repeated or older ack adds no newly delivered chunks.
void on_ack(FileTransferPacer& p, uint32_t acked_through, uint64_t now_ms) {
  const uint32_t newly = acked_through > p.highest_cumulative ? acked_through - p.highest_cumulative : 0;
  p.highest_cumulative = std::max(p.highest_cumulative, acked_through);

  // The newest chunk the ack covers (of equal indices the later record) times the trip.
  std::optional<PacerSendRecord> newest;
  for (const PacerSendRecord& r : p.send_records) {
    if (r.index < acked_through && (!newest || r.index >= newest->index)) newest = r;
  }
  prune_samples_below(p, acked_through);

  std::optional<uint64_t> sample;
  // A re-sent chunk's ack may answer either send: no sample.
  if (newest && !newest->resent) {
    const uint64_t s = std::max<uint64_t>(elapsed(now_ms, newest->sent_ms), 1);
    while (!p.rtt_window.empty() && p.rtt_window.back().rtt_ms >= s) p.rtt_window.pop_back();
    // Dropping entries at or above the new sample keeps the window increasing: 40, 55, 70 with a
    // sample of 50 becomes 40, 50. Once 40 ages out, 50 is the minimum.
    p.rtt_window.push_back(PacerRttEntry{now_ms, s});
    while (!p.rtt_window.empty() && elapsed(now_ms, p.rtt_window.front().at_ms) > kPacerRttWindowMs) {
      p.rtt_window.pop_front();
    }
    if (p.rtt_ms) {
      const double change = std::fabs(static_cast<double>(s) - static_cast<double>(*p.rtt_ms));
      p.rtt_deviation_ms += (change - p.rtt_deviation_ms) * kDeviationGain;
    }
    p.rtt_ms = s;
    arith::saturating_inc(p.acks_this_period);
    // The threshold already includes this sample's own jump. With a minimum of 40 and no
    // deviation, a sample of 80 raises the deviation to 5, the margin stays 30, and 80 exceeds 70.
    if (s > threshold(p)) {
      arith::saturating_inc(p.queued_streak);
    } else {
      p.queued_streak = 0;
    }
    sample = s;
  }
  saturating_add(p.chunks_acked_this_period, newly);

  if (sample && p.adaptive && !p.rtt_window.empty()) {
    const uint64_t s = *sample;
    PacerVerification& v = p.verification;
    if (v.verifying) {
      v.lowest_rtt_ms = std::min(v.lowest_rtt_ms, s);
      if (s <= threshold(p)) {
        v.verifying = false;
      } else if (p.queued_streak >= 2 && elapsed(now_ms, v.last_check_ms) >= period(p) &&
                 s > v.baseline_rtt_ms + pacer_margin_ms(p)) {
        // A further cut during verification needs a clear rise above the baseline and a full
        // period since the last check, so the delayed effect of the previous cut is not punished
        // again.
        backoff_uncounted(p, now_ms, s);
      }
    } else if (p.queued_streak >= 2) {
      // One high sample may be jitter; two in a row count as a queue.
      backoff_uncounted(p, now_ms, s);
    }
  }
  evaluate_pacer(p, now_ms);
}

std::optional<std::string> pacer_trace_line(PacerTraceState& state, uint64_t now_ms, bool pull, RateClass rate_class,
                                            const FileTransferPacer& p, uint16_t requested, uint32_t in_flight) {
  if (!p.rate_bps) return std::nullopt;
  if (state.last_line_ms && elapsed(now_ms, *state.last_line_ms) < kTraceEveryMs) return std::nullopt;
  state.last_line_ms = now_ms;

  // Compares the counters with those of the last line, so events between lines still show.
  // Back-off outranks yield, yield outranks growth, and a rate at the floor replaces everything
  // but growth.
  std::string decision = "hold";
  if (p.backoffs > state.backoffs) {
    decision = "backoff";
  } else if (p.yields > state.yields) {
    decision = "yield";
  } else if (p.grows > state.grows) {
    decision = "grow";
  }
  state.grows = p.grows;
  state.backoffs = p.backoffs;
  state.yields = p.yields;
  if (p.floor_bps && *p.rate_bps <= *p.floor_bps && decision != "grow") decision = "floor";

  std::string line = "[KL-FS-PACER] dir=";
  line += pull ? "pull" : "push";
  line += " class=" + std::string(rate_class_name(rate_class));
  line += " rate_bps=" + bps_text(p.rate_bps);
  line += " floor_bps=" + bps_text(p.floor_bps);
  line += " window=" + std::to_string(window_limit(p, requested).limit);
  line += " inflight=" + std::to_string(in_flight);
  line += " rtt_ms=" + u64_text(p.rtt_ms);
  line += " rtt_min_ms=" + (p.rtt_window.empty() ? std::string("-") : std::to_string(rtt_min(p)));
  // Prints the margin alone; the threshold a sample is compared with is this plus rtt_min_ms.
  line += " thr_ms=" + std::to_string(pacer_margin_ms(p));
  line += std::string(" queued=") + (p.queued_streak != 0 ? "true" : "false");
  line += std::string(" verifying=") + (p.verification.verifying ? "true" : "false");
  line += " decision=" + decision;
  line += " grows=" + std::to_string(p.grows);
  line += " backoffs=" + std::to_string(p.backoffs);
  line += " yields=" + std::to_string(p.yields);
  line += " video_bps=" + bps_text(p.video_bps);
  return line;
}

}  // namespace kv::media
