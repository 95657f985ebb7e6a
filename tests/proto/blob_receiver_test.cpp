// The receiving side of the blob engine: admission against the policy, acks on the
// threshold, on a gap, a duplicate and completion, reassembly with its digest check, the
// idle time-out, one buffer of the payload's size whatever the chunk size, and gap acks
// that always fit in one sealed message.
#include <gtest/gtest.h>

#include "proto/blob_receiver.hpp"

namespace kv::proto {
namespace {

// Byte k is the low byte of (k * 7) ^ (k >> 8). Mixing in k >> 8 makes neighbouring 256-byte
// blocks differ (byte 0 is 0, byte 256 is 1), so a chunk written at the wrong offset shows up in
// the comparison and in the digest.
std::vector<uint8_t> receiver_payload_of(size_t n) {
  std::vector<uint8_t> p(n);
  for (size_t k = 0; k < n; ++k) p[k] = static_cast<uint8_t>((k * 7) ^ (k >> 8));
  return p;
}

// Builds an offer that matches the payload in size and digest, so a complete transfer can finish.
// The session id and transfer id must stay equal to those in chunk_of, or the receiver answers
// each chunk with unknown_transfer.
BlobOffer offer_for(const std::vector<uint8_t>& payload, uint32_t chunk, BlobKind kind = BlobKind::ClipboardPng) {
  BlobOffer o;
  o.session_id = "viewer";
  o.xfer_id = 5;
  o.kind = kind;
  o.name = "clipboard.png";
  o.mime = "image/png";
  o.size = payload.size();
  o.sha256 = blob_sha256(payload);
  o.chunk_bytes = chunk;
  o.sensitive = true;
  return o;
}

// In order: clipboard size cap (4 MiB), file size cap, window, whether files are accepted, whether
// clipboard images are accepted. The cases below fill the struct by position, so reordering its
// fields would change their meaning.
const BlobOfferPolicy kClipboardPolicy{4u << 20, 1ull << 45, 4, false, true};

// Works for clipboard offers only, because a file offer yields BlobNeedsConsent and no receiver.
// The check is EXPECT because ASSERT cannot be used in a function that returns a value. After a
// failure the caller gets a default receiver instead of a null dereference.
BlobReceiver admit(const BlobOffer& o, BlobOfferPolicy policy = kClipboardPolicy, uint64_t now = 1000) {
  auto a = blob_receiver_admit_offer(o, policy, now);
  auto* accepted = std::get_if<BlobAccepted>(&a);
  EXPECT_NE(accepted, nullptr);
  return accepted ? std::move(accepted->receiver) : BlobReceiver{};
}

// Cuts out chunk `index`, with the last one clipped to the payload's end: 1000 bytes at 300 a
// chunk gives 900 to 1000 for index 3. An index past the end would put start behind end, so the
// out-of-range test builds its chunk by hand.
BlobChunk chunk_of(const std::vector<uint8_t>& p, uint32_t chunk, uint32_t index) {
  const size_t start = static_cast<size_t>(index) * chunk;
  const size_t end = std::min(p.size(), start + chunk);
  return {"viewer", 5, index, std::vector<uint8_t>(p.begin() + start, p.begin() + end)};
}

// Each refusal is checked twice: the error for the local caller, with its numbers or detail, and
// the response for the sender, with a short reason. All malformed offers share the one reason
// "malformed offer".
TEST(BlobAdmission, PolicyChecksInOrder) {
  const auto p = receiver_payload_of(1000);
  struct Case {
    const char* name;
    BlobOffer offer;
    BlobOfferPolicy policy;
    std::optional<BlobError> error;
    const char* reason;
  };
  BlobOffer clip = offer_for(p, 100);
  BlobOffer file = offer_for(p, 100, BlobKind::File);
  BlobOffer empty = clip;
  empty.size = 0;
  // One byte above the largest chunk size; 64000 itself is admitted in the buffer test further
  // down.
  BlobOffer bad_chunk = file;
  bad_chunk.chunk_bytes = 64001;
  // 2^45 bytes at one byte a chunk needs 2^45 chunks, beyond what 32 bits can count. The policy's
  // file cap is also 2^45, so the size check passes and the chunk count is what refuses the offer.
  BlobOffer huge_count = file;
  huge_count.size = 1ull << 45;
  huge_count.chunk_bytes = 1;
  // The first case pins the order: its size is far over a cap of 0, yet the refusal must name the
  // kind. The two clipboard cap cases pin the boundary, where 1000 bytes pass a cap of 1000 and
  // fail a cap of 999.
  const std::vector<Case> cases = {
      {"clipboard not accepted, before the size", [&] { auto o = clip; o.size = 1ull << 50; return o; }(),
       {0, 0, 4, true, false}, BlobError::kind_not_accepted(BlobKind::ClipboardPng), "kind not accepted"},
      {"file not accepted", file, kClipboardPolicy, BlobError::kind_not_accepted(BlobKind::File), "kind not accepted"},
      {"size equal to the cap", clip, {1000, 0, 4, false, true}, {}, nullptr},
      {"one byte over the cap", clip, {999, 0, 4, false, true}, BlobError::over_cap(1000, 999), "over cap"},
      {"file cap", file, {1u << 30, 999, 4, true, false}, BlobError::over_cap(1000, 999), "over cap"},
      {"empty payload", empty, kClipboardPolicy, BlobError::malformed("empty payload"), "malformed offer"},
      {"chunk bytes", bad_chunk, {0, 1ull << 45, 16, true, false},
       BlobError::malformed("chunk_bytes outside 1..=MAX_BLOB_CHUNK_BYTES"), "malformed offer"},
      {"chunk count", huge_count, {0, 1ull << 45, 16, true, false},
       BlobError::malformed("more chunks than a u32 index can name"), "malformed offer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = blob_receiver_admit_offer(c.offer, c.policy, 1000);
    if (!c.error) {
      EXPECT_TRUE(std::holds_alternative<BlobAccepted>(a));
      continue;
    }
    const auto* refused = std::get_if<BlobRefused>(&a);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->error, *c.error);
    EXPECT_EQ(refused->response, (BlobOfferResponse{"viewer", 5, false, 0, 0, c.reason}));
  }
}

// The window granted is the policy's, held between 1 and a ceiling for the kind: 4 for clipboard
// images, 16 for files. A policy window of 0 therefore still grants 1, and 20 becomes 4 or 16.
TEST(BlobAdmission, GrantedWindowsAndConsent) {
  const auto p = receiver_payload_of(1000);
  struct Case {
    BlobKind kind;
    uint16_t policy_window;
    uint16_t granted;
  };
  for (const auto& c : std::vector<Case>{{BlobKind::ClipboardPng, 0, 1},
                                         {BlobKind::ClipboardPng, 3, 3},
                                         {BlobKind::ClipboardPng, 20, 4},
                                         {BlobKind::File, 20, 16},
                                         {BlobKind::File, 0, 1},
                                         {BlobKind::File, 9, 9}}) {
    SCOPED_TRACE(std::to_string(c.policy_window));
    const BlobOfferPolicy policy{4u << 20, 1ull << 45, c.policy_window, true, true};
    auto a = blob_receiver_admit_offer(offer_for(p, 100, c.kind), policy, 1000);
    if (c.kind == BlobKind::ClipboardPng) {
      auto* acc = std::get_if<BlobAccepted>(&a);
      ASSERT_NE(acc, nullptr);
      EXPECT_EQ(acc->response, (BlobOfferResponse{"viewer", 5, true, 0, c.granted, ""}));
      EXPECT_EQ(acc->receiver.window, c.granted);
      EXPECT_EQ(acc->receiver.state, BlobReceiveState::Receiving);
      // 1000 bytes at 100 a chunk.
      EXPECT_EQ(acc->receiver.chunk_count, 10u);
      EXPECT_TRUE(acc->receiver.sensitive);
      EXPECT_EQ(acc->receiver.last_activity, 1000u);
    } else {
      // A file is not admitted directly. The caller gets the offer back unchanged together with
      // the window that would be granted, and has to decide first.
      auto* consent = std::get_if<BlobNeedsConsent>(&a);
      ASSERT_NE(consent, nullptr);
      EXPECT_EQ(consent->window, c.granted);
      EXPECT_EQ(consent->offer, offer_for(p, 100, c.kind));
    }
  }
  EXPECT_EQ(blob_offer_decline(offer_for(p, 100, BlobKind::File), "no consent surface"),
            (BlobOfferResponse{"viewer", 5, false, 0, 0, "no consent surface"}));
}

TEST(BlobReceiver, AcksOnThresholdGapDuplicateAndCompletion) {
  const auto p = receiver_payload_of(1000);
  auto r = admit(offer_for(p, 100));  // window 4: threshold 2
  // Feeds one chunk to the shared receiver and returns the ack, if there was one. The expectations
  // below depend on each other, since every call moves the receiver's state on.
  auto on = [&](uint32_t index, uint64_t now) {
    auto res = blob_receiver_on_chunk(r, chunk_of(p, 100, index), now);
    EXPECT_TRUE(res.ok()) << to_string(res.error());
    return res.ok() ? *res : std::optional<BlobAck>();
  };
  // First new chunk, no gap and below the threshold of 2, so no ack yet.
  EXPECT_FALSE(on(0, 1100).has_value());
  EXPECT_EQ(on(1, 1200), (BlobAck{"viewer", 5, 2, {}}));
  EXPECT_EQ(on(3, 1300), (BlobAck{"viewer", 5, 2, {2}}));          // a gap: at once
  // The missing list covers the holes below the highest chunk held, here 6. Chunk 3 is held and is
  // left out.
  EXPECT_EQ(on(6, 1400), (BlobAck{"viewer", 5, 2, {2, 4, 5}}));    // still a gap
  EXPECT_EQ(r.last_activity, 1400u);
  EXPECT_EQ(on(0, 1500), (BlobAck{"viewer", 5, 2, {2, 4, 5}}));    // a duplicate: at once
  EXPECT_EQ(r.last_activity, 1400u);                               // and not progress
  // Chunk 2 fills the first hole and chunk 3 is already there, so next_expected jumps from 2 to 4.
  // Holes at 4 and 5 remain, which is why the ack still comes at once.
  EXPECT_EQ(on(2, 1600), (BlobAck{"viewer", 5, 4, {4, 5}}));
  EXPECT_EQ(on(4, 1700), (BlobAck{"viewer", 5, 5, {5}}));
  EXPECT_FALSE(on(5, 1800).has_value());                          // gap closed, 1 new since
  // Chunk 5 joined up with chunk 6, held since 1400, so the run from 0 now ends before 7.
  EXPECT_EQ(r.next_expected, 7u);
  EXPECT_EQ(on(7, 1900), (BlobAck{"viewer", 5, 8, {}}));           // threshold: 2 new since
  EXPECT_FALSE(on(8, 1950).has_value());
  EXPECT_EQ(on(9, 2000), (BlobAck{"viewer", 5, 10, {}}));          // completion
  EXPECT_EQ(r.held, 10u);

  // With window 1 every new chunk is acknowledged.
  auto one = admit(offer_for(p, 100), {4u << 20, 0, 1, false, true});
  for (uint32_t k = 0; k < 3; ++k) {
    auto res = blob_receiver_on_chunk(one, chunk_of(p, 100, k), 1000);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(*res, (BlobAck{"viewer", 5, k + 1, {}}));
  }
}

// Each block admits a new receiver, because a bad index or length ends the transfer and would hide
// the next case.
TEST(BlobReceiver, BadChunks) {
  const auto p = receiver_payload_of(1000);
  const BlobOffer o = offer_for(p, 300);  // 4 chunks: 300, 300, 300, 100
  {
    auto r = admit(o);
    // A chunk for another transfer or another session is refused without touching this one: the
    // state stays Receiving, so a stray message cannot end it.
    EXPECT_EQ(blob_receiver_on_chunk(r, {"viewer", 6, 0, {1}}, 1100).error(), BlobError::unknown_transfer());
    EXPECT_EQ(blob_receiver_on_chunk(r, {"viewer2", 5, 0, {1}}, 1100).error(), BlobError::unknown_transfer());
    EXPECT_EQ(r.state, BlobReceiveState::Receiving);
    // Valid indices are 0 to 3, so index 4 is the first one outside. The error carries the index
    // and the chunk count.
    EXPECT_EQ(blob_receiver_on_chunk(r, {"viewer", 5, 4, std::vector<uint8_t>(100)}, 1100).error(),
              BlobError::chunk_out_of_range(4, 4));
    EXPECT_EQ(r.state, BlobReceiveState::Failed);
    // This chunk is a good one; it is refused because the receiver has already failed.
    EXPECT_EQ(blob_receiver_on_chunk(r, chunk_of(p, 300, 0), 1100).error(),
              BlobError::wrong_state("chunk after the transfer ended"));
  }
  {
    auto r = admit(o);
    ASSERT_TRUE(blob_receiver_on_chunk(r, chunk_of(p, 300, 0), 1100).ok());
    // The last chunk must have exactly the remainder, 1000 - 3 * 300 = 100 bytes. The error
    // carries index, length received and length expected.
    EXPECT_EQ(blob_receiver_on_chunk(r, {"viewer", 5, 3, std::vector<uint8_t>(99)}, 1100).error(),
              BlobError::chunk_length_mismatch(3, 99, 100));
    EXPECT_EQ(r.state, BlobReceiveState::Failed);
    EXPECT_EQ(r.held, 1u);  // held until the caller aborts or drops it
    // Aborting does two things: it builds the cancel message for the peer from the receiver's ids,
    // and it releases the buffer and the held count.
    const BlobCancel c = blob_transfer_abort(r, BlobCancelCode::Receiver, "bad chunk");
    EXPECT_EQ(c, (BlobCancel{"viewer", 5, BlobCancelCode::Receiver, "bad chunk"}));
    EXPECT_TRUE(r.data.empty() && r.held == 0);
  }
  {
    auto r = admit(o);
    EXPECT_EQ(blob_receiver_on_chunk(r, {"viewer", 5, 1, std::vector<uint8_t>(301)}, 1100).error(),
              BlobError::chunk_length_mismatch(1, 301, 300));
  }
}

TEST(BlobReceiver, FinishingChecksCountAndDigest) {
  const auto p = receiver_payload_of(1000);
  const BlobOffer o = offer_for(p, 300);
  auto r = admit(o);
  // Chunk 2 is left out although the last chunk is in, so completeness has to come from the number
  // held and not from the highest index.
  for (uint32_t k : {0u, 1u, 3u}) ASSERT_TRUE(blob_receiver_on_chunk(r, chunk_of(p, 300, k), 1100).ok());
  EXPECT_EQ(finish_clipboard_receive(r).error(), BlobError::incomplete(3, 4));
  // Finishing too early is not fatal. The receiver stays in Receiving, and the late chunk below
  // can still complete it.
  EXPECT_EQ(r.state, BlobReceiveState::Receiving);
  ASSERT_TRUE(blob_receiver_on_chunk(r, chunk_of(p, 300, 2), 1200).ok());
  auto done = finish_clipboard_receive(r);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(*done, p);
  EXPECT_EQ(r.state, BlobReceiveState::Completed);
  // The payload has moved out to the caller, so a second finish has nothing to return and reports
  // the wrong state.
  EXPECT_TRUE(r.data.empty() && r.held == 0);
  EXPECT_EQ(finish_clipboard_receive(r).error(), BlobError::wrong_state("finish after the transfer ended"));
  EXPECT_EQ(blob_transfer_verdict(r, true, ""), (BlobVerdict{"viewer", 5, true, ""}));

  // One changed byte in any chunk fails the digest.
  for (uint32_t bad = 0; bad < 4; ++bad) {
    auto t = admit(o);
    for (uint32_t k = 0; k < 4; ++k) {
      auto c = chunk_of(p, 300, k);
      // Flips the lowest bit of the chunk's middle byte. Length and index stay right, so the chunk
      // itself is accepted and only the digest at the end can tell.
      if (k == bad) c.data[c.data.size() / 2] ^= 0x01;
      ASSERT_TRUE(blob_receiver_on_chunk(t, c, 1100).ok());
    }
    EXPECT_EQ(finish_clipboard_receive(t).error(), BlobError::digest_mismatch()) << bad;
    // Unlike an incomplete transfer, a wrong digest is final, and the received bytes are dropped
    // instead of being handed out.
    EXPECT_EQ(t.state, BlobReceiveState::Failed);
    EXPECT_TRUE(t.data.empty() && t.held == 0);
  }
}

// The limit is 30000 after the last new chunk. That chunk came at 5000, so 34999 still passes and
// 35000 times out; had the duplicate at 20000 counted, the limit would have moved to 50000.
TEST(BlobReceiver, IdleTimeout) {
  const auto p = receiver_payload_of(1000);
  auto r = admit(offer_for(p, 100), kClipboardPolicy, 1000);
  ASSERT_TRUE(blob_receiver_on_chunk(r, chunk_of(p, 100, 0), 5000).ok());
  ASSERT_TRUE(blob_receiver_on_chunk(r, chunk_of(p, 100, 0), 20000).ok());  // duplicate: no refresh
  EXPECT_TRUE(blob_transfer_idle_timeout(r, 34999).ok());
  // The clock values are unsigned, so a plain 10 - 5000 would wrap to a huge idle time and end the
  // transfer.
  EXPECT_TRUE(blob_transfer_idle_timeout(r, 10).ok());  // an earlier clock is no time passing
  EXPECT_EQ(r.state, BlobReceiveState::Receiving);
  EXPECT_EQ(blob_transfer_idle_timeout(r, 35000).error(), BlobError::timed_out());
  EXPECT_EQ(r.state, BlobReceiveState::Failed);
  EXPECT_TRUE(r.data.empty() && r.held == 0);
  // The time-out is reported once; a receiver that has already ended gives no further error.
  EXPECT_TRUE(blob_transfer_idle_timeout(r, 99999).ok());  // final
}

TEST(BlobReceiver, TheBufferOfTheDeclaredSizeIsTakenOnceAtTheFirstChunk) {
  // Admission holds nothing, whatever size the offer declares.
  BlobOffer huge;
  // No digest is set, because this offer only goes through admission and is not transferred.
  huge.session_id = "viewer";
  huge.xfer_id = 5;
  huge.kind = BlobKind::ClipboardPng;
  huge.size = 1ull << 45;
  huge.chunk_bytes = 64000;
  auto h = admit(huge, {1ull << 45, 0, 4, false, true});
  // 2^45 / 64000 is 549755813.9, rounded up for the short last chunk.
  EXPECT_EQ(h.chunk_count, 549755814u);
  EXPECT_EQ(h.data.capacity(), 0u);
  EXPECT_TRUE(h.held_bits.empty());
  // A file offer of any size only asks for consent.
  BlobOffer f = huge;
  f.kind = BlobKind::File;
  EXPECT_TRUE(std::holds_alternative<BlobNeedsConsent>(blob_receiver_admit_offer(f, {0, 1ull << 45, 16, true, false}, 1000)));

  // The first chunk takes one buffer of the declared size; later chunks never move it.
  const auto p = receiver_payload_of(100000);
  auto r = admit(offer_for(p, 1000));
  // Starting with chunk 7 shows that the whole buffer is reserved by whichever chunk comes first,
  // not only by chunk 0.
  auto first = blob_receiver_on_chunk(r, chunk_of(p, 1000, 7), 1100);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());  // a gap below 7
  EXPECT_EQ((*first)->missing, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(r.data.capacity(), p.size());
  EXPECT_EQ(r.data.size(), 8u * 1000) << "as far as the highest chunk";
  // One bit a chunk in 64-bit words: 100 chunks need two.
  EXPECT_EQ(r.held_bits.size(), 2u);
  // Taken after the first chunk, when the buffer exists. The pointer is compared after all chunks
  // and again after finishing, so a reallocation or a copy would be noticed.
  const uint8_t* buffer = r.data.data();
  // The loop sends chunk 7 a second time, so a duplicate is covered too.
  for (uint32_t k = 0; k < r.chunk_count; ++k) ASSERT_TRUE(blob_receiver_on_chunk(r, chunk_of(p, 1000, k), 1200).ok());
  EXPECT_EQ(r.data.data(), buffer);
  auto done = finish_clipboard_receive(r);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->data(), buffer) << "the reassembled payload is that buffer";
  EXPECT_EQ(*done, p);
}

TEST(BlobReceiver, ADuplicateResetsTheUnacknowledgedCount) {
  const auto p = receiver_payload_of(1000);
  auto r = admit(offer_for(p, 100));  // window 4: an ack every 2 new chunks
  auto on = [&](uint32_t index) {
    auto res = blob_receiver_on_chunk(r, chunk_of(p, 100, index), 2000);
    EXPECT_TRUE(res.ok());
    return res.ok() ? *res : std::optional<BlobAck>();
  };
  EXPECT_FALSE(on(0).has_value());                           // 1 new since the last ack
  EXPECT_EQ(on(0), (BlobAck{"viewer", 5, 1, {}}));           // the duplicate: at once, count reset
  EXPECT_FALSE(on(1).has_value()) << "1 new since the duplicate's ack, not 2";
  // Chunk 2 is the second new chunk since the duplicate's ack, which brings the count back to the
  // threshold.
  EXPECT_EQ(on(2), (BlobAck{"viewer", 5, 3, {}}));
}

// One 15-byte chunk far ahead at 1-byte chunks must not make a 20 MB ack: the gap ack
// lists the lowest missing indices that fit in one sealed message, and the rest follow.
TEST(BlobReceiver, AmplificationGapAckFitsOneSealedMessage) {
  // 4 MiB is exactly the clipboard cap of the default policy. At one byte a chunk it gives the
  // most chunks that policy admits, 4194304.
  const size_t size = 4u << 20;
  const auto p = receiver_payload_of(size);
  auto r = admit(offer_for(p, 1));
  ASSERT_EQ(r.chunk_count, size);
  const uint32_t last = r.chunk_count - 1;
  // Only the very last chunk arrives, which leaves 4194303 indices missing below it.
  auto first = blob_receiver_on_chunk(r, chunk_of(p, 1, last), 1100);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  const BlobAck& ack = **first;
  // The limit applies to the encoded message, so the ack is encoded and its bytes are measured
  // instead of its indices being counted.
  const auto bytes = encode_blob_ack(ack);
  EXPECT_LE(bytes.size(), kBlobSealedMessageMaxBytes);
  ASSERT_FALSE(ack.missing.empty());
  for (size_t k = 0; k < ack.missing.size(); ++k) ASSERT_EQ(ack.missing[k], k) << "lowest first";
  // Exactly as many as fit: one more index would not.
  BlobAck more = ack;
  // The list is 0 to n - 1, so n is the next missing index and the one the receiver would have
  // added.
  more.missing.push_back(static_cast<uint32_t>(ack.missing.size()));
  EXPECT_GT(encode_blob_ack(more).size(), kBlobSealedMessageMaxBytes);
  EXPECT_EQ(r.held, 1u);
  EXPECT_EQ(r.data.size(), size) << "the far chunk is written where it belongs";

  // The first ten arrive: the next ack starts after them and reaches further.
  std::optional<BlobAck> latest;
  for (uint32_t k = 0; k < 10; ++k) {
    auto res = blob_receiver_on_chunk(r, chunk_of(p, 1, k), 1200);
    ASSERT_TRUE(res.ok());
    ASSERT_TRUE(res->has_value()) << "a gap remains: acknowledged at once";
    latest = **res;
  }
  EXPECT_EQ(latest->next_expected, 10u);
  ASSERT_FALSE(latest->missing.empty());
  EXPECT_EQ(latest->missing.front(), 10u);
  // With indices 0 to 9 gone from the front, the room they took goes to higher ones.
  EXPECT_GT(latest->missing.back(), ack.missing.back()) << "the rest follow in later acks";
  EXPECT_LE(encode_blob_ack(*latest).size(), kBlobSealedMessageMaxBytes);

  // A session id near the sealing limit leaves room for fewer indices, never too many.
  BlobOffer wide = offer_for(p, 1);
  // The session id is part of the ack, so 60000 bytes of it leave little room for the missing
  // list.
  wide.session_id = std::string(60000, 'v');
  auto w = admit(wide);
  BlobChunk far = chunk_of(p, 1, last);
  // The chunk must carry the same long id, or it would be refused as belonging to another
  // transfer.
  far.session_id = wide.session_id;
  auto wide_ack = blob_receiver_on_chunk(w, far, 1100);
  ASSERT_TRUE(wide_ack.ok() && wide_ack->has_value());
  EXPECT_LE(encode_blob_ack(**wide_ack).size(), kBlobSealedMessageMaxBytes);
  EXPECT_LT((*wide_ack)->missing.size(), ack.missing.size());
}

// Filling a 4 MiB image at 1-byte chunks holds one buffer of the payload and one bit a
// chunk, and the reassembled image is the payload.
TEST(BlobReceiver, AmplificationMemoryStaysProportionalToThePayload) {
  const size_t size = 4u << 20;
  const auto p = receiver_payload_of(size);
  auto r = admit(offer_for(p, 1));
  // One chunk object is reused for all four million calls; only its index and its single byte
  // change.
  BlobChunk c{"viewer", 5, 0, {0}};
  for (uint32_t k = 0; k < r.chunk_count; ++k) {
    c.index = k;
    c.data[0] = p[k];
    auto res = blob_receiver_on_chunk(r, c, 1100);
    ASSERT_TRUE(res.ok());
    // Chunks arrive in order, so acks come from the threshold and completion alone and have no gap
    // to list.
    if (*res) {
      ASSERT_TRUE((*res)->missing.empty());
    }
  }
  EXPECT_EQ(r.held, r.chunk_count);
  EXPECT_EQ(r.data.capacity(), size);
  // 4194304 bits are 65536 words, or 512 KiB beside the 4 MiB payload. Checking capacity instead
  // of size also catches room reserved beyond that.
  EXPECT_EQ(r.held_bits.capacity(), size / 64);
  auto done = finish_clipboard_receive(r);
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(*done == p);
}

}  // namespace
}  // namespace kv::proto
