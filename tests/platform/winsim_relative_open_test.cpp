// The file calls relative to an open folder (NtCreateFile with a root directory handle):
// what they open follows the handle, not the path the folder was opened by.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/win/file_attributes.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_access.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_reparse.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace {

using namespace kv::win;
namespace fs = std::filesystem;

class RelativeOpen : public test::MachineTest {
 protected:
  static constexpr const char* kFolder = "C:\\ProgramData\\held";
  static constexpr const char* kSecret = "C:\\ProgramData\\secret";
  static constexpr DWORD kAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  static constexpr DWORD kSynchronize = 0x00100000u;
  static constexpr DWORD kFolderFlags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(create_directory_all(kFolder).ok());
    ASSERT_TRUE(write_file(in(kFolder, "device-id"), "mine", false).ok());
    ASSERT_TRUE(create_directory_all(kSecret).ok());
    ASSERT_TRUE(write_file(in(kSecret, "device-id"), "secret", false).ok());
  }
  static std::string in(const std::string& dir, const std::string& name) { return dir + "\\" + name; }
  // The folder held as the guarded walk holds it: its attributes only, every sharing.
  static File hold(const std::string& folder) {
    auto f = create_file(folder, FILE_READ_ATTRIBUTES | kSynchronize, kAll, OPEN_EXISTING, kFolderFlags);
    EXPECT_TRUE(f.ok()) << f.error().one_line();
    return f.ok() ? std::move(*f) : File();
  }
  static Result<std::string> read_at(const File& folder, const std::string& name) {
    KV_TRY_ASSIGN(File f, create_file_at(folder, name, GENERIC_READ, kAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
    return read_up_to(f, 1024);
  }
};

// She renames the held folder away and puts a folder, or a mount point aimed at another
// folder, at its old name: the name is still looked up in the folder the handle holds.
TEST_F(RelativeOpen, ARenamedFolderIsStillTheOneTheHandleHolds) {
  for (const bool mount : {false, true}) {
    SCOPED_TRACE(mount ? "a mount point at the old name" : "a folder at the old name");
    File held = hold(kFolder);
    const std::string moved = std::string(kFolder) + (mount ? "-m" : "-f");
    ASSERT_TRUE(move_file(kFolder, moved, 0).ok());
    if (mount) {
      ASSERT_TRUE(winsim::make_mount_point_as("alice", kFolder, kSecret).ok());
    } else {
      ASSERT_TRUE(create_directory(kFolder).ok());
      ASSERT_TRUE(write_file(in(kFolder, "device-id"), "hers", false).ok());
    }
    auto got = read_at(held, "device-id");
    ASSERT_TRUE(got.ok()) << got.error().one_line();
    EXPECT_EQ(*got, "mine");
    // A file made through the handle lands in the held folder.
    ASSERT_TRUE(create_file_at(held, "made", GENERIC_WRITE, 0, CREATE_NEW).ok());
    EXPECT_TRUE(fs::exists(winsim::host_path(in(moved, "made"))));
    held.close();
    ASSERT_TRUE(mount ? remove_directory(kFolder).ok() : (delete_file(in(kFolder, "device-id")).ok() &&
                                                          remove_directory(kFolder).ok()));
    ASSERT_TRUE(delete_file(in(moved, "made")).ok());
    ASSERT_TRUE(move_file(moved, kFolder, 0).ok());
  }
}

// The held folder emptied and made a mount point after it was opened: no name is found in
// it any more, and nothing made through the handle lands where the mount point aims.
TEST_F(RelativeOpen, AFolderMadeAMountPointAfterItWasOpenedHoldsNoNames) {
  File held = hold(kFolder);
  ASSERT_TRUE(delete_file(in(kFolder, "device-id")).ok());
  ASSERT_TRUE(winsim::make_mount_point_as("alice", kFolder, kSecret).ok());
  ASSERT_EQ(read_file(in(kFolder, "device-id")).value_or(""), "secret") << "the premise: the path follows it";
  auto got = read_at(held, "device-id");
  ASSERT_FALSE(got.ok()) << "read " << *got;
  EXPECT_EQ(got.error().os_code(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(file_attributes_at(held, "device-id").ok());
  EXPECT_FALSE(create_file_at(held, "planted", GENERIC_WRITE, 0, CREATE_NEW).ok());
  EXPECT_FALSE(create_directory_at(held, "made").ok());
  EXPECT_FALSE(delete_file_at(held, "device-id").ok());
  EXPECT_EQ(read_file(in(kSecret, "device-id")).value_or(""), "secret");
  EXPECT_FALSE(fs::exists(winsim::host_path(in(kSecret, "planted"))));
  EXPECT_FALSE(fs::exists(winsim::host_path(in(kSecret, "made"))));
}

// A mount point at the name itself: with FILE_FLAG_OPEN_REPARSE_POINT it is opened itself
// (and answers as a reparse point); without it, it is followed, as on Windows.
TEST_F(RelativeOpen, AMountPointAtTheNameIsOpenedItselfWhenAsked) {
  ASSERT_TRUE(winsim::make_mount_point_as("alice", in(kFolder, "link"), kSecret).ok());
  File held = hold(kFolder);
  auto itself = create_file_at(held, "link", FILE_READ_ATTRIBUTES, kAll, OPEN_EXISTING, kFolderFlags);
  ASSERT_TRUE(itself.ok()) << itself.error().one_line();
  auto info = itself->information();
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  auto attrs = file_attributes_at(held, "link");
  ASSERT_TRUE(attrs.ok());
  EXPECT_TRUE(attrs->attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  auto followed = create_file_at(held, "link", FILE_READ_ATTRIBUTES, kAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_TRUE(followed.ok()) << followed.error().one_line();
  EXPECT_FALSE(followed->information()->attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  // Deleted or removed, the link goes and what it names stays.
  ASSERT_TRUE(remove_directory_at(held, "link").ok());
  EXPECT_EQ(read_file(in(kSecret, "device-id")).value_or(""), "secret");
}

// A name is one component; it is compared without case.
TEST_F(RelativeOpen, NamesAreOneComponentComparedWithoutCase) {
  File held = hold(kFolder);
  for (const char* bad : {"", ".", "..", "a\\b", "..\\secret", "a/b"}) {
    SCOPED_TRACE(bad);
    auto f = create_file_at(held, bad, GENERIC_READ, kAll, OPEN_EXISTING);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().os_code(), ERROR_INVALID_NAME);
    EXPECT_EQ(delete_file_at(held, bad).error().os_code(), ERROR_INVALID_NAME);
  }
  auto got = read_at(held, "DEVICE-ID");
  ASSERT_TRUE(got.ok()) << got.error().one_line();
  EXPECT_EQ(*got, "mine");
}

// A handle that asks for attributes only takes no part in sharing: whatever she holds the
// folder with, it opens, and it keeps nobody from opening the folder as she likes.
TEST_F(RelativeOpen, AnAttributesOnlyHoldNeitherFailsNorBlocks) {
  const DWORD accesses[] = {FILE_LIST_DIRECTORY, FILE_ADD_FILE, FILE_ADD_SUBDIRECTORY, 0x20u /* traverse */, DELETE,
                            FILE_LIST_DIRECTORY | FILE_ADD_FILE | DELETE};
  for (const DWORD access : accesses) {
    for (DWORD share = 0; share <= kAll; ++share) {
      SCOPED_TRACE("access " + std::to_string(access) + " share " + std::to_string(share));
      auto hers = create_file(kFolder, access, share, OPEN_EXISTING, kFolderFlags);
      ASSERT_TRUE(hers.ok()) << hers.error().one_line();
      File held = hold(kFolder);
      ASSERT_TRUE(held.is_open());
      EXPECT_EQ(read_at(held, "device-id").value_or(""), "mine");
      hers->close();
      auto again = create_file(kFolder, access, 0, OPEN_EXISTING, kFolderFlags);
      EXPECT_TRUE(again.ok()) << "the hold kept her from an exclusive open";
    }
  }
}

// The relative calls check access lists as their path forms do, and a listing needs a
// handle opened to list the folder.
TEST_F(RelativeOpen, ListsAndRightsAreThoseOfThePathForms) {
  File held = hold(kFolder);
  EXPECT_EQ(list_directory(held).error().os_code(), ERROR_ACCESS_DENIED) << "a handle for attributes lists nothing";
  auto lister = create_file_at(hold("C:\\ProgramData"), "held", FILE_LIST_DIRECTORY, kAll, OPEN_EXISTING, kFolderFlags);
  ASSERT_TRUE(lister.ok()) << lister.error().one_line();
  auto names = list_directory(*lister);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"device-id"});

  ASSERT_TRUE(winsim::set_machine_folder_list(kFolder, "D:P(A;OICI;FA;;;" + winsim::account_sid("alice") + ")").ok());
  set_env("WINSIM_PROCESS_USER", "bob");
  auto refused = create_file_at(held, "device-id", GENERIC_READ, kAll, OPEN_EXISTING);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().os_code(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(delete_file_at(held, "device-id").error().os_code(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(create_directory_at(held, "x").error().os_code(), ERROR_ACCESS_DENIED);
}

// Renames through handles: a name moved from one held folder to another, and an open file
// renamed into a held folder, land in the folders the handles hold.
TEST_F(RelativeOpen, MovesLandInTheHeldFolders) {
  File from = hold(kFolder);
  File to = hold(kSecret);
  ASSERT_TRUE(move_file(kSecret, std::string(kSecret) + "-moved", 0).ok());
  ASSERT_TRUE(move_file_at(from, "device-id", to, "copied-id", 0).ok());
  EXPECT_EQ(test::read_host_file(winsim::host_path(std::string(kSecret) + "-moved\\copied-id")), "mine");
  auto tmp = create_file_at(from, "tmp", GENERIC_WRITE | DELETE, FILE_SHARE_READ, CREATE_NEW);
  ASSERT_TRUE(tmp.ok());
  ASSERT_TRUE(tmp->write_all("fresh").ok());
  const auto exists = tmp->rename_to(to, "copied-id", /*replace_if_exists=*/false);
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.error().os_code(), ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(tmp->rename_to(to, "copied-id", /*replace_if_exists=*/true).ok());
  EXPECT_EQ(test::read_host_file(winsim::host_path(std::string(kSecret) + "-moved\\copied-id")), "fresh");
}

// The fault rules reach the relative calls under the Win32 call each stands for.
TEST_F(RelativeOpen, FaultRulesNameTheWin32Calls) {
  File held = hold(kFolder);
  ASSERT_TRUE(winsim::add_fault_rule({"CreateFileW", "held\\device-id", ERROR_ACCESS_DENIED}).ok());
  ASSERT_TRUE(winsim::add_fault_rule({"GetFileAttributesExW", "held\\device-id", ERROR_SHARING_VIOLATION}).ok());
  ASSERT_TRUE(winsim::add_fault_rule({"DeleteFileW", "held\\device-id", ERROR_LOCK_VIOLATION}).ok());
  EXPECT_EQ(read_at(held, "device-id").error().os_code(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(file_attributes_at(held, "device-id").error().os_code(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(delete_file_at(held, "device-id").error().os_code(), ERROR_LOCK_VIOLATION);
}

}  // namespace
}  // namespace kv
