// A helper killed in the middle of a swap, and a restore that failed: the next start, and
// the topology timer while the helper runs on, give the physical screens back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "host-windows/desktop_outputs.hpp"
#include "host-windows/topology/preswap_record.hpp"
#include "host-windows/topology/swap_state.hpp"
#include "platform/base/clock.hpp"
#include "tests/host-windows/topology/topology_fixture.hpp"

namespace kv {
namespace topology_crash_test {

using displays::RestoreOutcome;
using displays::SwapOutcome;
using displays::TopologyPlan;
using topology_fixture::add_rule;
using topology_fixture::build_world;
using topology_fixture::extended_pair;
using topology_fixture::kPhysical;
using topology_fixture::kVirtual;
using topology_fixture::output;

// The record lies on the simulated machine's disk, so it outlives both a killed process and the
// state object that wrote it. Startup reconciliation and the timer's retry read it back to learn
// what the desktop looked like before the swap.
constexpr const char* kRecord = "C:\\ProgramData\\Kelvara\\agent\\topology-preswap";

class TopologyCrash : public topology_fixture::TopologyTest {};

// True at the half-way point of a detach: the old shape is on disk and the desktop is already
// cloned. The virtual monitor starts at x = 1920, so finding it at 0 with both outputs attached
// shows that the clone step has run.
bool cloned_and_recorded() {
  const auto w = winsim::display_world();
  const auto& p = output(w, kPhysical);
  const auto& v = output(w, kVirtual);
  return topology::preswap_record_exists(kRecord) && p.attached && v.attached && p.left == 0 && v.left == 0;
}

// Compares exact origins, not just "both attached", because a clone also has both outputs on. 0
// and 1920 are the positions extended_pair() started from.
bool extended_again() {
  const auto w = winsim::display_world();
  const auto& p = output(w, kPhysical);
  const auto& v = output(w, kVirtual);
  return p.attached && v.attached && p.left == 0 && v.left == 1920;
}

TEST_F(TopologyCrash, Reconciles) {
  build_world(extended_pair());
  // The helper's detach stops for good after normalising to clone, before the detach
  // itself is validated.
  add_rule("SetDisplayConfig", "supplied validate", 0, 1, 0, "delay:600000");
  // A real child process, so that SIGKILL ends it with no destructor or cleanup run. The delay
  // rule is set before the fork, so the child meets it, and the parent watches the child's
  // progress through the shared simulated machine.
  const pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    ManualClock unused;
    topology::TopologySwapState state(kRecord, "kelvara|klv", topology::machine_probes("kelvara|klv"), unused);
    // Lets the detach go ahead without the stable-desktop setting and without asking whether
    // somebody is at the screen. Otherwise it would be declined before the record or the clone
    // exists.
    state.set_explicit_request(true);
    (void)state.detach_physical_displays();
    // _exit skips the exit handlers and static destructors the child inherited from the test
    // runner. Getting here is a normal exit, which the WIFSIGNALED check below turns into a
    // failure.
    _exit(0);
  }
  // Kept in a variable and asserted after the kill and the waitpid, because a failing ASSERT
  // returns from the test at once and would leave the child running.
  const bool reached = test::eventually(cloned_and_recorded);
  ASSERT_EQ(kill(helper, SIGKILL), 0);  // kill -9
  int status = 0;
  ASSERT_EQ(waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(reached) << "the helper never got half-way";
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  // The record says extended although the live desktop is now a clone: it describes the shape
  // before the swap's first change.
  EXPECT_EQ(*topology::read_preswap_record(kRecord), true);

  // The next start: the run loop creates the hold and reconciles before anything else.
  auto world = displays::desktop_output_world();
  auto hold = world->create_topology_hold(kRecord, "kelvara|klv");
  ASSERT_NE(hold, nullptr);
  // Recorded as extended, physical screen on, live shape not extended: only the extend is missing,
  // so the plan has no reattach step.
  EXPECT_EQ(hold->reconcile_topology_at_start(), TopologyPlan::RestoreExtend);
  EXPECT_TRUE(extended_again());
  EXPECT_FALSE(topology::preswap_record_exists(kRecord));
  EXPECT_NE(log_text().find("LiveShape { physical_attached: true, extended: false }"), std::string::npos);
  // A second start finds nothing to do.
  EXPECT_EQ(hold->reconcile_topology_at_start(), TopologyPlan::Nothing);

  // A restore that fails once leaves the local screens dark; the topology timer's retry
  // brings them back after 10 s, without a restart.
  ManualClock clock;
  topology::TopologySwapState state(kRecord, "kelvara|klv", topology::machine_probes("kelvara|klv"), clock);
  ASSERT_EQ(state.make_virtual_only_topology().kind, SwapOutcome::Kind::Detached);
  // "null" makes a call report success and change nothing. One rule blocks the saved
  // configuration, the other the database fallback, and each acts once, so a later attempt can
  // succeed.
  add_rule("SetDisplayConfig", "supplied apply", 0, 1, 1, "null");
  add_rule("SetDisplayConfig", "preset database", 0, 1, 1, "null");
  ASSERT_EQ(state.restore_topology().kind, RestoreOutcome::Kind::Failed);
  ASSERT_FALSE(output(winsim::display_world(), kPhysical).attached);
  const auto t0 = clock.mono_now();
  // The first call that finds an orphaned record only starts the 10 s wait. 9.9 s later is still
  // too early, and exactly 10 s later is due.
  EXPECT_EQ(state.retry_reconciliation(t0), std::nullopt);
  EXPECT_EQ(state.retry_reconciliation(t0 + std::chrono::milliseconds(9900)), std::nullopt);
  EXPECT_FALSE(output(winsim::display_world(), kPhysical).attached);
  EXPECT_EQ(state.retry_reconciliation(t0 + std::chrono::seconds(10)), TopologyPlan::ReattachThenExtend);
  EXPECT_TRUE(extended_again());
  EXPECT_FALSE(topology::preswap_record_exists(kRecord));
  // With the record gone there is nothing to reconcile, however much time has passed.
  EXPECT_EQ(state.retry_reconciliation(t0 + std::chrono::seconds(20)), std::nullopt);
}

// Covers the two limits on the timer's retry: it leaves a held swap alone, and after an incomplete
// attempt it waits another 10 s before trying again.
TEST_F(TopologyCrash, RetryWaitsWhileASwapIsHeldAndRetriesAfterAFailure) {
  build_world(extended_pair());
  ManualClock clock;
  topology::TopologySwapState state(kRecord, "kelvara|klv", topology::machine_probes("kelvara|klv"), clock);
  ASSERT_EQ(state.make_virtual_only_topology().kind, SwapOutcome::Kind::Detached);
  const auto t0 = clock.mono_now();
  // The record belongs to the held swap: never reconciled behind its back.
  for (int s = 0; s <= 30; s += 10) EXPECT_EQ(state.retry_reconciliation(t0 + std::chrono::seconds(s)), std::nullopt);
  EXPECT_FALSE(output(winsim::display_world(), kPhysical).attached);

  add_rule("SetDisplayConfig", "supplied apply", 0, 1, 1, "null");
  add_rule("SetDisplayConfig", "preset database", 0, 1, 1, "null");
  ASSERT_EQ(state.restore_topology().kind, RestoreOutcome::Kind::Failed);
  // The first retry's presets fail as well: the record stays, and 10 s later it works.
  add_rule("SetDisplayConfig", "preset clone", 1610, 1, 1);
  // 40 s after t0 and 10 s after the last call in the loop, yet the next call still returns
  // nothing: calls made while the swap was held do not start the wait.
  const auto t1 = t0 + std::chrono::seconds(40);
  EXPECT_EQ(state.retry_reconciliation(t1), std::nullopt);
  // The returned value names the plan that was tried, not its success. The kept record and the log
  // line show that a step failed.
  EXPECT_EQ(state.retry_reconciliation(t1 + std::chrono::seconds(10)), TopologyPlan::ReattachThenExtend);
  EXPECT_TRUE(topology::preswap_record_exists(kRecord));
  EXPECT_EQ(count_log("reconciliation incomplete \u2014 record kept for the next START"), 1u);
  EXPECT_EQ(state.retry_reconciliation(t1 + std::chrono::seconds(15)), std::nullopt);
  // Ten seconds after the failed attempt. Only the clone step had failed and the extend still went
  // through, so the desktop already has its recorded shape and the plan is Nothing; what remains
  // is to drop the record.
  EXPECT_EQ(state.retry_reconciliation(t1 + std::chrono::seconds(20)), TopologyPlan::Nothing);
  EXPECT_FALSE(topology::preswap_record_exists(kRecord));
  EXPECT_TRUE(output(winsim::display_world(), kPhysical).attached);
}

class TopologyReconcile : public topology_fixture::TopologyTest {};

TEST_F(TopologyReconcile, PlanFromTheRecordAndTheLiveShape) {
  struct Case {
    std::string name;
    std::optional<bool> record;       // none: no record file
    std::string arrange;              // winsim display-config verb applied first, if any
    std::optional<std::string> rule;  // a SetDisplayConfig object that fails once
    TopologyPlan plan;
    bool record_kept;
    bool extended_after;
  };
  // Single quotes keep the shell from eating the backslashes in the device name.
  const std::string detach_physical = std::string("detach '") + kPhysical + "'";
  const Case cases[] = {
      {"no record", std::nullopt, detach_physical, std::nullopt, TopologyPlan::Nothing, false, false},
      {"not extended, physical on: a stale record", false, "", std::nullopt, TopologyPlan::Nothing, false, true},
      {"extended, physical on in clone", true, "clone", std::nullopt, TopologyPlan::RestoreExtend, false, true},
      {"extended, physical on and extended", true, "", std::nullopt, TopologyPlan::Nothing, false, true},
      {"not extended, only the virtual monitor", false, detach_physical, std::nullopt, TopologyPlan::Reattach, false,
       false},
      {"extended, only the virtual monitor", true, detach_physical, std::nullopt, TopologyPlan::ReattachThenExtend,
       false, true},
      {"extended, only the virtual monitor, clone fails", true, detach_physical, "preset clone",
       TopologyPlan::ReattachThenExtend, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    topology::remove_preswap_record(kRecord);
    // Here the physical panel is the one at 1920, so the virtual monitor already sits at the
    // origin when the panel is detached. The check below therefore compares the two positions with
    // each other, not with fixed values.
    build_world({{kPhysical, "Office Panel", 1920}, {kVirtual, "Kelvara Virtual Display", 0}});
    if (!c.arrange.empty()) topology_fixture::winsim_out("display-config " + c.arrange);
    if (c.record) {
      ASSERT_TRUE(topology::write_preswap_record(kRecord, *c.record).ok());
    }
    // Added after the arrangement, so that nothing before the reconcile can use up its single
    // failure.
    if (c.rule) add_rule("SetDisplayConfig", *c.rule, 1610, 1, 1);
    ManualClock clock;
    topology::TopologySwapState state(kRecord, "kelvara|klv", topology::machine_probes("kelvara|klv"), clock);
    // The log collects lines over the whole table, so each case looks at the increase, not the
    // total.
    const size_t errors = count_log("reconciliation incomplete");
    EXPECT_EQ(state.reconcile_topology_at_start(), c.plan);
    EXPECT_EQ(topology::preswap_record_exists(kRecord), c.record_kept);
    // The error line and the kept record go together: one without the other would either hide a
    // failed step or lose the means to repeat it.
    EXPECT_EQ(count_log("reconciliation incomplete") - errors, c.record_kept ? 1u : 0u);
    const auto w = winsim::display_world();
    const bool extended = output(w, kPhysical).attached && output(w, kVirtual).attached &&
                          output(w, kPhysical).left != output(w, kVirtual).left;
    EXPECT_EQ(extended, c.extended_after);
    // extended_after is false for this plan, which a panel still dark would satisfy too, so its
    // return is checked separately.
    if (c.plan == TopologyPlan::Reattach) {
      EXPECT_TRUE(output(w, kPhysical).attached);
    }
  }
  // An unreadable configuration defers the work and keeps the record.
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  ASSERT_TRUE(topology::write_preswap_record(kRecord, true).ok());
  add_rule("QueryDisplayConfig", "", 31);
  ManualClock clock;
  topology::TopologySwapState state(kRecord, "kelvara|klv", topology::machine_probes("kelvara|klv"), clock);
  // Nothing is also the answer when the desktop is already right. What tells a deferral apart is
  // the log line and the record still on disk.
  EXPECT_EQ(state.reconcile_topology_at_start(), TopologyPlan::Nothing);
  EXPECT_EQ(count_log("pre-swap record present but CCD is unreadable \u2014 deferring"), 1u);
  EXPECT_TRUE(topology::preswap_record_exists(kRecord));
}

}  // namespace topology_crash_test
}  // namespace kv
