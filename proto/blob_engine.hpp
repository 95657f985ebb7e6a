// The blob transfer engine: the offer limits, the chunk arithmetic, the engine's errors and
// the sending side, `BlobSender`, which moves a payload held in memory to a peer in
// windowed, acknowledged chunks. The receiving side is proto/blob_receiver.hpp.
//
// The engine does no input or output, keeps no clock and starts no threads: its owner
// feeds it the decoded messages of its transfer with the current time (milliseconds of a
// monotonic clock), calls it on every tick, and encodes and sends what it returns.
//
// Timing rules (both sides): 30,000 ms without progress times a transfer out, and a chunk
// unacknowledged for 1,500 ms is sent again. Both compare "at least" on a saturating
// difference, so a clock that seems to run backwards counts as no time passing.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "proto/blob_messages.hpp"
#include "platform/base/error.hpp"

namespace kv::proto {

inline constexpr uint64_t kBlobIdleTimeoutMs = 30000;
inline constexpr uint64_t kBlobResendAfterMs = 1500;
inline constexpr uint16_t kBlobInitialWindow = 4;
inline constexpr uint16_t kBlobMaxClipboardWindow = 4;
inline constexpr uint16_t kBlobMaxFileWindow = 16;

// now - then in milliseconds, 0 when now is earlier (a clock that seems to run backwards).
inline uint64_t blob_elapsed_ms(uint64_t now, uint64_t then) { return now >= then ? now - then : 0; }

// The digest of a payload, as an offer carries it.
BlobDigest blob_sha256(std::span<const uint8_t> payload);

enum class BlobErrorKind : uint8_t {
  PeerLacksCapability,  // kind
  KindNotAccepted,      // kind
  OverCap,              // offered, cap
  Malformed,            // text
  UnknownTransfer,
  WrongState,           // text
  Declined,             // text: the decline's reason
  ChunkOutOfRange,      // idx, total
  SourceRead,           // text
  SinkWrite,            // text
  TooManyPending,       // pending, cap
  ChunkLengthMismatch,  // idx, got, want
  Incomplete,           // have, total
  DigestMismatch,
  TimedOut,
  Aborted,              // code, text
};

// What an engine operation reports: the kind and, set for that kind only, its data.
struct BlobError {
  BlobErrorKind kind = BlobErrorKind::UnknownTransfer;
  BlobKind blob_kind = BlobKind::ClipboardPng;    // PeerLacksCapability, KindNotAccepted
  BlobCancelCode code = BlobCancelCode::Sender;   // Aborted
  uint64_t offered = 0, cap = 0;                  // OverCap; TooManyPending: cap
  uint64_t pending = 0;                           // TooManyPending
  uint32_t idx = 0, total = 0;                    // ChunkOutOfRange, ChunkLengthMismatch: idx
  uint64_t got = 0, want = 0;                     // ChunkLengthMismatch
  uint32_t have = 0;                              // Incomplete (with total)
  std::string text;  // Malformed, WrongState, SourceRead, SinkWrite; Declined, Aborted: the reason

  static BlobError peer_lacks_capability(BlobKind k) {
    BlobError e = of(BlobErrorKind::PeerLacksCapability);
    e.blob_kind = k;
    return e;
  }
  static BlobError kind_not_accepted(BlobKind k) {
    BlobError e = of(BlobErrorKind::KindNotAccepted);
    e.blob_kind = k;
    return e;
  }
  static BlobError over_cap(uint64_t offered, uint64_t cap) {
    BlobError e = of(BlobErrorKind::OverCap);
    e.offered = offered;
    e.cap = cap;
    return e;
  }
  static BlobError malformed(std::string t) { return with_text(BlobErrorKind::Malformed, std::move(t)); }
  static BlobError unknown_transfer() { return of(BlobErrorKind::UnknownTransfer); }
  static BlobError wrong_state(std::string t) { return with_text(BlobErrorKind::WrongState, std::move(t)); }
  static BlobError declined(std::string reason) { return with_text(BlobErrorKind::Declined, std::move(reason)); }
  static BlobError chunk_out_of_range(uint32_t idx, uint32_t total) {
    BlobError e = of(BlobErrorKind::ChunkOutOfRange);
    e.idx = idx;
    e.total = total;
    return e;
  }
  static BlobError source_read(std::string t) { return with_text(BlobErrorKind::SourceRead, std::move(t)); }
  static BlobError sink_write(std::string t) { return with_text(BlobErrorKind::SinkWrite, std::move(t)); }
  static BlobError too_many_pending(uint64_t pending, uint64_t cap) {
    BlobError e = of(BlobErrorKind::TooManyPending);
    e.pending = pending;
    e.cap = cap;
    return e;
  }
  static BlobError chunk_length_mismatch(uint32_t idx, uint64_t got, uint64_t want) {
    BlobError e = of(BlobErrorKind::ChunkLengthMismatch);
    e.idx = idx;
    e.got = got;
    e.want = want;
    return e;
  }
  static BlobError incomplete(uint32_t have, uint32_t total) {
    BlobError e = of(BlobErrorKind::Incomplete);
    e.have = have;
    e.total = total;
    return e;
  }
  static BlobError digest_mismatch() { return of(BlobErrorKind::DigestMismatch); }
  static BlobError timed_out() { return of(BlobErrorKind::TimedOut); }
  static BlobError aborted(BlobCancelCode code, std::string reason) {
    BlobError e = with_text(BlobErrorKind::Aborted, std::move(reason));
    e.code = code;
    return e;
  }

  friend bool operator==(const BlobError&, const BlobError&) = default;

 private:
  static BlobError of(BlobErrorKind k) {
    BlobError e;
    e.kind = k;
    return e;
  }
  static BlobError with_text(BlobErrorKind k, std::string t) {
    BlobError e = of(k);
    e.text = std::move(t);
    return e;
  }
};

// The debug form the host logs: the variant name and its data, e.g. `TimedOut`,
// `Malformed("empty payload")`, `OverCap { offered: 5, cap: 4 }`,
// `ChunkLengthMismatch { idx: 2, got: 9, want: 10 }`, `Aborted(Receiver, "bad chunk")`.
std::string to_string(const BlobError& e);

template <class T>
using BlobResult = Result<T, BlobError>;
using BlobStatus = Result<void, BlobError>;

// ---------------------------------------------------------------------------------------
// Limits and chunk arithmetic

// The shared offer limits, first failing check deciding (Malformed with its text):
// "empty payload", "size above the structural ceiling",
// "chunk_bytes outside 1..=MAX_BLOB_CHUNK_BYTES", "more chunks than a u32 index can name";
// then the chunk count.
BlobResult<uint32_t> blob_chunk_count_checked(uint64_t size, uint32_t chunk_bytes);
// ceil(size / chunk_bytes) capped at 4,294,967,295, for offers already validated. A
// chunk_bytes of 0 (which validation refuses) gives 0.
uint32_t blob_chunk_count_saturating(uint64_t size, uint32_t chunk_bytes);
// min(chunk_bytes, size - index * chunk_bytes), 0 when index * chunk_bytes >= size.
uint64_t blob_chunk_len(uint64_t size, uint32_t chunk_bytes, uint32_t index);

// ---------------------------------------------------------------------------------------
// The sending side

enum class BlobSendState : uint8_t {
  Offered = 0,   // the offer is out, no response yet
  Sending = 1,
  AllAcked = 2,  // every chunk acknowledged, waiting for the verdict
  Verified = 3,  // final: the receiver reported success
  Failed = 4,    // final
};

// One outbound transfer, owned by its caller and used from one thread. An index is either
// in `in_flight` or in `resend`, never in both, and never twice in `resend`.
struct BlobSender {
  std::string session_id;
  std::string name;
  std::string mime;
  std::vector<uint8_t> payload;  // held for the life of the transfer
  std::string root_id;           // sent in the offer; empty for an in-memory sender
  std::string rel_path;
  std::deque<uint32_t> resend;   // chunks to send again before any new chunk
  uint64_t size = 0;
  BlobDigest sha256{};
  std::map<uint32_t, uint64_t> in_flight;  // index -> send time (ms)
  uint64_t last_activity = 0;    // the last time the transfer made progress
  uint32_t xfer_id = 0;
  uint32_t chunk_bytes = 0;
  uint32_t chunk_count = 0;
  uint32_t next_index = 0;       // the lowest index never sent
  uint32_t acked = 0;            // every chunk below is acknowledged
  uint16_t window = kBlobInitialWindow;
  BlobKind kind = BlobKind::ClipboardPng;
  bool sensitive = false;        // the caller may set it before taking the offer
  BlobSendState state = BlobSendState::Offered;
};

// PeerLacksCapability when the kind's bit is not in peer_caps; then the shared offer
// limits. The digest is the caller's; the engine does not recompute it.
BlobResult<BlobSender> blob_sender_new(uint8_t peer_caps, std::string session_id, uint32_t xfer_id, BlobKind kind,
                                       std::string name, std::string mime, std::vector<uint8_t> payload,
                                       const BlobDigest& sha256, uint32_t chunk_bytes, uint64_t now_ms);
BlobOffer blob_sender_offer(const BlobSender& sender);
BlobStatus blob_sender_on_response(BlobSender& sender, const BlobOfferResponse& response, uint64_t now_ms);
// The next chunk to send (a resend first), or nothing: not sending, the window is full, or
// every chunk is out.
std::optional<BlobChunk> blob_sender_next_chunk(BlobSender& sender, uint64_t now_ms);
// The same chunk already encoded as its chunk message, written straight from the payload
// (no copy of the chunk first). Nothing as above, and also when the chunk cannot be encoded
// (empty or over 64,000 bytes; it is then in flight all the same, as above).
std::optional<std::vector<uint8_t>> blob_sender_next_chunk_encoded(BlobSender& sender, uint64_t now_ms);
BlobStatus blob_sender_on_ack(BlobSender& sender, const BlobAck& ack, uint64_t now_ms);
// TimedOut after 30,000 ms without progress (the sender is then failed); otherwise queues
// every chunk in flight for 1,500 ms or more to be sent again.
BlobStatus check_clipboard_send_deadline(BlobSender& sender, uint64_t now_ms);
void blob_sender_on_verdict(BlobSender& sender, const BlobVerdict& verdict);

}  // namespace kv::proto
