#include "host-service/removal.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "core/async/deadline_calls.hpp"
#include "core/storage/guarded_fs.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "host-service/cli_output.hpp"
#include "host-service/firewall.hpp"
#include "host-service/identity/identity_removal.hpp"
#include "host-service/instance_guard.hpp"
#include "host-service/protected_binary.hpp"
#include "host-service/scm_handle.hpp"
#include "host-service/service_install.hpp"
#include "host-service/service_state_wait.hpp"
#include "host-service/vdd_install.hpp"
#include "host-windows/service_probe.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/file_attributes.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/process.hpp"

namespace kv::service {

namespace {

const std::string kRemovalServiceName(host_windows::kHostServiceName);

std::string mode_flag(RemovalMode mode) {
  return mode == RemovalMode::Purge ? std::string("--purge-app") : "--" + std::string(intent_word(mode));
}

// What an operator does when the service could not be seen stopped: nothing was removed.
Error still_running(Error cause, RemovalMode mode) {
  return std::move(cause).context(kRemovalServiceName + " was not seen Stopped, so nothing was removed: stop it (sc stop " +
                                  kRemovalServiceName + ") and run " + mode_flag(mode) + " again");
}

// Another host of this machine (a console run, or a helper the service did not end) uses
// the identity and the program data for as long as it holds the single-instance guard:
// nothing may be removed under it. The guard is held until the removal is done, so no host
// starts in the middle of it.
Status hold_guard_for_removal(RemovalMode mode, std::optional<win::File>& guard) {
  auto held = hold_instance_guard_if_free(kEndingHostWait);
  if (!held && held.error().os_code() != win::ERROR_SHARING_VIOLATION) {
    // Not a host's hold: the removal goes on as it did before the guard existed.
    KV_WARN(kInstallTarget, "could not look at the single-instance guard; going on without it",
            log::field("error", held.error()));
    return ok();
  }
  if (!held) {
    KV_WARN(kInstallTarget, "another host of this machine is running; nothing removed", log::field("error", held.error()));
    return std::move(held).error().context(
        "another host of this machine is running, so nothing was removed: stop it first (Ctrl+C where `make run` or "
        "kelvara-host-service --console runs) and run " +
        mode_flag(mode) + " again");
  }
  guard = std::move(*held);
  return ok();
}

// Asks a running service to stop and waits until it has: the registration, the rules and
// the identity must not go while the service can still use them or write them back. Fails
// unless Stopped was seen. `stop_sent` tells whether this removal asked it to stop.
Status stop_and_wait(const ScHandle& svc, RemovalMode mode, Clock& clock, bool& stop_sent) {
  stop_sent = false;
  auto state = query_service_state(svc);
  if (!state) {
    KV_WARN(kInstallTarget, "query_status failed; nothing removed", log::field("error", state.error()));
    return still_running(std::move(state).error().context("query the service's state"), mode);
  }
  if (*state == win::SERVICE_STOPPED) return ok();
  // The service's own process reports Stopped before it has ended: it is waited for too
  // (within the deadline), so that a start again never meets the run that is ending.
  win::OwnedHandle process;
  if (const auto pid = query_service_process_id(svc); pid && *pid != 0)
    process = win::OwnedHandle(win::OpenProcess(win::SYNCHRONIZE, 0, *pid));
  win::SERVICE_STATUS status{};
  // A service already stopping is only waited for.
  if (*state != win::SERVICE_STOP_PENDING && win::ControlService(svc.get(), win::SERVICE_CONTROL_STOP, &status)) {
    stop_sent = true;
  } else if (*state != win::SERVICE_STOP_PENDING) {
    Error refused = last_win32_error();
    // A service that stopped, or began to stop, between the query and the request refuses it.
    const auto now = query_service_state(svc);
    if (now && *now == win::SERVICE_STOPPED) return ok();
    if (!now || *now != win::SERVICE_STOP_PENDING) {
      KV_WARN(kInstallTarget, "stop request failed; nothing removed", log::field("error", refused));
      return still_running(std::move(refused).context("ask the service to stop"), mode);
    }
  }
  const auto deadline = clock.mono_now() + kServiceStateWait;
  const auto wait = wait_for_service_state(svc, win::SERVICE_STOPPED, clock, deadline, OnQueryError::AskAgain);
  if (!wait.reached) {
    KV_WARN(kInstallTarget, "service did not reach Stopped in time; nothing removed",
            log::field("service", kRemovalServiceName), log::display("last_state", last_seen_text(wait)));
    return still_running(Error(missed_state_text(win::SERVICE_STOPPED, wait)), mode);
  }
  wait_for_process_end(process, clock, deadline);
  return ok();
}

// What a purge could not remove: each entry with why.
using LeftBehind = std::vector<std::pair<std::string, Error>>;

// The purge's deletes and listings: a file users may read (a log an earlier build left so, a
// report, the installed executable) may be held with an oplock that is never let go of.
// Each runs within the deadline on a lane of the purge's own; one past it is named among
// what stayed (it may still go once its holder lets go), and the purge goes on.
async::DeadlineLane& purge_lane() {
  static auto* const lane = new async::DeadlineLane({"purge", 4, false});
  return *lane;
}

template <class T>
Result<T> purge_call(std::function<Result<T>()> work, const std::string& doing, Clock& clock) {
  auto got = purge_lane().call<Result<T>>(std::move(work), async::kUserFileDeadline, doing, clock);
  if (!got) return std::move(got.error().error);
  return std::move(got).value();
}

// Removes the tree at `path` as storage::legs::remove_tree_checked does (links met inside are
// removed as links), and adds to `left` every entry that stayed, the deepest first: a folder
// that stayed only because something in it did is not named again. Whether anything was
// there at all.
bool remove_tree_naming_what_stays(const std::string& path, LeftBehind& left, Clock& clock) {
  auto attrs = storage::guarded::file_attributes(path);
  if (!attrs) {
    if (storage::is_not_found(attrs.error())) return false;
    left.emplace_back(path, std::move(attrs).error());
    return true;
  }
  const auto remove_folder = [&] {
    return purge_call<void>([path] { return storage::guarded::remove_directory(path); }, "remove the folder " + path,
                            clock);
  };
  const bool is_link = *attrs & win::FILE_ATTRIBUTE_REPARSE_POINT;
  if (is_link || !(*attrs & win::FILE_ATTRIBUTE_DIRECTORY)) {
    if (is_link && (*attrs & win::FILE_ATTRIBUTE_DIRECTORY) && remove_folder().ok()) return true;
    if (auto st = purge_call<void>([path] { return storage::guarded::delete_file(path); }, "delete " + path, clock);
        !st && !storage::is_not_found(st.error()))
      left.emplace_back(path, std::move(st).error());
    return true;
  }
  const size_t before = left.size();
  if (auto names = purge_call<std::vector<std::string>>([path] { return storage::guarded::list_directory(path); },
                                                        "list " + path, clock);
      names.ok()) {
    for (const auto& name : *names) (void)remove_tree_naming_what_stays(storage::winpath::join(path, name), left, clock);
  } else {
    left.emplace_back(path, std::move(names).error());
    return true;
  }
  if (auto st = remove_folder(); !st && left.size() == before && !storage::is_not_found(st.error()))
    left.emplace_back(path, std::move(st).error());
  return true;
}

// Purges the folder; what stays is named (logged and said) and added to `left`.
void purge_folder(const std::string& dir, std::string_view done, std::string_view absent, std::string_view failed,
                  LeftBehind& left, Clock& clock) {
  LeftBehind here;
  if (!remove_tree_naming_what_stays(dir, here, clock)) {
    if (!absent.empty()) KV_INFO(kInstallTarget, absent, log::field("dir", dir));
    return;
  }
  if (here.empty()) {
    KV_INFO(kInstallTarget, done, log::field("dir", dir));
    cli_print("purged " + dir);
    return;
  }
  for (auto& [path, error] : here) {
    KV_WARN(kInstallTarget, failed, log::field("error", error), log::field("path", path));
    cli_print("WARNING could not remove " + path + ": " + error.one_line());
    left.emplace_back(std::move(path), std::move(error));
  }
}

}  // namespace

std::string_view intent_word(RemovalMode mode) {
  switch (mode) {
    case RemovalMode::Uninstall: return "uninstall";
    case RemovalMode::Purge: return "purge";
    case RemovalMode::DisableRemoteLogin: return "disable-remote-login";
  }
  return "uninstall";
}

namespace {

// The removal, holding the single-instance guard in `guard` from before anything goes.
Status remove_installation(RemovalMode mode, Clock& clock, std::optional<win::File>& guard,
                           std::chrono::milliseconds hand_back_deadline) {
  const std::string protected_path = host_windows::expected_service_binary_path();
  auto scm = open_service_manager(win::SC_MANAGER_CONNECT);
  if (!scm) return std::move(scm).error().context("open SCM (needs elevation)");
  auto svc = open_named_service(*scm, kRemovalServiceName, win::SERVICE_DELETE | win::SERVICE_STOP | win::SERVICE_QUERY_STATUS);
  if (!svc) {
    // Only a service that is not registered leaves rules and a driver that nothing uses; a
    // service that exists but could not be opened is still live and keeps them.
    if (svc.error().os_code() == win::ERROR_SERVICE_DOES_NOT_EXIST) {
      KV_TRY(hold_guard_for_removal(mode, guard));
      remove_firewall_rules();
      remove_vdd_driver(protected_path);
      return std::move(svc).error().context("open_service (already uninstalled?)");
    }
    return std::move(svc).error().context("open_service (needs elevation; nothing was removed)");
  }
  bool stop_sent = false;
  if (auto st = stop_and_wait(*svc, mode, clock, stop_sent); !st) return st;
  if (stop_sent) cli_print("stopped " + kRemovalServiceName);
  // The service's own helper ended with it; a host still holding the guard is another one.
  // Which of the two held it cannot be told before the stop, so a service stopped for
  // nothing is started again.
  if (auto st = hold_guard_for_removal(mode, guard); !st) {
    if (!stop_sent) return st;
    return failed_after_stop(std::move(st).error(), *scm, "removal", clock);
  }
  if (!win::DeleteService(svc->get())) {
    Error refused = last_win32_error().context("delete service");
    if (!stop_sent) return refused;
    return failed_after_stop(std::move(refused), *scm, "removal", clock);
  }
  KV_INFO(kInstallTarget, "service deleted", log::field("service", kRemovalServiceName), log::display("intent", intent_word(mode)));
  cli_print("uninstalled service " + kRemovalServiceName);
  remove_firewall_rules();
  remove_vdd_driver(protected_path);
  if (mode == RemovalMode::DisableRemoteLogin) {
    demote_machine_identity(clock, hand_back_deadline);
    KV_INFO(kInstallTarget,
            "machine-wide identity handled as a TOGGLE, not an app removal: the set was moved down to the per-user "
            "store. The service registration is gone, so nothing can answer the relay from the machine store either "
            "way",
            log::display("intent", intent_word(mode)));
    return ok();
  }
  wipe_machine_identity_files();
  return ok();
}

}  // namespace

Status remove_service_installation(RemovalMode mode, Clock& clock, std::chrono::milliseconds hand_back_deadline) {
  std::optional<win::File> guard;
  return remove_installation(mode, clock, guard, hand_back_deadline);
}

Status purge_app(Clock& clock) {
  std::optional<win::File> guard;
  if (auto st = remove_installation(RemovalMode::Purge, clock, guard, kHandBackDeadline); !st) {
    // Only a machine without the service may lose its binaries: a live service that could
    // not be removed keeps running from them.
    if (st.error().os_code() != win::ERROR_SERVICE_DOES_NOT_EXIST) return std::move(st).context("nothing was purged");
    KV_INFO(kInstallTarget, "purge: no service to delete (already-clean machine?), continuing",
            log::field("error", st.error()));
  }
  wipe_machine_identity_files();
  LeftBehind left;
  const std::string protected_path = host_windows::expected_service_binary_path();
  if (auto dir = storage::winpath::parent(protected_path)) {
    (void)reap_binary_holders(protected_path);
    purge_folder(*dir, "purged protected binary directory", "", "FAILED to purge an entry of the protected binary "
                 "directory", left, clock);
  }
  // The guard's lock file lies in the program data, which goes now.
  guard.reset();
  if (auto machine = storage::machine_state_dir(); machine.ok()) {
    if (auto app_data = storage::winpath::parent(*machine))
      purge_folder(*app_data, "purged machine-wide app data", "machine-wide app data already absent",
                   "FAILED to purge an entry of the machine-wide app data", left, clock);
  }
  if (!left.empty()) {
    std::string names;
    for (const auto& [path, error] : left) names += (names.empty() ? "" : ", ") + path;
    return Error("purge incomplete: " + std::to_string(left.size()) + " item(s) could not be removed (" + names +
                 "): end what holds them open and run --purge-app again");
  }
  cli_print("purge complete");
  return ok();
}

}  // namespace kv::service
