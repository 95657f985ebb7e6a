/*
 * Checks how the simulated machine counts calls that change its disk, dies after a chosen one, and
 * loses unflushed content when the power goes; a last test covers file attributes of links. The
 * tests act through the win:: calls and compare the outcome with the host files under
 * root_/drive_c, where the machine keeps drive C. The mutation count and the armed crash persist
 * from call to call, so disarm_crash() has to run wherever counting or working should start
 * afresh.
 */
#include "platform/sim/winsim_crash.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/win/file_attributes.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_files.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

class WinsimCrash : public test::MachineTest {
 protected:
  // Disarms before the base class tears down, so that an armed crash can't throw from a later
  // mutating call.
  void TearDown() override {
    winsim::disarm_crash();
    MachineTest::TearDown();
  }
};

// The rows run in order and build on each other: C:\b is written, moved to C:\c and then deleted,
// so reordering them changes what the calls meet.
TEST_F(WinsimCrash, CountsExactlyTheCallsThatChangeTheDisk) {
  ASSERT_TRUE(win::write_file("C:\\seed", "s", false).ok());
  struct Case {
    const char* name;
    std::function<void()> call;
    // Win32 calls expected, not helper calls: an unflushed write_file is create plus write, 2, and
    // a flush makes it 3. create_directory_all adds only 1 even though it makes both e and e\f.
    uint64_t counted;
  } cases[] = {
      {"CreateFileW CREATE_ALWAYS", [] { (void)win::create_file("C:\\a", win::GENERIC_WRITE, 0, win::CREATE_ALWAYS); }, 1},
      {"CreateFileW OPEN_ALWAYS", [] { (void)win::create_file("C:\\a", win::GENERIC_READ, 0, win::OPEN_ALWAYS); }, 1},
      {"CreateFileW OPEN_EXISTING", [] { (void)win::create_file("C:\\seed", win::GENERIC_WRITE, 0, win::OPEN_EXISTING); }, 0},
      {"whole-file read", [] { (void)win::read_file("C:\\seed"); }, 0},
      {"metadata and listing", [] { (void)win::file_metadata("C:\\seed"), (void)win::list_directory("C:\\"); }, 0},
      {"unflushed whole-file write", [] { (void)win::write_file("C:\\b", "b", false); }, 2},
      {"flushed whole-file write", [] { (void)win::write_file("C:\\b", "b", true); }, 3},
      {"MoveFileExW", [] { (void)win::move_file("C:\\b", "C:\\c", 0); }, 1},
      {"DeleteFileW", [] { (void)win::delete_file("C:\\c"); }, 1},
      {"CreateDirectoryW, both forms", [] { (void)win::create_directory("C:\\d"), (void)win::create_directory_all("C:\\e\\f"); }, 2},
      {"RemoveDirectoryW", [] { (void)win::remove_directory("C:\\d"); }, 1},
      {"a failing call counts too", [] { (void)win::delete_file("C:\\absent"); }, 1},
  };
  for (const auto& c : cases) {
    // Also sets the count back to zero, which keeps the seed file's calls and the previous row's
    // out of this row.
    winsim::disarm_crash();
    c.call();
    EXPECT_EQ(winsim::mutation_count(), c.counted) << c.name;
  }
}

TEST_F(WinsimCrash, TheNthCallDoesItsWorkThenEveryMutatingCallThrowsUntilDisarmed) {
  winsim::crash_after_mutations(2);  // create, then write: the flush never happens
  try {
    (void)win::write_file("C:\\x", "payload", true);
    FAIL() << "no crash";
  } catch (const winsim::SimulatedCrash& c) {
    // Counted from 1: CreateFileW was the first call and WriteFile the second.
    EXPECT_EQ(c.operation, 2u);
    EXPECT_EQ(c.call, "WriteFile");
    EXPECT_EQ(c.object, "C:\\x");
  }
  // The crash comes after the second call's work, so the whole payload is on the host disk.
  EXPECT_EQ(test::read_host_file(root_ / "drive_c/x"), "payload");
  EXPECT_TRUE(winsim::has_unflushed_content("C:\\x"));
  // Unlike the call that reached the limit, later ones throw before doing their work, so the file
  // survives this delete.
  EXPECT_THROW((void)win::delete_file("C:\\x"), winsim::SimulatedCrash) << "the process is dead";
  EXPECT_TRUE(fs::exists(root_ / "drive_c/x")) << "a dead process changes nothing more";
  EXPECT_TRUE(win::read_file("C:\\x").ok()) << "reads are not mutations";

  winsim::disarm_crash();
  EXPECT_TRUE(win::delete_file("C:\\x").ok());
  // One, not three or more: disarming dropped the earlier calls from the count.
  EXPECT_EQ(winsim::mutation_count(), 1u);
}

TEST_F(WinsimCrash, PowerLossEmptiesOnlyTheFilesWhoseLastWriteWasNotFlushed) {
  ASSERT_TRUE(win::create_directory_all("C:\\s\\sub").ok());
  ASSERT_TRUE(win::write_file("C:\\s\\flushed", "kept", true).ok());
  ASSERT_TRUE(win::write_file("C:\\s\\loose", "lost", false).ok());
  ASSERT_TRUE(win::write_file("C:\\s\\sub\\moved-loose", "lost too", false).ok());
  // The unflushed mark must follow the file, as the loss reports and empties it under its new
  // name.
  ASSERT_TRUE(win::move_file("C:\\s\\sub\\moved-loose", "C:\\s\\renamed", 0).ok());
  test::write_host_file(root_ / "drive_c/s/laid-down", "by the test, never marked");
  // A loose file outside the machine, reached through a link, is not the machine's.
  const fs::path outside = root_.parent_path() / (root_.filename().string() + "-outside");
  // A sibling of root_, so the test removes it itself at the end.
  fs::create_directories(outside);
  test::write_host_file(outside / "f", "outside");
  fs::create_directory_symlink(outside, root_ / "drive_c/s/link");
  // Goes through the machine unflushed, so only its place outside the root spares it below.
  ASSERT_TRUE(win::write_file("C:\\s\\link\\f", "outside, unflushed", false).ok());

  const std::vector<std::string> want = {"C:\\s\\loose", "C:\\s\\renamed"};
  EXPECT_EQ(winsim::simulate_power_loss(), want);
  EXPECT_EQ(test::read_host_file(root_ / "drive_c/s/flushed"), "kept");
  EXPECT_EQ(test::read_host_file(root_ / "drive_c/s/loose"), "");
  EXPECT_EQ(test::read_host_file(root_ / "drive_c/s/renamed"), "");
  EXPECT_EQ(test::read_host_file(root_ / "drive_c/s/laid-down"), "by the test, never marked");
  EXPECT_EQ(test::read_host_file(outside / "f"), "outside, unflushed");
  // Emptying a file clears its mark, which is why a second loss returns an empty list.
  EXPECT_FALSE(winsim::has_unflushed_content("C:\\s\\loose"));
  EXPECT_TRUE(winsim::simulate_power_loss().empty()) << "a second loss finds nothing more to empty";
  fs::remove_all(outside);
}

TEST_F(WinsimCrash, FileAttributesAnswerForALinkItself) {
  fs::create_directories(root_ / "drive_c/t/dir");
  test::write_host_file(root_ / "drive_c/t/file", "x");
  fs::create_directory_symlink(root_ / "drive_c/t/dir", root_ / "drive_c/t/dirlink");
  fs::create_symlink(root_ / "drive_c/t/file", root_ / "drive_c/t/filelink");
  // The target is never created, so an answer that followed the link would fail.
  fs::create_symlink(root_ / "drive_c/t/gone", root_ / "drive_c/t/dangling");
  struct Case {
    const char* path;
    win::DWORD attrs;  // 0: an error is expected
    win::DWORD error;
  } cases[] = {
      {"C:\\t\\dir", win::FILE_ATTRIBUTE_DIRECTORY, 0},
      {"C:\\t\\file", win::FILE_ATTRIBUTE_ARCHIVE, 0},
      {"C:\\t\\dirlink", win::FILE_ATTRIBUTE_DIRECTORY | win::FILE_ATTRIBUTE_REPARSE_POINT, 0},
      {"C:\\t\\filelink", win::FILE_ATTRIBUTE_REPARSE_POINT, 0},
      {"C:\\t\\dangling", win::FILE_ATTRIBUTE_REPARSE_POINT, 0},
      {"C:\\t\\absent", 0, win::ERROR_FILE_NOT_FOUND},
      {"C:\\t\\no-folder\\absent", 0, win::ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    auto a = win::file_attributes(c.path);
    // Every successful row expects at least one attribute bit, which leaves 0 free to mean an
    // error.
    if (c.attrs) {
      ASSERT_TRUE(a.ok()) << c.path << ": " << a.error().one_line();
      EXPECT_EQ(*a, c.attrs) << c.path;
    } else {
      ASSERT_FALSE(a.ok()) << c.path;
      EXPECT_EQ(a.error().os_code(), c.error) << c.path;
    }
  }
  // Added after the loop because it would make the first row, C:\t\dir, fail.
  ASSERT_TRUE(winsim::add_fault_rule({"GetFileAttributesW", "\\t\\dir", win::ERROR_ACCESS_DENIED}).ok());
  EXPECT_EQ(win::file_attributes("C:\\t\\dir").error().os_code(), win::ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace kv
