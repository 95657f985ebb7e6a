// The process-wide facts that the session parameters and the virtual display notice
// carry: whether the virtual display driver's control device was present at start-up,
// and the slot ids of the virtual monitors plugged right now. The runtime writes them;
// the session driver reads them when it builds a message.
#pragma once

#include <cstdint>
#include <vector>

namespace kv::session {

void set_virtual_display_capability(bool available);
// False until the runtime has probed the driver.
bool virtual_display_capability();

void set_plugged_virtual_monitor_slots(std::vector<uint32_t> slots);
// A copy taken under the list's mutex.
std::vector<uint32_t> plugged_virtual_monitor_slots();

}  // namespace kv::session
