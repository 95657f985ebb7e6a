#include "host-service/identity/settlement_legs.hpp"

#include "core/json/strict_reader.hpp"
#include "core/storage/guarded_fs.hpp"
#include "core/storage/harden.hpp"
#include "core/identity/identity.hpp"
#include "core/identity/identity_legs.hpp"
#include "core/identity/identity_migration.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "host-service/store_dacl.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"

namespace kv::service {

namespace {

using storage::IDENTITY_FILES;

constexpr std::string_view kDeviceId = IDENTITY_FILES[0];
// The sibling a marker is written to before it is renamed into place.
constexpr std::string_view kMarkerStaging = ".writing";

Status write_marker(std::string_view dest, std::string_view name, std::string_view text) {
  return storage::legs::replace_file_synced(dest, name, text, kMarkerStaging);
}

// The folder name's device id: dest\device-id trimmed, or "unknown" when it cannot be read
// or could not stand in a folder name inside dest (an id the machine did not mint may hold
// anything, "..\" and ':' among it).
std::string set_aside_id(std::string_view dest) {
  auto text = storage::guarded::read_file(storage::winpath::join(dest, kDeviceId), storage::kMaxStateKeyBytes);
  if (!text.ok() || !utf8_valid(*text)) return "unknown";
  std::string id(trim_white_space(*text));
  return storage::legs::is_device_id_label(id) ? id : "unknown";
}

// dest holds the source's identity already: the same device-id bytes, or no device id and
// nothing but files equal to the source's (a heal stopped while it put them in place).
bool dest_holds_source_identity(std::string_view dest, std::string_view source) {
  auto dest_id = storage::guarded::read_file(storage::winpath::join(dest, kDeviceId), storage::kMaxStateKeyBytes);
  if (dest_id.ok()) {
    auto source_id = storage::legs::read_store_file(source, kDeviceId);
    return source_id.ok() && *source_id == *dest_id;
  }
  if (!storage::is_not_found(dest_id.error())) return false;
  for (auto name : IDENTITY_FILES) {
    auto mine = storage::guarded::read_file(storage::winpath::join(dest, name), storage::legs::store_file_cap(name));
    if (!mine.ok()) {
      if (storage::is_not_found(mine.error())) continue;
      return false;
    }
    auto theirs = storage::legs::read_store_file(source, name);
    if (!theirs.ok() || *theirs != *mine) return false;
  }
  return true;
}

// The set-aside order: the key pair's public half, the token and the roster first, then the
// private key and the device id, so that a stop part-way leaves dest holding identity
// material (and so decided for a heal again) until the whole identity has left.
constexpr std::string_view kSetAsideOrder[] = {"noise-public-key", "agent-token", "paired-clients",
                                               "noise-private-key", "device-id"};

Status run_migrate(std::string_view source, std::string_view dest) {
  auto migrated = storage::migrate_identity_to_machine_store(source, dest);
  if (!migrated.ok()) {
    // Either store that cannot be looked at counts as the worse case: an identity in the
    // source and none at the destination.
    const bool dest_holds = storage::store_holds_identity_material(dest).value_or(false);
    if (storage::store_holds_identity_material(source).value_or(true) && !dest_holds) {
      KV_ERROR(kHelperTarget,
               "identity migration FAILED with an identity in the source and none at the destination; refusing to "
               "start the helper rather than mint a fresh identity and orphan every pairing on this machine",
               log::field("error", migrated.error()), log::field("source", source), log::field("dest", dest));
      return std::move(migrated).error().context(
          "machine-wide identity migration from " + std::string(source) + " to " + std::string(dest) +
          " failed, and " + std::string(dest) +
          " holds no identity. Continuing would pin an EMPTY store, mint a new device id and Noise keypair, and "
          "permanently orphan every existing pairing. Refusing to start");
    }
    KV_WARN(kHelperTarget, "identity migration skipped (destination identity intact; continuing)",
            log::field("error", migrated.error()), log::field("source", source), log::field("dest", dest),
            log::field("dest_holds_identity", dest_holds));
    return ok();
  }
  KV_INFO(kHelperTarget, "machine-wide identity migration", log::display("outcome", storage::debug_form(*migrated)),
          log::field("source", source), log::field("dest", dest));
  (void)write_marker(dest, kOriginMarker, kOriginMigrated);
  record_identity_origin_profile(dest, source);
  const auto outcome = settle_per_user_identity(source, dest);
  using K = PerUserWipeOutcome::Kind;
  if (outcome.kind == K::Wiped && !outcome.survivors.empty()) {
    KV_ERROR(kHelperTarget,
             "PARTIAL per-user identity wipe after the upward migration: these files SURVIVED in the user's store. A "
             "surviving noise-private-key or device-id there is the residue that lets a second identity be minted "
             "for this machine",
             log::field("source", source), log::display("survivors", storage::legs::debug_list(outcome.survivors)));
  } else if (outcome.kind == K::RefusedDeviceIdMismatch) {
    KV_ERROR(kHelperTarget,
             "the machine-wide store settled on a DIFFERENT device-id than the store it migrated from; leaving the "
             "per-user identity alone. This machine now presents two identities and the relay's retirement rule "
             "(0016) is the tool for the duplicate row",
             log::field("source", source), log::field("dest", dest));
  } else {
    KV_INFO(kHelperTarget, "per-user identity settlement", log::display("other", debug_form(outcome)),
            log::field("source", source));
  }
  return ok();
}

Status run_adopt_minted(std::string_view dest) {
  KV_TRY(stamp_identity_origin(dest, kOriginMintedAtLoginScreen));
  (void)storage::guarded::delete_file(storage::winpath::join(dest, kOriginUserMarker));
  KV_WARN(kHelperTarget,
          "adopting the existing un-sentineled machine-wide identity (nothing better was found, or it already carries "
          "this machine's live pairings) and stamping its origin",
          log::field("dest", dest));
  return ok();
}

Status run_keep_both(std::string_view source, std::string_view dest) {
  KV_TRY(stamp_identity_origin(dest, kOriginMintedAtLoginScreen));
  KV_ERROR(kHelperTarget,
           "TWO REAL IDENTITIES on this machine: the minted machine-wide one AND a user's store BOTH carry pairings. "
           "Neither is folded \xE2\x80\x94 either fold would delete pairings somebody made. The duplicate relay ROW is "
           "the retirement rule's job (0016)",
           log::field("source", source), log::field("dest", dest));
  return ok();
}

Status run_fresh_mint(std::string_view dest) {
  KV_TRY(storage::guarded::create_directory_all(dest));
  (void)storage::harden_state_dir(dest);
  KV_TRY(stamp_identity_origin(dest, kOriginFresh));
  (void)storage::guarded::delete_file(storage::winpath::join(dest, kOriginUserMarker));
  KV_WARN(kHelperTarget,
          "no identity in ANY user profile on this machine; minting a fresh machine-wide identity (a headless host "
          "reaches the product only through this arm)",
          log::field("dest", dest));
  return ok();
}

}  // namespace

std::string debug_form(const PerUserWipeOutcome& outcome) {
  using K = PerUserWipeOutcome::Kind;
  switch (outcome.kind) {
    case K::Wiped: return "Wiped { survivors: " + storage::legs::debug_list(outcome.survivors) + " }";
    case K::RefusedDestinationNotSettled: return "RefusedDestinationNotSettled";
    case K::RefusedDeviceIdMismatch: return "RefusedDeviceIdMismatch";
    case K::NothingToWipe: return "NothingToWipe";
  }
  return "NothingToWipe";
}

Result<bool> store_carries_pairings(std::string_view dir) {
  auto text = storage::legs::read_store_file(dir, storage::keys::kPairedClients);
  if (!text.ok()) {
    if (storage::is_not_found(text.error())) return false;
    return std::move(text).error().context("look at the roster in " + std::string(dir));
  }
  auto value = json::parse(*text);
  return value.ok() && value->kind == json::Kind::Array && !value->items.empty();
}

std::optional<std::string> read_identity_origin_profile(std::string_view dir) {
  auto text = storage::guarded::read_file(storage::winpath::join(dir, kOriginUserMarker), storage::kMaxStateKeyBytes);
  if (!text.ok() || !utf8_valid(*text)) return std::nullopt;
  std::string path(trim_white_space(*text));
  if (path.empty() || !storage::winpath::is_absolute(path)) return std::nullopt;
  return path;
}

void record_identity_origin_profile(std::string_view dest, std::string_view source) {
  if (auto st = write_marker(dest, kOriginUserMarker, source); !st.ok()) {
    KV_WARN(kHelperTarget,
            "could not record the identity's origin profile; a later Remote-login-OFF toggle will demote to the user "
            "performing the toggle instead of the user it came from",
            log::field("error", st.error()), log::field("dest", dest), log::field("source", source));
    return;
  }
  KV_INFO(kHelperTarget, "recorded the identity's origin profile", log::field("dest", dest),
          log::field("source", source));
}

Status stamp_identity_origin(std::string_view dest, std::string_view word) {
  KV_TRY(write_marker(dest, kOriginMarker, word));
  return write_marker(dest, storage::kMigrationSentinel, "1");
}

PerUserWipeOutcome settle_per_user_identity(std::string_view source, std::string_view dest) {
  using K = PerUserWipeOutcome::Kind;
  // A store that cannot be looked at is never taken for an empty or a settled one.
  if (storage::identity_store_is_empty(source).value_or(false)) return {K::NothingToWipe, {}};
  if (!storage::migration_sentinel_present(dest).value_or(false) ||
      !storage::store_identity_is_coherent(dest).value_or(false))
    return {K::RefusedDestinationNotSettled, {}};
  auto mine = storage::legs::read_store_file(source, kDeviceId);
  auto theirs = storage::guarded::read_file(storage::winpath::join(dest, kDeviceId), storage::kMaxStateKeyBytes);
  if (!mine.ok() || !theirs.ok() || *mine != *theirs) return {K::RefusedDeviceIdMismatch, {}};
  return {K::Wiped, storage::wipe_identity_files(source)};
}

Result<std::optional<std::string>> set_aside_minted_identity(std::string_view dest, std::string_view source) {
  KV_TRY_ASSIGN(const std::vector<std::string> names, storage::guarded::list_directory(dest));
  bool earlier = false;
  for (const auto& n : names) earlier = earlier || n.starts_with(kSetAsidePrefix);
  if (earlier && dest_holds_source_identity(dest, source)) return std::optional<std::string>();

  std::vector<std::string> held;
  for (auto name : kSetAsideOrder)
    if (storage::guarded::file_metadata(storage::winpath::join(dest, name)).ok()) held.emplace_back(name);
  const std::string id = set_aside_id(dest);
  // A folder of this id that none of dest's files would collide with is an interrupted
  // set-aside of this same identity: it is finished there, so the identity stays whole.
  // A name that cannot be looked at (refused, or anything but missing) ends the set-aside
  // with that error: trying the next name would try for ever where no name can be checked.
  auto usable = [&](const std::string& folder) -> Result<bool> {
    auto meta = storage::guarded::file_metadata(folder);
    if (!meta.ok()) {
      if (storage::is_not_found(meta.error())) return true;
      return std::move(meta).error().context("look at " + folder + " to set the minted identity aside there");
    }
    if (!meta->is_directory) return false;
    for (const auto& name : held)
      if (storage::guarded::file_metadata(storage::winpath::join(folder, name)).ok()) return false;
    return true;
  };
  std::string folder = storage::winpath::join(dest, std::string(kSetAsidePrefix) + id + ".bak");
  for (int n = 2;; ++n) {
    KV_TRY_ASSIGN(const bool free, usable(folder));
    if (free) break;
    folder = storage::winpath::join(dest, std::string(kSetAsidePrefix) + id + "-" + std::to_string(n) + ".bak");
  }
  KV_TRY(storage::guarded::create_directory_all(folder));
  (void)storage::harden_state_dir(folder);
  for (const auto& name : held)
    KV_TRY(storage::guarded::move_file(storage::winpath::join(dest, name), storage::winpath::join(folder, name), 0));
  return std::optional<std::string>(folder);
}

Status heal_from_user_store(std::string_view source, std::string_view dest) {
  // The user's files are read before anything moves: one that cannot be read (or is
  // refused: the store is the user's to write) leaves the minted identity where it is.
  std::vector<storage::legs::FileBytes> files;
  for (auto name : IDENTITY_FILES) {
    const std::string path = storage::winpath::join(source, name);
    auto bytes = storage::legs::read_store_file(source, name);
    if (!bytes.ok()) {
      if (storage::is_not_found(bytes.error())) continue;
      return std::move(bytes).error().context("reading " + path);
    }
    files.push_back({std::string(name), std::move(bytes).value()});
  }
  KV_TRY_ASSIGN(const std::optional<std::string> backup, set_aside_minted_identity(dest, source));
  // Every file is written whole and flushed before the first rename, and the device id is
  // renamed last: a stop leaves the whole source identity, or one without a device id that
  // the next start heals again.
  KV_TRY(storage::legs::stage_files(dest, files, storage::kHealingSuffix));
  KV_TRY(storage::legs::publish_staged_files(dest, files, storage::kHealingSuffix));
  if (auto residue = storage::clean_identity_staging_residue(dest); !residue.empty()) {
    KV_WARN(kHelperTarget, "cleared staging residue during the heal", log::field("dest", dest),
            log::display("residue", storage::legs::debug_list(residue)));
  }
  KV_TRY(stamp_identity_origin(dest, kOriginMigrated));
  record_identity_origin_profile(dest, source);
  KV_ERROR(kHelperTarget,
           "SELF-HEAL: this machine's machine-wide store held an identity that was MINTED (no migration sentinel) and "
           "carried no pairings, while a user's store holds a real one. Adopting the user's identity and setting the "
           "minted one aside. The minted device id may still hold a row on the relay; it ages out under the "
           "retirement rule",
           log::field("source", source), log::field("dest", dest), log::display("backup", debug_form(backup)));
  return ok();
}

Status run_identity_leg(const IdentityPlan& plan, std::string_view dest) {
  using K = IdentityPlan::Kind;
  switch (plan.kind) {
    case K::AlreadyPinned:
    case K::Wait: return ok();
    case K::Migrate: return run_migrate(plan.source, dest);
    case K::HealFromUser: return heal_from_user_store(plan.source, dest);
    case K::AdoptMinted: return run_adopt_minted(dest);
    case K::KeepBoth: return run_keep_both(plan.source, dest);
    case K::FreshMint: return run_fresh_mint(dest);
  }
  return ok();
}

}  // namespace kv::service
