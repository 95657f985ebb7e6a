// Fuzz target: the readers of the stored roster, device profiles and session history, on
// outside input (the desktop app and operators write these files too).
//
// Beyond "no crash, no sanitizer report" it checks that whatever reads writes back in a
// form that reads to the same list, and that this form is stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/storage/history.hpp"
#include "core/storage/profiles.hpp"
#include "core/storage/roster.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv::storage;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto roster = decode_paired_clients(text); roster.ok()) {
    const std::string once = encode_paired_clients(*roster);
    auto again = decode_paired_clients(once);
    check(again.ok() && *again == *roster && encode_paired_clients(*again) == once);
  }
  if (auto profiles = decode_device_profiles(text); profiles.ok()) {
    const std::string once = encode_device_profiles(*profiles);
    auto again = decode_device_profiles(once);
    check(again.ok() && *again == *profiles && encode_device_profiles(*again) == once);
  }
  if (auto history = decode_session_history(text); history.ok()) {
    auto once = encode_session_history(*history);
    check(once.ok());  // every float that reads is finite, so it writes
    auto again = decode_session_history(*once);
    check(again.ok() && *again == *history);
    auto twice = encode_session_history(*again);
    check(twice.ok() && *twice == *once);
  }
  return 0;
}
