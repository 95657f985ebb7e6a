/*
 * Maps a state key to a file and reads or replaces that file whole. Both directions check the key
 * first, then resolve the directory, then touch the disk, so a refused key causes no file access.
 * The only state held in memory is the pinned directory, guarded by a mutex; it is consulted again
 * on every call, so pinning belongs before the first read or write.
 */
#include "core/storage/state_store.hpp"

#include <mutex>
#include <optional>

#include "core/storage/guarded_fs.hpp"
#include "core/storage/win_path.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/heap.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/shlobj.hpp"

namespace kv::storage {

namespace {

struct OverrideCell {
  std::mutex mu;
  std::optional<std::string> dir;
};

OverrideCell& override_cell() {
  // Leaking the cell keeps its mutex usable by code that still runs during static destruction.
  static OverrideCell* cell = new OverrideCell;  // process-wide, never destroyed
  return *cell;
}

std::optional<std::string> pinned_dir() {
  auto& cell = override_cell();
  std::lock_guard lock(cell.mu);
  // Returns a copy, so callers do their file work without holding the lock.
  return cell.dir;
}

// The user's roaming application-data folder, or "." when it cannot be resolved.
std::string per_user_base() {
  win::PWSTR path = nullptr;
  const win::HRESULT hr = win::SHGetKnownFolderPath(win::FOLDERID_RoamingAppData, 0, nullptr, &path);
  std::optional<std::string> base;
  if (win::SUCCEEDED(hr) && path) base = utf16_to_utf8(std::u16string_view(path));
  // Runs on failure too, since the caller must free the path either way and null is accepted. The
  // text was already copied into base.
  win::CoTaskMemFree(path);
  return base.value_or(".");
}

}  // namespace

bool is_not_found(const Error& e) {
  const auto& os = e.os_error();
  // The is_hresult test keeps an HRESULT with the same number from passing as absence.
  return os && !os->is_hresult && (os->code == win::ERROR_FILE_NOT_FOUND || os->code == win::ERROR_PATH_NOT_FOUND);
}

Result<std::string> state_dir() {
  std::string dir;
  if (auto pinned = pinned_dir()) dir = std::move(*pinned);
  else dir = winpath::join(per_user_base(), "kelvara-agent");
  // Runs for reads as well, so on a fresh profile a read fails with file not found inside an
  // existing directory.
  KV_TRY(guarded::create_directory_all(dir));
  return dir;
}

bool set_state_dir_override(std::string dir) {
  auto& cell = override_cell();
  std::lock_guard lock(cell.mu);
  // Tests whether a value is set, not its text, so even an empty string counts as the pin.
  if (cell.dir) return false;
  cell.dir = std::move(dir);
  return true;
}

void clear_state_dir_override_for_tests() {
  auto& cell = override_cell();
  std::lock_guard lock(cell.mu);
  cell.dir.reset();
}

Result<std::string> machine_wide_state_dir() {
  const std::string base = win::get_environment_variable("PROGRAMDATA").value_or("C:\\ProgramData");
  return winpath::join(winpath::join(base, "Kelvara"), "agent");
}

Status check_state_key(std::string_view key) {
  // The key becomes a file name, so separators and ".." could lead out of the directory. Single
  // dots pass, as in "paired-clients.corrupt".
  if (key.empty() || key.find('/') != std::string_view::npos || key.find('\\') != std::string_view::npos ||
      key.find("..") != std::string_view::npos) {
    return Error("Invalid state key: " + std::string(key));
  }
  return ok();
}

uint64_t state_key_cap(std::string_view key) {
  for (const std::string_view list : {keys::kPairedClients, keys::kDeviceProfiles, keys::kSessionHistory,
                                      keys::kHostExtraRoots})
    if (key == list) return kMaxStoredListBytes;
  return kMaxStateKeyBytes;
}

Result<std::string> read_state_key(std::string_view key) {
  KV_TRY(check_state_key(key));
  KV_TRY_ASSIGN(const std::string dir, state_dir());
  KV_TRY_ASSIGN(const std::string content, guarded::read_file(winpath::join(dir, key), state_key_cap(key)));
  // read_stored_document looks for this code to tell damaged text from a failed read.
  if (!utf8_valid(content)) return Error::os(win::ERROR_INVALID_DATA).context("stream did not contain valid UTF-8");
  return std::string(trim_white_space(content));
}

Status write_state_key(std::string_view key, std::string_view content) {
  KV_TRY(check_state_key(key));
  KV_TRY_ASSIGN(const std::string dir, state_dir());
  const std::string tmp = winpath::join(dir, "." + std::string(key) + ".tmp");
  // DELETE access is needed because the rename below acts on this open handle.
  KV_TRY_ASSIGN(win::File f, create_new_file(tmp, win::GENERIC_WRITE | win::DELETE, win::FILE_SHARE_READ));
  KV_TRY(f.write_all(content));
  // Flushed before the rename: a power loss must never leave the key holding an empty
  // or partial file in place of its previous content.
  KV_TRY(f.flush());
  return guarded::rename_open_file(f, winpath::join(dir, key), /*replace_if_exists=*/true);
}

Result<win::File> create_new_file(std::string_view path, win::DWORD access, win::DWORD share) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    if (auto st = guarded::delete_file(path); !st.ok() && !is_not_found(st.error())) return std::move(st).error();
    auto f = guarded::create_file(path, access, share, win::CREATE_NEW);
    // Only a name taken again after the delete is retried; the third attempt returns its result
    // whatever it is.
    if (f.ok() || attempt == kAttempts || f.error().os_code() != win::ERROR_FILE_EXISTS) return f;
  }
}

uint64_t unix_now_secs() {
  win::FILETIME ft;
  win::GetSystemTimeAsFileTime(&ft);
  const uint64_t t = uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
  constexpr uint64_t kUnixEpoch = 116444736000000000ull;
  // Without the lower bound the unsigned subtraction would wrap to a huge time.
  if (t >= (uint64_t(1) << 63) || t < kUnixEpoch) return 0;  // before 1970 (or before 1601)
  // FILETIME counts 100 ns ticks: 25,000,000 past the epoch gives 2 seconds.
  return (t - kUnixEpoch) / 10'000'000;
}

}  // namespace kv::storage
