// Output enumeration and selection over the simulated machine: the outputs DXGI lists with
// their log line, the monitor names EnumDisplayDevicesW gives, the labels of the viewer's
// display list, the pin, the automatic-mode exclusion and the preference.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host-windows/desktop_outputs.hpp"
#include "host-windows/display_pick.hpp"
#include "host-windows/output_select.hpp"
#include "platform/base/log.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace output_selection_test {

struct Screen {
  std::string device;
  std::string monitor;  // empty: the monitor cannot be read
  uint32_t width = 1920;
  uint32_t height = 1080;
  int32_t left = 0;
  int32_t top = 0;
  uint32_t adapter = 0;
};

class OutputSelection : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    displays::reset_display_state_for_tests();
    set_env("KELVARA_VDD_MATCH", nullptr);
    sink_ = std::make_shared<log::MemorySink>();
    log::install(sink_);
  }
  void TearDown() override {
    log::uninstall_for_tests();
    displays::reset_display_state_for_tests();
    MachineTest::TearDown();
  }

  // The machine's outputs: these screens, on one adapter ("Kelvara Simulated GPU") unless
  // a screen names adapter 1 ("Second GPU").
  static void machine(const std::vector<Screen>& screens) {
    winsim::DisplayWorld w = winsim::default_display_world();
    w.adapters.push_back(winsim::DisplayAdapter{"Second GPU", 0xBEEF, true, false});
    w.outputs.clear();
    uint32_t id = 1;
    for (const Screen& s : screens) {
      winsim::DisplayOutput o;
      o.id = id++;
      o.adapter = s.adapter;
      o.device_name = s.device;
      o.monitor_name = s.monitor;
      o.width = s.width;
      o.height = s.height;
      o.left = s.left;
      o.top = s.top;
      w.outputs.push_back(o);
    }
    w.next_output_id = id;
    ASSERT_TRUE(winsim::set_display_world(w).ok());
  }

  std::vector<std::string> lines_with(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : sink_->lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l.substr(l.find_first_not_of(' ', l.find('Z') + 1)));
    }
    return out;
  }

  static std::vector<std::string> labels() {
    const auto outputs = displays::enumerate_dxgi_outputs();
    EXPECT_TRUE(outputs.ok());
    std::vector<std::string> out;
    if (!outputs.ok()) return out;
    for (const auto& e : displays::label_displays(*outputs, 0, displays::resolve_monitor_names())) out.push_back(e.label);
    return out;
  }

  static std::string selected_device(const displays::CaptureOutputs& chosen) {
    if (!chosen.selection) return "none";
    for (const auto& o : chosen.outputs) {
      if (o.adapter_index == chosen.selection->adapter_index && o.output_index == chosen.selection->output_index) {
        return o.device_name;
      }
    }
    return "not listed";
  }

  std::shared_ptr<log::MemorySink> sink_;
};

constexpr const char* kD1 = "\\\\.\\DISPLAY1";
constexpr const char* kD2 = "\\\\.\\DISPLAY2";
constexpr const char* kD3 = "\\\\.\\DISPLAY3";

TEST_F(OutputSelection, Labels) {
  struct Case {
    const char* what;
    std::vector<Screen> screens;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"two alike monitors get their display numbers, a third keeps its label",
       {{kD1, "Dell U2720Q"}, {kD2, "Dell U2720Q", 1920, 1080, 1920}, {kD3, "LG Ultra", 1920, 1080, 3840}},
       {"Dell U2720Q (1920x1080) #1", "Dell U2720Q (1920x1080) #2", "LG Ultra (1920x1080)"}},
      {"the same monitor at another size is no duplicate",
       {{kD1, "Dell U2720Q"}, {kD2, "Dell U2720Q", 2560, 1440, 1920}},
       {"Dell U2720Q (1920x1080)", "Dell U2720Q (2560x1440)"}},
      {"the generic monitor name gives the display number; blanks around a name go",
       {{kD1, "  Studio Display \t"}, {kD3, "Generic PnP Monitor", 1280, 720, 1920}},
       {"Studio Display (1920x1080)", "Display 3 (1280x720)"}},
      {"generic in any letter case, and a monitor that cannot be read",
       {{kD1, "GENERIC pnp MONITOR"}, {"\\\\.\\DISPLAY12", "", 800, 600, 1920}},
       {"Display 1 (1920x1080)", "Display 12 (800x600)"}},
      {"duplicates decided on the first labels; a device without a number keeps its label",
       {{"\\\\.\\DISPLAY", "", 640, 480}, {"\\\\.\\DISPLAYX", "", 640, 480, 640}, {kD2, "", 640, 480, 1280}},
       {"Display (640x480)", "Display (640x480)", "Display 2 (640x480)"}},
      {"only the capture adapter's outputs are listed",
       {{kD1, "Main"}, {kD2, "Main", 1920, 1080, 1920, 0, 1}},
       {"Main (1920x1080)"}},
  };
  for (const Case& c : cases) {
    machine(c.screens);
    EXPECT_EQ(labels(), c.want) << c.what;
  }

  // Names come from the monitors EnumDisplayDevicesW reports, and the log says which could
  // not be read.
  machine({{kD1, "Dell U2720Q"}, {kD2, "", 1280, 720, 1920}});
  EXPECT_EQ(displays::resolve_monitor_names(), (displays::MonitorNameTable{{kD1, "Dell U2720Q"}}));
  EXPECT_EQ(lines_with("monitor-names").back(),
            "INFO KL-HOST-CAPTURE: monitor-names resolved=[\\\\.\\DISPLAY1=Dell U2720Q] "
            "unresolved=[\\\\.\\DISPLAY2(flags=0x1)] suppressed_since_last=0\n");
}

TEST_F(OutputSelection, EnumerationLogLine) {
  machine({{kD1, "A"}, {kD2, "B", 1280, 720, -1280, 200}, {kD3, "C", 800, 600, 0, 0, 1}});
  const auto outputs = displays::enumerate_dxgi_outputs();
  ASSERT_TRUE(outputs.ok());
  ASSERT_EQ(outputs->size(), 3u);
  EXPECT_EQ((*outputs)[1], (displays::OutputInfo{"Kelvara Simulated GPU", kD2, 1280, 720, -1280, 200, 0, 1}));
  EXPECT_EQ((*outputs)[2], (displays::OutputInfo{"Second GPU", kD3, 800, 600, 0, 0, 1, 0}));
  EXPECT_EQ(lines_with("output-candidates"),
            (std::vector<std::string>{
                "INFO KL-HOST-CAPTURE: output-candidates n=3 adapters=2 [a0/o0 adapter=Kelvara Simulated GPU "
                "monitor=\\\\.\\DISPLAY1 extent=1920x1080 origin=0,0 | a0/o1 adapter=Kelvara Simulated GPU "
                "monitor=\\\\.\\DISPLAY2 extent=1280x720 origin=-1280,200 | a1/o0 adapter=Second GPU "
                "monitor=\\\\.\\DISPLAY3 extent=800x600 origin=0,0] adapter-axis=[a0 adapter=Kelvara Simulated GPU "
                "outputs=2 | a1 adapter=Second GPU outputs=1] suppressed_since_last=0\n"}));

  // A failing adapter description fails the whole enumeration; selection then has nothing.
  ASSERT_TRUE(winsim::add_fault_rule({.call = "GetDesc1", .code = 0x80004005}).ok());
  EXPECT_FALSE(displays::enumerate_dxgi_outputs().ok());
  displays::set_selected_output_origin({7, 7});
  const auto chosen = displays::select_capture_output();
  EXPECT_TRUE(chosen.outputs.empty());
  EXPECT_FALSE(chosen.selection.has_value());
  EXPECT_EQ(displays::selected_output_origin(), (displays::Origin{7, 7}));
}

TEST_F(OutputSelection, PinVanishesAndReturns) {
  machine({{kD1, "A"}, {kD2, "B", 1280, 720, 1920, 0}});
  auto world = displays::desktop_output_world();
  // A pin with blanks around it and other letter case selects its output.
  world->apply_display_pick_string("  \\\\.\\display2 ", 0);
  auto chosen = world->select_capture_output();
  EXPECT_EQ(selected_device(chosen), kD2);
  EXPECT_EQ(*chosen.selection, (displays::OutputSelection{0, 1, 1280, 720, false}));
  EXPECT_EQ(world->selected_output_origin(), (displays::Origin{1920, 0}));

  // Unplugged: one warning naming the trimmed pin and the candidates, the default output,
  // and the pin stays.
  ASSERT_TRUE(winsim::unplug_output(kD2).ok());
  chosen = world->select_capture_output();
  EXPECT_EQ(selected_device(chosen), kD1);
  EXPECT_EQ(world->selected_output_origin(), (displays::Origin{0, 0}));
  EXPECT_EQ(lines_with("output-select"),
            (std::vector<std::string>{"WARN KL-HOST-CAPTURE: output-select: picked monitor \\\\.\\display2 is no "
                                      "longer present (1 candidate(s)) — falling back to the default target\n"}));
  EXPECT_EQ(world->pinned_display(), std::optional<std::string>("  \\\\.\\display2 "));
  // Every capture reopen selects again; the same outage is not warned about again.
  for (int reopen = 0; reopen < 3; ++reopen) EXPECT_EQ(selected_device(world->select_capture_output()), kD1);
  EXPECT_EQ(lines_with("output-select").size(), 1u);

  // Back again: picked again, without another warning.
  winsim::DisplayOutput back;
  back.device_name = kD2;
  back.width = 1280;
  back.height = 720;
  back.left = 1920;
  ASSERT_TRUE(winsim::add_display_output(back).ok());
  chosen = world->select_capture_output();
  EXPECT_EQ(selected_device(chosen), kD2);
  EXPECT_EQ(lines_with("output-select").size(), 1u);

  // A second outage is a new one: warned about once more.
  ASSERT_TRUE(winsim::unplug_output(kD2).ok());
  EXPECT_EQ(selected_device(world->select_capture_output()), kD1);
  EXPECT_EQ(selected_device(world->select_capture_output()), kD1);
  EXPECT_EQ(lines_with("output-select").size(), 2u);
  ASSERT_TRUE(winsim::add_display_output(back).ok());

  // A pin of blanks only is no pin.
  world->apply_display_pick_string(" \t", 0);
  EXPECT_EQ(selected_device(world->select_capture_output()), kD1);
  EXPECT_EQ(lines_with("output-select").size(), 2u);
}

TEST_F(OutputSelection, Exclusion) {
  machine({{kD1, "A"}, {kD2, "B", 1280, 720, 1920, 0}});
  auto world = displays::desktop_output_world();
  // Excluding the default output: gone from the candidates and from the selection.
  world->pick_auto_except("\\\\.\\DISPLAY1");
  const uint64_t generation = world->display_pick_generation();
  auto chosen = world->select_capture_output();
  ASSERT_EQ(chosen.outputs.size(), 1u);
  EXPECT_EQ(chosen.outputs[0].device_name, kD2);
  EXPECT_EQ(selected_device(chosen), kD2);
  EXPECT_EQ(world->display_pick_string(), "@auto-except:\\\\.\\DISPLAY1");

  // Excluding an output that is not there: the exclusion is dropped, the generation stays.
  world->pick_auto_except("\\\\.\\DISPLAY9");
  const uint64_t after = world->display_pick_generation();
  EXPECT_EQ(after, generation + 1);
  chosen = world->select_capture_output();
  EXPECT_EQ(chosen.outputs.size(), 2u);
  EXPECT_EQ(selected_device(chosen), kD1);
  EXPECT_EQ(world->display_pick_string(), "@auto");
  EXPECT_EQ(world->display_pick_generation(), after);
}

TEST_F(OutputSelection, Preference) {
  machine({{kD1, "A"}, {"\\\\.\\DISPLAY7", "Kelvara Virtual", 1280, 720, 1920, 0},
           {kD2, "C", 1024, 768, 0, 0, 1}});
  auto world = displays::desktop_output_world();
  // Unset: no preference, adapter 0 output 0.
  EXPECT_EQ(*world->select_capture_output().selection, (displays::OutputSelection{0, 0, 1920, 1080, false}));
  // One word that an adapter name contains (tested before the device name).
  set_env("KELVARA_VDD_MATCH", "second");
  EXPECT_EQ(*world->select_capture_output().selection, (displays::OutputSelection{1, 0, 1024, 768, true}));
  // One word that a device name contains.
  set_env("KELVARA_VDD_MATCH", "DISPLAY7");
  EXPECT_EQ(*world->select_capture_output().selection, (displays::OutputSelection{0, 1, 1280, 720, true}));
  // Two words: the whole text is the preference (no output's names hold the bar), while the
  // match list splits it.
  set_env("KELVARA_VDD_MATCH", "display7|second");
  EXPECT_EQ(*world->select_capture_output().selection, (displays::OutputSelection{0, 0, 1920, 1080, false}));
  EXPECT_EQ(displays::match_list_tokens(displays::vdd_match_list_from_env()),
            (std::vector<std::string>{"display7", "second"}));
  // Not valid UTF-8: no preference, and the default match list.
  set_env("KELVARA_VDD_MATCH", "second\xff");
  EXPECT_EQ(*world->select_capture_output().selection, (displays::OutputSelection{0, 0, 1920, 1080, false}));
  EXPECT_EQ(displays::vdd_match_list_from_env(), "kelvara|klv");
  // A pin outranks the preference.
  set_env("KELVARA_VDD_MATCH", "second");
  world->apply_display_pick_string(kD1, 0);
  EXPECT_EQ(*world->select_capture_output().selection, (displays::OutputSelection{0, 0, 1920, 1080, false}));
}

TEST_F(OutputSelection, MatchListAndLookups) {
  EXPECT_EQ(displays::match_list_tokens(" Kelvara | |KLV  |"), (std::vector<std::string>{"kelvara", "klv"}));
  EXPECT_TRUE(displays::vdd_match_list_is_empty(" | \t|"));
  EXPECT_TRUE(displays::vdd_match_list_matches("kelvara|klv", "", "KLV Virtual (1920x1080)"));
  EXPECT_FALSE(displays::vdd_match_list_matches(" | ", "kelvara", "kelvara"));

  EXPECT_EQ(displays::display_number("\\\\.\\display12"), std::optional<uint32_t>(12));
  EXPECT_EQ(displays::display_number("\\\\.\\DISPLAY"), std::nullopt);
  EXPECT_EQ(displays::display_number("\\\\.\\DISPLAY+1"), std::nullopt);
  EXPECT_EQ(displays::display_number("\\\\.\\DISPLAY4294967296"), std::nullopt);
  EXPECT_EQ(displays::display_number("DISPLAY1\\DISPLAY4294967295"), std::optional<uint32_t>(4294967295u));

  const std::vector<displays::DisplayEntry> entries = {
      {kD1, "A (1x1)", 1, 1, 10, 0, 0, 0, false},
      {kD2, "KLV Virtual (1x1)", 1, 1, 0, 0, 0, 1, true},
      {kD3, "C (1x1)", 1, 1, 20, 0, 0, 2, false},
  };
  EXPECT_EQ(displays::find_output_index(entries, std::pair<uint32_t, uint32_t>{0, 2}, kD1), 2u);
  EXPECT_EQ(displays::find_output_index(entries, std::pair<uint32_t, uint32_t>{5, 5}, "\\\\.\\display1"), 0u);
  EXPECT_EQ(displays::find_output_index(entries, std::nullopt, std::nullopt), 1u);
  EXPECT_EQ(displays::find_output_index(std::span(entries).first(1), std::nullopt, "\\\\.\\DISPLAY9"), 0u);
  EXPECT_EQ(displays::find_output_index({}, std::nullopt, std::nullopt), 0u);

  const displays::MonitorNameTable names = {{kD3, "Kelvara Virtual Monitor"}};
  EXPECT_EQ(displays::pick_output_for_capture(entries, "\\\\.\\display3", "kelvara", names),
            (std::pair<bool, size_t>{true, 2}));
  EXPECT_EQ(displays::pick_output_for_capture({}, kD3, "kelvara", names), (std::pair<bool, size_t>{false, 0}));
  // The requested name is gone: the match list finds the monitor by its name, else its label.
  EXPECT_EQ(displays::pick_output_for_capture(entries, "\\\\.\\DISPLAY9", "kelvara", names),
            (std::pair<bool, size_t>{true, 2}));
  EXPECT_EQ(displays::pick_output_for_capture(entries, std::nullopt, "klv", names), (std::pair<bool, size_t>{true, 1}));
  EXPECT_FALSE(displays::pick_output_for_capture(entries, std::nullopt, "nothing", names).first);

  const std::vector<displays::OutputInfo> outputs = {{"A", kD1, 1, 1, 0, 0, 0, 0}, {"B", kD2, 1, 1, 0, 0, 1, 0}};
  EXPECT_EQ(displays::outputs_except(outputs, 0), (std::vector<displays::OutputInfo>{outputs[1]}));
  EXPECT_EQ(displays::adapter_luid(0), std::optional<uint64_t>(0x0000000000A1B2C3ull));
  EXPECT_EQ(displays::adapter_luid(5), std::nullopt);
}

}  // namespace output_selection_test
}  // namespace kv
