// A viewer's virtual monitor removal that waits for capture to move, the display topology
// advertised to viewers, the operator's takeover, and giving the physical screens back.
#include "host-runtime/virtual_display_helpers.hpp"

#include <gtest/gtest.h>

#include "core/storage/state_store.hpp"
#include "host-runtime/display_actions.hpp"
#include "platform/base/log.hpp"
#include "tests/host-runtime/display_fakes.hpp"
#include "tests/host-runtime/session_actions_fixture.hpp"

namespace kv::runtime::test {
namespace {

using kv::test::FakeDisplayWorld;
using kv::test::FakeTopologyHold;
using kv::test::FakeVddOwner;

using namespace std::chrono_literals;

// After C++ unescaping these read \\.\DISPLAY1 and \\.\DISPLAY2, the form in which the outputs,
// the pin and the capture target name a display.
constexpr const char* kPhysical = "\\\\.\\DISPLAY1";
constexpr const char* kVirtual = "\\\\.\\DISPLAY2";

// Sets up a machine with a 2560x1440 physical screen and a 1920x1080 virtual one beside it on the
// same adapter. Tests steer it through world_, owner_ and the process-wide pending record, run one
// turn of the code, then read back the frames sent, the slots unplugged and the record left
// behind.
class MonitorRemoval : public SessionActionsTest {
 protected:
  void SetUp() override {
    SessionActionsTest::SetUp();
    services_.displays = world_;
    context_.media = media_;
    world_->outputs = {{"GPU", kPhysical, 2560, 1440, 0, 0, 0, 0}, {"GPU", kVirtual, 1920, 1080, 2560, 0, 0, 1}};
    world_->selection = displays::OutputSelection{0, 0, 2560, 1440, false};
    world_->names = {{kPhysical, "DELL U2720Q"}, {kVirtual, "Kelvara Virtual Display"}};
    auto owner = std::make_unique<FakeVddOwner>();
    // The raw pointer is taken before the owner is moved into the process-wide holder, since the
    // unique_ptr is empty afterwards.
    owner_ = owner.get();
    owner_->slots = {1};
    displays::lock_vdd_owner().replace(std::move(owner));
    // The record is process-wide, so it is cleared at both ends of a test; a leftover would be
    // processed by the next test's first turn.
    lock_pending_removal().record.reset();
  }
  void TearDown() override {
    // These holders outlive the fixture object, so each is emptied here and no fake from this test
    // is still installed when another begins.
    lock_pending_removal().record.reset();
    displays::lock_vdd_owner().replace(nullptr);
    displays::lock_topology_hold().replace(nullptr);
    SessionActionsTest::TearDown();
  }
  // The viewer's established session on connection 2, with display notices.
  void session(bool view_only = false, const std::string& client = "viewer-1") {
    lan_session(viewer_, 2, client, view_only);
    // Set on the live session once it exists. The frames of its establishment are then drained, so
    // a test sees just what its own calls cause.
    d_.live->peer.display_notice = true;
    (void)lan_frames(2);
  }
  // A removal of the virtual monitor with the automatic choice told to avoid it.
  PendingMonitorRemoval queue_automatic() {
    // The pick changes before the record is built, so the record carries the generation as it
    // stands after the exclusion.
    world_->pick_auto_except(kVirtual);
    // The empty third field marks a removal with no named monitor to move to; the pinned tests
    // below put kPhysical there and pass false for the flag that is true here.
    PendingMonitorRemoval r{"viewer-1", kVirtual,          std::nullopt, clock_.mono_now() + kRemovalWait,
                            world_->generation, 1, true, false};
    lock_pending_removal().record = r;
    return r;
  }
  // Returns a copy, so the caller can compare it after later turns without holding the lock.
  std::optional<PendingMonitorRemoval> pending() { return lock_pending_removal().record; }
  // The virtual display notices (sealed 'g') sent since the last call, as their text
  // element: none for a notice without text.
  std::vector<std::optional<std::string>> notices(std::vector<session::Bytes>& frames) {
    std::vector<std::optional<std::string>> out;
    for (const auto& f : frames) {
      // Other frame kinds, such as the topology, share the connection and are skipped, so the
      // result counts notices alone.
      if (f[0] != 'g') continue;
      auto plain = viewer_.open(f);
      EXPECT_TRUE(plain);
      // EXPECT does not stop the helper, so a frame that fails to open has to be skipped before it
      // is dereferenced; the same goes for the decoded value below.
      if (!plain) continue;
      auto value = session::test::mp::read_msgpack_value(*plain);
      EXPECT_TRUE(value.ok());
      if (!value.ok()) continue;
      // Nil at index 2 becomes nullopt, which keeps a notice without text distinct from one that
      // is absent altogether.
      const auto& element = value->as_array()->at(2);
      out.push_back(element.is_nil() ? std::nullopt : std::optional<std::string>(session::test::text_at(*value, 2)));
    }
    return out;
  }

  // Shared with services_.displays, so a change a test makes here is what the code under test sees
  // on its next call.
  std::shared_ptr<FakeDisplayWorld> world_ = std::make_shared<FakeDisplayWorld>();
  // Not owned: the holder filled in SetUp owns the object, and this pointer is valid until that
  // holder is replaced.
  FakeVddOwner* owner_ = nullptr;
  SharedMediaCtl media_ = new_media_ctl();
  Viewer viewer_;
};

TEST_F(MonitorRemoval, CaptureNotMovedIsPutBackEachTurnUntilTheDeadline) {
  session();
  const PendingMonitorRemoval record = queue_automatic();
  // The lower-case name must still match kVirtual. An exact comparison would take capture as moved
  // and unplug the monitor while it is being captured.
  world_->target = {world_->generation, std::string("\\\\.\\display2")};  // capture still on it
  for (int turn = 0; turn < 5; ++turn) {
    process_pending_monitor_removal(context_);
    // The whole record is compared, deadline included, so waiting another turn must not extend the
    // wait. The turns run at 0, 999, 1998, 2997 and 3996 ms.
    EXPECT_EQ(pending(), std::optional<PendingMonitorRemoval>(record)) << "turn " << turn;
    clock_.advance(999ms);
  }
  EXPECT_TRUE(lan_frames(2).empty());
  // The loop leaves the clock at 4995 ms, so this lands on exactly 5000 ms: a removal whose
  // deadline has just been reached is already refused.
  clock_.advance(5ms);  // 5 s since queueing
  process_pending_monitor_removal(context_);
  auto sent = lan_frames(2);
  EXPECT_EQ(notices(sent), (std::vector<std::optional<std::string>>{std::string(kRemovalRefusedText)}));
  EXPECT_TRUE(owner_->unplugged.empty());
  // The automatic choice may take the monitor again, and its displays are re-advertised
  // once capture has settled.
  EXPECT_EQ(world_->pick, "@auto");
  // A refused automatic removal leaves a record behind, now asking for a new advertisement. It
  // keeps slot 1 and must carry the world's present generation, whatever it was when queued.
  auto again = pending();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->readvertise);
  EXPECT_EQ(again->slot, 1u);
  EXPECT_EQ(again->pick_generation, world_->generation);
}

TEST_F(MonitorRemoval, ASessionThatIsNoLongerLiveOnlyClearsTheExclusion) {
  struct Case {
    const char* name;
    std::optional<std::string> live_client;
  };
  // The order matters: the first case needs no session, and the one made for the second case stays
  // live from then on.
  for (const Case& c : {Case{"no session", std::nullopt}, Case{"another viewer's session", std::string("viewer-2")}}) {
    SCOPED_TRACE(c.name);
    if (c.live_client) session(false, *c.live_client);
    queue_automatic();
    // With capture already on the physical screen, the session check is what keeps the monitor
    // plugged in here.
    world_->target = {world_->generation, std::string(kPhysical)};  // capture has moved
    process_pending_monitor_removal(context_);
    EXPECT_FALSE(pending());
    EXPECT_EQ(world_->pick, "@auto");
    EXPECT_TRUE(owner_->unplugged.empty());
    // Neither path may carry a notice, since the viewer now connected did not ask for this
    // removal.
    EXPECT_TRUE(lan_frames(2).empty());
    EXPECT_TRUE(relay_.frames().empty());
  }
}

TEST_F(MonitorRemoval, AViewOnlySessionGivesUpAtOnce) {
  session(/*view_only=*/true);
  // The third field names the monitor to move to. The deadline is still a full kRemovalWait away,
  // so the refusal cannot come from a timeout.
  lock_pending_removal().record =
      PendingMonitorRemoval{"viewer-1", kVirtual, std::string(kPhysical), clock_.mono_now() + kRemovalWait,
                            world_->generation, 1, false, false};
  world_->target = {world_->generation, std::string(kPhysical)};  // capture already moved
  process_pending_monitor_removal(context_);
  auto sent = lan_frames(2);
  EXPECT_EQ(notices(sent), (std::vector<std::optional<std::string>>{std::string(kRemovalRefusedText)}));
  EXPECT_TRUE(owner_->unplugged.empty());
  // Unlike the automatic removal that timed out, nothing is left to re-advertise.
  EXPECT_FALSE(pending());
}

TEST_F(MonitorRemoval, ASuccessfulUnplugPublishesTheStatusAndSendsABareNotice) {
  session();
  world_->pinned = kPhysical;
  lock_pending_removal().record =
      PendingMonitorRemoval{"viewer-1", kVirtual, std::string(kPhysical), clock_.mono_now() + kRemovalWait,
                            world_->generation, 1, false, false};
  world_->target = {world_->generation, std::string(kPhysical)};
  // Cleared first, so that finding it set at the end shows the removal asked for the keyframe.
  media_->force_keyframe().store(false);
  process_pending_monitor_removal(context_);
  EXPECT_EQ(owner_->unplugged, (std::vector<uint32_t>{1}));
  EXPECT_FALSE(pending());
  auto sent = lan_frames(2);
  // Exactly one notice, and without text: success is told by the missing text, refusal by
  // kRemovalRefusedText.
  EXPECT_EQ(notices(sent), (std::vector<std::optional<std::string>>{std::nullopt}));
  // Without this flag the loop would pass even if no topology frame had been sent.
  bool topology = false;
  for (const auto& f : sent) {
    if (f[0] != 80) continue;
    topology = true;
    EXPECT_EQ(payload_of(f), arr({u(2560), u(1440), u(1), str("DELL U2720Q"), b(true), u(0), Value::f64(1280.0),
                                  Value::f64(720.0)}))
        << "the removed monitor is no longer listed";
  }
  EXPECT_TRUE(topology);
  EXPECT_EQ(world_->extent, (capture::Extent{2560, 1440}));
  EXPECT_TRUE(media_->force_keyframe().load());
  // The lock is held until the test body ends, so the status checks below read one consistent
  // state.
  auto status = lock_host_status();
  ASSERT_TRUE(status->virtual_display);
  EXPECT_EQ(status->virtual_display->detail, std::string(kViewerRemovedNotice));
  EXPECT_FALSE(status->virtual_display->plugged);
}

TEST_F(MonitorRemoval, AFailedUnplugTellsTheViewerItCouldNotBeRemoved) {
  session();
  owner_->unplug_succeeds = false;
  // Seeded with a recognisable detail, so that reading "before" at the end shows a failed unplug
  // published no new status.
  lock_host_status()->virtual_display = VirtualDisplayStatus{false, true, std::string("viewer-added"), "before"};
  lock_pending_removal().record =
      PendingMonitorRemoval{"viewer-1", kVirtual, std::string(kPhysical), clock_.mono_now() + kRemovalWait,
                            world_->generation, 1, false, false};
  world_->target = {world_->generation, std::string(kPhysical)};
  process_pending_monitor_removal(context_);
  auto sent = lan_frames(2);
  EXPECT_EQ(notices(sent), (std::vector<std::optional<std::string>>{std::string(kRemovalRefusedText)}));
  EXPECT_EQ(lock_host_status()->virtual_display->detail, "before");
}

// The payload holds width, height and display count, then a name and a flag for each display, the
// selected index and the centre of the selected display.
TEST_F(MonitorRemoval, TheAdvertisedTopologyFollowsTheCapturableOutputs) {
  const std::string host = "DESKTOP-HOST";
  // One capturable output: the one-display form named after the host.
  world_->outputs.pop_back();
  EXPECT_EQ(payload_of(advertise_display_topology(*world_, 2560, 1440, host)),
            arr({u(2560), u(1440), u(1), str(host), b(true), u(0), Value::f64(1280.0), Value::f64(720.0)}));
  EXPECT_EQ(log_line("[KL-HOST] capturable outputs are NOT advertised"), "");

  // Two on the capture adapter, the second pinned: the full list with the pinned one.
  world_->outputs.push_back({"GPU", kVirtual, 1920, 1080, 2560, 0, 0, 1});
  // The pin moves the selected index to 1 and the centre to 1920/2 = 960 and 1080/2 = 540, while
  // the true flag stays with the first display.
  world_->pinned = kVirtual;
  EXPECT_EQ(payload_of(advertise_display_topology(*world_, 1920, 1080, host)),
            arr({u(1920), u(1080), u(2), str("DELL U2720Q"), b(true), str("Kelvara Virtual Display"), b(false), u(1),
                 Value::f64(960.0), Value::f64(540.0)}));
  // The log escapes backslashes inside quotes and the literal escapes them again, so eight here
  // are four in the log and two in the name. The fixture's selection still stands at output 0,
  // hence resolved=0 beside selected=1.
  const std::string info = log_line("[KL-HOST] advertising display topology");
  EXPECT_TRUE(has(info, "selected=1 monitor=\"Kelvara Virtual Display\" resolved=0 pick=\"\\\\\\\\.\\\\DISPLAY2\" "
                        "cap_w=1920 cap_h=1080"))
      << info;

  // The second output on another adapter: left out, with a warning that counts it.
  world_->outputs.back().adapter_index = 1;
  // Output numbers count within an adapter, so the excluded display is logged as "1:0".
  world_->outputs.back().output_index = 0;
  // The pin names the display that has just left the capture adapter, so it is dropped before
  // advertising again.
  world_->pinned.reset();
  EXPECT_EQ(payload_of(advertise_display_topology(*world_, 2560, 1440, host)),
            arr({u(2560), u(1440), u(1), str(host), b(true), u(0), Value::f64(1280.0), Value::f64(720.0)}));
  const std::string warn = log_line("[KL-HOST] capturable outputs are NOT advertised");
  EXPECT_TRUE(has(warn, " WARN ")) << warn;
  EXPECT_TRUE(has(warn,
                  "they are on another adapter (v1 one-adapter scope); the viewer's picker cannot reach them "
                  "capture_adapter=0 advertised=1 excluded=1 outputs=\"1:0\""))
      << warn;
}

TEST_F(MonitorRemoval, TakeoverWithoutATopologyOwnerIsNotApplied) {
  // The time passed in comes back in the result even when nothing was applied.
  EXPECT_EQ(take_over_local_screen(1'700'000'123),
            (DesktopTakeover{false, std::string(kTakeoverWithoutHost), 1'700'000'123}));
  EXPECT_EQ(log_line("explicit local-screen takeover requested"), "");

  auto hold = std::make_unique<FakeTopologyHold>();
  FakeTopologyHold* h = hold.get();
  displays::lock_topology_hold().replace(std::move(hold));
  EXPECT_EQ(take_over_local_screen(1'700'000'124), (DesktopTakeover{true, "The local screen is blanked.", 1'700'000'124}));
  EXPECT_TRUE(h->explicit_mark);
  // One detach is the whole exchange with the hold: the takeover neither restores nor retries.
  EXPECT_EQ(h->calls, (std::vector<std::string>{"detach"}));
  EXPECT_TRUE(has(log_line("[KL-HOST-TOPOLOGY] explicit local-screen takeover requested"),
                  "applied=true detail=\"The local screen is blanked.\""));
}

TEST_F(MonitorRemoval, TheVirtualDisplayProbeAndThePreswapRecord) {
  EXPECT_FALSE(vdd_control_present(*world_));
  world_->vdd_device = true;
  EXPECT_TRUE(vdd_control_present(*world_));
  storage::clear_state_dir_override_for_tests();
  storage::set_state_dir_override("C:\\ProgramData\\Kelvara\\agent");
  EXPECT_EQ(preswap_record_path(), "C:\\ProgramData\\Kelvara\\agent\\topology-preswap");
}

// The same machine and clean-up under a second suite name.
class TopologyRestore : public MonitorRemoval {};

TEST_F(TopologyRestore, EachOutcomeIsLoggedAtItsLevel) {
  using K = displays::RestoreOutcome::Kind;
  struct Case {
    displays::RestoreOutcome outcome;
    // The expected return value: whether the desktop is the user's again. It is true when nothing
    // was held, and false just for Failed.
    bool back;
    // Levels are padded to five characters, hence the leading space in " INFO" and " WARN" but not
    // in "ERROR".
    const char* line;  // empty: nothing logged
  };
  for (const Case& c : {
           Case{{K::NotHeld, {}}, true, ""},
           Case{{K::Restored, {}}, true, " INFO host_runtime::host_runtime: [KL-HOST-TOPOLOGY] desktop restored"},
           Case{{K::RestoredAfterFallback, "database"}, true,
                " WARN host_runtime::host_runtime: [KL-HOST-TOPOLOGY] desktop restored via fallback detail=\"database\""},
           Case{{K::Failed, "SetDisplayConfig 87"}, false,
                "ERROR host_runtime::host_runtime: [KL-HOST-TOPOLOGY] desktop NOT restored detail=\"SetDisplayConfig 87\""},
       }) {
    // Counting from here shows that each outcome adds exactly one line, or none for NotHeld.
    const size_t before = sink_->lines().size();
    EXPECT_EQ(log_topology_restore_outcome(c.outcome), c.back);
    const auto lines = sink_->lines();
    if (std::string_view(c.line).empty()) {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_TRUE(has(lines.back(), c.line)) << lines.back();
    }
  }
}

TEST_F(TopologyRestore, TheHandoverTimerRestoresOnlyAnExpiredGrace) {
  EXPECT_FALSE(tick_topology_handover(clock_.mono_now())) << "no topology owner";
  auto hold = std::make_unique<FakeTopologyHold>();
  FakeTopologyHold* h = hold.get();
  displays::lock_topology_hold().replace(std::move(hold));
  EXPECT_FALSE(tick_topology_handover(clock_.mono_now()));
  // The next tick finds an expired grace and stops after "expire", so the calls below hold a
  // single "retry", from the tick before.
  h->expiry = displays::RestoreOutcome{displays::RestoreOutcome::Kind::Restored, {}};
  EXPECT_TRUE(tick_topology_handover(clock_.mono_now()));
  // Without an expired grace the tick gives a left-over record its retry.
  EXPECT_EQ(h->calls, (std::vector<std::string>{"expire", "retry", "expire"}));
  // An expired grace alone is not enough for true; the restore must also have succeeded.
  h->expiry = displays::RestoreOutcome{displays::RestoreOutcome::Kind::Failed, "busy"};
  EXPECT_FALSE(tick_topology_handover(clock_.mono_now())) << "the desktop is not back";
}

TEST_F(TopologyRestore, TheToggleOffGivesAVirtualOnlySwapBackFirst) {
  struct Case {
    const char* name;
    bool toggle;
    bool held;
    bool virtual_only;
    bool live;
    std::vector<std::string> calls;
  };
  // The first three rows each switch off one condition: toggle on, swap held, swap virtual-only.
  // With all three met, a live session selects restore_now and no session selects restore.
  for (const Case& c : {
           Case{"toggle already off", false, true, true, true, {}},
           Case{"nothing held", true, false, true, true, {}},
           Case{"the blank-screen swap", true, true, false, true, {}},
           Case{"live session", true, true, true, true, {"restore_now"}},
           Case{"no session", true, true, true, false, {"restore"}},
       }) {
    SCOPED_TRACE(c.name);
    owner_->toggle = c.toggle;
    auto hold = std::make_unique<FakeTopologyHold>();
    FakeTopologyHold* h = hold.get();
    h->is_held = c.held;
    h->is_virtual_only = c.virtual_only;
    // Replaces the previous row's hold, so the recorded calls start empty for each row.
    displays::lock_topology_hold().replace(std::move(hold));
    const size_t before = sink_->lines().size();
    give_back_screens_before_toggle_off(c.live);
    EXPECT_EQ(h->calls, c.calls);
    const auto lines = sink_->lines();
    if (c.calls.empty()) {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_TRUE(has(lines.back(), "[KL-HOST-TOPOLOGY] virtual monitor switched off — physical screens given back "
                                    "first outcome=Restored session_live=" +
                                        std::string(c.live ? "true" : "false")))
          << lines.back();
    }
  }
  // This destroys the fake behind owner_, which must not be used afterwards. The last row's hold
  // is still held and virtual-only, so the missing owner is the reason nothing is done.
  displays::lock_vdd_owner().replace(nullptr);
  give_back_screens_before_toggle_off(true);  // no owner: nothing to do
}

}  // namespace
}  // namespace kv::runtime::test
