// The records the simulated machine keeps of the calls made on it stay bounded however many
// calls a long-running process makes, and what they keep is the newest: each record is fed
// past its cap through the call that feeds it and read back through its reader.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/sim/bounded_record.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_audio_engine.hpp"
#include "platform/sim/sim_input.hpp"
#include "platform/win/power.hpp"
#include "platform/win/processthreads.hpp"
#include "platform/win/security.hpp"
#include "platform/win/winuser.hpp"
#include "platform/sim/winsim_devices.hpp"
#include "platform/sim/winsim_netsh.hpp"
#include "platform/sim/winsim_systools.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace call_records_test {

using test::MachineTest;

class CallRecords : public MachineTest {};

// One record: its cap, the call that adds entry i, and the marks of the entries it holds
// (mark(i) for entry i).
struct RecordCase {
  const char* name;
  // The exact number of entries the record must hold once it has been overfilled.
  size_t cap;
  std::function<void(size_t)> add;
  // Returns the marks oldest first, since the test compares them in order.
  std::function<std::vector<std::string>()> held;
  // Must give the same text that held extracts for entry i, including anything add mixes in, such
  // as ES_CONTINUOUS in the keep-awake case.
  std::function<std::string(size_t)> mark;
};

// Seven distinct values, so a record that kept the wrong window (shifted by the 11 extra
// entries the test adds) reads differently.
constexpr win::EXECUTION_STATE kFlags[] = {
    win::ES_SYSTEM_REQUIRED,
    win::ES_DISPLAY_REQUIRED,
    win::ES_AWAYMODE_REQUIRED,
    win::ES_SYSTEM_REQUIRED | win::ES_DISPLAY_REQUIRED,
    win::ES_SYSTEM_REQUIRED | win::ES_AWAYMODE_REQUIRED,
    win::ES_DISPLAY_REQUIRED | win::ES_AWAYMODE_REQUIRED,
    win::ES_SYSTEM_REQUIRED | win::ES_DISPLAY_REQUIRED | win::ES_AWAYMODE_REQUIRED,
};
// Seven values here too, because the priority case picks them with i % 7; a different count would
// need a different divisor there.
constexpr int kPriorities[] = {win::THREAD_PRIORITY_LOWEST,       win::THREAD_PRIORITY_BELOW_NORMAL,
                               win::THREAD_PRIORITY_NORMAL,       win::THREAD_PRIORITY_ABOVE_NORMAL,
                               win::THREAD_PRIORITY_HIGHEST,      win::THREAD_PRIORITY_IDLE,
                               win::THREAD_PRIORITY_TIME_CRITICAL};

// Takes the last argument of each recorded command line, which is where the tool cases put the
// entry number. A call without arguments gives an empty mark, since back() on an empty vector is
// undefined.
std::vector<std::string> marks_of(const std::vector<std::vector<std::string>>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.empty() ? "" : c.back());
  return out;
}

// Overfills one record after another and expects the first entries to be gone. With a cap of 100,
// entries 0 to 110 would be added and 11 to 110 expected. Whatever a record held beforehand does
// not matter, as more than a full cap of entries is added.
TEST_F(CallRecords, EachStaysBoundedAndKeepsTheNewest) {
  const std::vector<RecordCase> cases = {
      {"keep-awake calls", winsim::kExecutionStateCallRecordCap,
       [](size_t i) { (void)win::SetThreadExecutionState(win::ES_CONTINUOUS | kFlags[i % 7]); },
       [] {
         std::vector<std::string> out;
         for (const auto& c : winsim::execution_state_calls()) out.push_back(std::to_string(c.flags));
         return out;
       },
       [](size_t i) { return std::to_string(win::ES_CONTINUOUS | kFlags[i % 7]); }},
      {"thread priority calls", winsim::kThreadPriorityCallRecordCap,
       [](size_t i) { (void)win::SetThreadPriority(win::GetCurrentThread(), kPriorities[i % 7]); },
       [] {
         std::vector<std::string> out;
         for (const auto& c : winsim::thread_priority_calls()) out.push_back(std::to_string(c.priority));
         return out;
       },
       [](size_t i) { return std::to_string(kPriorities[i % 7]); }},
      {"token and process openings", winsim::kAccessCallRecordCap,
       [](size_t i) { winsim::record_access_call("OpenProcess", "pid " + std::to_string(i), 0x1000); },
       [] {
         std::vector<std::string> out;
         for (const auto& c : winsim::access_calls()) out.push_back(c.object);
         return out;
       },
       [](size_t i) { return "pid " + std::to_string(i); }},
      {"audio client starts", winsim::kAudioClientInitRecordCap,
       [](size_t i) {
         winsim::AudioClientInitRecord r;
         // The duration serves purely as the entry number, which held reads back as the mark.
         r.buffer_duration = static_cast<int64_t>(i);
         winsim::record_audio_client_init(std::move(r));
       },
       [] {
         std::vector<std::string> out;
         for (const auto& c : winsim::audio_client_inits()) out.push_back(std::to_string(c.buffer_duration));
         return out;
       },
       [](size_t i) { return std::to_string(i); }},
      {"audio packets", winsim::kAudioPacketRecordCap,
       [](size_t i) {
         winsim::AudioPacketRecord r;
         r.index = i;
         winsim::record_audio_packet(r);
       },
       [] {
         std::vector<std::string> out;
         for (const auto& p : winsim::audio_packet_log()) out.push_back(std::to_string(p.index));
         return out;
       },
       [](size_t i) { return std::to_string(i); }},
      {"netsh runs", winsim::kMachineFileCallRecordCap,
       [](size_t i) { (void)winsim::netsh_main({"run", std::to_string(i)}); },
       [] { return marks_of(winsim::read_firewall().calls); }, [](size_t i) { return std::to_string(i); }},
      {"pnputil runs", winsim::kMachineFileCallRecordCap,
       [](size_t i) { (void)winsim::pnputil_main({"/bogus", std::to_string(i)}); },
       [] { return marks_of(winsim::read_pnp_state().pnputil_calls); },
       [](size_t i) { return std::to_string(i); }},
      {"reg runs", winsim::kMachineFileCallRecordCap,
       [](size_t i) { (void)winsim::reg_main({"bogus", std::to_string(i)}); },
       [] { return marks_of(winsim::read_systools().calls["reg"]); }, [](size_t i) { return std::to_string(i); }},
  };
  // Must not be a multiple of seven, or the repeating flags and priorities would look the same in
  // a wrongly kept window. 11 % 7 is 4, so the right window starts at value 4 of the table and an
  // uncut one at value 0.
  constexpr size_t kExtra = 11;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();  // the stand-ins answer on standard output
    // Both captures are ended before the assertions, so failure messages are not swallowed with
    // the tools' output. They also have to end within each round, because googletest refuses to
    // start a capture while one is running.
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < c.cap + kExtra; ++i) c.add(i);
    (void)testing::internal::GetCapturedStdout();
    (void)testing::internal::GetCapturedStderr();
    std::vector<std::string> want;
    // Builds the marks of the last cap entries, skipping the kExtra oldest ones.
    for (size_t i = kExtra; i < c.cap + kExtra; ++i) want.push_back(c.mark(i));
    const auto got = c.held();
    // Checks the size first, so a missing bound shows up as a plain number rather than two long
    // lists. A failure here leaves the whole test, and the remaining cases do not run.
    ASSERT_EQ(got.size(), c.cap);
    EXPECT_EQ(got, want) << "the record kept other entries than the newest";
  }
  // Waits on "at least n calls" count the calls past the cap too.
  EXPECT_TRUE(winsim::wait_for_execution_state_calls(winsim::kExecutionStateCallRecordCap + kExtra,
                                                     std::chrono::milliseconds(0)));
  // With a zero timeout the total must have been reached already. The stored list could not
  // satisfy this by its length, as it stops at the cap.
  EXPECT_TRUE(winsim::wait_for_thread_priority_calls(winsim::kThreadPriorityCallRecordCap + kExtra,
                                                     std::chrono::milliseconds(0)));
  (void)win::SetThreadPriority(win::GetCurrentThread(), win::THREAD_PRIORITY_NORMAL);
  (void)win::SetThreadExecutionState(win::ES_CONTINUOUS);
}

// The machine's input log keeps its newest batches, cut back every kInputLogTrimEvery.
TEST_F(CallRecords, TheInputLogKeepsItsNewestBatches) {
  // The same one-step mouse move is sent as every batch; batches are told apart by their seq, not
  // by their content.
  win::INPUT in{};
  in.type = win::INPUT_MOUSE;
  in.mi.dwFlags = win::MOUSEEVENTF_MOVE;
  in.mi.dx = 1;
  // Runs well past the upper bound checked below, so a log that was never cut fails. If 100 were
  // kept and 10 were the trim step, 125 batches would go in and 100 to 109 remain.
  const size_t total = winsim::kInputLogKept + 2 * winsim::kInputLogTrimEvery + 5;
  for (size_t i = 0; i < total; ++i) winsim::insert_input({&in, 1}, 1);
  const auto log = winsim::input_log();
  EXPECT_GE(log.size(), winsim::kInputLogKept);
  // Between cuts the log may grow by less than one trim step, so the test accepts a range instead
  // of an exact size.
  EXPECT_LT(log.size(), winsim::kInputLogKept + winsim::kInputLogTrimEvery);
  ASSERT_FALSE(log.empty());
  // seq counts from 1 and goes on through the cuts, so the newest batch carries the total number
  // inserted.
  EXPECT_EQ(log.back().seq, total);
  // Consecutive numbers ending at total prove that the log is one unbroken run of the newest
  // batches, with nothing lost in the middle.
  for (size_t i = 1; i < log.size(); ++i) ASSERT_EQ(log[i].seq, log[i - 1].seq + 1) << i;
}

}  // namespace call_records_test
}  // namespace kv
