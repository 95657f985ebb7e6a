// Start-up: accepting armed, the clipboard settings, and the host status the operator
// first sees.
#include "core/storage/settings.hpp"
#include "host-runtime/host_status.hpp"
#include "host-runtime/start_up/runtime_state.hpp"
#include "platform/base/log.hpp"

namespace kv::runtime::start_up {

void arm_accepting() {
  set_accepting(true);
  KV_INFO(kRuntimeLoopTarget, "[KL-ACCEPTING] armed at runtime start (accepting=true)");
}

void load_clipboard_settings() {
  // A failed migration does not stop start-up: it is logged and the flag below is read all the
  // same.
  if (auto migrated = storage::apply_clipboard_default_on_migration(); !migrated.ok()) {
    KV_WARN(kRuntimeLoopTarget, "clipboard default-on migration failed; will retry next start",
            log::field("error", migrated.error().one_line()));
  }
  // Read after the migration so this run sees what it wrote; the clipboard-image capability is
  // later derived from this value.
  set_clipboard_auto_sync(storage::read_flag_default_on("clipboard-auto-sync"));
}

void publish_start_status(StartContext& c) {
  HostRuntimeState& st = c.st;
  // Built before the lock is taken, so the status is held only for the assignments below.
  auto rows = build_roster_status_rows();
  auto status = lock_host_status();
  status->device_id = st.identity.device_id;
  status->paired_clients = std::move(rows);
  status->relay = kRelayConnecting;
  status->accepting = true;
  status->clipboard_auto_sync = clipboard_auto_sync();
}

}  // namespace kv::runtime::start_up
