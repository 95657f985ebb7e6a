/*
 * Turns frames and transfer-open records into little-endian bytes and back. The put and get
 * helpers carry the fixed-width numbers in both directions, so an encoder and its parser must
 * change together. Parsers check a length before touching the bytes it covers and report bad input
 * through their return value. Nothing here keeps state: the request counter and the string cursor
 * belong to the caller.
 */
#include "host-service/file_pipe/records.hpp"

#include "platform/base/utf.hpp"

namespace kv::service {

std::string to_string(const FilePipeError& e) {
  switch (e.variant) {
    case FilePipeError::Variant::Short:
      return "short file-pipe header";
    case FilePipeError::Variant::BadMagic:
      return "file-pipe magic mismatch";
    case FilePipeError::Variant::UnknownOp:
      return "unknown file-pipe op " + std::to_string(e.datum);
    case FilePipeError::Variant::TooLarge:
      return "payload_len " + std::to_string(e.datum) + " exceeds MAX_FILE_PIPE_PAYLOAD " +
             std::to_string(kMaxFilePipePayload);
  }
  return "file-pipe error";
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Reads four bytes unchecked, so the caller must have tested the length first. Each byte is
// widened before its shift, which keeps a high top byte out of the sign bit of an int.
uint32_t get_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t get_u64(const uint8_t* p) { return uint64_t{get_u32(p)} | uint64_t{get_u32(p + 4)} << 32; }

Result<FilePipeHeader, FilePipeError> parse_file_pipe_header(std::span<const uint8_t> bytes) {
  using V = FilePipeError::Variant;
  if (bytes.size() < kFilePipeHeaderSize) return FilePipeError{V::Short, 0};
  if (get_u32(bytes.data()) != kFilePipeMagic) return FilePipeError{V::BadMagic, 0};
  const uint8_t kind = bytes[4];
  if (kind < 1 || kind > 12) return FilePipeError{V::UnknownOp, kind};
  const uint32_t len = get_u32(bytes.data() + 12);
  if (len > kMaxFilePipePayload) return FilePipeError{V::TooLarge, len};
  FilePipeHeader h;
  h.kind = static_cast<FilePipeKind>(kind);
  h.flags = bytes[5];
  h.status = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
  h.request_id = get_u32(bytes.data() + 8);
  h.payload_len = len;
  return h;
}

std::vector<uint8_t> encode_file_pipe_frame(const FilePipeFrame& frame) {
  std::vector<uint8_t> out;
  out.reserve(kFilePipeHeaderSize + frame.payload.size());
  put_u32(out, kFilePipeMagic);
  out.push_back(static_cast<uint8_t>(frame.kind));
  out.push_back(frame.flags);
  out.push_back(static_cast<uint8_t>(frame.status));
  out.push_back(static_cast<uint8_t>(frame.status >> 8));
  put_u32(out, frame.request_id);
  // The size is not checked here: a payload of 98,305 bytes would be encoded, and
  // parse_file_pipe_header would then refuse it as TooLarge.
  put_u32(out, static_cast<uint32_t>(frame.payload.size()));
  out.insert(out.end(), frame.payload.begin(), frame.payload.end());
  return out;
}

std::optional<files::FileError> file_error_of_status(uint16_t status) {
  if (status == 0) return std::nullopt;
  if (status <= 11) return static_cast<files::FileError>(status);
  return files::FileError::IoError;
}

std::optional<std::vector<uint8_t>> encode_transfer_open(uint32_t number, std::string_view root_id,
                                                         std::string_view rel_path, std::string_view file_name) {
  std::vector<uint8_t> out;
  put_u32(out, number);
  for (std::string_view s : {root_id, rel_path, file_name}) {
    if (s.size() > kMaxFilePipeString) return std::nullopt;
    out.push_back(static_cast<uint8_t>(s.size()));
    out.push_back(static_cast<uint8_t>(s.size() >> 8));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

std::optional<std::string> read_file_pipe_string(std::span<const uint8_t> payload, size_t& cursor) {
  // Testing the cursor first keeps the subtraction from wrapping. With 10 bytes and the cursor at
  // 4, 6 remain, so after the two length bytes a string of up to 4 bytes fits.
  if (cursor > payload.size() || payload.size() - cursor < 2) return std::nullopt;
  const size_t len = payload[cursor] | size_t{payload[cursor + 1]} << 8;
  if (payload.size() - cursor - 2 < len) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(payload.data() + cursor + 2), len);
  if (!utf8_valid(s)) return std::nullopt;
  // The cursor moves only on success; a refused string leaves it at the length prefix.
  cursor += 2 + len;
  return s;
}

std::optional<TransferOpen> parse_transfer_open(std::span<const uint8_t> payload) {
  if (payload.size() < 4) return std::nullopt;
  TransferOpen t;
  t.number = get_u32(payload.data());
  size_t cursor = 4;
  auto root = read_file_pipe_string(payload, cursor);
  if (!root) return std::nullopt;
  auto rel = read_file_pipe_string(payload, cursor);
  if (!rel) return std::nullopt;
  auto name = read_file_pipe_string(payload, cursor);
  if (!name) return std::nullopt;
  t.root_id = std::move(*root);
  t.rel_path = std::move(*rel);
  t.file_name = std::move(*name);
  return t;
}

uint32_t next_file_pipe_request_id(std::atomic<uint32_t>& counter) {
  // The counter wraps to 0 after 4,294,967,295. The caller that draws 0 draws again and gets 1, or
  // a later number if another thread took the 1 in between.
  uint32_t id = counter.fetch_add(1);
  if (id == 0) id = counter.fetch_add(1);
  return id;
}

}  // namespace kv::service
