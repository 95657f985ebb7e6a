// What the helper's identity settlement decided for the machine-wide store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::service {

struct IdentityPlan {
  enum class Kind : uint8_t {
    AlreadyPinned = 0,  // the machine-wide store carries the migration sentinel
    Migrate = 1,        // no identity there; move the user's up
    HealFromUser = 2,   // partial, or minted without pairings, while a user holds a real one
    AdoptMinted = 3,    // keep the un-sentineled identity and stamp it
    KeepBoth = 4,       // both carry pairings; touch neither
    FreshMint = 5,      // no identity anywhere
    Wait = 6,           // cannot decide safely yet
  };
  Kind kind = Kind::Wait;
  std::string source;  // Migrate, HealFromUser, KeepBoth: the per-user store
  std::string reason;  // Wait

  static IdentityPlan already_pinned() { return {Kind::AlreadyPinned, {}, {}}; }
  static IdentityPlan migrate(std::string s) { return {Kind::Migrate, std::move(s), {}}; }
  static IdentityPlan heal_from_user(std::string s) { return {Kind::HealFromUser, std::move(s), {}}; }
  static IdentityPlan adopt_minted() { return {Kind::AdoptMinted, {}, {}}; }
  static IdentityPlan keep_both(std::string s) { return {Kind::KeepBoth, std::move(s), {}}; }
  static IdentityPlan fresh_mint() { return {Kind::FreshMint, {}, {}}; }
  static IdentityPlan wait(std::string r) { return {Kind::Wait, {}, std::move(r)}; }
  bool operator==(const IdentityPlan&) const = default;
};

// The variant name, then its payload field: `Migrate { source: "C:\\Users\\..." }`,
// `Wait { reason: "..." }`, `FreshMint`.
std::string debug_form(const IdentityPlan& plan);
std::string_view plan_name(IdentityPlan::Kind kind);
// An optional path as log fields show it: `Some("C:\\...")` or `None`.
std::string debug_form(const std::optional<std::string>& path);

}  // namespace kv::service
