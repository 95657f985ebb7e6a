// The host runtime task: start-up, the select loop and the exit. The only translation unit
// of the runtime that drives Asio coroutines of its own.
#include "host-runtime/host_runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <mutex>
#include <optional>

#include "core/async/async.hpp"
#include "core/crypto/keypair_store.hpp"
#include "core/net/builtin_endpoints.hpp"
#include "core/recovery/enrollment.hpp"
#include "core/recovery/registration_token.hpp"
#include "core/storage/identity.hpp"
#include "core/storage/roster.hpp"
#include "core/storage/settings.hpp"
#include "core/storage/state_store.hpp"
#include "host-core/fs_provider/root_table.hpp"
#include "host-core/fs_provider/transfers.hpp"
#include "core/encoding/base64.hpp"
#include "host-core/keep_awake.hpp"
#include "host-core/pairing/confirm.hpp"
#include "host-core/runtime_flags.hpp"
#include "host-core/session/session_driver.hpp"
#include "host-core/session/virtual_display_notice.hpp"
#include "host-core/tailscale/verification.hpp"
#include "host-core/transport/events.hpp"
#include "host-core/transport/lan/lan_server.hpp"
#include "host-core/transport/lan/local_addresses.hpp"
#include "host-runtime/approval_wait.hpp"
#include "host-runtime/display_wake.hpp"
#include "host-runtime/evidence/recorder.hpp"
#include "host-runtime/file_gate.hpp"
#include "host-runtime/host_reporter.hpp"
#include "host-runtime/host_status.hpp"
#include "host-runtime/host_version.hpp"
#include "host-runtime/inbound_frames.hpp"
#include "host-runtime/input_accounting.hpp"
#include "host-runtime/loop_handles.hpp"
#include "host-runtime/media_control.hpp"
#include "host-runtime/mdns_advertise.hpp"
#include "host-runtime/media_routing.hpp"
#include "host-runtime/operator_commands.hpp"
#include "host-runtime/periodic_timers.hpp"
#include "host-runtime/power_callbacks.hpp"
#include "host-runtime/recovery.hpp"
#include "host-runtime/runtime_select.hpp"
#include "host-runtime/runtime_slots.hpp"
#include "host-runtime/session_services.hpp"
#include "host-runtime/tailnet_discovery_task.hpp"
#include "host-runtime/virtual_display_helpers.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"
#include "platform/utf.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/sysinfo.hpp"
#include "proto/clock_sync.hpp"
#include "proto/control.hpp"

namespace kv::runtime {

namespace {

constexpr std::string_view kRuntimeLoopTarget = kHostRuntimeTarget;

struct LoopTypes {
  using Frame = FrameBytes;
  using Ingress = transport::TransportEvent;
  using Command = UiCmd;
  using Video = proto::EncodedVideoPacket;
  using Audio = proto::EncodedAudioPacket;
};
using Select = RuntimeSelect<LoopTypes>;
using Events = Select::Events;

// The direct-connection server as the loop keeps it.
struct LanServer {
  transport::LanConnRegistry registry;
  std::mutex accept_mu;
  async::Task accept_loop;  // taken out under accept_mu by the teardown
  uint16_t port = 0;
  explicit LanServer(Clock& clock) : registry(clock) {}
};

// Everything the loop owns between two events. Members are declared in the reverse of the
// exit's release order, so that what is left is released in that order too.
struct HostRuntimeState {
  HelperHooks hooks;
  std::string relay_url;
  HostIdentity identity;
  transport::IngressSender own_ingress;
  async::Receiver<transport::TransportEvent> ingress;
  async::Receiver<UiCmd> commands;
  std::unique_ptr<LanServer> lan;
  transport::RelayHandle relay;
  async::Task recovery_task;
  std::unique_ptr<displays::Notifier> power_callbacks;
  std::unique_ptr<displays::Notifier> display_notifier;
  std::shared_ptr<std::atomic<uint64_t>> display_generation;
  uint64_t last_display_generation = 0;
  std::optional<session::SessionDriver> driver;
  std::optional<std::string> lan_url;
  std::optional<uint16_t> stored_lan_port;
  std::optional<uint16_t> pairing_port;
  async::Task mdns_task;
  async::Task discovery_task;
  std::optional<pairing::PairingCode> pairing_round;
  InputInjectorBox injector;
  std::unique_ptr<clipboard::ClipboardBackend> clipboard;
  std::unique_ptr<clipboard::ClipboardImageTransfers> clipboard_images;  // the live session's
  std::unique_ptr<files::FileProvider> file_provider;
  std::unique_ptr<files::FileService> file_service;
  std::optional<clipboard::ClipboardContent> last_clipboard;
  bool clipboard_image_capability = false;
  bool service_host = false;
  bool wrapped_provider = false;
  std::optional<keep_awake::KeepAwake> keep_awake;
  async::Receiver<proto::EncodedVideoPacket> video;
  SharedMediaCtl media;
  AudioConfigResend audio_enabled;
  std::optional<async::Receiver<proto::EncodedAudioPacket>> audio;
  std::unique_ptr<RuntimeTimers> timers;
  std::unique_ptr<PeriodicTimers> periodic;
  async::Receiver<FrameBytes> external_control;
  async::Receiver<FrameBytes> approved;
  bool external_present = false;
  bool approved_present = false;
  capture::Extent last_extent;
  bool media_tracing = false;
  proto::MediaFramingState framing;
  std::optional<MediaRouting> routing;
  // The blocking pool of the Wake-on-LAN jobs and the host reporter's collections.
  std::shared_ptr<async::BlockingPool> blocking;
  // The roster reads of direct authentications, off the loop's thread.
  std::unique_ptr<async::BlockingPool> lan_auth_pool;
  SessionServices services;
  std::optional<uint8_t> last_desktop_state;
  // The media policy (rate control, host load, decoder ceiling) of the live session.
  SessionRateState rate;
  ActionContext action_context;
  std::shared_ptr<ActionExecutor> executor;
  // What the event handlers reach; filled at the end of the start-up.
  std::shared_ptr<tailscale::TailscaleLocalApi> tailscale;
  FileGateSlots file_gate;
  OperatorInputs operator_inputs;
  LoopHandles loop;
  // The acknowledgement of a Teardown, kept for the exit.
  std::optional<Reply<std::monostate>> finalize;
};

// Answers the state key lan-port as a port: trimmed, an optional "+", decimal, 0..65535.
std::optional<uint16_t> parse_lan_port(const Result<std::string>& read) {
  if (!read.ok()) return std::nullopt;
  std::string_view t = trim_white_space(*read);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return port;
}

std::string computer_host_name() {
  char16_t buf[256];
  win::DWORD size = 256;
  if (!win::GetComputerNameExW(win::ComputerNamePhysicalDnsHostname, reinterpret_cast<win::LPWSTR>(buf), &size)) {
    return std::string();
  }
  std::u16string_view name(buf, size);
  if (auto text = utf16_to_utf8(name)) return *text;
  // Lossy: any unpaired surrogate becomes U+FFFD.
  std::string out;
  for (char16_t c : name) out += (c < 0x80) ? static_cast<char>(c) : '?';
  return out;
}

// Carries out one action list: the pre-apply step (unless skipped), then apply_actions.
void carry_out_actions(HostRuntimeState& st, session::SessionActions actions, bool pre_apply) {
  runtime::carry_out_actions(st.loop, std::move(actions), pre_apply);
}

// Empties the command slot, clears the start latches and acknowledges the teardown.
void teardown_finalized(std::optional<Reply<std::monostate>> finalize) {
  if (!finalize) return;
  clear_ui_cmd_sender();
  clear_start_latches();
  KV_INFO(kRuntimeLoopTarget, "[KL-HOST] teardown finalized — start latch clear, a later start_host boots fresh");
  finalize->send(std::monostate{});
}

// The relay task writes what it still holds (the live session's end) and its close frame
// only on this thread, and the helper stops running its tasks once the loop has left: give
// the task those turns, a few seconds of real time at most, until its command queue closes.
constexpr std::chrono::seconds kRelayShutdownWait{3};
boost::asio::awaitable<void> await_relay_task_end(transport::RelayHandle& relay) {
  boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
  const auto limit = std::chrono::steady_clock::now() + kRelayShutdownWait;
  while (!relay.commands().is_closed() && std::chrono::steady_clock::now() < limit) {
    poll.expires_after(std::chrono::milliseconds(10));
    co_await poll.async_wait(boost::asio::use_awaitable);
  }
  if (!relay.commands().is_closed()) KV_WARN(kRuntimeLoopTarget, "[KL-HOST] relay task still running at teardown — leaving without it");
}

// The operator's Teardown: off the network in a fixed order. Answers once the accept
// loop has ended; the loop then takes the exit.
boost::asio::awaitable<void> run_teardown(HostRuntimeState& st, Reply<std::monostate> ack) {
  KV_INFO(kRuntimeLoopTarget, "[KL-HOST] teardown requested — ending session, deregistering, releasing transports");
  set_accepting(false);
  carry_out_actions(st, session::end_session_for_operator_pause(*st.driver), false);
  if (st.routing) flush_route_stage_trace(*st.routing);
  set_media_running(*st.media, false, MediaRunReason::Teardown);
  if (st.keep_awake) st.keep_awake->release();
  pairing::disarm_pairing_code(st.driver->pairing);
  {
    auto status = lock_host_status();
    status->accepting = false;
    status->pairing.reset();
    status->session.reset();
    status->relay = kRelayDisconnected;
  }
  transport::relay_request_shutdown(st.relay);
  async::Task accept;
  {
    std::lock_guard lock(st.lan->accept_mu);
    accept = std::exchange(st.lan->accept_loop, async::Task());
  }
  if (accept) {
    // Aborting closes the listener and cancels whatever the loop awaits.
    accept.abort();
    co_await accept.join();
  }
  co_await await_relay_task_end(st.relay);
  // Every direct connection is closed before the acknowledgement: the closes are posted
  // to this thread, and one turn of it runs them.
  for (transport::LanConn& conn : st.lan->registry.remove_all()) {
    if (conn.close_connection) conn.close_connection();
  }
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  st.finalize.emplace(std::move(ack));
  KV_INFO(kRuntimeLoopTarget, "[KL-HOST] teardown transports released — leaving the runtime loop");
}

// Releases what the loop owns in the exit's order.
void release_in_exit_order(HostRuntimeState& st) {
  for (const async::Task& check : st.loop.lan_auth_checks.tasks) check.abort();
  st.loop.lan_auth_checks.tasks.clear();
  st.approved = {};
  st.external_control = {};
  st.periodic.reset();
  st.timers.reset();
  st.audio.reset();
  st.audio_enabled.reset();
  st.media.reset();
  st.action_context.media.reset();
  st.video = {};
  st.keep_awake.reset();
  st.file_provider.reset();
  st.file_service.reset();
  st.last_clipboard.reset();
  st.action_context.clipboard_images = nullptr;
  st.clipboard_images.reset();
  st.clipboard.reset();
  st.injector.reset();
  st.pairing_round.reset();
  st.discovery_task.abort();
  st.discovery_task = {};
  st.mdns_task.abort();
  st.mdns_task = {};
  st.lan_url.reset();
  st.driver.reset();
  st.display_notifier.reset();
  st.display_generation.reset();
  st.power_callbacks.reset();
  st.recovery_task.abort();
  st.recovery_task = {};
  st.services.spawn_host_reporter = nullptr;  // its relay handle clone goes with the relay
  st.relay = {};
  st.action_context.relay = nullptr;
  st.action_context.lan = nullptr;
  st.action_context.lan_enqueue = nullptr;
  st.lan.reset();  // what is left of the accept loop's handle goes without an abort
  st.commands = {};
  st.ingress = {};
  st.own_ingress = {};
  st.relay_url.clear();
  st.identity = HostIdentity{};
  st.hooks = HelperHooks{};
}

// The loop's answer to one event: go on, or leave through the exit.
enum class Turn { next, leave };

Turn closed_essential(size_t source) {
  // The runtime still completes with success; the closed source is named.
  KV_ERROR(kRuntimeLoopTarget, "[KL-HOST] runtime loop leaving: an essential channel closed",
           log::field("source", runtime_source_name(source)));
  return Turn::leave;
}

boost::asio::awaitable<Turn> dispatch(HostRuntimeState& st, Events::Event ev) {
  switch (ev.index()) {
    case 0: {
      auto& e = std::get<0>(ev);
      if (!e.item) {
        st.external_present = false;
        st.external_control = {};
        co_return Turn::next;
      }
      route_external_control_frame(st.loop, std::move(*e.item));
      co_return Turn::next;
    }
    case 1: {
      auto& e = std::get<1>(ev);
      if (!e.item) {
        st.approved_present = false;
        st.approved = {};
        co_return Turn::next;
      }
      reenter_approved_frame(st.loop, std::move(*e.item));
      co_return Turn::next;
    }
    case 2: {
      auto& e = std::get<2>(ev);
      if (!e.item) co_return closed_essential(2);
      co_await handle_transport_event(st.loop, std::move(*e.item));
      co_return Turn::next;
    }
    case 3: {
      auto& e = std::get<3>(ev);
      if (!e.item) co_return closed_essential(3);
      if (e.item->is<ui_cmd::Teardown>()) {
        co_await run_teardown(st, std::move(e.item->as<ui_cmd::Teardown>().ack));
        co_return Turn::leave;
      }
      if (e.item->is<ui_cmd::DecideTailnetPairing>()) {
        co_await settle_operator_decision(st.loop, std::move(e.item->as<ui_cmd::DecideTailnetPairing>()));
        co_return Turn::next;
      }
      handle_operator_command(st.loop, st.operator_inputs, std::move(*e.item));
      co_return Turn::next;
    }
    case 5: {
      auto& e = std::get<5>(ev);
      if (!e.item) co_return closed_essential(5);
      route_encoded_video(*st.routing, st.action_context, *e.item);
      co_return Turn::next;
    }
    case 6: {
      auto& e = std::get<6>(ev);
      if (!e.item) {
        st.audio.reset();  // audio stays off for the rest of the loop
      } else {
        route_encoded_audio(st.action_context, *e.item);
      }
      co_return Turn::next;
    }
    case 16:
      panic("runtime select: every source disabled");
    default:
      // Timer ticks go to the periodic handlers; the housekeeping timer has none.
      if (st.periodic) st.periodic->on_tick(static_cast<RuntimeSource>(ev.index()), st.action_context);
      co_return Turn::next;
  }
}

uint16_t loop_top_mask(const HostRuntimeState& st) {
  uint16_t mask = 0;
  if (!st.external_present) mask |= source_bit(RuntimeSource::ExternalControl);
  if (!st.approved_present) mask |= source_bit(RuntimeSource::Approved);
  if (video_waits_for_relay(st.driver ? &*st.driver : nullptr, st.relay)) mask |= source_bit(RuntimeSource::Video);
  if (!st.audio) mask |= source_bit(RuntimeSource::Audio);
  return mask;
}

// Start-up steps 1 to 38; the error of a step that ends the runtime.
boost::asio::awaitable<Status> start_and_run(HelperHooks hooks, RuntimeOptions options) {
  Clock& clock = options.clock ? *options.clock : process_clock();
  auto ex = co_await boost::asio::this_coro::executor;
  HostRuntimeState st;
  st.hooks = std::move(hooks);
  auto& platform = options.platform;
  if (!platform.displays) platform.displays = displays::absent_display_world();
  if (!platform.files) platform.files = files::host_files_and_clipboard();
  auto& world = *platform.displays;

  // 1-2. The state directory.
  const std::string dir = st.hooks.state_dir.string();
  if (auto made = win::create_directory_all(dir); !made.ok()) co_return std::move(made).error();
  storage::set_state_dir_override(dir);

  // 3. A display topology left by a previous run.
  if (auto hold = world.create_topology_hold(std::filesystem::path(preswap_record_path()), world.vdd_match_list_from_env())) {
    const auto plan = hold->reconcile_topology_at_start();
    if (plan != displays::TopologyPlan::Nothing) {
      KV_INFO(kRuntimeLoopTarget, "[KL-HOST-TOPOLOGY] reconciled a previous run at START",
              log::field("action", displays::topology_plan_name(plan)));
    }
    displays::lock_topology_hold().replace(std::move(hold));
  } else {
    displays::lock_topology_hold().replace(nullptr);
  }

  // 4. The virtual display owner.
  {
    auto state_dir = storage::state_dir();
    const std::string owner_dir = state_dir.ok() ? *state_dir : std::string(".");
    displays::lock_vdd_owner().replace(world.init_vdd_owner(owner_dir));
    const bool available = vdd_control_present(world);
    session::set_virtual_display_capability(available);
    KV_INFO(kRuntimeLoopTarget, "[KL-HOST-VDD] virtual display capability", log::field("available", available));
  }

  // 5. Identity and the relay URL.
  auto keypair = crypto::load_or_create_noise_keypair();
  if (!keypair.ok()) co_return std::move(keypair).error().context("keypair");
  auto device_id = storage::load_or_create_device_id();
  if (!device_id.ok()) co_return std::move(device_id).error().context("device id");
  st.identity.device_id = *device_id;
  st.identity.host_name = computer_host_name();
  st.identity.platform = "Windows";
  st.identity.private_key = keypair->private_key;
  st.identity.public_key = keypair->public_key;
  st.relay_url = resolve_relay_url();

  // 6. The recovery authority; the runtime waits for it.
  std::optional<RecoveryRenewalSettings> recovery_state;
  {
    auto endpoint = recovery::load_recovery_endpoint();
    if (!endpoint.ok()) co_return std::move(endpoint).error();
    if (!*endpoint) {
      if (recovery::is_builtin_relay_authority(st.relay_url)) {
        co_return Error("recovery endpoint requires local pin");
      }
    } else {
      if ((*endpoint)->relay_url != st.relay_url) co_return Error("manual recovery selection does not match pin");
      RecoveryRenewalSettings settings{**endpoint, st.identity};
      Status round = co_await run_recovery_renewal(settings, clock);
      if (!round.ok()) co_return round;
      recovery_state = std::move(settings);
    }
  }

  // 7. Accepting.
  set_accepting(true);
  KV_INFO(kRuntimeLoopTarget, "[KL-ACCEPTING] armed at runtime start (accepting=true)");

  // 8-9. Clipboard settings.
  if (auto migrated = storage::apply_clipboard_default_on_migration(); !migrated.ok()) {
    KV_WARN(kRuntimeLoopTarget, "clipboard default-on migration failed; will retry next start",
            log::field("error", migrated.error().one_line()));
  }
  set_clipboard_auto_sync(storage::read_flag_default_on("clipboard-auto-sync"));

  // 10. Host status.
  {
    auto rows = build_roster_status_rows();
    auto status = lock_host_status();
    status->device_id = st.identity.device_id;
    status->paired_clients = std::move(rows);
    status->relay = kRelayConnecting;
    status->accepting = true;
    status->clipboard_auto_sync = clipboard_auto_sync();
  }

  // 11. The ingress.
  auto ingress = transport::make_ingress();
  st.own_ingress = ingress.tx;
  st.ingress = std::move(ingress.rx);

  // 12. Operator commands; from here on commands queue for this runtime.
  {
    auto [tx, rx] = async::Channel<UiCmd>::unbounded();
    install_ui_cmd_sender(std::move(tx));
    st.commands = std::move(rx);
  }

  // 13-15. The LAN listener.
  st.stored_lan_port = parse_lan_port(storage::read_state_key("lan-port"));
  std::optional<transport::LanListener> listener;
  if (st.stored_lan_port) {
    auto bound = transport::bind_lan_listener(*st.stored_lan_port);
    if (bound.ok()) {
      listener.emplace(std::move(*bound));
    } else {
      KV_WARN(kRuntimeLoopTarget, "preferred LAN port unavailable — falling back to ephemeral", log::field("port", *st.stored_lan_port),
              log::field("error", bound.error().one_line()));
    }
  }
  if (!listener) {
    auto bound = transport::bind_lan_listener(0);
    if (!bound.ok()) co_return std::move(bound).error();
    listener.emplace(std::move(*bound));
  }
  const uint16_t port = listener->port();
  st.lan = std::make_unique<LanServer>(clock);
  st.lan->port = port;
  {
    auto accept = transport::spawn_lan_accept_loop(ex, std::move(*listener), async::Semaphore(transport::kLanMaxConnections),
                                                   st.own_ingress, st.lan->registry);
    if (!accept.ok()) co_return std::move(accept).error();
    st.lan->accept_loop = std::move(*accept);
  }
  if (!st.stored_lan_port || *st.stored_lan_port != port) {
    if (auto wrote = storage::write_state_key("lan-port", std::to_string(port)); !wrote.ok()) {
      KV_WARN(kRuntimeLoopTarget, "failed to persist LAN port", log::field("error", wrote.error().one_line()));
    }
  }

  // 16. The relay and the renewal task.
  if (st.relay_url != net::kBuiltinRelayUrl) {
    KV_INFO(kRuntimeLoopTarget, "using operator relay-url override", log::field("relay_url", st.relay_url));
  }
  st.relay = transport::spawn_relay(
      ex, st.relay_url,
      transport::RelayRegistrationSettings{st.identity.device_id, st.identity.host_name, "Windows", host_version_text()},
      st.own_ingress, transport::RelayOptions{&clock, options.relay_connect_timeout});
  if (recovery_state) st.recovery_task = spawn_recovery_renewal(ex, std::move(*recovery_state), st.relay, clock);

  // 17. Power callbacks.
  {
    Result<std::unique_ptr<displays::Notifier>> power =
        platform.register_power_callbacks ? platform.register_power_callbacks(st.relay, st.relay)
                                          : register_power_callbacks(world, st.relay, st.relay);
    if (power.ok()) {
      st.power_callbacks = std::move(*power);
    } else {
      KV_WARN(kRuntimeLoopTarget, "[KL-HOST-POWER] sleep announcement unavailable", log::field("error", power.error().one_line()));
    }
  }

  // 18. Display changes.
  st.display_generation = std::make_shared<std::atomic<uint64_t>>(0);
  {
    auto notifier = world.start_display_change_notifier([gen = st.display_generation] { gen->fetch_add(1); });
    if (notifier.ok()) {
      st.display_notifier = std::move(*notifier);
    } else {
      KV_WARN(kRuntimeLoopTarget, "[KL-HOST-DISPLAY] hot-plug re-advertise unavailable — extent changes only",
              log::field("error", notifier.error().one_line()));
    }
  }
  st.last_display_generation = st.display_generation->load();

  // 19-20. The session driver and the direct URL.
  st.driver.emplace(session::new_session_driver(st.identity));
  session::set_host_codec_list(*st.driver, {0});
  st.lan_url = transport::lan_ws_url(port);
  st.pairing_port = port;

  // 21-22. Discovery.
  st.mdns_task = spawn_mdns_advertiser(
      ex, MdnsAdvertiserConfig{st.identity.device_id, st.identity.host_name, port, kMdnsPeriod, &clock, {}});
  st.discovery_task = spawn_tailnet_discovery_task(ex, st.identity.device_id, st.identity.platform, port);

  // 23. No pairing round at start.
  (void)take_second_start_latch();
  KV_INFO(kRuntimeLoopTarget, "host up", log::field("lan_url", st.lan_url ? *st.lan_url : std::string()), log::field("armed", false));

  // 24. The display topology replayed at each session start.
  {
    const auto extent = world.capture_extent();
    session::set_display_info(*st.driver,
                              advertise_display_topology(world, extent.width, extent.height, st.identity.host_name));
  }

  // 25. Input.
  st.injector = world.create_sendinput_injector();
  if (st.hooks.input_guard_factory) st.injector = std::exchange(st.hooks.input_guard_factory, nullptr)(std::move(st.injector));
  st.injector = std::make_unique<InputAccountingInjector>(std::move(st.injector), clock);

  // 26-27. Clipboard and files.
  st.clipboard = platform.files->create_clipboard_backend();
  st.service_host = st.hooks.video_feed.has_value();
  if (st.service_host) {
    KV_INFO(kRuntimeLoopTarget, "[KL-HOST-FS] service host — file service refuses (no user-session worker)");
    st.file_provider = std::make_unique<files::UnavailableFileProvider>(proto::FsErrorCode::NoInteractiveUser);
  } else {
    // Files received here are noted; what a run cut off before this one left of its
    // receipts goes now.
    if (auto dir = storage::state_dir()) {
      fs_provider::set_inbound_notes_dir(fs_provider::join_path(*dir, fs_provider::kInboundNotesFolder));
      (void)fs_provider::clear_abandoned_inbound_files();
    }
    st.file_provider = platform.files->create_windows_file_provider();
  }
  if (st.hooks.file_service_factory) {
    st.file_provider = std::exchange(st.hooks.file_service_factory, nullptr)(std::move(st.file_provider));
    st.wrapped_provider = true;
  }
  st.clipboard_image_capability = st.clipboard && st.clipboard->supports_images() && clipboard_auto_sync();

  // 28. The file settings and the file gate.
  const bool allow_files = files::load_allow_file_transfer_setting();
  set_allow_controller_delete(files::load_allow_controller_delete_setting());
  lock_host_status()->allow_controller_delete = allow_controller_delete();
  st.file_gate.word = FileGateWord{st.service_host, st.wrapped_provider, st.clipboard_image_capability ? uint8_t{1} : uint8_t{0}};
  st.file_gate.files = platform.files.get();
  st.file_gate.provider = &st.file_provider;
  st.file_gate.service = &st.file_service;
  st.file_gate.executor_view = &st.action_context.file_service;
  st.file_gate.lock_state = [displays = platform.displays] { return displays->query_session_lock_state(); };
  const FileGateOutcome gate =
      rebuild_file_service(allow_files, *st.driver, st.file_gate, desktop_locked_for_file_gate(st.file_gate));
  lock_host_status()->allow_file_transfer = allow_files;

  // 29. The tailnet pairing door.
  {
    const bool door = tailscale::tailnet_verified_pairing_present();
    st.driver->tailnet_verifier = door;
    KV_INFO(kRuntimeLoopTarget, "[KL-HOST] tailnet pairing door", log::field("tailnet_verified_pairing", door));
  }

  // 30.
  KV_INFO(kRuntimeLoopTarget, "[KL-HOST] clipboard-image capability advertised",
          log::field("blob_caps", static_cast<uint64_t>(st.driver->file_gate.capability_bits)),
          log::field("file_transfer_allowed", allow_files), log::field("fs_browse", gate.fs_browse()),
          log::field("file_service", st.file_service != nullptr));

  // 31. Keep-awake.
  st.keep_awake.emplace(keep_awake::spawn_keep_awake_thread());

  // 32-33. Video and the media thread.
  auto [video_tx, video_rx] = async::Channel<proto::EncodedVideoPacket>::bounded(4);
  st.video = std::move(video_rx);
  st.media = new_media_ctl();
  if (st.service_host) {
    KV_INFO(kRuntimeLoopTarget,
            "external video source installed - this host prefers another process's encoded frames, and falls back "
            "to its OWN capture whenever that source reports it cannot see the screen");
  }
  {
    MediaThreadArgs args{std::move(video_tx), st.media, std::exchange(st.hooks.video_feed, std::nullopt),
                         st.hooks.capture_thread_attach};
    auto t = try_spawn_named_thread("kelvara-media", [args = std::move(args), body = options.media_body]() mutable {
      run_media_thread_main(std::move(args), body);
    });
    if (!t.ok()) panic("spawn the kelvara-media thread");
    t->detach();
  }

  // 34. Audio.
  st.audio_enabled = std::make_shared<std::atomic<bool>>(true);
  if (audio_disabled()) {
    KV_INFO(kRuntimeLoopTarget, "[KL-HOST-AUDIO] capture disabled via KELVARA_HOST_DISABLE_AUDIO — video-only");
  } else {
    auto [audio_tx, audio_rx] = async::Channel<proto::EncodedAudioPacket>::bounded(64);
    AudioThreadArgs args{std::move(audio_tx), st.audio_enabled, st.media};
    auto t = try_spawn_named_thread("kelvara-audio", [args = std::move(args), body = options.audio_body]() mutable {
      run_audio_thread_main(std::move(args), body);
    });
    if (!t.ok()) panic("spawn the kelvara-audio thread");
    t->detach();
    st.audio.emplace(std::move(audio_rx));
  }

  // 36. The ten timers.
  st.timers = std::make_unique<RuntimeTimers>(clock);

  // 37. Bookkeeping: the last advertised extent, tracing, the helper's two receivers.
  st.last_extent = world.capture_extent();
  st.media_tracing = proto::media_trace_enabled();
  st.routing.emplace(clock, st.media_tracing);
  if (st.hooks.control_frames) {
    st.external_control = std::move(*st.hooks.control_frames);
    st.external_present = true;
  }
  if (st.hooks.approved_frames) {
    st.approved = std::move(*st.hooks.approved_frames);
    st.approved_present = true;
  }
  st.executor = options.executor ? options.executor : std::make_shared<SessionActionExecutor>();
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
  st.services.start_input_accounting = [c = &clock](std::string_view session_id) { start_input_accounting(session_id, *c); };
  st.services.finish_input_accounting = finish_input_accounting;
  st.services.open_clipboard_images = [&st, files = platform.files](std::string_view session_id, bool images) {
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
  {
    TimerHooks hooks;
    hooks.clock = &clock;
    hooks.carry_out = [&st](session::SessionActions actions, bool pre_apply) {
      carry_out_actions(st, std::move(actions), pre_apply);
    };
    hooks.pairing_round = &st.pairing_round;
    hooks.world = platform.displays;
    hooks.display_generation = st.display_generation;
    hooks.host_name = st.identity.host_name;
    hooks.tick_topology_handover = [&clock] { return tick_topology_handover(clock.mono_now()); };
    hooks.advertise_display_topology = [world = platform.displays](uint32_t w, uint32_t h, std::string_view name) {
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
  st.tailscale = options.tailscale ? options.tailscale : tailscale::make_tailscale_local_api();
  st.operator_inputs.pairing = PairingRoundInputs{st.lan_url, st.pairing_port, st.relay_url};
  st.loop.driver = &*st.driver;
  st.loop.executor = st.executor.get();
  st.loop.actions = &st.action_context;
  st.loop.pairing_round = &st.pairing_round;
  st.loop.video = &st.video;
  st.loop.clock = &clock;
  st.loop.inbound_filter = st.hooks.pairing_confirm;
  st.loop.file_gate = &st.file_gate;
  st.loop.tailscale = st.tailscale.get();
  st.loop.media_tracing = st.media_tracing;
  st.loop.flush_route_stage_trace = [&st] {
    if (st.routing) flush_route_stage_trace(*st.routing);
  };
  // The display wake of a session start; the 3 s recheck belongs to the 1 s timer.
  st.services.displays = platform.displays;
  st.services.clock = &clock;
  st.services.display_wake_connected = [&clock](bool connected) { display_wake_connected(connected, clock.mono_now()); };
  // The host reporter (operator's ReportHostFacts, relay agent status, update push) and the
  // Wake-on-LAN jobs: collections run on the blocking pool, never on the loop's thread.
  st.blocking = std::make_shared<async::BlockingPool>("kl-blocking");
  st.services.blocking = st.blocking.get();
  // The tasks the session actions start on the loop's executor: the relay's evidence
  // requests and the connection summary at a relayed session's end.
  st.services.executor = ex;
  st.lan_auth_pool = std::make_unique<async::BlockingPool>("kl-lan-auth", 2);
  st.loop.lan_auth_checks.pool = st.lan_auth_pool.get();
  st.services.host_facts = platform.host_facts;
  st.services.spawn_host_reporter = host_reporter_spawner(ex, HostReporterDeps{platform.host_facts, st.blocking}, st.relay);
  st.services.wake_display_on_connect = [](ActionContext& context) {
    if (context.injector) wake_display_on_connect(false, *context.injector, context);
  };

  // 38. The loop.
  async::LoopWaker waker(clock, options.idle);
  for (auto* rx : {&st.ingress}) rx->set_waker(waker.waker());
  st.commands.set_waker(waker.waker());
  st.video.set_waker(waker.waker());
  if (st.audio) st.audio->set_waker(waker.waker());
  if (st.external_present) st.external_control.set_waker(waker.waker());
  if (st.approved_present) st.approved.set_waker(waker.waker());
  Select select(options.select_seed);
  KV_INFO(kRuntimeLoopTarget, "[KL-ACCEPTING] consumer loop ready — queued UiCmds drain from here");
  for (;;) {
    // A viewer's monitor removal waiting for capture to move.
    process_pending_monitor_removal(st.action_context);
    Select::Slots slots;
    slots.external_control = &st.external_control;
    slots.approved = &st.approved;
    slots.ingress = &st.ingress;
    slots.command = &st.commands;
    slots.video = &st.video;
    slots.audio = st.audio ? &*st.audio : nullptr;
    st.timers->fill(slots.timers);
    select.arm(slots, loop_top_mask(st));
    auto ev = co_await select.next(waker);
    if (co_await dispatch(st, std::move(ev)) == Turn::leave) break;
  }

  // The exit.
  if (st.routing) flush_route_stage_trace(*st.routing);
  // The last session's record reaches the disk before the process can end; its prune is
  // left to the next session end.
  if (auto recorder = std::dynamic_pointer_cast<evidence::EvidenceRecorder>(st.rate.evidence)) {
    recorder->wait_for_store_work(/*skip_prunes=*/true);
  }
  teardown_finalized(std::exchange(st.finalize, std::nullopt));
  release_in_exit_order(st);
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
