/*
 * Moves a machine-wide identity from one directory down into a per-user one. The source files are
 * read and staged in the destination, any different identity already there is cleared out of the
 * way, the staged files are published, a marker is written, and only then is the source wiped. An
 * error before the wipe returns with the source still in place. The helpers below decide whether
 * the destination holds a foreign identity, a lone device id that can be dropped, or the remains
 * of a displacement that stopped half-way.
 */
#include "core/storage/identity_demotion.hpp"

#include <algorithm>

#include "core/storage/guarded_fs.hpp"
#include "core/storage/identity.hpp"
#include "core/storage/identity_legs.hpp"
#include "core/storage/state_store.hpp"
#include "platform/log.hpp"
#include "platform/utf.hpp"
#include "platform/utf_lossy.hpp"
#include "platform/win/fileapi.hpp"

namespace kv::storage {

namespace {

constexpr std::string_view kDemoting = ".demoting";
constexpr std::string_view kDisplacedPrefix = "displaced-";
constexpr std::string_view kDeviceId = "device-id";
constexpr std::string_view kNoisePrivateKey = "noise-private-key";

// A file whose metadata cannot be read counts as absent, whatever the reason.
bool demotion_present(std::string_view dir, std::string_view name) { return guarded::file_metadata(join_path(dir, name)).ok(); }

// The file's content as text without surrounding white space; none when it cannot be read
// (or is refused: the per-user store is the user's to write) or is not UTF-8.
std::optional<std::string> read_trimmed_text(std::string_view dir, std::string_view name) {
  auto bytes = legs::read_store_file(dir, name);
  if (!bytes.ok() || !utf8_valid(*bytes)) return std::nullopt;
  return std::string(trim_white_space(*bytes));
}

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quote(*text) + ")" : "None";
}

// Absent and empty stay apart: a file that was not read gives no value, an empty one gives an
// empty string, and the comparisons against the destination rely on that difference.
std::optional<std::string> bytes_of(const std::vector<legs::FileBytes>& files, std::string_view name) {
  for (const auto& f : files)
    if (f.name == name) return f.bytes;
  return std::nullopt;
}

// A displacement stopped part-way has moved the device id (it goes first) and left the
// rest of that identity behind. Those files differ from the machine's and must follow it
// into a backup: publishing the machine's files would overwrite them.
bool displacement_left_unfinished(std::string_view dst, const std::vector<legs::FileBytes>& machine) {
  // With the device id still in place no displacement has begun, and user_store_identity_differs
  // does the comparing. The private key is not in the list below because that function compares it
  // too.
  if (demotion_present(dst, kDeviceId)) return false;
  for (auto name : {"noise-public-key", "agent-token", "paired-clients"}) {
    auto bytes = legs::read_store_file(dst, name);
    // A file the machine identity lacks also counts: an agent-token here with none in the source
    // compares against no value, which is unequal.
    if (bytes.ok() && bytes_of(machine, name) != *bytes) return true;
  }
  return false;
}

Result<DemotionReport> demote_machine_identity(std::string_view src, std::string_view dst) {
  KV_TRY_ASSIGN(const std::vector<std::string> names, present_identity_files(src));
  KV_TRY_ASSIGN(const bool coherent, store_identity_is_coherent(src));
  // Without a coherent source there are three ways out: some files present is an error, none
  // present with a coherent destination is a repeat of a finished demotion, and none on either
  // side is an error.
  if (!coherent) {
    if (!names.empty()) {
      return Error("refusing to demote a PARTIAL machine-wide identity: " + std::string(src) + " holds " +
                   legs::debug_list(names) +
                   " but not both of device-id and noise-private-key. Moving that downward would give the "
                   "orphaned-residue shape a second home instead of repairing it");
    }
    KV_TRY_ASSIGN(const bool demoted_before, store_identity_is_coherent(dst));
    if (demoted_before) {
      DemotionReport report;
      report.outcome = DemotionOutcome::AlreadyDemoted;
      report.displaced_backup_count = count_displaced_backups(dst);
      return report;
    }
    return Error("no identity to demote: " + std::string(src) + " holds none of the identity files and " +
                 std::string(dst) + " holds no coherent identity either");
  }
  KV_TRY_ASSIGN(const auto files, legs::read_identity_files(src, names, ""));
  KV_TRY(guarded::create_directory_all(dst));
  // Staged before the destination's own identity is touched, so a failure to write the new files
  // stops here with the old ones still in place.
  KV_TRY(legs::stage_files(dst, files, kDemoting));

  DemotionReport report;
  const auto machine_id = bytes_of(files, kDeviceId);
  // Both checks are needed: the first sees a different device id or private key, the second a
  // store whose device id has already gone to a backup while other files stayed.
  if (user_store_identity_differs(dst, machine_id, bytes_of(files, kNoisePrivateKey)) ||
      displacement_left_unfinished(dst, files)) {
    // A lone device id is deleted; anything more is moved to a backup, since it may include the
    // only copy of a key.
    if (auto stray = lone_device_id(dst)) {
      KV_TRY(guarded::delete_file(join_path(dst, kDeviceId)));
      KV_WARN(kLogTarget,
              "discarded a lone pairing-less device-id in the demotion destination rather than parking it in a "
              "backup: it has no keypair, no agent token and no roster, so nothing is or could be paired to it",
              log::field("dir", dst), log::field("stray_device_id", *stray));
      report.discarded_stray = std::move(stray);
    } else {
      KV_TRY_ASSIGN(report.displaced, displace_user_identity(dst));
    }
  }
  // Comes after the displacement, because publishing replaces files of the same names.
  KV_TRY(legs::publish_staged_files(dst, files, kDemoting));
  const std::string marker =
      std::string(trim_white_space(utf8_lossy(machine_id.value_or("")))) + " " + std::to_string(unix_now_secs());
  // The marker holds the trimmed device id, a space and the time in Unix seconds, in the form "abc
  // 1700000000".
  KV_TRY(legs::write_new_file_synced(join_path(dst, kDemotedMarker), marker));

  // Last of the file changes, when the destination already has the published files and the marker.
  // Files that could not be wiped are reported as survivors and do not turn the demotion into an
  // error.
  report.survivors = wipe_identity_files(src);
  report.displaced_backup_count = count_displaced_backups(dst);
  if (report.displaced_backup_count > DISPLACED_BACKUP_ALARM) {
    KV_ERROR(kLogTarget,
             "this per-user store now holds more displaced identity backups than the alarm threshold. Nothing prunes "
             "them — each is the only copy of a key some controller may be pinned to — but this many means "
             "identities are still diverging somewhere upstream",
             log::field("dir", dst), log::field("count", report.displaced_backup_count),
             log::field("alarm", DISPLACED_BACKUP_ALARM));
  }
  KV_INFO(kLogTarget, "machine-wide identity demoted to the per-user store", log::field("source", src),
          log::field("dest", dst), log::field("files", files.size()),
          log::display("displaced", debug_optional(report.displaced)),
          log::display("discarded_stray", debug_optional(report.discarded_stray)),
          log::field("displaced_backup_count", report.displaced_backup_count),
          log::display("survivors", legs::debug_list(report.survivors)));
  // Dropping a lone device id leaves displaced unset, so that case reports plain Demoted.
  report.outcome = report.displaced ? DemotionOutcome::DemotedDisplacingDifferentIdentity : DemotionOutcome::Demoted;
  return report;
}

}  // namespace

std::string_view debug_form(DemotionOutcome outcome) {
  switch (outcome) {
    case DemotionOutcome::AlreadyDemoted: return "AlreadyDemoted";
    case DemotionOutcome::Demoted: return "Demoted";
    case DemotionOutcome::DemotedDisplacingDifferentIdentity: return "DemotedDisplacingDifferentIdentity";
  }
  return "Demoted";
}

Result<DemotionReport> demote_identity_to_user_store(std::string_view src, std::string_view dst) {
  return demote_machine_identity(src, dst);
}

Result<std::string> displace_user_identity(std::string_view dir) {
  const auto id = read_trimmed_text(dir, kDeviceId);
  // The label becomes part of a directory name, so file content is used only when it passes the
  // label check; otherwise the name says "unknown".
  const std::string label = id && legs::is_device_id_label(*id) ? *id : "unknown";
  const std::string stem = std::string(kDisplacedPrefix) + label + "-" + std::to_string(unix_now_secs());
  std::string backup = join_path(dir, stem + ".bak");
  // Finds a name not yet taken. A second displacement of the same id within one second gets "-1"
  // before ".bak", the next "-2", so backups are never merged.
  for (uint64_t n = 1; guarded::file_metadata(backup).ok(); ++n) backup = join_path(dir, stem + "-" + std::to_string(n) + ".bak");
  KV_TRY(guarded::create_directory_all(backup));
  // The order matters: the device id goes first, which is the trace displacement_left_unfinished
  // looks for. A failed move returns at once, leaving earlier files in the backup and later ones
  // in the store.
  static constexpr std::string_view kMoved[] = {kDeviceId,     kNoisePrivateKey, "noise-public-key",
                                                "agent-token", "paired-clients", kMigrationSentinel};
  for (auto name : kMoved)
    if (demotion_present(dir, name)) KV_TRY(guarded::move_file(join_path(dir, name), join_path(backup, name), 0));
  return backup;
}

// Gives the id only when none of the four other identity files is present and the id is readable
// and not blank. A blank or unreadable one gives nothing, so the caller takes the backup path
// instead.
std::optional<std::string> lone_device_id(std::string_view dir) {
  for (auto name : {"noise-private-key", "noise-public-key", "agent-token", "paired-clients"})
    if (demotion_present(dir, name)) return std::nullopt;
  auto id = read_trimmed_text(dir, kDeviceId);
  if (!id || id->empty()) return std::nullopt;
  return id;
}

bool user_store_identity_differs(std::string_view dir, const std::optional<std::string>& machine_device_id,
                                 const std::optional<std::string>& machine_private_key) {
  auto differs = [&](std::string_view name, const std::optional<std::string>& machine) {
    // Raw bytes are compared, so a trailing newline alone makes a difference. A file that cannot
    // be read does not count as differing; one that the machine identity lacks does.
    auto bytes = legs::read_store_file(dir, name);
    return bytes.ok() && (!machine || *bytes != *machine);
  };
  return differs(kDeviceId, machine_device_id) || differs(kNoisePrivateKey, machine_private_key);
}

// Counts by name prefix alone. A directory that cannot be listed counts as zero, so the alarm
// stays silent then.
size_t count_displaced_backups(std::string_view dir) {
  auto names = guarded::list_directory(dir);
  if (!names.ok()) return 0;
  return static_cast<size_t>(std::count_if(names->begin(), names->end(), [](const std::string& n) {
    return n.starts_with(kDisplacedPrefix);
  }));
}

}  // namespace kv::storage
