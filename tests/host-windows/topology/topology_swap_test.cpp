// Swapping the desktop onto the virtual monitor and giving it back on the simulated
// machine: the refusals, the pre-swap record (exact bytes, never torn), the restore and
// its fallbacks, the handover grace and the operator's texts.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/state_store.hpp"
#include "host-windows/display_pick.hpp"
#include "host-windows/topology/preswap_record.hpp"
#include "host-windows/topology/swap_state.hpp"
#include "platform/base/clock.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/sim/winsim_crash.hpp"
#include "platform/sim/winsim_sessions.hpp"
#include "tests/host-windows/topology/topology_fixture.hpp"

namespace kv {
namespace topology_swap_test {

using displays::DisplayPresence;
using displays::RestoreOutcome;
using displays::SwapOutcome;
using displays::SwapRefusal;
using topology_fixture::add_rule;
using topology_fixture::build_world;
using topology_fixture::extended_pair;
using topology_fixture::kPhysical;
using topology_fixture::kVirtual;
using topology_fixture::output;

// The swap writes this file before it touches the screens. A completed restore, or a swap that
// fails and is undone, removes it; a failed restore leaves it, because by then it is the one thing
// a later start can work from.
constexpr const char* kRecord = "C:\\ProgramData\\Kelvara\\agent\\topology-preswap";

// Probes that answer as told and count their calls.
struct FakeProbes {
  // The defaults let a detach through: setting on, nobody present. A test changes just the answer
  // it is about.
  bool stable = true;
  DisplayPresence presence = DisplayPresence::Absent;
  DisplayPresence lock = DisplayPresence::Absent;
  // When set, console_off fails with this text; when empty, it succeeds.
  std::optional<std::string> console_error;
  int presence_calls = 0;
  int lock_calls = 0;
  int console_calls = 0;

  // The lambdas hold a pointer to this object and read its fields at call time. A test can
  // therefore change an answer after the state is built, but the object must outlive the state and
  // stay at the same address.
  topology::TopologyProbes probes() {
    topology::TopologyProbes p;
    p.stable_desktop_enabled = [this] { return stable; };
    p.probe_presence = [this] {
      ++presence_calls;
      return presence;
    };
    p.lock_presence = [this] {
      ++lock_calls;
      return lock;
    };
    // Counted before the outcome is chosen, so a failed attempt counts as well.
    p.console_off = [this]() -> Status {
      ++console_calls;
      if (console_error) return Error(*console_error);
      return ok();
    };
    return p;
  }
};

class TopologySwap : public topology_fixture::TopologyTest {
 protected:
  // The state works through probes that point into fake_. The default list has two tokens
  // separated by "|".
  topology::TopologySwapState make_state(std::string match_list = "kelvara|klv") {
    return topology::TopologySwapState(kRecord, std::move(match_list), fake_.probes(), clock_);
  }
  // Dumps the record byte by byte with od, so a stray newline, carriage return or byte-order mark
  // would show up where a text comparison after trimming would miss it.
  std::string od_record() {
    const auto r = test::run_command("od -c '" + winsim::host_path(kRecord).string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  bool record_exists() { return topology::preswap_record_exists(kRecord); }
  // `winsim display-config show` filtered by jq: the active paths as "device@x,y".
  std::string active_paths() {
    // jq -r prints the raw string, so device names keep single backslashes, and it ends the output
    // with a newline, which the expected values include. Detached outputs are filtered out by
    // their active flag.
    const auto r = test::run_command(std::string(KV_WINSIM_BIN) +
                                     " display-config show | jq -r '[.paths[] | select(.active) | "
                                     "\"\\(.device_name)@\\(.x),\\(.y)\"] | join(\" \")'");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // Fixture members outlive the local states in the test bodies, which the pointers held by the
  // probes rely on.
  FakeProbes fake_;
  ManualClock clock_;
};

// od counts in octal and prints 16 bytes a row. The final offset 21 is 17 in decimal, the length
// of "was_extended=true" with no line ending.
constexpr const char* kOdExtended =
    "0000000   w   a   s   _   e   x   t   e   n   d   e   d   =   t   r   u\n"
    "0000020   e\n"
    "0000021\n";
// Final offset 22 octal is 18 bytes, one more than above because "false" is a letter longer than
// "true".
constexpr const char* kOdNotExtended =
    "0000000   w   a   s   _   e   x   t   e   n   d   e   d   =   f   a   l\n"
    "0000020   s   e\n"
    "0000022\n";

// The full round trip of a virtual-only swap: extended desktop, virtual monitor alone, and back to
// the same positions with the record gone.
TEST_F(TopologySwap, VirtualOnlySwapLeavesOnlyTheStreamedDisplayAndRestores) {
  build_world(extended_pair());
  auto state = make_state();
  ASSERT_EQ(active_paths(), "\\\\.\\DISPLAY1@0,0 \\\\.\\DISPLAY2@1920,0\n");

  const SwapOutcome swap = state.make_virtual_only_topology();
  ASSERT_EQ(swap.kind, SwapOutcome::Kind::Detached) << swap.error;
  EXPECT_TRUE(swap.was_extended);
  EXPECT_EQ(swap.extent, (capture::Extent{1920, 1080}));
  EXPECT_EQ(displays::cached_capture_extent(), (capture::Extent{1920, 1080}));
  EXPECT_TRUE(state.held());
  EXPECT_TRUE(state.virtual_only());
  // Left alone, the virtual monitor moves from x = 1920 to the origin. The restore has to undo
  // this move as well as bring the panel back.
  EXPECT_EQ(active_paths(), "\\\\.\\DISPLAY2@0,0\n");
  EXPECT_EQ(od_record(), kOdExtended);
  EXPECT_EQ(count_log("virtual monitor is now the only display \u2014 physical screens detached"), 1u);

  const RestoreOutcome restored = state.restore_topology();
  EXPECT_EQ(restored.kind, RestoreOutcome::Kind::Restored) << restored.detail;
  EXPECT_EQ(active_paths(), "\\\\.\\DISPLAY1@0,0 \\\\.\\DISPLAY2@1920,0\n");
  EXPECT_FALSE(record_exists());
  EXPECT_FALSE(state.held());
  // The console display went off first, and the screens came back after the settle wait.
  EXPECT_EQ(fake_.console_calls, 1);
  // ManualClock notes sleeps instead of waiting. Exactly one is expected for the swap and the
  // restore together, and taking the list also empties it.
  const auto sleeps = clock_.take_sleeps();
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(sleeps[0].duration, std::chrono::milliseconds(1500));
  // The first restore gave up the hold, so a repeated call is harmless and reports that nothing
  // was held.
  EXPECT_EQ(state.restore_topology().kind, RestoreOutcome::Kind::NotHeld);
}

// A desktop that was a clone before the swap must be recorded as not extended, or a later
// reconcile would extend a desktop that never was.
TEST_F(TopologySwap, VirtualOnlySwapOfACloneRecordsNotExtended) {
  build_world(extended_pair());
  // Applied before the swap, so the shape that the swap reads and records is the clone.
  ASSERT_TRUE(topology::apply_topology_preset(topology::TopologyPreset::Clone).ok());
  auto state = make_state();
  const SwapOutcome swap = state.make_virtual_only_topology();
  ASSERT_EQ(swap.kind, SwapOutcome::Kind::Detached) << swap.error;
  EXPECT_FALSE(swap.was_extended);
  EXPECT_EQ(od_record(), kOdNotExtended);
  EXPECT_EQ(active_paths(), "\\\\.\\DISPLAY2@0,0\n");
  EXPECT_FALSE(output(winsim::display_world(), kPhysical).attached);
}

// A declined swap must leave no trace: no record, no hold and no output switched off. A leftover
// record would make the next start reconcile a swap that never happened.
TEST_F(TopologySwap, VirtualOnlyRefusalsChangeNothing) {
  struct Case {
    std::string name;
    std::vector<topology_fixture::Monitor> monitors;
    std::string match_list;
    SwapRefusal refusal;
  };
  // Every row breaks a different precondition. "|" splits into no tokens, so matching is off; then
  // one side of the pair is missing; and last a 2560x1440 panel cannot hand over to a 1920x1080
  // virtual monitor.
  const Case cases[] = {
      {"no tokens", extended_pair(), "|", SwapRefusal::Disabled},
      {"no virtual monitor", {{kPhysical, "Office Panel", 0}}, "kelvara", SwapRefusal::NoVirtualDisplay},
      {"only the virtual monitor", {{kVirtual, "Kelvara Virtual Display", 0}}, "kelvara",
       SwapRefusal::NoPhysicalDisplay},
      {"sizes differ",
       {{kPhysical, "Office Panel", 0, 2560, 1440}, {kVirtual, "Kelvara Virtual Display", 2560, 1920, 1080}},
       "kelvara", SwapRefusal::ExtentMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build_world(c.monitors);
    const auto before = winsim::display_world().outputs;
    auto state = make_state(c.match_list);
    const SwapOutcome swap = state.make_virtual_only_topology();
    ASSERT_EQ(swap.kind, SwapOutcome::Kind::Declined);
    EXPECT_EQ(swap.refusal, c.refusal);
    EXPECT_FALSE(record_exists());
    EXPECT_FALSE(state.held());
    EXPECT_EQ(winsim::display_world().outputs.size(), before.size());
    for (const auto& o : winsim::display_world().outputs) EXPECT_TRUE(o.attached);
  }
}

// Once the record is written, a failure at validate or at apply has to take it away again, since
// the physical screen is still on and there is nothing to recover.
TEST_F(TopologySwap, VirtualOnlyFailuresRemoveTheRecord) {
  struct Case {
    std::string name;
    std::string object;
    std::string text;
  };
  // The two texts start differently, so the log tells a configuration refused at validation from
  // one that failed while being applied, even with the same error code.
  const Case cases[] = {
      {"validate", "supplied validate",
       "SDC_VALIDATE rejected the virtual-only topology: SetDisplayConfig -> 1610 (ERROR_BAD_CONFIGURATION)"},
      {"apply", "supplied apply", "virtual-only apply: SetDisplayConfig -> 1610 (ERROR_BAD_CONFIGURATION)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build_world(extended_pair());
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    add_rule("SetDisplayConfig", c.object, 1610);
    auto state = make_state();
    const SwapOutcome swap = state.make_virtual_only_topology();
    ASSERT_EQ(swap.kind, SwapOutcome::Kind::Failed);
    EXPECT_EQ(swap.error, c.text);
    EXPECT_FALSE(record_exists());
    EXPECT_FALSE(state.held());
    EXPECT_TRUE(output(winsim::display_world(), kPhysical).attached);
  }
  // A record that cannot be written: nothing changes on screen.
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  build_world(extended_pair());
  // Refuses the record file itself. Without a record a crash could not be recovered from, so the
  // swap must stop here, before any display call.
  add_rule("CreateFileW", "topology-preswap", 5);
  auto state = make_state();
  const SwapOutcome swap = state.make_virtual_only_topology();
  ASSERT_EQ(swap.kind, SwapOutcome::Kind::Failed);
  EXPECT_EQ(swap.error, "persisting the pre-swap record: " + Error::os(5).one_line());
  EXPECT_TRUE(output(winsim::display_world(), kPhysical).attached);
}

// A second swap request while one is held belongs to the session taking over. It is declined, but
// it also ends the handover countdown, so the desktop stays as it is.
TEST_F(TopologySwap, SwapWhileHeldIsRefusedAndCancelsTheHandover) {
  build_world(extended_pair());
  auto state = make_state();
  ASSERT_EQ(state.make_virtual_only_topology().kind, SwapOutcome::Kind::Detached);
  const auto now = clock_.mono_now();
  ASSERT_EQ(state.hand_over_topology(now).kind, displays::HandoverOutcome::Kind::Kept);
  ASSERT_TRUE(state.handover_deadline().has_value());
  // Both kinds of swap go through the same check, whichever kind is held, so the pair is run
  // through member pointers.
  for (auto swap : {&topology::TopologySwapState::make_virtual_only_topology,
                    &topology::TopologySwapState::detach_physical_displays}) {
    const SwapOutcome again = (state.*swap)();
    ASSERT_EQ(again.kind, SwapOutcome::Kind::Declined);
    EXPECT_EQ(again.refusal, SwapRefusal::AlreadyHeld);
    EXPECT_FALSE(state.handover_deadline().has_value());
    EXPECT_TRUE(state.held());
    // The record must not be rewritten. The live desktop is now a single display, and recording
    // that would lose the fact that it was extended.
    EXPECT_EQ(od_record(), kOdExtended);
  }
  // 60 s is far past the 10 s grace, but with the deadline cancelled there is nothing to expire.
  EXPECT_EQ(state.expire_topology_handover(now + std::chrono::seconds(60)), std::nullopt);
}

// This kind of swap reaches the virtual monitor by way of a clone, yet the record, the saved
// layout and the restore must all refer to the extended desktop it began with.
TEST_F(TopologySwap, DetachOnAnExtendedDesktopClonesFirstAndRestoresExtend) {
  build_world(extended_pair());
  auto state = make_state();
  fake_.stable = false;
  state.set_explicit_request(true);  // the operator's takeover goes ahead without the setting
  const SwapOutcome swap = state.detach_physical_displays();
  ASSERT_EQ(swap.kind, SwapOutcome::Kind::Detached) << swap.error;
  EXPECT_TRUE(swap.was_extended);
  // An explicit request skips the presence question as well as the setting, so the probe is not
  // called.
  EXPECT_EQ(fake_.presence_calls, 0);
  EXPECT_EQ(od_record(), kOdExtended);
  EXPECT_EQ(active_paths(), "\\\\.\\DISPLAY2@0,0\n");
  ASSERT_TRUE(state.saved().has_value());
  // Tells the restore to extend again after bringing the panel back; without it the desktop could
  // end as the intermediate clone.
  EXPECT_TRUE(state.saved()->re_extend);
  EXPECT_EQ(state.saved()->display_paths.size(), 2u);  // the desktop before the detach
  EXPECT_FALSE(state.virtual_only());
  EXPECT_EQ(state.blank_screen_reply(swap).text,
            "This screen is now dark for the rest of the session (1920x1080 streaming).");

  const RestoreOutcome restored = state.restore_topology();
  EXPECT_EQ(restored.kind, RestoreOutcome::Kind::Restored) << restored.detail;
  EXPECT_EQ(active_paths(), "\\\\.\\DISPLAY1@0,0 \\\\.\\DISPLAY2@1920,0\n");
  EXPECT_FALSE(record_exists());
  // The request lasts for one takeover. Clearing it on restore puts the next detach back under the
  // setting and the presence check.
  EXPECT_FALSE(state.explicit_request());
  EXPECT_EQ(fake_.console_calls, 0);  // only a virtual-only swap turns the console off
}

// The setting is checked before presence: with it off, the probe is called 0 times. An unknown
// presence is refused just like a known one, so doubt leaves the screens on.
TEST_F(TopologySwap, DetachRefusalsBeforeAnythingChanges) {
  struct Case {
    std::string name;
    bool stable;
    DisplayPresence presence;
    SwapRefusal refusal;
    int presence_calls;
  };
  const Case cases[] = {
      {"setting off", false, DisplayPresence::Absent, SwapRefusal::NotEnabled, 0},
      {"user present", true, DisplayPresence::Present, SwapRefusal::UserPresent, 1},
      {"presence unknown", true, DisplayPresence::Unknown, SwapRefusal::PresenceUnknown, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build_world(extended_pair());
    // Assigned in place to reset answers and counters, so the object keeps its address.
    fake_ = FakeProbes{};
    fake_.stable = c.stable;
    fake_.presence = c.presence;
    auto state = make_state();
    const SwapOutcome swap = state.detach_physical_displays();
    ASSERT_EQ(swap.kind, SwapOutcome::Kind::Declined);
    EXPECT_EQ(swap.refusal, c.refusal);
    EXPECT_EQ(fake_.presence_calls, c.presence_calls);
    EXPECT_FALSE(record_exists());
    EXPECT_EQ(active_paths(), "\\\\.\\DISPLAY1@0,0 \\\\.\\DISPLAY2@1920,0\n");
  }
}

// Runs the real probes against the simulated session instead of the fake ones: the lock state
// decides both whether the detach may start and whether the next session may keep it.
TEST_F(TopologySwap, DetachWithTheMachinesOwnPresenceProbe) {
  build_world(extended_pair());
  ASSERT_TRUE(storage::write_state_key(storage::keys::kStableDesktop, "1").ok());
  auto state = topology::TopologySwapState(kRecord, "kelvara|klv", topology::machine_probes("kelvara|klv"), clock_);
  // Unlocked with the office panel on: somebody may be watching.
  SwapOutcome swap = state.detach_physical_displays();
  ASSERT_EQ(swap.kind, SwapOutcome::Kind::Declined);
  EXPECT_EQ(swap.refusal, SwapRefusal::UserPresent);
  // Locking the session is the only change between the refused attempt and the one that succeeds.
  ASSERT_TRUE(winsim::lock_session(1).ok());
  swap = state.detach_physical_displays();
  ASSERT_EQ(swap.kind, SwapOutcome::Kind::Detached) << swap.error;
  EXPECT_EQ(active_paths(), "\\\\.\\DISPLAY2@0,0\n");
  // The replacing session may keep it while the console is locked.
  EXPECT_EQ(state.hand_over_topology(clock_.mono_now()).kind, displays::HandoverOutcome::Kind::Kept);
  ASSERT_TRUE(winsim::unlock_session(1).ok());
  // Unlocked again, the handover does not wait out the grace: it restores at once and carries the
  // restore's result inside its own outcome.
  const auto handed = state.hand_over_topology(clock_.mono_now());
  ASSERT_EQ(handed.kind, displays::HandoverOutcome::Kind::Restored);
  EXPECT_EQ(handed.restore.kind, RestoreOutcome::Kind::Restored) << handed.restore.detail;
  EXPECT_EQ(count_log("the replacing session may not keep the desktop \u2014 restoring now"), 1u);
  EXPECT_NE(log_text().find("UserPresent"), std::string::npos);
  EXPECT_EQ(active_paths(), "\\\\.\\DISPLAY1@0,0 \\\\.\\DISPLAY2@1920,0\n");
}

// A detach that stops half-way must put the extended desktop back and remove its record, whether
// the clone step or the final apply is what went wrong.
TEST_F(TopologySwap, DetachThatCannotCloneIsUndone) {
  build_world(extended_pair());
  add_rule("SetDisplayConfig", "preset clone", 0, 1, 0, "null");  // answers success, stays extended
  auto state = make_state();
  state.set_explicit_request(true);
  const SwapOutcome swap = state.detach_physical_displays();
  ASSERT_EQ(swap.kind, SwapOutcome::Kind::Declined);
  // The clone call reported success, so this refusal can only come from reading the live layout
  // again and finding it still extended.
  EXPECT_EQ(swap.refusal, SwapRefusal::NotCloned);
  EXPECT_FALSE(record_exists());
  EXPECT_FALSE(state.held());
  EXPECT_EQ(active_paths(), "\\\\.\\DISPLAY1@0,0 \\\\.\\DISPLAY2@1920,0\n");
  EXPECT_EQ(displays::cached_capture_extent(), (capture::Extent{1920, 1080}));
  EXPECT_EQ(state.blank_screen_reply(swap).applied, false);

  // A detach whose apply fails is undone the same way: extended again, no record.
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  // This time the clone works and the detach itself fails, so the undo has a real clone to turn
  // back into an extended desktop.
  add_rule("SetDisplayConfig", "supplied apply", 31);
  const SwapOutcome failed = state.detach_physical_displays();
  ASSERT_EQ(failed.kind, SwapOutcome::Kind::Failed);
  EXPECT_EQ(failed.error, "detach apply: SetDisplayConfig -> 31 (ERROR_GEN_FAILURE)");
  EXPECT_FALSE(record_exists());
  EXPECT_EQ(active_paths(), "\\\\.\\DISPLAY1@0,0 \\\\.\\DISPLAY2@1920,0\n");
}

// A success code from the restore is not enough: the layout is checked afterwards, and if the
// panel is still off the database configuration is tried.
TEST_F(TopologySwap, RestoreThatDoesNotLandFallsBackToTheDatabase) {
  build_world(extended_pair());
  auto state = make_state();
  ASSERT_EQ(state.make_virtual_only_topology().kind, SwapOutcome::Kind::Detached);
  // The saved configuration is accepted but nothing changes.
  add_rule("SetDisplayConfig", "supplied apply", 0, 1, 0, "null");
  const RestoreOutcome restored = state.restore_topology();
  // A separate kind, because the panel is back but not through the saved configuration. The detail
  // keeps the reason for the fallback, and the record can go.
  EXPECT_EQ(restored.kind, RestoreOutcome::Kind::RestoredAfterFallback);
  EXPECT_EQ(restored.detail, "restore did not land on the saved topology");
  EXPECT_EQ(count_log("restore needed a fallback"), 1u);
  EXPECT_TRUE(output(winsim::display_world(), kPhysical).attached);
  EXPECT_FALSE(record_exists());
}

// If neither the saved configuration nor the fallback brings a physical screen back, the record
// must stay so that the next start can try again.
TEST_F(TopologySwap, RestoreWithoutAPhysicalDisplayKeepsTheRecord) {
  build_world(extended_pair());
  auto state = make_state();
  ASSERT_EQ(state.make_virtual_only_topology().kind, SwapOutcome::Kind::Detached);
  add_rule("SetDisplayConfig", "supplied apply", 0, 1, 0, "null");
  add_rule("SetDisplayConfig", "preset database", 0, 1, 0, "null");
  const RestoreOutcome restored = state.restore_topology();
  EXPECT_EQ(restored.kind, RestoreOutcome::Kind::Failed);
  EXPECT_EQ(restored.detail, "restore did not land on the saved topology");
  EXPECT_EQ(count_log("RESTORE FAILED \u2014 pre-swap record left for the next START"), 1u);
  EXPECT_NE(log_text().find("topology-preswap"), std::string::npos);
  EXPECT_EQ(od_record(), kOdExtended);
  // A failed restore also ends the hold. Another call does not repeat it; recovery now goes
  // through the record.
  EXPECT_EQ(state.restore_topology().kind, RestoreOutcome::Kind::NotHeld);

  // Every change refused: the first failing step is what the outcome says.
  build_world(extended_pair());
  // The rules from the first half must go before the new swap, which needs a working apply to
  // detach the panel.
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  auto second = make_state();
  ASSERT_EQ(second.make_virtual_only_topology().kind, SwapOutcome::Kind::Detached);
  add_rule("SetDisplayConfig", "", 1610);
  const RestoreOutcome refused = second.restore_topology();
  EXPECT_EQ(refused.kind, RestoreOutcome::Kind::Failed);
  // Later steps fail too, but the outcome names the first one, the clone re-apply; the fallback's
  // failure appears in the log.
  EXPECT_EQ(refused.detail, "clone re-apply: SetDisplayConfig -> 1610 (ERROR_BAD_CONFIGURATION)");
  EXPECT_EQ(count_log("database-current fallback failed"), 1u);
  EXPECT_TRUE(record_exists());
}

// Turning the console display off is a courtesy step before the restore. Its failure is logged and
// must not keep the screens dark.
TEST_F(TopologySwap, ConsoleOffFailureStillRestores) {
  build_world(extended_pair());
  fake_.console_error = "SendMessageTimeout(SC_MONITORPOWER) failed: timed out";
  auto state = make_state();
  ASSERT_EQ(state.make_virtual_only_topology().kind, SwapOutcome::Kind::Detached);
  const RestoreOutcome restored = state.restore_topology();
  EXPECT_EQ(restored.kind, RestoreOutcome::Kind::Restored);
  EXPECT_EQ(count_log("could not turn the console display off before the restore"), 1u);
  // The settle wait is still taken when the console call failed.
  EXPECT_EQ(clock_.take_sleeps().size(), 1u);

  // restore_topology_now skips the console display altogether.
  ASSERT_EQ(state.make_virtual_only_topology().kind, SwapOutcome::Kind::Detached);
  EXPECT_EQ(state.restore_topology_now().kind, RestoreOutcome::Kind::Restored);
  // Still 1, the count from the first restore, so the immediate restore made no console call; the
  // empty sleep list shows that it skipped the settle wait too.
  EXPECT_EQ(fake_.console_calls, 1);
  EXPECT_TRUE(clock_.take_sleeps().empty());
}

// After a handover the swap is kept for a replacing session for 10 s. If none arrives, the expiry
// gives the screens back by itself.
TEST_F(TopologySwap, HandoverOfTheVirtualOnlySwapExpiresAfterTenSeconds) {
  build_world(extended_pair());
  auto state = make_state();
  ASSERT_EQ(state.make_virtual_only_topology().kind, SwapOutcome::Kind::Detached);
  const auto now = clock_.mono_now();
  EXPECT_EQ(state.hand_over_topology(now).kind, displays::HandoverOutcome::Kind::Kept);
  // Unlike a detach, a virtual-only swap is handed over without asking about the lock or presence.
  EXPECT_EQ(fake_.lock_calls + fake_.presence_calls, 0);
  // The limit is inclusive: 9.9 s still holds the swap, and exactly 10 s restores it.
  EXPECT_EQ(state.expire_topology_handover(now + std::chrono::milliseconds(9900)), std::nullopt);
  EXPECT_TRUE(state.held());
  const auto expired = state.expire_topology_handover(now + std::chrono::seconds(10));
  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(expired->kind, RestoreOutcome::Kind::Restored);
  EXPECT_EQ(count_log("no replacement session within the handover grace"), 1u);
  // An expiry happens once. It clears the deadline along with the hold, so later timer calls have
  // nothing to do.
  EXPECT_EQ(state.expire_topology_handover(now + std::chrono::seconds(20)), std::nullopt);
  EXPECT_EQ(state.hand_over_topology(now).kind, displays::HandoverOutcome::Kind::NothingHeld);
}

// Walks the crash point forward one file operation at a time until a write completes without a
// crash, so the test needs no knowledge of how many operations a write takes.
TEST_F(TopologySwap, RecordIsNeverSeenTorn) {
  // An older record says extended; a new "not extended" one is written and the process
  // dies after each file operation in turn. What a later start reads is one record or the
  // other, never a cut-short one that reads as "not extended" by accident.
  for (uint64_t cut = 1;; ++cut) {
    SCOPED_TRACE(cut);
    // Puts the older record back on each pass, so every crash starts from the same contents.
    ASSERT_TRUE(topology::write_preswap_record(kRecord, true).ok());
    winsim::crash_after_mutations(cut);
    bool crashed = false;
    try {
      (void)topology::write_preswap_record(kRecord, false);
    } catch (const winsim::SimulatedCrash&) {
      crashed = true;
    }
    // Disarmed whether or not the crash fired; a count still running would otherwise hit the next
    // pass's setup write.
    winsim::disarm_crash();
    // Dereferenced without a check, so the record must be readable after every cut: the old file
    // may not disappear before the new one takes its place.
    const std::string bytes = *win::read_file(kRecord);
    if (!crashed) {
      EXPECT_EQ(bytes, "was_extended=false");
      break;
    }
    EXPECT_TRUE(bytes == "was_extended=true" || bytes == "was_extended=false") << bytes;
    // Stops the loop if the write never gets through, instead of letting it run for ever.
    ASSERT_LT(cut, 20u);
  }
  // The staged copy never lingers after a whole write.
  EXPECT_FALSE(win::file_metadata(std::string(kRecord) + ".tmp").ok());
}

// Reading gives three answers: extended, not extended, or no usable record. The last covers both a
// missing file and one that is not valid UTF-8.
TEST_F(TopologySwap, RecordReading) {
  struct Case {
    std::string name;
    std::optional<std::string> bytes;
    std::optional<bool> read;
  };
  // A line counts once the blanks and line ending around it are trimmed, and case matters, so
  // "TRUE" reads as not extended. So does an empty file. The last row gives its length, 17
  // characters plus the byte 0xFF, to make 18.
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"extended", "was_extended=true", true},
      {"extended with CRLF", "was_extended=true\r\n", true},
      {"extended on a later line", "note\n  was_extended=true  \n", true},
      {"not extended", "was_extended=false", false},
      {"empty", "", false},
      {"other text", "was_extended=TRUE", false},
      {"not UTF-8", std::string("was_extended=true\xff", 18), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's file, which the "missing" row depends on.
    topology::remove_preswap_record(kRecord);
    if (c.bytes) {
      ASSERT_TRUE(win::create_directory_all("C:\\ProgramData\\Kelvara\\agent").ok());
      ASSERT_TRUE(win::write_file(kRecord, *c.bytes, false).ok());
    }
    // Compares the optionals themselves, so a missing record and a false one cannot be mistaken
    // for each other.
    EXPECT_EQ(topology::read_preswap_record(kRecord), c.read);
  }
}

// Each outcome has two texts: the reply for a request to blank the screen, and the result line of
// a detach. Both are built from the outcome alone, so no state or display world is needed.
TEST_F(TopologySwap, OperatorTexts) {
  struct Case {
    SwapOutcome outcome;
    std::string blank;
    bool dark;
    std::string wake;
  };
  auto refusal = [](SwapRefusal r) {
    SwapOutcome o;
    o.kind = SwapOutcome::Kind::Declined;
    o.refusal = r;
    return o;
  };
  SwapOutcome with_extent;
  with_extent.kind = SwapOutcome::Kind::Detached;
  with_extent.extent = {1920, 1080};
  // The extent keeps its default here, and the reply then leaves the size out of the sentence.
  SwapOutcome without_extent;
  without_extent.kind = SwapOutcome::Kind::Detached;
  SwapOutcome failed;
  failed.kind = SwapOutcome::Kind::Failed;
  failed.error = "query: boom";
  // The flag says whether the screen is dark, not whether this call did it: AlreadyHeld is a
  // refusal and still counts as dark. A refusal without wording of its own, such as
  // ExtentMismatch, is shown by name in brackets, and a failure appends its error text.
  const Case cases[] = {
      {with_extent, "This screen is now dark for the rest of the session (1920x1080 streaming).", true,
       "physical screens detached"},
      {without_extent, "This screen is now dark for the rest of the session.", true, "physical screens detached"},
      {refusal(SwapRefusal::AlreadyHeld), "This screen is already dark for this session.", true,
       "physical screens already detached"},
      {refusal(SwapRefusal::NoPhysicalDisplay), "There is no physical screen attached to turn off.", false,
       "the virtual monitor is the only display"},
      {refusal(SwapRefusal::ExtentMismatch), "This screen stays on (ExtentMismatch).", false,
       "the physical screens could not be taken off the desktop (ExtentMismatch)"},
      {refusal(SwapRefusal::Disabled),
       "Virtual-display matching is switched off on this host, so there is nothing to move the desktop onto.", false,
       "the physical screens could not be taken off the desktop (Disabled)"},
      {failed, "Could not turn this screen off \u2014 it stays on: query: boom", false,
       "detaching the physical screens failed: query: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blank);
    const auto reply = topology::blank_screen_reply_for(c.outcome);
    EXPECT_EQ(reply.text, c.blank);
    EXPECT_EQ(reply.applied, c.dark);
    EXPECT_EQ(topology::detach_result_text_for(c.outcome), c.wake);
  }
}

}  // namespace topology_swap_test
}  // namespace kv
