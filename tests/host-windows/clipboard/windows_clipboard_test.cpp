// The host clipboard on the simulated machine: what the poll reports and what it keeps to
// itself, the sensitivity markers both ways, retries of unreadable content, a clipboard held
// by another program, and the wipe of sensitive items on the run loop's timer.
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "host-windows/clipboard/dib.hpp"
#include "host-windows/clipboard/windows_clipboard.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/win/globalmem.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/host-windows/clipboard/clipboard_fixture.hpp"
#include "tests/support/gate_clock.hpp"

namespace kv {
namespace windows_clipboard_test {

using clipboard::ClipboardImage;
using clipboard::ClipboardText;
using clipboard::MarkedClipboardContent;

size_t thread_count() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

MarkedClipboardContent text(std::string t, bool sensitive) { return {ClipboardText{std::move(t)}, sensitive}; }

// One poll and, when it started an image read, another once that read ended: what the run
// loop's polls report once the picture is ready.
std::optional<MarkedClipboardContent> settled_poll(clipboard::WindowsClipboard& board) {
  auto change = board.poll_change_marked();
  if (change || !board.image_read_pending()) return change;
  board.wait_for_image_read();
  return board.poll_change_marked();
}

// A 2x1 32-bit BI_RGB bitmap, top-down: a red and a green pixel, alpha 0 (so opaque).
std::vector<uint8_t> small_dib() {
  std::vector<uint8_t> d(48, 0);
  d[0] = 40;
  d[4] = 2;
  const int32_t h = -1;
  std::memcpy(&d[8], &h, 4);
  d[12] = 1;
  d[14] = 32;
  const uint8_t px[8] = {0, 0, 255, 0, 0, 255, 0, 0};
  std::memcpy(&d[40], px, 8);
  return d;
}

// A width x height 32-bit BI_RGB bitmap, top-down, in a pattern of colours.
std::vector<uint8_t> large_dib(uint32_t width, uint32_t height) {
  std::vector<uint8_t> d(40 + size_t(width) * height * 4, 0);
  d[0] = 40;
  std::memcpy(&d[4], &width, 4);
  const int32_t h = -static_cast<int32_t>(height);
  std::memcpy(&d[8], &h, 4);
  d[12] = 1;
  d[14] = 32;
  for (size_t i = 40; i < d.size(); i += 4) {
    const size_t p = (i - 40) / 4;
    d[i] = static_cast<uint8_t>(p);
    d[i + 1] = static_cast<uint8_t>(p >> 8);
    d[i + 2] = static_cast<uint8_t>(p >> 16);
  }
  return d;
}

// Log lines holding `text` since the sink was installed.
size_t lines_with(log::MemorySink& sink, const std::string& text) {
  size_t n = 0;
  for (const auto& l : sink.lines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

// Another program holding the clipboard open for the object's lifetime.
class HeldOpen {
 public:
  HeldOpen() : thread_([this] {
    opened_ = win::OpenClipboard(nullptr) != 0;
    while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    win::CloseClipboard();
  }) {
    while (!opened_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HeldOpen() {
    release_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> opened_{false}, release_{false};
  std::thread thread_;
};

class ClipboardBackend : public test::ClipboardMachine {
 protected:
  void SetUp() override {
    ClipboardMachine::SetUp();
    log::uninstall_for_tests();
    log::install(sink_);
  }
  void TearDown() override {
    log::uninstall_for_tests();
    ClipboardMachine::TearDown();
  }
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  ManualClock clock_;
};

}  // namespace windows_clipboard_test

namespace {

namespace wct = windows_clipboard_test;
using wct::ClipboardBackend;

TEST_F(ClipboardBackend, SensitiveWipe) {
  clipboard::WindowsClipboard board(clock_);
  // Wiped at 60 s, not a moment before.
  board.write_text_marked("hunter2", true);
  EXPECT_EQ(names_on_clipboard(),
            (std::vector<std::string>{"13", "ExcludeClipboardContentFromMonitorProcessing",
                                      "CanIncludeInClipboardHistory", "CanUploadToCloudClipboard",
                                      "Kelvara.ClipboardOrigin"}));
  clock_.advance(std::chrono::milliseconds(59'999));
  board.run_due_wipe();
  EXPECT_EQ(winsim::clipboard_snapshot().entries.size(), 5u);
  clock_.advance(std::chrono::milliseconds(1));
  board.run_due_wipe();
  EXPECT_TRUE(winsim::clipboard_snapshot().entries.empty());
  EXPECT_EQ(wct::lines_with(*sink_, "sensitive clipboard item wipe check outcome=Wiped"), 1u);
  EXPECT_TRUE(board.pending_wipes().empty());

  // Superseded by another program before the minute is up: left alone.
  board.write_text_marked("hunter3", true);
  clock_.advance(std::chrono::seconds(30));
  ASSERT_TRUE(winsim::put_clipboard_as_other_program({winsim::clipboard_text_item("mine")}).ok());
  clock_.advance(std::chrono::seconds(30));
  board.run_due_wipe();
  ASSERT_NE(winsim::clipboard_snapshot().find(win::CF_UNICODETEXT), nullptr);
  EXPECT_EQ(wct::lines_with(*sink_, "outcome=Superseded"), 1u);

  // A flood of sensitive writes starts no thread and keeps a bounded list ending with the
  // newest.
  const size_t threads = wct::thread_count();
  for (int i = 0; i < 100; ++i) {
    board.write_text_marked("flood " + std::to_string(i), true);
    clock_.advance(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(wct::thread_count(), threads);
  ASSERT_FALSE(board.pending_wipes().empty());
  EXPECT_LE(board.pending_wipes().size(), clipboard::kMaxPendingWipes);
  EXPECT_EQ(board.pending_wipes().back().sequence, winsim::clipboard_snapshot().sequence);
  clock_.advance(std::chrono::milliseconds(59'899));  // 60 s after the newest write, less 1 ms
  board.run_due_wipe();
  EXPECT_FALSE(winsim::clipboard_snapshot().entries.empty());
  clock_.advance(std::chrono::milliseconds(1));
  board.run_due_wipe();
  EXPECT_TRUE(winsim::clipboard_snapshot().entries.empty());

  // An image written sensitive goes the same way; a non-sensitive one is never wiped.
  const auto png = clipboard::convert_dib_to_png(wct::small_dib()).value();
  board.write_image_marked(png, true);
  clock_.advance(std::chrono::seconds(60));
  board.run_due_wipe();
  EXPECT_TRUE(winsim::clipboard_snapshot().entries.empty());
  board.write_text_marked("plain", false);
  EXPECT_TRUE(board.pending_wipes().empty());
  EXPECT_EQ(names_on_clipboard(), (std::vector<std::string>{"13", "Kelvara.ClipboardOrigin"}));
}

// Held open by another program when the minute is up: the wipe reports Unavailable.
TEST_F(ClipboardBackend, WipeOfAHeldClipboardIsUnavailable) {
  clipboard::WindowsClipboard board(clock_);
  board.write_text_marked("secret", true);
  clock_.advance(std::chrono::seconds(60));
  auto holder = std::make_unique<wct::HeldOpen>();
  board.run_due_wipe();
  holder.reset();
  EXPECT_EQ(wct::lines_with(*sink_, "outcome=Unavailable"), 1u);
  EXPECT_EQ(winsim::clipboard_snapshot().entries.size(), 5u);
}

TEST_F(ClipboardBackend, PollReportsOtherProgramsOnly) {
  ASSERT_TRUE(winsim::put_clipboard_as_other_program({winsim::clipboard_text_item("before start")}).ok());
  clipboard::WindowsClipboard board(clock_);
  EXPECT_EQ(wct::settled_poll(board), std::nullopt);  // there before the host started

  ASSERT_TRUE(winsim::put_clipboard_as_other_program({winsim::clipboard_text_item("grüße 👋")}).ok());
  EXPECT_EQ(wct::settled_poll(board), wct::text("grüße 👋", false));
  EXPECT_EQ(wct::settled_poll(board), std::nullopt);  // once

  board.write_text_marked("from the viewer", false);
  EXPECT_EQ(wct::settled_poll(board), std::nullopt);
  // The same bytes placed again by another program (a clipboard manager) are not echoed.
  ASSERT_TRUE(winsim::put_clipboard_as_other_program({winsim::clipboard_text_item("from the viewer")}).ok());
  EXPECT_EQ(wct::settled_poll(board), std::nullopt);

  const auto png = clipboard::convert_dib_to_png(wct::small_dib()).value();
  board.write_image_marked(png, false);
  EXPECT_EQ(wct::settled_poll(board), std::nullopt);
  EXPECT_EQ(names_on_clipboard(), (std::vector<std::string>{"PNG", "Kelvara.ClipboardOrigin"}));
  // The same image placed again by another program is its change: reported.
  ASSERT_TRUE(winsim::put_clipboard_as_other_program({{0, "PNG", png}}).ok());
  auto change = wct::settled_poll(board);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(std::get<clipboard::ClipboardImage>(change->content).png, png);

  // A bitmap from another program comes out as PNG; the registered PNG format wins over it.
  ASSERT_TRUE(winsim::put_clipboard_as_other_program({{win::CF_DIB, "", wct::small_dib()}}).ok());
  change = wct::settled_poll(board);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(std::get<clipboard::ClipboardImage>(change->content).png, png);
  const std::vector<uint8_t> opaque_png = {0x89, 'P', 'N', 'G', 1, 2, 3};
  ASSERT_TRUE(winsim::put_clipboard_as_other_program({{win::CF_DIB, "", wct::small_dib()}, {0, "PNG", opaque_png}}).ok());
  change = wct::settled_poll(board);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(std::get<clipboard::ClipboardImage>(change->content).png, opaque_png);  // taken as it is
  // Emptied by another program: a change with nothing to read.
  ASSERT_TRUE(winsim::empty_clipboard_as_other_program().ok());
  EXPECT_EQ(wct::settled_poll(board), std::nullopt);
  EXPECT_EQ(board.last_seen_sequence(), winsim::clipboard_snapshot().sequence);
}

TEST_F(ClipboardBackend, MarkersOfOtherPrograms) {
  struct Case {
    const char* what;
    std::vector<winsim::ClipboardPut> marks;
    bool sensitive;
  };
  const std::vector<Case> cases = {
      {"no markers", {}, false},
      {"history 1, no cloud", {{0, "CanIncludeInClipboardHistory", u32le(1)}}, false},
      {"history 1, cloud 0",
       {{0, "CanIncludeInClipboardHistory", u32le(1)}, {0, "CanUploadToCloudClipboard", u32le(0)}},
       true},
      {"history 1, cloud 1",
       {{0, "CanIncludeInClipboardHistory", u32le(1)}, {0, "CanUploadToCloudClipboard", u32le(1)}},
       false},
      {"history 0", {{0, "CanIncludeInClipboardHistory", u32le(0)}}, true},
      {"history too short", {{0, "CanIncludeInClipboardHistory", {1, 0}}}, true},
      {"cloud too short", {{0, "CanUploadToCloudClipboard", {0, 1}}}, true},
      {"exclude only", {{0, "ExcludeClipboardContentFromMonitorProcessing", {0}}}, true},
      {"an unrelated registered format", {{0, "HTML Format", {'<', 'b', '>'}}}, false},
  };
  clipboard::WindowsClipboard board(clock_);
  int n = 0;
  for (const Case& c : cases) {
    std::vector<winsim::ClipboardPut> items{winsim::clipboard_text_item("item " + std::to_string(++n))};
    items.insert(items.end(), c.marks.begin(), c.marks.end());
    ASSERT_TRUE(winsim::put_clipboard_as_other_program(items).ok()) << c.what;
    EXPECT_EQ(board.poll_change_marked(), wct::text("item " + std::to_string(n), c.sensitive)) << c.what;
    EXPECT_EQ(board.read_content_marked(), wct::text("item " + std::to_string(n), c.sensitive)) << c.what;
  }
}

TEST_F(ClipboardBackend, UnreadableContentIsRetriedWithOneLogLine) {
  clipboard::WindowsClipboard board(clock_);
  std::vector<uint8_t> palette = wct::small_dib();
  palette[14] = 8;  // an 8-bit palette bitmap: no image, and no text beside it
  ASSERT_TRUE(winsim::put_clipboard_as_other_program({{win::CF_DIB, "", palette}}).ok());
  const uint32_t seen = board.last_seen_sequence();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(wct::settled_poll(board), std::nullopt);
  EXPECT_EQ(board.last_seen_sequence(), seen);  // still pending
  EXPECT_EQ(wct::lines_with(*sink_, "clipboard changed but could not be read yet — retrying"), 1u);
  // Text beside the same bitmap: the poll falls back to it.
  ASSERT_TRUE(winsim::put_clipboard_as_other_program({{win::CF_DIB, "", palette}, winsim::clipboard_text_item("t")}).ok());
  EXPECT_EQ(wct::settled_poll(board), wct::text("t", false));
  // Another unreadable change logs once more.
  ASSERT_TRUE(winsim::put_clipboard_as_other_program({{win::CF_DIB, "", palette}}).ok());
  EXPECT_EQ(wct::settled_poll(board), std::nullopt);
  EXPECT_EQ(wct::settled_poll(board), std::nullopt);
  EXPECT_EQ(wct::lines_with(*sink_, "could not be read yet"), 2u);
  // An unreadable text block (a read fault) is retried until it reads.
  ASSERT_TRUE(winsim::put_clipboard_as_other_program({winsim::clipboard_text_item("late")}).ok());
  ASSERT_TRUE(winsim::add_fault_rule({.call = "GlobalLock", .code = 8, .first = 1, .count = 0}).ok());
  EXPECT_EQ(wct::settled_poll(board), std::nullopt);
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  EXPECT_EQ(wct::settled_poll(board), wct::text("late", false));
}

TEST_F(ClipboardBackend, HeldByAnotherProgram) {
  clipboard::WindowsClipboard board(clock_);
  ASSERT_TRUE(winsim::put_clipboard_as_other_program({winsim::clipboard_text_item("theirs")}).ok());
  auto holder = std::make_unique<wct::HeldOpen>();
  EXPECT_EQ(board.poll_change_marked(), std::nullopt);  // pending
  EXPECT_EQ(board.read_content_marked(), std::nullopt);
  // A write that cannot open the clipboard changes nothing but still records the
  // sequence as seen, so the change just before it is not reported afterwards.
  board.write_text_marked("viewer text", false);
  holder.reset();
  EXPECT_EQ(winsim::clipboard_snapshot().find(win::CF_UNICODETEXT)->bytes, winsim::clipboard_text_item("theirs").bytes);
  EXPECT_EQ(board.poll_change_marked(), std::nullopt);
}

// A refused SetClipboardData leaves the block with the host, which frees it; a placed one
// is the system's and is never freed by the host.
TEST_F(ClipboardBackend, GlobalBlocksAreFreedOnlyWhenRefused) {
  clipboard::WindowsClipboard board(clock_);
  const int64_t blocks = winsim::global_blocks_outstanding();
  const uint64_t refusals = winsim::global_free_refusals();
  board.write_text_marked("ok", true);
  ASSERT_TRUE(winsim::add_fault_rule({.call = "SetClipboardData", .code = 5, .first = 1, .count = 0}).ok());
  board.write_text_marked("refused", true);
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  EXPECT_EQ(winsim::global_blocks_outstanding(), blocks);
  EXPECT_EQ(winsim::global_free_refusals(), refusals);
  // The refused write emptied the clipboard and placed nothing.
  EXPECT_TRUE(winsim::clipboard_snapshot().entries.empty());
}

class Clipboard : public ClipboardBackend {
 protected:
  // Counts start again from here.
  void fresh_sink() {
    log::uninstall_for_tests();
    sink_ = std::make_shared<log::MemorySink>();
    log::install(sink_);
  }
};

// A sensitive write that did not land leaves nothing to wipe: the user's own item stays
// when the minute is up, and the failure is logged instead of passing for a placed item.
TEST_F(Clipboard, AFailedSensitiveWriteWipesNothing) {
  const auto png = clipboard::convert_dib_to_png(wct::small_dib()).value();
  struct Case {
    const char* what;
    bool image;
    const char* fault;  // a failing call, or none: another program holds the clipboard open
    bool user_item_stays;
  };
  const std::vector<Case> cases = {
      {"text, clipboard held open", false, nullptr, true},
      {"image, clipboard held open", true, nullptr, true},
      {"text, clipboard cannot be emptied", false, "EmptyClipboard", true},
      {"text, item refused", false, "SetClipboardData", false},
      {"image, no block for the item", true, "GlobalAlloc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_sink();
    ASSERT_TRUE(winsim::put_clipboard_as_other_program({winsim::clipboard_text_item("the user's own")}).ok());
    clipboard::WindowsClipboard board(clock_);
    std::unique_ptr<wct::HeldOpen> holder;
    if (c.fault) {
      ASSERT_TRUE(winsim::add_fault_rule({.call = c.fault, .code = 5, .first = 1, .count = 0}).ok());
    } else {
      holder = std::make_unique<wct::HeldOpen>();
    }
    const bool landed = c.image ? board.write_image_marked(png, true) : board.write_text_marked("secret", true);
    holder.reset();
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    EXPECT_FALSE(landed);
    EXPECT_TRUE(board.pending_wipes().empty());
    EXPECT_EQ(wct::lines_with(*sink_, "clipboard write failed — nothing placed"), 1u);

    clock_.advance(clipboard::kSensitiveWipeDelay);
    board.run_due_wipe();
    EXPECT_EQ(wct::lines_with(*sink_, "wipe check"), 0u);
    const auto snapshot = winsim::clipboard_snapshot();
    const auto* text_entry = snapshot.find(win::CF_UNICODETEXT);
    if (c.user_item_stays) {
      ASSERT_NE(text_entry, nullptr);
      EXPECT_EQ(text_entry->bytes, winsim::clipboard_text_item("the user's own").bytes);
    }
  }
  // A write that lands afterwards is still wiped on time.
  clipboard::WindowsClipboard board(clock_);
  EXPECT_TRUE(board.write_text_marked("secret", true));
  clock_.advance(clipboard::kSensitiveWipeDelay);
  board.run_due_wipe();
  EXPECT_EQ(wct::lines_with(*sink_, "outcome=Wiped"), 1u);
}

// Two sensitive writes within the minute: the first one's check comes at its own time and
// finds it replaced, the second's comes 60 s after it and wipes it. A long run of writes
// keeps a bounded list, starts no thread, and still settles every write once.
TEST_F(Clipboard, EachSensitiveWriteGetsItsWipeCheck) {
  clipboard::WindowsClipboard board(clock_);
  ASSERT_TRUE(board.write_text_marked("first", true));
  clock_.advance(std::chrono::seconds(20));
  ASSERT_TRUE(board.write_image_marked(clipboard::convert_dib_to_png(wct::small_dib()).value(), true));
  ASSERT_EQ(board.pending_wipes().size(), 2u);

  clock_.advance(std::chrono::milliseconds(39'999));
  board.run_due_wipe();
  EXPECT_EQ(wct::lines_with(*sink_, "wipe check"), 0u);
  clock_.advance(std::chrono::milliseconds(1));  // 60 s after the first write
  board.run_due_wipe();
  EXPECT_EQ(wct::lines_with(*sink_, "wipe check outcome=Superseded"), 1u);
  EXPECT_EQ(names_on_clipboard().front(), "PNG");  // the second item is still there
  clock_.advance(std::chrono::milliseconds(19'999));
  board.run_due_wipe();
  EXPECT_EQ(wct::lines_with(*sink_, "wipe check"), 1u);
  clock_.advance(std::chrono::milliseconds(1));  // 60 s after the second write
  board.run_due_wipe();
  EXPECT_EQ(wct::lines_with(*sink_, "wipe check outcome=Wiped"), 1u);
  EXPECT_TRUE(winsim::clipboard_snapshot().entries.empty());
  EXPECT_TRUE(board.pending_wipes().empty());

  fresh_sink();
  log::reset_sites_for_tests();
  const size_t threads = wct::thread_count();
  const size_t writes = 3 * clipboard::kMaxPendingWipes;
  for (size_t i = 0; i < writes; ++i) {
    ASSERT_TRUE(board.write_text_marked("item " + std::to_string(i), true));
    EXPECT_LE(board.pending_wipes().size(), clipboard::kMaxPendingWipes);
    clock_.advance(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(wct::thread_count(), threads);
  clock_.advance(clipboard::kSensitiveWipeDelay);
  board.run_due_wipe();
  // Every write gets its check: a line each, or, past the burst of lines the log lets
  // through from one place at once, a line held back and counted.
  EXPECT_EQ(wct::lines_with(*sink_, "wipe check") + log::held_back_total_for_tests(), writes);
  EXPECT_GE(wct::lines_with(*sink_, "wipe check outcome=Superseded"), std::min<size_t>(writes - 1, log::kSiteBurst));
  EXPECT_TRUE(winsim::clipboard_snapshot().entries.empty()) << "the last write was wiped";
}

}  // namespace
// A large bitmap put on the clipboard by another program is read and converted off the
// run loop's thread: while every clipboard read of the conversion is held, the loop's polls
// return at once; the picture comes on a later poll, and a picture the clipboard no longer
// holds is dropped for the newer change.
class ClipboardImage : public ClipboardBackend {};

TEST_F(ClipboardImage, LargeBitmapDoesNotStallTheLoop) {
  constexpr uint32_t kSide = 2048;  // 16 MiB; the cap is 8192x8192
  const std::vector<uint8_t> dib = wct::large_dib(kSide, kSide);
  const std::vector<uint8_t> want = clipboard::convert_dib_to_png(dib).value();
  clipboard::WindowsClipboard board(clock_);

  // Unhindered first: the longest poll, in real time, until the picture comes (a figure for
  // the record; the held reads below decide the test).
  ASSERT_TRUE(winsim::put_clipboard_as_other_program({{win::CF_DIB, "", dib}}).ok());
  double longest_ms = 0;
  std::optional<clipboard::MarkedClipboardContent> change;
  for (int poll = 0; poll < 10 && !change; ++poll) {
    const auto t0 = std::chrono::steady_clock::now();
    change = board.poll_change_marked();
    longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!change) board.wait_for_image_read();  // stands for the time between two polls
  }
  ASSERT_TRUE(change);
  EXPECT_EQ(std::get<clipboard::ClipboardImage>(change->content).png, want);
  RecordProperty("longest_poll_ms", std::to_string(longest_ms));
  std::cout << "longest clipboard poll for a " << kSide << "x" << kSide << " bitmap: " << longest_ms << " ms\n";

  // Every clipboard read of the conversion held until the loop's polls are done.
  ASSERT_TRUE(winsim::put_clipboard_as_other_program({{win::CF_DIB, "", dib}}).ok());
  test::GateClock gate;
  struct RestoreClock {
    ~RestoreClock() { set_process_clock(nullptr); }
  } restore;
  set_process_clock(&gate);
  ASSERT_TRUE(winsim::add_fault_rule({.call = "GetClipboardData", .first = 1, .count = 0, .effect = "delay:1"}).ok());
  std::thread watchdog([&] { gate.open_after(std::chrono::seconds(10)); });
  EXPECT_EQ(board.poll_change_marked(), std::nullopt);
  const bool held = gate.wait_for_held(std::chrono::seconds(10));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(board.poll_change_marked(), std::nullopt);
  const bool loop_done_while_held = !gate.is_open();
  gate.open();
  watchdog.join();
  board.wait_for_image_read();
  set_process_clock(nullptr);
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  EXPECT_TRUE(held) << "the conversion read the clipboard";
  EXPECT_TRUE(loop_done_while_held) << "the loop waited for the conversion";
  EXPECT_FALSE(gate.opened_late());

  // The clipboard changed before the picture was collected: the newer change is reported.
  ASSERT_TRUE(winsim::put_clipboard_as_other_program({winsim::clipboard_text_item("newer")}).ok());
  EXPECT_EQ(wct::settled_poll(board), wct::text("newer", false));
  EXPECT_FALSE(board.image_read_pending());
  EXPECT_EQ(board.poll_change_marked(), std::nullopt);
}

}  // namespace kv
