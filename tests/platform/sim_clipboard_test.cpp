// The simulated machine's clipboard: exclusive opening across threads and processes, the
// sequence number, the order of formats, the registry, global memory ownership and the
// `winsim clipboard` verbs acting as another program.
#include <gtest/gtest.h>

#include <thread>

#include "platform/base/utf.hpp"
#include "platform/win/clipboard.hpp"
#include "platform/win/globalmem.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_clipboard.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace sim_clipboard_test {

// Drives the simulated clipboard through its Win32-style calls and checks return values together
// with GetLastError. Bytes travel in global memory: a block is filled under a lock,
// SetClipboardData hands it to the system, and GetClipboardData lends it back for copying out. The
// holder is a thread and the contents belong to the machine, so the rival program is played by a
// second thread, by winsim calls or by the winsim binary. Block counts and sequence numbers are
// compared with values read earlier in the same test, not with fixed numbers.
win::HGLOBAL block_of(const std::vector<uint8_t>& bytes) {
  // An empty vector asks for a zero-byte block, which locks to null; the copy then has nothing to
  // write.
  win::HGLOBAL mem = win::GlobalAlloc(win::GMEM_MOVEABLE, bytes.size());
  if (!mem) return nullptr;
  auto* p = static_cast<uint8_t*>(win::GlobalLock(mem));
  std::copy(bytes.begin(), bytes.end(), p);
  win::GlobalUnlock(mem);
  return mem;
}

// Copies the bytes out under the lock, so the result stays valid after the clipboard is closed or
// emptied. The length comes from GlobalSize, which reports the requested size here (5 for a 5-byte
// block), so results can be compared without padding.
std::vector<uint8_t> data_of(win::HANDLE h) {
  const size_t n = win::GlobalSize(h);
  auto* p = static_cast<const uint8_t*>(win::GlobalLock(h));
  std::vector<uint8_t> out(p, p + n);
  win::GlobalUnlock(h);
  return out;
}

win::UINT registered(const char* name) {
  // The local string must outlive the call, which gets a pointer into it. Registering a known name
  // returns the number it already has, so this also serves as a lookup.
  const std::u16string units = utf8_to_utf16(name).value();
  return win::RegisterClipboardFormatW(units.c_str());
}

}  // namespace sim_clipboard_test

namespace {

namespace sct = sim_clipboard_test;
using test::MachineTest;

class SimClipboard : public MachineTest {};

TEST_F(SimClipboard, GlobalMemoryLocksAndRefusesBadFrees) {
  const int64_t before = winsim::global_blocks_outstanding();
  win::HGLOBAL mem = win::GlobalAlloc(win::GMEM_MOVEABLE, 5);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(win::GlobalSize(mem), 5u);
  void* p = win::GlobalLock(mem);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p, mem);  // a moveable block's handle is not its address
  // The second lock returns the same address and raises the lock count to two, so two unlocks are
  // needed below.
  EXPECT_EQ(win::GlobalLock(mem), p);
  EXPECT_EQ(win::GlobalUnlock(mem), win::TRUE);  // still locked once
  // FALSE means either that the last lock is gone or that the call failed. Only the last error
  // tells them apart: ERROR_SUCCESS here, ERROR_NOT_LOCKED on the next call.
  EXPECT_EQ(win::GlobalUnlock(mem), win::FALSE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_SUCCESS);
  EXPECT_EQ(win::GlobalUnlock(mem), win::FALSE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_LOCKED);
  EXPECT_EQ(winsim::global_blocks_outstanding(), before + 1);
  // GlobalFree returns null on success and hands the handle back on failure.
  EXPECT_EQ(win::GlobalFree(mem), nullptr);
  EXPECT_EQ(winsim::global_blocks_outstanding(), before);
  const uint64_t refused = winsim::global_free_refusals();
  EXPECT_EQ(win::GlobalFree(mem), mem);  // twice
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
  EXPECT_EQ(winsim::global_free_refusals(), refused + 1);

  // A zero-byte moveable block has a valid handle but no memory to lock; the handle still has to
  // be freed.
  win::HGLOBAL empty = win::GlobalAlloc(win::GMEM_MOVEABLE, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(win::GlobalLock(empty), nullptr);  // discarded
  win::GlobalFree(empty);
}

TEST_F(SimClipboard, OpenIsExclusiveAndCallsNeedIt) {
  EXPECT_EQ(win::EmptyClipboard(), win::FALSE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_CLIPBOARD_NOT_OPEN);
  EXPECT_EQ(win::CloseClipboard(), win::FALSE);
  ASSERT_EQ(win::OpenClipboard(nullptr), win::TRUE);
  EXPECT_EQ(win::OpenClipboard(nullptr), win::TRUE);  // the holder again
  // Another program cannot open it while this thread holds it.
  win::BOOL other = win::TRUE;
  // Both variables start at values the checks below reject, so the thread has to write them.
  win::DWORD other_error = 0;
  std::thread([&] {
    other = win::OpenClipboard(nullptr);
    // The last error is kept per thread, so it has to be read inside the thread that made the
    // failing call.
    other_error = win::GetLastError();
  }).join();
  EXPECT_EQ(other, win::FALSE);
  EXPECT_EQ(other_error, win::ERROR_ACCESS_DENIED);
  auto put = winsim::put_clipboard_as_other_program({winsim::clipboard_text_item("x")});
  EXPECT_FALSE(put.ok());
  EXPECT_EQ(win::CloseClipboard(), win::TRUE);
  // A holder whose thread ended holds nothing.
  std::thread([] { win::OpenClipboard(nullptr); }).join();
  // This would fail with access denied if the ended thread still counted as the holder.
  EXPECT_EQ(win::OpenClipboard(nullptr), win::TRUE);
  EXPECT_EQ(win::CloseClipboard(), win::TRUE);
}

TEST_F(SimClipboard, SequenceFormatsAndOwnership) {
  const win::DWORD seq0 = win::GetClipboardSequenceNumber();
  const win::UINT origin = sct::registered("Kelvara.ClipboardOrigin");
  // Registered formats are numbered from 0xC000 up, clear of the predefined ones such as
  // CF_UNICODETEXT.
  EXPECT_GE(origin, 0xC000u);
  EXPECT_EQ(sct::registered("kelvara.clipboardorigin"), origin);  // ASCII case does not count
  EXPECT_NE(sct::registered("PNG"), origin);

  ASSERT_EQ(win::OpenClipboard(nullptr), win::TRUE);
  ASSERT_EQ(win::EmptyClipboard(), win::TRUE);
  // Counted before the two blocks are allocated, so returning to this number shows that both were
  // handed over.
  const int64_t blocks = winsim::global_blocks_outstanding();
  // "hi" in UTF-16LE with its terminating NUL: three units, six bytes.
  win::HGLOBAL text = sct::block_of({'h', 0, 'i', 0, 0, 0});
  win::HGLOBAL mark = sct::block_of({1});
  ASSERT_EQ(win::SetClipboardData(win::CF_UNICODETEXT, text), text);
  ASSERT_EQ(win::SetClipboardData(origin, mark), mark);
  // The system owns both now: they left the process's blocks and cannot be freed.
  EXPECT_EQ(winsim::global_blocks_outstanding(), blocks);
  EXPECT_EQ(win::GlobalFree(text), text);
  // One step for EmptyClipboard and one for each of the two SetClipboardData calls. Opening adds
  // nothing.
  EXPECT_EQ(win::GetClipboardSequenceNumber(), seq0 + 3);
  // Enumeration starts at 0 and continues from the format last returned, in the order the formats
  // were set.
  EXPECT_EQ(win::EnumClipboardFormats(0), win::CF_UNICODETEXT);
  EXPECT_EQ(win::EnumClipboardFormats(win::CF_UNICODETEXT), origin);
  EXPECT_EQ(win::EnumClipboardFormats(origin), 0u);
  // A result of 0 ends the list but can also mean failure; ERROR_SUCCESS marks the plain end.
  EXPECT_EQ(win::GetLastError(), win::ERROR_SUCCESS);
  win::HANDLE got = win::GetClipboardData(win::CF_UNICODETEXT);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(sct::data_of(got), (std::vector<uint8_t>{'h', 0, 'i', 0, 0, 0}));
  EXPECT_EQ(win::GlobalFree(got), got);  // the clipboard's, not the caller's
  EXPECT_EQ(win::GetClipboardData(win::CF_DIB), nullptr);
  EXPECT_EQ(win::CloseClipboard(), win::TRUE);

  // Asking for a format's availability or name needs no open clipboard, unlike reading its data.
  EXPECT_EQ(win::IsClipboardFormatAvailable(origin), win::TRUE);
  EXPECT_EQ(win::IsClipboardFormatAvailable(win::CF_TEXT), win::FALSE);  // nothing synthesized
  win::WCHAR name[8];
  // The buffer holds 8 units, one of them the NUL, so 7 characters of the name fit.
  EXPECT_EQ(win::GetClipboardFormatNameW(origin, name, 8), 7);  // cut to the buffer
  EXPECT_EQ(std::u16string(name), u"Kelvara");
  // Predefined formats have no registered name, so the result is 0.
  EXPECT_EQ(win::GetClipboardFormatNameW(win::CF_UNICODETEXT, name, 8), 0);

  const auto snap = winsim::clipboard_snapshot();
  // Reading, enumerating and closing left the number where the last SetClipboardData put it.
  EXPECT_EQ(snap.sequence, seq0 + 3);
  ASSERT_NE(snap.find("Kelvara.ClipboardOrigin"), nullptr);
  EXPECT_EQ(snap.find("Kelvara.ClipboardOrigin")->bytes, std::vector<uint8_t>{1});
}

TEST_F(SimClipboard, FaultRulesAndTheWinsimVerbs) {
  // The rule covers one call, starting with the first: that open fails with 5 (access denied) and
  // the next one succeeds.
  ASSERT_TRUE(winsim::add_fault_rule({.call = "OpenClipboard", .code = 5, .first = 1, .count = 1}).ok());
  EXPECT_EQ(win::OpenClipboard(nullptr), win::FALSE);
  EXPECT_EQ(win::GetLastError(), 5u);
  EXPECT_EQ(win::OpenClipboard(nullptr), win::TRUE);
  EXPECT_EQ(win::CloseClipboard(), win::TRUE);
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  winsim::reset_fault_counters();

  const std::string winsim_bin = KV_WINSIM_BIN;
  // The binary runs as a separate process, so the text reaches this one only through the machine's
  // shared state. The mark's eight hex digits become four zero bytes, stored as a second entry
  // after the text.
  auto set = test::run_command(winsim_bin + " clipboard set-text 'grüß dich' --mark CanIncludeInClipboardHistory=00000000");
  ASSERT_EQ(set.status, 0) << set.err;
  const auto snap = winsim::clipboard_snapshot();
  ASSERT_EQ(snap.entries.size(), 2u);
  EXPECT_EQ(snap.entries[0].bytes, winsim::clipboard_text_item("grüß dich").bytes);
  EXPECT_EQ(snap.entries[1].name, "CanIncludeInClipboardHistory");
  EXPECT_EQ(snap.entries[1].bytes, (std::vector<uint8_t>{0, 0, 0, 0}));
  auto show = test::run_command(winsim_bin + " clipboard show");
  ASSERT_EQ(show.status, 0);
  EXPECT_NE(show.out.find("\"text\":\"grüß dich\""), std::string::npos) << show.out;
  // Held open by this thread: the other program fails and changes nothing.
  ASSERT_EQ(win::OpenClipboard(nullptr), win::TRUE);
  EXPECT_NE(test::run_command(winsim_bin + " clipboard empty").status, 0);
  EXPECT_EQ(win::CloseClipboard(), win::TRUE);
  // The snapshot dates from before `clipboard show` and this thread's open and close, so none of
  // those moved the number either.
  EXPECT_EQ(winsim::clipboard_snapshot().sequence, snap.sequence);
  EXPECT_EQ(test::run_command(winsim_bin + " clipboard empty").status, 0);
  EXPECT_TRUE(winsim::clipboard_snapshot().entries.empty());
}

}  // namespace
}  // namespace kv
