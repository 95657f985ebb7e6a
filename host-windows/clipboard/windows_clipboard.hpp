// The host clipboard over the Windows clipboard calls: text (CF_UNICODETEXT) and images (the
// registered "PNG" format, else CF_DIBV5 or CF_DIB converted to PNG) in both directions.
//
// Every item the host places carries the origin marker ("Kelvara.ClipboardOrigin", 0x01); a
// sensitive one also carries the three exclusion markers Windows defines
// ("ExcludeClipboardContentFromMonitorProcessing", "CanIncludeInClipboardHistory" = 0,
// "CanUploadToCloudClipboard" = 0). The poll tells changes of other programs from the
// host's own writes by the origin marker, by the sequence number read right after each
// write, and by the last text and image written. An announced format that cannot be read
// yet keeps the change pending: every later poll tries again (one log line per change).
//
// An image (the PNG bytes, or a bitmap converted to PNG, up to 8192x8192 pixels) is read
// and converted on a worker thread of the clipboard's own: a poll that sees a new image
// starts the read and returns nothing, and a later poll reports the image once it is
// ready, unless the clipboard changed meanwhile (the stale picture is dropped and the new
// change read). One image read runs at a time.
//
// A sensitive item the host placed is emptied 60 s later unless something else replaced it
// meanwhile. Each such write that landed gets its own check (sequence number, deadline) at
// its own time, kept in a bounded list that `run_due_wipe` works through from the run
// loop's timer; no thread is started. A write that did not land schedules nothing: the
// clipboard still holds what was there, which is not the host's to wipe.
#pragma once

#include <chrono>
#include <memory>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host-core/clipboard/clipboard_backend.hpp"
#include "platform/base/clock.hpp"

namespace kv::clipboard {

inline constexpr std::chrono::seconds kSensitiveWipeDelay{60};
// Checks kept at most; beyond it the oldest is settled as Superseded at once.
inline constexpr size_t kMaxPendingWipes = 64;

// The ids of the registered formats, each registered once per process (0: registration
// failed; such a format is neither read nor written).
struct RegisteredFormats {
  uint32_t png = 0;
  uint32_t origin = 0;
  uint32_t exclude_monitor = 0;
  uint32_t history = 0;
  uint32_t cloud = 0;
};
const RegisteredFormats& registered_formats();

struct ClipboardMarkers {
  bool from_self = false;
  bool sensitive = false;
};
// None when the clipboard cannot be opened.
std::optional<ClipboardMarkers> read_clipboard_markers();
std::optional<std::string> read_clipboard_unicode_text();
std::optional<std::vector<uint8_t>> read_clipboard_format_bytes(uint32_t format);
std::optional<std::vector<uint8_t>> read_clipboard_image_png();

enum class WipeOutcome { Wiped, Superseded, Unavailable };
std::string_view wipe_outcome_name(WipeOutcome outcome);
// Empties the clipboard when its sequence number is still `seq`.
WipeOutcome wipe_sensitive_clipboard_if_unchanged(uint32_t seq);

// 64-bit FNV-1a.
uint64_t fnv1a64(std::span<const uint8_t> bytes);

struct PendingWipe {
  uint32_t sequence = 0;
  Clock::MonoTime due{};
};

class WindowsClipboard final : public ClipboardBackend {
 public:
  // Content already on the clipboard is not reported until it changes.
  explicit WindowsClipboard(Clock& clock);
  ~WindowsClipboard() override;

  std::optional<std::string> read_text() override;
  void write_text(std::string_view text) override { write_text_marked(text, false); }
  std::optional<ClipboardContent> poll_change() override;
  std::optional<ClipboardContent> read_content() override;
  void write_image(std::span<const uint8_t> png) override { write_image_marked(png, false); }
  bool supports_images() override { return true; }
  std::optional<MarkedClipboardContent> poll_change_marked() override;
  std::optional<MarkedClipboardContent> read_content_marked() override;
  bool write_text_marked(std::string_view text, bool sensitive) override;
  bool write_image_marked(std::span<const uint8_t> png, bool sensitive) override;
  void run_due_wipe() override;

  // Oldest first.
  const std::deque<PendingWipe>& pending_wipes() const { return pending_wipes_; }
  uint32_t last_seen_sequence() const { return last_seen_sequence_; }
  // Whether an image read is under way; tests wait for its end.
  bool image_read_pending() const;
  void wait_for_image_read();

 private:
  struct ImageReader;
  void schedule_sensitive_wipe(uint32_t seq);
  static void log_wipe_outcome(WipeOutcome outcome);

  Clock& clock_;
  std::optional<uint64_t> last_image_hash_;
  std::optional<uint32_t> last_image_sequence_;
  std::optional<std::string> last_written_text_;
  std::optional<uint32_t> unreadable_logged_sequence_;
  uint32_t last_seen_sequence_ = 0;
  std::deque<PendingWipe> pending_wipes_;
  // Declared last: destroyed first, it waits for a read still running.
  std::unique_ptr<ImageReader> image_reader_;
};

}  // namespace kv::clipboard
