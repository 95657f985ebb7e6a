// Fuzz target: a viewer's key and pointer events through the key map and the pointer
// arithmetic (host-windows/keymap.cpp), alone and through the SendInput injector on the
// simulated machine, whose SendInput may insert only part of a batch.
//
// Input: events back to back, each a kind byte and its fields: a key event (any 16-bit
// code, pressed or not, any modifier mask); a pointer event (coordinates: any bit
// pattern, an awkward value or a plain one; any event type; scroll deltas); a release of
// the held keys; a new capture extent and output origin for the world (as the capture
// worker's records set them); a short SendInput for the next calls; or the arithmetic
// alone on any extent, origin and virtual screen.
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input:
//   - every absolute pointer position lies in 0..65535 (and the arithmetic alone, too);
//   - every key record is a bare virtual key, and the modifier mask is followed exactly:
//     after a key-down the held modifiers are the ones the mask wants, none twice;
//   - once SendInput takes whole batches again, releasing the held keys leaves no modifier
//     down on the machine.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "fuzz/fuzz_machine.hpp"
#include "host-windows/desktop_outputs.hpp"
#include "host-windows/display_pick.hpp"
#include "host-windows/input.hpp"
#include "host-windows/keymap.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/sim/sim_input.hpp"
#include "platform/win/desktop.hpp"
#include "platform/win/winuser.hpp"
#include "platform/sim/winsim.hpp"

namespace {

namespace km = kv::keymap;

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr double kSpecials[] = {0.0,
                                -0.0,
                                0.5,
                                -0.5,
                                1.0,
                                -1.0,
                                1919.5,
                                65535.0,
                                2147483647.5,
                                -2147483648.5,
                                4294967295.0,
                                1e300,
                                -1e300,
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::max()};

bool in_range(int32_t v) { return v >= 0 && v <= 65535; }

void check_arithmetic(kv::fuzzing::FuzzInput& in) {
  const double x = in.f64(kSpecials, 1.0), y = in.f64(kSpecials, 1.0);
  const uint32_t width = in.byte() % 4 == 0 ? in.raw<uint32_t>() : in.raw<uint16_t>();
  const uint32_t height = in.byte() % 4 == 0 ? in.raw<uint32_t>() : in.raw<uint16_t>();
  const int32_t left = in.raw<int32_t>(), top = in.raw<int32_t>();
  km::VirtualScreen screen{in.raw<int32_t>(), in.raw<int32_t>(), in.raw<int32_t>(), in.raw<int32_t>()};
  const km::AbsolutePointer p = km::absolute_pointer_coords(x, y, width, height, left, top, screen);
  check(in_range(p.x) && in_range(p.y));
  check(!p.virtual_desk || ((left != 0 || top != 0) && screen.width >= 2 && screen.height >= 2));
  const double v = in.f64(kSpecials, 1.0);
  const int32_t r = km::round_saturated(v);
  if (std::isnan(v)) {
    check(r == 0);
  } else if (v > -2147483648.0 && v < 2147483647.0) {
    check(std::fabs(double(r) - v) <= 0.5);
  }
}

// The keys down on the machine, as the input log tells.
std::map<uint16_t, bool> keys_down(size_t from) {
  std::map<uint16_t, bool> down;
  const auto log = kv::winsim::input_log();
  for (size_t i = from; i < log.size(); ++i)
    for (const auto& r : log[i].inputs) {
      if (r.type == kv::win::INPUT_KEYBOARD) {
        check(r.flags == 0 || r.flags == kv::win::KEYEVENTF_KEYUP);
        check(r.scan == 0 && r.time == 0 && r.extra == 0);
        down[r.vk] = r.flags == 0;
      } else if (r.type == kv::win::INPUT_MOUSE && (r.flags & kv::win::MOUSEEVENTF_ABSOLUTE)) {
        check(in_range(r.dx) && in_range(r.dy));
      }
    }
  return down;
}

struct World {
  std::shared_ptr<kv::displays::DisplayWorld> world;
  World() {
    (void)kv::fuzzing::FuzzMachine::get();
    // A small desktop: the first pointer event of every input measures the capture extent by
    // duplicating the output, which holds a picture of the output's size.
    if (!kv::winsim::change_output_mode("\\\\.\\DISPLAY1", 320, 180, 1, 30).ok()) std::abort();
    kv::winsim::reset_dpi_awareness_for_tests();
    (void)kv::win::SetProcessDpiAwareness(kv::win::PROCESS_PER_MONITOR_DPI_AWARE);
    world = kv::displays::desktop_output_world();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  std::error_code ec;
  std::filesystem::remove(kv::winsim::input_log_file(), ec);
  (void)kv::winsim::clear_fault_rules();
  kv::displays::reset_display_state_for_tests();
  kv::displays::SendInputInjector injector(w.world);
  kv::fuzzing::FuzzInput in(data, size);
  bool faulted = false;
  for (int n = 0; n < 48 && !in.empty(); ++n) {
    switch (in.byte() % 7) {
      case 0:
      case 1: {
        kv::proto::KeyEvent key;
        key.key_code = in.byte() < 250 ? in.byte() : in.raw<uint16_t>();
        key.pressed = in.byte() % 2;
        key.modifiers = in.byte();
        (void)injector.key_event(key);
        if (key.pressed && !faulted) {
          std::vector<uint16_t> wanted = km::wanted_modifier_keys(key.modifiers);
          std::vector<uint16_t> held = injector.held_keys();
          std::sort(wanted.begin(), wanted.end());
          std::sort(held.begin(), held.end());
          check(held == wanted);
        }
        break;
      }
      case 2: {
        kv::proto::MouseEvent e;
        e.x = in.f64(kSpecials, 1.0);
        e.y = in.f64(kSpecials, 1.0);
        e.event_type = static_cast<kv::proto::MouseEventType>(in.byte() % 7);
        if (e.event_type == kv::proto::MouseEventType::Scroll) {
          e.scroll_delta_x = in.f64(kSpecials, 1.0 / 40);
          e.scroll_delta_y = in.f64(kSpecials, 1.0 / 40);
        }
        (void)injector.mouse_event(e);
        break;
      }
      case 3: (void)injector.release_held_keys(); break;
      case 4: {
        const uint32_t width = in.raw<uint16_t>(), height = in.raw<uint16_t>();
        w.world->set_capture_extent({width, height});
        w.world->set_selected_output_origin({in.raw<int32_t>(), in.raw<int32_t>()});
        break;
      }
      case 5: {
        kv::winsim::FaultRule rule;
        rule.call = "SendInput";
        rule.count = 1 + in.byte() % 4;
        rule.effect = "short:" + std::to_string(in.byte() % 4);
        faulted = kv::winsim::add_fault_rule(rule).ok() || faulted;
        break;
      }
      default: check_arithmetic(in); break;
    }
  }
  // SendInput takes whole batches again: the release leaves nothing held.
  (void)kv::winsim::clear_fault_rules();
  (void)injector.release_held_keys();
  check(injector.held_keys().empty());
  for (const auto& [vk, down] : keys_down(0))
    if (vk == km::kVkShift || vk == km::kVkControl || vk == km::kVkMenu) check(!down);
  return 0;
}
