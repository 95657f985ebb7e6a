// The host clipboard as the runtime uses it, and one session's clipboard-image transfers
// over the blob channel. Plain interfaces: the Windows clipboard and the blob-channel image
// transfers implement them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host-core/files/file_provider.hpp"
#include "proto/blob_messages.hpp"

namespace kv::clipboard {

struct ClipboardText {
  std::string text;  // UTF-8
  friend bool operator==(const ClipboardText&, const ClipboardText&) = default;
};
struct ClipboardImage {
  std::vector<uint8_t> png;
  friend bool operator==(const ClipboardImage&, const ClipboardImage&) = default;
};
using ClipboardContent = std::variant<ClipboardText, ClipboardImage>;
struct MarkedClipboardContent {
  ClipboardContent content;
  bool sensitive = false;
  friend bool operator==(const MarkedClipboardContent&, const MarkedClipboardContent&) = default;
};

// The host clipboard. Errors never leave it: a failed read yields nothing and a failed
// write leaves the clipboard as far as it got.
class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  virtual std::optional<std::string> read_text() = 0;
  virtual void write_text(std::string_view text) = 0;
  virtual std::optional<ClipboardContent> poll_change() = 0;
  virtual std::optional<ClipboardContent> read_content() = 0;
  virtual void write_image(std::span<const uint8_t> png) = 0;
  virtual bool supports_images() = 0;
  // A change made by another program since the last poll, with its sensitive mark.
  virtual std::optional<MarkedClipboardContent> poll_change_marked() = 0;
  virtual std::optional<MarkedClipboardContent> read_content_marked() = 0;
  // True when the item landed on the clipboard.
  virtual bool write_text_marked(std::string_view text, bool sensitive) = 0;
  virtual bool write_image_marked(std::span<const uint8_t> png, bool sensitive) = 0;
  // Empties the clipboard when a sensitive item the host placed is due to go and nothing
  // replaced it; the run loop calls it on a timer.
  virtual void run_due_wipe() {}
};

// What a clipboard blob event gave back: the messages to send and, when an inbound image
// completed and verified, the image with its sensitive flag.
struct ClipboardBlobOutcome {
  files::QueuedMessages messages;
  std::optional<MarkedClipboardContent> received;
};

// One session's clipboard-image transfers over the blob channel: at most one outbound and
// one inbound image, each at most 4 MiB.
class ClipboardImageTransfers {
 public:
  virtual ~ClipboardImageTransfers() = default;
  // The offer ('B') for a local image, or none while a transfer is in flight, for an empty
  // image, above 4 MiB or when the viewer's capabilities do not admit images.
  virtual std::optional<files::QueuedMessage> offer_image(uint8_t peer_caps, std::vector<uint8_t> png,
                                                          bool sensitive, uint32_t chunk_bytes,
                                                          uint64_t now_ms) = 0;
  virtual files::QueuedMessages tick(uint64_t now_ms) = 0;
  virtual ClipboardBlobOutcome handle_blob_event(const proto::BlobMessage& message, uint64_t now_ms) = 0;
  // The inbound acceptance: images up to 4 MiB, accepted only when `accepted`.
  virtual void set_images_accepted(bool accepted) = 0;
  virtual void cancel_inbound() = 0;
  virtual void cancel_outbound() = 0;
  // For the host status text: an inbound image with its progress when known (received and
  // total counters), and whether an image goes out.
  virtual bool receiving() = 0;
  virtual std::optional<std::pair<uint64_t, uint64_t>> inbound_progress() = 0;
  virtual bool sending() = 0;
  // Which transfer numbers a running file pull or push holds on this session: a new image
  // never takes one of them. Unset: none.
  virtual void set_numbers_in_use(std::function<bool(uint32_t)> in_use) { (void)in_use; }
};

}  // namespace kv::clipboard
