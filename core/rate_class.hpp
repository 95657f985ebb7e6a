// The transport class of a session, which the media policy picks its rate constants by
// and device profiles file their history under.
#pragma once

#include <cstdint>

namespace kv {

enum class RateClass : uint8_t { Lan = 0, DirectWan = 1, WifiRelay = 2, CellularRelay = 3 };

}  // namespace kv
