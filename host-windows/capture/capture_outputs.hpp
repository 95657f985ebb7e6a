// What capture needs of the display code: which output to capture, the process-wide
// output geometry, and the display pick and capture target that travel between the helper
// and the capture worker. The display code implements this interface (output enumeration
// and selection, the display pick, the geometry cells); capture only calls it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv::capture {

// One output that desktop duplication enumerates, in enumeration order.
struct OutputInfo {
  std::string adapter_name;  // the adapter's Description
  std::string device_name;   // the output's GDI device name, \\.\DISPLAYn
  uint32_t width = 0;        // of its desktop-coordinate rectangle
  uint32_t height = 0;
  int32_t left = 0;
  int32_t top = 0;
  uint32_t adapter_index = 0;
  uint32_t output_index = 0;
};

// The chosen output. `preferred`: chosen because its adapter name or device name contains
// the preference text, the raw KELVARA_VDD_MATCH setting taken whole (never split at "|");
// never set while that setting is unset (logged "virtual=").
struct OutputSelection {
  uint32_t adapter_index = 0;
  uint32_t output_index = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool preferred = false;
};

// The result of output selection: the candidates (an excluded output removed) and the
// choice, absent only when there is no candidate.
struct SelectedOutputs {
  std::vector<OutputInfo> outputs;
  std::optional<OutputSelection> selection;

  // The listed output with the selection's adapter and output index; nullptr without a
  // selection or a match.
  const OutputInfo* selected_output() const {
    if (!selection) return nullptr;
    for (const auto& o : outputs)
      if (o.adapter_index == selection->adapter_index && o.output_index == selection->output_index) return &o;
    return nullptr;
  }
};

// The capture target: the request tag of the pick that capture applied and the device
// name of the output it captures.
struct CaptureTarget {
  uint64_t tag = 0;
  std::optional<std::string> device_name;
};

class CaptureOutputs {
 public:
  virtual ~CaptureOutputs() = default;

  // Output selection: enumerates afresh, applies the display pick, and stores the chosen
  // output's origin in the origin cell.
  virtual SelectedOutputs select_capture_output() = 0;
  // The cached capture extent, measured (probe_duplication_extent, else the primary
  // screen's metrics) and cached when the cell is empty.
  virtual std::pair<uint32_t, uint32_t> capture_extent() = 0;
  // Compares the metrics' units with the capture extent and logs the result.
  virtual void check_geometry_units(uint32_t width, uint32_t height) = 0;

  // For the capture thread.
  virtual uint64_t display_pick_generation() = 0;
  virtual uint64_t display_pick_request_tag() = 0;
  virtual std::optional<std::string> pinned_display() = 0;
  virtual void set_capture_target(std::optional<std::string> device_name, uint64_t tag) = 0;
  virtual CaptureTarget current_capture_target() = 0;
  virtual std::pair<int32_t, int32_t> selected_output_origin() = 0;
  virtual void set_capture_extent(uint32_t width, uint32_t height) = 0;
};

}  // namespace kv::capture
