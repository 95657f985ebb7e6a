/*
 * Turns frame and control records into bytes and back, and writes whole frame records to a pipe
 * that may take only part of a write. Encoders and parsers share one table of offsets, so the two
 * directions cannot drift apart. Parsers check length, magic and flags before they accept a
 * record. Encoders start from a zeroed array, and fields left out, such as a name that is too
 * long, rely on that.
 */
#include "host-service/frame_pipe/records.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

#include "platform/base/utf.hpp"
#include "platform/base/utf_lossy.hpp"
#include "platform/win/namedpipe.hpp"

namespace kv::service {

namespace {

// Little-endian fields at any offset.
template <class T>
void put(uint8_t* out, size_t offset, T value) {
  using U = std::make_unsigned_t<T>;
  // The unsigned copy makes the shifts well defined for negative values: an int32_t of -2 is
  // stored as FE FF FF FF.
  const auto u = static_cast<U>(value);
  for (size_t i = 0; i < sizeof(T); ++i) out[offset + i] = static_cast<uint8_t>(u >> (8 * i));
}

// Reads byte by byte because fields such as the 32-bit age at offset 49 are not aligned, and so
// that the result does not depend on the machine's byte order.
template <class T>
T get(const uint8_t* in, size_t offset) {
  using U = std::make_unsigned_t<T>;
  U u = 0;
  // The byte is widened to U before the shift; as a plain int, shifting by 32 or more for an
  // 8-byte field would be undefined.
  for (size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>(u | (static_cast<U>(in[offset + i]) << (8 * i)));
  return static_cast<T>(u);
}

// "0x" and eight upper-case hexadecimal digits.
std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// A name field's bytes: up to the first zero byte, or all 64.
std::string_view name_field(const uint8_t* in, size_t offset) {
  // The view points into the record's own bytes, so it must not outlive them, and the caller must
  // have checked that the whole 64-byte field is there.
  const char* p = reinterpret_cast<const char*>(in + offset);
  size_t n = 0;
  while (n < kRecordNameField && p[n] != '\0') ++n;
  return {p, n};
}

// Copies a name into its field when it fits; a longer one leaves the field all zero.
void put_name(uint8_t* out, size_t offset, std::string_view name) {
  // Writes no terminator and no padding: the zeroes come from the caller's array, and a name of
  // exactly 64 bytes fills the field, which name_field reads back in full.
  if (name.size() <= kRecordNameField) std::memcpy(out + offset, name.data(), name.size());
}

// Frame record header offsets.
constexpr size_t kFlagsAt = 4, kWidthAt = 8, kHeightAt = 12, kTimestampAt = 16, kConfigLenAt = 24, kDataLenAt = 28,
                 kExtentWidthAt = 32, kExtentHeightAt = 36, kPixelRateAt = 40, kBackendAt = 48, kAgeAt = 49,
                 kCursorXAt = 53, kCursorYAt = 57, kCursorPresentAt = 61, kPickTagAt = 62, kDeviceNameAt = 70;
// 70 + 64 = 134. This catches a wrong total size, but not two fields in the middle that overlap.
static_assert(kDeviceNameAt + kRecordNameField == kFrameRecordHeaderSize);

// Control record offsets.
constexpr size_t kFpsAt = 8, kBitrateAt = 12, kGopAt = 16, kPickAt = 20, kCodecAt = 84, kGenerationAt = 85;
static_assert(kGenerationAt + 8 == kControlRecordSize);

// Repeats until everything is taken: if a 134-byte header is accepted as 100 bytes, the next call
// offers the remaining 34. An empty span succeeds without calling the pipe, so a record with no
// codec configuration causes no zero-byte write.
Status write_all(const PipeWriteSome& write_some, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = write_some(bytes);
    if (!n) return std::move(n).error();
    // Without this a pipe that keeps accepting nothing would hold the loop forever.
    if (*n == 0) return Error("the pipe accepted no bytes of the write");
    // subspan past the end is undefined, so a count larger than what was offered is cut to the
    // remaining size.
    bytes = bytes.subspan(std::min(*n, bytes.size()));
  }
  return ok();
}

}  // namespace

std::optional<std::string_view> encoder_backend_name(uint8_t backend) {
  switch (backend) {
    case 0: return "Unreported";
    case 1: return "HardwareD3d11";
    case 2: return "SoftwareSync";
    case 3: return "VideoToolbox";
    default: return std::nullopt;
  }
}

std::array<uint8_t, kFrameRecordHeaderSize> encode_frame_record_header(const FrameRecordHeader& h) {
  std::array<uint8_t, kFrameRecordHeaderSize> out{};
  uint8_t* p = out.data();
  put(p, 0, kFrameRecordMagic);
  put(p, kFlagsAt, h.flags);
  put(p, kWidthAt, h.width);
  put(p, kHeightAt, h.height);
  put(p, kTimestampAt, h.timestamp_us);
  put(p, kConfigLenAt, h.config_len);
  put(p, kDataLenAt, h.data_len);
  put(p, kExtentWidthAt, h.extent_width);
  put(p, kExtentHeightAt, h.extent_height);
  put(p, kPixelRateAt, h.pixel_rate_limit);
  put(p, kBackendAt, h.encoder_backend);
  put(p, kAgeAt, h.frame_age_us);
  put(p, kCursorXAt, h.cursor_x);
  put(p, kCursorYAt, h.cursor_y);
  put(p, kCursorPresentAt, h.cursor_present);
  put(p, kPickTagAt, h.display_pick_tag);
  if (h.device_name) put_name(p, kDeviceNameAt, *h.device_name);
  return out;
}

Result<FrameRecordHeader> parse_frame_record_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < kFrameRecordHeaderSize)
    return Error("frame header truncated: " + std::to_string(bytes.size()) + " of " +
                 std::to_string(kFrameRecordHeaderSize) + " bytes");
  const uint8_t* p = bytes.data();
  const auto magic = get<uint32_t>(p, 0);
  if (magic != kFrameRecordMagic) return Error("frame header magic " + hex32(magic) + " is not KLF6");
  FrameRecordHeader h;
  h.flags = get<uint32_t>(p, kFlagsAt);
  // The two known flags are the lowest bits, so a value above 3 has an unknown bit set and 0 to 3
  // all pass. A new flag must take the next bit, 0x4, for this comparison to keep working.
  if (h.flags > (kFrameKeyframe | kFrameCursorOnly))
    return Error("frame header carries reserved flag bits: " + hex32(h.flags));
  h.config_len = get<uint32_t>(p, kConfigLenAt);
  // Both lengths are bounded before the caller can size a read by them. The limits are separate,
  // so one record may still announce 2 x 33,554,432 = 67,108,864 bytes.
  if (h.config_len > kMaxFramePayload)
    return Error("config_len " + std::to_string(h.config_len) + " exceeds MAX_PAYLOAD " +
                 std::to_string(kMaxFramePayload));
  h.data_len = get<uint32_t>(p, kDataLenAt);
  if (h.data_len > kMaxFramePayload)
    return Error("data_len " + std::to_string(h.data_len) + " exceeds MAX_PAYLOAD " + std::to_string(kMaxFramePayload));
  // A name with bad UTF-8 rejects the whole record here, unlike the display pick of a control
  // record, which is repaired.
  const std::string_view name = name_field(p, kDeviceNameAt);
  if (!name.empty()) {
    if (auto fault = utf8_first_fault(name)) return Error(utf8_fault_text(*fault));
    h.device_name = std::string(name);
  }
  h.width = get<uint32_t>(p, kWidthAt);
  h.height = get<uint32_t>(p, kHeightAt);
  h.timestamp_us = get<uint64_t>(p, kTimestampAt);
  h.extent_width = get<uint32_t>(p, kExtentWidthAt);
  h.extent_height = get<uint32_t>(p, kExtentHeightAt);
  h.pixel_rate_limit = get<uint64_t>(p, kPixelRateAt);
  h.encoder_backend = p[kBackendAt];
  h.frame_age_us = get<uint32_t>(p, kAgeAt);
  h.cursor_x = get<int32_t>(p, kCursorXAt);
  h.cursor_y = get<int32_t>(p, kCursorYAt);
  h.cursor_present = p[kCursorPresentAt];
  h.display_pick_tag = get<uint64_t>(p, kPickTagAt);
  return h;
}

Status write_frame_record(const PipeWriteSome& write_some, FrameRecordHeader header,
                          std::span<const uint8_t> codec_config, std::span<const uint8_t> frame) {
  // The header is taken by value, so setting the lengths does not touch the caller's copy, and
  // they match the bytes that follow.
  header.config_len = static_cast<uint32_t>(codec_config.size());
  header.data_len = static_cast<uint32_t>(frame.size());
  const auto head = encode_frame_record_header(header);
  // A failure in any of the three writes can leave a partial record on the pipe. Records carry no
  // resynchronisation point, so a reader would take whatever is written next as the rest of this
  // one.
  KV_TRY(write_all(write_some, head));
  KV_TRY(write_all(write_some, codec_config));
  return write_all(write_some, frame);
}

Status write_frame_record(win::PipeHandle& pipe, const FrameRecordHeader& header,
                          std::span<const uint8_t> codec_config, std::span<const uint8_t> frame) {
  return write_frame_record([&pipe](std::span<const uint8_t> b) { return pipe.write(b); }, header, codec_config,
                            frame);
}

int32_t cursor_coordinate(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);  // half away from zero
  // Both limits are tested before the cast, since converting an out-of-range double to int32_t is
  // undefined. Infinities end here too: 3e9 gives 2147483647, while -2.5 is in range and gives -3.
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

uint32_t frame_age_us(std::optional<uint64_t> captured_at_us, std::optional<uint64_t> now_us) {
  // The order is tested first because the unsigned subtraction below would wrap to a huge age.
  if (!captured_at_us || !now_us || *captured_at_us > *now_us) return 0;
  const uint64_t age = *now_us - *captured_at_us;
  return age > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(age);
}

std::array<uint8_t, kControlRecordSize> encode_control_record(const ControlRecord& r) {
  std::array<uint8_t, kControlRecordSize> out{};
  uint8_t* p = out.data();
  uint32_t flags = 0;
  if (r.reset_config) flags |= kControlResetConfig;
  if (r.force_keyframe) flags |= kControlForceKeyframe;
  // Two bits carry three states: absent sets neither, false gives 0x04 and true gives 0x0C. The
  // reader can thus tell "turn off" from "not mentioned". The cursor item works the same way with
  // 0x20 and 0x40.
  if (r.capture) flags |= kControlCapturePresent | (*r.capture ? kControlCaptureValue : 0);
  if (r.hide_cursor) flags |= kControlHideCursorPresent | (*r.hide_cursor ? kControlHideCursorValue : 0);
  // The length is tested here as well as in put_name, so that the flag is not set for a field that
  // stays zero. An empty pick does set the flag, but the parser reads it back as none.
  if (r.display_pick && r.display_pick->size() <= kRecordNameField) {
    flags |= kControlDisplayPickPresent;
    put_name(p, kPickAt, *r.display_pick);
  }
  if (r.codec && *r.codec != 0) {
    flags |= kControlCodecPresent;
    p[kCodecAt] = *r.codec;
  }
  put(p, 0, kControlRecordMagic);
  put(p, kFlagsAt, flags);
  put(p, kFpsAt, r.target_fps);
  put(p, kBitrateAt, r.target_bitrate);
  put(p, kGopAt, r.gop_frames);
  put(p, kGenerationAt, r.pick_generation);
  return out;
}

Result<ControlRecord> parse_control_record(std::span<const uint8_t> bytes) {
  if (bytes.size() < kControlRecordSize)
    return Error("control message truncated: " + std::to_string(bytes.size()) + " of " +
                 std::to_string(kControlRecordSize) + " bytes");
  const uint8_t* p = bytes.data();
  const auto magic = get<uint32_t>(p, 0);
  if (magic != kControlRecordMagic) return Error("control magic " + hex32(magic) + " is not KLC5");
  const auto flags = get<uint32_t>(p, kFlagsAt);
  // The eight defined flags fill 0x01 to 0x80, so values up to 0xFF pass. A value bit without its
  // presence bit is accepted and has no effect below.
  if (flags >= 0x100) return Error("control message carries reserved flag bits: " + hex32(flags));
  ControlRecord r;
  r.target_fps = get<uint32_t>(p, kFpsAt);
  r.target_bitrate = get<uint32_t>(p, kBitrateAt);
  r.gop_frames = get<uint32_t>(p, kGopAt);
  r.pick_generation = get<uint64_t>(p, kGenerationAt);
  // The field counts only with its flag. Replacement can lengthen the text, as U+FFFD takes three
  // bytes, so a parsed pick may exceed 64 bytes and would then be left out if encoded again.
  if (flags & kControlDisplayPickPresent) {
    std::string pick = utf8_lossy_sequences(name_field(p, kPickAt));
    if (!pick.empty()) r.display_pick = std::move(pick);
  }
  if (flags & kControlCapturePresent) r.capture = (flags & kControlCaptureValue) != 0;
  if (flags & kControlHideCursorPresent) r.hide_cursor = (flags & kControlHideCursorValue) != 0;
  if ((flags & kControlCodecPresent) && p[kCodecAt] != 0) r.codec = p[kCodecAt];
  r.reset_config = (flags & kControlResetConfig) != 0;
  r.force_keyframe = (flags & kControlForceKeyframe) != 0;
  return r;
}

}  // namespace kv::service
