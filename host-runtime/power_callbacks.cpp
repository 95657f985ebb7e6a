/*
 * Ties the machine's power transitions to the relay. register_power_callbacks wraps the two
 * announcing functions in closures, each with a relay handle of its own, and passes them to the
 * display world's notifier, which decides when they run.
 */
#include "host-runtime/power_callbacks.hpp"

#include <utility>

#include "host-runtime/host_status.hpp"
#include "platform/base/log.hpp"
#include "proto/control.hpp"

namespace kv::runtime {

namespace {
constexpr std::string_view kPowerCallbacksTarget = kHostRuntimeTarget;
}  // namespace

void announce_agent_sleep(transport::RelayHandle& relay) {
  // Logged before the frame is queued, and the queueing result is discarded, so this line records
  // the attempt, not a delivery.
  KV_INFO(kPowerCallbacksTarget, "[KL-HOST-POWER] suspend imminent — announcing MSG_AGENT_SLEEP");
  (void)transport::relay_send_frame(relay, proto::encode_agent_sleep());
}

void reregister_after_full_wake(transport::RelayHandle& relay) {
  KV_INFO(kPowerCallbacksTarget, "[KL-HOST-POWER] full wake — re-registering so the relay clears the asleep mark");
  transport::relay_request_reregister(relay);
}

Result<std::unique_ptr<displays::Notifier>> register_power_callbacks(displays::DisplayWorld& world,
                                                                     transport::RelayHandle suspend_relay,
                                                                     transport::RelayHandle wake_relay) {
  // Each closure owns its clone; the notifier drops them with its window.
  std::function<void()> on_suspend = [relay = std::move(suspend_relay)]() mutable { announce_agent_sleep(relay); };
  // `mutable` lets the closure pass its own handle on as a non-const reference.
  std::function<void()> on_full_wake = [relay = std::move(wake_relay)]() mutable { reregister_after_full_wake(relay); };
  return world.start_power_notifier(std::move(on_suspend), std::move(on_full_wake));
}

}  // namespace kv::runtime
