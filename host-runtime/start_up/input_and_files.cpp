// Start-up: input, the clipboard and the file provider, the file settings and gate, the
// tailnet pairing door, and the capability line that sums them up.
#include "host-core/fs_provider/root_table.hpp"
#include "core/storage/win_path.hpp"
#include "host-core/fs_provider/transfers.hpp"
#include "core/storage/state_store.hpp"
#include "host-core/tailscale/verification.hpp"
#include "host-runtime/host_status.hpp"
#include "host-runtime/input_accounting.hpp"
#include "host-runtime/start_up/runtime_state.hpp"
#include "platform/base/log.hpp"

namespace kv::runtime::start_up {

void create_input_injector(StartContext& c) {
  HostRuntimeState& st = c.st;
  st.injector = c.world.create_sendinput_injector();
  // The hook takes ownership of the injector and returns the one to use. Swapping the factory for
  // null means it is called once at most.
  if (st.hooks.input_guard_factory) st.injector = std::exchange(st.hooks.input_guard_factory, nullptr)(std::move(st.injector));
  // Accounting is wrapped last and so sits outermost: a call reaches it before the guard the hook
  // may have added.
  st.injector = std::make_unique<InputAccountingInjector>(std::move(st.injector), c.clock);
}

void create_clipboard_and_files(StartContext& c) {
  HostRuntimeState& st = c.st;
  auto& platform = c.platform;
  st.clipboard = platform.files->create_clipboard_backend();
  // A supplied video feed is what marks a service host; the choice of provider below and the gate
  // word both depend on it.
  st.service_host = st.hooks.video_feed.has_value();
  if (st.service_host) {
    KV_INFO(kRuntimeLoopTarget, "[KL-HOST-FS] service host — file service refuses (no user-session worker)");
    st.file_provider = std::make_unique<files::UnavailableFileProvider>(proto::FsErrorCode::NoInteractiveUser);
  } else {
    // Files received here are noted; what a run cut off before this one left of its
    // receipts goes now.
    if (auto dir = storage::state_dir()) {
      fs_provider::set_inbound_notes_dir(storage::winpath::join(*dir, fs_provider::kInboundNotesFolder));
      (void)fs_provider::clear_abandoned_inbound_files();
    }
    st.file_provider = platform.files->create_windows_file_provider();
  }
  // Applies to whichever provider was chosen above, the refusing one included. The flag set here
  // goes into the gate word in apply_file_settings.
  if (st.hooks.file_service_factory) {
    st.file_provider = std::exchange(st.hooks.file_service_factory, nullptr)(std::move(st.file_provider));
    st.wrapped_provider = true;
  }
  // True only with a backend that supports images and with auto-sync on, so
  // load_clipboard_settings has to come earlier. With auto-sync off, the gate word carries 0
  // whatever the backend can do.
  st.clipboard_image_capability = st.clipboard && st.clipboard->supports_images() && clipboard_auto_sync();
}

FileSettings apply_file_settings(StartContext& c) {
  HostRuntimeState& st = c.st;
  auto& platform = c.platform;
  const bool allow_files = files::load_allow_file_transfer_setting();
  set_allow_controller_delete(files::load_allow_controller_delete_setting());
  lock_host_status()->allow_controller_delete = allow_controller_delete();
  st.file_gate.word = FileGateWord{st.service_host, st.wrapped_provider, st.clipboard_image_capability ? uint8_t{1} : uint8_t{0}};
  st.file_gate.files = platform.files.get();
  // The gate keeps addresses of the state's members, not their values, so it sees a provider or
  // service replaced later. The state must therefore not move while the gate is in use.
  st.file_gate.provider = &st.file_provider;
  st.file_gate.service = &st.file_service;
  st.file_gate.executor_view = &st.action_context.file_service;
  // The lambda holds its own copy of the displays handle, so it does not depend on the start
  // context outliving start-up.
  st.file_gate.lock_state = [displays = platform.displays] { return displays->query_session_lock_state(); };
  // Comes after the gate's fields are set, since both the lock query and the rebuild work from
  // them.
  const FileGateOutcome gate =
      rebuild_file_service(allow_files, *st.driver, st.file_gate, desktop_locked_for_file_gate(st.file_gate));
  lock_host_status()->allow_file_transfer = allow_files;
  return FileSettings{allow_files, gate};
}

void open_tailnet_pairing_door(StartContext& c) {
  HostRuntimeState& st = c.st;
  const bool door = tailscale::tailnet_verified_pairing_present();
  // Checked once at this step; the driver keeps the answer as a plain flag.
  st.driver->tailnet_verifier = door;
  KV_INFO(kRuntimeLoopTarget, "[KL-HOST] tailnet pairing door", log::field("tailnet_verified_pairing", door));
}

void log_advertised_capabilities(StartContext& c, const FileSettings& files) {
  HostRuntimeState& st = c.st;
  // Reads the bits from the driver's gate and the service from the state, so it belongs after
  // apply_file_settings. A null service is logged as false.
  KV_INFO(kRuntimeLoopTarget, "[KL-HOST] clipboard-image capability advertised",
          log::field("blob_caps", static_cast<uint64_t>(st.driver->file_gate.capability_bits)),
          log::field("file_transfer_allowed", files.allow_files), log::field("fs_browse", files.gate.fs_browse()),
          log::field("file_service", st.file_service != nullptr));
}

}  // namespace kv::runtime::start_up
