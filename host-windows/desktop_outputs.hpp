// The machine's own display world and the capture's view of any display world.
#pragma once

#include <memory>
#include <vector>

#include "host-windows/capture/capture_outputs.hpp"
#include "host-windows/displays.hpp"

namespace kv::displays {

// The machine's display world: output enumeration and selection (host-windows/output_select),
// the process-wide display pick, capture target and geometry cells (display_pick; every
// world of the process shares them), the cursor, the display and power notifiers
// (display_notify, power) and the console display state, SendInput, and the virtual display
// driver's control device and owner (vdd_control, vdd_owner); the topology owner answers
// as the absent world does.
std::shared_ptr<DisplayWorld> desktop_output_world();

// One enumerated output as the capture code lists it.
capture::OutputInfo to_capture_output(const OutputInfo& output);

// The capture extent measured afresh: a throw-away duplication of the output that the
// world's selection chooses, else the primary screen's metrics (a failed probe is not
// logged). A measurement that comes out empty is remembered until the outputs change
// (display_pick.hpp): until then the measurement is empty without a probe.
capture::Extent measure_capture_extent(DisplayWorld& world);

// The capture code's interface over a display world: selection, geometry, the pick and the
// capture target go to the world; an empty extent cell is measured (measure_capture_extent)
// and stored when the measurement is not empty; the units check compares the metrics with the extent.
std::shared_ptr<capture::CaptureOutputs> capture_outputs_of(std::shared_ptr<DisplayWorld> world);

}  // namespace kv::displays
