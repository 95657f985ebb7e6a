// The virtual display owner: the helper's one connection to the virtual display driver and
// the decisions when virtual monitors are plugged and unplugged. A headless machine gets a
// monitor for the length of a session, the operator's toggle keeps one across sessions,
// and viewers add and remove their own by slot. The device opens on the first plug and
// closes when no monitor it plugged remains (closing it unplugs everything). Used only
// under the process-wide owner lock (displays.hpp); keeps no thread or timer.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host-windows/displays.hpp"
#include "host-windows/vdd_control.hpp"

namespace kv::displays {

inline constexpr std::string_view kVddOwnerTarget = "host_windows::vdd_owner::live";
inline constexpr std::string_view kVddLastExtentFile = "vdd-last-extent";
inline constexpr std::string_view kVddOldToggleFile = "virtual-display";
inline constexpr std::string_view kToggleOnText = "Virtual display on. A Kelvara virtual monitor is plugged in.";
inline constexpr std::string_view kToggleOffText = "Virtual display off.";
inline constexpr std::string_view kTogglePlugFailedText =
    "Virtual display turned on, but no monitor could be plugged — see the host log.";

// The desktop rectangle of one enumerated output.
struct OutputRect {
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t left = 0;
  int32_t top = 0;
};

struct PresenceCounts {
  std::optional<uint32_t> monitors;  // present "DISPLAY" devices; none when the count failed
  size_t outputs = 0;
};

// "WxH" with a lower-case x, trimmed, both sides non-zero unsigned 32-bit decimals (a
// leading "+" allowed).
std::optional<std::pair<uint32_t, uint32_t>> parse_extent_text(std::string_view text);
// The one name of `now` that is not in `before` (ASCII case-insensitive); none when there
// is none or several, or when `now` is empty.
std::optional<std::string> single_new_output_name(std::span<const std::string> before,
                                                  std::span<const std::string> now);
// The slots a session end releases, in order.
std::vector<VddSlot> session_end_release_list(std::optional<VddSlot> primary, std::span<const VddSlot> viewer_slots,
                                              bool superseded, bool toggle_on);
bool is_viewer_added_slot(std::optional<VddSlot> primary, std::span<const VddSlot> viewer_slots, VddSlot slot);
// 0 remove now, 1 move the capture to another output first, 2 refuse.
uint8_t classify_output_for_vdd(std::span<const VddSlot> viewer_slots, VddSlot slot,
                                std::span<const std::string> current_names, std::optional<std::string_view> monitor_name,
                                std::optional<std::string_view> captured_name, bool capture_elsewhere);

// Deletes the older builds' toggle file and reads the last extent, both in `state_dir` (a
// Windows path); toggle off, no device.
std::unique_ptr<VddOwner> init_vdd_owner(const std::filesystem::path& state_dir);

}  // namespace kv::displays
