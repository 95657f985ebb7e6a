// Share modes of the simulated machine's file opens, within a process and across processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_files.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace {

using namespace kv::win;

class SharingMode : public test::MachineTest {
 protected:
  static constexpr const char* kFile = "C:\\ProgramData\\shared.bin";
  static constexpr DWORD kAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(write_file(kFile, "content", true).ok());
  }
  static std::string content(const std::string& path = kFile) {
    return test::read_host_file(winsim::host_path(path));
  }
  // An open that another process of the machine makes and keeps until release(), when that
  // process ends without closing it (its end releases the open).
  class OpenInAChild {
   public:
    OpenInAChild(const std::string& path, DWORD access, DWORD share) {
      if (::pipe(to_child_) != 0 || ::pipe(to_parent_) != 0) return;
      pid_ = ::fork();
      if (pid_ == 0) {
        auto held = create_file(path, access, share, OPEN_EXISTING);
        const char ready = held.ok() ? 'y' : 'n';
        (void)!::write(to_parent_[1], &ready, 1);
        char go;
        (void)!::read(to_child_[0], &go, 1);
        ::_exit(0);
      }
      char ready = 0;
      opened_ = pid_ > 0 && ::read(to_parent_[0], &ready, 1) == 1 && ready == 'y';
    }
    ~OpenInAChild() { release(); }
    bool opened() const { return opened_; }
    void release() {
      if (pid_ > 0) {
        (void)!::write(to_child_[1], "g", 1);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
      }
      for (int* pair : {to_child_, to_parent_}) {
        for (int k = 0; k < 2; ++k) {
          if (pair[k] >= 0) ::close(pair[k]);
          pair[k] = -1;
        }
      }
    }

   private:
    pid_t pid_ = -1;
    int to_child_[2] = {-1, -1}, to_parent_[2] = {-1, -1};
    bool opened_ = false;
  };

  // The Win32 code of a call's failure, 0 on success.
  template <class R>
  static uint32_t code(const R& r) {
    return r.ok() ? 0 : r.error().os_code().value_or(~0u);
  }
};

TEST_F(SharingMode, SecondOpenConflictingWithTheFirstsUseOrShareModeFails) {
  constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, RW = GENERIC_READ | GENERIC_WRITE;
  constexpr DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
  struct Case {
    DWORD access1, share1, access2, share2;
    uint32_t expected;
  } cases[] = {
      {R, SR, R, SR, 0},
      {R, SR, W, SR | SW, ERROR_SHARING_VIOLATION},   // the second writes; the first shares no writing
      {R, SR | SW, W, SR, 0},                          // the second refuses writers; the first only reads
      {W, SR, R, SR, ERROR_SHARING_VIOLATION},        // the second refuses writers; the first writes
      {W, 0, R, kAll, ERROR_SHARING_VIOLATION},
      {R, kAll, R, 0, ERROR_SHARING_VIOLATION},       // exclusive while another reads
      {R, SR | SW, DELETE, kAll, ERROR_SHARING_VIOLATION},
      {R, kAll, DELETE, kAll, 0},
      {RW, kAll, RW, kAll, 0},
      {FILE_APPEND_DATA, SR, W, kAll, ERROR_SHARING_VIOLATION},  // appending is writing
      {R, SR | SD, R | DELETE, SR, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "first " << c.access1 << "/" << c.share1 << ", second "
                                    << c.access2 << "/" << c.share2);
    {
      auto first = create_file(kFile, c.access1, c.share1, OPEN_EXISTING);
      ASSERT_TRUE(first.ok()) << first.error().one_line();
      auto second = create_file(kFile, c.access2, c.share2, OPEN_EXISTING);
      EXPECT_EQ(code(second), c.expected);
      if (!second.ok()) {
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
      }
    }
    auto alone = create_file(kFile, c.access2, c.share2, OPEN_EXISTING);
    EXPECT_TRUE(alone.ok()) << "closing the first open ends the conflict";
  }
}

TEST_F(SharingMode, RefusedOpenThatWouldTruncateLeavesTheContent) {
  auto holder = create_file(kFile, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_TRUE(holder.ok());
  for (DWORD disposition : {CREATE_ALWAYS, TRUNCATE_EXISTING, OPEN_ALWAYS}) {
    EXPECT_EQ(code(create_file(kFile, GENERIC_WRITE, kAll, disposition)), ERROR_SHARING_VIOLATION) << disposition;
    EXPECT_EQ(content(), "content");
  }
  EXPECT_EQ(code(write_file(kFile, "replaced", true)), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(content(), "content");
}

TEST_F(SharingMode, DeletingRenamingAndReplacingNeedEveryOpenToShareDelete) {
  const std::string other = "C:\\ProgramData\\other.bin";
  ASSERT_TRUE(write_file(other, "other", true).ok());
  {
    auto holder = create_file(kFile, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    ASSERT_TRUE(holder.ok());
    EXPECT_EQ(code(delete_file(kFile)), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(code(move_file(kFile, "C:\\ProgramData\\moved.bin", 0)), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(code(move_file(other, kFile, MOVEFILE_REPLACE_EXISTING)), ERROR_SHARING_VIOLATION) << "the target";
    EXPECT_EQ(content(), "content");
    EXPECT_EQ(content(other), "other");
  }
  {
    auto holder = create_file(kFile, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
    ASSERT_TRUE(holder.ok());
    ASSERT_TRUE(move_file(other, kFile, MOVEFILE_REPLACE_EXISTING).ok()) << "an open that shares delete";
    EXPECT_EQ(content(), "other");
    uint8_t buf[16];
    auto n = holder->read(buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "content") << "the holder keeps the file it opened";
    ASSERT_TRUE(delete_file(kFile).ok());
  }
}

TEST_F(SharingMode, HeldFileCannotBeDeletedRenamedOrReplacedButStaysReadable) {
  ASSERT_TRUE(winsim::hold_file_open(kFile).ok());
  ASSERT_TRUE(write_file("C:\\ProgramData\\new.bin", "new", true).ok());
  EXPECT_EQ(code(delete_file(kFile)), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(code(move_file(kFile, "C:\\ProgramData\\moved.bin", 0)), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(code(move_file("C:\\ProgramData\\new.bin", kFile, MOVEFILE_REPLACE_EXISTING)), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(code(read_file(kFile)), 0u);
  EXPECT_EQ(code(create_file(kFile, GENERIC_WRITE, kAll, OPEN_EXISTING)), 0u) << "it shares writing";
  EXPECT_EQ(code(winsim::hold_file_open("C:\\ProgramData\\absent")), ERROR_FILE_NOT_FOUND);
}

TEST_F(SharingMode, RenameByHandleMovesTheOpenFileAndKeepsItsShareMode) {
  const std::string tmp = "C:\\ProgramData\\.key.tmp", key = "C:\\ProgramData\\key";
  ASSERT_TRUE(write_file(key, "old", true).ok());
  auto f = create_file(tmp, GENERIC_WRITE | DELETE, FILE_SHARE_READ, CREATE_NEW);
  ASSERT_TRUE(f.ok()) << f.error().one_line();
  ASSERT_TRUE(f->write_all("new").ok());
  EXPECT_EQ(code(delete_file(tmp)), ERROR_SHARING_VIOLATION) << "no other writer removes it";
  EXPECT_EQ(code(create_file(tmp, GENERIC_WRITE, kAll, CREATE_ALWAYS)), ERROR_SHARING_VIOLATION);

  EXPECT_EQ(code(f->rename_to(key, false)), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(content(key), "old");
  ASSERT_TRUE(f->rename_to(key, true).ok());
  EXPECT_EQ(content(key), "new");
  EXPECT_FALSE(std::filesystem::exists(winsim::host_path(tmp)));
  EXPECT_EQ(code(read_file(key)), 0u) << "it shares reading";
  EXPECT_EQ(code(create_file(key, GENERIC_WRITE, kAll, OPEN_EXISTING)), ERROR_SHARING_VIOLATION)
      << "the open's share mode went with the file";
  EXPECT_EQ(code(move_file(kFile, key, MOVEFILE_REPLACE_EXISTING)), ERROR_SHARING_VIOLATION);
  f->close();
  EXPECT_EQ(code(move_file(kFile, key, MOVEFILE_REPLACE_EXISTING)), 0u);

  auto plain = create_file(key, GENERIC_WRITE, kAll, OPEN_EXISTING);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(code(plain->rename_to(tmp, true)), ERROR_ACCESS_DENIED) << "a handle without DELETE access";
}

// A writer replaces a file by renaming its open temporary over it while a reader holds the
// file: the replace goes through only when the reader shares delete, and the reader goes on
// reading the bytes it opened. A reader that refuses delete sharing fails the replace and
// keeps the old file in place.
TEST_F(SharingMode, ReplacingByHandleNeedsTheReadersOfTheTargetToShareDelete) {
  const std::string tmp = "C:\\ProgramData\\.shared.bin.tmp";
  struct Case {
    DWORD reader_share;
    bool replaced;
  } cases[] = {
      {FILE_SHARE_READ, false},
      {FILE_SHARE_READ | FILE_SHARE_WRITE, false},
      {FILE_SHARE_READ | FILE_SHARE_DELETE, true},
      {kAll, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "reader share " << c.reader_share);
    ASSERT_TRUE(write_file(kFile, "content", true).ok());
    auto reader = create_file(kFile, GENERIC_READ, c.reader_share, OPEN_EXISTING);
    ASSERT_TRUE(reader.ok()) << reader.error().one_line();
    {
      auto writer = create_file(tmp, GENERIC_WRITE | DELETE, FILE_SHARE_READ, CREATE_ALWAYS);
      ASSERT_TRUE(writer.ok()) << writer.error().one_line();
      ASSERT_TRUE(writer->write_all("replaced").ok());
      EXPECT_EQ(writer->rename_to(kFile, true).ok(), c.replaced);
    }
    EXPECT_EQ(content(), c.replaced ? "replaced" : "content");
    uint8_t buf[16];
    auto n = reader->read(buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "content") << "the reader keeps the file it opened";
    reader->close();
    (void)delete_file(tmp);
  }
}

// A no-replace rename never replaces a target, even one that appears while it runs.
TEST_F(SharingMode, RenameWithoutReplaceNeverReplacesAnExistingTarget) {
  const std::string target = "C:\\ProgramData\\target";
  ASSERT_TRUE(write_file(target, "first", true).ok());
  EXPECT_EQ(code(move_file(kFile, target, 0)), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(content(target), "first");
  EXPECT_EQ(content(), "content");
  ASSERT_TRUE(create_directory("C:\\ProgramData\\dir").ok());
  EXPECT_EQ(code(move_file(kFile, "C:\\ProgramData\\dir", 0)), ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(delete_file(target).ok());
  ASSERT_TRUE(move_file(kFile, target, MOVEFILE_WRITE_THROUGH).ok());
  EXPECT_EQ(content(target), "content");
}

// Only an open that uses the file (reads, executes or traverses, writes, appends or deletes)
// takes part in sharing: one for its attributes, its list or SYNCHRONIZE alone refuses
// nothing with its share mode and is refused by none.
TEST_F(SharingMode, AnOpenThatUsesNothingTakesNoPartInSharing) {
  constexpr DWORD kSynchronize = 0x00100000u;
  for (DWORD looker : {DWORD(FILE_READ_ATTRIBUTES), DWORD(READ_CONTROL | WRITE_DAC), kSynchronize}) {
    SCOPED_TRACE(testing::Message() << std::hex << "looker " << looker);
    {
      auto look = create_file(kFile, looker, 0, OPEN_EXISTING);
      ASSERT_TRUE(look.ok()) << look.error().one_line();
      EXPECT_EQ(code(create_file(kFile, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING)), 0u);
      EXPECT_EQ(code(move_file(kFile, "C:\\ProgramData\\moved.bin", 0)), 0u);
      EXPECT_EQ(code(move_file("C:\\ProgramData\\moved.bin", kFile, 0)), 0u);
    }
    auto exclusive = create_file(kFile, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
    ASSERT_TRUE(exclusive.ok());
    EXPECT_EQ(code(create_file(kFile, looker, 0, OPEN_EXISTING)), 0u) << "not refused by an exclusive open";
    EXPECT_EQ(code(create_file(kFile, GENERIC_READ, kAll, OPEN_EXISTING)), ERROR_SHARING_VIOLATION);
  }
}

// A folder's opens take part in sharing as a file's do (traversing and listing count as
// reading): a rename or removal of the folder opens it for delete and meets a sharing
// violation while an open that uses it shares no delete.
TEST_F(SharingMode, AFolderOpenedWithoutDeleteSharingCannotBeRenamedOrRemoved) {
  constexpr DWORD kTraverse = 0x20, kSynchronize = 0x00100000u;
  const std::string dir = "C:\\ProgramData\\held", moved = "C:\\ProgramData\\held-moved";
  struct Case {
    DWORD access, share;
    uint32_t expected;
  } cases[] = {
      {FILE_READ_ATTRIBUTES, FILE_SHARE_READ, 0},  // no use: no part in sharing
      {FILE_READ_ATTRIBUTES | kTraverse | kSynchronize, FILE_SHARE_READ, ERROR_SHARING_VIOLATION},
      {FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, ERROR_SHARING_VIOLATION},
      {GENERIC_READ, kAll, 0},
      {kTraverse, kAll, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "held " << c.access << "/" << c.share);
    ASSERT_TRUE(create_directory(dir).ok());
    {
      auto held = create_file(dir, c.access, c.share, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
      ASSERT_TRUE(held.ok()) << held.error().one_line();
      EXPECT_EQ(code(move_file(dir, moved, 0)), c.expected);
      if (c.expected == 0) {
        ASSERT_TRUE(move_file(moved, dir, 0).ok());
      }
      EXPECT_EQ(code(remove_directory(dir)), c.expected);
    }
    (void)remove_directory(dir);
    EXPECT_FALSE(std::filesystem::exists(winsim::host_path(dir)));
  }
}

// Windows refuses to rename or move a folder while anything below it, at any depth, is open
// (ERROR_ACCESS_DENIED), whatever the open asked for and whichever process holds it; the
// file itself may still be renamed when its opens share delete.
TEST_F(SharingMode, AFolderWithAnOpenBelowItCannotBeRenamed) {
  const std::string top = "C:\\ProgramData\\top", mid = top + "\\mid", file = mid + "\\f.bin";
  ASSERT_TRUE(create_directory_all(mid).ok());
  ASSERT_TRUE(write_file(file, "x", true).ok());
  struct Case {
    const char* name;
    std::string path;
    DWORD access, flags;
  } cases[] = {
      {"a file read", file, GENERIC_READ, 0},
      {"a file's attributes", file, FILE_READ_ATTRIBUTES, 0},
      {"a folder's attributes", mid, FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto open = create_file(c.path, c.access, kAll, OPEN_EXISTING, c.flags);
      ASSERT_TRUE(open.ok()) << open.error().one_line();
      EXPECT_EQ(code(move_file(top, "C:\\ProgramData\\top-moved", 0)), ERROR_ACCESS_DENIED);
      if (c.path == file) {
        EXPECT_EQ(code(move_file(mid, top + "\\mid-moved", 0)), ERROR_ACCESS_DENIED);
      }
      auto folder = create_file(top, DELETE, kAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
      ASSERT_TRUE(folder.ok()) << folder.error().one_line();
      EXPECT_EQ(code(folder->rename_to("C:\\ProgramData\\top-moved", false)), ERROR_ACCESS_DENIED) << "by handle";
    }
    EXPECT_TRUE(std::filesystem::exists(winsim::host_path(file)));
  }
  ASSERT_TRUE(move_file(file, mid + "\\g.bin", 0).ok()) << "a file below is renamed as any file";
  ASSERT_TRUE(move_file(top, "C:\\ProgramData\\top-moved", 0).ok()) << "nothing below it is open any more";

  // Another process's open below it refuses the rename until that process ends.
  OpenInAChild held("C:\\ProgramData\\top-moved\\mid\\g.bin", GENERIC_READ, kAll);
  ASSERT_TRUE(held.opened());
  EXPECT_EQ(code(move_file("C:\\ProgramData\\top-moved", top, 0)), ERROR_ACCESS_DENIED);
  held.release();
  EXPECT_EQ(code(move_file("C:\\ProgramData\\top-moved", top, 0)), 0u);
}

// A handle moved to another variable keeps its open (its share mode, the marks on the folders
// above it), the emptied variable lets go of nothing as it goes, and a handle that another
// replaces or that is closed lets go of its own.
TEST_F(SharingMode, AMovedHandleKeepsItsOpenAndAReplacedOrClosedOneLetsGo) {
  const std::string dir = "C:\\ProgramData\\moving", inner = dir + "\\inner.bin", moved = dir + "-moved";
  ASSERT_TRUE(create_directory(dir).ok());
  ASSERT_TRUE(write_file(inner, "x", true).ok());
  File held;
  {
    auto first = create_file(kFile, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_TRUE(first.ok()) << first.error().one_line();
    File taken(std::move(*first));
    EXPECT_FALSE(first->is_open());
    first->close();  // the emptied handle closes nothing
    EXPECT_EQ(code(delete_file(kFile)), ERROR_SHARING_VIOLATION) << "the handle moved by construction";
    held = std::move(taken);
  }
  EXPECT_EQ(code(delete_file(kFile)), ERROR_SHARING_VIOLATION) << "the handle moved by assignment";
  {
    auto second = create_file(inner, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_TRUE(second.ok()) << second.error().one_line();
    held = std::move(*second);
  }
  EXPECT_EQ(code(delete_file(kFile)), 0u) << "the replaced handle let go of its open";
  EXPECT_EQ(code(delete_file(inner)), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(code(move_file(dir, moved, 0)), ERROR_ACCESS_DENIED) << "an open lies below the folder";
  held.close();
  EXPECT_EQ(code(move_file(dir, moved, 0)), 0u) << "the closed handle let go of its marks";
  EXPECT_EQ(code(delete_file(moved + "\\inner.bin")), 0u) << "and of its open";
}

// Another process's open conflicts as this process's own do, and its end releases the file.
TEST_F(SharingMode, AnotherProcessesOpenConflictsUntilThatProcessEnds) {
  OpenInAChild held(kFile, GENERIC_WRITE, FILE_SHARE_READ);
  ASSERT_TRUE(held.opened());
  EXPECT_EQ(code(create_file(kFile, GENERIC_WRITE, kAll, OPEN_EXISTING)), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(code(delete_file(kFile)), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(code(read_file(kFile)), 0u) << "the other process shares reading";
  held.release();
  EXPECT_EQ(code(create_file(kFile, GENERIC_WRITE, kAll, OPEN_EXISTING)), 0u);
  EXPECT_EQ(code(delete_file(kFile)), 0u);
}

}  // namespace
}  // namespace kv
