/*
 * Checks how a device id is read, minted or refused, how a store directory is classified from the
 * files in it, and how identity files are wiped and written. Tests lay out files under simulated
 * Windows paths, sometimes add a fault rule that makes one system call fail, then call the storage
 * functions and compare results, files left behind and captured log lines. Fault rules, the state
 * directory override and the log sink outlive a single call, so tests that loop over cases reset
 * what they use before arranging the next one.
 */
#include "core/identity/identity.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/storage/state_store.hpp"
#include "platform/base/log.hpp"
#include "platform/win/types.hpp"
#include "platform/sim/winsim_files.hpp"
#include "tests/core/store_fixture.hpp"

namespace kv {
namespace {

using storage::MachineStoreStamp;
using storage::PathPresence;

constexpr const char* kMachine = "C:\\ProgramData\\Kelvara\\agent";

// Adds a log sink in memory to the store fixture. GoogleTest builds a new fixture object for each
// test, so line counts start from zero in every test, but not in every case of a table inside one.
class Identity : public test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    sink_ = std::make_shared<log::MemorySink>();
    log::install(sink_);
  }
  static std::string user(const std::string& name) { return std::string(kUserStore) + "\\" + name; }
  static std::string machine(const std::string& name) { return std::string(kMachine) + "\\" + name; }
  // Writes the three files that together make a store count as stamped: the sentinel, a device id
  // and a private key. Cases that need a near miss call this first and then take one piece away.
  static void stamp_machine_store() {
    put(machine(".identity-migrated"), "1");
    put(machine("device-id"), "11111111-2222-4333-8444-555555555555");
    put(machine("noise-private-key"), "k");
  }
  // Counts lines, not occurrences: a line holding the text twice still adds one, since the
  // comparison yields 0 or 1. The match is by substring, so a short text can also hit a longer
  // message.
  size_t count_lines(const std::string& text) {
    size_t n = 0;
    for (const auto& l : sink_->lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::shared_ptr<log::MemorySink> sink_;
};

TEST_F(Identity, StoredDeviceIdIsReadTrimmedAndNeverRewritten) {
  put(user("device-id"), "8c1d6a9e-2f4b-4e8a-9c3d-0123456789ab\r\n");
  auto id = storage::load_or_create_device_id();
  ASSERT_TRUE(id.ok()) << id.error().one_line();
  EXPECT_EQ(*id, "8c1d6a9e-2f4b-4e8a-9c3d-0123456789ab");
  // The file still ends in "\r\n", so trimming applies to the returned value and loading writes
  // nothing back.
  EXPECT_EQ(get(user("device-id")), "8c1d6a9e-2f4b-4e8a-9c3d-0123456789ab\r\n");
  // This has to come before the second load below, which reads an existing id again.
  EXPECT_EQ(count_lines("INFO kelvara_core::storage: Loaded existing device ID"), 1u);
  put(user("device-id"), "not-a-uuid");  // used as read, never validated
  EXPECT_EQ(*storage::load_or_create_device_id(), "not-a-uuid");
}

TEST_F(Identity, UnusableDeviceIdFileIsRefusedAndLeftAsItIs) {
  struct Case {
    std::string content;
    std::function<void()> arrange;
    std::string error;
    std::string log;
  } cases[] = {
      {" \n\t", [] {}, "device-id file is empty; refusing to regenerate and overwrite",
       "WARN kelvara_core::storage: device-id file exists but is empty — refusing to overwrite (manual recovery needed)"},
      {"", [] {}, "device-id file is empty; refusing to regenerate and overwrite", "file exists but is empty"},
      {"id", [] { ASSERT_TRUE(winsim::add_fault_rule({"CreateFileW", "\\device-id", win::ERROR_ACCESS_DENIED}).ok()); },
       "Access is denied. (os error 5)",
       "WARN kelvara_core::storage: device-id read failed (not NotFound) — refusing to regenerate error=\"Access is "
       "denied. (os error 5)\""},
      {"\xFF\xFE", [] {}, "stream did not contain valid UTF-8: The data is invalid. (os error 13)",
       "read failed (not NotFound)"},
  };
  // In each case the file is present but cannot give an id: only whitespace, zero bytes, a denied
  // open, or bytes that are not UTF-8. Taking any of these for "no file yet" would mint a new id
  // over the old one, so both the error and the untouched content are checked.
  for (const auto& c : cases) {
    // The denied-open rule of the third case would otherwise still be active in the fourth and
    // hide the UTF-8 error.
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    put(user("device-id"), c.content);
    c.arrange();
    auto id = storage::load_or_create_device_id();
    ASSERT_FALSE(id.ok()) << debug_quote(c.content);
    EXPECT_EQ(id.error().one_line(), c.error);
    EXPECT_EQ(get(user("device-id")), c.content);
    // At least one rather than exactly one, because the sink keeps lines from earlier cases: "file
    // exists but is empty" from the second case also matches the full warning logged by the first.
    EXPECT_GE(count_lines(c.log), 1u) << c.log;
  }
}

TEST_F(Identity, MintedIdIsALowerCaseVersion4UuidStoredFlushedWithoutLineEnd) {
  auto id = storage::load_or_create_device_id();
  ASSERT_TRUE(id.ok()) << id.error().one_line();
  EXPECT_EQ(get(user("device-id")), *id);
  // Content must have been flushed, not merely written, before the new id is handed out.
  EXPECT_FALSE(winsim::has_unflushed_content(user("device-id")));
  EXPECT_FALSE(exists(user(".device-id.tmp")));
  // Python's UUID parser also accepts upper case, braces and missing hyphens, so parsing alone
  // proves little. Comparing str(u) with the argument pins the canonical lower-case, hyphenated
  // form.
  auto check = test::run_command(
      "/usr/bin/python3 -c 'import sys, uuid; u = uuid.UUID(sys.argv[1]); "
      "assert u.version == 4 and u.variant == uuid.RFC_4122 and str(u) == sys.argv[1], sys.argv[1]' " + *id);
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(count_lines("INFO kelvara_core::storage: Generated new device ID (first-time create) device_id=\"" + *id +
                        "\""),
            1u);
  // A second call has to find the stored id; minting again would give a different random value.
  EXPECT_EQ(*storage::load_or_create_device_id(), *id);
}

TEST_F(Identity, MintingFollowsTheMachineStoreStampSandboxAndSameDirectoryRules) {
  const std::string refusal =
      "refusing to mint a host device-id while the machine-wide store is authoritative: the machine-wide identity "
      "store owns this machine's device id";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string dir;  // where to mint; empty: the process's own store
    bool mints;
  } cases[] = {
      {"no machine store", [] {}, "", true},
      {"machine store not stamped",
       [] {
         // Both identity files are there but the sentinel is not, so the machine store has no
         // authority and minting goes ahead.
         put(machine("device-id"), "x");
         put(machine("noise-private-key"), "k");
       },
       "", true},
      {"stamped", [] { stamp_machine_store(); }, "", false},
      {"stamped, sentinel removed",
       [] {
         stamp_machine_store();
         std::filesystem::remove(host(machine(".identity-migrated")));
       },
       "", true},
      {"stamped, sandbox marker in the own store",
       [] {
         stamp_machine_store();
         // The marker is an empty file: its presence in the process's own store is what permits
         // minting here, although the machine store is stamped.
         put(user(".kelvara-test-sandbox"), "");
       },
       "", true},
      {"stamped, the own store is the machine store spelled otherwise",
       [] {
         stamp_machine_store();
         // Forward slashes, a "." component and a trailing slash still name the same directory as
         // kMachine, so the two paths cannot be compared as plain strings. A process whose own
         // store is the machine store may mint.
         storage::set_state_dir_override("C:/ProgramData/Kelvara/./agent/");
       },
       "C:\\Elsewhere\\store", true},
      // A store reached through a link is no store of this process: never used, so the
      // machine-wide store stays authoritative.
      {"stamped, the own store reaches the machine store through a link",
       [] {
         stamp_machine_store();
         std::filesystem::create_directories(host("C:\\Links"));
         std::filesystem::create_directory_symlink(host(kMachine), host("C:\\Links\\agent"));
         storage::set_state_dir_override("C:\\Links\\agent");
       },
       "C:\\Elsewhere\\store", false},
      {"stamped, the own store is the machine store's parent",
       [] {
         stamp_machine_store();
         // The parent is a prefix of the machine store's path but not the same directory, so a
         // prefix match must not count as owning the store.
         storage::set_state_dir_override("C:\\ProgramData\\Kelvara");
       },
       "C:\\Elsewhere\\store", false},
      {"the own state directory cannot be had",
       [] {
         ASSERT_TRUE(winsim::add_fault_rule({"CreateDirectoryW", "Roaming\\kelvara-agent", win::ERROR_ACCESS_DENIED}).ok());
       },
       "C:\\Elsewhere\\store", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one simulated file system and one override, so files, links, override and
    // fault rules of the previous case go before the next is arranged. An id left in the user
    // store, for example, would be loaded instead of minted.
    std::filesystem::remove_all(host("C:\\ProgramData\\Kelvara"));
    std::filesystem::remove_all(host(kUserStore));
    std::filesystem::remove_all(host("C:\\Elsewhere"));
    std::filesystem::remove_all(host("C:\\Links"));
    storage::clear_state_dir_override_for_tests();
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    c.arrange();
    // An empty dir exercises the process's own store; otherwise the id is requested for the named
    // directory, while the override set by the case still decides which store is the process's
    // own.
    auto id = c.dir.empty() ? storage::load_or_create_device_id() : storage::get_or_create_device_id(c.dir);
    const std::string file = (c.dir.empty() ? std::string(kUserStore) : c.dir) + "\\device-id";
    if (c.mints) {
      ASSERT_TRUE(id.ok()) << id.error().one_line();
      EXPECT_EQ(get(file), *id);
    } else {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().one_line(), refusal);
      EXPECT_FALSE(exists(file));
    }
  }
  EXPECT_EQ(count_lines("ERROR kelvara_core::storage: refusing to mint a host device-id while the machine-wide store is "
                        "authoritative: the machine-wide store is stamped and coherent"),
            4u);
}

TEST_F(Identity, DeniedProbeOfTheMachineStoreReadsAsUnreadableAndAuthoritative) {
  // Each round denies a different look: at the directory, the sentinel, the device id or the
  // private key. One denied look is enough for Unreadable, even with the sentinel plainly absent,
  // so a missing sentinel does not settle the answer early.
  for (const char* probe : {"Kelvara\\agent", "\\.identity-migrated", "agent\\device-id", "\\noise-private-key"}) {
    SCOPED_TRACE(probe);
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    // A fresh sink per round keeps the exact counts below valid; with a shared one the second
    // round would see four warnings instead of two.
    sink_ = std::make_shared<log::MemorySink>();
    log::uninstall_for_tests();
    log::install(sink_);
    // A lone device id would classify as not stamped, so the refusal below comes from the denied
    // probe and not from a stamp.
    put(machine("device-id"), "x");
    ASSERT_TRUE(winsim::add_fault_rule({"GetFileAttributesExW", probe, win::ERROR_ACCESS_DENIED}).ok());
    EXPECT_EQ(storage::classify_machine_store(kMachine), MachineStoreStamp::Unreadable);
    EXPECT_TRUE(storage::probe_machine_identity(kMachine, kUserStore));
    auto id = storage::load_or_create_device_id();
    ASSERT_FALSE(id.ok());
    EXPECT_FALSE(exists(user("device-id")));
    // One warning per check: the probe above and the one inside the refused mint.
    EXPECT_EQ(count_lines("WARN kelvara_core::storage: refusing to mint a host device-id while the machine-wide store "
                          "cannot be read: at least one probe"),
              2u);
    // The log quotes the path and doubles its backslashes, hence four in the source for each one
    // in the path.
    EXPECT_EQ(count_lines("machine_dir=\"C:\\\\ProgramData\\\\Kelvara\\\\agent\""), 2u);
  }
}

TEST_F(Identity, ProbesTellTheShapeOfAStore) {
  const std::string dir = "C:\\Store";
  // Material means a device id or a private key, coherent means both, and orphan means a key
  // without a device id. Empty ignores the sentinel and lan-port, so a store holding just those
  // two is empty. Stamped takes the sentinel plus a coherent pair: the sentinel with a device id
  // alone stays NotStamped.
  struct Case {
    std::vector<std::string> files;
    bool material, coherent, orphan, empty, sentinel;
    MachineStoreStamp stamp;
  } cases[] = {
      {{}, false, false, false, true, false, MachineStoreStamp::NotStamped},
      {{"paired-clients"}, false, false, false, false, false, MachineStoreStamp::NotStamped},
      {{"agent-token", "noise-public-key"}, false, false, false, false, false, MachineStoreStamp::NotStamped},
      {{"device-id"}, true, false, false, false, false, MachineStoreStamp::NotStamped},
      {{"noise-private-key"}, true, false, true, false, false, MachineStoreStamp::NotStamped},
      {{"device-id", "noise-private-key"}, true, true, false, false, false, MachineStoreStamp::NotStamped},
      {{".identity-migrated", "device-id"}, true, false, false, false, true, MachineStoreStamp::NotStamped},
      {{".identity-migrated", "device-id", "noise-private-key"}, true, true, false, false, true, MachineStoreStamp::Stamped},
      {{".identity-migrated", "lan-port"}, false, false, false, true, true, MachineStoreStamp::NotStamped},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(host(dir));
    std::filesystem::create_directories(host(dir));
    std::vector<std::string> want_present;
    // Walking IDENTITY_FILES on the outside puts the expected names in that list's order, whatever
    // order the case uses, because the vectors are compared element by element. Names outside the
    // list, such as lan-port, drop out.
    for (auto name : storage::IDENTITY_FILES)
      for (const auto& f : c.files)
        if (f == name) want_present.push_back(f);
    for (const auto& f : c.files) put(dir + "\\" + f, "x");
    const std::string label = testing::PrintToString(c.files);
    // The fallback is the opposite of the expected value, so a probe that returns an error fails
    // the check. With false expected, an error becomes true and does not match.
    EXPECT_EQ(storage::store_holds_identity_material(dir).value_or(!c.material), c.material) << label;
    EXPECT_EQ(storage::store_identity_is_coherent(dir).value_or(!c.coherent), c.coherent) << label;
    EXPECT_EQ(storage::store_has_orphan_noise_key(dir).value_or(!c.orphan), c.orphan) << label;
    EXPECT_EQ(storage::identity_store_is_empty(dir).value_or(!c.empty), c.empty) << label;
    EXPECT_EQ(storage::migration_sentinel_present(dir).value_or(!c.sentinel), c.sentinel) << label;
    EXPECT_EQ(storage::classify_machine_store(dir), c.stamp) << label;
    EXPECT_EQ(storage::present_identity_files(dir).value_or(std::vector<std::string>{"(not looked at)"}), want_present) << label;
  }
  // A directory that does not exist is a definite answer, unlike one that could not be looked at.
  EXPECT_EQ(storage::classify_machine_store("C:\\Missing"), MachineStoreStamp::NotStamped);

  // A probe that is denied is an error in the yes/no probes, never an absent file (which
  // would read as a store without an identity), and unknown in the three-way one.
  put(dir + "\\device-id", "x");
  put(dir + "\\noise-private-key", "x");
  ASSERT_TRUE(winsim::add_fault_rule({"GetFileAttributesExW", "Store\\device-id", win::ERROR_ACCESS_DENIED}).ok());
  EXPECT_EQ(storage::probe_path_presence(dir + "\\device-id"), PathPresence::Unknown);
  EXPECT_EQ(storage::probe_path_presence(dir + "\\absent"), PathPresence::Absent);
  EXPECT_EQ(storage::probe_path_presence("C:\\Missing\\x"), PathPresence::Absent);
  EXPECT_EQ(storage::probe_path_presence(dir), PathPresence::Present);
  // The private key can be seen, yet none of these may answer from it alone. The orphan probe, for
  // instance, would wrongly report true if the denied device id counted as absent.
  for (const auto& probe : {storage::store_identity_is_coherent(dir), storage::store_has_orphan_noise_key(dir),
                            storage::store_holds_identity_material(dir), storage::identity_store_is_empty(dir)}) {
    ASSERT_FALSE(probe.ok()) << "a probe that could not look answered " << *probe;
    EXPECT_EQ(probe.error().os_code(), win::ERROR_ACCESS_DENIED);
    EXPECT_NE(probe.error().one_line().find("look at C:\\Store\\device-id"), std::string::npos)
        << probe.error().one_line();
  }
  EXPECT_FALSE(storage::present_identity_files(dir).ok());
  EXPECT_TRUE(storage::migration_sentinel_present(dir).ok()) << "the other files are looked at as ever";
}

TEST_F(Identity, WipeRemovesTheIdentityAndListsTheSurvivors) {
  const std::string dir = "C:\\Store";
  put(dir + "\\paired-clients", "[]");
  // An empty result means nothing survived. The directory itself stays, as checked below.
  EXPECT_TRUE(storage::wipe_identity_files(dir).empty());
  EXPECT_FALSE(exists(dir + "\\paired-clients"));
  EXPECT_TRUE(std::filesystem::is_directory(host(dir)));

  for (const char* f : {".identity-migrated", "device-id", "noise-private-key", "noise-public-key", "agent-token",
                        "paired-clients", "lan-port"})
    put(dir + "\\" + f, "x");
  // An open handle makes this one removal fail; the wipe must carry on with the remaining files
  // and report the one it could not remove.
  ASSERT_TRUE(winsim::hold_file_open(dir + "\\noise-private-key").ok());
  EXPECT_EQ(storage::wipe_identity_files(dir), std::vector<std::string>{"noise-private-key"});
  EXPECT_TRUE(exists(dir + "\\noise-private-key"));
  EXPECT_FALSE(exists(dir + "\\device-id"));
  EXPECT_FALSE(exists(dir + "\\.identity-migrated"));
  // The port file is not part of the identity, so it is neither removed nor listed as a survivor.
  EXPECT_TRUE(exists(dir + "\\lan-port"));
  EXPECT_EQ(count_lines("WARN kelvara_core::storage: could not remove identity file file=\"noise-private-key\" "
                        "error=\"The process cannot access the file because it is being used by another process. (os "
                        "error 32)\" dir=\"C:\\\\Store\""),
            1u);

  // Survivors come in removal order: the sentinel first, the device id last.
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  for (const char* f : {".identity-migrated", "device-id", "noise-private-key", "noise-public-key", "agent-token",
                        "paired-clients"}) {
    put(dir + "\\" + f, "x");
    // With every identity file held open nothing can be removed, so the returned list shows the
    // complete removal order.
    ASSERT_TRUE(winsim::hold_file_open(dir + "\\" + f).ok());
  }
  // With the sentinel removed first, a wipe that stops partway leaves a store that no longer
  // classifies as stamped, even if the device id and key are both still there.
  EXPECT_EQ(storage::wipe_identity_files(dir),
            (std::vector<std::string>{".identity-migrated", "noise-private-key", "noise-public-key", "agent-token",
                                      "paired-clients", "device-id"}));
}

TEST_F(Identity, SyncedWriteReplacesInPlaceAndFlushes) {
  const std::string path = "C:\\Store\\device-id";
  // The old content is 30 characters and the new one 3, so a write that failed to cut the file
  // would leave a visible tail.
  put(path, "a much longer previous content");
  ASSERT_TRUE(storage::write_file_synced(path, "new").ok());
  EXPECT_EQ(get(path), "new");
  EXPECT_FALSE(winsim::has_unflushed_content(path));
  // The write itself can succeed here and only the flush fails. The caller must still get an error
  // carrying the system code, since the data is not known to have reached the disk.
  ASSERT_TRUE(winsim::add_fault_rule({"FlushFileBuffers", "device-id", win::ERROR_WRITE_FAULT}).ok());
  auto st = storage::write_file_synced(path, "next");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().os_code(), win::ERROR_WRITE_FAULT);
}

}  // namespace
}  // namespace kv
