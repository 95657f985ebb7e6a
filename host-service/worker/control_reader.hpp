// The capture worker's control reader: the thread "kelvara-worker-control" reads the
// helper's control records, applies a display pick at once and hands every other setting
// to the capture loop through the control block. It is the worker's sign of life from the
// helper: when the pipe can no longer be read, or carries a record that does not parse,
// it raises `control_gone` and the capture loop ends the worker (a malformed record would
// otherwise leave the worker running without control for the rest of its life).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "host-service/frame_pipe/records.hpp"
#include "host-service/worker/control_state.hpp"
#include "platform/base/error.hpp"

namespace kv::displays {
class DisplayWorld;
}

namespace kv::win {
class PipeHandle;
}

namespace kv::service {

inline constexpr const char* kControlReaderThreadName = "kelvara-worker-control";

// Publishes one parsed record into the control block (a pick is applied by the caller).
void publish_control_record(WorkerControlState& state, const ControlRecord& record);

// Reads exactly `out.size()` bytes: blocks until they have all arrived; a stream that ends
// first is an error.
using ReadExact = std::function<Status(std::span<uint8_t> out)>;
Status read_exact(win::PipeHandle& pipe, std::span<uint8_t> out);

// Applies a display pick with its request tag (the record's pick generation).
using ApplyPick = std::function<void(std::string_view pick, uint64_t tag)>;

// The reader's loop until the pipe fails or a record is malformed; both end with
// `control_gone` raised. A record's requests and values are published before its pick is
// applied, so that the picture the pick brings finds the keyframe requests sent with it.
void run_control_reader(WorkerControlState& state, const ReadExact& read, const ApplyPick& apply_pick);

// The thread body: runs the loop on the pipe, then closes the pipe and drops its
// references.
void read_control_records(SharedWorkerControl state, win::PipeHandle pipe, std::shared_ptr<displays::DisplayWorld> world);

}  // namespace kv::service
