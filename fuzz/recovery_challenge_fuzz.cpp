// Fuzz target: the recovery authority's challenge answer (its body is one JSON string)
// and the roster snapshot that carries the challenge back, sealed to the authority.
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input:
//   - a challenge that reads goes into the snapshot JSON, which reads back (strictly)
//     with the very same challenge;
//   - the snapshot is sealed exactly when its JSON fits the enrolment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/crypto/noise.hpp"
#include "core/json/strict_reader.hpp"
#include "core/recovery/enrollment.hpp"
#include "host-runtime/recovery.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv;
  static const std::vector<uint8_t> host_private(32, 0x11);
  static const std::vector<uint8_t> authority_public = crypto::x25519_public_key(std::vector<uint8_t>(32, 0x22)).value();

  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto challenge = runtime::parse_recovery_challenge(body);
  if (!challenge.ok()) return 0;

  recovery::RecoverySnapshot snapshot;
  snapshot.host_id = "host-device";
  snapshot.epoch = 7;
  snapshot.observed_at = 1700000000;
  snapshot.challenge = *challenge;
  snapshot.grants.push_back({"client-1", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", true});
  const std::string json = recovery::recovery_snapshot_json(snapshot);
  auto back = json::parse(json);
  check(back.ok() && back->kind == json::Kind::Object);
  bool found = false;
  for (const auto& m : back->members) {
    if (m.name != "challenge") continue;
    check(!found && m.value.kind == json::Kind::String && m.value.text == *challenge);
    found = true;
  }
  check(found);

  auto sealed = recovery::seal_recovery_enrollment(host_private, authority_public, snapshot);
  check(sealed.ok() == (json.size() <= recovery::kMaxSnapshotJson));
  return 0;
}
