// Encode and decode of typical plaintext control frames, in nanoseconds per message,
// each beside its baseline from the same run: encoding beside framing a ready payload
// (one buffer and a copy), decoding beside the bare frame parse.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "proto/control.hpp"
#include "proto/control_decode.hpp"
#include "proto/frame.hpp"
#include "proto/msgpack.hpp"
#include "proto/notices.hpp"

namespace {

using namespace kv::proto;

// Built before main, so the topology benchmarks time the encoding and not the making of these
// strings.
const std::vector<TopologyOutput> kOutputs = {{"\\\\.\\DISPLAY1", true}, {"\\\\.\\DISPLAY2", false}};

// Shared by the parse baseline and the capabilities decoder: both read identical bytes, so the
// difference between their times is the cost of decoding the payload.
std::vector<uint8_t> viewer_capabilities_frame() {
  using msgpack::Value;
  // The fourteen elements carry no keys, so a value is known by its position alone. The nil holds
  // the eleventh place; leaving it out would shift the three values behind it.
  const Value caps = Value::array({Value::str("viewer-1.4.0"), Value::boolean(false),
                                   Value::array({Value::str("h264"), Value::str("hevc")}), Value::boolean(false),
                                   Value::boolean(true), Value::boolean(true), Value::boolean(true),
                                   Value::str("macos"), Value::boolean(false), Value::str("wifi"), Value::nil(),
                                   Value::uint(15), Value::boolean(true), Value::boolean(true)});
  return encode_control_message(ControlOpcode::kViewerCapabilities, caps);
}

// Baseline of the encoders: frame an already encoded payload of the same size.
void BM_Baseline_WriteFrameOfReadyPayload(benchmark::State& state) {
  // The arguments must stay the same as in BM_EncodeSessionParameters. If only one of the two
  // changes, the baseline frames a payload of another size and the comparison loses its meaning.
  const auto frame = encode_session_parameters(true, "h264", true, 0x3F, true, "1.4.0+0123456789ab");
  // The first 8 bytes are the frame header. They are cut off because write_frame puts a header of
  // its own in front of the payload.
  const std::vector<uint8_t> payload(frame.begin() + 8, frame.end());
  for (auto _ : state) {
    auto out = write_frame(ControlOpcode::kSessionParameters, 0, 0, payload);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_WriteFrameOfReadyPayload);

void BM_EncodeSessionParameters(benchmark::State& state) {
  for (auto _ : state) {
    // The payload is built from the plain arguments in every iteration, so the time above the
    // baseline is the cost of the MessagePack encoding.
    auto out = encode_session_parameters(true, "h264", true, 0x3F, true, "1.4.0+0123456789ab");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeSessionParameters);

void BM_EncodeDisplayTopology(benchmark::State& state) {
  for (auto _ : state) {
    auto out = encode_display_topology(3840, 1080, kOutputs, 0, 1920.0, 540.0);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeDisplayTopology);

void BM_EncodeHostBusy(benchmark::State& state) {
  for (auto _ : state) {
    auto out = encode_host_busy_message(1, "cpu_other_apps", 3, 4500);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeHostBusy);

// Baseline of the decoders: the frame parse alone (header checks and a payload copy).
void BM_Baseline_ParseFrame(benchmark::State& state) {
  const auto frame = viewer_capabilities_frame();
  for (auto _ : state) {
    auto parsed = parse_frame(frame);
    // The result is used without a check, which relies on the frame coming straight from the
    // encoder. The same holds for the decoders below.
    benchmark::DoNotOptimize(parsed->payload.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_ParseFrame);

void BM_DecodeViewerCapabilitiesFrame(benchmark::State& state) {
  const auto frame = viewer_capabilities_frame();
  for (auto _ : state) {
    // Parsing again inside the loop is deliberate: the figure covers a whole frame from bytes to
    // fields and contains the baseline's work.
    auto parsed = parse_frame(frame);
    auto caps = decode_viewer_capabilities(parsed->payload);
    benchmark::DoNotOptimize(caps->codecs.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeViewerCapabilitiesFrame);

void BM_DecodeSessionRequestFrame(benchmark::State& state) {
  // Encoded once outside the loop, so only parsing and decoding are timed. The payload is a
  // two-element array, the text first and the flag second.
  const auto frame = encode_control_message(ControlOpcode::kSessionRequest,
                                            msgpack::Value::array({msgpack::Value::str("req-1"),
                                                                   msgpack::Value::boolean(true)}));
  for (auto _ : state) {
    auto parsed = parse_frame(frame);
    auto request = decode_session_request(parsed->payload);
    benchmark::DoNotOptimize(request->text.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeSessionRequestFrame);

void BM_RoundTripDisplayTopology(benchmark::State& state) {
  for (auto _ : state) {
    auto frame = encode_display_topology(3840, 1080, kOutputs, 0, 1920.0, 540.0);
    // Skips the 8 header bytes with a span instead of calling parse_frame, so no payload copy is
    // timed. The generic reader builds a value tree; no typed topology decoder runs here.
    auto back = msgpack::read_msgpack_value(std::span<const uint8_t>(frame).subspan(8));
    benchmark::DoNotOptimize(back.ok());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTripDisplayTopology);

}  // namespace

BENCHMARK_MAIN();
