// Start-up: what the loop's handlers reach, wired once the parts exist: the helper's
// receivers, the action context, the periodic timers, the loop's handles and the session
// services. Run in the order the header lists them.
#include "host-core/tailscale/verification.hpp"
#include "host-runtime/display_wake.hpp"
#include "host-runtime/evidence/recorder.hpp"
#include "host-runtime/host_reporter.hpp"
#include "host-runtime/input_accounting.hpp"
#include "host-runtime/start_up/runtime_state.hpp"
#include "host-runtime/virtual_display_helpers.hpp"

namespace kv::runtime::start_up {

void take_helper_receivers(StartContext& c) {
  HostRuntimeState& st = c.st;
  st.last_extent = c.world.capture_extent();
  st.media_tracing = proto::media_trace_enabled();
  st.routing.emplace(c.clock, st.media_tracing);
  if (st.hooks.control_frames) {
    st.external_control = std::move(*st.hooks.control_frames);
    st.external_present = true;
  }
  if (st.hooks.approved_frames) {
    st.approved = std::move(*st.hooks.approved_frames);
    st.approved_present = true;
  }
  st.executor = c.options.executor ? c.options.executor : std::make_shared<SessionActionExecutor>();
}

void wire_action_context(StartContext& c) {
  HostRuntimeState& st = c.st;
  Clock& clock = c.clock;
  st.action_context.driver = &*st.driver;
  st.action_context.injector = st.injector.get();
  st.action_context.framing = &st.framing;
  st.action_context.lan = &st.lan->registry;
  // A direct connection is proven the moment its handshake proves the key, or never: one a
  // newcomer took meanwhile gets no session.
  st.driver->prove_lan_conn = [registry = &st.lan->registry](uint64_t conn) {
    return transport::lan_mark_proven(*registry, conn);
  };
  st.action_context.lan_enqueue = [registry = &st.lan->registry](uint64_t conn, std::vector<uint8_t> frame) {
    return transport::lan_enqueue_frame(*registry, conn, std::move(frame));
  };
  st.action_context.relay = &st.relay;
  st.action_context.media = st.media;
  st.action_context.audio_config_resend = st.audio_enabled;
  st.action_context.clipboard = st.clipboard.get();
  st.action_context.file_service = st.file_service.get();
  st.action_context.keep_awake = st.keep_awake ? &*st.keep_awake : nullptr;
  st.action_context.sas_request = st.hooks.sas_request;
  st.action_context.desktop_kind = st.hooks.desktop_kind;
  st.action_context.last_desktop_state = &st.last_desktop_state;
  st.services.start_input_accounting = [clk = &clock](std::string_view session_id) { start_input_accounting(session_id, *clk); };
  st.services.finish_input_accounting = finish_input_accounting;
  st.services.open_clipboard_images = [&st, files = c.platform.files](std::string_view session_id, bool images) {
    st.clipboard_images = files->create_clipboard_image_transfers(session_id, images);
    if (st.clipboard_images) {
      // A number that a running file pull or push holds is never given to an image.
      st.clipboard_images->set_numbers_in_use([&st](uint32_t n) {
        return st.action_context.file_service && st.action_context.file_service->holds_transfer_number(n);
      });
    }
    return st.clipboard_images.get();
  };
  st.services.close_clipboard_images = [&st] { st.clipboard_images.reset(); };
  st.action_context.services = &st.services;
  // The process's evidence recorder, reached through the media-policy block, which also
  // gives a session's record its class events and metric rows.
  st.rate.evidence = evidence::clone_evidence_recorder_handle();
  st.action_context.evidence = st.rate.evidence;
  st.action_context.rate = &st.rate;
}

void start_periodic_timers(StartContext& c) {
  HostRuntimeState& st = c.st;
  Clock& clock = c.clock;
  TimerHooks hooks;
  hooks.clock = &clock;
  hooks.carry_out = [&st](session::SessionActions actions, bool pre_apply) {
    carry_out_actions(st, std::move(actions), pre_apply);
  };
  hooks.pairing_round = &st.pairing_round;
  hooks.world = c.platform.displays;
  hooks.display_generation = st.display_generation;
  hooks.host_name = st.identity.host_name;
  hooks.tick_topology_handover = [&clock] { return tick_topology_handover(clock.mono_now()); };
  hooks.advertise_display_topology = [world = c.platform.displays](uint32_t w, uint32_t h, std::string_view name) {
    return advertise_display_topology(*world, w, h, name);
  };
  hooks.display_wake_recheck = [&clock](ActionContext& context) {
    if (!display_wake_recheck_due(*lock_display_wake_gate(), clock.mono_now())) return;
    if (context.injector) wake_display_on_connect(true, *context.injector, context);
  };
  hooks.rederive_file_gate_live = [&st](bool desktop_locked) -> std::optional<FileGateRederived> {
    auto change = rederive_file_gate_live(*st.driver, st.file_gate, desktop_locked,
                                          session_rate_class_byte(st.action_context));
    if (!change || !change->capabilities) return std::nullopt;
    return FileGateRederived{std::move(*change->capabilities), change->gate.interactive_user,
                             change->gate.fs_browse(), file_service_exists(st.file_gate)};
  };
  st.periodic = std::make_unique<PeriodicTimers>(std::move(hooks));
  st.periodic->set_advertised(st.last_extent, st.last_display_generation);
}

void wire_loop_handles(StartContext& c) {
  HostRuntimeState& st = c.st;
  st.tailscale = c.options.tailscale ? c.options.tailscale : tailscale::make_tailscale_local_api();
  st.operator_inputs.pairing = PairingRoundInputs{st.lan_url, st.pairing_port, st.relay_url};
  st.loop.driver = &*st.driver;
  st.loop.executor = st.executor.get();
  st.loop.actions = &st.action_context;
  st.loop.pairing_round = &st.pairing_round;
  st.loop.video = &st.video;
  st.loop.clock = &c.clock;
  st.loop.inbound_filter = st.hooks.pairing_confirm;
  st.loop.file_gate = &st.file_gate;
  st.loop.tailscale = st.tailscale.get();
  st.loop.media_tracing = st.media_tracing;
  st.loop.flush_route_stage_trace = [&st] {
    if (st.routing) flush_route_stage_trace(*st.routing);
  };
}

void wire_session_services(StartContext& c) {
  HostRuntimeState& st = c.st;
  Clock& clock = c.clock;
  // The display wake of a session start; the 3 s recheck belongs to the 1 s timer.
  st.services.displays = c.platform.displays;
  st.services.clock = &clock;
  st.services.display_wake_connected = [&clock](bool connected) { display_wake_connected(connected, clock.mono_now()); };
  // The host reporter (operator's ReportHostFacts, relay agent status, update push) and the
  // Wake-on-LAN jobs: collections run on the blocking pool, never on the loop's thread.
  st.blocking = std::make_shared<async::BlockingPool>("kl-blocking");
  st.services.blocking = st.blocking.get();
  // The tasks the session actions start on the loop's executor: the relay's evidence
  // requests and the connection summary at a relayed session's end.
  st.services.executor = c.ex;
  st.lan_auth_pool = std::make_unique<async::BlockingPool>("kl-lan-auth", 2);
  st.loop.lan_auth_checks.pool = st.lan_auth_pool.get();
  st.services.host_facts = c.platform.host_facts;
  st.services.spawn_host_reporter =
      host_reporter_spawner(c.ex, HostReporterDeps{c.platform.host_facts, st.blocking}, st.relay);
  st.services.wake_display_on_connect = [](ActionContext& context) {
    if (context.injector) wake_display_on_connect(false, *context.injector, context);
  };
}

}  // namespace kv::runtime::start_up
