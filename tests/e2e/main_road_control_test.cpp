// The main road's control half with the real executable: a paired viewer on the network
// types, moves, clicks and scrolls, and the simulated machine's input log shows each event
// as the batch SendInput took, with the cursor where the viewer put it; a view-only session
// of the same viewer reaches nothing.
#include <gtest/gtest.h>

#include <iostream>

#include "platform/sim/sim_input.hpp"
#include "platform/win/winuser.hpp"
#include "tests/e2e/main_road_fixture.hpp"
#include "tests/e2e/main_road_steps.hpp"

namespace kv::test {
namespace main_road_control_test {

using kv::test::stage;

// The value of name=value in a line, or empty.
std::string word_of(const std::string& line, const std::string& name) {
  const auto at = line.find(name + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 1;
  return line.substr(start, line.find(' ', start) - start);
}

using main_road_steps::is_wake_jiggle;
using main_road_steps::viewer_batches;
inline winsim::InputRecord key(uint16_t vk, bool up) { return main_road_steps::key_record(vk, up); }
inline winsim::InputRecord pointer(int32_t dx, int32_t dy, uint32_t flags, int32_t data = 0) {
  return main_road_steps::pointer_record(dx, dy, flags, data);
}

}  // namespace main_road_control_test

namespace {

using namespace std::chrono_literals;
namespace mrc = main_road_control_test;

TEST_F(MainRoad, Control) {
  start_host();
  const auto helper = next_helper();
  ASSERT_TRUE(helper) << dump();
  ASSERT_FALSE(wait_host_up().empty()) << dump();
  const Round round = arm_round();
  ASSERT_FALSE(round.payload.empty()) << dump();

  // Shift+A down and up, a move to (100, 50) of the 384x216 frame, a click there and one
  // wheel step up.
  ChildProcess viewer = start_viewer(viewer_args(round, "control-viewer", root_ / "viewer") +
                                     " -pair -video 10 -seconds 1 -until media -timeout 240"
                                     " -input 'key:0:1:1;key:0:0:1;ptr:100:50:Move;ptr:100:50:LeftDown;"
                                     "ptr:100:50:LeftUp;ptr:7:9:Scroll:0:1'");
  Lines view(viewer, "viewer");
  const auto all = [&] { return view.dump() + "\n" + dump(); };
  ASSERT_TRUE(view.next("paired ", 120s)) << all();
  const auto session = view.next("session ", 60s);
  ASSERT_TRUE(session) << all();
  const std::string sid = mrc::word_of(*session, "id");
  ASSERT_TRUE(view.next("input sent keys=2 pointers=4", 120s)) << all();
  ASSERT_TRUE(view.next("media-done", 120s)) << all();
  EXPECT_EQ(viewer.wait(60s), std::optional<int>(0)) << all();
  mrc::stage("viewer paired, session " + sid + ", sent 2 keys and 4 pointer events");

  // round(100 / 383 * 65535) and round(50 / 215 * 65535): the frame spans the primary
  // display, so no MOUSEEVENTF_VIRTUALDESK.
  const uint32_t abs = win::MOUSEEVENTF_ABSOLUTE | win::MOUSEEVENTF_MOVE;
  const std::vector<std::vector<winsim::InputRecord>> want = {
      {mrc::key(0x10, false), mrc::key(0x41, false)},
      {mrc::key(0x41, true), mrc::key(0x10, true)},
      {mrc::pointer(17111, 15241, abs)},
      {mrc::pointer(17111, 15241, abs | win::MOUSEEVENTF_LEFTDOWN)},
      {mrc::pointer(17111, 15241, abs | win::MOUSEEVENTF_LEFTUP)},
      {mrc::pointer(0, 0, win::MOUSEEVENTF_WHEEL, 40)},
  };
  std::vector<winsim::InputBatch> batches;
  ASSERT_TRUE(eventually([&] { return (batches = mrc::viewer_batches()).size() >= want.size(); }, 30s)) << all();
  ASSERT_EQ(batches.size(), want.size()) << all();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(batches[i].inputs, want[i]) << "batch " << i;
    EXPECT_EQ(batches[i].asked, want[i].size()) << "batch " << i;
    EXPECT_EQ(batches[i].pid, *helper) << "batch " << i;  // the helper posts them
  }
  for (size_t i = 2; i < batches.size(); ++i) {
    EXPECT_EQ(batches[i].cursor, (winsim::CursorPoint{100, 50})) << "batch " << i;
  }
  const auto printed = winsim_cmd("input log");
  EXPECT_EQ(printed.status, 0);
  mrc::stage("input log: " + std::to_string(batches.size()) + " batches in order, cursor at (100, 50)");

  std::string acct;
  ASSERT_TRUE(eventually(
      [&] {
        acct = last_line_with(helper_log(), "session input accounting");
        return acct.find(sid) != std::string::npos;
      },
      60s))
      << all();
  EXPECT_NE(acct.find("mouse_moves=1 clicks=2 scrolls=1 keys=2 injected=6 rejected=0"), std::string::npos) << acct;
  EXPECT_NE(helper_log().find("inject kind=LeftDown wire=(100.0,50.0) extent=384x216 origin=(0,0) "
                              "virtual_desk=false sampled=false"),
            std::string::npos);
  mrc::stage("accounting: " + acct.substr(acct.find("session input accounting")));

  // The same viewer again, view-only: its events are counted as dropped and SendInput
  // never sees them.
  const size_t logged = winsim::input_log().size();
  ChildProcess watcher = start_viewer(viewer_args(round, "control-viewer", root_ / "watcher") +
                                      " -view-only -video 10 -seconds 1 -until media -timeout 240"
                                      " -input 'key:0:1:0;ptr:10:10:LeftDown;ptr:0:0:Scroll:0:1'");
  Lines watch(watcher, "watcher");
  const auto session2 = watch.next("session ", 120s);
  ASSERT_TRUE(session2) << watch.dump() << dump();
  const std::string sid2 = mrc::word_of(*session2, "id");
  ASSERT_TRUE(watch.next("media-done", 120s)) << watch.dump() << dump();
  EXPECT_EQ(watcher.wait(60s), std::optional<int>(0)) << watch.dump();
  ASSERT_TRUE(eventually(
      [&] {
        acct = last_line_with(helper_log(), "session input accounting");
        return acct.find(sid2) != std::string::npos;
      },
      60s))
      << dump();
  EXPECT_NE(acct.find("view_only_dropped_key=1 view_only_dropped_pointer=1 view_only_dropped_scroll=1"),
            std::string::npos)
      << acct;
  std::vector<winsim::InputBatch> after = winsim::input_log();
  std::erase_if(after, [](const winsim::InputBatch& b) { return mrc::is_wake_jiggle(b); });
  EXPECT_EQ(after.size(), batches.size()) << "a view-only session reached SendInput (" << logged << " logged before)";
  mrc::stage("view-only session " + sid2 + ": events dropped before SendInput");

  EXPECT_TRUE(stop_host().has_value()) << dump();
  std::cout << "PASS" << std::endl;
}

}  // namespace
}  // namespace kv::test
