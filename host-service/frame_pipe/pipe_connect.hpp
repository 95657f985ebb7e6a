// The capture worker's end of its session pipes: it opens the frame pipe (write only) and
// then the control pipe (read only) as a client, retrying every 500 ms until the helper's
// instances exist. An instance counts only when its server is LocalSystem in the worker's
// own session: a pipe that another account created first is closed again and never used,
// so no other account receives the user's desktop or steers the encoder.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "platform/win/namedpipe.hpp"

namespace kv::service {

inline constexpr std::chrono::seconds kWorkerPipeConnectTimeout{30};
inline constexpr std::chrono::milliseconds kWorkerPipeRetry{500};

// Whether the process serving the pipe that `pipe` reached is LocalSystem in this
// process's session (GetNamedPipeServerProcessId and the processes of the session).
Status check_pipe_server(const win::PipeHandle& pipe);

// Opens the pipe for reading only (`read_only`) or writing only, retrying every 500 ms
// whatever the failure (missing, busy, refused, or served by the wrong process: logged
// once per call) until `timeout` has passed; then "could not connect to <name> within
// <N>s: <last error>". Sleeps on the calling thread (on `clock`, else the process clock).
Result<win::PipeHandle> connect_frame_pipe(std::string_view name, std::chrono::milliseconds timeout, bool read_only,
                                           Clock* clock = nullptr);

}  // namespace kv::service
