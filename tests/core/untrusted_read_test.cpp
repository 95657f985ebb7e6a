// The threads that read files other accounts can write: a read that never answers times out
// and keeps its thread while the next read goes on; a thread that finished its read takes
// the next one, so reads one after another make no new thread; a held file costs one
// thread however often it is read, and the threads are bounded in total.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "core/storage/untrusted_read.hpp"
#include "platform/base/clock.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/core/store_fixture.hpp"
#include "tests/support/thread_census.hpp"

namespace kv::test {
namespace untrusted_read_test {

using namespace std::chrono_literals;
using Kind = storage::UntrustedReadError::Kind;

class UntrustedRead : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(win::create_directory_all(kFolder).ok());
    for (const char* name : {"a", "b"}) ASSERT_TRUE(win::write_file(file(name), std::string("bytes of ") + name, false).ok());
  }
  void TearDown() override {
    (void)winsim::clear_fault_rules();
    StoreTest::TearDown();
  }
  static constexpr const char* kFolder = "C:\\ProgramData\\untrusted";
  static std::string file(const std::string& name) { return std::string(kFolder) + "\\" + name; }
  static Result<std::string, storage::UntrustedReadError> read(const std::string& name,
                                                                std::chrono::milliseconds deadline = 5000ms) {
    return storage::read_untrusted_file(file(name), 1024, "file", deadline);
  }
};

// A reader that finished takes the next read: with every new reader thread refused after
// the first, forty reads one after another all succeed.
TEST_F(UntrustedRead, ReadsOneAfterAnotherShareAReader) {
  ASSERT_TRUE(read("a").ok());  // a reader made (or one left by an earlier read)
  ASSERT_TRUE(winsim::add_fault_rule({.call = "CreateThread", .object = "untrusted-read", .code = 8}).ok());
  for (int i = 0; i < 40; ++i) {
    auto got = read(i % 2 ? "a" : "b");
    ASSERT_TRUE(got.ok()) << i << ": " << got.error().error.one_line();
    EXPECT_EQ(*got, std::string("bytes of ") + (i % 2 ? "a" : "b"));
  }
}

// A read held inside its open times out; the reads after it are not queued behind it but
// given to another reader, and once the held read ends its reader serves again. A reader
// that cannot be made fails the read with that error.
TEST_F(UntrustedRead, AReadThatNeverAnswersKeepsItsReaderAndTheNextGetsAnother) {
  ASSERT_TRUE(winsim::add_fault_rule({.call = "CreateFileW", .object = "untrusted\\a", .effect = "hold:60000"}).ok());
  auto held = read("a", 300ms);
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().kind, Kind::TimedOut);
  EXPECT_EQ(held.error().error.one_line(), "read " + file("a") + ": the file gave no answer within 300 ms");

  auto next = read("b", 5000ms);
  ASSERT_TRUE(next.ok()) << next.error().error.one_line();
  EXPECT_EQ(*next, "bytes of b");

  // Two reads at once, beside the held one: each gets a reader of its own.
  auto one = std::async(std::launch::async, [] { return read("b"); });
  auto two = std::async(std::launch::async, [] { return read("b"); });
  EXPECT_TRUE(one.get().ok());
  EXPECT_TRUE(two.get().ok());

  // The held open goes on once its rule is taken off; after that no new reader is needed.
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  ASSERT_TRUE(winsim::add_fault_rule({.call = "CreateThread", .object = "untrusted-read", .code = 8}).ok());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(read("a").ok()) << i;

  // Every reader busy at once and a new one refused: the read fails at once, naming the
  // file. Each held read holds a file of its own (a second read of a held file would wait
  // for it instead); readers left idle by earlier tests take the first ones, so the refusal
  // is the failed start of a reader, or the bound when all of them were left idle.
  ASSERT_TRUE(winsim::add_fault_rule({.call = "CreateFileW", .object = "untrusted\\held-", .effect = "hold:60000"}).ok());
  std::optional<storage::UntrustedReadError> refused;
  for (size_t i = 0; i <= storage::kMaxUntrustedReaders && !refused; ++i) {
    auto got = read("held-" + std::to_string(i), 20ms);
    ASSERT_FALSE(got.ok());
    if (got.error().kind != Kind::TimedOut) {
      refused = got.error();
      EXPECT_EQ(got.error().error.one_line().rfind("read " + file("held-" + std::to_string(i)) + ": ", 0), 0u)
          << got.error().error.one_line();
    }
  }
  ASSERT_TRUE(refused) << "every held read found a reader";
  EXPECT_TRUE(refused->kind == Kind::Unreadable || refused->kind == Kind::Busy) << refused->error.one_line();
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  // The held reads end once let go (each frees its reader as it returns).
  EXPECT_TRUE(eventually([] { return read("b").ok(); }, std::chrono::seconds(10)));
}

// A file someone holds costs one reader however often it is read: a second read of it waits
// for the held one within its own deadline and starts none. Held files of their own take a
// reader each up to the bound; past it every read, of any file, is refused at once, and
// once the files are let go the readers serve again.
TEST_F(UntrustedRead, HeldFilesCostOneReaderEachUpToTheBound) {
  ASSERT_TRUE(winsim::add_fault_rule({.call = "CreateFileW", .object = "untrusted\\bound-", .effect = "hold:60000"}).ok());
  struct Release {
    ~Release() { (void)winsim::clear_fault_rules(); }
  } release;
  const auto held = [](size_t i) { return "bound-" + std::to_string(i); };
  const auto held_read = [&](size_t i) {
    auto got = read(held(i), 20ms);
    ASSERT_FALSE(got.ok());
    ASSERT_EQ(got.error().kind, Kind::TimedOut) << i << ": " << got.error().error.one_line();
  };
  for (size_t i = 0; i + 1 < storage::kMaxUntrustedReaders; ++i) held_read(i);

  // Read again and again, a held file times out on the injected clock and takes no reader:
  // one is still there for the last file of the bound.
  for (int i = 0; i < 20; ++i) {
    ManualClock clock;
    auto again = std::async(std::launch::async, [&] {
      return storage::read_untrusted_file(file(held(0)), 1024, "file", 5000ms, clock);
    });
    while (again.wait_for(5ms) != std::future_status::ready) clock.advance(1s);
    auto got = again.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().error.one_line(), "read " + file(held(0)) + ": the file gave no answer within 5000 ms");
  }
  held_read(storage::kMaxUntrustedReaders - 1);
  // (A reader that an earlier test left idle may still be ending: at most the bound.)
  EXPECT_LE(count_threads("untrusted-read"), storage::kMaxUntrustedReaders);

  // Past the bound: refused before any wait (the clock never moves), whatever the file.
  const std::string busy = " was not read: all " + std::to_string(storage::kMaxUntrustedReaders) +
                           " readers of files other accounts control are held by reads that have not ended";
  for (const std::string& name : {held(storage::kMaxUntrustedReaders), std::string("a")}) {
    ManualClock clock;
    auto got = std::async(std::launch::async, [&] {
      return storage::read_untrusted_file(file(name), 1024, "file", 5000ms, clock);
    });
    ASSERT_EQ(got.wait_for(20s), std::future_status::ready) << name << ": waited past the bound";
    auto refused = got.get();
    ASSERT_FALSE(refused.ok()) << name;
    EXPECT_EQ(refused.error().kind, Kind::Busy);
    EXPECT_EQ(refused.error().error.one_line(), "read " + file(name) + ": the file" + busy);
  }
  EXPECT_LE(count_threads("untrusted-read"), storage::kMaxUntrustedReaders);

  // Let go, each held read ends (the next read of its file waits for that), and its
  // reader serves again.
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  for (size_t i = 0; i < storage::kMaxUntrustedReaders; ++i) {
    auto gone = read(held(i));
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().kind, Kind::Unreadable) << gone.error().error.one_line();
  }
  auto got = read("a");
  ASSERT_TRUE(got.ok()) << got.error().error.one_line();
  EXPECT_EQ(*got, "bytes of a");
  EXPECT_LE(count_threads("untrusted-read"), storage::kMaxUntrustedReaders);
}

// A file's held read runs beside no later read of it: the next read waits for it, and once
// the held open returns its reader, whose caller gave up, reads nothing more, so the
// attempts of a rule set for the next read are that read's.
TEST_F(UntrustedRead, AReaderLetGoAfterItsDeadlineNeverRunsBesideTheNextRead) {
  ASSERT_TRUE(winsim::add_fault_rule({.call = "CreateFileW", .object = "untrusted\\a", .count = 1, .effect = "hold:60000"}).ok());
  struct Release {
    ~Release() { (void)winsim::clear_fault_rules(); }
  } release;
  auto held = read("a", 20ms);
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().kind, Kind::TimedOut);
  // The next read's first read of the file is refused.
  ASSERT_TRUE(winsim::add_fault_rule({.call = "ReadFile", .object = "untrusted\\a", .code = 5, .first = 1, .count = 1}).ok());
  ManualClock clock;  // never moved: the next read waits for as long as the held one lasts
  auto next = std::async(std::launch::async, [&] { return storage::read_untrusted_file(file("a"), 1024, "file", 5000ms, clock); });
  EXPECT_EQ(next.wait_for(200ms), std::future_status::timeout) << "the next read ran beside the held one";

  // The hold taken off the switchboard and the other rule kept, in one write.
  const auto rules = winsim::fault_file();
  std::string kept;
  {
    std::ifstream in(rules);
    for (std::string line; std::getline(in, line);)
      if (line.find("hold:") == std::string::npos) kept += line + "\n";
  }
  const auto staged = rules.string() + ".new";
  std::ofstream(staged) << kept;
  std::filesystem::rename(staged, rules);

  ASSERT_EQ(next.wait_for(20s), std::future_status::ready);
  auto got = next.get();
  ASSERT_FALSE(got.ok()) << "the reader left behind took the refused attempt: " << *got;
  EXPECT_EQ(got.error().kind, Kind::Unreadable);
  auto after = read("a");
  ASSERT_TRUE(after.ok()) << after.error().error.one_line();
  EXPECT_EQ(*after, "bytes of a");
}

// A read for a caller that never waits: its outcome comes on the reader; a second read of
// the file while the first is under way is refused at once; bytes that come after the
// deadline (on the process clock) are dropped.
TEST_F(UntrustedRead, AReadThatNeverWaitsDropsWhatComesPastItsDeadline) {
  ManualClock clock;
  set_process_clock(&clock);
  struct Restore {
    ~Restore() {
      (void)winsim::clear_fault_rules();
      set_process_clock(nullptr);
    }
  } restore;
  using Outcome = Result<std::string, storage::UntrustedReadError>;
  struct Started {
    Result<void, storage::UntrustedReadError> refused;
    std::future<Outcome> outcome;  // its promise is the reader's for as long as it reads
  };
  const auto start = [](const std::string& name) {
    auto out = std::make_shared<std::promise<Outcome>>();
    auto outcome = out->get_future();
    auto started = storage::start_untrusted_read(file(name), 1024, "file", 5000ms,
                                                 [out](Outcome got) { out->set_value(std::move(got)); });
    return Started{std::move(started), std::move(outcome)};
  };

  auto first = start("a");
  ASSERT_TRUE(first.refused.ok());
  auto in_time = first.outcome.get();
  ASSERT_TRUE(in_time.ok()) << in_time.error().error.one_line();
  EXPECT_EQ(*in_time, "bytes of a");

  ASSERT_TRUE(winsim::add_fault_rule({.call = "CreateFileW", .object = "untrusted\\a", .effect = "hold:60000"}).ok());
  auto late = start("a");
  ASSERT_TRUE(late.refused.ok());
  auto second = start("a");
  ASSERT_FALSE(second.refused.ok());
  EXPECT_EQ(second.refused.error().kind, Kind::Busy);
  EXPECT_EQ(second.refused.error().error.one_line(),
            "read " + file("a") + ": the file was not read: an earlier read of it has not ended");
  // Another file is read meanwhile.
  auto other = start("b");
  ASSERT_TRUE(other.refused.ok());
  EXPECT_EQ(other.outcome.get().value_or(""), "bytes of b");

  clock.advance(5001ms);
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  auto dropped = late.outcome.get();
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().kind, Kind::TimedOut);
  EXPECT_EQ(dropped.error().error.one_line(), "read " + file("a") + ": the file gave no answer within 5000 ms");

  // The file is free again once that read has ended.
  auto again = start("a");
  ASSERT_TRUE(again.refused.ok()) << again.refused.error().error.one_line();
  EXPECT_EQ(again.outcome.get().value_or(""), "bytes of a");
}

// A file read in pieces: every byte handed over in order, never more than a piece at a
// time; the caller may stop after any piece; the cap holds as for a whole read.
TEST_F(UntrustedRead, AStreamHandsOverEveryPieceInOrder) {
  std::string bytes;
  for (size_t i = 0; i < 3 * storage::kUntrustedPieceBytes + 7; ++i) bytes.push_back(static_cast<char>(i * 131 % 251));
  ASSERT_TRUE(win::write_file(file("big"), bytes, false).ok());
  std::string got;
  size_t pieces = 0;
  const auto take = [&](size_t stop_after) {
    return [&, stop_after](std::span<const uint8_t> piece) {
      EXPECT_LE(piece.size(), storage::kUntrustedPieceBytes);
      got.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return ++pieces < stop_after;
    };
  };
  auto all = storage::stream_untrusted_file(file("big"), bytes.size(), "file", 5000ms, process_clock(), take(SIZE_MAX));
  ASSERT_TRUE(all.ok()) << all.error().error.one_line();
  EXPECT_EQ(*all, bytes.size());
  EXPECT_EQ(got, bytes);

  got.clear();
  pieces = 0;
  auto first = storage::stream_untrusted_file(file("big"), bytes.size(), "file", 5000ms, process_clock(), take(1));
  ASSERT_TRUE(first.ok()) << first.error().error.one_line();
  EXPECT_EQ(*first, got.size());
  EXPECT_EQ(got, bytes.substr(0, got.size()));
  EXPECT_EQ(pieces, 1u);

  auto over = storage::stream_untrusted_file(file("big"), bytes.size() - 1, "file", 5000ms, process_clock(), take(SIZE_MAX));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, Kind::TooLarge);
}

// A stream whose open or read never answers ends at its deadline on its own clock, whatever
// it handed over before; the next stream of the same file goes on. Each case holds its own
// file: the reader a held open left behind goes on once its rule is cleared, and its reads
// of that file must not count among the attempts the next case's rule picks.
TEST_F(UntrustedRead, AHeldStreamEndsAtItsDeadline) {
  const struct {
    const char* what;
    const char* name;
    winsim::FaultRule held;
  } cases[] = {
      {"the open", "a", {.call = "CreateFileW", .object = "untrusted\\a", .effect = "hold:60000"}},
      {"the read after the first piece", "b",
       {.call = "ReadFile", .object = "untrusted\\b", .first = 2, .effect = "hold:60000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    winsim::reset_fault_counters();
    ASSERT_TRUE(winsim::add_fault_rule(c.held).ok());
    ManualClock clock;
    const auto start = clock.mono_now();
    std::string got;
    std::atomic<int> pieces{0};
    auto held = std::async(std::launch::async, [&] {
      return storage::stream_untrusted_file(file(c.name), 1024, "file", 120s, clock, [&](std::span<const uint8_t> piece) {
        got.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        ++pieces;
        return true;
      });
    });
    // The clock moves only once the stream waits on the held read: 120 s of it pass in about
    // a second, less than a loaded machine may take to hand the first piece over.
    if (c.held.call == "ReadFile") {
      for (int i = 0; i < 3000 && pieces.load() == 0; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(pieces.load(), 1);
    }
    bool ended = false;
    for (int i = 0; i < 3000 && !ended; ++i) {
      ended = held.wait_for(10ms) == std::future_status::ready;
      if (!ended) clock.advance(1s);
    }
    const auto waited = clock.mono_now() - start;
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    ASSERT_TRUE(ended);
    auto result = held.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, Kind::TimedOut);
    EXPECT_EQ(result.error().error.one_line(), "read " + file(c.name) + ": the file gave no answer within 120000 ms");
    EXPECT_GE(waited, 120s);
    EXPECT_EQ(got, c.held.call == "ReadFile" ? "bytes of b" : "");

    auto next = storage::stream_untrusted_file(file(c.name), 1024, "file", 5000ms, process_clock(),
                                               [](std::span<const uint8_t>) { return true; });
    ASSERT_TRUE(next.ok()) << next.error().error.one_line();
    EXPECT_EQ(*next, 10u);
  }
}

}  // namespace untrusted_read_test
}  // namespace kv::test
