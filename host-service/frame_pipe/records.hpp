// The records on a session's frame and control pipes between the helper and the capture
// worker. Both are little-endian and packed (multi-byte fields at odd offsets, nothing in
// between), start with a four-character magic stored as a little-endian number (so the
// characters appear reversed on the pipe) and carry a flags word whose unknown bits make
// the record invalid.
//
// Frame record (worker to helper): a 134-byte header, then `config_len` bytes of codec
// configuration, then `data_len` bytes of encoded frame (one H.264 access unit).
// Control record (helper to worker): exactly 93 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace kv::win {
class PipeHandle;
}

namespace kv::service {

inline constexpr uint32_t kFrameRecordMagic = 0x4B4C4636;    // "KLF6"
inline constexpr uint32_t kControlRecordMagic = 0x4B4C4335;  // "KLC5"
inline constexpr size_t kFrameRecordHeaderSize = 134;
inline constexpr size_t kControlRecordSize = 93;
// The largest configuration length and the largest data length a frame record may
// announce, each on its own.
inline constexpr uint32_t kMaxFramePayload = 33'554'432;
// The device name and the display pick: UTF-8 in a zero-padded 64-byte field.
inline constexpr size_t kRecordNameField = 64;
inline constexpr uint64_t kNoPixelRateLimit = UINT64_MAX;

// Frame record flags.
inline constexpr uint32_t kFrameKeyframe = 0x1;
inline constexpr uint32_t kFrameCursorOnly = 0x2;

// Control record flags.
inline constexpr uint32_t kControlResetConfig = 0x01;
inline constexpr uint32_t kControlForceKeyframe = 0x02;
inline constexpr uint32_t kControlCapturePresent = 0x04;
inline constexpr uint32_t kControlCaptureValue = 0x08;
inline constexpr uint32_t kControlDisplayPickPresent = 0x10;
inline constexpr uint32_t kControlHideCursorPresent = 0x20;
inline constexpr uint32_t kControlHideCursorValue = 0x40;
inline constexpr uint32_t kControlCodecPresent = 0x80;

// The encoder that produced a frame, as the worker reports it.
enum class ReportedEncoderBackend : uint8_t { Unreported = 0, HardwareD3d11 = 1, SoftwareSync = 2, VideoToolbox = 3 };
// "Unreported", "HardwareD3d11", "SoftwareSync", "VideoToolbox"; none for another byte.
std::optional<std::string_view> encoder_backend_name(uint8_t backend);

struct FrameRecordHeader {
  uint32_t flags = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t timestamp_us = 0;  // presentation time on the capture clock
  uint32_t config_len = 0;
  uint32_t data_len = 0;
  uint32_t extent_width = 0;   // captured output in desktop orientation; 0 = not known
  uint32_t extent_height = 0;
  uint64_t pixel_rate_limit = kNoPixelRateLimit;
  uint8_t encoder_backend = 0;  // a ReportedEncoderBackend value
  uint32_t frame_age_us = 0;
  int32_t cursor_x = 0;
  int32_t cursor_y = 0;
  uint8_t cursor_present = 0;
  uint64_t display_pick_tag = 0;
  std::optional<std::string> device_name;  // none when the field's first byte is zero

  bool keyframe() const { return (flags & kFrameKeyframe) != 0; }
  bool cursor_only() const { return (flags & kFrameCursorOnly) != 0; }
  friend bool operator==(const FrameRecordHeader&, const FrameRecordHeader&) = default;
};

// The 134 header bytes. A device name longer than 64 bytes is not shortened: its field
// stays all zero.
std::array<uint8_t, kFrameRecordHeaderSize> encode_frame_record_header(const FrameRecordHeader& header);

// Reads the first 134 bytes; the caller then reads `config_len` + `data_len` more. Fails,
// in this order, on a short input, a wrong magic, reserved flag bits, a configuration
// length and then a data length above kMaxFramePayload, and a device name that is not
// UTF-8. Nothing else is checked (a cursor-only record may announce a payload).
Result<FrameRecordHeader> parse_frame_record_header(std::span<const uint8_t> bytes);

// Writes what the pipe takes of the bytes at once: at least one byte, or the failure.
using PipeWriteSome = std::function<Result<size_t>(std::span<const uint8_t>)>;

// Writes the header, then every configuration byte, then every frame byte, carrying on
// after partial writes and stopping at the first failure (a write that takes no bytes is
// one). `header`'s config_len and data_len are set from the two byte strings.
Status write_frame_record(const PipeWriteSome& write_some, FrameRecordHeader header,
                          std::span<const uint8_t> codec_config, std::span<const uint8_t> frame);
// The same on the worker's end of the frame pipe.
Status write_frame_record(win::PipeHandle& pipe, const FrameRecordHeader& header,
                          std::span<const uint8_t> codec_config, std::span<const uint8_t> frame);

// What the worker puts into a record's cursor and age fields.
// A coordinate rounded half away from zero and saturated to 32 bits; NaN gives 0.
int32_t cursor_coordinate(double value);
// Microseconds from capture to now, saturated at 4,294,967,295; 0 when either time is
// missing or the capture lies in the future.
uint32_t frame_age_us(std::optional<uint64_t> captured_at_us, std::optional<uint64_t> now_us);

// A control record as the control pipe task sends it and the worker reads it; every item
// is optional and a number of 0 means "leave unchanged".
struct ControlRecord {
  bool reset_config = false;
  bool force_keyframe = false;
  uint32_t target_fps = 0;
  uint32_t target_bitrate = 0;
  uint32_t gop_frames = 0;
  std::optional<bool> capture;
  std::optional<bool> hide_cursor;
  std::optional<std::string> display_pick;
  std::optional<uint8_t> codec;  // 1 = H.264, 2 = HEVC
  uint64_t pick_generation = 0;  // present in every record
  friend bool operator==(const ControlRecord&, const ControlRecord&) = default;
};

// The 93 bytes. A display pick longer than 64 bytes is never shortened: it stays out of
// the record (flag 0x10 clear); a codec of 0 is not sent.
std::array<uint8_t, kControlRecordSize> encode_control_record(const ControlRecord& record);

// Reads the first 93 bytes. Fails, in this order, on a short input, a wrong magic and
// flags of 0x100 or more. A display pick that is not UTF-8 is read with each bad sequence
// replaced by U+FFFD; an empty pick counts as none.
Result<ControlRecord> parse_control_record(std::span<const uint8_t> bytes);

}  // namespace kv::service
