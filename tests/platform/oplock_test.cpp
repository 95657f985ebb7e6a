// Opportunistic locks on the simulated machine: which call by another handle breaks which
// level and waits for the holder, what goes through, the holder's acknowledgement, close
// and death, and a holder in another process (winsim oplock hold).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/fileapi_security.hpp"
#include "platform/win/heap.hpp"
#include "platform/win/oplock.hpp"
#include "platform/win/security.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_clock.hpp"
#include "platform/sim/winsim_files.hpp"
#include "tests/support/child_lines.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace {

using namespace kv::win;
using namespace std::chrono_literals;

constexpr DWORD R = OPLOCK_LEVEL_CACHE_READ;
constexpr DWORD H = OPLOCK_LEVEL_CACHE_HANDLE;
constexpr DWORD W = OPLOCK_LEVEL_CACHE_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr const char* kFolder = "C:\\ProgramData\\oplocks";
constexpr const char* kFile = "C:\\ProgramData\\oplocks\\held.txt";
constexpr const char* kOther = "C:\\ProgramData\\oplocks\\other.txt";
constexpr const char* kMoved = "C:\\ProgramData\\oplocks\\moved.txt";

// How long a call that waits for a holder is watched to show it waits; and the bound on
// every wait for something that must happen.
constexpr auto kStillWaiting = 300ms;
constexpr auto kBound = 10s;

DWORD code_of(const Status& st) { return st.ok() ? 0 : st.error().os_code().value_or(~0u); }

// A handle of this process holding an oplock on a file.
class Holder {
 public:
  Holder(const std::string& path, DWORD level, DWORD access = GENERIC_READ, DWORD flags = FILE_FLAG_OVERLAPPED) {
    auto f = create_file(path, access, kShareAll, OPEN_EXISTING, flags);
    if (!f) {
      grant_error_ = f.error().os_code().value_or(~0u);
      return;
    }
    file_ = std::move(*f);
    grant_error_ = request(level, REQUEST_OPLOCK_INPUT_FLAG_REQUEST);
  }
  // 0 when granted, else the Win32 error of the refusal.
  DWORD grant_error() const { return grant_error_; }
  // The break the holder was told of within the time, if any.
  std::optional<REQUEST_OPLOCK_OUTPUT_BUFFER> broke(std::chrono::milliseconds within = kBound) {
    DWORD bytes = 0;
    if (!GetOverlappedResultEx(file_, &ov_, &bytes, static_cast<DWORD>(within.count()), FALSE)) return std::nullopt;
    EXPECT_EQ(bytes, sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER));
    return out_;
  }
  // Acknowledges to `level`: 0 when it took effect (or is pending on the new level).
  DWORD ack(DWORD level) { return request(level, REQUEST_OPLOCK_INPUT_FLAG_ACK); }
  // Asks again on the same handle.
  DWORD request_again(DWORD level) { return request(level, REQUEST_OPLOCK_INPUT_FLAG_REQUEST); }
  void close() { file_.close(); }
  File& file() { return file_; }

 private:
  DWORD request(DWORD level, DWORD flags) {
    REQUEST_OPLOCK_INPUT_BUFFER in{REQUEST_OPLOCK_CURRENT_VERSION, sizeof in, level, flags};
    if (DeviceIoControl(file_, FSCTL_REQUEST_OPLOCK, &in, sizeof in, &out_, sizeof out_, nullptr, &ov_)) return 0;
    const DWORD e = GetLastError();
    return e == ERROR_IO_PENDING ? 0 : e;
  }
  File file_;
  OVERLAPPED ov_{};
  REQUEST_OPLOCK_OUTPUT_BUFFER out_{};
  DWORD grant_error_ = 0;
};

// A call made on a thread of its own, so the test can watch it wait. Declared before the
// holder it waits on, so a failing test lets the holder go first and ends.
class Call {
 public:
  explicit Call(std::function<DWORD()> body) : result_(std::async(std::launch::async, std::move(body))) {}
  bool done_within(std::chrono::milliseconds t) { return result_.wait_for(t) == std::future_status::ready; }
  DWORD result() { return result_.get(); }

 private:
  std::future<DWORD> result_;
};

class Oplock : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(create_directory_all(kFolder).ok());
    ASSERT_TRUE(write_file(kFile, "held content", true).ok());
    ASSERT_TRUE(write_file(kOther, "other content", true).ok());
  }
  static DWORD open_with(DWORD access, DWORD share, DWORD disposition) {
    auto f = create_file(kFile, access, share, disposition);
    return f ? 0 : f.error().os_code().value_or(~0u);
  }
  void as(const char* user, const char* session) {
    set_env("WINSIM_PROCESS_USER", user);
    set_env("WINSIM_PROCESS_SESSION", session);
  }
};

std::string level_text(DWORD level) {
  std::string s;
  if (level & R) s += "R";
  if (level & W) s += "W";
  if (level & H) s += "H";
  return s.empty() ? "none" : s;
}

DWORD open_held(DWORD access, DWORD share, DWORD disposition) {
  auto f = create_file(kFile, access, share, disposition);
  return f ? 0 : f.error().os_code().value_or(~0u);
}

// A call by another handle; `handle` is opened before the oplock is granted when the call
// acts through a handle of its own (a write, a rename by handle).
struct Act {
  const char* name;
  std::function<DWORD(File& handle)> run;
  DWORD handle_access = 0;  // 0: the call opens what it needs itself
};

const Act kOpenRead{"an open for reading, sharing all",
                    [](File&) { return open_held(GENERIC_READ, kShareAll, OPEN_EXISTING); }};
const Act kOpenAttributes{"an open for attributes only",
                          [](File&) { return open_held(FILE_READ_ATTRIBUTES, 0, OPEN_EXISTING); }};
const Act kOpenReadControl{"an open for its access list",
                           [](File&) { return open_held(READ_CONTROL | WRITE_DAC, 0, OPEN_EXISTING); }};
const Act kOpenWrite{"an open for writing, sharing all",
                     [](File&) { return open_held(GENERIC_WRITE, kShareAll, OPEN_EXISTING); }};
const Act kOverwrite{"an open that overwrites",
                     [](File&) { return open_held(GENERIC_WRITE, kShareAll, CREATE_ALWAYS); }};
const Act kOpenUnshared{"an open that shares nothing",
                        [](File&) { return open_held(GENERIC_READ, 0, OPEN_EXISTING); }};
const Act kDelete{"a delete", [](File&) { return code_of(delete_file(kFile)); }};
const Act kRename{"a rename", [](File&) { return code_of(move_file(kFile, kMoved, 0)); }};
const Act kReplace{"a rename that replaces it",
                   [](File&) { return code_of(move_file(kOther, kFile, MOVEFILE_REPLACE_EXISTING)); }};
const Act kWrite{"a write through a handle opened before",
                 [](File& h) { return code_of(h.write_all("more")); }, GENERIC_WRITE};
const Act kRenameByHandle{"a rename through a handle opened before",
                          [](File& h) { return code_of(h.rename_to(kMoved, false)); }, DELETE};

// What a call by another handle does to a level.
enum class Outcome {
  Through,           // goes on at once; the holder is told of nothing
  ThroughBreakingR,  // goes on at once; the holder's R is gone, no acknowledgement asked
  Waits,             // waits until the holder acknowledges the level it is told (or closes)
};

struct Row {
  const Act* act;
  DWORD level;
  Outcome outcome;
  DWORD new_level = 0;            // the level the holder is told to go to
  bool release_by_close = false;  // the holder closes its handle instead of acknowledging
  DWORD result = 0;               // the call's result once it went on
};

TEST_F(Oplock, WhichCallOfAnotherHandleBreaksWhichLevelAndWaits) {
  using enum Outcome;
  const Row rows[] = {
      // An open breaks write caching, and only when it asks for more than attributes.
      {&kOpenRead, R, Through},
      {&kOpenRead, R | H, Through},
      {&kOpenRead, R | W, Waits, R},
      {&kOpenRead, R | W | H, Waits, R | H},
      {&kOpenAttributes, R | W | H, Through},
      {&kOpenAttributes, R | W, Through},
      {&kOpenReadControl, R | H, Through},
      {&kOpenReadControl, R | W, Waits, R},
      {&kOpenReadControl, R | W | H, Waits, R | H},
      {&kOpenWrite, R, Through},
      {&kOpenWrite, R | H, Through},
      {&kOpenWrite, R | W | H, Waits, R | H},
      // Overwriting breaks every level to none.
      {&kOverwrite, R, ThroughBreakingR},
      {&kOverwrite, R | H, Waits, 0},
      {&kOverwrite, R | W, Waits, 0},
      {&kOverwrite, R | W | H, Waits, 0},
      // A sharing violation breaks handle caching; the holder that closes lets the open in.
      {&kOpenUnshared, R, Through, 0, false, ERROR_SHARING_VIOLATION},
      {&kOpenUnshared, R | H, Waits, R, true},
      {&kOpenUnshared, R | H, Waits, R, false, ERROR_SHARING_VIOLATION},  // acknowledged, still open
      {&kOpenUnshared, R | W, Waits, R, true},
      // A delete or rename breaks write and handle caching; R lets it through.
      {&kDelete, R, Through},
      {&kDelete, R | H, Waits, R},
      {&kDelete, R | W, Waits, R},
      {&kDelete, R | W | H, Waits, R},
      {&kRename, R, Through},
      {&kRename, R | H, Waits, R},
      {&kRename, R | W | H, Waits, R},
      {&kRename, R | W | H, Waits, R, true},
      {&kReplace, R, Through},
      {&kReplace, R | H, Waits, R},
      {&kReplace, R | W | H, Waits, R},
      // A write breaks R at once and RH to none; a rename by handle as by path.
      {&kWrite, R, ThroughBreakingR},
      {&kWrite, R | H, Waits, 0},
      {&kRenameByHandle, R, Through},
      {&kRenameByHandle, R | H, Waits, R},
  };
  for (const Row& row : rows) {
    const std::string what = std::string(row.act->name) + " against " + level_text(row.level) +
                             (row.release_by_close ? " (holder closes)" : "");
    SCOPED_TRACE(what);
    ASSERT_TRUE(write_file(kFile, "held content", true).ok());
    ASSERT_TRUE(write_file(kOther, "other content", true).ok());
    (void)delete_file(kMoved);
    File handle;
    if (row.act->handle_access) {
      auto h = create_file(kFile, row.act->handle_access, kShareAll, OPEN_EXISTING);
      ASSERT_TRUE(h.ok());
      handle = std::move(*h);
    }
    std::optional<Call> started;
    Holder holder(kFile, row.level);
    ASSERT_EQ(holder.grant_error(), 0u);
    Call& call = started.emplace([&] { return row.act->run(handle); });
    if (row.outcome != Waits) {
      ASSERT_TRUE(call.done_within(kBound)) << "waited on a holder it should not wait on";
      EXPECT_EQ(call.result(), row.result);
      auto told = holder.broke(0ms);
      if (row.outcome == Through) {
        EXPECT_FALSE(told) << "the holder was told of a break to " << level_text(told->NewOplockLevel);
      } else {
        ASSERT_TRUE(told);
        EXPECT_EQ(told->NewOplockLevel, 0u);
        EXPECT_EQ(told->Flags & REQUEST_OPLOCK_OUTPUT_FLAG_ACK_REQUIRED, 0u);
      }
      continue;
    }
    auto told = holder.broke();
    ASSERT_TRUE(told) << "the holder was never told of the break";
    EXPECT_EQ(told->OriginalOplockLevel, row.level);
    EXPECT_EQ(told->NewOplockLevel, row.new_level) << level_text(told->NewOplockLevel);
    EXPECT_NE(told->Flags & REQUEST_OPLOCK_OUTPUT_FLAG_ACK_REQUIRED, 0u);
    EXPECT_FALSE(call.done_within(kStillWaiting)) << "went on before the holder let go";
    if (row.release_by_close) holder.close();
    else EXPECT_EQ(holder.ack(told->NewOplockLevel), 0u);
    ASSERT_TRUE(call.done_within(kBound)) << "still waiting after the holder let go";
    EXPECT_EQ(call.result(), row.result);
  }
}

// A holder may never acknowledge: the call waits for as long as it keeps its handle.
TEST_F(Oplock, AHolderThatNeverAcknowledgesKeepsTheCallWaiting) {
  std::optional<Call> started;
  Holder holder(kFile, R | W | H);
  ASSERT_EQ(holder.grant_error(), 0u);
  const size_t noted = winsim::held_calls_noted();
  Call& rename = started.emplace([] { return code_of(move_file(kFile, kMoved, 0)); });
  ASSERT_TRUE(holder.broke());
  EXPECT_FALSE(rename.done_within(3 * kStillWaiting));
  // The machine noted the wait as it began, once (a test moves a clock past it on that).
  EXPECT_EQ(winsim::held_calls_noted(), noted + 1);
  EXPECT_TRUE(file_metadata(kFile).ok()) << "renamed before the holder let go";
  // Another open of the folder's files goes on meanwhile: the wait holds no lock of the folder.
  Call other([] {
    auto f = create_file(kOther, GENERIC_READ, kShareAll, OPEN_EXISTING);
    return f ? 0u : f.error().os_code().value_or(~0u);
  });
  ASSERT_TRUE(other.done_within(kBound));
  EXPECT_EQ(other.result(), 0u);
  holder.close();
  ASSERT_TRUE(rename.done_within(kBound));
  EXPECT_EQ(rename.result(), 0u);
}

// What is done through the holder's own handle breaks nothing of its own.
TEST_F(Oplock, TheHoldersOwnHandleBreaksNothingOfItsOwn) {
  std::optional<Call> started;
  Holder holder(kFile, R | W | H, GENERIC_READ | GENERIC_WRITE | DELETE);
  ASSERT_EQ(holder.grant_error(), 0u);
  Call own([&] {
    if (DWORD e = code_of(holder.file().write_all("own"))) return e;
    return code_of(holder.file().rename_to(kMoved, false));
  });
  ASSERT_TRUE(own.done_within(kBound));
  EXPECT_EQ(own.result(), 0u);
  EXPECT_FALSE(holder.broke(0ms));
  // Another handle still breaks it.
  Call& other = started.emplace([] { return code_of(delete_file(kMoved)); });
  auto told = holder.broke();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->NewOplockLevel, R);
  EXPECT_EQ(holder.ack(R), 0u);
  ASSERT_TRUE(other.done_within(kBound));
  EXPECT_EQ(other.result(), 0u);
}

// When a level is granted, and what a request is refused for.
TEST_F(Oplock, GrantsAndRefusals) {
  struct Case {
    const char* what;
    std::function<DWORD()> request;
    DWORD expected;
  };
  const Case cases[] = {
      {"R beside another open for data",
       [] {
         auto other = create_file(kFile, GENERIC_WRITE, kShareAll, OPEN_EXISTING);
         return Holder(kFile, R).grant_error();
       },
       0},
      {"RH beside another RH",
       [] {
         Holder first(kFile, R | H);
         return first.grant_error() ? first.grant_error() : Holder(kFile, R | H).grant_error();
       },
       0},
      {"RWH beside another open for data",
       [] {
         auto other = create_file(kFile, GENERIC_READ, kShareAll, OPEN_EXISTING);
         return Holder(kFile, R | W | H).grant_error();
       },
       ERROR_OPLOCK_NOT_GRANTED},
      {"RWH beside an open for attributes only",
       [] {
         auto other = create_file(kFile, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING);
         return Holder(kFile, R | W | H).grant_error();
       },
       0},
      {"RW beside another R",
       [] {
         Holder first(kFile, R);
         return Holder(kFile, R | W).grant_error();
       },
       ERROR_OPLOCK_NOT_GRANTED},
      {"R beside another RWH (asked on a handle for attributes, whose open breaks nothing)",
       [] {
         Holder first(kFile, R | W | H);
         return Holder(kFile, R, FILE_READ_ATTRIBUTES).grant_error();
       },
       ERROR_OPLOCK_NOT_GRANTED},
      {"RWH once the other holder closed",
       [] {
         { Holder first(kFile, R | W | H); }
         return Holder(kFile, R | W | H).grant_error();
       },
       0},
      {"handle caching alone", [] { return Holder(kFile, H).grant_error(); }, ERROR_INVALID_PARAMETER},
      {"write caching alone", [] { return Holder(kFile, W).grant_error(); }, ERROR_INVALID_PARAMETER},
      {"no level", [] { return Holder(kFile, 0).grant_error(); }, ERROR_INVALID_PARAMETER},
      {"a handle without FILE_FLAG_OVERLAPPED",
       [] { return Holder(kFile, R, GENERIC_READ, 0).grant_error(); },
       ERROR_INVALID_PARAMETER},
      {"a folder",
       [] {
         return Holder(kFolder, R, GENERIC_READ, FILE_FLAG_OVERLAPPED | FILE_FLAG_BACKUP_SEMANTICS).grant_error();
       },
       ERROR_INVALID_PARAMETER},
      {"a second request on a handle that holds one",
       [] {
         Holder h(kFile, R | H);
         return h.grant_error() ? h.grant_error() : h.request_again(R);
       },
       ERROR_CANNOT_GRANT_REQUESTED_OPLOCK},
      {"an acknowledgement nobody asked for",
       [] {
         Holder h(kFile, R | H);
         return h.grant_error() ? h.grant_error() : h.ack(R);
       },
       ERROR_INVALID_OPLOCK_PROTOCOL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.request(), c.expected);
  }
}

// An acknowledgement keeps no right the break took: asking to keep more is refused and the
// call keeps waiting.
TEST_F(Oplock, AnAcknowledgementAboveTheLevelToldIsRefused) {
  std::optional<Call> started;
  Holder holder(kFile, R | W | H);
  ASSERT_EQ(holder.grant_error(), 0u);
  Call& rename = started.emplace([] { return code_of(move_file(kFile, kMoved, 0)); });
  auto told = holder.broke();
  ASSERT_TRUE(told);
  ASSERT_EQ(told->NewOplockLevel, R);
  EXPECT_EQ(holder.ack(R | H), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(rename.done_within(kStillWaiting));
  EXPECT_EQ(holder.ack(R), 0u);
  ASSERT_TRUE(rename.done_within(kBound));
  EXPECT_EQ(rename.result(), 0u);
}

// The holder is another process of the machine, run as another account: a standard user
// who may only read the file. How it lets go decides when the call goes on; one that never
// acknowledges lets go when it dies.
TEST_F(Oplock, AHolderInAnotherProcess) {
  struct Case {
    const char* ack;
    const char* line;  // what it prints once it let go ("" : it must be ended)
  };
  const Case cases[] = {{"on-break", "acknowledged r"}, {"close", "closed"}, {"never", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ack);
    ASSERT_TRUE(write_file(kFile, "held content", true).ok());
    (void)delete_file(kMoved);
    std::optional<Call> started;
    test::ChildProcess holder(std::string(KV_WINSIM_BIN) + " oplock hold '" + kFile +
                              "' --user bob --session 2 --level rwh --ack " + c.ack);
    test::Lines lines(holder, "holder");
    ASSERT_TRUE(lines.next("ready", kBound)) << lines.dump();
    Call& rename = started.emplace([] { return code_of(move_file(kFile, kMoved, 0)); });
    ASSERT_TRUE(lines.next("break rwh to r (acknowledgement required)", kBound)) << lines.dump();
    if (*c.line) {
      ASSERT_TRUE(lines.next(c.line, kBound)) << lines.dump();
    } else {
      EXPECT_FALSE(rename.done_within(kStillWaiting)) << "went on while the holder lived";
      holder.stop();  // the holder dies
    }
    ASSERT_TRUE(rename.done_within(kBound)) << lines.dump();
    EXPECT_EQ(rename.result(), 0u);
  }
}

// A user who cannot open the file cannot take an oplock on it.
TEST_F(Oplock, AnAccountThatCannotOpenTheFileTakesNone) {
  const char* kPrivate = "C:\\ProgramData\\oplocks\\private.txt";
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;FA;;;SY)", SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  auto made = create_file(kPrivate, GENERIC_WRITE, 0, CREATE_NEW, 0, &sa);
  LocalFree(sd);
  ASSERT_TRUE(made.ok());
  made->close();
  const auto r = test::run_command(std::string(KV_WINSIM_BIN) + " oplock hold '" + kPrivate + "' --user bob --session 2");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out.find("ready"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("os error 5"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kv
