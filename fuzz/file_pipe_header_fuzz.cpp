// Fuzz target: the file pipe's frame-header decoder, on outside input.
//
// Beyond "no crash, no sanitizer report": a header that reads has a kind from 1 to 12 and
// a payload length within the maximum, encodes back to the same 16 bytes, and a refusal
// has a text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "host-service/file_pipe/records.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace s = kv::service;
  auto h = s::parse_file_pipe_header(std::span<const uint8_t>(data, size));
  if (!h.ok()) {
    check(!s::to_string(h.error()).empty());
    return 0;
  }
  check(size >= s::kFilePipeHeaderSize);
  const auto kind = static_cast<uint8_t>(h->kind);
  check(kind >= 1 && kind <= 12);
  check(h->payload_len <= s::kMaxFilePipePayload);
  s::FilePipeFrame f;
  f.kind = h->kind;
  f.flags = h->flags;
  f.status = h->status;
  f.request_id = h->request_id;
  f.payload.resize(h->payload_len);
  const std::vector<uint8_t> bytes = s::encode_file_pipe_frame(f);
  check(std::equal(bytes.begin(), bytes.begin() + s::kFilePipeHeaderSize, data));
  return 0;
}
