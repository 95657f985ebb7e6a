#include "host-service/helper.hpp"

#include <exception>
#include <iterator>
#include <vector>

#include "core/async/channel.hpp"
#include "core/async/task.hpp"
#include "core/storage/state_store.hpp"
#include "host-service/file_pipe/pipe_provider.hpp"
#include "host-service/frame_pipe/service_worker_pipes.hpp"
#include "host-service/held_confirm.hpp"
#include "host-service/identity/identity_settlement.hpp"
#include "host-service/instance_guard.hpp"
#include "host-service/spawn.hpp"
#include "host-service/supervisor.hpp"
#include "host-service/logging.hpp"
#include "host-service/pairing_pipe.hpp"
#include "host-service/periodic.hpp"
#include "host-service/self_refresh.hpp"
#include "host-service/update_mirror.hpp"
#include "host-runtime/host_runtime.hpp"
#include "host-runtime/runtime_slots.hpp"
#include "platform/base/log.hpp"
#include "platform/win/desktop.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/wtsapi.hpp"

#include <boost/asio/this_coro.hpp>

namespace kv::service {

namespace {

constexpr uint32_t kNoConsoleSession = 0xFFFFFFFF;

bool ordinary_kind_byte(uint8_t v) { return v == 0 || v > 3; }

}  // namespace

Status settle_helper_identity(uint32_t session) {
  // LocalSystem holds SeTcbPrivilege; the console user's token is only handed out while
  // it is enabled.
  if (auto st = enable_tcb_privilege(); !st.ok()) {
    KV_WARN(kHelperTarget, "could not enable SeTcbPrivilege; the console user's store cannot be looked up",
            log::field("error", st.error()));
  }
  return settle_machine_wide_identity(session);
}

runtime::FilePipeGate make_file_pipe_gate(KindCell kind, uint32_t session, std::function<bool()> allowed) {
  return [kind = std::move(kind), session, allowed = std::move(allowed)](bool attached) {
    if (attached && sending_file_pipe_release()) return true;  // a dropped transfer frees the worker's slot
    return attached && allowed && allowed() && query_session_user_name(session).has_value() &&
           ordinary_kind_byte(kind->load());
  };
}

boost::asio::awaitable<Status> run_helper_session(uint32_t session, HelperOptions options) {
  Clock& clock = options.clock ? *options.clock : process_clock();

  // 1. The console session: a mismatch is only reported; the supervisor replaces us.
  const uint32_t active = win::WTSGetActiveConsoleSessionId();
  if (active == kNoConsoleSession) {
    KV_WARN(kHelperTarget, "no active console session (0xFFFFFFFF) at helper start");
  } else if (active != session) {
    KV_WARN(kHelperTarget, "console session changed since spawn; the supervisor will respawn",
            log::field("active", active), log::field("session_id", session));
  }

  // 2-3. Attach this thread, the one that injects input, to the input desktop.
  auto opened = open_input_desktop();
  if (!opened) co_return std::move(opened).error();
  OwnedDesktop desktop = std::move(*opened);
  if (!win::SetThreadDesktop(desktop.get()))
    co_return Error::os(win::GetLastError()).context("SetThreadDesktop");  // the handle closes

  // 4-5. Classify it.
  const std::string name = desktop_object_name(desktop.get()).value_or(std::string(kUnknownDesktop));
  const bool has_user = query_session_user_name(session).has_value();
  const DesktopKind kind = classify_desktop_kind(name, has_user, detect_uac_consent_active());
  KV_INFO(kHelperTarget, "attached to input desktop", log::field("desktop", name),
          log::field("current_state", desktop_kind_name(kind)));

  // 6-9. The shared objects: the kind cell, the video source and the worker's video.
  const auto ex = co_await boost::asio::this_coro::executor;
  if (options.worker_pipes) options.pipes = options.worker_pipes(ex);
  KindCell cell = make_kind_cell(kind);
  auto video = std::make_shared<runtime::VideoSource>();
  options.pipes->set_video_source(*video);
  video->desktop_ok.store(kind == DesktopKind::ActiveDesktop);
  options.pipes->set_video_source(*video);
  std::optional<runtime::WorkerVideoFeed> feed = options.pipes->worker_video_feed(session, video);

  // 10. The state directory the settlement pinned.
  auto state_dir = storage::state_dir();
  if (!state_dir) co_return std::move(state_dir).error().context("machine-wide state_dir");

  // 11-12. The control-frame and approved-frame channels.
  auto [control_tx, control_rx] = async::Channel<runtime::FrameBytes>::bounded(kControlFrameCapacity);
  auto [approved_tx, approved_rx] = async::Channel<runtime::FrameBytes>::bounded(kApprovedFrameCapacity);
  install_approved_frame_sender(std::move(approved_tx));
  set_pairing_decision_session(session);

  // 13. The hooks, each callable with its own reference to the kind cell.
  runtime::HelperHooks hooks;
  hooks.state_dir = std::filesystem::path(*state_dir);
  hooks.input_guard_factory = [cell, key_to_vk = options.key_to_vk](runtime::InputInjectorBox inner) {
    return runtime::InputInjectorBox(std::make_unique<SecureDesktopInputGuard>(std::move(inner), cell, key_to_vk));
  };
  hooks.file_service_factory =
      options.pipes->file_service_factory(session, make_file_pipe_gate(cell, session, options.file_transfer_allowed));
  hooks.capture_thread_attach = [] { attach_thread_to_input_desktop(); };
  hooks.pairing_confirm = [cell, session](session::FrameSource source, std::span<const uint8_t> frame) {
    const bool user = query_session_user_name(session).has_value();
    return hold_pairing_confirm(source, frame, read_kind(cell), user);
  };
  hooks.desktop_kind = [cell] { return static_cast<uint8_t>(cell->load()); };
  hooks.control_frames = std::make_shared<async::Receiver<runtime::FrameBytes>>(std::move(control_rx));
  hooks.video_feed = std::move(feed);
  hooks.sas_request = [cell] { send_secure_attention(cell); };
  hooks.approved_frames = std::make_shared<async::Receiver<runtime::FrameBytes>>(std::move(approved_rx));

  // 14. The local tasks: the follower, the publisher, the pairing command pipe.
  auto follower = std::make_shared<InputDesktopFollower>(name, std::move(desktop), session, kind, cell, video,
                                                         options.pipes, std::move(control_tx));
  async::Task follow_task =
      async::spawn(ex, "input-desktop-follower", run_every(kFollowerPeriod, [follower] { follower->tick(); }, clock));
  async::Task publish_task =
      async::spawn(ex, "host-status-publisher", publish_host_status(session, options.update_mirror, clock));
  PairingPipeOptions pipe_options;
  pipe_options.session = session;
  pipe_options.refresh_service_binary = options.refresh_service_binary;
  pipe_options.clock = options.clock;
  pipe_options.claimed = std::move(options.pairing_pipe);
  pipe_options.claim_error = std::move(options.pairing_pipe_error);
  async::Task pipe_task = async::spawn(ex, "pairing-command-pipe", run_pairing_pipe_task(std::move(pipe_options)));

  // 15. The host runtime, until it ends.
  Status result;
  if (!options.runtime) {
    result = Error(std::string(kRuntimeUnavailable));
  } else {
    try {
      // The call first, then the wait: no temporary lives across the suspension.
      boost::asio::awaitable<Status> run = options.runtime(std::move(hooks));
      result = co_await std::move(run);
    } catch (const std::exception& e) {
      result = Error(std::string("the host runtime failed: ") + e.what());
    }
  }

  // 16. Clean up whatever way it ended.
  follow_task.abort();
  publish_task.abort();
  pipe_task.abort();
  (void)co_await follow_task.join();
  (void)co_await publish_task.join();
  (void)co_await pipe_task.join();
  decline_held_pairing_confirm();
  clear_approved_frame_sender();
  // The document goes after every one handed over; a writer someone holds is waited for a
  // while only.
  end_host_status(clock);
  co_return result;
}

HelperOptions default_helper_options() {
  HelperOptions options;
  // One display world for the runtime and the worker's frame pump: the capture target,
  // extent and origin that the pump publishes are the ones the runtime reads.
  auto world = displays::desktop_output_world();
  runtime::RuntimeOptions runtime_options;
  runtime_options.platform.displays = world;
  options.runtime = runtime::make_host_runtime_entry(std::move(runtime_options));
  options.worker_pipes = [world](const boost::asio::any_io_executor& ex) { return service_worker_pipes(ex, world); };
  options.file_transfer_allowed = runtime::allow_file_transfer;
  // Called on the run loop: the poll reads her file on a reader thread and never waits.
  options.update_mirror = [](uint32_t session) { poll_desktop_update_state(session); };
  options.refresh_service_binary = []() -> Result<std::string> {
    auto staged = self_refresh_service_binary();
    if (!staged) return Error(format_self_refresh_error(staged.error()));
    return std::move(staged).value();
  };
  return options;
}

Status run_helper_process(uint32_t session, HelperOptions options) {
  // Before anything reads or writes the machine-wide folder, its own log included.
  // Another account's folder there that cannot be set aside yet (she holds it open, or makes
  // it again as fast as it goes) only delays the start: the helper does not serve and
  // writes nothing there meanwhile (it says so on stderr, whose folder it is among it), tries
  // again at the supervisor's back-off, and goes on, its log in the host's own folder, as
  // soon as it can.
  MachineFolderCheck folder = secure_machine_folder_at_start();
  if (folder.error) {
    const auto to_stderr = log::make_stderr_sink();
    Clock& clock = options.clock ? *options.clock : process_clock();
    std::vector<storage::SetAsideEntry> set_aside = std::move(folder.set_aside);
    for (auto wait = kBackoffStart; folder.error; wait = next_backoff(wait)) {
      const std::vector<log::Field> fields = {log::field("session_id", session), log::field("error", *folder.error),
                                              log::field("retry_ms", static_cast<uint64_t>(wait.count()))};
      to_stderr->write({std::chrono::system_clock::now(), log::Level::Warn, kHelperTarget,
                        "the machine-wide folder cannot be made the host's own yet; the helper does not serve until "
                        "it can and tries again",
                        &fields});
      to_stderr->flush();
      clock.sleep_for(wait);
      folder = secure_machine_folder_at_start();
      set_aside.insert(set_aside.end(), std::make_move_iterator(folder.set_aside.begin()),
                       std::make_move_iterator(folder.set_aside.end()));
    }
    folder.set_aside = std::move(set_aside);
  }
  auto guard = init_service_logging("helper");
  KV_INFO(kHelperTarget, "helper starting (session-1 SYSTEM secure-desktop host)", log::field("session_id", session),
          log::field("protocol", kHelperProtocol));
  report_machine_folder_check(folder);
  // One host at a time settles and serves the machine-wide store; held for the process's life.
  auto instance = take_instance_guard();
  if (!instance) {
    KV_ERROR(kHelperTarget, "another host is serving this machine; this helper ends",
             log::field("error", instance.error()));
    return std::move(instance).error();
  }
  // A status document found now is no reporting helper's (one that ended without its
  // clean-up left it, or an earlier build whose list let every user read it): it goes, or
  // is closed while someone holds it, on the status writer, before any document of this
  // helper and while the settlement goes on, so a reader slow to let it go delays neither.
  post_host_status_removal();
  // The pipe's name next: no other process may answer the desktop app while the
  // settlement waits. A name held elsewhere is named here and claimed again later.
  if (auto claimed = claim_pairing_pipe(session)) {
    options.pairing_pipe = std::make_shared<win::PipeServer>(std::move(*claimed));
  } else {
    options.pairing_pipe_error = claimed.error();
    log_pairing_pipe_unavailable(claimed.error().error.one_line());
  }
  if (options.settle_identity) KV_TRY(options.settle_identity(session));

  if (const win::HRESULT hr = win::SetProcessDpiAwareness(win::PROCESS_PER_MONITOR_DPI_AWARE); hr < 0) {
    KV_WARN(kHelperTarget, "SetProcessDpiAwareness(PER_MONITOR) failed (may already be set)",
            log::field("error", Error::hresult(static_cast<uint32_t>(hr))));
  }

  Status result;
  try {
    // A fresh single-threaded io_context on this thread; tasks still pending when the
    // session returns are destroyed with it.
    result = async::block_on(run_helper_session(session, std::move(options)));
  } catch (const std::exception& e) {
    result = Error(e.what()).context("run the helper's async runtime");
  }
  guard.reset();
  return result;
}

}  // namespace kv::service
