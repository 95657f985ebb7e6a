/*
 * Drives the sending side of a blob transfer as a state machine that does no I/O and reads no
 * clock: callers pass in the peer's messages and the time in milliseconds, and carry away what is
 * to be sent. blob_sender_new builds the BlobSender, blob_sender_offer describes it to the peer,
 * and an accepting response moves it to Sending. Chunks are then drawn until the window is full,
 * while acks and the deadline check free slots and feed the resend queue. The verdict settles the
 * transfer as Verified or Failed.
 */
#include "proto/blob_engine.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "platform/base/error.hpp"

namespace kv::proto {

namespace {

constexpr uint64_t kBlobEngineU32Max = std::numeric_limits<uint32_t>::max();

// Final states are sticky: no function here moves a sender out of one, so late messages cannot
// revive a transfer.
bool is_final(BlobSendState s) { return s == BlobSendState::Verified || s == BlobSendState::Failed; }

}  // namespace

BlobDigest blob_sha256(std::span<const uint8_t> payload) {
  BlobDigest out{};
  unsigned int len = 0;
  if (EVP_Digest(payload.data(), payload.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size())
    kv::panic("SHA-256 of an in-memory buffer failed");
  return out;
}

// Text fields go through debug_quote. The switch has no default, so a compiler's switch warning
// can point at a kind added without its text; the last return serves only values outside the
// listed kinds.
std::string to_string(const BlobError& e) {
  auto n = [](uint64_t v) { return std::to_string(v); };
  switch (e.kind) {
    case BlobErrorKind::PeerLacksCapability: return "PeerLacksCapability(" + std::string(blob_kind_name(e.blob_kind)) + ")";
    case BlobErrorKind::KindNotAccepted: return "KindNotAccepted(" + std::string(blob_kind_name(e.blob_kind)) + ")";
    case BlobErrorKind::OverCap: return "OverCap { offered: " + n(e.offered) + ", cap: " + n(e.cap) + " }";
    case BlobErrorKind::Malformed: return "Malformed(" + debug_quote(e.text) + ")";
    case BlobErrorKind::UnknownTransfer: return "UnknownTransfer";
    case BlobErrorKind::WrongState: return "WrongState(" + debug_quote(e.text) + ")";
    case BlobErrorKind::Declined: return "Declined(" + debug_quote(e.text) + ")";
    case BlobErrorKind::ChunkOutOfRange: return "ChunkOutOfRange { idx: " + n(e.idx) + ", total: " + n(e.total) + " }";
    case BlobErrorKind::SourceRead: return "SourceRead(" + debug_quote(e.text) + ")";
    case BlobErrorKind::SinkWrite: return "SinkWrite(" + debug_quote(e.text) + ")";
    case BlobErrorKind::TooManyPending: return "TooManyPending { pending: " + n(e.pending) + ", cap: " + n(e.cap) + " }";
    case BlobErrorKind::ChunkLengthMismatch:
      return "ChunkLengthMismatch { idx: " + n(e.idx) + ", got: " + n(e.got) + ", want: " + n(e.want) + " }";
    case BlobErrorKind::Incomplete: return "Incomplete { have: " + n(e.have) + ", total: " + n(e.total) + " }";
    case BlobErrorKind::DigestMismatch: return "DigestMismatch";
    case BlobErrorKind::TimedOut: return "TimedOut";
    case BlobErrorKind::Aborted:
      return "Aborted(" + std::string(blob_cancel_code_name(e.code)) + ", " + debug_quote(e.text) + ")";
  }
  return "Unknown";
}

// ---------------------------------------------------------------------------------------
// Limits and chunk arithmetic

BlobResult<uint32_t> blob_chunk_count_checked(uint64_t size, uint32_t chunk_bytes) {
  if (size == 0) return BlobError::malformed("empty payload");
  if (size > kBlobMaxSize) return BlobError::malformed("size above the structural ceiling");
  if (chunk_bytes == 0 || chunk_bytes > MAX_BLOB_CHUNK_BYTES)
    return BlobError::malformed("chunk_bytes outside 1..=MAX_BLOB_CHUNK_BYTES");
  // Rounds up by quotient and remainder, since adding chunk_bytes - 1 first could overflow for a
  // huge size. 2500 bytes in chunks of 1000 give 2 + 1 = 3.
  const uint64_t count = size / chunk_bytes + (size % chunk_bytes != 0 ? 1 : 0);
  if (count > kBlobEngineU32Max) return BlobError::malformed("more chunks than a u32 index can name");
  return static_cast<uint32_t>(count);
}

// The variant without errors, for sizes that were not validated: a zero chunk size gives 0 and a
// count beyond 32 bits is clamped to the largest u32.
uint32_t blob_chunk_count_saturating(uint64_t size, uint32_t chunk_bytes) {
  if (chunk_bytes == 0) return 0;
  const uint64_t count = size / chunk_bytes + (size % chunk_bytes != 0 ? 1 : 0);
  return static_cast<uint32_t>(std::min<uint64_t>(count, kBlobEngineU32Max));
}

uint64_t blob_chunk_len(uint64_t size, uint32_t chunk_bytes, uint32_t index) {
  // Both factors fit in 32 bits, so the product cannot overflow 64.
  const uint64_t start = static_cast<uint64_t>(index) * chunk_bytes;
  // With 2500 bytes in chunks of 1000, index 2 starts at 2000 and gets the remaining 500; index 3
  // starts at 3000 and gets 0. Returning early also keeps size - start from wrapping.
  if (start >= size) return 0;
  return std::min<uint64_t>(chunk_bytes, size - start);
}

// ---------------------------------------------------------------------------------------
// The sending side

BlobResult<BlobSender> blob_sender_new(uint8_t peer_caps, std::string session_id, uint32_t xfer_id, BlobKind kind,
                                       std::string name, std::string mime, std::vector<uint8_t> payload,
                                       const BlobDigest& sha256, uint32_t chunk_bytes, uint64_t now_ms) {
  // Every bit of the kind must be among the peer's capabilities. Kind bit 4 against capabilities 3
  // leaves 4 after masking, so the transfer is refused.
  if ((static_cast<uint8_t>(kind) & static_cast<uint8_t>(~peer_caps)) != 0)
    return BlobError::peer_lacks_capability(kind);
  KV_TRY_ASSIGN(const uint32_t count, blob_chunk_count_checked(payload.size(), chunk_bytes));
  BlobSender s;
  s.session_id = std::move(session_id);
  s.name = std::move(name);
  s.mime = std::move(mime);
  // The size must be read before the payload is moved on the next line. The digest is stored as
  // given, without being checked against the payload.
  s.size = payload.size();
  s.payload = std::move(payload);
  s.sha256 = sha256;
  s.last_activity = now_ms;
  s.xfer_id = xfer_id;
  s.chunk_bytes = chunk_bytes;
  s.chunk_count = count;
  s.kind = kind;
  return s;
}

// Only copies fields and leaves the state alone. root_id, rel_path and sensitive are not
// parameters of blob_sender_new, so a caller that needs them sets them on the sender before making
// the offer.
BlobOffer blob_sender_offer(const BlobSender& s) {
  BlobOffer o;
  o.session_id = s.session_id;
  o.xfer_id = s.xfer_id;
  o.kind = s.kind;
  o.name = s.name;
  o.mime = s.mime;
  o.size = s.size;
  o.sha256 = s.sha256;
  o.chunk_bytes = s.chunk_bytes;
  o.root_id = s.root_id;
  o.rel_path = s.rel_path;
  o.sensitive = s.sensitive;
  return o;
}

BlobStatus blob_sender_on_response(BlobSender& s, const BlobOfferResponse& r, uint64_t now_ms) {
  if (r.session_id != s.session_id || r.xfer_id != s.xfer_id) return BlobError::unknown_transfer();
  if (s.state != BlobSendState::Offered) return BlobError::wrong_state("accept outside the offered state");
  if (!r.accepted) {
    s.state = BlobSendState::Failed;
    return BlobError::declined(r.reason);
  }
  // Resuming at exactly chunk_count is legal and means the peer already has everything. Anything
  // beyond it fails the transfer for good.
  if (r.resume_from > s.chunk_count) {
    s.state = BlobSendState::Failed;
    return BlobError::chunk_out_of_range(r.resume_from, s.chunk_count);
  }
  const uint16_t cap = s.kind == BlobKind::ClipboardPng ? kBlobMaxClipboardWindow : kBlobMaxFileWindow;
  // A window of 0 would never let a chunk out, so it counts as 1; larger requests are cut to the
  // cap for the kind.
  s.window = r.window == 0 ? 1 : std::min(r.window, cap);
  s.next_index = r.resume_from;
  s.acked = r.resume_from;
  // With 10 chunks, resume_from 4 starts sending at index 4 with 0 to 3 taken as acknowledged,
  // while resume_from 10 goes straight to AllAcked and sends nothing.
  s.state = r.resume_from == s.chunk_count ? BlobSendState::AllAcked : BlobSendState::Sending;
  s.last_activity = now_ms;
  return {};
}

namespace {

// The next chunk to send (a resend first), marked in flight: its index and its bytes in
// the payload. Nothing when none goes out now.
std::optional<std::pair<uint32_t, std::span<const uint8_t>>> take_next_chunk(BlobSender& s, uint64_t now_ms) {
  // A chunk holds its window slot until an ack passes it, the peer lists it as missing, or it
  // grows stale in the deadline check.
  if (s.state != BlobSendState::Sending || s.in_flight.size() >= s.window) return std::nullopt;
  uint32_t index = 0;
  if (!s.resend.empty()) {
    index = s.resend.front();
    s.resend.pop_front();
  } else if (s.next_index < s.chunk_count) {
    index = s.next_index++;
  } else {
    return std::nullopt;
  }
  const uint64_t start = static_cast<uint64_t>(index) * s.chunk_bytes;
  const uint64_t len = blob_chunk_len(s.size, s.chunk_bytes, index);
  // Comparing start first keeps the subtraction from wrapping. The caller gets the same empty
  // result as for a full window, so only the state tells that the transfer failed.
  if (start > s.payload.size() || len > s.payload.size() - start) {
    // "range past the end of the buffer": the payload was cut after the offer.
    s.state = BlobSendState::Failed;
    return std::nullopt;
  }
  // A resend gets a fresh stamp. last_activity stays untouched, so sending alone does not hold off
  // the idle timeout.
  s.in_flight[index] = now_ms;
  return std::pair{index, std::span<const uint8_t>(s.payload).subspan(static_cast<size_t>(start),
                                                                       static_cast<size_t>(len))};
}

}  // namespace

std::optional<BlobChunk> blob_sender_next_chunk(BlobSender& s, uint64_t now_ms) {
  const auto next = take_next_chunk(s, now_ms);
  if (!next) return std::nullopt;
  BlobChunk c;
  c.session_id = s.session_id;
  c.xfer_id = s.xfer_id;
  c.index = next->first;
  c.data.assign(next->second.begin(), next->second.end());
  return c;
}

// Draws from the same sequence as blob_sender_next_chunk, so a chunk taken through one is not
// offered by the other. It encodes straight from the payload, without the copy into a BlobChunk.
std::optional<std::vector<uint8_t>> blob_sender_next_chunk_encoded(BlobSender& s, uint64_t now_ms) {
  const auto next = take_next_chunk(s, now_ms);
  if (!next) return std::nullopt;
  return encode_blob_chunk(s.session_id, s.xfer_id, next->first, next->second);
}

BlobStatus blob_sender_on_ack(BlobSender& s, const BlobAck& ack, uint64_t now_ms) {
  if (ack.session_id != s.session_id || ack.xfer_id != s.xfer_id) return BlobError::unknown_transfer();
  if (is_final(s.state)) return BlobError::wrong_state("ack after the transfer ended");
  if (ack.next_expected > s.chunk_count) return BlobError::chunk_out_of_range(ack.next_expected, s.chunk_count);
  if (ack.next_expected > s.acked) {
    s.acked = ack.next_expected;
    s.last_activity = now_ms;
  }
  // Acks are cumulative: next_expected 5 settles chunks 0 to 4 together. An older ack arriving
  // late cannot lower acked.
  s.in_flight.erase(s.in_flight.begin(), s.in_flight.lower_bound(s.acked));

  // A missing chunk goes out again at once, ahead of new ones. Each index is queued once,
  // however often the peer lists it.
  std::unordered_set<uint32_t> queued(s.resend.begin(), s.resend.end());
  for (uint32_t m : ack.missing) {
    if (m >= s.chunk_count) return BlobError::chunk_out_of_range(m, s.chunk_count);
    if (m < s.acked || queued.count(m) != 0) continue;
    queued.insert(m);
    s.resend.push_back(m);
    s.in_flight.erase(m);
    // A request for a chunk already sent shows that the peer is alive and renews the idle clock;
    // one for a chunk beyond next_index does not.
    if (m < s.next_index) s.last_activity = now_ms;
  }
  if (s.acked == s.chunk_count && s.resend.empty()) s.state = BlobSendState::AllAcked;
  return {};
}

BlobStatus check_clipboard_send_deadline(BlobSender& s, uint64_t now_ms) {
  if (is_final(s.state)) return {};
  // The idle limit is tested before any resend is queued, so an expired transfer fails at once.
  if (blob_elapsed_ms(now_ms, s.last_activity) >= kBlobIdleTimeoutMs) {
    s.state = BlobSendState::Failed;
    return BlobError::timed_out();
  }
  // Stale chunks join the queue in index order, unless already queued.
  const std::unordered_set<uint32_t> queued(s.resend.begin(), s.resend.end());
  for (auto it = s.in_flight.begin(); it != s.in_flight.end();) {
    if (blob_elapsed_ms(now_ms, it->second) >= kBlobResendAfterMs) {
      if (queued.count(it->first) == 0) s.resend.push_back(it->first);
      // Leaving the in-flight map frees the window slot that the resend will need. Continuing from
      // the iterator erase returns keeps the loop valid.
      it = s.in_flight.erase(it);
    } else {
      ++it;
    }
  }
  return {};
}

// A verdict is taken in any state that is not final, without waiting for AllAcked; one for another
// transfer is silently ignored.
void blob_sender_on_verdict(BlobSender& s, const BlobVerdict& v) {
  if (v.session_id != s.session_id || v.xfer_id != s.xfer_id || is_final(s.state)) return;
  s.state = v.ok ? BlobSendState::Verified : BlobSendState::Failed;
}

}  // namespace kv::proto
