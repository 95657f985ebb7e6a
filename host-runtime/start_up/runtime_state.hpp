// What the host runtime's start-up, select loop and exit share: the state the loop owns
// between two events, the context each start-up step is handed, and the steps themselves,
// in the order host_runtime.cpp runs them. Only the runtime's own start_up/ files and
// host_runtime.cpp include this header.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/async/async.hpp"
#include "core/crypto/keypair_store.hpp"
#include "core/encoding/base64.hpp"
#include "core/net/builtin_endpoints.hpp"
#include "core/recovery/enrollment.hpp"
#include "core/recovery/registration_token.hpp"
#include "core/identity/identity.hpp"
#include "core/storage/roster.hpp"
#include "core/storage/settings.hpp"
#include "core/storage/state_store.hpp"
#include "host-core/fs_provider/root_table.hpp"
#include "host-core/fs_provider/transfers.hpp"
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
#include "host-runtime/host_runtime.hpp"
#include "host-runtime/host_status.hpp"
#include "host-runtime/host_version.hpp"
#include "host-runtime/inbound_frames.hpp"
#include "host-runtime/input_accounting.hpp"
#include "host-runtime/loop_handles.hpp"
#include "host-runtime/mdns_advertise.hpp"
#include "host-runtime/media_control.hpp"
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
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "platform/base/log.hpp"
#include "platform/base/thread.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/sysinfo.hpp"
#include "proto/clock_sync.hpp"
#include "proto/control.hpp"

namespace kv::runtime::start_up {

inline constexpr std::string_view kRuntimeLoopTarget = kHostRuntimeTarget;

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

// What every start-up step is handed. It lives in start_and_run's frame, beside the state,
// for as long as the runtime runs.
struct StartContext {
  HostRuntimeState& st;
  Clock& clock;
  boost::asio::any_io_executor ex;
  RuntimeOptions& options;
  HostPlatform& platform;
  displays::DisplayWorld& world;
};

// ---- machine state (machine_steps.cpp)

// The state directory, made and set as the store's home.
Status prepare_state_dir(StartContext& c);
// A display topology that a previous run left behind.
void reconcile_previous_topology(StartContext& c);
// The virtual display owner and the capability it gives.
void init_virtual_display_owner(StartContext& c);

// ---- identity (identity_steps.cpp)

// The Noise key pair, the device id, the host's name and the relay URL.
Status load_identity(StartContext& c);
// The recovery authority; a configured one is renewed before the runtime goes on, and its
// settings are left in `renewal` for the renewal task.
boost::asio::awaitable<Status> await_recovery_authority(StartContext& c,
                                                        std::optional<RecoveryRenewalSettings>& renewal);

// ---- host settings (host_settings.cpp)

void arm_accepting();
void load_clipboard_settings();
void publish_start_status(StartContext& c);

// ---- channels (channels.cpp)

void open_ingress(StartContext& c);
// From here on operator commands queue for this runtime.
void open_operator_commands(StartContext& c);

// ---- the direct-connection listener (lan_listener.cpp)

// Answers the state key lan-port as a port: trimmed, an optional "+", decimal, 0..65535.
std::optional<uint16_t> parse_lan_port(const Result<std::string>& read);
// Binds the stored port (else an ephemeral one), starts the accept loop and remembers the
// port; answers the bound port.
Result<uint16_t> open_lan_listener(StartContext& c);

// ---- the relay and the machine's signals (relay_and_signals.cpp)

void start_relay(StartContext& c, std::optional<RecoveryRenewalSettings>& renewal);
void register_power_signals(StartContext& c);
void watch_display_changes(StartContext& c);

// ---- the session driver and discovery (driver_and_discovery.cpp)

void create_session_driver(StartContext& c, uint16_t port);
void start_discovery(StartContext& c, uint16_t port);
// No pairing round at start; the "host up" line.
void announce_host_up(StartContext& c);
// The display topology replayed at each session start.
void set_start_display_info(StartContext& c);

// ---- input, clipboard and files (input_and_files.cpp)

void create_input_injector(StartContext& c);
void create_clipboard_and_files(StartContext& c);
struct FileSettings {
  bool allow_files = false;
  FileGateOutcome gate;
};
FileSettings apply_file_settings(StartContext& c);
void open_tailnet_pairing_door(StartContext& c);
void log_advertised_capabilities(StartContext& c, const FileSettings& files);

// ---- threads (media_and_audio.cpp)

void start_keep_awake(StartContext& c);
void start_media_thread(StartContext& c);
void start_audio_thread(StartContext& c);
void create_timers(StartContext& c);

// ---- wiring the loop (loop_wiring.cpp), in this order

// The last advertised extent, tracing, the helper's two receivers and the executor.
void take_helper_receivers(StartContext& c);
void wire_action_context(StartContext& c);
void start_periodic_timers(StartContext& c);
void wire_loop_handles(StartContext& c);
void wire_session_services(StartContext& c);

// ---- the loop and the exit (run_loop.cpp, exit.cpp)

// Runs the select loop until an event leaves it, then takes the exit.
boost::asio::awaitable<void> run_loop_until_exit(StartContext& c);

// Carries out one action list: the pre-apply step (unless skipped), then apply_actions.
void carry_out_actions(HostRuntimeState& st, session::SessionActions actions, bool pre_apply);
// The operator's Teardown: off the network in a fixed order. Answers once the accept
// loop has ended; the loop then takes the exit.
boost::asio::awaitable<void> run_teardown(HostRuntimeState& st, Reply<std::monostate> ack);
// The exit: the last trace and record, the teardown's acknowledgement and the release of
// what the loop owns in the exit's order.
void leave_runtime(HostRuntimeState& st);

}  // namespace kv::runtime::start_up
