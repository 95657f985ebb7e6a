/*
 * Converts the six blob transfer messages between their typed records and MessagePack arrays. A
 * decoder parses the payload into an array, checks that the required elements are present, reads
 * the shared header, then range-checks each further number before narrowing it into the record.
 * Chunks, which carry the bulk data, first try a direct reader and fall back to that common path.
 * The typed encoders share one helper that writes the array header and lets a callback write the
 * elements. Elements are known only by position, so the order in an encoder and the indexes in its
 * decoder must change together.
 */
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

// The panic text for a writer that reports failure after an array was written. Refusable input is
// turned away before writing starts, so it never ends here.
constexpr const char* kWritePanic = "blob message encode is infallible for in-memory buffers";

// Copies the text out of the value, so the result outlives the decoded array. Any other type gives
// nothing.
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
  // The two elements are read without a size check: the caller must already have made sure of at
  // least two through `read_with_count`.
  auto sid = text(a[0]);
  const auto xfer = unsigned_at_most(a[1], kU32Max);
  // The outputs are assigned only when both elements are good, so a failed read leaves them as
  // they were.
  if (!sid || !xfer) return false;
  session_id = std::move(*sid);
  xfer_id = static_cast<uint32_t>(*xfer);
  return true;
}

// The minimum is what makes the decoders' fixed indexes valid: with 8, positions 0 to 7 exist.
// Longer arrays pass, and the extra elements are optional or ignored.
std::optional<Array> read_with_count(std::span<const uint8_t> payload, size_t minimum) {
  auto a = read_blob_array(payload);
  if (!a || a->size() < minimum) return std::nullopt;
  return a;
}

// Takes 64 bits so that a value can be checked before it is narrowed. 0 is refused because the
// chunk count divides by this number.
bool chunk_bytes_ok(uint64_t v) { return v >= 1 && v <= MAX_BLOB_CHUNK_BYTES; }

// A chunk in the form the encoder writes (an array of exactly four: a str of valid UTF-8,
// two integers in unsigned forms within u32, a bin of 1 to 64,000 bytes), read straight
// from the payload without building the general value tree: the data is copied once,
// into the chunk. Nothing for any other form, which the general reader then decides.
std::optional<BlobChunk> read_chunk_in_encoder_form(std::span<const uint8_t> p) {
  // The read position. It never passes p.size(), because each advance follows a `has` check, so
  // the subtraction in `has` cannot wrap.
  size_t at = 0;
  auto has = [&](size_t n) { return p.size() - at >= n; };
  // Reads n bytes, highest first, and steps over them: 0x01 0x02 gives 1 * 256 + 2 = 258. The
  // caller must have checked `has(n)`.
  auto big_endian = [&](size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | p[at + i];
    at += n;
    return v;
  };
  // The length that follows a marker whose length field is 1, 2 or 4 bytes wide.
  auto length_after = [&](uint8_t marker, uint8_t first) -> std::optional<uint64_t> {
    // The three markers of a type follow one another, so the distance from the first gives the
    // width: for strings 0xD9, 0xDA and 0xDB mean 1, 2 and 4 length bytes, for binary data 0xC4,
    // 0xC5 and 0xC6. Width 0 stands for any other marker.
    const size_t width = marker == first ? 1 : marker == first + 1 ? 2 : marker == first + 2 ? 4 : 0;
    if (width == 0 || !has(width)) return std::nullopt;
    return big_endian(width);
  };
  // Reads one unsigned integer of any width. The 8-byte form is accepted too, as long as its value
  // fits in 32 bits.
  auto u32 = [&]() -> std::optional<uint32_t> {
    if (!has(1)) return std::nullopt;
    const uint8_t m = p[at++];
    // Below 0x80 the marker byte is itself the value, with no bytes after it.
    if (m < 0x80) return m;
    const size_t width = m == 0xCC ? 1 : m == 0xCD ? 2 : m == 0xCE ? 4 : m == 0xCF ? 8 : 0;
    if (width == 0 || !has(width)) return std::nullopt;
    const uint64_t v = big_endian(width);
    if (v > kU32Max) return std::nullopt;
    return static_cast<uint32_t>(v);
  };

  // Only the one-byte header for exactly four elements is taken here. An array with more elements
  // is still a valid chunk, but the general reader handles it.
  if (!has(1) || p[at++] != 0x94) return std::nullopt;  // fixarray of 4
  if (!has(1)) return std::nullopt;
  const uint8_t str_marker = p[at++];
  std::optional<uint64_t> str_len;
  // A short string keeps its length in the low five bits of the marker: 0xA5 is a string of 5
  // bytes.
  if ((str_marker & 0xE0) == 0xA0) {
    str_len = str_marker & 0x1F;
  } else {
    str_len = length_after(str_marker, 0xD9);
  }
  // The length comes from the payload, so it is compared with the bytes left before a view is made
  // over them.
  if (!str_len || !has(*str_len)) return std::nullopt;
  const std::string_view session_id(reinterpret_cast<const char*>(p.data() + at), static_cast<size_t>(*str_len));
  if (!msgpack::is_valid_utf8(session_id)) return std::nullopt;
  at += static_cast<size_t>(*str_len);
  const auto xfer_id = u32();
  const auto index = u32();
  // The last check covers the data's marker byte, which the next line reads unconditionally.
  if (!xfer_id || !index || !has(1)) return std::nullopt;
  const auto data_len = length_after(p[at++], 0xC4);
  // The size limits and the bytes left are checked before anything is allocated, so a large
  // declared length costs no memory.
  if (!data_len || *data_len == 0 || *data_len > MAX_BLOB_CHUNK_BYTES || !has(*data_len)) return std::nullopt;
  BlobChunk m;
  m.session_id.assign(session_id);
  m.xfer_id = *xfer_id;
  m.index = *index;
  m.data.assign(p.begin() + static_cast<ptrdiff_t>(at), p.begin() + static_cast<ptrdiff_t>(at + *data_len));
  return m;
}

}  // namespace

std::string_view blob_kind_name(BlobKind kind) {
  switch (kind) {
    case BlobKind::ClipboardPng: return "ClipboardPng";
    case BlobKind::File: return "File";
  }
  // Reached for a value outside the enumerators, which a cast can produce.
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
  // Eight elements are required; positions 8 to 10 are optional and are read with their own size
  // checks.
  const auto a = read_with_count(payload, 8);
  if (!a) return std::nullopt;
  BlobOffer m;
  if (!blob_read_header(*a, m.session_id, m.xfer_id)) return std::nullopt;
  // The upper limit and the check for 0 together leave 1 and 2, the two enumerators, so the cast
  // below yields a named kind.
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
  // The digest must be exactly 32 bytes, or the copy below would overrun the array or leave part
  // of it zero.
  if (!digest || digest->bytes.size() != m.sha256.size()) return std::nullopt;
  std::copy(digest->bytes.begin(), digest->bytes.end(), m.sha256.begin());
  const auto chunk_bytes = unsigned_at_most((*a)[7], kU32Max);
  if (!chunk_bytes || !chunk_bytes_ok(*chunk_bytes)) return std::nullopt;
  m.chunk_bytes = static_cast<uint32_t>(*chunk_bytes);
  m.root_id = optional_text(*a, 8);
  m.rel_path = optional_text(*a, 9);
  // The size is tested first, so position 10 is not read from a shorter array. A value that is not
  // a boolean counts as false.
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
  // The limit is that of the 16-bit field, so the cast below loses nothing. A window of 0 decodes.
  const auto window = unsigned_at_most((*a)[4], 0xFFFF);
  if (!accepted || !resume || !window) return std::nullopt;
  m.accepted = *accepted;
  m.resume_from = static_cast<uint32_t>(*resume);
  m.window = static_cast<uint16_t>(*window);
  m.reason = optional_text(*a, 5);
  return m;
}

std::optional<BlobChunk> decode_blob_chunk(std::span<const uint8_t> payload) {
  // A miss here does not mean the chunk is bad, only that its form is not the direct one. The
  // general path below gives the final answer.
  if (auto chunk = read_chunk_in_encoder_form(payload)) return chunk;
  auto a = read_with_count(payload, 4);
  if (!a) return std::nullopt;
  BlobChunk m;
  if (!blob_read_header(*a, m.session_id, m.xfer_id)) return std::nullopt;
  const auto index = unsigned_at_most((*a)[2], kU32Max);
  // Points into the decoded array, which is not const here so that the bytes can be moved out of
  // it.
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
  // The count is that of elements already decoded, so the reservation is not driven by a bare
  // number in the payload.
  m.missing.reserve(missing->size());
  for (const Value& v : *missing) {
    const auto idx = unsigned_at_most(v, kU32Max);
    // One bad index rejects the whole ack, so a partly read list is never returned.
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
  // With the check for 0 below, only the codes 1 to 3 get through to the cast.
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

// The caller's `count` must equal the number of elements `fill` writes, because the header goes
// out first and is not corrected afterwards. `reserve` is only a size hint: the vector grows when
// it is too small.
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
  // Refuses the sizes the decoder would refuse, so an offer that could not be read back is not
  // sent.
  if (offer.size > kBlobMaxSize || !chunk_bytes_ok(offer.chunk_bytes)) return std::nullopt;
  const bool tail = !offer.root_id.empty() || !offer.rel_path.empty() || offer.sensitive;
  // The flag sits at position 10, so both texts must be written before it even when empty. A
  // sensitive offer without paths therefore has 8 + 2 + 1 = 11 elements.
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
  return encode_blob_chunk(chunk.session_id, chunk.xfer_id, chunk.index, chunk.data);
}

std::optional<std::vector<uint8_t>> encode_blob_chunk(std::string_view session_id, uint32_t xfer_id, uint32_t index,
                                                      std::span<const uint8_t> data) {
  if (data.empty() || data.size() > MAX_BLOB_CHUNK_BYTES) return std::nullopt;
  // 24 bytes cover everything besides the id and the data: at most 1 for the array header, 5 for
  // the string header, 5 for each integer and 3 for the data header, 19 in all. The buffer
  // therefore does not grow while the chunk is copied.
  return write_array(4, session_id.size() + data.size() + 24, [&](msgpack::Writer& w) {
    w.str(session_id);
    w.uint(xfer_id);
    w.uint(index);
    w.bin(data);
  });
}

std::vector<uint8_t> encode_blob_ack(const BlobAck& ack) {
  // A 32-bit index takes at most 5 bytes, a marker and four bytes of value, so a long list needs
  // little or no regrowth.
  return write_array(4, 32 + 5 * ack.missing.size(), [&](msgpack::Writer& w) {
    w.str(ack.session_id);
    w.uint(ack.xfer_id);
    w.uint(ack.next_expected);
    // The list is one nested element of the outer four, with its own header. The loop must write
    // exactly as many integers as that header announces.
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
