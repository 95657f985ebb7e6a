// File-pipe frames as a peer that may lie writes them: the bytes of a stream built from a
// fuzz input, and a reference reading of such a stream.
//
// Per frame, a mode byte and then:
//   - the header: the magic (sound, or with mode & 0x40 four bytes of the input), a kind
//     byte, a flags byte, a 2-byte status and a 4-byte request id, all as the input gives
//     them;
//   - the payload length, by mode & 3: 0 a byte; 1 two bytes; 2 four bytes (any value);
//     3 the maximum - 2 + (a byte % 4), so both sides of the maximum;
//   - the payload: with mode & 0x04 `length` copies of one byte, else the input's next
//     bytes (zeros past its end); a length above the maximum is followed by 64 bytes at
//     most;
//   - with mode & 0x08 the frame is repeated (a two-byte count % 600) more times (chains
//     past the frame cap);
//   - with mode & 0x10 the stream ends inside this frame, after (two bytes % its size) of
//     its bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "host-service/file_pipe/records.hpp"

namespace kv::fuzzing {

inline constexpr size_t kMaxStreamBytes = size_t{64} << 20;

inline std::vector<uint8_t> file_pipe_stream(FuzzInput& in, size_t max_frames) {
  namespace s = kv::service;
  std::vector<uint8_t> out;
  for (size_t n = 0; n < max_frames && !in.empty() && out.size() < kMaxStreamBytes; ++n) {
    const uint8_t mode = in.byte();
    std::vector<uint8_t> frame;
    const uint32_t magic = (mode & 0x40) ? in.raw<uint32_t>() : s::kFilePipeMagic;
    s::put_u32(frame, magic);
    frame.push_back(in.byte());  // kind
    frame.push_back(in.byte());  // flags
    frame.push_back(in.byte());  // status, low byte
    frame.push_back(in.byte());
    s::put_u32(frame, in.raw<uint32_t>());  // request id
    uint32_t len = 0;
    switch (mode & 3) {
      case 0: len = in.byte(); break;
      case 1: len = in.raw<uint16_t>(); break;
      case 2: len = in.raw<uint32_t>(); break;
      default: len = s::kMaxFilePipePayload - 2 + in.byte() % 4; break;
    }
    s::put_u32(frame, len);
    const size_t body = len > s::kMaxFilePipePayload ? std::min<size_t>(len, 64) : len;
    if (mode & 0x04) {
      frame.insert(frame.end(), body, in.byte());
    } else {
      for (size_t i = 0; i < body; ++i) frame.push_back(in.byte());
    }
    size_t copies = 1;
    if (mode & 0x08) copies += in.raw<uint16_t>() % 600;
    std::optional<size_t> cut;
    if (mode & 0x10) cut = in.raw<uint16_t>() % frame.size();
    // The copies go in with memcpy into room taken once: a stream of many megabytes is
    // otherwise moved again at every growth (and the sanitizer's memmove is slow).
    const size_t whole = std::min(copies, (kMaxStreamBytes - out.size() + frame.size() - 1) / frame.size());
    const size_t last = cut && whole == copies ? *cut : frame.size();
    const size_t at = out.size();
    out.resize(at + (whole - 1) * frame.size() + last);
    for (size_t c = 0; c < whole; ++c) {
      const size_t n = c + 1 == whole ? last : frame.size();
      if (n > 0) std::memcpy(out.data() + at + c * frame.size(), frame.data(), n);
    }
    if (cut && whole == copies) return out;
  }
  return out;
}

// One frame of a stream as its reader must take it from `pos`: none when the stream ends
// first or the header does not read; `next` is where the reader stops (past the header
// of a refused one, at the end of a short one).
struct FrameAt {
  std::optional<kv::service::FilePipeFrame> frame;
  size_t next = 0;
};

inline FrameAt file_pipe_frame_at(std::span<const uint8_t> stream, size_t pos) {
  namespace s = kv::service;
  if (stream.size() - pos < s::kFilePipeHeaderSize) return {std::nullopt, stream.size()};
  auto h = s::parse_file_pipe_header(stream.subspan(pos, s::kFilePipeHeaderSize));
  if (!h) return {std::nullopt, pos + s::kFilePipeHeaderSize};
  const size_t start = pos + s::kFilePipeHeaderSize;
  if (stream.size() - start < h->payload_len) return {std::nullopt, stream.size()};
  s::FilePipeFrame f;
  f.kind = h->kind;
  f.flags = h->flags;
  f.status = h->status;
  f.request_id = h->request_id;
  f.payload.resize(h->payload_len);
  if (h->payload_len > 0) std::memcpy(f.payload.data(), stream.data() + start, h->payload_len);
  return {std::move(f), start + h->payload_len};
}

}  // namespace kv::fuzzing
