// Fuzz target: the helper's reader of the capture worker's frame record header, on
// outside input (the worker's process is the user's).
//
// Beyond "no crash, no sanitizer report": a header that reads is read from its first 134
// bytes only, writes back to a header that reads as the same record, and announces no
// more than the payload limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "host-service/frame_pipe/records.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  auto header = kv::service::parse_frame_record_header(input);
  if (!header.ok()) {
    check(!header.error().one_line().empty());
    return 0;
  }
  check(size >= kv::service::kFrameRecordHeaderSize);
  check(header->config_len <= kv::service::kMaxFramePayload && header->data_len <= kv::service::kMaxFramePayload);
  check(header->flags <= 3);
  check(!header->device_name || (!header->device_name->empty() && header->device_name->size() <= 64));
  // The same bytes with anything after the header read the same.
  std::vector<uint8_t> longer(data, data + kv::service::kFrameRecordHeaderSize);
  longer.push_back(0xFF);
  auto again = kv::service::parse_frame_record_header(longer);
  check(again.ok() && *again == *header);
  // Written back, it reads as the same record.
  const auto bytes = kv::service::encode_frame_record_header(*header);
  auto back = kv::service::parse_frame_record_header(bytes);
  check(back.ok() && *back == *header);
  return 0;
}
