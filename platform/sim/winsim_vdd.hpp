// The simulated virtual display driver: a control device published as a device interface
// (CM_Get_Device_Interface_ListW lists it, CreateFileW opens it, DeviceIoControl talks to
// it; platform/win/cfgmgr32.hpp and device_io.hpp) with four monitor slots. Its state lives
// in <root>/display/vdd.json, shared by every process of the machine.
//
// What the driver does:
//   VERSION (0x8F106000)  answers (protocol, build), 1 and 1 unless set otherwise;
//   LIST    (0x8F10600C)  answers the slot count (4 unless set) and, per slot, (in_use,
//                         width, height, refresh);
//   PLUG    (0x8F10A004)  takes (slot, width, height, refresh); the monitor appears in the
//                         display world as a new output `plug_delay_ms` after the call (on
//                         the clock of the process that reads the world), on the adapter
//                         the last accepted STEER named, else on adapter 0;
//   UNPLUG  (0x8F10A008)  takes (slot); its output leaves the world at once;
//   STEER   (0x8F10A010)  takes an adapter LUID; refused (ERROR_NOT_SUPPORTED) when
//                         `steer_refused` is set.
// Closing the handle unplugs every monitor plugged through it; so does the death of the
// process that holds it (noticed the next time any process reads the world). Every call
// that reaches the driver is kept in its call log.
//
// Present monitors: CM_Get_Device_ID_ListW with the "DISPLAY" enumerator lists one device
// per output of the display world ("DISPLAY\KVS0001\<id>" for the machine's own,
// "DISPLAY\KLV0001\<slot>" for the driver's).
//
// Fault rules: "CM_Get_Device_Interface_List_SizeW", "CM_Get_Device_Interface_ListW",
// "CM_Get_Device_ID_List_SizeW", "CM_Get_Device_ID_ListW" (code: the CONFIGRET),
// "CreateFileW" (object: the interface path) and "DeviceIoControl" (object: VERSION, LIST,
// PLUG, UNPLUG or STEER; code: the Win32 error).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/sim/sim_display.hpp"

namespace kv::winsim {

inline constexpr uint32_t kVddSlots = 4;
inline constexpr uint32_t kVddIoctlVersion = 0x8F106000u;
inline constexpr uint32_t kVddIoctlPlug = 0x8F10A004u;
inline constexpr uint32_t kVddIoctlUnplug = 0x8F10A008u;
inline constexpr uint32_t kVddIoctlList = 0x8F10600Cu;
inline constexpr uint32_t kVddIoctlSteer = 0x8F10A010u;
// The device interface class of the control device, as its paths carry it.
inline constexpr std::string_view kVddInterfaceClass = "{90eb046a-583d-4a0a-afa9-8035415b1aac}";
inline constexpr std::string_view kVddMonitorName = "Kelvara Virtual Display";

struct VddSlotRecord {
  bool in_use = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t refresh_hz = 0;
  int64_t visible_at_ns = 0;  // when its output appears (process clock, monotonic)
  std::string device_name;    // its output, once it appeared
  uint64_t open_id = 0;       // the open it was plugged through
};

// One open of the control device: which process holds it.
struct VddOpenRecord {
  uint64_t id = 0;
  uint32_t pid = 0;
  uint64_t start_time = 0;  // /proc/<pid>/stat field 22, so a reused pid is not taken for it
};

struct VddCall {
  uint32_t code = 0;
  std::vector<uint8_t> input;
};

struct VddDriverState {
  std::vector<std::string> interfaces;  // present interface paths; empty: not installed
  uint32_t plug_delay_ms = 300;
  bool steer_refused = false;
  uint32_t version_protocol = 1;
  uint32_t version_build = 1;
  uint32_t list_count = kVddSlots;
  std::optional<uint32_t> reply_bytes;  // VERSION and LIST answer at most this many bytes
  std::optional<uint64_t> steered_luid;
  std::array<VddSlotRecord, kVddSlots> slots;
  std::vector<VddOpenRecord> opens;
  std::vector<VddCall> calls;  // the last 256
  uint64_t next_open = 1;
};

std::filesystem::path vdd_state_file();
// The state as the file holds it (the default, not installed, while there is none).
VddDriverState vdd_driver_state();
// Reads, changes and writes the state under the machine's driver lock; then brings the
// display world up to date. Nothing is written when `change` fails.
Status change_vdd_driver(const std::function<Status(VddDriverState&)>& change);

// Installs the driver with `instances` control devices (their interface paths), or removes
// it (its monitors go with it).
Status install_vdd_driver(uint32_t instances = 1);
Status remove_vdd_driver();
// The driver's call log, oldest first, and emptying it.
std::vector<VddCall> vdd_call_log();
Status clear_vdd_call_log();
// The device name of each slot's output (empty while the slot is free or not yet shown).
std::array<std::string, kVddSlots> vdd_slot_outputs();

// Called by every read of the display world: outputs of slots whose time has come appear,
// those of dead holders' monitors are unplugged. Cheap while the driver has no monitor.
void settle_vdd_driver();

// The driver side of the calls (platform/win/device_io.cpp and cfgmgr32.cpp).
struct VddIoResult {
  uint32_t error = 0;  // Win32 error; 0 success
  std::vector<uint8_t> output;
};
// VERSION, LIST, PLUG, UNPLUG, STEER, or UNKNOWN.
std::string_view vdd_code_name(uint32_t code);
Result<uint64_t> vdd_open(std::string_view path);  // the open id; ERROR_FILE_NOT_FOUND when absent
void vdd_close(uint64_t open_id);
VddIoResult vdd_ioctl(uint64_t open_id, uint32_t code, std::span<const uint8_t> input, uint32_t output_size);
// The "DISPLAY" device instance ids of the present monitors.
std::vector<std::string> present_display_device_ids();

// `winsim vdd ...` (args without the program name); returns the exit status.
int vdd_command(const std::vector<std::string>& args);

}  // namespace kv::winsim
