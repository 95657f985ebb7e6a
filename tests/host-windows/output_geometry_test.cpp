// The geometry of the captured output over the simulated machine: the extent measured once
// and cached, the screen metrics as its fallback, the units check and the cursor.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host-windows/desktop_outputs.hpp"
#include "host-windows/display_pick.hpp"
#include "platform/base/log.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/win/desktop.hpp"
#include "platform/win/winuser.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace output_geometry_test {

class OutputGeometry : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    displays::reset_display_state_for_tests();  // the geometry cells are the process's
    sink_ = std::make_shared<log::MemorySink>();
    log::install(sink_);
    winsim::reset_dpi_awareness_for_tests();  // the process starts DPI unaware
  }
  void TearDown() override {
    winsim::reset_dpi_awareness_for_tests();
    log::uninstall_for_tests();
    MachineTest::TearDown();
  }

  // The geometry lines logged so far, from the target on.
  std::vector<std::string> geometry_lines() {
    std::vector<std::string> out;
    for (const auto& l : sink_->lines()) {
      const auto at = l.find("KL-HOST-CAPTURE: geometry-units");
      if (at != std::string::npos) out.push_back(l.substr(l.find_first_not_of(' ', l.find('Z') + 1)));  // from the level on
    }
    return out;
  }

  // One 3840x2160 panel at the origin, shown at 200 %.
  static void one_scaled_panel() {
    ASSERT_TRUE(winsim::change_display_world([](winsim::DisplayWorld& w) -> Status {
                  w.outputs[0].width = 3840;
                  w.outputs[0].height = 2160;
                  w.outputs[0].scale_percent = 200;
                  return ok();
                }).ok());
  }

  std::shared_ptr<log::MemorySink> sink_;
};

// A DPI-unaware process sees 1920x1080 metrics for a 3840x2160 panel that duplication
// measures at full size: the units disagree and a warning says so.
TEST_F(OutputGeometry, Units) {
  one_scaled_panel();
  auto world = displays::desktop_output_world();
  auto outputs = displays::capture_outputs_of(world);
  EXPECT_EQ(win::GetSystemMetrics(win::SM_CXSCREEN), 1920);
  EXPECT_EQ(win::GetSystemMetrics(win::SM_CYSCREEN), 1080);

  const auto [w, h] = outputs->capture_extent();
  EXPECT_EQ(w, 3840u);
  EXPECT_EQ(h, 2160u);
  outputs->check_geometry_units(w, h);
  EXPECT_EQ(geometry_lines(), (std::vector<std::string>{
                                  "INFO KL-HOST-CAPTURE: geometry-units sm_primary=1920x1080 dxgi_primary=3840x2160 "
                                  "units_agree=false sm_virtual=(0,0 1920x1080) selected_origin=(0, 0)\n",
                                  "WARN KL-HOST-CAPTURE: geometry-units MISMATCH: GetSystemMetrics (1920x1080) != "
                                  "DXGI (3840x2160) — the process is probably NOT DPI-aware, so "
                                  "MOUSEEVENTF_VIRTUALDESK coordinates in keymap::absolute_pointer_coords are computed "
                                  "against mismatched units\n",
                              }));

  // The same panel in a DPI-aware process: the units agree, and only the INFO line comes.
  ASSERT_EQ(win::SetProcessDpiAwareness(win::PROCESS_PER_MONITOR_DPI_AWARE), win::S_OK);
  world->set_selected_output_origin({-5, 7});
  outputs->check_geometry_units(w, h);
  const auto lines = geometry_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2],
            "INFO KL-HOST-CAPTURE: geometry-units sm_primary=3840x2160 dxgi_primary=3840x2160 units_agree=true "
            "sm_virtual=(0,0 3840x2160) selected_origin=(-5, 7)\n");
}

TEST_F(OutputGeometry, ExtentProbedOnceThenCached) {
  auto world = displays::desktop_output_world();
  EXPECT_EQ(world->capture_extent(), (capture::Extent{1920, 1080}));
  // Duplication now fails and the display changes: the cached extent stands.
  ASSERT_TRUE(winsim::add_fault_rule({.call = "DuplicateOutput", .code = uint32_t(win::E_ACCESSDENIED)}).ok());
  ASSERT_TRUE(winsim::change_output_mode("\\\\.\\DISPLAY1", 2560, 1440, winsim::kRotationIdentity, 60).ok());
  EXPECT_EQ(world->capture_extent(), (capture::Extent{1920, 1080}));

  // Emptied, the cell is measured again: the probe fails silently and the primary
  // screen's metrics stand in, and are cached like a probed extent.
  world->set_capture_extent({});
  EXPECT_EQ(world->capture_extent(), (capture::Extent{2560, 1440}));
  ASSERT_TRUE(winsim::change_output_mode("\\\\.\\DISPLAY1", 1280, 720, winsim::kRotationIdentity, 60).ok());
  EXPECT_EQ(world->capture_extent(), (capture::Extent{2560, 1440}));
  for (const auto& l : sink_->lines()) EXPECT_EQ(l.find("WARN"), std::string::npos) << l;

  world->set_capture_extent({1920, 1080});
  EXPECT_EQ(world->capture_extent(), (capture::Extent{1920, 1080}));
}

TEST_F(OutputGeometry, NothingToMeasureGivesZero) {
  ASSERT_TRUE(winsim::set_display_world(winsim::DisplayWorld{}).ok());
  auto world = displays::desktop_output_world();
  EXPECT_EQ(world->capture_extent(), (capture::Extent{0, 0}));
  EXPECT_EQ(win::GetSystemMetrics(win::SM_CXVIRTUALSCREEN), 0);
}

TEST_F(OutputGeometry, CursorFromGetCursorPos) {
  one_scaled_panel();
  auto world = displays::desktop_output_world();
  // The cursor starts at the centre of the primary display; an unaware process sees it
  // in logical pixels, an aware one in physical pixels.
  auto at = world->get_cursor_position();
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->x, 960.0);
  EXPECT_EQ(at->y, 540.0);
  ASSERT_EQ(win::SetProcessDpiAwareness(win::PROCESS_PER_MONITOR_DPI_AWARE), win::S_OK);
  at = world->get_cursor_position();
  EXPECT_EQ(at->x, 1920.0);
  EXPECT_EQ(at->y, 1080.0);

  ASSERT_TRUE(winsim::add_fault_rule({.call = "GetCursorPos", .code = 5, .count = 1}).ok());
  EXPECT_FALSE(world->get_cursor_position().has_value());
  EXPECT_TRUE(world->get_cursor_position().has_value());
}

}  // namespace output_geometry_test
}  // namespace kv
