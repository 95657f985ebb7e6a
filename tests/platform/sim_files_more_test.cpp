// The simulated machine's drives, link metadata, attributes, handle queries, alternate
// data streams and recycle bin.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/win/file_attributes.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/recycle_bin.hpp"
#include "platform/win/streams.hpp"
#include "platform/win/volumes.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/support/testsupport.hpp"

namespace sim_files_more_test {

namespace win = kv::win;
namespace fs = std::filesystem;

// Checks the simulated file system from both sides. Files, links and pipes are made on the host at
// the place host() gives for a Windows path and then examined through the win functions, or
// changed through those functions and examined on the host. The tests after the drive test build
// what they need under C:\d. Some go further and change the machine through the winsim binary, an
// injected fault or a rename behind an open handle, to show that the win functions follow its
// current state. Failures are told apart by the Windows error code the result carries.
class SimFilesMore : public kv::test::MachineTest {
 protected:
  // Only translates the path; nothing has to exist there yet, so it also serves for files and
  // links about to be created.
  static fs::path host(const std::string& p) { return kv::winsim::host_path(p); }
};

TEST_F(SimFilesMore, DriveTypes) {
  // winsim runs as another process, so the drives it adds must be machine state for the checks
  // below to see them.
  ASSERT_EQ(kv::test::run_command(std::string(KV_WINSIM_BIN) + " drive add D: cdrom").status, 0);
  ASSERT_EQ(kv::test::run_command(std::string(KV_WINSIM_BIN) + " drive add e: removable").status, 0);
  // An unknown type is refused and leaves no drive behind: F: has no root further down.
  EXPECT_NE(kv::test::run_command(std::string(KV_WINSIM_BIN) + " drive add F: floppy").status, 0);
  EXPECT_EQ(win::GetDriveTypeW(u"C:\\"), win::DRIVE_FIXED);
  EXPECT_EQ(win::GetDriveTypeW(u"D:\\"), win::DRIVE_CDROM);
  // The drive was added as "e:" and is found as "E:", so case does not count, and the trailing
  // backslash may be left out.
  EXPECT_EQ(win::GetDriveTypeW(u"E:"), win::DRIVE_REMOVABLE);
  EXPECT_EQ(win::GetDriveTypeW(u"F:\\"), win::DRIVE_NO_ROOT_DIR);
  // Only a drive's root has a type; an existing folder below it is answered like a missing drive.
  EXPECT_EQ(win::GetDriveTypeW(u"C:\\Windows"), win::DRIVE_NO_ROOT_DIR);
  // Adding a drive also gives it a root folder that file calls can reach.
  EXPECT_TRUE(win::file_metadata("E:\\").ok());
}

TEST_F(SimFilesMore, LinksAndAttributes) {
  kv::test::write_host_file(host("C:\\d\\f.txt"), "12345");
  fs::create_symlink(host("C:\\d\\f.txt"), host("C:\\d\\link"));
  fs::create_directory_symlink(host("C:\\Windows"), host("C:\\d\\junction"));
  auto link = win::entry_data("C:\\d\\link");
  ASSERT_TRUE(link.ok());
  // Only the reparse bit is compared, so other attributes on the link do not matter.
  EXPECT_EQ(link->attributes & win::FILE_ATTRIBUTE_REPARSE_POINT, win::FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_TRUE(win::IsReparseTagNameSurrogate(link->reparse_tag));
  // entry_data describes the link and does not follow it: the size is 0, not the target's 5.
  EXPECT_EQ(link->size, 0u);
  auto junction = win::entry_data("C:\\d\\junction");
  ASSERT_TRUE(junction.ok());
  // A link to a folder carries the directory bit as well, which tells it from a link to a file.
  EXPECT_EQ(junction->attributes & win::FILE_ATTRIBUTE_DIRECTORY, win::FILE_ATTRIBUTE_DIRECTORY);
  auto file = win::entry_data("C:\\d\\f.txt");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->reparse_tag, 0u);
  EXPECT_EQ(file->size, 5u);

  ASSERT_TRUE(win::set_file_attributes("C:\\d\\f.txt", win::FILE_ATTRIBUTE_HIDDEN | win::FILE_ATTRIBUTE_READONLY).ok());
  // The mask 0x3 is read-only (0x1) plus hidden (0x2); other bits such as archive are left out of
  // the comparison.
  EXPECT_EQ(win::file_attributes("C:\\d\\f.txt").value() & 0x3u, 0x3u);
  ASSERT_TRUE(win::set_file_attributes("C:\\d\\f.txt", 0).ok());
  EXPECT_EQ(win::file_attributes("C:\\d\\f.txt").value() & 0x3u, 0u);
  EXPECT_FALSE(win::entry_data("C:\\d\\missing").ok());
}

TEST_F(SimFilesMore, HandleQueries) {
  kv::test::write_host_file(host("C:\\d\\f.txt"), "0123456789");
  // The file is opened through this link, so its opened path and its real path differ.
  fs::create_directory_symlink(host("C:\\d"), host("C:\\via"));
  auto f = win::create_file("C:\\via\\f.txt", win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING);
  ASSERT_TRUE(f.ok());
  uint8_t buf[4] = {};
  // The file has 10 bytes, so offset 6 leaves exactly the 4 that fit the buffer.
  EXPECT_EQ(f->read_at(6, buf).value(), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "6789");
  // Reading past the end succeeds with 0 bytes; it is not an error.
  EXPECT_EQ(f->read_at(20, buf).value(), 0u);
  EXPECT_EQ(f->read(buf).value(), 4u);  // the file pointer did not move
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "0123");
  // The final path has the link resolved: C:\d, not the C:\via used to open it.
  EXPECT_EQ(f->final_path().value(), "\\\\?\\C:\\d\\f.txt");
  auto info = f->information();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->size, 10u);
  EXPECT_EQ(info->last_write_time, win::entry_data("C:\\d\\f.txt").value().last_write_time);
  // Renamed while open: the handle follows the file.
  fs::rename(host("C:\\d\\f.txt"), host("C:\\d\\g.txt"));
  EXPECT_EQ(f->final_path().value(), "\\\\?\\C:\\d\\g.txt");
}

// FILE_FLAG_OPEN_REPARSE_POINT opens a link itself (its attributes through the handle, no
// data), a folder opens only with FILE_FLAG_BACKUP_SEMANTICS, a FIFO opens at once with no
// other end and reads as a pipe, and RemoveDirectoryW takes a folder link away itself.
TEST_F(SimFilesMore, OpeningLinksFoldersAndPipesThroughTheHandle) {
  kv::test::write_host_file(host("C:\\d\\f.txt"), "12345");
  fs::create_directories(host("C:\\d\\sub\\inner"));
  fs::create_symlink(host("C:\\d\\f.txt"), host("C:\\d\\link"));
  fs::create_directory_symlink(host("C:\\d\\sub"), host("C:\\d\\junction"));
  ASSERT_EQ(::mkfifo(host("C:\\d\\fifo").c_str(), 0666), 0);
  constexpr win::DWORD kShare = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE;
  // The first flag stops links from being followed and the second lets folders open, so the pair
  // suits files, links and folders alike.
  constexpr win::DWORD kItself = win::FILE_FLAG_OPEN_REPARSE_POINT | win::FILE_FLAG_BACKUP_SEMANTICS;
  struct Case {
    const char* path;
    win::DWORD flags;
    win::DWORD type;
    std::optional<win::DWORD> attributes;  // none: GetFileInformationByHandle fails
  };
  // The same link appears twice: with no flags it gives the target's archive attribute, with
  // kItself its own reparse attribute.
  const Case cases[] = {
      {"C:\\d\\f.txt", kItself, win::FILE_TYPE_DISK, win::FILE_ATTRIBUTE_ARCHIVE},
      {"C:\\d\\link", 0, win::FILE_TYPE_DISK, win::FILE_ATTRIBUTE_ARCHIVE},  // followed
      {"C:\\d\\link", kItself, win::FILE_TYPE_DISK, win::FILE_ATTRIBUTE_REPARSE_POINT},
      {"C:\\d\\junction", kItself, win::FILE_TYPE_DISK,
       win::FILE_ATTRIBUTE_REPARSE_POINT | win::FILE_ATTRIBUTE_DIRECTORY},
      {"C:\\d\\sub", win::FILE_FLAG_BACKUP_SEMANTICS, win::FILE_TYPE_DISK, win::FILE_ATTRIBUTE_DIRECTORY},
      {"C:\\d\\fifo", kItself, win::FILE_TYPE_PIPE, std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the path and flags in any failure inside the loop, since the cases share the same
    // checks.
    SCOPED_TRACE(std::string(c.path) + " flags " + std::to_string(c.flags));
    auto f = win::create_file(c.path, win::GENERIC_READ, kShare, win::OPEN_EXISTING, c.flags);
    ASSERT_TRUE(f.ok()) << f.error().one_line();
    EXPECT_EQ(f->type(), c.type);
    auto info = f->information();
    // The pipe is the case with no attributes, so here the query has to fail for the test to pass.
    ASSERT_EQ(info.ok(), c.attributes.has_value());
    if (info.ok()) {
      // The whole value is compared, so an extra bit, such as archive on a link, would fail the
      // case.
      EXPECT_EQ(info->attributes, *c.attributes);
    }
  }
  // The link itself holds no data; a folder without the flag is refused.
  auto link = win::create_file("C:\\d\\link", win::GENERIC_READ, kShare, win::OPEN_EXISTING, kItself);
  ASSERT_TRUE(link.ok());
  uint8_t buf[8];
  EXPECT_FALSE(link->read(buf).ok());
  auto folder = win::create_file("C:\\d\\sub", win::GENERIC_READ, kShare, win::OPEN_EXISTING);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().os_code(), win::ERROR_ACCESS_DENIED);

  ASSERT_TRUE(win::remove_directory("C:\\d\\junction").ok());
  // symlink_status looks at the link itself; a plain exists() would follow it and report on the
  // target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(host("C:\\d\\junction"))));
  EXPECT_TRUE(fs::exists(host("C:\\d\\sub\\inner")));
}

TEST_F(SimFilesMore, StreamsAreExtendedAttributes) {
  kv::test::write_host_file(host("C:\\d\\f.txt"), "body");
  {
    // The inner scope closes the stream before it is read back.
    auto s = win::create_data_stream("C:\\d\\f.txt", "Zone.Identifier");
    ASSERT_TRUE(s.ok());
    // The length of 2 leaves out the literal's NUL. The second write continues after the first,
    // giving "abcd".
    ASSERT_TRUE(s->write({reinterpret_cast<const uint8_t*>("ab"), 2}).ok());
    ASSERT_TRUE(s->write({reinterpret_cast<const uint8_t*>("cd"), 2}).ok());
  }
  EXPECT_EQ(win::read_data_stream("C:\\d\\f.txt", "Zone.Identifier").value(), "abcd");
  // Reads the attribute straight from the host, which fixes where a stream is stored: under its
  // own name with "user." in front.
  auto r = kv::test::run_command("getfattr --only-values -n user.Zone.Identifier '" +
                                 host("C:\\d\\f.txt").string() + "'");
  EXPECT_EQ(r.out, "abcd");
  // The stream belongs to the file, so it moves along with it and leaves the body unchanged.
  ASSERT_TRUE(win::move_file("C:\\d\\f.txt", "C:\\d\\g.txt", 0).ok());
  EXPECT_EQ(win::read_data_stream("C:\\d\\g.txt", "Zone.Identifier").value(), "abcd");
  EXPECT_EQ(kv::test::read_host_file(host("C:\\d\\g.txt")), "body");
  // A new open empties the stream.
  ASSERT_TRUE(win::create_data_stream("C:\\d\\g.txt", "Zone.Identifier").ok());
  // An emptied stream still exists and reads as "", while a stream that was never made gives
  // ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(win::read_data_stream("C:\\d\\g.txt", "Zone.Identifier").value(), "");
  EXPECT_EQ(win::read_data_stream("C:\\d\\g.txt", "Other").error().os_code(), win::ERROR_FILE_NOT_FOUND);
  // Creating a stream does not create the file it would belong to.
  EXPECT_EQ(win::create_data_stream("C:\\d\\missing", "Zone.Identifier").error().os_code(), win::ERROR_FILE_NOT_FOUND);
}

TEST_F(SimFilesMore, RecycleBin) {
  kv::test::write_host_file(host("C:\\d\\f.txt"), "one");
  // Fails the first recycle operation on f.txt with error 5; later ones go through.
  ASSERT_TRUE(kv::winsim::add_fault_rule({"SHFileOperationW", "f.txt", 5, 1, 1}).ok());
  auto refused = win::move_to_recycle_bin("C:\\d\\f.txt");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().os_code(), 5u);
  // A refused operation must leave the file in place.
  EXPECT_TRUE(fs::exists(host("C:\\d\\f.txt")));
  // The extended-length prefix is accepted and names the same file.
  ASSERT_TRUE(win::move_to_recycle_bin("\\\\?\\C:\\d\\f.txt").ok());
  EXPECT_FALSE(fs::exists(host("C:\\d\\f.txt")));
  kv::test::write_host_file(host("C:\\d\\f.txt"), "two");
  ASSERT_TRUE(win::move_to_recycle_bin("C:\\d\\f.txt").ok());
  // Recycled files are numbered in order, so two files of the same name do not overwrite each
  // other. The refused attempt used up no number: "one" is still R1.
  EXPECT_EQ(kv::test::read_host_file(host("C:\\$Recycle.Bin\\$R1-f.txt")), "one");
  EXPECT_EQ(kv::test::read_host_file(host("C:\\$Recycle.Bin\\$R2-f.txt")), "two");
  EXPECT_EQ(win::file_attributes("C:\\$Recycle.Bin").value() & win::FILE_ATTRIBUTE_HIDDEN, win::FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(win::move_to_recycle_bin("C:\\d\\missing").error().os_code(), win::ERROR_FILE_NOT_FOUND);
}

}  // namespace sim_files_more_test
