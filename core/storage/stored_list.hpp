// Reading a stored JSON list for a read-modify-write, shared by the roster, the device
// profiles and the session history. Only an absent key reads as an empty list: any other
// read failure stops the change, so a passing sharing violation cannot make the next
// write replace every record with nothing. A document that cannot be read as the list
// (bad UTF-8 or a parse error) is logged, counts as empty, and is kept under
// "<key>.corrupt" before anything replaces it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/state_store.hpp"
#include "platform/base/error.hpp"
#include "platform/base/log.hpp"

namespace kv::storage {

// A stored document as read for a change: absent, its text, or content that is not text.
struct StoredDocument {
  bool absent = false;
  std::string text;
  std::optional<Error> not_text;  // the read's invalid-data error when the bytes are not UTF-8
};

// read_state_key, with absence and non-UTF-8 content told apart from the other failures,
// which are returned.
Result<StoredDocument> read_stored_document(std::string_view key);

template <class T>
struct LoadedList {
  std::vector<T> items;
  bool corrupt = false;  // the stored document could not be read as the list
};

// Reads and decodes a stored list. `warning` is logged with the field error when the
// document is not a valid list.
template <class T, class Decode>
Result<LoadedList<T>> load_list_for_change(std::string_view key, std::string_view warning, Decode decode) {
  KV_TRY_ASSIGN(StoredDocument doc, read_stored_document(key));
  LoadedList<T> out;
  if (doc.absent) return out;
  Result<std::vector<T>> list = doc.not_text ? Result<std::vector<T>>(std::move(*doc.not_text)) : decode(doc.text);
  if (!list.ok()) {
    KV_WARN(kLogTarget, warning, log::field("error", list.error()));
    out.corrupt = true;
    return out;
  }
  out.items = std::move(list).value();
  return out;
}

// The same for readers: every failure gives the empty list.
template <class T, class Decode>
std::vector<T> load_list(std::string_view key, std::string_view warning, Decode decode) {
  auto loaded = load_list_for_change<T>(key, warning, decode);
  if (!loaded.ok()) return {};
  return std::move(loaded->items);
}

// Keeps the current bytes of `key` under "<key>.corrupt" (one copy, replaced by the next
// one) before a change replaces a document that could not be read. An absent key keeps
// nothing.
Status keep_corrupt_copy(std::string_view key);

}  // namespace kv::storage
