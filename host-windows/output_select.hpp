// Output enumeration and selection: the outputs that desktop duplication sees, their
// user-facing labels, the output the capture uses, and the virtual monitor among them.
//
// Nothing here keeps state between calls: every call enumerates afresh. Selection reads the
// display pick and writes the origin cell (host-windows/display_pick.hpp). Output device
// names compare ASCII case-insensitively. Log target: KL-HOST-CAPTURE.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host-windows/displays.hpp"
#include "platform/base/error.hpp"

namespace kv::displays {

inline constexpr std::string_view kOutputSelectTarget = "KL-HOST-CAPTURE";
inline constexpr std::string_view kGenericMonitorName = "Generic PnP Monitor";
inline constexpr std::string_view kVddMatchVariable = "KELVARA_VDD_MATCH";

// Every output of every DXGI adapter, in enumeration order, and the "output-candidates" log
// line (the same list again at most once a second); any failure but the end of a list is
// the error of the whole call.
Result<std::vector<OutputInfo>> enumerate_dxgi_outputs();

// Device name to monitor name for every display device whose first monitor can be read,
// and the "monitor-names" log line (the same names again at most once a second).
MonitorNameTable resolve_monitor_names();

// The number after the last "DISPLAY" of a device name (ASCII case-insensitive), when only
// decimal digits follow and the value fits 32 bits.
std::optional<uint32_t> display_number(std::string_view device_name);

// "<monitor> (WxH)", else "Display n (WxH)", else "Display (WxH)".
std::string make_display_label(std::optional<std::string_view> monitor_name, std::string_view device_name,
                               uint32_t width, uint32_t height);

// The outputs of one adapter as the viewer's display list shows them; labels that occur
// more than once get " #n" (their display number) appended.
std::vector<DisplayEntry> label_displays(std::span<const OutputInfo> outputs, uint32_t adapter_index,
                                         const MonitorNameTable& names);
std::vector<std::pair<std::string, bool>> list_output_names(std::span<const DisplayEntry> entries);
// By (adapter, output), else by device name, else the primary entry, else 0.
size_t find_output_index(std::span<const DisplayEntry> entries,
                         std::optional<std::pair<uint32_t, uint32_t>> adapter_output,
                         std::optional<std::string_view> device_name);
std::vector<OutputInfo> outputs_except(std::span<const OutputInfo> outputs, uint32_t adapter_index);

// The pinned output when present (a pin that is gone is warned about and the default
// stands in); else the default choice.
std::optional<OutputSelection> match_output(std::span<const OutputInfo> outputs, std::string_view preference,
                                            std::optional<std::string_view> pinned);
// The first output whose adapter name or device name contains the preference (preferred),
// else adapter 0 output 0, else the first output.
std::optional<OutputSelection> default_output_choice(std::span<const OutputInfo> outputs,
                                                     std::string_view preference);

// Enumerates, removes the output the automatic pick excludes (or drops an exclusion whose
// output is gone), applies the pin and the preference, and stores the chosen output's origin.
CaptureOutputs select_capture_output();

// The requested device, else the first entry whose monitor name or label matches the list.
std::pair<bool, size_t> pick_output_for_capture(std::span<const DisplayEntry> entries,
                                                std::optional<std::string_view> requested_name,
                                                std::string_view match_list, const MonitorNameTable& names);

// KELVARA_VDD_MATCH when set and valid Unicode, else "kelvara|klv".
std::string vdd_match_list_from_env();
std::string default_vdd_match_list();
// The preference text of the default choice: KELVARA_VDD_MATCH taken whole, else empty.
std::string preference_text_from_env();
// Split at "|", each piece trimmed and ASCII-lowercased, empty pieces dropped.
std::vector<std::string> match_list_tokens(std::string_view match_list);
bool vdd_match_list_is_empty(std::string_view match_list);
// Whether a token is contained in the name or the description (ASCII case-insensitive).
bool vdd_match_list_matches(std::string_view match_list, std::string_view name, std::string_view description);

// Tests only: the enumeration lines as in a process that has just started (the same text
// again within a second is otherwise held back).
void reset_enumeration_lines_for_tests();

// The LUID of the adapter with that index; none when any step fails.
std::optional<uint64_t> adapter_luid(uint32_t adapter_index);

}  // namespace kv::displays
