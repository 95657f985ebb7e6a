/*
 * Copies the identity of a source store into a per-user store, then wipes the source. hand_back
 * reads the source, stages copies beside their targets, discards or backs up a different identity
 * found there, publishes by rename and writes a marker; finish_demotion does the wipe. That order
 * matters: the source may be wiped only after the hand-back has succeeded, because until then it
 * may hold the only whole copy. Work on the destination is announced through UserStore, whose
 * callback can stop it and whose deadline limits its file reads.
 */
#include "core/identity/identity_demotion.hpp"

#include <algorithm>

#include "core/async/deadline_calls.hpp"
#include "core/storage/guarded_fs.hpp"
#include "core/identity/identity.hpp"
#include "core/identity/identity_legs.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/untrusted_read.hpp"
#include "core/storage/win_path.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/base/utf_lossy.hpp"
#include "platform/win/fileapi.hpp"

namespace kv::storage {

namespace {

constexpr std::string_view kDemoting = ".demoting";
// count_displaced_backups recognises a backup by this prefix alone, so the folder names built in
// displace_identity_in must start with it.
constexpr std::string_view kDisplacedPrefix = "displaced-";
constexpr std::string_view kDeviceId = "device-id";
constexpr std::string_view kNoisePrivateKey = "noise-private-key";

// The hand-back's look at the per-user store, one file operation at a time: each is first
// told to the caller, who may end the hand-back there, and each read ends within the
// deadline.
class UserStore {
 public:
  UserStore(std::string_view dir, const HandBackOptions& options) : dir_(dir), options_(options) {}

  std::string path(std::string_view name) const { return winpath::join(dir_, name); }
  // Before each operation on the store: what it is ("write <path>").
  Status next(const std::string& what) const {
    // Without a callback nothing can end the hand-back, and the operation goes ahead.
    if (!options_.step || options_.step(what)) return ok();
    return Error("the hand-back was given up before it would " + what);
  }
  Result<bool> present(std::string_view name) const {
    KV_TRY(next("look at " + path(name)));
    // Any failure to get the metadata counts as not there, unlike store_file_present, which
    // returns such failures as errors.
    return guarded::file_metadata(path(name)).ok();
  }
  // The file's bytes; none when it cannot be read (absent, refused, not a regular file). A
  // read that gives no answer in time fails: what the file holds cannot be told then.
  Result<std::optional<std::string>> read(std::string_view name) const {
    KV_TRY(next("read " + path(name)));
    // The size cap is chosen by the file's name, so a swollen file in the user's folder is refused
    // as TooLarge instead of being loaded whole.
    auto bytes = read_untrusted_file(path(name), legs::store_file_cap(name), name, options_.read_deadline);
    if (bytes.ok()) return std::optional<std::string>(std::move(bytes).value());
    UntrustedReadError refused = std::move(bytes).error();
    using Kind = UntrustedReadError::Kind;
    if (refused.kind == Kind::TimedOut)
      return async::missed_deadline("read " + path(name), options_.read_deadline);
    // Only a file that is not there, cannot be opened or is refused for what it is counts
    // as none; a read that was not made at all tells nothing of what the file holds.
    if (refused.kind != Kind::Unreadable && refused.kind != Kind::NotARegularFile && refused.kind != Kind::TooLarge)
      return std::move(refused.error).context("could not read " + path(name));
    // Unreadable includes the ordinary case of an absent file and stays quiet; a file refused for
    // its type or size is worth a warning.
    if (refused.kind != Kind::Unreadable) {
      KV_WARN(kLogTarget, "refused a file of a store another account can write; it is neither followed nor copied",
              log::field("file", path(name)), log::field("why", refused.error));
    }
    return std::optional<std::string>();
  }
  // The file's content as text without surrounding white space; none when it cannot be read
  // or is not UTF-8.
  Result<std::optional<std::string>> read_trimmed(std::string_view name) const {
    KV_TRY_ASSIGN(const auto bytes, read(name));
    if (!bytes || !utf8_valid(*bytes)) return std::optional<std::string>();
    return std::optional<std::string>(std::string(trim_white_space(*bytes)));
  }

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  // Held by reference, so the options must outlive this object. The wrappers at the end of the
  // file keep them in a named local for that reason.
  const HandBackOptions& options_;
};

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quote(*text) + ")" : "None";
}

std::optional<std::string> bytes_of(const std::vector<legs::FileBytes>& files, std::string_view name) {
  for (const auto& f : files)
    if (f.name == name) return f.bytes;
  return std::nullopt;
}

// Only the device id and private key decide. A destination file that is absent or unreadable does
// not count as different, so an empty store gives false, while a file that the machine side lacks
// does count. The bytes are compared untrimmed: the same id with an added line break differs.
Result<bool> store_differs(const UserStore& dst, const std::optional<std::string>& machine_device_id,
                           const std::optional<std::string>& machine_private_key) {
  auto differs = [&](std::string_view name, const std::optional<std::string>& machine) -> Result<bool> {
    KV_TRY_ASSIGN(const auto bytes, dst.read(name));
    return bytes.has_value() && (!machine || *bytes != *machine);
  };
  KV_TRY_ASSIGN(const bool id_differs, differs(kDeviceId, machine_device_id));
  if (id_differs) return true;
  return differs(kNoisePrivateKey, machine_private_key);
}

// A displacement stopped part-way has moved the device id (it goes first) and left the
// rest of that identity behind. Those files differ from the machine's and must follow it
// into a backup: publishing the machine's files would overwrite them.
Result<bool> displacement_left_unfinished(const UserStore& dst, const std::vector<legs::FileBytes>& machine) {
  KV_TRY_ASSIGN(const bool id_there, dst.present(kDeviceId));
  if (id_there) return false;
  for (auto name : {"noise-public-key", "agent-token", "paired-clients"}) {
    KV_TRY_ASSIGN(const auto bytes, dst.read(name));
    // A file that the machine-wide store does not have compares as none against its bytes and so
    // counts as different, which keeps it from being left beside a foreign identity.
    if (bytes && bytes_of(machine, name) != *bytes) return true;
  }
  return false;
}

// Gives the id only when none of the four other identity files is there and the id is readable and
// not blank. hand_back deletes such an id; on none it moves what it finds into a backup, so a
// doubtful case is kept rather than lost.
Result<std::optional<std::string>> lone_device_id_in(const UserStore& dir) {
  for (auto name : {"noise-private-key", "noise-public-key", "agent-token", "paired-clients"}) {
    KV_TRY_ASSIGN(const bool there, dir.present(name));
    if (there) return std::optional<std::string>();
  }
  KV_TRY_ASSIGN(auto id, dir.read_trimmed(kDeviceId));
  if (!id || id->empty()) return std::optional<std::string>();
  return id;
}

// Moves the identity files into a new backup folder inside the same store and returns its path. A
// failure part-way leaves some files moved and the rest in place; displacement_left_unfinished
// recognises that state on the next run.
Result<std::string> displace_identity_in(const UserStore& dir) {
  // Only a label: a device id that does not answer in time names the backup "unknown" (a
  // hand-back given up ends here).
  const auto id = dir.read_trimmed(kDeviceId);
  // The failed read may have been a slow file or a refusal by the caller. Asking the callback
  // again tells them apart, provided it keeps refusing once it has refused.
  if (!id) KV_TRY(dir.next("name the backup in " + dir.dir()));
  const std::optional<std::string> text = id ? *id : std::nullopt;
  // The text comes from a file in the user's store and becomes part of a path, so it is used only
  // if it passes the label check.
  const std::string label = text && legs::is_device_id_label(*text) ? *text : "unknown";
  const std::string stem = std::string(kDisplacedPrefix) + label + "-" + std::to_string(unix_now_secs());
  std::string backup = dir.path(stem + ".bak");
  // Two displacements of one id in the same second would share a name. If displaced-X-100.bak
  // exists, displaced-X-100-1.bak is tried, then displaced-X-100-2.bak, and so on.
  for (uint64_t n = 1;; ++n) {
    KV_TRY(dir.next("look at " + backup));
    if (!guarded::file_metadata(backup).ok()) break;
    backup = dir.path(stem + "-" + std::to_string(n) + ".bak");
  }
  KV_TRY(dir.next("create " + backup));
  KV_TRY(guarded::create_directory_all(backup));
  // The device id must stay first, since its absence is what displacement_left_unfinished looks
  // for. The sentinel moves too, so that no stamp stays behind for an identity that has left.
  static constexpr std::string_view kMoved[] = {kDeviceId,     kNoisePrivateKey, "noise-public-key",
                                                "agent-token", "paired-clients", kMigrationSentinel};
  for (auto name : kMoved) {
    KV_TRY_ASSIGN(const bool there, dir.present(name));
    if (!there) continue;
    KV_TRY(dir.next("move " + dir.path(name) + " into " + backup));
    KV_TRY(guarded::move_file(dir.path(name), winpath::join(backup, name), 0));
  }
  return backup;
}

Result<size_t> count_backups_in(const UserStore& dir) {
  KV_TRY(dir.next("list " + dir.dir()));
  return count_displaced_backups(dir.dir());
}

Result<DemotionReport> hand_back(std::string_view src, const UserStore& dst) {
  KV_TRY_ASSIGN(const std::vector<std::string> names, present_identity_files(src));
  KV_TRY_ASSIGN(const bool coherent, store_identity_is_coherent(src));
  // A source with some files but no coherent pair is refused. With no files at all, the
  // destination decides whether this is a repeat of a finished demotion or there is nothing to
  // demote.
  if (!coherent) {
    if (!names.empty()) {
      return Error("refusing to demote a PARTIAL machine-wide identity: " + std::string(src) + " holds " +
                   legs::debug_list(names) +
                   " but not both of device-id and noise-private-key. Moving that downward would give the "
                   "orphaned-residue shape a second home instead of repairing it");
    }
    KV_TRY(dst.next("look at " + dst.dir()));
    KV_TRY_ASSIGN(const bool demoted_before, store_identity_is_coherent(dst.dir()));
    // After an earlier run the source is wiped and the destination coherent, so calling again
    // succeeds without changing either store.
    if (demoted_before) {
      DemotionReport report;
      report.outcome = DemotionOutcome::AlreadyDemoted;
      KV_TRY_ASSIGN(report.displaced_backup_count, count_backups_in(dst));
      return report;
    }
    return Error("no identity to demote: " + std::string(src) + " holds none of the identity files and " +
                 dst.dir() + " holds no coherent identity either");
  }
  // The source files are all in memory before the destination is touched, so a failed read leaves
  // the user's store as it was.
  KV_TRY_ASSIGN(const auto files, legs::read_identity_files(src, names, ""));
  KV_TRY(dst.next("create " + dst.dir()));
  KV_TRY(guarded::create_directory_all(dst.dir()));
  // All copies are staged before anything in the destination is deleted or moved aside, so a full
  // disk or a refused write here leaves the user's present identity in place.
  for (const auto& f : files) {
    const std::string staged = dst.path(legs::staged_name(f.name, kDemoting));
    KV_TRY(dst.next("write " + staged));
    KV_TRY(legs::write_new_file_synced(staged, f.bytes));
  }

  DemotionReport report;
  const auto machine_id = bytes_of(files, kDeviceId);
  KV_TRY_ASSIGN(const bool differs, store_differs(dst, machine_id, bytes_of(files, kNoisePrivateKey)));
  // Asked only when id and key show no difference, since either finding leads to the same clearing
  // of the destination.
  KV_TRY_ASSIGN(const bool unfinished, differs ? Result<bool>(false) : displacement_left_unfinished(dst, files));
  if (differs || unfinished) {
    KV_TRY_ASSIGN(auto stray, lone_device_id_in(dst));
    if (stray) {
      KV_TRY(dst.next("delete " + dst.path(kDeviceId)));
      KV_TRY(guarded::delete_file(dst.path(kDeviceId)));
      KV_WARN(kLogTarget,
              "discarded a lone pairing-less device-id in the demotion destination rather than parking it in a "
              "backup: it has no keypair, no agent token and no roster, so nothing is or could be paired to it",
              log::field("dir", dst.dir()), log::field("stray_device_id", *stray));
      report.discarded_stray = std::move(stray);
    } else {
      KV_TRY_ASSIGN(report.displaced, displace_identity_in(dst));
    }
  }
  // Every file but the device id first, the device id last.
  auto publish = [&](const legs::FileBytes& f) -> Status {
    KV_TRY(dst.next("rename " + dst.path(legs::staged_name(f.name, kDemoting)) + " to " + dst.path(f.name)));
    // Replacing matters when the destination already holds the same id and key: nothing was set
    // aside then, and its token and roster give way to the machine's copies.
    return guarded::move_file(dst.path(legs::staged_name(f.name, kDemoting)), dst.path(f.name),
                              win::MOVEFILE_REPLACE_EXISTING);
  };
  // In a store without a device id, a publish that stops here leaves it incoherent, so it is not
  // mistaken for a finished demotion. The files already renamed equal the machine's, so a second
  // run finds no difference in them and simply publishes again.
  for (const auto& f : files)
    if (f.name != kDeviceId) KV_TRY(publish(f));
  for (const auto& f : files)
    if (f.name == kDeviceId) KV_TRY(publish(f));
  // The marker holds the trimmed device id, a space and the time in Unix seconds. Invalid UTF-8 in
  // the id is replaced here rather than failing a hand-back whose files are already published.
  const std::string marker =
      std::string(trim_white_space(utf8_lossy(machine_id.value_or("")))) + " " +
      std::to_string(unix_now_secs());
  KV_TRY(dst.next("write " + dst.path(kDemotedMarker)));
  KV_TRY(legs::write_new_file_synced(dst.path(kDemotedMarker), marker));
  // Counted after the displacement, so a backup made by this run is included in what
  // finish_demotion compares with the alarm threshold.
  KV_TRY_ASSIGN(report.displaced_backup_count, count_backups_in(dst));
  report.files = files.size();
  // A discarded stray id is reported as plain Demoted; only a backup made in this run gives the
  // other outcome.
  report.outcome = report.displaced ? DemotionOutcome::DemotedDisplacingDifferentIdentity : DemotionOutcome::Demoted;
  return report;
}

}  // namespace

// Leaves the source untouched. The caller passes the report to finish_demotion once this has
// succeeded, and must not do so after an error.
Result<DemotionReport> hand_identity_to_user_store(std::string_view src, std::string_view dst,
                                                   const HandBackOptions& options) {
  return hand_back(src, UserStore(dst, options));
}

void finish_demotion(std::string_view src, std::string_view dst, DemotionReport& report) {
  if (report.outcome == DemotionOutcome::AlreadyDemoted) return;
  // Files that resist deletion are only listed in the report: the destination is complete by now,
  // so this is not a failure of the demotion.
  report.survivors = wipe_identity_files(src);
  // Passing the threshold only writes a log entry; no backup is removed and the outcome stays the
  // same.
  if (report.displaced_backup_count > DISPLACED_BACKUP_ALARM) {
    KV_ERROR(kLogTarget,
             "this per-user store now holds more displaced identity backups than the alarm threshold. Nothing prunes "
             "them — each is the only copy of a key some controller may be pinned to — but this many means "
             "identities are still diverging somewhere upstream",
             log::field("dir", dst), log::field("count", report.displaced_backup_count),
             log::field("alarm", DISPLACED_BACKUP_ALARM));
  }
  KV_INFO(kLogTarget, "machine-wide identity demoted to the per-user store", log::field("source", src),
          log::field("dest", dst), log::field("files", report.files),
          log::display("displaced", debug_optional(report.displaced)),
          log::display("discarded_stray", debug_optional(report.discarded_stray)),
          log::field("displaced_backup_count", report.displaced_backup_count),
          log::display("survivors", legs::debug_list(report.survivors)));
}

std::string_view debug_form(DemotionOutcome outcome) {
  switch (outcome) {
    case DemotionOutcome::AlreadyDemoted: return "AlreadyDemoted";
    case DemotionOutcome::Demoted: return "Demoted";
    case DemotionOutcome::DemotedDisplacingDifferentIdentity: return "DemotedDisplacingDifferentIdentity";
  }
  return "Demoted";
}

// Runs both phases with the default options. An error in the first returns before the wipe, so the
// source keeps its files.
Result<DemotionReport> demote_identity_to_user_store(std::string_view src, std::string_view dst) {
  KV_TRY_ASSIGN(DemotionReport report, hand_identity_to_user_store(src, dst));
  finish_demotion(src, dst, report);
  return report;
}

Result<std::string> displace_user_identity(std::string_view dir) {
  const HandBackOptions options;
  return displace_identity_in(UserStore(dir, options));
}

std::optional<std::string> lone_device_id(std::string_view dir) {
  const HandBackOptions options;
  // An error, such as a read that misses its deadline, becomes none, so the caller cannot tell it
  // from a store that holds no lone id.
  return lone_device_id_in(UserStore(dir, options)).value_or(std::nullopt);
}

bool user_store_identity_differs(std::string_view dir, const std::optional<std::string>& machine_device_id,
                                 const std::optional<std::string>& machine_private_key) {
  const HandBackOptions options;
  // A file that does not answer in time may hold anything: taken as differing, it is set
  // aside rather than overwritten.
  return store_differs(UserStore(dir, options), machine_device_id, machine_private_key).value_or(true);
}

// Zero also stands for a folder that cannot be listed. Entries are matched by name only, so a
// plain file with the prefix is counted as well.
size_t count_displaced_backups(std::string_view dir) {
  auto names = guarded::list_directory(dir);
  if (!names.ok()) return 0;
  return static_cast<size_t>(std::count_if(names->begin(), names->end(), [](const std::string& n) {
    return n.starts_with(kDisplacedPrefix);
  }));
}

}  // namespace kv::storage
