// Reading and changing the display configuration on the simulated machine: the snapshot
// and its retries, the named SetDisplayConfig errors, the console-session rule, the
// shapes derived from the paths, presence and the console display.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host-windows/desktop_outputs.hpp"
#include "host-windows/output_select.hpp"
#include "host-windows/topology/display_config.hpp"
#include "platform/sim/sim_windows.hpp"
#include "platform/sim/winsim_sessions.hpp"
#include "tests/host-windows/topology/topology_fixture.hpp"

namespace kv {
namespace display_config_test {

using displays::DisplayPresence;
using topology::DisplayPath;
using topology::SourceMode;
using topology_fixture::add_rule;
using topology_fixture::build_world;
using topology_fixture::extended_pair;
using topology_fixture::kPhysical;
using topology_fixture::kVirtual;

// Checks how the topology functions read, edit and apply a display configuration on a simulated
// desktop. The usual path is to build a world, take a snapshot, derive edited path and mode arrays
// from it, pass them to set_display_config_checked, and read the result back from the simulated
// world or a new snapshot. Fault rules stand in for failing system calls and are cleared between
// cases, since a rule left over would reach the next one. The shape test alone needs no world: it
// works on paths made by hand.
class DisplayConfig : public topology_fixture::TopologyTest {};

TEST_F(DisplayConfig, SnapshotDescribesEveryActivePath) {
  // The pair is two 1920x1080 monitors side by side, the physical one at (0, 0) and the virtual
  // one at (1920, 0). Later tests rely on this layout and on the path order, physical 0 and
  // virtual 1.
  build_world(extended_pair());
  auto snapshot = topology::query_display_config();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().one_line();
  ASSERT_EQ(snapshot->paths.size(), 2u);
  ASSERT_EQ(snapshot->display_paths.size(), 2u);
  const auto world = winsim::display_world();
  const DisplayPath& physical = snapshot->display_paths[0];
  EXPECT_EQ(physical.friendly_name, "Office Panel");
  EXPECT_EQ(physical.device_path, winsim::display_device_path(topology_fixture::output(world, kPhysical)));
  EXPECT_EQ(physical.adapter_id, 0xA100u);
  EXPECT_EQ(physical.source_mode, (SourceMode{1920, 1080, 0, 0}));
  EXPECT_TRUE(physical.active);
  const DisplayPath& virt = snapshot->display_paths[1];
  EXPECT_EQ(virt.friendly_name, "Kelvara Virtual Display");
  EXPECT_EQ(virt.source_mode, (SourceMode{1920, 1080, 1920, 0}));
  // Different sources mean that each monitor shows its own part of the desktop; in clone the paths
  // share one source.
  EXPECT_NE(physical.source_id, virt.source_id);
  EXPECT_NE(physical.target_id, virt.target_id);
  // The result is an index into display_paths. The token kelvara matches the friendly name Kelvara
  // Virtual Display whatever the letter case.
  EXPECT_EQ(topology::find_virtual_path(snapshot->display_paths, "kelvara|klv"), 1u);

  // A target whose names cannot be read has empty names and counts as physical.
  add_rule("DisplayConfigGetDeviceInfo", std::to_string(virt.target_id), 31);
  // The rule is bound to the virtual monitor's target id, so the other path keeps its names and
  // the query as a whole still succeeds.
  auto unnamed = topology::query_display_config();
  ASSERT_TRUE(unnamed.ok());
  EXPECT_EQ(unnamed->display_paths[1].friendly_name, "");
  EXPECT_EQ(unnamed->display_paths[1].device_path, "");
  EXPECT_EQ(topology::find_virtual_path(unnamed->display_paths, "kelvara|klv"), std::nullopt);
}

TEST_F(DisplayConfig, QueryRetriesWhileTheBufferIsTooSmall) {
  build_world(extended_pair());
  struct Case {
    uint64_t insufficient;  // answers of ERROR_INSUFFICIENT_BUFFER before any other
    std::optional<std::string> error;
  };
  // The query is tried eight times in all: after seven short answers the eighth try succeeds,
  // while eight short answers use up the tries and give the error.
  const Case cases[] = {
      {1, std::nullopt},
      {7, std::nullopt},
      {8, "QueryDisplayConfig kept returning ERROR_INSUFFICIENT_BUFFER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.insufficient);
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    // Calls counted for the previous case must not count towards this case's rule.
    winsim::reset_fault_counters();
    // 122 is ERROR_INSUFFICIENT_BUFFER. Once the rule has answered that many times, the call works
    // normally again.
    add_rule("QueryDisplayConfig", "", 122, 1, c.insufficient);
    auto snapshot = topology::query_display_config();
    if (c.error) {
      ASSERT_FALSE(snapshot.ok());
      EXPECT_EQ(snapshot.error().one_line(), *c.error);
    } else {
      ASSERT_TRUE(snapshot.ok()) << snapshot.error().one_line();
      EXPECT_EQ(snapshot->display_paths.size(), 2u);
    }
  }
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  winsim::reset_fault_counters();
  // The rule fails one call only, so a second try would succeed; the error expected below shows
  // that a failed size query ends the snapshot at once.
  add_rule("GetDisplayConfigBufferSizes", "", 31, 1, 1);
  auto sized = topology::query_display_config();
  ASSERT_FALSE(sized.ok());
  EXPECT_EQ(sized.error().one_line(), "GetDisplayConfigBufferSizes -> WIN32_ERROR(31)");
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  // Any code other than 122 is reported as itself and not as the buffer error that ends the
  // retries.
  add_rule("QueryDisplayConfig", "", 87);
  auto queried = topology::query_display_config();
  ASSERT_FALSE(queried.ok());
  EXPECT_EQ(queried.error().one_line(), "QueryDisplayConfig -> WIN32_ERROR(87)");
}

TEST_F(DisplayConfig, SetDisplayConfigErrorsCarryCodeAndName) {
  build_world(extended_pair());
  struct Case {
    uint32_t code;
    std::string text;
  };
  // The last row has a code without a name in the table of names, which gives a question mark in
  // its place.
  const Case cases[] = {
      {1610, "SetDisplayConfig -> 1610 (ERROR_BAD_CONFIGURATION)"},
      {87, "SetDisplayConfig -> 87 (ERROR_INVALID_PARAMETER)"},
      {31, "SetDisplayConfig -> 31 (ERROR_GEN_FAILURE)"},
      {13, "SetDisplayConfig -> 13 (ERROR_INVALID_DATA)"},
      {50, "SetDisplayConfig -> 50 (ERROR_NOT_SUPPORTED)"},
      {1460, "SetDisplayConfig -> 1460 (?)"},
  };
  // Taken before any fault is set, so that the supplied arrays are valid and each error below
  // comes from the rule alone.
  auto snapshot = topology::query_display_config();
  ASSERT_TRUE(snapshot.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    add_rule("SetDisplayConfig", "", c.code);
    auto preset = topology::apply_topology_preset(topology::TopologyPreset::Clone);
    ASSERT_FALSE(preset.ok());
    EXPECT_EQ(preset.error().one_line(), c.text);
    // The second way into SetDisplayConfig, with supplied arrays instead of a preset, must give
    // the same text. The rule has no count, so it is still in force here.
    auto supplied = topology::set_display_config_checked(snapshot->paths, snapshot->modes, win::SDC_VALIDATE);
    ASSERT_FALSE(supplied.ok());
    EXPECT_EQ(supplied.error().one_line(), c.text);
  }
  // Nothing changed on screen.
  EXPECT_TRUE(topology_fixture::output(winsim::display_world(), kVirtual).attached);
  // A clone that had gone through would have taken the virtual monitor away from x 1920.
  EXPECT_EQ(topology_fixture::output(winsim::display_world(), kVirtual).left, 1920);
}

TEST_F(DisplayConfig, OutsideTheConsoleSessionEveryChangeIsRefused) {
  build_world(extended_pair());
  auto snapshot = topology::query_display_config();
  ASSERT_TRUE(snapshot.ok());
  // Turns path 0 off and moves path 1 to the origin; the pair holds the paths and then the modes.
  // The same arrays are refused below and accepted at the end, so the session alone makes the
  // difference.
  const auto detach = topology::build_virtual_only_config(*snapshot, {0}, 1);
  const std::string denied =
      "SetDisplayConfig -> 5 (ERROR_ACCESS_DENIED (CCD needs an interactive session \u2014 not SSH session 0))";

  set_env("WINSIM_PROCESS_SESSION", "0");  // a service or a remote shell
  auto applied = topology::set_display_config_checked(detach.first, detach.second, win::SDC_APPLY);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().one_line(), denied);
  auto preset = topology::apply_topology_preset(topology::TopologyPreset::Clone);
  ASSERT_FALSE(preset.ok());
  EXPECT_EQ(preset.error().one_line(), denied);
  EXPECT_TRUE(topology_fixture::output(winsim::display_world(), kPhysical).attached);
  EXPECT_TRUE(topology::query_display_config().ok());  // reading stays allowed

  // The console moved to another session: this one is no longer at the console either.
  set_env("WINSIM_PROCESS_SESSION", "1");
  ASSERT_TRUE(winsim::add_session(2, std::string("bob")).ok());
  ASSERT_TRUE(winsim::switch_console_session(2).ok());
  auto elsewhere = topology::apply_topology_preset(topology::TopologyPreset::Extend);
  ASSERT_FALSE(elsewhere.ok());
  // The text is the same although this process is in session 1 and not 0: what counts is whether
  // its session is the one at the console.
  EXPECT_EQ(elsewhere.error().one_line(), denied);
  ASSERT_TRUE(winsim::switch_console_session(1).ok());
  // Back at the console, the arrays refused earlier are applied and the physical monitor goes off.
  EXPECT_TRUE(topology::set_display_config_checked(detach.first, detach.second, win::SDC_APPLY).ok());
  EXPECT_FALSE(topology_fixture::output(winsim::display_world(), kPhysical).attached);
}

TEST_F(DisplayConfig, SuppliedConfigurationsAreCheckedAndDetachedPathsLeaveEnumeration) {
  build_world(extended_pair());
  auto snapshot = topology::query_display_config();
  ASSERT_TRUE(snapshot.ok());
  const std::string bad_config = "SetDisplayConfig -> 1610 (ERROR_BAD_CONFIGURATION)";

  // Every path off: no desktop left.
  auto none = topology::build_detach_config(*snapshot, {0, 1, 7});  // 7 lies past the end and is ignored
  EXPECT_EQ(topology::set_display_config_checked(none.first, none.second, win::SDC_VALIDATE).error().one_line(),
            bad_config);
  // Only the physical path off but the virtual monitor left at (1920, 0): nothing at the origin.
  auto off_origin = topology::build_detach_config(*snapshot, {0});
  // Turning a path off does not move the others, which is why build_virtual_only_config also
  // shifts the remaining monitor to the origin.
  EXPECT_EQ(
      topology::set_display_config_checked(off_origin.first, off_origin.second, win::SDC_VALIDATE).error().one_line(),
      bad_config);
  // The virtual monitor moved onto the physical one's place while both stay on: overlap.
  auto overlap = topology::build_virtual_only_config(*snapshot, {}, 1);
  // Nothing is detached, so both 1920x1080 areas start at (0, 0) and cover each other.
  EXPECT_EQ(topology::set_display_config_checked(overlap.first, overlap.second, win::SDC_VALIDATE).error().one_line(),
            bad_config);
  // A source mode index that names nothing.
  auto broken = topology::build_detach_config(*snapshot, {});
  // Unlike the layouts above, which are well formed but impossible, a path without a source mode
  // is a bad parameter: 87 and not 1610.
  broken.first[1].sourceInfo.modeInfoIdx = win::DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
  EXPECT_EQ(topology::set_display_config_checked(broken.first, broken.second, win::SDC_VALIDATE).error().one_line(),
            "SetDisplayConfig -> 87 (ERROR_INVALID_PARAMETER)");

  // Lists the outputs through the capture selection, which ties a topology change to what capture
  // can choose from afterwards.
  auto enumerated = [] {
    std::vector<std::string> names;
    for (const auto& o : displays::select_capture_output().outputs) names.push_back(o.device_name);
    return names;
  };
  EXPECT_EQ(enumerated(), (std::vector<std::string>{kPhysical, kVirtual}));

  // Virtual only: validated, then applied.
  auto virtual_only = topology::build_virtual_only_config(*snapshot, {0}, 1);
  // This layout passes both rules tested above: one monitor is left, and it stands at the origin.
  ASSERT_TRUE(topology::set_display_config_checked(virtual_only.first, virtual_only.second, win::SDC_VALIDATE).ok());
  EXPECT_TRUE(topology_fixture::output(winsim::display_world(), kPhysical).attached);  // validation changes nothing
  ASSERT_TRUE(topology::set_display_config_checked(virtual_only.first, virtual_only.second, win::SDC_APPLY).ok());
  EXPECT_EQ(enumerated(), (std::vector<std::string>{kVirtual}));
  auto after = topology::query_display_config();
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->display_paths.size(), 1u);
  // The virtual monitor has moved from (1920, 0) to (0, 0) and kept its size.
  EXPECT_EQ(after->display_paths[0].source_mode, (SourceMode{1920, 1080, 0, 0}));

  // Clone shows one output per source; extend brings every output back side by side.
  ASSERT_TRUE(topology::apply_topology_preset(topology::TopologyPreset::Clone).ok());
  EXPECT_EQ(enumerated().size(), 1u);
  auto cloned = topology::query_display_config();
  ASSERT_TRUE(cloned.ok());
  // Both monitors are active again, including the one detached before, but they share a source;
  // hence two paths and only one enumerated output.
  EXPECT_EQ(cloned->display_paths.size(), 2u);
  EXPECT_FALSE(topology::extended_by_source(cloned->display_paths));
  ASSERT_TRUE(topology::apply_topology_preset(topology::TopologyPreset::Extend).ok());
  EXPECT_EQ(enumerated(), (std::vector<std::string>{kPhysical, kVirtual}));
}

TEST_F(DisplayConfig, DatabaseCurrentBringsBackWhatWasSaved) {
  // The database holds the physical panel alone for this pair of monitors.
  build_world(extended_pair());
  // Detach, save, attach: the save happens between the two changes, so the database and the live
  // desktop differ when the preset is applied.
  topology_fixture::winsim_out(std::string("display-config detach '") + kVirtual + "'");
  topology_fixture::winsim_out("display-config save");
  topology_fixture::winsim_out(std::string("display-config attach '") + kVirtual + "'");
  // Without this the check after the preset could pass on a monitor that had never come back.
  ASSERT_TRUE(topology_fixture::output(winsim::display_world(), kVirtual).attached);
  ASSERT_TRUE(topology::apply_topology_preset(topology::TopologyPreset::DatabaseCurrent).ok());
  EXPECT_FALSE(topology_fixture::output(winsim::display_world(), kVirtual).attached);
  EXPECT_TRUE(topology_fixture::output(winsim::display_world(), kPhysical).attached);

  // A preset is saved too: after extend, the database gives the extended desktop.
  ASSERT_TRUE(topology::apply_topology_preset(topology::TopologyPreset::Extend).ok());
  // Detached without a save, so the database still holds what the extend preset stored.
  topology_fixture::winsim_out(std::string("display-config detach '") + kVirtual + "'");
  ASSERT_TRUE(topology::apply_topology_preset(topology::TopologyPreset::DatabaseCurrent).ok());
  EXPECT_TRUE(topology_fixture::output(winsim::display_world(), kVirtual).attached);
}

// Every path gets the same size and origin, so the shape functions can only tell paths apart by
// name, source, active flag and adapter.
DisplayPath path(std::string name, uint32_t source, bool active, uint64_t adapter = 1) {
  DisplayPath p;
  p.friendly_name = std::move(name);
  p.source_id = source;
  p.active = active;
  p.adapter_id = adapter;
  p.source_mode = SourceMode{1920, 1080, 0, 0};
  return p;
}

TEST_F(DisplayConfig, ShapeOfThePaths) {
  struct Case {
    std::string name;
    std::vector<DisplayPath> paths;
    std::string match_list;
    std::optional<size_t> virtual_path;
    bool physical_active;
    bool extended_source;
    bool extended_adapter;
  };
  // The source test counts different source ids, the adapter test pairs of adapter and source. In
  // the last row source 0 on adapters 1 and 2 is one id but two pairs, so only the adapter test
  // says extended. A path is physical when no token matches it, so a list without tokens makes
  // every path physical, and inactive paths are neither physical nor virtual here.
  const Case cases[] = {
      {"empty", {}, "kelvara|klv", std::nullopt, false, false, false},
      {"physical and virtual", {path("Panel", 0, true), path("Kelvara Virtual", 1, true)}, "kelvara|klv", 1, true, true,
       true},
      {"only the virtual one active", {path("Panel", 0, false), path("KLV monitor", 0, true)}, "kelvara|klv", 1, false,
       false, false},
      {"no tokens: every active path is physical", {path("Kelvara Virtual", 0, true)}, " | |  ", std::nullopt, true,
       false, false},
      {"inactive virtual path is not the virtual one", {path("Kelvara", 0, false), path("Panel", 0, true)},
       "kelvara", std::nullopt, true, false, false},
      {"three in clone", {path("A", 0, true), path("B", 0, true), path("C", 0, true)}, "kelvara", std::nullopt, true,
       false, false},
      {"two sources", {path("A", 0, true), path("B", 0, true), path("C", 2, true)}, "kelvara", std::nullopt, true, true,
       true},
      {"one source on two adapters", {path("A", 0, true, 1), path("Kelvara", 0, true, 2)}, "kelvara", 1, true, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(topology::find_virtual_path(c.paths, c.match_list), c.virtual_path);
    EXPECT_EQ(topology::physical_display_active(c.paths, c.match_list), c.physical_active);
    EXPECT_EQ(topology::extended_by_source(c.paths), c.extended_source);
    EXPECT_EQ(topology::extended_by_adapter(c.paths), c.extended_adapter);
    // The live shape takes its extended flag from the source test: the row with one source on two
    // adapters expects false here.
    EXPECT_EQ(topology::live_shape_text(topology::live_shape(c.paths, c.match_list)),
              std::string("LiveShape { physical_attached: ") + (c.physical_active ? "true" : "false") +
                  ", extended: " + (c.extended_source ? "true" : "false") + " }");
  }
}

TEST_F(DisplayConfig, PresenceFromThePathsAndTheLockState) {
  struct Case {
    std::string name;
    bool physical_on;
    bool locked;
    DisplayPresence presence;
  };
  const Case cases[] = {
      {"locked with a physical display", true, true, DisplayPresence::Absent},
      {"unlocked, only the virtual monitor", false, false, DisplayPresence::Absent},
      {"unlocked with a physical display", true, false, DisplayPresence::Present},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The virtual monitor stands at the origin this time, so the physical one can be detached and
    // still leave a valid desktop.
    build_world({{kPhysical, "Office Panel", 1920}, {kVirtual, "Kelvara Virtual Display", 0}});
    if (!c.physical_on) topology_fixture::winsim_out(std::string("display-config detach '") + kPhysical + "'");
    // Set in every row, so that the lock of the first row does not carry over into the next.
    ASSERT_TRUE((c.locked ? winsim::lock_session(1) : winsim::unlock_session(1)).ok());
    // Present needs both an unlocked console and an active physical display. In the second row
    // this gives Absent, while the display world, asked next, answers Present because it looks at
    // the lock alone.
    EXPECT_EQ(topology::probe_display_presence("kelvara|klv"), c.presence);
    // What the runtime asks of the display world is the console's lock state alone.
    EXPECT_EQ(displays::desktop_output_world()->query_display_presence(),
              c.locked ? DisplayPresence::Absent : DisplayPresence::Present);
    // The log grows over the rows, but no two rows share the same three values, so each line is
    // found exactly once.
    EXPECT_EQ(count_log(std::string("presence=") + std::string(topology::presence_name(c.presence)) +
                        " physical_display_active=" + (c.physical_on ? "true" : "false") +
                        " console_locked=" + (c.locked ? "true" : "false")),
              1u);
  }
  // A lock record too short to read: unknown.
  add_rule("WTSQuerySessionInformationW", "", 0, 1, 0, "short:200");
  // 200 bytes is below the 232 the lock record needs. The console is unlocked and the physical
  // display on since the last row, so the fault alone turns Present into Unknown.
  EXPECT_EQ(topology::probe_display_presence("kelvara|klv"), DisplayPresence::Unknown);
  EXPECT_EQ(count_log("presence: lock-state query failed \u2014 treating presence as UNKNOWN"), 1u);
  EXPECT_NE(log_text().find("WTSSessionInfoEx returned 200 bytes \u2014 too small"), std::string::npos);
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  add_rule("QueryDisplayConfig", "", 31);
  // The lock state can be read again here; a failed path query is enough by itself to make
  // presence unknown.
  EXPECT_EQ(topology::probe_display_presence("kelvara|klv"), DisplayPresence::Unknown);
  EXPECT_EQ(count_log("presence: CCD query failed \u2014 treating presence as UNKNOWN"), 1u);
}

TEST_F(DisplayConfig, ConsoleDisplayOffPowersTheMonitorsDown) {
  // Makes sure the display is on at first, so that the 0 below is the result of the call.
  ASSERT_EQ(winsim::console_display_value(), 1u);
  ASSERT_TRUE(topology::console_display_off().ok());
  EXPECT_EQ(winsim::console_display_value(), 0u);

  add_rule("SendMessageTimeoutW", "", 0, 1, 1, "null");  // a window that does not answer in time
  auto timed_out = topology::console_display_off();
  ASSERT_FALSE(timed_out.ok());
  // The rule carries no code, yet the error must be 1460, ERROR_TIMEOUT, and not a failure with
  // code 0.
  EXPECT_EQ(timed_out.error().one_line(),
            "SendMessageTimeout(SC_MONITORPOWER) failed: " + Error::os(1460).one_line());
  // The text expected above is built with Error::os itself, so this checks the number against a
  // literal.
  EXPECT_NE(timed_out.error().one_line().find("(os error 1460)"), std::string::npos);
}

}  // namespace display_config_test
}  // namespace kv
