/*
 * Carries out SendInput against a machine whose state is a few files under the machine root, so
 * that separate processes share one cursor and one log. insert_input() is the writing path: under
 * the file lock it reads the cursor, runs the records through move_cursor() in order, stores the
 * new position, takes the next sequence number and appends one JSON line. input_log() turns those
 * lines back into batches, while input_command() prints them raw. The screen helpers derive the
 * primary and bounding rectangles by which mouse moves are scaled and clamped.
 */
#include "platform/sim/sim_input.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/sim/bounded_record.hpp"
#include "platform/sim/machine_file.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::winsim {

namespace fs = std::filesystem;

namespace {

fs::path input_dir() { return root() / "input"; }
fs::path cursor_file() { return input_dir() / "cursor.json"; }
fs::path sequence_file() { return input_dir() / "sequence"; }

// Holds the machine-wide input lock: one SendInput at a time moves the cursor and logs.
class InputLock {
 public:
  // flock() belongs to the open file description and each InputLock opens its own, so two threads
  // of one process exclude each other just as two processes do. For the same reason a thread that
  // holds one must not construct a second: it would wait for itself.
  InputLock() {
    std::error_code ec;
    fs::create_directories(input_dir(), ec);
    fd_ = ::open((input_dir() / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~InputLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  InputLock(const InputLock&) = delete;
  InputLock& operator=(const InputLock&) = delete;

 private:
  int fd_ = -1;
};

CursorPoint clamp_to(CursorPoint p, const std::optional<ScreenRect>& screen) {
  // An empty rectangle would put the upper bound below the lower one, which std::clamp does not
  // allow. The last pixel is left + width - 1: a screen at -1920 that is 1920 wide ends at -1.
  if (!screen || screen->width == 0 || screen->height == 0) return p;
  const int64_t right = int64_t(screen->left) + screen->width - 1;
  const int64_t bottom = int64_t(screen->top) + screen->height - 1;
  p.x = static_cast<int32_t>(std::clamp<int64_t>(p.x, screen->left, right));
  p.y = static_cast<int32_t>(std::clamp<int64_t>(p.y, screen->top, bottom));
  return p;
}

CursorPoint starting_cursor(const DisplayWorld& world) {
  const auto primary = primary_screen(world);
  if (!primary) return {};
  return {static_cast<int32_t>(primary->left + int64_t(primary->width) / 2),
          static_cast<int32_t>(primary->top + int64_t(primary->height) / 2)};
}

CursorPoint read_cursor(const DisplayWorld& world) {
  const auto text = read_machine_file(cursor_file());
  if (!text) return starting_cursor(world);
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return starting_cursor(world);
  return {j.value("x", 0), j.value("y", 0)};
}

// One normalized coordinate onto `size` pixels starting at `start`: 65536 equal steps.
int64_t denormalize(int32_t v, int32_t start, uint32_t size) {
  // For 1920 pixels from 0, 32768 gives 960 and 65535 gives floor(1919.97) = 1919, the last
  // column. A negative coordinate rounds down past the start, where a plain cast would round it to
  // the start.
  return int64_t(start) + static_cast<int64_t>(std::floor(double(v) * double(size) / 65536.0));
}

CursorPoint move_cursor(CursorPoint at, const win::INPUT& in, const DisplayWorld& world,
                        const std::optional<ScreenRect>& desk) {
  if (in.type != win::INPUT_MOUSE || !(in.mi.dwFlags & win::MOUSEEVENTF_MOVE)) return at;
  // The sums are kept in 64 bits so that a large relative motion cannot overflow.
  int64_t x = at.x, y = at.y;
  if (in.mi.dwFlags & win::MOUSEEVENTF_ABSOLUTE) {
    const auto surface = (in.mi.dwFlags & win::MOUSEEVENTF_VIRTUALDESK) ? desk : primary_screen(world);
    if (!surface) return at;
    x = denormalize(in.mi.dx, surface->left, surface->width);
    y = denormalize(in.mi.dy, surface->top, surface->height);
  } else {
    x += in.mi.dx;
    y += in.mi.dy;
  }
  // Without outputs clamp_to() returns the point as it is, so both values must fit 32 bits before
  // the casts.
  x = std::clamp<int64_t>(x, INT32_MIN, INT32_MAX);
  y = std::clamp<int64_t>(y, INT32_MIN, INT32_MAX);
  return clamp_to({static_cast<int32_t>(x), static_cast<int32_t>(y)}, desk);
}

InputRecord record_of(const win::INPUT& in) {
  InputRecord r;
  r.type = in.type;
  if (in.type == win::INPUT_KEYBOARD) {
    r.vk = in.ki.wVk;
    r.scan = in.ki.wScan;
    r.flags = in.ki.dwFlags;
    r.time = in.ki.time;
    r.extra = in.ki.dwExtraInfo;
  } else if (in.type == win::INPUT_MOUSE) {
    r.dx = in.mi.dx;
    r.dy = in.mi.dy;
    // A wheel amount of 0xFFFFFF88 is logged as -120.
    r.data = static_cast<int32_t>(in.mi.mouseData);
    r.flags = in.mi.dwFlags;
    r.time = in.mi.time;
    r.extra = in.mi.dwExtraInfo;
  }
  return r;
}

nlohmann::json record_json(const InputRecord& r) {
  if (r.type == win::INPUT_KEYBOARD)
    return {{"type", "keyboard"}, {"vk", r.vk},     {"scan", r.scan},
            {"flags", r.flags},   {"time", r.time}, {"extra", r.extra}};
  if (r.type == win::INPUT_MOUSE)
    return {{"type", "mouse"}, {"dx", r.dx},     {"dy", r.dy},       {"data", r.data},
            {"flags", r.flags}, {"time", r.time}, {"extra", r.extra}};
  return {{"type", "hardware"}};
}

// Reverses record_json(). Fields that a kind does not write come back as 0, and a type that is
// neither keyboard nor mouse reads as INPUT_HARDWARE.
InputRecord record_from_json(const nlohmann::json& j) {
  InputRecord r;
  const std::string type = j.value("type", "");
  r.type = type == "keyboard" ? win::INPUT_KEYBOARD : type == "mouse" ? win::INPUT_MOUSE : win::INPUT_HARDWARE;
  r.vk = j.value("vk", uint16_t{0});
  r.scan = j.value("scan", uint16_t{0});
  r.dx = j.value("dx", 0);
  r.dy = j.value("dy", 0);
  r.data = j.value("data", 0);
  r.flags = j.value("flags", 0u);
  r.time = j.value("time", 0u);
  r.extra = j.value("extra", uint64_t{0});
  return r;
}

}  // namespace

std::optional<ScreenRect> primary_screen(const DisplayWorld& world) {
  for (const auto& o : world.outputs)
    if (o.left == 0 && o.top == 0) return ScreenRect{o.left, o.top, o.width, o.height};
  return std::nullopt;
}

uint32_t primary_scale_percent(const DisplayWorld& world) {
  for (const auto& o : world.outputs)
    if (o.left == 0 && o.top == 0) return std::max<uint32_t>(1, o.scale_percent);
  return 100;
}

std::optional<ScreenRect> virtual_screen(const DisplayWorld& world) {
  if (world.outputs.empty()) return std::nullopt;
  // The extremes start inverted so that the first output replaces all four. A 1920x1080 output at
  // (0, 0) and a 1280x1024 one at (-1280, 0) give left -1280 and right 1920, hence 3200x1080.
  int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
  for (const auto& o : world.outputs) {
    left = std::min<int64_t>(left, o.left);
    top = std::min<int64_t>(top, o.top);
    right = std::max<int64_t>(right, int64_t(o.left) + o.width);
    bottom = std::max<int64_t>(bottom, int64_t(o.top) + o.height);
  }
  return ScreenRect{static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<uint32_t>(right - left),
                    static_cast<uint32_t>(bottom - top)};
}

fs::path input_log_file() { return input_dir() / "log.jsonl"; }

namespace {

// Keeps the newest kInputLogKept batches of the log. Runs under the input lock.
void trim_input_log() {
  std::vector<std::string> lines;
  {
    // The inner block closes the file before it is replaced below.
    std::ifstream in(input_log_file());
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  }
  // The log may run past the limit between cuts. With one line per sequence number, batch 1024
  // finds 1024 lines and leaves them; batch 1280 finds 1280 and drops the oldest 256.
  if (lines.size() <= kInputLogKept) return;
  keep_newest(lines, kInputLogKept);
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  (void)replace_machine_file(input_log_file(), text);
}

}  // namespace

std::vector<InputBatch> input_log() {
  std::vector<InputBatch> batches;
  std::ifstream in(input_log_file());
  std::string line;
  while (std::getline(in, line)) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    // Parsing runs without exceptions: a malformed line yields a discarded value, which is not an
    // object, and is passed over while the rest is still read.
    if (!j.is_object()) continue;
    InputBatch b;
    b.seq = j.value("seq", uint64_t{0});
    b.pid = j.value("pid", 0u);
    b.asked = j.value("asked", 0u);
    if (auto it = j.find("inputs"); it != j.end() && it->is_array())
      for (const auto& r : *it) b.inputs.push_back(record_from_json(r));
    if (auto it = j.find("cursor"); it != j.end() && it->is_array() && it->size() == 2)
      b.cursor = {(*it)[0].get<int32_t>(), (*it)[1].get<int32_t>()};
    batches.push_back(std::move(b));
  }
  return batches;
}

CursorPoint cursor_position() {
  InputLock lock;
  return read_cursor(display_world());
}

CursorPoint insert_input(std::span<const win::INPUT> records, uint32_t asked) {
  const DisplayWorld world = display_world();
  // Held until return, so that each batch starts where the previous one left the cursor, and
  // sequence numbers and log lines follow the same order.
  InputLock lock;
  CursorPoint cursor = read_cursor(world);
  // Returns before a sequence number is taken, so empty calls leave no gap in the numbering.
  if (records.empty()) return cursor;
  const auto desk = virtual_screen(world);
  nlohmann::json inputs = nlohmann::json::array();
  for (const auto& in : records) {
    cursor = move_cursor(cursor, in, world, desk);
    inputs.push_back(record_json(record_of(in)));
  }
  (void)replace_machine_file(cursor_file(), nlohmann::json{{"x", cursor.x}, {"y", cursor.y}}.dump() + "\n");

  uint64_t seq = 1;
  // Text that does not start with a number parses as 0, so numbering begins at 1 just as it does
  // without the file.
  if (auto text = read_machine_file(sequence_file())) seq = std::strtoull(text->c_str(), nullptr, 10) + 1;
  (void)replace_machine_file(sequence_file(), std::to_string(seq) + "\n");
  // dump() without an indent writes no line breaks, so one batch is one line, which input_log()
  // and trim_input_log() rely on.
  const nlohmann::json line = {{"seq", seq},           {"pid", win::GetCurrentProcessId()},
                               {"asked", asked},       {"inputs", std::move(inputs)},
                               {"cursor", {cursor.x, cursor.y}}};
  {
    // The stream must be closed, and so flushed, before trim_input_log() reads the file.
    std::ofstream out(input_log_file(), std::ios::app);
    out << line.dump() << "\n";
  }
  if (seq % kInputLogTrimEvery == 0) trim_input_log();
  return cursor;
}

int input_command(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "input" && args[1] == "log") {
    std::ifstream in(input_log_file());
    std::string line;
    while (std::getline(in, line)) std::printf("%s\n", line.c_str());
    return 0;
  }
  std::fputs("usage: winsim input log\n", stderr);
  return 2;
}

}  // namespace kv::winsim
