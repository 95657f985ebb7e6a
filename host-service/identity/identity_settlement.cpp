#include "host-service/identity/identity_settlement.hpp"

#include <algorithm>

#include "core/diagnostics/evidence_dir.hpp"
#include "core/async/deadline_calls.hpp"
#include "core/storage/guarded_fs.hpp"
#include "core/storage/harden.hpp"
#include "core/identity/identity.hpp"
#include "core/identity/identity_legs.hpp"
#include "core/identity/identity_migration.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "host-service/session_appdata.hpp"
#include "host-service/identity/settlement_legs.hpp"
#include "host-service/store_dacl.hpp"
#include "host-core/inventory/reg_output.hpp"
#include "host-core/system_tool.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"

namespace kv::service {

namespace {

using K = IdentityPlan::Kind;

std::string store_in(std::string_view roaming) { return storage::winpath::join(roaming, kDesktopStoreName); }

// The newer last-write time of the store's device-id and noise-private-key.
std::optional<int64_t> store_key(const std::string& store) {
  std::optional<int64_t> key;
  for (auto name : {"device-id", "noise-private-key"}) {
    auto meta = storage::guarded::file_metadata(storage::winpath::join(store, name));
    if (meta.ok()) key = std::max(key.value_or(meta->modified_unix_ns), meta->modified_unix_ns);
  }
  return key;
}

// The companion files follow the console user's store only when it belongs to the identity
// the machine-wide store holds (the same device-id bytes); else the store the identity was
// recorded as coming from.
std::optional<std::string> mirror_source(const std::optional<std::string>& console_store, std::string_view dest) {
  if (console_store && storage::guarded::file_metadata(*console_store).ok()) {
    auto theirs = storage::legs::read_store_file(*console_store, "device-id");
    auto mine = storage::guarded::read_file(storage::winpath::join(dest, "device-id"), storage::kMaxStateKeyBytes);
    if (theirs.ok() && mine.ok() && *theirs == *mine) return console_store;
  }
  return read_identity_origin_profile(dest);
}

}  // namespace

std::string_view plan_name(K kind) {
  switch (kind) {
    case K::AlreadyPinned: return "AlreadyPinned";
    case K::Migrate: return "Migrate";
    case K::HealFromUser: return "HealFromUser";
    case K::AdoptMinted: return "AdoptMinted";
    case K::KeepBoth: return "KeepBoth";
    case K::FreshMint: return "FreshMint";
    case K::Wait: return "Wait";
  }
  return "Wait";
}

std::string debug_form(const IdentityPlan& plan) {
  std::string out(plan_name(plan.kind));
  switch (plan.kind) {
    case K::Migrate:
    case K::HealFromUser:
    case K::KeepBoth: return out + " { source: " + debug_quote(plan.source) + " }";
    case K::Wait: return out + " { reason: " + debug_quote(plan.reason) + " }";
    default: return out;
  }
}

std::string debug_form(const std::optional<std::string>& path) {
  return path ? "Some(" + debug_quote(*path) + ")" : std::string("None");
}

std::string profiles_root_dir() {
  if (auto pub = win::get_environment_variable("PUBLIC")) {
    auto split = storage::winpath::split_last(*pub);
    if (split.parent && !split.parent->empty()) {
      auto meta = storage::guarded::file_metadata(*split.parent);
      if (meta.ok() && meta->is_directory) return *split.parent;
    }
  }
  std::string drive = win::get_environment_variable("SystemDrive").value_or("C:");
  if (!utf8_valid(drive)) drive = "C:";
  return drive + "\\Users";
}

namespace {

// Where Windows keeps a record of every profile it made, one subkey per account.
constexpr std::string_view kProfileListKey = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr std::chrono::seconds kProfileListTimeLimit{10};

// %NAME% expanded from this process's environment, as a REG_EXPAND_SZ reads; a name the
// environment lacks stays as it is.
std::string expand_environment(std::string_view text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t open = text.find('%', at);
    const size_t close = open == std::string_view::npos ? open : text.find('%', open + 1);
    if (close == std::string_view::npos) {
      out += text.substr(at);
      break;
    }
    out += text.substr(at, open - at);
    const auto value = win::get_environment_variable(text.substr(open + 1, close - open - 1));
    out += value ? *value : std::string(text.substr(open, close - open + 1));
    at = close + 1;
  }
  return out;
}

// The entries of the profiles root that are profiles Windows made (their ProfileImagePath
// in the profile list, read with reg.exe, that lies directly in the root), and the public
// profile: the root's entries found without listing the root.
Result<std::vector<std::string>> profiles_windows_keeps(std::string_view root) {
  const ToolRun run = run_system_tool("reg.exe", {"query", std::string(kProfileListKey), "/s", "/v", "ProfileImagePath"},
                                      kProfileListTimeLimit);
  if (!run.ran) return Error("reg.exe did not run: " + run.error);
  const std::string out = run.out_text();
  std::vector<std::string> entries;
  auto keep = [&](const std::string& path) {
    const auto split = storage::winpath::split_last(path);
    if (!split.parent || !storage::winpath::same_path(*split.parent, root)) return;
    for (const auto& e : entries)
      if (storage::winpath::same_path(e, path)) return;
    entries.push_back(path);
  };
  if (run.exit_code != 0) {
    // No profile recorded at all reads as "unable to find"; anything else is a failure.
    if (run.out.find("unable to find") == std::string::npos && run.err.find("unable to find") == std::string::npos)
      return Error("reg.exe query of the profile list exited with " + std::to_string(run.exit_code));
  } else {
    // Each profile's key line, then its value line.
    size_t block = out.find("HKEY_");
    while (block != std::string::npos) {
      const size_t next = out.find("HKEY_", block + 5);
      const std::string_view text = std::string_view(out).substr(block, next == std::string::npos ? next : next - block);
      const std::string value = inventory::reg_value_from_query_output(text, "ProfileImagePath");
      if (!value.empty()) keep(expand_environment(value));
      block = next;
    }
  }
  if (auto pub = win::get_environment_variable("PUBLIC")) keep(*pub);
  return entries;
}

}  // namespace

namespace {

// The profiles root and every store in it lie where users make what they like: any user may
// open C:\Users and make C:\Users\Public\AppData, or a file at a store's name, and hold it
// (open sharing nothing, or with an oplock she never lets go of). Each look runs within the
// deadline on a lane of its own.
async::DeadlineLane& profile_scan_lane() {
  static auto* const lane = new async::DeadlineLane({"profile-scan", 4, false});
  return *lane;
}

}  // namespace

ProfileStores find_profile_identity_stores(std::string_view root) {
  std::vector<std::string> entries;
  const std::string root_text(root);
  auto listed = profile_scan_lane().call<Result<std::vector<std::string>>>(
      [root_text] { return storage::guarded::list_directory(root_text); }, async::kUserFileDeadline, "list " + root_text);
  const bool late = !listed;
  Result<std::vector<std::string>> names = late ? Result<std::vector<std::string>>(std::move(listed.error().error))
                                                : std::move(listed).value();
  if (names.ok()) {
    for (const auto& name : *names) entries.push_back(storage::winpath::join(root, name));
  } else if (late || names.error().os_code() == win::ERROR_SHARING_VIOLATION) {
    // Another process holds the root open without sharing its reading (or keeps its listing
    // waiting), which any user may do to C:\Users: the profiles are then the ones Windows
    // records, each looked at by its own path (no listing of the root), so a hold changes
    // nothing.
    auto kept = profiles_windows_keeps(root);
    if (!kept.ok())
      return std::string(root) + ": " + names.error().one_line() + "; the profile list could not be read instead: " +
             kept.error().one_line();
    entries = std::move(*kept);
  } else {
    return std::string(root) + ": " + names.error().one_line();
  }
  std::vector<std::string> stores;
  for (const auto& entry : entries) {
    const std::string store = store_in(storage::winpath::join(storage::winpath::join(entry, "AppData"), "Roaming"));
    // One that cannot be looked at (in time) may hold an identity: it is listed, never
    // passed over; what is read of it later is read within its own deadline.
    auto holds = profile_scan_lane().call<Result<bool>>(
        [store] { return storage::store_holds_identity_material(store); }, async::kUserFileDeadline, "look at " + store);
    if (!holds || holds->value_or(true)) stores.push_back(store);
  }
  if (stores.size() >= 2)
    std::stable_sort(stores.begin(), stores.end(),
                     [](const std::string& a, const std::string& b) { return storage::winpath::compare_paths(a, b) < 0; });
  return stores;
}

std::string pick_newest_identity_store(const std::vector<std::string>& stores) {
  size_t best = 0;
  std::optional<int64_t> best_key = store_key(stores.at(0));
  for (size_t i = 1; i < stores.size(); ++i) {
    const auto key = store_key(stores[i]);
    if (key >= best_key) {  // none ranks below every time; a tie goes to the later store
      best = i;
      best_key = key;
    }
  }
  return stores[best];
}

namespace {

// The decision table itself, over whichever store supplies the source. A probe of the
// machine-wide store that fails is the decision's error; one of the source fails the
// decision too when the source is the console user's store, and otherwise makes it wait
// as for any store of another profile.
Result<IdentityPlan> decide_from_source(std::string_view dest, const std::optional<std::string>& source,
                                        bool source_is_console, bool enumeration_failed) {
  using storage::migration_sentinel_present;
  using storage::store_has_orphan_noise_key;
  using storage::store_holds_identity_material;
  using storage::store_identity_is_coherent;
  std::optional<Error> source_unseen;
  auto of_source = [&](Result<bool> probe) {
    if (probe.ok()) return *probe;
    if (!source_unseen) source_unseen = std::move(probe).error();
    return false;
  };
  auto settle_unseen = [&](IdentityPlan plan) -> Result<IdentityPlan> {
    if (!source_unseen) return plan;
    if (source_is_console) return std::move(*source_unseen).context("look at the console user's store " + *source);
    return IdentityPlan::wait(std::string(kNotTheConsoleUsersStore) + *source);
  };
  KV_TRY_ASSIGN(const bool pinned, migration_sentinel_present(dest));
  if (pinned) return IdentityPlan::already_pinned();
  KV_TRY_ASSIGN(const bool orphan, store_has_orphan_noise_key(dest));
  if (source && orphan && of_source(store_identity_is_coherent(*source)))
    return settle_unseen(IdentityPlan::heal_from_user(*source));
  if (source_unseen) return settle_unseen(IdentityPlan::wait(""));
  KV_TRY_ASSIGN(const bool dest_holds, store_holds_identity_material(dest));
  if (dest_holds) {
    if (!source)
      return enumeration_failed ? IdentityPlan::wait(std::string(kProfilesNotEnumerated)) : IdentityPlan::adopt_minted();
    KV_TRY_ASSIGN(const bool dest_pairings, store_carries_pairings(dest));
    if (!dest_pairings) return IdentityPlan::heal_from_user(*source);
    const bool source_pairings = of_source(store_carries_pairings(*source));
    if (source_unseen) return settle_unseen(IdentityPlan::wait(""));
    if (source_pairings) return IdentityPlan::keep_both(*source);
    return IdentityPlan::adopt_minted();
  }
  if (source) return IdentityPlan::migrate(*source);
  if (enumeration_failed) return IdentityPlan::wait(std::string(kProfilesNotEnumerated));
  return IdentityPlan::fresh_mint();
}

}  // namespace

Result<IdentityPlan> decide_identity_plan(std::string_view dest, const std::optional<std::string>& console_store,
                                          const ProfileStores& profiles) {
  // A store already settled is taken as it is, whatever the other stores hold.
  KV_TRY_ASSIGN(const bool pinned, storage::migration_sentinel_present(dest));
  if (pinned) return IdentityPlan::already_pinned();
  std::optional<std::string> source;
  bool enumeration_failed = false;
  bool console_holds = false;
  if (console_store) {
    auto holds = storage::store_holds_identity_material(*console_store);
    if (!holds.ok()) return std::move(holds).error().context("look at the console user's store " + *console_store);
    console_holds = *holds;
  }
  if (console_holds) {
    source = *console_store;
  } else if (!profiles.ok()) {
    enumeration_failed = true;
  } else if (!profiles->empty()) {
    source = pick_newest_identity_store(*profiles);
  }

  const bool from_console = source && console_store && *source == *console_store;
  KV_TRY_ASSIGN(IdentityPlan plan, decide_from_source(dest, source, from_console, enumeration_failed));
  // Another profile's store is only ever kept beside the machine's, never copied into it.
  if ((plan.kind == K::Migrate || plan.kind == K::HealFromUser) && !from_console)
    return IdentityPlan::wait(std::string(kNotTheConsoleUsersStore) + plan.source);
  return plan;
}

void pin_machine_state_dir(std::string_view dest) {
  (void)storage::set_state_dir_override(std::string(dest));
  (void)diagnostics::set_evidence_dir_once(storage::winpath::join(dest, "evidence"));
  auto resolved = storage::state_dir();
  if (!resolved.ok()) {
    KV_ERROR(kHelperTarget, "state_dir() failed after pin", log::field("error", resolved.error()));
    return;
  }
  if (storage::winpath::same_path(*resolved, dest)) {
    KV_INFO(kHelperTarget, "state_dir pinned to machine-wide identity", log::field("dir", *resolved));
    return;
  }
  KV_ERROR(kHelperTarget,
           "state_dir did NOT resolve to the machine-wide dir (an earlier caller had already set the one-time "
           "state-directory cell)",
           log::field("resolved", *resolved), log::field("expected", dest));
}

Status settle_machine_wide_identity(uint32_t session, Clock& clock) {
  const std::string dest = storage::machine_state_dir().value_or("C:\\ProgramData\\Kelvara\\agent");

  // Decide, waiting while the profiles cannot be listed and nothing else supplies a source.
  IdentityPlan plan;
  std::optional<std::string> console_store;
  std::optional<Clock::MonoTime> other_store_since;
  for (bool warned = false;; ) {
    auto roaming = session_user_roaming_appdata_dir(session);
    console_store = roaming ? std::optional<std::string>(store_in(*roaming)) : std::nullopt;
    const std::string root = profiles_root_dir();
    const ProfileStores profiles = find_profile_identity_stores(root);
    if (!profiles.ok())
      KV_WARN(kHelperTarget, "could not enumerate the user profiles", log::field("error", profiles.error()));
    // The decision looks into users' stores, which their owners may hold: it is made within
    // the deadline, and one that takes longer is a store that could not be looked at.
    auto within = profile_scan_lane().call<Result<IdentityPlan>>(
        [dest, console_store, profiles] { return decide_identity_plan(dest, console_store, profiles); },
        async::kUserFileDeadline, "look at the identity stores", clock);
    Result<IdentityPlan> decided = within ? std::move(within).value() : Result<IdentityPlan>(std::move(within.error().error));
    if (!decided.ok()) {
      // A store that cannot be looked at: no plan is made from what could not be seen.
      KV_ERROR(kHelperTarget,
               "a store the settlement must look at cannot be looked at; no identity plan is made (none is minted)",
               log::field("session_id", session), log::field("error", decided.error()), log::field("dest", dest));
      return std::move(decided).error().context("settle the machine-wide identity");
    }
    plan = std::move(decided).value();
    KV_INFO(kHelperTarget, "machine-wide identity plan", log::field("session_id", session),
            log::display("plan", debug_form(plan)), log::display("console_source", debug_form(console_store)),
            log::field("dest", dest));
    if (plan.kind == K::Wait && plan.reason.starts_with(kNotTheConsoleUsersStore)) {
      // Another user's files must not keep the machine from being served: after a while
      // it settles as the console user's road would with no store at all. That user's
      // identity is kept by starting the service while its owner is at the console.
      const auto now = clock.mono_now();
      if (!other_store_since) other_store_since = now;
      if (now - *other_store_since >= kAnotherUsersStoreWait) {
        const std::string other = plan.reason.substr(kNotTheConsoleUsersStore.size());
        auto without = decide_identity_plan(dest, console_store, ProfileStores(std::vector<std::string>{}));
        if (!without.ok()) return std::move(without).error().context("settle the machine-wide identity");
        plan = std::move(without).value();
        KV_WARN(kHelperTarget,
                "an identity store in another user's profile is not adopted: settling without it (start the service "
                "while that store's owner is signed in at the console to keep its identity)",
                log::field("store", other), log::display("plan", debug_form(plan)),
                log::field("waited_secs", static_cast<uint64_t>(kAnotherUsersStoreWait.count())));
      }
    } else {
      other_store_since.reset();
    }
    if (plan.kind != K::Wait) break;
    if (!warned) {
      warned = true;
      KV_WARN(kHelperTarget,
              "waiting for a console user rather than minting a machine-wide identity: this start cannot prove there "
              "is no identity to migrate, and minting one here would orphan every pairing on this machine. The relay "
              "is NOT registered with until an identity exists",
              log::field("session_id", session), log::field("reason", plan.reason), log::field("dest", dest),
              log::field("poll_secs", static_cast<uint64_t>(kIdentityWaitPoll.count())));
    }
    clock.sleep_for(kIdentityWaitPoll);
  }

  KV_TRY(run_identity_leg(plan, dest));

  if (plan.kind != K::FreshMint &&
      !storage::guarded::file_metadata(storage::winpath::join(dest, storage::keys::kAgentToken)).ok()) {
    KV_ERROR(kHelperTarget,
             "machine-wide identity settled with NO agent-token: this host will register UNAUTHENTICATED. It will be "
             "excluded from relay update pushes, and every viewer that asks for it is answered \"Device offline\" "
             "even while it is awake and connected. Only a relay pairing-confirm mints an agent token, so this is not "
             "self-healing \xE2\x80\x94 the machine must be PAIRED AGAIN while it is online",
             log::field("dest", dest), log::display("plan", debug_form(plan)));
  }

  if (auto source = mirror_source(console_store, dest)) {
    const auto changed = storage::mirror_companion_state_files(*source, dest);
    std::string list = "[";
    for (size_t i = 0; i < changed.size(); ++i) list += (i ? ", " : "") + storage::debug_form(changed[i]);
    KV_INFO(kHelperTarget, "mirrored the desktop's companion state into the machine-wide store",
            log::field("source", *source), log::field("dest", dest), log::display("changed", list + "]"));
  } else {
    KV_INFO(kHelperTarget,
            "no per-user store to mirror companion state from (no console user and no recorded origin profile); the "
            "machine-wide store keeps whatever it already holds",
            log::field("dest", dest));
  }

  const auto hardened = storage::harden_state_dir(dest);
  if (!hardened.ok()) {
    KV_WARN(kHelperTarget, "harden_state_dir failed; reading the effective DACL back before deciding whether to continue",
            log::field("error", hardened.error()), log::field("dir", dest));
  }
  auto verdict = verify_identity_store_dacl(dest);
  if (verdict.kind == DaclVerdict::Kind::Refused) return std::move(*verdict.error);
  if (verdict.kind == DaclVerdict::Kind::Unverified && !hardened.ok()) {
    // Neither applied nor seen: the store may be open to every user of the machine.
    KV_ERROR(kHelperTarget,
             "the identity store could neither be protected nor have its DACL read back; refusing to start the helper "
             "on a store that other users may be able to read",
             log::field("dir", dest), log::field("harden_error", hardened.error()),
             log::field("read_error", *verdict.error));
    return std::move(*verdict.error)
        .context("identity store " + dest + " could not be protected (" + hardened.error().one_line() +
                 ") and its access list could not be read back; refusing to serve a SYSTEM-level host from a store "
                 "whose access list is unknown");
  }

  pin_machine_state_dir(dest);
  return ok();
}

}  // namespace kv::service
