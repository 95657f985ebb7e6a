// Clipboard images over the blob channel, driven message by message: the viewer's side is
// played by decoding what the host queues and answering with the engine's receiver and
// sender (a complete peer of the wire messages).
#include <gtest/gtest.h>

#include "host-windows/clipboard/blob_clipboard.hpp"
#include "proto/blob_messages.hpp"
#include "proto/blob_receiver.hpp"

namespace kv {
namespace blob_clipboard_test {

using clipboard::BlobClipboardTransfers;
namespace op = proto::blob_opcode;
// The capability bits passed to offer_image must include this one; WhatIsNotOffered passes 0x02
// instead and gets no offer.
constexpr uint8_t kImagesCap = 0x01;
constexpr const char* kSid = "sess-1";

// The i >> 8 term makes neighbouring 256-byte blocks differ, since i * 31 alone repeats every 256
// bytes. Byte 0 is 7 and byte 256 is 8; with 64,000-byte chunks, chunk 0 starts with 7 and chunk 1
// with 1, so swapped chunks change the result.
std::vector<uint8_t> bytes_of(size_t n, uint8_t seed = 7) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return v;
}

// The 8 MiB cap is twice the largest image the host offers, so this side's limit is not what
// decides a test.
proto::BlobOfferPolicy viewer_policy() {
  return {.clipboard_cap = 8 << 20, .file_cap = 0, .window = 4, .accept_file = false, .accept_clipboard = true};
}

// Dereferences each result without checking it, so the body must be well formed. Every opcode not
// listed is decoded as a cancel.
proto::BlobMessage decode(const files::QueuedMessage& m) {
  switch (m.opcode) {
    case op::kOffer: return *proto::decode_blob_offer(m.body);
    case op::kOfferResponse: return *proto::decode_blob_offer_response(m.body);
    case op::kChunk: return *proto::decode_blob_chunk(m.body);
    case op::kAck: return *proto::decode_blob_ack(m.body);
    case op::kVerdict: return *proto::decode_blob_verdict(m.body);
    default: return *proto::decode_blob_cancel(m.body);
  }
}

// EXPECT_EQ lets the test run on, so the later calls guard themselves: at(0) throws on an empty
// list and std::get throws when the message is of another type.
template <class T>
T only(const files::QueuedMessages& ms, uint8_t opcode) {
  EXPECT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms.at(0).opcode, opcode);
  return std::get<T>(decode(ms.at(0)));
}

// Size and digest are taken from the payload, so the offer is consistent as built. Tests that need
// a bad one overwrite a single field afterwards.
proto::BlobOffer viewer_offer(uint32_t xfer_id, const std::vector<uint8_t>& png, uint32_t chunk, bool sensitive = false,
                              proto::BlobKind kind = proto::BlobKind::ClipboardPng) {
  return {.session_id = kSid, .xfer_id = xfer_id, .kind = kind, .name = "clipboard.png", .mime = "image/png",
          .size = png.size(), .sha256 = proto::blob_sha256(png), .chunk_bytes = chunk, .sensitive = sensitive};
}

// Runs one outbound image to its end against the engine's receiver: the payload received.
std::vector<uint8_t> deliver(BlobClipboardTransfers& t, const proto::BlobOffer& offer, uint64_t& now) {
  auto admission = proto::blob_receiver_admit_offer(offer, viewer_policy(), now);
  auto& accepted = std::get<proto::BlobAccepted>(admission);
  // Only the receiver is moved out; the response beside it stays intact and is handed to the host
  // on the next line.
  proto::BlobReceiver rx = std::move(accepted.receiver);
  EXPECT_TRUE(t.handle_blob_event(accepted.response, now).messages.empty());
  // The pass limit turns a stalled transfer into a failed payload check below instead of a test
  // that hangs.
  for (int pass = 0; pass < 10'000 && rx.held < rx.chunk_count; ++pass) {
    // The caller's clock is advanced through the reference, so whatever it does next happens later
    // than this transfer. Steps of 10 ms stay far below the 1,500 ms resend delay.
    now += 10;
    for (const auto& m : t.tick(now)) {
      auto ack = proto::blob_receiver_on_chunk(rx, std::get<proto::BlobChunk>(decode(m)), now);
      EXPECT_TRUE(ack.ok());
      // Two layers: the call may fail, and a successful one may still hold no ack to send back.
      if (ack.ok() && ack.value()) {
        EXPECT_TRUE(t.handle_blob_event(*ack.value(), now).messages.empty());
      }
    }
  }
  auto payload = proto::finish_clipboard_receive(rx);
  EXPECT_TRUE(payload.ok());
  // Sent for a failed payload too, with ok false, so that the host hears an outcome either way.
  t.handle_blob_event(proto::blob_transfer_verdict(rx, payload.ok(), ""), now);
  return payload.ok() ? payload.value() : std::vector<uint8_t>{};
}

}  // namespace blob_clipboard_test

namespace {

namespace bct = blob_clipboard_test;
using bct::BlobClipboardTransfers;
using bct::op::kCancel;
using bct::op::kOffer;
using bct::op::kOfferResponse;
using bct::op::kVerdict;

TEST(ClipboardImages, OutboundRunsToTheVerdict) {
  BlobClipboardTransfers t(bct::kSid, true);
  uint64_t now = 1000;
  // At 64,000 bytes a chunk this makes four chunks, the last one 8,000 bytes, so a short final
  // chunk is covered.
  const auto png = bct::bytes_of(200'000);
  auto offer_msg = t.offer_image(bct::kImagesCap, png, true, 64'000, now);
  ASSERT_TRUE(offer_msg);
  ASSERT_EQ(offer_msg->opcode, kOffer);
  const auto offer = std::get<proto::BlobOffer>(bct::decode(*offer_msg));
  EXPECT_EQ(offer.xfer_id, 1u);
  EXPECT_EQ(offer.name, "clipboard.png");
  EXPECT_EQ(offer.mime, "image/png");
  EXPECT_EQ(offer.size, png.size());
  EXPECT_EQ(offer.chunk_bytes, 64'000u);
  EXPECT_TRUE(offer.sensitive);
  EXPECT_TRUE(t.sending());
  EXPECT_EQ(bct::deliver(t, offer, now), png);
  EXPECT_FALSE(t.sending());
  // The next image takes the next number.
  auto second = t.offer_image(bct::kImagesCap, bct::bytes_of(10), false, 16'000, now);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<proto::BlobOffer>(bct::decode(*second)).xfer_id, 2u);
}

TEST(ClipboardImages, WhatIsNotOffered) {
  BlobClipboardTransfers t(bct::kSid, true);
  EXPECT_FALSE(t.offer_image(bct::kImagesCap, {}, false, 64'000, 0));
  // One byte over 4 MiB; the offer further down, exactly at the limit, is its counterpart.
  EXPECT_FALSE(t.offer_image(bct::kImagesCap, bct::bytes_of(4'194'305), false, 64'000, 0));
  // No image capability: no offer, and the number is not used up.
  EXPECT_FALSE(t.offer_image(0x02, bct::bytes_of(100), false, 64'000, 0));
  EXPECT_EQ(t.next_transfer_number(), 1u);
  auto cap = t.offer_image(bct::kImagesCap, bct::bytes_of(4'194'304), false, 64'000, 0);
  ASSERT_TRUE(cap);  // exactly 4 MiB goes
  EXPECT_EQ(std::get<proto::BlobOffer>(bct::decode(*cap)).xfer_id, 1u);
  // A second local image while one is in flight is dropped, not queued.
  EXPECT_FALSE(t.offer_image(bct::kImagesCap, bct::bytes_of(10), false, 64'000, 0));
  // Still 2: the image at the limit took number 1 and the dropped one took none.
  EXPECT_EQ(t.next_transfer_number(), 2u);
}

TEST(ClipboardImages, NumbersWrapAndSkipFileTransfers) {
  BlobClipboardTransfers t(bct::kSid, true);
  std::vector<uint32_t> held = {2, 3};
  // Captures held by reference, so assigning a new list later changes the answer without
  // installing the callback again.
  t.set_numbers_in_use([&](uint32_t n) { return std::find(held.begin(), held.end(), n) != held.end(); });
  auto number_of_next = [&] {
    auto m = t.offer_image(bct::kImagesCap, bct::bytes_of(10), false, 64'000, 0);
    EXPECT_TRUE(m);
    const uint32_t n = m ? std::get<proto::BlobOffer>(bct::decode(*m)).xfer_id : 0;
    // Without this the image would stay in flight and the next offer would be dropped. The 0
    // returned for a missing offer cannot pass for a real number, because 0 is never handed out.
    t.cancel_outbound();
    return n;
  };
  EXPECT_EQ(number_of_next(), 1u);
  EXPECT_EQ(number_of_next(), 4u);  // 2 and 3 belong to a running pull and push
  held = {0xFFFFFFFFu};
  t.set_next_transfer_number(0xFFFFFFFEu);
  EXPECT_EQ(number_of_next(), 0xFFFFFFFEu);
  EXPECT_EQ(number_of_next(), 1u);  // 0xFFFFFFFF held, then 0 is skipped
  held.clear();
  // With nothing held, the highest number is itself used, and the one after it passes over 0 to 1.
  t.set_next_transfer_number(0xFFFFFFFFu);
  EXPECT_EQ(number_of_next(), 0xFFFFFFFFu);
  EXPECT_EQ(number_of_next(), 1u);
}

TEST(ClipboardImages, WindowAndTimeouts) {
  struct Case {
    uint16_t offered;
    uint16_t granted;
  };
  // A window of 0 is raised to 1 and 9 is cut to 4, while values between are kept.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{3, 3}, Case{9, 4}}) {
    BlobClipboardTransfers t(bct::kSid, true);
    // Twenty chunks, more than the ten passes below could send, so it is the window that stops the
    // sender and not the end of the image.
    auto m = t.offer_image(bct::kImagesCap, bct::bytes_of(20'000), false, 1'000, 0);
    ASSERT_TRUE(m);
    t.handle_blob_event(proto::BlobOfferResponse{bct::kSid, 1, true, 0, c.offered, ""}, 0);
    EXPECT_EQ(t.outbound()->window, c.granted) << c.offered;
    size_t chunks = 0;
    // No ack arrives and the time stands still, so nothing frees the window or falls due for
    // resending: the total sent equals the window.
    for (int pass = 0; pass < 10; ++pass) chunks += t.tick(1).size();  // one chunk a pass at most
    EXPECT_EQ(chunks, c.granted) << c.offered;
  }
  // No progress: 29,999 ms is not a timeout, 30,000 ms is (cancel, code 1, "timed out").
  BlobClipboardTransfers t(bct::kSid, true);
  ASSERT_TRUE(t.offer_image(bct::kImagesCap, bct::bytes_of(100), false, 64'000, 500));
  // Offered at 500, so 30,499 is 29,999 ms later. Other messages are allowed here, only a cancel
  // is not.
  for (const auto& m : t.tick(30'499)) EXPECT_NE(m.opcode, kCancel);
  const auto cancel = bct::only<proto::BlobCancel>(t.tick(30'500), kCancel);
  EXPECT_EQ(cancel.xfer_id, 1u);
  EXPECT_EQ(cancel.code, proto::BlobCancelCode::Sender);
  EXPECT_EQ(cancel.reason, "timed out");
  EXPECT_FALSE(t.sending());
  // An ack listing an index twice queues it once; a chunk unacknowledged for 1,500 ms goes
  // again.
  ASSERT_TRUE(t.offer_image(bct::kImagesCap, bct::bytes_of(5'000), false, 1'000, 0));
  // Number 2, because the timed-out image above used 1. Five chunks against a window of 4: the
  // four passes that follow fill the window.
  t.handle_blob_event(proto::BlobOfferResponse{bct::kSid, 2, true, 0, 4, ""}, 0);
  for (int pass = 0; pass < 4; ++pass) t.tick(0);
  t.handle_blob_event(proto::BlobAck{bct::kSid, 2, 0, {1, 1}}, 10);
  // Read right after the ack, before another tick could take the index off the queue.
  EXPECT_EQ(std::vector<uint32_t>(t.outbound()->resend.begin(), t.outbound()->resend.end()), std::vector<uint32_t>{1});
}

TEST(ClipboardImages, InboundImageAndItsFailures) {
  BlobClipboardTransfers t(bct::kSid, true);
  const auto png = bct::bytes_of(150'000, 3);
  // 150,000 bytes make chunks of 64,000, 64,000 and 22,000.
  auto out = t.handle_blob_event(bct::viewer_offer(9, png, 64'000, true), 0);
  const auto response = bct::only<proto::BlobOfferResponse>(out.messages, kOfferResponse);
  EXPECT_TRUE(response.accepted);
  EXPECT_EQ(response.window, 4u);
  // A second offer while receiving: cancelled with code 2, the first goes on.
  const auto busy = bct::only<proto::BlobCancel>(t.handle_blob_event(bct::viewer_offer(10, png, 64'000), 0).messages,
                                                 kCancel);
  EXPECT_EQ(busy.xfer_id, 10u);
  EXPECT_EQ(busy.code, proto::BlobCancelCode::Receiver);
  EXPECT_EQ(busy.reason, "a clipboard transfer is already in progress");
  std::optional<clipboard::MarkedClipboardContent> received;
  for (uint32_t i = 0; i < 3; ++i) {
    // The last chunk would end at 192,000; min cuts it to the 150,000 bytes there are.
    std::vector<uint8_t> data(png.begin() + i * 64'000, png.begin() + std::min<size_t>(png.size(), (i + 1) * 64'000));
    out = t.handle_blob_event(proto::BlobChunk{bct::kSid, 9, i, data}, 5);
    // Each call replaces out, so the image is kept aside as soon as it appears.
    if (out.received) received = out.received;
  }
  ASSERT_TRUE(received);
  EXPECT_EQ(std::get<clipboard::ClipboardImage>(received->content).png, png);
  EXPECT_TRUE(received->sensitive);
  EXPECT_TRUE(t.received_sensitive());
  // out now holds the answer to the final chunk, and the verdict is the last message in it.
  EXPECT_EQ(std::get<proto::BlobVerdict>(bct::decode(out.messages.back())).ok, true);
  EXPECT_FALSE(t.receiving());

  // Chunks that join to other bytes than the digest: "verification failed", no image.
  auto corrupt = png;
  t.handle_blob_event(bct::viewer_offer(11, png, 64'000), 0);
  // Flips one bit in chunk 1, which covers bytes 64,000 to 127,999. The offer was built from the
  // untouched image and the length is unchanged, so only the digest can tell.
  corrupt[70'000] ^= 0x40;
  for (uint32_t i = 0; i < 3; ++i) {
    std::vector<uint8_t> data(corrupt.begin() + i * 64'000,
                              corrupt.begin() + std::min<size_t>(corrupt.size(), (i + 1) * 64'000));
    out = t.handle_blob_event(proto::BlobChunk{bct::kSid, 11, i, data}, 5);
    EXPECT_FALSE(out.received);
  }
  const auto verdict = std::get<proto::BlobVerdict>(bct::decode(out.messages.back()));
  EXPECT_FALSE(verdict.ok);
  EXPECT_EQ(verdict.reason, "verification failed");

  // Idle for 30,000 ms: cancelled with code 2, "timed out".
  t.handle_blob_event(bct::viewer_offer(12, png, 64'000), 100);
  // The offer came at 100, so this is 29,999 ms of idling and the next tick is exactly 30,000.
  EXPECT_TRUE(t.tick(30'099).empty());
  const auto idle = bct::only<proto::BlobCancel>(t.tick(30'100), kCancel);
  EXPECT_EQ(idle.xfer_id, 12u);
  EXPECT_EQ(idle.code, proto::BlobCancelCode::Receiver);
  EXPECT_EQ(idle.reason, "timed out");
  // A chunk past the end: "bad chunk".
  t.handle_blob_event(bct::viewer_offer(13, png, 64'000), 0);
  const auto bad = bct::only<proto::BlobCancel>(
      t.handle_blob_event(proto::BlobChunk{bct::kSid, 13, 7, {1}}, 1).messages, kCancel);
  EXPECT_EQ(bad.reason, "bad chunk");
  // A bad chunk ends the whole receive; the sender gets no second try at it.
  EXPECT_FALSE(t.receiving());
}

TEST(ClipboardImages, RefusedOffers) {
  struct Case {
    const char* what;
    bool images_accepted;
    proto::BlobOffer offer;
    std::string reason;
  };
  const auto png = bct::bytes_of(100);
  auto over = bct::viewer_offer(1, png, 64'000);
  // Only the stated size is changed; the offer is refused on that figure before a single chunk is
  // sent.
  over.size = 4'194'305;
  auto bad_chunk = bct::viewer_offer(1, png, 64'000);
  bad_chunk.chunk_bytes = 64'001;
  const std::vector<Case> cases = {
      {"images off", false, bct::viewer_offer(1, png, 64'000), "kind not accepted"},
      {"a file", true, bct::viewer_offer(1, png, 64'000, false, proto::BlobKind::File), "kind not accepted"},
      {"over 4 MiB", true, over, "over cap"},
      {"chunk size", true, bad_chunk, "malformed offer"},
  };
  for (const Case& c : cases) {
    // A new object for each case, so that no refusal can come from a transfer left by the case
    // before.
    BlobClipboardTransfers t(bct::kSid, c.images_accepted);
    const auto r = bct::only<proto::BlobOfferResponse>(t.handle_blob_event(c.offer, 0).messages, kOfferResponse);
    EXPECT_FALSE(r.accepted) << c.what;
    EXPECT_EQ(r.reason, c.reason) << c.what;
    EXPECT_FALSE(t.receiving()) << c.what;
  }
  // Images turned off during a receive: the receive is dropped silently.
  BlobClipboardTransfers t(bct::kSid, true);
  t.handle_blob_event(bct::viewer_offer(5, png, 64'000), 0);
  t.set_images_accepted(false);
  // The 100 bytes fit in one chunk, so this would complete a receive that was still running and
  // bring an answer. No messages means it was dropped.
  EXPECT_TRUE(t.handle_blob_event(proto::BlobChunk{bct::kSid, 5, 0, png}, 1).messages.empty());
  EXPECT_FALSE(t.receiving());
  // A cancel ends both directions of that number; a message of no running transfer is ignored.
  BlobClipboardTransfers u(bct::kSid, true);
  ASSERT_TRUE(u.offer_image(bct::kImagesCap, png, false, 64'000, 0));
  EXPECT_TRUE(u.handle_blob_event(proto::BlobAck{bct::kSid, 99, 1, {}}, 0).messages.empty());
  EXPECT_TRUE(u.sending());
  // The cancel names number 1, the image offered above, unlike the ack for 99, which left it
  // running.
  u.handle_blob_event(proto::BlobCancel{bct::kSid, 1, proto::BlobCancelCode::Receiver, "no"}, 0);
  EXPECT_FALSE(u.sending());
}

}  // namespace
}  // namespace kv
