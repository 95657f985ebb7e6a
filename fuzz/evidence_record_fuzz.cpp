// Fuzz target: the reader of stored session records, on arbitrary file content.
//
// Beyond "no crash, no sanitizer report" it checks that a record that reads is written back
// as a document that reads to the same record and is written identically again, and that
// the same record with a stray byte after it no longer reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host-runtime/evidence/session_record.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = kv::evidence::deserialize_session_record(text);
  if (!record.ok()) return 0;
  const std::string written = kv::evidence::serialize_session_record(*record);
  auto again = kv::evidence::deserialize_session_record(written);
  check(again.ok() && *again == *record);
  check(kv::evidence::serialize_session_record(*again) == written);
  check(!kv::evidence::deserialize_session_record(std::string(text) + "x").ok());
  return 0;
}
