// Blob messages: the six messages of one blob transfer (offer, offer response, chunk, ack,
// verdict, cancel). Each is one MessagePack array of positional elements, the whole
// plaintext of one encrypted session frame whose opcode names the message; each starts
// with [session_id, xfer_id].
//
// Decoders read one value from the front of the payload with the nesting budget of 1024
// and ignore bytes after it and elements after the last defined position; a required
// element of the wrong type or out of range gives nothing, an optional one takes its
// default (empty text, false). Encoders write the shortest forms; only the offer and
// chunk encoders refuse anything (what the decoders would refuse for size, chunk_bytes
// and data). Every function here is pure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/msgpack.hpp"

namespace kv::proto {

namespace blob_opcode {
inline constexpr uint8_t kOffer = 0x42;          // 'B'
inline constexpr uint8_t kOfferResponse = 0x43;  // 'C'
inline constexpr uint8_t kChunk = 0x44;          // 'D'
inline constexpr uint8_t kAck = 0x45;            // 'E'
inline constexpr uint8_t kVerdict = 0x46;        // 'F'
inline constexpr uint8_t kCancel = 0x47;         // 'G'
}  // namespace blob_opcode

// The largest chunk a transfer may use.
inline constexpr uint32_t MAX_BLOB_CHUNK_BYTES = 64000;
// The structural ceiling of a payload: 2^45 bytes.
inline constexpr uint64_t kBlobMaxSize = uint64_t{1} << 45;

// The kind of payload; the value doubles as a bit of the peer's capability byte.
enum class BlobKind : uint8_t { ClipboardPng = 1, File = 2 };
std::string_view blob_kind_name(BlobKind kind);

// Who ended a transfer. The host writes 1 and 2 and accepts all three.
enum class BlobCancelCode : uint8_t { Sender = 1, Receiver = 2, Policy = 3 };
std::string_view blob_cancel_code_name(BlobCancelCode code);

using BlobDigest = std::array<uint8_t, 32>;

struct BlobOffer {  // B, 8 to 11 elements
  std::string session_id;
  uint32_t xfer_id = 0;
  BlobKind kind = BlobKind::ClipboardPng;
  std::string name;
  std::string mime;
  uint64_t size = 0;         // at most 2^45; 0 decodes, the engine refuses it
  BlobDigest sha256{};
  uint32_t chunk_bytes = 0;  // 1..=64,000
  std::string root_id;       // optional: a pushed file's root
  std::string rel_path;      // optional: a pushed file's directory
  bool sensitive = false;    // optional
  friend bool operator==(const BlobOffer&, const BlobOffer&) = default;
};

struct BlobOfferResponse {  // C, 5 or 6 elements
  std::string session_id;
  uint32_t xfer_id = 0;
  bool accepted = false;
  uint32_t resume_from = 0;
  uint16_t window = 0;
  std::string reason;  // optional
  friend bool operator==(const BlobOfferResponse&, const BlobOfferResponse&) = default;
};

struct BlobChunk {  // D, 4 elements
  std::string session_id;
  uint32_t xfer_id = 0;
  uint32_t index = 0;
  std::vector<uint8_t> data;  // 1..=64,000 bytes
  friend bool operator==(const BlobChunk&, const BlobChunk&) = default;
};

struct BlobAck {  // E, 4 elements
  std::string session_id;
  uint32_t xfer_id = 0;
  uint32_t next_expected = 0;     // every chunk below has arrived
  std::vector<uint32_t> missing;  // ascending gaps below the highest index received
  friend bool operator==(const BlobAck&, const BlobAck&) = default;
};

struct BlobVerdict {  // F, 3 or 4 elements
  std::string session_id;
  uint32_t xfer_id = 0;
  bool ok = false;
  std::string reason;  // optional
  friend bool operator==(const BlobVerdict&, const BlobVerdict&) = default;
};

struct BlobCancel {  // G, 3 or 4 elements
  std::string session_id;
  uint32_t xfer_id = 0;
  BlobCancelCode code = BlobCancelCode::Sender;
  std::string reason;  // optional
  friend bool operator==(const BlobCancel&, const BlobCancel&) = default;
};

// The six decoded records, in the order offer, offer response, chunk, ack, verdict, cancel.
using BlobMessage = std::variant<BlobOffer, BlobOfferResponse, BlobChunk, BlobAck, BlobVerdict, BlobCancel>;

std::optional<BlobOffer> decode_blob_offer(std::span<const uint8_t> payload);
std::optional<BlobOfferResponse> decode_blob_offer_response(std::span<const uint8_t> payload);
std::optional<BlobChunk> decode_blob_chunk(std::span<const uint8_t> payload);
std::optional<BlobAck> decode_blob_ack(std::span<const uint8_t> payload);
std::optional<BlobVerdict> decode_blob_verdict(std::span<const uint8_t> payload);
std::optional<BlobCancel> decode_blob_cancel(std::span<const uint8_t> payload);

// 8 elements when root_id and rel_path are empty and sensitive is false; else 10 (both
// texts, even empty), and 11 with true when sensitive. Nothing for a size above 2^45 or
// chunk_bytes outside 1..=64,000 (size 0 is written).
std::optional<std::vector<uint8_t>> encode_blob_offer(const BlobOffer& offer);
// Always 6 elements.
std::vector<uint8_t> encode_blob_offer_response(const BlobOfferResponse& response);
// Nothing for data that is empty or longer than 64,000 bytes.
std::optional<std::vector<uint8_t>> encode_blob_chunk(const BlobChunk& chunk);
// The same from the chunk's fields, the data wherever it lies.
std::optional<std::vector<uint8_t>> encode_blob_chunk(std::string_view session_id, uint32_t xfer_id, uint32_t index,
                                                      std::span<const uint8_t> data);
// The missing list unchanged.
std::vector<uint8_t> encode_blob_ack(const BlobAck& ack);
// Always 4 elements.
std::vector<uint8_t> encode_blob_verdict(const BlobVerdict& verdict);
// Always 4 elements; the code unchanged.
std::vector<uint8_t> encode_blob_cancel(const BlobCancel& cancel);

// The elements of the payload's top-level array, or nothing.
std::optional<msgpack::Array> read_blob_array(std::span<const uint8_t> payload);
// The bytes of one array holding `values`.
std::vector<uint8_t> write_blob_array(const msgpack::Array& values);

}  // namespace kv::proto
