/*
 * Reads or mints the device id of a store directory and tells which identity files a store holds.
 * The mint path clears stale staging files, returns a stored id if there is one, asks whether the
 * machine-wide store owns the identity, and only then stages a new id and publishes it by rename.
 * Presence is asked in two ways: probe_path_presence folds a failure into a third value for the
 * stamp check, while store_file_present returns it as an error that the store-shape questions pass
 * on. No state is kept in memory between calls; the directory itself is the shared state.
 */
#include "core/identity/identity.hpp"

#include <optional>

#include "core/storage/guarded_fs.hpp"
#include "core/identity/identity_legs.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "platform/base/log.hpp"
#include "platform/base/random.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/file_attributes.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/pathapi.hpp"
#include "platform/win/process.hpp"
#include "platform/win/handleapi.hpp"

namespace kv::storage {

namespace {

constexpr std::string_view kDeviceIdFile = "device-id";
constexpr std::string_view kNoisePrivateKeyFile = "noise-private-key";


// Falls back to the spelling it was given when the path cannot be resolved, so a comparison can
// still be made.
std::string canonical_or_given(std::string_view dir) {
  auto r = win::final_path_name(dir);
  return r.ok() ? std::move(r).value() : std::string(dir);
}

Result<std::string> read_text(const std::string& path) {
  // The size cap is the device id's whatever path is passed, so another file would need its own
  // limit.
  KV_TRY_ASSIGN(std::string content, guarded::read_file(path, state_key_cap(kDeviceIdFile)));
  if (!utf8_valid(content)) return Error::os(win::ERROR_INVALID_DATA).context("stream did not contain valid UTF-8");
  return content;
}

}  // namespace

Result<std::string> load_or_create_device_id() {
  KV_TRY_ASSIGN(const std::string dir, state_dir());
  return get_or_create_device_id(dir);
}

namespace {

// The stored device id, none when the file is absent; an empty file or any other read
// failure is refused.
std::optional<Result<std::string>> stored_device_id(const std::string& path) {
  // An empty optional is the one answer that lets the caller mint; a Result inside it, whether id
  // or error, settles the lookup.
  auto read = read_text(path);
  if (read.ok()) {
    // Trimming comes before the emptiness test, so a file of nothing but white space is refused as
    // empty too.
    std::string id(trim_white_space(*read));
    if (!id.empty()) {
      KV_INFO(kLogTarget, "Loaded existing device ID");
      return Result<std::string>(std::move(id));
    }
    KV_WARN(kLogTarget, "device-id file exists but is empty — refusing to overwrite (manual recovery needed)");
    return Result<std::string>(Error("device-id file is empty; refusing to regenerate and overwrite"));
  }
  if (!is_not_found(read.error())) {
    KV_WARN(kLogTarget, "device-id read failed (not NotFound) — refusing to regenerate",
            log::field("error", read.error()));
    return Result<std::string>(std::move(read).error());
  }
  return std::nullopt;
}

constexpr std::string_view kMintingPrefix = ".device-id.minting.";

// Whether the process is gone: OpenProcess knows no process of that id.
bool process_is_gone(win::DWORD pid) {
  const win::HANDLE h = win::OpenProcess(win::PROCESS_QUERY_LIMITED_INFORMATION, win::FALSE, pid);
  // An exited process can still be opened while someone holds a handle to it. It then counts as
  // running, which only delays the removal of its file.
  if (h) {
    (void)win::CloseHandle(h);
    return false;
  }
  // Any other failure, such as access denied, means that a process of that id may exist, so its
  // file must stay.
  return win::GetLastError() == win::ERROR_INVALID_PARAMETER;
}

}  // namespace

void remove_stale_minting_files(std::string_view dir) {
  auto names = guarded::list_directory(dir);
  // Cleaning up is best effort: a folder that cannot be listed, or a file that cannot be deleted,
  // does not stop the mint that follows.
  if (!names.ok()) return;
  for (const auto& name : *names) {
    if (!name.starts_with(kMintingPrefix)) continue;
    const std::string_view digits = std::string_view(name).substr(kMintingPrefix.size());
    // Ten digits are enough for the largest 32-bit id, 4294967295, and keep std::stoull far from
    // overflowing. A ten-digit number above that, such as 9999999999, is caught by the range check
    // below.
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const uint64_t pid = std::stoull(std::string(digits));
    // The range check must come before the cast: 4294967297 would otherwise be cut down to process
    // id 1, and the answer would be about a different process.
    if (pid > 0xFFFFFFFFull || pid == win::GetCurrentProcessId() || !process_is_gone(static_cast<win::DWORD>(pid)))
      continue;
    if (guarded::delete_file(winpath::join(dir, name)).ok())
      KV_INFO(kLogTarget, "removed a device-id mint left by a process that is gone", log::field("file", name));
  }
}

Result<std::string> get_or_create_device_id(std::string_view dir) {
  const std::string path = winpath::join(dir, kDeviceIdFile);
  remove_stale_minting_files(dir);
  // A stored id is returned before the question of authority is asked, so the machine-wide store
  // restricts minting here but not reading.
  if (auto stored = stored_device_id(path)) return std::move(*stored);
  if (machine_store_is_authoritative()) {
    static constexpr const char* kRefusal = "refusing to mint a host device-id while the machine-wide store is authoritative";
    KV_ERROR(kLogTarget,
             std::string(kRefusal) +
                 ": the machine-wide store is stamped and coherent, so this machine's host identity lives there and "
                 "this process must not create a second one. The host role belongs to the service while Remote login "
                 "is on; the client role uses `get_or_create_client_device_id`");
    return Error(std::string(kRefusal) + ": the machine-wide identity store owns this machine's device id");
  }
  KV_TRY(guarded::create_directory_all(dir));
  const std::string id = uuid_v4();
  // The id is written whole and flushed under a name of this process's own, then published
  // by a rename that never replaces: a stop at any point leaves either no device-id or a
  // whole one, and of two processes minting at once the second adopts the first's id.
  const std::string staged = winpath::join(dir, ".device-id.minting." + std::to_string(win::GetCurrentProcessId()));
  KV_TRY(legs::write_new_file_synced(staged, id));
  if (auto st = guarded::move_file(staged, path, win::MOVEFILE_WRITE_THROUGH); !st.ok()) {
    (void)guarded::delete_file(staged);
    // If the winner's file is gone again by the time it is read, the error of the rename is
    // returned and no second attempt is made.
    if (st.error().os_code() == win::ERROR_ALREADY_EXISTS)
      if (auto stored = stored_device_id(path)) return std::move(*stored);
    return std::move(st).error();
  }
  KV_INFO(kLogTarget, "Generated new device ID (first-time create)", log::field("device_id", id));
  return id;
}

bool machine_store_is_authoritative() {
  auto dir = state_dir();
  // Without a state directory there is no marker to look for and nothing to compare with the
  // machine-wide store, so the answer is the one that prevents a mint.
  if (!dir.ok()) return true;
  // The marker unreadable counts as absent here: the machine-wide store then decides, and
  // it refuses a mint when it cannot be read.
  if (store_file_present(*dir, kTestSandboxMarker).value_or(false)) return false;
  auto machine = machine_wide_state_dir();
  // When no machine-wide directory can be named, there is no other store to defer to and minting
  // stays allowed.
  if (!machine.ok()) return false;
  return probe_machine_identity(*machine, *dir);
}

bool probe_machine_identity(std::string_view machine_dir, std::string_view user_dir) {
  // Both paths are resolved first, so two spellings of one directory match. A process whose own
  // directory is the machine-wide one must not be refused by its own stamp.
  if (winpath::same_path(canonical_or_given(machine_dir), canonical_or_given(user_dir))) return false;
  switch (classify_machine_store(machine_dir)) {
    case MachineStoreStamp::Stamped: return true;
    case MachineStoreStamp::NotStamped: return false;
    case MachineStoreStamp::Unreadable:
      KV_WARN(kLogTarget,
              "refusing to mint a host device-id while the machine-wide store cannot be read: at least one probe of "
              "the machine-wide store could not be answered (on Windows that is the PROTECTED "
              "SYSTEM+Administrators DACL seen from a Limited-integrity app), so this process must assume the "
              "machine's host identity lives there",
              log::field("machine_dir", machine_dir));
      return true;
  }
  // Reached only by a value outside the enum; it gets the answer that cannot lead to a second id.
  return true;
}

MachineStoreStamp classify_machine_store(std::string_view dir) {
  const PathPresence probes[] = {
      probe_path_presence(dir),
      probe_path_presence(winpath::join(dir, kMigrationSentinel)),
      probe_path_presence(winpath::join(dir, kDeviceIdFile)),
      probe_path_presence(winpath::join(dir, kNoisePrivateKeyFile)),
  };
  // This comes before the stamp test because one unanswered probe outweighs the others: a sentinel
  // seen beside an unreadable key is Unreadable, not NotStamped.
  for (auto p : probes)
    if (p == PathPresence::Unknown) return MachineStoreStamp::Unreadable;
  // The directory's own probe counts only through the Unknown test above. A sentinel with a device
  // id but no private key is NotStamped.
  if (probes[1] == PathPresence::Present && probes[2] == PathPresence::Present && probes[3] == PathPresence::Present)
    return MachineStoreStamp::Stamped;
  return MachineStoreStamp::NotStamped;
}

PathPresence probe_path_presence(std::string_view path) {
  auto m = guarded::file_metadata(path);
  if (m.ok()) return PathPresence::Present;
  return is_not_found(m.error()) ? PathPresence::Absent : PathPresence::Unknown;
}

Result<bool> store_file_present(std::string_view dir, std::string_view name) {
  const std::string path = winpath::join(dir, name);
  // The entry itself: a link or junction at the name, or at a folder on the way, was looked
  // at and is not the file (no link is followed, and a write replaces one). A folder that
  // cannot be opened (its list refuses the host, a fault) is a store that cannot be looked at.
  auto attrs = guarded::file_attributes(path);
  if (attrs.ok()) return !(*attrs & win::FILE_ATTRIBUTE_REPARSE_POINT);
  if (is_not_found(attrs.error()) || guarded::is_reparse_refusal(attrs.error())) return false;
  return std::move(attrs).error().context("look at " + path);
}

// Looks at the key only when there is no device id, so with the id present a key that cannot be
// looked at causes no error.
Result<bool> store_holds_identity_material(std::string_view dir) {
  KV_TRY_ASSIGN(const bool id, store_file_present(dir, kDeviceIdFile));
  if (id) return true;
  return store_file_present(dir, kNoisePrivateKeyFile);
}

// Coherent means that device id and private key are both there; the public key, token and roster
// are not asked about, and no content is read.
Result<bool> store_identity_is_coherent(std::string_view dir) {
  KV_TRY_ASSIGN(const bool id, store_file_present(dir, kDeviceIdFile));
  if (!id) return false;
  return store_file_present(dir, kNoisePrivateKeyFile);
}

// An orphan is a private key without the device id it belonged to; a store with neither file gives
// false.
Result<bool> store_has_orphan_noise_key(std::string_view dir) {
  KV_TRY_ASSIGN(const bool id, store_file_present(dir, kDeviceIdFile));
  if (id) return false;
  return store_file_present(dir, kNoisePrivateKeyFile);
}

// The migration sentinel is not one of IDENTITY_FILES, so a store that holds only the sentinel
// counts as empty.
Result<bool> identity_store_is_empty(std::string_view dir) {
  for (auto name : IDENTITY_FILES) {
    KV_TRY_ASSIGN(const bool there, store_file_present(dir, name));
    if (there) return false;
  }
  return true;
}

Result<bool> migration_sentinel_present(std::string_view dir) { return store_file_present(dir, kMigrationSentinel); }

Result<std::vector<std::string>> present_identity_files(std::string_view dir) {
  std::vector<std::string> out;
  for (auto name : IDENTITY_FILES) {
    // One failed look ends the walk with an error, so a caller never gets a list that silently
    // lacks a file.
    KV_TRY_ASSIGN(const bool there, store_file_present(dir, name));
    if (there) out.emplace_back(name);
  }
  return out;
}

std::vector<std::string> wipe_identity_files(std::string_view dir) {
  // Once the sentinel is gone, classify_machine_store no longer calls the store Stamped, and as
  // long as the device id remains, a key left by a stopped wipe is not taken for an orphan.
  static constexpr std::string_view kRemovalOrder[] = {kMigrationSentinel, "noise-private-key", "noise-public-key",
                                                       "agent-token",      "paired-clients",    "device-id"};
  std::vector<std::string> survivors;
  for (auto name : kRemovalOrder) {
    auto st = guarded::delete_file(winpath::join(dir, name));
    // A failed removal is recorded and the loop goes on, so one locked file does not keep the
    // others from being deleted.
    if (st.ok() || is_not_found(st.error())) continue;
    KV_WARN(kLogTarget, "could not remove identity file", log::field("file", name), log::field("error", st.error()),
            log::field("dir", dir));
    survivors.emplace_back(name);
  }
  return survivors;
}

// CREATE_ALWAYS empties an existing file before the new bytes arrive, so a stop in between can
// leave it empty or cut short. Where a reader must never see that, stage and rename as
// get_or_create_device_id does.
Status write_file_synced(std::string_view path, std::string_view bytes) {
  KV_TRY_ASSIGN(win::File f, guarded::create_file(path, win::GENERIC_WRITE,
                                              win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                                              win::CREATE_ALWAYS));
  KV_TRY(f.write_all(bytes));
  return f.flush();
}

}  // namespace kv::storage
