// A state key held across a read-modify-write. Its temporary sibling ".<key>.tmp" (the
// one every writer of the key makes, see write_state_key) is made and kept open without
// write or delete sharing from before the read until the new content is renamed over the
// key, so no other writer of the key, in any process, lands between the read and the
// write: a plain writer is refused with ERROR_SHARING_VIOLATION meanwhile, and another
// holder waits for its turn.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/win/fileapi.hpp"

namespace kv::storage {

// How long a holder waits for another one to finish before it gives up with the sharing
// violation.
inline constexpr std::chrono::milliseconds kStateKeyHoldWait{10000};

class HeldStateKey {
 public:
  HeldStateKey(HeldStateKey&& o) noexcept
      : key_(std::move(o.key_)), sibling_(std::move(o.sibling_)), file_(std::move(o.file_)) {
    o.file_.reset();
  }
  HeldStateKey& operator=(HeldStateKey&&) noexcept = delete;
  HeldStateKey(const HeldStateKey&) = delete;
  HeldStateKey& operator=(const HeldStateKey&) = delete;
  // A hold given up without a commit leaves the key as it was and takes its sibling away.
  ~HeldStateKey();

  // The key's content now (read_state_key's text); none when it is absent.
  Result<std::optional<std::string>> read() const;
  // Writes the content to the held sibling, flushes it and renames it over the key; the
  // hold ends either way.
  Status commit(std::string_view content);

 private:
  friend Result<HeldStateKey> hold_state_key(std::string_view key);
  HeldStateKey(std::string key, std::string sibling, win::File file)
      : key_(std::move(key)), sibling_(std::move(sibling)), file_(std::move(file)) {}
  std::string key_;
  std::string sibling_;
  std::optional<win::File> file_;
};

// Holds the key of this process's state directory, waiting up to kStateKeyHoldWait while
// another writer holds it.
Result<HeldStateKey> hold_state_key(std::string_view key);

}  // namespace kv::storage
