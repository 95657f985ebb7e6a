// The virtual display driver's control device: finding and opening it, its five control
// codes with their records, and the count of present monitors. Every call blocks, keeps
// no state and answers an error text on failure; the owner (host-windows/vdd_owner.hpp)
// serialises the use of one device.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host-windows/displays.hpp"
#include "platform/base/error.hpp"
#include "platform/win/types.hpp"

namespace kv::displays {

inline constexpr uint32_t kVddVersionCode = 0x8F106000u;
inline constexpr uint32_t kVddPlugCode = 0x8F10A004u;
inline constexpr uint32_t kVddUnplugCode = 0x8F10A008u;
inline constexpr uint32_t kVddListCode = 0x8F10600Cu;
inline constexpr uint32_t kVddSteerCode = 0x8F10A010u;
inline constexpr uint32_t kVddSlotCount = 4;
inline constexpr size_t kVddVersionBytes = 8;
inline constexpr size_t kVddListBytes = 68;

using VddSlot = uint32_t;

// An open control device; it owns its handle (dropping it closes the handle, ignoring a
// failure).
class VddDevice final : public VddControlDevice {
 public:
  VddDevice(std::string path, win::HANDLE handle) : path_(std::move(path)), handle_(handle) {}
  ~VddDevice() override;
  VddDevice(const VddDevice&) = delete;
  VddDevice& operator=(const VddDevice&) = delete;

  const std::string& path() const { return path_; }
  win::HANDLE handle() const { return handle_; }
  // Closes the handle now; the CloseHandle failure, if any. The handle is never used again.
  Status close();

 private:
  std::string path_;
  win::HANDLE handle_;
};

// One LIST entry as the host sees it.
struct VddSlotState {
  bool in_use = false;
  std::array<uint32_t, 3> extra{};
  friend bool operator==(const VddSlotState&, const VddSlotState&) = default;
};

// Why a mode was refused before PLUG was sent.
struct VddModeError {
  enum class Field : uint8_t { Width, Height, Refresh };
  Field field = Field::Width;
  uint32_t value = 0;
  std::string text() const;
};

Result<std::unique_ptr<VddDevice>> open_vdd_control_device();
Status close_vdd_control_device(std::unique_ptr<VddDevice> device);

// The first min(output size, bytes returned) bytes of the answer.
Result<std::vector<uint8_t>> vdd_ioctl_read(win::HANDLE handle, uint32_t code,
                                            std::optional<std::span<const uint8_t>> input, size_t output_size);
// (protocol, second value).
Result<std::pair<uint32_t, uint32_t>> parse_vdd_version(std::span<const uint8_t> answer);
Result<std::pair<uint32_t, uint32_t>> vdd_version(VddDevice& device);
Result<std::vector<VddSlotState>> parse_vdd_slot_list(std::span<const uint8_t> answer);
Result<std::vector<VddSlotState>> vdd_list_slots(VddDevice& device);
// The mode's first field outside its range, if any.
std::optional<VddModeError> check_virtual_display_mode(const VirtualDisplayMode& mode);
Status vdd_plug(VddDevice& device, VddSlot slot, const VirtualDisplayMode& mode);
Status vdd_unplug(VddDevice& device, VddSlot slot);
Status vdd_steer_render_adapter(VddDevice& device, uint64_t luid);
// The present devices of the "DISPLAY" enumerator: the monitors Windows sees now.
Result<uint32_t> count_present_display_devices();

}  // namespace kv::displays
