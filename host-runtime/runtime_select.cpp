/*
 * Holds the parts of the select that do not depend on the channel types: source names, a random
 * seed and the ten timers. Entry i of kPlan describes timers_[i]; the constructor, fill() and at()
 * all rely on that pairing.
 */
#include "host-runtime/runtime_select.hpp"

#include "platform/base/random.hpp"

namespace kv::runtime {

std::string_view runtime_source_name(size_t index) {
  static constexpr std::string_view kNames[kRuntimeSources + 1] = {
      "external control frames", "approved held frames", "transport ingress", "operator commands",
      "housekeeping timer",      "video packets",        "audio packets",     "session timer",
      "topology hold timer",     "desktop state timer",  "media status timer", "audio retry timer",
      "clipboard poll timer",    "transfer pump timer",  "capture watch timer", "depth heartbeat timer",
      "no source",
  };
  // Index 16 and anything above it give "no source".
  return index <= kRuntimeSources ? kNames[index] : kNames[kRuntimeSources];
}

// Two 32-bit draws form the upper and lower halves; reseed() replaces a result of 0, which
// xorshift could never leave.
uint64_t select_seed_from_random() {
  return (static_cast<uint64_t>(random_u32()) << 32) | random_u32();
}

const std::array<RuntimeTimers::Plan, 10> RuntimeTimers::kPlan = {{
    {std::chrono::milliseconds(5000), RuntimeSource::Session},
    {std::chrono::milliseconds(25), RuntimeSource::AudioRetry},
    {std::chrono::milliseconds(700), RuntimeSource::ClipboardPoll},
    {std::chrono::milliseconds(10), RuntimeSource::Transfer},
    {std::chrono::milliseconds(250), RuntimeSource::DepthHeartbeat},
    {std::chrono::milliseconds(25), RuntimeSource::Housekeeping},
    {std::chrono::milliseconds(500), RuntimeSource::TopologyHold},
    {std::chrono::milliseconds(100), RuntimeSource::CaptureWatch},
    {std::chrono::milliseconds(1000), RuntimeSource::DesktopState},
    {std::chrono::milliseconds(1000), RuntimeSource::MediaStatus},
}};

RuntimeTimers::RuntimeTimers(Clock& clock) {
  for (size_t i = 0; i < kPlan.size(); ++i) timers_[i].emplace(kPlan[i].period, clock);
}

// Writes the ten timer slots and leaves the six channel indexes untouched. The pointers lead into
// timers_, so this object must stay in place while they are used.
void RuntimeTimers::fill(std::array<async::IntervalTimer*, kRuntimeSources>& slots) {
  for (size_t i = 0; i < kPlan.size(); ++i) slots[static_cast<size_t>(kPlan[i].source)] = &*timers_[i];
}

async::IntervalTimer& RuntimeTimers::at(RuntimeSource source) {
  for (size_t i = 0; i < kPlan.size(); ++i) {
    if (kPlan[i].source == source) return *timers_[i];
  }
  return *timers_[0];
}

}  // namespace kv::runtime
