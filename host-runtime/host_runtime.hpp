// The host runtime: one long-lived task on the helper's single async thread. It starts up
// (identity, recovery authority, LAN listener, relay, discovery, session driver, services,
// media and audio threads, channels, timers), then takes one event at a time from its
// sixteen sources until the operator's Teardown or a closed essential channel, and then
// releases everything in a fixed order.
//
//   RuntimeOptions options;                       // the platform seams and the media bodies
//   HostRuntimeEntry entry = make_host_runtime_entry(options);
//   Status end = co_await entry(std::move(hooks));  // on the helper's io_context
//
// Operator commands reach a running runtime through send_ui_cmd (host-runtime/
// runtime_slots.hpp); the host status through lock_host_status.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "core/async/loop_waker.hpp"
#include "host-core/inventory/host_facts.hpp"
#include "host-core/inventory/machine_facts.hpp"
#include "host-runtime/host_version.hpp"
#include "host-core/transport/relay.hpp"
#include "host-runtime/action_executor.hpp"
#include "host-runtime/helper_hooks.hpp"
#include "host-runtime/media_threads.hpp"
#include "host-windows/desktop_outputs.hpp"
#include "host-runtime/pairing_actions.hpp"  // reconcile_roster_with_relay
#include "host-windows/displays.hpp"
#include "host-windows/files_clipboard.hpp"
#include "platform/base/error.hpp"

namespace kv::tailscale {
class TailscaleLocalApi;
}

namespace kv::runtime {

// The platform subsystems the runtime calls; an absent member takes its own road.
struct HostPlatform {
  // The machine's desktop: the primary output is captured (host-windows/desktop_outputs.hpp).
  std::shared_ptr<displays::DisplayWorld> displays = displays::desktop_output_world();
  std::shared_ptr<files::FilesAndClipboard> files = files::host_files_and_clipboard();
  // The host facts the reporter and the Wake-on-LAN actions read: the live machine's.
  std::shared_ptr<inventory::HostFactsSource> host_facts =
      inventory::machine_host_facts({.build_flavor = host_build_flavor});
  // Registers the suspend announcement and the re-registration after a full wake on the
  // two relay handles; empty: register_power_callbacks on the display world's notifier.
  std::function<Result<std::unique_ptr<displays::Notifier>>(transport::RelayHandle, transport::RelayHandle)>
      register_power_callbacks;
};

struct RuntimeOptions {
  HostPlatform platform;
  // Carries out the session driver's action lists; none: the host's SessionActionExecutor.
  std::shared_ptr<ActionExecutor> executor;
  // The media and audio loops run on their threads; empty: the thread holds its channel
  // open and produces nothing (make_host_runtime_entry binds the real ones first).
  MediaThreadBody media_body;
  AudioThreadBody audio_body;
  // The clock of the timers, the LAN registry and the relay; null: the process clock.
  Clock* clock = nullptr;
  async::LoopWaker::Idle idle = async::LoopWaker::Idle::wait;
  std::chrono::nanoseconds relay_connect_timeout = transport::kRelayConnectTimeout;
  // The select's start-index generator; 0 draws one.
  uint64_t select_seed = 0;
  // The local Tailscale daemon; null: its local API over the daemon's pipe.
  std::shared_ptr<tailscale::TailscaleLocalApi> tailscale;
};

// The runtime task. Success when the loop was left (Teardown or a closed channel); the
// error chain of a failed start-up otherwise.
boost::asio::awaitable<Status> run_host_runtime_loop(HelperHooks hooks, RuntimeOptions options);

// Fills the bodies the options leave empty with the real ones: media_loop capturing the
// platform's display world, and run_audio_thread.
void bind_default_media_bodies(RuntimeOptions& options);

// The runtime as the helper runs it, with the real media and audio bodies bound.
HostRuntimeEntry make_host_runtime_entry(RuntimeOptions options);

// True only when the console session is known to be locked.
bool console_session_locked(displays::DisplayWorld& world);

}  // namespace kv::runtime
