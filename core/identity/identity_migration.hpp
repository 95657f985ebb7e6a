// The upward identity leg: the desktop app's per-user store hands its identity files to
// the machine-wide store when Remote login is turned on. Also the mirror of the two
// per-user settings files kept beside the machine-wide identity, and the cleanup of the
// per-file staging siblings that an interrupted leg leaves in a store.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::storage {

// Settings files of the desktop app kept equal in the machine-wide store; never wiped.
inline constexpr std::array<std::string_view, 2> COMPANION_FILES = {"tailnet-verified-pairing", "tailscale-direct"};

enum class MigrationOutcome {
  AlreadyComplete = 0,  // the destination was already stamped; nothing was done
  Migrated = 1,
};
// The variant name: "AlreadyComplete" or "Migrated".
std::string_view debug_form(MigrationOutcome outcome);

struct CompanionChange {
  enum class Kind { Copied, Removed };
  Kind kind;
  std::string file;
  bool operator==(const CompanionChange&) const = default;
};
// Copied("tailscale-direct") or Removed("tailscale-direct").
std::string debug_form(const CompanionChange& change);

// Copies the identity files of src into dst, stamps dst with ".identity-migrated" and
// gives it the protected access list. Returns AlreadyComplete at once when dst is already
// stamped. dst absent or empty: the files are staged, flushed and protected in a
// directory beside it that is then renamed into place. dst holding other state but no
// identity file: the files are staged as flushed siblings inside it and renamed into
// place, device-id last. dst holding identity material without the sentinel is refused
// and left alone. Never changes src; the caller wipes it after success.
Result<MigrationOutcome> migrate_identity_to_machine_store(std::string_view src, std::string_view dst);

// Brings dst's companion files in line with src's: copies (staged, flushed, renamed) a
// file whose bytes differ and removes one src no longer holds. Per-file failures are
// logged and skipped. Returns the changes made.
std::vector<CompanionChange> mirror_companion_state_files(std::string_view src, std::string_view dst);

// Removes the ".<file>.migrating", ".<file>.demoting" and ".<file>.healing" siblings of
// the identity files and the ".<file>.migrating" siblings of the companion files from dir, and returns the
// names removed, in the order tried. Never fails.
std::vector<std::string> clean_identity_staging_residue(std::string_view dir);

// The suffix of the siblings that stage a heal's identity files (".device-id.healing").
inline constexpr std::string_view kHealingSuffix = ".healing";

}  // namespace kv::storage
