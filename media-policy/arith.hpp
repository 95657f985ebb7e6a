// Arithmetic the media policy shares: minima and maxima that ignore a NaN operand (the
// other one wins, as std::fmin and std::fmax do; std::min and std::max do not), and
// counters that saturate instead of wrapping.
#pragma once

#include <cmath>
#include <cstdint>

namespace kv::media::arith {

inline double nmin(double a, double b) { return std::fmin(a, b); }
inline double nmax(double a, double b) { return std::fmax(a, b); }
inline double nmin(double a, double b, double c) { return std::fmin(a, std::fmin(b, c)); }
inline double nmax(double a, double b, double c) { return std::fmax(a, std::fmax(b, c)); }

inline void saturating_inc(uint32_t& v) {
  if (v != UINT32_MAX) ++v;
}
inline void saturating_dec(uint32_t& v) {
  if (v != 0) --v;
}

}  // namespace kv::media::arith
