// The machine's records of opens and oplocks as locks of one byte: the look at whether
// another open holds a byte, and what a look that cannot be made does to the checks that
// read the records (they refuse) and to a call that would wait on them (it does not wait
// forever).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_lock_bytes.hpp"
#include "platform/sim/winsim_oplock.hpp"
#include "platform/win/fileapi.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLockedFile = "C:\\ProgramData\\records\\file.txt";

// An open file description of its own on the host file; O_PATH gives one that holds no
// locks, on which every look fails.
class Fd {
 public:
  Fd(const std::filesystem::path& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class LockBytes : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(win::create_directory_all("C:\\ProgramData\\records").ok());
    ASSERT_TRUE(win::write_file(kLockedFile, "content", true).ok());
    host_ = winsim::host_path(kLockedFile);
  }
  std::filesystem::path host_;
};

TEST_F(LockBytes, TheLookSeesAnotherOpensByteAndCountsAFailedLookAsHeld) {
  Fd holder(host_, O_RDONLY), other(host_, O_RDONLY), no_locks(host_, O_PATH);
  ASSERT_GE(holder.get(), 0);
  ASSERT_GE(other.get(), 0);
  ASSERT_GE(no_locks.get(), 0);
  ASSERT_TRUE(winsim::set_byte(holder.get(), winsim::kUseByte, F_RDLCK));

  struct Row {
    const char* what;
    int fd;
    off_t byte;
    std::optional<bool> look;
    bool held;
  };
  const Row rows[] = {
      {"another open's byte", other.get(), winsim::kUseByte, true, true},
      {"a byte nobody holds", other.get(), winsim::kDenyByte, false, false},
      {"the open's own byte", holder.get(), winsim::kUseByte, false, false},
      {"a descriptor that holds no locks", no_locks.get(), winsim::kDenyByte, std::nullopt, true},
      {"no descriptor", -1, winsim::kDenyByte, std::nullopt, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(winsim::look_at_byte(row.fd, row.byte), row.look) << row.what;
    EXPECT_EQ(winsim::held_by_another(row.fd, row.byte), row.held) << row.what;
  }
}

TEST_F(LockBytes, AWriteOplockWhoseShareRecordsCannotBeLookedAtIsNotGranted) {
  Fd file(host_, O_RDONLY), no_locks(host_, O_PATH);
  ASSERT_GE(file.get(), 0);
  ASSERT_GE(no_locks.get(), 0);
  const uint32_t rw = winsim::kOplockRead | winsim::kOplockWrite;
  // The handle's share records looked at through a descriptor that holds no locks.
  auto refused = winsim::Oplock::request(file.get(), no_locks.get(), rw);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code(), win::ERROR_OPLOCK_NOT_GRANTED);
  // The same request whose records can be looked at is granted: the refusal was the look's.
  auto granted = winsim::Oplock::request(file.get(), -1, rw);
  ASSERT_TRUE(granted) << granted.error().one_line();
  EXPECT_TRUE(granted->held());
}

TEST_F(LockBytes, ACallThatCannotLookAtTheRecordsGoesOnInsteadOfWaitingForever) {
  Fd holder_file(host_, O_RDONLY), no_locks(host_, O_PATH);
  ASSERT_GE(holder_file.get(), 0);
  ASSERT_GE(no_locks.get(), 0);
  auto holder = winsim::Oplock::request(holder_file.get(), -1,
                                        winsim::kOplockRead | winsim::kOplockHandle | winsim::kOplockWrite);
  ASSERT_TRUE(holder) << holder.error().one_line();
  const winsim::OplockCall call{host_, winsim::kOplockWrite | winsim::kOplockHandle, no_locks.get()};
  // On a thread of its own, left behind if it waits past the bound (the test has failed).
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([call, done] {
    winsim::pass_oplocks(call);
    done->set_value();
  }).detach();
  EXPECT_EQ(finished.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace kv
