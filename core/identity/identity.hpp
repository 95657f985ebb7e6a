// The host's identity files in a store directory: the device id (read, or minted once),
// side-effect-free probes of a store's shape, the wipe of an identity, and the flushed
// in-place write that the identity legs use.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::storage {

// The identity files of a store directory, in the order they are probed.
inline constexpr std::array<std::string_view, 5> IDENTITY_FILES = {
    "device-id", "noise-private-key", "noise-public-key", "agent-token", "paired-clients"};
// Stamps a store as the finished result of a migration; holds "1".
inline constexpr std::string_view kMigrationSentinel = ".identity-migrated";
// In a process's own state directory: the machine-wide store is never authoritative for it.
inline constexpr std::string_view kTestSandboxMarker = ".kelvara-test-sandbox";

enum class PathPresence { Present, Absent, Unknown };
enum class MachineStoreStamp { Stamped, NotStamped, Unreadable };

// The device id of this process's state directory (get_or_create_device_id there).
Result<std::string> load_or_create_device_id();

// The device id stored in dir\device-id, trimmed. When the file is absent, mints a
// random version-4 UUID, unless the machine-wide store is authoritative: written flushed
// to a sibling of this process's own (".device-id.minting.<pid>") and published by a
// rename that never replaces, so a stop leaves no id or a whole one, and a process that
// loses the race to another minter adopts that one's id. Refuses an empty file and any
// read failure but not-found, leaving the store unchanged.
Result<std::string> get_or_create_device_id(std::string_view dir);
// Deletes the ".device-id.minting.<pid>" files in dir whose process is gone (a mint that
// stopped before its rename); get_or_create_device_id does this first.
void remove_stale_minting_files(std::string_view dir);

// Whether the machine-wide store owns this machine's device id for this process: yes when
// the state directory cannot be had; no when the sandbox marker is in it; else
// probe_machine_identity.
bool machine_store_is_authoritative();
// Yes when the machine-wide directory is another directory than the user's and is
// stamped, or cannot be read.
bool probe_machine_identity(std::string_view machine_dir, std::string_view user_dir);
// Probes the directory, its sentinel, device-id and noise-private-key, all four always.
MachineStoreStamp classify_machine_store(std::string_view dir);
// Present when the metadata can be read, Absent on not-found, Unknown on any other error.
PathPresence probe_path_presence(std::string_view path);

// The probes of a store's shape. A file is present when it is there as a file or folder
// of its own, and absent when it is not found (nor the store) or is a link or junction (at
// its name or at a folder on the way: no link is followed, so no file is there); any other
// failure to look at it (a folder or file the host cannot open) is an error naming it: a
// store that cannot be looked at is never taken for one without an identity.
Result<bool> store_file_present(std::string_view dir, std::string_view name);
Result<bool> store_holds_identity_material(std::string_view dir);
Result<bool> store_identity_is_coherent(std::string_view dir);
Result<bool> store_has_orphan_noise_key(std::string_view dir);
Result<bool> identity_store_is_empty(std::string_view dir);
Result<bool> migration_sentinel_present(std::string_view dir);
// The names of IDENTITY_FILES present in dir, in table order.
Result<std::vector<std::string>> present_identity_files(std::string_view dir);

// Removes the sentinel first, then the key files, the token and the roster, and the
// device id last. Returns the files that could not be removed (absent ones are skipped).
std::vector<std::string> wipe_identity_files(std::string_view dir);

// Writes the bytes in place (created or truncated, shared for read, write and delete)
// and flushes them to stable storage.
Status write_file_synced(std::string_view path, std::string_view bytes);

}  // namespace kv::storage
