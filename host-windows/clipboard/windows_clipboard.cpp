#include "host-windows/clipboard/windows_clipboard.hpp"

#include <cstring>
#include <mutex>

#include "core/async/blocking_pool.hpp"
#include "host-windows/clipboard/dib.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/base/utf_lossy.hpp"
#include "platform/win/clipboard.hpp"

namespace kv::clipboard {

namespace {

constexpr const char* kWindowsClipboardTarget = "host_windows::clipboard";

constexpr std::string_view kPngName = "PNG";
constexpr std::string_view kOriginName = "Kelvara.ClipboardOrigin";
constexpr std::string_view kExcludeName = "ExcludeClipboardContentFromMonitorProcessing";
constexpr std::string_view kHistoryName = "CanIncludeInClipboardHistory";
constexpr std::string_view kCloudName = "CanUploadToCloudClipboard";
constexpr int kFormatNameUnits = 64;
constexpr size_t kMarkerReadBytes = 16;

uint32_t register_format(std::string_view name) {
  const std::u16string units = utf8_to_utf16(name).value_or(std::u16string());
  return win::RegisterClipboardFormatW(units.c_str());
}

// Opens the clipboard for the scope; closes it (ignoring a failure) at the end.
class OpenClipboardScope {
 public:
  OpenClipboardScope() : open_(win::OpenClipboard(nullptr) != win::FALSE) {}
  ~OpenClipboardScope() {
    if (open_) (void)win::CloseClipboard();
  }
  OpenClipboardScope(const OpenClipboardScope&) = delete;
  OpenClipboardScope& operator=(const OpenClipboardScope&) = delete;
  bool open() const { return open_; }

 private:
  bool open_;
};

// The bytes of one format with the clipboard open: up to `limit` bytes (all when none).
// None for a null handle, a size of 0 or a failed lock.
std::optional<std::vector<uint8_t>> copy_format_open(uint32_t format, std::optional<size_t> limit) {
  win::HANDLE h = win::GetClipboardData(format);
  if (!h) return std::nullopt;
  size_t size = win::GlobalSize(h);
  if (size == 0) return std::nullopt;
  if (limit && size > *limit) size = *limit;
  const auto* p = static_cast<const uint8_t*>(win::GlobalLock(h));
  if (!p) return std::nullopt;
  std::vector<uint8_t> out(p, p + size);
  (void)win::GlobalUnlock(h);
  return out;
}

std::optional<uint32_t> le32(const std::optional<std::vector<uint8_t>>& bytes) {
  if (!bytes || bytes->size() < 4) return std::nullopt;
  const auto& b = *bytes;
  return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

enum class Placed { yes, no_block, refused };

// Places `bytes` as `format` in a new movable block; nothing for format 0. A block that
// SetClipboardData refused is freed (the system owns it only after success).
Placed set_clipboard_bytes(uint32_t format, std::span<const uint8_t> bytes) {
  if (format == 0) return Placed::refused;
  win::HGLOBAL mem = win::GlobalAlloc(win::GMEM_MOVEABLE, bytes.size());
  if (!mem) return Placed::no_block;
  void* p = win::GlobalLock(mem);
  if (!p) {
    (void)win::GlobalFree(mem);
    return Placed::no_block;
  }
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  (void)win::GlobalUnlock(mem);
  if (win::SetClipboardData(format, mem)) return Placed::yes;
  (void)win::GlobalFree(mem);
  return Placed::refused;
}

void write_sensitivity_markers() {
  const RegisteredFormats& f = registered_formats();
  static constexpr uint8_t kZeroByte[1] = {0};
  static constexpr uint8_t kZeroU32[4] = {0, 0, 0, 0};
  (void)set_clipboard_bytes(f.exclude_monitor, kZeroByte);
  (void)set_clipboard_bytes(f.history, kZeroU32);
  (void)set_clipboard_bytes(f.cloud, kZeroU32);
}

void write_origin_marker() {
  static constexpr uint8_t kOne[1] = {1};
  (void)set_clipboard_bytes(registered_formats().origin, kOne);
}

// Open, empty, place `format` with `bytes`, the markers, close. Without a block for the
// item nothing more is placed; a refused item still gets its markers. True only when the
// item itself was placed.
bool place_item(uint32_t format, std::span<const uint8_t> bytes, bool sensitive) {
  OpenClipboardScope scope;
  if (!scope.open()) return false;
  if (!win::EmptyClipboard()) return false;
  const Placed placed = set_clipboard_bytes(format, bytes);
  if (placed == Placed::no_block) return false;
  if (sensitive) write_sensitivity_markers();
  write_origin_marker();
  return placed == Placed::yes;
}

void log_failed_write(std::string_view kind, bool sensitive) {
  KV_WARN(kWindowsClipboardTarget, "clipboard write failed — nothing placed", log::display("kind", kind),
          log::field("sensitive", sensitive));
}

bool clipboard_has_image_format() {
  const uint32_t png = registered_formats().png;
  if (png != 0 && win::IsClipboardFormatAvailable(png)) return true;
  return win::IsClipboardFormatAvailable(win::CF_DIBV5) || win::IsClipboardFormatAvailable(win::CF_DIB);
}

bool clipboard_has_known_format() {
  const uint32_t png = registered_formats().png;
  if (png != 0 && win::IsClipboardFormatAvailable(png)) return true;
  return win::IsClipboardFormatAvailable(win::CF_DIBV5) || win::IsClipboardFormatAvailable(win::CF_DIB) ||
         win::IsClipboardFormatAvailable(win::CF_UNICODETEXT);
}

}  // namespace

const RegisteredFormats& registered_formats() {
  // Function-local statics: each registered once per process, safe from any thread.
  static const RegisteredFormats formats = [] {
    RegisteredFormats f;
    f.png = register_format(kPngName);
    f.origin = register_format(kOriginName);
    f.exclude_monitor = register_format(kExcludeName);
    f.history = register_format(kHistoryName);
    f.cloud = register_format(kCloudName);
    return f;
  }();
  return formats;
}

std::optional<ClipboardMarkers> read_clipboard_markers() {
  struct Seen {
    bool present = false;
    std::optional<std::vector<uint8_t>> value;
  };
  Seen origin, exclude, history, cloud;
  {
    OpenClipboardScope scope;
    if (!scope.open()) return std::nullopt;
    for (win::UINT format = win::EnumClipboardFormats(0); format != 0; format = win::EnumClipboardFormats(format)) {
      win::WCHAR buffer[kFormatNameUnits];
      const int n = win::GetClipboardFormatNameW(format, buffer, kFormatNameUnits);
      if (n <= 0) continue;
      const std::string name = utf16_to_utf8_lossy(std::u16string_view(buffer, static_cast<size_t>(n)));
      Seen* seen = nullptr;
      bool read_value = false;
      if (name == kOriginName) seen = &origin;
      else if (name == kExcludeName) seen = &exclude;
      else if (name == kHistoryName) seen = &history, read_value = true;
      else if (name == kCloudName) seen = &cloud, read_value = true;
      if (!seen || seen->present) continue;  // the first format of each name counts
      seen->present = true;
      if (read_value) seen->value = copy_format_open(format, kMarkerReadBytes);
    }
  }
  ClipboardMarkers m;
  m.from_self = origin.present;
  if (exclude.present) {
    m.sensitive = true;
  } else if (history.present && le32(history.value).value_or(0) == 0) {
    m.sensitive = true;  // unreadable, short or 0
  } else if (cloud.present) {
    m.sensitive = le32(cloud.value).value_or(0) == 0;  // unreadable, short or 0
  }
  return m;
}

std::optional<std::vector<uint8_t>> read_clipboard_format_bytes(uint32_t format) {
  OpenClipboardScope scope;
  if (!scope.open()) return std::nullopt;
  return copy_format_open(format, std::nullopt);
}

std::optional<std::string> read_clipboard_unicode_text() {
  auto bytes = read_clipboard_format_bytes(win::CF_UNICODETEXT);
  if (!bytes) return std::nullopt;
  std::u16string units;
  units.reserve(bytes->size() / 2);
  for (size_t i = 0; i + 1 < bytes->size(); i += 2) {
    const char16_t u = static_cast<char16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8));
    if (u == 0) break;
    units.push_back(u);
  }
  return utf16_to_utf8_lossy(units);
}

std::optional<std::vector<uint8_t>> read_clipboard_image_png() {
  const uint32_t png = registered_formats().png;
  if (png != 0) {
    if (auto bytes = read_clipboard_format_bytes(png)) return bytes;
  }
  for (uint32_t format : {win::CF_DIBV5, win::CF_DIB}) {
    if (auto dib = read_clipboard_format_bytes(format)) {
      if (auto converted = convert_dib_to_png(*dib)) return converted;
    }
  }
  return std::nullopt;
}

std::string_view wipe_outcome_name(WipeOutcome outcome) {
  switch (outcome) {
    case WipeOutcome::Wiped: return "Wiped";
    case WipeOutcome::Superseded: return "Superseded";
    case WipeOutcome::Unavailable: return "Unavailable";
  }
  return "Unavailable";
}

WipeOutcome wipe_sensitive_clipboard_if_unchanged(uint32_t seq) {
  OpenClipboardScope scope;
  if (!scope.open()) return WipeOutcome::Unavailable;
  if (win::GetClipboardSequenceNumber() != seq) return WipeOutcome::Superseded;
  return win::EmptyClipboard() ? WipeOutcome::Wiped : WipeOutcome::Unavailable;
}

uint64_t fnv1a64(std::span<const uint8_t> bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

// The image read of one clipboard change, on the reader's own thread. The reader holds
// `clipboard_use` while it has the clipboard open (copying the bytes out, not while it
// converts them); the backend's own writes take it too, so they never find the clipboard
// held by the reader, and wait at most for one copy.
struct WindowsClipboard::ImageReader {
  using Png = std::optional<std::vector<uint8_t>>;
  struct Read {
    uint32_t sequence = 0;
    bool sensitive = false;
    async::BlockingJob<Png> job;
    std::optional<Result<Png>> result;
    // The result, waiting for the job's end when it has none yet.
    Png take() {
      if (!result) result = job.wait();
      return result->ok() ? std::move(**result) : Png();
    }
  };
  std::mutex clipboard_use;
  std::optional<Read> running;
  async::BlockingPool pool{"kl-clip-image", 1};  // last: destroyed first, it ends the job

  // The registered PNG format as it is, else the first bitmap that converts.
  Png read_image() {
    const uint32_t png = registered_formats().png;
    if (png != 0) {
      std::lock_guard lock(clipboard_use);
      if (auto bytes = read_clipboard_format_bytes(png)) return bytes;
    }
    for (uint32_t format : {win::CF_DIBV5, win::CF_DIB}) {
      Png dib;
      {
        std::lock_guard lock(clipboard_use);
        dib = read_clipboard_format_bytes(format);
      }
      if (dib) {
        if (auto converted = convert_dib_to_png(*dib)) return converted;
      }
    }
    return std::nullopt;
  }
};

WindowsClipboard::WindowsClipboard(Clock& clock)
    : clock_(clock), image_reader_(std::make_unique<ImageReader>()) {
  last_seen_sequence_ = win::GetClipboardSequenceNumber();
}

WindowsClipboard::~WindowsClipboard() = default;

bool WindowsClipboard::image_read_pending() const { return image_reader_->running.has_value(); }

void WindowsClipboard::wait_for_image_read() {
  if (auto& read = image_reader_->running; read && !read->result) read->result = read->job.wait();
}

std::optional<std::string> WindowsClipboard::read_text() { return read_clipboard_unicode_text(); }

std::optional<ClipboardContent> WindowsClipboard::poll_change() {
  auto marked = poll_change_marked();
  if (!marked) return std::nullopt;
  return std::move(marked->content);
}

std::optional<ClipboardContent> WindowsClipboard::read_content() {
  auto marked = read_content_marked();
  if (!marked) return std::nullopt;
  return std::move(marked->content);
}

std::optional<MarkedClipboardContent> WindowsClipboard::read_content_marked() {
  std::lock_guard lock(image_reader_->clipboard_use);
  const bool sensitive = read_clipboard_markers().value_or(ClipboardMarkers{}).sensitive;
  if (auto png = read_clipboard_image_png()) return MarkedClipboardContent{ClipboardImage{std::move(*png)}, sensitive};
  if (auto text = read_clipboard_unicode_text()) return MarkedClipboardContent{ClipboardText{std::move(*text)}, sensitive};
  return std::nullopt;
}

std::optional<MarkedClipboardContent> WindowsClipboard::poll_change_marked() {
  const uint32_t seq = win::GetClipboardSequenceNumber();
  // The image read of an earlier poll: nothing until it ends. Its picture is reported when
  // the clipboard still holds that change; without one this poll goes on to the text.
  bool image_tried = false;
  if (auto& read = image_reader_->running) {
    if (!read->result && !read->job.finished()) return std::nullopt;
    const uint32_t read_seq = read->sequence;
    const bool sensitive = read->sensitive;
    auto png = read->take();
    read.reset();
    if (read_seq == seq) {
      if (png) {
        last_seen_sequence_ = seq;
        if (last_image_sequence_ == seq && last_image_hash_ == fnv1a64(*png)) return std::nullopt;
        return MarkedClipboardContent{ClipboardImage{std::move(*png)}, sensitive};
      }
      image_tried = true;
    }
  }
  if (seq == last_seen_sequence_) return std::nullopt;
  const auto markers = read_clipboard_markers();
  if (!markers) return std::nullopt;  // tried again on the next poll
  if (markers->from_self) {
    last_seen_sequence_ = seq;
    return std::nullopt;
  }
  if (!image_tried && clipboard_has_image_format()) {
    // A bitmap of up to 8192x8192 pixels takes seconds to convert: never on the caller's
    // thread (the run loop's).
    ImageReader* reader = image_reader_.get();
    image_reader_->running =
        ImageReader::Read{seq, markers->sensitive, reader->pool.spawn([reader] { return reader->read_image(); }), {}};
    return std::nullopt;
  }
  auto text = read_clipboard_unicode_text();
  if (text || !clipboard_has_known_format()) {
    last_seen_sequence_ = seq;
    if (!text) return std::nullopt;
    if (last_written_text_ && *last_written_text_ == *text) return std::nullopt;
    return MarkedClipboardContent{ClipboardText{std::move(*text)}, markers->sensitive};
  }
  if (unreadable_logged_sequence_ != seq) {
    unreadable_logged_sequence_ = seq;
    KV_INFO(kWindowsClipboardTarget, "[KL-HOST] clipboard changed but could not be read yet — retrying", log::field("seq", seq));
  }
  return std::nullopt;
}

bool WindowsClipboard::write_text_marked(std::string_view text, bool sensitive) {
  std::u16string units = utf8_to_utf16(text).value_or(utf8_to_utf16(utf8_lossy(text)).value_or(u""));
  units.push_back(0);
  std::vector<uint8_t> bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t u : units) {
    bytes.push_back(static_cast<uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<uint8_t>(u >> 8));
  }
  bool landed = false;
  {
    std::lock_guard lock(image_reader_->clipboard_use);
    landed = place_item(win::CF_UNICODETEXT, bytes, sensitive);
  }
  last_written_text_ = std::string(text);
  last_seen_sequence_ = win::GetClipboardSequenceNumber();
  if (!landed) {
    // Whatever the clipboard holds now is not this item: it is never wiped on its account.
    log_failed_write("text", sensitive);
    return false;
  }
  if (sensitive) schedule_sensitive_wipe(last_seen_sequence_);
  return true;
}

bool WindowsClipboard::write_image_marked(std::span<const uint8_t> png, bool sensitive) {
  const uint32_t png_format = registered_formats().png;
  bool landed = false;
  if (!png.empty() && png_format != 0) {
    std::lock_guard lock(image_reader_->clipboard_use);
    landed = place_item(png_format, png, sensitive);
  }
  last_written_text_.reset();
  last_image_hash_ = fnv1a64(png);
  last_seen_sequence_ = win::GetClipboardSequenceNumber();
  last_image_sequence_ = last_seen_sequence_;
  if (!landed) {
    log_failed_write("image", sensitive);
    return false;
  }
  if (sensitive) schedule_sensitive_wipe(last_seen_sequence_);
  return true;
}

void WindowsClipboard::schedule_sensitive_wipe(uint32_t seq) {
  if (pending_wipes_.size() >= kMaxPendingWipes) {
    // The oldest item was replaced by the host's own later writes already: its check is
    // settled now rather than kept.
    pending_wipes_.pop_front();
    log_wipe_outcome(WipeOutcome::Superseded);
  }
  pending_wipes_.push_back(PendingWipe{seq, clock_.mono_now() + kSensitiveWipeDelay});
}

void WindowsClipboard::log_wipe_outcome(WipeOutcome outcome) {
  KV_INFO(kWindowsClipboardTarget, "sensitive clipboard item wipe check", log::display("outcome", wipe_outcome_name(outcome)));
}

void WindowsClipboard::run_due_wipe() {
  // Deadlines grow with the list's order: the due checks are at its front.
  while (!pending_wipes_.empty() && clock_.mono_now() >= pending_wipes_.front().due) {
    const uint32_t seq = pending_wipes_.front().sequence;
    pending_wipes_.pop_front();
    WipeOutcome outcome;
    {
      std::lock_guard lock(image_reader_->clipboard_use);
      outcome = wipe_sensitive_clipboard_if_unchanged(seq);
    }
    log_wipe_outcome(outcome);
  }
}

}  // namespace kv::clipboard
