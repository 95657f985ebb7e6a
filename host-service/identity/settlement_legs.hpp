// Carrying out a machine-wide identity plan: the migration up from a user's store, the
// heal that replaces a minted identity with a user's (setting the minted one aside), the
// adoption of a minted identity, keeping both, the fresh store, and the marker files that
// record where the machine-wide identity came from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host-service/identity/identity_plan.hpp"
#include "platform/base/error.hpp"

namespace kv::service {

// One origin word: "migrated", "minted-at-login-screen" or "fresh".
inline constexpr std::string_view kOriginMarker = ".identity-origin";
// The path of the per-user store the identity came from.
inline constexpr std::string_view kOriginUserMarker = ".identity-origin-user";
inline constexpr std::string_view kOriginMigrated = "migrated";
inline constexpr std::string_view kOriginMintedAtLoginScreen = "minted-at-login-screen";
inline constexpr std::string_view kOriginFresh = "fresh";
// Set-aside folders: "minted-" + device id (or "unknown") + ".bak".
inline constexpr std::string_view kSetAsidePrefix = "minted-";

struct PerUserWipeOutcome {
  enum class Kind { Wiped, RefusedDestinationNotSettled, RefusedDeviceIdMismatch, NothingToWipe };
  Kind kind = Kind::NothingToWipe;
  std::vector<std::string> survivors;  // Wiped: the identity files whose removal failed
  bool operator==(const PerUserWipeOutcome&) const = default;
};
// "Wiped { survivors: [...] }", or the variant name.
std::string debug_form(const PerUserWipeOutcome& outcome);

// The store's paired-clients is a JSON array with at least one element (of any kind); a
// roster that is absent or is no such array carries none. A roster that cannot be read
// (refused, a link, too large, no answer) is an error: it may carry pairings.
Result<bool> store_carries_pairings(std::string_view dir);

// The absolute path named by dir\.identity-origin-user (trimmed); none when it is absent,
// unreadable, empty or relative.
std::optional<std::string> read_identity_origin_profile(std::string_view dir);
// Writes dest\.identity-origin-user (flushed sibling, then a rename); logs either way and
// never fails.
void record_identity_origin_profile(std::string_view dest, std::string_view source);
// Writes ".identity-origin" with the word, then ".identity-migrated" with "1", each through
// a flushed sibling and a rename; the first failure is returned.
Status stamp_identity_origin(std::string_view dest, std::string_view word);

// Wipes the per-user store only when the machine-wide store is stamped, coherent and holds
// the very same device-id bytes.
PerUserWipeOutcome settle_per_user_identity(std::string_view source, std::string_view dest);

// Moves dest's identity files into a new "minted-<id>.bak" folder ("-2", "-3", ... before
// ".bak" when the name is taken; an interrupted set-aside of the same id is resumed in its
// own folder). None when an earlier set-aside exists and dest holds the source's identity
// already (equal device ids, or no device id and only files equal to the source's).
Result<std::optional<std::string>> set_aside_minted_identity(std::string_view dest, std::string_view source);
// Sets the minted identity aside and replaces it with the source's (flushed siblings,
// device id renamed last); the per-user store is only read.
Status heal_from_user_store(std::string_view source, std::string_view dest);

// The plan's leg (AlreadyPinned and Wait have none).
Status run_identity_leg(const IdentityPlan& plan, std::string_view dest);

}  // namespace kv::service
