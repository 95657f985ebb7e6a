// The machine's record of file calls another account could hold: which calls it names (by
// the caller's token, the file's list and owner, the bounded-call mark), where it says they
// were made, that it costs nothing while off, and that every process of the machine
// records into it but the machine's own tool.
#include "platform/sim/winsim_holds.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/thread.hpp"
#include "platform/win/file_attributes.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/fileapi_security.hpp"
#include "platform/win/heap.hpp"
#include "platform/win/security.hpp"
#include "platform/sim/winsim_access.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_impersonation.hpp"
#include "platform/sim/winsim_owner.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/support/child_lines.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace {

using namespace kv::win;
using namespace std::chrono_literals;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Folders, each with the list it passes to what is made inside.
constexpr const char* kReadable = "C:\\Data\\readable.txt";          // Users may read
constexpr const char* kHostOnly = "C:\\Host\\secret.txt";            // LocalSystem and the Administrators
constexpr const char* kBobMayRead = "C:\\Bob\\notes.txt";            // and bob may read
constexpr const char* kAlices = "C:\\Alice\\mine.txt";               // and alice, in full
constexpr const char* kBobOwns = "C:\\Drop\\bobs.txt";               // host-only list, bob its owner
constexpr const char* kOpenFolderFile = "C:\\Open\\file.txt";        // no list anywhere above it

class HoldRecord : public test::MachineTest {
 protected:
  void SetUp() override {
    test::MachineTest::SetUp();
    run_as("SYSTEM");
    const std::string bob = winsim::account_sid("bob");
    const struct {
      const char* folder;
      std::string sddl;
    } folders[] = {
        {"C:\\Data", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"},
        {"C:\\Host", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
        {"C:\\Bob", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;" + bob + ")"},
        {"C:\\Alice", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + winsim::account_sid("alice") + ")"},
        // Users may list it and add files, and are passed nothing.
        {"C:\\Drop", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x3;;;BU)"},
        // The shared data folder's list: Users read its attributes only.
        {"C:\\ProgramData\\Shared", "D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;CI;0x120080;;;BU)(A;OIIO;GRGX;;;BU)"},
        // Users may list it, granted generically.
        {"C:\\Generic", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;GR;;;BU)"},
    };
    for (const auto& f : folders) {
      ASSERT_TRUE(create_directory_all(f.folder).ok()) << f.folder;
      ASSERT_TRUE(winsim::set_machine_folder_list(f.folder, f.sddl).ok()) << f.folder;
    }
    ASSERT_TRUE(create_directory_all("C:\\Open").ok());
    for (const char* file : {kReadable, kHostOnly, kBobMayRead, kAlices, kOpenFolderFile, "C:\\Data\\renamed-away.txt",
                             "C:\\Data\\deleted.txt", "C:\\Data\\written.txt", "C:\\Data\\handle-renamed.txt",
                             "C:\\Host\\moved-out.txt", "C:\\Host\\written.txt"})
      ASSERT_TRUE(write_file(file, "content", false).ok()) << file;
    // Bob makes a file in the drop folder that only the host may open: he stays its owner.
    run_as("bob");
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1,
                                                                      &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
    auto made = create_file(kBobOwns, GENERIC_WRITE, 0, CREATE_NEW, 0, &sa);
    LocalFree(sd);
    ASSERT_TRUE(made.ok()) << made.error().one_line();
    made->close();
    EXPECT_EQ(winsim::owner_sid_of(winsim::host_path(kBobOwns)), winsim::account_sid("bob"));
    run_as("SYSTEM");
    ASSERT_TRUE(winsim::set_hold_recording(true).ok());
  }

  void TearDown() override {
    winsim::set_thread_impersonation(std::nullopt);
    test::MachineTest::TearDown();
  }

  void run_as(const char* user, bool elevated = false) {
    set_env("WINSIM_PROCESS_USER", user);
    set_env("WINSIM_PROCESS_ELEVATED", elevated ? "1" : nullptr);
  }

  static std::vector<winsim::HoldEntry> entries(bool symbolise = false) {
    auto record = winsim::read_hold_record(symbolise);
    EXPECT_TRUE(record.ok()) << record.error().one_line();
    if (!record) return {};
    EXPECT_EQ(record->unreadable, 0u);
    return std::move(record->entries);
  }
};

// A handle opened inside a bounded call (its open is not recorded), for a call through it.
File opened_bounded(const char* path, DWORD access) {
  const BoundedCallScope bounded;
  auto f = create_file(path, access, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  EXPECT_TRUE(f.ok()) << path;
  return f ? std::move(*f) : File();
}

// The call made by a thread that impersonates bob.
void as_bob(const std::function<void()>& call) {
  winsim::set_thread_impersonation(std::string("bob"));
  call();
  winsim::set_thread_impersonation(std::nullopt);
}

struct Expected {
  const char* call;
  const char* path;
  const char* to = "";
};

// Each call on its own line: the line a recorded call must be named by.
TEST_F(HoldRecord, NamesEachCallAnotherAccountCouldHoldWhereItWasMade) {
  struct Row {
    const char* name;
    const char* user;
    bool elevated;
    int line;
    std::function<void()> call;
    std::vector<Expected> recorded;
  };
  const Row rows[] = {
      {"LocalSystem opens a file Users may read", "SYSTEM", false, __LINE__, [] { (void)create_file(kReadable, GENERIC_READ, kShareAll, OPEN_EXISTING); }, {{"open", kReadable}}},
      {"the same inside a bounded call", "SYSTEM", false, __LINE__, [] { const BoundedCallScope b; (void)create_file(kReadable, GENERIC_READ, kShareAll, OPEN_EXISTING); }, {}},
      {"a host-only file", "SYSTEM", false, __LINE__, [] { (void)create_file(kHostOnly, GENERIC_READ, kShareAll, OPEN_EXISTING); }, {}},
      {"bob opens the file Users may read", "bob", false, __LINE__, [] { (void)create_file(kReadable, GENERIC_READ, kShareAll, OPEN_EXISTING); }, {}},
      {"LocalSystem's thread impersonating bob", "SYSTEM", false, __LINE__, [] { as_bob([] { (void)create_file(kReadable, GENERIC_READ, kShareAll, OPEN_EXISTING); }); }, {}},
      {"an elevated alice on a file only she and the host open", "alice", true, __LINE__, [] { (void)create_file(kAlices, GENERIC_READ, kShareAll, OPEN_EXISTING); }, {}},
      {"LocalSystem on alice's file", "SYSTEM", false, __LINE__, [] { (void)create_file(kAlices, GENERIC_READ, kShareAll, OPEN_EXISTING); }, {{"open", kAlices}}},
      {"a file whose list lets bob read it", "SYSTEM", false, __LINE__, [] { (void)create_file(kBobMayRead, GENERIC_READ, kShareAll, OPEN_EXISTING); }, {{"open", kBobMayRead}}},
      {"a host-only file bob owns", "SYSTEM", false, __LINE__, [] { (void)create_file(kBobOwns, GENERIC_READ, kShareAll, OPEN_EXISTING); }, {{"open", kBobOwns}}},
      {"a file under the machine's open folders", "SYSTEM", false, __LINE__, [] { (void)create_file(kOpenFolderFile, GENERIC_READ, kShareAll, OPEN_EXISTING); }, {{"open", kOpenFolderFile}}},
      {"an open for attributes only", "SYSTEM", false, __LINE__, [] { (void)create_file(kReadable, FILE_READ_ATTRIBUTES, 0, OPEN_EXISTING); }, {}},
      {"an open that overwrites, asking for attributes only", "SYSTEM", false, __LINE__, [] { (void)create_file(kOpenFolderFile, FILE_READ_ATTRIBUTES, kShareAll, CREATE_ALWAYS); }, {{"open", kOpenFolderFile}}},
      {"an open relative to an open folder", "SYSTEM", false, __LINE__, [] { (void)create_file_at(opened_bounded("C:\\Data", FILE_READ_ATTRIBUTES), "readable.txt", GENERIC_READ, kShareAll, OPEN_EXISTING); }, {{"open", kReadable}}},
      {"reading the list of a file Users may read", "SYSTEM", false, __LINE__, [] { PSECURITY_DESCRIPTOR sd = nullptr; ACL* dacl = nullptr; if (GetNamedSecurityInfoW(u"C:\\Data\\readable.txt", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) == ERROR_SUCCESS) LocalFree(sd); }, {{"open", kReadable}}},
      {"a rename", "SYSTEM", false, __LINE__, [] { (void)move_file("C:\\Data\\renamed-away.txt", "C:\\Host\\renamed.txt", 0); }, {{"rename", "C:\\Data\\renamed-away.txt", "C:\\Host\\renamed.txt"}}},
      {"a rename of a host-only file to a name bob may make first", "SYSTEM", false, __LINE__, [] { (void)move_file("C:\\Host\\moved-out.txt", "C:\\Drop\\moved-in.txt", 0); }, {{"rename", "C:\\Host\\moved-out.txt", "C:\\Drop\\moved-in.txt"}}},
      {"a rename through a handle", "SYSTEM", false, __LINE__, [] { (void)opened_bounded("C:\\Data\\handle-renamed.txt", DELETE).rename_to("C:\\Host\\handle-renamed.txt", false); }, {{"rename", "C:\\Data\\handle-renamed.txt", "C:\\Host\\handle-renamed.txt"}}},
      {"a delete", "SYSTEM", false, __LINE__, [] { (void)delete_file("C:\\Data\\deleted.txt"); }, {{"delete", "C:\\Data\\deleted.txt"}}},
      {"a listing of a folder bob may list", "SYSTEM", false, __LINE__, [] { (void)list_directory("C:\\Drop"); }, {{"list", "C:\\Drop"}}},
      {"a listing of a folder Users may list by a generic right", "SYSTEM", false, __LINE__, [] { (void)list_directory("C:\\Generic"); }, {{"list", "C:\\Generic"}}},
      {"one entry of a folder bob may list", "SYSTEM", false, __LINE__, [] { (void)entry_data(kReadable); }, {{"list", kReadable}}},
      {"a listing of the shared data folder", "SYSTEM", false, __LINE__, [] { (void)list_directory("C:\\ProgramData\\Shared"); }, {}},
      {"a listing of a host-only folder", "SYSTEM", false, __LINE__, [] { (void)list_directory("C:\\Host"); }, {}},
      {"a write through a handle on a file bob may read", "SYSTEM", false, __LINE__, [] { (void)opened_bounded("C:\\Data\\written.txt", GENERIC_WRITE).write_all("x"); }, {{"write", "C:\\Data\\written.txt"}}},
      {"a write to a host-only file", "SYSTEM", false, __LINE__, [] { (void)opened_bounded("C:\\Host\\written.txt", GENERIC_WRITE).write_all("x"); }, {}},
      {"a missing file in a folder bob may add to", "SYSTEM", false, __LINE__, [] { (void)create_file("C:\\Drop\\new.txt", GENERIC_WRITE, 0, CREATE_NEW); }, {{"open", "C:\\Drop\\new.txt"}}},
      {"a missing file in a folder he may not add to", "SYSTEM", false, __LINE__, [] { (void)create_file("C:\\Host\\new.txt", GENERIC_WRITE, 0, CREATE_NEW); }, {}},
  };
  std::vector<std::pair<size_t, int>> named;  // each recorded entry's index, and the line that made it
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    run_as(r.user, r.elevated);
    const size_t before = entries().size();
    r.call();
    run_as("SYSTEM");
    const auto now = entries();
    EXPECT_EQ(now.size() - before, r.recorded.size());
    if (now.size() - before != r.recorded.size()) continue;  // the other rows still say what they find
    for (size_t i = 0; i < r.recorded.size(); ++i) {
      const auto& e = now[before + i];
      EXPECT_EQ(e.call, r.recorded[i].call);
      EXPECT_EQ(e.path, r.recorded[i].path);
      EXPECT_EQ(e.to, r.recorded[i].to);
      EXPECT_EQ(e.pid, uint32_t(::getpid()));
      EXPECT_EQ(e.user, r.user);
      EXPECT_TRUE(e.elevated);
      named.emplace_back(before + i, r.line);
    }
  }
  // Every recorded call is named by the line that made it, through whatever of the machine
  // and the standard library lies between.
  const auto symbolised = entries(true);
  for (const auto& [index, line] : named) {
    ASSERT_LT(index, symbolised.size());
    const auto& e = symbolised[index];
    std::string stack;
    for (const auto& frame : e.stack) stack += "\n  " + frame;
    EXPECT_EQ(e.site, "tests/platform/holds_test.cpp:" + std::to_string(line)) << e.call << " " << e.path << stack;
  }
}

// Calls made at once, each appending its own line: every one lands whole.
TEST_F(HoldRecord, CallsMadeAtOnceEachLandWhole) {
  constexpr int kThreads = 8, kCalls = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < kCalls; ++i) (void)create_file(kReadable, GENERIC_READ, kShareAll, OPEN_EXISTING);
    });
  for (auto& t : threads) t.join();
  auto record = winsim::read_hold_record(false);
  ASSERT_TRUE(record.ok()) << record.error().one_line();
  EXPECT_EQ(record->unreadable, 0u);
  EXPECT_EQ(record->entries.size(), size_t(kThreads * kCalls));
}

// Off, a file call looks at the switch at most once every 250 ms, and does nothing more.
TEST_F(HoldRecord, OffCostsNothingButALookAtTheSwitch) {
  ASSERT_TRUE(winsim::set_hold_recording(false).ok());
  const auto before = winsim::hold_recorder_counts();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    auto f = create_file(kReadable, GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_EXISTING);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->write_all("x").ok());
    ASSERT_TRUE(list_directory("C:\\Drop").ok());
  }
  const auto took = std::chrono::steady_clock::now() - start;
  const auto after = winsim::hold_recorder_counts();
  EXPECT_EQ(after.weighed, before.weighed);
  EXPECT_EQ(after.recorded, before.recorded);
  EXPECT_LE(after.switch_looks - before.switch_looks, uint64_t(took / 250ms) + 1) << "150 calls";
  EXPECT_TRUE(entries().empty());
}

// `winsim holds ...` turns it on for every process of the machine: a child records its
// call under its own pid and role, named by its own line; the winsim tool's own calls are
// never recorded; show prints each site once with the roles that made it; clear empties it.
TEST_F(HoldRecord, EveryProcessOfTheMachineRecordsButTheMachinesTool) {
  ASSERT_TRUE(winsim::set_hold_recording(false).ok());
  const std::string winsim = KV_WINSIM_BIN;
  ASSERT_EQ(test::run_command(winsim + " holds record on").status, 0);
  EXPECT_TRUE(winsim::hold_recording_on());

  // This process, which looked before, sees the switch within its next look.
  EXPECT_TRUE(test::eventually([] {
    (void)create_file(kReadable, GENERIC_READ, kShareAll, OPEN_EXISTING);
    return !entries().empty();
  }));
  ASSERT_TRUE(winsim::clear_hold_record().ok());

  test::ChildProcess child(std::string("exec env WINSIM_PROCESS_USER=SYSTEM ") + KV_HOLD_CALLER_BIN + " '" +
                           kReadable + "'");
  const pid_t child_pid = child.pid();
  ASSERT_EQ(child.wait(20s), 0) << child.stderr_text();
  // The machine's tool opens the same file as LocalSystem, to take an oplock on it.
  test::ChildProcess tool(winsim + " oplock hold '" + kReadable + "' --user SYSTEM --level r --ack never");
  test::Lines lines(tool, "winsim");
  ASSERT_TRUE(lines.next("ready", 20s)) << lines.dump();
  tool.stop();

  const auto got = entries(true);
  ASSERT_EQ(got.size(), 1u);
  const auto& e = got[0];
  EXPECT_EQ(e.pid, uint32_t(child_pid));
  EXPECT_EQ(e.role, "hold_caller");
  EXPECT_EQ(e.user, "SYSTEM");
  EXPECT_TRUE(e.elevated);
  EXPECT_EQ(e.call, "open");
  EXPECT_EQ(e.api, "CreateFileW");
  EXPECT_EQ(e.path, kReadable);
  EXPECT_EQ(e.access, GENERIC_READ);
  EXPECT_EQ(e.disposition, OPEN_EXISTING);
  EXPECT_EQ(e.site.rfind("tests/platform/tools/hold_caller.cpp:", 0), 0u) << e.site;
  EXPECT_EQ(e.function, "main");

  // Two more of the same call: one line for the three, with their count.
  for (int i = 0; i < 2; ++i) {
    test::ChildProcess again(std::string("exec env WINSIM_PROCESS_USER=SYSTEM ") + KV_HOLD_CALLER_BIN + " '" +
                             kReadable + "'");
    ASSERT_EQ(again.wait(20s), 0) << again.stderr_text();
  }
  const auto shown = test::run_command(winsim + " holds show");
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, e.site + " main  open  " + kReadable + "  (hold_caller x3)\n");

  ASSERT_EQ(test::run_command(winsim + " holds clear").status, 0);
  EXPECT_TRUE(entries().empty());
  ASSERT_EQ(test::run_command(winsim + " holds record off").status, 0);
  EXPECT_FALSE(winsim::hold_recording_on());
  EXPECT_NE(test::run_command(winsim + " holds record maybe").status, 0);
}

// The summary: one line for each site, call and path, the roles in the order they came.
TEST(HoldSummary, OneLineForEachSiteCallAndPath) {
  winsim::HoldRecord record;
  auto entry = [](const char* site, const char* call, const char* path, const char* to, const char* role) {
    winsim::HoldEntry e;
    e.site = site;
    e.function = *site ? "open_log_file" : "";
    e.call = call;
    e.path = path;
    e.to = to;
    e.role = role;
    return e;
  };
  record.entries = {entry("host-service/logging.cpp:412", "open", "C:\\log", "", "helper"),
                    entry("host-service/logging.cpp:412", "open", "C:\\log", "", "service"),
                    entry("host-service/logging.cpp:412", "open", "C:\\log", "", "helper"),
                    entry("host-service/logging.cpp:412", "open", "C:\\other", "", "helper"),
                    entry("", "rename", "C:\\a", "C:\\b", "console")};
  record.unreadable = 1;
  const std::vector<std::string> want = {
      "host-service/logging.cpp:412 open_log_file  open  C:\\log  (helper x2, service x1)",
      "host-service/logging.cpp:412 open_log_file  open  C:\\other  (helper x1)",
      "(no site in the project)  rename  C:\\a -> C:\\b  (console x1)",
      "1 line(s) of the record were no record and were skipped",
  };
  EXPECT_EQ(winsim::hold_summary(record), want);
}

}  // namespace
}  // namespace kv
