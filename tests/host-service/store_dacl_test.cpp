#include "host-service/store_dacl.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "core/storage/access_lists.hpp"
#include "core/storage/harden.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/heap.hpp"
#include "platform/win/security.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "tests/core/security_readback.hpp"
#include "tests/host-service/identity_settlement_fixture.hpp"

namespace kv::service {
namespace {

class StoreDacl : public test::SettlementTest {
 protected:
  static constexpr const char* kDir = "C:\\ProgramData\\Kelvara\\agent";

  void SetUp() override {
    SettlementTest::SetUp();
    // Made by LocalSystem, which owns it as on Windows (and so may always change its list).
    ASSERT_TRUE(win::create_directory_all(kDir).ok());
    me_ = storage::process_token_user_sid().value_or("");
  }

  std::vector<std::string> allowed() const { return {"SY", "S-1-5-18", "BA", "S-1-5-32-544", me_}; }

  // A SID from its string form, allocated with AllocateAndInitializeSid.
  static win::PSID sid_of(const std::string& text) {
    std::vector<uint64_t> parts;
    size_t pos = 2;  // after "S-"
    while (pos <= text.size()) {
      size_t end = text.find('-', pos);
      if (end == std::string::npos) end = text.size();
      parts.push_back(std::stoull(text.substr(pos, end - pos)));
      pos = end + 1;
    }
    win::SID_IDENTIFIER_AUTHORITY auth{};
    for (int i = 0; i < 6; ++i) auth.Value[5 - i] = static_cast<win::BYTE>(parts[1] >> (8 * i));
    win::DWORD s[8] = {};
    const size_t n = parts.size() - 2;
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<win::DWORD>(parts[2 + i]);
    win::PSID sid = nullptr;
    EXPECT_TRUE(win::AllocateAndInitializeSid(&auth, static_cast<win::BYTE>(n), s[0], s[1], s[2], s[3], s[4], s[5],
                                              s[6], s[7], &sid));
    return sid;
  }

  // Puts a protected list of (allow or deny, SID) entries on the folder.
  static void set_list(const std::vector<std::pair<bool, std::string>>& entries) {
    std::vector<win::EXPLICIT_ACCESS_W> ea(entries.size());
    std::vector<win::PSID> sids;
    for (size_t i = 0; i < entries.size(); ++i) {
      sids.push_back(sid_of(entries[i].second));
      ea[i] = {};
      ea[i].grfAccessPermissions = win::GENERIC_ALL;
      ea[i].grfAccessMode = entries[i].first ? win::SET_ACCESS : win::DENY_ACCESS;
      ea[i].grfInheritance = win::NO_INHERITANCE;
      ea[i].Trustee.TrusteeForm = win::TRUSTEE_IS_SID;
      ea[i].Trustee.TrusteeType = win::TRUSTEE_IS_UNKNOWN;
      ea[i].Trustee.ptstrName = static_cast<win::LPWSTR>(sids.back());
    }
    win::ACL* acl = nullptr;
    ASSERT_EQ(win::SetEntriesInAclW(static_cast<win::ULONG>(ea.size()), ea.data(), nullptr, &acl), 0u);
    std::u16string path = u"C:\\ProgramData\\Kelvara\\agent";
    ASSERT_EQ(win::SetNamedSecurityInfoW(path.data(), win::SE_FILE_OBJECT,
                                         win::DACL_SECURITY_INFORMATION | win::PROTECTED_DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, acl, nullptr),
              0u);
    win::LocalFree(acl);
    for (auto s : sids) win::FreeSid(s);
  }

  // Puts a protected list granting LocalSystem alone on a file.
  static void protect_alone(const std::string& path) {
    win::ACL* acl = nullptr;
    win::PSID system = sid_of("S-1-5-18");
    win::EXPLICIT_ACCESS_W ea{};
    ea.grfAccessPermissions = win::GENERIC_ALL;
    ea.grfAccessMode = win::SET_ACCESS;
    ea.Trustee.TrusteeForm = win::TRUSTEE_IS_SID;
    ea.Trustee.ptstrName = static_cast<win::LPWSTR>(system);
    ASSERT_EQ(win::SetEntriesInAclW(1, &ea, nullptr, &acl), 0u);
    std::u16string w = *utf8_to_utf16(path);
    ASSERT_EQ(win::SetNamedSecurityInfoW(w.data(), win::SE_FILE_OBJECT,
                                         win::DACL_SECURITY_INFORMATION | win::PROTECTED_DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, acl, nullptr),
              0u);
    win::LocalFree(acl);
    win::FreeSid(system);
  }

  // The oracle's verdict over the stored bytes.
  std::string oracle() {
    const auto script = test::source_dir() / "tests" / "host-service" / "dacl_oracle.py";
    auto r = test::run_command("/usr/bin/python3 " + script.string() + " '" + host(kDir).string() +
                               "' S-1-5-18 S-1-5-32-544 " + me_);
    EXPECT_EQ(r.status, 0) << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

  std::string me_;
};

TEST_F(StoreDacl, JudgesTheAllowEntriesOfTheDaclSectionOnly) {
  const std::string bob = winsim::account_sid("bob");
  struct Case {
    std::string sddl;
    std::optional<std::string> trustee;  // none: verified
  };
  const std::vector<Case> cases = {
      {"D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + me_ + ")", std::nullopt},
      {"D:(A;;FA;;;S-1-5-18)(A;;FA;;;s-1-5-32-544)", std::nullopt},
      {"D:(A;;FA;;;wd)", "Everyone via ACE (A;;FA;;;wd)"},
      {"D:(a;;FA;;;WD)(A;;FA;;;SY)", std::nullopt},   // "a" is no allow type
      {"D:(D;;FA;;;WD)(A;;FA;;;SY)", std::nullopt},   // a deny entry
      {"D:(A;;FA;;;S-1-5-32-545)", "BUILTIN\\Users (S-1-5-32-545) via ACE (A;;FA;;;S-1-5-32-545)"},
      {"D:(A;;FA;;WD)", std::nullopt},  // five fields
      {"S:(A;;FA;;;WD)D:P(A;;FA;;;SY)G:(A;;FA;;;WD)O:BA", std::nullopt},
      {"D:(A;;FA;;;BU)(A;;FA;;;WD)", "BUILTIN\\Users via ACE (A;;FA;;;BU)"},
      {"D:( OA ;;FA;;; au )", "Authenticated Users via ACE ( OA ;;FA;;; au )"},
      {"D:(XA;;FA;;;IU)", "INTERACTIVE via ACE (XA;;FA;;;IU)"},
      {"D:(ZA;;FA;;;S-1-5-7)", "Anonymous (S-1-5-7) via ACE (ZA;;FA;;;S-1-5-7)"},
      // Only the three principals of the protected list may be granted anything.
      {"D:(A;;FA;;;SY)(A;;FA;;;CO)", "CO via ACE (A;;FA;;;CO)"},
      {"D:(A;;FA;;;SY)(A;;FA;;;" + bob + ")", bob + " via ACE (A;;FA;;;" + bob + ")"},
      // No access list at all lets everyone in.
      {"D:NO_ACCESS_CONTROL", "NULL DACL (everyone)"},
      {"D:PNO_ACCESS_CONTROL", "NULL DACL (everyone)"},
      {"O:SYG:SY", "NULL DACL (everyone)"},
      {"", "NULL DACL (everyone)"},
      {"D:P", std::nullopt},  // an empty list lets nobody in
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sddl);
    EXPECT_EQ(find_unallowed_trustee(c.sddl, allowed()), c.trustee);
  }
}

TEST_F(StoreDacl, ReadsTheListBackAndAgreesWithAnIndependentReading) {
  const std::string bob = winsim::account_sid("bob");
  struct Case {
    const char* name;
    std::vector<std::pair<bool, std::string>> list;
    const char* oracle;
    std::optional<std::string> trustee;
  };
  const std::vector<Case> cases = {
      {"the protected list", {{true, "S-1-5-18"}, {true, "S-1-5-32-544"}, {true, me_}}, "verified", std::nullopt},
      {"a deny entry for Everyone", {{false, "S-1-1-0"}, {true, "S-1-5-18"}}, "verified", std::nullopt},
      {"Everyone", {{true, "S-1-5-18"}, {true, "S-1-1-0"}}, "refused S-1-1-0", "Everyone via ACE (A;;FA;;;WD)"},
      {"CREATOR OWNER", {{true, "S-1-3-0"}}, "refused S-1-3-0", "CO via ACE (A;;FA;;;CO)"},
      {"another user", {{true, "S-1-5-18"}, {true, bob}}, nullptr, bob + " via ACE (A;;FA;;;" + bob + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_list(c.list);
    const auto verdict = verify_identity_store_dacl(kDir);
    EXPECT_EQ(oracle(), c.oracle ? std::string(c.oracle) : "refused " + bob);
    if (!c.trustee) {
      EXPECT_EQ(verdict.kind, DaclVerdict::Kind::Verified);
      EXPECT_EQ(verdict.sddl, test::sddl_of(kDir));
      continue;
    }
    ASSERT_EQ(verdict.kind, DaclVerdict::Kind::Refused);
    const std::string sddl = test::sddl_of(kDir);
    EXPECT_EQ(verdict.error->one_line(),
              "identity store C:\\ProgramData\\Kelvara\\agent is reachable by an unprivileged principal (" +
                  *c.trustee +
                  "); refusing to serve a SYSTEM-level host with an exposed Noise private key and agent token. "
                  "Effective DACL: " +
                  sddl);
  }
  EXPECT_EQ(lines_with("identity-store DACL grants an UNPRIVILEGED principal; refusing to start the helper").size(),
            3u);
  EXPECT_EQ(lines_with("identity-store DACL verified: no unprivileged allow-ACE").size(), 2u);
}

// The check reads who may be granted anything from the state folder's list itself: the
// store given that list (for this process's user) passes; an entry for anyone the list does
// not name is refused, naming that principal.
TEST_F(StoreDacl, JudgesTheStoreByTheStateFoldersList) {
  const std::string bob = winsim::account_sid("bob");
  const auto give = [](const std::string& sddl) {
    auto sd = storage::SecurityDescriptor::from_sddl(sddl);
    ASSERT_TRUE(sd.ok()) << sddl;
    std::u16string path = u"C:\\ProgramData\\Kelvara\\agent";
    ASSERT_EQ(win::SetNamedSecurityInfoW(path.data(), win::SE_FILE_OBJECT,
                                         win::DACL_SECURITY_INFORMATION | win::PROTECTED_DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, sd->dacl(), nullptr),
              0u);
  };
  const std::string table = storage::access_list_sddl(storage::AccessList::state_folder, me_);
  give(table);
  const auto passed = verify_identity_store_dacl(kDir);
  EXPECT_EQ(passed.kind, DaclVerdict::Kind::Verified) << test::sddl_of(kDir);

  struct Case {
    std::string extra;  // the entry added to the table's list
    std::string named;  // as the refusal names it
  } cases[] = {
      {"(A;;GR;;;" + bob + ")", bob + " via ACE (A;;FR;;;" + bob + ")"},  // kept as the file right
      {"(A;;GA;;;BU)", "BUILTIN\\Users via ACE (A;;FA;;;BU)"},
      {"(A;;GA;;;CO)", "CO via ACE (A;;FA;;;CO)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    give(table + c.extra);
    const auto refused = verify_identity_store_dacl(kDir);
    ASSERT_EQ(refused.kind, DaclVerdict::Kind::Refused) << test::sddl_of(kDir);
    EXPECT_NE(refused.error->one_line().find("(" + c.named + ")"), std::string::npos) << refused.error->one_line();
    // Judged on the text alone, the same: the table's principals pass, the extra one is named.
    EXPECT_EQ(find_unallowed_trustee(test::sddl_of(kDir), *allowed_store_trustees()), c.named);
  }
  // The list made for a user admits her; with no user known, only the list's fixed
  // principals pass.
  const std::string for_bob = storage::access_list_sddl(storage::AccessList::state_folder, bob);
  EXPECT_EQ(find_unallowed_trustee(for_bob, storage::access_list_trustees(storage::AccessList::state_folder, bob)),
            std::nullopt);
  EXPECT_EQ(find_unallowed_trustee(for_bob, storage::access_list_trustees(storage::AccessList::state_folder)),
            bob + " via ACE (A;;GA;;;" + bob + ")");
}

TEST_F(StoreDacl, AListThatCannotBeReadBackContinuesUnverified) {
  struct Case {
    const char* call;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"GetNamedSecurityInfoW", "GetNamedSecurityInfoW(C:\\ProgramData\\Kelvara\\agent) failed: 5"},
      {"ConvertSecurityDescriptorToStringSecurityDescriptorW", "ConvertSecurityDescriptorToStringSecurityDescriptorW: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    fault(c.call, "", 0, 5);
    const auto verdict = verify_identity_store_dacl(kDir);
    ASSERT_EQ(verdict.kind, DaclVerdict::Kind::Unverified);
    EXPECT_EQ(verdict.error->one_line().rfind(c.error, 0), 0u) << verdict.error->one_line();
  }
  const auto lines = lines_with("could not read the identity-store DACL back; CONTINUING UNVERIFIED");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" ERROR "), std::string::npos);
  EXPECT_NE(lines[0].find("dir=\"C:\\\\ProgramData\\\\Kelvara\\\\agent\""), std::string::npos) << lines[0];
}

// Links planted in the shared data folder before the first start: protecting the folder
// takes them out and leaves what they name as it was, so another user is still refused
// the targets; the folder and the files really in it get the list and the owner.
TEST_F(StoreDacl, ProtectingTheFolderNeverFollowsALink) {
  namespace fs = std::filesystem;
  const std::string shared = "C:\\ProgramData\\Kelvara";
  const std::string secret = "C:\\Windows\\secret1.txt";
  const std::string key = std::string(kDir) + "\\noise-private-key";
  test::write_host_file(host(secret), "secret one");
  test::write_host_file(host(key), "the key");
  fs::create_directories(host("C:\\Windows\\inner"));
  set_list({{true, "S-1-5-18"}, {true, "S-1-5-32-544"}, {true, me_}});  // the store folder
  protect_alone(secret);
  protect_alone(key);
  const std::string secret_list = test::sddl_of(secret);
  const std::string key_list = test::sddl_of(key);
  const std::string windows_list = test::sddl_of("C:\\Windows");

  // What a user planted: links to a file, into the store, and to a folder; and a file.
  fs::create_symlink(host(secret), host(shared + "\\notes.txt"));
  fs::create_symlink("agent/noise-private-key", host(shared + "\\k.txt"));
  fs::create_directory_symlink(host("C:\\Windows"), host(shared + "\\j"));
  test::write_host_file(host(shared + "\\host-status.json"), "{}");

  const Status st = storage::protect_shared_data_folder(shared);
  ASSERT_TRUE(st.ok()) << st.error().one_line();

  EXPECT_EQ(test::sddl_of(secret), secret_list);
  EXPECT_EQ(test::sddl_of(key), key_list);
  EXPECT_EQ(test::sddl_of("C:\\Windows"), windows_list);
  for (const char* name : {"notes.txt", "k.txt", "j"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(host(shared + "\\" + name)))) << name << " is still there";
  EXPECT_TRUE(fs::exists(host(secret)));
  EXPECT_TRUE(fs::exists(host("C:\\Windows\\inner")));
  EXPECT_EQ(lines_with("removed a link from the shared data folder; what it names is left as it was").size(), 3u);

  // The folder and the file in it: the shared list, owned by the Administrators.
  EXPECT_EQ(test::sddl_of(shared), "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;CI;0x120080;;;BU)(A;OIIO;0x1200a9;;;BU)");
  EXPECT_EQ(test::sddl_of(shared + "\\host-status.json"), "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)");
  for (const std::string& path : {shared, shared + "\\host-status.json"}) {
    const std::u16string w = *utf8_to_utf16(path);
    win::PSID owner = nullptr;
    win::PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(win::GetNamedSecurityInfoW(w.c_str(), win::SE_FILE_OBJECT, win::OWNER_SECURITY_INFORMATION, &owner,
                                         nullptr, nullptr, nullptr, &sd),
              0u);
    ASSERT_NE(owner, nullptr) << path;
    win::LPWSTR text = nullptr;
    ASSERT_TRUE(win::ConvertSidToStringSidW(owner, &text));
    EXPECT_EQ(utf16_to_utf8(std::u16string_view(text)).value_or(""), "S-1-5-32-544") << path;
    win::LocalFree(text);
    win::LocalFree(sd);
  }

  // Another user of the machine is still refused both targets.
  set_env("WINSIM_PROCESS_USER", "bob");
  for (const std::string& path : {secret, key}) {
    auto read = win::read_file(path);
    ASSERT_FALSE(read.ok()) << path << " is readable by another user";
    EXPECT_EQ(read.error().os_code(), win::ERROR_ACCESS_DENIED) << path;
  }
}

// Links planted in a state folder before it is hardened: hardening takes them out and
// leaves what they name as it was (a file only SYSTEM may read keeps its list, a file the
// machine's users read stays readable to them), and gives the files really in it the
// protected list. A state folder that is itself a link is refused, its target untouched.
TEST_F(StoreDacl, HardeningTheStateFolderNeverFollowsALink) {
  namespace fs = std::filesystem;
  const std::string secret = "C:\\Windows\\secret1.txt";
  const std::string notes = "C:\\ProgramData\\notes.txt";
  const std::string inner = "C:\\Windows\\inner";
  test::write_host_file(host(secret), "secret one");
  test::write_host_file(host(notes), "notes everyone reads");
  fs::create_directories(host(inner));
  protect_alone(secret);
  const std::string secret_list = test::sddl_of(secret);
  const std::string notes_list = test::sddl_of(notes);
  const std::string windows_list = test::sddl_of("C:\\Windows");
  const std::string inner_list = test::sddl_of(inner);

  // What was planted: links to a file, to another file and to a folder; and a real file.
  fs::create_symlink(host(secret), host(std::string(kDir) + "\\noise-private-key"));
  fs::create_symlink(host(notes), host(std::string(kDir) + "\\paired-clients"));
  fs::create_directory_symlink(host("C:\\Windows"), host(std::string(kDir) + "\\j"));
  test::write_host_file(host(std::string(kDir) + "\\device-id"), "id");

  const Status st = storage::harden_state_dir(kDir);
  ASSERT_TRUE(st.ok()) << st.error().one_line();
  EXPECT_EQ(test::sddl_of(secret), secret_list);
  EXPECT_EQ(test::sddl_of(notes), notes_list);
  EXPECT_EQ(test::sddl_of("C:\\Windows"), windows_list);
  for (const char* name : {"noise-private-key", "paired-clients", "j"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(host(std::string(kDir) + "\\" + name)))) << name << " is still there";
  EXPECT_TRUE(fs::exists(host(secret)));
  EXPECT_TRUE(fs::exists(host(notes)));
  EXPECT_TRUE(fs::exists(host(inner)));
  const auto removed = lines_with("removed a link from a state folder; what it names is left as it was");
  ASSERT_EQ(removed.size(), 3u);
  EXPECT_NE(removed[0].find(" WARN "), std::string::npos) << removed[0];
  EXPECT_EQ(test::sddl_of(kDir), "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)");
  EXPECT_EQ(test::sddl_of(std::string(kDir) + "\\device-id"), "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)");

  // A state folder that is itself a link.
  const std::string linked = "C:\\ProgramData\\Kelvara\\linked";
  fs::create_directory_symlink(host(inner), host(linked));
  const Status refused = storage::harden_state_dir(linked);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().one_line(),
            "the state folder \"C:\\\\ProgramData\\\\Kelvara\\\\linked\" is a link or junction; what it names is not "
            "protected");
  EXPECT_EQ(test::sddl_of(inner), inner_list);

  // Another user of the machine still reads the notes and is still refused the secret.
  set_env("WINSIM_PROCESS_USER", "bob");
  EXPECT_TRUE(win::read_file(notes).ok()) << "the notes were locked away";
  auto read = win::read_file(secret);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().os_code(), win::ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace kv::service
