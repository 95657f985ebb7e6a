/*
 * Checks how the storage code closes folders and files to other accounts, against a simulated
 * Windows whose access lists can be read back as SDDL text. The fixture fills an agent folder with
 * inherited lists and captures the log, so a test can tell protected entries from untouched ones
 * and see whether success was claimed. Fault rules make chosen system calls fail, to show how far
 * a pass gets and what its error says. The process user set in the environment decides whose
 * rights and SID apply. The last tests turn to the machine-wide folder, files with one permitted
 * reader, and the sweep of the shared folder.
 */
#include "core/storage/harden.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>

#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/fileapi_security.hpp"
#include "platform/win/heap.hpp"
#include "platform/win/security.hpp"
#include "platform/win/types.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "tests/core/security_readback.hpp"
#include "tests/core/store_fixture.hpp"

namespace kv {
namespace {

using test::sddl_of;

constexpr const char* kDir = "C:\\ProgramData\\Kelvara\\agent";
// The list an entry has before hardening: the ID flag marks entries as inherited, and BU (Users)
// has read and execute access. Finding this exact text afterwards means that the entry was not
// touched.
constexpr const char* kInherited = "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)";

class Harden : public test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    sink_ = std::make_shared<log::MemorySink>();
    log::install(sink_);
    // Tests below rely on there being exactly these four files, and on the subfolder being the one
    // entry that is not a file.
    for (const char* f : {"device-id", "noise-private-key", "agent-token", "paired-clients"})
      put(std::string(kDir) + "\\" + f, "x");
    put(std::string(kDir) + "\\evidence\\host\\session-1.json", "{}");
  }

  // The P after D: blocks inheritance, so the Users entry from the parent no longer applies. Tests
  // compare the text whole, so the order of the entries matters too.
  std::string protected_list() const {
    return "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + winsim::account_sid(winsim::kDefaultUser) + ")";
  }
  // Lets the failure tests show that an incomplete pass does not claim success in the log.
  bool logged_success() {
    for (const auto& l : sink_->lines())
      if (l.find("Applied protected DACL (SYSTEM + Administrators + current user)") != std::string::npos) return true;
    return false;
  }
  // Keeps only the nine permission bits. The structure starts zeroed, so a path that cannot be
  // examined gives 0, which matches none of the expected modes.
  static mode_t mode_of(const std::string& p) {
    struct stat st {};
    ::stat(host(p).c_str(), &st);
    return st.st_mode & 0777;
  }
  // Includes the evidence subfolder, so callers that want only files must filter it out.
  static std::vector<std::string> listing() { return *win::list_directory(kDir); }

  std::shared_ptr<log::MemorySink> sink_;
};

TEST_F(Harden, ProtectsTheDirectoryAndItsFilesButNotSubfolders) {
  const std::string file = std::string(kDir) + "\\noise-private-key";
  EXPECT_EQ(sddl_of(file), kInherited) << "readable by Users before";
  // The host file's mode is checked as well as the simulated list: files go from 0644 to 0600, and
  // the folder ends at 0700.
  EXPECT_EQ(mode_of(file), 0644u);

  ASSERT_TRUE(storage::harden_state_dir(kDir).ok());
  EXPECT_EQ(sddl_of(kDir), protected_list());
  for (const char* f : {"device-id", "noise-private-key", "agent-token", "paired-clients"}) {
    EXPECT_EQ(sddl_of(std::string(kDir) + "\\" + f), protected_list()) << f;
    EXPECT_EQ(mode_of(std::string(kDir) + "\\" + f), 0600u) << f;
  }
  EXPECT_EQ(mode_of(kDir), 0700u);
  // The pass does not descend: neither the subfolder nor the file inside it changes.
  EXPECT_EQ(sddl_of(std::string(kDir) + "\\evidence"), kInherited);
  EXPECT_EQ(sddl_of(std::string(kDir) + "\\evidence\\host\\session-1.json"), kInherited);

  const auto lines = sink_->lines();
  // One line for the whole pass, not one per file. The folder is logged in quoted form, so each
  // backslash appears doubled.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO kelvara_core::storage: Applied protected DACL (SYSTEM + Administrators + current user) "
                          "dir=\"C:\\\\ProgramData\\\\Kelvara\\\\agent\""),
            std::string::npos)
      << lines[0];

  // A file made afterwards is not covered until the next call.
  put(std::string(kDir) + "\\session-history", "[]");
  // The folder's new entries carry no inheritance flags, so a later file does not pick them up.
  // Protection reaches files only through a pass over those that exist.
  EXPECT_EQ(sddl_of(std::string(kDir) + "\\session-history"), kInherited);
  ASSERT_TRUE(storage::harden_state_dir(kDir).ok());
  EXPECT_EQ(sddl_of(std::string(kDir) + "\\session-history"), protected_list());
}

// When the process runs as SYSTEM, the current user is already named by the first entry, so no
// third entry is added.
TEST_F(Harden, AsLocalSystemTheListNamesSystemAndAdministrators) {
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  ASSERT_TRUE(storage::harden_state_dir(kDir).ok());
  EXPECT_EQ(sddl_of(kDir), "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)");
  EXPECT_EQ(sddl_of(std::string(kDir) + "\\agent-token"), "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)");
}

TEST_F(Harden, FailuresBeforeApplyingChangeNothing) {
  struct Case {
    // The rule's fields are the call, the object, the error code, the first attempt that fails and
    // how many fail. So 8, 2, 1 lets the first SID be made and fails the second with code 8.
    winsim::FaultRule rule;
    std::string want;
  } cases[] = {
      {{"AllocateAndInitializeSid", "", 8, 1, 1}, "Not enough memory resources are available to process this command. (os error 8)"},
      {{"AllocateAndInitializeSid", "", 8, 2, 1}, "Not enough memory resources are available to process this command. (os error 8)"},
      {{"OpenProcessToken", "", 5, 1, 1}, "Access is denied. (os error 5)"},
      {{"GetTokenInformation", "", 5, 2, 1}, "Access is denied. (os error 5)"},
      {{"SetEntriesInAclW", "", 87, 1, 1}, "SetEntriesInAclW failed: 87"},
  };
  for (const auto& c : cases) {
    // Rules stay in force until cleared, so without this an earlier case's failure could decide
    // the result of a later one.
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    ASSERT_TRUE(winsim::add_fault_rule(c.rule).ok());
    auto st = storage::harden_state_dir(kDir);
    ASSERT_FALSE(st.ok()) << c.rule.call;
    EXPECT_EQ(st.error().one_line(), c.want) << c.rule.call;
    // All these calls come before the first list is set, so the folder must still have its
    // inherited one.
    EXPECT_EQ(sddl_of(kDir), kInherited) << c.rule.call;
  }
  EXPECT_FALSE(logged_success());
}

// Code 2 means that the last component is missing from an existing parent, code 3 that the parent
// path is missing as well. Both come through unchanged in the error text.
TEST_F(Harden, MissingDirectoryFailsWithTheNotFoundCode) {
  auto st = storage::harden_state_dir("C:\\ProgramData\\Kelvara\\gone");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().one_line(), "SetNamedSecurityInfoW failed for \"C:\\\\ProgramData\\\\Kelvara\\\\gone\": 2");
  st = storage::harden_state_dir("C:\\Nowhere\\Kelvara\\agent");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().one_line(), "SetNamedSecurityInfoW failed for \"C:\\\\Nowhere\\\\Kelvara\\\\agent\": 3");
  EXPECT_TRUE(sink_->lines().empty());
}

// The pass stops at the first file whose list cannot be set and names it.
TEST_F(Harden, FailureOnTheNthFileNamesItAndLeavesTheRest) {
  std::vector<std::string> files;
  for (const auto& n : listing())
    if (n != "evidence") files.push_back(n);
  ASSERT_EQ(files.size(), 4u);
  for (size_t nth = 1; nth <= files.size(); ++nth) {
    // Files made anew get the inherited list again, which undoes what the previous round
    // protected.
    for (const auto& f : files) std::filesystem::remove(host(std::string(kDir) + "\\" + f));
    for (const auto& f : files) put(std::string(kDir) + "\\" + f, "x");
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    // Attempt 1 is the directory itself; attempt 1 + nth is the nth file in listing order.
    ASSERT_TRUE(winsim::add_fault_rule({"SetSecurityInfo", "", win::ERROR_ACCESS_DENIED, 1 + nth, 1}).ok());
    auto st = storage::harden_state_dir(kDir);
    ASSERT_FALSE(st.ok());
    // Read again after the pass, because making the files anew may change the order in which they
    // are listed.
    std::vector<std::string> order;  // files in the order the pass met them
    for (const auto& n : listing())
      if (n != "evidence") order.push_back(n);
    const std::string failed = order[nth - 1];
    EXPECT_EQ(st.error().one_line(), "SetNamedSecurityInfoW failed for " +
                                         debug_quote(std::string(kDir) + "\\" + failed) + ": 5");
    EXPECT_EQ(sddl_of(kDir), protected_list());
    // With nth = 2, the third attempt fails: order[0] is protected, order[1] is named in the
    // error, and order[1] to order[3] keep the inherited list.
    for (size_t i = 0; i < order.size(); ++i)
      EXPECT_EQ(sddl_of(std::string(kDir) + "\\" + order[i]), i + 1 < nth ? protected_list() : kInherited)
          << "nth " << nth << " file " << order[i];
  }
  EXPECT_FALSE(logged_success());
}

// The folder's own list is set before its contents are listed. A failed listing therefore leaves
// the folder protected and its files not, and the error has to say both.
TEST_F(Harden, UnlistableDirectoryIsReportedNotPassedOff) {
  ASSERT_TRUE(winsim::add_fault_rule({"FindFirstFileW", "agent", win::ERROR_ACCESS_DENIED}).ok());
  auto st = storage::harden_state_dir(kDir);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().one_line(),
            "protected the directory \"C:\\\\ProgramData\\\\Kelvara\\\\agent\" but could not list it; the files in it "
            "stay unprotected: Access is denied. (os error 5)");
  EXPECT_EQ(st.error().os_code(), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(sddl_of(kDir), protected_list());
  EXPECT_EQ(sddl_of(std::string(kDir) + "\\noise-private-key"), kInherited);
  EXPECT_FALSE(logged_success());
}

// A file that cannot be opened does not end the pass, unlike one whose list cannot be set. The
// remaining files are still protected, and one error at the end names all those skipped.
TEST_F(Harden, FilesThatCannotBeExaminedAreNamed) {
  ASSERT_TRUE(winsim::add_fault_rule({"CreateFileW", "\\agent-token", win::ERROR_ACCESS_DENIED}).ok());
  ASSERT_TRUE(winsim::add_fault_rule({"CreateFileW", "\\paired-clients", win::ERROR_SHARING_VIOLATION}).ok());
  auto st = storage::harden_state_dir(kDir);
  ASSERT_FALSE(st.ok());
  const std::string text = st.error().one_line();
  // Position 0 means that the error begins with this text. The two names are searched for
  // separately, so their order is left open.
  EXPECT_EQ(text.find("protected the directory \"C:\\\\ProgramData\\\\Kelvara\\\\agent\" but could not examine these "
                      "files in it, which stay unprotected: "),
            0u)
      << text;
  EXPECT_NE(text.find("\"agent-token\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"paired-clients\""), std::string::npos) << text;
  EXPECT_EQ(sddl_of(std::string(kDir) + "\\noise-private-key"), protected_list()) << "the rest is still protected";
  EXPECT_EQ(sddl_of(std::string(kDir) + "\\agent-token"), kInherited);
  EXPECT_FALSE(logged_success());
}

// The machine-wide folder's entries are weighed by their owners' SIDs; an account's name is
// looked up only for a refusal that names it, never for each entry the host made itself.
TEST_F(Harden, AnOwnersNameIsLookedUpOnlyForARefusal) {
  const std::string dir = "C:\\ProgramData\\Machine";
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  ASSERT_TRUE(win::create_directory_all(dir).ok());
  // Twelve entries belong to the host and one to alice, so a look-up per entry would be counted as
  // thirteen sleeps instead of one.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(win::write_file(dir + "\\own-" + std::to_string(i), "x", false).ok());
  set_env("WINSIM_PROCESS_USER", "alice");
  ASSERT_TRUE(win::write_file(dir + "\\hers", "x", false).ok());
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  // Each look-up waits a millisecond on the clock, which counts them.
  ManualClock clock;
  set_process_clock(&clock);
  ASSERT_TRUE(winsim::add_fault_rule({.call = "LookupAccountSidW", .effect = "delay:1"}).ok());
  auto aside = storage::secure_machine_folder(dir);
  // The clock is a local object, so the process must stop using it before an assertion below can
  // leave the test.
  set_process_clock(nullptr);
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  ASSERT_TRUE(aside.ok()) << aside.error().one_line();
  ASSERT_EQ(aside->size(), 1u);
  EXPECT_EQ(aside->at(0).path, dir + "\\hers");
  const std::string alice = winsim::account_sid("alice");
  // rfind with position 0 tests for a prefix: the reason starts with the SID, and the account name
  // follows in brackets.
  EXPECT_EQ(aside->at(0).why.rfind("is owned by " + alice + " (", 0), 0u) << aside->at(0).why;
  EXPECT_NE(aside->at(0).why.find("alice), neither LocalSystem nor the Administrators"), std::string::npos)
      << aside->at(0).why;
  EXPECT_EQ(clock.take_sleeps().size(), 1u) << "a look-up for every entry";
}

// A file one user may read: made with her read entry beside the host's, nobody else's; a
// reader that is not one user's account (a group, a well-known SID, text that is no SID) is
// refused and nothing is made, so no caller can open such a file to a crowd by mistake.
TEST_F(Harden, AFileOneUserMayReadAdmitsHerAloneAndNoGroup) {
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  const std::string alice = winsim::account_sid("alice");
  // The refused readers include Everyone (S-1-1-0), Users (S-1-5-32-545) and Authenticated Users
  // (S-1-5-11). The one with brackets, pasted into a list unchecked, would close the reader's
  // entry early and add a second one, (A;;FA;;;WD), giving everyone full access.
  const struct {
    std::optional<std::string> reader;
    bool made;
  } cases[] = {{alice, true},          {std::nullopt, true},         {"S-1-1-0", false},
               {"S-1-5-32-545", false}, {"S-1-5-11", false},          {"S-1-5-21-1-2-3-1001)(A;;FA;;;WD", false},
               {"S-1-5-21-", false},    {"", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reader.value_or("(none)"));
    const std::string path = "C:\\ProgramData\\Kelvara\\readable-" + std::to_string(n++);
    auto f = storage::create_file_readable_by(path, win::GENERIC_WRITE, 0, c.reader);
    ASSERT_EQ(f.ok(), c.made);
    if (!c.made) {
      EXPECT_FALSE(std::filesystem::exists(host(path)));
      continue;
    }
    // The file was opened with share mode 0, so until it is closed the reads below would fail for
    // that reason and not because of its list.
    f->close();
    const std::string host_entries = "(A;;FA;;;SY)(A;;FA;;;BA)";
    // The reader gets FR, read access only. With no reader given, the list holds just the two host
    // entries.
    EXPECT_EQ(sddl_of(path), "D:PAI" + host_entries + (c.reader ? "(A;;FR;;;" + *c.reader + ")" : ""));
    for (const char* user : {"alice", "bob"}) {
      set_env("WINSIM_PROCESS_USER", user);
      auto read = win::create_file(path, win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING);
      // Switched back before the expectation, so the next file is again made by SYSTEM.
      set_env("WINSIM_PROCESS_USER", "SYSTEM");
      EXPECT_EQ(read.ok(), c.reader && std::string(user) == "alice") << user;
    }
  }
}

// The shared folder's sweep keeps a file closed to the host and one user's reading as it
// is, and opens to every user's reading any other list, however close to that one.
TEST_F(Harden, TheSharedFolderSweepKeepsOnlyTheHostAndOneReader) {
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  const std::string folder = "C:\\ProgramData\\Kelvara";
  const std::string host_only = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";
  const std::string alice = winsim::account_sid("alice");
  const struct {
    // The refused lists each differ from an accepted one in a single respect: the reader is a
    // group, the reader has full access, or there is a second reader.
    const char* name;
    std::string list;
    bool kept;
  } cases[] = {{"host-only", host_only, true},
               {"alice-reads", host_only + "(A;;FR;;;" + alice + ")", true},
               {"everyone-reads", host_only + "(A;;FR;;;WD)", false},
               {"alice-writes", host_only + "(A;;FA;;;" + alice + ")", false},
               {"alice-and-bob", host_only + "(A;;FR;;;" + alice + ")(A;;FR;;;" + winsim::account_sid("bob") + ")",
                false}};
  for (const auto& c : cases) {
    const std::u16string wide = *utf8_to_utf16(c.list);
    win::PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(win::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), win::SDDL_REVISION_1, &sd,
                                                                         nullptr)) << c.name;
    // The list is given at creation, so the file never exists with an inherited one. The structure
    // only points to the descriptor, which must therefore stay allocated until create_file
    // returns.
    win::SECURITY_ATTRIBUTES made_with{sizeof(win::SECURITY_ATTRIBUTES), sd, 0};
    auto f = win::create_file(folder + "\\" + c.name, win::GENERIC_WRITE, 0, win::CREATE_NEW, 0, &made_with);
    win::LocalFree(sd);
    ASSERT_TRUE(f.ok()) << c.name << ": " << f.error().one_line();
  }
  std::map<std::string, std::string> before;
  // The lists are read back before the sweep and not taken from the table, so the comparison does
  // not depend on how a list is spelled when it is read.
  for (const auto& c : cases) before[c.name] = sddl_of(folder + "\\" + c.name);
  ASSERT_TRUE(storage::protect_shared_data_folder(folder).ok());
  for (const auto& c : cases) {
    const std::string now = sddl_of(folder + "\\" + c.name);
    EXPECT_EQ(now == before[c.name], c.kept) << c.name << ": " << now;
    if (!c.kept) {
      // A list that is not kept must have gained an entry for BU, the Users group; a change of any
      // other kind would not be enough.
      EXPECT_NE(now.find(";;;BU)"), std::string::npos) << c.name << ": " << now;
    }
  }
}

}  // namespace
}  // namespace kv
