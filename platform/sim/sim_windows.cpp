/*
 * Turns display and power changes of the simulated machine into datagrams for the sockets in the
 * windows folder. The broadcast functions fill a WindowBroadcast, send_everywhere encodes it once
 * and offers the same bytes to the .sock entries found there, and decode_window_broadcast turns
 * such bytes back into the record. Encoder and decoder must keep the same field order and widths.
 * The console display value also lives in a file under the root, so a process can read it without
 * having received a broadcast. power_command drives the power half from the command line.
 */
#include "platform/sim/sim_windows.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/sim/machine_file.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/sim/sim_input.hpp"
#include "platform/win/winuser_windows.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::winsim {

namespace {

constexpr uint32_t kMagic = 0x4B565742;  // "KVWB"

// Low byte first whatever the host's byte order: kMagic goes out as 42 57 56 4B.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Takes the four bytes off the front of `in` on success; on short input both `in` and `*v` stay
// untouched.
bool get32(std::span<const uint8_t>& in, uint32_t* v) {
  if (in.size() < 4) return false;
  *v = 0;
  for (int i = 0; i < 4; ++i) *v |= uint32_t(in[i]) << (8 * i);
  in = in.subspan(4);
  return true;
}
bool get64(std::span<const uint8_t>& in, uint64_t* v) {
  if (in.size() < 8) return false;
  *v = 0;
  for (int i = 0; i < 8; ++i) *v |= uint64_t(in[i]) << (8 * i);
  in = in.subspan(8);
  return true;
}

std::filesystem::path console_display_file() { return root() / "power" / "console-display"; }

void send_everywhere(const WindowBroadcast& b) {
  const std::vector<uint8_t> bytes = encode_window_broadcast(b);
  std::error_code ec;
  const std::filesystem::path dir = window_socket_dir();
  if (!std::filesystem::is_directory(dir, ec)) return;
  // Non-blocking, so a receiver whose queue is full makes sendto fail instead of stalling the
  // sender; that receiver misses the broadcast.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string path = entry.path().string();
    if (entry.path().extension() != ".sock") continue;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy below includes the terminating NUL, so a path exactly as long as sun_path does not
    // fit either and is skipped.
    if (path.size() >= sizeof addr.sun_path) continue;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                               sizeof addr);
    // Nobody listens there any more: the process that bound it has ended.
    if (n < 0 && errno == ECONNREFUSED) std::filesystem::remove(entry.path(), ec);
  }
  ::close(fd);
}

int power_usage() {
  std::fputs("usage: winsim power suspend | resume | resume-automatic | console-display N\n", stderr);
  return 2;
}

}  // namespace

std::vector<uint8_t> encode_window_broadcast(const WindowBroadcast& b) {
  std::vector<uint8_t> out;
  put32(out, kMagic);
  put32(out, b.message);
  put64(out, b.wparam);
  put64(out, b.lparam);
  out.push_back(b.setting ? 1 : 0);
  // Without a setting a default GUID still fills the slot, which keeps the length field at a fixed
  // offset; the flag byte before it tells the two cases apart.
  const win::GUID g = b.setting.value_or(win::GUID{});
  const auto* raw = reinterpret_cast<const uint8_t*>(&g);
  out.insert(out.end(), raw, raw + sizeof g);
  put32(out, static_cast<uint32_t>(b.data.size()));
  out.insert(out.end(), b.data.begin(), b.data.end());
  return out;
}

std::optional<WindowBroadcast> decode_window_broadcast(std::span<const uint8_t> in) {
  WindowBroadcast b;
  uint32_t magic = 0, len = 0;
  // The reads run in encoding order, each moving `in` forward. The closing size check covers the
  // flag byte and the GUID, which are then read without further checks.
  if (!get32(in, &magic) || magic != kMagic || !get32(in, &b.message) || !get64(in, &b.wparam) ||
      !get64(in, &b.lparam) || in.size() < 1 + sizeof(win::GUID)) {
    return std::nullopt;
  }
  const bool has_setting = in[0] != 0;
  win::GUID g{};
  std::memcpy(&g, in.data() + 1, sizeof g);
  in = in.subspan(1 + sizeof g);
  // The length must match exactly, so a truncated datagram and one with trailing bytes are both
  // refused.
  if (!get32(in, &len) || in.size() != len) return std::nullopt;
  if (has_setting) b.setting = g;
  b.data.assign(in.begin(), in.end());
  return b;
}

std::filesystem::path window_socket_dir() { return root() / "windows"; }

void broadcast_display_change() {
  // lParam packs the height above the 16-bit width: 1920 x 1080 gives 0x04380780. Without a
  // primary screen both halves are 0.
  const auto primary = primary_screen(display_world());
  const uint32_t cx = primary ? primary->width & 0xFFFF : 0;
  const uint32_t cy = primary ? primary->height & 0xFFFF : 0;
  send_everywhere(WindowBroadcast{win::WM_DISPLAYCHANGE, 32, (uint64_t{cy} << 16) | cx, std::nullopt, {}});
}

void broadcast_power_event(uintptr_t event) {
  send_everywhere(WindowBroadcast{win::WM_POWERBROADCAST, event, 0, std::nullopt, {}});
}

void broadcast_power_setting(const win::GUID& setting, std::span<const uint8_t> data) {
  send_everywhere(WindowBroadcast{win::WM_POWERBROADCAST, win::PBT_POWERSETTINGCHANGE, 0, setting,
                                  std::vector<uint8_t>(data.begin(), data.end())});
}

uint32_t console_display_value() {
  const auto text = read_machine_file(console_display_file());
  if (!text) return 1;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text->c_str(), &end, 10);
  // Text that does not start with a number counts as 1, like a missing file.
  return end == text->c_str() ? 1 : static_cast<uint32_t>(v);
}

Status set_console_display_value(uint32_t value) {
  std::error_code ec;
  std::filesystem::create_directories(console_display_file().parent_path(), ec);
  // Stored before it is sent, so a receiver that reads the value back finds the new one; a failed
  // write broadcasts nothing.
  if (Status st = replace_machine_file(console_display_file(), std::to_string(value) + "\n"); !st) return st;
  uint8_t data[4];
  for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(value >> (8 * i));
  broadcast_power_setting(win::GUID_CONSOLE_DISPLAY_STATE, data);
  return ok();
}

int power_command(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[1] == "suspend") {
    broadcast_power_event(win::PBT_APMSUSPEND);
    return 0;
  }
  if (args.size() == 2 && args[1] == "resume") {
    broadcast_power_event(win::PBT_APMRESUMEAUTOMATIC);
    broadcast_power_event(win::PBT_APMRESUMESUSPEND);
    return 0;
  }
  if (args.size() == 2 && args[1] == "resume-automatic") {
    broadcast_power_event(win::PBT_APMRESUMEAUTOMATIC);
    return 0;
  }
  if (args.size() == 3 && args[1] == "console-display") {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(args[2].c_str(), &end, 10);
    // strtoull would accept "-1" by wrapping it round, hence the sign check; 4294967296 parses
    // without error but exceeds 32 bits and is refused by the range check.
    if (args[2].empty() || args[2][0] == '-' || *end != '\0' || errno != 0 || v > 0xFFFFFFFFull) return power_usage();
    const Status st = set_console_display_value(static_cast<uint32_t>(v));
    if (!st) {
      std::fprintf(stderr, "winsim: %s\n", st.error().one_line().c_str());
      return 1;
    }
    return 0;
  }
  return power_usage();
}

}  // namespace kv::winsim
