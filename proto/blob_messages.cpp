#include "proto/blob_messages.hpp"

#include <algorithm>
#include <limits>

#include "proto/fs_blob_common.hpp"
#include "proto/values.hpp"

namespace kv::proto {

using msgpack::Array;
using msgpack::Value;
using fs_blob::unsigned_at_most;

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

constexpr const char* kWritePanic = "blob message encode is infallible for in-memory buffers";

std::optional<std::string> text(const Value& v) {
  const auto t = v.as_text();
  if (!t) return std::nullopt;
  return std::string(*t);
}

// An optional text element: absent or not a text gives the empty text.
std::string optional_text(const Array& a, size_t pos) {
  if (pos >= a.size()) return {};
  return text(a[pos]).value_or(std::string());
}

// The common header [session_id, xfer_id].
bool blob_read_header(const Array& a, std::string& session_id, uint32_t& xfer_id) {
  auto sid = text(a[0]);
  const auto xfer = unsigned_at_most(a[1], kU32Max);
  if (!sid || !xfer) return false;
  session_id = std::move(*sid);
  xfer_id = static_cast<uint32_t>(*xfer);
  return true;
}

std::optional<Array> read_with_count(std::span<const uint8_t> payload, size_t minimum) {
  auto a = read_blob_array(payload);
  if (!a || a->size() < minimum) return std::nullopt;
  return a;
}

bool chunk_bytes_ok(uint64_t v) { return v >= 1 && v <= MAX_BLOB_CHUNK_BYTES; }

}  // namespace

std::string_view blob_kind_name(BlobKind kind) {
  switch (kind) {
    case BlobKind::ClipboardPng: return "ClipboardPng";
    case BlobKind::File: return "File";
  }
  return "Unknown";
}

std::string_view blob_cancel_code_name(BlobCancelCode code) {
  switch (code) {
    case BlobCancelCode::Sender: return "Sender";
    case BlobCancelCode::Receiver: return "Receiver";
    case BlobCancelCode::Policy: return "Policy";
  }
  return "Unknown";
}

std::optional<Array> read_blob_array(std::span<const uint8_t> payload) { return decode_array_payload(payload); }

std::vector<uint8_t> write_blob_array(const Array& values) { return fs_blob::array_bytes(values); }

// ---------------------------------------------------------------------------------------
// Decoders

std::optional<BlobOffer> decode_blob_offer(std::span<const uint8_t> payload) {
  const auto a = read_with_count(payload, 8);
  if (!a) return std::nullopt;
  BlobOffer m;
  if (!blob_read_header(*a, m.session_id, m.xfer_id)) return std::nullopt;
  const auto kind = unsigned_at_most((*a)[2], 2);
  if (!kind || *kind < 1) return std::nullopt;
  m.kind = static_cast<BlobKind>(*kind);
  auto name = text((*a)[3]);
  auto mime = text((*a)[4]);
  if (!name || !mime) return std::nullopt;
  m.name = std::move(*name);
  m.mime = std::move(*mime);
  const auto size = unsigned_at_most((*a)[5], kBlobMaxSize);
  if (!size) return std::nullopt;
  m.size = *size;
  const msgpack::Bin* digest = (*a)[6].as_bin();
  if (!digest || digest->bytes.size() != m.sha256.size()) return std::nullopt;
  std::copy(digest->bytes.begin(), digest->bytes.end(), m.sha256.begin());
  const auto chunk_bytes = unsigned_at_most((*a)[7], kU32Max);
  if (!chunk_bytes || !chunk_bytes_ok(*chunk_bytes)) return std::nullopt;
  m.chunk_bytes = static_cast<uint32_t>(*chunk_bytes);
  m.root_id = optional_text(*a, 8);
  m.rel_path = optional_text(*a, 9);
  m.sensitive = a->size() > 10 && (*a)[10].as_bool().value_or(false);
  return m;
}

std::optional<BlobOfferResponse> decode_blob_offer_response(std::span<const uint8_t> payload) {
  const auto a = read_with_count(payload, 5);
  if (!a) return std::nullopt;
  BlobOfferResponse m;
  if (!blob_read_header(*a, m.session_id, m.xfer_id)) return std::nullopt;
  const auto accepted = (*a)[2].as_bool();
  const auto resume = unsigned_at_most((*a)[3], kU32Max);
  const auto window = unsigned_at_most((*a)[4], 0xFFFF);
  if (!accepted || !resume || !window) return std::nullopt;
  m.accepted = *accepted;
  m.resume_from = static_cast<uint32_t>(*resume);
  m.window = static_cast<uint16_t>(*window);
  m.reason = optional_text(*a, 5);
  return m;
}

std::optional<BlobChunk> decode_blob_chunk(std::span<const uint8_t> payload) {
  auto a = read_with_count(payload, 4);
  if (!a) return std::nullopt;
  BlobChunk m;
  if (!blob_read_header(*a, m.session_id, m.xfer_id)) return std::nullopt;
  const auto index = unsigned_at_most((*a)[2], kU32Max);
  msgpack::Bin* data = (*a)[3].as_bin();
  if (!index || !data || data->bytes.empty() || data->bytes.size() > MAX_BLOB_CHUNK_BYTES) return std::nullopt;
  m.index = static_cast<uint32_t>(*index);
  m.data = std::move(data->bytes);  // the decoded copy is the chunk's: no second copy
  return m;
}

std::optional<BlobAck> decode_blob_ack(std::span<const uint8_t> payload) {
  const auto a = read_with_count(payload, 4);
  if (!a) return std::nullopt;
  BlobAck m;
  if (!blob_read_header(*a, m.session_id, m.xfer_id)) return std::nullopt;
  const auto next = unsigned_at_most((*a)[2], kU32Max);
  const Array* missing = (*a)[3].as_array();
  if (!next || !missing) return std::nullopt;
  m.next_expected = static_cast<uint32_t>(*next);
  m.missing.reserve(missing->size());
  for (const Value& v : *missing) {
    const auto idx = unsigned_at_most(v, kU32Max);
    if (!idx) return std::nullopt;
    m.missing.push_back(static_cast<uint32_t>(*idx));
  }
  return m;
}

std::optional<BlobVerdict> decode_blob_verdict(std::span<const uint8_t> payload) {
  const auto a = read_with_count(payload, 3);
  if (!a) return std::nullopt;
  BlobVerdict m;
  if (!blob_read_header(*a, m.session_id, m.xfer_id)) return std::nullopt;
  const auto ok = (*a)[2].as_bool();
  if (!ok) return std::nullopt;
  m.ok = *ok;
  m.reason = optional_text(*a, 3);
  return m;
}

std::optional<BlobCancel> decode_blob_cancel(std::span<const uint8_t> payload) {
  const auto a = read_with_count(payload, 3);
  if (!a) return std::nullopt;
  BlobCancel m;
  if (!blob_read_header(*a, m.session_id, m.xfer_id)) return std::nullopt;
  const auto code = unsigned_at_most((*a)[2], 3);
  if (!code || *code < 1) return std::nullopt;
  m.code = static_cast<BlobCancelCode>(*code);
  m.reason = optional_text(*a, 3);
  return m;
}

// ---------------------------------------------------------------------------------------
// Encoders. Each writes its array straight from the record, in the layout's order (the
// same bytes `write_blob_array` gives for the list of values), so chunk data and long
// missing lists are copied once.

namespace {

template <class Fill>
std::vector<uint8_t> write_array(size_t count, size_t reserve, Fill&& fill) {
  std::vector<uint8_t> out;
  out.reserve(reserve);
  msgpack::Writer w(out);
  w.array_header(count);
  fill(w);
  if (!w.ok()) kv::panic(kWritePanic);
  return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> encode_blob_offer(const BlobOffer& offer) {
  if (offer.size > kBlobMaxSize || !chunk_bytes_ok(offer.chunk_bytes)) return std::nullopt;
  const bool tail = !offer.root_id.empty() || !offer.rel_path.empty() || offer.sensitive;
  const size_t count = !tail ? 8 : offer.sensitive ? 11 : 10;
  return write_array(count, 96, [&](msgpack::Writer& w) {
    w.str(offer.session_id);
    w.uint(offer.xfer_id);
    w.uint(static_cast<uint8_t>(offer.kind));
    w.str(offer.name);
    w.str(offer.mime);
    w.uint(offer.size);
    w.bin(offer.sha256);
    w.uint(offer.chunk_bytes);
    if (tail) {
      w.str(offer.root_id);
      w.str(offer.rel_path);
      if (offer.sensitive) w.boolean(true);
    }
  });
}

std::vector<uint8_t> encode_blob_offer_response(const BlobOfferResponse& response) {
  return write_array(6, 32, [&](msgpack::Writer& w) {
    w.str(response.session_id);
    w.uint(response.xfer_id);
    w.boolean(response.accepted);
    w.uint(response.resume_from);
    w.uint(response.window);
    w.str(response.reason);
  });
}

std::optional<std::vector<uint8_t>> encode_blob_chunk(const BlobChunk& chunk) {
  if (chunk.data.empty() || chunk.data.size() > MAX_BLOB_CHUNK_BYTES) return std::nullopt;
  return write_array(4, chunk.session_id.size() + chunk.data.size() + 24, [&](msgpack::Writer& w) {
    w.str(chunk.session_id);
    w.uint(chunk.xfer_id);
    w.uint(chunk.index);
    w.bin(chunk.data);
  });
}

std::vector<uint8_t> encode_blob_ack(const BlobAck& ack) {
  return write_array(4, 32 + 5 * ack.missing.size(), [&](msgpack::Writer& w) {
    w.str(ack.session_id);
    w.uint(ack.xfer_id);
    w.uint(ack.next_expected);
    w.array_header(ack.missing.size());
    for (uint32_t m : ack.missing) w.uint(m);
  });
}

std::vector<uint8_t> encode_blob_verdict(const BlobVerdict& verdict) {
  return write_array(4, 32, [&](msgpack::Writer& w) {
    w.str(verdict.session_id);
    w.uint(verdict.xfer_id);
    w.boolean(verdict.ok);
    w.str(verdict.reason);
  });
}

std::vector<uint8_t> encode_blob_cancel(const BlobCancel& cancel) {
  return write_array(4, 32, [&](msgpack::Writer& w) {
    w.str(cancel.session_id);
    w.uint(cancel.xfer_id);
    w.uint(static_cast<uint8_t>(cancel.code));
    w.str(cancel.reason);
  });
}

}  // namespace kv::proto
