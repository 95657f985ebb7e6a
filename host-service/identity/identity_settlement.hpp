// The helper's machine-wide identity settlement: before the helper serves, decide which
// identity the machine-wide store holds (never starting on a store that would orphan
// existing pairings), carry the decision out, protect and check the store's access list,
// and pin this process's state directory to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host-service/identity/identity_plan.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace kv::service {

// The desktop app's per-user store inside a roaming application-data folder.
inline constexpr std::string_view kDesktopStoreName = "app.kelvara.desktop";
inline constexpr std::string_view kProfilesNotEnumerated = "the user profiles could not be enumerated";
inline constexpr std::chrono::seconds kIdentityWaitPoll{15};
// How long a store in another user's profile may hold the settlement off: then the machine
// settles as if no user store existed (a machine identity of its own).
inline constexpr std::chrono::seconds kAnotherUsersStoreWait{120};
// The Wait reason of a plan whose source is not the console user's store: this text, then
// the store's path.
inline constexpr std::string_view kNotTheConsoleUsersStore =
    "an identity store outside the console user's profile is not adopted without the operator: ";

// The profile stores holding identity material, sorted by path, or the enumeration's
// error text ("<root>: <system error>").
using ProfileStores = Result<std::vector<std::string>, std::string>;

// The parent of %PUBLIC% when that is an existing folder, else %SystemDrive% (or "C:")
// followed by "\Users".
std::string profiles_root_dir();
// <root>\<entry>\AppData\Roaming\app.kelvara.desktop for each entry of the root that holds
// identity material, in ascending path order. A root that another process holds open
// without sharing its reading (which any user may do to the profiles' folder) cannot be
// listed: its entries are then the profiles the registry's profile list records in the
// root (read with reg.exe, within 10 s) and the public profile, each looked at by its own
// path.
ProfileStores find_profile_identity_stores(std::string_view root);
// The store whose device-id or noise-private-key was written last; a store whose two
// times cannot be read ranks below all others; on a tie the later one in the list wins.
// A profile store that cannot be looked at is listed too: it may hold an identity.
std::string pick_newest_identity_store(const std::vector<std::string>& stores);
// The decision table over the machine-wide store, the console user's store and the
// profile stores. An identity is moved or healed into the machine-wide store only from the
// console user's own store: a plan that would take another profile's store waits instead,
// naming that store (any user can leave a store with his own keys and roster in his
// profile); so does a plan that would need to look at another profile's store that cannot
// be looked at. The machine-wide store or the console user's store that cannot be looked
// at is an error, never taken for one without an identity (which would plan a mint).
Result<IdentityPlan> decide_identity_plan(std::string_view dest, const std::optional<std::string>& console_store,
                                          const ProfileStores& profiles);

// Sets the state-directory override and the evidence folder (each set once), then checks
// that state_dir() resolves to dest; a mismatch or failure is logged, never returned.
void pin_machine_state_dir(std::string_view dest);

// The whole settlement for the helper of `session`. Blocks, sleeping 15 s on `clock`
// between passes, while the decision is Wait. Errors end the helper before it serves.
Status settle_machine_wide_identity(uint32_t session, Clock& clock = process_clock());

}  // namespace kv::service
