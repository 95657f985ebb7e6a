#include "proto/blob_receiver.hpp"

#include <algorithm>

namespace kv::proto {

namespace {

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

void release_chunks(BlobReceiver& r) { std::map<uint32_t, std::vector<uint8_t>>().swap(r.chunks); }

}  // namespace

BlobAdmission blob_receiver_admit_offer(const BlobOffer& offer, const BlobOfferPolicy& policy, uint64_t now_ms) {
  const bool clipboard = offer.kind == BlobKind::ClipboardPng;
  if (!(clipboard ? policy.accept_clipboard : policy.accept_file))
    return BlobRefused{declining(offer, "kind not accepted"), BlobError::kind_not_accepted(offer.kind)};
  const uint64_t cap = clipboard ? policy.clipboard_cap : policy.file_cap;
  if (offer.size > cap) return BlobRefused{declining(offer, "over cap"), BlobError::over_cap(offer.size, cap)};
  if (auto count = blob_chunk_count_checked(offer.size, offer.chunk_bytes); !count.ok())
    return BlobRefused{declining(offer, "malformed offer"), std::move(count).error()};
  const uint16_t limit = clipboard ? kBlobMaxClipboardWindow : kBlobMaxFileWindow;
  const uint16_t window = policy.window == 0 ? 1 : std::min(policy.window, limit);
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
  if (chunk.session_id != r.session_id || chunk.xfer_id != r.xfer_id) return BlobError::unknown_transfer();
  if (r.state != BlobReceiveState::Receiving) return BlobError::wrong_state("chunk after the transfer ended");
  if (chunk.index >= r.chunk_count) {
    r.state = BlobReceiveState::Failed;
    return BlobError::chunk_out_of_range(chunk.index, r.chunk_count);
  }
  const uint64_t want = blob_chunk_len(r.size, r.chunk_bytes, chunk.index);
  if (chunk.data.size() != want) {
    r.state = BlobReceiveState::Failed;
    return BlobError::chunk_length_mismatch(chunk.index, chunk.data.size(), want);
  }
  if (r.chunks.count(chunk.index) != 0) {
    // A duplicate: acknowledged at once, not progress.
    r.unacked = 0;
    return std::optional<BlobAck>(blob_receiver_ack(r));
  }
  r.chunks.emplace(chunk.index, chunk.data);
  r.last_activity = now_ms;
  while (r.next_expected < r.chunk_count && r.chunks.count(r.next_expected) != 0) ++r.next_expected;
  if (r.unacked < 0xFFFF) ++r.unacked;

  const bool complete = r.chunks.size() == r.chunk_count;
  const bool gap = r.chunks.rbegin()->first > r.next_expected;
  const uint16_t threshold = std::max<uint16_t>(1, r.window / 2);
  if (complete || gap || r.unacked >= threshold) {
    r.unacked = 0;
    return std::optional<BlobAck>(blob_receiver_ack(r));
  }
  return std::optional<BlobAck>();
}

BlobAck blob_receiver_ack(const BlobReceiver& r) {
  BlobAck ack;
  ack.session_id = r.session_id;
  ack.xfer_id = r.xfer_id;
  ack.next_expected = r.next_expected;
  if (!r.chunks.empty()) {
    // Walk the held indices from next_expected up to the highest and list the holes.
    const uint32_t highest = r.chunks.rbegin()->first;
    uint32_t k = r.next_expected;
    for (auto it = r.chunks.lower_bound(r.next_expected); it != r.chunks.end() && k < highest; ++it) {
      for (; k < it->first; ++k) ack.missing.push_back(k);
      k = it->first + 1;
    }
  }
  return ack;
}

BlobResult<std::vector<uint8_t>> finish_clipboard_receive(BlobReceiver& r) {
  if (r.state != BlobReceiveState::Receiving) return BlobError::wrong_state("finish after the transfer ended");
  if (r.chunks.size() != r.chunk_count)
    return BlobError::incomplete(static_cast<uint32_t>(r.chunks.size()), r.chunk_count);
  // Every chunk is held with its exact length, so the pieces add up to the offered size.
  std::vector<uint8_t> payload;
  payload.reserve(r.size);
  for (auto& [index, data] : r.chunks) {
    payload.insert(payload.end(), data.begin(), data.end());
    std::vector<uint8_t>().swap(data);
  }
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
  if (blob_elapsed_ms(now_ms, r.last_activity) >= kBlobIdleTimeoutMs) {
    r.state = BlobReceiveState::Failed;
    release_chunks(r);
    return BlobError::timed_out();
  }
  return {};
}

}  // namespace kv::proto
