// The display actions against a display world with two displays on the capture adapter and
// one on a second adapter, and a virtual display owner: the viewer's display choice and the
// topology message it gets, a viewer-added monitor and the mode the driver is asked for,
// every removal verdict with what the viewer sees of it, and the operator's toggle.
#include <gtest/gtest.h>

#include <cstdio>

#include "host-runtime/display_actions.hpp"
#include "tests/host-runtime/display_world_double.hpp"
#include "tests/host-runtime/session_actions_fixture.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::runtime::test {
namespace {

namespace act = session::action;
using displays::OutputInfo;

// Windows display device names. Some cases write them in other letter case, because the code under
// test has to treat those as the same display.
const std::string kD1 = "\\\\.\\DISPLAY1";
const std::string kD2 = "\\\\.\\DISPLAY2";
const std::string kD3 = "\\\\.\\DISPLAY3";  // on the second adapter
const std::string kV4 = "\\\\.\\DISPLAY4";  // a viewer-added virtual monitor

// The body of a plaintext control frame as python3-msgpack reads it, one value per line
// (floats keep their type name).
std::string msgpack_lines(const std::vector<uint8_t>& frame) {
  // The slice skips the first 8 bytes of the frame, and the type names keep 1280 and 1280.0 apart.
  // The frame travels as hex, so it needs no shell quoting. If python fails there is no output,
  // and the caller's comparison fails.
  const auto r = kv::test::run_command(
      "/usr/bin/python3 -c 'import msgpack,sys; v=msgpack.unpackb(bytes.fromhex(sys.argv[1])[8:]); "
      "print(\"\\n\".join(type(x).__name__ + \":\" + str(x) for x in v))' " +
      kv::test::to_hex(frame));
  return r.out;
}

// Sets up the display world, its capture selection and the viewer for each case. Actions go in
// through apply(), and the effects are read from the world, the owner double, the frames sent on
// connection 2 and the host status.
class DisplayActions : public SessionActionsTest {
 protected:
  void SetUp() override {
    SessionActionsTest::SetUp();
    world_ = std::make_shared<DisplayWorldDouble>();
    world_->outputs = {OutputInfo{"GPU0", kD1, 1920, 1080, 0, 0, 0, 0},
                       OutputInfo{"GPU0", kD2, 2560, 1440, 1920, 0, 0, 1},
                       OutputInfo{"GPU1", kD3, 1280, 1024, -1280, 0, 1, 0}};
    // Capture starts on the first display of adapter 0. Displays offered to the viewer come from
    // that adapter, so the third output is not among them.
    world_->selection = displays::OutputSelection{0, 0, 1920, 1080, false};
    services_.displays = world_;
    lock_pending_removal().record.reset();
    forget_viewer_monitor_requests();  // the cases share one process and each starts its own clock
  }
  void TearDown() override {
    // The owner is process-wide state. Clearing it keeps the next case from finding this one's
    // double.
    displays::lock_vdd_owner().replace(nullptr);
    lock_pending_removal().record.reset();
    SessionActionsTest::TearDown();
  }
  // The raw pointer is for scripting and checking; the process-wide slot owns the object. It is
  // valid until the owner is next replaced, so a loop that installs a new one must not keep the
  // old pointer.
  VddOwnerDouble* install_owner() {
    auto owner = std::make_unique<VddOwnerDouble>();
    VddOwnerDouble* raw = owner.get();
    displays::lock_vdd_owner().replace(std::move(owner));
    return raw;
  }
  // A live direct session on connection 2 whose viewer takes virtual display notices.
  void live_session() {
    // Frames sent while the session starts are taken and dropped right after this, so the cases
    // count just what their own actions send.
    lan_session(viewer_, 2);
    (void)lan_frames(2);
    d_.live->peer.display_notice = true;
  }
  // The text of a virtual display notice ('g'), or none when it carries none.
  std::optional<std::string> notice_text(const std::vector<uint8_t>& frame) {
    // The notice is opened with the viewer's session keys first, unlike the topology frame, which
    // msgpack_lines() reads directly.
    auto plain = viewer_.open(frame);
    EXPECT_TRUE(plain);
    // EXPECT records a failure and carries on, so this return is needed before the value is used.
    if (!plain) return std::nullopt;
    auto value = session::test::mp::read_msgpack_value(*plain);
    EXPECT_TRUE(value.ok());
    const auto* items = value->as_array();
    // The text is the third item. Nil there is a notice without text, which the viewer gets when
    // its request worked.
    if (!items || items->size() < 3 || (*items)[2].is_nil()) return std::nullopt;
    return session::test::text_at(*value, 2);
  }
  void apply(session::SessionAction action) { apply_actions({std::move(action)}, context_); }

  std::shared_ptr<DisplayWorldDouble> world_;
  Viewer viewer_;
};

TEST_F(DisplayActions, SelectDisplayAdvertisesTheChosenDisplayOrWarns) {
  live_session();

  // The display on the second adapter is not in the list: index 2 is one past its end.
  apply(act::SelectDisplay{2});
  const std::string warn = log_line("[KL-HOST] viewer selected a display index that no longer exists — ignoring");
  EXPECT_NE(warn.find("WARN"), std::string::npos) << warn;
  EXPECT_NE(warn.find("index=2"), std::string::npos) << warn;
  EXPECT_NE(warn.find("available=2"), std::string::npos) << warn;
  EXPECT_TRUE(lan_frames(2).empty());
  EXPECT_TRUE(world_->applied.empty()) << "nothing pinned";

  apply(act::SelectDisplay{1});
  // Just one display has been pinned so far, which also confirms that the refused index before it
  // pinned nothing.
  EXPECT_EQ(world_->applied, std::vector<std::string>{kD2});
  EXPECT_EQ(world_->origin, (displays::Origin{1920, 0}));
  auto sent = lan_frames(2);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], 80);
  // Size of the chosen display, number of displays, a label and flag for each, then the chosen
  // index and the middle of the display: 2560 / 2 = 1280 and 1440 / 2 = 720.
  EXPECT_EQ(msgpack_lines(sent[0]),
            "int:2560\nint:1440\nint:2\nstr:Display 1\nbool:True\nstr:Display 2\nbool:False\n"
            "int:1\nfloat:1280.0\nfloat:720.0\n");
  std::string info;  // the last line: the WARN above starts with the same words
  for (const auto& l : sink_->lines())
    if (l.find("[KL-HOST] viewer selected a display") != std::string::npos) info = l;
  EXPECT_NE(info.find("INFO"), std::string::npos) << info;
  EXPECT_NE(info.find("origin_x=1920"), std::string::npos) << info;
  EXPECT_NE(info.find("label=\"Display 2\""), std::string::npos) << info;
}

// A viewer selecting as fast as it can: each line once a second at most, with the count
// held back meanwhile; every selection is still carried out.
TEST_F(DisplayActions, SelectDisplayLinesAreRateLimited) {
  live_session();
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (const auto& l : sink_->lines()) n += l.find(text) != std::string::npos;
    return n;
  };
  const auto line_with_text = [&](const std::string& text) { return log_line(text); };
  // Indexes 0, 1 and 2 in turn: 14 selections of 0 and 13 of 1 are valid, which makes 27, and 13
  // selections of 2 are refused.
  for (int i = 0; i < 40; ++i) apply(act::SelectDisplay{static_cast<uint64_t>(i % 3)});
  EXPECT_EQ(lan_frames(2).size(), 27u) << "each valid selection is advertised";
  EXPECT_EQ(count("[KL-HOST] viewer selected a display index that no longer exists"), 1u);
  // The text ends in "index=", so it does not match the warning, which reads "index that". The one
  // line logged is for index 0, the first selection.
  EXPECT_EQ(count("[KL-HOST] viewer selected a display index="), 1u);
  // The clock stood still during the burst. One second is enough for both lines to be logged
  // again.
  clock_.advance(std::chrono::seconds(1));
  apply(act::SelectDisplay{1});
  apply(act::SelectDisplay{2});
  EXPECT_EQ(count("[KL-HOST] viewer selected a display index=1 monitor="), 1u);
  // 27 valid selections less the one logged leave 26 held back. For the warning it is 13 less 1,
  // so 12, which shows that the two lines are counted separately.
  EXPECT_NE(line_with_text("viewer selected a display index=1").find("suppressed_since_last=26"), std::string::npos);
  EXPECT_NE(sink_->lines().back().find("available=2 suppressed_since_last=12"), std::string::npos)
      << sink_->lines().back();
}

TEST_F(DisplayActions, SelectDisplayWithoutALiveSessionIsOnlyStoredForReplay) {
  apply(act::SelectDisplay{1});
  EXPECT_EQ(world_->applied, std::vector<std::string>{kD2});
  EXPECT_TRUE(lan_frames(2).empty());
  // Kept as the advertisement the next session start replays.
  ASSERT_TRUE(d_.display_info);
  // The stored frame names index 1 with its middle point, so a later session learns of the choice
  // made before it began.
  EXPECT_NE(msgpack_lines(*d_.display_info).find("\nint:1\nfloat:1280.0\nfloat:720.0\n"), std::string::npos);
}

TEST_F(DisplayActions, AddedMonitorAsksTheDriverForAtMost240Hz) {
  struct Clamp {
    displays::VirtualDisplayMode asked, taken;
  };
  // The pairs cover the limits: rate between 24 and 240, size from 640 up to 7680 x 4320, and odd
  // sizes taken down to even ones, such as 1921 x 1081 to 1920 x 1080.
  for (const Clamp& c : {Clamp{{5000, 3000, 300}, {5000, 3000, 240}}, Clamp{{100, 100, 1}, {640, 640, 24}},
                         Clamp{{9999, 9999, 60}, {7680, 4320, 60}}, Clamp{{1921, 1081, 75}, {1920, 1080, 75}},
                         Clamp{{7681, 4321, 240}, {7680, 4320, 240}}}) {
    EXPECT_EQ(displays::clamp_virtual_display_mode(c.asked), c.taken) << c.asked.width << "x" << c.asked.height;
  }

  live_session();
  VddOwnerDouble* owner = install_owner();
  // The failing plug comes first, to show that the driver was asked for the limited mode while
  // nothing was selected or announced.
  owner->plug_succeeds = false;
  apply(act::AddViewerVirtualMonitor{5000, 3000, 300});
  ASSERT_EQ(owner->asked.size(), 1u);
  // The driver sees 240 Hz while the warning below gives the 300 the viewer asked for.
  EXPECT_EQ(owner->asked[0], (displays::VirtualDisplayMode{5000, 3000, 240}));
  const std::string warn = log_line("[KL-HOST-VDD] viewer asked for a virtual monitor but none could be added");
  EXPECT_NE(warn.find("width=5000"), std::string::npos) << warn;
  EXPECT_NE(warn.find("height=3000"), std::string::npos) << warn;
  EXPECT_NE(warn.find("refresh_hz=300"), std::string::npos) << "the viewer's own figure: " << warn;
  EXPECT_TRUE(lan_frames(2).empty()) << "no notice";

  // Plugged: the new output shows up on the capture adapter and is selected.
  owner->plug_succeeds = true;
  // Plays Windows showing the new monitor. It sits at x = 1920 + 2560 = 4480, to the right of the
  // second display, with the mode the driver was really given.
  owner->on_plug = [this](uint32_t, displays::VirtualDisplayMode mode) {
    world_->outputs.push_back(OutputInfo{"GPU0", kV4, mode.width, mode.height, 4480, 0, 0, 2});
  };
  clock_.advance(kViewerMonitorRequestEvery);  // a viewer's requests are carried out this far apart
  apply(act::AddViewerVirtualMonitor{5000, 3000, 300});
  const std::string info = log_line("[KL-HOST-VDD] viewer-added virtual monitor selected");
  EXPECT_NE(info.find("hz=240"), std::string::npos) << info;
  EXPECT_NE(info.find("index=2"), std::string::npos) << info;
  EXPECT_EQ(world_->applied, std::vector<std::string>{kV4});
  auto sent = lan_frames(2);
  // The topology goes first and the notice second, so the viewer knows of the new display before
  // it is told that its request is done.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0][0], 80);
  // Index 2 is the new display, and its middle is 5000 / 2 by 3000 / 2.
  EXPECT_NE(msgpack_lines(sent[0]).find("int:2\nfloat:2500.0\nfloat:1500.0\n"), std::string::npos);
  EXPECT_EQ(sent[1][0], 'g');
  EXPECT_EQ(notice_text(sent[1]), std::nullopt);
  // The status is copied out in one statement, so the lock is released again before the checks.
  auto status = lock_host_status()->virtual_display;
  ASSERT_TRUE(status);
  EXPECT_EQ(status->detail, kViewerAddedNotice);
  EXPECT_EQ(status->reason, std::optional<std::string>("viewer-added"));
}

TEST_F(DisplayActions, AddedMonitorOnAnotherAdapterStaysPluggedAndTheNoticeIsSent) {
  live_session();
  VddOwnerDouble* owner = install_owner();
  // The new output appears on adapter 1 while capture runs on adapter 0, so it cannot be selected
  // without changing adapters.
  owner->on_plug = [this](uint32_t, displays::VirtualDisplayMode mode) {
    world_->outputs.push_back(OutputInfo{"GPU1", kV4, mode.width, mode.height, 0, -1080, 1, 1});
  };
  apply(act::AddViewerVirtualMonitor{1920, 1080, 60});
  const std::string warn = log_line("plugged but not selectable");
  EXPECT_NE(warn.find("new_adapter=1"), std::string::npos) << warn;
  EXPECT_NE(warn.find("capture_adapter=0"), std::string::npos) << warn;
  EXPECT_TRUE(world_->applied.empty());
  auto sent = lan_frames(2);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], 'g');
  // The monitor is not unplugged again just because it cannot be captured; slot 1 stays in use.
  EXPECT_EQ(owner->plugged_slots(), std::vector<uint32_t>{1});
}

// Every road to a removal verdict, and what the viewer and the host see of each.
TEST_F(DisplayActions, RemovalVerdictTable) {
  live_session();
  // Refuse sends a text and changes nothing. RemoveNow unplugs at once. The two Move outcomes
  // first take capture off the monitor and leave a pending record; they differ in whether the pick
  // was automatic or pinned to that monitor.
  enum class Want { Refuse, RemoveNow, MoveAutomatic, MovePinned };
  struct Row {
    const char* what;
    bool owner = true;
    bool slot_plugged = true;
    std::optional<std::string> monitor;  // M: the slot's monitor
    std::optional<std::string> pinned;   // P
    std::optional<std::string> target;   // T
    bool target_recorded = false;        // T is among the outputs recorded for the slot
    bool target_is_vdd = false;
    std::optional<std::string> target_monitor_name;
    bool only_display = false;  // the virtual monitor is the only display of the list
    Want want;
    std::optional<bool> flag;  // what the classification was given; none: not asked
  };
  // The rows follow the decision. A pin on M refuses unless M is being captured, without asking
  // the owner. If M is known, capture elsewhere allows removal. If M is unknown, capture has to be
  // on an output recorded for the slot and identified well enough. If capture is on M, another
  // display has to exist to move to.
  const Row rows[] = {
      {"no owner", false, true, kV4, {}, kD1, false, false, {}, false, Want::Refuse, {}},
      {"slot not plugged", true, false, kV4, {}, kD1, false, false, {}, false, Want::Refuse, false},
      {"pinned to M, nothing captured", true, true, kV4, "\\\\.\\display4", {}, false, false, {}, false, Want::Refuse,
       {}},
      {"pinned to M, capture still elsewhere", true, true, kV4, kV4, kD1, false, false, {}, false, Want::Refuse, {}},
      {"M known, nothing captured", true, true, kV4, {}, {}, false, false, {}, false, Want::Refuse, false},
      {"capture on another display", true, true, kV4, {}, kD1, false, false, {}, false, Want::RemoveNow, false},
      {"M unknown, capture on a driver monitor of the slot", true, true, {}, {}, kV4, true, true, {}, false,
       Want::RemoveNow, true},
      {"M unknown, capture on a named monitor of the slot", true, true, {}, {}, kD2, true, false, "DELL U2720Q",
       false, Want::RemoveNow, true},
      {"M unknown, the name matches the driver's list", true, true, {}, {}, kD2, true, false, "KLV Virtual", false,
       Want::Refuse, false},
      {"M unknown, a nameless monitor", true, true, {}, {}, kD2, true, false, "", false, Want::Refuse, false},
      {"M unknown, capture not recorded for the slot", true, true, {}, {}, kV4, false, true, {}, false, Want::Refuse,
       false},
      {"capture on M, automatic pick", true, true, kV4, {}, "\\\\.\\Display4", false, false, {}, false,
       Want::MoveAutomatic, false},
      {"capture on M, M pinned", true, true, kV4, kV4, kV4, false, false, {}, false, Want::MovePinned, false},
      {"capture on M, the only display", true, true, kV4, {}, kV4, false, false, {}, true, Want::Refuse, false},
  };
  const uint32_t slot = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The loop shares one world and one host status. A row that ends in a move leaves a pending
    // record and a changed pick, which would otherwise reach the next row.
    lock_pending_removal().record.reset();
    lock_host_status()->virtual_display.reset();
    world_->applied.clear();
    world_->pinned = row.pinned;
    world_->pick = row.pinned ? *row.pinned : "@auto";
    world_->excluded.reset();
    // The tag is the world's current generation, so the target counts as the result of the pick
    // now in force.
    world_->target = {world_->generation, row.target};
    world_->outputs = {OutputInfo{"GPU0", kD1, 1920, 1080, 0, 0, 0, 0}, OutputInfo{"GPU0", kD2, 2560, 1440, 1920, 0, 0, 1},
                       OutputInfo{"GPU0", kV4, 3840, 2160, 4480, 0, 0, 2}};
    // With M alone in the list there is nowhere to move capture to, so the removal has to be
    // refused.
    if (row.only_display) world_->outputs = {OutputInfo{"GPU0", kV4, 3840, 2160, 0, 0, 0, 0}};
    world_->names.clear();
    // Rows with a monitor name also give a target, so the dereference holds. A new row must keep
    // to that.
    if (row.target_monitor_name) world_->names.emplace_back(*row.target, *row.target_monitor_name);
    VddOwnerDouble* owner = nullptr;
    if (row.owner) {
      // A new double for each row, so its unplugged list and classification flags start empty. The
      // pointer stays null in the row without an owner, which the checks below allow for.
      owner = install_owner();
      if (row.slot_plugged) owner->slots.insert(slot);
      if (row.monitor) owner->slot_monitor[slot] = *row.monitor;
      if (row.target && row.target_recorded) owner->slot_before[slot].insert(*row.target);
      if (row.target && row.target_is_vdd) owner->vdd_names.insert(*row.target);
    } else {
      displays::lock_vdd_owner().replace(nullptr);
    }

    apply(act::RemoveVirtualDisplay{slot});

    if (owner) {
      if (row.flag) {
        // A single entry also shows that the owner was asked exactly once.
        EXPECT_EQ(owner->classify_flags, std::vector<bool>{*row.flag});
      } else {
        EXPECT_TRUE(owner->classify_flags.empty());
      }
    }
    auto sent = lan_frames(2);
    // Copied out from under the lock, so the checks below do not hold it.
    auto pending = lock_pending_removal().record;
    switch (row.want) {
      case Want::Refuse:
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0][0], 'g');
        EXPECT_EQ(notice_text(sent[0]), std::optional<std::string>(kRemovalRefusedText));
        EXPECT_FALSE(pending);
        EXPECT_TRUE(!owner || owner->unplugged.empty());
        EXPECT_FALSE(lock_host_status()->virtual_display) << "the host status is not touched";
        break;
      case Want::RemoveNow: {
        EXPECT_EQ(owner->unplugged, std::vector<uint32_t>{slot});
        EXPECT_FALSE(pending);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0][0], 80);
        // The count of advertised displays: a removed monitor the slot named is left out.
        const std::string topology = msgpack_lines(sent[0]);
        // Finds the start of the third line, after width and height. The world has three displays:
        // if the slot's monitor is known it is left out and the count is 2, otherwise the count
        // stays 3.
        const size_t second = topology.find('\n', topology.find('\n') + 1) + 1;
        EXPECT_EQ(topology.substr(second, topology.find('\n', second) - second), row.monitor ? "int:2" : "int:3")
            << topology;
        EXPECT_EQ(sent[1][0], 'g');
        EXPECT_EQ(notice_text(sent[1]), std::nullopt);
        auto status = lock_host_status()->virtual_display;
        ASSERT_TRUE(status);
        EXPECT_EQ(status->detail, kViewerRemovedNotice);
        break;
      }
      case Want::MoveAutomatic:
      case Want::MovePinned: {
        EXPECT_TRUE(sent.empty()) << "nothing is sent until capture has moved";
        EXPECT_TRUE(owner->unplugged.empty());
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->client_device_id, "viewer-1");
        EXPECT_EQ(pending->monitor, kV4);
        EXPECT_EQ(pending->slot, slot);
        // The test clock does not move within a row, so the deadline can be compared exactly.
        EXPECT_EQ(pending->deadline, clock_.mono_now() + kRemovalWait);
        // Compared with the generation after the action, so the record belongs to the new pick. A
        // later pick by someone else can then be told apart from it.
        EXPECT_EQ(pending->pick_generation, world_->generation);
        EXPECT_FALSE(pending->readvertise);
        if (row.want == Want::MoveAutomatic) {
          EXPECT_TRUE(pending->automatic);
          EXPECT_FALSE(pending->fallback);
          // The automatic pick stays automatic and just leaves M out, so no display is pinned and
          // the record has no fallback.
          EXPECT_EQ(world_->pick, "@auto-except:" + kV4);
          EXPECT_TRUE(world_->applied.empty());
        } else {
          EXPECT_FALSE(pending->automatic);
          EXPECT_EQ(pending->fallback, std::optional<std::string>(kD1)) << "the first display that is not M";
          // A pinned capture moves to a named display, here the first in the list, and the record
          // waits for that one.
          EXPECT_EQ(world_->applied, std::vector<std::string>{kD1});
        }
        break;
      }
    }
  }
}

TEST_F(DisplayActions, MoveFirstWithoutALiveSessionDoesNothing) {
  VddOwnerDouble* owner = install_owner();
  owner->slots.insert(1);
  owner->slot_monitor[1] = kV4;
  // The same state as the table row that captures M under an automatic pick. What differs is that
  // no session is live.
  world_->outputs.push_back(OutputInfo{"GPU0", kV4, 3840, 2160, 4480, 0, 0, 2});
  world_->target = {world_->generation, kV4};
  const uint64_t generation = world_->generation;
  apply(act::RemoveVirtualDisplay{1});
  EXPECT_FALSE(lock_pending_removal().record);
  // Choosing another display changes the generation, so an unchanged number shows that capture was
  // not moved.
  EXPECT_EQ(world_->generation, generation) << "the pick is left alone";
  EXPECT_TRUE(owner->unplugged.empty());
}

TEST_F(DisplayActions, ToggleTwiceWithAnOwner) {
  VddOwnerDouble* owner = install_owner();
  // The first flag follows the operator's switch and the second tells whether a virtual monitor is
  // present. Here they agree; at the end of the case they part, when a viewer's monitor stays
  // after the switch goes off.
  EXPECT_EQ(toggle_virtual_display(), (VirtualDisplayStatus{true, true, "toggle", "Virtual display on."}));
  EXPECT_NE(log_line("[KL-HOST-VDD] toggle").find("reason=\"toggle\""), std::string::npos);
  EXPECT_EQ(toggle_virtual_display(), (VirtualDisplayStatus{false, false, std::nullopt, "Virtual display off."}));
  EXPECT_EQ(count_log("[KL-HOST-VDD] toggle"), 2u);

  // A viewer's monitor outlives the operator's switch-off.
  owner->slots.insert(3);
  // Switches on again, so that the next call is a switch-off with the viewer's slot still plugged.
  EXPECT_EQ(toggle_virtual_display().reason, std::optional<std::string>("toggle"));
  EXPECT_EQ(toggle_virtual_display(), (VirtualDisplayStatus{false, true, "viewer-added", "Virtual display off."}));
}

TEST_F(DisplayActions, PendingRemovalReadiness) {
  const displays::Instant t0{std::chrono::hours(1)};
  // The record waits under pick generation 7 for capture to leave DISPLAY9, with no fallback
  // named.
  PendingMonitorRemoval automatic{"c", "\\\\.\\DISPLAY9", std::nullopt, t0 + kRemovalWait, 7, 1, true, false};
  PendingMonitorRemoval pinned = automatic;
  // Naming a fallback is the one difference from the first record: leaving the monitor is then not
  // enough, and capture has to arrive on this display.
  pinned.fallback = "\\\\.\\DISPLAY1";
  struct Case {
    const PendingMonitorRemoval* record;
    displays::Instant now;
    uint64_t generation;
    displays::CaptureTarget target;
    // The expected answer: 0 to keep waiting, 1 when the monitor can be unplugged, 2 when the
    // removal is given up.
    uint8_t expected;
  };
  const std::string other = "\\\\.\\DISPLAY2";
  // The first two cases use a target that would otherwise count as moved, so the deadline and a
  // changed pick come before readiness. The deadline itself already counts as reached. A target
  // tagged 6 under generation 7 is still the result of an earlier pick, so the answer is to wait.
  for (const Case& c : {
           Case{&automatic, t0 + kRemovalWait, 7, {7, other}, 2},          // deadline reached
           Case{&automatic, t0, 8, {7, other}, 2},                         // the pick changed since
           Case{&automatic, t0, 7, {6, other}, 0},                         // pick not applied yet
           Case{&automatic, t0, 7, {7, std::nullopt}, 0},                  // nothing captured
           Case{&automatic, t0, 7, {7, "\\\\.\\display9"}, 0},             // still on the monitor
           Case{&automatic, t0, 7, {7, other}, 1},                         // moved away
           Case{&pinned, t0, 7, {7, other}, 0},                            // not yet on the fallback
           Case{&pinned, t0, 7, {7, "\\\\.\\Display1"}, 1},                // on the fallback
       }) {
    EXPECT_EQ(pending_removal_readiness(*c.record, c.now, c.generation, c.target), c.expected)
        << c.target.device_name.value_or("-") << " tag " << c.target.tag;
  }
}

}  // namespace
}  // namespace kv::runtime::test
