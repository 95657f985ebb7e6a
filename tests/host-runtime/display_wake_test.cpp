// The display wake when a viewer connects: the gate's decision table, the 3 s recheck, and
// what each plan does to the console, the topology hold, capture and the viewer.
#include "host-runtime/display_wake.hpp"

#include <gtest/gtest.h>

#include "platform/base/log.hpp"
#include "tests/host-runtime/display_fakes.hpp"
#include "tests/host-runtime/session_actions_fixture.hpp"

namespace kv::runtime::test {
namespace {

using kv::test::FakeDisplayWorld;
using kv::test::FakeTopologyHold;
using kv::test::FakeVddOwner;

using namespace std::chrono_literals;
using displays::Instant;
using Plan = DisplayWakePlan;
using Verdict = DisplayWakeVerdict;
constexpr uint8_t kUnknown = displays::kConsoleDisplayUnknown;
constexpr uint8_t kOff = displays::kConsoleDisplayOff;
constexpr uint8_t kOn = displays::kConsoleDisplayOn;
constexpr uint8_t kDimmed = displays::kConsoleDisplayDimmed;

// Drives decide_display_wake_attempt alone, with made-up gates and no injector or display, so the
// rules are checked apart from their effects. Plan and verdict are separate answers: a row may
// name a plan and still have it skipped.
TEST(DisplayWake, DecisionTable) {
  const Instant t0{std::chrono::hours(2)};
  const DisplayWakeGate fresh{t0, std::nullopt, false, false, 0};
  const DisplayWakeGate none{std::nullopt, std::nullopt, false, false, 0};
  DisplayWakeGate recent = fresh;  // one nudge 1 s before
  recent.last_attempt = t0 - 1s;
  DisplayWakeGate capped = fresh;  // two nudges, the last one long ago
  // Two attempts reach the cap; the last is an hour old, so spacing can't be the cause of a
  // refusal.
  capped.attempts = 2;
  capped.last_attempt = t0 - 1h;
  DisplayWakeGate capped_recent = capped;
  capped_recent.last_attempt = t0 - 1s;
  // The first virtual wake was made 3 s ago: far enough back for the spacing and, with one
  // attempt, below the cap.
  DisplayWakeGate virtual_done = fresh;
  virtual_done.virtual_wake_done = true;
  virtual_done.attempts = 1;
  virtual_done.last_attempt = t0 - 3s;
  // The elapsed time would be minus 5 s; the row expects a refusal as too soon, not a huge
  // unsigned gap that lets the attempt through.
  DisplayWakeGate future = fresh;  // the last attempt reads after now
  future.last_attempt = t0 + 5s;
  // 255 is the most a uint8_t holds, so one more would wrap to 0 and lift the cap.
  DisplayWakeGate saturated = capped_recent;
  saturated.attempts = 255;

  // Rows point at a shared gate and don't own one. attempts_after is the total left in the gate,
  // not the increase: from 2 attempts a first virtual wake gives 3.
  struct Case {
    const char* name;
    const DisplayWakeGate* gate;
    bool recheck;
    uint8_t power;
    bool virtual_on;
    bool virtual_plugged;
    Plan plan;
    Verdict verdict;
    uint8_t attempts_after;
  };
  // Unknown power counts as off only at establishment with the virtual setting off. Physical wakes
  // obey the cap and the spacing, the first virtual one neither. LeaveAlone and VirtualUnavailable
  // can get Go but use up no attempt. Without a session the plan is still worked out, but the
  // verdict is SkippedNoSession.
  const Case cases[] = {
      {"on", &fresh, false, kOn, false, false, Plan::LeaveAlone, Verdict::Go, 0},
      {"dimmed, setting on", &fresh, false, kDimmed, true, true, Plan::LeaveAlone, Verdict::Go, 0},
      {"on, no session", &none, false, kOn, false, false, Plan::LeaveAlone, Verdict::SkippedNoSession, 0},
      {"unknown at establishment", &fresh, false, kUnknown, false, false, Plan::WakePhysical, Verdict::Go, 1},
      {"unknown at the recheck", &fresh, true, kUnknown, false, false, Plan::LeaveAlone, Verdict::Go, 0},
      {"unknown, setting on", &fresh, false, kUnknown, true, false, Plan::LeaveAlone, Verdict::Go, 0},
      {"a value past dimmed reads unknown", &fresh, false, 9, false, false, Plan::WakePhysical, Verdict::Go, 1},
      {"off", &fresh, false, kOff, false, false, Plan::WakePhysical, Verdict::Go, 1},
      {"off, no session", &none, false, kOff, false, false, Plan::WakePhysical, Verdict::SkippedNoSession, 0},
      {"off, 1 s after the last", &recent, false, kOff, false, false, Plan::WakePhysical, Verdict::SkippedRateLimited, 0},
      {"off, two already", &capped, true, kOff, false, false, Plan::WakePhysical, Verdict::SkippedCapReached, 2},
      {"the cap before the spacing", &capped_recent, false, kOff, false, false, Plan::WakePhysical,
       Verdict::SkippedCapReached, 2},
      {"a clock that went back", &future, false, kOff, false, false, Plan::WakePhysical, Verdict::SkippedRateLimited, 0},
      {"off, setting on, nothing plugged", &fresh, false, kOff, true, false, Plan::VirtualUnavailable, Verdict::Go, 0},
      {"the same without a session", &none, false, kOff, true, false, Plan::VirtualUnavailable,
       Verdict::SkippedNoSession, 0},
      {"off, plugged, no session", &none, false, kOff, true, true, Plan::UseVirtual, Verdict::SkippedNoSession, 0},
      {"off, plugged", &fresh, false, kOff, true, true, Plan::UseVirtual, Verdict::Go, 1},
      {"the first virtual attempt is never capped", &capped_recent, false, kOff, true, true, Plan::UseVirtual,
       Verdict::Go, 3},
      {"attempts saturate", &saturated, false, kOff, true, true, Plan::UseVirtual, Verdict::Go, 255},
      {"off, plugged, virtual done", &virtual_done, true, kOff, true, true, Plan::WakeVirtual, Verdict::Go, 2},
      {"the first virtual attempt is not spaced", &recent, true, kOff, true, true, Plan::UseVirtual, Verdict::Go, 1},
  };
  for (const Case& c : cases) {
    // The decision changes the gate it is given, so each row works on a copy and *c.gate keeps the
    // state before.
    DisplayWakeGate gate = *c.gate;
    const DisplayWakeDecision d = decide_display_wake_attempt(gate, t0, c.recheck, c.power, c.virtual_on, c.virtual_plugged);
    EXPECT_EQ(d.plan, c.plan) << c.name;
    EXPECT_EQ(d.verdict, c.verdict) << c.name;
    EXPECT_EQ(d.recheck, c.recheck ? 1 : 0) << c.name;
    EXPECT_EQ(d.power, c.power) << c.name;
    EXPECT_EQ(gate.attempts, c.attempts_after) << c.name;
    // Go alone doesn't mean an attempt was made: "off, setting on, nothing plugged" gets Go and
    // stays at 0 attempts.
    const bool counted = d.verdict == Verdict::Go && d.plan != Plan::LeaveAlone && d.plan != Plan::VirtualUnavailable;
    if (counted) {
      EXPECT_EQ(gate.last_attempt, t0) << c.name;
    } else {
      EXPECT_EQ(gate.last_attempt, c.gate->last_attempt) << c.name << ": a skip or leave-alone keeps the last attempt";
    }
    // A recheck marks itself done whatever the plan, but only for a known session.
    EXPECT_EQ(gate.recheck_done, c.recheck && c.gate->session_start.has_value()) << c.name;
    EXPECT_EQ(gate.virtual_wake_done, c.gate->virtual_wake_done || (c.plan == Plan::UseVirtual && d.verdict == Verdict::Go))
        << c.name;
  }
  // The wake-virtual plan takes the limiter's verdict.
  DisplayWakeGate spaced = virtual_done;
  // 1 s ago is too soon where the 3 s of virtual_done was enough. The plan stays WakeVirtual; only
  // the verdict changes.
  spaced.last_attempt = t0 - 1s;
  EXPECT_EQ(decide_display_wake_attempt(spaced, t0, true, kOff, true, true),
            (DisplayWakeDecision{1, kOff, Verdict::SkippedRateLimited, Plan::WakeVirtual}));
}

// The edge is exact: 2999 ms is early and 3000 ms is due. recheck_done is set by hand here; in a
// run, the decision made for the recheck sets it.
TEST(DisplayWake, RecheckDueFromThreeWholeSeconds) {
  const Instant t0{std::chrono::hours(2)};
  DisplayWakeGate gate{t0, std::nullopt, false, false, 0};
  EXPECT_FALSE(display_wake_recheck_due(gate, t0));
  EXPECT_FALSE(display_wake_recheck_due(gate, t0 + 2999ms));
  EXPECT_TRUE(display_wake_recheck_due(gate, t0 + 3s));
  EXPECT_FALSE(display_wake_recheck_due(gate, t0 - 10s)) << "a clock before the start is not late";
  gate.recheck_done = true;
  EXPECT_FALSE(display_wake_recheck_due(gate, t0 + 10s));
  gate = DisplayWakeGate{};
  EXPECT_FALSE(display_wake_recheck_due(gate, t0 + 10s)) << "no session";
}

// Counts the nudges instead of touching the machine's input. Only successful ones count, so
// jiggles stays put while fails holds a message; key, mouse and release calls succeed and leave no
// record.
class JiggleInjector final : public session::InputInjector {
 public:
  int jiggles = 0;
  std::optional<std::string> fails;
  session::InjectStatus key_event(const proto::KeyEvent&) override { return {}; }
  session::InjectStatus mouse_event(const proto::MouseEvent&) override { return {}; }
  session::InjectStatus release_held_keys() override { return {}; }
  session::InjectStatus wake_jiggle() override {
    if (fails) return session::InjectError::other(Error(*fails).context("SendInput"));
    ++jiggles;
    return {};
  }
};

// Runs the wake against fakes and reads most results from the log. The gate, the display owner and
// the topology hold are process-wide, so what one test leaves behind would change the next.
class DisplayWakeRun : public SessionActionsTest {
 protected:
  void SetUp() override {
    SessionActionsTest::SetUp();
    services_.displays = world_;
    *lock_display_wake_gate() = DisplayWakeGate{};
  }
  void TearDown() override {
    // Dropping the fakes ends the raw pointers that owner() and the virtual fixture hand out. The
    // log level is put back because one test lowers it to Debug.
    displays::lock_vdd_owner().replace(nullptr);
    displays::lock_topology_hold().replace(nullptr);
    *lock_display_wake_gate() = DisplayWakeGate{};
    log::set_lowest_level_for_tests(log::Level::Info);
    SessionActionsTest::TearDown();
  }
  void establish() { display_wake_connected(true, clock_.mono_now()); }
  void wake(bool recheck = false) { wake_display_on_connect(recheck, injector_, context_); }
  // The outcome lines so far.
  std::vector<std::string> outcomes() {
    std::vector<std::string> out;
    for (const auto& l : sink_->lines()) {
      if (l.find("[KL-HOST] display wake on connect") != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::string last_outcome() {
    auto all = outcomes();
    return all.empty() ? std::string() : all.back();
  }
  // The global slot owns the fake; the pointer returned is for setting it up further and ends when
  // the next call or TearDown replaces it.
  FakeVddOwner* owner(bool toggle, bool plugged) {
    auto o = std::make_unique<FakeVddOwner>();
    o->toggle = toggle;
    o->plugged = plugged;
    FakeVddOwner* raw = o.get();
    displays::lock_vdd_owner().replace(std::move(o));
    return raw;
  }
  // The display-topology frames (opcode 80) queued for the connection since the last call.
  std::vector<session::Bytes> topology_frames(uint64_t conn) {
    std::vector<session::Bytes> out;
    for (auto& f : lan_frames(conn)) {
      if (f[0] == 80) out.push_back(std::move(f));
    }
    return out;
  }

  std::shared_ptr<FakeDisplayWorld> world_ = std::make_shared<FakeDisplayWorld>();
  JiggleInjector injector_;
};

TEST_F(DisplayWakeRun, PowerOnLeavesTheDisplayAlone) {
  world_->power = kOn;
  establish();
  wake();
  const std::string line = last_outcome();
  EXPECT_TRUE(has(line, " INFO ")) << line;
  EXPECT_TRUE(has(line, "method=none result=display already on")) << line;
  EXPECT_TRUE(has(line, "trigger=\"established\" power=\"on\" virtual_on=false virtual_plugged=false plan=\"leave-alone\""))
      << line;
  EXPECT_EQ(injector_.jiggles, 0);
  EXPECT_EQ(lock_display_wake_gate()->attempts, 0);
}

TEST_F(DisplayWakeRun, OffNudgesAtEstablishmentAndAtTheRecheckButNoThirdTime) {
  world_->power = kOff;
  establish();
  wake();
  EXPECT_EQ(injector_.jiggles, 1);
  EXPECT_TRUE(has(last_outcome(), "method=input-nudge result=sent")) << last_outcome();
  EXPECT_TRUE(has(last_outcome(), "plan=\"wake-physical\""));

  clock_.advance(2999ms);
  EXPECT_FALSE(display_wake_recheck_due(*lock_display_wake_gate(), clock_.mono_now()));
  clock_.advance(1ms);
  ASSERT_TRUE(display_wake_recheck_due(*lock_display_wake_gate(), clock_.mono_now()));
  wake(true);
  EXPECT_EQ(injector_.jiggles, 2);
  EXPECT_TRUE(has(last_outcome(), "trigger=\"recheck\"")) << last_outcome();
  EXPECT_FALSE(display_wake_recheck_due(*lock_display_wake_gate(), clock_.mono_now() + 1h)) << "the recheck ran";

  // Ten seconds is well past the spacing, so the refusal can come only from the cap.
  clock_.advance(10s);
  wake();  // nothing in the session asks again; the gate would refuse if it did
  EXPECT_EQ(injector_.jiggles, 2);
  EXPECT_TRUE(has(last_outcome(), "method=none result=skipped: per-session wake cap reached")) << last_outcome();
  EXPECT_EQ(lock_display_wake_gate()->attempts, 2);
}

// The spacing outlives the session: connecting again clears the attempts, but the time of the last
// one is kept, so a viewer that reconnects 1 s later gets no second nudge.
TEST_F(DisplayWakeRun, ASessionOneSecondAfterTheLastAttemptIsRateLimited) {
  world_->power = kOff;
  establish();
  wake();
  ASSERT_EQ(injector_.jiggles, 1);
  display_wake_connected(false, clock_.mono_now());
  clock_.advance(1s);
  establish();
  EXPECT_EQ(lock_display_wake_gate()->attempts, 0) << "a new session starts with no attempts";
  wake();
  EXPECT_EQ(injector_.jiggles, 1);
  EXPECT_TRUE(has(last_outcome(), "result=skipped: rate-limited")) << last_outcome();
  EXPECT_TRUE(has(last_outcome(), "plan=\"wake-physical\"")) << last_outcome();
}

TEST_F(DisplayWakeRun, UnknownNudgesThenTheRecheckLeavesItAloneAtDebug) {
  // The recheck's leave-alone line is written at Debug and would be filtered out at Info.
  log::set_lowest_level_for_tests(log::Level::Debug);
  world_->power = kUnknown;
  establish();
  wake();
  EXPECT_EQ(injector_.jiggles, 1);
  EXPECT_TRUE(has(last_outcome(), " INFO ")) << last_outcome();
  clock_.advance(3s);
  wake(true);
  EXPECT_EQ(injector_.jiggles, 1);
  const std::string line = last_outcome();
  EXPECT_TRUE(has(line, " DEBUG ")) << line;
  EXPECT_TRUE(has(line, "result=display already on")) << line;
  EXPECT_TRUE(has(line, "power=\"unknown\"")) << line;
  // At the process's INFO ceiling the recheck writes nothing.
  log::set_lowest_level_for_tests(log::Level::Info);
  // The gate then gets a new session start, which makes the recheck a plain leave-alone again, so
  // an unchanged count comes from the log level and not from a skip.
  const size_t before = outcomes().size();
  *lock_display_wake_gate() = DisplayWakeGate{clock_.mono_now(), std::nullopt, false, false, 0};
  wake(true);
  EXPECT_EQ(outcomes().size(), before);
}

TEST_F(DisplayWakeRun, SettingOnWithNothingPluggedWarnsAndInjectsNothing) {
  world_->power = kOff;
  owner(true, false);
  establish();
  wake();
  const std::string line = last_outcome();
  EXPECT_TRUE(has(line, " WARN ")) << line;
  EXPECT_TRUE(has(line,
                  "method=none result=failed: the virtual monitor setting is on but no virtual monitor is plugged — the "
                  "physical screen was left off"))
      << line;
  EXPECT_TRUE(has(line, "virtual_on=true virtual_plugged=false plan=\"virtual-unavailable\"")) << line;
  EXPECT_EQ(injector_.jiggles, 0);
}

TEST_F(DisplayWakeRun, WithoutASessionEveryPlanIsSkipped) {
  // establish() isn't called, so the gate has no session start. The setting and the plug go
  // together, which makes six runs with the three powers.
  for (uint8_t power : {kOff, kOn, kUnknown}) {
    for (bool setting : {false, true}) {
      owner(setting, setting);
      world_->power = power;
      wake();
      const std::string line = last_outcome();
      EXPECT_TRUE(has(line, "method=none result=skipped: no session")) << line;
      EXPECT_TRUE(has(line, " INFO ")) << line;
    }
  }
  EXPECT_EQ(injector_.jiggles, 0);
  EXPECT_FALSE(lock_display_wake_gate()->last_attempt);
}

// The attempt is counted when the decision is made, before the injector is called, so an injector
// that fails can't be retried without limit.
TEST_F(DisplayWakeRun, AFailedNudgeIsAWarningWithItsCauses) {
  world_->power = kOff;
  injector_.fails = "blocked by the secure desktop";
  establish();
  wake();
  EXPECT_TRUE(has(last_outcome(), " WARN ")) << last_outcome();
  EXPECT_TRUE(has(last_outcome(), "result=failed: SendInput: blocked by the secure desktop")) << last_outcome();
  EXPECT_EQ(lock_display_wake_gate()->attempts, 1) << "a failed nudge still counts";
}

class DisplayWakeVirtual : public DisplayWakeRun {
 protected:
  void SetUp() override {
    DisplayWakeRun::SetUp();
    world_->outputs = {{"GPU", "\\\\.\\DISPLAY1", 2560, 1440, 0, 0, 0, 0}, {"GPU", "\\\\.\\DISPLAY2", 1920, 1080, 2560, 0, 0, 1}};
    world_->selection = displays::OutputSelection{0, 0, 2560, 1440, false};
    world_->names = {{"\\\\.\\DISPLAY1", "DELL U2720Q"}, {"\\\\.\\DISPLAY2", "Kelvara Virtual Display"}};
    // Capture starts on the physical monitor, so a wake has somewhere to move it. The owner's name
    // set below has to match the second output's device name, or the virtual monitor isn't found.
    world_->pinned = "\\\\.\\DISPLAY1";
    world_->power = kOff;
    owner_ = owner(true, true);
    owner_->name = "\\\\.\\DISPLAY2";
    auto hold = std::make_unique<FakeTopologyHold>();
    hold_ = hold.get();
    displays::lock_topology_hold().replace(std::move(hold));
    // Connection 3 is opened and its first frames are read off, so a later topology_frames(3) sees
    // only what the wake sent.
    lan_session(viewer_, 3);
    (void)lan_frames(3);
  }
  Viewer viewer_;
  FakeVddOwner* owner_ = nullptr;
  FakeTopologyHold* hold_ = nullptr;
};

// One wake takes the physical screens off the desktop, nudges the console, pins the virtual
// monitor for capture and tells the viewer. Since it also sets virtual_wake_done, the recheck
// three seconds later is a plain nudge.
TEST_F(DisplayWakeVirtual, DetachesWakesTheConsoleAndMovesCaptureThenTheRecheckNudges) {
  establish();
  wake();
  const std::string line = last_outcome();
  EXPECT_TRUE(has(line, " INFO ")) << line;
  EXPECT_TRUE(has(line,
                  "method=virtual-monitor result=capturing \\\\.\\DISPLAY2 (1920x1080) display_info_sent=true; physical "
                  "screens detached; console woken"))
      << line;
  EXPECT_TRUE(has(line, "plan=\"use-virtual\""));
  EXPECT_EQ(injector_.jiggles, 1);
  EXPECT_EQ(hold_->calls, (std::vector<std::string>{"virtual_only"}));
  EXPECT_EQ(world_->applied, (std::vector<std::string>{"\\\\.\\DISPLAY2"}));
  EXPECT_TRUE(has(log_line("[KL-HOST-TOPOLOGY] virtual monitor: physical screens off the desktop"),
                  "outcome=Detached { extent: 1920x1080, was_extended: false }"));
  auto frames = topology_frames(3);
  ASSERT_EQ(frames.size(), 1u);
  // 1920 and 1080 are the size of the monitor now captured and 2 is the number of displays, each
  // given as a label and a primary flag. The last pair is the middle of that monitor: 1920 / 2 =
  // 960 and 1080 / 2 = 540.
  EXPECT_EQ(payload_of(frames[0]),
            arr({u(1920), u(1080), u(2), str("DELL U2720Q"), b(true), str("Kelvara Virtual Display"), b(false), u(1),
                 Value::f64(960.0), Value::f64(540.0)}));

  clock_.advance(3s);
  wake(true);
  EXPECT_TRUE(has(last_outcome(), "method=input-nudge result=sent (physical screens detached)")) << last_outcome();
  EXPECT_TRUE(has(last_outcome(), "plan=\"wake-virtual\""));
  EXPECT_EQ(injector_.jiggles, 2);
}

// The virtual nudge depends on the hold still being held: with the physical screens back on the
// desktop, input would light them.
TEST_F(DisplayWakeVirtual, TheRecheckDoesNotLightScreensThatAreNoLongerDetached) {
  establish();
  wake();
  hold_->is_held = false;  // given back meanwhile
  clock_.advance(3s);
  wake(true);
  EXPECT_TRUE(has(last_outcome(), " WARN ")) << last_outcome();
  EXPECT_TRUE(has(last_outcome(),
                  "method=none result=skipped: the physical screens are not detached, so a wake would light them"));
  EXPECT_EQ(injector_.jiggles, 1);
}

TEST_F(DisplayWakeVirtual, AlreadyCapturingTheVirtualMonitorSendsNoTopology) {
  // The pin differs from the owner's name only in case and still counts as the same monitor. Only
  // the move is left out; the detach and the nudge still happen.
  world_->pinned = "\\\\.\\display2";
  establish();
  wake();
  EXPECT_TRUE(has(last_outcome(), "result=already capturing \\\\.\\DISPLAY2; physical screens detached; console woken"))
      << last_outcome();
  EXPECT_TRUE(topology_frames(3).empty());
  EXPECT_TRUE(world_->applied.empty());
}

TEST_F(DisplayWakeVirtual, TheVirtualMonitorMissingFromTheOutputsIsAWarning) {
  // The owner still reports the monitor as plugged, but one output is left, hence targets=1. The
  // detach and the nudge still go through, so the line carries both the failure and what was done.
  world_->outputs.pop_back();
  world_->selection->adapter_index = 0;
  establish();
  wake();
  EXPECT_TRUE(has(last_outcome(), " WARN ")) << last_outcome();
  EXPECT_TRUE(has(last_outcome(),
                  "result=failed: the virtual monitor is not among the capturable outputs on adapter 0 "
                  "(plugged_name=Some(\"\\\\\\\\.\\\\DISPLAY2\"), targets=1); physical screens detached; console woken"))
      << last_outcome();
  EXPECT_TRUE(topology_frames(3).empty());
}

// The order matters: the physical screens have to be off the desktop before the console is woken,
// or the wake would light them. With no hold there is no detach, so neither the nudge nor the move
// of capture follows.
TEST_F(DisplayWakeVirtual, WithoutATopologyOwnerTheConsoleIsNotWoken) {
  displays::lock_topology_hold().replace(nullptr);
  establish();
  wake();
  EXPECT_TRUE(has(last_outcome(), " WARN ")) << last_outcome();
  EXPECT_TRUE(has(last_outcome(),
                  "method=virtual-monitor result=failed: the topology owner is not running — the console was not woken, "
                  "so the physical screens stay dark"))
      << last_outcome();
  EXPECT_EQ(injector_.jiggles, 0);
  EXPECT_TRUE(world_->applied.empty());
}

TEST_F(DisplayWakeVirtual, ARefusedSwapIsAFailure) {
  // The refusal text comes from the fake's detach_result_text, as "declined: " plus the refusal's
  // name. A swap that didn't detach stops the nudge just as a missing hold does.
  hold_->swap = {displays::SwapOutcome::Kind::Declined, {}, false, displays::SwapRefusal::UserPresent, {}};
  establish();
  wake();
  EXPECT_TRUE(has(last_outcome(),
                  "result=failed: declined: UserPresent — the console was not woken, so the physical screens stay dark"))
      << last_outcome();
  EXPECT_EQ(injector_.jiggles, 0);
}

}  // namespace
}  // namespace kv::runtime::test
