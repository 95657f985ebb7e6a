#include "host-service/removal.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/storage/guarded_fs.hpp"
#include "core/identity/identity.hpp"
#include "core/identity/identity_demotion.hpp"
#include "core/identity/identity_legs.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "host-service/cli_output.hpp"
#include "core/async/deadline_calls.hpp"
#include "host-service/firewall.hpp"
#include "host-service/identity/identity_settlement.hpp"
#include "host-service/instance_guard.hpp"
#include "host-service/protected_binary.hpp"
#include "host-service/scm_handle.hpp"
#include "host-service/service_install.hpp"
#include "host-service/service_state_wait.hpp"
#include "host-service/identity/settlement_legs.hpp"
#include "host-service/vdd_install.hpp"
#include "host-windows/service_probe.hpp"
#include "platform/log.hpp"
#include "platform/utf.hpp"
#include "platform/win/file_attributes.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/process.hpp"

namespace kv::service {

namespace {

const std::string kRemovalServiceName(host_windows::kHostServiceName);

std::string optional_text(const std::optional<std::string>& v) { return v ? debug_quote(*v) : "None"; }

// ["a", "b"]
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + debug_quote(names[i]);
  return out + "]";
}

bool is_existing_directory(std::string_view p) {
  auto attrs = storage::guarded::file_attributes(p);
  return attrs.ok() && (*attrs & win::FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::string> own_per_user_store() {
  const auto appdata = win::get_environment_variable("APPDATA");
  if (!appdata) return std::nullopt;
  return storage::winpath::join(*appdata, kDesktopStoreName);
}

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

// What the hand-back's caller and its worker share: the step the hand-back is at, and
// whether the caller gave it up (it then stops before its next step).
struct HandBackProgress {
  std::mutex mu;
  std::string step = "start";
  bool given_up = false;
};

void demote_machine_identity(Clock& clock, std::chrono::milliseconds deadline) {
  auto machine = storage::machine_state_dir();
  const std::string machine_dir = machine.ok() ? *machine : std::string();
  const auto recorded = read_identity_origin_profile(machine_dir);
  const auto own = own_per_user_store();
  // The destination is a folder of a user's profile, which she can hold: every look at it
  // and every write into it runs on a worker the removal waits for at most a deadline.
  async::DeadlineSequence worker(clock);
  const auto kept = [&](const Error& why, const std::string& dest) {
    KV_ERROR(kInstallTarget,
             "the machine-wide identity could NOT be demoted; it is left in place. Remote login can be turned back on "
             "to reach it unchanged. The app will host under its own per-user identity until then, and the roster the "
             "desktop converged from the status snapshot before this call is what keeps those pairings visible",
             log::field("error", why), log::field("machine_dir", machine_dir), log::field("dest", dest));
    cli_print("remote login disabled; the machine identity could not be moved and was KEPT (this is not an "
              "uninstall): " +
              why.one_line());
  };
  auto chosen = worker.call<DemotionTarget>(
      [recorded, own]() -> Result<DemotionTarget> { return choose_demotion_destination(recorded, own); },
      async::kUserFileDeadline, "look at the profile of the recorded origin " + optional_text(recorded));
  if (!chosen) return kept(chosen.error(), recorded.value_or(""));
  const DemotionTarget target = std::move(*chosen);
  if (target.dest && target.reason != DemotionReason::RecordedOrigin) {
    KV_ERROR(kInstallTarget,
             "demoting the machine identity to the user PERFORMING the toggle rather than the user it came from "
             "(owner rule Q2(b) could not be honoured)",
             log::display("reason", demotion_reason_name(target.reason)), log::display("recorded", optional_text(recorded)),
             log::field("dest", *target.dest));
  }
  if (!target.dest) {
    KV_ERROR(kInstallTarget,
             "no per-user store could be resolved for the Remote-login-OFF demotion; the machine identity is LEFT IN "
             "PLACE rather than moved to a directory nobody owns. Turning Remote login back on restores it unchanged "
             "(`AlreadyPinned`), so nothing is lost — but the app will host under its own identity until then",
             log::field("machine_dir", machine_dir), log::display("recorded", optional_text(recorded)));
    return;
  }
  const std::string& dest = *target.dest;
  if (!own || !storage::winpath::same_path(dest, *own)) {
    KV_WARN(kInstallTarget,
            "the demotion destination is not this process's own %APPDATA%: the identity is being written into ANOTHER "
            "account's profile by an elevated token. Readability there rests on the profile's inherited ACEs, which "
            "this build has never measured on Windows",
            log::field("dest", dest), log::display("toggling", optional_text(own)));
  }
  // The identity is handed to her store first; the machine-wide store is wiped here, and
  // only once the hand-back ended in time: a hand-back given up stops at its next step and
  // never wipes anything, so the identity stays machine-wide whatever it still does.
  auto progress = std::make_shared<HandBackProgress>();
  storage::HandBackOptions options;
  options.step = [progress](const std::string& next) {
    std::lock_guard lock(progress->mu);
    if (progress->given_up) return false;
    progress->step = next;
    return true;
  };
  auto report = worker.call<storage::DemotionReport>(
      [machine_dir, dest, options]() { return storage::hand_identity_to_user_store(machine_dir, dest, options); },
      deadline, "hand the machine identity to " + dest);
  if (!report) {
    if (!worker.gave_up()) return kept(report.error(), dest);
    std::string at;
    {
      std::lock_guard lock(progress->mu);
      progress->given_up = true;
      at = progress->step;
    }
    return kept(Error("it was still to " + at).context(report.error().one_line()), dest);
  }
  storage::finish_demotion(machine_dir, dest, *report);
  if (!report->survivors.empty()) {
    KV_ERROR(kInstallTarget,
             "PARTIAL machine-wide identity wipe after a SUCCESSFUL demotion: these files outlived the move. The "
             "identity is safe in the per-user store, but a surviving noise-private-key or device-id here is the "
             "residue that lets the next service start read a second identity for this machine",
             log::field("machine_dir", machine_dir), log::display("survivors", quoted_list(report->survivors)));
  }
  if (report->outcome == storage::DemotionOutcome::DemotedDisplacingDifferentIdentity) {
    KV_ERROR(kInstallTarget,
             "the per-user store held a DIFFERENT identity than the machine one; it was set aside rather than "
             "destroyed. Controllers pinned only to the displaced device id must be paired again — no client can be "
             "told this happened (there is no supersede message on the wire)",
             log::field("dest", dest), log::display("backup", optional_text(report->displaced)));
  }
  if (report->discarded_stray) {
    KV_WARN(kInstallTarget,
            "discarded a pairing-less stray device-id left in the per-user store by an earlier build; it was never an "
            "identity any controller could reach",
            log::field("dest", dest), log::field("stray_device_id", *report->discarded_stray));
  }
  KV_INFO(kInstallTarget, "machine-wide identity demoted", log::display("outcome", storage::debug_form(report->outcome)),
          log::field("dest", dest), log::field("displaced_backup_count", report->displaced_backup_count));
  cli_print("remote login disabled; the machine identity was moved back to the per-user store");
}

// Removes a folder tree as an elevated process may: links met inside are removed as links.
// Not-found comes back as such.
Status remove_folder(std::string_view dir) { return storage::legs::remove_tree_checked(dir); }

// What a purge could not remove: each entry with why.
using LeftBehind = std::vector<std::pair<std::string, Error>>;

// Removes the tree at `path` as remove_folder does, and adds to `left` every entry that
// stayed, the deepest first: a folder that stayed only because something in it did is not
// named again. Whether anything was there at all.
bool remove_tree_naming_what_stays(const std::string& path, LeftBehind& left) {
  auto attrs = storage::guarded::file_attributes(path);
  if (!attrs) {
    if (storage::is_not_found(attrs.error())) return false;
    left.emplace_back(path, std::move(attrs).error());
    return true;
  }
  const bool is_link = *attrs & win::FILE_ATTRIBUTE_REPARSE_POINT;
  if (is_link || !(*attrs & win::FILE_ATTRIBUTE_DIRECTORY)) {
    if (is_link && (*attrs & win::FILE_ATTRIBUTE_DIRECTORY) && storage::guarded::remove_directory(path).ok()) return true;
    if (auto st = storage::guarded::delete_file(path); !st && !storage::is_not_found(st.error()))
      left.emplace_back(path, std::move(st).error());
    return true;
  }
  const size_t before = left.size();
  if (auto names = storage::guarded::list_directory(path); names.ok()) {
    for (const auto& name : *names) (void)remove_tree_naming_what_stays(storage::winpath::join(path, name), left);
  } else {
    left.emplace_back(path, std::move(names).error());
    return true;
  }
  if (auto st = storage::guarded::remove_directory(path); !st && left.size() == before &&
                                                          !storage::is_not_found(st.error()))
    left.emplace_back(path, std::move(st).error());
  return true;
}

// Purges the folder; what stays is named (logged and said) and added to `left`.
void purge_folder(const std::string& dir, std::string_view done, std::string_view absent, std::string_view failed,
                  LeftBehind& left) {
  LeftBehind here;
  if (!remove_tree_naming_what_stays(dir, here)) {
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

std::string_view demotion_reason_name(DemotionReason reason) {
  switch (reason) {
    case DemotionReason::RecordedOrigin: return "RecordedOrigin";
    case DemotionReason::NoRecord: return "NoRecord";
    case DemotionReason::RecordedOriginMissing: return "RecordedOriginMissing";
    case DemotionReason::RecordedOriginUnusable: return "RecordedOriginUnusable";
  }
  return "NoRecord";
}


DemotionTarget choose_demotion_destination(const std::optional<std::string>& recorded,
                                           const std::optional<std::string>& own_store) {
  DemotionTarget t;
  if (!recorded) {
    t.reason = DemotionReason::NoRecord;
  } else if (!storage::winpath::is_absolute(*recorded)) {
    t.reason = DemotionReason::RecordedOriginUnusable;
  } else if (auto parent = storage::winpath::parent(*recorded); !parent || !is_existing_directory(*parent)) {
    t.reason = DemotionReason::RecordedOriginMissing;
  } else {
    t.reason = DemotionReason::RecordedOrigin;
    t.dest = *recorded;
    return t;
  }
  t.dest = own_store;
  return t;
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

void wipe_machine_identity_files() {
  auto machine = storage::machine_state_dir();
  if (!machine) return;
  const std::string dir = *machine;
  const auto survivors = storage::wipe_identity_files(dir);
  if (!survivors.empty()) {
    KV_ERROR(kInstallTarget,
             "PARTIAL identity wipe: these identity files SURVIVED the uninstall. If noise-private-key or agent-token "
             "is among them the credential outlived the removal; if device-id is absent while key material remains, "
             "the next service start will mint an orphan identity and register unauthenticated",
             log::field("dir", dir), log::display("survivors", quoted_list(survivors)));
    cli_print("WARNING identity files survived the wipe: " + quoted_list(survivors));
  }
  auto st = remove_folder(dir);
  if (st.ok()) {
    KV_INFO(kInstallTarget, "wiped machine-wide identity store", log::field("dir", dir));
    cli_print("wiped machine-wide identity " + dir);
  } else if (storage::is_not_found(st.error())) {
    KV_INFO(kInstallTarget, "machine-wide identity store already absent", log::field("dir", dir));
  } else {
    KV_WARN(kInstallTarget,
            "could not remove the machine-wide store DIRECTORY (an entry is held open); the identity files were "
            "removed separately — see any PARTIAL identity wipe error above",
            log::field("error", st.error()), log::field("dir", dir));
  }
  if (auto parent = storage::winpath::parent(dir)) (void)storage::guarded::remove_directory(*parent);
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
                 "directory", left);
  }
  // The guard's lock file lies in the program data, which goes now.
  guard.reset();
  if (auto machine = storage::machine_state_dir(); machine.ok()) {
    if (auto app_data = storage::winpath::parent(*machine))
      purge_folder(*app_data, "purged machine-wide app data", "machine-wide app data already absent",
                   "FAILED to purge an entry of the machine-wide app data", left);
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
