/*
 * Settles the machine-wide identity end to end on a simulated Windows machine and checks what is
 * left behind: identity files, marker files, the pinned state dir and the log. A test lays down
 * stores, may add refused calls, links or junctions, settles, and compares store manifests with a
 * reference or with ones taken before. The state dir and evidence dir overrides are process-wide
 * and the first one set wins, so tests that settle repeatedly mostly clear them between rounds.
 * Log lines pile up over a test, which is why some checks count from a mark. Two tests run the
 * helper binary itself, and the crash tests stop a settlement midway and start it again.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <regex>
#include <set>

#include "core/crypto/keypair_store.hpp"
#include "core/diagnostics/evidence_dir.hpp"
#include "core/storage/harden.hpp"
#include "core/identity/identity.hpp"
#include "core/identity/identity_legs.hpp"
#include "core/storage/state_store.hpp"
#include "host-service/identity/identity_settlement.hpp"
#include "host-service/identity/settlement_legs.hpp"
#include "platform/base/clock.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_crash.hpp"
#include "platform/sim/winsim_files.hpp"
#include "platform/sim/winsim_reparse.hpp"
#include "platform/sim/winsim_sessions.hpp"
#include "tests/core/security_readback.hpp"
#include "tests/host-service/identity_settlement_fixture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/netns.hpp"

namespace kv::service {
namespace {

using namespace std::chrono_literals;
using test::IdentityFiles;
using test::other_identity;

// Settles as SYSTEM in session 1, which the base fixture sets through the environment. A test that
// acts as alice for a moment has to put SYSTEM back before it settles again or reads a protected
// store.
class IdentitySettlement : public test::SettlementTest {
 protected:
  // Flattens the outcome to one string: "ok", or the error's whole report with its causes, so that
  // a test can match the start of a refusal and also search it for the system error underneath. It
  // passes no clock; tests in which the settlement may wait call it directly with one of their
  // own.
  std::string settle() {
    auto st = settle_machine_wide_identity(1);
    return st.ok() ? "ok" : st.error().report();
  }
  // Returns the value as it stands in the line, with quotes and doubled backslashes kept, so
  // expected strings need both. A missing field gives "<absent>", which cannot be mixed up with an
  // empty value. The name goes into the pattern unescaped and must hold no regex characters.
  static std::string field_of(const std::string& line, const std::string& name) {
    // The quoted form is tried first, so a value with spaces comes back whole and an escaped quote
    // does not end it; an unquoted value ends at the first space. From ` error="a b" n=1` the
    // field error gives "a b" with its quotes. The leading space keeps a name from matching the
    // tail of a longer one.
    const std::regex re(" " + name + "=(\"(?:[^\"\\\\]|\\\\.)*\"|[^ \n]*)");
    std::smatch m;
    return std::regex_search(line, m, re) ? m[1].str() : std::string("<absent>");
  }
  // Folders of dest whose names begin with "minted-".
  static std::vector<std::string> set_aside_folders() {
    std::vector<std::string> out;
    // names_in lists folders as well as files, and its order is kept, so expected lists have to be
    // written in that order.
    for (const auto& n : names_in(kMachineStore))
      if (n.rfind("minted-", 0) == 0) out.push_back(n);
    return out;
  }
};

// The plain road: no machine-wide store yet and a whole identity in alice's. The files are moved,
// not copied, so her store must end without an identity, while the new store gets its markers, a
// protected access list and the pin.
TEST_F(IdentitySettlement, MigrateMovesTheConsoleIdentityUpStampsItAndPinsTheStateDir) {
  lay_down(kConsoleStore, test::host_identity());
  put(in(kConsoleStore, "tailscale-direct"), "true");
  // The manifest covers the identity files alone: the machine-wide store also holds markers and
  // tailscale-direct by the end and still has to equal this reference. Those extra files are
  // therefore checked one by one.
  const std::string reference = reference_manifest(test::host_identity());
  ASSERT_EQ(settle(), "ok");

  EXPECT_EQ(manifest(kMachineStore), reference);
  EXPECT_TRUE(storage::identity_store_is_empty(kConsoleStore).value_or(false));
  EXPECT_EQ(get(machine(".identity-origin")), "migrated");
  EXPECT_EQ(get(machine(".identity-migrated")), "1");
  EXPECT_EQ(get(machine(".identity-origin-user")), kConsoleStore);
  EXPECT_EQ(get(machine("tailscale-direct")), "true");  // followed the recorded origin profile
  const auto wiped = lines_with("per-user identity settlement");
  ASSERT_EQ(wiped.size(), 1u);
  EXPECT_NE(wiped[0].find(" other=Wiped { survivors: [] } source="), std::string::npos) << wiped[0];
  const auto plan = lines_with("machine-wide identity plan");
  ASSERT_EQ(plan.size(), 1u);
  // A logged path is in debug form, with each backslash doubled, and the C++ literal doubles them
  // again: four in the source stand for one separator.
  EXPECT_NE(plan[0].find("plan=Migrate { source: \"C:\\\\Users\\\\alice\\\\AppData\\\\Roaming\\\\app.kelvara.desktop\" }"),
            std::string::npos)
      << plan[0];
  EXPECT_EQ(field_of(plan[0], "session_id"), "1");
  EXPECT_EQ(lines_with("identity-store DACL verified: no unprivileged allow-ACE").size(), 1u);
  // P marks the list as protected, so nothing flows in from ProgramData, and the two entries give
  // full access to LocalSystem and the Administrators alone. The comparison is exact, so one more
  // entry for anyone else fails it.
  EXPECT_EQ(test::sddl_of(kMachineStore), "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)");
  ASSERT_EQ(lines_with("state_dir pinned to machine-wide identity").size(), 1u);
  EXPECT_EQ(storage::state_dir().value_or(""), kMachineStore);
  EXPECT_EQ(diagnostics::evidence_dir(), std::string(kMachineStore) + "\\evidence");
  EXPECT_TRUE(lines_with("NO agent-token").empty());
  // The helper may not mint here, but it does not need to: the identity is whole.
  EXPECT_EQ(storage::load_or_create_device_id().value_or(""), "8c1d6a9e-2f4b-4e8a-9c3d-0123456789ab");
}

// Calls the wipe directly, without a plan. It destroys the user's copy, so it may run only when
// the destination is stamped, holds a whole identity and has the same device-id bytes; in the
// other rows the user's store must come out unchanged.
TEST_F(IdentitySettlement, PerUserWipeNeedsASettledDestinationWithTheSameDeviceIdBytes) {
  using K = PerUserWipeOutcome::Kind;
  struct Case {
    const char* name;
    IdentityFiles source;
    IdentityFiles dest;
    bool sentinel;
    PerUserWipeOutcome expected;
  };
  // This device id ends in a CRLF. The bare copy differs by just those two bytes, which makes the
  // row fail if the comparison ever trims its input: the same id in other bytes counts as a
  // mismatch.
  IdentityFiles crlf = test::host_identity();
  IdentityFiles bare = crlf;
  bare["device-id"] = "8c1d6a9e-2f4b-4e8a-9c3d-0123456789ab";  // the same id, without its line end
  // The device id still matches and the sentinel is set, but the private key is gone. Wiping here
  // would destroy the only whole copy of the identity.
  IdentityFiles partial = crlf;
  partial.erase("noise-private-key");
  const std::vector<Case> cases = {
      {"nothing in the user's store", {{"tailscale-direct", "true"}}, crlf, true, {K::NothingToWipe, {}}},
      {"dest not stamped", crlf, crlf, false, {K::RefusedDestinationNotSettled, {}}},
      {"dest not coherent", crlf, partial, true, {K::RefusedDestinationNotSettled, {}}},
      {"device ids differ only by a CRLF", crlf, bare, true, {K::RefusedDeviceIdMismatch, {}}},
      {"the same bytes", crlf, crlf, true, {K::Wiped, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_host_tree(kConsoleStore);
    remove_host_tree(kMachineStore);
    lay_down(kConsoleStore, c.source);
    lay_down(kMachineStore, c.dest);
    if (c.sentinel) put(machine(".identity-migrated"), "1");
    const std::string before = manifest(kConsoleStore);
    // Comparing debug forms checks the kind and the list of survivors at once, and a failure
    // prints both.
    EXPECT_EQ(debug_form(settle_per_user_identity(kConsoleStore, kMachineStore)), debug_form(c.expected));
    if (c.expected.kind == K::Wiped) {
      EXPECT_TRUE(storage::identity_store_is_empty(kConsoleStore).value_or(false));
    } else {
      EXPECT_EQ(manifest(kConsoleStore), before);
    }
  }
}

// Starts each plan with a stale marker naming carol's store. All three plans must write their own
// origin and the sentinel; KeepBoth leaves carol's marker as it found it, while AdoptMinted and
// FreshMint remove it.
TEST_F(IdentitySettlement, OriginMarkersPerPlan) {
  struct Case {
    const char* name;
    std::function<void()> lay;
    const char* origin;
    bool origin_user_kept;
  };
  const std::string old_origin = "C:\\Users\\carol\\AppData\\Roaming\\app.kelvara.desktop";
  // The pairing for v-2 is what makes the first row KeepBoth: a minted identity with an empty
  // roster beside a user's identity is healed instead, as a later test shows. The second row has
  // no user's store, and the third has no identity anywhere.
  const std::vector<Case> cases = {
      {"KeepBoth",
       [] {
         lay_down(kConsoleStore, test::host_identity());
         lay_down(kMachineStore, other_identity("m-1", "[{\"device_id\":\"v-2\"}]"));
       },
       "minted-at-login-screen", true},
      {"AdoptMinted", [] { lay_down(kMachineStore, other_identity("m-1")); }, "minted-at-login-screen", false},
      {"FreshMint", [] {}, "fresh", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_host_tree(kConsoleStore);
    remove_host_tree("C:\\ProgramData\\Kelvara");
    storage::clear_state_dir_override_for_tests();
    c.lay();
    // In the FreshMint row nothing has been laid down, so the folder is made here. It then holds a
    // marker but no identity, and must still be planned as a fresh store.
    std::filesystem::create_directories(host(kMachineStore));
    put(machine(".identity-origin-user"), old_origin);
    ASSERT_EQ(settle(), "ok");
    EXPECT_EQ(get(machine(".identity-origin")), c.origin);
    EXPECT_EQ(get(machine(".identity-migrated")), "1");
    EXPECT_EQ(exists(machine(".identity-origin-user")), c.origin_user_kept);
    if (c.origin_user_kept) {
      EXPECT_EQ(get(machine(".identity-origin-user")), old_origin);
    }
  }
}

// The settlement itself mints nothing: it leaves two markers and a pin. The device id is made by
// the first caller that asks for it, and finding it in the machine-wide store proves that the pin
// leads there.
TEST_F(IdentitySettlement, FreshMintStampsAnEmptyStoreThatThePinnedProcessMayMintInto) {
  ASSERT_EQ(settle(), "ok");
  EXPECT_EQ(names_in(kMachineStore), (std::vector<std::string>{".identity-migrated", ".identity-origin"}));
  EXPECT_EQ(lines_with("minting a fresh machine-wide identity").size(), 1u);
  EXPECT_TRUE(lines_with("NO agent-token").empty()) << "no agent-token check after a fresh store";
  auto id = storage::load_or_create_device_id();
  ASSERT_TRUE(id.ok()) << id.error().one_line();
  EXPECT_EQ(get(machine("device-id")), *id);
  // The next start finds the sentinel and decides AlreadyPinned.
  storage::clear_state_dir_override_for_tests();
  ASSERT_EQ(settle(), "ok");
  // The log holds the plans of both starts, so the last one is taken. The space after the name
  // makes sure the whole plan name was matched.
  EXPECT_NE(lines_with("machine-wide identity plan").back().find("plan=AlreadyPinned "), std::string::npos);
}

// The first start protects the fresh machine-wide store and then mints the key pair in it:
// the private key holds what a file made there is given on Windows (the store passes
// nothing down, so LocalSystem's default list), and no other user reads it before any
// second start.
TEST_F(IdentitySettlement, TheKeyMintedAfterProtectionIsReadByNoOtherUser) {
  ASSERT_EQ(settle(), "ok");
  ASSERT_NE(lines_with("plan=FreshMint").size(), 0u);
  auto pair = crypto::load_or_create_noise_keypair();
  ASSERT_TRUE(pair.ok()) << pair.error().one_line();
  auto id = storage::load_or_create_device_id();
  ASSERT_TRUE(id.ok()) << id.error().one_line();
  for (const char* name : {"noise-private-key", "device-id"}) {
    SCOPED_TRACE(name);
    const std::string list = test::sddl_of(machine(name));
    // BU stands for the built-in Users group and WD for Everyone, each as the last field of an
    // entry. The list is searched for both, and then alice really tries to read the file, so the
    // text and the enforced access are checked separately.
    EXPECT_EQ(list.find(";BU)"), std::string::npos) << list;
    EXPECT_EQ(list.find(";WD)"), std::string::npos) << list;
    // SYSTEM is put back before the assertion on the result, because a failing ASSERT leaves the
    // test body at once and would leave the process acting as alice.
    set_env("WINSIM_PROCESS_USER", "alice");
    auto read = win::read_file(machine(name));
    set_env("WINSIM_PROCESS_USER", "SYSTEM");
    ASSERT_FALSE(read.ok()) << "alice read " << name;
    EXPECT_EQ(read.error().os_code(), win::ERROR_ACCESS_DENIED);
    EXPECT_TRUE(win::read_file(machine(name)).ok()) << "LocalSystem reads what it made";
  }
}

// A missing agent-token is reported once at ERROR but is no reason to refuse: the settlement
// answers ok and the state dir is pinned all the same.
TEST_F(IdentitySettlement, AlreadyPinnedWithoutAgentTokenLogsTheErrorAndStillStarts) {
  auto f = other_identity("m-1");
  f.erase("agent-token");
  lay_down(kMachineStore, f);
  put(machine(".identity-migrated"), "1");
  ASSERT_EQ(settle(), "ok");
  const auto err = lines_with("machine-wide identity settled with NO agent-token");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_NE(err[0].find(" ERROR "), std::string::npos);
  EXPECT_EQ(field_of(err[0], "plan"), "AlreadyPinned");
  EXPECT_EQ(lines_with("state_dir pinned to machine-wide identity").size(), 1u);
}

TEST_F(IdentitySettlement, AnOverrideSetElsewhereIsReportedAndSettlementStillSucceeds) {
  std::filesystem::create_directories(host("C:\\Elsewhere"));
  // Both overrides are in place before the settlement, whose own pin and evidence dir then do not
  // replace them. The settlement notices by reading the state dir back, logs the resolved and the
  // expected path, and still succeeds.
  ASSERT_TRUE(storage::set_state_dir_override("C:\\Elsewhere"));
  ASSERT_TRUE(diagnostics::set_evidence_dir_once("C:\\Elsewhere\\evidence"));
  ASSERT_EQ(settle(), "ok");
  const auto err = lines_with("state_dir did NOT resolve to the machine-wide dir");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(field_of(err[0], "resolved"), "\"C:\\\\Elsewhere\"");
  EXPECT_EQ(field_of(err[0], "expected"), "\"C:\\\\ProgramData\\\\Kelvara\\\\agent\"");
  EXPECT_EQ(diagnostics::evidence_dir(), "C:\\Elsewhere\\evidence");
}

// The minted identity has an empty roster, so the user's identity takes its place. The heal has to
// exchange whole sets of files: the minted set goes into a folder of its own inside the store, and
// the user's set is copied in, leaving her store untouched.
TEST_F(IdentitySettlement, HealSetsTheMintedIdentityAsideAndTakesTheUsersWhole) {
  IdentityFiles user = test::host_identity();
  // Without a token in the user's store, a heal that copied file by file would leave the minted
  // at-m-7 beside the user's device id. Were the token present it would overwrite the minted one
  // and hide such a mix.
  user.erase("agent-token");
  lay_down(kConsoleStore, user);
  const IdentityFiles minted = other_identity("m-7");
  lay_down(kMachineStore, minted);
  const std::string user_before = manifest(kConsoleStore);
  ASSERT_EQ(settle(), "ok");

  EXPECT_EQ(manifest(kMachineStore), reference_manifest(user));
  EXPECT_FALSE(exists(machine("agent-token"))) << "the minted token must not stay beside the user's identity";
  EXPECT_EQ(set_aside_folders(), (std::vector<std::string>{"minted-m-7.bak"}));
  EXPECT_EQ(manifest(machine("minted-m-7.bak")), reference_manifest(minted));
  EXPECT_EQ(manifest(kConsoleStore), user_before) << "a heal only reads the user's store";
  EXPECT_EQ(get(machine(".identity-origin")), "migrated");
  EXPECT_EQ(get(machine(".identity-origin-user")), kConsoleStore);
  const auto heal = lines_with("SELF-HEAL");
  ASSERT_EQ(heal.size(), 1u);
  EXPECT_EQ(field_of(heal[0], "backup"), "Some(\"C:\\\\ProgramData\\\\Kelvara\\\\agent\\\\minted-m-7.bak\")");
  // The user's identity is taken as it is, so its missing token is reported here just as it is for
  // a store settled earlier.
  EXPECT_EQ(lines_with("machine-wide identity settled with NO agent-token").size(), 1u);
  // A finished heal leaves no entry with .healing in its name, neither file nor folder.
  for (const auto& n : names_in(kMachineStore)) EXPECT_EQ(n.find(".healing"), std::string::npos) << n;
}

// The set-aside folder is named after the minted device id, with a number added when that name is
// taken. An earlier backup must never be overwritten or merged into, as it may be the only copy of
// an identity.
TEST_F(IdentitySettlement, ASecondHealBacksUpTheCurrentIdentityInAFolderOfItsOwn) {
  struct Case {
    const char* name;
    std::string dest_id;
    std::vector<std::string> taken;  // set-aside folders already there, each holding a device-id
    std::vector<std::string> expected;
  };
  // With minted-m-8.bak and minted-m-8-2.bak taken, the next heal makes minted-m-8-3.bak. The
  // expected names are in byte order, where '-' comes before '.', so minted-m-8-2.bak stands ahead
  // of minted-m-8.bak. An id that is blank or unfit for a folder name becomes "unknown".
  const std::vector<Case> cases = {
      {"an earlier heal of another identity", "m-8", {"minted-m-1.bak"}, {"minted-m-1.bak", "minted-m-8.bak"}},
      {"the name is taken", "m-8", {"minted-m-8.bak"}, {"minted-m-8-2.bak", "minted-m-8.bak"}},
      {"two names are taken", "m-8", {"minted-m-8.bak", "minted-m-8-2.bak"},
       {"minted-m-8-2.bak", "minted-m-8-3.bak", "minted-m-8.bak"}},
      {"an empty device id", "  \r\n", {}, {"minted-unknown.bak"}},
      // An id the machine did not mint never names a folder outside dest, another drive,
      // a stream or a path too long to make.
      {"an id that steps out of the store", "..\\..\\..\\..\\Program Files\\Kelvara", {}, {"minted-unknown.bak"}},
      {"an id with a slash", "m/../../../x", {}, {"minted-unknown.bak"}},
      {"an id naming a stream", "m-8:hidden", {}, {"minted-unknown.bak"}},
      {"an id too long for a folder name", std::string(300, 'a'), {}, {"minted-unknown.bak"}},
  };
  IdentityFiles user = test::host_identity();
  user.erase("agent-token");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_host_tree(kMachineStore);
    storage::clear_state_dir_override_for_tests();
    lay_down(kConsoleStore, user);
    const IdentityFiles current = other_identity(c.dest_id);
    lay_down(kMachineStore, current);
    // Each earlier folder holds nothing but a device-id reading "older", so it cannot equal the
    // manifest of the current identity. The match looked for at the end of the row can only come
    // from the folder made this time.
    for (const auto& t : c.taken) lay_down(machine(t), {{"device-id", "older"}});
    ASSERT_EQ(settle(), "ok");
    EXPECT_EQ(set_aside_folders(), c.expected);
    EXPECT_EQ(manifest(kMachineStore), reference_manifest(user));
    // The folder made this time holds the current identity whole.
    bool found = false;
    for (const auto& f : c.expected)
      found = found || manifest(machine(f)) == reference_manifest(current);
    EXPECT_TRUE(found);
  }
}

// A set-aside folder's name that cannot be looked at (refused) ends the heal with that
// error, the current identity left whole where it is, instead of trying names for ever.
TEST_F(IdentitySettlement, ASetAsideNameThatCannotBeCheckedRefusesTheHeal) {
  IdentityFiles user = test::host_identity();
  user.erase("agent-token");
  lay_down(kConsoleStore, user);
  const IdentityFiles current = other_identity("m-8");
  lay_down(kMachineStore, current);
  // The object is matched as part of a path, so this refuses minted-m-8.bak and numbered names
  // such as minted-m-8-2.bak alike. A heal that took a refusal for "name taken" would go on
  // counting without end.
  ASSERT_TRUE(winsim::add_fault_rule({"GetFileAttributesExW", "minted-m-8", 5}).ok());
  const std::string outcome = settle();
  // The rule is lifted before the store is inspected, so that it cannot affect the checks
  // themselves.
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  EXPECT_NE(outcome.find("minted-m-8.bak to set the minted identity aside there"), std::string::npos) << outcome;
  EXPECT_NE(outcome.find("Access is denied"), std::string::npos) << outcome;
  EXPECT_TRUE(set_aside_folders().empty());
  EXPECT_EQ(manifest(kMachineStore), reference_manifest(current));
}

// The store is already settled, so only its companion files can still change. They are taken from
// the console user's store when its device id equals the machine's: "someone-else" leaves "false"
// in place, while "m-1" brings in "true".
TEST_F(IdentitySettlement, CompanionFilesFollowOnlyAConsoleStoreOfTheSameIdentity) {
  struct Case {
    const char* name;
    std::string console_id;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"another identity at the console", "someone-else", "false"},
      {"the same identity at the console", "m-1", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_host_tree(kConsoleStore);
    remove_host_tree(kMachineStore);
    storage::clear_state_dir_override_for_tests();
    lay_down(kMachineStore, other_identity("m-1"));
    put(machine(".identity-migrated"), "1");
    put(machine("tailscale-direct"), "false");
    // Alice's store holds just a device id and one companion file. It needs no whole identity
    // here, since the device id alone decides whose companion files these are.
    lay_down(kConsoleStore, {{"device-id", c.console_id}, {"tailscale-direct", "true"}});
    ASSERT_EQ(settle(), "ok");
    EXPECT_EQ(get(machine("tailscale-direct")), c.expected);
  }
}

// The store's access list can be established by setting it or by reading it back. With both
// refused nothing is known about who may read the keys, so the settlement fails and pins nothing.
// The two tests after this one refuse one call each.
TEST_F(IdentitySettlement, AStoreNeitherProtectedNorReadableIsRefused) {
  lay_down(kConsoleStore, test::host_identity());
  fault("SetSecurityInfo", "C:\\ProgramData\\Kelvara\\agent", 0, 5);
  fault("GetNamedSecurityInfoW", "C:\\ProgramData\\Kelvara\\agent", 0, 5);
  const std::string answer = settle();
  EXPECT_NE(answer.find("could not be protected"), std::string::npos) << answer;
  EXPECT_NE(answer.find("GetNamedSecurityInfoW(C:\\ProgramData\\Kelvara\\agent) failed: 5"), std::string::npos)
      << answer;
  EXPECT_EQ(lines_with("harden_state_dir failed; reading the effective DACL back").size(), 1u);
  EXPECT_TRUE(lines_with("state_dir pinned").empty());
}

// The protection was applied and only the check afterwards fails. That is logged as an error and
// the start goes on, unlike the case where the protection itself failed too.
TEST_F(IdentitySettlement, AnUnreadableListAfterASuccessfulHardenContinuesUnverified) {
  lay_down(kConsoleStore, test::host_identity());
  fault("GetNamedSecurityInfoW", "C:\\ProgramData\\Kelvara\\agent", 0, 5);
  ASSERT_EQ(settle(), "ok");
  const auto err = lines_with("CONTINUING UNVERIFIED");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(field_of(err[0], "error"), "\"GetNamedSecurityInfoW(C:\\\\ProgramData\\\\Kelvara\\\\agent) failed: 5\"");
  EXPECT_EQ(lines_with("state_dir pinned to machine-wide identity").size(), 1u);
}

TEST_F(IdentitySettlement, AFailedHardenThatLeavesUsersReadingIsRefused) {
  // A store that could not be protected keeps the list it inherited, which lets the
  // machine's users read it.
  lay_down(kMachineStore, other_identity("m-1"));
  // The sentinel makes this a store settled earlier, which shows that the access list is judged
  // again on a later start and not only when the identity first arrives.
  put(machine(".identity-migrated"), "1");
  fault("SetSecurityInfo", "C:\\ProgramData\\Kelvara\\agent", 0, 5);
  const std::string answer = settle();
  // ID marks an entry inherited from the folder above. The match stops before the access rights,
  // and the next check picks up at the trustee, so the rights mask itself is left open.
  EXPECT_EQ(answer.rfind("identity store C:\\ProgramData\\Kelvara\\agent is reachable by an unprivileged principal "
                         "(BUILTIN\\Users via ACE (A;ID;",
                         0),
            0u)
      << answer;
  EXPECT_NE(answer.find(";;;BU)); refusing to serve a SYSTEM-level host"), std::string::npos) << answer;
  EXPECT_EQ(lines_with("identity-store DACL grants an UNPRIVILEGED principal").size(), 1u);
  EXPECT_TRUE(lines_with("state_dir pinned").empty());
}

// What the console user planted in her own store, on the roads that read it (the migration,
// the heal over a minted identity, the companion mirror): a link to a file only SYSTEM may
// read, a FIFO that a writer holds open without writing, a roster over its cap. None is
// followed or copied into the machine-wide store, and a refused identity file leaves that
// store as it was; the settlement answers at once (taking the file as it takes an
// unreadable one) and a warning names the file and why.
TEST_F(IdentitySettlement, PlantedFilesInTheUsersStoreAreNotFollowed) {
  namespace fs = std::filesystem;
  // A folder of the system outside both stores. SYSTEM can read it and alice cannot, so a
  // settlement that followed her link would copy out bytes she has no right to.
  const std::string secret_dir = "C:\\Windows\\System32\\config";
  const std::string secret = secret_dir + "\\SAM";
  const std::string secret_bytes = "the machine's own secret";
  enum class Plant { Link, Fifo, OverCap };
  struct Case {
    const char* name;
    const char* file;  // the planted name in alice's store
    Plant plant;
    // The machine-wide store holds alice's identity (only the mirror reads her store), or
    // a minted one without pairings (healed from hers).
    enum { Empty, Pinned, Minted } machine;
    const char* answer;   // the start of the settlement's answer
    const char* why;
  };
  // The refused file decides the answer. A private key or roster fails the migration or heal that
  // needs it, and the report starts with the step that failed; a companion file is skipped and the
  // settlement still answers ok, as it does when a settled store merely has nothing to mirror.
  const std::vector<Case> cases = {
      {"a link at the private key", "noise-private-key", Plant::Link, Case::Empty,
       "machine-wide identity migration from ", "is a link, which is not followed"},
      {"a link at the private key, healing a minted identity", "noise-private-key", Plant::Link, Case::Minted,
       "reading C:\\Users\\alice\\AppData\\Roaming\\app.kelvara.desktop\\noise-private-key",
       "is a link, which is not followed"},
      {"a link at a companion file", "tailnet-verified-pairing", Plant::Link, Case::Empty, "ok",
       "is a link, which is not followed"},
      {"a link at a companion file, mirrored alone", "tailscale-direct", Plant::Link, Case::Pinned, "ok",
       "is a link, which is not followed"},
      {"a FIFO at the roster", "paired-clients", Plant::Fifo, Case::Empty, "machine-wide identity migration from ",
       "is not a regular file"},
      {"a FIFO at the device id, mirrored alone", "device-id", Plant::Fifo, Case::Pinned, "ok",
       "is not a regular file"},
      {"a roster over its cap", "paired-clients", Plant::OverCap, Case::Empty, "machine-wide identity migration from ",
       "is too large (more than 16777216 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_host_tree("C:\\ProgramData\\Kelvara");
    remove_host_tree(kConsoleStore);
    remove_host_tree(secret_dir);
    storage::clear_state_dir_override_for_tests();
    diagnostics::clear_evidence_dir_for_tests();
    // Warnings of earlier rows stay in the log. The count taken here is the index of the first
    // warning this row adds, which is the one examined at the end.
    const size_t warned_before = lines_with("refused a file of a store another account can write").size();
    put(secret, secret_bytes);
    ASSERT_TRUE(storage::harden_state_dir(secret_dir).ok());  // SYSTEM and the Administrators only
    IdentityFiles alice = test::host_identity();
    alice["tailnet-verified-pairing"] = R"({"node_stable_id":"n-1","login_name":"alice"})";
    alice["tailscale-direct"] = "1";
    if (c.machine == Case::Pinned) {
      lay_down(kMachineStore, test::host_identity());
      put(machine(".identity-migrated"), "1");
    }
    const IdentityFiles minted = other_identity("m-7");
    if (c.machine == Case::Minted) lay_down(kMachineStore, minted);
    const std::string machine_before = manifest(kMachineStore);
    // The real file is left out so that its name is free: making a symlink or a FIFO fails when
    // the name already exists.
    alice.erase(c.file);
    lay_down(kConsoleStore, alice);
    const fs::path planted = host(in(kConsoleStore, c.file));
    int writer = -1;
    switch (c.plant) {
      case Plant::Link: fs::create_symlink(host(secret), planted); break;
      case Plant::Fifo:
        ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0);
        // Opening a FIFO for writing alone would block until a reader came; read and write
        // together return at once on Linux. With this descriptor open, a reader gets neither data
        // nor an end of file and would wait for ever.
        writer = ::open(planted.c_str(), O_RDWR | O_CLOEXEC);  // a writer that never writes
        ASSERT_GE(writer, 0);
        break;
      case Plant::OverCap:
        test::write_host_file(planted, "[");
        // One byte over the cap, 16777217, is the smallest size that is refused. Resizing reaches
        // it without writing the bytes out.
        fs::resize_file(planted, storage::legs::kMaxRosterFileBytes + 1);
        break;
    }
    {  // the premise: alice herself may not read what her link names
      set_env("WINSIM_PROCESS_USER", "alice");
      auto read = win::read_file(secret);
      set_env("WINSIM_PROCESS_USER", "SYSTEM");
      ASSERT_FALSE(read.ok());
      ASSERT_EQ(read.error().os_code(), win::ERROR_ACCESS_DENIED);
    }

    // Runs on another thread so that a settlement stuck on the FIFO shows up as a failed check
    // after 20 seconds instead of hanging the whole test run.
    auto settled = std::async(std::launch::async, [&] { return settle(); });
    const bool answered = settled.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the settlement waited on a file of alice's store";
    // A stuck reader gets one byte here and the end of the file when the descriptor is closed.
    // Both have to come before get(), which waits for the settlement to end. In rows without a
    // FIFO the writer is -1, so the write fails with no effect.
    if (!answered) (void)::write(writer, "]", 1);  // lets the blocked read end
    if (writer >= 0) ::close(writer);
    const std::string answer = settled.get();
    EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;

    // Nothing of the linked file and nothing planted reached the machine-wide store.
    for (const auto& e : fs::recursive_directory_iterator(host(kMachineParent))) {
      if (!e.is_regular_file()) continue;
      EXPECT_NE(test::read_host_file(e.path()), secret_bytes) << e.path();
      EXPECT_LE(e.file_size(), storage::legs::kMaxSmallStoreFileBytes) << e.path();
    }
    if (std::string(c.answer) != "ok") {
      EXPECT_EQ(manifest(kMachineStore), machine_before) << "the machine-wide identity changed";
      EXPECT_EQ(set_aside_folders(), std::vector<std::string>{}) << "nothing is set aside";
    } else if (c.machine == Case::Empty || c.plant == Plant::Link) {
      // The row with a FIFO at the device id is kept out of this check: the settled store has a
      // device-id of its own under that name, which is compared with the expected id further down.
      EXPECT_FALSE(exists(machine(c.file))) << "the refused file was copied";
    }
    EXPECT_TRUE(fs::is_symlink(planted) || c.plant != Plant::Link) << "the link itself stays in alice's store";
    const auto refused = lines_with("refused a file of a store another account can write");
    EXPECT_GT(refused.size(), warned_before) << "no warning names the planted file";
    if (refused.size() > warned_before) {
      const std::string& line = refused[warned_before];
      EXPECT_NE(line.find(" WARN "), std::string::npos) << line;
      EXPECT_EQ(field_of(line, "file"), debug_quote(in(kConsoleStore, c.file))) << line;
      EXPECT_NE(field_of(line, "why").find(c.why), std::string::npos) << line;
    }
    if (c.machine == Case::Pinned) {
      EXPECT_EQ(get(machine("device-id")), test::host_identity().at("device-id"));
    }
  }
}

// Alice, at the console, turns a folder on the way to her store into a junction (renaming
// the folder away and making an empty one of hers a mount point, as Windows lets a
// standard user): at her store itself, at Roaming or at AppData, aimed at bob's store
// (which she may not read) or at the machine-wide store. Whatever the plan (a migration of
// her store, a heal of a minted machine identity from it, the companion mirror from the
// recorded origin), the settlement never reads, moves or wipes through it: bob's store
// stays as it was, the machine-wide store never holds bob's identity, and the machine's
// own identity and companion files stay its own.
TEST_F(IdentitySettlement, AJunctionAtAParentIsNotFollowed) {
  namespace fs = std::filesystem;
  enum class Level { Store, Roaming, AppData };
  enum class Aim { Bob, Machine };
  enum class Mode { Migration, Heal, Mirror };
  struct Case {
    Level level;
    Aim aim;
    Mode mode;
  };
  std::vector<Case> cases;
  // Fifteen rows: three levels, each with three modes aimed at bob and two at the machine-wide
  // store. A migration aimed at the machine-wide store is left out because it needs that store to
  // be empty, and the junction would then lead to no identity.
  for (Level level : {Level::Store, Level::Roaming, Level::AppData}) {
    for (Mode mode : {Mode::Migration, Mode::Heal, Mode::Mirror}) cases.push_back({level, Aim::Bob, mode});
    for (Mode mode : {Mode::Heal, Mode::Mirror}) cases.push_back({level, Aim::Machine, mode});
  }
  const char* level_names[] = {"app.kelvara.desktop", "Roaming", "AppData"};
  const char* mode_names[] = {"migration", "heal", "mirror"};
  const std::string bob_store = profile_store("bob");
  IdentityFiles bob = other_identity("bob-1", R"([{"device_id":"bobs-viewer"}])");
  bob["tailscale-direct"] = "bobs";
  const IdentityFiles minted = other_identity("m-7");
  const IdentityFiles pinned = other_identity("m-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(level_names[int(c.level)]) + " aimed at " + (c.aim == Aim::Bob ? "bob's store" : "the machine store") +
                 ", " + mode_names[int(c.mode)]);
    reset_profiles(bob);
    // The manifest does not cover companion files, so bob's tailscale-direct is appended to it; a
    // change to either then shows in one comparison.
    const std::string bob_before = manifest(bob_store) + get(in(bob_store, "tailscale-direct"));
    // Stays null for a migration, where the machine-wide store starts without an identity. The
    // checks at the end use it to tell whether there was an identity that had to survive.
    const IdentityFiles* machine_identity = nullptr;
    if (c.mode == Mode::Heal) machine_identity = &minted;
    if (c.mode == Mode::Mirror) machine_identity = &pinned;
    if (machine_identity) lay_down(kMachineStore, *machine_identity);
    if (c.mode == Mode::Mirror) {
      put(machine(".identity-migrated"), "1");
      put(machine(".identity-origin-user"), kConsoleStore);
      put(machine("tailscale-direct"), "machines");
    }
    const std::string target = c.aim == Aim::Bob ? bob_store : kMachineStore;
    // The folder alice turns into a mount point, and what it names: for the machine store
    // behind a parent, a folder of hers whose store is in turn a junction to it.
    const std::string roaming = "C:\\Users\\alice\\AppData\\Roaming";
    switch (c.level) {
      case Level::Store:
        // Nothing has been laid down for alice at this path since the reset, so no folder has to
        // be removed first, as the two levels above need.
        ASSERT_TRUE(winsim::make_mount_point_as("alice", kConsoleStore, target).ok());
        break;
      case Level::Roaming: {
        std::string aimed = "C:\\Users\\bob\\AppData\\Roaming";
        // Bob's tree already has the right folder names below Roaming, the machine-wide store has
        // not. For the latter a decoy supplies the last name as a second junction, so the path
        // crosses two: Roaming to decoy, then app.kelvara.desktop to the store.
        if (c.aim == Aim::Machine) {
          aimed = "C:\\Users\\alice\\decoy";
          fs::create_directories(host(aimed));
          ASSERT_TRUE(winsim::make_mount_point_as("alice", aimed + "\\app.kelvara.desktop", kMachineStore).ok());
        }
        remove_host_tree(roaming);
        ASSERT_TRUE(winsim::make_mount_point_as("alice", roaming, aimed).ok());
        break;
      }
      case Level::AppData: {
        std::string aimed = "C:\\Users\\bob\\AppData";
        if (c.aim == Aim::Machine) {
          aimed = "C:\\Users\\alice\\decoy";
          fs::create_directories(host(aimed + "\\Roaming"));
          ASSERT_TRUE(
              winsim::make_mount_point_as("alice", aimed + "\\Roaming\\app.kelvara.desktop", kMachineStore).ok());
        }
        remove_host_tree("C:\\Users\\alice\\AppData");
        ASSERT_TRUE(winsim::make_mount_point_as("alice", "C:\\Users\\alice\\AppData", aimed).ok());
        break;
      }
    }
    // The premise: the path names the target's files.
    ASSERT_TRUE(fs::exists(host(in(kConsoleStore, "device-id"))));

    // Refusing the junction can leave no usable store for alice. Should the settlement then choose
    // to wait for one, its sleeps pass in virtual time and cost the row nothing.
    test::SleeplessClock clock;
    const Status settled = settle_machine_wide_identity(1, clock);
    EXPECT_TRUE(settled.ok()) << settled.error().report();

    EXPECT_EQ(manifest(bob_store) + get(in(bob_store, "tailscale-direct")), bob_before) << "bob's store changed";
    // An absent device id reads as an empty string. That is allowed after a migration row, where
    // the settlement may end with a stamped store and no identity, but not where the machine had
    // an identity to begin with.
    const std::string machine_id = exists(machine("device-id")) ? get(machine("device-id")) : "";
    EXPECT_NE(machine_id, "bob-1") << "bob's identity reached the machine-wide store";
    if (exists(machine("noise-private-key"))) {
      EXPECT_NE(get(machine("noise-private-key")), "priv-bob-1");
    }
    if (exists(machine("tailscale-direct"))) {
      EXPECT_NE(get(machine("tailscale-direct")), "bobs");
    }
    if (machine_identity) {
      EXPECT_EQ(machine_id, machine_identity->at("device-id")) << "the machine's own identity was replaced";
      EXPECT_EQ(exists(machine("noise-private-key")) ? get(machine("noise-private-key")) : "",
                machine_identity->at("noise-private-key"));
    }
    if (c.mode == Mode::Mirror) {
      EXPECT_EQ(get(machine("tailscale-direct")), "machines");
    }
    // An EXPECT does not end the loop, so the first failing row ends the test here and its trace
    // is not buried under later ones.
    if (HasFailure()) return;
  }
}

// A look at a store that cannot be answered (another process holds what it opens, its
// list refuses the host) is never taken for a missing file: a store already settled is
// taken as it is whatever the console user's store answers; otherwise the settlement fails
// naming what it could not look at, makes no plan, and mints, migrates and heals nothing.
TEST_F(IdentitySettlement, AStoreThatCannotBeLookedAtIsNeverPlannedForAMint) {
  enum class Dest { Settled, Minted, Empty };
  struct Case {
    const char* name;
    Dest dest;
    const char* call;   // the call that fails, on the object below
    const char* probe;
    win::DWORD code;
    // True for the one row where the sentinel is present and can be looked at. That answer is
    // enough to go on, so a refusal from the console user's store no longer matters there.
    bool settles;
  } cases[] = {
      {"settled store, its sentinel held", Dest::Settled, "GetFileAttributesExW", "agent\\.identity-migrated",
       win::ERROR_SHARING_VIOLATION, false},
      {"settled store, the console store refused", Dest::Settled, "GetFileAttributesExW",
       "app.kelvara.desktop\\device-id", win::ERROR_ACCESS_DENIED, true},
      {"minted store, its device id held", Dest::Minted, "GetFileAttributesExW", "agent\\device-id",
       win::ERROR_SHARING_VIOLATION, false},
      {"minted store, its roster refused", Dest::Minted, "CreateFileW", "agent\\paired-clients",
       win::ERROR_ACCESS_DENIED, false},
      {"empty store, the console store held", Dest::Empty, "GetFileAttributesExW", "app.kelvara.desktop\\device-id",
       win::ERROR_SHARING_VIOLATION, false},
      {"empty store, its device id held", Dest::Empty, "GetFileAttributesExW", "agent\\device-id",
       win::ERROR_SHARING_VIOLATION, false},
  };
  const IdentityFiles minted = other_identity("m-3", "[]");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_host_tree(kMachineParent);
    remove_host_tree(kConsoleStore);
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    // Alice's store holds a whole identity in each row. If a failed look were taken for a missing
    // file, a migration or a heal would follow and show up in the manifests: a minted store whose
    // device id is held, for instance, would pass for an empty one.
    lay_down(kConsoleStore, test::host_identity());
    if (c.dest == Dest::Settled) {
      lay_down(kMachineStore, minted);
      put(machine(".identity-migrated"), "1");
    } else if (c.dest == Dest::Minted) {
      lay_down(kMachineStore, minted);
    } else {
      lay_down(kMachineStore, {});
    }
    const std::string machine_before = manifest(kMachineStore);
    const std::string console_before = manifest(kConsoleStore);
    const size_t plans_before = lines_with("machine-wide identity plan").size();
    // The rule goes in after both manifests are taken and comes out before they are taken again,
    // so it can only affect the settlement.
    ASSERT_TRUE(winsim::add_fault_rule({c.call, c.probe, c.code}).ok());
    const std::string outcome = settle();
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    if (c.settles) {
      EXPECT_EQ(outcome, "ok");
      EXPECT_NE(lines_with("plan=AlreadyPinned").size(), 0u);
    } else {
      // The report has to carry the system's own code, 32 for a file held by another process and 5
      // for a refused one, and say what it tried to look at.
      EXPECT_NE(outcome.find("(os error " + std::to_string(c.code) + ")"), std::string::npos) << outcome;
      EXPECT_NE(outcome.find("look at "), std::string::npos) << outcome;
      EXPECT_EQ(lines_with("machine-wide identity plan").size(), plans_before) << "a plan was made";
    }
    EXPECT_EQ(manifest(kMachineStore), machine_before) << "the machine-wide store changed";
    EXPECT_EQ(manifest(kConsoleStore), console_before) << "the console user's store changed";
    EXPECT_EQ(lines_with("Generated new device ID").size(), 0u);
    if (HasFailure()) return;
  }
}

// A clock whose sleeps return at once, advancing virtual time; alice signs in to session
// 1 during the third.
TEST_F(IdentitySettlement, WaitPollsEvery15SecondsWhileTheProfilesCannotBeListed) {
  lay_down(kConsoleStore, test::host_identity());  // alice's store, but alice is not at the console
  ASSERT_TRUE(winsim::logoff_session(1).ok());
  // The first three listings fail and the fourth works. Until then alice's store cannot be found
  // by way of the profiles, and with nobody signed in there is no console user to lead to it
  // either.
  fault("FindFirstFileW", "C:\\Users", 3, 5);
  // Doubles as the script of the test: it records each sleep, advances virtual time, and uses the
  // third sleep as the moment at which alice signs in.
  struct LogonClock final : Clock {
    ManualClock inner;
    std::vector<std::chrono::nanoseconds> sleeps;
    WallTime wall_now() override { return inner.wall_now(); }
    MonoTime mono_now() override { return inner.mono_now(); }
    void sleep_for(std::chrono::nanoseconds d) override {
      sleeps.push_back(d);
      inner.advance(d);
      if (sleeps.size() == 3) {
        EXPECT_TRUE(winsim::logon_session(1, "alice").ok());
      }
    }
  } clock;
  ASSERT_TRUE(settle_machine_wide_identity(1, clock).ok());

  const auto plans = lines_with("machine-wide identity plan");
  // Looks one to three fail to list the profiles, and each is followed by a sleep; alice signs in
  // during the third, so the fourth look plans the migration. That gives four plans, three failed
  // listings and three sleeps of 15 seconds.
  ASSERT_EQ(plans.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(plans[i].find("plan=Wait { reason: \"the user profiles could not be enumerated\" }"), std::string::npos)
        << plans[i];
    EXPECT_EQ(field_of(plans[i], "console_source"), "None");
  }
  EXPECT_NE(plans[3].find("plan=Migrate { source: \"C:\\\\Users\\\\alice\\\\AppData\\\\Roaming\\\\app.kelvara.desktop\" }"),
            std::string::npos)
      << plans[3];
  const auto enumeration = lines_with("could not enumerate the user profiles");
  ASSERT_EQ(enumeration.size(), 3u);
  EXPECT_EQ(field_of(enumeration[0], "error").rfind("\"C:\\\\Users: ", 0), 0u) << enumeration[0];
  const auto waiting = lines_with("waiting for a console user rather than minting a machine-wide identity");
  // The state is announced once when the wait begins and not repeated at each poll, while the plan
  // is logged every time.
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(field_of(waiting[0], "poll_secs"), "15");
  EXPECT_EQ(field_of(waiting[0], "reason"), "\"the user profiles could not be enumerated\"");
  ASSERT_EQ(clock.sleeps.size(), 3u);
  for (const auto& d : clock.sleeps) EXPECT_EQ(d, std::chrono::nanoseconds(15s));
}

TEST_F(IdentitySettlement, MigrateRefusesToStartWhenTheIdentityCannotMove) {
  lay_down(kConsoleStore, test::host_identity());
  const std::string source_before = manifest(kConsoleStore);
  // The migration works in a folder with this text in its name. Refusing to create it stops the
  // move before any file has left alice's store, so the source must be unchanged and the
  // destination without an identity.
  fault("CreateDirectoryW", ".agent.migrating.", 0, 5);
  const std::string answer = settle();
  EXPECT_EQ(answer.rfind("machine-wide identity migration from " + std::string(kConsoleStore) +
                             " to C:\\ProgramData\\Kelvara\\agent failed, and C:\\ProgramData\\Kelvara\\agent holds "
                             "no identity. Continuing would pin an EMPTY store, mint a new device id and Noise "
                             "keypair, and permanently orphan every existing pairing. Refusing to start\n\nCaused by:",
                         0),
            0u)
      << answer;
  EXPECT_EQ(lines_with("identity migration FAILED with an identity in the source and none at the destination").size(),
            1u);
  EXPECT_EQ(manifest(kConsoleStore), source_before);
  EXPECT_EQ(manifest(kMachineStore), "");
  EXPECT_TRUE(lines_with("state_dir pinned").empty());
}

// The same failure seen from outside: the helper exits with status 1 and prints the refusal and
// its causes after the program's name.
TEST_F(IdentitySettlement, TheHelperProcessExitsWithTheRefusal) {
  lay_down(kConsoleStore, test::host_identity());
  const std::string source_before = manifest(kConsoleStore);
  // The rule set here also holds in the child process, which runs on the same simulated machine;
  // without it the helper would migrate the identity and go on to serve.
  fault("CreateDirectoryW", ".agent.migrating.", 0, 5);
  auto r = test::run_command("env WINSIM_PROCESS_USER=SYSTEM WINSIM_PROCESS_SESSION=1 " +
                             std::string(KV_HOST_SERVICE_BIN) + " --helper --session 1");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.rfind("kelvara-host-service: machine-wide identity migration from ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("Refusing to start\n\nCaused by:\n"), std::string::npos) << r.err;
  EXPECT_EQ(manifest(kConsoleStore), source_before);
  EXPECT_EQ(manifest(kMachineStore), "");
  // The helper's log lies beside the agent folder and not inside it, so writing it does not touch
  // the store.
  const std::string log = get("C:\\ProgramData\\Kelvara\\helper.log");
  EXPECT_NE(log.find("identity migration FAILED"), std::string::npos) << log;
}

TEST_F(IdentitySettlement, TheHelperProcessSettlesBeforeItsRuntimeStarts) {
  // The helper's runtime opens real sockets: keep them inside a namespace of the test's own.
  auto net = test::NetnsPair::create({.local = {"192.0.2.1/24"}, .peer = {"192.0.2.2/24"}});
  ASSERT_TRUE(net.ok()) << net.error().one_line();
  lay_down(kConsoleStore, test::host_identity());
  const std::string reference = reference_manifest(test::host_identity());
  // The helper serves until it is stopped: it is stopped once its log says its runtime is up
  // (or it ended by itself), at most at the test's bound.
  test::ChildProcess helper("exec env WINSIM_PROCESS_USER=SYSTEM WINSIM_PROCESS_SESSION=1 timeout -s KILL 15 " +
                            std::string(KV_HOST_SERVICE_BIN) + " --helper --session 1");
  bool exited = false;
  (void)test::eventually(
      [&] {
        // Once the helper has been seen to end, the flag stays set and the process is not waited
        // for a second time. An early exit thus ends the polling at once instead of using up the
        // 15 seconds.
        exited = exited || helper.wait(std::chrono::milliseconds(0)).has_value();
        return exited || get("C:\\ProgramData\\Kelvara\\helper.log").find("host up") != std::string::npos;
      },
      std::chrono::seconds(15));
  const std::string err = helper.stderr_text();
  helper.stop();
  EXPECT_EQ(err.find("not available in this build"), std::string::npos) << err;
  EXPECT_EQ(manifest(kMachineStore), reference);
  const std::string log = get("C:\\ProgramData\\Kelvara\\helper.log");
  const size_t pinned = log.find("state_dir pinned to machine-wide identity");
  EXPECT_NE(pinned, std::string::npos) << log;
  EXPECT_NE(log.find("console_source=Some("), std::string::npos) << "the console user was found: " << log;
  const size_t up = log.find("host up");
  // Must stop the test when the text is missing: find would return npos, the largest value there
  // is, and the comparison of positions below would pass.
  ASSERT_NE(up, std::string::npos) << "the runtime did not come up: " << log;
  EXPECT_LT(pinned, up) << log;
}

// Every stop of a heal or a migration, with and without a power loss, and the next start.
struct CrashCase {
  const char* name;
  // True starts with a minted identity in the machine-wide store, which has to be set aside; false
  // starts without that store, so the identity is simply moved.
  bool heal;
  bool power_loss;
};

class IdentityCrash : public IdentitySettlement {
 protected:
  void run(const CrashCase& c);
};

// Fills in a plan for the crash run: how to lay the machine down again, the settlement to be
// stopped, what must hold right after a stop, and what must hold once a further settlement has
// finished. The last check demands the same end state wherever the stop fell.
void IdentityCrash::run(const CrashCase& c) {
  const IdentityFiles user = test::host_identity();
  const IdentityFiles minted = other_identity("m-9");
  const std::string user_ref = reference_manifest(user);
  const std::string minted_ref = reference_manifest(minted);
  // Which identity each file of dest belongs to: "user", "minted" or "?".
  auto owner_of = [&](const std::string& name) {
    const std::string bytes = get(machine(name));
    // Compares the bytes with both identities. A file that was only partly written matches neither
    // and gives "?", which the check after a stop does not accept.
    if (user.count(name) && user.at(name) == bytes) return std::string("user");
    if (minted.count(name) && minted.at(name) == bytes) return std::string("minted");
    return std::string("?");
  };
  // A stop may leave a marker missing, but one that exists must have its content. An empty marker
  // would mean that its name became visible before its bytes.
  auto markers_whole = [&] {
    for (const char* m : {".identity-origin", ".identity-migrated", ".identity-origin-user"})
      if (exists(machine(m))) {
        EXPECT_FALSE(get(machine(m)).empty()) << m;
      }
  };
  test::SettlementTest::CrashPlan plan;
  plan.power_loss = c.power_loss;
  plan.reset = [&] {
    remove_host_tree("C:\\ProgramData\\Kelvara");
    remove_host_tree(kConsoleStore);
    // A settlement that got as far as pinning leaves its overrides behind in this process, whereas
    // a real restart would begin without them.
    storage::clear_state_dir_override_for_tests();
    diagnostics::clear_evidence_dir_for_tests();
    lay_down(kConsoleStore, user);
    if (c.heal) lay_down(kMachineStore, minted);
  };
  plan.leg = [&] { return settle(); };
  plan.check_stopped = [&](uint64_t n) {
    SCOPED_TRACE("stopped after mutation " + std::to_string(n));
    std::set<std::string> owners;
    for (auto name : storage::IDENTITY_FILES) {
      if (!exists(machine(std::string(name)))) continue;
      EXPECT_FALSE(get(machine(std::string(name))).empty()) << name;
      owners.insert(owner_of(std::string(name)));
    }
    // Zero owners is allowed, as a stop can fall where no identity file is in place. Two would
    // mean a store that mixes one identity's keys with another's device id.
    EXPECT_LE(owners.size(), 1u) << "a mix of identities in dest";
    EXPECT_EQ(owners.count("?"), 0u);
    markers_whole();
    // A device id is only ever seen with its whole identity.
    if (exists(machine("device-id"))) {
      const std::string m = manifest(kMachineStore);
      // For the user's identity the whole manifest is required as soon as its device id is
      // visible. A minted device id passes by itself, and the owner check above makes sure that no
      // file of the user's stands beside it.
      EXPECT_TRUE(m == user_ref || owner_of("device-id") == "minted") << m;
    }
  };
  plan.check_end = [&](uint64_t n, const std::string& answer) {
    SCOPED_TRACE("settled again after mutation " + std::to_string(n));
    EXPECT_EQ(answer, "ok");
    EXPECT_EQ(manifest(kMachineStore), user_ref);
    markers_whole();
    if (c.heal) {
      // The minted identity is kept whole, in one folder.
      const auto folders = set_aside_folders();
      // Exactly one folder, whatever the step at which the heal was stopped: the next start may
      // neither lose the backup already begun nor make a second one such as minted-m-9-2.bak.
      ASSERT_EQ(folders.size(), 1u) << test::SettlementTest::names_as_list(folders);
      EXPECT_EQ(manifest(machine(folders[0])), minted_ref);
    }
  };
  const uint64_t stops = crash_at_every_step(plan);
  // A lower bound on the steps at which the run was stopped. Without it a crash run that never
  // stopped anything would pass with its checks unused.
  EXPECT_GE(stops, 5u) << c.name;
  // The run that needed no stop ended as a plain settlement does.
  EXPECT_EQ(manifest(kMachineStore), user_ref);
}

// The flags are heal first, then power loss; the four tests cover each pairing of the two.
TEST_F(IdentityCrash, HealFromUser) { run({"heal", true, false}); }
TEST_F(IdentityCrash, HealFromUserWithPowerLoss) { run({"heal", true, true}); }
TEST_F(IdentityCrash, Migrate) { run({"migrate", false, false}); }
TEST_F(IdentityCrash, MigrateWithPowerLoss) { run({"migrate", false, true}); }

}  // namespace
}  // namespace kv::service
