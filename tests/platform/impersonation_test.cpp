#include "platform/win/impersonation.hpp"

#include <gtest/gtest.h>
#include <cstring>

#include <filesystem>
#include <thread>

#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/security.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_access.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_impersonation.hpp"
#include "platform/sim/winsim_owner.hpp"
#include "platform/sim/winsim_reparse.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace {

using namespace kv::win;

// A machine where the test process runs as LocalSystem, with alice's and bob's profiles
// (each open to its user only) and a folder only LocalSystem and the Administrators reach.
class SimImpersonation : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    set_env("WINSIM_PROCESS_USER", "SYSTEM");
    ASSERT_TRUE(winsim::ensure_user_profile("alice").ok());
    ASSERT_TRUE(winsim::ensure_user_profile("bob").ok());
    std::filesystem::create_directories(winsim::host_path(kSecretDir));
    ASSERT_TRUE(winsim::set_machine_folder_list(kSecretDir, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)").ok());
    ASSERT_TRUE(write_file(kSecret, "machine secret", true).ok());
    ASSERT_TRUE(write_file(kBobsFile, "bob's", true).ok());
  }
  void TearDown() override {
    RevertToSelf();
    MachineTest::TearDown();
  }
  // A token for the user, as WTSQueryUserToken hands one out.
  static HANDLE token_of(const std::string& user, bool primary = true) {
    auto t = AccessToken::make(user, 1, TOKEN_ALL_ACCESS);
    HANDLE h = insert_handle(t);
    if (primary) return h;
    HANDLE dup = nullptr;
    EXPECT_TRUE(DuplicateTokenEx(h, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation, &dup));
    CloseHandle(h);
    return dup;
  }
  static constexpr const char* kSecretDir = "C:\\ProgramData\\Secret";
  static constexpr const char* kSecret = "C:\\ProgramData\\Secret\\key";
  static constexpr const char* kBobsFile = "C:\\Users\\bob\\AppData\\Roaming\\notes.txt";
  static constexpr const char* kAlicesFile = "C:\\Users\\alice\\AppData\\Roaming\\notes.txt";
};

TEST_F(SimImpersonation, FileChecksWeighTheThreadsTokenUntilItReverts) {
  HANDLE alice = token_of("alice");
  ASSERT_TRUE(read_file(kSecret).ok());
  ASSERT_TRUE(ImpersonateLoggedOnUser(alice));
  EXPECT_EQ(winsim::effective_user(), "alice");
  EXPECT_EQ(read_file(kSecret).error().os_code(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(read_file(kBobsFile).error().os_code(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(write_file(kAlicesFile, "mine", true).ok());
  // Another thread of the process keeps the process token.
  std::thread([] {
    EXPECT_FALSE(winsim::thread_impersonated_user().has_value());
    EXPECT_TRUE(read_file(kSecret).ok());
  }).join();
  ASSERT_TRUE(RevertToSelf());
  EXPECT_EQ(winsim::effective_user(), "SYSTEM");
  EXPECT_EQ(*read_file(kSecret), "machine secret");
  EXPECT_EQ(*read_file(kBobsFile), "bob's");
  CloseHandle(alice);
}

TEST_F(SimImpersonation, SetThreadTokenTakesOnlyAnImpersonationToken) {
  HANDLE primary = token_of("alice");
  HANDLE imp = token_of("alice", false);
  EXPECT_FALSE(SetThreadToken(nullptr, primary));
  EXPECT_EQ(GetLastError(), ERROR_BAD_TOKEN_TYPE);
  EXPECT_FALSE(winsim::thread_impersonated_user().has_value());
  ASSERT_TRUE(SetThreadToken(nullptr, imp));
  EXPECT_EQ(read_file(kSecret).error().os_code(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(SetThreadToken(nullptr, nullptr));
  EXPECT_TRUE(read_file(kSecret).ok());
  CloseHandle(primary);
  CloseHandle(imp);
}

TEST_F(SimImpersonation, OnlyAProcessWithTheImpersonatePrivilegeActsAsAnotherAccount) {
  set_env("WINSIM_PROCESS_USER", "bob");
  HANDLE alice = token_of("alice");
  EXPECT_FALSE(ImpersonateLoggedOnUser(alice));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
  HANDLE bob = token_of("bob");
  EXPECT_TRUE(ImpersonateLoggedOnUser(bob));
  RevertToSelf();
  CloseHandle(alice);
  CloseHandle(bob);
}

// A standard user turns an empty folder she may write into a mount point; followed while
// impersonating her, it reaches only what she may reach herself; followed as LocalSystem
// it reaches everything (which is why LocalSystem must never follow hers).
TEST_F(SimImpersonation, AStandardUsersMountPointReachesOnlyWhatSheMay) {
  const std::string link = "C:\\Users\\alice\\AppData\\Roaming\\app.kelvara.desktop";
  ASSERT_TRUE(winsim::make_mount_point_as("alice", link, kSecretDir).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(winsim::host_path(link)));
  auto attrs = file_attributes(link);
  ASSERT_TRUE(attrs.ok());
  EXPECT_TRUE(*attrs & FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(*read_file(link + "\\key"), "machine secret");  // LocalSystem follows it anywhere
  HANDLE alice = token_of("alice");
  ASSERT_TRUE(ImpersonateLoggedOnUser(alice));
  EXPECT_EQ(read_file(link + "\\key").error().os_code(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(write_file(link + "\\planted", "x", true).error().os_code(), ERROR_ACCESS_DENIED);
  RevertToSelf();
  EXPECT_FALSE(std::filesystem::exists(winsim::host_path(std::string(kSecretDir) + "\\planted")));
  CloseHandle(alice);
}

// A mount point opened itself is weighed by what its folder passed down to it, not by the
// list of what it names: in a folder alice closed to everyone but herself, LocalSystem may
// not open her junction itself (its attributes only when it may list the folder), while it
// still reaches what the junction names by following it.
TEST_F(SimImpersonation, AMountPointItselfHoldsWhatItsFolderPassesDown) {
  const std::string closed = "C:\\Users\\alice\\AppData\\Roaming\\closed";
  const std::string link = closed + "\\app.kelvara.desktop";
  std::filesystem::create_directories(winsim::host_path(closed));
  ASSERT_TRUE(winsim::make_mount_point_as("alice", link, kSecretDir).ok());
  constexpr DWORD kItself = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
  constexpr DWORD kTraverse = 0x20;
  EXPECT_TRUE(create_file(link, FILE_READ_ATTRIBUTES | kTraverse, FILE_SHARE_READ, OPEN_EXISTING, kItself).ok())
      << "an open folder passes LocalSystem everything";
  ASSERT_TRUE(winsim::set_machine_folder_list(closed, "D:P(A;OICI;FA;;;" + winsim::account_sid("alice") + ")").ok());
  EXPECT_EQ(create_file(link, FILE_READ_ATTRIBUTES | kTraverse, FILE_SHARE_READ, OPEN_EXISTING, kItself)
                .error()
                .os_code(),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(create_file(link, FILE_READ_ATTRIBUTES, FILE_SHARE_READ, OPEN_EXISTING, kItself).error().os_code(),
            ERROR_ACCESS_DENIED)
      << "the folder grants LocalSystem no listing either";
  EXPECT_EQ(*read_file(link + "\\key"), "machine secret") << "followed, the target's list counts";
  HANDLE alice = token_of("alice");
  ASSERT_TRUE(ImpersonateLoggedOnUser(alice));
  EXPECT_TRUE(create_file(link, FILE_READ_ATTRIBUTES | kTraverse, FILE_SHARE_READ, OPEN_EXISTING, kItself).ok());
  RevertToSelf();
  CloseHandle(alice);
}

// A file without a list of its own holds what the folders it really lies in pass down,
// whichever folders the name that reached it runs through: a link in LocalSystem's closed
// folder to alice's profile still reaches her file for her, and a link in her profile to
// the closed folder reaches nothing there for her.
TEST_F(SimImpersonation, AFileReachedThroughALinkHoldsWhatItsOwnFoldersPassDown) {
  std::filesystem::create_directory_symlink(winsim::host_path("C:\\Users\\alice\\AppData\\Roaming"),
                                            winsim::host_path(std::string(kSecretDir) + "\\way"));
  std::filesystem::create_directory_symlink(winsim::host_path(kSecretDir),
                                            winsim::host_path("C:\\Users\\alice\\AppData\\Roaming\\back"));
  test::write_host_file(winsim::host_path(kAlicesFile), "alice's");  // laid down with no list of its own
  ASSERT_FALSE(winsim::has_own_access_list(kAlicesFile));
  ASSERT_FALSE(winsim::has_own_access_list(kSecret));
  const struct {
    std::string path;
    DWORD code;
  } cases[] = {
      {std::string(kSecretDir) + "\\way\\notes.txt", ERROR_SUCCESS},
      {"C:\\Users\\alice\\AppData\\Roaming\\back\\key", ERROR_ACCESS_DENIED},
  };
  HANDLE alice = token_of("alice");
  ASSERT_TRUE(ImpersonateLoggedOnUser(alice));
  for (const auto& c : cases) {
    auto f = create_file(c.path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_EQ(f.ok() ? DWORD(ERROR_SUCCESS) : f.error().os_code().value_or(~0u), c.code) << c.path;
  }
  RevertToSelf();
  CloseHandle(alice);
}

// A handle that asks for an entry's attributes is granted them by the entry's list, or else
// by a listing right on its folder; its other rights still come from its own list.
TEST_F(SimImpersonation, AttributesAreGrantedByListingTheFolder) {
  const std::string hers = std::string(kSecretDir) + "\\hers";
  std::filesystem::create_directories(winsim::host_path(hers));
  ASSERT_TRUE(winsim::set_machine_folder_list(hers, "D:P(A;OICI;FA;;;" + winsim::account_sid("alice") + ")").ok());
  auto open = [&](DWORD access) {
    auto f = create_file(hers, access, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    return f.ok() ? 0u : f.error().os_code().value_or(~0u);
  };
  EXPECT_EQ(open(FILE_READ_ATTRIBUTES), 0u);
  EXPECT_EQ(open(FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(winsim::set_machine_folder_list(kSecretDir, "D:P(A;;FA;;;" + winsim::account_sid("alice") + ")").ok());
  EXPECT_EQ(open(FILE_READ_ATTRIBUTES), ERROR_ACCESS_DENIED) << "nor may LocalSystem list its folder now";
}

TEST_F(SimImpersonation, AMountPointNeedsAnEmptyFolderTheUserMayWrite) {
  // Not hers to write: bob's folder, and a machine folder.
  EXPECT_EQ(winsim::make_mount_point_as("alice", "C:\\Users\\bob\\AppData\\Roaming", kSecretDir).error().os_code(),
            ERROR_ACCESS_DENIED);
  EXPECT_FALSE(std::filesystem::is_symlink(winsim::host_path("C:\\Users\\bob\\AppData\\Roaming")));
  EXPECT_EQ(winsim::make_mount_point_as("alice", kSecretDir, "C:\\Users\\alice").error().os_code(),
            ERROR_ACCESS_DENIED);
  // Hers, but not empty.
  ASSERT_TRUE(write_file(kAlicesFile, "mine", true).ok());
  EXPECT_EQ(winsim::make_mount_point_as("alice", "C:\\Users\\alice\\AppData\\Roaming", kSecretDir).error().os_code(),
            ERROR_DIR_NOT_EMPTY);
  // A file is no folder.
  EXPECT_EQ(winsim::make_mount_point_as("alice", kAlicesFile, kSecretDir).error().os_code(), ERROR_DIRECTORY);
  // No thread impersonation is left behind.
  EXPECT_FALSE(winsim::thread_impersonated_user().has_value());
}

// Owners: what a token creates is its own (a mount point itself keeps no owner here: Linux
// keeps no user attributes on links); the owner may always change the object's list;
// nobody but a holder of SeRestorePrivilege gives an object to someone else.
class SimOwner : public SimImpersonation {
 protected:
  static std::string owner_of(const std::string& path) { return winsim::owner_sid_of(winsim::host_path(path)); }
  // SetNamedSecurityInfoW with a list granting only the user read, or with a new owner.
  static DWORD set_list(const std::string& path) {
    const std::string sddl = "D:P(A;;FR;;;" + winsim::account_sid("alice") + ")";
    PSECURITY_DESCRIPTOR sd = nullptr;
    const std::u16string text = *utf8_to_utf16(sddl);
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &sd, nullptr));
    SECURITY_DESCRIPTOR_RELATIVE rel;
    std::memcpy(&rel, sd, sizeof rel);
    auto* acl = reinterpret_cast<ACL*>(static_cast<uint8_t*>(sd) + rel.Dacl);
    std::u16string name = *utf8_to_utf16(path);
    const DWORD rc = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, acl, nullptr);
    LocalFree(sd);
    return rc;
  }
  static DWORD set_owner(const std::string& path, const std::string& sid_text) {
    PSID sid = nullptr;
    const bool system = sid_text == "S-1-5-18";
    EXPECT_TRUE(system ? AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0,
                                                  0, 0, &sid)
                       : AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                                  DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &sid));
    std::u16string name = *utf8_to_utf16(path);
    const DWORD rc =
        SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sid, nullptr, nullptr, nullptr);
    FreeSid(sid);
    return rc;
  }
};

TEST_F(SimOwner, WhatATokenCreatesIsItsOwn) {
  ASSERT_TRUE(create_directory("C:\\ProgramData\\made-by-system").ok());
  EXPECT_EQ(owner_of("C:\\ProgramData\\made-by-system"), "S-1-5-18");
  set_env("WINSIM_PROCESS_USER", "alice");
  ASSERT_TRUE(create_directory_all("C:\\ProgramData\\Kelvara\\agent").ok());
  EXPECT_EQ(owner_of("C:\\ProgramData\\Kelvara"), winsim::account_sid("alice"));
  EXPECT_EQ(owner_of("C:\\ProgramData\\Kelvara\\agent"), winsim::account_sid("alice"));
  ASSERT_TRUE(write_file("C:\\ProgramData\\Kelvara\\agent\\device-id", "hers", true).ok());
  EXPECT_EQ(owner_of("C:\\ProgramData\\Kelvara\\agent\\device-id"), winsim::account_sid("alice"));
  // An elevated administrator's objects belong to the Administrators group.
  ASSERT_TRUE(winsim::set_administrator("carol", true).ok());
  set_env("WINSIM_PROCESS_USER", "carol");
  set_env("WINSIM_PROCESS_ELEVATED", "1");
  ASSERT_TRUE(create_directory("C:\\ProgramData\\made-by-an-admin").ok());
  EXPECT_EQ(owner_of("C:\\ProgramData\\made-by-an-admin"), "S-1-5-32-544");
  set_env("WINSIM_PROCESS_ELEVATED", nullptr);
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  // LocalSystem impersonating alice creates as alice; her mount point is hers.
  HANDLE alice = token_of("alice");
  ASSERT_TRUE(ImpersonateLoggedOnUser(alice));
  ASSERT_TRUE(create_directory("C:\\Users\\alice\\AppData\\Roaming\\made-while-impersonating").ok());
  RevertToSelf();
  EXPECT_EQ(owner_of("C:\\Users\\alice\\AppData\\Roaming\\made-while-impersonating"), winsim::account_sid("alice"));
  CloseHandle(alice);
}

TEST_F(SimOwner, TheOwnerMayAlwaysChangeTheListAndNobodyElse) {
  set_env("WINSIM_PROCESS_USER", "alice");
  ASSERT_TRUE(create_directory_all("C:\\ProgramData\\Hers").ok());
  ASSERT_TRUE(write_file("C:\\ProgramData\\Hers\\file", "x", true).ok());
  // Her list grants her only reading, yet she owns the file: she changes it again.
  EXPECT_EQ(set_list("C:\\ProgramData\\Hers\\file"), 0u);
  EXPECT_EQ(set_list("C:\\ProgramData\\Hers\\file"), 0u);
  EXPECT_TRUE(create_file("C:\\ProgramData\\Hers\\file", WRITE_DAC, FILE_SHARE_READ, OPEN_EXISTING).ok());
  // Bob is neither the owner nor granted WRITE_DAC.
  set_env("WINSIM_PROCESS_USER", "bob");
  EXPECT_EQ(set_list("C:\\ProgramData\\Hers\\file"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(create_file("C:\\ProgramData\\Hers\\file", WRITE_DAC, FILE_SHARE_READ, OPEN_EXISTING).error().os_code(),
            ERROR_ACCESS_DENIED);
  // Alice cannot hand what she made to the machine; LocalSystem takes it.
  set_env("WINSIM_PROCESS_USER", "alice");
  EXPECT_EQ(set_owner("C:\\ProgramData\\Hers", "S-1-5-18"), 1307u);  // ERROR_INVALID_OWNER
  EXPECT_EQ(owner_of("C:\\ProgramData\\Hers"), winsim::account_sid("alice"));
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  EXPECT_EQ(set_owner("C:\\ProgramData\\Hers", "S-1-5-32-544"), 0u);
  EXPECT_EQ(owner_of("C:\\ProgramData\\Hers"), "S-1-5-32-544");
}

}  // namespace
}  // namespace kv
