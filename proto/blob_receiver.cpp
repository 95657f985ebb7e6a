/*
 * Decides on incoming blob offers and assembles an accepted payload in memory. Admission refuses
 * an offer, accepts it with a ready receiver, or hands a file offer back for consent. Each new
 * chunk is then written at its offset in one buffer and marked in a bitmap, from which duplicates,
 * progress and the gaps listed in acks are worked out. Once every chunk is held, the finish step
 * checks the digest and gives the payload away. The state guards this order: chunks, finishing and
 * the idle timeout act only while receiving.
 */
#include "proto/blob_receiver.hpp"

#include <algorithm>
#include <bit>
#include <new>

namespace kv::proto {

namespace {

// Echoes the offer's ids, by which the peer matches the answer to its transfer.
BlobOfferResponse declining(const BlobOffer& offer, std::string reason) {
  BlobOfferResponse r;
  r.session_id = offer.session_id;
  r.xfer_id = offer.xfer_id;
  r.accepted = false;
  r.resume_from = 0;
  r.window = 0;
  r.reason = std::move(reason);
  return r;
}

// Swapping with empty vectors gives the memory back, which `clear` would not do. With the bitmap
// empty, `blob_receiver_holds` answers false for every index.
void release_chunks(BlobReceiver& r) {
  std::vector<uint8_t>().swap(r.data);
  std::vector<uint64_t>().swap(r.held_bits);
  r.held = 0;
  r.highest_held = 0;
}

// The one buffer of the declared size and the bits, taken when the first chunk arrives.
// False when the process cannot hold them.
bool take_buffers(BlobReceiver& r) {
  try {
    // Reserves the full size without filling it, so later chunks extend the buffer without moving
    // it.
    r.data.reserve(static_cast<size_t>(r.size));
    // One bit per chunk, rounded up to whole 64-bit words: 65 chunks need (65 + 63) / 64 = 2
    // words.
    r.held_bits.assign((static_cast<size_t>(r.chunk_count) + 63) / 64, 0);
    return true;
  } catch (const std::bad_alloc&) {
    release_chunks(r);
    return false;
  }
}

// The bytes MessagePack takes for an unsigned integer and for an array header.
size_t uint_bytes(uint64_t v) { return v < 128 ? 1 : v < 256 ? 2 : v < 65536 ? 3 : v <= 0xFFFFFFFFu ? 5 : 9; }
size_t array_header_bytes(size_t n) { return n < 16 ? 1 : n < 65536 ? 3 : 5; }

}  // namespace

// The first failing check decides the refusal: kind, then cap, then the structural limits. The
// peer gets a short reason and the caller gets the detailed error.
BlobAdmission blob_receiver_admit_offer(const BlobOffer& offer, const BlobOfferPolicy& policy, uint64_t now_ms) {
  const bool clipboard = offer.kind == BlobKind::ClipboardPng;
  if (!(clipboard ? policy.accept_clipboard : policy.accept_file))
    return BlobRefused{declining(offer, "kind not accepted"), BlobError::kind_not_accepted(offer.kind)};
  const uint64_t cap = clipboard ? policy.clipboard_cap : policy.file_cap;
  if (offer.size > cap) return BlobRefused{declining(offer, "over cap"), BlobError::over_cap(offer.size, cap)};
  if (auto count = blob_chunk_count_checked(offer.size, offer.chunk_bytes); !count.ok())
    return BlobRefused{declining(offer, "malformed offer"), std::move(count).error()};
  const uint16_t limit = clipboard ? kBlobMaxClipboardWindow : kBlobMaxFileWindow;
  // A policy window of 0 would allow no chunk at all, so it becomes 1. A clipboard policy of 10 is
  // cut to 4.
  const uint16_t window = policy.window == 0 ? 1 : std::min(policy.window, limit);
  // A file offer creates no receiver yet: the offer and the limited window go back to the caller.
  if (!clipboard) return BlobNeedsConsent{offer, window};
  auto [receiver, response] = blob_receiver_new(offer, window, now_ms);
  return BlobAccepted{std::move(response), std::move(receiver)};
}

BlobOfferResponse blob_offer_decline(BlobOffer offer, std::string reason) {
  return declining(offer, std::move(reason));
}

std::pair<BlobReceiver, BlobOfferResponse> blob_receiver_new(const BlobOffer& offer, uint16_t window, uint64_t now_ms) {
  BlobReceiver r;
  r.session_id = offer.session_id;
  r.name = offer.name;
  r.mime = offer.mime;
  r.root_id = offer.root_id;
  r.rel_path = offer.rel_path;
  r.size = offer.size;
  r.sha256 = offer.sha256;
  r.last_activity = now_ms;
  r.xfer_id = offer.xfer_id;
  r.chunk_bytes = offer.chunk_bytes;
  // The saturating count cannot report an error, so the offer must have passed the checked count
  // first, as it has in `blob_receiver_admit_offer`.
  r.chunk_count = blob_chunk_count_saturating(offer.size, offer.chunk_bytes);
  r.window = std::clamp<uint16_t>(window, 1, kBlobMaxClipboardWindow);
  r.kind = offer.kind;
  r.sensitive = offer.sensitive;

  BlobOfferResponse response;
  response.session_id = r.session_id;
  response.xfer_id = r.xfer_id;
  response.accepted = true;
  response.resume_from = 0;
  response.window = r.window;
  return {std::move(r), std::move(response)};
}

BlobResult<std::optional<BlobAck>> blob_receiver_on_chunk(BlobReceiver& r, const BlobChunk& chunk, uint64_t now_ms) {
  // A chunk of another transfer, or one arriving after the end, is reported without changing this
  // receiver. A bad index or length below fails it for good.
  if (chunk.session_id != r.session_id || chunk.xfer_id != r.xfer_id) return BlobError::unknown_transfer();
  if (r.state != BlobReceiveState::Receiving) return BlobError::wrong_state("chunk after the transfer ended");
  if (chunk.index >= r.chunk_count) {
    r.state = BlobReceiveState::Failed;
    return BlobError::chunk_out_of_range(chunk.index, r.chunk_count);
  }
  // Only the last chunk may be shorter: 10 bytes in chunks of 4 must arrive as 4, 4 and 2.
  const uint64_t want = blob_chunk_len(r.size, r.chunk_bytes, chunk.index);
  if (chunk.data.size() != want) {
    r.state = BlobReceiveState::Failed;
    return BlobError::chunk_length_mismatch(chunk.index, chunk.data.size(), want);
  }
  // This comes before `last_activity` is updated, so a peer repeating old chunks cannot hold off
  // the idle timeout.
  if (blob_receiver_holds(r, chunk.index)) {
    // A duplicate: acknowledged at once, not progress.
    r.unacked = 0;
    return std::optional<BlobAck>(blob_receiver_ack(r));
  }
  // An empty bitmap means that the buffers are not taken yet. Once taken it has at least one word,
  // since the index check above implies at least one chunk.
  if (r.held_bits.empty() && !take_buffers(r)) {
    r.state = BlobReceiveState::Failed;
    return BlobError::sink_write("the payload does not fit in memory");
  }
  // Write the chunk in place (every chunk before the last has chunk_bytes bytes); the
  // buffer's size reaches as far as the highest chunk, within the capacity taken once.
  const uint64_t offset = uint64_t{chunk.index} * r.chunk_bytes;
  if (offset == r.data.size()) {
    // The next chunk in order is appended: no zero-filling of bytes about to be written.
    r.data.insert(r.data.end(), chunk.data.begin(), chunk.data.end());
  } else {
    // A chunk ahead of its turn extends the buffer and leaves zeros in the hole. With chunks of 4,
    // a full chunk 2 arriving first makes the size 12; chunks 0 and 1 are later copied into place.
    if (r.data.size() < offset + want) r.data.resize(static_cast<size_t>(offset + want));
    std::copy(chunk.data.begin(), chunk.data.end(), r.data.begin() + static_cast<ptrdiff_t>(offset));
  }
  r.held_bits[chunk.index / 64] |= uint64_t{1} << (chunk.index % 64);
  // The test for the first chunk is needed because 0 is also the initial value of `highest_held`.
  if (r.held == 0 || chunk.index > r.highest_held) r.highest_held = chunk.index;
  ++r.held;
  r.last_activity = now_ms;
  while (r.next_expected < r.chunk_count && blob_receiver_holds(r, r.next_expected)) ++r.next_expected;
  if (r.unacked < 0xFFFF) ++r.unacked;

  const bool complete = r.held == r.chunk_count;
  // Without a hole, `next_expected` is one past the highest held chunk, so a higher held index
  // proves that something is missing.
  const bool gap = r.highest_held > r.next_expected;
  // Acks normally go out every half window: after 2 chunks for a window of 4. A window of 1 would
  // give 0, hence the minimum of 1.
  const uint16_t threshold = std::max<uint16_t>(1, r.window / 2);
  if (complete || gap || r.unacked >= threshold) {
    r.unacked = 0;
    return std::optional<BlobAck>(blob_receiver_ack(r));
  }
  return std::optional<BlobAck>();
}

bool blob_receiver_holds(const BlobReceiver& r, uint32_t index) {
  const size_t word = index / 64;
  return word < r.held_bits.size() && (r.held_bits[word] >> (index % 64) & 1) != 0;
}

BlobAck blob_receiver_ack(const BlobReceiver& r) {
  BlobAck ack;
  ack.session_id = r.session_id;
  ack.xfer_id = r.xfer_id;
  ack.next_expected = r.next_expected;
  if (r.held == 0 || r.highest_held <= r.next_expected) return ack;
  // The holes between next_expected and the highest held index, lowest first, while the
  // encoded ack still fits in one sealed message.
  const size_t base = encode_blob_ack(ack).size() - array_header_bytes(0);
  size_t listed_bytes = 0;
  // The loop ends below the highest held index, so every index it lists is a real hole and every
  // bitmap word it reads exists.
  for (uint32_t k = r.next_expected; k < r.highest_held;) {
    // Step over the run of held chunks that starts at k, a word at a time.
    if (const int held_run = std::countr_one(r.held_bits[k / 64] >> (k % 64)); held_run > 0) {
      // The shift fills with zeros from the top, so a run ends at the word's edge and goes on in
      // the next round: with 62 and 63 held, k moves from 62 to 64.
      k += static_cast<uint32_t>(held_run);
      continue;
    }
    const size_t cost = uint_bytes(k);
    // The header is measured again for each entry because it grows with the list, from 1 to 3
    // bytes at the 16th. Stopping here keeps the lowest holes, the ones that hold up
    // `next_expected`.
    if (base + array_header_bytes(ack.missing.size() + 1) + listed_bytes + cost > kBlobSealedMessageMaxBytes) break;
    listed_bytes += cost;
    ack.missing.push_back(k);
    ++k;
  }
  return ack;
}

BlobResult<std::vector<uint8_t>> finish_clipboard_receive(BlobReceiver& r) {
  if (r.state != BlobReceiveState::Receiving) return BlobError::wrong_state("finish after the transfer ended");
  // The state stays as it is here, so the missing chunks can still arrive and finishing can be
  // tried again.
  if (r.held != r.chunk_count) return BlobError::incomplete(r.held, r.chunk_count);
  // Every chunk is held with its exact length, so the buffer holds the offered size.
  std::vector<uint8_t> payload = std::move(r.data);
  release_chunks(r);
  if (blob_sha256(payload) != r.sha256) {
    r.state = BlobReceiveState::Failed;
    return BlobError::digest_mismatch();
  }
  r.state = BlobReceiveState::Completed;
  return payload;
}

BlobVerdict blob_transfer_verdict(const BlobReceiver& r, bool ok, std::string reason) {
  BlobVerdict v;
  v.session_id = r.session_id;
  v.xfer_id = r.xfer_id;
  v.ok = ok;
  v.reason = std::move(reason);
  return v;
}

// Fails the transfer whatever its state was and frees the buffers. The ids are kept, so the cancel
// message can still be built from them.
BlobCancel blob_transfer_abort(BlobReceiver& r, BlobCancelCode code, std::string reason) {
  r.state = BlobReceiveState::Failed;
  release_chunks(r);
  BlobCancel c;
  c.session_id = r.session_id;
  c.xfer_id = r.xfer_id;
  c.code = code;
  c.reason = std::move(reason);
  return c;
}

BlobStatus blob_transfer_idle_timeout(BlobReceiver& r, uint64_t now_ms) {
  if (r.state != BlobReceiveState::Receiving) return {};
  // With the last new chunk at 1,000 ms, the transfer times out at 31,000 ms, not at 30,999.
  if (blob_elapsed_ms(now_ms, r.last_activity) >= kBlobIdleTimeoutMs) {
    r.state = BlobReceiveState::Failed;
    release_chunks(r);
    return BlobError::timed_out();
  }
  return {};
}

}  // namespace kv::proto
