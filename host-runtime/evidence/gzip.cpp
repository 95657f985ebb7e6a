#include "host-runtime/evidence/gzip.hpp"

#include <zlib.h>

#include <climits>

namespace kv::evidence {

namespace {

constexpr unsigned char kHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xFF};

void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::string gzip_bytes(std::string_view bytes) {
  // A raw deflate stream between a header and a trailer of our own: zlib's gzip wrapper
  // would write the operating system of the build machine.
  if (bytes.size() > (size_t(1) << 30)) return std::string(bytes);  // beyond any evidence document
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) return std::string(bytes);
  const uLong bound = deflateBound(&z, static_cast<uLong>(bytes.size()));
  std::string out(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
  out.resize(sizeof kHeader + bound);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data() + sizeof kHeader);
  z.avail_out = static_cast<uInt>(bound);
  // The bound guarantees that one finishing call completes the stream.
  const int rc = deflate(&z, Z_FINISH);
  const size_t produced = sizeof kHeader + z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::string(bytes);
  out.resize(produced);
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()),
                          static_cast<uInt>(bytes.size()));
  put_le32(out, static_cast<uint32_t>(crc));
  put_le32(out, static_cast<uint32_t>(bytes.size()));
  return out;
}

uint64_t gzip_length(std::string_view bytes) { return gzip_bytes(bytes).size(); }

}  // namespace kv::evidence
