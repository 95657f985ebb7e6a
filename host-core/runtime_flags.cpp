/*
 * Holds one atomic flag that threads can read and swap without a lock.
 */
#include "host-core/runtime_flags.hpp"

#include <atomic>

namespace kv::runtime {

namespace {
std::atomic<bool> g_accepting{true};
}  // namespace

bool accepting() { return g_accepting.load(); }

bool set_accepting(bool on) { return g_accepting.exchange(on); }

}  // namespace kv::runtime
