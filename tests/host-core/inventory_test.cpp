/*
 * Checks what the host facts report when the machine itself cannot be read, and how the recorded
 * update state reaches the inventory. Facts objects are made by two factories, but the update
 * state they mirror lives in one slot shared by the process, so a record made through one object
 * shows in the inventory of another. Because that slot outlives a test, the tests that depend on
 * it reset it first. The texts of the check states are covered as well.
 */
#include "host-core/inventory/host_facts.hpp"
#include "host-core/inventory/update_state_slot.hpp"

#include <gtest/gtest.h>

namespace kv::inventory {
namespace {

// A machine whose facts cannot be read: empty texts, undetermined magic packet, no checks.
TEST(AbsentHostFacts, EmptyReadinessAndBareInventory) {
  // Without this reset a pair recorded by an earlier test would appear in update_state and
  // seen_version, which are expected to be empty below.
  reset_update_state_for_tests();
  auto facts = absent_host_facts();
  EXPECT_EQ(facts->collect_wake_readiness(), WakeReadiness{});
  EXPECT_FALSE(facts->collect_wake_readiness().magic_packet.has_value());

  // Just the exact lower-case "unknown" is turned into an empty sha; "Unknown" passes through
  // unchanged.
  const struct {
    const char* sha;
    const char* reported;
  } shas[] = {{"unknown", ""}, {"", ""}, {"0123abcd", "0123abcd"}, {"Unknown", "Unknown"}};
  for (const auto& s : shas) {
    const auto inv = facts->collect_host_inventory("0.0.103", s.sha, 0xFFFF'FFFFu);
    EXPECT_EQ(inv.os, "Windows");
    EXPECT_EQ(inv.app_version, "0.0.103");
    EXPECT_EQ(inv.sha, s.reported) << s.sha;
    EXPECT_EQ(inv.checks, 0xFFFF'FFFFu);
    EXPECT_TRUE(inv.os_version.empty() && inv.model.empty() && inv.chip.empty() && inv.kind.empty() &&
                inv.install_path.empty() && inv.update_state.empty() && inv.seen_version.empty());
  }
  EXPECT_FALSE(facts->format_primary_adapter_mac().has_value());
  EXPECT_FALSE(facts->compute_primary_lan_broadcast().has_value());
}

// The update-state slot is one per process: what one source records, every source reports,
// and each record replaces the whole pair.
TEST(AbsentHostFacts, TheInventoryCarriesTheProcessUpdateState) {
  reset_update_state_for_tests();
  auto facts = absent_host_facts();
  facts->mirror_update_state_for_service_host("available", "0.0.104");
  auto inv = host_facts_without_inventory();
  // The empty version has to overwrite the 0.0.104 recorded through the other object; keeping it
  // would pair the new state with a stale version.
  inv->mirror_update_state_for_service_host("downloading", "");
  const auto bare = facts->collect_host_inventory("0.0.103", "", 0);
  EXPECT_EQ(bare.update_state, "downloading");
  EXPECT_EQ(bare.seen_version, "");
  record_update_state("installing", "0.0.105-rc1+b7");
  EXPECT_EQ(recorded_update_state(), (UpdateStatePair{"installing", "0.0.105-rc1+b7"}));
  EXPECT_EQ(facts->collect_host_inventory("0.0.103", "", 0).seen_version, "0.0.105-rc1+b7");
}

TEST(AbsentHostFacts, CheckStateTexts) {
  // The last row casts a number that is no enumerator, and it must fall back to "unknown".
  const std::pair<CheckState, std::string_view> cases[] = {
      {CheckState::Ok, "ok"},
      {CheckState::Fix, "fix"},
      {CheckState::Unknown, "unknown"},
      {CheckState::Impossible, "impossible"},
      {CheckState::Info, "info"},
      {static_cast<CheckState>(9), "unknown"},
  };
  for (const auto& [state, text] : cases) EXPECT_EQ(check_state_text(state), text);
}

}  // namespace
}  // namespace kv::inventory
