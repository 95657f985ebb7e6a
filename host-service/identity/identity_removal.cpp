/*
 * Takes the machine-wide identity out of its store in one of two ways: handing it back to a user's
 * own store when remote login is turned off, or wiping it on uninstall. The hand-back first picks
 * a destination from the recorded origin and the toggling user's own store, then copies on a
 * worker under a deadline, and finishes on the calling thread only when the worker ended in time.
 * Until then a failure leaves the identity in the machine-wide store and is told through the log,
 * most also on the console. The uninstall path keeps no copy and carries on past what it cannot
 * delete.
 */
#include "host-service/identity/identity_removal.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async/deadline_calls.hpp"
#include "core/identity/identity.hpp"
#include "core/identity/identity_demotion.hpp"
#include "core/identity/identity_legs.hpp"
#include "core/storage/guarded_fs.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "host-service/cli_output.hpp"
#include "host-service/identity/identity_settlement.hpp"
#include "host-service/identity/settlement_legs.hpp"
#include "host-service/protected_binary.hpp"
#include "platform/base/log.hpp"
#include "platform/win/file_attributes.hpp"
#include "platform/win/kernel32.hpp"

namespace kv::service {

namespace {

// For log fields only: an absent value reads None, without quotes, so it cannot be mistaken for a
// quoted path.
std::string optional_text(const std::optional<std::string>& v) { return v ? debug_quote(*v) : "None"; }

// ["a", "b"]
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + debug_quote(names[i]);
  return out + "]";
}

// Attributes that cannot be read count as no directory, so a profile that is gone and one that
// cannot be looked at give the same answer.
bool is_existing_directory(std::string_view p) {
  auto attrs = storage::guarded::file_attributes(p);
  return attrs.ok() && (*attrs & win::FILE_ATTRIBUTE_DIRECTORY);
}

// The store of the account this process runs as, which need not be the account the identity came
// from. Without APPDATA there is none.
std::optional<std::string> own_per_user_store() {
  const auto appdata = win::get_environment_variable("APPDATA");
  if (!appdata) return std::nullopt;
  return storage::winpath::join(*appdata, kDesktopStoreName);
}

// Removes a folder tree as an elevated process may: links met inside are removed as links.
// Not-found comes back as such.
Status remove_folder(std::string_view dir) { return storage::legs::remove_tree_checked(dir); }

// What the hand-back's caller and its worker share: the step the hand-back is at, and
// whether the caller gave it up (it then stops before its next step).
struct HandBackProgress {
  // Guards both fields below, which the worker and the caller touch from different threads.
  std::mutex mu;
  // Set just before a step begins, so after a timeout it names the last step that was allowed to
  // start.
  std::string step = "start";
  bool given_up = false;
};

}  // namespace

std::string_view demotion_reason_name(DemotionReason reason) {
  switch (reason) {
    case DemotionReason::RecordedOrigin: return "RecordedOrigin";
    case DemotionReason::NoRecord: return "NoRecord";
    case DemotionReason::RecordedOriginMissing: return "RecordedOriginMissing";
    case DemotionReason::RecordedOriginUnusable: return "RecordedOriginUnusable";
  }
  // Reached only by a value outside the enumerators; each named reason returns from the switch.
  return "NoRecord";
}

// The recorded origin wins only if it is an absolute path whose parent folder exists; the store
// folder itself may be absent. For a record of C:\Users\a\AppData\Roaming\Store, only the Roaming
// folder is looked up. In the other cases the reason says what ruled the record out and the
// toggling user's store is taken, so the destination is empty when that is absent too.
DemotionTarget choose_demotion_destination(const std::optional<std::string>& recorded,
                                           const std::optional<std::string>& own_store) {
  DemotionTarget t;
  if (!recorded) {
    t.reason = DemotionReason::NoRecord;
  } else if (!storage::winpath::is_absolute(*recorded)) {
    // Tested before the parent is looked up, so a relative record is never resolved against the
    // current directory.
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

// Returns nothing: each outcome goes to the log, and a failed or a completed move also to the
// console. The deadline bounds the hand-back alone; the look at the profile before it has its own.
void demote_machine_identity(Clock& clock, std::chrono::milliseconds deadline) {
  auto machine = storage::machine_state_dir();
  const std::string machine_dir = machine.ok() ? *machine : std::string();
  // Read before the hand-back, since the record is looked up in the same store that is wiped at
  // the end.
  const auto recorded = read_identity_origin_profile(machine_dir);
  const auto own = own_per_user_store();
  // The destination is a folder of a user's profile, which she can hold: every look at it
  // and every write into it runs on a worker the removal waits for at most a deadline.
  async::DeadlineSequence worker(clock);
  // The shared exit for a failed look or hand-back. It captures by reference, so it may be called
  // only on this thread while the function runs.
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
  // The worker gets copies of both paths, because it may still be running after this function has
  // given up and returned.
  auto chosen = worker.call<DemotionTarget>(
      [recorded, own]() -> Result<DemotionTarget> { return choose_demotion_destination(recorded, own); },
      async::kUserFileDeadline, "look at the profile of the recorded origin " + optional_text(recorded));
  if (!chosen) return kept(chosen.error(), recorded.value_or(""));
  const DemotionTarget target = std::move(*chosen);
  // Only for a fallback that found a store; with no destination at all, the next branch reports
  // instead.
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
  // An unknown own store counts as a different one, so the warning is also given when APPDATA is
  // not set.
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
  // The flag is tested and the step recorded under one lock, so a step is either recorded before
  // the caller gives up or refused afterwards. A step already let through still runs on.
  options.step = [progress](const std::string& next) {
    std::lock_guard lock(progress->mu);
    if (progress->given_up) return false;
    progress->step = next;
    return true;
  };
  // Everything is captured by value, and the options share ownership of the progress, so a worker
  // that outlasts this call still has valid data to read.
  auto report = worker.call<storage::DemotionReport>(
      [machine_dir, dest, options]() { return storage::hand_identity_to_user_store(machine_dir, dest, options); },
      deadline, "hand the machine identity to " + dest);
  if (!report) {
    // An error from a hand-back that ended in time is passed on as it is; only one that was given
    // up needs stopping and its step named.
    if (!worker.gave_up()) return kept(report.error(), dest);
    std::string at;
    {
      // Giving up and reading the step happen under the same lock, so the message names the last
      // step let through. The lock is released before the logging below.
      std::lock_guard lock(progress->mu);
      progress->given_up = true;
      at = progress->step;
    }
    return kept(Error("it was still to " + at).context(report.error().one_line()), dest);
  }
  // Runs only after a hand-back that succeeded in time, on this thread, so a late worker can never
  // reach it.
  storage::finish_demotion(machine_dir, dest, *report);
  // Survivors do not make the demotion fail: the user's store already has the identity, so they
  // are logged and the rest goes on.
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

// The identity files are wiped one step ahead of the folder, so an entry that blocks the folder's
// removal does not spare them, and those left over can be named.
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
  // Tried even when files survived, as it may still clear the rest of the folder.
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
  // The result is ignored because the parent also holds other things, such as the host-status
  // document, and may have to stay.
  if (auto parent = storage::winpath::parent(dir)) (void)storage::guarded::remove_directory(*parent);
}

}  // namespace kv::service
