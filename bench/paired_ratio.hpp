// The throughput of a subject as a share of its baseline, measured so that other work on
// the machine moves both alike: the two run in alternating turns of a few milliseconds
// (baseline first in one pair, subject first in the next), each turn timed in the thread's
// own CPU time, and the share is the median of the per-pair shares. A single long run of
// each, minutes apart, lets a neighbour's burst land on one side only; a pair spans a few
// milliseconds, and the median drops the pairs that a burst split.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

namespace kv::bench {

struct PairedShare {
  double median = 0;  // subject throughput / baseline throughput, the median pair
  double low = 0;     // the pairs' first and third quartiles
  double high = 0;
  int pairs = 0;
  double baseline_mib_s = 0;  // the median turn of each side, in MiB of work per CPU second
  double subject_mib_s = 0;
};

inline int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Runs `work` `n` times and answers the thread CPU time taken.
inline int64_t timed_turn(const std::function<void()>& work, int64_t n) {
  const int64_t start = thread_cpu_ns();
  for (int64_t i = 0; i < n; ++i) work();
  return std::max<int64_t>(1, thread_cpu_ns() - start);
}

// Each of `baseline` and `subject` does the same work per call, `bytes` bytes of it.
// `turn_ns` is the CPU time one turn lasts (the call count is set from a first timing,
// per side).
inline PairedShare paired_share(const std::function<void()>& baseline, const std::function<void()>& subject,
                                double bytes, int pairs = 31, int64_t turn_ns = 5'000'000) {
  // Warm both (buffers, caches, the allocator's free lists), then size the turns.
  auto calls_for = [&](const std::function<void()>& work) {
    int64_t n = 1;
    for (int grow = 0; grow < 30; ++grow) {
      if (timed_turn(work, n) >= turn_ns / 4) break;
      n *= 2;
    }
    const int64_t t = timed_turn(work, n);
    return std::max<int64_t>(1, n * turn_ns / t);
  };
  const int64_t nb = calls_for(baseline);
  const int64_t ns = calls_for(subject);
  std::vector<double> shares;
  std::vector<double> base_rates;
  std::vector<double> subject_rates;
  for (int p = 0; p < pairs; ++p) {
    int64_t tb = 0;
    int64_t ts = 0;
    if (p % 2 == 0) {
      tb = timed_turn(baseline, nb);
      ts = timed_turn(subject, ns);
    } else {
      ts = timed_turn(subject, ns);
      tb = timed_turn(baseline, nb);
    }
    // (calls per ns of the subject) / (calls per ns of the baseline)
    shares.push_back((static_cast<double>(ns) / static_cast<double>(ts)) /
                     (static_cast<double>(nb) / static_cast<double>(tb)));
    base_rates.push_back(bytes * static_cast<double>(nb) / static_cast<double>(tb) * 1e9 / (1 << 20));
    subject_rates.push_back(bytes * static_cast<double>(ns) / static_cast<double>(ts) * 1e9 / (1 << 20));
  }
  std::sort(shares.begin(), shares.end());
  std::sort(base_rates.begin(), base_rates.end());
  std::sort(subject_rates.begin(), subject_rates.end());
  PairedShare r;
  r.baseline_mib_s = base_rates[base_rates.size() / 2];
  r.subject_mib_s = subject_rates[subject_rates.size() / 2];
  r.pairs = pairs;
  r.median = shares[shares.size() / 2];
  r.low = shares[shares.size() / 4];
  r.high = shares[shares.size() * 3 / 4];
  return r;
}

// One line for a target: the share, the baseline's and the subject's rates, the middle
// half of the pairs, and whether the median meets the target.
inline void print_share_line(const char* what, const char* baseline, const PairedShare& s, double target_percent) {
  std::printf("  %-22s %5.1f %% of %s (%.0f MiB/s beside %.0f; middle half of %d pairs %.1f-%.1f %%), "
              "target >= %.0f %%: %s\n",
              what, 100.0 * s.median, baseline, s.subject_mib_s, s.baseline_mib_s, s.pairs, 100.0 * s.low,
              100.0 * s.high, target_percent, 100.0 * s.median >= target_percent ? "met" : "not met");
}

}  // namespace kv::bench
