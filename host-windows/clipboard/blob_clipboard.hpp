// One session's clipboard images over the blob channel: at most one outbound and one
// inbound PNG at a time, each at most 4 MiB. Outbound: the offer, one chunk a pass within
// the window (1 to 4), resends after 1,500 ms, a cancel after 30,000 ms without progress.
// Inbound: admission against the policy (clipboard images only, up to 4 MiB, window 4),
// acks, the SHA-256 check and the verdict, a cancel after 30,000 ms idle.
//
// Transfer numbers run 1, 2, ... and 0xFFFFFFFF is followed by 1 (0 is never used). The
// viewer numbers its file pulls and pushes on the same session, so a number that a running
// file transfer holds is skipped: acks and verdicts then always name one transfer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host-core/clipboard/clipboard_backend.hpp"
#include "proto/blob_engine.hpp"
#include "proto/blob_receiver.hpp"

namespace kv::clipboard {

inline constexpr uint64_t kClipboardImageCap = 4'194'304;
inline constexpr uint16_t kClipboardImageWindow = 4;

class BlobClipboardTransfers final : public ClipboardImageTransfers {
 public:
  BlobClipboardTransfers(std::string session_id, bool images_accepted);

  std::optional<files::QueuedMessage> offer_image(uint8_t peer_caps, std::vector<uint8_t> png, bool sensitive,
                                                  uint32_t chunk_bytes, uint64_t now_ms) override;
  files::QueuedMessages tick(uint64_t now_ms) override;
  ClipboardBlobOutcome handle_blob_event(const proto::BlobMessage& message, uint64_t now_ms) override;
  void set_images_accepted(bool accepted) override;
  void cancel_inbound() override { inbound_.reset(); }
  void cancel_outbound() override { outbound_.reset(); }
  bool receiving() override { return inbound_.has_value(); }
  std::optional<std::pair<uint64_t, uint64_t>> inbound_progress() override;
  bool sending() override { return outbound_.has_value(); }
  void set_numbers_in_use(std::function<bool(uint32_t)> in_use) override { numbers_in_use_ = std::move(in_use); }

  // For tests.
  uint32_t next_transfer_number() const { return next_number_; }
  void set_next_transfer_number(uint32_t n) { next_number_ = n == 0 ? 1 : n; }
  bool received_sensitive() const { return received_sensitive_; }
  const proto::BlobOfferPolicy& policy() const { return policy_; }
  const std::optional<proto::BlobSender>& outbound() const { return outbound_; }

 private:
  void on_offer(const proto::BlobOffer& offer, uint64_t now_ms, ClipboardBlobOutcome& out);
  void on_chunk(const proto::BlobChunk& chunk, uint64_t now_ms, ClipboardBlobOutcome& out);
  void queue_cancel(files::QueuedMessages& out, uint32_t xfer_id, proto::BlobCancelCode code, std::string reason);
  uint32_t free_number() const;

  std::string session_id_;
  std::optional<proto::BlobSender> outbound_;
  std::optional<proto::BlobReceiver> inbound_;
  proto::BlobOfferPolicy policy_;
  uint32_t next_number_ = 1;
  bool received_sensitive_ = false;
  std::function<bool(uint32_t)> numbers_in_use_;
};

}  // namespace kv::clipboard
