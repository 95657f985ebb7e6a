// Fuzz target: the frame reader, the MessagePack reader and every decoder of control
// messages, host notices and relay messages, on outside input.
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input:
//   - a parsed frame's payload is exactly the input after the 8 header bytes;
//   - skipping a value and reading it into the tree agree on success and on its size;
//   - a value that reads re-encodes to bytes that read back to the same encoding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "proto/control_decode.hpp"
#include "proto/frame.hpp"
#include "proto/msgpack.hpp"
#include "proto/notices.hpp"
#include "proto/values.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void msgpack_properties(std::span<const uint8_t> in) {
  using namespace kv::proto::msgpack;
  size_t consumed = 0;
  auto value = read_msgpack_value(in, &consumed);
  Reader skipper(in);
  const bool skipped = skipper.skip().ok();
  check(skipped == value.ok());
  if (!value.ok()) return;
  check(skipper.position() == consumed);
  check(consumed <= in.size());

  auto encoded = encode(*value);
  check(encoded.has_value());
  size_t again_consumed = 0;
  auto again = read_msgpack_value(*encoded, &again_consumed);
  check(again.ok());
  check(again_consumed == encoded->size());
  check(encode(*again) == encoded);
}

}  // namespace

// The first byte picks the decoder that reads the rest of the input (one decoder per
// input keeps deeply nested inputs fast under the sanitizers); the frame reader and the
// MessagePack properties run on the rest of every input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv::proto;
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const std::span<const uint8_t> in(data + 1, size - 1);

  if (auto frame = parse_frame(in)) {
    check(frame->payload.size() + WireFrameHeader::kSize == in.size());
    check(frame->length == frame->payload.size());
    check(std::equal(frame->payload.begin(), frame->payload.end(), in.begin() + WireFrameHeader::kSize));
  }
  msgpack_properties(in);

  switch (selector % 18) {
    case 0: (void)decode_frame_array_payload(in); break;
    case 1: (void)decode_array_payload(in); break;
    case 2: (void)decode_leading_string(in); break;
    case 3: (void)decode_session_request(in); break;
    case 4: (void)decode_relay_session_offer(in); break;
    case 5: (void)decode_relay_agent_status(in); break;
    case 6: (void)decode_wol_forward(in); break;
    case 7: (void)decode_unpair_notify(in); break;
    case 8: (void)decode_handshake_message(in); break;
    case 9: (void)decode_viewer_capabilities(in); break;
    case 10: (void)decode_select_display(in); break;
    case 11: (void)decode_add_virtual_monitor(in); break;
    case 12: (void)decode_remove_virtual_display(in); break;
    case 13: (void)decode_helper_pairing_confirm(in, "host-device"); break;
    case 14: (void)decode_update_available(in); break;
    case 15: (void)decode_evidence_request(in); break;
    case 16: (void)decode_viewer_report(in); break;
    case 17: {
      // The helper's path: a whole frame, opcode 17, then the confirm in its payload.
      if (auto frame = parse_frame(in); frame && frame->opcode == 17) {
        (void)decode_frame_array_payload(in);
        (void)decode_helper_pairing_confirm(frame->payload, "host-device");
      }
      break;
    }
  }
  return 0;
}
