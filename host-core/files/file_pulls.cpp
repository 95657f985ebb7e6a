// Pulls (host to viewer) and the transfer tick: hashing (inline, or in pieces on the
// "kl-fs-hash" thread), the offer, the paced chunks, the viewer's response, acks, verdict
// and cancel, stale chunks, the no-progress cancel and the video send-rate meter.
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>

#include "host-core/files/file_service_impl.hpp"
#include "platform/base/log.hpp"
#include "platform/base/thread.hpp"

namespace kv::files {

namespace {

constexpr const char* T = kFileServiceTarget;

// The chunk size is picked once, when a pull starts, and then lives in the sender's chunk_bytes. A
// later change of transport class leaves a running pull on its old size, because chunk indexes and
// offsets are counted in that size.
uint32_t pull_chunk_bytes(RateClass c) {
  return c == RateClass::CellularRelay ? kPullChunkBytesCellular : kPullChunkBytes;
}

// True while the viewer's verdict can still count and the idle timer in tick applies. A pull whose
// state is Verified or Failed is no longer live.
bool sender_live(const proto::BlobSender& s) {
  return s.state == proto::BlobSendState::Offered || s.state == proto::BlobSendState::Sending ||
         s.state == proto::BlobSendState::AllAcked;
}

}  // namespace

// Reads the file in pieces of at most kHashPieceBytes, so memory use does not grow with the file
// and the cancel flag is seen between pieces. A raised flag returns IoError, the same code as a
// failed read, so a caller that must tell them apart has to look at the flag itself. cancel_flag
// may be null, as it is for inline hashing.
FileResult<proto::BlobDigest> hash_file_contents(FileReadHandle& handle, uint64_t size,
                                                 const std::atomic<bool>* cancel_flag) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return FileError::IoError;
  for (uint64_t offset = 0; offset < size;) {
    if (cancel_flag && cancel_flag->load(std::memory_order_relaxed)) return FileError::IoError;
    const auto len = static_cast<uint32_t>(std::min<uint64_t>(kHashPieceBytes, size - offset));
    auto piece = handle.read_chunk(offset, len);
    if (!piece) return piece.error();
    // A short piece means the file no longer holds the bytes that size promised. Going on would
    // hash a different content than the one offered.
    if (piece->size() != len) return FileError::IoError;
    if (EVP_DigestUpdate(ctx.get(), piece->data(), piece->size()) != 1) return FileError::IoError;
    offset += len;
  }
  proto::BlobDigest out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1 || n != out.size()) return FileError::IoError;
  return out;
}

// Keeps about one second of (time, total bytes) samples and reports the recent peak rate rather
// than the current one. For example, a total that grows by 500,000 bytes over a span of 500 ms
// gives 500,000 * 8 * 1000 / 500 = 8,000,000 bits per second.
void sample_video_rate(VideoRateMeter& m, std::optional<double>& reported, uint64_t total, uint64_t now_ms) {
  // The total is a running count, so a smaller value means counting began again. Old samples must
  // go, or the unsigned subtraction below would wrap to a huge rate.
  if (!m.samples.empty() && total < m.samples.back().second) {  // a new count
    m.samples.clear();
    m.peak_bps.reset();
  }
  // Samples are stored at least 50 ms apart, which bounds the queue however often this is called.
  // The first call always stores one, so front() below is valid.
  if (m.samples.empty() || proto::blob_elapsed_ms(now_ms, m.samples.back().first) >= 50) {
    m.samples.emplace_back(now_ms, total);
  }
  while (m.samples.size() >= 2 && proto::blob_elapsed_ms(now_ms, m.samples[1].first) >= 1000) m.samples.pop_front();
  // Trimming has left at the front the newest sample that is at least 1000 ms old, if there is
  // one, so the span stays close to a second.
  const uint64_t span = proto::blob_elapsed_ms(now_ms, m.samples.front().first);
  // Under 250 ms the rate would be too noisy to use. A known peak is reported again; without one,
  // the reported value is left as it was.
  if (span < 250) {
    if (m.peak_bps) reported = m.peak_bps;
    return;
  }
  const double rate = static_cast<double>(total - m.samples.front().second) * 8.0 * 1000.0 / static_cast<double>(span);
  // A rate at or above the peak replaces it at once, while a lower one must wait until the peak is
  // 2000 ms old. A brief dip in the video therefore does not lower the reported rate straight
  // away.
  if (!m.peak_bps || rate >= *m.peak_bps || proto::blob_elapsed_ms(now_ms, m.peak_set_ms) >= 2000) {
    m.peak_bps = rate;
    m.peak_set_ms = now_ms;
  }
  reported = m.peak_bps;
}

void BlobFileService::sample_video_send_rate(uint64_t routed_video_bytes, uint64_t now_ms) {
  now_ms_ = std::max(now_ms_, now_ms);
  sample_video_rate(meter_, video_bps_, routed_video_bytes, now_ms);
}

// Needs a running pull. The fresh pacer knows nothing of the video, so the last measured rate is
// handed to it at once instead of waiting for the next tick.
void BlobFileService::reseed_pacer(uint64_t now_ms) {
  OutboundTransfer& o = *outbound_;
  o.pacer = media::new_file_transfer_pacer(class_, o.sender.chunk_bytes, now_ms);
  media::observe_video_rate(o.pacer, video_bps_.has_value(), video_bps_.value_or(0.0));
}

void BlobFileService::adopt_transport_class(uint8_t transport_class) {
  const RateClass next = rate_class_from_byte(transport_class);
  if (next == class_) return;
  const RateClass prev = class_;
  class_ = next;
  // No time is passed in, so the newest time seen by any entry point stands in for it. The new
  // pacer starts without what the old one had learned, since that belonged to the other class.
  if (outbound_) reseed_pacer(now_ms_);
  KV_INFO(T, "[KL-HOST-FS] transport class adopted", log::field("prev", static_cast<unsigned>(prev)),
          log::field("class", static_cast<unsigned>(next)), log::field("in_flight_send", outbound_ != nullptr));
}

// ---- starting a pull ----

void BlobFileService::start_outbound(QueuedMessages& out, uint32_t req_id, uint32_t xfer_id,
                                     proto::FsRootKind root_kind, std::string name, uint64_t size,
                                     std::unique_ptr<FileReadHandle> handle, const proto::BlobDigest& digest,
                                     std::string root_id, std::string rel_path) {
  constexpr std::string_view op = "pull";
  const uint32_t chunk_bytes = pull_chunk_bytes(class_);
  const uint64_t now = now_ms_;
  auto count = proto::blob_chunk_count_checked(size, chunk_bytes);
  if ((peer_caps_ & kPeerTakesFiles) == 0 || !count) {
    refuse(out, op, req_id, FileError::Unsupported, "", "sender_refused");
    return;
  }
  auto transfer = std::make_unique<OutboundTransfer>();
  proto::BlobSender& s = transfer->sender;
  s.session_id = session_id_;
  s.xfer_id = xfer_id;
  s.kind = proto::BlobKind::File;
  s.name = std::move(name);
  s.mime = "application/octet-stream";
  s.size = size;
  s.sha256 = digest;
  s.chunk_bytes = chunk_bytes;
  s.chunk_count = *count;
  s.window = proto::kBlobInitialWindow;
  s.last_activity = now;
  // The offer is encoded before the transfer is stored, so an encoding failure can still be
  // answered as a plain refusal.
  auto offer = proto::encode_blob_offer(proto::blob_sender_offer(s));
  if (!offer) {
    refuse(out, op, req_id, FileError::IoError, "", "encode_failed");
    return;
  }
  KV_INFO(T, "[KL-HOST-FS] transfer start", log::field("direction", "out"),
          log::field("root_kind", proto::fs_root_kind_name(root_kind)), log::field("bytes", size));
  KV_DEBUG(T, "[KL-HOST-FS] transfer start (name at DEBUG only)", log::field("name", s.name));
  transfer->source = std::move(handle);
  transfer->root_id = std::move(root_id);
  transfer->rel_path = std::move(rel_path);
  transfer->root_kind = root_kind;
  outbound_ = std::move(transfer);
  // Must follow the store into outbound_, which is where reseed_pacer finds the transfer and its
  // chunk size.
  reseed_pacer(now);
  out.push_back(queued(proto::blob_opcode::kOffer, std::move(*offer)));
}

// Moves hashing to a thread and leaves the pull waiting in pending_ until poll_pending_pull picks
// up the result. On false nothing has been stored, and the caller has to refuse the request.
bool BlobFileService::start_hash_job(PendingPull pending, std::unique_ptr<FileReadHandle> handle) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto channel = std::make_shared<HashChannel>();
  // The job owns the handle; the service keeps the cancel flag, the channel and the thread.
  // When the pull has ended first, the result (and the handle with it) is dropped with the
  // channel; the service joins the thread before it ends itself.
  struct Job {
    std::unique_ptr<FileReadHandle> handle;
    uint64_t size = 0;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<HashChannel> channel;
  };
  auto job = std::make_shared<Job>(Job{std::move(handle), pending.size, cancel, channel});
  // Finished threads from earlier pulls are collected first, so the list does not grow from pull
  // to pull.
  join_hash_workers(false);
  auto thread = try_spawn_named_thread("kl-fs-hash", [job] {
    HashOutcome result;
    auto digest = hash_file_contents(*job->handle, job->size, job->cancel.get());
    if (!digest) {
      // Once the flag is up, the error from the read is of no interest, so a cancelled job reports
      // a plain IoError.
      result.code = job->cancel->load() ? FileError::IoError : digest.error();
      result.reason = "hash_failed";
    } else if (!job->handle->is_unchanged()) {
      result.code = FileError::IoError;
      result.reason = "changed_while_hashing";
    } else {
      result.digest = *digest;
      result.handle = std::move(job->handle);
    }
    // Releases the file before the outcome is published. After a success the handle has already
    // moved into the result, and this does nothing.
    job->handle.reset();
    {
      std::lock_guard<std::mutex> lock(job->channel->mutex);
      job->channel->outcome = std::move(result);
    }
    // Set last, outside the lock, as the sign that the thread has nothing left to do but return. A
    // join after seeing it is short.
    job->channel->finished.store(true, std::memory_order_release);
  });
  if (!thread) return false;
  hash_workers_.push_back(HashWorker{std::move(*thread), cancel, channel});
  pending.cancel = std::move(cancel);
  pending.channel = std::move(channel);
  pending_ = std::move(pending);
  return true;
}

// Asks the job to stop but does not wait for it. Relaxed order is enough because no data is passed
// through the flag; the outcome travels under the channel's mutex.
void BlobFileService::raise_pending_cancel() {
  if (pending_ && pending_->cancel) pending_->cancel->store(true, std::memory_order_relaxed);
}

// With all set, raises every cancel flag first and then joins, so the jobs wind down side by side
// and the call blocks until the last has ended. Without it, only threads that have reported
// finished are joined, which keeps the tick from waiting on a long hash.
void BlobFileService::join_hash_workers(bool all) {
  if (all) {
    for (auto& w : hash_workers_) w.cancel->store(true, std::memory_order_relaxed);
  }
  std::erase_if(hash_workers_, [all](HashWorker& w) {
    if (!all && !w.channel->finished.load(std::memory_order_acquire)) return false;
    if (w.thread.joinable()) w.thread.join();
    return true;
  });
}

void BlobFileService::poll_pending_pull(QueuedMessages& out) {
  join_hash_workers(false);
  if (!pending_) return;
  std::optional<HashOutcome> outcome;
  {
    std::lock_guard<std::mutex> lock(pending_->channel->mutex);
    outcome = std::move(pending_->channel->outcome);
    // Moving out of an optional leaves it engaged, so it has to be cleared explicitly.
    pending_->channel->outcome.reset();
  }
  if (!outcome) return;  // still hashing
  raise_pending_cancel();
  // The pending pull is taken out before the result is acted on, so the service holds it either as
  // pending or as outbound, not both.
  PendingPull p = std::move(*pending_);
  pending_.reset();
  if (!outcome->reason.empty()) {
    refuse(out, "pull", p.req_id, outcome->code, "", outcome->reason);
    return;
  }
  start_outbound(out, p.req_id, p.xfer_id, p.root_kind, std::move(p.name), p.size, std::move(outcome->handle),
                 outcome->digest, std::move(p.root_id), std::move(p.rel_path));
}

// ---- ending a pull ----

void BlobFileService::finish_outbound(std::string_view outcome, const proto::BlobCancel* cancel) {
  const OutboundTransfer& o = *outbound_;
  if (cancel) {
    KV_INFO(T, "[KL-HOST-FS] transfer end", log::field("direction", "out"),
            log::field("root_kind", proto::fs_root_kind_name(o.root_kind)), log::field("bytes", o.sender.size),
            log::field("outcome", outcome), log::field("abort_by", proto::blob_cancel_code_name(cancel->code)),
            log::field("abort_reason", log_safe_name(cancel->reason)));
  } else {
    KV_INFO(T, "[KL-HOST-FS] transfer end", log::field("direction", "out"),
            log::field("root_kind", proto::fs_root_kind_name(o.root_kind)), log::field("bytes", o.sender.size),
            log::field("outcome", outcome));
  }
  outbound_.reset();
}

// Fails the pull from this side and returns the cancel for the viewer, or nothing when no pull
// runs. The cancel copies the ids and the reason, so it outlives the transfer that finish_outbound
// destroys.
QueuedMessages BlobFileService::end_outbound(std::string_view reason) {
  QueuedMessages out;
  if (!outbound_) return out;
  outbound_->sender.state = proto::BlobSendState::Failed;
  const proto::BlobCancel cancel{outbound_->sender.session_id, outbound_->sender.xfer_id,
                                 proto::BlobCancelCode::Sender, std::string(reason)};
  out.push_back(queued(proto::blob_opcode::kCancel, proto::encode_blob_cancel(cancel)));
  finish_outbound("failed", &cancel);
  return out;
}

// ---- the viewer's messages about a pull ----

QueuedMessages BlobFileService::pull_response(const proto::BlobOfferResponse& r, uint64_t now_ms) {
  auto st = proto::blob_sender_on_response(outbound_->sender, r, now_ms);
  if (!st.ok()) return end_outbound(proto::to_string(st.error()));
  return {};
}

// Called for the running pull's own number, as checked in handle_blob_event. An ack the sender
// rejects ends the pull, and o must not be touched after that.
QueuedMessages BlobFileService::pull_ack(const proto::BlobAck& a, uint64_t now_ms) {
  OutboundTransfer& o = *outbound_;
  media::on_ack(o.pacer, a.next_expected, now_ms);
  auto st = proto::blob_sender_on_ack(o.sender, a, now_ms);
  if (!st.ok()) return end_outbound(proto::to_string(st.error()));
  QueuedMessages out;
  // While the pacer has no rate yet, an ack lets up to 4 chunks go at once, provided the backlog
  // is smaller than one chunk. Once a rate is set the budget here is 0, and sending waits for the
  // tick.
  const bool unpaced = !o.pacer.rate_bps.has_value();
  send_chunks(out, unpaced && backlog_ < o.sender.chunk_bytes ? 4 : 0, now_ms);
  return out;
}

// The verdict ends the pull whichever way it went. A good one for this session, on a live pull,
// also records the root and path in served_, which handle_delete requires before it removes a
// file.
void BlobFileService::pull_verdict(const proto::BlobVerdict& v) {
  OutboundTransfer& o = *outbound_;
  const bool matching = v.session_id == o.sender.session_id && sender_live(o.sender);
  if (matching) o.sender.state = v.ok ? proto::BlobSendState::Verified : proto::BlobSendState::Failed;
  if (matching && v.ok) served_.emplace(o.root_id, o.rel_path);
  finish_outbound(v.ok ? "ok" : "failed", nullptr);
}

// Chunks travel to this side only for a push, and responses, acks and verdicts only for a pull,
// while a cancel may name either. File offers are claimed by kind, since their number is not known
// here yet.
bool BlobFileService::owns_blob_frame(const proto::BlobMessage& message) {
  const auto pull_is = [&](uint32_t x) { return outbound_ && outbound_->sender.xfer_id == x; };
  const auto push_is = [&](uint32_t x) { return inbound_ && inbound_->xfer_id == x; };
  return std::visit(
      [&](const auto& m) -> bool {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, proto::BlobOffer>) return m.kind == proto::BlobKind::File;
        if constexpr (std::is_same_v<M, proto::BlobChunk>) return push_is(m.xfer_id);
        if constexpr (std::is_same_v<M, proto::BlobCancel>) return pull_is(m.xfer_id) || push_is(m.xfer_id);
        return pull_is(m.xfer_id);
      },
      message);
}

bool BlobFileService::holds_transfer_number(uint32_t xfer_id) {
  // A pull still being hashed holds its number too: its offer goes out under it.
  return (outbound_ && outbound_->sender.xfer_id == xfer_id) || (pending_ && pending_->xfer_id == xfer_id) ||
         (inbound_ && inbound_->xfer_id == xfer_id);
}

QueuedMessages BlobFileService::handle_blob_event(const proto::BlobMessage& message, uint64_t now_ms) {
  now_ms_ = std::max(now_ms_, now_ms);
  const auto pull_is = [&](uint32_t x) { return outbound_ && outbound_->sender.xfer_id == x; };
  if (const auto* offer = std::get_if<proto::BlobOffer>(&message)) return push_offer(*offer, now_ms);
  if (const auto* chunk = std::get_if<proto::BlobChunk>(&message)) return push_chunk(*chunk, now_ms);
  if (const auto* r = std::get_if<proto::BlobOfferResponse>(&message)) {
    return pull_is(r->xfer_id) ? pull_response(*r, now_ms) : QueuedMessages{};
  }
  if (const auto* a = std::get_if<proto::BlobAck>(&message)) {
    return pull_is(a->xfer_id) ? pull_ack(*a, now_ms) : QueuedMessages{};
  }
  if (const auto* v = std::get_if<proto::BlobVerdict>(&message)) {
    if (pull_is(v->xfer_id)) pull_verdict(*v);
    return {};
  }
  const auto& cancel = std::get<proto::BlobCancel>(message);
  // The cancel is then passed to push_cancel as well, which ignores it unless the number is that
  // of the running push.
  if (pull_is(cancel.xfer_id)) {
    if (cancel.session_id == outbound_->sender.session_id) outbound_->sender.state = proto::BlobSendState::Failed;
    finish_outbound("aborted", &cancel);
  }
  push_cancel(cancel);
  return {};
}

// ---- the tick ----

void BlobFileService::send_chunks(QueuedMessages& out, uint32_t budget, uint64_t now_ms) {
  for (uint32_t round = 0; round < budget; ++round) {
    if (!outbound_) return;
    OutboundTransfer& o = *outbound_;
    proto::BlobSender& s = o.sender;
    if (s.state != proto::BlobSendState::Sending) return;
    const size_t in_flight = s.in_flight.size();
    // Two limits hold together: what the pacer allows and the window kept in the sender. Reaching
    // either stops the round, and the unused budget is not carried over by this function.
    if (in_flight >= media::window_limit(o.pacer, kPullRequestedWindow).limit || in_flight >= s.window) return;
    uint32_t index = 0;
    bool resent = false;
    // Chunks waiting to be sent again go before new ones, because the viewer writes in order and a
    // gap holds up everything behind it. The index is only looked at here and is taken off after
    // the read has succeeded.
    if (!s.resend.empty()) {
      index = s.resend.front();
      resent = true;
    } else if (s.next_index < s.chunk_count) {
      index = s.next_index;
    } else {
      return;
    }
    const uint64_t len = proto::blob_chunk_len(s.size, s.chunk_bytes, index);
    // The index is widened before the multiplication, as the offset can pass 32 bits: index 70,000
    // with chunks of 65,536 bytes starts at byte 4,587,520,000.
    auto data = o.source->read_chunk(static_cast<uint64_t>(index) * s.chunk_bytes, static_cast<uint32_t>(len));
    if (!data) {
      auto ended = end_outbound(proto::to_string(proto::BlobError::source_read("the file changed or could not be read")));
      out.insert(out.end(), ended.begin(), ended.end());
      return;
    }
    if (data->size() != len) {
      auto ended = end_outbound(proto::to_string(proto::BlobError::source_read("source returned the wrong length")));
      out.insert(out.end(), ended.begin(), ended.end());
      return;
    }
    if (resent) {
      s.resend.pop_front();
    } else {
      ++s.next_index;
    }
    // Stamps the send time that the tick measures staleness against; a chunk sent again gets a new
    // stamp.
    s.in_flight[index] = now_ms;
    media::on_chunk_sent(o.pacer, index, now_ms);
    auto body = proto::encode_blob_chunk(proto::BlobChunk{s.session_id, s.xfer_id, index, std::move(data).value()});
    if (body) out.push_back(queued(proto::blob_opcode::kChunk, std::move(*body)));
  }
}

QueuedMessages BlobFileService::tick(uint64_t now_ms) {
  // Must come before polling the hash result, because start_outbound takes its start time from
  // now_ms_. The maximum keeps that clock from running backwards.
  now_ms_ = std::max(now_ms_, now_ms);
  QueuedMessages out;
  // 1. A hashed pull.
  poll_pending_pull(out);
  // 2. The pull's no-progress cancel and its stale chunks.
  if (outbound_ && sender_live(outbound_->sender)) {
    proto::BlobSender& s = outbound_->sender;
    if (proto::blob_elapsed_ms(now_ms, s.last_activity) > kPullIdleMs) {
      auto ended = end_outbound("timed out");
      out.insert(out.end(), ended.begin(), ended.end());
      // The rest of the tick is left out after a timeout, so a push is looked at again on the next
      // one.
      return out;
    }
    // Indexes already waiting are gathered first, so a stale chunk is not queued twice.
    const std::set<uint32_t> queued_set(s.resend.begin(), s.resend.end());
    for (auto it = s.in_flight.begin(); it != s.in_flight.end();) {
      if (proto::blob_elapsed_ms(now_ms, it->second) >= proto::kBlobResendAfterMs) {
        if (!queued_set.contains(it->first)) s.resend.push_back(it->first);
        // Leaving in_flight frees a place in the window, which send_chunks can use in this same
        // tick.
        it = s.in_flight.erase(it);
      } else {
        ++it;
      }
    }
  }
  // 3. The push's idle timeout.
  if (push_idle_expired(out, now_ms)) return out;
  // 4. The budget.
  uint32_t budget = 0;
  if (outbound_) {
    OutboundTransfer& o = *outbound_;
    media::observe_video_rate(o.pacer, video_bps_.has_value(), video_bps_.value_or(0.0));
    budget = media::send_budget(o.pacer, now_ms, backlog_);
    if (auto line = media::pacer_trace_line(o.trace, now_ms, true, class_, o.pacer, kPullRequestedWindow,
                                            static_cast<uint32_t>(o.sender.in_flight.size()))) {
      KV_INFO(T, *line, log::field("backlog_bytes", backlog_));
    }
  }
  // 5. Chunks.
  const size_t before = out.size();
  send_chunks(out, budget, now_ms);
  const bool cancelled = std::any_of(out.begin() + static_cast<std::ptrdiff_t>(before), out.end(),
                                     [](const QueuedMessage& m) { return m.opcode == proto::blob_opcode::kCancel; });
  // 6. The push's completion.
  if (!cancelled && inbound_ && inbound_->next_expected == inbound_->chunk_count) {
    auto done = push_completion();
    out.insert(out.end(), done.begin(), done.end());
  }
  return out;
}

}  // namespace kv::files
