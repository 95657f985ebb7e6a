#include "core/storage/stored_list.hpp"

#include "core/storage/guarded_fs.hpp"
#include "core/storage/win_path.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/types.hpp"

namespace kv::storage {

Result<StoredDocument> read_stored_document(std::string_view key) {
  StoredDocument doc;
  auto text = read_state_key(key);
  if (text.ok()) {
    doc.text = std::move(text).value();
    return doc;
  }
  if (is_not_found(text.error())) {
    doc.absent = true;
    return doc;
  }
  if (text.error().os_code() == win::ERROR_INVALID_DATA) {
    // Invalid data is either bytes that are not UTF-8 (damaged content, handled like a
    // parse error) or a failure of the read itself: a look at the raw bytes tells which.
    KV_TRY_ASSIGN(const std::string dir, state_dir());
    auto raw = guarded::read_file(winpath::join(dir, key), state_key_cap(key));
    if (raw.ok() && !utf8_valid(*raw)) {
      doc.not_text = std::move(text).error();
      return doc;
    }
  }
  return std::move(text).error();
}

Status keep_corrupt_copy(std::string_view key) {
  KV_TRY_ASSIGN(const std::string dir, state_dir());
  auto raw = guarded::read_file(winpath::join(dir, key), state_key_cap(key));
  if (!raw.ok()) {
    if (is_not_found(raw.error())) return ok();
    return std::move(raw).error();
  }
  const std::string copy = std::string(key) + ".corrupt";
  KV_TRY(write_state_key(copy, *raw));
  KV_WARN(kLogTarget, "kept the unreadable content before replacing it", log::field("key", key),
          log::field("copy", copy));
  return ok();
}

}  // namespace kv::storage
