/*
 * Checks file access lists, token identity, known folders, final paths and UTF conversion against
 * the simulated machine. For the lists, sid() and entry() make the input of SetEntriesInAclW, the
 * ACL it builds is set on a path, and sddl() or mode_of() reads back the stored list or the host's
 * permission bits. The acting account comes from WINSIM_PROCESS_USER, and failures that are hard
 * to provoke come from fault rules. Tests that build lists and SIDs free them at their end, after
 * the last call that uses them.
 */
#include "platform/win/security.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/pathapi.hpp"
#include "platform/win/shlobj.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_files.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace {

using namespace kv::win;

// The helpers hand out raw Windows memory: SIDs from sid() go back through FreeSid, while lists,
// descriptors and rendered texts go back through LocalFree.
class Security : public test::MachineTest {
 protected:
  // Returns a temporary, so a pointer taken from wide(x).c_str() or data() lives until the end of
  // the full expression. That is long enough for one API call, but the pointer must not be stored.
  static std::u16string wide(const std::string& s) { return *utf8_to_utf16(s); }
  // Gives the DACL of a path as SDDL, or "error N" when it cannot be read, so one string
  // comparison covers both outcomes.
  static std::string sddl(const std::string& path) {
    ACL* dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // This function returns its error code directly instead of through GetLastError. The dacl it
    // yields points into sd, so freeing sd releases both.
    const DWORD rc = GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, &dacl, nullptr, &sd);
    if (rc) return "error " + std::to_string(rc);
    LPWSTR text = nullptr;
    ULONG length = 0;
    EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                     &text, &length));
    std::string out = *utf16_to_utf8(std::u16string_view(text));
    // The reported length counts the terminating null, which the view leaves out.
    EXPECT_EQ(length, std::u16string_view(text).size() + 1);
    LocalFree(text);
    LocalFree(sd);
    return out;
  }
  // AllocateAndInitializeSid takes eight sub-authorities whatever the count, so unused ones are
  // passed as zero and the count says how many matter. The array has room for eight, which is also
  // the most a caller may give.
  static PSID sid(std::initializer_list<DWORD> subs, SID_IDENTIFIER_AUTHORITY a = SECURITY_NT_AUTHORITY) {
    DWORD s[8] = {};
    size_t i = 0;
    for (auto v : subs) s[i++] = v;
    PSID out = nullptr;
    EXPECT_TRUE(AllocateAndInitializeSid(&a, static_cast<BYTE>(subs.size()), s[0], s[1], s[2], s[3], s[4], s[5], s[6],
                                         s[7], &out));
    return out;
  }
  // The entry stores the SID's pointer, not a copy, so the trustee must stay allocated until the
  // list has been built. An inheritance of 0 makes an entry that applies to the object alone.
  static EXPLICIT_ACCESS_W entry(PSID trustee, ACCESS_MASK rights, ACCESS_MODE mode, DWORD inheritance = 0) {
    EXPLICIT_ACCESS_W e{};
    e.grfAccessPermissions = rights;
    e.grfAccessMode = mode;
    e.grfInheritance = inheritance;
    e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    // With TRUSTEE_IS_SID the name field carries a SID pointer, hence the cast from PSID to a
    // string type.
    e.Trustee.ptstrName = static_cast<LPWSTR>(trustee);
    return e;
  }
  static mode_t mode_of(const std::string& p) {
    // Starts zeroed so that a failed stat reads as mode 0, which none of the expectations accept.
    struct stat st {};
    ::stat(winsim::host_path(p).c_str(), &st);
    return st.st_mode & 0777;
  }
};

TEST_F(Security, TokenNamesTheProcessUser) {
  for (const char* user : {"alice", "SYSTEM", "bob"}) {
    // The user changes between rounds within one process, so the token must take its identity from
    // the environment when it is opened.
    set_env("WINSIM_PROCESS_USER", user);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    // A call without a buffer fails by design and stores the number of bytes needed, which sizes
    // the second call.
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<uint8_t> buf(size);
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, buf.data(), size, &size));
    TOKEN_USER tu;
    // The copy avoids reading a structure out of a byte buffer. Its Sid pointer still leads into
    // buf, so buf must outlive tu.
    std::memcpy(&tu, buf.data(), sizeof tu);
    // The SID is packed right behind the structure. For SYSTEM, whose SID has one sub-authority,
    // that is 8 + 4 = 12 bytes on top of the TOKEN_USER.
    EXPECT_EQ(size, sizeof(TOKEN_USER) + GetLengthSid(tu.User.Sid));
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(tu.User.Sid, &text));
    EXPECT_EQ(*utf16_to_utf8(std::u16string_view(text)), winsim::account_sid(user)) << user;
    LocalFree(text);
    EXPECT_TRUE(CloseHandle(token));
    EXPECT_FALSE(CloseHandle(token));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(winsim::account_sid("SYSTEM"), "S-1-5-18");
  // Account names are compared without regard to case, as on Windows.
  EXPECT_EQ(winsim::account_sid("Alice"), winsim::account_sid("alice"));
  EXPECT_NE(winsim::account_sid("alice"), winsim::account_sid("bob"));
}

TEST_F(Security, ListsAreBuiltMappedAndRenderedAsSddl) {
  const std::string file = "C:\\ProgramData\\f.txt";
  ASSERT_TRUE(write_file(file, "x", true).ok());
  // The new file has no entries of its own. ID marks those inherited from the folder, and 0x1200a9
  // is read and execute.
  EXPECT_EQ(sddl(file), "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)");

  PSID system = sid({SECURITY_LOCAL_SYSTEM_RID});
  PSID users = sid({SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS});
  PSID everyone = sid({0}, SECURITY_WORLD_SID_AUTHORITY);
  EXPLICIT_ACCESS_W entries[] = {
      entry(system, GENERIC_ALL, SET_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT),
      entry(users, 0x80000000u | 0x40000000u, GRANT_ACCESS),
      entry(everyone, GENERIC_ALL, DENY_ACCESS),
      entry(system, GENERIC_ALL, SET_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT),  // the same entry again
  };
  ACL* acl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(4, entries, nullptr, &acl), ERROR_SUCCESS);
  ASSERT_TRUE(IsValidAcl(acl));
  // Four entries give three ACEs, because the repeated SET_ACCESS entry replaces the first one for
  // SYSTEM instead of adding to it.
  EXPECT_EQ(acl->AceCount, 3);

  ASSERT_EQ(SetNamedSecurityInfoW(wide(file).data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl,
                                  nullptr),
            ERROR_SUCCESS);
  // The deny entry moves to the front although it was given third, then come the explicit allows,
  // then the inherited entries. Generic rights are mapped to file rights: GENERIC_ALL becomes FA,
  // and read plus write becomes 0x120089 | 0x120116 = 0x12019f.
  EXPECT_EQ(sddl(file),
            "D:AI(D;;FA;;;WD)(A;OICI;FA;;;SY)(A;;0x12019f;;;BU)(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)");
  EXPECT_EQ(mode_of(file), 0666u) << "Users may read and write";

  // The same list, now protected: the inherited entries disappear and P appears in the flags.
  ASSERT_EQ(SetNamedSecurityInfoW(wide(file).data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  acl, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(sddl(file), "D:PAI(D;;FA;;;WD)(A;OICI;FA;;;SY)(A;;0x12019f;;;BU)");

  // Revoking Users leaves an owner-only file; a folder keeps its owner's search right.
  EXPLICIT_ACCESS_W revoke[] = {entry(users, 0, REVOKE_ACCESS)};
  ACL* narrower = nullptr;
  // The old list is merged into a newly allocated one and stays as it was, so both have to be
  // freed.
  ASSERT_EQ(SetEntriesInAclW(1, revoke, acl, &narrower), ERROR_SUCCESS);
  for (const std::string& path : {file, std::string("C:\\ProgramData")}) {
    ASSERT_EQ(SetNamedSecurityInfoW(wide(path).data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    narrower, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(sddl(path), "D:PAI(D;;FA;;;WD)(A;OICI;FA;;;SY)");
  }
  // Without an entry for Users the group and other bits go away. The folder's 0700 differs from
  // the file's 0600 by the execute bit, which a directory needs for its entries to be reached.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of("C:\\ProgramData"), 0700u);

  LocalFree(acl);
  LocalFree(narrower);
  FreeSid(system);
  FreeSid(users);
  FreeSid(everyone);
}

TEST_F(Security, ListStaysWithTheFileAcrossRenameAndGoesWithDelete) {
  const std::string a = "C:\\ProgramData\\a", b = "C:\\ProgramData\\b";
  // The last argument decides whether the content is flushed: false leaves the unflushed mark that
  // the next line checks, while true further down leaves none.
  ASSERT_TRUE(write_file(a, "x", false).ok());
  EXPECT_TRUE(winsim::has_unflushed_content(a));
  PSID system = sid({SECURITY_LOCAL_SYSTEM_RID});
  EXPLICIT_ACCESS_W e = entry(system, GENERIC_ALL, SET_ACCESS);
  ACL* acl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &e, nullptr, &acl), ERROR_SUCCESS);
  ASSERT_EQ(SetNamedSecurityInfoW(wide(a).data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  acl, nullptr),
            ERROR_SUCCESS);
  // The list set on the file is protected and names SYSTEM alone, so it cannot be mistaken for the
  // inherited default after the move.
  ASSERT_TRUE(move_file(a, b, MOVEFILE_REPLACE_EXISTING).ok());
  EXPECT_EQ(sddl(b), "D:PAI(A;;FA;;;SY)");
  EXPECT_TRUE(winsim::has_unflushed_content(b)) << "the unflushed mark follows the rename";
  // A new file under the old name gets the folder's list, so nothing stayed behind with the name.
  ASSERT_TRUE(write_file(a, "y", true).ok());
  EXPECT_EQ(sddl(a), "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)");
  EXPECT_FALSE(winsim::has_unflushed_content(a));
  ASSERT_TRUE(delete_file(b).ok());
  // Creating b again after its deletion must give the inherited list, not the protected one the
  // deleted file had.
  ASSERT_TRUE(write_file(b, "z", false).ok());
  EXPECT_EQ(sddl(b), "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)");
  LocalFree(acl);
  FreeSid(system);
}

TEST_F(Security, NamedObjectErrors) {
  PSID system = sid({SECURITY_LOCAL_SYSTEM_RID});
  EXPLICIT_ACCESS_W e = entry(system, GENERIC_ALL, SET_ACCESS);
  ACL* acl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &e, nullptr, &acl), ERROR_SUCCESS);
  const DWORD info = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  // Only the last component is missing here, which gives file not found; in the next call the
  // parent folder is missing too, which gives path not found.
  EXPECT_EQ(SetNamedSecurityInfoW(wide("C:\\ProgramData\\none").data(), SE_FILE_OBJECT, info, nullptr, nullptr, acl, nullptr),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(SetNamedSecurityInfoW(wide("C:\\no\\none").data(), SE_FILE_OBJECT, info, nullptr, nullptr, acl, nullptr),
            ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(SetNamedSecurityInfoW(wide("C:\\ProgramData").data(), SE_FILE_OBJECT, info | GROUP_SECURITY_INFORMATION,
                                  nullptr, system, acl, nullptr),
            ERROR_NOT_SUPPORTED);
  // An owner is announced in the flags, but the owner pointer is null.
  EXPECT_EQ(SetNamedSecurityInfoW(wide("C:\\ProgramData").data(), SE_FILE_OBJECT, info | OWNER_SECURITY_INFORMATION,
                                  nullptr, nullptr, acl, nullptr),
            ERROR_INVALID_OWNER);
  EXPECT_EQ(sddl("C:\\ProgramData\\none"), "error 2");
  // The rule's second field narrows it to calls on a matching path. It names the setter, so
  // sddl(), which calls the getter, still works.
  ASSERT_TRUE(winsim::add_fault_rule({"SetNamedSecurityInfoW", "ProgramData", ERROR_ACCESS_DENIED}).ok());
  EXPECT_EQ(SetNamedSecurityInfoW(wide("C:\\ProgramData").data(), SE_FILE_OBJECT, info, nullptr, nullptr, acl, nullptr),
            ERROR_ACCESS_DENIED);
  // Still the default list, so neither the injected failure nor the two refused calls before it
  // stored part of their input.
  EXPECT_EQ(sddl("C:\\ProgramData"), "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)");
  LocalFree(acl);
  FreeSid(system);
}

TEST_F(Security, KnownFoldersFollowTheTokenUser) {
  auto known = [](const KNOWNFOLDERID& id, HANDLE token, HRESULT* hr) {
    // Starts as a non-null junk value so that "(null)" proves the call itself cleared the pointer
    // on failure. CoTaskMemFree accepts null, so both outcomes share the cleanup.
    PWSTR p = reinterpret_cast<PWSTR>(1);
    *hr = SHGetKnownFolderPath(id, 0, token, &p);
    std::string out = p ? *utf16_to_utf8(std::u16string_view(p)) : "(null)";
    CoTaskMemFree(p);
    return out;
  };
  HRESULT hr;
  EXPECT_EQ(known(FOLDERID_RoamingAppData, nullptr, &hr), "C:\\Users\\alice\\AppData\\Roaming");
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(known(FOLDERID_ProgramData, nullptr, &hr), "C:\\ProgramData");
  // The token is opened after the switch and therefore stands for SYSTEM, whose profile lies under
  // the Windows folder and not under Users.
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  EXPECT_EQ(known(FOLDERID_RoamingAppData, token, &hr),
            "C:\\Windows\\System32\\config\\systemprofile\\AppData\\Roaming");
  CloseHandle(token);
  set_env("WINSIM_PROCESS_USER", "carol");  // no profile on this machine
  EXPECT_EQ(known(FOLDERID_RoamingAppData, nullptr, &hr), "(null)");
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  set_env("WINSIM_PROCESS_USER", "alice");
  // The function returns an HRESULT, so the rule carries one, 0x80070005 (E_ACCESSDENIED), and not
  // a plain Win32 code. It matches one folder by name, which is why ProgramData still resolves at
  // the end.
  ASSERT_TRUE(winsim::add_fault_rule({"SHGetKnownFolderPath", "RoamingAppData", 0x80070005u}).ok());
  EXPECT_EQ(known(FOLDERID_RoamingAppData, nullptr, &hr), "(null)");
  EXPECT_EQ(hr, E_ACCESSDENIED);
  EXPECT_EQ(known(FOLDERID_ProgramData, nullptr, &hr), "C:\\ProgramData");
}

TEST_F(Security, FinalPathResolvesLinksAndReportsMissingPaths) {
  ASSERT_TRUE(create_directory_all("C:\\Real\\dir").ok());
  // The link is made on the host file system, so the simulator has to resolve it when the path is
  // asked for.
  std::filesystem::create_directory_symlink(winsim::host_path("C:\\Real\\dir"), winsim::host_path("C:\\Link"));
  EXPECT_EQ(*final_path_name("C:\\Link"), "\\\\?\\C:\\Real\\dir");
  // Forward slashes, a dot component and a trailing slash all vanish in the final form.
  EXPECT_EQ(*final_path_name("C:/Real/./dir/"), "\\\\?\\C:\\Real\\dir");
  EXPECT_EQ(final_path_name("C:\\Real\\none").error().os_code(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(final_path_name("C:\\None\\none").error().os_code(), ERROR_PATH_NOT_FOUND);
}

TEST(Utf, ConversionsRoundTripAndRefuseBrokenText) {
  // One character each of one, two, three and four UTF-8 bytes, ten in all. In UTF-16 they take
  // five units, as the last one needs a surrogate pair.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const auto w = utf8_to_utf16(text);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, u"a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(utf16_to_utf8(*w), text);
  // An overlong form of U+0000, which strict UTF-8 forbids. The two checks after it use a high and
  // a low surrogate without its partner.
  EXPECT_EQ(utf8_to_utf16("\xC0\x80"), std::nullopt);
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xD83D))), std::nullopt);
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xDE00))), std::nullopt);
}

}  // namespace
}  // namespace kv
