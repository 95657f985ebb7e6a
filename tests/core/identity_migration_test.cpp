/*
 * Runs the move of an identity from a per-user store into the machine-wide store on a simulated
 * Windows machine, and checks what is on disk, in the log and in the DACLs afterwards. The leg has
 * two roads: a missing or empty destination gets a staged folder renamed into place, while a store
 * with other state receives the files one by one beside what it holds. Fault rules make chosen
 * system calls fail, and the last test stops the leg after successive file operations and runs it
 * again. Wholeness is judged by comparing sha256 manifests with a reference built outside the
 * machine's drives. The companion mirror and the residue cleanup are also called directly, on
 * small folders of their own.
 */
#include "core/identity/identity_migration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "core/storage/harden.hpp"
#include "core/identity/identity.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/types.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_crash.hpp"
#include "platform/sim/winsim_files.hpp"
#include "tests/core/identity_legs_fixture.hpp"
#include "tests/core/security_readback.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using storage::CompanionChange;
using storage::MigrationOutcome;

const std::vector<std::string> kAllIdentityFiles = {"device-id", "noise-private-key", "noise-public-key",
                                                    "agent-token", "paired-clients"};

// Adds the paths, the expected texts and the end-state check that the tests share. expect_landed
// fails while the per-user store still holds identity files, so a test wipes the source before
// calling it, directly or through migrate_then_wipe.
class Migration : public test::IdentityLegTest {
 protected:
  static std::string user(const std::string& name) { return in(kDesktopStore, name); }
  static std::string machine(const std::string& name) { return in(kMachineStore, name); }
  // The leg runs inside the test process, so the current process id gives the same folder name
  // that the leg builds. The folder is a sibling of the store, which lets a rename put it in
  // place.
  static std::string staging() {
    return std::string(kMachineParent) + "\\.agent.migrating." + std::to_string(win::GetCurrentProcessId());
  }
  // Five identity files, two companion files that must travel with them, and one setting that must
  // stay behind. expect_landed checks the three groups separately, so a change to these values has
  // to be made there too.
  static void lay_down_source() {
    lay_down(kDesktopStore, test::host_identity());
    put(user("tailnet-verified-pairing"), R"({"peer":"v-1"})");
    put(user("tailscale-direct"), "true");
    put(user("lan-port"), "52000");  // not the leg's business
  }
  // What the helper's settlement does with the leg: migrate, then protect the store (a
  // re-entry stopped after its sentinel answers AlreadyComplete with files not yet
  // protected) and wipe the source.
  static std::string migrate_then_wipe() {
    // Answers with one string for success and failure alike, because crash_at_every_step hands the
    // second run's answer to check_end as text.
    auto r = storage::migrate_identity_to_machine_store(kDesktopStore, kMachineStore);
    // Leaves before the wipe: a refused or failed migration must keep the source, which may be the
    // only whole copy.
    if (!r.ok()) return r.error().one_line();
    if (auto st = storage::harden_state_dir(kMachineStore); !st.ok()) return st.error().one_line();
    (void)storage::wipe_identity_files(kDesktopStore);
    // The wipe's own result is dropped; expect_landed looks at the per-user store instead and
    // fails if identity files remain there.
    return std::string(storage::debug_form(*r));
  }
  // SDDL for a DACL that takes nothing from its parent (P) and gives full access to SYSTEM, the
  // Administrators group and the default user. It is compared as text, so the order of the entries
  // counts as well.
  static std::string protected_list() {
    return "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + winsim::account_sid(winsim::kDefaultUser) + ")";
  }
  // The exact refusal text. The argument is the bracketed list of names, quoted as names_as_list
  // writes it, for example ["noise-public-key"].
  static std::string refusal(const std::string& held) {
    return "refusing to migrate onto a destination that already holds identity material: " +
           std::string(kMachineStore) + " lacks the migration sentinel but holds " + held +
           ". Resolving that is the desktop/service lane's policy (`helper::plan_identity`), not this primitive's";
  }
  // The machine-wide store holds the whole identity, stamped, protected and flushed, with the
  // companion files; the source holds none of it any more.
  // The sentinel is written in place once the identity is whole; a stop between its
  // creation and its flush leaves it empty or unflushed, which stamps the store all the same.
  void expect_landed(const std::string& reference, bool sentinel_may_be_unfinished = false) {
    // The manifest covers the identity files alone, so the sentinel, the companion files and old
    // settings in the store do not disturb the comparison.
    EXPECT_EQ(manifest(kMachineStore), reference);
    // A query that fails counts as "no sentinel" here, so an error cannot pass for a stamped
    // store. The emptiness check on the source below uses the same default.
    EXPECT_TRUE(storage::migration_sentinel_present(kMachineStore).value_or(false));
    const std::string sentinel = get(machine(".identity-migrated"));
    // The allowance is narrow: an empty sentinel passes when the caller permits it, but any
    // content other than "1" still fails.
    if (!(sentinel_may_be_unfinished && sentinel.empty())) {
      EXPECT_EQ(sentinel, "1");
    }
    EXPECT_EQ(get(machine("tailnet-verified-pairing")), R"({"peer":"v-1"})");
    EXPECT_EQ(get(machine("tailscale-direct")), "true");
    EXPECT_TRUE(storage::identity_store_is_empty(kDesktopStore).value_or(false));
    // The port setting is still in the per-user store, so the wipe took identity files and not the
    // folder's other contents.
    EXPECT_EQ(get(user("lan-port")), "52000");
    for (const auto& name : names_in(kMachineStore)) {
      // A second run that finds the sentinel answers AlreadyComplete and does not write it again,
      // so after a stop it may stay unflushed. The other files get no such exemption.
      if (!(sentinel_may_be_unfinished && name == ".identity-migrated")) {
        EXPECT_FALSE(winsim::has_unflushed_content(machine(name))) << name;
      }
      // Catches staging names such as ".device-id.migrating" that were never renamed to their
      // final name.
      EXPECT_FALSE(name.ends_with(".migrating")) << name;
    }
    // The folder and the private key are both read back, since a protected folder alone would not
    // show that a file already inside it carries the explicit list.
    EXPECT_EQ(test::sddl_of(kMachineStore), protected_list());
    EXPECT_EQ(test::sddl_of(machine("noise-private-key")), protected_list());
  }
};

TEST_F(Migration, FreshRoadLandsTheSourceIdentityStampedAndProtectedAndLeavesTheSourceAlone) {
  lay_down_source();
  // Built from the fixture's own bytes rather than from either store, so damage to the source
  // cannot also change the expected value.
  const std::string reference = reference_manifest(test::host_identity());
  auto r = storage::migrate_identity_to_machine_store(kDesktopStore, kMachineStore);
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_EQ(*r, MigrationOutcome::Migrated);
  EXPECT_EQ(manifest(kDesktopStore), reference) << "the source is only read";
  EXPECT_EQ(names_in(kMachineParent), std::vector<std::string>{"agent"}) << "no staging directory stays";
  // names_in sorts by byte value, which puts the dotted sentinel first. "lan-port" is missing from
  // the list on purpose: the leg does not carry it.
  EXPECT_EQ(names_in(kMachineStore),
            (std::vector<std::string>{".identity-migrated", "agent-token", "device-id", "noise-private-key",
                                      "noise-public-key", "paired-clients", "tailnet-verified-pairing",
                                      "tailscale-direct"}));
  (void)storage::wipe_identity_files(kDesktopStore);
  expect_landed(reference);
  // The log prints paths in quoted form with doubled backslashes, and the C++ literal doubles them
  // again, so four here stand for one in the path.
  EXPECT_EQ(count_lines("INFO kelvara_core::storage: Machine-wide identity migrated source=\"C:\\\\Users\\\\alice\\\\"
                        "AppData\\\\Roaming\\\\app.kelvara.desktop\" dest=\"C:\\\\ProgramData\\\\Kelvara\\\\agent\""),
            1u);
}

// An identity may lack files, or have none, and the leg still succeeds and stamps the store; a
// missing source file is not an error.
TEST_F(Migration, PartialOrEmptySourcesMigrateWhatTheyHoldOnEitherRoad) {
  struct Case {
    const char* name;
    test::IdentityFiles source;
    bool demoted_destination;  // re-entry road into a store holding lan-port and relay-url
  } cases[] = {
      {"device id and key, fresh", {{"device-id", "id-1"}, {"noise-private-key", "k-1"}}, false},
      {"device id and key, re-entry", {{"device-id", "id-1"}, {"noise-private-key", "k-1"}}, true},
      {"nothing, fresh", {}, false},
      {"nothing, re-entry", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both stores go before the next case. A sentinel left by the previous case would turn the
    // answer into AlreadyComplete.
    remove_host_tree(kDesktopStore);
    remove_host_tree(kMachineParent);
    lay_down(kDesktopStore, c.source);
    put(user("tailscale-direct"), "true");
    // The list grows with the case and is sorted to match names_in. For the device id and key on
    // re-entry it ends as .identity-migrated, device-id, lan-port, noise-private-key, relay-url,
    // tailscale-direct.
    std::vector<std::string> want = {".identity-migrated", "tailscale-direct"};
    if (c.demoted_destination) {
      lay_down(kMachineStore, {{"lan-port", "52000"}, {"relay-url", "wss://relay.example/ws"}});
      want.insert(want.end(), {"lan-port", "relay-url"});
    }
    for (const auto& [name, bytes] : c.source) want.push_back(name);
    std::sort(want.begin(), want.end());

    auto r = storage::migrate_identity_to_machine_store(kDesktopStore, kMachineStore);
    ASSERT_TRUE(r.ok()) << r.error().one_line();
    EXPECT_EQ(*r, MigrationOutcome::Migrated);
    EXPECT_EQ(names_in(kMachineStore), want);
    // With nothing in the source both manifests are empty strings, so in those cases the listing
    // and the sentinel carry the check.
    EXPECT_EQ(manifest(kMachineStore), reference_manifest(c.source));
    EXPECT_EQ(get(machine(".identity-migrated")), "1");
  }
}

TEST_F(Migration, StampedDestinationIsAlreadyCompleteWithoutReadingTheSource) {
  lay_down_source();
  // The store has a sentinel but no identity files, which shows that the stamp alone decides the
  // answer.
  lay_down(kMachineStore, {{".identity-migrated", "1"}, {"relay-url", "wss://relay.example/ws"}});
  // Opening a file under the per-user store would now fail, so a successful answer shows that the
  // leg did not depend on reading the source.
  ASSERT_TRUE(winsim::add_fault_rule({"CreateFileW", "app.kelvara.desktop", win::ERROR_ACCESS_DENIED}).ok());
  winsim::disarm_crash();  // counts from here
  auto r = storage::migrate_identity_to_machine_store(kDesktopStore, kMachineStore);
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_EQ(*r, MigrationOutcome::AlreadyComplete);
  EXPECT_EQ(storage::debug_form(*r), "AlreadyComplete");
  // The source has companion files too, and they are absent here: a stamped destination is left as
  // it is, without even the mirror.
  EXPECT_EQ(names_in(kMachineStore), (std::vector<std::string>{".identity-migrated", "relay-url"}));
  EXPECT_EQ(winsim::mutation_count(), 0u);
}

// One identity file without the sentinel is enough for a refusal, because the leg cannot tell
// whose identity it belongs to. Other settings, such as lan-port in the first case, are not named
// in the text.
TEST_F(Migration, DestinationHoldingIdentityMaterialWithoutTheSentinelIsRefusedUntouched) {
  struct Case {
    test::IdentityFiles destination;
    std::string held;
  } cases[] = {
      {{{"noise-public-key", "pub"}, {"lan-port", "52000"}}, R"(["noise-public-key"])"},
      {{{"device-id", "other"}, {"noise-private-key", "k"}, {"paired-clients", "[]"}},
       R"(["device-id", "noise-private-key", "paired-clients"])"},
  };
  for (const auto& c : cases) {
    remove_host_tree(kMachineParent);
    lay_down_source();
    lay_down(kMachineStore, c.destination);
    const auto before = names_in(kMachineStore);
    // Restarts the count after the stores are laid down, so the zero expected below speaks of the
    // leg's own operations.
    winsim::disarm_crash();
    auto r = storage::migrate_identity_to_machine_store(kDesktopStore, kMachineStore);
    ASSERT_FALSE(r.ok()) << c.held;
    EXPECT_EQ(r.error().one_line(), refusal(c.held));
    EXPECT_EQ(names_in(kMachineStore), before);
    EXPECT_EQ(winsim::mutation_count(), 0u) << "nothing is changed";
  }
}

TEST_F(Migration, ReentryRoadClearsResidueAndLandsTheIdentityBesideTheOldKeys) {
  lay_down_source();
  // The port differs from the source's 52000, so copying it over by mistake would show. The two
  // stale files cover an identity name and a companion name, since the cleanup handles both.
  lay_down(kMachineStore, {{"lan-port", "52001"},
                           {"relay-url", "wss://relay.example/ws"},
                           {".device-id.migrating", "stale"},
                           {".tailscale-direct.migrating", "stale"}});
  const std::string reference = reference_manifest(test::host_identity());
  auto r = storage::migrate_identity_to_machine_store(kDesktopStore, kMachineStore);
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_EQ(*r, MigrationOutcome::Migrated);
  EXPECT_EQ(get(machine("lan-port")), "52001");
  EXPECT_EQ(get(machine("relay-url")), "wss://relay.example/ws");
  EXPECT_EQ(count_lines("WARN kelvara_core::storage: removed identity staging residue left by an interrupted leg "
                        "dir=\"C:\\\\ProgramData\\\\Kelvara\\\\agent\" removed=[\".device-id.migrating\", "
                        "\".tailscale-direct.migrating\"]"),
            1u);
  // The count of 5 is the identity files; the two companion files that also travel are not part of
  // it.
  EXPECT_EQ(count_lines("INFO kelvara_core::storage: Machine-wide identity migrated into an existing non-empty store "
                        "(toggle re-entry) source=\"C:\\\\Users\\\\alice\\\\AppData\\\\Roaming\\\\app.kelvara.desktop\" "
                        "dest=\"C:\\\\ProgramData\\\\Kelvara\\\\agent\" files=5"),
            1u);
  (void)storage::wipe_identity_files(kDesktopStore);
  expect_landed(reference);
  // The protection also reaches files that were in the store before the leg, not just those it
  // brought.
  EXPECT_EQ(test::sddl_of(machine("lan-port")), protected_list());
}

TEST_F(Migration, ALinkPlantedAtTheSentinelNameIsReplacedNotWrittenThrough) {
  lay_down_source();
  // A setting in the store makes it non-empty, which selects the re-entry road, where files are
  // written straight into a folder someone else may have prepared.
  lay_down(kMachineStore, {{"lan-port", "52000"}});
  // The targets do not exist, so writing through either link would create them, and the exists
  // checks below would see it. The dangling link must not be taken for a stamp either, or the
  // identity would never arrive.
  fs::create_symlink(host("C:\\Windows\\planted"), host(machine(".identity-migrated")));
  fs::create_symlink(host("C:\\Windows\\planted-too"), host(machine(".device-id.migrating")));
  auto r = storage::migrate_identity_to_machine_store(kDesktopStore, kMachineStore);
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_FALSE(exists("C:\\Windows\\planted"));
  EXPECT_FALSE(exists("C:\\Windows\\planted-too"));
  EXPECT_FALSE(fs::is_symlink(host(machine(".identity-migrated"))));
  EXPECT_EQ(get(machine(".identity-migrated")), "1");
  EXPECT_EQ(manifest(kMachineStore), reference_manifest(test::host_identity()));
}

TEST_F(Migration, EmptyDestinationFolderMakesWayForTheStagedStore) {
  lay_down_source();
  fs::create_directories(host(kMachineStore));
  auto r = storage::migrate_identity_to_machine_store(kDesktopStore, kMachineStore);
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  (void)storage::wipe_identity_files(kDesktopStore);
  expect_landed(reference_manifest(test::host_identity()));
  EXPECT_EQ(count_lines("toggle re-entry"), 0u) << "an empty folder takes the fresh road";
}

// A destination whose listing cannot be opened may hold anything: it is taken for a store
// with other state, so the re-entry road lands the identity inside it, and the folder is
// never removed to make way for a staged one.
TEST_F(Migration, DestinationThatCannotBeListedTakesTheReentryRoad) {
  lay_down_source();
  fs::create_directories(host(kMachineStore));  // empty: only its listing tells that
  // The inode number identifies the folder itself, not its path, so it can tell a kept folder from
  // a new one renamed to the same name.
  struct stat before {};
  ASSERT_EQ(::stat(host(kMachineStore).c_str(), &before), 0);
  // The fault begins at the first matching listing, the one by which the leg would learn that the
  // folder is empty.
  ASSERT_TRUE(winsim::add_fault_rule({"FindFirstFileW", "Kelvara\\agent", win::ERROR_ACCESS_DENIED, 1, 1}).ok());
  auto r = storage::migrate_identity_to_machine_store(kDesktopStore, kMachineStore);
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_EQ(*r, MigrationOutcome::Migrated);
  EXPECT_EQ(count_lines("toggle re-entry"), 1u) << "the re-entry road was taken";
  struct stat after {};
  ASSERT_EQ(::stat(host(kMachineStore).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the same folder holds the identity";
  (void)storage::wipe_identity_files(kDesktopStore);
  expect_landed(reference_manifest(test::host_identity()));
}

TEST_F(Migration, FailuresStopTheLegWithTheirTextsAndLeaveNoStagingBehind) {
  // The reported cause names SetNamedSecurityInfoW, while the rules below are set on
  // SetSecurityInfo. The folder in the text tells which protection step failed.
  const std::string acl_cause_staging = "SetNamedSecurityInfoW failed for " + debug_quote(staging()) + ": 5";
  const std::string acl_cause_store = "SetNamedSecurityInfoW failed for " + debug_quote(kMachineStore) + ": 5";
  // In the SetSecurityInfo rules the number after the error code is the matching call at which the
  // fault starts. For the staging folder, call 1 comes before the files are written and call 2
  // protects them before the rename, so the two cases give different texts.
  struct Case {
    const char* name;
    bool demoted_destination;
    winsim::FaultRule fault;
    std::string error;
    bool identity_landed = false;  // the failure comes after the files were renamed into place
  } cases[] = {
      {"unreadable key, fresh road", false, {"CreateFileW", "desktop\\noise-private-key", win::ERROR_ACCESS_DENIED},
       "reading identity file \"noise-private-key\" from source during migration: read "
       "C:\\Users\\alice\\AppData\\Roaming\\app.kelvara.desktop\\noise-private-key: Access is denied. (os error 5)"},
      {"unreadable key, re-entry road", true, {"CreateFileW", "desktop\\noise-private-key", win::ERROR_ACCESS_DENIED},
       "reading identity file \"noise-private-key\" from "
       "C:\\Users\\alice\\AppData\\Roaming\\app.kelvara.desktop\\noise-private-key during migration: read "
       "C:\\Users\\alice\\AppData\\Roaming\\app.kelvara.desktop\\noise-private-key: Access is denied. (os error 5)"},
      {"staging folder cannot be protected", false, {"SetSecurityInfo", ".agent.migrating", 5, 1, 1},
       "could not secure the migration staging dir " + staging() +
           "; aborting rather than write the Noise private key and agent token to a path the local Users group can "
           "read: " + acl_cause_staging},
      {"staged files cannot be protected", false, {"SetSecurityInfo", ".agent.migrating", 5, 2, 1},
       "could not secure the staged identity files in " + staging() +
           " before the rename; aborting rather than land a Users-readable identity store: " + acl_cause_staging},
      {"existing store cannot be protected", true, {"SetSecurityInfo", "Kelvara\\agent", 5, 1, 1},
       "could not secure the existing identity store C:\\ProgramData\\Kelvara\\agent before re-entering a migration "
       "into it; aborting rather than write the Noise private key and agent token to a path the local Users group "
       "can read: " + acl_cause_store},
      // The first pass covers the folder and its two files; the fourth call is the folder again.
      {"landed store cannot be protected", true, {"SetSecurityInfo", "Kelvara\\agent", 5, 4, 1},
       "the identity landed in C:\\ProgramData\\Kelvara\\agent but its files could not be given an explicit DACL: " +
           acl_cause_store,
       true},
      {"empty destination cannot be removed", false, {"RemoveDirectoryW", "Kelvara\\agent", win::ERROR_ACCESS_DENIED},
       "destination C:\\ProgramData\\Kelvara\\agent exists, lacks the migration sentinel, and is not empty; refusing "
       "to clobber it (the desktop lane owns this policy): Access is denied. (os error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rules outlive a case, so the previous fault is dropped before it can hit this one.
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    remove_host_tree(kMachineParent);
    lay_down_source();
    if (c.demoted_destination) lay_down(kMachineStore, {{"lan-port", "52000"}, {"relay-url", "wss://r/ws"}});
    else fs::create_directories(host(kMachineStore));  // empty: the fresh road
    // Set last, once both stores are in place, so that it is the leg that meets the fault.
    ASSERT_TRUE(winsim::add_fault_rule(c.fault).ok());
    auto r = storage::migrate_identity_to_machine_store(kDesktopStore, kMachineStore);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().one_line(), c.error);
    EXPECT_FALSE(exists(staging()));
    EXPECT_EQ(manifest(kDesktopStore), reference_manifest(test::host_identity())) << "the source is untouched";
    // When the second protection pass fails on re-entry the files have already been renamed into
    // the store, so emptiness is expected just for the earlier failures.
    if (!c.identity_landed) {
      EXPECT_TRUE(storage::identity_store_is_empty(kMachineStore).value_or(false));
      // The default is turned round: a query that fails counts as "present" and fails the test,
      // rather than passing for an absent sentinel.
      EXPECT_FALSE(storage::migration_sentinel_present(kMachineStore).value_or(true));
    }
  }
}

// A drive root has no folder above it, so there is no place beside the destination to stage in.
// The leg must say so instead of picking another place.
TEST_F(Migration, DestinationWithoutAParentIsRefused) {
  lay_down_source();
  auto r = storage::migrate_identity_to_machine_store(kDesktopStore, "D:\\");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().one_line(), "destination dir has no parent: D:\\");
}

// The leg clears a leftover at its staging path before use. A recursive delete that followed a
// link would destroy files elsewhere, so links are planted at two depths and at the staging path
// itself.
TEST_F(Migration, RemovingAStaleStagingTreeNeverFollowsALinkOutOfIt) {
  const fs::path outside = root_ / "drive_c" / "precious";
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"links inside the staging tree",
       [&] {
         // A real folder and file make the removal descend a level, where the second directory
         // link waits.
         fs::create_directories(host(staging()) / "nested");
         test::write_host_file(host(staging()) / "nested" / "old", "old staging file");
         fs::create_directory_symlink(outside, host(staging()) / "escape");
         fs::create_directory_symlink(outside, host(staging()) / "nested" / "escape-too");
         fs::create_symlink(outside / "keys", host(staging()) / "file-link");
       }},
      {"the staging path itself is a link", [&] { fs::create_directory_symlink(outside, host(staging())); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_host_tree(kMachineParent);
    // The outside folder is built anew for each case, so that damage done in one cannot affect the
    // next.
    fs::remove_all(outside);
    fs::create_directories(outside / "sub");
    test::write_host_file(outside / "keys", "someone else's");
    test::write_host_file(outside / "sub" / "deep", "deeper");
    lay_down_source();
    // lay_down_source makes the per-user store alone, and the second case puts its link directly
    // in this parent, which therefore has to exist first.
    fs::create_directories(host(kMachineParent));
    c.plant();

    auto r = storage::migrate_identity_to_machine_store(kDesktopStore, kMachineStore);
    ASSERT_TRUE(r.ok()) << r.error().one_line();
    EXPECT_EQ(test::read_host_file(outside / "keys"), "someone else's");
    EXPECT_EQ(test::read_host_file(outside / "sub" / "deep"), "deeper");
    EXPECT_TRUE(fs::is_directory(outside / "sub"));
    // Had the leg staged through the planted link and renamed it, the store would now be a link to
    // the outside folder.
    EXPECT_FALSE(fs::is_symlink(host(kMachineStore))) << "the store is the folder the leg made";
    EXPECT_EQ(names_in(kMachineParent), std::vector<std::string>{"agent"});
  }
}

// The mirror is best effort: a file that cannot be read, staged, installed or removed is logged
// and skipped, and the returned list names just the changes that took place.
TEST_F(Migration, CompanionMirrorCopiesRemovesAndSkipsFileByFile) {
  const std::string changed = "INFO kelvara_core::storage: companion state mirrored beside the machine-wide identity";
  struct Case {
    const char* name;
    test::IdentityFiles source, destination;
    // Runs after both folders are filled, since one case holds open a file that must already be
    // there.
    std::function<void()> arrange;
    std::vector<CompanionChange> changes;
    test::IdentityFiles after;  // the destination's companion files
    // Empty means that no line at all may be logged; otherwise exactly one line must contain this
    // text.
    std::string log;
  } cases[] = {
      {"equal files change nothing",
       {{"tailscale-direct", "true"}}, {{"tailscale-direct", "true"}}, [] {}, {}, {{"tailscale-direct", "true"}}, ""},
      {"new and changed files are copied, a file the source dropped is removed",
       {{"tailnet-verified-pairing", "{}"}},
       {{"tailnet-verified-pairing", "{\"old\":1}"}, {"tailscale-direct", "false"}},
       [] {},
       {{CompanionChange::Kind::Copied, "tailnet-verified-pairing"}, {CompanionChange::Kind::Removed, "tailscale-direct"}},
       {{"tailnet-verified-pairing", "{}"}},
       changed + " source=\"C:\\\\src\" dest=\"C:\\\\dst\" changed=[Copied(\"tailnet-verified-pairing\"), "
                 "Removed(\"tailscale-direct\")]"},
      {"an unreadable source file leaves the copy as it is",
       {{"tailscale-direct", "true"}}, {{"tailscale-direct", "false"}},
       [] { ASSERT_TRUE(winsim::add_fault_rule({"CreateFileW", "src\\tailscale-direct", 5}).ok()); },
       {}, {{"tailscale-direct", "false"}},
       "WARN kelvara_core::storage: could not read a companion file from the per-user store; leaving the "
       "machine-wide copy as it is file=\"tailscale-direct\" error=\"read C:\\\\src\\\\tailscale-direct: Access is denied. "
       "(os error 5)\" dir=\"C:\\\\src\""},
      {"a copy that cannot be staged is skipped",
       {{"tailscale-direct", "true"}}, {},
       [] { ASSERT_TRUE(winsim::add_fault_rule({"CreateFileW", ".tailscale-direct.migrating", 5}).ok()); },
       {}, {},
       "WARN kelvara_core::storage: could not stage a companion file beside the machine-wide identity "
       "file=\"tailscale-direct\" error=\"Access is denied. (os error 5)\" dir=\"C:\\\\dst\""},
      {"a copy that cannot be installed is skipped and its staging removed",
       {{"tailscale-direct", "true"}}, {{"tailscale-direct", "false"}},
       [] { ASSERT_TRUE(winsim::add_fault_rule({"MoveFileExW", ".tailscale-direct.migrating", 32}).ok()); },
       {}, {{"tailscale-direct", "false"}},
       "WARN kelvara_core::storage: could not install a companion file beside the machine-wide identity "
       "file=\"tailscale-direct\" error=\"The process cannot access the file because it is being used by another "
       "process. (os error 32)\" dir=\"C:\\\\dst\""},
      {"a copy that cannot be removed stays",
       {}, {{"tailscale-direct", "true"}},
       [] { ASSERT_TRUE(winsim::hold_file_open("C:\\dst\\tailscale-direct").ok()); },
       {}, {{"tailscale-direct", "true"}},
       "WARN kelvara_core::storage: could not remove a companion file the source no longer holds "
       "file=\"tailscale-direct\" error=\"The process cannot access the file because it is being used by another "
       "process. (os error 32)\" dir=\"C:\\\\dst\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    remove_host_tree("C:\\src");
    remove_host_tree("C:\\dst");
    lay_down("C:\\src", c.source);
    lay_down("C:\\dst", c.destination);
    c.arrange();
    // The sink keeps the lines of earlier cases, so the check works on the growth in their number.
    const size_t lines_before = sink_->lines().size();
    EXPECT_EQ(storage::mirror_companion_state_files("C:\\src", "C:\\dst"), c.changes);
    test::IdentityFiles after;
    // Reads the whole folder rather than the known names, so a forgotten staging file becomes an
    // extra entry and breaks the comparison.
    for (const auto& name : names_in("C:\\dst")) after[name] = get(in("C:\\dst", name));
    EXPECT_EQ(after, c.after) << "no staging file stays either";
    const auto lines = sink_->lines();
    if (c.log.empty()) {
      EXPECT_EQ(lines.size(), lines_before);
    } else {
      // One line is expected even where two files changed. The assertion also stops the case
      // before an older line could be read as this one's.
      ASSERT_EQ(lines.size(), lines_before + 1);
      EXPECT_NE(lines.back().find(c.log), std::string::npos) << lines.back();
    }
  }
}

TEST_F(Migration, ResidueCleanupRemovesEveryStagingSiblingInOrderAndNothingElse) {
  // Seventeen names in the order the cleanup reports them: three suffixes for each of the five
  // identity files, then .migrating alone for the two companion files.
  const std::vector<std::string> staged = {
      ".device-id.migrating",         ".device-id.demoting",          ".device-id.healing",
      ".noise-private-key.migrating", ".noise-private-key.demoting",  ".noise-private-key.healing",
      ".noise-public-key.migrating",  ".noise-public-key.demoting",   ".noise-public-key.healing",
      ".agent-token.migrating",       ".agent-token.demoting",        ".agent-token.healing",
      ".paired-clients.migrating",    ".paired-clients.demoting",     ".paired-clients.healing",
      ".tailnet-verified-pairing.migrating", ".tailscale-direct.migrating"};
  fs::create_directories(host("C:\\s"));
  for (const auto& n : staged) put(in("C:\\s", n), "x");
  put("C:\\s\\device-id", "id");
  put("C:\\s\\.tailscale-direct.demoting", "not a staging name of any leg");
  EXPECT_EQ(storage::clean_identity_staging_residue("C:\\s"), staged);
  EXPECT_EQ(names_in("C:\\s"), (std::vector<std::string>{".tailscale-direct.demoting", "device-id"}));
  EXPECT_EQ(count_lines("removed identity staging residue left by an interrupted leg"), 1u);
  // A second pass over a clean folder and a pass over a missing folder both give an empty list, so
  // callers need not check that the folder exists.
  EXPECT_TRUE(storage::clean_identity_staging_residue("C:\\s").empty());
  EXPECT_TRUE(storage::clean_identity_staging_residue("C:\\absent").empty());
  EXPECT_EQ(count_lines("removed identity staging residue"), 1u) << "nothing removed, nothing logged";
}

// The fault this leg mends: files staged without a flush, published by rename, and the
// source wiped by the caller; a power loss then would leave empty keys and roster.
TEST_F(Migration, PowerLossRightAfterTheFreshRoadAndTheSourceWipeLosesNothing) {
  lay_down_source();
  const std::string reference = reference_manifest(test::host_identity());
  // The wipe comes before the power loss, so the machine-wide copy is the last one left and its
  // flushes are what the test depends on.
  ASSERT_EQ(migrate_then_wipe(), "Migrated");
  // An empty answer is expected: nothing the leg published may still have been waiting for a
  // flush.
  EXPECT_EQ(winsim::simulate_power_loss(), std::vector<std::string>{});
  expect_landed(reference);
}

TEST_F(Migration, StoppedAfterAnyFileOperationAndRunAgainEndsWithOneWholeIdentity) {
  const std::string reference = reference_manifest(test::host_identity());
  for (bool demoted_destination : {false, true}) {
    // The expected number of refusals further down is the same with and without the power loss.
    for (bool power_loss : {false, true}) {
      SCOPED_TRACE(std::string(demoted_destination ? "re-entry road" : "fresh road") +
                   (power_loss ? ", power lost at the stop" : ""));
      // Counted across the stops of one combination of road and power loss, so it has to start
      // from zero inside both loops.
      size_t refused = 0;
      CrashPlan plan;
      plan.power_loss = power_loss;
      // Runs before each stop. Removing the machine-wide parent also clears a staging folder or
      // sentinel left by the stop before.
      plan.reset = [&] {
        remove_host_tree(kDesktopStore);
        remove_host_tree(kMachineParent);
        lay_down_source();
        if (demoted_destination) lay_down(kMachineStore, {{"lan-port", "52001"}, {"relay-url", "wss://r/ws"}});
      };
      plan.leg = [] { return migrate_then_wipe(); };
      // Called after the crash is disarmed and any power loss applied, so it sees what the second
      // run will start from.
      plan.check_stopped = [&](uint64_t n) {
        // The device id moves last: a store that shows one holds the whole identity.
        if (exists(machine("device-id"))) {
          EXPECT_EQ(manifest(kMachineStore), reference) << "stop " << n;
        }
        // The source is wiped only once the machine-wide store holds the whole identity, stamped.
        if (manifest(kDesktopStore) != reference) {
          EXPECT_TRUE(storage::migration_sentinel_present(kMachineStore).value_or(false)) << "stop " << n;
          EXPECT_EQ(manifest(kMachineStore), reference) << "stop " << n;
        }
      };
      // Receives the answer of the second, undisturbed run. A stop before the sentinel leads to
      // "Migrated" or, on re-entry, possibly to a refusal; a stop once the sentinel exists leads
      // to "AlreadyComplete".
      plan.check_end = [&](uint64_t n, const std::string& answer) {
        SCOPED_TRACE("stopped after operation " + std::to_string(n));
        if (answer == "Migrated" || answer == "AlreadyComplete") {
          expect_landed(reference, /*sentinel_may_be_unfinished=*/true);
          if (demoted_destination) EXPECT_EQ(get(machine("lan-port")), "52001");
          else EXPECT_EQ(names_in(kMachineParent), std::vector<std::string>{"agent"});
          return;
        }
        // A re-entry stopped after it began to rename: the store is refused, never
        // overwritten, and the source still holds the whole identity.
        ++refused;
        // The fresh road cannot end here: its files appear in the store together through the
        // folder rename, so a rerun never meets a store that is partly filled.
        ASSERT_TRUE(demoted_destination) << answer;
        // A refused run changes nothing, so the files listed now are those the second run saw, and
        // the text can be rebuilt from them. A listing that fails gives an empty list and is
        // caught by the next assertion.
        const auto held = storage::present_identity_files(kMachineStore).value_or(std::vector<std::string>{});
        ASSERT_FALSE(held.empty());
        EXPECT_EQ(answer, refusal(names_as_list(held)));
        EXPECT_EQ(manifest(kDesktopStore), reference);
        EXPECT_FALSE(storage::migration_sentinel_present(kMachineStore).value_or(true));
        // All five files may have arrived and the store still be refused, because without the
        // sentinel the leg does not judge it complete.
        if (exists(machine("device-id"))) {
          EXPECT_EQ(manifest(kMachineStore), reference);
        }
      };
      const uint64_t stops = crash_at_every_step(plan);
      // A lower bound on the stops, so that a loop which ended early, with few operations counted,
      // cannot pass as full coverage.
      EXPECT_GE(stops, demoted_destination ? 25u : 20u) << "every operation of the leg and the wipe was a stop";
      // Refused after each of the five renames, each of the companion mirror's ten
      // operations (two files staged, flushed and renamed) and the clearing of the
      // sentinel's name: everything between the first rename and the sentinel's creation.
      if (demoted_destination) EXPECT_EQ(refused, 16u);
      else EXPECT_EQ(refused, 0u);
    }
  }
}

}  // namespace
}  // namespace kv
