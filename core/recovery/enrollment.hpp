// Recovery enrolment with a relay's recovery authority: the pinned endpoint and its
// validation, the authority epoch that only grows, and the Noise IK seal of a roster
// snapshot with the opening of the authority's receipt. Nothing here logs; every failure is
// returned with its text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/noise.hpp"
#include "core/storage/recovery_records.hpp"
#include "platform/base/error.hpp"

namespace kv::recovery {

using storage::Endpoint;
using storage::Receipt;

// The enrolment's Noise prologue (30 bytes).
inline constexpr std::string_view kRecoveryPrologue = "kelvara recovery enrollment v1";
static_assert(kRecoveryPrologue.size() == 30);
// The snapshot JSON may hold at most this many bytes.
inline constexpr std::size_t kMaxSnapshotJson = 59'871;
// The sealed enrolment is written into, and the authority's answer read from, this much.
inline constexpr std::size_t kEnrollmentBuffer = 60'000;
inline constexpr std::size_t kMaxRecoveryResponse = 60'000;
// The largest epoch: the largest signed 64-bit value.
inline constexpr std::uint64_t kMaxAuthorityEpoch = 9'223'372'036'854'775'807ull;

struct RecoveryGrant {
  std::string client_id;
  std::string public_key;
  bool active = false;
};

struct RecoverySnapshot {
  std::uint32_t version = 1;
  std::string host_id;
  std::uint64_t epoch = 0;
  std::int64_t observed_at = 0;
  std::string challenge;
  bool retired = false;
  std::vector<RecoveryGrant> grants;
};

// The recovery service URL "https://<authority>/api/v1/recovery" of an endpoint whose
// relay_url is "wss://<authority>/ws" and whose key is 32 bytes of standard Base64.
Result<std::string> parse_recovery_endpoint(const Endpoint& endpoint);

// The validated endpoint of state key recovery-endpoint; nothing when the key is absent.
Result<std::optional<Endpoint>> load_recovery_endpoint();

// Standard Base64 of exactly 32 bytes.
Result<std::array<std::uint8_t, 32>> decode_recovery_public_key(std::string_view text);

// Takes the next epoch: reads recovery-authority-epoch (it must exist), adds one, writes it
// back and flushes it to the disk before answering. One process-wide lock serialises
// callers, so no two get the same epoch.
Result<std::uint64_t> next_recovery_authority_epoch();

// The compact JSON of a snapshot, members in record order.
std::string recovery_snapshot_json(const RecoverySnapshot& snapshot);

// The first IK message sealed to the authority, and the handshake kept for its answer.
struct SealedEnrollment {
  crypto::HandshakeState handshake;
  std::vector<std::uint8_t> message;
};
Result<SealedEnrollment> seal_recovery_enrollment(crypto::ByteView host_private_key,
                                                  crypto::ByteView authority_public_key,
                                                  const RecoverySnapshot& snapshot);

// Reads the authority's IK answer and its receipt; the receipt must answer the epoch and
// carry a token. The handshake is consumed whatever the outcome.
Result<Receipt> open_recovery_receipt(crypto::HandshakeState handshake, crypto::ByteView response,
                                      std::uint64_t expected_epoch);

}  // namespace kv::recovery

namespace kv::recovery {

// The URL of both recovery requests: the endpoint's service URL, "?host_id=" and the device
// id. The id goes into the query as it is, so only ids made of A-Z, a-z, 0-9, ".", "_",
// "~" and "-" (none of which a query needs escaped) are accepted; any other is refused
// rather than sent altered or able to add query members.
Result<std::string> recovery_request_url(const Endpoint& endpoint, std::string_view device_id);

}  // namespace kv::recovery
