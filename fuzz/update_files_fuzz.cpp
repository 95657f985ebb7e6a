// Fuzz target: the files a user controls that the self-refresh and the update-state mirror
// read as LocalSystem: a minisign public-key file, a signature file (checked against a
// fixed key over the input itself) and the desktop app's update-state file.
//
// Input: one byte choosing the reader, then the file's text.
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input:
//   - a signature never verifies against a key whose secret half is gone;
//   - a parsed update state is one of the known states, and its seen version is at most
//     64 bytes of letters, digits, ".", "+" and "-".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/crypto/minisign.hpp"
#include "host-service/update_mirror.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kStates[] = {"current",   "available", "downloading",     "installing",          "countdown",
                                        "postponed", "deferred:session", "failed", "stale-service-binary"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 3;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (mode == 0) {
    (void)kv::minisign::parse_public_key_file(text);
  } else if (mode == 1) {
    auto sig = kv::minisign::parse_signature_file(text);
    if (sig) {
      // A key whose secret half no longer exists, under the signature's key id.
      static const auto made = kv::minisign::parse_public_key_file(
          "untrusted comment: minisign public key E96C72DA292514CD\n"
          "RWTNFCUp2nJs6daeHpURaUOpRwwQ0y7KnngLlGv3N3xubZw94cBKG1TA\n");
      check(made.ok());
      kv::minisign::PublicKey key = *made;
      for (int i = 0; i < 8; ++i) key.key_id[i] = sig->key_id[i];
      check(!kv::minisign::verify(key, *sig, std::span(data, size)).ok());
    }
  } else {
    const auto pair = kv::service::parse_service_update_state(text, 1'765'600'000, 600);
    if (pair) {
      bool known = false;
      for (const auto s : kStates) known = known || pair->state == s;
      check(known);
      check(pair->seen_version.size() <= 64);
      for (const char c : pair->seen_version)
        check((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
              c == '-');
    }
  }
  return 0;
}
