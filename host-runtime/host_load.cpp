/*
 * Measures processor and memory load and judges from it whether other programs on the machine are
 * starving the stream. sample_host_load turns running CPU counters into shares by comparing them
 * with the previous reading in its state, so it needs two good readings before it gives a share.
 * host_busy_input copies those shares into the input of estimate_host_busy, a two-state machine
 * with its own timers. The interval, latency and frame rates in that input are not set here and
 * must be filled in before the estimate.
 */
#include "host-runtime/host_load.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/win/handleapi.hpp"
#include "platform/win/processthreads.hpp"
#include "platform/win/psapi.hpp"
#include "platform/win/sysinfo.hpp"
#include "proto/frame_stats.hpp"

namespace kv::runtime {

namespace {

struct SystemReading {
  uint64_t busy = 0;
  uint64_t total = 0;
};

std::optional<uint64_t> read_process_cpu_us() {
  win::FILETIME creation{}, exit{}, kernel{}, user{};
  if (!win::GetProcessTimes(win::GetCurrentProcess(), &creation, &exit, &kernel, &user)) return std::nullopt;
  const uint64_t k = win::from_filetime(kernel);
  const uint64_t u = win::from_filetime(user);
  // A sum past 64 bits is no reading this machine can give; refuse it rather than wrap.
  if (k > std::numeric_limits<uint64_t>::max() - u) return std::nullopt;
  // FILETIME counts units of 100 ns, so ten of them make one microsecond.
  return (k + u) / 10;
}

std::optional<SystemReading> read_system_times() {
  win::FILETIME idle{}, kernel{}, user{};
  if (!win::GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
  const uint64_t k = win::from_filetime(kernel);
  const uint64_t u = win::from_filetime(user);
  const uint64_t i = win::from_filetime(idle);
  if (k > std::numeric_limits<uint64_t>::max() - u) return std::nullopt;
  SystemReading r;
  r.total = k + u;  // the kernel time includes the idle time
  // Idle time above the total would wrap the unsigned subtraction, so it counts as no busy time.
  r.busy = i > r.total ? 0 : r.total - i;
  return r;
}

}  // namespace

uint32_t working_set_mib(uint64_t bytes) {
  // Adds half a MiB so that the shift rounds to nearest: 1.5 MiB becomes 2. Near the top of the
  // range the sum is held at the maximum instead of wrapping.
  const uint64_t rounded = bytes > std::numeric_limits<uint64_t>::max() - 0x80000 ? std::numeric_limits<uint64_t>::max()
                                                                                   : bytes + 0x80000;
  return static_cast<uint32_t>(std::min<uint64_t>(rounded >> 20, std::numeric_limits<uint32_t>::max()));
}

std::optional<uint32_t> per_mille(uint64_t used, uint64_t available) {
  if (available == 0) return std::nullopt;
  // round(used * 1000 / available) without overflow: in 128 bits, half up.
  const unsigned __int128 num = static_cast<unsigned __int128>(used) * 1000;
  const unsigned __int128 den = available;
  // Adding half the divisor rounds half up, and doubling both sides keeps that half exact for odd
  // divisors. For 1 of 2000: (2 * 1000 + 2000) / 4000 = 1. Results above 1000 are then cut to
  // 1000.
  const unsigned __int128 q = (2 * num + den) / (2 * den);
  return static_cast<uint32_t>(std::min<unsigned __int128>(q, 1000));
}

HostLoadSample sample_host_load(HostLoadSamplerState& state) {
  const uint64_t now_us = proto::monotonic_micros();
  const std::optional<uint64_t> cpu_us = read_process_cpu_us();
  const std::optional<SystemReading> sys = read_system_times();
  uint32_t processors = win::GetActiveProcessorCount(win::ALL_PROCESSOR_GROUPS);
  // A failed count returns 0, which would make the capacity zero and leave no share.
  if (processors == 0) processors = 1;

  HostLoadSample out;
  // Needs a valid earlier reading, a clock that moved on and a counter that did not fall;
  // otherwise the subtractions could wrap and the share stays empty.
  if (state.process == HostLoadSamplerState::Previous::Valid && now_us > state.at_us && cpu_us &&
      *cpu_us >= state.process_cpu_us) {
    const uint64_t elapsed = now_us - state.at_us;
    // Process time adds up over all processors, so the capacity does too. With 8 processors,
    // 1,000,000 us elapsed and 2,000,000 us used, the share is 250 per mille.
    const unsigned __int128 capacity = static_cast<unsigned __int128>(processors) * elapsed;
    // The product fits 64 bits for any real elapsed time; beyond that the share is 0.
    if (capacity <= std::numeric_limits<uint64_t>::max()) {
      out.cpu_proc_pct10 = per_mille(*cpu_us - state.process_cpu_us, static_cast<uint64_t>(capacity));
    } else {
      out.cpu_proc_pct10 = 0;
    }
  }
  // System times are already summed over the processors, so no processor count is needed. The
  // strict test on the total keeps the divisor above zero.
  if (state.system_valid && sys && sys->total > state.system_total && sys->busy >= state.system_busy) {
    out.cpu_sys_pct10 = per_mille(sys->busy - state.system_busy, sys->total - state.system_total);
  }

  // The baseline is replaced even after a failed reading. The next sample then has no share
  // either, rather than one measured against an old counter with a newer time.
  state.process = cpu_us ? HostLoadSamplerState::Previous::Valid : HostLoadSamplerState::Previous::Invalid;
  state.process_cpu_us = cpu_us.value_or(0);
  state.system_valid = sys.has_value();
  state.system_busy = sys ? sys->busy : 0;
  state.system_total = sys ? sys->total : 0;
  state.at_us = now_us;

  win::PROCESS_MEMORY_COUNTERS counters{};
  // Windows needs the structure size set before the call.
  counters.cb = sizeof(counters);
  if (win::K32GetProcessMemoryInfo(win::GetCurrentProcess(), &counters, sizeof(counters))) {
    out.rss_mb = working_set_mib(counters.WorkingSetSize);
  }
  return out;
}

// A missing share is passed as 0 with its valid flag false, so the flag must be read before the
// number.
HostBusyInput host_busy_input(const HostLoadSample& sample) {
  HostBusyInput in;
  in.sys_valid = sample.cpu_sys_pct10.has_value();
  in.sys_per_mille = sample.cpu_sys_pct10.value_or(0);
  in.proc_valid = sample.cpu_proc_pct10.has_value();
  in.proc_per_mille = sample.cpu_proc_pct10.value_or(0);
  return in;
}

namespace {

// Severity from how badly the stream suffers: 2 for a latency above 1.5 s or an encoder
// below a quarter of its target, else 1.
uint8_t suffering_severity(const HostBusyInput& in) {
  const bool severe = in.latency_ms > 1500.0 ||
                      (in.target_fps != 0 && in.encoded_fps < 0.25 * static_cast<double>(in.target_fps));
  return severe ? 2 : 1;
}

uint32_t seconds_to_ms(double s) {
  const double ms = std::round(s * 1000.0);
  // Written as a negated test so that NaN also gives 0. The upper limit is checked before the
  // cast, since converting an out-of-range double is undefined.
  if (!(ms > 0)) return 0;
  if (ms >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(ms);
}

}  // namespace

// Call once per interval with the same state. One timer, enter_or_recover_s, serves both
// directions: it measures pressure while normal and relief while busy, and it restarts when the
// condition breaks or the state changes.
HostBusyVerdict estimate_host_busy(HostBusyState& state, const HostBusyInput& in) {
  // A non-finite interval adds no time, and a long gap is capped so that one call cannot add more
  // than the maximum to the timers.
  const double dt = std::isfinite(in.dt_s) ? std::clamp(in.dt_s, 0.0, kBusyMaxIntervalS) : 0.0;
  // High latency is enough alone; a low frame rate also needs some delay. At a target of 60 fps,
  // 30 encoded fps with 150 ms counts as suffering, but with 80 ms it does not.
  const bool media_suffering =
      in.latency_ms > 500.0 ||
      (in.target_fps != 0 && in.encoded_fps < 0.6 * static_cast<double>(in.target_fps) && in.latency_ms > 100.0);
  state.state_s += dt;

  // Both readings are required, because a missing process share arrives as 0 and would make other
  // programs look dominant.
  const bool both_valid = in.sys_valid && in.proc_valid;
  // This process causes at most 30 % of the system's load.
  const bool others_dominant =
      both_valid && uint64_t{in.proc_per_mille} * 100 <= uint64_t{in.sys_per_mille} * kHelperSharePercent;

  HostBusyVerdict v;
  v.media_suffering = media_suffering;
  bool candidate = false;
  std::optional<uint8_t> reminder_severity;

  if (!state.busy) {
    candidate = both_valid && in.sys_per_mille >= kBusyEnterSysPerMille && others_dominant && media_suffering;
    if (candidate) {
      state.enter_or_recover_s += dt;
      if (state.enter_or_recover_s >= kBusyEnterAfterS) {
        state.busy = true;
        state.enter_or_recover_s = 0;
        state.state_s = 0;
        state.reminder_s = 0;
        state.severity = suffering_severity(in);
        v.transition = BusyTransition::BecameBusy;
      }
    } else {
      state.enter_or_recover_s = 0;
    }
  } else {
    // Staying busy has its own load threshold and does not require the stream to suffer, so a
    // brief recovery of the stream alone does not end the state.
    const bool saturated = both_valid && in.sys_per_mille >= kBusyStaySysPerMille && others_dominant;
    if (saturated) {
      state.enter_or_recover_s = 0;
      // Keeps the worst severity seen since the last reminder.
      if (media_suffering) state.severity = std::max(state.severity, suffering_severity(in));
      state.reminder_s += dt;
    } else {
      state.enter_or_recover_s += dt;
      // Reminder time also runs during relief, until the state really ends.
      state.reminder_s += dt;
      if (state.enter_or_recover_s >= kBusyRecoverAfterS) {
        state.busy = false;
        state.enter_or_recover_s = 0;
        state.state_s = 0;
        state.severity = 0;
        v.transition = BusyTransition::BackToNormal;
      }
    }
    if (state.busy && state.reminder_s >= kBusyReminderEveryS) {
      // The collected severity is saved for this verdict before it falls back to 1, so the next
      // reminder reports only what happened after this one.
      reminder_severity = std::max<uint8_t>(state.severity, 1);
      state.reminder_s = 0;
      state.severity = 1;
    }
  }

  v.state_ms = seconds_to_ms(state.state_s);
  v.busy = state.busy;
  v.reminder_due = reminder_severity.has_value();
  v.severity = state.busy ? reminder_severity.value_or(std::max<uint8_t>(state.severity, 1)) : 0;
  // Pressure shows as soon as the entry conditions hold, before they have lasted long enough to
  // make the state busy.
  v.pressure = state.busy || candidate;
  return v;
}

}  // namespace kv::runtime
