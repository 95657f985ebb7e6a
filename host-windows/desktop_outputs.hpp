// The machine's own desktop outputs as capture needs them: what desktop duplication
// enumerates, the display world of a build whose display code serves only the capture of
// the primary output, and the capture's view of any display world.
#pragma once

#include <memory>
#include <vector>

#include "host-windows/capture/capture_outputs.hpp"
#include "host-windows/displays.hpp"

namespace kv::displays {

// Every output of every DXGI adapter, in enumeration order; empty when the factory cannot
// be created or an adapter or output cannot describe itself.
std::vector<OutputInfo> enumerate_duplication_outputs();

// The primary output: adapter 0 output 0, else the first one listed; none when empty.
const OutputInfo* primary_output(const std::vector<OutputInfo>& outputs);

// A display world that selects the primary output for capture and keeps its origin, the
// capture extent (measured on first demand and cached) and the capture target, reads the
// cursor and injects input with SendInput; the pick stays automatic at generation 0, and
// everything else answers as the absent world does.
std::shared_ptr<DisplayWorld> desktop_output_world();

// One enumerated output as the capture code lists it.
capture::OutputInfo to_capture_output(const OutputInfo& output);

// The capture extent measured afresh: a throw-away duplication of the output that the
// world's selection chooses, else the primary screen's metrics (a failed probe is not
// logged).
capture::Extent measure_capture_extent(DisplayWorld& world);

// The capture code's interface over a display world: selection, geometry, the pick and the
// capture target go to the world; an empty extent cell is measured (measure_capture_extent)
// and stored; the units check compares the metrics with the extent.
std::shared_ptr<capture::CaptureOutputs> capture_outputs_of(std::shared_ptr<DisplayWorld> world);

}  // namespace kv::displays
