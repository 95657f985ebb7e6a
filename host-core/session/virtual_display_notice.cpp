/*
 * Keeps two independent process-wide values behind setter and getter pairs, an atomic flag and a
 * mutex-guarded list, so a reader of both may see one updated before the other.
 */
#include "host-core/session/virtual_display_notice.hpp"

#include <atomic>
#include <mutex>

namespace kv::session {
namespace {

std::atomic<bool> g_capability{false};
std::mutex g_slots_mu;
std::vector<uint32_t> g_slots;

}  // namespace

void set_virtual_display_capability(bool available) { g_capability.store(available); }
bool virtual_display_capability() { return g_capability.load(); }

void set_plugged_virtual_monitor_slots(std::vector<uint32_t> slots) {
  std::lock_guard lock(g_slots_mu);
  g_slots = std::move(slots);
}

std::vector<uint32_t> plugged_virtual_monitor_slots() {
  std::lock_guard lock(g_slots_mu);
  return g_slots;
}

}  // namespace kv::session
