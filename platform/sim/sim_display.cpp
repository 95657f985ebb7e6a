/*
 * Holds the simulated machine's adapters and outputs in one JSON file, works out which frame each
 * output shows, and draws that frame. Changes go through change_display_world(), which loads a
 * copy, edits it and writes the whole file back, so other processes pick them up on their next
 * display_world(). Presents are not stored: their number and time follow from the clock and the
 * refresh rate, or from a frozen number while an output is stopped. Pictures depend only on the
 * arguments of the draw functions, so a frame can be drawn again later for comparison. The command
 * functions at the end parse words and call the same functions.
 */
#include "platform/sim/sim_display.hpp"
#include "platform/sim/json_get.hpp"

#include "platform/sim/sim_windows.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/sim/machine_file.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_machine.hpp"
#include "platform/sim/winsim_vdd.hpp"

namespace kv::winsim {

namespace fs = std::filesystem;

namespace {

// Folds ASCII letters only and ignores the locale, so device names compare the same in each
// process.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The keys must match those in from_json(): each change rewrites the whole file from the struct,
// so a field missing on either side is lost at the next change.
nlohmann::json to_json(const DisplayWorld& w) {
  nlohmann::json j;
  j["adapters"] = nlohmann::json::array();
  for (const auto& a : w.adapters)
    j["adapters"].push_back({{"name", a.name}, {"luid", a.luid}, {"video", a.video}, {"integrated", a.integrated}});
  j["outputs"] = nlohmann::json::array();
  for (const auto& o : w.outputs)
    j["outputs"].push_back({{"id", o.id},
                            {"adapter", o.adapter},
                            {"device_name", o.device_name},
                            {"monitor_name", o.monitor_name},
                            {"left", o.left},
                            {"top", o.top},
                            {"width", o.width},
                            {"height", o.height},
                            {"rotation", o.rotation},
                            {"refresh_hz", o.refresh_hz},
                            {"scale_percent", o.scale_percent},
                            {"power_on", o.power_on},
                            {"moving", o.moving},
                            {"frozen_present", o.frozen_present},
                            {"access_lost", o.access_lost},
                            {"mode_changes", o.mode_changes},
                            {"pointer_updates", o.pointer_updates},
                            {"repeat_presents", o.repeat_presents},
                            {"attached", o.attached},
                            {"source", o.source}});
  j["secure_desktop"] = w.secure_desktop;
  j["desktop_switches"] = w.desktop_switches;
  j["wgc_supported"] = w.wgc_supported;
  j["wgc_border_toggle"] = w.wgc_border_toggle;
  j["next_output_id"] = w.next_output_id;
  return j;
}


DisplayWorld from_json(const nlohmann::json& j) {
  DisplayWorld w;
  // Only what the file lists is kept, so empty arrays give a machine with no adapters or outputs.
  w.adapters.clear();
  w.outputs.clear();
  for (const auto& a : get_or(j, "adapters", nlohmann::json::array())) {
    DisplayAdapter d;
    d.name = get_or<std::string>(a, "name", "");
    d.luid = get_or<uint64_t>(a, "luid", 0);
    d.video = get_or<bool>(a, "video", true);
    d.integrated = get_or<bool>(a, "integrated", false);
    w.adapters.push_back(std::move(d));
  }
  for (const auto& o : get_or(j, "outputs", nlohmann::json::array())) {
    DisplayOutput d;
    d.id = get_or<uint32_t>(o, "id", 0);
    d.adapter = get_or<uint32_t>(o, "adapter", 0);
    d.device_name = get_or<std::string>(o, "device_name", "");
    d.monitor_name = get_or<std::string>(o, "monitor_name", "");
    d.left = get_or<int32_t>(o, "left", 0);
    d.top = get_or<int32_t>(o, "top", 0);
    d.width = get_or<uint32_t>(o, "width", 0);
    d.height = get_or<uint32_t>(o, "height", 0);
    d.rotation = get_or<uint32_t>(o, "rotation", kRotationIdentity);
    // The rate divides in present_record(), so 0 must not get in.
    d.refresh_hz = std::max<uint32_t>(1, get_or<uint32_t>(o, "refresh_hz", 60));
    d.scale_percent = std::max<uint32_t>(1, get_or<uint32_t>(o, "scale_percent", 100));
    d.power_on = get_or<bool>(o, "power_on", true);
    d.moving = get_or<bool>(o, "moving", true);
    d.frozen_present = get_or<uint64_t>(o, "frozen_present", 0);
    d.access_lost = get_or<uint64_t>(o, "access_lost", 0);
    d.mode_changes = get_or<uint64_t>(o, "mode_changes", 0);
    d.pointer_updates = get_or<uint64_t>(o, "pointer_updates", 0);
    d.repeat_presents = get_or<uint64_t>(o, "repeat_presents", 0);
    d.attached = get_or<bool>(o, "attached", true);
    d.source = get_or<uint32_t>(o, "source", 0xFFFFFFFFu);
    w.outputs.push_back(std::move(d));
  }
  w.secure_desktop = get_or<bool>(j, "secure_desktop", false);
  w.desktop_switches = get_or<uint64_t>(j, "desktop_switches", 0);
  w.wgc_supported = get_or<bool>(j, "wgc_supported", true);
  w.wgc_border_toggle = get_or<bool>(j, "wgc_border_toggle", true);
  w.next_output_id = get_or<uint32_t>(j, "next_output_id", 1);
  // Lifts the next id above each id in use, whatever the file says. With outputs 1 and 7 and a
  // stored next_output_id of 3, the next output gets 8.
  for (const auto& o : w.outputs) w.next_output_id = std::max(w.next_output_id, o.id + 1);
  return w;
}

struct WorldCache {
  std::mutex mu;
  FileStamp stamp;
  DisplayWorld world = default_display_world();
};

WorldCache& cache() {
  static WorldCache* c = new WorldCache;  // read from threads that outlive main
  return *c;
}

// An unknown name returns an error from inside the change, which stops change_display_world()
// before it writes, so the file stays as it was.
Status update_output(std::string_view name, const std::function<void(DisplayOutput&)>& change) {
  return change_display_world([&](DisplayWorld& w) -> Status {
    DisplayOutput* o = w.find_output(name);
    if (!o) return Error("no output named " + std::string(name));
    change(*o);
    return ok();
  });
}

// For a stopped output this is its frozen number, not the clock's. Callers that freeze an output
// must therefore ask before they clear its flag.
uint64_t now_present_n(const DisplayOutput& o) { return latest_present(o, process_clock().mono_now()).n; }

}  // namespace

// Matches without regard to case; the first match wins. The pointer refers into `outputs`, so it
// lasts only as long as this world and until that vector changes.
const DisplayOutput* DisplayWorld::find_output(std::string_view device_name) const {
  for (const auto& o : outputs)
    if (iequals(o.device_name, device_name)) return &o;
  return nullptr;
}

DisplayOutput* DisplayWorld::find_output(std::string_view device_name) {
  for (auto& o : outputs)
    if (iequals(o.device_name, device_name)) return &o;
  return nullptr;
}

const DisplayOutput* DisplayWorld::output_by_id(uint32_t id) const {
  for (const auto& o : outputs)
    if (o.id == id) return &o;
  return nullptr;
}

// The pointers refer into this world's `outputs`; keep the world alive and its list unchanged
// while using them.
std::vector<const DisplayOutput*> DisplayWorld::outputs_of(uint32_t adapter) const {
  std::vector<const DisplayOutput*> out;
  for (const auto& o : outputs)
    if (o.adapter == adapter) out.push_back(&o);
  return out;
}

fs::path display_world_file() { return root() / "display" / "world.json"; }

DisplayWorld default_display_world() {
  DisplayWorld w;
  w.adapters.push_back(DisplayAdapter{"Kelvara Simulated GPU", 0x0000000000A1B2C3ull, true, false});
  DisplayOutput o;
  o.id = 1;
  o.device_name = "\\\\.\\DISPLAY1";
  o.monitor_name = "Kelvara Simulated Monitor";
  o.width = 1920;
  o.height = 1080;
  w.outputs.push_back(o);
  w.next_output_id = 2;
  return w;
}

// Returns a copy, so the caller can edit it or hold pointers into it while other threads reload
// the cache. The file is parsed again only when its stamp changed.
DisplayWorld display_world() {
  // Comes before the lock because the mutex is not recursive: a path from here back into this
  // cache would deadlock under it.
  settle_vdd_driver();  // the virtual display driver's monitors come and go with the world
  auto& c = cache();
  std::lock_guard lock(c.mu);
  const std::string path = display_world_file().string();
  bool exists = false;
  if (c.stamp.changed(path, &exists)) {
    if (!exists) {
      c.world = default_display_world();
    } else {
      // Content that is not a JSON object gives the default world, not an empty one.
      auto j = nlohmann::json::parse(read_machine_file(path).value_or(""), nullptr, false);
      c.world = j.is_object() ? from_json(j) : default_display_world();
    }
  }
  return c.world;
}

Status set_display_world(const DisplayWorld& world) {
  const fs::path path = display_world_file();
  std::error_code ec;
  // The error code is not looked at, since a folder that could not be made shows up as a failure
  // of the write below.
  fs::create_directories(path.parent_path(), ec);
  KV_TRY(replace_machine_file(path, to_json(world).dump(2) + "\n"));
  std::lock_guard lock(cache().mu);
  // The next display_world() then reads the file again, even if a stat could not tell the new
  // content from the old.
  cache().stamp.invalidate();
  return ok();
}

// `change` works on a private copy. When it returns an error, neither the file nor the cached
// world is touched.
Status change_display_world(const std::function<Status(DisplayWorld&)>& change) {
  DisplayWorld w = display_world();
  KV_TRY(change(w));
  return set_display_world(w);
}

Result<uint32_t> add_display_adapter(DisplayAdapter adapter) {
  uint32_t index = 0;
  KV_TRY(change_display_world([&](DisplayWorld& w) -> Status {
    // The index is the adapter's position in the list, which is what DisplayOutput::adapter refers
    // to.
    index = static_cast<uint32_t>(w.adapters.size());
    w.adapters.push_back(adapter);
    return ok();
  }));
  return index;
}

Result<uint32_t> add_display_output(DisplayOutput output) {
  uint32_t id = 0;
  KV_TRY(change_display_world([&](DisplayWorld& w) -> Status {
    // The checks run inside the change, against the world just loaded, so the adapter index and
    // the name are compared with the current lists and a refusal writes nothing.
    if (output.adapter >= w.adapters.size()) return Error("no adapter " + std::to_string(output.adapter));
    if (output.device_name.empty()) return Error("an output needs a device name");
    if (w.find_output(output.device_name)) return Error("an output named " + output.device_name + " exists");
    if (output.width == 0 || output.height == 0) return Error("an output needs a size");
    if (output.rotation < 1 || output.rotation > 4) return Error("rotation must be 1..4");
    output.refresh_hz = std::max<uint32_t>(1, output.refresh_hz);
    if (output.scale_percent < 100 || output.scale_percent > 500) return Error("scale must be 100..500 percent");
    output.id = id = w.next_output_id++;
    // Gives an output that is added stopped the frame number of this moment: at 60 Hz with the
    // clock at 100 s, 6000. The number is asked of a temporary output with only the rate set,
    // because `output` itself, when added static or off, would answer with its own frozen number.
    output.frozen_present = now_present_n(DisplayOutput{.refresh_hz = output.refresh_hz});
    w.outputs.push_back(std::move(output));
    return ok();
  }));
  // Sent after the file is written, so that whoever reacts by reading the world finds the new
  // output.
  broadcast_display_change();
  return id;
}

Status set_output_moving(std::string_view name, bool moving) {
  return update_output(name, [&](DisplayOutput& o) {
    // The number must be taken before the flag changes, while the output still follows the clock.
    // An output already stopped keeps its earlier number. Once it moves again it jumps to the
    // clock's number: frozen at 600, it continues at 1200 if the clock stands at 20 s and the rate
    // is 60 Hz.
    if (o.presenting() && !moving) o.frozen_present = now_present_n(o);
    o.moving = moving;
  });
}

Status set_output_power(std::string_view name, bool on) {
  return update_output(name, [&](DisplayOutput& o) {
    // Same order as in set_output_moving(). Switching off an output that is already static keeps
    // the picture number it froze at.
    if (o.presenting() && !on) o.frozen_present = now_present_n(o);
    o.power_on = on;
  });
}

Status change_output_mode(std::string_view name, uint32_t width, uint32_t height, uint32_t rotation,
                          uint32_t refresh_hz) {
  if (width == 0 || height == 0) return Error("a mode needs a size");
  if (rotation < 1 || rotation > 4) return Error("rotation must be 1..4");
  KV_TRY(update_output(name, [&](DisplayOutput& o) {
    if (!o.presenting()) o.frozen_present = present_record(o, o.frozen_present).n;
    o.width = width;
    o.height = height;
    o.rotation = rotation;
    // A running output's present number follows from the clock and the rate, so a new rate shifts
    // it: 100 s on the clock is number 6000 at 60 Hz and 3000 at 30 Hz.
    o.refresh_hz = std::max<uint32_t>(1, refresh_hz);
    ++o.mode_changes;
  }));
  broadcast_display_change();
  return ok();
}

Status unplug_output(std::string_view name) {
  // next_output_id is left alone, so an output added later does not take over the id of the one
  // removed.
  KV_TRY(change_display_world([&](DisplayWorld& w) -> Status {
    auto it = std::find_if(w.outputs.begin(), w.outputs.end(),
                           [&](const DisplayOutput& o) { return iequals(o.device_name, name); });
    if (it == w.outputs.end()) return Error("no output named " + std::string(name));
    w.outputs.erase(it);
    return ok();
  }));
  broadcast_display_change();
  return ok();
}

// An empty name signals each output. The signal is a counter that goes up, not a flag, so a reader
// compares it with the last value it saw and nobody has to reset it.
Status signal_access_lost(std::string_view name) {
  if (name.empty())
    return change_display_world([](DisplayWorld& w) -> Status {
      for (auto& o : w.outputs) ++o.access_lost;
      return ok();
    });
  return update_output(name, [](DisplayOutput& o) { ++o.access_lost; });
}

Status signal_pointer_update(std::string_view name) {
  return update_output(name, [](DisplayOutput& o) { ++o.pointer_updates; });
}

Status signal_repeat_present(std::string_view name) {
  return update_output(name, [](DisplayOutput& o) { ++o.repeat_presents; });
}

Status set_secure_desktop(bool on) {
  return change_display_world([&](DisplayWorld& w) -> Status {
    // Counts only the step from off to on. Starting from off, the calls on, on, off, on add 2.
    if (on && !w.secure_desktop) ++w.desktop_switches;
    w.secure_desktop = on;
    return ok();
  });
}

// ---- presents ----

int64_t mono_ns(Clock::MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Gives the time of present n, counted from the clock's zero. At 60 Hz present 1 falls at 16666667
// ns, the exact 16666666.67 rounded up, so latest_present() at that very nanosecond already
// answers 1. The 128-bit products are needed because n * 1e9 leaves 64 bits once n passes about 18
// billion.
Present present_record(const DisplayOutput& output, uint64_t n) {
  const __int128 hz = std::max<uint32_t>(1, output.refresh_hz);
  // The first nanosecond t with floor(t * hz / 1e9) >= n.
  const __int128 t = (static_cast<__int128>(n) * 1'000'000'000 + hz - 1) / hz;
  const __int128 freq = qpc_frequency();
  Present p;
  p.n = n;
  p.time_ns = static_cast<int64_t>(t);
  p.qpc_ticks = static_cast<int64_t>(t * freq / 1'000'000'000);
  // Derived from the rounded ticks and not from `t`, so anyone converting the reported ticks gets
  // the same microseconds. With a 10 MHz counter, present 1 at 60 Hz has 166666 ticks and 16666
  // us.
  p.qpc_us = static_cast<uint64_t>(static_cast<__int128>(p.qpc_ticks) * 1'000'000 / freq);
  return p;
}

// The counterpart of present_record(): rounding down here matches rounding up there. At 60 Hz,
// 16666666 ns is still present 0 and 16666667 ns is present 1. A clock value below zero counts as
// 0.
Present latest_present(const DisplayOutput& output, Clock::MonoTime now) {
  if (!output.presenting()) return present_record(output, output.frozen_present);
  const int64_t ns = std::max<int64_t>(0, mono_ns(now));
  const __int128 hz = std::max<uint32_t>(1, output.refresh_hz);
  return present_record(output, static_cast<uint64_t>(static_cast<__int128>(ns) * hz / 1'000'000'000));
}

// The result lies after `now`, because the latest present is the last one at or before it. A
// stopped output has no next present.
std::optional<int64_t> next_present_ns(const DisplayOutput& output, Clock::MonoTime now) {
  if (!output.presenting()) return std::nullopt;
  return present_record(output, latest_present(output, now).n + 1).time_ns;
}

// Pictures carry just the low 32 bits of the present number; this finds the newest present up to
// now with those bits. If the latest is 4294967301 (2^32 + 5), counter 3 means 4294967299, while
// counter 7 has not come round again and means 7. Nothing is returned for a counter not reached
// yet.
std::optional<Present> present_for_counter(const DisplayOutput& output, uint32_t counter, Clock::MonoTime now) {
  const uint64_t latest = latest_present(output, now).n;
  if (latest < counter) return std::nullopt;
  const uint64_t n = latest - ((latest - counter) & 0xFFFFFFFFull);
  return present_record(output, n);
}

// ---- the synthetic desktop ----

namespace {

inline void put(uint8_t* p, uint8_t b, uint8_t g, uint8_t r) {
  p[0] = b;
  p[1] = g;
  p[2] = r;
  p[3] = 255;
}

// Scrambles the bits so that neighbouring pixels get unrelated colours, while the same input gives
// the same output and keeps frames repeatable.
inline uint32_t mix(uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352dU;
  v ^= v >> 15;
  v *= 0x846ca68bU;
  v ^= v >> 16;
  return v;
}

// Draws `value` as a row of cells, highest bit at the left, white for 1 and black for 0. Columns
// left over on the right are grey: 1366 pixels in 32 cells gives 42 each, and the last 22 stay
// grey. A picture narrower than `cells` gets a strip that is grey throughout.
void draw_strip(uint8_t* bgra, size_t pitch, uint32_t width, uint32_t row0, uint32_t rows, uint32_t cells,
                uint64_t value) {
  const uint32_t cw = width / cells;
  for (uint32_t y = row0; y < row0 + rows; ++y) {
    uint8_t* row = bgra + y * pitch;
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t v = 128;
      if (cw > 0 && x / cw < cells) {
        const uint32_t bit = cells - 1 - x / cw;
        v = ((value >> bit) & 1u) ? 255 : 0;
      }
      put(row + x * 4, v, v, v);
    }
  }
}

}  // namespace

// `bgra` must hold `height` rows of `pitch` bytes, with at least width * 4 in each; padding beyond
// that is left untouched. At 1920x1080 the three strips are 40 rows each and the desktop starts at
// row 120. Below 27 rows there are no strips.
void draw_desktop(uint32_t output_id, uint64_t n, uint64_t qpc_us, uint32_t width, uint32_t height, uint8_t* bgra,
                  size_t pitch) {
  const uint32_t counter = static_cast<uint32_t>(n);
  const uint32_t ch = height / 27;
  draw_strip(bgra, pitch, width, 0, ch, 32, counter);
  draw_strip(bgra, pitch, width, ch, ch, 64, qpc_us);
  draw_strip(bgra, pitch, width, 2 * ch, ch, 32, output_id);
  const uint32_t top = 3 * ch;
  // The lower right part from here on is noise that changes with each frame; the rest is a
  // gradient that stays the same. At 1920x1080 the noise starts at column 960 and row 760.
  const uint32_t busy_x = width / 2, busy_y = top + (height - top) * 2 / 3;
  // The background gradient's blue value of each column, worked out once per frame.
  std::vector<uint8_t> column_blue(width);
  for (uint32_t x = 0; x < width; ++x) column_blue[x] = static_cast<uint8_t>(x * 255 / std::max<uint32_t>(1, width));
  const uint32_t frame_seed = counter * 83492791u ^ output_id * 2654435761u;
  for (uint32_t y = top; y < height; ++y) {
    uint8_t* row = bgra + size_t(y) * pitch;
    const uint8_t green = static_cast<uint8_t>(y * 255 / std::max<uint32_t>(1, height));
    const uint32_t plain_end = y >= busy_y ? busy_x : width;
    for (uint32_t x = 0; x < plain_end; ++x) put(row + size_t(x) * 4, column_blue[x], green, 64);
    // The parts of the seed that do not depend on x are combined outside the inner loop; each
    // noise pixel still depends on its column, row, frame counter and output.
    const uint32_t row_seed = y * 19349663u ^ frame_seed;
    for (uint32_t x = plain_end; x < width; ++x) {
      const uint32_t v = mix(x * 73856093u ^ row_seed);
      put(row + size_t(x) * 4, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16));
    }
  }
  // The moving box.
  const uint32_t side = std::max<uint32_t>(1, height / 6);
  // Leaves the box out of pictures too small for it. Without this check the subtractions below
  // could wrap or give a remainder by zero.
  if (height > top + side && width > side) {
    // The box moves 7 pixels right and 3 down per present and wraps before it would cross an edge.
    // At width 1920 its side is 180 for a height of 1080, so x runs from 0 to 1739: present 249
    // gives 1743 % 1740 = 3.
    const uint32_t bx = (counter * 7u) % (width - side);
    const uint32_t by = top + (counter * 3u) % (height - top - side);
    for (uint32_t y = by; y < by + side; ++y)
      for (uint32_t x = bx; x < bx + side; ++x) put(bgra + y * pitch + x * 4, 40, 200, 240);
  }
}

// Draws the picture as the panel scans it out, before the rotation that turns it into the desktop.
// An unrotated output is drawn straight into `bgra`; otherwise the desktop goes into a temporary
// buffer and each panel pixel is fetched from there.
void draw_panel(uint32_t output_id, uint64_t n, uint64_t qpc_us, uint32_t desktop_width, uint32_t desktop_height,
                uint32_t rotation, uint8_t* bgra, size_t pitch) {
  if (rotation != kRotation90 && rotation != kRotation180 && rotation != kRotation270) {
    draw_desktop(output_id, n, qpc_us, desktop_width, desktop_height, bgra, pitch);
    return;
  }
  const uint32_t dw = desktop_width, dh = desktop_height;
  std::vector<uint8_t> desk(size_t(dw) * dh * 4);
  draw_desktop(output_id, n, qpc_us, dw, dh, desk.data(), size_t(dw) * 4);
  // A quarter turn swaps the sides: a 1080x1920 desktop comes from a 1920x1080 panel. `bgra` and
  // `pitch` must fit the panel's size, not the desktop's.
  const uint32_t pw = rotation == kRotation180 ? dw : dh;
  const uint32_t ph = rotation == kRotation180 ? dh : dw;
  for (uint32_t y = 0; y < ph; ++y) {
    uint8_t* row = bgra + y * pitch;
    for (uint32_t x = 0; x < pw; ++x) {
      uint32_t sx, sy;
      if (rotation == kRotation90) {  // panel turned clockwise by 90 gives the desktop
        // For a 1080x1920 desktop, panel pixel (0, 0) is read from desktop (1079, 0), its top
        // right corner.
        sx = ph - 1 - y;
        sy = x;
      } else if (rotation == kRotation180) {
        sx = dw - 1 - x;
        sy = dh - 1 - y;
      } else {  // turned clockwise by 270 (counter-clockwise by 90) gives the desktop
        // For the same desktop, panel pixel (0, 0) is read from (0, 1919), its bottom left corner.
        sx = y;
        sy = pw - 1 - x;
      }
      std::memcpy(row + x * 4, desk.data() + (size_t(sy) * dw + sx) * 4, 4);
    }
  }
}

// ---- winsim display ----

namespace {

// Returns 2, the exit code for a wrong command line; fail() gives 1 for a request that was
// understood but could not be carried out.
int display_usage() {
  std::fputs(
      "usage: winsim display show | reset | clear\n"
      "       winsim display adapter add --name TEXT [--luid N] [--no-video] [--integrated]\n"
      "       winsim display output add --name \\\\.\\DISPLAYn [--adapter I] [--at L,T] [--size WxH]\n"
      "                 [--rotation 0|90|180|270] [--refresh HZ] [--scale PERCENT] [--static] [--off]\n"
      "                 [--monitor TEXT]\n"
      "       winsim display add ... (the same as display output add)\n"
      "       winsim display output NAME static|moving|on|off\n"
      "       winsim display mode NAME [--size WxH] [--rotation 0|90|180|270] [--refresh HZ]\n"
      "       winsim display unplug NAME | access-lost [NAME] | pointer NAME | repeat NAME\n"
      "       winsim display secure-desktop on|off\n"
      "       winsim display wgc supported|unsupported|border-toggle|border-fixed\n"
      "       winsim display presents NAME [--count K]\n"
      "       winsim desktop-frame --output NAME --counter N --out FILE.bgra [--counter N --out FILE.bgra ...]\n"
      "                 [--panel]\n",
      stderr);
  return 2;
}

int fail(const Error& e) {
  std::fprintf(stderr, "winsim: %s\n", e.one_line().c_str());
  return 1;
}

bool parse_u64(const std::string& s, uint64_t* out) {
  // strtoull accepts a minus sign and wraps, so "-1" would otherwise become 18446744073709551615.
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 takes the notation from the prefix: "16", "0x10" and "020" are all 16. errno is cleared
  // first because strtoull sets it on overflow but does not reset it on success.
  const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

bool parse_u32(const std::string& s, uint32_t* out) {
  uint64_t v = 0;
  if (!parse_u64(s, &v) || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// May store one part and still fail: "1920x" sets the width and returns false. Callers must drop
// both values on false.
bool parse_size(const std::string& s, uint32_t* w, uint32_t* h) {
  const auto x = s.find('x');
  return x != std::string::npos && parse_u32(s.substr(0, x), w) && parse_u32(s.substr(x + 1), h) && *w > 0 && *h > 0;
}

bool parse_rotation(const std::string& s, uint32_t* r) {
  if (s == "0") *r = kRotationIdentity;
  else if (s == "90") *r = kRotation90;
  else if (s == "180") *r = kRotation180;
  else if (s == "270") *r = kRotation270;
  else return false;
  return true;
}

// Accepts negative numbers, which an output placed left of or above the origin needs. The range
// check matters where long is wider than 32 bits.
bool parse_i32(const std::string& s, int32_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

int status(const Status& st) { return st ? 0 : fail(st.error()); }

// One or more pictures of an output's desktop: the k-th --counter is written to the k-th
// --out, so one run regenerates every reference picture a check needs.
int desktop_frame_command(const std::vector<std::string>& args) {
  std::string name;
  std::vector<uint64_t> counters;
  std::vector<std::string> out_paths;
  bool panel = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--panel") {
      panel = true;
      continue;
    }
    if (i + 1 >= args.size()) return display_usage();
    const std::string& k = args[i];
    const std::string& v = args[++i];
    uint64_t counter = 0;
    if (k == "--output") name = v;
    else if (k == "--out") out_paths.push_back(v);
    else if (k == "--counter" && parse_u64(v, &counter)) counters.push_back(counter);
    else return display_usage();
  }
  // Counters and files pair up by position, so both lists must have the same length.
  if (name.empty() || counters.empty() || counters.size() != out_paths.size()) return display_usage();
  const DisplayWorld w = display_world();
  const DisplayOutput* o = w.find_output(name);
  if (!o) return fail(Error("no output named " + name));
  const uint32_t fw = panel ? o->panel_width() : o->width;
  const uint32_t fh = panel ? o->panel_height() : o->height;
  std::vector<uint8_t> frame(size_t(fw) * fh * 4);
  for (size_t n = 0; n < counters.size(); ++n) {
    // The time strip takes the time that present has at the output's current refresh rate, so a
    // reference picture matches a capture only if the rate is the same.
    const Present p = present_record(*o, counters[n]);
    std::fill(frame.begin(), frame.end(), uint8_t{0});
    if (panel) draw_panel(o->id, counters[n], p.qpc_us, o->width, o->height, o->rotation, frame.data(), size_t(fw) * 4);
    else draw_desktop(o->id, counters[n], p.qpc_us, fw, fh, frame.data(), size_t(fw) * 4);
    std::ofstream out(out_paths[n], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    // A stream that could not be opened stays failed through the write, so one check covers both
    // cases.
    if (!out) return fail(Error("cannot write " + out_paths[n]));
    std::printf("%ux%u qpc_us=%llu\n", fw, fh, static_cast<unsigned long long>(p.qpc_us));
  }
  return 0;
}

int output_add(const std::vector<std::string>& args) {
  DisplayOutput o;
  // Options start after the three words "display output add". The empty branches below are matches
  // whose parser has already stored the value; a value that does not parse falls through to the
  // usage text.
  for (size_t i = 3; i < args.size(); ++i) {
    const std::string& k = args[i];
    if (k == "--static") {
      o.moving = false;
      continue;
    }
    if (k == "--off") {
      o.power_on = false;
      continue;
    }
    if (i + 1 >= args.size()) return display_usage();
    const std::string& v = args[++i];
    if (k == "--name") o.device_name = v;
    else if (k == "--monitor") o.monitor_name = v;
    else if (k == "--adapter" && parse_u32(v, &o.adapter)) {
    } else if (k == "--at" && v.find(',') != std::string::npos && parse_i32(v.substr(0, v.find(',')), &o.left) &&
               parse_i32(v.substr(v.find(',') + 1), &o.top)) {
    } else if (k == "--size" && parse_size(v, &o.width, &o.height)) {
    } else if (k == "--rotation" && parse_rotation(v, &o.rotation)) {
    } else if (k == "--refresh" && parse_u32(v, &o.refresh_hz) && o.refresh_hz > 0) {
    } else if (k == "--scale" && parse_u32(v, &o.scale_percent)) {
    } else {
      return display_usage();
    }
  }
  if (o.width == 0) o.width = 1920, o.height = 1080;
  auto id = add_display_output(o);
  if (!id) return fail(id.error());
  std::printf("%u\n", *id);
  return 0;
}

}  // namespace

int display_command(const std::vector<std::string>& args) {
  if (args.empty()) return display_usage();
  if (args[0] == "desktop-frame") return desktop_frame_command(args);
  if (args[0] != "display" || args.size() < 2) return display_usage();
  const std::string& verb = args[1];
  if (verb == "show" && args.size() == 2) {
    std::printf("%s\n", to_json(display_world()).dump(2).c_str());
    return 0;
  }
  if (verb == "reset" && args.size() == 2) return status(set_display_world(default_display_world()));
  if (verb == "clear" && args.size() == 2) {
    DisplayWorld w;
    return status(set_display_world(w));
  }
  if (verb == "adapter" && args.size() >= 3 && args[2] == "add") {
    DisplayAdapter a;
    for (size_t i = 3; i < args.size(); ++i) {
      const std::string& k = args[i];
      if (k == "--no-video") a.video = false;
      else if (k == "--integrated") a.integrated = true;
      else if (k == "--name" && i + 1 < args.size()) a.name = args[++i];
      else if (k == "--luid" && i + 1 < args.size() && parse_u64(args[i + 1], &a.luid)) ++i;
      else return display_usage();
    }
    if (a.name.empty()) return display_usage();
    auto index = add_display_adapter(a);
    if (!index) return fail(index.error());
    std::printf("%u\n", *index);
    return 0;
  }
  if (verb == "output" && args.size() >= 3 && args[2] == "add") return output_add(args);
  if (verb == "add") {  // short for `display output add`
    std::vector<std::string> longer = args;
    // Brings the words to the positions output_add() expects: "display add --name X" becomes
    // "display output add --name X".
    longer.insert(longer.begin() + 1, "output");
    return output_add(longer);
  }
  if (verb == "output" && args.size() == 4) {
    const std::string& what = args[3];
    if (what == "static") return status(set_output_moving(args[2], false));
    if (what == "moving") return status(set_output_moving(args[2], true));
    if (what == "on") return status(set_output_power(args[2], true));
    if (what == "off") return status(set_output_power(args[2], false));
    return display_usage();
  }
  if (verb == "mode" && args.size() >= 3) {
    const DisplayWorld w = display_world();
    const DisplayOutput* o = w.find_output(args[2]);
    if (!o) return fail(Error("no output named " + args[2]));
    // Starts from the current mode, so an option left out keeps its value: `mode NAME --refresh
    // 30` changes the rate and leaves size and rotation alone.
    uint32_t width = o->width, height = o->height, rotation = o->rotation, refresh = o->refresh_hz;
    for (size_t i = 3; i < args.size(); i += 2) {
      if (i + 1 >= args.size()) return display_usage();
      const std::string& k = args[i];
      const std::string& v = args[i + 1];
      if (k == "--size" && parse_size(v, &width, &height)) continue;
      if (k == "--rotation" && parse_rotation(v, &rotation)) continue;
      if (k == "--refresh" && parse_u32(v, &refresh) && refresh > 0) continue;
      return display_usage();
    }
    return status(change_output_mode(args[2], width, height, rotation, refresh));
  }
  if (verb == "unplug" && args.size() == 3) return status(unplug_output(args[2]));
  // Without a name this passes an empty one, which signals each output.
  if (verb == "access-lost" && args.size() <= 3) return status(signal_access_lost(args.size() == 3 ? args[2] : ""));
  if (verb == "pointer" && args.size() == 3) return status(signal_pointer_update(args[2]));
  if (verb == "repeat" && args.size() == 3) return status(signal_repeat_present(args[2]));
  if (verb == "secure-desktop" && args.size() == 3 && (args[2] == "on" || args[2] == "off"))
    return status(set_secure_desktop(args[2] == "on"));
  if (verb == "wgc" && args.size() == 3) {
    const std::string& v = args[2];
    if (v != "supported" && v != "unsupported" && v != "border-toggle" && v != "border-fixed") return display_usage();
    return status(change_display_world([&](DisplayWorld& w) -> Status {
      // Each word sets one of the two flags and leaves the other as it was.
      if (v == "supported" || v == "unsupported") w.wgc_supported = v == "supported";
      else w.wgc_border_toggle = v == "border-toggle";
      return ok();
    }));
  }
  if (verb == "presents" && args.size() >= 3) {
    uint64_t count = 5;
    if (args.size() == 5 && args[3] == "--count" && parse_u64(args[4], &count)) {
    } else if (args.size() != 3) {
      return display_usage();
    }
    const DisplayWorld w = display_world();
    const DisplayOutput* o = w.find_output(args[2]);
    if (!o) return fail(Error("no output named " + args[2]));
    const Present last = latest_present(*o, process_clock().mono_now());
    // With the latest present at 100 and a count of 5 this starts at 96 and prints 96 to 100. A
    // stopped output shows just the present it is frozen at.
    const uint64_t first = o->presenting() && last.n + 1 > count ? last.n + 1 - count : last.n;
    for (uint64_t n = first; n <= last.n; ++n) {
      const Present p = present_record(*o, n);
      std::printf("n=%llu counter=%u ticks=%lld qpc_us=%llu\n", static_cast<unsigned long long>(p.n),
                  static_cast<uint32_t>(p.n), static_cast<long long>(p.qpc_ticks),
                  static_cast<unsigned long long>(p.qpc_us));
    }
    return 0;
  }
  return display_usage();
}

}  // namespace kv::winsim
