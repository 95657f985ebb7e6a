// Fuzz target: the capture worker's reader of the helper's control records, on outside
// input.
//
// Beyond "no crash, no sanitizer report": a record that reads has a display pick that is
// UTF-8 and not empty, a codec only when it is non-zero, and, encoded again, reads as the
// same record (unless its pick grew past the field through replacement characters, which
// the encoder leaves out whole).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "host-service/frame_pipe/records.hpp"
#include "platform/base/utf.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto record = kv::service::parse_control_record(std::span<const uint8_t>(data, size));
  if (!record.ok()) {
    check(!record.error().one_line().empty());
    return 0;
  }
  check(size >= kv::service::kControlRecordSize);
  check(!record->display_pick || (!record->display_pick->empty() && kv::utf8_valid(*record->display_pick)));
  check(!record->codec || *record->codec != 0);
  const auto bytes = kv::service::encode_control_record(*record);
  auto back = kv::service::parse_control_record(bytes);
  check(back.ok());
  if (!record->display_pick || record->display_pick->size() <= kv::service::kRecordNameField) {
    check(*back == *record);
  } else {
    auto without_pick = *record;
    without_pick.display_pick.reset();
    check(*back == without_pick);
  }
  return 0;
}
