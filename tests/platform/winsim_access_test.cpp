// Access checks of the simulated machine's file calls against the stored access lists.
#include "platform/sim/winsim_access.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/utf.hpp"
#include "platform/win/file_attributes.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/heap.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/security.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace {

using namespace kv::win;

// Checks which accounts the simulated file calls admit. Each test prepares files as SYSTEM, stores
// an access list built from these entries, switches account through the environment, and compares
// the Win32 code of a file call with the expected one. The switch takes effect within the same
// process, so one test can alternate between the account that prepares and the account under test.
// Contents are verified through the host path, which the simulated access lists do not govern.
struct Entry {
  std::string sid;
  ACCESS_MASK rights;
  ACCESS_MODE mode = SET_ACCESS;
  DWORD inheritance = NO_INHERITANCE;
};

class AccessCheck : public test::MachineTest {
 protected:
  static constexpr const char* kVault = "C:\\ProgramData\\Vault";
  static constexpr const char* kSecret = "C:\\ProgramData\\Vault\\secret";

  // Sets a protected list of the entries on the path, as LocalSystem.
  void protect(const std::string& path, const std::vector<Entry>& entries) {
    // The entries below hold raw pointers into these buffers, so the SIDs are all built first and
    // must live until SetEntriesInAclW has returned.
    std::vector<std::vector<uint8_t>> sids;
    std::vector<EXPLICIT_ACCESS_W> explicit_entries;
    for (const auto& e : entries) sids.push_back(sid_bytes(e.sid));
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPLICIT_ACCESS_W x{};
      x.grfAccessPermissions = entries[i].rights;
      x.grfAccessMode = entries[i].mode;
      x.grfInheritance = entries[i].inheritance;
      x.Trustee.TrusteeForm = TRUSTEE_IS_SID;
      x.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sids[i].data());
      explicit_entries.push_back(x);
    }
    ACL* acl = nullptr;
    // With no entries this yields an empty list, which admits nobody. That differs from a path
    // without a list, which admits everyone.
    ASSERT_EQ(SetEntriesInAclW(static_cast<ULONG>(explicit_entries.size()), explicit_entries.data(), nullptr, &acl),
              ERROR_SUCCESS);
    std::u16string wide = *utf8_to_utf16(path);
    // The protected flag keeps entries of the parent folder from being inherited, so the given
    // entries are the whole list.
    ASSERT_EQ(SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    acl, nullptr),
              ERROR_SUCCESS);
    // SetEntriesInAclW allocated the list, and the caller has to free it with LocalFree.
    LocalFree(acl);
  }
  // "S-1-<authority>-<sub>..." as SID bytes.
  static std::vector<uint8_t> sid_bytes(const std::string& text) {
    // The authority comes first, then the sub-authorities: "S-1-5-32-544" gives 5, 32, 544.
    std::vector<uint64_t> parts;
    size_t pos = 4;  // after "S-1-"
    while (pos <= text.size()) {
      const size_t dash = text.find('-', pos);
      parts.push_back(std::stoull(text.substr(pos, dash - pos)));
      if (dash == std::string::npos) break;
      pos = dash + 1;
    }
    // Eight bytes of header and four for each sub-authority. For "S-1-5-32-544" that is 8 + 4 * 2
    // = 16 bytes, with a count of 2 in b[1].
    std::vector<uint8_t> b(8 + 4 * (parts.size() - 1));
    b[0] = 1;
    b[1] = static_cast<uint8_t>(parts.size() - 1);
    // The authority is a six-byte big-endian number in b[2] to b[7]. Only its last byte is filled,
    // so this works for authorities up to 255.
    b[7] = static_cast<uint8_t>(parts[0]);
    for (size_t i = 1; i < parts.size(); ++i) {
      const auto v = static_cast<uint32_t>(parts[i]);
      // Sub-authorities are little-endian, unlike the authority; the copy relies on a
      // little-endian host.
      std::memcpy(&b[8 + 4 * (i - 1)], &v, 4);
    }
    return b;
  }
  // Applies to the calls that follow, until the next run_as. Leaving out the second argument also
  // drops an elevation set earlier.
  void run_as(const char* user, bool elevated = false) {
    set_env("WINSIM_PROCESS_USER", user);
    set_env("WINSIM_PROCESS_ELEVATED", elevated ? "1" : nullptr);
  }
  template <class R>
  static uint32_t code(const R& r) {
    // An error that carries no system code becomes 0xFFFFFFFF, so it can pass neither for success
    // nor for an expected refusal.
    return r.ok() ? 0 : r.error().os_code().value_or(~0u);
  }
};

// The store's shape: a folder and its file protected for LocalSystem and Administrators.
TEST_F(AccessCheck, ProtectedFolderAndFileAdmitOnlyTheAccountsTheirListNames) {
  using Op = std::function<uint32_t()>;
  struct Operation {
    const char* name;
    Op run;
  };
  // Each operation must succeed on a freshly prepared folder, since the same table serves admitted
  // and refused accounts. The codes are compared exactly, so a refusal reported as "not found"
  // fails.
  const std::vector<Operation> operations = {
      {"read", [] { return code(read_file(kSecret)); }},
      {"open for writing", [] { return code(create_file(kSecret, GENERIC_WRITE, 0, OPEN_EXISTING)); }},
      {"overwrite", [] { return code(write_file(kSecret, "x", false)); }},
      {"attributes", [] { return code(file_metadata(kSecret)); }},
      {"attributes of the link itself", [] { return code(file_attributes(kSecret)); }},
      {"list the folder", [] { return code(list_directory(kVault)); }},
      {"create a file in the folder", [] { return code(write_file("C:\\ProgramData\\Vault\\new", "x", false)); }},
      {"create a folder in the folder", [] { return code(create_directory("C:\\ProgramData\\Vault\\sub")); }},
      {"create folders below it", [] { return code(create_directory_all("C:\\ProgramData\\Vault\\a\\b")); }},
      {"rename within the folder", [] { return code(move_file(kSecret, "C:\\ProgramData\\Vault\\moved", 0)); }},
      {"rename into the folder", [] { return code(move_file("C:\\ProgramData\\mine", "C:\\ProgramData\\Vault\\mine", 0)); }},
      {"replace the file", [] { return code(move_file("C:\\ProgramData\\mine", kSecret, MOVEFILE_REPLACE_EXISTING)); }},
      {"delete the file", [] { return code(delete_file(kSecret)); }},
  };
  struct Account {
    const char* user;
    bool elevated;
    bool admitted;
  } accounts[] = {
      {"SYSTEM", false, true},
      {"alice", true, true},  // an administrator's elevated token
      {"alice", false, false},
      {"bob", false, false},
  };
  for (const auto& a : accounts) {
    for (const auto& op : operations) {
      SCOPED_TRACE(std::string(a.user) + (a.elevated ? " elevated: " : ": ") + op.name);
      // The folder is rebuilt for each of the 4 * 13 = 52 rounds, because an admitted account
      // really deletes, moves or overwrites the file. Removing it on the host works whatever list
      // the last round left.
      std::filesystem::remove_all(winsim::host_path(kVault));
      run_as("SYSTEM");
      ASSERT_TRUE(create_directory_all(kVault).ok());
      ASSERT_TRUE(write_file(kSecret, "secret", true).ok());
      // The source of the two moves into the vault. It lies outside and gets no list, so a refusal
      // there comes from the destination.
      ASSERT_TRUE(write_file("C:\\ProgramData\\mine", "mine", true).ok());
      protect(kSecret, {{"S-1-5-18", GENERIC_ALL}, {"S-1-5-32-544", GENERIC_ALL}});
      protect(kVault, {{"S-1-5-18", GENERIC_ALL}, {"S-1-5-32-544", GENERIC_ALL}});
      run_as(a.user, a.elevated);
      EXPECT_EQ(op.run(), a.admitted ? 0u : ERROR_ACCESS_DENIED);
      if (!a.admitted) {
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        // A refused call must also leave no trace: the file is still in place with its old
        // contents.
        EXPECT_EQ(test::read_host_file(winsim::host_path(kSecret)), "secret");
      }
    }
  }
  // What is not there is reported missing, not refused; the folder itself is seen from
  // its unprotected parent.
  run_as("bob");
  EXPECT_EQ(code(file_metadata("C:\\ProgramData\\Vault\\absent")), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(code(read_file("C:\\ProgramData\\Vault\\absent")), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(code(file_metadata(kVault)), 0u);
}

// Truncating a file is writing it: refused to an account whose list grants only reading,
// and TRUNCATE_EXISTING asks for a handle that may write; CREATE_ALWAYS truncates for an
// account with the write right whatever its handle asks.
TEST_F(AccessCheck, TruncationNeedsTheWriteRight) {
  run_as("SYSTEM");
  ASSERT_TRUE(create_directory_all(kVault).ok());
  ASSERT_TRUE(write_file(kSecret, "secret", true).ok());
  // bob is admitted only through the Users group, S-1-5-32-545, and only for reading. SYSTEM keeps
  // every right and can restore the file between cases.
  protect(kSecret, {{"S-1-5-18", GENERIC_ALL}, {"S-1-5-32-545", GENERIC_READ}});
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  struct Case {
    const char* user;
    DWORD access;
    DWORD disposition;
    uint32_t code;
    // Whether the file must be empty afterwards. It is checked separately from the code, so a call
    // that truncates first and then fails is caught.
    bool emptied;
  };
  const Case cases[] = {
      {"bob", GENERIC_READ, OPEN_EXISTING, 0, false},
      {"bob", GENERIC_READ, TRUNCATE_EXISTING, ERROR_INVALID_PARAMETER, false},
      {"bob", GENERIC_READ, CREATE_ALWAYS, ERROR_ACCESS_DENIED, false},
      {"bob", GENERIC_WRITE, TRUNCATE_EXISTING, ERROR_ACCESS_DENIED, false},
      {"SYSTEM", GENERIC_READ, TRUNCATE_EXISTING, ERROR_INVALID_PARAMETER, false},
      {"SYSTEM", GENERIC_READ, CREATE_ALWAYS, 0, true},
      {"SYSTEM", GENERIC_WRITE, TRUNCATE_EXISTING, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + std::to_string(c.access) + " " + std::to_string(c.disposition));
    run_as("SYSTEM");
    // Restores what an earlier case may have emptied. The list is set only once, above, so it has
    // to survive this rewrite; without it bob would be admitted and his refusals would not occur.
    ASSERT_TRUE(write_file(kSecret, "secret", true).ok());
    run_as(c.user);
    EXPECT_EQ(code(create_file(kSecret, c.access, share, c.disposition)), c.code);
    EXPECT_EQ(test::read_host_file(winsim::host_path(kSecret)), c.emptied ? "" : "secret");
  }
}

TEST_F(AccessCheck, EntriesAreWalkedInOrderForTheTokensUserAndGroups) {
  const std::string alice = winsim::account_sid("alice");
  // The expected results are for alice, not elevated. In the fourth case reading comes from one
  // group's entry and writing from another's, so rights add up across entries. In the deny case
  // Users grants everything, but alice's own entry takes the write rights away: reading gives 0,
  // writing 5.
  struct Case {
    const char* name;
    std::vector<Entry> list;
    bool read, write;
  } cases[] = {
      {"the user's own entry", {{alice, GENERIC_ALL}}, true, true},
      {"Users may read", {{"S-1-5-32-545", GENERIC_READ}}, true, false},
      {"Everyone may do anything", {{"S-1-1-0", GENERIC_ALL}}, true, true},
      {"Authenticated Users and INTERACTIVE", {{"S-1-5-11", GENERIC_READ}, {"S-1-5-4", GENERIC_WRITE}}, true, true},
      {"a deny entry goes first", {{"S-1-5-32-545", GENERIC_ALL}, {alice, FILE_WRITE_DATA | FILE_APPEND_DATA, DENY_ACCESS}},
       true,
       false},
      {"an inherit-only entry grants nothing here",
       {{alice, GENERIC_ALL, SET_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT | INHERIT_ONLY_ACE}},
       false,
       false},
      {"another user's entry", {{winsim::account_sid("bob"), GENERIC_ALL}}, false, false},
      {"Administrators, not elevated", {{"S-1-5-32-544", GENERIC_ALL}}, false, false},
      {"an empty list", {}, false, false},
  };
  const std::string file = "C:\\ProgramData\\f";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_as("SYSTEM");
    ASSERT_TRUE(write_file(file, "f", true).ok());
    protect(file, c.list);
    run_as("alice");
    // 5 is ERROR_ACCESS_DENIED. Reading and writing are opened separately, so a list that grants
    // one right shows the other refused.
    EXPECT_EQ(code(create_file(file, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING)), c.read ? 0u : 5u);
    EXPECT_EQ(code(create_file(file, GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING)), c.write ? 0u : 5u);
    run_as("SYSTEM");
    // Most of the lists above do not name SYSTEM, so it gets an entry of its own before it deletes
    // the file. Deleting lets the next case start with a new file.
    protect(file, {{"S-1-5-18", GENERIC_ALL}});
    ASSERT_TRUE(delete_file(file).ok());
  }
  run_as("alice");
  // The last list went away with the deleted file, so the file alice creates here has none.
  ASSERT_TRUE(write_file(file, "no list of its own", true).ok());
  EXPECT_EQ(code(read_file(file)), 0u) << "a path without a list of its own admits everyone";
}

TEST_F(AccessCheck, TokenCarriesTheUserAndTheGroupsItsAccountBelongsTo) {
  run_as("SYSTEM");
  // The comparison includes the order: the user first, then the groups. SYSTEM holds
  // Administrators without being marked elevated and, unlike bob, is not in INTERACTIVE, S-1-5-4.
  EXPECT_EQ(winsim::process_token_sids(),
            (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544", "S-1-1-0", "S-1-5-11"}));
  EXPECT_TRUE(winsim::process_is_elevated());
  run_as("bob");
  EXPECT_EQ(winsim::process_token_sids(), (std::vector<std::string>{winsim::account_sid("bob"), "S-1-5-32-545",
                                                                    "S-1-1-0", "S-1-5-11", "S-1-5-4"}));
  EXPECT_FALSE(winsim::process_is_elevated());
  run_as("bob", true);
  // Elevation appends Administrators as the last group, which is what lets an elevated account
  // match entries for S-1-5-32-544.
  EXPECT_EQ(winsim::process_token_sids().back(), "S-1-5-32-544");
}

}  // namespace
}  // namespace kv
