// The virtual display driver's control device against the simulated driver: finding and
// opening the interface, the LIST answer's parse, the checks made before PLUG and UNPLUG
// (a refused value never reaches the driver), short answers, the error texts, and the
// present-monitor count with its CR_BUFFER_SMALL retries.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host-windows/vdd_control.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_vdd.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace vdd_protocol_test {

std::vector<uint8_t> list_answer(uint32_t count, std::vector<std::array<uint32_t, 4>> entries, size_t length) {
  std::vector<uint8_t> out;
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(count);
  for (const auto& e : entries)
    for (uint32_t v : e) put(v);
  out.resize(length, 0);
  return out;
}

class VddProtocol : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(winsim::install_vdd_driver(1).ok());
    ASSERT_TRUE(winsim::change_vdd_driver([](winsim::VddDriverState& s) -> Status {
                  s.plug_delay_ms = 0;
                  return ok();
                }).ok());
  }
  std::unique_ptr<displays::VddDevice> open() {
    auto device = displays::open_vdd_control_device();
    EXPECT_TRUE(device.ok()) << (device.ok() ? "" : device.error().one_line());
    return device.ok() ? std::move(*device) : nullptr;
  }
  static std::string error_of(const Status& st) { return st.ok() ? "ok" : st.error().one_line(); }
};


TEST_F(VddProtocol, ListParseTable) {
  struct Case {
    std::string name;
    std::vector<uint8_t> answer;
    std::string error;                        // empty: parses
    std::vector<displays::VddSlotState> slots;
  };
  const std::vector<std::array<uint32_t, 4>> four = {{0, 1, 2, 3}, {7, 640, 480, 60}, {0, 0, 0, 0}, {1, 9, 9, 9}};
  const std::vector<Case> cases = {
      {"count 7 clamps to four", list_answer(7, four, 68), "",
       {{false, {1, 2, 3}}, {true, {640, 480, 60}}, {false, {0, 0, 0}}, {true, {9, 9, 9}}}},
      {"count 0 is an empty list", list_answer(0, {}, 68), "", {}},
      {"count 2 with 30 bytes: entry 1 needs 36", list_answer(2, four, 30), "LIST returned 30 bytes", {}},
      {"count 1 with exactly 20 bytes", list_answer(1, four, 20), "", {{false, {1, 2, 3}}}},
      {"three bytes", std::vector<uint8_t>(3, 0), "LIST returned 3 bytes", {}},
      {"nothing", {}, "LIST returned 0 bytes", {}},
  };
  for (const auto& c : cases) {
    auto parsed = displays::parse_vdd_slot_list(c.answer);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().one_line();
      EXPECT_EQ(*parsed, c.slots) << c.name;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.name;
      EXPECT_EQ(parsed.error().one_line(), c.error) << c.name;
    }
  }
}

TEST_F(VddProtocol, RefusedPlugValuesNeverReachTheDriver) {
  auto device = open();
  ASSERT_TRUE(device);
  struct Case {
    uint32_t slot;
    displays::VirtualDisplayMode mode;
    std::string error;
  };
  const std::vector<Case> refused = {
      {4, {1920, 1080, 60}, "slot 4 >= 4"},
      {4, {641, 1080, 60}, "slot 4 >= 4"},  // the slot is checked first
      {0, {641, 1080, 60}, "width 641 outside 640..=7680 or odd"},
      {0, {638, 1080, 60}, "width 638 outside 640..=7680 or odd"},
      {0, {7682, 1080, 60}, "width 7682 outside 640..=7680 or odd"},
      {0, {1920, 4322, 60}, "height 4322 outside 640..=4320 or odd"},
      {0, {1920, 767, 60}, "height 767 outside 640..=4320 or odd"},
      {0, {1920, 1080, 241}, "refresh 241 Hz outside 24..=240"},
      {0, {1920, 1080, 23}, "refresh 23 Hz outside 24..=240"},
      {0, {641, 1081, 241}, "width 641 outside 640..=7680 or odd"},  // the width before the height
  };
  for (const auto& c : refused) EXPECT_EQ(error_of(displays::vdd_plug(*device, c.slot, c.mode)), c.error);
  EXPECT_EQ(error_of(displays::vdd_unplug(*device, 4)), "slot 4 >= 4");
  EXPECT_TRUE(winsim::vdd_call_log().empty());

  // The far corners of the ranges pass, and the record is as laid down.
  ASSERT_EQ(error_of(displays::vdd_plug(*device, 3, {7680, 4320, 24})), "ok");
  const auto log = winsim::vdd_call_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, 0x8F10A004u);
  EXPECT_EQ(log[0].input, (std::vector<uint8_t>{3, 0, 0, 0, 0x00, 0x1E, 0, 0, 0xE0, 0x10, 0, 0, 24, 0, 0, 0}));
}

TEST_F(VddProtocol, OpensTheFirstInterfaceOnly) {
  ASSERT_TRUE(winsim::install_vdd_driver(2).ok());
  const auto paths = winsim::vdd_driver_state().interfaces;
  ASSERT_EQ(paths.size(), 2u);
  auto device = open();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->path(), paths[0]);
  const auto opens = winsim::vdd_driver_state().opens;
  EXPECT_EQ(opens.size(), 1u);
}

TEST_F(VddProtocol, OpenFailures) {
  // A failing CreateFileW shows only when there is an interface to open.
  ASSERT_TRUE(winsim::add_fault_rule({"CreateFileW", "ROOT#DISPLAY", 5, 1, 0}).ok());
  auto denied = displays::open_vdd_control_device();
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().outermost(), "CreateFileW(" + winsim::vdd_driver_state().interfaces[0] + ")");
  EXPECT_EQ(denied.error().os_code(), std::optional<uint32_t>(5));

  ASSERT_TRUE(winsim::remove_vdd_driver().ok());
  auto absent = displays::open_vdd_control_device();
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().one_line(), "no Kelvara virtual display interface present");

  ASSERT_TRUE(winsim::add_fault_rule({"CM_Get_Device_Interface_List_SizeW", "", 13, 1, 1}).ok());
  auto sized = displays::open_vdd_control_device();
  ASSERT_FALSE(sized.ok());
  EXPECT_EQ(sized.error().one_line(), "CM_Get_Device_Interface_List_SizeW: CONFIGRET 13");
  ASSERT_TRUE(winsim::add_fault_rule({"CM_Get_Device_Interface_ListW", "", 26, 1, 1}).ok());
  auto listed = displays::open_vdd_control_device();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().one_line(), "CM_Get_Device_Interface_ListW: CONFIGRET 26");
}

TEST_F(VddProtocol, ShortAnswersAreErrors) {
  auto device = open();
  ASSERT_TRUE(device);
  auto version = displays::vdd_version(*device);
  ASSERT_TRUE(version.ok()) << version.error().one_line();
  EXPECT_EQ(*version, (std::pair<uint32_t, uint32_t>{1, 1}));
  ASSERT_TRUE(winsim::change_vdd_driver([](winsim::VddDriverState& s) -> Status {
                s.reply_bytes = 4;
                return ok();
              }).ok());
  auto short_version = displays::vdd_version(*device);
  ASSERT_FALSE(short_version.ok());
  EXPECT_EQ(short_version.error().one_line(), "VERSION returned 4 bytes");
  auto slots = displays::vdd_list_slots(*device);
  ASSERT_FALSE(slots.ok());
  EXPECT_EQ(slots.error().one_line(), "LIST returned 4 bytes");
}

TEST_F(VddProtocol, DriverFailureTexts) {
  auto device = open();
  ASSERT_TRUE(device);
  ASSERT_TRUE(winsim::add_fault_rule({"DeviceIoControl", "PLUG", 31, 1, 1}).ok());
  const std::string plug = error_of(displays::vdd_plug(*device, 0, {1920, 1080, 60}));
  EXPECT_EQ(plug.rfind("DeviceIoControl(0x8F10A004): ", 0), 0u) << plug;
  // The driver itself refuses a slot that holds a monitor, and an UNPLUG of a free one.
  ASSERT_EQ(error_of(displays::vdd_plug(*device, 0, {1920, 1080, 60})), "ok");
  EXPECT_EQ(error_of(displays::vdd_plug(*device, 0, {1920, 1080, 60})).rfind("DeviceIoControl(0x8F10A004): ", 0), 0u);
  EXPECT_EQ(error_of(displays::vdd_unplug(*device, 1)).rfind("DeviceIoControl(0x8F10A008): ", 0), 0u);
  // STEER: refused by a driver that does not honour it, kept otherwise.
  ASSERT_EQ(winsim::vdd_command({"vdd", "steer", "refuse"}), 0);
  EXPECT_EQ(error_of(displays::vdd_steer_render_adapter(*device, 0xA1B2C3)).rfind("DeviceIoControl(0x8F10A010): ", 0), 0u);
  ASSERT_EQ(winsim::vdd_command({"vdd", "steer", "accept"}), 0);
  ASSERT_EQ(error_of(displays::vdd_steer_render_adapter(*device, 0xFFFFFFFE00A1B2C3ull)), "ok");
  EXPECT_EQ(winsim::vdd_driver_state().steered_luid, std::optional<uint64_t>(0xFFFFFFFE00A1B2C3ull));
}

TEST_F(VddProtocol, ClosingTheHandleUnplugsEverything) {
  ASSERT_TRUE(winsim::set_display_world(winsim::default_display_world()).ok());
  auto device = open();
  ASSERT_TRUE(device);
  ASSERT_EQ(error_of(displays::vdd_plug(*device, 0, {1280, 720, 60})), "ok");
  ASSERT_EQ(error_of(displays::vdd_plug(*device, 2, {800, 640, 30})), "ok");
  const winsim::DisplayWorld plugged = winsim::display_world();
  ASSERT_EQ(plugged.outputs.size(), 3u);
  EXPECT_EQ(plugged.outputs[1].monitor_name, winsim::kVddMonitorName);
  EXPECT_EQ(plugged.outputs[1].width, 1280u);
  EXPECT_EQ(plugged.outputs[1].left, 1920);
  auto slots = displays::vdd_list_slots(*device);
  ASSERT_TRUE(slots.ok());
  EXPECT_EQ((std::vector<bool>{(*slots)[0].in_use, (*slots)[1].in_use, (*slots)[2].in_use, (*slots)[3].in_use}),
            (std::vector<bool>{true, false, true, false}));
  auto count = displays::count_present_display_devices();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 3u);

  ASSERT_EQ(error_of(displays::close_vdd_control_device(std::move(device))), "ok");
  EXPECT_EQ(winsim::display_world().outputs.size(), 1u);
  EXPECT_TRUE(winsim::vdd_driver_state().opens.empty());
}

TEST_F(VddProtocol, PresentCountRetriesOnBufferSmall) {
  ASSERT_TRUE(winsim::set_display_world(winsim::default_display_world()).ok());
  ASSERT_TRUE(winsim::add_fault_rule({"CM_Get_Device_ID_ListW", "DISPLAY", 26, 1, 4}).ok());
  auto after_four = displays::count_present_display_devices();  // the fifth list call succeeds
  ASSERT_TRUE(after_four.ok()) << after_four.error().one_line();
  EXPECT_EQ(*after_four, 1u);

  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  winsim::reset_fault_counters();
  ASSERT_TRUE(winsim::add_fault_rule({"CM_Get_Device_ID_ListW", "DISPLAY", 26, 1, 0}).ok());
  auto never = displays::count_present_display_devices();
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error().one_line(), "CM_Get_Device_ID_ListW: CONFIGRET 26 (after 4 CR_BUFFER_SMALL retries)");

  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  winsim::reset_fault_counters();
  ASSERT_TRUE(winsim::add_fault_rule({"CM_Get_Device_ID_ListW", "DISPLAY", 13, 1, 1}).ok());
  auto other = displays::count_present_display_devices();
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().one_line(), "CM_Get_Device_ID_ListW: CONFIGRET 13 (after 0 CR_BUFFER_SMALL retries)");

  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  ASSERT_TRUE(winsim::change_display_world([](winsim::DisplayWorld& w) -> Status {
                w.outputs.clear();
                return ok();
              }).ok());
  auto none = displays::count_present_display_devices();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
}

}  // namespace vdd_protocol_test
}  // namespace kv

namespace kv {
namespace vdd_protocol_test {

// A child process that opens the device, plugs 1280x720 at 60 Hz into `slot` and keeps its
// handle until it is killed; its pid once the plug is done, or -1.
pid_t start_plugged_holder(uint32_t slot) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    auto device = displays::open_vdd_control_device();
    const char byte = device.ok() && displays::vdd_plug(**device, slot, {1280, 720, 60}).ok() ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    ::pause();  // killed here, the handle still open
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool plugged = child > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 'y';
  ::close(ready[0]);
  if (child > 0 && !plugged) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  return plugged ? child : -1;
}

// A process that plugs a monitor and is killed before it closes its handle: the next look
// at the display world finds the monitor gone, as the driver's handle cleanup would leave it.
TEST_F(VddProtocol, AHolderKilledUnplugsItsMonitors) {
  ASSERT_TRUE(winsim::set_display_world(winsim::default_display_world()).ok());
  const pid_t child = start_plugged_holder(1);
  ASSERT_GT(child, 0);
  ASSERT_EQ(winsim::display_world().outputs.size(), 2u);
  EXPECT_EQ(winsim::vdd_driver_state().opens.size(), 1u);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(winsim::display_world().outputs.size(), 1u);
  EXPECT_TRUE(winsim::vdd_driver_state().opens.empty());
  EXPECT_FALSE(winsim::vdd_driver_state().slots[1].in_use);
}

// The process that notices a holder's death may itself be killed half-way through the
// clean-up (a capture worker dies with the helper that held the device). Whichever of the
// driver's two records it got to write, the next look finishes the job: the monitor goes,
// and a later plug shows exactly one.
TEST_F(VddProtocol, ACleanUpCutShortIsFinishedByTheNextLook) {
  ASSERT_TRUE(winsim::set_display_world(winsim::default_display_world()).ok());
  const pid_t holder = start_plugged_holder(0);
  ASSERT_GT(holder, 0);
  ASSERT_EQ(winsim::display_world().outputs.size(), 2u);
  ::kill(holder, SIGKILL);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);

  // A second child notices the death first and is killed in the middle of its clean-up.
  ASSERT_TRUE(winsim::add_fault_rule({.call = "VddDriverSettle", .effect = "delay:60000"}).ok());
  const pid_t looker = ::fork();
  ASSERT_GE(looker, 0);
  if (looker == 0) {
    (void)winsim::display_world();  // stops at the rule, between the two records
    ::_exit(0);
  }
  // It waits at the rule once one of the records has changed (read as stored: a look
  // through display_world() would settle).
  bool waiting = false;
  for (int i = 0; i < 2000 && !waiting; ++i) {
    waiting = winsim::vdd_driver_state().opens.empty() ||
              test::read_host_file(winsim::display_world_file()).find(std::string(winsim::kVddMonitorName)) ==
                  std::string::npos;
    if (!waiting) ::usleep(5000);
  }
  ASSERT_TRUE(waiting) << "the clean-up never reached the rule";
  ::kill(looker, SIGKILL);
  ASSERT_EQ(::waitpid(looker, nullptr, 0), looker);
  ASSERT_TRUE(winsim::clear_fault_rules().ok());

  EXPECT_EQ(winsim::display_world().outputs.size(), 1u);
  EXPECT_TRUE(winsim::vdd_driver_state().opens.empty());
  EXPECT_FALSE(winsim::vdd_driver_state().slots[0].in_use);

  // The driver works on: a new holder's plug shows one monitor.
  auto device = open();
  ASSERT_TRUE(device);
  ASSERT_TRUE(displays::vdd_plug(*device, 0, {1280, 720, 60}).ok());
  size_t shown = 0;
  for (const auto& o : winsim::display_world().outputs) shown += o.monitor_name == winsim::kVddMonitorName;
  EXPECT_EQ(shown, 1u);
}

}  // namespace vdd_protocol_test
}  // namespace kv
