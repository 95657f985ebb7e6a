// The capture clock: microseconds on the performance counter, the one time base of every
// media timestamp (captured frames, audio chunks, AAC and H.264 presentation times, frame
// ages, clock-sync replies). Values taken on any thread or process of the machine, and the
// audio engine's QPC positions, lie on the same axis; only differences and orderings mean
// anything.
#pragma once

#include <cstdint>
#include <optional>

namespace kv::host_windows::qpc {

inline constexpr const char* kLogTarget = "kelvara_host_windows::qpc";

// The counter now in microseconds; absent when the counter's frequency is unavailable
// (QueryPerformanceFrequency failed or gave 0 on the first use in this process — the
// frequency is read once and never again). Callers keep their own fallback.
std::optional<uint64_t> qpc_now_micros();

// The counter now in microseconds at `frequency` ticks per second (for callers that read
// the frequency themselves). A failing counter read logs a WARN and gives 0; a frequency
// of 0 gives 0.
uint64_t qpc_ticks_to_micros(int64_t frequency);

// counter × 1,000,000 / frequency without overflow, truncated (the low 64 bits of the
// 128-bit quotient); 0 for a frequency of 0.
uint64_t qpc_counter_to_micros(int64_t counter, int64_t frequency);

}  // namespace kv::host_windows::qpc
