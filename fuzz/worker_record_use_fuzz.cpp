// Fuzz target: the frame pump's use of the capture worker's frame records
// (`WorkerRecordUse`, after the header reader): the device name it captures, looked up
// among the machine's outputs for their origin; the frame and output sizes published for
// the encoder and for pointer events; the cursor; the encoder it reports. Pointer events
// from a viewer then go through the SendInput injector over the same display world.
//
// The machine has three small outputs: \\.\DISPLAY1 at (0, 0), \\.\DISPLAY2 at (320, 0)
// and \\.\DISPLAY3 at (-320, -200).
//
// Input: steps back to back, each a kind byte: a record's 134 header bytes as they come
// (through the header reader), a record built from fields (the device name a choice of
// the outputs' names, another case, none, or bytes), or a pointer event.
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input:
//   - the capture target is the record's device name; the origin is one of an output's
//     (or the start's (0, 0)), never a made-up one;
//   - the encoder published is one the worker may report, the cursor the record's;
//   - a record that is not cursor-only publishes its extent (the output's size, else the
//     frame's) for the runtime, and a non-empty one for pointer events;
//   - every absolute pointer position posted lies in 0..65535.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "fuzz/fuzz_machine.hpp"
#include "host-runtime/media_control.hpp"
#include "host-runtime/media_ctl.hpp"
#include "host-service/frame_pipe/record_use.hpp"
#include "host-service/frame_pipe/records.hpp"
#include "host-windows/desktop_outputs.hpp"
#include "host-windows/display_pick.hpp"
#include "host-windows/input.hpp"
#include "platform/base/clock.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/sim/sim_input.hpp"
#include "platform/win/desktop.hpp"
#include "platform/win/winuser.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr double kSpecials[] = {0.0, -1.0, 0.5, 319.5, 1919.0, 65535.0, 1e300, -1e300,
                                std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};

struct World {
  std::shared_ptr<kv::displays::DisplayWorld> world;
  std::set<std::pair<int32_t, int32_t>> origins{{0, 0}};
  World() {
    (void)kv::fuzzing::FuzzMachine::get();
    const auto add = [&](const char* name, int32_t left, int32_t top, uint32_t width, uint32_t height) {
      kv::winsim::DisplayOutput o;
      o.device_name = name;
      o.left = left;
      o.top = top;
      o.width = width;
      o.height = height;
      o.refresh_hz = 30;
      if (!kv::winsim::add_display_output(o).ok()) std::abort();
    };
    // Small outputs: every input measures the capture extent by duplicating the selected
    // output, which holds a picture of the output's size.
    if (!kv::winsim::change_output_mode("\\\\.\\DISPLAY1", 320, 180, 1, 30).ok()) std::abort();
    add("\\\\.\\DISPLAY2", 320, 0, 320, 200);
    add("\\\\.\\DISPLAY3", -320, -200, 320, 256);
    for (const auto& o : kv::winsim::display_world().outputs) origins.insert({o.left, o.top});
    kv::winsim::reset_dpi_awareness_for_tests();
    (void)kv::win::SetProcessDpiAwareness(kv::win::PROCESS_PER_MONITOR_DPI_AWARE);
    world = kv::displays::desktop_output_world();
  }
};

std::optional<std::string> device_name(kv::fuzzing::FuzzInput& in) {
  switch (in.byte() % 7) {
    case 0: return "\\\\.\\DISPLAY1";
    case 1: return "\\\\.\\DISPLAY2";
    case 2: return "\\\\.\\DISPLAY3";
    case 3: return "\\\\.\\display2";
    case 4: return std::nullopt;
    default: {
      const auto b = in.bytes(70);
      if (b.empty()) return std::nullopt;
      return std::string(b.begin(), b.end());
    }
  }
}

// A header from fields, written and read back as the pump reads it.
std::optional<kv::service::FrameRecordHeader> built_record(kv::fuzzing::FuzzInput& in) {
  kv::service::FrameRecordHeader h;
  h.flags = in.byte() % 4;
  const auto size = [&]() -> uint32_t { return in.byte() % 4 == 0 ? in.raw<uint32_t>() : in.raw<uint16_t>(); };
  h.width = size();
  h.height = size();
  h.extent_width = size();
  h.extent_height = size();
  h.timestamp_us = in.raw<uint64_t>();
  h.pixel_rate_limit = in.byte() % 2 ? kv::service::kNoPixelRateLimit : in.raw<uint64_t>();
  h.encoder_backend = in.byte() % 6;
  h.frame_age_us = in.raw<uint32_t>();
  h.cursor_x = in.raw<int32_t>();
  h.cursor_y = in.raw<int32_t>();
  h.cursor_present = in.byte() % 3;
  h.display_pick_tag = in.raw<uint64_t>();
  h.device_name = device_name(in);
  auto back = kv::service::parse_frame_record_header(kv::service::encode_frame_record_header(h));
  if (!back) return std::nullopt;
  return *back;
}

std::optional<kv::service::FrameRecordHeader> raw_record(kv::fuzzing::FuzzInput& in) {
  std::vector<uint8_t> head(kv::service::kFrameRecordHeaderSize);
  for (auto& b : head) b = in.byte();
  auto h = kv::service::parse_frame_record_header(head);
  if (!h) return std::nullopt;
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  std::error_code ec;
  std::filesystem::remove(kv::winsim::input_log_file(), ec);
  kv::displays::reset_display_state_for_tests();
  auto media = kv::runtime::new_media_ctl();
  kv::service::WorkerRecordUse use(w.world);
  kv::displays::SendInputInjector injector(w.world);
  kv::fuzzing::FuzzInput in(data, size);
  kv::Clock& clock = kv::process_clock();
  for (int n = 0; n < 32 && !in.empty(); ++n) {
    const uint8_t kind = in.byte() % 4;
    if (kind == 3) {
      kv::proto::MouseEvent e;
      e.x = in.f64(kSpecials, 1.0);
      e.y = in.f64(kSpecials, 1.0);
      e.event_type = static_cast<kv::proto::MouseEventType>(in.byte() % 6);  // no scroll
      (void)injector.mouse_event(e);
      continue;
    }
    auto h = kind == 0 ? raw_record(in) : built_record(in);
    if (!h) continue;
    use.apply(*h, *media, clock.mono_now());
    check(w.world->current_capture_target().device_name == h->device_name);
    const kv::displays::Origin origin = w.world->selected_output_origin();
    check(w.origins.count({origin.left, origin.top}) == 1);
    check(media->encoder_backend.load() <= 3);
    if (h->cursor_present) {
      auto cursor = kv::runtime::fresh_worker_cursor_position(*media, UINT64_MAX);
      check(cursor && cursor->first == double(h->cursor_x) && cursor->second == double(h->cursor_y));
    }
    if (!h->cursor_only()) {
      const kv::capture::Extent reported{h->extent_width, h->extent_height};
      const kv::capture::Extent extent = reported.empty() ? kv::capture::Extent{h->width, h->height} : reported;
      check(kv::runtime::read_extent(*media).extent == extent);
      if (!extent.empty()) check(w.world->capture_extent() == extent);
    }
  }
  for (const auto& batch : kv::winsim::input_log())
    for (const auto& r : batch.inputs)
      if (r.type == kv::win::INPUT_MOUSE && (r.flags & kv::win::MOUSEEVENTF_ABSOLUTE))
        check(r.dx >= 0 && r.dx <= 65535 && r.dy >= 0 && r.dy <= 65535);
  return 0;
}
