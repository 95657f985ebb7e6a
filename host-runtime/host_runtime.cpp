// The host runtime task: the start-up, step by step, then the select loop and the exit
// (start_up/). The only entry to the runtime that drives Asio coroutines of its own.
#include "host-runtime/host_runtime.hpp"

#include <boost/asio/this_coro.hpp>

#include "host-runtime/start_up/runtime_state.hpp"

namespace kv::runtime {

namespace {

using namespace start_up;

// The start-up in its order; the error of a step that ends the runtime.
boost::asio::awaitable<Status> start_and_run(HelperHooks hooks, RuntimeOptions options) {
  Clock& clock = options.clock ? *options.clock : process_clock();
  auto ex = co_await boost::asio::this_coro::executor;
  HostRuntimeState st;
  st.hooks = std::move(hooks);
  auto& platform = options.platform;
  if (!platform.displays) platform.displays = displays::absent_display_world();
  if (!platform.files) platform.files = files::host_files_and_clipboard();
  StartContext c{st, clock, ex, options, platform, *platform.displays};

  // The machine: the state directory, a topology left behind, the virtual display owner.
  if (Status made = prepare_state_dir(c); !made.ok()) co_return made;
  reconcile_previous_topology(c);
  init_virtual_display_owner(c);

  // Who this host is, and the recovery authority it waits for.
  if (Status loaded = load_identity(c); !loaded.ok()) co_return loaded;
  std::optional<RecoveryRenewalSettings> renewal;
  if (Status round = co_await await_recovery_authority(c, renewal); !round.ok()) co_return round;

  // Settings and the first status.
  arm_accepting();
  load_clipboard_settings();
  publish_start_status(c);

  // The queues into the loop; from here on commands queue for this runtime.
  open_ingress(c);
  open_operator_commands(c);

  // The network: the direct listener, the relay, the machine's signals.
  Result<uint16_t> port = open_lan_listener(c);
  if (!port.ok()) co_return std::move(port).error();
  start_relay(c, renewal);
  register_power_signals(c);
  watch_display_changes(c);

  // The session driver and discovery.
  create_session_driver(c, *port);
  start_discovery(c, *port);
  announce_host_up(c);
  set_start_display_info(c);

  // Input, clipboard and files.
  create_input_injector(c);
  create_clipboard_and_files(c);
  const FileSettings file_settings = apply_file_settings(c);
  open_tailnet_pairing_door(c);
  log_advertised_capabilities(c, file_settings);

  // The threads and the timers.
  start_keep_awake(c);
  start_media_thread(c);
  start_audio_thread(c);
  create_timers(c);

  // What the handlers reach.
  take_helper_receivers(c);
  wire_action_context(c);
  start_periodic_timers(c);
  wire_loop_handles(c);
  wire_session_services(c);

  // The loop, then the exit.
  co_await run_loop_until_exit(c);
  co_return Status();
}

}  // namespace

boost::asio::awaitable<Status> run_host_runtime_loop(HelperHooks hooks, RuntimeOptions options) {
  co_return co_await start_and_run(std::move(hooks), std::move(options));
}

void bind_default_media_bodies(RuntimeOptions& options) {
  if (!options.media_body) {
    auto world = options.platform.displays ? options.platform.displays : displays::absent_display_world();
    options.media_body = default_media_body(displays::capture_outputs_of(std::move(world)));
  }
  if (!options.audio_body) options.audio_body = default_audio_body();
}

HostRuntimeEntry make_host_runtime_entry(RuntimeOptions options) {
  bind_default_media_bodies(options);
  return [options = std::move(options)](HelperHooks hooks) { return run_host_runtime_loop(std::move(hooks), options); };
}

bool console_session_locked(displays::DisplayWorld& world) {
  return world.query_session_lock_state() == displays::kSessionLocked;
}

}  // namespace kv::runtime
