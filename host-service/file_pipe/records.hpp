// The byte format of the session's file pipe, shared by the helper (requester) and the
// capture worker (server). A frame is a 16-byte little-endian header (magic "KLS1", kind,
// flags, status, request id, payload length) and then the payload; frames run back to
// back. A reply repeats its request's kind and id; only a listing spans several frames,
// every one but the last with the `more` flag.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host-core/files/file_provider.hpp"
#include "platform/base/error.hpp"

namespace kv::service {

inline constexpr uint32_t kFilePipeMagic = 0x4B4C5331;  // "KLS1"
inline constexpr size_t kFilePipeHeaderSize = 16;
inline constexpr uint32_t kMaxFilePipePayload = 98'304;
inline constexpr uint32_t kMaxReadChunk = 65'536;
inline constexpr uint8_t kFilePipeMore = 0x01;
inline constexpr size_t kMaxReplyFrames = 512;
inline constexpr size_t kMaxFilePipeString = 65'535;
inline constexpr std::string_view kFilePipeTarget = "KL-FILE-PIPE";

enum class FilePipeKind : uint8_t {
  Roots = 1,
  ListDir = 2,
  OpenPull = 3,
  ReadChunk = 4,
  IsUnchanged = 5,
  ClosePull = 6,
  OpenPush = 7,
  WriteChunk = 8,
  CommitPush = 9,
  AbortPush = 10,
  CreateEntry = 11,
  RemoveEntry = 12,
};

struct FilePipeHeader {
  FilePipeKind kind = FilePipeKind::Roots;
  uint8_t flags = 0;
  uint16_t status = 0;
  uint32_t request_id = 0;
  uint32_t payload_len = 0;
  bool operator==(const FilePipeHeader&) const = default;
};

struct FilePipeFrame {
  std::vector<uint8_t> payload;
  uint32_t request_id = 0;
  uint16_t status = 0;
  FilePipeKind kind = FilePipeKind::Roots;
  uint8_t flags = 0;
  bool operator==(const FilePipeFrame&) const = default;
};

// Why a header was refused.
struct FilePipeError {
  enum class Variant : uint8_t { Short, BadMagic, UnknownOp, TooLarge } variant = Variant::Short;
  uint32_t datum = 0;  // the kind byte (UnknownOp) or the payload length (TooLarge)
  bool operator==(const FilePipeError&) const = default;
};
// "short file-pipe header", "file-pipe magic mismatch", "unknown file-pipe op 13",
// "payload_len 98305 exceeds MAX_FILE_PIPE_PAYLOAD 98304".
std::string to_string(const FilePipeError& e);

// Checks the 16 header bytes in order: length, magic, kind 1..12, payload length.
Result<FilePipeHeader, FilePipeError> parse_file_pipe_header(std::span<const uint8_t> bytes);

// The header and the payload; the caller keeps the payload within the maximum.
std::vector<uint8_t> encode_file_pipe_frame(const FilePipeFrame& frame);

// A reply status as the requester reads it: 0 none, 1..11 that code, anything else IoError.
std::optional<files::FileError> file_error_of_status(uint16_t status);

// The open record of a pull or a push: a u32 number and three length-prefixed UTF-8
// strings (root id, relative path, file name). A string longer than 65,535 bytes has no
// length field that holds it: the record is refused (none) rather than written wrong.
std::optional<std::vector<uint8_t>> encode_transfer_open(uint32_t number, std::string_view root_id,
                                                         std::string_view rel_path, std::string_view file_name);

struct TransferOpen {
  uint32_t number = 0;
  std::string root_id;
  std::string rel_path;
  std::string file_name;
  bool operator==(const TransferOpen&) const = default;
};
// Bytes after the third string are ignored; a short payload, a string that runs past the
// end or one that is not UTF-8 gives none.
std::optional<TransferOpen> parse_transfer_open(std::span<const uint8_t> payload);
// One u16-prefixed UTF-8 string at the cursor, which moves past it.
std::optional<std::string> read_file_pipe_string(std::span<const uint8_t> payload, size_t& cursor);

// The next request id: never 0, one more per call until the counter wraps, then 1.
uint32_t next_file_pipe_request_id(std::atomic<uint32_t>& counter);

// Little-endian helpers of the fixed payloads.
void put_u32(std::vector<uint8_t>& out, uint32_t v);
void put_u64(std::vector<uint8_t>& out, uint64_t v);
uint32_t get_u32(const uint8_t* p);
uint64_t get_u64(const uint8_t* p);

}  // namespace kv::service
