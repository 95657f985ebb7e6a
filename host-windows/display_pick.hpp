// The process-wide display state: the display pick (which display the user or the viewer
// wants captured, with its request tag and generation), the capture target (what the
// capture has applied), and the two geometry cells (the capture extent and the selected
// output's origin).
//
// The pick: a pinned device name (absent: automatic choice), an automatic-mode exclusion
// (only ever set with no pinned name), a request tag (0: none) and a generation that every
// `set_display_pick` advances after both names are stored. Its text form, which the helper
// sends to the capture worker in the control record: "@auto", "@auto-except:" followed by
// the excluded name, or the pinned name taken whole.
//
// Locks: the pinned name, the exclusion, the capture target and each geometry cell have a
// lock of their own, each held only for a copy; no two are ever held together.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host-windows/capture/shared_cells.hpp"
#include "host-windows/displays.hpp"

namespace kv::displays {

inline constexpr std::string_view kPickAuto = "@auto";
inline constexpr std::string_view kPickAutoExcept = "@auto-except:";

// Stores the pinned name, then the exclusion, then the request tag, then advances the
// generation.
void set_display_pick(std::optional<std::string> pinned, std::optional<std::string> exclusion, uint64_t request_tag);
// Parses the text form: exactly "@auto" is automatic; a text that begins with exactly
// "@auto-except:" excludes the rest (which may be empty); anything else is pinned whole.
void apply_display_pick_string(std::string_view text, uint64_t request_tag);
std::string display_pick_string();
// Automatic, avoiding `name`, request tag 0.
void pick_auto_except(std::string_view name);
// Back to plain automatic (tag 0) only while the generation is still `generation`, nothing
// is pinned and the exclusion is `name` (ASCII case-insensitive); otherwise nothing changes.
void clear_auto_except_if(uint64_t generation, std::string_view name);
std::optional<std::string> pinned_display();
std::optional<std::string> auto_exclusion();
// Output selection found the excluded output gone: clears the exclusion when it still holds
// exactly `seen`. The generation stays.
void drop_stale_auto_exclusion(std::string_view seen);
uint64_t display_pick_generation();
uint64_t display_pick_request_tag();
// The viewer's or the runtime's choice of a listed display: its origin goes into the origin
// cell first, then it is pinned (exclusion cleared, request tag 0, generation advanced).
void apply_selected_output(const DisplayEntry& entry);

// The capture target: the tag of the pick that the capture applied (its request tag, else
// its generation) and the device name it captures.
void set_capture_target(std::optional<std::string> device_name, uint64_t tag);
CaptureTarget current_capture_target();

// What the process learnt about its outputs (their list, an extent that measured empty)
// holds until the outputs change: until WM_DISPLAYCHANGE reaches one of the process's
// display windows, or the virtual screen's rectangle moves, or - for what those two miss,
// such as an output added as a clone while no display window runs - until
// kOutputsRecheckEvery has passed.
inline constexpr std::chrono::seconds kOutputsRecheckEvery{5};
struct OutputsStamp {
  uint64_t changes = 0;  // WM_DISPLAYCHANGE messages seen by then
  int32_t left = 0, top = 0, width = 0, height = 0;  // the virtual screen then
  std::chrono::steady_clock::time_point at{};  // the process clock then
  bool operator==(const OutputsStamp&) const = default;
};
// The outputs as they stand now (the process clock's time).
OutputsStamp outputs_stamp();
// Whether the outputs are the ones `then` saw and it is recent enough to rely on.
bool outputs_unchanged_since(const OutputsStamp& then);
// A display window of the process received WM_DISPLAYCHANGE.
void note_outputs_changed();

// The geometry cells. The extent cell starts empty; the origin cell at (0, 0).
std::optional<capture::Extent> cached_capture_extent();
// An empty extent empties the cell, so that its next reader measures again (forgetting a
// measurement that came out empty).
void store_capture_extent(capture::Extent extent);
// A measurement came out empty (no output to measure): remembered until the outputs change,
// so that the pointer events meanwhile do not each probe again.
void remember_empty_capture_extent();
bool empty_capture_extent_remembered();
Origin selected_output_origin();
void set_selected_output_origin(Origin origin);

// Tests only: the state of a process that has just started.
void reset_display_state_for_tests();

}  // namespace kv::displays
