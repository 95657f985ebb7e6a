// Fuzz target: every file-system and blob message decoder, and both sides of the blob
// transfer engine, on outside input.
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input:
//   - a message that decodes and has an encoder encodes again (the encoders refuse only
//     what the decoders refuse) and decodes back to the same record;
//   - the engine keeps its bookkeeping: an index is never both in flight and queued, never
//     queued twice, in flight at most `window` chunks, acked never past the chunk count;
//     the receiver never holds more bytes than the offered size, and next_expected is the
//     first index it does not hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>

#include "proto/blob_engine.hpp"
#include "proto/blob_messages.hpp"
#include "proto/blob_receiver.hpp"
#include "proto/fs_messages.hpp"

namespace {

using namespace kv::proto;

void check(bool condition) {
  if (!condition) std::abort();
}

template <class Decoded, class Decode, class Encode>
void fs_round_trip(std::span<const uint8_t> in, Decode decode, Encode encode) {
  const Decoded first = decode(in);
  if (!first.ok()) return;
  const auto bytes = encode(*first);
  check(bytes.ok());
  const Decoded again = decode(*bytes);
  check(again.ok());
  check(*again == *first);
}

template <class Decode, class Encode>
void blob_round_trip(std::span<const uint8_t> in, Decode decode, Encode encode) {
  const auto first = decode(in);
  if (!first) return;
  const auto bytes = encode(*first);
  const auto again = decode(bytes);
  check(again.has_value());
  check(*again == *first);
}

template <class T>
std::vector<uint8_t> must(std::optional<T> v) {
  check(v.has_value());
  return std::move(*v);
}

// The rest of the input as a list of messages: [opcode byte][length, 2 bytes][payload].
template <class Each>
void for_each_message(std::span<const uint8_t> in, Each each) {
  size_t pos = 0;
  while (pos + 3 <= in.size()) {
    const uint8_t op = in[pos];
    const size_t len = std::min<size_t>(in.size() - pos - 3, static_cast<size_t>(in[pos + 1]) << 8 | in[pos + 2]);
    each(op, in.subspan(pos + 3, len));
    pos += 3 + len;
  }
}

void sender_invariants(const BlobSender& s) {
  std::set<uint32_t> queued;
  for (uint32_t q : s.resend) {
    check(queued.insert(q).second);
    check(s.in_flight.count(q) == 0);
    check(q < s.chunk_count);
  }
  check(s.in_flight.size() <= s.window);
  check(s.acked <= s.chunk_count);
  check(s.next_index <= s.chunk_count);
}

// A sender of 100 bytes in chunks of 7 fed with whatever responses, acks and verdicts the
// input holds, one millisecond tick per message.
void drive_sender(std::span<const uint8_t> in) {
  std::vector<uint8_t> payload(100, 0x5A);
  auto made = blob_sender_new(0x03, "s", 1, BlobKind::File, "f", "m", payload, blob_sha256(payload), 7, 0);
  check(made.ok());
  BlobSender s = std::move(made).value();
  uint64_t now = 0;
  for_each_message(in, [&](uint8_t op, std::span<const uint8_t> msg) {
    now += static_cast<uint64_t>(op >> 4) * 211;  // sometimes far enough for resends and time-outs
    switch (op & 0x03) {
      case 0:
        if (auto r = decode_blob_offer_response(msg)) (void)blob_sender_on_response(s, *r, now);
        break;
      case 1:
        if (auto a = decode_blob_ack(msg)) (void)blob_sender_on_ack(s, *a, now);
        break;
      case 2:
        if (auto v = decode_blob_verdict(msg)) blob_sender_on_verdict(s, *v);
        break;
      case 3:
        (void)check_clipboard_send_deadline(s, now);
        break;
    }
    while (auto c = blob_sender_next_chunk(s, now)) {
      check(!c->data.empty() && c->data.size() <= 7);
      check(c->index < s.chunk_count);
    }
    sender_invariants(s);
  });
}

// A clipboard receiver of 100 bytes in chunks of 7 fed with whatever chunks the input holds.
void drive_receiver(std::span<const uint8_t> in) {
  std::vector<uint8_t> payload(100, 0xA5);
  BlobOffer offer{"s", 1, BlobKind::ClipboardPng, "clipboard.png", "image/png", 100, blob_sha256(payload), 7, "", "",
                  false};
  auto admission = blob_receiver_admit_offer(offer, {4096, 0, 4, false, true}, 0);
  auto* accepted = std::get_if<BlobAccepted>(&admission);
  check(accepted != nullptr);
  BlobReceiver r = std::move(accepted->receiver);
  uint64_t now = 0;
  for_each_message(in, [&](uint8_t op, std::span<const uint8_t> msg) {
    now += op;
    if (auto c = decode_blob_chunk(msg)) {
      c->session_id = "s";
      c->xfer_id = 1;
      (void)blob_receiver_on_chunk(r, *c, now);
    }
    if (op == 0xFF && r.held == r.chunk_count) (void)finish_clipboard_receive(r);
    if (op == 0xFE) (void)blob_transfer_idle_timeout(r, now);
    uint32_t held = 0;
    for (uint32_t k = 0; k < r.chunk_count; ++k) held += blob_receiver_holds(r, k);
    check(held == r.held);
    check(r.data.size() <= r.size);
    check(r.held == 0 || (r.highest_held < r.chunk_count && blob_receiver_holds(r, r.highest_held)));
    check(!blob_receiver_holds(r, r.next_expected));
    if (r.state == BlobReceiveState::Receiving) {
      for (uint32_t k = 0; k < r.next_expected; ++k) check(blob_receiver_holds(r, k));
    }
    const BlobAck ack = blob_receiver_ack(r);
    check(encode_blob_ack(ack).size() <= kBlobSealedMessageMaxBytes);
    for (uint32_t m : ack.missing) check(m >= r.next_expected && !blob_receiver_holds(r, m));
  });
}

}  // namespace

// The first byte picks what reads the rest of the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 18) {
    case 0: (void)decode_fs_roots_request(in); break;
    case 1: fs_round_trip<FsDecoded<FsRootsReply>>(in, decode_fs_roots_reply, encode_fs_roots_reply); break;
    case 2: fs_round_trip<FsDecoded<FsListRequest>>(in, decode_fs_list_request, encode_fs_list_request); break;
    case 3: fs_round_trip<FsDecoded<FsListReply>>(in, decode_fs_list_reply, encode_fs_list_body); break;
    case 4: (void)decode_fs_read_request(in); break;
    case 5: fs_round_trip<FsDecoded<FsErrorReply>>(in, decode_fs_error, encode_fs_error); break;
    case 6: fs_round_trip<FsDecoded<FsCreateRequest>>(in, decode_fs_create_request, encode_fs_create_request); break;
    case 7: fs_round_trip<FsDecoded<FsCreateReply>>(in, decode_fs_create_reply, encode_fs_create_reply); break;
    case 8: fs_round_trip<FsDecoded<FsDeleteRequest>>(in, decode_fs_delete_request, encode_fs_delete_request); break;
    case 9: fs_round_trip<FsDecoded<FsDeleteReply>>(in, decode_fs_delete_reply, encode_fs_delete_reply); break;
    case 10: blob_round_trip(in, decode_blob_offer, [](const BlobOffer& o) { return must(encode_blob_offer(o)); }); break;
    case 11: blob_round_trip(in, decode_blob_offer_response, encode_blob_offer_response); break;
    case 12: blob_round_trip(in, decode_blob_chunk, [](const BlobChunk& c) { return must(encode_blob_chunk(c)); }); break;
    case 13: blob_round_trip(in, decode_blob_ack, encode_blob_ack); break;
    case 14: blob_round_trip(in, decode_blob_verdict, encode_blob_verdict); break;
    case 15: blob_round_trip(in, decode_blob_cancel, encode_blob_cancel); break;
    case 16: drive_sender(in); break;
    case 17: drive_receiver(in); break;
  }
  return 0;
}
