/*
 * Talks to the virtual display driver through its device interface: finds and opens the device,
 * then sends control requests to read its version and slots, plug or unplug a monitor and choose
 * the render adapter. Requests and answers are packed as little-endian 32-bit words, and slot
 * numbers and modes are checked before a request is sent. Reading is split from parsing, so the
 * parsers work on plain bytes. A separate helper counts the display devices Windows reports as
 * present.
 */
#include "host-windows/vdd_control.hpp"

#include <cstdio>

#include "platform/base/utf.hpp"
#include "platform/win/cfgmgr32.hpp"
#include "platform/win/device_io.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/kernel32.hpp"

namespace kv::displays {

namespace {

std::string hex_upper(uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", code);
  return buf;
}

// Takes the error code as a value so that callers read GetLastError right after the failing call,
// before the string building here could overwrite it.
Error ioctl_error(uint32_t code, win::DWORD last_error) {
  return Error::os(last_error).context("DeviceIoControl(0x" + hex_upper(code) + ")");
}

// Appends the low byte first: 1920 (0x780) becomes 80 07 00 00.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Does no bounds check; the caller must ensure that at + 4 bytes exist, as both parsers do.
uint32_t get_u32(std::span<const uint8_t> in, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in[at + i]) << (8 * i);
  return v;
}

Status ioctl_write(VddDevice& device, uint32_t code, const std::vector<uint8_t>& input) {
  win::DWORD returned = 0;
  if (!win::DeviceIoControl(device.handle(), code, input.data(), static_cast<win::DWORD>(input.size()), nullptr, 0,
                            &returned, nullptr)) {
    return ioctl_error(code, win::GetLastError());
  }
  return ok();
}

Error slot_error(VddSlot slot) { return Error("slot " + std::to_string(slot) + " >= " + std::to_string(kVddSlotCount)); }

}  // namespace

VddDevice::~VddDevice() { (void)close(); }

// The handle is cleared before CloseHandle, so a second call or the destructor cannot close it
// again, even if this close failed.
Status VddDevice::close() {
  if (handle_ == nullptr) return ok();
  win::HANDLE h = handle_;
  handle_ = nullptr;
  if (!win::CloseHandle(h)) return Error::os(win::GetLastError());
  return ok();
}

// The limits are spelled out here and again in check_virtual_display_mode; change both together.
std::string VddModeError::text() const {
  switch (field) {
    case Field::Width: return "width " + std::to_string(value) + " outside 640..=7680 or odd";
    case Field::Height: return "height " + std::to_string(value) + " outside 640..=4320 or odd";
    case Field::Refresh: break;
  }
  return "refresh " + std::to_string(value) + " Hz outside 24..=240";
}

// Asks for the size, then for the list of interfaces, and opens the first entry. The list is a run
// of NUL-terminated strings, so an empty one starts with NUL and yields kNoVddInterface rather
// than a CONFIGRET error. The buffer has at least one element, which keeps front() valid.
Result<std::unique_ptr<VddDevice>> open_vdd_control_device() {
  const win::GUID& cls = win::GUID_DEVINTERFACE_KELVARA_VDD;
  win::ULONG length = 0;
  win::CONFIGRET cr = win::CM_Get_Device_Interface_List_SizeW(&length, &cls, nullptr,
                                                              win::CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
  if (cr != win::CR_SUCCESS) return Error("CM_Get_Device_Interface_List_SizeW: CONFIGRET " + std::to_string(cr));
  std::vector<win::WCHAR> list(std::max<win::ULONG>(length, 1), 0);
  cr = win::CM_Get_Device_Interface_ListW(&cls, nullptr, list.data(), static_cast<win::ULONG>(list.size()),
                                          win::CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
  if (cr != win::CR_SUCCESS) return Error("CM_Get_Device_Interface_ListW: CONFIGRET " + std::to_string(cr));
  const auto nul = std::find(list.begin(), list.end(), win::WCHAR{0});
  if (list.empty() || list.front() == 0 || nul == list.end()) return Error(std::string(kNoVddInterface));
  const std::u16string wide(list.begin(), nul);
  const std::string path = utf16_to_utf8_lossy(wide);
  win::HANDLE h = win::CreateFileW(wide.c_str(), win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr,
                                   win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == win::INVALID_HANDLE_VALUE || h == nullptr) {
    return Error::os(win::GetLastError()).context("CreateFileW(" + path + ")");
  }
  return std::make_unique<VddDevice>(path, h);
}

// Closing explicitly lets the caller see the status, which the destructor discards. A null device
// counts as closed.
Status close_vdd_control_device(std::unique_ptr<VddDevice> device) {
  if (!device) return ok();
  return device->close();
}

Result<std::vector<uint8_t>> vdd_ioctl_read(win::HANDLE handle, uint32_t code,
                                            std::optional<std::span<const uint8_t>> input, size_t output_size) {
  std::vector<uint8_t> out(output_size, 0);
  win::DWORD returned = 0;
  const void* in = input ? static_cast<const void*>(input->data()) : nullptr;
  const auto in_size = static_cast<win::DWORD>(input ? input->size() : 0);
  if (!win::DeviceIoControl(handle, code, in_size ? in : nullptr, in_size, out.data(),
                            static_cast<win::DWORD>(out.size()), &returned, nullptr)) {
    return ioctl_error(code, win::GetLastError());
  }
  // Shrinks the buffer to what the driver actually wrote, which is how the parsers notice a short
  // answer.
  out.resize(std::min<size_t>(output_size, returned));
  return out;
}

Result<std::pair<uint32_t, uint32_t>> parse_vdd_version(std::span<const uint8_t> answer) {
  if (answer.size() < kVddVersionBytes) return Error("VERSION returned " + std::to_string(answer.size()) + " bytes");
  return std::pair<uint32_t, uint32_t>{get_u32(answer, 0), get_u32(answer, 4)};
}

Result<std::pair<uint32_t, uint32_t>> vdd_version(VddDevice& device) {
  KV_TRY_ASSIGN(auto answer, vdd_ioctl_read(device.handle(), kVddVersionCode, std::nullopt, kVddVersionBytes));
  return parse_vdd_version(answer);
}

// Reads a 4-byte count followed by 16-byte entries: a plugged flag, width, height and refresh
// rate. The count is capped at kVddSlotCount. Entry 2 starts at 4 + 32 = 36, so the answer needs
// 52 bytes to hold it; a truncated entry fails the whole list, and bytes after the last one are
// ignored.
Result<std::vector<VddSlotState>> parse_vdd_slot_list(std::span<const uint8_t> answer) {
  const auto short_answer = [&] { return Error("LIST returned " + std::to_string(answer.size()) + " bytes"); };
  if (answer.size() < 4) return short_answer();
  const uint32_t count = std::min(get_u32(answer, 0), kVddSlotCount);
  std::vector<VddSlotState> slots;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = 4 + 16 * size_t{i};
    if (answer.size() < at + 16) return short_answer();
    slots.push_back({get_u32(answer, at) != 0, {get_u32(answer, at + 4), get_u32(answer, at + 8), get_u32(answer, at + 12)}});
  }
  return slots;
}

Result<std::vector<VddSlotState>> vdd_list_slots(VddDevice& device) {
  KV_TRY_ASSIGN(auto answer, vdd_ioctl_read(device.handle(), kVddListCode, std::nullopt, kVddListBytes));
  return parse_vdd_slot_list(answer);
}

// Reports the first field that fails, in the order width, height, refresh. The height minimum is
// also 640, so 800x600 is refused for its height, while 1920x1080 at 60 Hz passes.
std::optional<VddModeError> check_virtual_display_mode(const VirtualDisplayMode& mode) {
  using F = VddModeError::Field;
  if (mode.width < 640 || mode.width > 7680 || (mode.width & 1)) return VddModeError{F::Width, mode.width};
  if (mode.height < 640 || mode.height > 4320 || (mode.height & 1)) return VddModeError{F::Height, mode.height};
  if (mode.refresh_hz < 24 || mode.refresh_hz > 240) return VddModeError{F::Refresh, mode.refresh_hz};
  return std::nullopt;
}

// Sends slot, width, height and refresh rate as 16 bytes, in that order. A bad slot or mode is
// refused before the driver is contacted.
Status vdd_plug(VddDevice& device, VddSlot slot, const VirtualDisplayMode& mode) {
  if (slot >= kVddSlotCount) return slot_error(slot);
  if (auto bad = check_virtual_display_mode(mode)) return Error(bad->text());
  std::vector<uint8_t> input;
  put_u32(input, slot);
  put_u32(input, mode.width);
  put_u32(input, mode.height);
  put_u32(input, mode.refresh_hz);
  return ioctl_write(device, kVddPlugCode, input);
}

Status vdd_unplug(VddDevice& device, VddSlot slot) {
  if (slot >= kVddSlotCount) return slot_error(slot);
  std::vector<uint8_t> input;
  put_u32(input, slot);
  return ioctl_write(device, kVddUnplugCode, input);
}

// Splits the LUID into two words, low half first: 0x100000002 is sent as 2, then 1.
Status vdd_steer_render_adapter(VddDevice& device, uint64_t luid) {
  std::vector<uint8_t> input;
  put_u32(input, static_cast<uint32_t>(luid));        // LowPart
  put_u32(input, static_cast<uint32_t>(luid >> 32));  // HighPart, a signed value in the same bits
  return ioctl_write(device, kVddSteerCode, input);
}

Result<uint32_t> count_present_display_devices() {
  static constexpr std::u16string_view kFilter = u"DISPLAY";
  const std::u16string filter(kFilter);
  const win::ULONG flags = win::CM_GETIDLIST_FILTER_ENUMERATOR | win::CM_GETIDLIST_FILTER_PRESENT;
  constexpr int kMaxRetries = 4;
  // The list can grow between the size query and the read, so both are repeated on
  // CR_BUFFER_SMALL. After four retries the fifth such answer is returned as an error.
  for (int retries = 0;; ++retries) {
    win::ULONG length = 0;
    win::CONFIGRET cr = win::CM_Get_Device_ID_List_SizeW(&length, filter.c_str(), flags);
    if (cr != win::CR_SUCCESS) return Error("CM_Get_Device_ID_List_SizeW: CONFIGRET " + std::to_string(cr));
    std::vector<win::WCHAR> list(std::max<win::ULONG>(length, 2), 0);
    cr = win::CM_Get_Device_ID_ListW(filter.c_str(), list.data(), static_cast<win::ULONG>(list.size()), flags);
    if (cr == win::CR_BUFFER_SMALL && retries < kMaxRetries) continue;  // devices arrived in between
    if (cr != win::CR_SUCCESS) {
      return Error("CM_Get_Device_ID_ListW: CONFIGRET " + std::to_string(cr) + " (after " + std::to_string(retries) +
                   " CR_BUFFER_SMALL retries)");
    }
    uint32_t count = 0;
    // Each non-empty string is one device and an empty string ends the list: A, NUL, BC, NUL, NUL
    // counts 2. The index checks stop the walk at the buffer's end even without a terminator.
    for (size_t i = 0; i < list.size() && list[i] != 0;) {
      ++count;
      while (i < list.size() && list[i] != 0) ++i;
      ++i;
    }
    return count;
  }
}

}  // namespace kv::displays
