// What the simulated machine gives a new file or folder, checked against what Windows gives
// it: the inheritable entries of its folder, marked inherited (object-inherit entries to
// files, container-inherit ones to folders, object-inherit ones to folders as inherit-only
// entries that pass on), or its creator's default list where its folder passes nothing
// down; its creator as owner; and an owner nobody may give away to another account.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/security.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace sim_security_test {

using namespace kv::win;

class SimSecurity : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    for (const char* user : {"alice", "bob"}) ASSERT_TRUE(winsim::ensure_user_profile(user).ok());
  }

  static std::u16string wide(const std::string& s) { return *utf8_to_utf16(s); }

  // The SDDL of the path's list and owner, as GetNamedSecurityInfoW gives them.
  static std::string sddl(const std::string& path, SECURITY_INFORMATION info = DACL_SECURITY_INFORMATION) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    PSID owner = nullptr;
    ACL* dacl = nullptr;
    const DWORD rc = GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, info, &owner, nullptr, &dacl, nullptr, &sd);
    if (rc) return "error " + std::to_string(rc);
    std::string out;
    if (info & OWNER_SECURITY_INFORMATION) {
      LPWSTR text = nullptr;
      out += "O:";
      if (owner && ConvertSidToStringSidW(owner, &text)) {
        out += *utf16_to_utf8(std::u16string_view(text));
        LocalFree(text);
      }
    }
    if (info & DACL_SECURITY_INFORMATION) {
      LPWSTR text = nullptr;
      ULONG length = 0;
      EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                       &text, &length));
      out += *utf16_to_utf8(std::u16string_view(text));
      LocalFree(text);
    }
    LocalFree(sd);
    return out;
  }

  // Gives the folder a protected list from its SDDL text.
  static void set_list(const std::string& path, const std::string& text) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(text).c_str(), SDDL_REVISION_1, &sd, nullptr));
    SECURITY_DESCRIPTOR_RELATIVE rel;
    std::memcpy(&rel, sd, sizeof rel);
    auto* acl = reinterpret_cast<ACL*>(static_cast<uint8_t*>(sd) + rel.Dacl);
    ASSERT_EQ(SetNamedSecurityInfoW(wide(path).data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    acl, nullptr),
              ERROR_SUCCESS);
    LocalFree(sd);
  }

  // "S-1-5-..." as a SID (FreeSid frees it).
  static PSID sid_of(const std::string& text) {
    std::vector<DWORD> subs;
    for (size_t at = std::string("S-1-5-").size(); at <= text.size();) {
      const size_t dash = std::min(text.find('-', at), text.size());
      subs.push_back(static_cast<DWORD>(std::stoul(text.substr(at, dash - at))));
      at = dash + 1;
    }
    subs.resize(8, 0);
    PSID out = nullptr;
    const size_t count = std::count(text.begin(), text.end(), '-') - 2;
    EXPECT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, static_cast<BYTE>(count), subs[0], subs[1], subs[2],
                                         subs[3], subs[4], subs[5], subs[6], subs[7], &out));
    return out;
  }

  bool may_read(const std::string& user, const std::string& path) {
    set_env("WINSIM_PROCESS_USER", user.c_str());
    const bool ok = create_file(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS).ok();
    set_env("WINSIM_PROCESS_USER", "alice");
    return ok;
  }
};

// A table over what the folder passes down, each for a file and a folder made in it (and a
// file made in that folder), by a user and by LocalSystem.
TEST_F(SimSecurity, NewFilesGetWhatWindowsGives) {
  const std::string alice = winsim::account_sid("alice");
  const std::string alice_default = "D:(A;;FA;;;" + alice + ")(A;;FA;;;SY)";
  const std::string system_default = "D:(A;;FA;;;SY)(A;;0x1200a9;;;BA)";
  struct Case {
    const char* name;
    const char* parent;      // the folder's protected list
    std::string file;        // what a file made in it holds ("default": its creator's default list)
    std::string folder;      // what a folder made in it holds
    std::string grandchild;  // what a file made in that folder holds
    bool bob_reads;          // whether another standard user may read the new file
  };
  // Each folder also grants Authenticated Users full use of itself alone, so both creators
  // may make things in it.
  const std::vector<Case> cases = {
      {"inheritable by files and folders", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;AU)", "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;AU)",
       "D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;AU)", "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;AU)", true},
      {"container-only", "D:P(A;CI;FA;;;SY)(A;CI;FA;;;AU)(A;;FA;;;AU)", "default",
       "D:AI(A;CIID;FA;;;SY)(A;CIID;FA;;;AU)", "default", false},
      // The new folder holds only inherit-only entries: nobody may make anything in it.
      {"object-only", "D:P(A;OI;FA;;;SY)(A;OI;FA;;;AU)(A;;FA;;;AU)", "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;AU)",
       "D:AI(A;OIIOID;FA;;;SY)(A;OIIOID;FA;;;AU)", "", true},
      {"inherit-only on the folder", "D:P(A;OICIIO;FA;;;AU)(A;;FA;;;AU)", "D:AI(A;ID;FA;;;AU)",
       "D:AI(A;OICIID;FA;;;AU)", "D:AI(A;ID;FA;;;AU)", true},
      {"one level only", "D:P(A;OICINP;FA;;;SY)(A;OICINP;FA;;;AU)(A;;FA;;;AU)", "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;AU)",
       "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;AU)", "default", true},
      {"nothing inheritable", "D:P(A;;FA;;;SY)(A;;FA;;;AU)", "default", "default", "default", false},
  };
  for (const char* creator : {"alice", "SYSTEM"}) {
    const bool system = std::string(creator) == "SYSTEM";
    const std::string mine = system ? system_default : alice_default;
    const std::string owner = "O:" + winsim::account_sid(creator);
    auto want = [&](const std::string& s) { return s == "default" ? mine : s; };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", made by " + creator);
      const std::string dir = std::string("C:\\T\\") + creator + "\\" + c.name;
      ASSERT_TRUE(create_directory_all(dir).ok());
      set_list(dir, c.parent);
      set_env("WINSIM_PROCESS_USER", creator);
      ASSERT_TRUE(write_file(dir + "\\file", "x", false).ok());
      ASSERT_TRUE(create_directory(dir + "\\folder").ok());
      const bool grandchild_made = write_file(dir + "\\folder\\file", "y", false).ok();
      set_env("WINSIM_PROCESS_USER", "alice");
      EXPECT_EQ(sddl(dir + "\\file"), want(c.file));
      EXPECT_EQ(sddl(dir + "\\folder"), want(c.folder));
      EXPECT_EQ(sddl(dir + "\\file", OWNER_SECURITY_INFORMATION), owner);
      EXPECT_EQ(sddl(dir + "\\folder", OWNER_SECURITY_INFORMATION), owner);
      if (c.grandchild.empty()) {
        EXPECT_FALSE(grandchild_made);
      } else {
        ASSERT_TRUE(grandchild_made);
        EXPECT_EQ(sddl(dir + "\\folder\\file"), want(c.grandchild));
      }
      EXPECT_EQ(may_read("bob", dir + "\\file"), c.bob_reads);
      EXPECT_TRUE(may_read(creator, dir + "\\file")) << "the creator reads what it made";
    }
  }
}

// The creator owns what it makes; an owner may be set only to the caller itself or to the
// Administrators group it holds: a standard user cannot hand what she made to LocalSystem,
// and LocalSystem takes ownership of what she made.
TEST_F(SimSecurity, OwnersAreTheCreatorsAndOnlyTakenNeverGiven) {
  set_env("WINSIM_PROCESS_USER", "alice");
  ASSERT_TRUE(create_directory_all("C:\\ProgramData\\Planted\\agent").ok());
  ASSERT_TRUE(write_file("C:\\ProgramData\\Planted\\agent\\device-id", "hers", false).ok());
  const std::string alice = "O:" + winsim::account_sid("alice");
  EXPECT_EQ(sddl("C:\\ProgramData\\Planted", OWNER_SECURITY_INFORMATION), alice);
  EXPECT_EQ(sddl("C:\\ProgramData\\Planted\\agent\\device-id", OWNER_SECURITY_INFORMATION), alice);
  EXPECT_EQ(sddl("C:\\ProgramData", OWNER_SECURITY_INFORMATION), "O:S-1-5-32-544")
      << "what the machine laid down belongs to the Administrators";

  auto set_owner = [](const std::string& path, const char* sid_text) {
    auto opened = create_file(path, READ_CONTROL | WRITE_OWNER, FILE_SHARE_READ, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (!opened) return opened.error().os_code().value_or(1u);
    PSID sid = sid_of(sid_text);
    const DWORD rc = SetSecurityInfo(*opened, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sid, nullptr, nullptr, nullptr);
    FreeSid(sid);
    return rc;
  };
  // Hers to give to nobody else.
  for (const char* other : {"S-1-5-18", "S-1-5-32-544"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(set_owner("C:\\ProgramData\\Planted", other), ERROR_INVALID_OWNER);
    EXPECT_EQ(sddl("C:\\ProgramData\\Planted", OWNER_SECURITY_INFORMATION), alice);
  }
  EXPECT_EQ(set_owner("C:\\ProgramData\\Planted", winsim::account_sid("alice").c_str()), ERROR_SUCCESS);
  // LocalSystem takes it, for itself or for the Administrators, never for her.
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  EXPECT_EQ(set_owner("C:\\ProgramData\\Planted", winsim::account_sid("bob").c_str()), ERROR_INVALID_OWNER);
  EXPECT_EQ(set_owner("C:\\ProgramData\\Planted", "S-1-5-18"), ERROR_SUCCESS);
  EXPECT_EQ(sddl("C:\\ProgramData\\Planted", OWNER_SECURITY_INFORMATION), "O:S-1-5-18");
  EXPECT_EQ(set_owner("C:\\ProgramData\\Planted\\agent", "S-1-5-32-544"), ERROR_SUCCESS);
  EXPECT_EQ(sddl("C:\\ProgramData\\Planted\\agent", OWNER_SECURITY_INFORMATION), "O:S-1-5-32-544");

  // Read through a handle on the very entry: a folder renamed since keeps its owner, and a
  // link opened itself has none to give.
  auto opened = create_file("C:\\ProgramData\\Planted\\agent\\device-id", READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            OPEN_EXISTING);
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(move_file("C:\\ProgramData\\Planted\\agent\\device-id", "C:\\ProgramData\\Planted\\moved", 0).ok());
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(*opened, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd),
            ERROR_SUCCESS);
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(owner, &text));
  EXPECT_EQ(*utf16_to_utf8(std::u16string_view(text)), winsim::account_sid("alice"));
  LocalFree(text);
  LocalFree(sd);
  auto no_rights = create_file("C:\\ProgramData\\Planted\\moved", 0, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_TRUE(no_rights.ok());
  EXPECT_EQ(GetSecurityInfo(*no_rights, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd),
            ERROR_ACCESS_DENIED);
}

}  // namespace sim_security_test
}  // namespace kv
