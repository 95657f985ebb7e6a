// The SendInput injector against the simulated machine: what each key and pointer event
// posts (read back from the machine's input log), where the simulated cursor lands, and a
// short SendInput count.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host-windows/desktop_outputs.hpp"
#include "host-windows/display_pick.hpp"
#include "host-windows/input.hpp"
#include "host-windows/keymap.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/sim/sim_input.hpp"
#include "platform/win/desktop.hpp"
#include "platform/win/winuser.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace input_injection_test {

// A key record as the log holds it: the virtual key and whether it goes up.
struct Key {
  uint16_t vk;
  bool up;
  friend bool operator==(const Key&, const Key&) = default;
};

std::ostream& operator<<(std::ostream& os, const Key& k) { return os << std::hex << "0x" << k.vk << (k.up ? "^" : "v"); }

constexpr uint16_t kShift = 0x10, kCtrl = 0x11, kAlt = 0x12;
constexpr uint16_t kA = 0x41, kB = 0x42, kC = 0x43;

class InputInjection : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    displays::reset_display_state_for_tests();  // the geometry cells are the process's
    sink_ = std::make_shared<log::MemorySink>();
    log::install(sink_);
    winsim::reset_dpi_awareness_for_tests();
    ASSERT_EQ(win::SetProcessDpiAwareness(win::PROCESS_PER_MONITOR_DPI_AWARE), win::S_OK);
    world_ = displays::desktop_output_world();
    injector_ = world_->create_sendinput_injector();
  }
  void TearDown() override {
    winsim::reset_dpi_awareness_for_tests();
    log::uninstall_for_tests();
    MachineTest::TearDown();
  }

  // The key records of every batch logged after the first `from` batches; every one must be
  // a bare virtual key (no scan code, no extended, Unicode or scan-code flag, no time).
  static std::vector<std::vector<Key>> key_batches(size_t from) {
    std::vector<std::vector<Key>> out;
    const auto log = winsim::input_log();
    for (size_t i = from; i < log.size(); ++i) {
      std::vector<Key> keys;
      for (const auto& r : log[i].inputs) {
        EXPECT_EQ(r.type, win::INPUT_KEYBOARD);
        EXPECT_EQ(r.scan, 0);
        EXPECT_EQ(r.time, 0u);
        EXPECT_EQ(r.extra, 0u);
        EXPECT_TRUE(r.flags == 0 || r.flags == win::KEYEVENTF_KEYUP) << r.flags;
        keys.push_back({r.vk, r.flags == win::KEYEVENTF_KEYUP});
      }
      EXPECT_EQ(log[i].asked, log[i].inputs.size());
      out.push_back(std::move(keys));
    }
    return out;
  }

  std::shared_ptr<log::MemorySink> sink_;
  std::shared_ptr<displays::DisplayWorld> world_;
  std::unique_ptr<session::InputInjector> injector_;
};

TEST_F(InputInjection, KeyTable) {
  // The table itself, row by row where the codes are easy to get wrong.
  struct Row {
    uint16_t code;
    uint16_t vk;
  };
  const Row rows[] = {
      {0, kA},    {11, kB},   {8, kC},     {18, 0x31}, {29, 0x30},  {22, 0x36},  {23, 0x35},  {36, 0x0D},
      {76, 0x0D}, {48, 0x09}, {49, 0x20},  {51, 0x08}, {53, 0x1B},  {117, 0x2E}, {115, 0x24}, {119, 0x23},
      {116, 0x21}, {121, 0x22}, {123, 0x25}, {124, 0x27}, {125, 0x28}, {126, 0x26}, {24, 0xBB}, {81, 0xBB},
      {82, 0x60}, {92, 0x69}, {122, 0x70}, {120, 0x71}, {99, 0x72},  {118, 0x73}, {111, 0x7B}, {50, 0xC0},
      // Modifier keys, Caps Lock and Function never reach the host as keys of their own.
      {10, 0},    {52, 0},    {54, 0},     {56, 0},    {57, 0},     {59, 0},     {63, 0},     {64, 0},
      {114, 0},   {127, 0},   {200, 0},    {0xFFFF, 0},
  };
  for (const auto& r : rows) EXPECT_EQ(keymap::mac_keycode_to_vk(r.code), r.vk) << "code " << r.code;
  int mapped = 0;
  for (uint16_t code = 0; code < 127; ++code) mapped += keymap::mac_keycode_to_vk(code) != 0;
  EXPECT_EQ(mapped, 90);

  // Event sequences and the batches SendInput recorded for them, one batch per posting call.
  struct Ev {
    uint16_t code;
    bool pressed;
    uint8_t mods;
    bool release_all = false;  // release_held_keys instead of a key event
  };
  struct Case {
    const char* name;
    std::vector<Ev> events;
    std::vector<std::vector<Key>> batches;
  };
  const Case cases[] = {
      {"Shift+A: Shift pressed before A and released after it",
       {{0, true, 0x01}, {0, false, 0x01}},
       {{{kShift, false}, {kA, false}}, {{kA, true}, {kShift, true}}}},
      {"mask 0x0A gives one Control press", {{8, true, 0x0A}}, {{{kCtrl, false}, {kC, false}}}},
      {"mask bit 3 alone (0x08) presses Control", {{8, true, 0x08}}, {{{kCtrl, false}, {kC, false}}}},
      {"mask bit 1 alone (0x02) presses Control", {{8, true, 0x02}}, {{{kCtrl, false}, {kC, false}}}},
      {"Alt, and bits 4 to 7 want nothing", {{0, true, 0xF4}}, {{{kAlt, false}, {kA, false}}}},
      {"release order: the most recently pressed modifier first",
       {{0, true, 0x01}, {11, true, 0x03}, {11, false, 0x03}},
       {{{kShift, false}, {kA, false}}, {{kCtrl, false}, {kB, false}}, {{kB, true}, {kCtrl, true}, {kShift, true}}}},
      {"an unknown key code posts nothing", {{127, true, 0}, {52, true, 0}, {127, false, 0}}, {}},
      {"an unmapped key-down still presses its modifiers; a later mask without Shift releases it first",
       {{56, true, 0x01}, {0, true, 0x00}},
       {{{kShift, false}}, {{kShift, true}, {kA, false}}}},
      {"the key-up of an unmapped key releases every held modifier",
       {{56, true, 0x05}, {56, false, 0x05}},
       {{{kShift, false}, {kAlt, false}}, {{kAlt, true}, {kShift, true}}}},
      {"auto-repeat presses the key again and changes no modifier",
       {{0, true, 0x01}, {0, true, 0x01}},
       {{{kShift, false}, {kA, false}}, {{kA, false}}}},
      {"release_held_keys: Control then Shift, and a second call sends nothing",
       {{56, true, 0x03}, {0, false, 0, true}, {0, false, 0, true}},
       {{{kShift, false}, {kCtrl, false}}, {{kCtrl, true}, {kShift, true}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto injector = world_->create_sendinput_injector();
    const size_t before = winsim::input_log().size();
    for (const auto& e : c.events) {
      const auto r = e.release_all ? injector->release_held_keys()
                                   : injector->key_event(proto::KeyEvent{e.code, e.pressed, e.mods});
      EXPECT_TRUE(r.ok()) << r.error().error.one_line();
    }
    EXPECT_EQ(key_batches(before), c.batches);
  }
}

// The key line names the key's class, never the key; a viewer typing (or flooding) gets
// one line a second at most, with the count held back meanwhile.
TEST_F(InputInjection, KeyLogLineNamesTheClassOnly) {
  ManualClock clock;
  set_process_clock(&clock);
  struct Restore {
    ~Restore() { set_process_clock(nullptr); }
  } restore;
  for (int i = 0; i < 51; ++i) ASSERT_TRUE(injector_->key_event({127, true, 0}).ok());
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(injector_->key_event({0, true, 0x0B}).ok());
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(injector_->key_event({36, false, 0x0B}).ok());
  std::vector<std::string> lines;
  for (const auto& l : sink_->lines())
    if (l.find("inject key") != std::string::npos) lines.push_back(l.substr(l.find("KL-HOST-INPUT: ")));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "KL-HOST-INPUT: inject key class=unmapped pressed=true mod_count=0 inputs=0 "
                       "suppressed_since_last=0\n",
                       "KL-HOST-INPUT: inject key class=printable pressed=true mod_count=3 inputs=3 "
                       "suppressed_since_last=50\n",
                       "KL-HOST-INPUT: inject key class=enter pressed=false mod_count=3 inputs=3 "
                       "suppressed_since_last=0\n",
                   }));
}

TEST(InputInjectionCoords, AbsolutePointerCoords) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const keymap::VirtualScreen one{0, 0, 1920, 1080};
  const keymap::VirtualScreen two{0, 0, 3840, 1080};
  struct Case {
    double x, y;
    uint32_t w, h;
    int32_t ox, oy;
    keymap::VirtualScreen screen;
    keymap::AbsolutePointer want;
  };
  const Case cases[] = {
      {959.5, 539.5, 1920, 1080, 0, 0, one, {32768, 32768, false}},
      {0, 0, 1920, 1080, 1920, 0, two, {32776, 0, true}},
      {1919, 1079, 1920, 1080, 0, 0, one, {65535, 65535, false}},
      {-50, -1, 1920, 1080, 0, 0, one, {0, 0, false}},
      {5000, 1e9, 1920, 1080, 0, 0, one, {65535, 65535, false}},
      {nan, nan, 1920, 1080, 0, 0, one, {0, 0, false}},
      {inf, -inf, 1920, 1080, 0, 0, one, {65535, 0, false}},
      {nan, 0, 1920, 1080, 1920, 0, two, {32776, 0, true}},
      // A virtual screen narrower than 2 pixels takes the primary path.
      {959.5, 539.5, 1920, 1080, 1920, 0, {0, 0, 1, 1080}, {32768, 32768, false}},
      // An extent below 2 pixels maps to 0 (primary) or to the origin (virtual desk).
      {100, 100, 0, 0, 0, 0, one, {0, 0, false}},
      {100, 100, 1, 1, 1920, 0, two, {32776, 0, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    EXPECT_EQ(keymap::absolute_pointer_coords(c.x, c.y, c.w, c.h, c.ox, c.oy, c.screen), c.want);
  }
}

// A second output right of the primary and a third left of it (negative origin): a click
// at a frame position puts the cursor on that position of the output's desktop.
TEST_F(InputInjection, PointerLandsOnThePixel) {
  winsim::DisplayOutput right;
  right.device_name = "\\\\.\\DISPLAY2";
  right.left = 1920;
  right.top = 0;
  right.width = 1280;
  right.height = 1024;
  ASSERT_TRUE(winsim::add_display_output(right).ok());
  winsim::DisplayOutput left = right;
  left.device_name = "\\\\.\\DISPLAY3";
  left.left = -1600;
  left.top = 100;
  left.width = 1600;
  left.height = 900;
  ASSERT_TRUE(winsim::add_display_output(left).ok());
  // The virtual screen: (-1600, 0) to (3200, 1080).
  ASSERT_EQ(win::GetSystemMetrics(win::SM_XVIRTUALSCREEN), -1600);
  ASSERT_EQ(win::GetSystemMetrics(win::SM_CXVIRTUALSCREEN), 4800);
  ASSERT_EQ(win::GetSystemMetrics(win::SM_CYVIRTUALSCREEN), 1080);

  struct Output {
    int32_t left, top;
    uint32_t width, height;
  };
  const Output outputs[] = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}, {-1600, 100, 1600, 900}};
  struct Spot {
    double x, y;
  };
  const Spot spots[] = {{0, 0}, {0.4, 0.6}, {100, 200}, {639.5, 511.5}, {1199, 799}, {-30, -30}, {1e6, 1e6}};
  for (const auto& o : outputs) {
    world_->set_selected_output_origin({o.left, o.top});
    world_->set_capture_extent({o.width, o.height});
    for (const auto& s : spots) {
      SCOPED_TRACE(std::to_string(o.left) + ": " + std::to_string(s.x) + "," + std::to_string(s.y));
      proto::MouseEvent click;
      click.x = s.x;
      click.y = s.y;
      click.event_type = proto::MouseEventType::LeftDown;
      ASSERT_TRUE(injector_->mouse_event(click).ok());
      // The pixel the click was meant for, clamped into the frame.
      const double fx = std::clamp(s.x, 0.0, double(o.width) - 1);
      const double fy = std::clamp(s.y, 0.0, double(o.height) - 1);
      const auto cursor = world_->get_cursor_position();
      ASSERT_TRUE(cursor.has_value());
      EXPECT_NEAR(cursor->x, o.left + fx, 1.0);
      EXPECT_NEAR(cursor->y, o.top + fy, 1.0);

      // One record both moves the pointer and presses the button.
      const auto batch = winsim::input_log().back();
      ASSERT_EQ(batch.inputs.size(), 1u);
      const bool virtual_desk = o.left != 0 || o.top != 0;
      EXPECT_EQ(batch.inputs[0].flags, win::MOUSEEVENTF_ABSOLUTE | win::MOUSEEVENTF_MOVE | win::MOUSEEVENTF_LEFTDOWN |
                                           (virtual_desk ? win::MOUSEEVENTF_VIRTUALDESK : 0));
      EXPECT_EQ(batch.inputs[0].data, 0);
    }
  }
}

// Outputs stacked above and below the primary (origin (0, +N) and (0, -N)): only the
// vertical origin is off zero, and the click still takes the virtual-desktop path.
TEST_F(InputInjection, PointerLandsOnAnOutputAboveOrBelow) {
  winsim::DisplayOutput below;
  below.device_name = "\\\\.\\DISPLAY2";
  below.left = 0;
  below.top = 1080;
  below.width = 1920;
  below.height = 1080;
  ASSERT_TRUE(winsim::add_display_output(below).ok());
  winsim::DisplayOutput above = below;
  above.device_name = "\\\\.\\DISPLAY3";
  above.top = -900;
  above.width = 1600;
  above.height = 900;
  ASSERT_TRUE(winsim::add_display_output(above).ok());
  // The virtual screen: (0, -900) to (1920, 2160).
  ASSERT_EQ(win::GetSystemMetrics(win::SM_YVIRTUALSCREEN), -900);
  ASSERT_EQ(win::GetSystemMetrics(win::SM_CYVIRTUALSCREEN), 3060);

  struct Output {
    int32_t top;
    uint32_t width, height;
  };
  const Output outputs[] = {{1080, 1920, 1080}, {-900, 1600, 900}};
  struct Spot {
    double x, y;
  };
  const Spot spots[] = {{0, 0}, {100, 200}, {799.5, 449.5}, {1599, 899}, {-30, -30}};
  for (const auto& o : outputs) {
    world_->set_selected_output_origin({0, o.top});
    world_->set_capture_extent({o.width, o.height});
    for (const auto& s : spots) {
      SCOPED_TRACE(std::to_string(o.top) + ": " + std::to_string(s.x) + "," + std::to_string(s.y));
      proto::MouseEvent click;
      click.x = s.x;
      click.y = s.y;
      click.event_type = proto::MouseEventType::LeftDown;
      ASSERT_TRUE(injector_->mouse_event(click).ok());
      const auto cursor = world_->get_cursor_position();
      ASSERT_TRUE(cursor.has_value());
      EXPECT_NEAR(cursor->x, std::clamp(s.x, 0.0, double(o.width) - 1), 1.0);
      EXPECT_NEAR(cursor->y, o.top + std::clamp(s.y, 0.0, double(o.height) - 1), 1.0);
      const auto batch = winsim::input_log().back();
      ASSERT_EQ(batch.inputs.size(), 1u);
      EXPECT_EQ(batch.inputs[0].flags, win::MOUSEEVENTF_ABSOLUTE | win::MOUSEEVENTF_MOVE | win::MOUSEEVENTF_LEFTDOWN |
                                           win::MOUSEEVENTF_VIRTUALDESK);
    }
  }
  // The button's log line says so too (the lines a viewer drives are rate-limited: those
  // written, every one).
  size_t lines = 0, virtual_lines = 0;
  for (const auto& l : sink_->lines()) {
    if (l.find("inject kind=LeftDown") == std::string::npos) continue;
    ++lines;
    if (l.find("virtual_desk=true") != std::string::npos) ++virtual_lines;
  }
  EXPECT_GE(lines, 1u);
  EXPECT_EQ(virtual_lines, lines);
}

TEST_F(InputInjection, WheelStepsAndTheJiggle) {
  struct Case {
    double dy, dx;
    std::vector<std::pair<int32_t, uint32_t>> records;  // (mouseData, flags)
  };
  const Case cases[] = {
      {1.0, 0, {{40, win::MOUSEEVENTF_WHEEL}}},
      {0.01, 0, {}},
      {-2.5, 0.5, {{-100, win::MOUSEEVENTF_WHEEL}, {20, win::MOUSEEVENTF_HWHEEL}}},
      {0, -0.0625, {{-3, win::MOUSEEVENTF_HWHEEL}}},  // -2.5 rounds away from zero
      {std::numeric_limits<double>::quiet_NaN(), 1e12,
       {{std::numeric_limits<int32_t>::max(), win::MOUSEEVENTF_HWHEEL}}},
  };
  const auto cursor_before = world_->get_cursor_position();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.dy) + "," + std::to_string(c.dx));
    const size_t before = winsim::input_log().size();
    proto::MouseEvent wheel;
    wheel.x = 500;
    wheel.y = 500;
    wheel.event_type = proto::MouseEventType::Scroll;
    wheel.scroll_delta_y = c.dy;
    wheel.scroll_delta_x = c.dx;
    ASSERT_TRUE(injector_->mouse_event(wheel).ok());
    const auto log = winsim::input_log();
    if (c.records.empty()) {
      EXPECT_EQ(log.size(), before);
      continue;
    }
    ASSERT_EQ(log.size(), before + 1);
    std::vector<std::pair<int32_t, uint32_t>> got;
    for (const auto& r : log.back().inputs) got.emplace_back(r.data, r.flags);
    EXPECT_EQ(got, c.records);
  }
  EXPECT_EQ(world_->get_cursor_position()->x, cursor_before->x);  // scrolling never moves the pointer

  ASSERT_TRUE(injector_->wake_jiggle().ok());
  const auto jiggle = winsim::input_log().back();
  ASSERT_EQ(jiggle.inputs.size(), 2u);
  EXPECT_EQ(jiggle.inputs[0].dx, 1);
  EXPECT_EQ(jiggle.inputs[1].dx, -1);
  EXPECT_EQ(jiggle.inputs[0].flags, win::MOUSEEVENTF_MOVE);
  EXPECT_EQ(world_->get_cursor_position()->x, cursor_before->x);
}

// A short count is an error with its text and kind; the batch is not sent again, the held
// modifiers are not rolled back, and a release that did not go in stays held.
TEST_F(InputInjection, ShortInsert) {
  ASSERT_TRUE(winsim::add_fault_rule({.call = "SendInput", .count = 1, .effect = "short:1"}).ok());
  auto injector = std::make_unique<displays::SendInputInjector>(world_);
  const auto r = injector->key_event({0, true, 0x01});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().error.one_line(),
            "SendInput inserted 1/2 events (0/short = blocked — likely UIPI: run the host at matching integrity)");
  EXPECT_EQ(session::injector_error_kind(r.error()), session::InjectErrorKind::SendInputBlocked);
  EXPECT_EQ(session::inject_error_kind_text(r.error().kind), "send_input_blocked");
  auto log = winsim::input_log();
  ASSERT_EQ(log.size(), 1u);  // one call, not retried
  EXPECT_EQ(log[0].asked, 2u);
  ASSERT_EQ(log[0].inputs.size(), 1u);
  EXPECT_EQ(log[0].inputs[0].vk, kShift);
  EXPECT_EQ(injector->held_keys(), std::vector<uint16_t>{kShift});

  // Nothing inserted at all: the same error with 0, and nothing logged.
  ASSERT_TRUE(winsim::add_fault_rule({.call = "SendInput", .code = 5, .count = 1}).ok());
  const auto blocked = injector->key_event({0, false, 0x01});
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().error.one_line(),
            "SendInput inserted 0/2 events (0/short = blocked — likely UIPI: run the host at matching integrity)");
  EXPECT_EQ(winsim::input_log().size(), 1u);
  // Neither the key's release nor Shift's went in: both are still to be released.
  EXPECT_EQ(injector->held_keys(), (std::vector<uint16_t>{kShift, kA}));

  // The rules are spent: the next event goes through whole, releasing both first.
  ASSERT_TRUE(injector->key_event({0, true, 0}).ok());
  EXPECT_EQ(key_batches(1), (std::vector<std::vector<Key>>{{{kA, true}, {kShift, true}, {kA, false}}}));
  EXPECT_TRUE(injector->held_keys().empty());
}

// The keys the SendInput batches after the first `from` leave down on the machine.
std::set<uint16_t> keys_down_on_the_machine(size_t from) {
  std::set<uint16_t> down;
  const auto log = winsim::input_log();
  for (size_t i = from; i < log.size(); ++i) {
    for (const auto& r : log[i].inputs) {
      if (r.type != win::INPUT_KEYBOARD) continue;
      if (r.flags & win::KEYEVENTF_KEYUP) down.erase(r.vk);
      else down.insert(r.vk);
    }
  }
  return down;
}

// A key-up SendInput refused, wholly or after a prefix (a desktop switch under way), leaves
// its keys to a later release: the next key-up, the next key press or the session's end
// posts them, and nothing stays down on the machine.
TEST_F(InputInjection, RefusedReleasesAreReleasedLater) {
  struct Ev {
    uint16_t code;
    bool pressed;
    uint8_t mods;
    bool release_all = false;  // release_held_keys (the session's end) instead of a key event
    const char* fault = nullptr;  // a SendInput fault for this event only: "refuse" or "short:N"
  };
  struct Case {
    const char* name;
    std::vector<Ev> events;
  };
  const Case cases[] = {
      {"Shift+A, the key-up refused, then the session's end",
       {{0, true, 0x01}, {0, false, 0x01, false, "refuse"}, {0, false, 0, true}}},
      {"Shift+Control+A, the key-up cut short after A's release, then another key-up",
       {{0, true, 0x03}, {0, false, 0x03, false, "short:1"}, {11, false, 0}}},
      {"Shift+Control+A, the key-up cut short before Shift's release, then a plain key press",
       {{0, true, 0x03}, {0, false, 0x03, false, "short:2"}, {11, true, 0}, {11, false, 0}}},
      {"Shift held (an unmapped key's press), a press without Shift refused, then the session's end",
       {{56, true, 0x01}, {11, true, 0x00, false, "refuse"}, {0, false, 0, true}}},
      {"Alt held, the session's end refused, then the next session's end",
       {{56, true, 0x04}, {0, false, 0, true, "refuse"}, {0, false, 0, true}}},
      {"refused twice in a row, then a key-up",
       {{0, true, 0x05}, {0, false, 0x05, false, "refuse"}, {0, false, 0, true, "short:1"}, {8, false, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = winsim::input_log().size();
    auto injector = std::make_unique<displays::SendInputInjector>(world_);
    for (const auto& e : c.events) {
      if (e.fault && std::string_view(e.fault) == "refuse") {
        ASSERT_TRUE(winsim::add_fault_rule({.call = "SendInput", .code = 5, .count = 1}).ok());
      } else if (e.fault) {
        ASSERT_TRUE(winsim::add_fault_rule({.call = "SendInput", .count = 1, .effect = e.fault}).ok());
      }
      const auto r = e.release_all ? injector->release_held_keys()
                                   : injector->key_event(proto::KeyEvent{e.code, e.pressed, e.mods});
      EXPECT_EQ(r.ok(), e.fault == nullptr);
      ASSERT_TRUE(winsim::clear_fault_rules().ok());
    }
    EXPECT_TRUE(injector->held_keys().empty());
    EXPECT_TRUE(keys_down_on_the_machine(before).empty());
  }
}

}  // namespace input_injection_test
}  // namespace kv
