#include <gtest/gtest.h>

#include <functional>

#include "core/storage/win_path.hpp"
#include "host-service/identity/identity_settlement.hpp"
#include "host-service/session_appdata.hpp"
#include "platform/sim/winsim_sessions.hpp"
#include "tests/host-service/identity_settlement_fixture.hpp"

namespace kv {
namespace {

using service::decide_identity_plan;
using service::find_profile_identity_stores;
using service::pick_newest_identity_store;
using service::profiles_root_dir;
using service::session_user_local_appdata_dir;
using service::session_user_roaming_appdata_dir;

using test::IdentityFiles;
using test::other_identity;

using P = service::IdentityPlan;

class IdentityPlan : public test::SettlementTest {
 protected:
  // What one pass decides: the console store of session 1 and the listing of the profiles.
  service::IdentityPlan decide() {
    auto roaming = session_user_roaming_appdata_dir(1);
    std::optional<std::string> console;
    if (roaming) console = *roaming + "\\app.kelvara.desktop";
    auto plan = decide_identity_plan(kMachineStore, console, find_profile_identity_stores(profiles_root_dir()));
    EXPECT_TRUE(plan.ok()) << plan.error().one_line();
    return plan.ok() ? *plan : P::wait("(no plan: " + plan.error().one_line() + ")");
  }
};

struct PlanCase {
  const char* name;
  std::function<void()> lay_down;
  P expected;
};

TEST_F(IdentityPlan, DecisionTableOverEveryRuleAndTheChoiceOfSource) {
  const std::string console = kConsoleStore;
  const std::string bob = profile_store("bob");
  const std::string minted_unpaired = "minted-0000";
  const IdentityFiles user = test::host_identity();  // carries a pairing
  const IdentityFiles blocked_pairing =
      other_identity("m-1", R"([{"device_id":"v-9","status":"blocked"}])");  // blocked entries count
  auto no_console_user = [] { ASSERT_TRUE(winsim::logoff_session(1).ok()); };
  auto fault_listing = [] { fault("FindFirstFileW", "C:\\Users", 0, 5); };
  auto put_dest = [](IdentityFiles f) { return [f] { lay_down(kMachineStore, f); }; };
  auto both = [](std::function<void()> a, std::function<void()> b) { return [a, b] { a(); b(); }; };
  auto with_console = [console, user](std::function<void()> then) {
    return [console, user, then] {
      lay_down(console, user);
      then();
    };
  };
  IdentityFiles orphan = other_identity("m-2", R"([{"device_id":"v-3"}])");
  orphan.erase("device-id");

  const std::vector<PlanCase> cases = {
      {"1 sentinel wins over a newer console identity",
       with_console([] {
         lay_down(kMachineStore, other_identity("m-0"));
         put(machine(".identity-migrated"), "1");
       }),
       P::already_pinned()},
      {"2 orphan key heals whatever dest lists", with_console(put_dest(orphan)), P::heal_from_user(console)},
      {"3 dest identity, listing faulted, no console user",
       both(put_dest(other_identity("m-3")), both(no_console_user, fault_listing)),
       P::wait("the user profiles could not be enumerated")},
      {"4 dest identity, nobody else", both(put_dest(other_identity("m-4")), no_console_user), P::adopt_minted()},
      {"5 dest lists [] ", with_console(put_dest(other_identity("m-5", "[]"))), P::heal_from_user(console)},
      {"5 dest lists nothing readable",
       with_console([] {
         auto f = other_identity("m-5");
         f.erase("paired-clients");
         lay_down(kMachineStore, f);
       }),
       P::heal_from_user(console)},
      {"5 dest list is not JSON", with_console(put_dest(other_identity("m-5", "[{\"device_id\":"))),
       P::heal_from_user(console)},
      {"5 dest list has trailing text", with_console(put_dest(other_identity("m-5", "[1] x"))),
       P::heal_from_user(console)},
      {"6 both carry pairings (blocked counts)", with_console(put_dest(blocked_pairing)), P::keep_both(console)},
      {"7 only dest carries pairings",
       [console, blocked_pairing] {
         lay_down(console, other_identity("u-7", " [ ] "));
         lay_down(kMachineStore, blocked_pairing);
       },
       P::adopt_minted()},
      {"8 empty dest, console identity", with_console([] {}), P::migrate(console)},
      {"8 empty dest, no console user, one profile store: not adopted",
       [bob, user, no_console_user] {
         lay_down(bob, user);
         no_console_user();
       },
       P::wait(std::string(service::kNotTheConsoleUsersStore) + bob)},
      {"8 console store without identity: another profile's store is not adopted",
       [bob, user, console] {
         lay_down(console, {{"tailscale-direct", "true"}});
         lay_down(bob, user);
       },
       P::wait(std::string(service::kNotTheConsoleUsersStore) + bob)},
      {"8 console identity wins while the listing is faulted", with_console(fault_listing), P::migrate(console)},
      {"9 empty dest, listing faulted", both(no_console_user, fault_listing),
       P::wait("the user profiles could not be enumerated")},
      {"10 nothing anywhere", [] {}, P::fresh_mint()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_host_tree("C:\\ProgramData\\Kelvara");
    remove_host_tree(console);
    remove_host_tree(bob);
    if (winsim::session_state(1)->user.empty()) {
      ASSERT_TRUE(winsim::logon_session(1, "alice").ok());
    }
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    c.lay_down();
    EXPECT_EQ(service::debug_form(decide()), service::debug_form(c.expected));
  }
}

// bob leaves a store with his own keys and roster in his profile while alice, at the
// console, has none: whatever the machine-wide store holds, nothing is taken from bob's
// store, and the settlement waits with a line that names it.
TEST_F(IdentityPlan, AnotherUsersStoreIsNotAdopted) {
  const std::string bob = profile_store("bob");
  const std::string not_adopted = std::string(service::kNotTheConsoleUsersStore) + bob;
  IdentityFiles orphan = other_identity("m-2", R"([{"device_id":"v-3"}])");
  orphan.erase("device-id");
  struct Case {
    const char* name;
    std::optional<IdentityFiles> dest;
    bool alice_at_console;
    P expected;
  };
  const std::vector<Case> cases = {
      {"empty machine store, alice at the console", std::nullopt, true, P::wait(not_adopted)},
      {"empty machine store, nobody at the console", std::nullopt, false, P::wait(not_adopted)},
      {"orphan key in the machine store", orphan, true, P::wait(not_adopted)},
      {"minted machine store without pairings", other_identity("m-5", "[]"), true, P::wait(not_adopted)},
      // Nothing is copied from bob's store in these; they stand.
      {"both carry pairings", other_identity("m-6", R"([{"device_id":"v-6"}])"), true, P::keep_both(bob)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_host_tree("C:\\ProgramData\\Kelvara");
    remove_host_tree(bob);
    if (winsim::session_state(1)->user.empty()) {
      ASSERT_TRUE(winsim::logon_session(1, "alice").ok());
    }
    if (!c.alice_at_console) {
      ASSERT_TRUE(winsim::logoff_session(1).ok());
    }
    IdentityFiles bobs = test::host_identity();  // his keys, his viewer in the roster
    bobs["device-id"] = "bob-device";
    lay_down(bob, bobs);
    if (c.dest) lay_down(kMachineStore, *c.dest);
    EXPECT_EQ(service::debug_form(decide()), service::debug_form(c.expected));
  }

  // The settlement waits on it and names the store; once alice's own store holds an
  // identity, hers is the one moved up and bob's stays where it is.
  remove_host_tree("C:\\ProgramData\\Kelvara");
  ASSERT_TRUE(winsim::logon_session(1, "alice").ok());
  struct AliceClock final : Clock {
    ManualClock inner;
    int sleeps = 0;
    WallTime wall_now() override { return inner.wall_now(); }
    MonoTime mono_now() override { return inner.mono_now(); }
    void sleep_for(std::chrono::nanoseconds d) override {
      inner.advance(d);
      if (++sleeps == 2) lay_down(kConsoleStore, test::host_identity());
    }
  } clock;
  ASSERT_TRUE(service::settle_machine_wide_identity(1, clock).ok());
  const auto plans = lines_with("machine-wide identity plan");
  ASSERT_EQ(plans.size(), 3u);
  EXPECT_NE(plans[0].find("Users\\\\bob\\\\AppData"), std::string::npos) << plans[0];
  EXPECT_NE(plans[0].find("plan=Wait"), std::string::npos) << plans[0];
  EXPECT_NE(plans[2].find("plan=Migrate"), std::string::npos) << plans[2];
  EXPECT_EQ(lines_with("waiting for a console user rather than minting").size(), 1u);
  EXPECT_EQ(test::read_host_file(host(machine("device-id"))), test::host_identity().at("device-id"));
  EXPECT_EQ(test::read_host_file(host(bob + "\\device-id")), "bob-device");
}

// bob's store in his profile holds a fresh host off only for a while: then the machine
// settles without it (a machine identity of its own), with a WARN that names bob's store,
// whether alice is at the console or nobody is; bob's store is left as it was.
TEST_F(IdentityPlan, AnotherUsersStoreDoesNotHoldTheHostOff) {
  const std::string bob = profile_store("bob");
  size_t round = 0;
  for (const bool alice_at_console : {true, false}) {
    SCOPED_TRACE(alice_at_console ? "alice at the console" : "nobody at the console");
    ++round;
    remove_host_tree("C:\\ProgramData\\Kelvara");
    remove_host_tree(bob);
    if (winsim::session_state(1)->user.empty()) {
      ASSERT_TRUE(winsim::logon_session(1, "alice").ok());
    }
    if (!alice_at_console) {
      ASSERT_TRUE(winsim::logoff_session(1).ok());
    }
    IdentityFiles bobs = test::host_identity();
    bobs["device-id"] = "bob-device";
    lay_down(bob, bobs);
    struct CountingClock final : Clock {
      ManualClock inner;
      std::vector<std::chrono::nanoseconds> sleeps;
      WallTime wall_now() override { return inner.wall_now(); }
      MonoTime mono_now() override { return inner.mono_now(); }
      void sleep_for(std::chrono::nanoseconds d) override {
        sleeps.push_back(d);
        inner.advance(d);
        // Ten minutes without a decision: bob signs in, so a settlement that would wait
        // for ever ends (and the checks below fail) instead of hanging the test.
        if (sleeps.size() == 40) {
          (void)winsim::logoff_session(1);
          (void)winsim::logon_session(1, "bob");
        }
      }
    } clock;
    ASSERT_TRUE(service::settle_machine_wide_identity(1, clock).ok());
    // Polled every 15 s until the bound, then settled.
    EXPECT_EQ(clock.sleeps.size(), size_t(service::kAnotherUsersStoreWait / service::kIdentityWaitPoll));
    const auto warned = lines_with("an identity store in another user's profile is not adopted");
    ASSERT_EQ(warned.size(), round);
    EXPECT_NE(warned.back().find("Users\\\\bob\\\\AppData"), std::string::npos) << warned.back();
    EXPECT_NE(warned.back().find("plan=FreshMint"), std::string::npos) << warned.back();
    EXPECT_EQ(test::read_host_file(host(bob + "\\device-id")), "bob-device");
    EXPECT_NE(test::read_host_file(host(machine("device-id"))), "bob-device");
  }
}

TEST_F(IdentityPlan, NewestProfileStoreWinsThenTheLaterPathThenStoresWithoutTimes) {
  // Windows orders paths component by component and without case: "a" sorts before
  // "a b", which a plain text comparison ('\' after ' ') would reverse, and "Zed" after
  // both, which a comparison of bytes ('Z' before 'a') would put first.
  const std::string a = profile_store("a"), ab = profile_store("a b"), zed = profile_store("Zed");
  for (const auto& s : {a, ab, zed}) lay_down(s, other_identity(s));
  auto listed = find_profile_identity_stores("C:\\Users");
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(*listed, (std::vector<std::string>{a, ab, zed}));

  struct Times {
    const char* name;
    int a_id, a_key, ab_id, ab_key, zed_id, zed_key;
    std::string winner;
  };
  const std::vector<Times> cases = {
      {"the device-id written last", 10, 10, 20, 20, 30, 5, zed},
      {"the private key written last", 10, 40, 20, 20, 30, 5, a},
      {"a tie goes to the later path", 50, 10, 50, 10, 10, 10, ab},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    touch(a + "\\device-id", c.a_id), touch(a + "\\noise-private-key", c.a_key);
    touch(ab + "\\device-id", c.ab_id), touch(ab + "\\noise-private-key", c.ab_key);
    touch(zed + "\\device-id", c.zed_id), touch(zed + "\\noise-private-key", c.zed_key);
    EXPECT_EQ(pick_newest_identity_store(*listed), c.winner);
  }
  // A store whose times cannot be read ranks below every store with one, even when it
  // sorts last; two such stores: the later one.
  const std::string gone = profile_store("zz-gone");
  EXPECT_EQ(pick_newest_identity_store({a, gone}), a);
  EXPECT_EQ(pick_newest_identity_store({gone, profile_store("zz-gone2")}), profile_store("zz-gone2"));
}

TEST_F(IdentityPlan, ProfilesRootFollowsPublicThenSystemDrive) {
  EXPECT_EQ(profiles_root_dir(), "C:\\Users");
  set_env("PUBLIC", "C:\\Elsewhere\\Public");  // its parent does not exist
  set_env("SystemDrive", "D:");
  EXPECT_EQ(profiles_root_dir(), "D:\\Users");
  set_env("SystemDrive", nullptr);
  EXPECT_EQ(profiles_root_dir(), "C:\\Users");
  std::filesystem::create_directories(host("C:\\Profiles"));
  set_env("PUBLIC", "C:\\Profiles\\Public");
  EXPECT_EQ(profiles_root_dir(), "C:\\Profiles");
  auto failed = find_profile_identity_stores("C:\\Nowhere");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("C:\\Nowhere: ", 0), 0u) << failed.error();
}

TEST_F(IdentityPlan, SessionUserAppDataFollowsTheLoggedOnUser) {
  EXPECT_EQ(session_user_roaming_appdata_dir(1), "C:\\Users\\alice\\AppData\\Roaming");
  EXPECT_EQ(session_user_local_appdata_dir(1), "C:\\Users\\alice\\AppData\\Local");
  ASSERT_TRUE(winsim::logoff_session(1).ok());
  EXPECT_EQ(session_user_roaming_appdata_dir(1), std::nullopt);
  EXPECT_EQ(session_user_local_appdata_dir(1), std::nullopt);
  EXPECT_EQ(session_user_roaming_appdata_dir(7), std::nullopt);  // no such session
  ASSERT_TRUE(winsim::logon_session(1, "bob").ok());
  EXPECT_EQ(session_user_roaming_appdata_dir(1), "C:\\Users\\bob\\AppData\\Roaming");
  fault("GetUserProfileDirectoryW", "", 0, 122);
  EXPECT_EQ(session_user_roaming_appdata_dir(1), std::nullopt);
}

TEST_F(IdentityPlan, WindowsPathRules) {
  using namespace storage::winpath;
  EXPECT_TRUE(same_path("C:\\ProgramData\\\\Kelvara\\agent\\", "C:/ProgramData/Kelvara/agent"));
  EXPECT_FALSE(same_path("C:\\ProgramData\\Kelvara\\agent", "C:\\ProgramData\\Kelvara\\agent2"));
  for (const char* p : {"C:\\x", "C:/x", "\\\\server\\share\\x"}) EXPECT_TRUE(is_absolute(p)) << p;
  for (const char* p : {"", "x", "C:x", "\\x", "/x", "C:"}) EXPECT_FALSE(is_absolute(p)) << p;
  EXPECT_LT(compare_paths("C:\\Users\\a\\x", "C:\\Users\\a b\\x"), 0);
  EXPECT_EQ(compare_paths("C:\\Users\\\\a", "C:\\Users\\a\\"), 0);
}

}  // namespace
}  // namespace kv
