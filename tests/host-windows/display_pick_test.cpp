// The display pick and the capture target: the text forms the control record carries, the
// generation and request tag, the exclusion's conditional clearing, and what the capture
// loop publishes when the pick moves while it resolves.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host-windows/capture/capture_outputs.hpp"
#include "host-windows/desktop_outputs.hpp"
#include "host-windows/display_pick.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace display_pick_test {

class DisplayPick : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    displays::reset_display_state_for_tests();
  }
  void TearDown() override {
    displays::reset_display_state_for_tests();
    MachineTest::TearDown();
  }
};

// What the capture loop does with one resolution: the generation read first, the output
// resolved (here: `resolve` runs in between), and the target published only when the
// generation did not move.
void publish_after(capture::CaptureOutputs& outputs, const std::function<void()>& resolve) {
  const uint64_t read = outputs.display_pick_generation();
  resolve();
  const capture::SelectedOutputs selected = outputs.select_capture_output();
  if (outputs.display_pick_generation() != read) return;
  const uint64_t tag = outputs.display_pick_request_tag();
  const capture::OutputInfo* o = selected.selected_output();
  outputs.set_capture_target(o ? std::optional<std::string>(o->device_name) : std::nullopt, tag != 0 ? tag : read);
}

TEST_F(DisplayPick, Generations) {
  winsim::DisplayOutput second;
  second.device_name = "\\\\.\\DISPLAY2";
  second.width = 1280;
  second.height = 720;
  second.left = 1920;
  ASSERT_TRUE(winsim::add_display_output(second).ok());
  auto world = displays::desktop_output_world();
  auto outputs = displays::capture_outputs_of(world);

  // Every process starts automatic at generation 0, nothing applied.
  EXPECT_EQ(world->display_pick_string(), "@auto");
  EXPECT_EQ(world->display_pick_generation(), 0u);
  EXPECT_EQ(world->current_capture_target(), (displays::CaptureTarget{0, std::nullopt}));

  // The worker's control thread applies the helper's text with its tag; the capture
  // publishes that tag with the output it resolved.
  world->apply_display_pick_string("\\\\.\\DISPLAY2", 41);
  EXPECT_EQ(world->display_pick_generation(), 1u);
  publish_after(*outputs, [] {});
  EXPECT_EQ(world->current_capture_target(), (displays::CaptureTarget{41, "\\\\.\\DISPLAY2"}));

  // The pick moves while the capture resolves: nothing is published for that resolution,
  // the next one publishes the new tag.
  publish_after(*outputs, [&] { world->apply_display_pick_string("@auto", 42); });
  EXPECT_EQ(world->current_capture_target(), (displays::CaptureTarget{41, "\\\\.\\DISPLAY2"}));
  publish_after(*outputs, [] {});
  EXPECT_EQ(world->current_capture_target(), (displays::CaptureTarget{42, "\\\\.\\DISPLAY1"}));

  // A pick without a request tag (the helper's own) is published under its generation.
  const displays::DisplayEntry entry{"\\\\.\\DISPLAY2", "B (1280x720)", 1280, 720, 1920, 0, 0, 1, false};
  world->set_selected_output_origin({5, 5});
  world->apply_selected_output(entry);
  EXPECT_EQ(world->selected_output_origin(), (displays::Origin{1920, 0}));
  EXPECT_EQ(world->pinned_display(), std::optional<std::string>("\\\\.\\DISPLAY2"));
  EXPECT_EQ(world->display_pick_request_tag(), 0u);
  const uint64_t g = world->display_pick_generation();
  EXPECT_EQ(g, 3u);
  publish_after(*outputs, [] {});
  EXPECT_EQ(world->current_capture_target(), (displays::CaptureTarget{g, "\\\\.\\DISPLAY2"}));

  // A pick set from another thread while this one reads: every generation step is seen.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) world->apply_display_pick_string(i % 2 ? "@auto" : "\\\\.\\DISPLAY1", 100 + i);
    done = true;
  });
  uint64_t last = g;
  while (!done) {
    const uint64_t now = world->display_pick_generation();
    EXPECT_GE(now, last);
    last = now;
  }
  writer.join();
  EXPECT_EQ(world->display_pick_generation(), g + 200);
  EXPECT_EQ(world->display_pick_request_tag(), 299u);
}

TEST_F(DisplayPick, TextForms) {
  struct Case {
    std::string text;
    std::optional<std::string> pinned;
    std::string back;
  };
  const std::vector<Case> cases = {
      {"@auto", std::nullopt, "@auto"},
      {"@auto-except:\\\\.\\DISPLAY3", std::nullopt, "@auto-except:\\\\.\\DISPLAY3"},
      {"@auto-except:", std::nullopt, "@auto-except:"},
      {"\\\\.\\DISPLAY2", "\\\\.\\DISPLAY2", "\\\\.\\DISPLAY2"},
      {" \\\\.\\DISPLAY2 ", " \\\\.\\DISPLAY2 ", " \\\\.\\DISPLAY2 "},  // not trimmed here
      {"@AUTO", "@AUTO", "@AUTO"},
      {"@auto ", "@auto ", "@auto "},
      {"@auto-except;X", "@auto-except;X", "@auto-except;X"},
      {"@auto-except", "@auto-except", "@auto-except"},
      {"@Auto-except:X", "@Auto-except:X", "@Auto-except:X"},
  };
  uint64_t generation = 0;
  for (const Case& c : cases) {
    displays::apply_display_pick_string(c.text, 7);
    EXPECT_EQ(displays::pinned_display(), c.pinned) << c.text;
    EXPECT_EQ(displays::display_pick_string(), c.back) << c.text;
    EXPECT_EQ(displays::display_pick_generation(), ++generation) << c.text;
  }
  // An exclusion is only ever set with no pin.
  displays::apply_display_pick_string("@auto-except:X", 0);
  EXPECT_EQ(displays::pinned_display(), std::nullopt);
  EXPECT_EQ(displays::auto_exclusion(), std::optional<std::string>("X"));
  displays::apply_display_pick_string("X", 0);
  EXPECT_EQ(displays::auto_exclusion(), std::nullopt);
}

TEST_F(DisplayPick, ClearAutoExceptIf) {
  displays::pick_auto_except("\\\\.\\DISPLAY2");
  const uint64_t g = displays::display_pick_generation();
  // A stale generation: nothing changes and the generation stays.
  displays::clear_auto_except_if(g - 1, "\\\\.\\DISPLAY2");
  EXPECT_EQ(displays::display_pick_string(), "@auto-except:\\\\.\\DISPLAY2");
  EXPECT_EQ(displays::display_pick_generation(), g);
  // Another name, or the name with something more: nothing.
  displays::clear_auto_except_if(g, "\\\\.\\DISPLAY3");
  displays::clear_auto_except_if(g, "\\\\.\\DISPLAY2 ");
  EXPECT_EQ(displays::display_pick_generation(), g);
  // The same name in other letter case: back to automatic, tag 0, next generation.
  displays::clear_auto_except_if(g, "\\\\.\\display2");
  EXPECT_EQ(displays::display_pick_string(), "@auto");
  EXPECT_EQ(displays::display_pick_generation(), g + 1);
  EXPECT_EQ(displays::display_pick_request_tag(), 0u);
  // A pin is never cleared by it.
  displays::apply_display_pick_string("\\\\.\\DISPLAY2", 0);
  displays::clear_auto_except_if(g + 2, "\\\\.\\DISPLAY2");
  EXPECT_EQ(displays::pinned_display(), std::optional<std::string>("\\\\.\\DISPLAY2"));
}

}  // namespace display_pick_test
}  // namespace kv
