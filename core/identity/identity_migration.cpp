/*
 * Copies an identity and its companion files from a per-user store into the machine-wide one,
 * leaving the source as it is. The sentinel in the destination decides first: when it is there,
 * nothing is done. Otherwise a missing or empty destination is built whole in a sibling directory
 * and renamed into place, while one with other content gets its files staged and renamed inside
 * it. Both ways write the sentinel after the identity files, so a run cut short is not taken for a
 * complete one. Companion files are best effort: their failures are logged and do not stop the
 * migration.
 */
#include "core/identity/identity_migration.hpp"

#include <cctype>
#include <optional>

#include "core/storage/guarded_fs.hpp"
#include "core/storage/harden.hpp"
#include "core/identity/identity.hpp"
#include "core/identity/identity_legs.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "platform/base/log.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"

namespace kv::storage {

namespace {

constexpr std::string_view kMigrating = ".migrating";
// Used here only to clean up: a demotion that was interrupted can leave siblings with this suffix.
constexpr std::string_view kIdentityMigrationDemoting = ".demoting";

std::string debug_changes(const std::vector<CompanionChange>& changes) {
  std::string out = "[";
  for (size_t i = 0; i < changes.size(); ++i) {
    if (i) out += ", ";
    out += debug_form(changes[i]);
  }
  return out + "]";
}

// dst absent or empty: everything is staged in a protected directory beside it, which
// then takes its place in one rename.
Result<MigrationOutcome> migrate_fresh(std::string_view src, std::string_view dst) {
  winpath::Split split = winpath::split_last(dst);
  if (!split.parent) return Error("destination dir has no parent: " + std::string(dst));
  const std::string& parent = *split.parent;
  if (!parent.empty()) KV_TRY(guarded::create_directory_all(parent));
  // The staging directory needs a usable name of its own, so a destination ending in nothing, "."
  // or ".." borrows a fixed one.
  const std::string name = split.name.empty() || split.name == "." || split.name == ".." ? "agent" : split.name;
  // Placed beside the destination so that the final step is a plain rename within one parent. For
  // a destination named "store" and process id 42 the directory is ".store.migrating.42".
  const std::string staging =
      winpath::join(parent, "." + name + std::string(kMigrating) + "." + std::to_string(win::GetCurrentProcessId()));

  // Clears what an earlier process with the same id may have left; errors are ignored, as the
  // creation below is what has to succeed.
  legs::remove_tree(staging);
  KV_TRY(guarded::create_directory(staging));
  // Secured while still empty, so the private key and token are never written into a directory
  // with looser inherited access.
  if (auto st = harden_state_dir(staging); !st.ok()) {
    legs::remove_tree(staging);
    return std::move(st).error().context("could not secure the migration staging dir " + staging +
                                         "; aborting rather than write the Noise private key and agent token to a "
                                         "path the local Users group can read");
  }
  for (auto file : IDENTITY_FILES) {
    auto bytes = legs::read_store_file(src, file);
    if (!bytes.ok()) {
      // A file the source lacks is skipped, so a store without a roster still migrates; any other
      // read failure gives up and removes the staging directory.
      if (is_not_found(bytes.error())) continue;
      legs::remove_tree(staging);
      return std::move(bytes).error().context("reading identity file " + debug_quote(file) +
                                              " from source during migration");
    }
    // Flushed: the caller wipes the source once this leg succeeds, so a power loss after
    // the rename must not find empty key or roster files here.
    KV_TRY(legs::write_new_file_synced(winpath::join(staging, file), *bytes));
  }
  (void)mirror_companion_state_files(src, staging);
  // Written inside the staging directory, so it appears at the destination in the same rename as
  // the identity it vouches for.
  KV_TRY(legs::write_new_file_synced(winpath::join(staging, kMigrationSentinel), "1"));
  // Repeated because the files were created after the first pass.
  if (auto st = harden_state_dir(staging); !st.ok()) {
    legs::remove_tree(staging);
    return std::move(st).error().context("could not secure the staged identity files in " + staging +
                                         " before the rename; aborting rather than land a Users-readable identity "
                                         "store");
  }
  if (guarded::file_metadata(dst).ok()) {
    // The rename below does not replace an existing directory, so the empty one has to go first.
    // Only an empty directory can be removed this way: content that arrived since the caller's
    // check makes this fail instead of being lost.
    if (auto st = guarded::remove_directory(dst); !st.ok()) {
      legs::remove_tree(staging);
      return std::move(st).error().context("destination " + std::string(dst) +
                                           " exists, lacks the migration sentinel, and is not empty; refusing to "
                                           "clobber it (the desktop lane owns this policy)");
    }
  }
  KV_TRY(guarded::move_file(staging, dst, 0));
  KV_INFO(kLogTarget, "Machine-wide identity migrated", log::field("source", src), log::field("dest", dst));
  return MigrationOutcome::Migrated;
}

// dst holds other state (the shape a demotion leaves): the identity files are staged as
// flushed siblings inside it and renamed into place, device-id last, then stamped.
Result<MigrationOutcome> migrate_reentry(std::string_view src, std::string_view dst) {
  KV_TRY_ASSIGN(const auto held, present_identity_files(dst));
  // Without the sentinel there is no telling whose identity this is, so even a single identity
  // file stops the leg before anything is changed.
  if (!held.empty()) {
    return Error("refusing to migrate onto a destination that already holds identity material: " +
                 std::string(dst) + " lacks the migration sentinel but holds " + legs::debug_list(held) +
                 ". Resolving that is the desktop/service lane's policy (`helper::plan_identity`), not this "
                 "primitive's");
  }
  if (auto st = harden_state_dir(dst); !st.ok()) {
    return std::move(st).error().context("could not secure the existing identity store " + std::string(dst) +
                                         " before re-entering a migration into it; aborting rather than write the "
                                         "Noise private key and agent token to a path the local Users group can read");
  }
  (void)clean_identity_staging_residue(dst);
  KV_TRY_ASSIGN(const auto present, present_identity_files(src));
  // Everything is read into memory before the first write, so an unreadable source file fails the
  // leg with nothing staged or published.
  KV_TRY_ASSIGN(const auto files, legs::read_identity_files(src, present, " during migration"));
  // Staging finishes for all files before the first rename, so a full disk shows up while no real
  // name has been touched.
  KV_TRY(legs::stage_files(dst, files, kMigrating));
  KV_TRY(legs::publish_staged_files(dst, files, kMigrating));
  (void)mirror_companion_state_files(src, dst);
  // Comes after the renames, so it never vouches for an identity that is only partly in place.
  KV_TRY(legs::write_new_file_synced(winpath::join(dst, kMigrationSentinel), "1"));
  if (auto st = harden_state_dir(dst); !st.ok()) {
    return std::move(st).error().context("the identity landed in " + std::string(dst) +
                                         " but its files could not be given an explicit DACL");
  }
  KV_INFO(kLogTarget, "Machine-wide identity migrated into an existing non-empty store (toggle re-entry)",
          log::field("source", src), log::field("dest", dst), log::field("files", files.size()));
  return MigrationOutcome::Migrated;
}

Result<MigrationOutcome> migrate_identity_store(std::string_view src, std::string_view dst) {
  KV_TRY_ASSIGN(const bool done, migration_sentinel_present(dst));
  if (done) return MigrationOutcome::AlreadyComplete;
  // A destination that cannot be looked at is not taken for a missing one.
  auto there = guarded::file_metadata(dst);
  // Treating an access error as absence would send an existing store down the fresh path.
  if (!there.ok() && !is_not_found(there.error())) return std::move(there).error().context("look at " + std::string(dst));
  bool fresh = !there.ok();
  if (!fresh) {
    auto names = guarded::list_directory(dst);
    // A directory that cannot be listed is not fresh: it goes to the re-entry leg, which adds to
    // existing content and does not remove the directory.
    fresh = names.ok() && names->empty();
  }
  return fresh ? migrate_fresh(src, dst) : migrate_reentry(src, dst);
}

}  // namespace

std::string_view debug_form(MigrationOutcome outcome) {
  return outcome == MigrationOutcome::AlreadyComplete ? "AlreadyComplete" : "Migrated";
}

std::string debug_form(const CompanionChange& change) {
  return (change.kind == CompanionChange::Kind::Copied ? "Copied(" : "Removed(") + debug_quote(change.file) + ")";
}

Result<MigrationOutcome> migrate_identity_to_machine_store(std::string_view src, std::string_view dst) {
  return migrate_identity_store(src, dst);
}

// Makes each companion file in the destination match the source: copied when different, removed
// when the source has none. A failure is logged and the loop goes on to the next file, so the
// result lists only changes that took effect, and a second run over unchanged stores returns an
// empty list.
std::vector<CompanionChange> mirror_companion_state_files(std::string_view src, std::string_view dst) {
  std::vector<CompanionChange> changes;
  for (auto name : COMPANION_FILES) {
    const std::string target = winpath::join(dst, name);
    auto bytes = legs::read_store_file(src, name);
    if (bytes.ok()) {
      // Equal bytes need no rewrite and count as no change; a target that is missing or cannot be
      // read falls through and is replaced.
      if (auto current = guarded::read_file(target, legs::store_file_cap(name)); current.ok() && *current == *bytes) continue;
      // Written beside the target and renamed over it, so a failed write leaves the old copy
      // whole.
      const std::string staged = winpath::join(dst, legs::staged_name(name, kMigrating));
      if (auto st = legs::write_new_file_synced(staged, *bytes); !st.ok()) {
        KV_WARN(kLogTarget, "could not stage a companion file beside the machine-wide identity",
                log::field("file", name), log::field("error", st.error()), log::field("dir", dst));
        continue;
      }
      if (auto st = guarded::move_file(staged, target, win::MOVEFILE_REPLACE_EXISTING); !st.ok()) {
        (void)guarded::delete_file(staged);
        KV_WARN(kLogTarget, "could not install a companion file beside the machine-wide identity",
                log::field("file", name), log::field("error", st.error()), log::field("dir", dst));
        continue;
      }
      changes.push_back({CompanionChange::Kind::Copied, std::string(name)});
    } else if (is_not_found(bytes.error())) {
      // Reached only when the source file is known to be missing. Other read errors take the last
      // branch, since deleting on those would lose a good copy.
      auto st = guarded::delete_file(target);
      if (st.ok()) {
        changes.push_back({CompanionChange::Kind::Removed, std::string(name)});
      } else if (!is_not_found(st.error())) {
        KV_WARN(kLogTarget, "could not remove a companion file the source no longer holds", log::field("file", name),
                log::field("error", st.error()), log::field("dir", dst));
      }
    } else {
      KV_WARN(kLogTarget, "could not read a companion file from the per-user store; leaving the machine-wide copy as it is",
              log::field("file", name), log::field("error", bytes.error()), log::field("dir", src));
    }
  }
  if (!changes.empty()) {
    KV_INFO(kLogTarget, "companion state mirrored beside the machine-wide identity", log::field("source", src),
            log::field("dest", dst), log::display("changed", debug_changes(changes)));
  }
  return changes;
}

// Tries a fixed set of staged names instead of listing the directory, so no other entry is
// touched. Do not call it while a leg is staging in the same directory: it would delete the
// siblings that leg is about to rename.
std::vector<std::string> clean_identity_staging_residue(std::string_view dir) {
  std::vector<std::string> tried;
  for (auto file : IDENTITY_FILES) {
    tried.push_back(legs::staged_name(file, kMigrating));
    tried.push_back(legs::staged_name(file, kIdentityMigrationDemoting));
    tried.push_back(legs::staged_name(file, kHealingSuffix));
  }
  // Companion files are staged by the mirror above with this one suffix.
  for (auto file : COMPANION_FILES) tried.push_back(legs::staged_name(file, kMigrating));
  std::vector<std::string> removed;
  // Most names are normally absent and their deletion fails quietly; only those really deleted are
  // reported.
  for (auto& name : tried)
    if (guarded::delete_file(winpath::join(dir, name)).ok()) removed.push_back(std::move(name));
  if (!removed.empty()) {
    KV_WARN(kLogTarget, "removed identity staging residue left by an interrupted leg", log::field("dir", dir),
            log::display("removed", legs::debug_list(removed)));
  }
  return removed;
}

}  // namespace kv::storage
