// Fuzz target: the readers of the recovery endpoint and of the recovery authority's
// receipt (the decrypted reply of the relay), on outside input.
//
// Beyond "no crash, no sanitizer report" it checks that a record that reads still reads
// the same with white space added around it, and no longer reads with a stray byte after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/storage/recovery_records.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string padded = " \r\n\t" + std::string(text) + "\t\n\r ";
  const std::string trailed = std::string(text) + "x";

  if (auto e = kv::storage::parse_recovery_endpoint_json(text); e.ok()) {
    auto again = kv::storage::parse_recovery_endpoint_json(padded);
    check(again.ok() && again->relay_url == e->relay_url && again->public_key == e->public_key);
    check(!kv::storage::parse_recovery_endpoint_json(trailed).ok());
  }
  if (auto r = kv::storage::parse_recovery_token_json(text); r.ok()) {
    auto again = kv::storage::parse_recovery_token_json(padded);
    check(again.ok() && again->epoch == r->epoch && again->token == r->token);
    check(!kv::storage::parse_recovery_token_json(trailed).ok());
  }
  return 0;
}
