#include "host-service/logging.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/async/deadline_calls.hpp"
#include "core/storage/harden.hpp"
#include "host-core/session/peer_log.hpp"
#include "host-runtime/host_version.hpp"
#include "host-runtime/session_lifecycle.hpp"
#include "host-service/cli.hpp"
#include "host-service/host_status_file.hpp"
#include "host-service/instance_guard.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/log_writer.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_clock.hpp"
#include "tests/host-core/session/driver_fixture.hpp"
#include "tests/host-runtime/thread_names.hpp"
#include "tests/host-service/exe_machine_fixture.hpp"
#include "tests/host-service/log_flood_sources.hpp"
#include "tests/support/child_lines.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::service {
namespace {

namespace fs = std::filesystem;
using test::MachineTest;

constexpr win::DWORD kShareAllForTest = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE;

// Gives a file of the log the list an earlier build gave every log (users may read it),
// as a machine updated from that build still has it.
void as_an_earlier_build_left_it(const std::string& windows_path) {
  ASSERT_TRUE(storage::protect_shared_data_file(windows_path).ok()) << windows_path;
}

class Rotation : public MachineTest {
 protected:
  const std::string log_ = "C:\\ProgramData\\Kelvara\\helper.log";
  fs::path host(const std::string& p) { return winsim::host_path(p); }
  void make(const std::string& p, const std::string& content) { test::write_host_file(host(p), content); }
  // A file of exactly `size` bytes, sparse so it costs nothing.
  void make_sized(const std::string& p, uint64_t size) {
    make(p, "");
    ASSERT_EQ(::truncate(host(p).c_str(), static_cast<off_t>(size)), 0);
  }
  std::string content(const std::string& p) { return test::read_host_file(host(p)); }
  bool exists(const std::string& p) { return fs::exists(host(p)); }
  // An open of bob's, a standard user of the machine: reading, sharing only `share`.
  win::File bob_holds(const std::string& p, win::DWORD share) {
    set_env("WINSIM_PROCESS_USER", "bob");
    auto f = win::create_file(p, win::GENERIC_READ, share, win::OPEN_EXISTING);
    set_env("WINSIM_PROCESS_USER", "SYSTEM");
    EXPECT_TRUE(f.ok()) << p << ": " << f.error().one_line();
    return f ? std::move(f).value() : win::File();
  }
};

TEST_F(Rotation, RotatesAtExactlyTheLimit) {
  make_sized(log_, kLogRotateBytes - 1);
  auto r = rotate_log_file(log_, kLogRotateBytes, kLogBackups);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_FALSE(exists(log_ + ".1"));

  make_sized(log_, kLogRotateBytes);
  r = rotate_log_file(log_, kLogRotateBytes, kLogBackups);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_FALSE(exists(log_));
  EXPECT_EQ(fs::file_size(host(log_ + ".1")), kLogRotateBytes);
}

TEST_F(Rotation, ShiftsEveryBackupAndDropsTheOldest) {
  make(log_, std::string(100, 'L'));
  for (int n = 1; n <= 5; ++n) make(log_backup_path(log_, n), "backup" + std::to_string(n));
  auto r = rotate_log_file(log_, 100, 5);
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_TRUE(*r);
  EXPECT_EQ(content(log_ + ".1"), std::string(100, 'L'));
  EXPECT_EQ(content(log_ + ".2"), "backup1");
  EXPECT_EQ(content(log_ + ".3"), "backup2");
  EXPECT_EQ(content(log_ + ".4"), "backup3");
  EXPECT_EQ(content(log_ + ".5"), "backup4");
  EXPECT_FALSE(exists(log_ + ".6"));
  EXPECT_FALSE(exists(log_));
}

TEST_F(Rotation, LeavesAGapWhereABackupWasMissing) {
  make(log_, std::string(100, 'L'));
  make(log_ + ".1", "b1");
  make(log_ + ".3", "b3");
  auto r = rotate_log_file(log_, 100, 5);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(content(log_ + ".1"), std::string(100, 'L'));
  EXPECT_EQ(content(log_ + ".2"), "b1");
  EXPECT_FALSE(exists(log_ + ".3"));
  EXPECT_EQ(content(log_ + ".4"), "b3");
  EXPECT_FALSE(exists(log_ + ".5"));
}

TEST_F(Rotation, MissingLogIsNotRotatedAndKeepZeroDeletes) {
  auto r = rotate_log_file(log_, 100, 5);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  make(log_, std::string(100, 'L'));
  r = rotate_log_file(log_, 100, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_FALSE(exists(log_));
  EXPECT_FALSE(exists(log_ + ".1"));
}

TEST_F(Rotation, UndeletableOldestBackupMovesNothing) {
  make(log_, std::string(100, 'L'));
  for (int n = 1; n <= 5; ++n) make(log_backup_path(log_, n), "backup" + std::to_string(n));
  ASSERT_TRUE(winsim::add_fault_rule({"DeleteFileW", "helper.log.5", 5, 1, 0}).ok());
  auto r = rotate_log_file(log_, 100, 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_code(), 5u);
  EXPECT_EQ(content(log_), std::string(100, 'L'));
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(content(log_backup_path(log_, n)), "backup" + std::to_string(n));
}

TEST_F(Rotation, FailedRenameStopsAtOnce) {
  make(log_, std::string(100, 'L'));
  for (int n = 1; n <= 3; ++n) make(log_backup_path(log_, n), "backup" + std::to_string(n));
  // (A sharing violation is a file held open, which rotation steps past; see below.)
  ASSERT_TRUE(winsim::add_fault_rule({"MoveFileExW", "helper.log.2", win::ERROR_WRITE_PROTECT, 1, 0}).ok());
  auto r = rotate_log_file(log_, 100, 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_code(), win::ERROR_WRITE_PROTECT);
  EXPECT_EQ(content(log_ + ".4"), "backup3");  // moved before the failure
  EXPECT_EQ(content(log_ + ".2"), "backup2");  // the failed move
  EXPECT_EQ(content(log_ + ".1"), "backup1");  // never reached
  EXPECT_EQ(content(log_), std::string(100, 'L'));
}

// A file another process holds open without sharing its deletion (a user reading a
// backup, or the log between two runs) can be neither moved nor deleted: rotation steps
// past it. It stays as it is, the file that would have moved onto it goes on to the next
// free number, and nothing is dropped that would have been kept without the hold (the
// numbers past the fifth serve, up to the tenth); once let go, the next rotation brings
// the log back to five backups.
TEST_F(Rotation, StepsPastFilesHeldOpen) {
  struct Case {
    const char* what;
    std::vector<int> held;            // bob reads them, sharing nothing
    std::map<int, std::string> after;  // backup number: content; no other backup exists
  };
  const std::vector<Case> cases = {
      {"the oldest backup", {5}, {{1, "L"}, {2, "b1"}, {3, "b2"}, {4, "b3"}, {5, "b5"}, {6, "b4"}}},
      {"a backup between", {2}, {{1, "L"}, {2, "b2"}, {3, "b1"}, {4, "b3"}, {5, "b4"}, {6, "b5"}}},
      {"two backups", {1, 3}, {{1, "b1"}, {2, "L"}, {3, "b3"}, {4, "b2"}, {5, "b4"}, {6, "b5"}}},
      {"every backup", {1, 2, 3, 4, 5}, {{1, "b1"}, {2, "b2"}, {3, "b3"}, {4, "b4"}, {5, "b5"}, {6, "L"}}},
  };
  const auto layout = [&] {
    std::map<int, std::string> out;
    for (int n = 1; n <= 12; ++n)
      if (exists(log_backup_path(log_, n))) out[n] = content(log_backup_path(log_, n));
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int n = 1; n <= 12; ++n) fs::remove(host(log_backup_path(log_, n)));
    make(log_, "L");
    for (int n = 1; n <= 5; ++n) make(log_backup_path(log_, n), "b" + std::to_string(n));
    std::vector<win::File> holds;
    for (const int n : c.held) holds.push_back(bob_holds(log_backup_path(log_, n), 0));
    auto r = rotate_log_file(log_, 1, 5);
    ASSERT_TRUE(r.ok()) << r.error().one_line();
    EXPECT_TRUE(*r);
    EXPECT_FALSE(exists(log_));
    EXPECT_EQ(layout(), c.after);
  }
  // Let go: the next rotation takes the files past the fifth away.
  make(log_, "M");
  auto r = rotate_log_file(log_, 1, 5);
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_EQ(layout(), (std::map<int, std::string>{{1, "M"}, {2, "b1"}, {3, "b2"}, {4, "b3"}, {5, "b4"}}));

  // The log itself held: it moves nowhere, and nothing else moves either.
  make(log_, "N");
  {
    win::File held = bob_holds(log_, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE);
    r = rotate_log_file(log_, 1, 5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().os_code(), win::ERROR_SHARING_VIOLATION);
    EXPECT_EQ(content(log_), "N");
    EXPECT_EQ(layout(), (std::map<int, std::string>{{1, "M"}, {2, "b1"}, {3, "b2"}, {4, "b3"}, {5, "b4"}}));
  }
}

TEST(LogPaths, MarkerAndBackupNames) {
  struct Case {
    std::string log;
    std::string marker;
  } cases[] = {
      {"C:\\ProgramData\\Kelvara\\helper.log", "C:\\ProgramData\\Kelvara\\helper.log.init-failed"},
      {"C:\\logs\\svc", "C:\\logs\\svc.log.init-failed"},
      {"C:\\logs\\svc.txt", "C:\\logs\\svc.log.init-failed"},
      {"C:\\logs.d\\svc", "C:\\logs.d\\svc.log.init-failed"},
      {"C:\\logs\\a.b.c", "C:\\logs\\a.b.log.init-failed"},
      {"C:\\logs\\.hidden", "C:\\logs\\.hidden.log.init-failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_init_failed_marker_path(c.log), c.marker) << c.log;
  EXPECT_EQ(log_backup_path("C:\\x\\helper.log", 5), "C:\\x\\helper.log.5");
}

class ServiceLogging : public MachineTest {
 protected:
  // The build's own version, whatever an earlier test of the process registered, and none
  // left for the next one.
  void SetUp() override {
    MachineTest::SetUp();
    reset_host_version_for_tests();
    register_build_identity();
    set_env("WINSIM_PROCESS_USER", "SYSTEM");  // the roles that log to files run as LocalSystem
  }
  void TearDown() override {
    reset_host_version_for_tests();
    MachineTest::TearDown();
  }
  std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
  }
};

TEST_F(ServiceLogging, PathComesFromTheEnvironment) {
  EXPECT_EQ(log_path_for("helper"), "C:\\ProgramData\\Kelvara\\helper.log");
  set_env("PROGRAMDATA", nullptr);
  EXPECT_EQ(log_path_for("supervisor"), "C:\\ProgramData\\Kelvara\\supervisor.log");
  set_env("PROGRAMDATA", "D:\\Data");
  EXPECT_EQ(log_path_for("capture-worker"), "D:\\Data\\Kelvara\\capture-worker.log");
  set_env("KELVARA_SERVICE_LOG", "E:\\elsewhere\\mine.txt");
  EXPECT_EQ(log_path_for("service-cli"), "E:\\elsewhere\\mine.txt");
}

TEST_F(ServiceLogging, FirstLinesAreTheStartUpLinesAndDebugNeverAppears) {
  const fs::path file = root_ / "drive_c/ProgramData/Kelvara/helper.log";
  test::write_host_file(file, std::string(kLogRotateBytes, 'x'));
  {
    auto guard = init_service_logging("helper");
    ASSERT_TRUE(guard.has_value());
    KV_DEBUG("t", "a debug line");
    KV_INFO("t", "after start-up");
  }
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find(" INFO kelvara_host_service::service: service logging to file tag=\"helper\" "
                          "path=\"C:\\\\ProgramData\\\\Kelvara\\\\helper.log\" pid=" + std::to_string(::getpid())),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" INFO kelvara_host_service::host_version: [KL-HOST-SVC] kelvara-host-service build "
                          "version=\"0.0.103\" build_sha=\"" + std::string(build_sha()) + "\" registers_as=\"0.0.103+" +
                          std::string(build_sha()) + "\""),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find(" INFO kelvara_host_service::service: rotated the previous log to .1 (startup size rotation) "
                          "tag=\"helper\""),
            std::string::npos)
      << lines[2];
  EXPECT_NE(lines[3].find(" INFO t: after start-up"), std::string::npos);
  EXPECT_EQ(fs::file_size(file.string() + ".1"), kLogRotateBytes);
  EXPECT_EQ(build_sha().size(), 40u);
}

TEST_F(ServiceLogging, RotationFailureIsWarnedAndTheFileAppended) {
  const fs::path file = root_ / "drive_c/ProgramData/Kelvara/service-cli.log";
  test::write_host_file(file, std::string(kLogRotateBytes, 'x'));
  test::write_host_file(file.string() + ".5", "old");
  ASSERT_TRUE(winsim::add_fault_rule({"DeleteFileW", "service-cli.log.5", 5, 1, 0}).ok());
  { auto guard = init_service_logging("service-cli"); }
  EXPECT_GT(fs::file_size(file), kLogRotateBytes);
  const std::string tail = test::read_host_file(file).substr(kLogRotateBytes);
  const auto third = tail.find("log rotation skipped \xE2\x80\x94 appending to the existing file tag=\"service-cli\" "
                               "error=\"Access is denied. (os error 5)\"");
  EXPECT_NE(third, std::string::npos) << tail;
  EXPECT_LT(tail.find("kelvara-host-service build"), third);
}

TEST_F(ServiceLogging, ExplicitPathIsUsedUnchangedAndItsFolderCreated) {
  set_env("KELVARA_SERVICE_LOG", "C:\\custom\\deep\\svc");
  { ASSERT_TRUE(init_service_logging("supervisor").has_value()); }
  EXPECT_TRUE(fs::exists(root_ / "drive_c/custom/deep/svc"));
}

TEST_F(ServiceLogging, SecondLoggerWritesTheMarker) {
  auto earlier = std::make_shared<log::MemorySink>();
  ASSERT_TRUE(log::install(earlier));
  set_env("KELVARA_SERVICE_LOG", "C:\\logs\\helper.log");
  auto guard = init_service_logging("helper");
  EXPECT_FALSE(guard.has_value());
  // Written off the starting thread (nobody waits for it).
  const fs::path marker_file = root_ / "drive_c/logs/helper.log.init-failed";
  const auto whole = [&] {
    const std::string text = fs::exists(marker_file) ? test::read_host_file(marker_file) : "";
    return !text.empty() && text.back() == '\n';
  };
  ASSERT_TRUE(test::eventually(whole, std::chrono::seconds(20)));
  const std::string marker = test::read_host_file(marker_file);
  EXPECT_NE(marker.find("helper"), std::string::npos);
  EXPECT_NE(marker.find(std::to_string(::getpid())), std::string::npos);
  ASSERT_FALSE(marker.empty());
  EXPECT_EQ(marker.back(), '\n');
  EXPECT_EQ(std::count(marker.begin(), marker.end(), '\n'), 1);
  EXPECT_TRUE(earlier->lines().empty());
}

TEST_F(ServiceLogging, OpenFailureFallsBackToStandardError) {
  ASSERT_TRUE(winsim::add_fault_rule({"CreateFileW", "helper.log", 5, 1, 0}).ok());
  testing::internal::CaptureStderr();
  auto guard = init_service_logging("helper");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(guard.has_value());
  EXPECT_NE(err.find(" WARN kelvara_host_service::service: could not open the service log; using stderr "
                     "error=\"Access is denied. (os error 5)\" path=\"C:\\\\ProgramData\\\\Kelvara\\\\helper.log\""),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("kelvara-host-service build"), std::string::npos);
}

// A link planted at a log's name (here, before the folder was protected) is removed, not
// written through: its target keeps its bytes and the log starts as a file of its own in a
// folder that users can only read.
class Logging : public ServiceLogging {};

TEST_F(Logging, PlantedLinkIsNotFollowed) {
  const fs::path folder = root_ / "drive_c/ProgramData/Kelvara";
  const fs::path victim = root_ / "drive_c/Windows/victim.ini";
  test::write_host_file(victim, "keep me\n");
  fs::create_directories(folder);
  for (const char* name : {"helper.log", "supervisor.log"}) fs::create_symlink(victim, folder / name);
  {
    auto guard = init_service_logging("helper");
    ASSERT_TRUE(guard.has_value());
    KV_INFO("t", "a line for the helper log");
  }
  EXPECT_EQ(test::read_host_file(victim), "keep me\n");
  EXPECT_FALSE(fs::is_symlink(folder / "helper.log"));
  const std::string log = test::read_host_file(folder / "helper.log");
  EXPECT_NE(log.find("a line for the helper log"), std::string::npos) << log;
  EXPECT_NE(log.find("removed a link planted at the log's name"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "helper.log.1")));

  // The folder is the product's, and the log the host's alone: users can neither read it
  // (nor hold it against the next process of the role) nor add to the folder.
  set_env("WINSIM_PROCESS_USER", "bob");
  auto read = win::read_file("C:\\ProgramData\\Kelvara\\helper.log");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().os_code(), win::ERROR_ACCESS_DENIED);
  auto planted = win::create_file("C:\\ProgramData\\Kelvara\\capture-worker.log", win::GENERIC_WRITE, 0, win::CREATE_NEW);
  ASSERT_FALSE(planted.ok());
  EXPECT_EQ(planted.error().os_code(), win::ERROR_ACCESS_DENIED);
  auto append = win::create_file("C:\\ProgramData\\Kelvara\\helper.log", win::FILE_APPEND_DATA, 7, win::OPEN_ALWAYS);
  EXPECT_FALSE(append.ok());
  set_env("WINSIM_PROCESS_USER", "SYSTEM");

  // The other planted link is dealt with the same way when its role starts.
  log::uninstall_for_tests();
  {
    auto guard = init_service_logging("supervisor");
    ASSERT_TRUE(guard.has_value());
  }
  EXPECT_EQ(test::read_host_file(victim), "keep me\n");
  EXPECT_FALSE(fs::is_symlink(folder / "supervisor.log"));
}

// The product's folder as a junction to a folder another user chose (here one of alice's):
// nothing the service writes there goes through it, whichever account runs the role. The
// log falls back to stderr with a warning naming the folder, the host status and the
// instance lock are refused, and alice's folder stays as she left it.
TEST_F(Logging, AFolderThatIsALinkIsNeverWrittenThrough) {
  const fs::path hers = root_ / "drive_c/Users/alice/kept";
  fs::create_directories(hers);
  test::write_host_file(hers / "notes.txt", "hers\n");
  fs::create_directory_symlink(hers, root_ / "drive_c/ProgramData/Kelvara");
  for (const char* user : {"SYSTEM", "bob"}) {
    SCOPED_TRACE(user);
    set_env("WINSIM_PROCESS_USER", user);
    log::uninstall_for_tests();
    testing::internal::CaptureStderr();
    {
      auto guard = init_service_logging("helper");
      EXPECT_FALSE(guard.has_value());
      KV_INFO("t", "a line for the helper log");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" WARN kelvara_host_service::service: the log folder is not the product's own; logging to "
                       "stderr error="),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Kelvara\\\" is a link or junction; nothing is written through it\""), std::string::npos) << err;
    auto status = write_host_status_file(runtime::HostStatusSnapshot{});
    EXPECT_FALSE(status.ok());
    auto lock = take_instance_guard(std::chrono::milliseconds(0));
    EXPECT_FALSE(lock.ok());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(hers)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"notes.txt"});
  }
  log::uninstall_for_tests();
}

// Lines that a peer, a capture worker or a viewer can make the host write, each source
// driven hard (thousands of events over 10 s of the process clock): each writes its first
// line, then one a second at most (with the count held back meanwhile); an unknown output
// name and an extent that measured empty are remembered, so neither probes the outputs
// again for every event.
TEST_F(Logging, PeerDrivenLinesAreRateLimited) {
  // The direct-connection server binds 0.0.0.0: in a network namespace of the test's own,
  // entered while the process has one thread.
  auto net = test::NetnsPair::create();
  ASSERT_TRUE(net.ok()) << net.error().one_line();
  auto sink = std::make_shared<log::MemorySink>();
  ASSERT_TRUE(log::install(sink));
  ManualClock clock;
  set_process_clock(&clock);
  struct Restore {
    ~Restore() { set_process_clock(nullptr); }
  } restore;

  constexpr std::chrono::seconds kSpan{10};
  struct Source {
    const char* name;
    const char* line;
    int events;
    void (*drive)(ManualClock&, int, std::chrono::nanoseconds);
    // When set, the work behind the line is bounded too: its lines and the counts they
    // held back (the outputs probed) stay under this.
    size_t most_probes = 0;
  };
  const Source sources[] = {
      {"TCP connections over the direct server's cap", "LAN accept cap reached", 500,
       test::floods::lan_connects_over_the_cap},
      {"a paired viewer's control-state messages", "control-state applied", 5000, test::floods::control_state_messages},
      // The outputs listed once, and again only when the list is older than 5 s.
      {"worker records naming outputs the machine lacks", "output-candidates", 5000,
       test::floods::worker_unknown_device_names, 6},
      {"a viewer's pointer moves on a machine with no output", "output-candidates", 2000,
       test::floods::pointer_moves_without_outputs, 6},
  };
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    const size_t from = sink->lines().size();
    ASSERT_NO_FATAL_FAILURE(source.drive(clock, source.events, kSpan));
    const auto lines = sink->lines();
    size_t count = 0, bytes = 0, held_back = 0;
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find(source.line) == std::string::npos) continue;
      ++count;
      bytes += lines[i].size();
      const auto at = lines[i].find("suppressed_since_last=");
      ASSERT_NE(at, std::string::npos) << lines[i];
      held_back += std::stoul(lines[i].substr(at + std::strlen("suppressed_since_last=")));
    }
    std::printf("[ flood    ] %s: %d events in %lld s: %zu lines, %zu bytes, %zu more held back\n", source.name,
                source.events, static_cast<long long>(kSpan.count()), count, bytes, held_back);
    EXPECT_GE(count, 1u) << "the first line is written";
    EXPECT_LE(count, static_cast<size_t>(kSpan.count()) + 1) << "then one a second at most";
    if (source.most_probes != 0) {
      EXPECT_LE(count + held_back, source.most_probes) << "the outputs probed";
    }
  }
}

// The manual clock as the process clock and the line limiter's clock, both put back at the end.
struct InjectedClock {
  ManualClock clock;
  InjectedClock() {
    set_process_clock(&clock);
    log::set_limit_clock_for_tests(&clock);
  }
  ~InjectedClock() {
    log::set_limit_clock_for_tests(nullptr);
    set_process_clock(nullptr);
  }
};

// Every place that writes a line is limited in the logging core itself, whatever drives
// it: each source a paired viewer, the relay or a program of the console user repeats at no
// cost, driven thousands of times over 10 s of an injected clock, leaves at most a burst
// and one line a second per place it writes from, and the lines it held back are counted,
// the count carried by the next line written from that place. The secure attention
// sequence itself goes out at most once in 3 s.
TEST_F(Logging, EveryCallSiteIsRateLimited) {
  auto sink = std::make_shared<log::MemorySink>();
  ASSERT_TRUE(log::install(sink));
  InjectedClock injected;
  ManualClock& clock = injected.clock;

  constexpr std::chrono::seconds kSpan{10};
  struct Source {
    const char* name;
    int events;
    void (*drive)(ManualClock&, int, std::chrono::nanoseconds);
    // The places its lines come from, and a text each of its own lines holds.
    size_t places;
    const char* line;
  };
  const Source sources[] = {
      {"file-system requests while transfers are off", 6000, test::floods::fs_requests_while_transfers_off, 2,
       "[KL-HOST-FS]"},
      {"switches to view-only", 6000, test::floods::view_only_switches, 2, "released held modifiers"},
      {"secure attention requests", 6000, test::floods::secure_attention_requests, 3, "MSG_REQUEST_SAS"},
      {"virtual monitor requests", 6000, test::floods::virtual_monitor_requests, 2, "[KL-HOST-VDD]"},
      {"the relay's evidence requests", 6000, test::floods::relay_evidence_requests, 2, "[KL-EVIDENCE]"},
      {"the relay's update notices", 6000, test::floods::relay_update_notices, 3, "UPDATE"},
      {"unknown verbs on the pairing pipe", 2000, test::floods::pairing_pipe_unknown_verbs, 1, "unknown verb"},
      {"transfer and clipboard switches on the pairing pipe", 2400, test::floods::pairing_pipe_switches, 2,
       "pairing pipe:"},
  };
  const size_t most_per_place = log::kSiteBurst + static_cast<size_t>(kSpan / log::kSiteEvery) + 1;
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    const size_t from = sink->lines().size();
    const uint64_t held_before = log::held_back_total_for_tests();
    const int sas_before = test::floods::sas_calls();
    ASSERT_NO_FATAL_FAILURE(source.drive(clock, source.events, kSpan));
    const auto lines = sink->lines();
    size_t count = 0, bytes = 0, own = 0, carried = 0;
    for (size_t i = from; i < lines.size(); ++i) {
      ++count;
      bytes += lines[i].size();
      own += lines[i].find(source.line) != std::string::npos;
      if (const auto at = lines[i].find(" held_back="); at != std::string::npos)
        carried += std::stoul(lines[i].substr(at + std::strlen(" held_back=")));
    }
    const uint64_t held = log::held_back_total_for_tests() - held_before;
    std::printf("[ flood    ] %s: %d events in %lld s: %zu lines, %zu bytes, %llu held back (%zu counted in lines)\n",
                source.name, source.events, static_cast<long long>(kSpan.count()), count, bytes,
                static_cast<unsigned long long>(held), carried);
    EXPECT_GE(own, 1u) << "its first lines are written";
    EXPECT_LE(count, source.places * most_per_place) << "a burst, then one line a second per place";
    EXPECT_GT(held, 0u) << "what it held back is counted";
    EXPECT_GT(carried, 0u) << "and the count goes out with the next line";
    if (source.drive == test::floods::secure_attention_requests) {
      const int sent = test::floods::sas_calls() - sas_before;
      std::printf("[ flood    ] %s: the secure attention sequence sent %d times\n", source.name, sent);
      EXPECT_GE(sent, 1);
      EXPECT_LE(sent, static_cast<int>(kSpan / std::chrono::seconds(3)) + 1);
    }
  }
}

// The places in the product's sources that write a line never held back, as "file: line".
// Test sources, build trees and the macros' own definitions are not the product's places.
std::vector<std::string> unlimited_places() {
  std::vector<std::string> found;
  const fs::path root = test::source_dir();
  for (const auto& top : fs::directory_iterator(root)) {
    const std::string name = top.path().filename().string();
    if (!top.is_directory() || name.starts_with(".") || name.starts_with("build") || name == "tests" ||
        name == "bench" || name == "fuzz" || name == "scripts" || name == "cmake" ||
        fs::exists(top.path() / "CMakeCache.txt"))
      continue;
    for (const auto& entry : fs::recursive_directory_iterator(top.path())) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".cc")) continue;
      const std::string rel = fs::relative(entry.path(), root).string();
      if (rel == "platform/base/log.hpp" || rel == "platform/base/log.cpp") continue;
      std::ifstream in(entry.path());
      std::string text;
      for (int number = 1; std::getline(in, text); ++number) {
        if (text.find("_UNLIMITED(") == std::string::npos && text.find("event_unlimited(") == std::string::npos)
          continue;
        if (text.find("#define") != std::string::npos) continue;
        found.push_back(rel + ":" + std::to_string(number) + ": " + text.substr(text.find_first_not_of(' ')));
      }
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// No line that a peer, the relay or a paired viewer can make the host repeat is written
// unlimited. The product writes unlimited lines from its start-up places alone (once a
// process, when its logger is installed). The places that were, a session's start and its end, are driven 10,000 times
// each at their place, and through the roads that reach them: a direct connection that
// claimed a paired viewer's id (it crosses the network in clear) asking for session after
// session, each request ending the one before; the relay offering session after session
// for that viewer, each offer dropping the one that waited beside the first; the viewer
// itself completing session after session. Each place writes a
// burst and then a line a second at most (and over longer, its spare lines and one every
// twenty seconds), the count it held back carried by a later line; every other place those
// roads write from is held to the same.
TEST_F(Logging, NoPeerDrivenLineIsUnlimited) {
  {
    const auto places = unlimited_places();
    std::string all;
    for (const auto& p : places) all += "\n  " + p;
    const auto start_up = [](const std::string& p) {
      return p.starts_with("host-service/logging.cpp:") &&
             (p.find("\"service logging to file\"") != std::string::npos ||
              p.find("\"[KL-HOST-SVC] kelvara-host-service build\"") != std::string::npos);
    };
    EXPECT_EQ(places.size(), 2u) << "the unlimited places:" << all;
    for (const auto& p : places) EXPECT_TRUE(start_up(p)) << "an unlimited place that is not a start-up line: " << p;
  }
  auto sink = std::make_shared<log::MemorySink>();
  ASSERT_TRUE(log::install(sink));
  InjectedClock injected;
  ManualClock& clock = injected.clock;
  using Drive = std::function<void(ManualClock&, int, std::chrono::nanoseconds)>;
  // The place itself, `events` times spread over `span`.
  const auto at_place = [](void (*write)(int)) {
    return Drive([write](ManualClock& c, int events, std::chrono::nanoseconds span) {
      for (int i = 0; i < events; ++i) {
        c.advance(span / events);
        write(i);
      }
    });
  };
  struct Row {
    const char* line;  // the place's message
    const char* road;
    int events;
    std::chrono::seconds span;
    Drive drive;
    size_t places;  // the places the road writes from, at most (0: the place alone)
    // A line any peer can provoke, written once a second at most with the count held back
    // in suppressed_since_last, instead of a burst first.
    bool peer_line = false;
  };
  const Row rows[] = {
      {"session ended", "the place", 10'000, std::chrono::seconds(50),
       at_place([](int i) { runtime::log_session_ended("session-" + std::to_string(i), i % 2 == 0); })},
      {"session established \xE2\x80\x94 starting media", "the place", 10'000, std::chrono::seconds(50),
       at_place([](int i) { runtime::log_session_established("session-" + std::to_string(i), "viewer-1"); })},
      {"session ended", "session requests on a claimed paired id", 100, std::chrono::seconds(2),
       test::floods::session_requests_on_a_claimed_id, 3},
      {"session request beside the live session dropped \xE2\x80\x94 the live session goes on",
       "the relay's session offers for a paired viewer", 100, std::chrono::seconds(2),
       test::floods::relay_session_offers, 3, true},
      {"session established \xE2\x80\x94 starting media", "a paired viewer's sessions one after another", 50,
       std::chrono::seconds(2), test::floods::sessions_one_after_another, 12},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.line) + " / " + row.road);
    log::reset_sites_for_tests();  // every place's budget full
    const size_t from = sink->lines().size();
    ASSERT_NO_FATAL_FAILURE(row.drive(clock, row.events, row.span));
    const size_t limit =
        row.peer_line ? static_cast<size_t>(row.span / session::kPeerLogEvery) + 1
                      : std::min(log::kSiteBurst + static_cast<size_t>(row.span / log::kSiteEvery) + 1,
                                 log::kSiteSpare + static_cast<size_t>(row.span / log::kSiteSpareEvery) + 1);
    const std::string carried_field = row.peer_line ? " suppressed_since_last=" : " held_back=";
    const auto lines = sink->lines();
    const std::string own = std::string(": ") + row.line + " ";
    size_t count = 0, all = 0;
    uint64_t carried = 0;
    for (size_t i = from; i < lines.size(); ++i) {
      ++all;
      if (lines[i].find(own) == std::string::npos) continue;
      ++count;
      if (const auto at = lines[i].find(carried_field); at != std::string::npos)
        carried += std::stoull(lines[i].substr(at + carried_field.size()));
    }
    std::printf("[ limited  ] \"%s\" through %s: %d events in %lld s: %zu lines (limit %zu), %llu held back and "
                "counted; %zu lines from the road's places\n",
                row.line, row.road, row.events, static_cast<long long>(row.span.count()), count, limit,
                static_cast<unsigned long long>(carried), all);
    EXPECT_GE(count, row.peer_line ? 1u : log::kSiteBurst) << "its burst is written";
    EXPECT_LE(count, limit) << "then what the place's budgets allow";
    EXPECT_GT(carried, 0u) << "what it held back is counted on a later line";
    if (row.places != 0) {
      EXPECT_LE(all, row.places * limit) << "every place of the road is limited";
    }
  }
}

// Text of `bytes` control characters (U+0000 to U+001F and U+007F, each written as an escape
// of up to six bytes), valid UTF-8 as every decoder wants it.
std::string control_text(size_t bytes) {
  std::string out(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>(i % 33 == 32 ? 0x7F : i % 33);
  return out;
}

// What `make` builds around the longest control text that keeps it within `max` bytes.
std::vector<uint8_t> longest(size_t max, const std::function<std::vector<uint8_t>(const std::string&)>& make) {
  const size_t base = make("").size();
  const size_t copies = std::max<size_t>(1, (make(control_text(1000)).size() - base + 500) / 1000);
  size_t n = (max - base) / copies;
  for (auto out = make(control_text(n));; out = make(control_text(n))) {
    if (out.size() <= max) return out;
    n -= (out.size() - max + copies - 1) / copies;
  }
}

// Every place that writes what another party sent, fed the longest text each message may
// carry: a direct connection that never authenticated, the relay, a paired viewer (whose id,
// where a line names it, is the longest a direct authentication carries), a program of the
// console user on the pairing pipe. Every line the host writes stays within the line cap,
// and each place's own line is written (so the text did reach it). A relay agent status
// over a direct connection is dropped before it is logged.
TEST_F(Logging, EveryLineIsBoundedInBytes) {
  auto sink = std::make_shared<log::MemorySink>();
  ASSERT_TRUE(log::install(sink));
  InjectedClock injected;
  ManualClock& clock = injected.clock;
  using namespace session::test;
  using Bytes = std::vector<uint8_t>;
  using test::floods::PeerSession;
  const size_t lan = test::floods::lan_message_max(), relay = test::floods::relay_message_max();
  const size_t sealed = test::floods::sealed_plaintext_max();
  const std::string viewer_id = control_text(lan - ctl(1, arr({str("")})).size() - 4);
  const auto confirm = [](const std::string& t) { return ctl(17, arr({str(t), Value::bin(Bytes(32, 9))})); };

  struct Site {
    const char* who;
    const char* line;  // a text of the place's own line; with `absent`, a text no line may hold
    bool absent;
    std::function<void(PeerSession&)> send;
    bool long_viewer_id = false;  // the viewer's id is the longest a direct authentication carries
  };
  const Site sites[] = {
      // A direct connection that never authenticated.
      {"a stranger's LAN auth (device_id)", "LAN auth refused — not an active paired client", false,
       [&](PeerSession& s) { s.stranger(longest(lan, [](auto& t) { return ctl(1, arr({str(t)})); })); }},
      {"a stranger's relay agent status", "relay agent status", true,
       [&](PeerSession& s) { s.stranger(longest(lan, [](auto& t) { return ctl(10, arr({b(false), str(t)})); })); }},
      {"a stranger's session request", "session request from unauthenticated LAN conn — ignored", false,
       [&](PeerSession& s) { s.stranger(longest(lan, [](auto& t) { return ctl(4, arr({str(t), b(false)})); })); }},
      {"a stranger's pairing confirm", "pairing confirm rejected", false,
       [&](PeerSession& s) { s.stranger(longest(lan, confirm)); }},
      {"a stranger's unpair notice", "ignoring UNPAIR_NOTIFY from non-relay source", false,
       [&](PeerSession& s) { s.stranger(longest(lan, [](auto& t) { return ctl(20, arr({str(t)})); })); }},
      {"a stranger's session end", "ignoring MSG_SESSION_END from a source that is not the live session's", false,
       [&](PeerSession& s) { s.stranger(longest(lan, [](auto& t) { return ctl(6, arr({str(t)})); })); }},
      {"a stranger's viewer capabilities", "ignoring viewer capabilities from a source that is not the live session's",
       false,
       [&](PeerSession& s) {
         s.stranger(longest(lan, [](auto& t) {
           return ctl(84, arr({str(t), b(false), arr({str(t)}), b(false), Value(), b(false), b(false), str(t),
                               b(false), str(t), Value(), u(0), b(false), b(false)}));
         }));
       }},
      // The relay.
      {"the relay's agent status (err)", "relay agent status", false,
       [&](PeerSession& s) { s.relay(longest(relay, [](auto& t) { return ctl(10, arr({b(false), str(t)})); })); }},
      {"the relay's session offer (client)", "relay session for non-active client — refusing", false,
       [&](PeerSession& s) { s.relay(longest(relay, [](auto& t) { return ctl(5, arr({str(t), str(t)})); })); }},
      {"the relay's update notice (version)", "[KL-UPDATE] relay announced an update", false,
       [&](PeerSession& s) {
         s.relay(longest(relay, [](auto& t) {
           return ctl(91, arr({str(t), str("notes"), str("https://relay.klv.invalid/m"), u(30), str(t)}));
         }));
       }},
      {"the relay's evidence request (report_id, session_id)", "[KL-EVIDENCE] relay asked for a host section", false,
       [&](PeerSession& s) {
         s.relay(longest(relay, [](auto& t) { return ctl(92, arr({str(t), str(t), u(0), u(0), str("token")})); }));
       }},
      {"the relay's Wake-on-LAN forward (target)", "[KL-HOST-WOL] dropping forward with malformed MAC", false,
       [&](PeerSession& s) { s.relay(longest(relay, [](auto& t) { return ctl(13, arr({str(t), str(t)})); })); }},
      {"the relay's pairing confirm", "pairing confirm rejected", false,
       [&](PeerSession& s) { s.relay(longest(relay, confirm)); }},
      {"the relay's unpair ack (peer)", "unpair converged", false,
       [&](PeerSession& s) { s.relay(ctl(22, arr({str(viewer_id)}))); }, true},
      {"the relay's unpair notice (initiator)", "unpair notify — local tombstone set", false,
       [&](PeerSession& s) { s.relay(ctl(20, arr({str(viewer_id)}))); }, true},
      // The paired viewer: its own session's lines, and what it sends sealed.
      {"a second connection of the viewer (client)", "session request waits beside the live session", false,
       [&](PeerSession& s) {
         s.stranger(ctl(1, arr({str(viewer_id)})));
         s.stranger(ctl(4, arr({str("hello"), b(false)})));
       },
       true},
      {"the viewer's key event that does not decode", "inbound decrypt/dispatch failed", false,
       [&](PeerSession& s) { s.viewer('0', longest(sealed, [](auto& t) { return pack(arr({str(t), str(t)})); })); }},
      // A program of the console user.
      {"a verb on the pairing pipe", "pairing pipe: unknown verb rejected", false,
       [&](PeerSession&) { test::floods::pairing_pipe_verb(control_text(test::floods::pairing_request_max())); }},
  };
  size_t all_lines = 0;
  for (const Site& site : sites) {
    SCOPED_TRACE(site.who);
    const size_t from = sink->lines().size();
    {
      PeerSession session(clock, site.long_viewer_id ? viewer_id : "viewer-1");
      ASSERT_TRUE(session.established());
      site.send(session);
    }
    const auto lines = sink->lines();
    size_t count = 0, bytes = 0, longest_line = 0, own = 0;
    for (size_t i = from; i < lines.size(); ++i) {
      ++count;
      bytes += lines[i].size();
      longest_line = std::max(longest_line, lines[i].size());
      EXPECT_LE(lines[i].size(), log::kLineMaxBytes) << lines[i].substr(0, 200);
      own += lines[i].find(site.line) != std::string::npos;
    }
    all_lines += count;
    std::printf("[ bounded  ] %s: %zu lines, %zu bytes, the longest %zu\n", site.who, count, bytes, longest_line);
    if (site.absent) {
      EXPECT_EQ(own, 0u) << "no line holds: " << site.line;
    } else {
      EXPECT_GE(own, 1u) << "its line is written: " << site.line;
    }
  }
  EXPECT_GT(all_lines, 0u);
}

// The place a line comes from, as its text shows it: the target and the message (the text
// before the first field).
std::string place_of(const std::string& line) {
  const size_t level = line.find(' ');
  size_t start = line.find(": ", level);
  if (level == std::string::npos || start == std::string::npos) return line;
  size_t end = start + 2;
  for (size_t at = line.find('=', end); at != std::string::npos; at = line.find('=', at + 1)) {
    size_t name = at;
    while (name > end && (std::islower(static_cast<unsigned char>(line[name - 1])) || line[name - 1] == '_' ||
                          std::isdigit(static_cast<unsigned char>(line[name - 1]))))
      --name;
    if (name < at && line[name - 1] == ' ') {
      end = name - 1;
      break;
    }
  }
  if (end == start + 2) end = line.size() - (line.ends_with('\n') ? 1 : 0);
  return line.substr(level + 1, end - level - 1);
}

// The host's start-up lines outlast a day of the worst a single source can make it write:
// each source drives every place it reaches (the peer's texts as long as its messages carry)
// and the day's bytes are, place by place, its longest line times the lines a place writes
// in a day (its spare lines and one every twenty seconds). The lines of the test's own
// set-up (the pairing record, the viewer's side of a handshake) are counted too, which only
// makes the figure larger.
// Whatever the source, that stays within five of the six files of 10 MiB a role's log keeps,
// so the oldest, which starts with the start-up lines, is not dropped, and a sixth is left
// for everything else the host writes that day.
TEST_F(Logging, StartUpLinesOutlastADayOfTheWorstSource) {
  // The direct-connection server binds 0.0.0.0: in a network namespace of the test's own,
  // entered while the process has one thread.
  auto net = test::NetnsPair::create();
  ASSERT_TRUE(net.ok()) << net.error().one_line();
  auto sink = std::make_shared<log::MemorySink>();
  ASSERT_TRUE(log::install(sink));
  InjectedClock injected;
  ManualClock& clock = injected.clock;
  using namespace session::test;
  using test::floods::PeerSession;
  const size_t lan = test::floods::lan_message_max(), relay = test::floods::relay_message_max();
  const auto lan_text = [&](auto make) { return longest(lan, make); };
  const auto relay_text = [&](auto make) { return longest(relay, make); };
  using Bytes = std::vector<uint8_t>;

  // Every kind of message a direct connection that never authenticated can send.
  const std::vector<Bytes> unauthenticated = {
      lan_text([](auto& t) { return ctl(1, arr({str(t)})); }),
      lan_text([](auto& t) { return ctl(10, arr({b(false), str(t)})); }),
      lan_text([](auto& t) { return ctl(4, arr({str(t), b(false)})); }),
      lan_text([](auto& t) { return ctl(17, arr({str(t), Value::bin(Bytes(32, 9))})); }),
      lan_text([](auto& t) { return ctl(6, arr({str(t)})); }),
      lan_text([](auto& t) { return ctl(20, arr({str(t)})); }),
      lan_text([](auto& t) { return ctl(22, arr({str(t)})); }),
      lan_text([](auto& t) { return ctl(5, arr({str(t), str(t)})); }),
      lan_text([](auto& t) { return ctl(13, arr({str(t), str(t)})); }),
      lan_text([](auto& t) { return ctl(91, arr({str(t)})); }),
      lan_text([](auto& t) { return ctl(92, arr({str(t), str("s"), u(0), u(0), str("t")})); }),
      lan_text([](auto& t) { return ctl(32, arr({str(t), Value::bin(Bytes(48, 1))})); }),
      lan_text([](auto& t) {
        return ctl(84, arr({str(t), b(false), arr({str(t)}), b(false), Value(), b(false), b(false), str(t), b(false),
                            str(t), Value(), u(0), b(false), b(false)}));
      }),
      raw_frame(82, 0, Bytes{0, 1}),
      raw_frame(11, 0, Bytes{0}),
      raw_frame(18, 0, pack(arr({}))),
      raw_frame(200, 0, Bytes{1}),
      Bytes{1, 0, 0, 0, 0, 0, 0, 99, 0, 0},
      raw_frame(48, 0x0C, Bytes(64, 0)),
  };
  // Every kind of message the relay sends that the host logs, the texts as long as a
  // relay message carries; a paired viewer's id in the offers, so that each ends a session.
  const std::vector<Bytes> from_relay = {
      relay_text([](auto& t) { return ctl(10, arr({b(false), str(t)})); }),
      relay_text([](auto& t) { return ctl(5, arr({str(t), str("viewer-1")})); }),
      relay_text([](auto& t) { return ctl(5, arr({str(t), str(t)})); }),
      relay_text([](auto& t) {
        return ctl(91, arr({str(t), str("notes"), str("https://relay.klv.invalid/m"), u(30), str(t)}));
      }),
      relay_text([](auto& t) { return ctl(92, arr({str(t), str(t), u(0), u(0), str("token")})); }),
      relay_text([](auto& t) { return ctl(13, arr({str(t), str(t)})); }),
      relay_text([](auto& t) { return ctl(17, arr({str(t), Value::bin(Bytes(32, 9))})); }),
      raw_frame(82, 0, Bytes{0, 0, 0, 7}),
      raw_frame(82, 0, Bytes{1, 2, 3}),
      raw_frame(11, 0, Bytes{}),
      raw_frame(11, 0, Bytes{1}),
      raw_frame(18, 0, pack(arr({}))),
  };
  struct Source {
    const char* who;
    std::function<void()> drive;
  };
  const Source sources[] = {
      {"an unauthenticated direct connection sending every kind of message",
       [&] {
         PeerSession s(clock, "viewer-1");
         for (int round = 0; round < 3; ++round)
           for (const auto& m : unauthenticated) s.stranger(m);
       }},
      {"direct connections over the server's cap",
       [&] { test::floods::lan_connects_over_the_cap(clock, 30, std::chrono::seconds(3)); }},
      {"the relay sending every kind of message",
       [&] {
         PeerSession s(clock, "viewer-1");
         for (int round = 0; round < 3; ++round)
           for (const auto& m : from_relay) s.relay(m);
       }},
      {"a connection that claimed a paired viewer's id asking for session after session",
       [&] { test::floods::session_requests_on_a_claimed_id(clock, 10, std::chrono::seconds(10)); }},
      {"the relay offering session after session for a paired viewer",
       [&] { test::floods::relay_session_offers(clock, 10, std::chrono::seconds(10)); }},
      {"a paired viewer starting session after session",
       [&] { test::floods::sessions_one_after_another(clock, 5, std::chrono::seconds(10)); }},
  };
  // A place's lines in a day, at most.
  const uint64_t day_lines = log::kSiteSpare + static_cast<uint64_t>(std::chrono::hours(24) / log::kSiteSpareEvery) + 1;
  const uint64_t files = uint64_t{kLogBackups + 1} * kLogRotateBytes;
  uint64_t worst = 0;
  for (const Source& source : sources) {
    SCOPED_TRACE(source.who);
    log::reset_sites_for_tests();
    const size_t from = sink->lines().size();
    ASSERT_NO_FATAL_FAILURE(source.drive());
    const auto lines = sink->lines();
    std::map<std::string, size_t> longest_line;
    for (size_t i = from; i < lines.size(); ++i) {
      size_t& l = longest_line[place_of(lines[i])];
      l = std::max(l, lines[i].size());
    }
    uint64_t day = 0;
    for (const auto& [place, bytes] : longest_line) day += bytes * day_lines;
    worst = std::max(worst, day);
    std::printf("[ day      ] %s: %zu places, %.1f MB a day at most (%.0f%% of the six files)\n", source.who,
                longest_line.size(), day / 1e6, 100.0 * static_cast<double>(day) / static_cast<double>(files));
    for (const auto& [place, bytes] : longest_line)
      std::printf("[ day      ]     %5zu bytes  %s\n", bytes, place.c_str());
    EXPECT_GT(longest_line.size(), 0u);
    EXPECT_LE(day, files - kLogRotateBytes) << "a day of it leaves the oldest file, and a sixth for the rest";
  }
  std::printf("[ day      ] a place writes at most %llu lines a day; the worst source %.1f MB of %.1f MB\n",
              static_cast<unsigned long long>(day_lines), worst / 1e6, files / 1e6);
}

// A role's log keeps under its cap while the process runs: a file that would pass it is
// rolled to .1 as at start-up (the older backups shifted, the oldest dropped), each line
// lands whole in one file, and the lines on either side of every roll are all there. When
// the roll is refused, the lines go on into the old file up to twice the cap, then are
// dropped and counted rather than filling the disk.
TEST_F(Logging, FileStaysUnderItsCapWhileRunning) {
  constexpr uint64_t kCap = 4096;
  constexpr int kLines = 1500;
  const fs::path folder = root_ / "drive_c/ProgramData/Kelvara";
  const auto file_of = [&](uint32_t n) { return folder / (n == 0 ? "helper.log" : "helper.log." + std::to_string(n)); };
  {
    auto guard = init_service_logging("helper", kCap);
    ASSERT_TRUE(guard.has_value());
    // Two writers, so rolls happen while lines are being queued.
    std::thread other([] {
      for (int i = 0; i < kLines; ++i) KV_INFO_UNLIMITED("t", "other line", log::field("n", i));
    });
    for (int i = 0; i < kLines; ++i) KV_INFO_UNLIMITED("t", "numbered line", log::field("n", i));
    other.join();
  }
  // Every file under the cap, five backups and no more.
  for (uint32_t n = 0; n <= kLogBackups; ++n) {
    ASSERT_TRUE(fs::exists(file_of(n))) << n;
    EXPECT_LE(fs::file_size(file_of(n)), kCap) << n;
    if (n > 0) {
      EXPECT_GT(fs::file_size(file_of(n)), kCap / 2) << n;  // rolled only when nearly full
    }
  }
  EXPECT_FALSE(fs::exists(file_of(kLogBackups + 1)));
  // Read oldest to newest: each writer's numbers run on without a gap up to its last line,
  // and every fresh file says why it began.
  std::map<std::string, std::vector<int>> seen;
  for (uint32_t n = kLogBackups + 1; n-- > 0;) {
    const auto lines = lines_of(file_of(n));
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("rolled the log to .1 (size cap while running) tag=\"helper\" cap_bytes=4096"),
              std::string::npos)
        << n << ": " << lines[0];
    for (const auto& l : lines) {
      for (const char* what : {"numbered line n=", "other line n="}) {
        if (const auto at = l.find(what); at != std::string::npos) {
          seen[what].push_back(std::stoi(l.substr(at + std::strlen(what))));
        }
      }
    }
  }
  // (A writer that finished early may have all its lines in the backups dropped since.)
  ASSERT_FALSE(seen.empty());
  for (const auto& [what, numbers] : seen) {
    EXPECT_EQ(numbers.back(), kLines - 1) << what;
    for (size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << what << " after " << numbers[i - 1];
  }

  // A roll refused (the log's name cannot move): the file grows to twice the cap at most.
  log::uninstall_for_tests();
  ASSERT_TRUE(winsim::add_fault_rule({"MoveFileExW", "helper.log", win::ERROR_WRITE_PROTECT, 1, 0}).ok());
  {
    auto guard = init_service_logging("helper", kCap);
    ASSERT_TRUE(guard.has_value());
    for (int i = 0; i < kLines; ++i) KV_INFO_UNLIMITED("t", "refused roll line", log::field("n", i));
  }
  EXPECT_LE(fs::file_size(file_of(0)), 2 * kCap);
  const auto kept = lines_of(file_of(0));
  EXPECT_NE(std::find_if(kept.begin(), kept.end(),
                         [](const std::string& l) { return l.find("refused roll line n=0") != std::string::npos; }),
            kept.end());
}

// bob, a standard user, reads the running helper's log and keeps it open (sharing reading
// and writing, as he must while the helper writes it, but not its deletion), so its name
// can never move. The log still keeps under its cap: each roll copies the lines out to a
// backup and empties the file in place, and no line is lost.
TEST_F(Logging, AReaderHoldingTheLiveLogNeverStopsItsRoll) {
  constexpr uint64_t kCap = 4096;
  constexpr int kLines = 250;  // past twice the cap, within the files kept: every line is kept
  const fs::path folder = root_ / "drive_c/ProgramData/Kelvara";
  std::optional<win::File> held;
  // carol, an administrator, reads the log as it is written (users other than the
  // administrators may not open it at all).
  ASSERT_TRUE(winsim::set_administrator("carol", true).ok());
  {
    auto guard = init_service_logging("helper", kCap);
    ASSERT_TRUE(guard.has_value());
    set_env("WINSIM_PROCESS_USER", "bob");
    auto refused = win::create_file("C:\\ProgramData\\Kelvara\\helper.log", win::GENERIC_READ, kShareAllForTest,
                                    win::OPEN_EXISTING);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().os_code(), win::ERROR_ACCESS_DENIED);
    set_env("WINSIM_PROCESS_USER", "carol");
    // Sharing less than the writer uses is refused: reading and appending.
    for (const win::DWORD share : {0u, unsigned(win::FILE_SHARE_READ), unsigned(win::FILE_SHARE_WRITE)})
      EXPECT_FALSE(win::create_file("C:\\ProgramData\\Kelvara\\helper.log", win::GENERIC_READ, share,
                                    win::OPEN_EXISTING)
                       .ok())
          << share;
    auto f = win::create_file("C:\\ProgramData\\Kelvara\\helper.log", win::GENERIC_READ,
                              win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, win::OPEN_EXISTING);
    set_env("WINSIM_PROCESS_USER", "SYSTEM");
    ASSERT_TRUE(f.ok()) << f.error().one_line();
    held = std::move(f).value();
    for (int i = 0; i < kLines; ++i) KV_INFO_UNLIMITED("t", "numbered line", log::field("n", i));
  }
  EXPECT_TRUE(fs::exists(folder / "helper.log.1"));
  std::vector<int> seen;
  for (uint32_t n = 0; n <= 2 * kLogBackups; ++n) {
    const fs::path file = folder / (n == 0 ? "helper.log" : "helper.log." + std::to_string(n));
    if (!fs::exists(file)) continue;
    EXPECT_LE(fs::file_size(file), kCap) << file;
    for (const auto& l : lines_of(file))
      if (const auto at = l.find("numbered line n="); at != std::string::npos)
        seen.push_back(std::stoi(l.substr(at + std::strlen("numbered line n="))));
  }
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), size_t(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[i], i);
}

// bob, a standard user who may read the log's backups (an earlier build left them readable
// by users), takes an oplock on one of them (read-write-handle, never acknowledged) while
// the helper runs: its next roll must rename or delete that backup and waits on him for as
// long as he likes. Each backup in turn: the lines keep going into the current file, none
// is lost, and the process's end (the guard dropped) is never held by the roll.
TEST_F(Logging, AnOplockedBackupNeverHangsTheExit) {
  constexpr uint64_t kCap = 4096;
  constexpr int kLines = 400;  // several caps: a roll is due, and lines go on after it holds
  const fs::path folder = root_ / "drive_c/ProgramData/Kelvara";
  const auto file_of = [&](uint32_t n) { return folder / (n == 0 ? "helper.log" : "helper.log." + std::to_string(n)); };
  // The process runs on a clock the test moves: real time until a roll waits on bob.
  const fs::path clock_file = root_ / "process.clock";
  ASSERT_TRUE(winsim::create_process_clock(clock_file).ok());
  auto clock = winsim::open_process_clock(clock_file);
  ASSERT_TRUE(clock.ok()) << clock.error().one_line();
  // Kept after the test: a thread left behind may still read it.
  static std::unique_ptr<Clock> kept;
  kept = std::move(*clock);
  set_process_clock(kept.get());
  struct SystemClockAgain {
    ~SystemClockAgain() { set_process_clock(nullptr); }
  } system_clock_again;
  for (uint32_t held = 1; held <= kLogBackups; ++held) {
    SCOPED_TRACE("helper.log." + std::to_string(held));
    log::uninstall_for_tests();
    std::optional<LogGuard> guard = init_service_logging("helper", kCap);
    ASSERT_TRUE(guard.has_value());
    // Every backup there, as after a day of running, readable by users.
    for (uint32_t n = 1; n <= kLogBackups; ++n) {
      if (!fs::exists(file_of(n))) test::write_host_file(file_of(n), "older lines\n");
      as_an_earlier_build_left_it("C:\\ProgramData\\Kelvara\\helper.log." + std::to_string(n));
    }
    const std::string name = "C:\\ProgramData\\Kelvara\\helper.log." + std::to_string(held);
    test::ChildProcess bob(std::string(KV_WINSIM_BIN) + " oplock hold '" + name +
                           "' --user bob --session 2 --level rwh --ack never");
    test::Lines said(bob, "bob");
    ASSERT_TRUE(said.next("ready", std::chrono::seconds(20))) << said.dump();
    const std::string run = "run" + std::to_string(held);
    const size_t noted = winsim::held_calls_noted();
    for (int i = 0; i < kLines; ++i) KV_INFO_UNLIMITED("t", "held roll line", log::field("run", run), log::field("n", i));
    const auto start = std::chrono::steady_clock::now();
    auto exit = std::async(std::launch::async, [&] { guard.reset(); });
    // Once the roll waits on him, the process clock moves past the roll's deadline.
    bool ended = false, moved = false;
    while (!ended && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
      ended = exit.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready;
      if (!moved && winsim::held_calls_noted() > noted) {
        ASSERT_TRUE(winsim::advance_process_clock(clock_file, log::kRollDeadline).ok());
        moved = true;
      }
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(ended) << "the end of the process waited on bob's oplock";
    // Every line of the run is in a file (looked at while bob still holds the backup).
    std::vector<int> seen;
    for (uint32_t n = 0; n <= 2 * kLogBackups; ++n) {
      if (!fs::exists(file_of(n))) continue;
      for (const auto& l : lines_of(file_of(n)))
        if (l.find("run=\"" + run + "\"") != std::string::npos)
          if (const auto at = l.find(" n="); at != std::string::npos) seen.push_back(std::stoi(l.substr(at + 3)));
    }
    bob.stop();  // his end lets the roll go on, and an unmended writer end
    exit.wait();
    // The roll that waited on him ends (before the next round's backups are laid down).
    EXPECT_TRUE(test::eventually([] { return !test::thread_named("kelvara-log-roll"); }, std::chrono::seconds(20)))
        << "the roll left behind never ended";
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(seen.size(), size_t(kLines)) << "the end took " << took.count() << " ms";
    std::printf("helper.log.%u held: the end took %lld ms\n", held, static_cast<long long>(took.count()));
  }
}

// bob opened helper.log between two runs of the helper (a restart, a change of console
// session), sharing nothing, and a backup too, both left readable by users by an earlier
// build (this one closes them to him); he holds both across the next run. That run
// steps past them: it says so, writes to a fresh file at the first backup name, rolls past
// them, and loses no line; the files he holds stay as they were. After he lets go, the next
// run has its log at its name again.
TEST_F(Logging, ALogHeldBetweenRunsIsSteppedPast) {
  constexpr uint64_t kCap = 4096;
  constexpr int kLines = 250;
  const fs::path folder = root_ / "drive_c/ProgramData/Kelvara";
  const std::string log = "C:\\ProgramData\\Kelvara\\helper.log";
  const auto file_of = [&](uint32_t n) { return folder / (n == 0 ? "helper.log" : "helper.log." + std::to_string(n)); };
  {
    auto guard = init_service_logging("helper", kCap);  // an earlier run
    ASSERT_TRUE(guard.has_value());
    KV_INFO_UNLIMITED("t", "the earlier run");
  }
  log::uninstall_for_tests();
  for (uint32_t n = 1; n <= kLogBackups; ++n) test::write_host_file(file_of(n), "backup " + std::to_string(n) + "\n");
  for (uint32_t n = 0; n <= kLogBackups; ++n)
    as_an_earlier_build_left_it(n == 0 ? log : log + "." + std::to_string(n));
  const std::string earlier = test::read_host_file(file_of(0));
  std::vector<win::File> holds;
  set_env("WINSIM_PROCESS_USER", "bob");
  for (const std::string& name : {log, log + ".3"}) {
    auto f = win::create_file(name, win::GENERIC_READ, 0, win::OPEN_EXISTING);
    ASSERT_TRUE(f.ok()) << name << ": " << f.error().one_line();
    holds.push_back(std::move(f).value());
  }
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  {
    auto guard = init_service_logging("helper", kCap);
    ASSERT_TRUE(guard.has_value());
    for (int i = 0; i < kLines; ++i) KV_INFO_UNLIMITED("t", "numbered line", log::field("n", i));
  }
  EXPECT_EQ(test::read_host_file(file_of(0)), earlier);
  EXPECT_EQ(test::read_host_file(file_of(3)), "backup 3\n");
  std::vector<int> seen;
  bool said = false, started = false;
  for (uint32_t n = 1; n <= 2 * kLogBackups; ++n) {
    if (n == 3 || !fs::exists(file_of(n))) continue;
    EXPECT_LE(fs::file_size(file_of(n)), kCap) << n;
    for (const auto& l : lines_of(file_of(n))) {
      if (const auto at = l.find("numbered line n="); at != std::string::npos)
        seen.push_back(std::stoi(l.substr(at + std::strlen("numbered line n="))));
      started = started || l.find("service logging to file tag=\"helper\" path=\"C:\\\\ProgramData\\\\Kelvara\\\\"
                                  "helper.log.1\"") != std::string::npos;
      said = said || l.find(" WARN kelvara_host_service::service: stepped past log files that another process holds "
                            "open; they stay as they are held=\"C:\\\\ProgramData\\\\Kelvara\\\\helper.log, "
                            "C:\\\\ProgramData\\\\Kelvara\\\\helper.log.3\"") != std::string::npos;
    }
  }
  EXPECT_TRUE(started);
  EXPECT_TRUE(said);
  EXPECT_FALSE(fs::exists(file_of(2 * kLogBackups + 1)));
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), size_t(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[i], i);

  // Let go: the next run writes at the log's name.
  holds.clear();
  log::uninstall_for_tests();
  {
    auto guard = init_service_logging("helper", kCap);
    ASSERT_TRUE(guard.has_value());
    KV_INFO_UNLIMITED("t", "the run after");
  }
  const auto after = lines_of(file_of(0));
  ASSERT_FALSE(after.empty());
  EXPECT_NE(after.back().find("the run after"), std::string::npos) << after.back();
}

// bob holds a file of the helper's log with an oplock he never acknowledges, from before
// the helper starts (an earlier build left the log's files readable by users). Opening and
// rotating the log at the start waits on him at most the start's deadline: the helper goes
// on with a log (beside the held file, or the held backup's rotation skipped), says what it
// met, and loses no line; what he holds stays as it was. Once he lets go, the next start is
// as on a machine where nobody held anything.
TEST_F(Logging, AnOplockedLogOrBackupNeverHoldsTheStart) {
  const fs::path folder = root_ / "drive_c/ProgramData/Kelvara";
  const std::string log = "C:\\ProgramData\\Kelvara\\helper.log";
  const auto name_of = [&](uint32_t n) { return n == 0 ? log : log + "." + std::to_string(n); };
  const auto file_of = [&](uint32_t n) { return folder / (n == 0 ? "helper.log" : "helper.log." + std::to_string(n)); };
  const fs::path clock_file = root_ / "process.clock";
  ASSERT_TRUE(winsim::create_process_clock(clock_file).ok());
  auto clock = winsim::open_process_clock(clock_file);
  ASSERT_TRUE(clock.ok()) << clock.error().one_line();
  static std::unique_ptr<Clock> kept;  // a call left behind may still read it
  kept = std::move(*clock);
  set_process_clock(kept.get());
  struct SystemClockAgain {
    ~SystemClockAgain() { set_process_clock(nullptr); }
  } system_clock_again;

  struct Row {
    const char* what;
    uint32_t held;  // the file bob holds: 0 the log, n backup n
    const char* level;
    bool full;         // the log has reached its cap: the start rotates it
    bool beside;       // the lines go to a fresh file beside the log (else to the log)
    std::string said;  // what the log says of it
  };
  const std::string stepped = "stepped past log files that another process holds open; they stay as they are";
  const std::string skipped = "log rotation skipped \xE2\x80\x94 appending to the existing file";
  const Row rows[] = {
      {"the log, read-write-handle", 0, "rwh", false, true, stepped},
      {"the log, read-write-handle, at its cap", 0, "rwh", true, true, stepped},
      {"the log, read-handle, at its cap", 0, "rh", true, true, stepped},
      {"a backup, read-handle, at the cap", 3, "rh", true, false, skipped},
      {"the first backup, read-write-handle, at the cap", 1, "rwh", true, false, skipped},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    log::uninstall_for_tests();
    fs::remove_all(folder);
    fs::create_directories(folder);
    // The files an earlier build left: the log and five backups, readable by users.
    test::write_host_file(file_of(0), "the earlier build's lines\n");
    if (row.full) {
      ASSERT_EQ(::truncate(file_of(0).c_str(), static_cast<off_t>(kLogRotateBytes)), 0);
    }
    for (uint32_t n = 1; n <= kLogBackups; ++n) test::write_host_file(file_of(n), "backup " + std::to_string(n) + "\n");
    for (uint32_t n = 0; n <= kLogBackups; ++n) as_an_earlier_build_left_it(name_of(n));
    const std::string held_before = test::read_host_file(file_of(row.held));
    test::ChildProcess bob(std::string(KV_WINSIM_BIN) + " oplock hold '" + name_of(row.held) +
                           "' --user bob --session 2 --level " + row.level + " --ack never");
    test::Lines bob_said(bob, "bob");
    ASSERT_TRUE(bob_said.next("ready", std::chrono::seconds(20))) << bob_said.dump();

    // The start, on its own thread; the clock moves past the deadline each time a call
    // begins to wait on him.
    size_t noted = winsim::held_calls_noted();
    std::optional<LogGuard> guard;
    auto start = std::async(std::launch::async, [&] { guard = init_service_logging("helper"); });
    bool ended = false, moved = false;
    const auto began = std::chrono::steady_clock::now();
    while (!ended && std::chrono::steady_clock::now() - began < std::chrono::seconds(30)) {
      ended = start.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready;
      if (const size_t now_noted = winsim::held_calls_noted(); !ended && now_noted > noted) {
        ASSERT_TRUE(winsim::advance_process_clock(clock_file, std::chrono::seconds(6)).ok());
        noted = now_noted;
        moved = true;
      }
    }
    if (!ended) {
      bob.stop();  // lets the start end, so the test fails instead of hanging
      start.wait();
    }
    ASSERT_TRUE(ended) << "the start waited on bob's oplock";
    EXPECT_TRUE(moved) << "no call of the start met his oplock";
    ASSERT_TRUE(guard.has_value());
    KV_INFO_UNLIMITED("t", "a line of the run");
    guard.reset();

    // The file the run wrote: the log, or a name no file had before the run.
    uint32_t written = 0;
    for (uint32_t n = 0; n <= 2 * kLogBackups; ++n)
      if (fs::exists(file_of(n)) && test::read_host_file(file_of(n)).find("a line of the run") != std::string::npos)
        written = n;
    if (row.beside) EXPECT_GT(written, kLogBackups) << "the run's lines are not in a fresh file";
    else EXPECT_EQ(written, 0u) << "the run's lines are not in the log";
    const auto lines = lines_of(file_of(written));
    const auto has = [&](const std::string& text) {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    std::string quoted;  // the path as the log writes it, backslashes escaped
    for (const char c : name_of(written)) quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_TRUE(has("service logging to file tag=\"helper\" path=\"" + quoted + "\""));
    EXPECT_TRUE(has(row.said + " ")) << row.said;
    EXPECT_TRUE(has("within 5 s")) << "the warning names the deadline that passed";
    EXPECT_TRUE(has("a line of the run"));
    if (::testing::Test::HasFailure()) {
      for (uint32_t n = 0; n <= 2 * kLogBackups; ++n)
        if (fs::exists(file_of(n))) std::printf("--- %s\n%s", name_of(n).c_str(), test::read_host_file(file_of(n)).substr(0, 3000).c_str());
    }
    EXPECT_EQ(test::read_host_file(file_of(row.held)), held_before) << "what bob holds changed";
    bob.stop();
    // What was left behind on him ends once he lets go (before the next row lays its files).
    EXPECT_TRUE(test::eventually([] { return !test::thread_named("log-start"); }, std::chrono::seconds(20)))
        << "a call left behind never ended";
  }
  // He let go: the next start writes at the log's name, with nothing to say of holds.
  log::uninstall_for_tests();
  {
    auto guard = init_service_logging("helper");
    ASSERT_TRUE(guard.has_value());
    KV_INFO_UNLIMITED("t", "the start after");
  }
  const std::string after = test::read_host_file(file_of(0));
  EXPECT_NE(after.find("the start after"), std::string::npos);
  EXPECT_EQ(after.find("stepped past"), std::string::npos) << after;
  // Every file of the log is the host's alone now: bob can hold none of them again.
  set_env("WINSIM_PROCESS_USER", "bob");
  for (uint32_t n = 0; n <= 2 * kLogBackups; ++n) {
    if (!fs::exists(file_of(n))) continue;
    auto f = win::create_file(name_of(n), win::GENERIC_READ, kShareAllForTest, win::OPEN_EXISTING);
    EXPECT_FALSE(f.ok()) << name_of(n);
  }
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
}

// The names of a log's files in a folder listing: the number after the log's name (0 for the
// log itself), for each file of the log there.
std::map<uint32_t, fs::path> files_of_log(const fs::path& folder, const std::string& log_name) {
  std::map<uint32_t, fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name == log_name) out[0] = e.path();
    else if (name.rfind(log_name + ".", 0) == 0 && name.size() > log_name.size() + 1 &&
             std::all_of(name.begin() + log_name.size() + 1, name.end(), [](char c) { return std::isdigit(c); }))
      out[std::stoul(name.substr(log_name.size() + 1))] = e.path();
  }
  return out;
}

// bob holds the operator command's log (service-cli.log, readable by users as an earlier
// build left it) with a read-write-handle oplock he never acknowledges, and an earlier
// build's backup the same way, across twelve starts of the command, each a process of its
// own (--stop, with no service to stop). Every start writes its lines to a fresh file of the
// machine folder, none to standard error alone: once every backup name has a file, the
// oldest that nobody holds makes room, so the files left are the newest starts', within the
// backup names, each under the cap. What bob holds stays as it was.
TEST_F(Logging, EveryHeldStartStillLogsToAFile) {
  constexpr int kStarts = 12;
  const fs::path folder = root_ / "drive_c/ProgramData/Kelvara";
  const std::string log = "C:\\ProgramData\\Kelvara\\service-cli.log";
  const uint32_t held_backup = 3;
  fs::create_directories(folder);
  test::write_host_file(folder / "service-cli.log", "the earlier build's lines\n");
  test::write_host_file(folder / ("service-cli.log." + std::to_string(held_backup)), "the earlier build's backup\n");
  as_an_earlier_build_left_it(log);
  as_an_earlier_build_left_it(log + "." + std::to_string(held_backup));
  std::vector<std::unique_ptr<test::ChildProcess>> bob;
  for (const std::string& name : {log, log + "." + std::to_string(held_backup)}) {
    bob.push_back(std::make_unique<test::ChildProcess>(std::string(KV_WINSIM_BIN) + " oplock hold '" + name +
                                                       "' --user bob --session 2 --level rwh --ack never"));
    test::Lines said(*bob.back(), "bob");
    ASSERT_TRUE(said.next("ready", std::chrono::seconds(20))) << said.dump();
  }
  const auto held_before = [&] {
    return test::read_host_file(folder / "service-cli.log") +
           test::read_host_file(folder / ("service-cli.log." + std::to_string(held_backup)));
  }();

  const std::string started = "service logging to file tag=\"service-cli\" path=";
  // The pid each start's first line names, in the order of the starts.
  std::vector<std::string> pids;
  for (int start = 1; start <= kStarts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const auto ran = test::run_past_held_calls(root_ / "start.clock", async::kUserFileDeadline, [](const std::string& on_clock) {
      return test::run_command("env WINSIM_PROCESS_USER=SYSTEM WINSIM_PROCESS_SESSION=0 " + on_clock +
                               " timeout -k 10 120 '" + std::string(KV_HOST_SERVICE_BIN) + "' --stop");
    });
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_EQ((ran.out + ran.err).find("using stderr"), std::string::npos) << ran.out << ran.err;

    // The file this start wrote: the one whose first line names a pid no start named before.
    const auto files = files_of_log(folder, "service-cli.log");
    std::string listing;
    for (const auto& [n, path] : files) listing += path.filename().string() + " ";
    std::vector<uint32_t> written;
    std::map<std::string, uint32_t> pid_at;
    for (const auto& [n, path] : files) {
      if (n == 0 || n == held_backup) continue;
      const auto lines = lines_of(path);
      ASSERT_FALSE(lines.empty()) << path;
      const size_t at = lines[0].find(" pid=");
      ASSERT_TRUE(lines[0].find(started) != std::string::npos && at != std::string::npos)
          << path << " does not begin with a start's first line: " << lines[0];
      const std::string pid = lines[0].substr(at + 5);
      pid_at[pid] = n;
      if (std::find(pids.begin(), pids.end(), pid) == pids.end()) {
        written.push_back(n);
        pids.push_back(pid);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
          return l.find("service not installed; nothing to stop") != std::string::npos;
        })) << "the start's later lines are not in its file " << path;
      }
    }
    ASSERT_EQ(written.size(), 1u) << "the files of the log: " << listing;

    // Within the backup names, each under the cap; the starts' files the newest ones.
    EXPECT_LE(files.rbegin()->first, 2 * kLogBackups) << listing;
    for (const auto& [n, path] : files) EXPECT_LE(fs::file_size(path), kLogRotateBytes) << path;
    const size_t kept = std::min<size_t>(pids.size(), 2 * kLogBackups - 1);  // every name but the held backup
    EXPECT_EQ(pid_at.size(), kept) << listing;
    for (size_t i = pids.size() - kept; i < pids.size(); ++i)
      EXPECT_TRUE(pid_at.count(pids[i])) << "the file of start " << i + 1 << " went before an older one";
    EXPECT_EQ(test::read_host_file(folder / "service-cli.log") +
                  test::read_host_file(folder / ("service-cli.log." + std::to_string(held_backup))),
              held_before)
        << "what bob holds changed";
  }
  EXPECT_EQ(pids.size(), size_t(kStarts));
}

// A start whose log's own name another process holds, when the other names of the log are
// taken too: bob holds every name sharing nothing (files an earlier build left readable by
// users), or the folder is full of files that earlier held starts left. The start's lines
// still go to a file (the spare name past the backups while he holds every other, never a
// second one); with the folder full, lines past the cap roll on within the backup names,
// losing none; what he holds stays as it was.
TEST_F(Logging, AStartWithEveryNameOfItsLogTakenStillLogsToAFile) {
  constexpr uint64_t kCap = 4096;
  const fs::path folder = root_ / "drive_c/ProgramData/Kelvara";
  const std::string log = "C:\\ProgramData\\Kelvara\\helper.log";
  const auto name_of = [&](uint32_t n) { return n == 0 ? log : log + "." + std::to_string(n); };
  const auto file_of = [&](uint32_t n) { return folder / (n == 0 ? "helper.log" : "helper.log." + std::to_string(n)); };
  const uint32_t spare = 2 * kLogBackups + 1;
  struct Row {
    const char* what;
    bool every_name_held;  // else only the log's own name, the backups being earlier starts' files
    int runs;              // starts one after another, the holds kept
    int lines;             // lines each run writes
    uint32_t top;          // the highest number a file of the log may have
  };
  const Row rows[] = {
      {"every name held, two starts", true, 2, 10, spare},
      {"a folder full of earlier starts' files, lines past the cap", false, 2, 150, 2 * kLogBackups},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    log::uninstall_for_tests();
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (uint32_t n = 0; n <= 2 * kLogBackups; ++n) {
      test::write_host_file(file_of(n), "left before, " + std::to_string(n) + "\n");
      if (row.every_name_held || n == 0) as_an_earlier_build_left_it(name_of(n));
    }
    std::map<uint32_t, std::string> held;
    std::vector<win::File> holds;
    set_env("WINSIM_PROCESS_USER", "bob");
    for (uint32_t n = 0; n <= (row.every_name_held ? 2 * kLogBackups : 0); ++n) {
      auto f = win::create_file(name_of(n), win::GENERIC_READ, 0, win::OPEN_EXISTING);
      ASSERT_TRUE(f.ok()) << name_of(n) << ": " << f.error().one_line();
      holds.push_back(std::move(f).value());
      held[n] = test::read_host_file(file_of(n));
    }
    set_env("WINSIM_PROCESS_USER", "SYSTEM");
    for (int run = 0; run < row.runs; ++run) {
      log::uninstall_for_tests();
      const std::string tag = "run" + std::to_string(run);
      {
        auto guard = init_service_logging("helper", kCap);
        ASSERT_TRUE(guard.has_value()) << "the start's lines went to standard error";
        for (int i = 0; i < row.lines; ++i)
          KV_INFO_UNLIMITED("t", "numbered line", log::field("run", tag), log::field("n", i));
      }
      std::vector<int> seen;
      const auto files = files_of_log(folder, "helper.log");
      for (const auto& [n, path] : files) {
        EXPECT_LE(n, row.top) << path;
        if (held.count(n)) continue;
        EXPECT_LE(fs::file_size(path), kCap) << path;
        for (const auto& l : lines_of(path))
          if (l.find("run=\"" + tag + "\"") != std::string::npos)
            if (const auto at = l.find(" n="); at != std::string::npos) seen.push_back(std::stoi(l.substr(at + 3)));
      }
      std::sort(seen.begin(), seen.end());
      seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
      EXPECT_EQ(seen.size(), size_t(row.lines)) << "lines of " << tag << " lost";
      for (const auto& [n, text] : held) EXPECT_EQ(test::read_host_file(file_of(n)), text) << "he holds " << n;
    }
    holds.clear();
  }
}

}  // namespace
}  // namespace kv::service
