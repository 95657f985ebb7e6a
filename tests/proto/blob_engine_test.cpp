// The sending side of the blob engine: offer limits and chunk arithmetic, the window, acks
// and missing lists, resends after 1,500 ms, the 30,000 ms time-out and the verdict.
#include <gtest/gtest.h>

#include <numeric>

#include "proto/blob_engine.hpp"

namespace kv::proto {

// A failing comparison prints the error's debug form (found beside BlobError, where
// GoogleTest looks for it).
inline void PrintTo(const BlobError& e, std::ostream* os) { *os << to_string(e); }

namespace {

std::vector<uint8_t> payload_of(size_t n) {
  std::vector<uint8_t> p(n);
  for (size_t k = 0; k < n; ++k) p[k] = static_cast<uint8_t>(k * 31 + k / 256);
  return p;
}

// A clipboard sender of `size` bytes in chunks of `chunk`, created at t = 1000.
BlobSender sender(size_t size, uint32_t chunk, BlobKind kind = BlobKind::ClipboardPng) {
  auto p = payload_of(size);
  const auto digest = blob_sha256(p);
  auto s = blob_sender_new(0x03, "sess", 42, kind, "clipboard.png", "image/png", std::move(p), digest, chunk, 1000);
  EXPECT_TRUE(s.ok()) << to_string(s.error());
  return std::move(s).value();
}

BlobOfferResponse accept(uint16_t window, uint32_t resume_from = 0) { return {"sess", 42, true, resume_from, window, ""}; }
BlobAck ack(uint32_t next, std::vector<uint32_t> missing = {}) { return {"sess", 42, next, std::move(missing)}; }

std::vector<uint32_t> take_all(BlobSender& s, uint64_t now) {
  std::vector<uint32_t> out;
  while (auto c = blob_sender_next_chunk(s, now)) out.push_back(c->index);
  return out;
}

TEST(BlobLimits, ChunkCountAndLength) {
  struct Case {
    uint64_t size;
    uint32_t chunk;
    std::optional<uint32_t> count;
    const char* error;
  };
  const uint64_t ceiling = 1ull << 45;
  const std::vector<Case> cases = {
      {1, 1, 1, nullptr},
      {128001, 64000, 3, nullptr},
      {128000, 64000, 2, nullptr},
      {ceiling, 64000, 549755814, nullptr},
      {0xFFFFFFFFull, 1, 0xFFFFFFFFu, nullptr},
      {0x100000000ull, 1, {}, "more chunks than a u32 index can name"},
      {ceiling, 1, {}, "more chunks than a u32 index can name"},
      {0, 64000, {}, "empty payload"},
      {0, 0, {}, "empty payload"},  // the first failing check decides
      {ceiling + 1, 64000, {}, "size above the structural ceiling"},
      {ceiling + 1, 0, {}, "size above the structural ceiling"},
      {10, 0, {}, "chunk_bytes outside 1..=MAX_BLOB_CHUNK_BYTES"},
      {10, 64001, {}, "chunk_bytes outside 1..=MAX_BLOB_CHUNK_BYTES"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " / " + std::to_string(c.chunk));
    const auto r = blob_chunk_count_checked(c.size, c.chunk);
    if (c.count) {
      ASSERT_TRUE(r.ok()) << to_string(r.error());
      EXPECT_EQ(*r, *c.count);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), BlobError::malformed(c.error));
    }
  }
  EXPECT_EQ(blob_chunk_count_saturating(ceiling, 1), 0xFFFFFFFFu);
  EXPECT_EQ(blob_chunk_count_saturating(128001, 64000), 3u);
  EXPECT_EQ(blob_chunk_len(128001, 64000, 0), 64000u);
  EXPECT_EQ(blob_chunk_len(128001, 64000, 1), 64000u);
  EXPECT_EQ(blob_chunk_len(128001, 64000, 2), 1u);
  EXPECT_EQ(blob_chunk_len(128001, 64000, 3), 0u);
  // The start offset is formed in 64 bits.
  EXPECT_EQ(blob_chunk_len(ceiling, 64000, 549755813), ceiling - 549755813ull * 64000);
  EXPECT_EQ(blob_chunk_len(ceiling, 64000, 0xFFFFFFFFu), 0u);
}

TEST(BlobSender, CreationChecksCapabilityFirst) {
  const BlobDigest d{};
  auto make = [&](uint8_t caps, BlobKind kind, size_t size, uint32_t chunk) {
    return blob_sender_new(caps, "s", 1, kind, "n", "m", std::vector<uint8_t>(size), d, chunk, 0);
  };
  EXPECT_EQ(make(0x01, BlobKind::File, 10, 10).error(), BlobError::peer_lacks_capability(BlobKind::File));
  EXPECT_EQ(make(0x01, BlobKind::File, 0, 0).error(), BlobError::peer_lacks_capability(BlobKind::File));
  EXPECT_EQ(make(0x00, BlobKind::ClipboardPng, 10, 10).error(),
            BlobError::peer_lacks_capability(BlobKind::ClipboardPng));
  EXPECT_EQ(make(0x03, BlobKind::ClipboardPng, 0, 10).error(), BlobError::malformed("empty payload"));
  EXPECT_EQ(make(0x02, BlobKind::File, 10, 64001).error(),
            BlobError::malformed("chunk_bytes outside 1..=MAX_BLOB_CHUNK_BYTES"));

  auto s = make(0xFF, BlobKind::File, 128001, 64000);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->state, BlobSendState::Offered);
  EXPECT_EQ(s->window, 4);
  EXPECT_EQ(s->chunk_count, 3u);
  EXPECT_EQ(s->size, 128001u);
  EXPECT_TRUE(s->root_id.empty());
  const BlobOffer o = blob_sender_offer(*s);
  EXPECT_EQ(o.size, 128001u);
  EXPECT_EQ(o.chunk_bytes, 64000u);
  EXPECT_EQ(o.kind, BlobKind::File);
  EXPECT_FALSE(o.sensitive);
}

TEST(BlobSender, ResponseSetsTheWindow) {
  struct Case {
    BlobKind kind;
    uint16_t offered;
    uint16_t granted;
  };
  for (const auto& c : std::vector<Case>{{BlobKind::ClipboardPng, 0, 1},
                                         {BlobKind::ClipboardPng, 3, 3},
                                         {BlobKind::ClipboardPng, 10, 4},
                                         {BlobKind::File, 10, 10},
                                         {BlobKind::File, 40, 16},
                                         {BlobKind::File, 0, 1}}) {
    auto s = sender(100000, 1000, c.kind);
    ASSERT_TRUE(blob_sender_on_response(s, accept(c.offered), 2000).ok());
    EXPECT_EQ(s.window, c.granted) << c.offered;
    EXPECT_EQ(s.state, BlobSendState::Sending);
    EXPECT_EQ(s.last_activity, 2000u);
  }
}

TEST(BlobSender, ResponseEdgeCases) {
  {  // resume_from = chunk_count: straight to AllAcked, nothing is ever sent
    auto s = sender(128001, 64000);
    ASSERT_TRUE(blob_sender_on_response(s, accept(4, 3), 1500).ok());
    EXPECT_EQ(s.state, BlobSendState::AllAcked);
    EXPECT_FALSE(blob_sender_next_chunk(s, 1600).has_value());
  }
  {  // resume_from past the end fails the transfer
    auto s = sender(128001, 64000);
    const auto r = blob_sender_on_response(s, accept(4, 4), 1500);
    EXPECT_EQ(r.error(), BlobError::chunk_out_of_range(4, 3));
    EXPECT_EQ(s.state, BlobSendState::Failed);
  }
  {  // resuming sends from there
    auto s = sender(10000, 1000);
    ASSERT_TRUE(blob_sender_on_response(s, accept(4, 8), 1500).ok());
    EXPECT_EQ(s.acked, 8u);
    EXPECT_EQ(take_all(s, 1600), (std::vector<uint32_t>{8, 9}));
  }
  {  // decline
    auto s = sender(100, 10);
    const auto r = blob_sender_on_response(s, {"sess", 42, false, 0, 0, "over cap"}, 1500);
    EXPECT_EQ(r.error(), BlobError::declined("over cap"));
    EXPECT_EQ(s.state, BlobSendState::Failed);
  }
  {  // another transfer's response changes nothing; a second response is refused
    auto s = sender(100, 10);
    EXPECT_EQ(blob_sender_on_response(s, {"sess", 43, true, 0, 4, ""}, 1500).error(), BlobError::unknown_transfer());
    EXPECT_EQ(blob_sender_on_response(s, {"sesS", 42, true, 0, 4, ""}, 1500).error(), BlobError::unknown_transfer());
    EXPECT_EQ(s.state, BlobSendState::Offered);
    EXPECT_EQ(s.last_activity, 1000u);
    ASSERT_TRUE(blob_sender_on_response(s, accept(4), 1500).ok());
    EXPECT_EQ(blob_sender_on_response(s, accept(4), 1600).error(),
              BlobError::wrong_state("accept outside the offered state"));
    EXPECT_EQ(s.window, 4);
  }
}

TEST(BlobSender, WindowAcksAndMissingChunks) {
  auto s = sender(10000, 1000);  // 10 chunks
  EXPECT_FALSE(blob_sender_next_chunk(s, 1000).has_value());  // nothing before the response
  ASSERT_TRUE(blob_sender_on_response(s, accept(4), 1100).ok());
  EXPECT_EQ(take_all(s, 1200), (std::vector<uint32_t>{0, 1, 2, 3}));

  // An ack of 2 frees two slots.
  ASSERT_TRUE(blob_sender_on_ack(s, ack(2), 1300).ok());
  EXPECT_EQ(s.acked, 2u);
  EXPECT_EQ(s.last_activity, 1300u);
  EXPECT_EQ(take_all(s, 1310), (std::vector<uint32_t>{4, 5}));

  // Chunk 3 reported missing while in flight: out of in_flight, sent again first.
  ASSERT_TRUE(blob_sender_on_ack(s, ack(2, {3}), 1400).ok());
  EXPECT_EQ(s.in_flight.count(3), 0u);
  EXPECT_EQ(s.resend, (std::deque<uint32_t>{3}));
  EXPECT_EQ(s.last_activity, 1400u);  // a missing chunk already sent counts as progress
  EXPECT_EQ(take_all(s, 1410), (std::vector<uint32_t>{3}));

  // The data of a chunk is its slice of the payload; the last one is short.
  const auto p = payload_of(10000);
  auto t = sender(9500, 1000, BlobKind::File);  // window 16: all ten at once
  ASSERT_TRUE(blob_sender_on_response(t, accept(16), 1000).ok());
  std::vector<uint8_t> joined;
  while (auto c = blob_sender_next_chunk(t, 1000)) {
    EXPECT_EQ(c->session_id, "sess");
    EXPECT_EQ(c->xfer_id, 42u);
    joined.insert(joined.end(), c->data.begin(), c->data.end());
  }
  EXPECT_EQ(joined, std::vector<uint8_t>(p.begin(), p.begin() + 9500));
}

// A chunk taken already encoded is the same message, taken in the same order with the
// same effect on the sender, as a chunk taken and then encoded: through the window, a
// resend, the short last chunk and a payload cut after the offer.
TEST(BlobSender, ChunksTakenEncodedAreTheChunksEncoded) {
  auto plain = sender(9500, 1000);
  auto encoded = sender(9500, 1000);
  auto both = [&](auto&& step) {
    step(plain);
    step(encoded);
  };
  auto next_pair = [&](uint64_t now) {
    auto c = blob_sender_next_chunk(plain, now);
    auto e = blob_sender_next_chunk_encoded(encoded, now);
    EXPECT_EQ(c.has_value(), e.has_value());
    if (c && e) {
      EXPECT_EQ(*encode_blob_chunk(*c), *e);
    }
    EXPECT_EQ(plain.in_flight, encoded.in_flight);
    EXPECT_EQ(plain.resend, encoded.resend);
    EXPECT_EQ(plain.next_index, encoded.next_index);
    EXPECT_EQ(plain.state, encoded.state);
    return c.has_value();
  };
  EXPECT_FALSE(next_pair(1000));  // nothing before the response
  both([](BlobSender& s) { ASSERT_TRUE(blob_sender_on_response(s, accept(4), 1100).ok()); });
  int sent = 0;
  while (next_pair(1200)) ++sent;
  EXPECT_EQ(sent, 4);  // the window
  both([](BlobSender& s) { ASSERT_TRUE(blob_sender_on_ack(s, ack(2, {3}), 1300).ok()); });
  sent = 0;
  while (next_pair(1400)) ++sent;
  EXPECT_EQ(sent, 3);  // 3 again, then 4 and 5
  both([](BlobSender& s) { ASSERT_TRUE(blob_sender_on_ack(s, ack(6), 1500).ok()); });
  sent = 0;
  while (next_pair(1600)) ++sent;
  EXPECT_EQ(sent, 4);  // 6 to 9, the last one of 500 bytes
  both([](BlobSender& s) { ASSERT_TRUE(blob_sender_on_ack(s, ack(10), 1700).ok()); });
  EXPECT_EQ(encoded.state, BlobSendState::AllAcked);

  // A payload cut after the offer fails the sender either way.
  auto cut_plain = sender(3000, 1000);
  auto cut_encoded = sender(3000, 1000);
  for (BlobSender* s : {&cut_plain, &cut_encoded}) {
    ASSERT_TRUE(blob_sender_on_response(*s, accept(4), 1100).ok());
    s->payload.resize(1500);
  }
  EXPECT_TRUE(blob_sender_next_chunk(cut_plain, 1200));
  EXPECT_TRUE(blob_sender_next_chunk_encoded(cut_encoded, 1200));
  EXPECT_FALSE(blob_sender_next_chunk(cut_plain, 1200));
  EXPECT_FALSE(blob_sender_next_chunk_encoded(cut_encoded, 1200));
  EXPECT_EQ(cut_plain.state, BlobSendState::Failed);
  EXPECT_EQ(cut_encoded.state, BlobSendState::Failed);
}

TEST(BlobSender, AckRules) {
  auto s = sender(10000, 1000);  // 10 chunks
  ASSERT_TRUE(blob_sender_on_response(s, accept(4), 1100).ok());
  take_all(s, 1200);  // 0..3 in flight

  // next_expected past the end: refused, nothing changes.
  EXPECT_EQ(blob_sender_on_ack(s, ack(11), 1300).error(), BlobError::chunk_out_of_range(11, 10));
  EXPECT_EQ(s.acked, 0u);
  EXPECT_EQ(s.in_flight.size(), 4u);

  // A missing index equal to chunk_count: refused after next_expected was applied.
  EXPECT_EQ(blob_sender_on_ack(s, ack(1, {2, 10, 3}), 1300).error(), BlobError::chunk_out_of_range(10, 10));
  EXPECT_EQ(s.acked, 1u);
  EXPECT_EQ(s.resend, (std::deque<uint32_t>{2}));

  // acked never decreases; an unchanged ack is not progress.
  ASSERT_TRUE(blob_sender_on_ack(s, ack(0), 1400).ok());
  EXPECT_EQ(s.acked, 1u);
  EXPECT_EQ(s.last_activity, 1300u);

  // A missing index never sent yet is queued but is not progress; an index below acked
  // or already queued is skipped; a repeated index is queued once.
  ASSERT_TRUE(blob_sender_on_ack(s, ack(1, {0, 2, 7, 7, 7}), 1500).ok());
  EXPECT_EQ(s.resend, (std::deque<uint32_t>{2, 7}));
  EXPECT_EQ(s.last_activity, 1300u);

  // Acknowledging everything with an empty queue ends in AllAcked.
  auto t = sender(3000, 1000);
  ASSERT_TRUE(blob_sender_on_response(t, accept(4), 1100).ok());
  take_all(t, 1100);
  ASSERT_TRUE(blob_sender_on_ack(t, ack(3), 1200).ok());
  EXPECT_EQ(t.state, BlobSendState::AllAcked);
  EXPECT_TRUE(t.in_flight.empty());
}

TEST(BlobSender, StaleChunksAreSentAgainAfter1500ms) {
  auto s = sender(10000, 1000);
  ASSERT_TRUE(blob_sender_on_response(s, accept(4), 1000).ok());
  ASSERT_TRUE(blob_sender_next_chunk(s, 1000));  // 0 at 1000
  ASSERT_TRUE(blob_sender_next_chunk(s, 1000));  // 1 at 1000
  ASSERT_TRUE(blob_sender_next_chunk(s, 1200));  // 2 at 1200

  ASSERT_TRUE(check_clipboard_send_deadline(s, 2499).ok());
  EXPECT_TRUE(s.resend.empty());
  EXPECT_EQ(s.in_flight.size(), 3u);

  ASSERT_TRUE(check_clipboard_send_deadline(s, 2500).ok());
  EXPECT_EQ(s.resend, (std::deque<uint32_t>{0, 1}));
  EXPECT_EQ(s.in_flight.size(), 1u);
  EXPECT_EQ(s.last_activity, 1000u);  // resends are not progress

  // Resends go first, then new chunks, within the window.
  EXPECT_EQ(take_all(s, 2600), (std::vector<uint32_t>{0, 1, 3}));

  // A clock that seems to run backwards is no time passing.
  ASSERT_TRUE(check_clipboard_send_deadline(s, 10).ok());
  EXPECT_TRUE(s.resend.empty());
  EXPECT_EQ(s.state, BlobSendState::Sending);
}

TEST(BlobSender, QueuedIndexAckedMeanwhileIsStillSentOnce) {
  auto s = sender(10000, 1000);
  ASSERT_TRUE(blob_sender_on_response(s, accept(4), 1000).ok());
  take_all(s, 1000);  // 0..3
  ASSERT_TRUE(check_clipboard_send_deadline(s, 2500).ok());
  EXPECT_EQ(s.resend, (std::deque<uint32_t>{0, 1, 2, 3}));
  ASSERT_TRUE(blob_sender_on_ack(s, ack(2), 2600).ok());
  EXPECT_EQ(s.resend, (std::deque<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(take_all(s, 2700), (std::vector<uint32_t>{0, 1, 2, 3}));
  // Acknowledged again, they leave in_flight at the next ack.
  ASSERT_TRUE(blob_sender_on_ack(s, ack(4), 2800).ok());
  EXPECT_TRUE(s.in_flight.empty());
}

TEST(BlobSender, TimesOutAfter30000msWithoutProgress) {
  for (const BlobSendState at : {BlobSendState::Offered, BlobSendState::Sending, BlobSendState::AllAcked}) {
    auto s = sender(3000, 1000);
    if (at != BlobSendState::Offered) {
      ASSERT_TRUE(blob_sender_on_response(s, accept(4), 5000).ok());
    }
    if (at == BlobSendState::AllAcked) {
      take_all(s, 5000);
      ASSERT_TRUE(blob_sender_on_ack(s, ack(3), 6000).ok());
      ASSERT_EQ(s.state, BlobSendState::AllAcked);
    }
    const uint64_t last = s.last_activity;
    ASSERT_TRUE(check_clipboard_send_deadline(s, last + 29999).ok());
    EXPECT_EQ(s.state, at);
    const auto r = check_clipboard_send_deadline(s, last + 30000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), BlobError::timed_out());
    EXPECT_EQ(s.state, BlobSendState::Failed);
    // Final: later checks say nothing.
    EXPECT_TRUE(check_clipboard_send_deadline(s, last + 90000).ok());
  }
}

TEST(BlobSender, VerdictAndFinalStates) {
  auto s = sender(3000, 1000);
  ASSERT_TRUE(blob_sender_on_response(s, accept(4), 1000).ok());
  blob_sender_on_verdict(s, {"sess", 41, true, ""});  // another transfer's
  EXPECT_EQ(s.state, BlobSendState::Sending);
  blob_sender_on_verdict(s, {"sess", 42, true, ""});
  EXPECT_EQ(s.state, BlobSendState::Verified);
  EXPECT_EQ(blob_sender_on_ack(s, ack(3), 2000).error(), BlobError::wrong_state("ack after the transfer ended"));
  blob_sender_on_verdict(s, {"sess", 42, false, "verification failed"});
  EXPECT_EQ(s.state, BlobSendState::Verified);

  auto f = sender(3000, 1000);
  blob_sender_on_verdict(f, {"sess", 42, false, "verification failed"});
  EXPECT_EQ(f.state, BlobSendState::Failed);
  blob_sender_on_verdict(f, {"sess", 42, true, ""});
  EXPECT_EQ(f.state, BlobSendState::Failed);
  EXPECT_EQ(blob_sender_on_ack(f, ack(1), 2000).error(), BlobError::wrong_state("ack after the transfer ended"));
}

TEST(BlobSender, PayloadCutAfterTheOfferFailsTheTransfer) {
  auto s = sender(3000, 1000);
  ASSERT_TRUE(blob_sender_on_response(s, accept(4), 1000).ok());
  s.payload.resize(1500);
  EXPECT_TRUE(blob_sender_next_chunk(s, 1000).has_value());  // chunk 0 still fits
  EXPECT_FALSE(blob_sender_next_chunk(s, 1000).has_value());
  EXPECT_EQ(s.state, BlobSendState::Failed);
}

TEST(BlobErrors, DebugForms) {
  EXPECT_EQ(to_string(BlobError::peer_lacks_capability(BlobKind::File)), "PeerLacksCapability(File)");
  EXPECT_EQ(to_string(BlobError::kind_not_accepted(BlobKind::ClipboardPng)), "KindNotAccepted(ClipboardPng)");
  EXPECT_EQ(to_string(BlobError::over_cap(5, 4)), "OverCap { offered: 5, cap: 4 }");
  EXPECT_EQ(to_string(BlobError::malformed("empty payload")), "Malformed(\"empty payload\")");
  EXPECT_EQ(to_string(BlobError::unknown_transfer()), "UnknownTransfer");
  EXPECT_EQ(to_string(BlobError::declined("no \"consent\"")), "Declined(\"no \\\"consent\\\"\")");
  EXPECT_EQ(to_string(BlobError::chunk_out_of_range(3, 3)), "ChunkOutOfRange { idx: 3, total: 3 }");
  EXPECT_EQ(to_string(BlobError::chunk_length_mismatch(2, 9, 10)), "ChunkLengthMismatch { idx: 2, got: 9, want: 10 }");
  EXPECT_EQ(to_string(BlobError::incomplete(2, 3)), "Incomplete { have: 2, total: 3 }");
  EXPECT_EQ(to_string(BlobError::too_many_pending(9, 8)), "TooManyPending { pending: 9, cap: 8 }");
  EXPECT_EQ(to_string(BlobError::timed_out()), "TimedOut");
  EXPECT_EQ(to_string(BlobError::aborted(BlobCancelCode::Receiver, "bad chunk")), "Aborted(Receiver, \"bad chunk\")");
}

TEST(BlobDigest, MatchesKnownValue) {
  const std::string abc = "abc";
  const auto d = blob_sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()));
  EXPECT_EQ(d[0], 0xBA);
  EXPECT_EQ(d[31], 0xAD);  // ba7816bf...f20015ad
}

}  // namespace
}  // namespace kv::proto
