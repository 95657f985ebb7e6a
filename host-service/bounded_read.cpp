/*
 * Reads a whole file into memory under a byte limit that holds even if the file grows meanwhile:
 * the reported size only sets the first buffer and allows an early refusal, and the count of bytes
 * really read decides.
 */
#include "host-service/bounded_read.hpp"

#include <algorithm>
#include <span>

#include "platform/win/fileapi.hpp"

namespace kv::service {

Result<std::string> read_file_at_most(const std::string& path, uint64_t cap, std::string_view what) {
  KV_TRY_ASSIGN(auto file, win::create_file(path, win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING));
  KV_TRY_ASSIGN(const uint64_t size, file.size());
  if (size > cap)
    return Error("read " + path + ": the " + std::string(what) + " is too large (" + std::to_string(size) +
                 " bytes, at most " + std::to_string(cap) + ")");
  std::string out;
  out.resize(static_cast<size_t>(size));
  size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      // The file may have grown since its size was taken: one byte more is too much.
      if (out.size() >= cap + 1) break;
      // Room for one byte past the cap tells a full file from an oversized one: with cap 100 and
      // size 40 the buffer grows to 101, and a 101st byte fails the check below.
      out.resize(std::min<uint64_t>(cap + 1, out.size() + 65536));
    }
    KV_TRY_ASSIGN(const size_t n, file.read(std::span(reinterpret_cast<uint8_t*>(out.data()) + have, out.size() - have)));
    if (n == 0) break;
    have += n;
  }
  if (have > cap) return Error("read " + path + ": the " + std::string(what) + " is too large (at most " +
                               std::to_string(cap) + " bytes)");
  out.resize(have);
  return out;
}

}  // namespace kv::service
