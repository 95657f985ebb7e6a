/*
 * Runs a session's clipboard image transfers as two slots, one outbound and one inbound, each an
 * optional that is empty when idle. offer_image fills the outbound slot and returns the offer;
 * handle_blob_event passes the peer's messages to the slot holding their transfer number; tick
 * enforces the deadlines and emits chunks. Nothing is sent from here: messages go back to the
 * caller, which also supplies the time. A verified picture leaves through the outcome's received
 * member. The slots, the policy and the numbering carry no lock, so the caller has to serialise
 * the calls.
 */
#include "host-windows/clipboard/blob_clipboard.hpp"

#include <variant>

#include "platform/base/log.hpp"

namespace kv::clipboard {

namespace {

constexpr const char* kTarget = "host_windows::blob_clipboard";
using proto::BlobCancelCode;
namespace op = proto::blob_opcode;

// A plain increment would wrap to 0, so the last value is special-cased.
uint32_t successor(uint32_t n) { return n == 0xFFFFFFFFu ? 1 : n + 1; }

log::Field error_field(const proto::BlobError& e) { return log::display("error", proto::to_string(e)); }

// Lets tick skip the deadline for a sender that has already settled, so that it is not cancelled
// as timed out.
bool is_final(proto::BlobSendState s) {
  return s == proto::BlobSendState::Verified || s == proto::BlobSendState::Failed;
}

}  // namespace

BlobClipboardTransfers::BlobClipboardTransfers(std::string session_id, bool images_accepted)
    : session_id_(std::move(session_id)) {
  // on_offer judges each admitted offer by this policy. Files are shut out twice, by a cap of 0
  // and by accept_file, and only accept_clipboard changes after construction.
  policy_.clipboard_cap = kClipboardImageCap;
  policy_.file_cap = 0;
  policy_.window = kClipboardImageWindow;
  policy_.accept_file = false;
  policy_.accept_clipboard = images_accepted;
}

// Only flips the flag. A receive already running is dropped by the next handle_blob_event, not
// here.
void BlobClipboardTransfers::set_images_accepted(bool accepted) { policy_.accept_clipboard = accepted; }

// Counts chunks, not bytes: a receiver holding 3 of 16 chunks gives {3, 16}.
std::optional<std::pair<uint64_t, uint64_t>> BlobClipboardTransfers::inbound_progress() {
  if (!inbound_) return std::nullopt;
  return std::make_pair(uint64_t{inbound_->held}, uint64_t{inbound_->chunk_count});
}

// Starts at next_number_ and steps over numbers the callback reports as taken: with next_number_ 5
// and 5 and 6 in use it returns 7. It leaves next_number_ alone, so asking does not consume a
// number.
uint32_t BlobClipboardTransfers::free_number() const {
  uint32_t n = next_number_;
  // A file transfer holds at most a couple of numbers; a bound keeps a broken answer harmless.
  for (int i = 0; i < 64 && numbers_in_use_ && numbers_in_use_(n); ++i) n = successor(n);
  return n;
}

// Needs only the session and the number, so it also serves offers for which no receiver was ever
// created.
void BlobClipboardTransfers::queue_cancel(files::QueuedMessages& out, uint32_t xfer_id, BlobCancelCode code,
                                          std::string reason) {
  proto::BlobCancel cancel{session_id_, xfer_id, code, std::move(reason)};
  out.push_back({op::kCancel, proto::encode_blob_cancel(cancel)});
}

std::optional<files::QueuedMessage> BlobClipboardTransfers::offer_image(uint8_t peer_caps, std::vector<uint8_t> png,
                                                                        bool sensitive, uint32_t chunk_bytes,
                                                                        uint64_t now_ms) {
  if (outbound_) {
    KV_INFO(kTarget, "clipboard image dropped: a transfer is already in flight", log::field("bytes", png.size()));
    return std::nullopt;
  }
  if (png.empty()) {
    KV_INFO(kTarget, "clipboard image not offered: empty image");
    return std::nullopt;
  }
  if (png.size() > kClipboardImageCap) {
    KV_INFO(kTarget, "clipboard image over cap — not offered", log::field("bytes", png.size()),
            log::field("cap", kClipboardImageCap));
    return std::nullopt;
  }
  // Size and digest are taken before png is moved into the sender; afterwards the vector can no
  // longer be relied on.
  const size_t bytes = png.size();
  const proto::BlobDigest digest = proto::blob_sha256(png);
  const uint32_t number = free_number();
  auto sender = proto::blob_sender_new(peer_caps, session_id_, number, proto::BlobKind::ClipboardPng, "clipboard.png",
                                       "image/png", std::move(png), digest, chunk_bytes, now_ms);
  if (!sender.ok()) {
    KV_INFO(kTarget, "clipboard image not offered", error_field(sender.error()), log::field("bytes", bytes),
            log::field("peer_caps", peer_caps));
    return std::nullopt;
  }
  outbound_ = std::move(sender).value();
  outbound_->sensitive = sensitive;
  // Numbering advances only once a sender exists, so an offer turned down above leaves its number
  // for the next one. It continues from the number used, not from next_number_, so skipped numbers
  // are not tried again straight away.
  next_number_ = successor(number);
  auto encoded = proto::encode_blob_offer(proto::blob_sender_offer(*outbound_));
  if (!encoded) return std::nullopt;  // the transfer ends by its deadline
  KV_INFO(kTarget, "clipboard image offered", log::field("xfer_id", number), log::field("chunks", outbound_->chunk_count),
          log::field("bytes", bytes));
  return files::QueuedMessage{op::kOffer, std::move(*encoded)};
}

files::QueuedMessages BlobClipboardTransfers::tick(uint64_t now_ms) {
  files::QueuedMessages out;
  // Deadlines come before the chunk step: a transfer that times out in this pass has an empty slot
  // by then and sends its cancel without a chunk after it.
  if (outbound_ && !is_final(outbound_->state)) {
    if (auto st = proto::check_clipboard_send_deadline(*outbound_, now_ms); !st.ok()) {
      KV_INFO(kTarget, "outbound clipboard image timed out", error_field(st.error()));
      queue_cancel(out, outbound_->xfer_id, BlobCancelCode::Sender, "timed out");
      outbound_.reset();
    }
  }
  if (inbound_) {
    if (auto st = proto::blob_transfer_idle_timeout(*inbound_, now_ms); !st.ok()) {
      KV_INFO(kTarget, "inbound clipboard image timed out", error_field(st.error()));
      // The cancel is built from the receiver, so it has to be encoded before the slot is cleared.
      proto::BlobCancel cancel = proto::blob_transfer_abort(*inbound_, BlobCancelCode::Receiver, "timed out");
      out.push_back({op::kCancel, proto::encode_blob_cancel(cancel)});
      inbound_.reset();
    }
  }
  if (outbound_) {
    // At most one chunk leaves per call, so the rate of calls limits the sending speed. An empty
    // result means there is nothing to send in this pass.
    if (auto encoded = proto::blob_sender_next_chunk_encoded(*outbound_, now_ms)) {
      out.push_back({op::kChunk, std::move(*encoded)});
    }
  }
  return out;
}

void BlobClipboardTransfers::on_offer(const proto::BlobOffer& offer, uint64_t now_ms, ClipboardBlobOutcome& out) {
  // The running receive is left untouched. The newcomer is answered with a cancel under its own
  // number, not with an offer response.
  if (inbound_) {
    queue_cancel(out.messages, offer.xfer_id, BlobCancelCode::Receiver, "a clipboard transfer is already in progress");
    return;
  }
  proto::BlobAdmission admission = proto::blob_receiver_admit_offer(offer, policy_, now_ms);
  if (auto* accepted = std::get_if<proto::BlobAccepted>(&admission)) {
    KV_INFO(kTarget, "clipboard image accepted", log::field("xfer_id", offer.xfer_id), log::field("bytes", offer.size));
    // The slot is filled only on acceptance. A refused or declined offer leaves it empty, so
    // chunks that still arrive for it match nothing and are ignored.
    inbound_ = std::move(accepted->receiver);
    out.messages.push_back({op::kOfferResponse, proto::encode_blob_offer_response(accepted->response)});
  } else if (auto* refused = std::get_if<proto::BlobRefused>(&admission)) {
    KV_INFO(kTarget, "clipboard image refused", log::field("xfer_id", offer.xfer_id),
            log::field("why", refused->response.reason));
    out.messages.push_back({op::kOfferResponse, proto::encode_blob_offer_response(refused->response)});
  } else {
    KV_WARN(kTarget, "blob offer needs consent but no consent surface exists — declining",
            log::field("xfer_id", offer.xfer_id));
    out.messages.push_back(
        {op::kOfferResponse, proto::encode_blob_offer_response(proto::blob_offer_decline(offer, "no consent surface"))});
  }
}

// Requires a filled inbound slot whose number matches the chunk; handle_blob_event checks both
// before calling.
void BlobClipboardTransfers::on_chunk(const proto::BlobChunk& chunk, uint64_t now_ms, ClipboardBlobOutcome& out) {
  proto::BlobReceiver& in = *inbound_;
  auto stored = proto::blob_receiver_on_chunk(in, chunk, now_ms);
  if (!stored.ok()) {
    KV_WARN(kTarget, "clipboard chunk rejected", log::field("xfer_id", chunk.xfer_id), error_field(stored.error()));
    // One rejected chunk ends the whole receive: the peer gets a cancel and the chunks held so far
    // are discarded.
    proto::BlobCancel cancel = proto::blob_transfer_abort(in, BlobCancelCode::Receiver, "bad chunk");
    out.messages.push_back({op::kCancel, proto::encode_blob_cancel(cancel)});
    inbound_.reset();
    return;
  }
  // Queued before any verdict, so for the last chunk the peer sees the ack first. Not every stored
  // chunk yields one.
  if (const auto& ack = stored.value()) out.messages.push_back({op::kAck, proto::encode_blob_ack(*ack)});
  // The picture is assembled and checked only when every chunk is held; until then the slot stays
  // open for more.
  if (in.held != in.chunk_count) return;
  auto image = proto::finish_clipboard_receive(in);
  if (image.ok()) {
    KV_INFO(kTarget, "clipboard image received", log::field("xfer_id", in.xfer_id),
            log::field("bytes", image.value().size()));
    out.messages.push_back({op::kVerdict, proto::encode_blob_verdict(proto::blob_transfer_verdict(in, true, ""))});
  } else {
    KV_WARN(kTarget, "clipboard image failed verification", log::field("xfer_id", in.xfer_id),
            error_field(image.error()));
    out.messages.push_back(
        {op::kVerdict, proto::encode_blob_verdict(proto::blob_transfer_verdict(in, false, "verification failed"))});
  }
  // `in` refers into the slot, so its sensitive mark must be read before the reset below. The mark
  // is recorded even when verification failed, while the picture is handed out only on success.
  received_sensitive_ = in.sensitive;
  if (image.ok()) out.received = MarkedClipboardContent{ClipboardImage{std::move(image).value()}, in.sensitive};
  inbound_.reset();
}

ClipboardBlobOutcome BlobClipboardTransfers::handle_blob_event(const proto::BlobMessage& message, uint64_t now_ms) {
  ClipboardBlobOutcome out;
  // Applies a switched-off setting before the message is looked at: the receive ends without a
  // cancel, and a chunk for it then finds no slot.
  if (!policy_.accept_clipboard) inbound_.reset();
  // Late messages for a transfer that has ended, or for a number never used, fail these tests and
  // change nothing.
  const auto outbound_is = [&](uint32_t xfer_id) { return outbound_ && outbound_->xfer_id == xfer_id; };
  const auto inbound_is = [&](uint32_t xfer_id) { return inbound_ && inbound_->xfer_id == xfer_id; };
  if (const auto* offer = std::get_if<proto::BlobOffer>(&message)) {
    on_offer(*offer, now_ms, out);
  } else if (const auto* response = std::get_if<proto::BlobOfferResponse>(&message)) {
    if (!outbound_is(response->xfer_id)) return out;
    // A response that leaves the sender unable to go on, such as a refusal, frees the slot for the
    // next image.
    if (auto st = proto::blob_sender_on_response(*outbound_, *response, now_ms); !st.ok()) {
      KV_INFO(kTarget, "clipboard image declined by peer", log::field("xfer_id", response->xfer_id),
              error_field(st.error()));
      outbound_.reset();
    }
  } else if (const auto* chunk = std::get_if<proto::BlobChunk>(&message)) {
    if (inbound_is(chunk->xfer_id)) on_chunk(*chunk, now_ms, out);
  } else if (const auto* ack = std::get_if<proto::BlobAck>(&message)) {
    if (!outbound_is(ack->xfer_id)) return out;
    // A bad ack drops the transfer locally; no cancel is queued for the peer.
    if (auto st = proto::blob_sender_on_ack(*outbound_, *ack, now_ms); !st.ok()) {
      KV_WARN(kTarget, "clipboard ack rejected", log::field("xfer_id", ack->xfer_id), error_field(st.error()));
      outbound_.reset();
    }
  } else if (const auto* verdict = std::get_if<proto::BlobVerdict>(&message)) {
    if (!outbound_is(verdict->xfer_id)) return out;
    proto::blob_sender_on_verdict(*outbound_, *verdict);
    KV_INFO(kTarget, "clipboard image transfer done", log::field("xfer_id", verdict->xfer_id),
            log::field("ok", verdict->ok));
    // The slot is freed whether the verdict is good or bad; a failed image is not offered again
    // from here.
    outbound_.reset();
  } else if (const auto* cancel = std::get_if<proto::BlobCancel>(&message)) {
    // Both directions are tested independently, so a number held by both slots ends both
    // transfers.
    if (outbound_is(cancel->xfer_id)) {
      KV_INFO(kTarget, "outbound clipboard image aborted", log::field("xfer_id", cancel->xfer_id),
              log::field("reason", cancel->reason));
      outbound_.reset();
    }
    if (inbound_is(cancel->xfer_id)) {
      KV_INFO(kTarget, "inbound clipboard image aborted", log::field("xfer_id", cancel->xfer_id),
              log::field("reason", cancel->reason));
      inbound_.reset();
    }
  }
  return out;
}

}  // namespace kv::clipboard
