/*
 * Keeps the latest update state in one process-wide slot behind a mutex; readers get a copy.
 */
#include "host-core/inventory/update_state_slot.hpp"

#include <mutex>

namespace kv::inventory {

namespace {

struct Slot {
  std::mutex mu;
  std::optional<UpdateStatePair> pair;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

void record_update_state(std::string_view state, std::string_view seen_version) {
  // The strings are built before locking, so the mutex covers just the move.
  UpdateStatePair pair{std::string(state), std::string(seen_version)};
  std::lock_guard lock(slot().mu);
  slot().pair = std::move(pair);
}

std::optional<UpdateStatePair> recorded_update_state() {
  std::lock_guard lock(slot().mu);
  return slot().pair;
}

void reset_update_state_for_tests() {
  std::lock_guard lock(slot().mu);
  slot().pair.reset();
}

}  // namespace kv::inventory
