// The threads that read files other accounts can write: a read that never answers times out
// and keeps its thread while the next read goes on; a thread that finished its read takes
// the next one, so reads one after another make no new thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <span>
#include <string>
#include <thread>

#include "core/storage/untrusted_read.hpp"
#include "platform/clock.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/winsim.hpp"
#include "tests/core/store_fixture.hpp"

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

  // Every reader busy at once and a new one refused: the read fails, naming the file.
  ASSERT_TRUE(winsim::add_fault_rule({.call = "CreateFileW", .object = "untrusted\\b", .effect = "hold:60000"}).ok());
  bool refused = false;
  // (Readers left idle by earlier tests of this process count too: the bound is generous.)
  for (int i = 0; i < 256 && !refused; ++i) {
    auto got = read("b", 20ms);
    ASSERT_FALSE(got.ok());
    if (got.error().kind == Kind::Unreadable) {
      refused = true;
      EXPECT_EQ(got.error().error.one_line().rfind("read " + file("b") + ": ", 0), 0u) << got.error().error.one_line();
    } else {
      EXPECT_EQ(got.error().kind, Kind::TimedOut);
    }
  }
  EXPECT_TRUE(refused) << "256 held reads, and every one found an idle reader";
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  EXPECT_TRUE(read("b").ok());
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
