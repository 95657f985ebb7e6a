// The downward identity leg: when Remote login is turned off, the machine-wide identity
// moves back into a user's per-user store with the same device id, keys, agent token and
// roster. A different identity already in that store is never overwritten: it is moved
// aside into a "displaced-" backup, or, when it is only a lone device id with nothing
// paired to it, discarded.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/untrusted_read.hpp"
#include "platform/base/error.hpp"

namespace kv::storage {

// Written in the per-user store once a demotion has put the identity there.
inline constexpr std::string_view kDemotedMarker = ".identity-demoted";
// More "displaced-" entries than this in one store raise the alarm log.
inline constexpr size_t DISPLACED_BACKUP_ALARM = 3;

enum class DemotionOutcome { AlreadyDemoted, Demoted, DemotedDisplacingDifferentIdentity };
// The variant name.
std::string_view debug_form(DemotionOutcome outcome);

struct DemotionReport {
  DemotionOutcome outcome = DemotionOutcome::AlreadyDemoted;
  // Identity files that could not be wiped from the machine-wide store.
  std::vector<std::string> survivors;
  // The backup directory that received the per-user store's own, different identity.
  std::optional<std::string> displaced;
  // The device id of a lone, pairing-less device-id file that was removed.
  std::optional<std::string> discarded_stray;
  size_t displaced_backup_count = 0;
  // The number of identity files moved.
  size_t files = 0;
};

// Moves the machine-wide identity of src into the per-user store dst: the files are
// staged there as flushed ".<file>.demoting" siblings, dst's own different identity is
// moved aside (or a lone device id discarded), the staged files are renamed into place
// with device-id last, ".identity-demoted" is written, and only then is src wiped.
// Refuses a PARTIAL src (identity files without both device-id and noise-private-key)
// and an src without identity when dst holds no coherent one either; answers
// AlreadyDemoted when src is empty and dst is coherent. Safe to run again after an
// interruption at any point. A file of dst that does not answer a read within
// kUntrustedReadDeadline fails it before anything of dst is overwritten.
Result<DemotionReport> demote_identity_to_user_store(std::string_view src, std::string_view dst);

// How the hand-back treats the per-user store, which its user can hold.
struct HandBackOptions {
  // The most one read of a file of the per-user store may take: one that gives no answer
  // fails the hand-back ("could not read <path> within <deadline>"), since what the file
  // holds (another identity?) cannot be told.
  std::chrono::milliseconds read_deadline = kUntrustedReadDeadline;
  // Told before each look at, read or change of the per-user store what it is ("write
  // <path>", "rename <path> to <path>"); answering false ends the hand-back there, before
  // that operation. A caller that gave the hand-back up makes it stop at its next step.
  std::function<bool(const std::string& next)> step;
};

// demote_identity_to_user_store up to the marker in dst, src not wiped: the identity is
// then in both stores (survivors empty; files, displaced_backup_count set). Stopped
// anywhere, src still holds the whole identity.
Result<DemotionReport> hand_identity_to_user_store(std::string_view src, std::string_view dst,
                                                   const HandBackOptions& options = {});
// The rest, for a hand-back that succeeded: src wiped (survivors set), the alarm and the
// outcome logged. Nothing for AlreadyDemoted.
void finish_demotion(std::string_view src, std::string_view dst, DemotionReport& report);

// Moves dir's device-id, noise-private-key, noise-public-key, agent-token, paired-clients
// and ".identity-migrated", those present, into a new directory
// displaced-<device id or "unknown">-<unix secs>[-<n>].bak inside dir. Returns its path.
Result<std::string> displace_user_identity(std::string_view dir);

// dir's trimmed device id when dir holds a device id and none of the key pair, agent
// token or roster; else none.
std::optional<std::string> lone_device_id(std::string_view dir);

// Whether dir holds a device-id or noise-private-key whose bytes differ from the
// machine's (a file the machine does not have differs too; an unreadable file does not; a
// file that gives no answer within kUntrustedReadDeadline counts as differing).
bool user_store_identity_differs(std::string_view dir, const std::optional<std::string>& machine_device_id,
                                 const std::optional<std::string>& machine_private_key);

// Entries of dir whose name begins with "displaced-"; 0 when dir cannot be listed.
size_t count_displaced_backups(std::string_view dir);

}  // namespace kv::storage
