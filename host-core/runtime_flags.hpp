// Process-wide flags of the host runtime that tasks and threads outside the run loop read.
#pragma once

namespace kv::runtime {

// Whether the host admits viewers: true when the process starts; the run loop clears it
// when the operator pauses the host (or tears the runtime down) and sets it again on
// resume. Read with one atomic load per question.
bool accepting();
// Stores the flag (an atomic swap) and answers the value it had.
bool set_accepting(bool on);

}  // namespace kv::runtime
