/*
 * Tests the move of a machine-wide identity down into one user's store, on a simulated Windows
 * file system. The tests lay files into both stores, run the demotion and then compare names,
 * bytes, the report and the log. They hold the code to one order: read the machine's files, move
 * aside or discard what the user's store already has, put the new files in place with the device
 * id last, and wipe the machine store only when the identity and its marker are there. A manual
 * clock gives backup names and the marker a known time. The last test stops the run at one file
 * operation after another and runs it again to show that this order survives.
 */
#include "core/identity/identity_demotion.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "core/identity/identity.hpp"
#include "platform/base/clock.hpp"
#include "platform/win/types.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_crash.hpp"
#include "platform/sim/winsim_files.hpp"
#include "platform/sim/winsim_reparse.hpp"
#include "tests/core/identity_legs_fixture.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using storage::DemotionOutcome;

constexpr uint64_t kNow = 1'700'000'000;  // the manual clock's start

// The identity of another machine that once lived in the user's store.
test::IdentityFiles other_identity() {
  // Holds both a device id and a private key, so it counts as a whole identity, and both differ
  // from those of host_identity(). The migration sentinel is included so that a test can see it
  // travel into the backup with the rest.
  return {{"device-id", "0f0e0d0c-0b0a-4909-8807-060504030201"},
          {"noise-private-key", "b3OgJOQieUQoogR7BQPkSPvwAew0DEDgTeTllR3zVwE="},
          {"noise-public-key", "b3RoZXIgcHVibGljIGtleQ=="},
          {"paired-clients", "[]"},
          {".identity-migrated", "1"}};
}

// Adds the two stores' path helpers and a fixed clock to the shared fixture. The clock is
// process-wide state, so it is installed and taken away around every test.
class Demotion : public test::IdentityLegTest {
 protected:
  void SetUp() override {
    IdentityLegTest::SetUp();
    set_process_clock(&clock_);
  }
  void TearDown() override {
    // Must happen before the fixture is destroyed: the process clock was given the address of
    // clock_, which dies with it.
    set_process_clock(nullptr);
    IdentityLegTest::TearDown();
  }
  static std::string user(const std::string& name) { return in(kDesktopStore, name); }
  static std::string machine(const std::string& name) { return in(kMachineStore, name); }
  static void lay_down_machine(const test::IdentityFiles& files = test::host_identity()) {
    lay_down(kMachineStore, files);
    // The sentinel is part of what the wipe has to remove, so it is laid down here even though the
    // list of identity files does not name it.
    put(machine(".identity-migrated"), "1");
    put(machine("lan-port"), "52000");  // the rest of the machine-wide store stays
  }
  // Static, so the lambdas that run it on another thread or inside a crash plan can call it
  // without capturing the fixture.
  static Result<storage::DemotionReport> demote() {
    return storage::demote_identity_to_user_store(kMachineStore, kDesktopStore);
  }
  // The displaced-* entries of the user's store and what each holds, file by file.
  static std::map<std::string, test::IdentityFiles> backups() {
    std::map<std::string, test::IdentityFiles> out;
    for (const auto& entry : names_in(kDesktopStore)) {
      if (!entry.starts_with("displaced-")) continue;
      // Creates the map entry before any file is read, so an empty backup folder still shows up
      // and cannot go unnoticed in a comparison.
      auto& files = out[entry];
      for (const auto& name : names_in(user(entry))) files[name] = get(in(user(entry), name));
    }
    return out;
  }
  // held is the already printed list, quotes and brackets included, such as ["device-id"]. The
  // refusal test and the crash test share this text, so a change of wording is made in one place.
  static std::string partial_refusal(const std::string& held) {
    return "refusing to demote a PARTIAL machine-wide identity: " + std::string(kMachineStore) + " holds " + held +
           " but not both of device-id and noise-private-key. Moving that downward would give the orphaned-residue "
           "shape a second home instead of repairing it";
  }

  ManualClock clock_;
};

TEST_F(Demotion, MachineIdentityMovesDownWithTheMarkerAndTheMachineStoreIsWiped) {
  // The blank in front and the line end behind are deliberate: the file must move byte for byte,
  // while the marker written from it carries the trimmed id.
  test::IdentityFiles identity = {{"device-id", " 8c1d6a9e-2f4b-4e8a-9c3d-0123456789ab\r\n"},
                                  {"noise-private-key", "k"},
                                  {"agent-token", "at"},
                                  {"paired-clients", "[]"}};
  lay_down_machine(identity);
  auto r = demote();
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_EQ(r->outcome, DemotionOutcome::Demoted);
  EXPECT_TRUE(r->survivors.empty());
  EXPECT_FALSE(r->displaced);
  EXPECT_FALSE(r->discarded_stray);
  EXPECT_EQ(r->displaced_backup_count, 0u);
  // Neither the machine store's migration sentinel nor its lan-port comes along; the user's store
  // gets the four identity files and a marker of its own.
  EXPECT_EQ(names_in(kDesktopStore), (std::vector<std::string>{".identity-demoted", "agent-token", "device-id",
                                                               "noise-private-key", "paired-clients"}));
  EXPECT_EQ(manifest(kDesktopStore), reference_manifest(identity));
  // The marker is the trimmed device id, one blank and the clock's time in Unix seconds.
  EXPECT_EQ(get(user(".identity-demoted")), "8c1d6a9e-2f4b-4e8a-9c3d-0123456789ab 1700000000");
  // The machine's copy is deleted in the same run, so content not yet flushed here could be lost
  // from both stores if power failed.
  for (const auto& name : names_in(kDesktopStore)) EXPECT_FALSE(winsim::has_unflushed_content(user(name))) << name;
  EXPECT_EQ(names_in(kMachineStore), std::vector<std::string>{"lan-port"});
  // files=4 counts the identity files alone, without the marker. Paths are logged in quoted form,
  // which doubles each backslash once more than the paths used in the code.
  EXPECT_EQ(count_lines("INFO kelvara_core::storage: machine-wide identity demoted to the per-user store "
                        "source=\"C:\\\\ProgramData\\\\Kelvara\\\\agent\" "
                        "dest=\"C:\\\\Users\\\\alice\\\\AppData\\\\Roaming\\\\app.kelvara.desktop\" files=4 "
                        "displaced=None discarded_stray=None displaced_backup_count=0 survivors=[]"),
            1u);
}

TEST_F(Demotion, RefusalsChangeNothing) {
  struct Case {
    // The second case shows that a whole identity in the user's store does not excuse a partial
    // one in the machine store. The third needs both sides to fail: no identity file above, and
    // below a key without its device id.
    const char* name;
    test::IdentityFiles machine_files, user_files;
    std::string error;
  } cases[] = {
      {"PARTIAL: a key without a device id",
       {{"noise-private-key", "k"}, {"agent-token", "at"}}, {},
       partial_refusal(R"(["noise-private-key", "agent-token"])")},
      {"PARTIAL: a device id without a key", {{"device-id", "id"}}, other_identity(), partial_refusal(R"(["device-id"])")},
      {"nothing here and nothing whole there", {}, {{"noise-private-key", "k"}},
       "no identity to demote: C:\\ProgramData\\Kelvara\\agent holds none of the identity files and "
       "C:\\Users\\alice\\AppData\\Roaming\\app.kelvara.desktop holds no coherent identity either"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The user's store has to go as well, or files from the previous case would decide the outcome
    // of this one.
    remove_host_tree(kMachineParent);
    remove_host_tree(kDesktopStore);
    lay_down(kMachineStore, c.machine_files);
    lay_down(kDesktopStore, c.user_files);
    const auto machine_before = names_in(kMachineStore);
    const auto user_before = names_in(kDesktopStore);
    winsim::disarm_crash();
    auto r = demote();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().one_line(), c.error);
    // Comparing names would miss a file rewritten in place, or one created and removed again; a
    // count of zero rules these out too.
    EXPECT_EQ(winsim::mutation_count(), 0u);
    EXPECT_EQ(names_in(kMachineStore), machine_before);
    EXPECT_EQ(names_in(kDesktopStore), user_before);
  }
}

TEST_F(Demotion, EmptyMachineStoreAndAWholeUserStoreIsAlreadyDemoted) {
  // lan-port is no identity file, so a machine store holding just this counts as empty.
  lay_down(kMachineStore, {{"lan-port", "52000"}});
  lay_down(kDesktopStore, test::host_identity());
  // An empty folder with the right prefix is enough to be counted, since the count goes by name.
  // It is reported even though this run displaces nothing.
  fs::create_directories(host(user("displaced-x-1.bak")));
  winsim::disarm_crash();
  auto r = demote();
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_EQ(r->outcome, DemotionOutcome::AlreadyDemoted);
  EXPECT_EQ(storage::debug_form(r->outcome), "AlreadyDemoted");
  EXPECT_EQ(r->displaced_backup_count, 1u);
  EXPECT_EQ(winsim::mutation_count(), 0u);
  // The success line is for a move that took place; a run that finds the work already done must
  // not log one.
  EXPECT_EQ(count_lines("demoted"), 0u);
}

TEST_F(Demotion, UnreadableMachineFileStopsBeforeAnythingIsWritten) {
  lay_down_machine();
  // The unreadable file is neither the device id nor the key. It still has to stop the run,
  // because carrying on without it would end in a wipe of a token that was not copied.
  ASSERT_TRUE(winsim::add_fault_rule({"CreateFileW", "agent\\agent-token", win::ERROR_ACCESS_DENIED}).ok());
  auto r = demote();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().one_line(),
            "reading identity file \"agent-token\" from C:\\ProgramData\\Kelvara\\agent\\agent-token: read "
            "C:\\ProgramData\\Kelvara\\agent\\agent-token: Access is denied. (os error 5)");
  // Even the destination folder must be absent, which shows that the machine's files are read
  // before the user's store is touched.
  EXPECT_FALSE(exists(kDesktopStore));
  // A probe that fails is turned into false, so an error here counts against the test and does not
  // pass unseen.
  EXPECT_TRUE(storage::migration_sentinel_present(kMachineStore).value_or(false));
}

TEST_F(Demotion, WhatTheUserStoreAlreadyHoldsIsKeptAsideDiscardedOrLeft) {
  // The name is built from the displaced device id and the clock's seconds, so the fixed clock
  // makes it predictable.
  const std::string backup = "displaced-0f0e0d0c-0b0a-4909-8807-060504030201-1700000000.bak";
  struct Case {
    const char* name;
    // What stands beside the device id decides. With a key or an agent token it is kept in a
    // backup; alone, or with nothing but a file like relay-url, it is discarded and reported
    // trimmed, so "  stray-id " becomes "stray-id". An id that cannot serve as a folder name, such
    // as "a/b c", is replaced by "unknown" in the backup's name but kept unchanged inside it.
    test::IdentityFiles user_files;
    DemotionOutcome outcome;
    std::map<std::string, test::IdentityFiles> backups;
    std::optional<std::string> stray;
  } cases[] = {
      {"a different identity goes into a backup, sentinel and all",
       other_identity(), DemotionOutcome::DemotedDisplacingDifferentIdentity, {{backup, other_identity()}}, {}},
      {"the same device id with a different key is different too",
       {{"device-id", "8c1d6a9e-2f4b-4e8a-9c3d-0123456789ab\r\n"}, {"noise-private-key", "another key"}},
       DemotionOutcome::DemotedDisplacingDifferentIdentity,
       {{"displaced-8c1d6a9e-2f4b-4e8a-9c3d-0123456789ab-1700000000.bak",
         {{"device-id", "8c1d6a9e-2f4b-4e8a-9c3d-0123456789ab\r\n"}, {"noise-private-key", "another key"}}}},
       {}},
      {"a lone different device id is discarded", {{"device-id", "  stray-id \n"}, {"relay-url", "wss://r/ws"}},
       DemotionOutcome::Demoted, {}, "stray-id"},
      {"the same identity is neither kept aside nor discarded", test::host_identity(), DemotionOutcome::Demoted, {}, {}},
      {"a device id that is no label is kept aside as unknown", {{"device-id", "a/b c"}, {"agent-token", "t"}},
       DemotionOutcome::DemotedDisplacingDifferentIdentity,
       {{"displaced-unknown-1700000000.bak", {{"device-id", "a/b c"}, {"agent-token", "t"}}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_host_tree(kMachineParent);
    remove_host_tree(kDesktopStore);
    lay_down_machine();
    lay_down(kDesktopStore, c.user_files);
    auto r = demote();
    ASSERT_TRUE(r.ok()) << r.error().one_line();
    EXPECT_EQ(r->outcome, c.outcome);
    EXPECT_EQ(backups(), c.backups);
    // No case expects more than one backup, so the report's full path must be that of the first
    // entry.
    if (c.backups.empty()) EXPECT_FALSE(r->displaced);
    else EXPECT_EQ(r->displaced, user(c.backups.begin()->first));
    EXPECT_EQ(r->discarded_stray, c.stray);
    EXPECT_EQ(r->displaced_backup_count, c.backups.size());
    // Whatever the user's store held before, it must end with the machine's identity, byte for
    // byte.
    EXPECT_EQ(manifest(kDesktopStore), reference_manifest(test::host_identity()));
    if (c.stray) {
      // relay-url is not identity material: it does not turn the lone id into something worth a
      // backup, and it stays where it was.
      EXPECT_EQ(get(user("relay-url")), "wss://r/ws");
      EXPECT_EQ(count_lines("WARN kelvara_core::storage: discarded a lone pairing-less device-id in the demotion "
                            "destination rather than parking it in a backup: it has no keypair, no agent token and no "
                            "roster, so nothing is or could be paired to it dir=\"C:\\\\Users\\\\alice\\\\AppData\\\\"
                            "Roaming\\\\app.kelvara.desktop\" stray_device_id=\"stray-id\""),
                1u);
    }
  }
}

// A displacement stopped after it moved the device id and the key leaves the rest of that
// identity behind; the next run must move it aside too, not publish over it.
TEST_F(Demotion, RestOfAnIdentityLeftByAStoppedDisplacementGoesIntoABackupToo) {
  lay_down_machine();
  // Dated ten seconds before the clock's time, as an earlier run would have left it, so the new
  // backup cannot collide with it.
  const std::string first = "displaced-0f0e0d0c-0b0a-4909-8807-060504030201-1699999990.bak";
  test::IdentityFiles left = other_identity(), moved;
  // extract takes the entry out of left as it is put into moved. The two maps thus split one
  // identity: the id and key in the old backup, the other three files still in the store.
  for (const char* name : {"device-id", "noise-private-key"}) moved[name] = left.extract(name).mapped();
  lay_down(kDesktopStore, left);
  lay_down(user(first), moved);
  auto r = demote();
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_EQ(r->outcome, DemotionOutcome::DemotedDisplacingDifferentIdentity);
  // With the device id already gone there is nothing to name the second backup after, hence
  // "unknown". The first backup must stay as it was, not be merged into or renamed.
  const std::map<std::string, test::IdentityFiles> want = {{first, moved},
                                                           {"displaced-unknown-1700000000.bak", left}};
  EXPECT_EQ(backups(), want);
  EXPECT_EQ(r->displaced_backup_count, 2u);
  EXPECT_EQ(manifest(kDesktopStore), reference_manifest(test::host_identity()));
}

// The user's store belongs to another account than the elevated process that demotes: a
// link planted at a name the leg writes is replaced, never written through.
TEST_F(Demotion, LinksPlantedInTheUserStoreAreReplacedNeverWrittenThrough) {
  lay_down_machine();
  put("C:\\Windows\\victim.ini", "system file");
  fs::create_directories(host(kDesktopStore));
  // The demotion stages each file under a dotted name ending in .demoting before giving it its
  // final name. These links sit on two of those staging names and on the marker's own name, and
  // point at a file that exists.
  for (const char* name : {".device-id.demoting", ".noise-private-key.demoting", ".identity-demoted"})
    fs::create_symlink(host("C:\\Windows\\victim.ini"), host(user(name)));
  // This link's target does not exist. Opening it for creation would make the file in the Windows
  // folder, a different failure from overwriting the victim, so it is checked separately.
  fs::create_symlink(host("C:\\Windows\\created-through-a-link"), host(user(".agent-token.demoting")));
  auto r = demote();
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_EQ(get("C:\\Windows\\victim.ini"), "system file");
  EXPECT_FALSE(exists("C:\\Windows\\created-through-a-link"));
  EXPECT_EQ(manifest(kDesktopStore), reference_manifest(test::host_identity()));
  // Reading the right text back is not enough, as that would also work through a link; the marker
  // has to be a plain file now.
  EXPECT_FALSE(fs::is_symlink(host(user(".identity-demoted"))));
  EXPECT_EQ(get(user(".identity-demoted")), "8c1d6a9e-2f4b-4e8a-9c3d-0123456789ab 1700000000");
}

// Remote login turned off as LocalSystem, with alice's store (or her Roaming or AppData
// folder) a junction she made, aimed at C:\Program Files (which she may not write) or at
// bob's store (which she may not read): the demotion writes nothing there, neither the
// folder nor a staged file nor the marker, and the machine-wide identity stays where it is.
TEST_F(Demotion, NeverWritesThroughAJunction) {
  // The run has LocalSystem's rights while the junction below is made by alice, so the test cannot
  // lean on her own lack of access to protect the targets.
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  enum class Level { Store, Roaming, AppData };
  // Indexed by the value of Level, so the two lists must keep the same order.
  const char* level_names[] = {"app.kelvara.desktop", "Roaming", "AppData"};
  const std::string bob_store = "C:\\Users\\bob\\AppData\\Roaming\\app.kelvara.desktop";
  const std::string program_files = "C:\\Program Files";
  for (Level level : {Level::Store, Level::Roaming, Level::AppData}) {
    for (bool at_bob : {false, true}) {
      SCOPED_TRACE(std::string(level_names[int(level)]) + " aimed at " + (at_bob ? "bob's store" : program_files));
      remove_host_tree(kMachineStore);
      remove_host_tree("C:\\Users\\alice");
      remove_host_tree("C:\\Users\\bob");
      // These two folders are what a run that followed the junction would create: Roaming aimed
      // here leads to app.kelvara.desktop, AppData aimed here leads to Roaming. A leftover from
      // one round would be in the next round's starting list and hide a new write.
      remove_host_tree(program_files + "\\app.kelvara.desktop");
      remove_host_tree(program_files + "\\Roaming");
      ASSERT_TRUE(winsim::ensure_user_profile("alice").ok());
      ASSERT_TRUE(winsim::ensure_user_profile("bob").ok());
      lay_down(bob_store, other_identity());
      const std::string bob_before = manifest(bob_store);
      const auto program_files_before = names_in(program_files);
      lay_down_machine();
      const std::string machine_before = manifest(kMachineStore);
      // folder is where the junction goes and aimed is what it points at. For bob the target is
      // taken from the same level, so the rest of alice's path still ends at his store: her
      // Roaming aimed at his Roaming leads to his app.kelvara.desktop.
      std::string folder = kDesktopStore, aimed = at_bob ? bob_store : program_files;
      if (level == Level::Roaming) {
        folder = "C:\\Users\\alice\\AppData\\Roaming";
        aimed = at_bob ? "C:\\Users\\bob\\AppData\\Roaming" : program_files;
      } else if (level == Level::AppData) {
        folder = "C:\\Users\\alice\\AppData";
        aimed = at_bob ? "C:\\Users\\bob\\AppData" : program_files;
      }
      // The profile created above may already hold this folder, and a junction needs the name to
      // be free.
      remove_host_tree(folder);
      auto made = winsim::make_mount_point_as("alice", folder, aimed);
      ASSERT_TRUE(made.ok()) << made.error().one_line();

      auto r = demote();
      EXPECT_FALSE(r.ok()) << "the demotion went through the junction";
      EXPECT_EQ(names_in(program_files), program_files_before) << "something was written into Program Files";
      EXPECT_EQ(manifest(bob_store), bob_before) << "bob's store changed";
      // The manifest does not show a marker such as .identity-demoted, so the number of names is
      // compared as well to catch an added file.
      EXPECT_EQ(names_in(bob_store).size(), other_identity().size()) << "something was added to bob's store";
      EXPECT_EQ(manifest(kMachineStore), machine_before) << "the machine-wide identity left its store";
      // Ends the whole sweep at the first combination that fails, so the messages belong to a
      // single trace.
      if (HasFailure()) return;
    }
  }
}

TEST_F(Demotion, BackupNamesCountUpWhenTakenAndMoreThanThreeRaiseTheAlarm) {
  const std::string stem = "displaced-0f0e0d0c-0b0a-4909-8807-060504030201-1700000000";
  // The complete line for the one case that raises the alarm: four entries against a threshold of
  // three.
  const std::string alarm =
      "ERROR kelvara_core::storage: this per-user store now holds more displaced identity backups than the alarm "
      "threshold. Nothing prunes them — each is the only copy of a key some controller may be pinned to — but this "
      "many means identities are still diverging somewhere upstream dir=\"C:\\\\Users\\\\alice\\\\AppData\\\\Roaming\\\\"
      "app.kelvara.desktop\" count=4 alarm=3";
  const std::string alarm_message = "more displaced identity backups than the alarm threshold";
  struct Case {
    // The new backup is added to those listed here. Two existing ones make three, which is still
    // quiet; the last case has three entries, so the new one makes four. Its entries carry other
    // names, so the plain .bak name is still free there.
    std::vector<std::string> existing;
    std::string made;
    bool alarm;
  } cases[] = {
      {{}, stem + ".bak", false},
      {{stem + ".bak"}, stem + "-1.bak", false},
      {{stem + ".bak", stem + "-1.bak"}, stem + "-2.bak", false},
      {{"displaced-a-1.bak", "displaced-b-2.bak", "displaced-note.txt"}, stem + ".bak", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.made);
    remove_host_tree(kMachineParent);
    remove_host_tree(kDesktopStore);
    lay_down_machine();
    lay_down(kDesktopStore, other_identity());
    for (const auto& e : c.existing) {
      // The count goes by the name's prefix, so a plain file is mixed in with the folders to show
      // that it is not filtered out.
      if (e.ends_with(".txt")) put(user(e), "a file counts too");
      else fs::create_directories(host(user(e)));
    }
    // The log keeps growing over the loop, so both counts are taken before the run and compared as
    // differences.
    const size_t alarms_before = count_lines(alarm_message), full_before = count_lines(alarm);
    auto r = demote();
    ASSERT_TRUE(r.ok()) << r.error().one_line();
    EXPECT_EQ(r->displaced, user(c.made));
    // All five files of the displaced identity, its sentinel included, must be in the newly named
    // folder and not in one that was there before.
    EXPECT_EQ(names_in(user(c.made)).size(), 5u);
    EXPECT_EQ(r->displaced_backup_count, c.existing.size() + 1);
    // Any alarm at all, whatever count it names, is counted: three backups raise none.
    EXPECT_EQ(count_lines(alarm_message) - alarms_before, c.alarm ? 1u : 0u);
    EXPECT_EQ(count_lines(alarm) - full_before, c.alarm ? 1u : 0u);
  }
  // A store that does not exist has no backups; this is an answer of zero, not an error.
  EXPECT_EQ(storage::count_displaced_backups("C:\\absent"), 0u);
}

TEST_F(Demotion, AMachineFileThatCannotBeRemovedIsASurvivorAndTheDemotionStillSucceeds) {
  lay_down_machine();
  // The open handle blocks the deletion but not the reading, so the copy succeeds and the trouble
  // comes only in the wipe.
  ASSERT_TRUE(winsim::hold_file_open(machine("noise-private-key")).ok());
  auto r = demote();
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  // By the time of the wipe the user's store already holds the whole identity, so a file that
  // stays behind is reported and does not turn the result into a failure.
  EXPECT_EQ(r->outcome, DemotionOutcome::Demoted);
  EXPECT_EQ(r->survivors, std::vector<std::string>{"noise-private-key"});
  // The wipe carries on past the file it cannot remove, so just that one is left beside lan-port.
  EXPECT_EQ(names_in(kMachineStore), (std::vector<std::string>{"lan-port", "noise-private-key"}));
  EXPECT_EQ(manifest(kDesktopStore), reference_manifest(test::host_identity()));
  EXPECT_EQ(count_lines("survivors=[\"noise-private-key\"]"), 1u);
}

// Her store holds an identity of its own, and she keeps one of its files from answering a
// read (an open she holds). What that file holds cannot be told, so it is never taken for
// absent or for the machine's: the hand-back fails, saying which file did not answer in
// time, before anything of hers is moved or overwritten, and the machine-wide store keeps
// the whole identity.
TEST_F(Demotion, AFileOfTheUsersStoreThatDoesNotAnswerFailsTheHandBack) {
  // Both files are tried because each can by itself make the stored identity a different one, so
  // neither may be guessed at.
  for (const std::string held : {"device-id", "noise-private-key"}) {
    SCOPED_TRACE(held);
    remove_host_tree(kMachineStore);
    remove_host_tree(kDesktopStore);
    lay_down_machine();
    // Only the key differs when the device id is the machine's own.
    test::IdentityFiles hers = other_identity();
    if (held == "noise-private-key") hers["device-id"] = test::host_identity().at("device-id");
    lay_down(kDesktopStore, hers);
    const std::string machine_before = manifest(kMachineStore);
    // The hold is meant to last far longer than the deadline set below, so the answer has to come
    // from the deadline and not from the file opening after all.
    ASSERT_TRUE(winsim::add_fault_rule({.call = "CreateFileW", .object = "app.kelvara.desktop\\" + held,
                                        .effect = "hold:20000"})
                    .ok());
    storage::HandBackOptions options;
    options.read_deadline = std::chrono::milliseconds(300);
    // Called directly because demote() has no way to pass a read deadline.
    const auto r = storage::hand_identity_to_user_store(kMachineStore, kDesktopStore, options);
    // Cleared before the first check, since the reads below go to the file that was held, and a
    // failed assertion would otherwise leave the rule in place.
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    ASSERT_FALSE(r.ok()) << "handed back over a file that did not answer";
    EXPECT_EQ(r.error().one_line(), "could not read " + user(held) + " within 300 ms");
    // Compares her files one by one, as a changed file under an unchanged name would not show in a
    // listing.
    for (const auto& [name, bytes] : hers) EXPECT_EQ(get(user(name)), bytes) << name;
    EXPECT_TRUE(backups().empty());
    EXPECT_EQ(manifest(kMachineStore), machine_before);
    if (HasFailure()) return;
  }
}

TEST_F(Demotion, UserStoreProbesCompareRawBytesAndTellALoneDeviceId) {
  struct Case {
    // The two probes treat blanks differently: "id\n" differs from "id" byte for byte, yet is
    // reported as the lone id "id". A missing file is no difference, so a store with just the
    // right device id does not differ. A device id of blanks differs but gives no lone id, and one
    // with a key or token beside it is not lone.
    test::IdentityFiles files;
    bool differs;
    std::optional<std::string> lone;
  } cases[] = {
      {{}, false, {}},
      {{{"device-id", "id"}}, false, "id"},
      {{{"device-id", "id\n"}}, true, "id"},  // no trimming in the comparison
      {{{"device-id", "other"}, {"agent-token", "t"}}, true, {}},
      {{{"device-id", "id"}, {"noise-private-key", "k"}}, false, {}},
      {{{"device-id", "id"}, {"noise-private-key", "k2"}}, true, {}},
      {{{"noise-private-key", "k2"}}, true, {}},
      {{{"device-id", " \n"}}, true, {}},
  };
  for (const auto& c : cases) {
    remove_host_tree("C:\\u");
    lay_down("C:\\u", c.files);
    EXPECT_EQ(storage::user_store_identity_differs("C:\\u", "id", "k"), c.differs);
    EXPECT_EQ(storage::lone_device_id("C:\\u"), c.lone);
  }
  lay_down("C:\\u", {{"device-id", "id"}});
  // When the machine has neither id nor key to compare with, a device id in the user's store
  // counts as different.
  EXPECT_TRUE(storage::user_store_identity_differs("C:\\u", std::nullopt, std::nullopt)) << "the machine has none";
}

// What the user planted in her own store before the identity comes down: a device id
// that is a link to a file she may not read (its text would name a backup folder or be
// logged as a stray id), a device id that is a FIFO a writer holds open. Neither is
// followed or waited on: the file is taken as unreadable, a warning says why, and the
// machine's identity takes the name.
TEST_F(Demotion, PlantedFilesInTheUsersStoreAreNeitherFollowedNorWaitedOn) {
  const std::string secret = "C:\\Windows\\System32\\config\\label";
  const std::string secret_text = "only-system-reads-this";
  struct Case {
    const char* name;
    bool fifo;
    // The part of the warning that gives the reason, so each case proves it was refused for its
    // own cause.
    const char* why;
  };
  const std::vector<Case> cases = {
      {"a link to a file the user may not read", false, "is a link, which is not followed"},
      {"a FIFO held open by a writer", true, "is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_host_tree(kMachineStore);
    remove_host_tree(kDesktopStore);
    put(secret, secret_text);
    lay_down_machine();
    fs::create_directories(host(kDesktopStore));
    const fs::path planted = host(user("device-id"));
    int writer = -1;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0);
      // Opening a FIFO for reading and writing does not wait for a partner on Linux. Holding it
      // open means a reader would see neither data nor an end of file, and so would block.
      writer = ::open(planted.c_str(), O_RDWR | O_CLOEXEC);  // a writer that never writes
      ASSERT_GE(writer, 0);
    } else {
      fs::create_symlink(host(secret), planted);
    }
    const size_t lines_before = sink_->lines().size();
    // Run on another thread so that a blocked read shows up as a failed check after 20 seconds
    // instead of hanging the test program.
    auto demoted = std::async(std::launch::async, [] { return demote(); });
    const bool answered = demoted.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the demotion waited on a file of the user's store";
    if (!answered) (void)::write(writer, "x", 1);  // lets the blocked read end
    // Closed before get(), which waits for the thread: a read still blocked on the FIFO needs the
    // writer gone to reach its end.
    if (writer >= 0) ::close(writer);
    auto r = demoted.get();
    ASSERT_TRUE(r.ok()) << r.error().one_line();
    EXPECT_EQ(r->outcome, DemotionOutcome::Demoted);
    // The value is streamed only when the check fails, which is exactly when the optional is set,
    // so reading it here is valid.
    EXPECT_FALSE(r->discarded_stray) << *r->discarded_stray;
    EXPECT_EQ(get(user("device-id")), test::host_identity().at("device-id"));
    EXPECT_EQ(get(secret), secret_text);
    // Had the link been followed, the text could have ended up in a backup folder's name, so the
    // names are searched as well as the log.
    for (const auto& name : names_in(kDesktopStore)) EXPECT_EQ(name.find(secret_text), std::string::npos) << name;
    const auto lines = sink_->lines();
    bool warned = false;
    // Starts at the lines written by this round, so a warning from the previous case cannot
    // satisfy this one.
    for (size_t i = lines_before; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].find(secret_text), std::string::npos) << lines[i];
      // The three pieces must stand in the same line; found in separate lines they would not show
      // that this refusal was the one explained.
      warned = warned || (lines[i].find(" WARN ") != std::string::npos &&
                          lines[i].find("refused a file of a store another account can write") != std::string::npos &&
                          lines[i].find(c.why) != std::string::npos);
    }
    EXPECT_TRUE(warned) << "no warning says why the device id was refused";
  }
}

TEST_F(Demotion, StoppedAfterAnyFileOperationAndRunAgainEndsWithOneWholeIdentity) {
  const std::string reference = reference_manifest(test::host_identity());
  struct Scenario {
    const char* name;
    test::IdentityFiles user_files;
  } scenarios[] = {
      {"into an empty user store", {}},
      {"displacing a different identity", other_identity()},
      {"discarding a lone device id", {{"device-id", "stray-id"}}},
  };
  for (const auto& s : scenarios) {
    for (bool power_loss : {false, true}) {
      SCOPED_TRACE(std::string(s.name) + (power_loss ? ", power lost at the stop" : ""));
      // Counts the reruns refused as PARTIAL. Four are expected: a stop after the key is removed
      // and one after each of the next three files. Once the device id is gone too the store is
      // empty, and the rerun finds the work already done.
      size_t refused = 0;
      CrashPlan plan;
      plan.power_loss = power_loss;
      // Rebuilds both stores from nothing, so that what one stop leaves behind does not reach the
      // next.
      plan.reset = [&] {
        remove_host_tree(kMachineParent);
        remove_host_tree(kDesktopStore);
        lay_down_machine();
        if (!s.user_files.empty()) lay_down(kDesktopStore, s.user_files);
      };
      // Gives back one string for success and failure alike, so that check_end can tell the
      // outcomes apart by their text.
      plan.leg = [] {
        auto r = demote();
        return r.ok() ? std::string(storage::debug_form(r->outcome)) : r.error().one_line();
      };
      plan.check_stopped = [&](uint64_t n) {
        // The machine's device id moves last: a user store showing it holds the whole identity.
        if (exists(user("device-id")) && get(user("device-id")) == test::host_identity()["device-id"]) {
          EXPECT_EQ(manifest(kDesktopStore), reference) << "stop " << n;
        }
        // The machine-wide store is wiped only once the identity and the marker are in place.
        if (!storage::store_identity_is_coherent(kMachineStore).value_or(false)) {
          EXPECT_EQ(manifest(kDesktopStore), reference) << "stop " << n;
          EXPECT_TRUE(exists(user(".identity-demoted"))) << "stop " << n;
        }
      };
      plan.check_end = [&](uint64_t n, const std::string& answer) {
        SCOPED_TRACE("stopped after operation " + std::to_string(n) + ", answer " + answer);
        EXPECT_EQ(manifest(kDesktopStore), reference);
        EXPECT_TRUE(exists(user(".identity-demoted")));
        EXPECT_EQ(get(machine("lan-port")), "52000");
        // A file staged by the stopped run must not be left over by the rerun, whichever way that
        // one answered.
        for (const auto& name : names_in(kDesktopStore)) EXPECT_FALSE(name.ends_with(".demoting")) << name;
        // What the user store held of another identity is all in backups, byte for byte, once.
        test::IdentityFiles kept;
        // emplace reports false when a name is already there, so the same file found in two
        // backups fails the test. Merging them allows an identity split over two folders, as
        // happens when a displacement is stopped halfway.
        for (const auto& [dir, files] : backups())
          for (const auto& [name, bytes] : files) EXPECT_TRUE(kept.emplace(name, bytes).second) << name << " twice";
        // True for the five-file identity alone. The empty store and the lone device id have
        // nothing worth keeping, so for them no backup may appear.
        const bool other = s.user_files.size() > 1;
        // A displacement stopped just before the old sentinel may leave that marker (no
        // identity material) in the user's store.
        if (other && !kept.contains(".identity-migrated") && exists(user(".identity-migrated")))
          kept[".identity-migrated"] = get(user(".identity-migrated"));
        EXPECT_EQ(kept, other ? s.user_files : test::IdentityFiles{});
        if (answer.starts_with("refusing")) {
          // Stopped inside the wipe after the key went: the rest is refused as PARTIAL,
          // the machine-wide remnant named, and the user store holds the identity whole.
          ++refused;
          const auto held = storage::present_identity_files(kMachineStore).value_or(std::vector<std::string>{});
          EXPECT_EQ(answer, partial_refusal(names_as_list(held)));
          EXPECT_FALSE(storage::store_identity_is_coherent(kMachineStore).value_or(true));
          // The checks below expect an emptied machine store, which does not hold for a refused
          // rerun.
          return;
        }
        EXPECT_TRUE(answer == "Demoted" || answer == "DemotedDisplacingDifferentIdentity" ||
                    answer == "AlreadyDemoted");
        EXPECT_TRUE(storage::identity_store_is_empty(kMachineStore).value_or(false));
        // The fallback is the failing value in both of these checks, false above and true here, so
        // a probe that returns an error cannot pass as a wiped store.
        EXPECT_FALSE(storage::migration_sentinel_present(kMachineStore).value_or(true));
      };
      const uint64_t stops = crash_at_every_step(plan);
      // A lower bound on the steps tried, so that a plan that ended early could not pass without
      // having covered the run.
      EXPECT_GE(stops, 25u);
      // The wipe removes the sentinel, then the key (from here on PARTIAL), three more
      // files, and the device id last.
      EXPECT_EQ(refused, 4u);
    }
  }
}

}  // namespace
}  // namespace kv
