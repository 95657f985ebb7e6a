// Fuzz target: opening the recovery authority's answer to an enrolment. A fixed host and
// authority key pair seal one snapshot; the input stands in for the authority's reply. No
// input may crash the opener, and without the authority's keys none may yield a receipt.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/recovery/enrollment.hpp"

namespace {

std::vector<uint8_t> key_of(uint8_t b) { return std::vector<uint8_t>(32, b); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto host_private = key_of(0x11);
  static const auto authority_public = *kv::crypto::x25519_public_key(key_of(0x22));
  kv::recovery::RecoverySnapshot snapshot;
  snapshot.host_id = "fuzz";
  snapshot.epoch = 7;
  auto sealed = kv::recovery::seal_recovery_enrollment(host_private, authority_public, snapshot);
  if (!sealed) std::abort();
  const auto receipt = kv::recovery::open_recovery_receipt(std::move(sealed->handshake), std::span(data, size), 7);
  if (receipt.ok()) std::abort();  // a fresh ephemeral key each run: no reply can authenticate
  return 0;
}
