// The virtual display owner on the simulated machine with the simulated driver: the
// headless monitor of a session, the operator's toggle, viewer-added monitors by slot, the
// last-extent file, steering, the arrival wait and the release table at session end. The
// driver's plug delay runs on a manual clock that the owner's arrival polling advances.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "host-windows/display_pick.hpp"
#include "host-windows/vdd_owner.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_vdd.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace vdd_owner_test {

// Each test drives one VddOwner against the simulated driver and checks the outcome in three
// places: the outputs of the display world, the driver's state and call log, and the lines caught
// by the memory sink. The owner is built on the first call of owner(), so screens, driver settings
// and state files have to be in place before that call. Resetting owner_ and calling owner() again
// plays a restart of the host over the same state directory.
class VirtualDisplayOwner : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    displays::reset_display_state_for_tests();
    set_process_clock(&clock_);
    sink_ = std::make_shared<log::MemorySink>();
    log::install(sink_);
    log::set_lowest_level_for_tests(log::Level::Debug);
    ASSERT_TRUE(winsim::install_vdd_driver(1).ok());
    ASSERT_TRUE(win::create_directory_all(kStateDir).ok());
    // kStateDir names a directory inside the simulated machine; host_path gives the real one
    // behind it, which std::ofstream and std::filesystem need to plant and inspect files.
    state_dir_ = winsim::host_path(kStateDir);
  }
  void TearDown() override {
    // The owner goes first, because its destruction unplugs monitors and closes the device, which
    // needs the simulated machine, the log and the clock still in place. The clock pointer is then
    // cleared before clock_ itself dies with the fixture.
    owner_.reset();
    log::uninstall_for_tests();
    set_process_clock(nullptr);
    displays::reset_display_state_for_tests();
    MachineTest::TearDown();
  }

  // A machine with adapters but no screen, or with these physical screens at (x, 0).
  static void screens(const std::vector<std::pair<uint32_t, uint32_t>>& sizes, uint32_t adapter = 0) {
    winsim::DisplayWorld w = winsim::default_display_world();
    w.adapters.push_back(winsim::DisplayAdapter{"Second GPU", 0xBEEF, true, false});
    // The default outputs are dropped, so an empty size list leaves a headless machine that still
    // has its adapters.
    w.outputs.clear();
    int32_t left = 0;
    for (const auto& [width, height] : sizes) {
      winsim::DisplayOutput o;
      o.id = w.next_output_id++;
      o.adapter = adapter;
      // The name is built before the push, so the first screen becomes DISPLAY1, the name several
      // tests spell out.
      o.device_name = "\\\\.\\DISPLAY" + std::to_string(w.outputs.size() + 1);
      o.monitor_name = "Panel";
      o.left = left;
      o.width = width;
      o.height = height;
      // Screens sit side by side: {1280, 1024} and {2560, 1440} land at left 0 and left 1280.
      left += static_cast<int32_t>(width);
      w.outputs.push_back(o);
    }
    // A failed ASSERT leaves only this helper, not the test that called it; the macro also
    // requires the void return type.
    ASSERT_TRUE(winsim::set_display_world(w).ok());
  }
  // Physical screens from screens() are called "Panel", so the monitor name alone tells the
  // driver's outputs apart.
  static std::vector<winsim::DisplayOutput> virtual_outputs() {
    std::vector<winsim::DisplayOutput> out;
    for (const auto& o : winsim::display_world().outputs)
      if (o.monitor_name == winsim::kVddMonitorName) out.push_back(o);
    return out;
  }
  // Counts from the last clear_vdd_call_log, so a test that loops has to clear the log between
  // rounds.
  static size_t calls_of(uint32_t code) {
    const auto log = winsim::vdd_call_log();
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const winsim::VddCall& c) { return c.code == code; }));
  }
  // Edits the driver's state in place while the owner may already exist. The wrapper supplies the
  // ok status, so callers only set fields.
  static void driver(const std::function<void(winsim::VddDriverState&)>& f) {
    ASSERT_TRUE(winsim::change_vdd_driver([&](winsim::VddDriverState& s) -> Status {
                  f(s);
                  return ok();
                }).ok());
  }
  // The reference dies with owner_.reset(), so tests call owner() afresh each time instead of
  // keeping it.
  displays::VddOwner& owner() {
    if (!owner_) owner_ = displays::init_vdd_owner(kStateDir);
    return *owner_;
  }
  size_t lines_with(const std::string& text) {
    const auto lines = sink_->lines();
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  // The last line that holds the text.
  std::string line_with(const std::string& text) {
    const auto lines = sink_->lines();
    // Searches from the newest line back. With no match the result is empty, so a find() on it
    // gives npos and the expectation fails instead of passing by accident.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->find(text) != std::string::npos) return *it;
    return {};
  }

  static constexpr const char* kStateDir = "C:\\ProgramData\\Kelvara\\agent";
  ManualClock clock_;
  std::shared_ptr<log::MemorySink> sink_;
  std::filesystem::path state_dir_;  // kStateDir on this machine
  std::unique_ptr<displays::VddOwner> owner_;
};

TEST_F(VirtualDisplayOwner, HeadlessSessionPlugsTheRememberedSize) {
  struct Case {
    std::optional<std::string> file;
    uint32_t width, height;
  };
  // Without a file the size is 1920x1080. 639x5000 is pulled into range on both sides, giving
  // 640x4320. The capital X in 2560X1440 does not parse, so that case falls back to 1920x1080 as
  // well.
  const std::vector<Case> cases = {
      {std::nullopt, 1920, 1080}, {"1366x768", 1366, 768}, {"639x5000", 640, 4320}, {"2560X1440", 1920, 1080}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("no file"));
    screens({});
    std::filesystem::remove(state_dir_ / "vdd-last-extent");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // new owner is built below.
    if (c.file) std::ofstream(state_dir_ / "vdd-last-extent") << *c.file;
    owner_.reset();
    ASSERT_EQ(owner().on_session_start(), std::optional(displays::VddPlugReason::Headless));
    const auto shown = virtual_outputs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].width, c.width);
    EXPECT_EQ(shown[0].height, c.height);
    EXPECT_EQ(shown[0].refresh_hz, 60u);
    EXPECT_EQ(owner().plugged_monitor_name(), std::optional(shown[0].device_name));
    EXPECT_EQ(owner().plug_reason(), std::optional(displays::VddPlugReason::Headless));
    // One sink serves all the cases, so the newest matching line is the one that belongs to this
    // plug.
    EXPECT_NE(line_with("virtual monitor plugged").find("arrived=true"), std::string::npos);

    // A second session start while it is plugged plugs nothing more.
    EXPECT_EQ(owner().on_session_start(), std::nullopt);
    EXPECT_EQ(calls_of(winsim::kVddIoctlPlug), 1u);

    // The session end unplugs it and closes the device.
    EXPECT_TRUE(owner().on_session_end(false));
    EXPECT_TRUE(virtual_outputs().empty());
    EXPECT_TRUE(winsim::vdd_driver_state().opens.empty());
    EXPECT_FALSE(owner().monitor_plugged());
    // Without this the count of one plug call expected above would fail from the second case on.
    ASSERT_TRUE(winsim::clear_vdd_call_log().ok());
  }
}

TEST_F(VirtualDisplayOwner, APhysicalScreenIsRememberedAndNothingPlugged) {
  screens({{1280, 1024}, {2560, 1440}});
  EXPECT_EQ(owner().on_session_start(), std::nullopt);
  // Of the two screens the one at the origin is stored, not the larger one.
  EXPECT_EQ(test::read_host_file(state_dir_ / "vdd-last-extent"), "1280x1024");
  // With a physical screen present the driver is not even asked: no call is logged and no handle
  // is opened.
  EXPECT_TRUE(winsim::vdd_call_log().empty());
  EXPECT_TRUE(winsim::vdd_driver_state().opens.empty());
  // The next start on this machine, now headless, plugs that size.
  owner_.reset();
  screens({});
  ASSERT_EQ(owner().on_session_start(), std::optional(displays::VddPlugReason::Headless));
  ASSERT_EQ(virtual_outputs().size(), 1u);
  EXPECT_EQ(virtual_outputs()[0].width, 1280u);
}

TEST_F(VirtualDisplayOwner, ExtentTextTable) {
  using P = std::pair<uint32_t, uint32_t>;
  // Blanks around the text and a plus sign before a number are accepted; blanks inside, a minus
  // sign, a zero, a third number and a capital X are not. 4294967295 is the largest uint32_t and
  // comes back as it is, since the parser does not limit sizes to what a monitor can have;
  // 4294967296 is refused rather than wrapped to 0.
  const std::vector<std::pair<std::string, std::optional<P>>> cases = {
      {" 2560x1440\n", P{2560, 1440}}, {"+1366x+768", P{1366, 768}}, {"2560X1440", std::nullopt},
      {"0x1080", std::nullopt},        {"-5x10", std::nullopt},      {"1x2x3", std::nullopt},
      {"+x5", std::nullopt},           {"", std::nullopt},           {"4294967296x10", std::nullopt},
      {"4294967295x1", P{4294967295u, 1}}, {"12 x 34", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(displays::parse_extent_text(text), want) << "'" << text << "'";
}

TEST_F(VirtualDisplayOwner, ToggleOnAndOff) {
  screens({{1600, 900}});
  // toggle_reply is no query: each call flips the toggle, acts on the change and reports the new
  // state, so calling it twice undoes the first call.
  auto on = owner().toggle_reply();
  EXPECT_EQ(on.text, displays::kToggleOnText);
  EXPECT_TRUE(on.on);
  EXPECT_TRUE(on.plugged);
  ASSERT_EQ(virtual_outputs().size(), 1u);
  EXPECT_EQ(virtual_outputs()[0].width, 1600u);  // the physical screen's size
  EXPECT_EQ(owner().plug_reason(), std::optional(displays::VddPlugReason::Toggle));
  // The toggled monitor outlives a session.
  EXPECT_FALSE(owner().on_session_end(false));
  EXPECT_EQ(virtual_outputs().size(), 1u);

  auto off = owner().toggle_reply();
  EXPECT_EQ(off.text, displays::kToggleOffText);
  EXPECT_FALSE(off.on);
  EXPECT_FALSE(off.plugged);
  EXPECT_TRUE(virtual_outputs().empty());
  EXPECT_TRUE(winsim::vdd_driver_state().opens.empty());
}

TEST_F(VirtualDisplayOwner, ToggleOnKeepsAHeadlessMonitorAndOffUnplugsIt) {
  screens({});
  ASSERT_EQ(owner().on_session_start(), std::optional(displays::VddPlugReason::Headless));
  auto on = owner().toggle_reply();
  EXPECT_EQ(on.text, displays::kToggleOnText);
  // Turning the toggle on finds the primary monitor already plugged and keeps it, so the plug
  // count stays at one and the reason stays Headless. What saves the monitor at session end is
  // therefore the toggle, not the recorded reason.
  EXPECT_EQ(calls_of(winsim::kVddIoctlPlug), 1u);
  EXPECT_EQ(owner().plug_reason(), std::optional(displays::VddPlugReason::Headless));
  // With the toggle on, the session end keeps it.
  EXPECT_FALSE(owner().on_session_end(false));
  EXPECT_EQ(virtual_outputs().size(), 1u);
  owner().toggle_reply();
  EXPECT_TRUE(virtual_outputs().empty());
}

TEST_F(VirtualDisplayOwner, WithoutADriverTheToggleStaysOnAndSaysSoOnce) {
  ASSERT_TRUE(winsim::remove_vdd_driver().ok());
  screens({});
  auto on = owner().toggle_reply();
  EXPECT_EQ(on.text, displays::kTogglePlugFailedText);
  // The toggle and its effect are reported apart: the operator's choice stays on although nothing
  // could be plugged.
  EXPECT_TRUE(on.on);
  EXPECT_FALSE(on.plugged);
  EXPECT_EQ(owner().on_session_start(), std::nullopt);
  EXPECT_FALSE(owner().viewer_add_monitor({1920, 1080, 60}).first);
  // Three attempts failed by now, the toggle, the session start and the viewer's request, yet the
  // line was logged once.
  EXPECT_EQ(lines_with("virtual display unavailable to this host"), 1u);
  // The driver arrives: the next session start plugs.
  ASSERT_TRUE(winsim::install_vdd_driver(1).ok());
  EXPECT_EQ(owner().on_session_start(), std::optional(displays::VddPlugReason::Headless));
}

TEST_F(VirtualDisplayOwner, SessionEndReleasesViewerMonitorsAndASupersededOneNothing) {
  screens({{1920, 1080}});
  ASSERT_TRUE(owner().toggle_reply().plugged);  // primary in slot 0
  auto [added, slot] = owner().viewer_add_monitor({1280, 720, 30});
  ASSERT_TRUE(added);
  // The toggled primary holds slot 0, so the viewer's monitor gets the next one. plugged_slots
  // lists viewer slots only, hence {1} while two virtual outputs exist.
  EXPECT_EQ(slot, 1u);
  EXPECT_EQ(owner().plugged_slots(), std::vector<uint32_t>{1});
  EXPECT_EQ(virtual_outputs().size(), 2u);

  // The argument true marks a session that another one has superseded. It releases nothing, so the
  // monitors carry over to its successor.
  EXPECT_FALSE(owner().on_session_end(true));
  EXPECT_EQ(owner().plugged_slots(), std::vector<uint32_t>{1});
  EXPECT_EQ(virtual_outputs().size(), 2u);

  EXPECT_TRUE(owner().on_session_end(false));
  EXPECT_TRUE(owner().plugged_slots().empty());
  ASSERT_EQ(virtual_outputs().size(), 1u);
  EXPECT_EQ(virtual_outputs()[0].width, 1920u);
  EXPECT_EQ(winsim::vdd_driver_state().opens.size(), 1u);  // the toggled monitor keeps the device open
  EXPECT_NE(line_with("session end virtual-display decision").find("releasing=\"[1]\""), std::string::npos)
      << line_with("session end virtual-display decision");
}

TEST_F(VirtualDisplayOwner, ViewerMonitorsByNameAndRemoval) {
  screens({{1920, 1080}});
  auto [added, slot] = owner().viewer_add_monitor({1024, 768, 60});
  ASSERT_TRUE(added);
  const auto shown = virtual_outputs();
  ASSERT_EQ(shown.size(), 1u);
  const std::vector<std::string> names = {"\\\\.\\DISPLAY1", shown[0].device_name};
  EXPECT_EQ(owner().monitor_name_for_session(slot, names), std::optional(shown[0].device_name));
  EXPECT_TRUE(owner().is_vdd_monitor_name(shown[0].device_name));
  // Names are compared without regard to letter case, so the physical screen is found. The slot's
  // own monitor is answered with false, although its name is a virtual one that is plugged.
  EXPECT_TRUE(owner().session_has_monitor(slot, "\\\\.\\display1"));
  EXPECT_FALSE(owner().session_has_monitor(slot, shown[0].device_name));
  // Captured on the virtual monitor with another display there: move first, to index 0.
  EXPECT_EQ(owner().classify_output(slot, names, shown[0].device_name, shown[0].device_name, false),
            (std::pair<uint8_t, uint32_t>{1, 0}));
  EXPECT_TRUE(owner().unplug_viewer_monitor(slot));
  EXPECT_TRUE(virtual_outputs().empty());
  EXPECT_TRUE(winsim::vdd_driver_state().opens.empty());
  // The slot is free after the first removal, so a repeated request reports false.
  EXPECT_FALSE(owner().unplug_viewer_monitor(slot));
}

TEST_F(VirtualDisplayOwner, ThePrimarySlotIsNoViewerSlot) {
  screens({});
  ASSERT_TRUE(owner().on_session_start());
  ASSERT_TRUE(winsim::clear_vdd_call_log().ok());
  // Slot 0 is refused here because the primary monitor holds it; when no primary is plugged, a
  // viewer's monitor can take that slot, as the next test shows. The log was cleared first, so its
  // emptiness proves that the refusal never reached the driver.
  EXPECT_FALSE(owner().unplug_viewer_monitor(0));
  EXPECT_TRUE(winsim::vdd_call_log().empty());
  EXPECT_EQ(virtual_outputs().size(), 1u);
}

TEST_F(VirtualDisplayOwner, EverySlotPlugged) {
  screens({{1920, 1080}});
  // With no primary plugged, viewer monitors fill slots 0 to 3 in order, and the fifth request
  // finds none free.
  for (uint32_t i = 0; i < 4; ++i) {
    auto [added, slot] = owner().viewer_add_monitor({800, 640, 60});
    ASSERT_TRUE(added);
    EXPECT_EQ(slot, i);
  }
  EXPECT_FALSE(owner().viewer_add_monitor({800, 640, 60}).first);
  EXPECT_EQ(lines_with("every slot is plugged — not plugging"), 1u);
  EXPECT_TRUE(owner().on_session_end(false));
  EXPECT_TRUE(virtual_outputs().empty());

  // A driver that reports no entries behaves the same.
  driver([](auto& s) { s.list_count = 0; });
  EXPECT_FALSE(owner().viewer_add_monitor({800, 640, 60}).first);
  EXPECT_EQ(lines_with("every slot is plugged — not plugging"), 2u);
  // Out-of-range modes are refused before the driver is asked.
  ASSERT_TRUE(winsim::clear_vdd_call_log().ok());
  // The driver still reports no entries, so a false result alone would prove nothing. The empty
  // call log is what shows that the width of 801 was refused first.
  EXPECT_FALSE(owner().viewer_add_monitor({801, 640, 60}).first);
  EXPECT_TRUE(winsim::vdd_call_log().empty());
}

TEST_F(VirtualDisplayOwner, ASlowMonitorStillCountsAsPlugged) {
  screens({{1920, 1080}});
  // The delay is longer than the owner's wait of about three seconds, so the wait has to give up
  // before the monitor appears.
  driver([](auto& s) { s.plug_delay_ms = 5000; });
  const auto before = clock_.mono_now();
  auto [added, slot] = owner().viewer_add_monitor({1280, 720, 60});
  ASSERT_TRUE(added);
  const std::string plugged = line_with("virtual monitor plugged");
  EXPECT_NE(plugged.find("arrived=false"), std::string::npos) << plugged;
  EXPECT_NE(plugged.find("monitor=\"None\""), std::string::npos) << plugged;
  EXPECT_GE(clock_.mono_now() - before, std::chrono::seconds(3));
  // The upper bound leaves room for the last polling step past the three seconds. All of this is
  // manual clock time, so the test does not really sleep.
  EXPECT_LT(clock_.mono_now() - before, std::chrono::milliseconds(3200));
  // When it shows up, its name is found as the one output that was not there before.
  clock_.advance(std::chrono::seconds(3));
  const auto shown = virtual_outputs();
  ASSERT_EQ(shown.size(), 1u);
  const std::vector<std::string> names = {"\\\\.\\DISPLAY1", shown[0].device_name};
  EXPECT_EQ(owner().monitor_name_for_session(slot, names), std::optional(shown[0].device_name));
}

TEST_F(VirtualDisplayOwner, SteersToTheCaptureAdapterUnlessRefused) {
  screens({{1920, 1080}}, 1);  // the only screen hangs off "Second GPU"
  ASSERT_TRUE(owner().viewer_add_monitor({1280, 720, 60}).first);
  EXPECT_EQ(winsim::vdd_driver_state().steered_luid, std::optional<uint64_t>(0xBEEF));
  ASSERT_EQ(virtual_outputs().size(), 1u);
  EXPECT_EQ(virtual_outputs()[0].adapter, 1u);
  // 48879 is 0xBEEF in decimal, the LUID that screens() gives the second adapter.
  EXPECT_NE(line_with("render adapter steered to the capture adapter").find("low=48879"), std::string::npos);
  EXPECT_TRUE(owner().on_session_end(false));

  driver([](auto& s) {
    s.steer_refused = true;
    // The first half left 0xBEEF here. It is cleared so that the second plug cannot land on
    // adapter 1 through the earlier steering.
    s.steered_luid.reset();
  });
  ASSERT_TRUE(owner().viewer_add_monitor({1280, 720, 60}).first);
  EXPECT_EQ(lines_with("render-adapter steering not honoured by this driver — OS default"), 1u);
  ASSERT_EQ(virtual_outputs().size(), 1u);
  // Refused steering does not stop the plug: the monitor appears on adapter 0 although the
  // captured screen hangs off adapter 1.
  EXPECT_EQ(virtual_outputs()[0].adapter, 0u);
}

TEST_F(VirtualDisplayOwner, AProtocolMismatchPlugsNothing) {
  screens({});
  driver([](auto& s) { s.version_protocol = 2; });
  EXPECT_EQ(owner().on_session_start(), std::nullopt);
  EXPECT_EQ(lines_with("driver protocol mismatch — not plugging"), 1u);
  EXPECT_EQ(calls_of(winsim::kVddIoctlPlug), 0u);
  EXPECT_EQ(winsim::vdd_driver_state().opens.size(), 1u);  // a failed VERSION check leaves it open
}

TEST_F(VirtualDisplayOwner, DroppingTheOwnerUnplugsEverything) {
  screens({{1920, 1080}});
  ASSERT_TRUE(owner().toggle_reply().plugged);
  ASSERT_TRUE(owner().viewer_add_monitor({1280, 720, 60}).first);
  EXPECT_EQ(virtual_outputs().size(), 2u);
  // No session end runs here. Destroying the owner alone releases both the toggled primary and the
  // viewer's monitor, then closes the device.
  owner_.reset();
  EXPECT_TRUE(virtual_outputs().empty());
  EXPECT_TRUE(winsim::vdd_driver_state().opens.empty());
}

TEST_F(VirtualDisplayOwner, TheOldToggleFileIsDeletedUnread) {
  // The file has to exist before the first owner() call, which is when it is removed. Its content
  // "on" has no effect: the toggle starts off.
  std::ofstream(state_dir_ / "virtual-display") << "on";
  screens({{1920, 1080}});
  EXPECT_FALSE(owner().toggle_on());
  EXPECT_FALSE(std::filesystem::exists(state_dir_ / "virtual-display"));
  EXPECT_EQ(lines_with("deleted a persisted virtual-display toggle from an older build"), 1u);
}

TEST_F(VirtualDisplayOwner, DecisionTables) {
  using V = std::vector<std::string>;
  struct NewName {
    V before, now;
    std::optional<std::string> want;
  };
  // A name is returned only when exactly one is new. "a" counts as the known "A", so {"a", "B"}
  // yields B, while B and C arriving together are ambiguous and yield nothing.
  for (const auto& c : std::vector<NewName>{{{}, {"A"}, "A"},
                                            {{}, {"A", "B"}, std::nullopt},
                                            {{"A"}, {}, std::nullopt},
                                            {{"A"}, {"a", "B"}, "B"},
                                            {{"A"}, {"A", "B", "C"}, std::nullopt},
                                            {{"A", "B"}, {"A"}, std::nullopt}})
    EXPECT_EQ(displays::single_new_output_name(c.before, c.now), c.want);

  const std::vector<uint32_t> viewer = {2, 1};
  EXPECT_EQ(displays::session_end_release_list(0, viewer, true, false), std::vector<uint32_t>{});
  // Viewer slots keep their given order and the primary slot comes last. It is left out when the
  // toggle is on, the last argument, or when no primary is plugged.
  EXPECT_EQ(displays::session_end_release_list(0, viewer, false, false), (std::vector<uint32_t>{2, 1, 0}));
  EXPECT_EQ(displays::session_end_release_list(0, viewer, false, true), (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(displays::session_end_release_list(std::nullopt, viewer, false, false), (std::vector<uint32_t>{2, 1}));

  struct Classify {
    uint32_t slot;
    V names;
    std::optional<std::string_view> monitor, captured;
    bool elsewhere;
    uint8_t want;
  };
  // The answer 1 means move the capture first, and needs another display to move to: with "M"
  // alone it becomes 2. Slot 3 is not among the viewer slots, so it gives 2 as well. Capture on
  // "P" while the monitor is "M" gives 0. When the monitor's name is unknown, the elsewhere flag
  // decides between 0 and 2; when the name is known but the captured output is not, the flag does
  // not help and the answer is 2.
  for (const auto& c : std::vector<Classify>{{3, {"M", "P"}, "M", "M", false, 2},
                                             {1, {"M", "P"}, "M", "m", false, 1},
                                             {1, {"M"}, "M", "M", false, 2},
                                             {1, {"M", "P"}, "M", "P", false, 0},
                                             {1, {"M", "P"}, "M", std::nullopt, true, 2},
                                             {1, {"M", "P"}, std::nullopt, "P", true, 0},
                                             {1, {"M", "P"}, std::nullopt, "P", false, 2}})
    EXPECT_EQ(displays::classify_output_for_vdd(viewer, c.slot, c.names, c.monitor, c.captured, c.elsewhere), c.want)
        << c.slot << " " << c.monitor.value_or("-") << " " << c.captured.value_or("-");
}

}  // namespace vdd_owner_test
}  // namespace kv
