// The receiving side of the blob transfer engine: the admission of an offer against the
// receiver's policy, the decline, and `BlobReceiver`, which collects the chunks of one
// inbound transfer in memory, acknowledges them, reassembles the payload and checks its
// SHA-256 against the offer.
//
// Memory is proportional to the payload, whatever the chunk size: chunks are written in
// place into one buffer of the declared size (at most the policy's cap), taken once when
// the first chunk arrives, with one bit a chunk to say which are held. A gap ack lists at
// most as many missing indices as fit in one sealed message, lowest first; the rest
// follow in later acks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/blob_engine.hpp"
#include "proto/blob_messages.hpp"

namespace kv::proto {

// What a receiver accepts, given with each offer.
struct BlobOfferPolicy {
  uint64_t clipboard_cap = 0;  // the largest ClipboardPng accepted
  uint64_t file_cap = 0;       // the largest payload of any other kind
  uint16_t window = 0;         // the window granted (0 gives 1; at most 4 or 16 by kind)
  bool accept_file = false;    // kinds other than ClipboardPng
  bool accept_clipboard = false;
};

enum class BlobReceiveState : uint8_t {
  Receiving = 0,
  Completed = 1,  // final: reassembled and the digest matched
  Failed = 2,     // final
};

// One inbound transfer, owned by its caller and used from one thread.
struct BlobReceiver {
  std::string session_id;
  std::string name;
  std::string mime;
  std::string root_id;
  std::string rel_path;
  uint64_t size = 0;
  BlobDigest sha256{};
  // The payload as far as the highest chunk received, in one buffer of capacity `size`
  // taken at the first chunk.
  std::vector<uint8_t> data;
  std::vector<uint64_t> held_bits;  // bit k: chunk k is held (empty before the first chunk)
  uint32_t held = 0;                // how many chunks are held
  uint32_t highest_held = 0;        // the highest index held, when any is
  uint64_t last_activity = 0;  // the last time a new chunk arrived
  uint32_t xfer_id = 0;
  uint32_t chunk_bytes = 0;
  uint32_t chunk_count = 0;
  uint32_t next_expected = 0;  // every index below is held
  uint16_t window = 1;         // granted, 1..=4
  uint16_t unacked = 0;        // new chunks since the last ack; stops at 65,535
  BlobKind kind = BlobKind::ClipboardPng;
  bool sensitive = false;
  BlobReceiveState state = BlobReceiveState::Receiving;
};

// The outcome of admitting an offer.
struct BlobAccepted {  // a ClipboardPng offer within policy: ready for chunks
  BlobOfferResponse response;
  BlobReceiver receiver;
};
struct BlobRefused {  // the offer breaks the policy or a shared limit
  BlobOfferResponse response;
  BlobError error;
};
struct BlobNeedsConsent {  // another kind within policy: the caller runs it itself
  BlobOffer offer;
  uint16_t window = 1;
};
using BlobAdmission = std::variant<BlobAccepted, BlobRefused, BlobNeedsConsent>;

// The first failing check decides: the kind's accept flag ("kind not accepted",
// KindNotAccepted), the kind's cap ("over cap", OverCap), the shared offer limits
// ("malformed offer", Malformed).
BlobAdmission blob_receiver_admit_offer(const BlobOffer& offer, const BlobOfferPolicy& policy, uint64_t now_ms);
// {session_id, xfer_id, accepted false, resume_from 0, window 0, reason}.
BlobOfferResponse blob_offer_decline(BlobOffer offer, std::string reason);
// A receiver for `offer` with the window limited to 1..=4, and its accepting response.
// Only admission calls it; the offer must have passed the shared limits.
std::pair<BlobReceiver, BlobOfferResponse> blob_receiver_new(const BlobOffer& offer, uint16_t window, uint64_t now_ms);

// The largest plaintext that one sealed session message carries (65,535 bytes less the
// 16-byte tag): no ack is built larger.
inline constexpr size_t kBlobSealedMessageMaxBytes = 65519;

// Whether chunk `index` is held.
bool blob_receiver_holds(const BlobReceiver& receiver, uint32_t index);

// Stores a chunk; returns the ack to send now, or nothing. Acks go out for every
// max(1, window / 2) new chunks, and at once on a gap, a duplicate or completion.
BlobResult<std::optional<BlobAck>> blob_receiver_on_chunk(BlobReceiver& receiver, const BlobChunk& chunk,
                                                          uint64_t now_ms);
// {session_id, xfer_id, next_expected, missing}: the indices from next_expected up to the
// highest held that are not held, ascending, as many as fit in one sealed message.
BlobAck blob_receiver_ack(const BlobReceiver& receiver);
// The reassembled payload once every chunk is held and its digest matches the offer.
BlobResult<std::vector<uint8_t>> finish_clipboard_receive(BlobReceiver& receiver);
BlobVerdict blob_transfer_verdict(const BlobReceiver& receiver, bool ok, std::string reason);
// Fails the receiver, releases its chunks and returns the cancel to send.
BlobCancel blob_transfer_abort(BlobReceiver& receiver, BlobCancelCode code, std::string reason);
// TimedOut (the receiver failed, its chunks released) after 30,000 ms without a new chunk.
BlobStatus blob_transfer_idle_timeout(BlobReceiver& receiver, uint64_t now_ms);

}  // namespace kv::proto
