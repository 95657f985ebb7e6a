/*
 * Scales performance counter readings to microseconds. The frequency is read once into a
 * function-local static, the counter is read anew for each timestamp, and both go through one
 * conversion routine.
 */
#include "host-windows/qpc.hpp"

#include "platform/base/log.hpp"
#include "platform/win/kernel32.hpp"

namespace kv::host_windows::qpc {

uint64_t qpc_counter_to_micros(int64_t counter, int64_t frequency) {
  if (frequency == 0) return 0;
  const auto c = static_cast<unsigned __int128>(static_cast<uint64_t>(counter));
  const auto f = static_cast<unsigned __int128>(static_cast<uint64_t>(frequency));
  // Multiplying before dividing keeps the fraction: 25,000,000 ticks at 10,000,000 per second give
  // 2,500,000. A 64-bit product would wrap once the counter passed about 18.4 trillion ticks,
  // hence the 128-bit operands.
  return static_cast<uint64_t>(c * 1'000'000u / f);
}

uint64_t qpc_ticks_to_micros(int64_t frequency) {
  win::LARGE_INTEGER counter{};
  if (!win::QueryPerformanceCounter(&counter)) {
    const Error e = Error::os(win::GetLastError());
    KV_WARN(kLogTarget, "QueryPerformanceCounter failed (" + e.one_line() + ") — stamping PTS 0 for this call");
    return 0;
  }
  return qpc_counter_to_micros(counter.QuadPart, frequency);
}

std::optional<uint64_t> qpc_now_micros() {
  // Read once per process; concurrent first callers wait for the one that reads it.
  static const std::optional<int64_t> frequency = []() -> std::optional<int64_t> {
    win::LARGE_INTEGER f{};
    if (!win::QueryPerformanceFrequency(&f) || f.QuadPart <= 0) return std::nullopt;
    return f.QuadPart;
  }();
  if (!frequency) return std::nullopt;
  return qpc_ticks_to_micros(*frequency);
}

}  // namespace kv::host_windows::qpc
