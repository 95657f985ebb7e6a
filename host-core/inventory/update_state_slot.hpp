// The process's update-state slot: the latest update state and the version seen with it,
// which the host inventory reports. Empty until the first record; never emptied again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv::inventory {

struct UpdateStatePair {
  std::string state;
  std::string seen_version;
  friend bool operator==(const UpdateStatePair&, const UpdateStatePair&) = default;
};

// Replaces the whole pair.
void record_update_state(std::string_view state, std::string_view seen_version);
// A copy of the pair; none while nothing was recorded.
std::optional<UpdateStatePair> recorded_update_state();
void reset_update_state_for_tests();

}  // namespace kv::inventory
