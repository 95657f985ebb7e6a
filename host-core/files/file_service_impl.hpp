// The file service's state and its three halves: requests and gates (file_requests.cpp),
// pulls and the transfer tick (file_pulls.cpp), pushes (file_pushes.cpp). Internal to the
// files subsystem.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/rate_class.hpp"
#include "host-core/files/file_pacer.hpp"
#include "host-core/files/file_service.hpp"
#include "proto/blob_engine.hpp"

namespace kv::files {

// A pull: the blob engine's sender (its payload stays empty; the chunks come from the
// read handle), its pacer and the file it serves.
struct OutboundTransfer {
  proto::BlobSender sender;
  media::FileTransferPacer pacer;
  media::PacerTraceState trace;
  std::unique_ptr<FileReadHandle> source;
  std::string root_id;
  std::string rel_path;
  proto::FsRootKind root_kind = proto::FsRootKind::Home;
};

// What the hash job hands back: the handle and the digest, or a code and a reason.
struct HashOutcome {
  std::unique_ptr<FileReadHandle> handle;
  proto::BlobDigest digest{};
  FileError code = FileError::IoError;
  std::string reason;  // empty on success
};

// The one-message channel from the hash job to the service. `finished` is raised last,
// once the job has let its file go: its thread then only has to exit.
struct HashChannel {
  std::mutex mutex;
  std::optional<HashOutcome> outcome;
  std::atomic<bool> finished{false};
};

// A hash job's thread, which the service joins before it ends: the job reads through the
// machine's file and the process's digest code, neither of which may be used after the
// service (or the process) has gone. Its cancel flag stops the hash between two reads.
struct HashWorker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<HashChannel> channel;
};

// A pull whose file is being hashed on "kl-fs-hash".
struct PendingPull {
  uint32_t req_id = 0;
  uint32_t xfer_id = 0;
  proto::FsRootKind root_kind = proto::FsRootKind::Home;
  std::string name;
  uint64_t size = 0;
  std::string root_id;
  std::string rel_path;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<HashChannel> channel;
};

// A push: the receiving state, at most `kPushWindow` chunks held ahead of a gap, and the
// provider's write handle.
struct InboundTransfer {
  std::string session_id;
  uint32_t xfer_id = 0;
  uint64_t size = 0;
  uint32_t chunk_bytes = 0;
  uint32_t chunk_count = 0;
  uint32_t next_expected = 0;  // every chunk below is written
  std::map<uint32_t, std::vector<uint8_t>> ahead;
  uint16_t window = kPushWindow;
  uint16_t unacked = 0;
  enum class State : uint8_t { Receiving = 0, Done = 1, Aborted = 2 } state = State::Receiving;
  uint64_t last_progress = 0;
  struct Hasher;
  std::shared_ptr<Hasher> hasher;  // the running SHA-256
  proto::BlobDigest offered{};
  std::unique_ptr<FileWriteHandle> sink;
};

// The SHA-256 that the push feeds as it writes.
struct InboundTransfer::Hasher {
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(std::span<const uint8_t> bytes);
  proto::BlobDigest finish();
  void* ctx = nullptr;
};

class BlobFileService final : public FileService {
 public:
  BlobFileService(std::string_view session_id, std::unique_ptr<FileProvider> provider, FileGates gates,
                  uint8_t transport_class, uint8_t peer_caps);
  ~BlobFileService() override;

  void reset_for_session(std::string_view session_id, uint8_t transport_class, uint8_t peer_caps) override;
  void end_transfers() override;
  std::unique_ptr<FileProvider> drop() override;
  QueuedMessages handle_request(const proto::FsMessage& request) override;
  QueuedMessages handle_blob_event(const proto::BlobMessage& message, uint64_t now_ms) override;
  bool owns_blob_frame(const proto::BlobMessage& message) override;
  bool holds_transfer_number(uint32_t xfer_id) override;
  QueuedMessages tick(uint64_t now_ms) override;
  void adopt_transport_class(uint8_t transport_class) override;
  void set_peer_caps(uint8_t peer_caps) override { peer_caps_ = peer_caps; }
  void sample_video_send_rate(uint64_t routed_video_bytes, uint64_t now_ms) override;
  void set_controller_delete_allowed(bool allowed) override { controller_delete_ = allowed; }
  bool take_browse_activity() override { return std::exchange(activity_, false); }
  std::optional<uint64_t> last_browse_ms() override { return last_activity_ms_; }
  void set_last_browse_ms(uint64_t now_ms) override { last_activity_ms_ = now_ms; }
  uint32_t transfers_in_use() override;
  std::optional<double> outgoing_send_rate_bps() override;
  void set_route_depth(uint64_t queued_bytes) override { backlog_ = queued_bytes; }

  // What the tests look at.
  const std::set<std::pair<std::string, std::string>>& served_set() const { return served_; }
  const std::optional<std::string>& last_received_name() const { return last_received_name_; }
  const OutboundTransfer* pull() const { return outbound_.get(); }
  const InboundTransfer* push() const { return inbound_.get(); }
  bool hashing() const { return pending_.has_value(); }
  std::optional<double> reported_video_bps() const { return video_bps_; }

 private:
  // file_requests.cpp
  void refuse(QueuedMessages& out, std::string_view op, uint32_t req_id, FileError code, std::string_view detail,
              std::string_view reason);
  void answer_removal(QueuedMessages& out, uint32_t req_id, proto::FsDeleteOutcome outcome, std::string_view why);
  std::optional<FileError> closed_gate() const;
  void handle_list(QueuedMessages& out, const proto::FsListRequest& r);
  void handle_pull(QueuedMessages& out, const proto::FsReadRequest& r);
  void handle_delete(QueuedMessages& out, const proto::FsDeleteRequest& r);

  // file_pulls.cpp
  void start_outbound(QueuedMessages& out, uint32_t req_id, uint32_t xfer_id, proto::FsRootKind root_kind,
                      std::string name, uint64_t size, std::unique_ptr<FileReadHandle> handle,
                      const proto::BlobDigest& digest, std::string root_id, std::string rel_path);
  bool start_hash_job(PendingPull pending, std::unique_ptr<FileReadHandle> handle);
  void poll_pending_pull(QueuedMessages& out);
  QueuedMessages end_outbound(std::string_view reason);
  void finish_outbound(std::string_view outcome, const proto::BlobCancel* cancel);
  void send_chunks(QueuedMessages& out, uint32_t budget, uint64_t now_ms);
  QueuedMessages pull_response(const proto::BlobOfferResponse& r, uint64_t now_ms);
  QueuedMessages pull_ack(const proto::BlobAck& a, uint64_t now_ms);
  void pull_verdict(const proto::BlobVerdict& v);
  void reseed_pacer(uint64_t now_ms);
  void raise_pending_cancel();
  // Joins the hash jobs that have finished; with `all`, cancels and joins every one.
  void join_hash_workers(bool all);

  // file_pushes.cpp
  QueuedMessages push_offer(const proto::BlobOffer& offer, uint64_t now_ms);
  QueuedMessages push_chunk(const proto::BlobChunk& chunk, uint64_t now_ms);
  void push_cancel(const proto::BlobCancel& cancel);
  QueuedMessages end_inbound(std::string_view reason);
  void abort_inbound(InboundTransfer& push);
  QueuedMessages push_completion();
  proto::BlobAck push_ack(const InboundTransfer& push) const;
  bool push_idle_expired(QueuedMessages& out, uint64_t now_ms);

  std::string session_id_;
  std::unique_ptr<FileProvider> provider_;
  FileGates gates_;
  RateClass class_ = RateClass::Lan;
  uint8_t peer_caps_ = 0;
  bool controller_delete_ = false;
  bool activity_ = false;
  std::optional<uint64_t> last_activity_ms_;
  VideoRateMeter meter_;
  std::optional<double> video_bps_;
  std::unique_ptr<OutboundTransfer> outbound_;
  std::optional<PendingPull> pending_;
  std::vector<HashWorker> hash_workers_;  // running, or finished and not yet joined
  std::unique_ptr<InboundTransfer> inbound_;
  std::optional<std::string> last_received_name_;
  std::set<std::pair<std::string, std::string>> served_;
  uint64_t backlog_ = 0;
  // The latest time the run loop gave (tick, blob events, video samples): the clock of
  // requests, which carry none; the tick runs every 10 ms.
  uint64_t now_ms_ = 0;
};

// An outgoing message.
inline QueuedMessage queued(uint8_t opcode, std::vector<uint8_t> body) { return QueuedMessage{opcode, std::move(body)}; }

// A transport class byte as a class; bytes outside the four classes read as Lan.
RateClass rate_class_from_byte(uint8_t byte);

}  // namespace kv::files
