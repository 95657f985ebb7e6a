// Fuzz target: the open record of a file-pipe pull or push, on outside input.
//
// Beyond "no crash, no sanitizer report": a record that reads has three UTF-8 strings,
// and encoded again it reads as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "host-service/file_pipe/records.hpp"
#include "platform/base/utf.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace s = kv::service;
  auto open = s::parse_transfer_open(std::span<const uint8_t>(data, size));
  if (!open) return 0;
  check(size >= 10);
  check(kv::utf8_valid(open->root_id) && kv::utf8_valid(open->rel_path) && kv::utf8_valid(open->file_name));
  auto again = s::encode_transfer_open(open->number, open->root_id, open->rel_path, open->file_name);
  check(again.has_value());
  check(again->size() <= size);
  check(s::parse_transfer_open(*again) == open);
  return 0;
}
