// Values the rate policy tests share: the awkward numbers and every rate class.
#pragma once

#include <limits>

#include "core/rate_class.hpp"

namespace kv::media::test {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr RateClass kClasses[] = {RateClass::Lan, RateClass::DirectWan, RateClass::WifiRelay,
                                         RateClass::CellularRelay};

}  // namespace kv::media::test
