// How loaded the host is, and whether other programs are saturating it.
//
// `sample_host_load` measures this process's CPU use and the whole system's, each in
// per-mille of all logical processors since the previous sample of the same state, and
// the process working set in MiB. The evidence recorder owns a sampler state and takes a
// sample for its metric rows and for each viewer report.
//
// `estimate_host_busy` turns one sample per viewer report, with that report's media
// symptoms, into a hysteretic verdict: the host becomes busy after 3.0 s of report time in
// which the system ran at 900 per-mille or more, this process caused at most 30 % of it and
// the stream suffered; it returns to normal after 5.0 s of report time without saturation
// (800 per-mille); while busy it asks for a reminder every 5.0 s of report time. Only the
// reported intervals count, each at most 1.5 s.
//
// Both are pure computations on state their caller owns; no locks, no logs.
#pragma once

#include <cstdint>
#include <optional>

#include "host-runtime/evidence.hpp"

namespace kv::runtime {

using evidence::HostLoadSample;

// The sampler's memory of its previous sample. A fresh state has none, so its first
// sample carries no CPU figures.
struct HostLoadSamplerState {
  enum class Previous : uint8_t { None, Invalid, Valid };
  Previous process = Previous::None;
  uint64_t process_cpu_us = 0;  // kernel + user time of this process
  bool system_valid = false;
  uint64_t system_busy = 0;   // system time in 100-ns units, idle excluded
  uint64_t system_total = 0;  // kernel (idle included) + user, 100-ns units
  uint64_t at_us = 0;         // microseconds of the process-wide base clock
};

// One sample; updates the state. A failed platform call leaves only its own figure
// absent. Calls GetProcessTimes, GetSystemTimes, K32GetProcessMemoryInfo and
// GetActiveProcessorCount.
HostLoadSample sample_host_load(HostLoadSamplerState& state);

// The working set in MiB, rounded to the nearest: (bytes + 0x80000) >> 20, at most
// 4,294,967,295.
uint32_t working_set_mib(uint64_t bytes);

// The CPU share `used` of `available` in per-mille, rounded half up and clamped to
// 0..1000; nothing when `available` is 0.
std::optional<uint32_t> per_mille(uint64_t used, uint64_t available);

// Thresholds of the busy verdict.
inline constexpr uint32_t kBusyEnterSysPerMille = 900;
inline constexpr uint32_t kBusyStaySysPerMille = 800;
inline constexpr uint32_t kHelperSharePercent = 30;
inline constexpr double kBusyEnterAfterS = 3.0;
inline constexpr double kBusyRecoverAfterS = 5.0;
inline constexpr double kBusyReminderEveryS = 5.0;
inline constexpr double kBusyMaxIntervalS = 1.5;

// One report's figures.
struct HostBusyInput {
  bool sys_valid = false;
  uint32_t sys_per_mille = 0;
  bool proc_valid = false;
  uint32_t proc_per_mille = 0;
  double dt_s = 0;          // the report interval
  double encoded_fps = 0;   // frames the encoder produced per second in it
  double latency_ms = 0;    // the largest capture-to-encode age in it
  uint32_t target_fps = 0;  // 0: no frame-rate target
};

// Per session; zero at the session start.
struct HostBusyState {
  double enter_or_recover_s = 0;  // accumulated time toward the next transition
  double state_s = 0;             // time since the last transition
  double reminder_s = 0;          // time since the last reminder
  uint8_t severity = 0;
  bool busy = false;
};

enum class BusyTransition : uint8_t { BackToNormal = 0, BecameBusy = 1, None = 2 };

struct HostBusyVerdict {
  uint32_t state_ms = 0;  // time since the last transition (0 right after one)
  uint8_t severity = 0;   // at least 1 while busy, 0 otherwise
  BusyTransition transition = BusyTransition::None;
  bool busy = false;
  bool reminder_due = false;
  bool media_suffering = false;
  bool pressure = false;  // busy, or the conditions for becoming busy hold now
};

HostBusyVerdict estimate_host_busy(HostBusyState& state, const HostBusyInput& input);

// A HostBusyInput's CPU half from a sample.
HostBusyInput host_busy_input(const HostLoadSample& sample);

}  // namespace kv::runtime
