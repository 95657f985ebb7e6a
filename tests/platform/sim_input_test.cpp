// Synthesized input on the simulated machine: the cursor under absolute and relative mouse
// records, the screen metrics over the display world (scaled for a DPI-unaware process),
// the input log and its `winsim input log` verb, and a short SendInput.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/sim/sim_display.hpp"
#include "platform/sim/sim_input.hpp"
#include "platform/win/desktop.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/winuser.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace sim_input_test {

win::INPUT mouse(int32_t dx, int32_t dy, uint32_t flags, int32_t data = 0) {
  win::INPUT in{};
  in.type = win::INPUT_MOUSE;
  in.mi.dx = dx;
  in.mi.dy = dy;
  in.mi.mouseData = static_cast<win::DWORD>(data);
  in.mi.dwFlags = flags;
  return in;
}

win::INPUT key(uint16_t vk, bool up) {
  win::INPUT in{};
  in.type = win::INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = up ? win::KEYEVENTF_KEYUP : 0;
  return in;
}

class SimInput : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    winsim::reset_dpi_awareness_for_tests();
  }
  void TearDown() override {
    winsim::reset_dpi_awareness_for_tests();
    MachineTest::TearDown();
  }
  // Adds an output of the given desktop rectangle.
  static void add_output(const char* name, int32_t left, int32_t top, uint32_t width, uint32_t height,
                         uint32_t scale = 100) {
    winsim::DisplayOutput o;
    o.device_name = name;
    o.left = left;
    o.top = top;
    o.width = width;
    o.height = height;
    o.scale_percent = scale;
    ASSERT_TRUE(winsim::add_display_output(o).ok());
  }
  static win::POINT send_one(win::INPUT in) {
    EXPECT_EQ(win::SendInput(1, &in, sizeof(win::INPUT)), 1u);
    win::POINT p{};
    EXPECT_TRUE(win::GetCursorPos(&p));
    return p;
  }
};

// The documented rule: 0..65535 spans the surface corner to corner, in 65536 steps.
TEST_F(SimInput, AbsoluteCoordinatesSpanThePrimaryOrTheVirtualDesk) {
  ASSERT_EQ(win::SetProcessDpiAwareness(win::PROCESS_PER_MONITOR_DPI_AWARE), win::S_OK);
  add_output("\\\\.\\DISPLAY2", 1920, 0, 1280, 1024);
  add_output("\\\\.\\DISPLAY3", -1600, 100, 1600, 900);
  const uint32_t abs = win::MOUSEEVENTF_MOVE | win::MOUSEEVENTF_ABSOLUTE;
  const uint32_t desk = abs | win::MOUSEEVENTF_VIRTUALDESK;
  struct Case {
    int32_t dx, dy;
    uint32_t flags;
    int32_t x, y;
  };
  const Case cases[] = {
      {0, 0, abs, 0, 0},             // the primary's first pixel
      {65535, 65535, abs, 1919, 1079},  // its last
      {32768, 32768, abs, 960, 540},
      {0, 0, desk, -1600, 0},        // the virtual desk's corner
      {65535, 65535, desk, 3199, 1079},
      {32768, 0, desk, 800, 0},      // -1600 + 4800 / 2
      {70000, -5, abs, 2050, 0},     // beyond the range: clamped to the virtual screen
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
    const win::POINT p = send_one(mouse(c.dx, c.dy, c.flags));
    EXPECT_EQ(p.x, c.x);
    EXPECT_EQ(p.y, c.y);
  }
  // Relative motion is pixels; buttons and wheels alone leave the cursor.
  EXPECT_EQ(send_one(mouse(5, -3, abs)).x, 0);  // a step of 65536 / 1920 is more than 5
  win::POINT p = send_one(mouse(10, 20, win::MOUSEEVENTF_MOVE));
  EXPECT_EQ(p.x, 10);
  EXPECT_EQ(p.y, 20);
  p = send_one(mouse(99, 99, win::MOUSEEVENTF_LEFTDOWN));
  EXPECT_EQ(p.x, 10);
  p = send_one(mouse(-100000, 0, win::MOUSEEVENTF_MOVE));
  EXPECT_EQ(p.x, -1600);
}

TEST_F(SimInput, MetricsFollowTheOutputsAndTheProcessAwareness) {
  add_output("\\\\.\\DISPLAY2", 1920, -200, 2560, 1440, 150);
  // The primary at 150 %: an unaware process sees every value divided by 1.5.
  ASSERT_TRUE(winsim::change_display_world([](winsim::DisplayWorld& w) -> Status {
                w.outputs[0].scale_percent = 150;
                return ok();
              }).ok());
  struct Case {
    int index, unaware, aware;
  };
  const Case cases[] = {
      {win::SM_CXSCREEN, 1280, 1920},        {win::SM_CYSCREEN, 720, 1080},
      {win::SM_XVIRTUALSCREEN, 0, 0},        {win::SM_YVIRTUALSCREEN, -133, -200},
      {win::SM_CXVIRTUALSCREEN, 2987, 4480}, {win::SM_CYVIRTUALSCREEN, 960, 1440},
      {2, 0, 0},  // an index without a value here
  };
  for (const auto& c : cases) EXPECT_EQ(win::GetSystemMetrics(c.index), c.unaware) << c.index;
  ASSERT_EQ(win::SetProcessDpiAwareness(win::PROCESS_SYSTEM_DPI_AWARE), win::S_OK);
  for (const auto& c : cases) EXPECT_EQ(win::GetSystemMetrics(c.index), c.aware) << c.index;

  ASSERT_TRUE(winsim::add_fault_rule({.call = "GetSystemMetrics", .object = "0", .code = 5, .count = 1}).ok());
  EXPECT_EQ(win::GetSystemMetrics(win::SM_CXSCREEN), 0);
  EXPECT_EQ(win::GetSystemMetrics(win::SM_CXSCREEN), 1920);

  // Without an output at the origin there is no primary display.
  ASSERT_TRUE(winsim::unplug_output("\\\\.\\DISPLAY1").ok());
  EXPECT_EQ(win::GetSystemMetrics(win::SM_CXSCREEN), 0);
  EXPECT_EQ(win::GetSystemMetrics(win::SM_XVIRTUALSCREEN), 1920);
}

TEST_F(SimInput, LogHoldsEveryInsertedBatchAndTheVerbPrintsIt) {
  win::INPUT batch[] = {key(0x10, false), key(0x41, false), mouse(0, 0, win::MOUSEEVENTF_WHEEL, -120)};
  EXPECT_EQ(win::SendInput(3, batch, sizeof(win::INPUT)), 3u);
  EXPECT_EQ(win::SendInput(0, batch, sizeof(win::INPUT)), 0u);  // nothing to insert, nothing logged
  EXPECT_EQ(win::SendInput(1, batch, 28), 0u);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);

  // A short rule inserts the first records only; a fail rule none, with its code.
  EXPECT_TRUE(winsim::valid_fault_effect("short:0"));
  EXPECT_FALSE(winsim::valid_fault_effect("short:"));
  EXPECT_FALSE(winsim::valid_fault_effect("short:-1"));
  ASSERT_TRUE(winsim::add_fault_rule({.call = "SendInput", .count = 1, .effect = "short:2"}).ok());
  EXPECT_EQ(win::SendInput(3, batch, sizeof(win::INPUT)), 2u);
  ASSERT_TRUE(winsim::add_fault_rule({.call = "SendInput", .code = 5, .count = 1}).ok());
  EXPECT_EQ(win::SendInput(3, batch, sizeof(win::INPUT)), 0u);
  EXPECT_EQ(win::GetLastError(), 5u);

  const auto log = winsim::input_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].seq, 1u);
  EXPECT_EQ(log[0].pid, win::GetCurrentProcessId());
  EXPECT_EQ(log[0].asked, 3u);
  ASSERT_EQ(log[0].inputs.size(), 3u);
  EXPECT_EQ(log[0].inputs[1].vk, 0x41);
  EXPECT_EQ(log[0].inputs[2].data, -120);
  EXPECT_EQ(log[0].inputs[2].flags, win::MOUSEEVENTF_WHEEL);
  EXPECT_EQ(log[0].cursor, (winsim::CursorPoint{960, 540}));
  EXPECT_EQ(log[1].seq, 2u);
  EXPECT_EQ(log[1].asked, 3u);
  EXPECT_EQ(log[1].inputs.size(), 2u);

  const auto printed = test::run_command(std::string(KV_WINSIM_BIN) + " input log");
  ASSERT_EQ(printed.status, 0) << printed.err;
  std::istringstream lines(printed.out);
  std::string line;
  std::vector<nlohmann::json> rows;
  while (std::getline(lines, line)) rows.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["inputs"][0], (nlohmann::json{{"type", "keyboard"}, {"vk", 0x10}, {"scan", 0},
                                                  {"flags", 0},          {"time", 0},   {"extra", 0}}));
  EXPECT_EQ(rows[1]["inputs"].size(), 2u);
  EXPECT_EQ(test::run_command(std::string(KV_WINSIM_BIN) + " input nonsense").status, 2);
}

}  // namespace sim_input_test
}  // namespace kv
