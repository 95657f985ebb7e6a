// Pushes (viewer to host): the offer and its answers, chunks written in order as they
// arrive with at most 16 held ahead of a gap, acks, the idle cancel, and the digest check
// before the provider commits the file under its final name.
#include <openssl/evp.h>

#include <algorithm>
#include <limits>

#include "host-core/files/file_service_impl.hpp"
#include "platform/base/log.hpp"
#include "proto/blob_receiver.hpp"
#include "proto/received_names.hpp"

namespace kv::files {

namespace {

constexpr const char* kFilePushesTarget = kFileServiceTarget;

// The largest missing list an ack carries: each index takes at most 5 bytes, and the ack
// must fit in one sealed message.
constexpr size_t kMaxAckMissing = (proto::kBlobSealedMessageMaxBytes - 64) / 5;

// The window here must stay equal to the one stored in the transfer and the one told to the viewer
// in push_offer. The file cap is also the figure quoted when an offer is too large.
proto::BlobOfferPolicy push_policy() {
  proto::BlobOfferPolicy p;
  p.clipboard_cap = 4'194'304;
  p.file_cap = kPushFileCap;
  p.window = kPushWindow;
  p.accept_file = true;
  p.accept_clipboard = false;
  return p;
}

QueuedMessages offer_response(const proto::BlobOfferResponse& r) {
  return {queued(proto::blob_opcode::kOfferResponse, proto::encode_blob_offer_response(r))};
}

QueuedMessages decline_file_offer(const proto::BlobOffer& offer, std::string reason) {
  return offer_response(proto::blob_offer_decline(offer, std::move(reason)));
}

}  // namespace

// A context that cannot be made ends in a panic, so the methods below do not have to handle an
// unusable one. ctx is cast back to EVP_MD_CTX* at each use.
InboundTransfer::Hasher::Hasher() {
  auto* c = EVP_MD_CTX_new();
  if (!c || EVP_DigestInit_ex(c, EVP_sha256(), nullptr) != 1) kv::panic("SHA-256 context could not be made");
  ctx = c;
}

InboundTransfer::Hasher::~Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx)); }

void InboundTransfer::Hasher::update(std::span<const uint8_t> bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), bytes.data(), bytes.size()) != 1)
    kv::panic("SHA-256 update failed");
}

// To be called once, after the last update: a finished OpenSSL digest takes no more data until it
// is started again. push_completion does so on a transfer it has already taken out of inbound_.
proto::BlobDigest InboundTransfer::Hasher::finish() {
  proto::BlobDigest out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx), out.data(), &n) != 1 || n != out.size())
    kv::panic("SHA-256 finish failed");
  return out;
}

// Checks run from cheap to costly: kind, a push already running, the gates, the offer itself, then
// the provider. inbound_ is set only after all of them pass, so a declined offer leaves a running
// push and the service's state untouched.
QueuedMessages BlobFileService::push_offer(const proto::BlobOffer& offer, uint64_t now_ms) {
  if (offer.kind != proto::BlobKind::File) return {};
  if (inbound_) return decline_file_offer(offer, "busy");
  if (auto code = closed_gate()) {
    KV_INFO(kFilePushesTarget, "[KL-HOST-FS] inbound file offer refused", log::field("code", static_cast<unsigned>(*code)));
    return decline_file_offer(offer, "refused");
  }
  const proto::BlobAdmission admission = proto::blob_receiver_admit_offer(offer, push_policy(), now_ms);
  if (const auto* refused = std::get_if<proto::BlobRefused>(&admission)) {
    QueuedMessages out;
    if (refused->error.kind == proto::BlobErrorKind::OverCap) {
      KV_INFO(kFilePushesTarget, "[KL-HOST-FS] transfer refused: over the cap", log::field("bytes", offer.size),
              log::field("cap", kPushFileCap));
      // Too large an offer gets two answers: an error reply with readable sizes, carrying the
      // transfer number as its request number, and then the ordinary decline.
      refuse(out, "offer", offer.xfer_id, FileError::TooLarge, format_peer_ceiling_detail(offer.size, kPushFileCap),
             "over_cap");
    }
    auto response = offer_response(refused->response);
    out.insert(out.end(), response.begin(), response.end());
    return out;
  }
  // The offered name comes from the viewer, so the provider is given the cleaned name as the
  // file's name.
  const std::string landing = proto::sanitize_received_file_name(offer.name, offer.xfer_id);
  auto sink = provider_->start_inbound_transfer(offer.root_id, offer.rel_path, landing, offer.xfer_id);
  if (!sink) {
    QueuedMessages out;
    refuse(out, "offer", offer.xfer_id, sink.error(), "", "provider_refused_destination");
    auto response = decline_file_offer(offer, "refused");
    out.insert(out.end(), response.begin(), response.end());
    return out;
  }
  auto push = std::make_unique<InboundTransfer>();
  push->session_id = offer.session_id;
  push->xfer_id = offer.xfer_id;
  push->size = offer.size;
  push->chunk_bytes = offer.chunk_bytes;
  push->chunk_count = proto::blob_chunk_count_saturating(offer.size, offer.chunk_bytes);
  push->window = kPushWindow;
  push->last_progress = now_ms;
  push->hasher = std::make_shared<InboundTransfer::Hasher>();
  push->offered = offer.sha256;
  push->sink = std::move(sink).value();
  KV_INFO(kFilePushesTarget, "[KL-HOST-FS] transfer start", log::field("direction", "in"), log::field("bytes", offer.size));
  KV_DEBUG(kFilePushesTarget, "[KL-HOST-FS] inbound names (DEBUG only)", log::field("offered", offer.name),
           log::field("landed", landing));
  inbound_ = std::move(push);
  return offer_response(proto::BlobOfferResponse{offer.session_id, offer.xfer_id, true, 0, kPushWindow, ""});
}

// Says which chunk is expected next and which are missing below the highest one held. With 5
// expected and 7 and 9 held, the list is 5, 6, 8. With nothing held ahead it stays empty, as
// next_expected says it all.
proto::BlobAck BlobFileService::push_ack(const InboundTransfer& p) const {
  proto::BlobAck ack{p.session_id, p.xfer_id, p.next_expected, {}};
  if (!p.ahead.empty()) {
    const uint32_t highest = p.ahead.rbegin()->first;
    for (uint32_t i = p.next_expected; i < highest && ack.missing.size() < kMaxAckMissing; ++i) {
      if (!p.ahead.contains(i)) ack.missing.push_back(i);
    }
  }
  return ack;
}

// Checks the chunk, writes or holds it, and decides whether an ack is due. Anything invalid ends
// the whole push with a cancel, not just the one chunk. Completion is not handled here but in the
// tick.
QueuedMessages BlobFileService::push_chunk(const proto::BlobChunk& chunk, uint64_t now_ms) {
  if (!inbound_ || inbound_->xfer_id != chunk.xfer_id) return {};
  InboundTransfer& p = *inbound_;
  // Destroys the transfer that p refers to, so each use must return at once.
  const auto fail = [&](const proto::BlobError& e) {
    abort_inbound(p);
    return end_inbound(proto::to_string(e));
  };
  if (chunk.session_id != p.session_id) return fail(proto::BlobError::unknown_transfer());
  if (p.state != InboundTransfer::State::Receiving) {
    return fail(proto::BlobError::wrong_state("chunk after the transfer ended"));
  }
  // Comes before the length check, which needs an index inside the file.
  if (chunk.index >= p.chunk_count) return fail(proto::BlobError::chunk_out_of_range(chunk.index, p.chunk_count));
  const uint64_t want = proto::blob_chunk_len(p.size, p.chunk_bytes, chunk.index);
  if (chunk.data.size() != want) {
    return fail(proto::BlobError::chunk_length_mismatch(chunk.index, chunk.data.size(), want));
  }
  const auto ack_now = [&] {
    p.unacked = 0;
    return QueuedMessages{queued(proto::blob_opcode::kAck, proto::encode_blob_ack(push_ack(p)))};
  };
  // A repeat is acked again, so a sender that missed the earlier ack can move on. It does not
  // touch last_progress, so repeats alone cannot hold off the idle timeout.
  if (chunk.index < p.next_expected || p.ahead.contains(chunk.index)) return ack_now();  // a duplicate
  // The digest is fed right after each successful write, in file order, so it covers the same
  // bytes in the same order as the sink received. Chunks held ahead are not hashed until their
  // turn comes.
  const auto write = [&](std::span<const uint8_t> bytes) -> bool {
    if (!p.sink || !p.sink->write_chunk(bytes).ok()) return false;
    p.hasher->update(bytes);
    return true;
  };
  if (chunk.index > p.next_expected) {
    // Bounds the memory a gap can tie up: no more than a window's worth of chunks is held, and one
    // more ends the push.
    if (p.ahead.size() >= p.window) return fail(proto::BlobError::too_many_pending(p.ahead.size(), p.window));
    p.ahead.emplace(chunk.index, chunk.data);
  } else {
    if (!write(chunk.data)) return fail(proto::BlobError::sink_write("write failed"));
    ++p.next_expected;
    // Writes out the held chunks that now follow on. If 3 was expected and 4, 5 and 7 are held,
    // the arrival of 3 writes 3, 4 and 5, and 7 stays until 6 comes.
    for (auto it = p.ahead.find(p.next_expected); it != p.ahead.end(); it = p.ahead.find(p.next_expected)) {
      if (!write(it->second)) return fail(proto::BlobError::sink_write("write failed"));
      p.ahead.erase(it);
      ++p.next_expected;
    }
  }
  p.last_progress = now_ms;
  // Stops at the type's maximum instead of wrapping to 0, which would delay an ack.
  if (p.unacked < std::numeric_limits<uint16_t>::max()) ++p.unacked;
  const bool complete = p.next_expected == p.chunk_count;
  // In order and without a gap, acks are thinned out: with a window of 16, min(16, 4) / 2 = 2, so
  // every second chunk is acked. A gap or the last chunk is acked at once.
  if (!complete && p.ahead.empty() && p.unacked < std::min<uint16_t>(p.window, 4) / 2) return {};
  return ack_now();
}

// Can be called twice on the same transfer, as the failure path in push_chunk does: the sink is
// released the first time, so it is aborted once.
void BlobFileService::abort_inbound(InboundTransfer& p) {
  p.state = InboundTransfer::State::Aborted;
  p.ahead.clear();
  if (p.sink) {
    p.sink->abort();
    p.sink.reset();
  }
}

void BlobFileService::push_cancel(const proto::BlobCancel& cancel) {
  if (!inbound_ || inbound_->xfer_id != cancel.xfer_id) return;
  std::unique_ptr<InboundTransfer> p = std::move(inbound_);
  // Another id only drops the push; its write handle abandons the partial file as it goes.
  if (cancel.session_id == p->session_id) abort_inbound(*p);
  KV_INFO(kFilePushesTarget, "[KL-HOST-FS] transfer end", log::field("direction", "in"), log::field("bytes", p->size),
          log::field("outcome", "aborted"), log::field("abort_by", proto::blob_cancel_code_name(cancel.code)),
          log::field("abort_reason", log_safe_name(cancel.reason)));
}

// Gives up the push from this side and returns the cancel for the viewer, or nothing when no push
// runs. The transfer is moved out of inbound_ first, so the service is free for a new offer on
// return.
QueuedMessages BlobFileService::end_inbound(std::string_view reason) {
  if (!inbound_) return {};
  std::unique_ptr<InboundTransfer> p = std::move(inbound_);
  abort_inbound(*p);
  const proto::BlobCancel cancel{p->session_id, p->xfer_id, proto::BlobCancelCode::Receiver, std::string(reason)};
  KV_INFO(kFilePushesTarget, "[KL-HOST-FS] transfer end", log::field("direction", "in"), log::field("bytes", p->size),
          log::field("outcome", "failed"), log::field("abort_by", "Receiver"),
          log::field("abort_reason", log_safe_name(reason)));
  return {queued(proto::blob_opcode::kCancel, proto::encode_blob_cancel(cancel))};
}

// A true result makes the tick stop there. Time is counted from the last new chunk, or from the
// offer when none has come.
bool BlobFileService::push_idle_expired(QueuedMessages& out, uint64_t now_ms) {
  if (!inbound_ || inbound_->state != InboundTransfer::State::Receiving) return false;
  if (proto::blob_elapsed_ms(now_ms, inbound_->last_progress) < kPushIdleMs) return false;
  auto ended = end_inbound("timed out");
  out.insert(out.end(), ended.begin(), ended.end());
  return true;
}

// Needs a push whose chunks have all been written, which the tick checks. The transfer leaves
// inbound_ at the start, so the push is over whether the verdict is good or bad.
QueuedMessages BlobFileService::push_completion() {
  std::unique_ptr<InboundTransfer> p = std::move(inbound_);
  const proto::BlobDigest got = p->hasher->finish();
  const auto verdict = [&](bool ok, std::string reason) {
    return QueuedMessages{queued(proto::blob_opcode::kVerdict,
                                 proto::encode_blob_verdict(proto::BlobVerdict{p->session_id, p->xfer_id, ok, std::move(reason)}))};
  };
  // Compared before the commit, so content that does not match the offered digest is aborted and
  // does not get its final name.
  if (got != p->offered) {
    abort_inbound(*p);
    KV_INFO(kFilePushesTarget, "[KL-HOST-FS] transfer end", log::field("direction", "in"), log::field("bytes", p->size),
            log::field("outcome", "failed"), log::display("error", proto::to_string(proto::BlobError::digest_mismatch())));
    return verdict(false, "digest");
  }
  // A transfer without a sink counts as a failed commit. The sink may be released only after the
  // commit has used it.
  auto committed = p->sink ? p->sink->commit() : FileResult<std::string>(FileError::IoError);
  p->sink.reset();
  p->state = InboundTransfer::State::Done;
  if (!committed) {
    KV_INFO(kFilePushesTarget, "[KL-HOST-FS] transfer end", log::field("direction", "in"), log::field("bytes", p->size),
            log::field("outcome", "failed"));
    last_received_name_.reset();
    return verdict(false, "");
  }
  KV_INFO(kFilePushesTarget, "[KL-HOST-FS] transfer end", log::field("direction", "in"), log::field("bytes", p->size),
          log::field("outcome", "ok"));
  KV_DEBUG(kFilePushesTarget, "[KL-HOST-FS] received file (name at DEBUG only)", log::field("landed", *committed));
  last_received_name_ = *committed;
  // The viewer is told the name that commit returned, not the one that was asked for.
  return verdict(true, *committed);
}

}  // namespace kv::files
