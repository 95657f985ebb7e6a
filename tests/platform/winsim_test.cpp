#include "platform/sim/winsim.hpp"

#include <gtest/gtest.h>

#include <set>

#include "platform/base/clock.hpp"
#include "platform/base/random.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim_net.hpp"
#include "platform/sim/winsim_processes.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace {

using test::MachineTest;

class Winsim : public MachineTest {};

TEST_F(Winsim, MapsWindowsPathsOntoTheMachine) {
  struct Case {
    std::string win;
    std::filesystem::path host;
  } cases[] = {
      {"C:\\ProgramData\\Kelvara\\helper.log", root_ / "drive_c/ProgramData/Kelvara/helper.log"},
      {"c:/Users/alice", root_ / "drive_c/Users/alice"},
      {"D:\\x", root_ / "drive_d/x"},
      {"\\Windows\\System32", root_ / "drive_c/Windows/System32"},
      {"\\\\.\\pipe\\Kelvara.HostService.Pairing", root_ / "pipe/Kelvara.HostService.Pairing"},
      {"\\\\?\\C:\\long\\path", root_ / "drive_c/long/path"},
      {".\\kelvara-agent", std::filesystem::path(".") / "kelvara-agent"},
      {"C:\\a\\\\b\\", root_ / "drive_c/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(winsim::host_path(c.win), c.host) << c.win;
  EXPECT_EQ(winsim::windows_path(root_ / "drive_c/ProgramData/Kelvara"), "C:\\ProgramData\\Kelvara");
}

TEST_F(Winsim, FreshMachineHasTheKnownFolders) {
  for (const char* p : {"C:\\ProgramData", "C:\\Program Files", "C:\\Users\\alice\\AppData\\Roaming",
                        "C:\\Users\\alice\\AppData\\Local", "C:\\Users\\Public"}) {
    auto m = win::file_metadata(p);
    ASSERT_TRUE(m.ok()) << p;
    EXPECT_TRUE(m->is_directory) << p;
  }
  EXPECT_EQ(win::get_environment_variable("PROGRAMDATA"), "C:\\ProgramData");
  EXPECT_EQ(win::get_environment_variable("APPDATA"), "C:\\Users\\alice\\AppData\\Roaming");
}

TEST_F(Winsim, FaultRuleFiresOnItsAttemptsOnly) {
  ASSERT_TRUE(win::write_file("C:\\f.txt", "x", false).ok());
  ASSERT_TRUE(winsim::add_fault_rule({"GetFileAttributesExW", "f.txt", 32, 2, 2}).ok());
  std::vector<std::optional<uint32_t>> seen;
  for (int i = 0; i < 5; ++i) {
    auto m = win::file_metadata("C:\\f.txt");
    seen.push_back(m.ok() ? std::nullopt : m.error().os_code());
  }
  const std::vector<std::optional<uint32_t>> want = {std::nullopt, 32u, 32u, std::nullopt, std::nullopt};
  EXPECT_EQ(seen, want);
  // Another object is not matched.
  ASSERT_TRUE(win::write_file("C:\\g.txt", "x", false).ok());
  EXPECT_TRUE(win::file_metadata("C:\\g.txt").ok());
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
}

TEST_F(Winsim, WinsimCommandAddsRulesThisProcessSees) {
  const std::string cmd = std::string(KV_WINSIM_BIN) + " fault add DeleteFileW --object victim --code 5";
  auto r = test::run_command(cmd);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(win::write_file("C:\\victim", "x", false).ok());
  auto st = win::delete_file("C:\\victim");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().os_code(), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(test::run_command(std::string(KV_WINSIM_BIN) + " fault clear").status, 0);
  EXPECT_TRUE(win::delete_file("C:\\victim").ok());
  EXPECT_EQ(test::run_command(std::string(KV_WINSIM_BIN) + " fault add X --code nope").status, 2);
}

// Without WINSIM_ROOT the command changes no machine: it refuses, and where a `make run`
// machine lies beside its build it prints the line that names it. A relative root is the
// folder it names from where the command runs.
TEST_F(Winsim, WithoutAMachineNamedNothingChanges) {
  namespace fs = std::filesystem;
  const fs::path home = root_ / "home";
  fs::create_directories(home);
  // The tool as a build keeps it (<build>/platform/winsim), with and without the machine
  // `make run` keeps beside it.
  const fs::path build = root_ / "build";
  fs::create_directories(build / "platform");
  std::error_code ec;
  fs::create_hard_link(KV_WINSIM_BIN, build / "platform" / "winsim", ec);
  if (ec) fs::copy_file(KV_WINSIM_BIN, build / "platform" / "winsim");
  const std::string bare = "cd '" + root_.string() + "' && env -u WINSIM_ROOT HOME='" + home.string() + "' ";

  auto r = test::run_command(bare + "build/platform/winsim net multicast on");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "winsim: WINSIM_ROOT is not set, so no machine was changed: set it to the simulated machine's folder "
            "(`make run` keeps its machine in <build>/winsim-root)\n");

  const fs::path machine = build / "winsim-root";
  fs::create_directories(machine);
  r = test::run_command(bare + "build/platform/winsim net multicast on");
  EXPECT_EQ(r.status, 2);
  const std::string named = "WINSIM_ROOT=" + machine.string() + " " + (build / "platform" / "winsim").string() +
                            " net multicast on";
  EXPECT_EQ(r.err,
            "winsim: WINSIM_ROOT is not set, so no machine was changed: set it to the simulated machine's folder; "
            "for the machine `make run` keeps beside this build:\n  " + named + "\n");
  EXPECT_FALSE(fs::exists(home / ".kelvara-winsim")) << "a machine of its own was made";
  EXPECT_FALSE(fs::exists(machine / "machine")) << "the machine beside the build was changed unasked";
  EXPECT_FALSE(winsim::multicast_allowed_on_machine());

  // The line it printed changes that machine, and only that one.
  r = test::run_command(bare + named);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = test::run_command(bare + "WINSIM_ROOT=build/winsim-root build/platform/winsim path 'C:\\Users'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (machine / "drive_c" / "Users").string() + "\n");
  set_env("WINSIM_ROOT", machine.c_str());
  EXPECT_TRUE(winsim::multicast_allowed_on_machine());
  set_env("WINSIM_ROOT", root_.c_str());
  EXPECT_FALSE(winsim::multicast_allowed_on_machine());
  EXPECT_FALSE(fs::exists(home / ".kelvara-winsim"));
}

// One machine however its root is named: relative from the folder above, through a link,
// relative through a link. The tool finds the machine's folder; a process that names the
// machine so is one of its processes (one that names another machine is not); and a path
// the kernel gives back, every link resolved, maps onto the machine's drive.
TEST_F(Winsim, OneMachineHoweverItsRootIsNamed) {
  namespace fs = std::filesystem;
  test::ScratchDir scratch("kv-root-names");
  const fs::path link = scratch.path() / "link";
  fs::create_directory_symlink(root_, link);
  fs::create_directories(scratch.path() / "another");
  const auto listed = [](int pid) {
    for (const auto& p : winsim::every_machine_process())
      if (p.pid == static_cast<uint32_t>(pid)) return true;
    return false;
  };
  const auto sleeper = [](const std::string& prefix) {
    return test::ChildProcess(prefix + "/usr/bin/python3 -c \"print('up', flush=True); import time; time.sleep(30)\"");
  };
  struct Way {
    const char* what;
    fs::path folder;
    std::string root;
  };
  const Way ways[] = {
      {"relative, from the folder above", root_.parent_path(), root_.filename().string()},
      {"through a link", scratch.path(), link.string()},
      {"relative, through a link", scratch.path(), "link"},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    const std::string named = "cd '" + way.folder.string() + "' && exec env WINSIM_ROOT='" + way.root + "' ";
    const auto r = test::run_command(named + KV_WINSIM_BIN + " path 'C:\\Users'");
    ASSERT_EQ(r.status, 0) << r.err;
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(r.out.substr(0, r.out.find('\n')), root_ / "drive_c" / "Users", ec)) << r.out;
    auto peer = sleeper(named);
    ASSERT_EQ(peer.read_line(), "up");
    EXPECT_TRUE(listed(peer.pid()));
  }
  auto other = sleeper("cd '" + scratch.path().string() + "' && exec env WINSIM_ROOT=another ");
  ASSERT_EQ(other.read_line(), "up");
  EXPECT_FALSE(listed(other.pid()));

  set_env("WINSIM_ROOT", link.c_str());
  EXPECT_EQ(winsim::windows_path(root_ / "drive_c" / "Users" / "Public" / "a.exe"), "C:\\Users\\Public\\a.exe");
  EXPECT_EQ(winsim::windows_path(link / "drive_c" / "a.exe"), "C:\\a.exe");
  EXPECT_EQ(winsim::windows_path(scratch.path() / "another" / "a.exe"), (scratch.path() / "another" / "a.exe").string());
}

TEST_F(Winsim, FileCallsReportWin32Errors) {
  auto missing = win::file_metadata("C:\\nope.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code(), win::ERROR_FILE_NOT_FOUND);
  auto no_dir = win::file_metadata("C:\\nodir\\nope.txt");
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().os_code(), win::ERROR_PATH_NOT_FOUND);

  ASSERT_TRUE(win::write_file("C:\\a", "A", true).ok());
  ASSERT_TRUE(win::write_file("C:\\b", "B", true).ok());
  auto no_replace = win::move_file("C:\\a", "C:\\b", 0);
  ASSERT_FALSE(no_replace.ok());
  EXPECT_EQ(no_replace.error().os_code(), win::ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(win::move_file("C:\\a", "C:\\b", win::MOVEFILE_REPLACE_EXISTING).ok());
  EXPECT_EQ(*win::read_file("C:\\b"), "A");
  auto twice = win::create_file("C:\\b", win::GENERIC_WRITE, 0, win::CREATE_NEW);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().os_code(), win::ERROR_FILE_EXISTS);
  auto del_dir = win::delete_file("C:\\ProgramData");
  ASSERT_FALSE(del_dir.ok());
  EXPECT_EQ(del_dir.error().os_code(), win::ERROR_ACCESS_DENIED);
}

TEST(Clocks, PerformanceCounterRunsAtTenMegahertzOnTheProcessClock) {
  ManualClock clock;
  set_process_clock(&clock);
  win::LARGE_INTEGER f{}, a{}, b{};
  ASSERT_TRUE(win::QueryPerformanceFrequency(&f));
  EXPECT_EQ(f.QuadPart, 10'000'000);
  ASSERT_TRUE(win::QueryPerformanceCounter(&a));
  win::Sleep(300'000);  // five minutes pass at once
  ASSERT_TRUE(win::QueryPerformanceCounter(&b));
  EXPECT_EQ(b.QuadPart - a.QuadPart, 300LL * 10'000'000);

  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(0)));
  win::FILETIME ft{};
  win::GetSystemTimeAsFileTime(&ft);
  EXPECT_EQ((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, 116444736000000000ULL);
  set_process_clock(nullptr);
  EXPECT_EQ(unix_seconds(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), 0u);
}

TEST(Random, UuidsAreVersionFourLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    for (size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) EXPECT_EQ(u[k], '-');
      else EXPECT_NE(std::string("0123456789abcdef").find(u[k]), std::string::npos) << u;
    }
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
  for (int i = 0; i < 1000; ++i) {
    const auto v = random_range(100000, 999999);
    ASSERT_GE(v, 100000u);
    ASSERT_LE(v, 999999u);
  }
}

// Names compare as NTFS compares them: UTF-16 code units through the upcase table, with no
// folding that changes a name's length, and a name that is not UTF-8 equal to nothing else.
TEST(Names, CompareWithoutCaseAsTheFileSystemDoes) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"ProgramData", "PROGRAMDATA", true},
      {"file-1.txt", "file-1.TXT", true},
      {"file-1.txt", "file-1.tx", false},
      {"a", "ab", false},
      {"", "", true},
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", true},  // Latin-1 letters
      {"\xC3\xB7", "\xC3\x97", false},                     // the division sign is no letter
      {"\xC3\xBF", "\xC5\xB8", true},                      // y with diaeresis: two bytes each way
      {"\xCE\xB1\xCE\xAC", "\xCE\x91\xCE\x86", true},      // Greek, with tonos
      {"\xD0\xB4\xD1\x91", "\xD0\x94\xD0\x81", true},      // Cyrillic
      {"\xC3\x9F", "SS", false},                             // no folding that changes the length
      {"\xC4\xB1", "I", false},                              // dotless i stands alone
      {"\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x80X", true},    // past the basic plane
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81", false},
      {"\xFF" "a", "\xFF" "A", false},                       // not UTF-8
      {"a\xC3", "A\xC3", false},                             // cut in a character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ordinal_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ordinal_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
    // The order agrees: 0 exactly for the equal, and the same either way round.
    EXPECT_EQ(ordinal_icompare(c.a, c.b) == 0, c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ordinal_icompare(c.a, c.b), -ordinal_icompare(c.b, c.a)) << c.a << " / " << c.b;
  }
}

// Names sort by their upper-cased UTF-16 units: letters without case, a character past the
// basic plane by its surrogates (below U+E000, above U+D7FF), and text that is not UTF-8
// after all text that is, byte by byte among itself.
TEST(Names, OrderWithoutCaseByUtf16Units) {
  const char* const ascending[] = {
      "",
      "a",
      "A b",
      "ab",
      "B",
      "Zed",
      "_z",            // '_' follows 'Z'
      "\xC3\xA9",      // U+00E9, upper-cased U+00C9
      "\xED\x9F\xBF",  // U+D7FF
      "\xF0\x9F\x98\x80",  // U+1F600: surrogates D83D DE00
      "\xEE\x80\x80",  // U+E000
      "\xEF\xBF\xBD",  // U+FFFD
      "\xFE",            // not UTF-8
      "\xFF" "a",
  };
  for (size_t i = 0; i < std::size(ascending); ++i)
    for (size_t j = 0; j < std::size(ascending); ++j) {
      const int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(ordinal_icompare(ascending[i], ascending[j]), want) << i << " vs " << j;
    }
}

}  // namespace
}  // namespace kv
