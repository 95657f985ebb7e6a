// Start-up: the relay with the recovery renewal task, the power callbacks and the watch on
// display changes.
#include "core/net/builtin_endpoints.hpp"
#include "host-runtime/power_callbacks.hpp"
#include "host-runtime/relay_registration_settings.hpp"
#include "host-runtime/start_up/runtime_state.hpp"
#include "platform/base/log.hpp"

namespace kv::runtime::start_up {

void start_relay(StartContext& c, std::optional<RecoveryRenewalSettings>& renewal) {
  HostRuntimeState& st = c.st;
  Clock& clock = c.clock;
  if (st.relay_url != net::kBuiltinRelayUrl) {
    KV_INFO(kRuntimeLoopTarget, "using operator relay-url override", log::field("relay_url", st.relay_url));
  }
  // The relay is given the runtime's own ingress sender and the loaded identity, so both must be
  // in the state before this step.
  st.relay = transport::spawn_relay(
      c.ex, st.relay_url,
      host_relay_registration(st.identity.device_id, st.identity.host_name),
      st.own_ingress, transport::RelayOptions{&clock, c.options.relay_connect_timeout});
  // Runs after the relay is spawned because the renewal task is handed st.relay. The settings are
  // moved out, so the caller's optional must not be read for them afterwards.
  if (renewal) st.recovery_task = spawn_recovery_renewal(c.ex, std::move(*renewal), st.relay, clock);
}

void register_power_signals(StartContext& c) {
  HostRuntimeState& st = c.st;
  auto& platform = c.platform;
  // A callback supplied by the platform takes the place of the built-in registration. Either one
  // is handed st.relay, so start_relay has to come first.
  Result<std::unique_ptr<displays::Notifier>> power =
      platform.register_power_callbacks ? platform.register_power_callbacks(st.relay, st.relay)
                                        : register_power_callbacks(c.world, st.relay, st.relay);
  if (power.ok()) {
    st.power_callbacks = std::move(*power);
  } else {
    // Not fatal: power_callbacks stays null and start-up continues.
    KV_WARN(kRuntimeLoopTarget, "[KL-HOST-POWER] sleep announcement unavailable", log::field("error", power.error().one_line()));
  }
}

void watch_display_changes(StartContext& c) {
  HostRuntimeState& st = c.st;
  st.display_generation = std::make_shared<std::atomic<uint64_t>>(0);
  {
    // The callback holds its own share of the counter, so the counter lives as long as the
    // callback does, and the atomic add lets it be called from another thread.
    auto notifier = c.world.start_display_change_notifier([gen = st.display_generation] { gen->fetch_add(1); });
    if (notifier.ok()) {
      st.display_notifier = std::move(*notifier);
    } else {
      KV_WARN(kRuntimeLoopTarget, "[KL-HOST-DISPLAY] hot-plug re-advertise unavailable — extent changes only",
              log::field("error", notifier.error().one_line()));
    }
  }
  // Read after the notifier starts, so changes already counted belong to the baseline: after two
  // of them both values are 2, and the next makes the counter 3. If the notifier failed, both stay
  // 0.
  st.last_display_generation = st.display_generation->load();
}

}  // namespace kv::runtime::start_up
