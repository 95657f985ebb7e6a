#include "core/storage/held_key.hpp"

#include <thread>

#include "core/storage/guarded_fs.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"

namespace kv::storage {

HeldStateKey::~HeldStateKey() {
  if (!file_) return;
  file_.reset();
  // Only our own leftover: a sibling another writer made meanwhile is held without delete
  // sharing, and the delete then fails.
  (void)guarded::delete_file(sibling_);
}

Result<std::optional<std::string>> HeldStateKey::read() const {
  auto text = read_state_key(key_);
  if (text) return std::optional<std::string>(std::move(*text));
  if (is_not_found(text.error())) return std::optional<std::string>();
  return std::move(text).error();
}

Status HeldStateKey::commit(std::string_view content) {
  if (!file_) return Error("the hold on state key " + key_ + " has ended");
  KV_TRY_ASSIGN(const std::string dir, state_dir());
  win::File& f = *file_;
  Status done = f.write_all(content);
  // Flushed before the rename: a power loss never leaves the key empty or partial.
  if (done) done = f.flush();
  if (done) done = guarded::rename_open_file(f, winpath::join(dir, key_), /*replace_if_exists=*/true);
  if (done) file_.reset();  // renamed: nothing is left to take away
  return done;
}

Result<HeldStateKey> hold_state_key(std::string_view key) {
  KV_TRY(check_state_key(key));
  KV_TRY_ASSIGN(const std::string dir, state_dir());
  const std::string sibling = winpath::join(dir, "." + std::string(key) + ".tmp");
  // Another holder keeps the sibling for one read-modify-write: wait for it, in real time
  // (it runs in another thread or process), within a bound.
  const auto until = std::chrono::steady_clock::now() + kStateKeyHoldWait;
  for (;;) {
    auto f = create_new_file(sibling, win::GENERIC_WRITE | win::DELETE, win::FILE_SHARE_READ);
    if (f) return HeldStateKey(std::string(key), sibling, std::move(*f));
    if (f.error().os_code() != win::ERROR_SHARING_VIOLATION || std::chrono::steady_clock::now() >= until)
      return std::move(f).error();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace kv::storage
