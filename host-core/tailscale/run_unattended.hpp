// The daemon's run-unattended setting ("ForceDaemon"), reduced to one TailscaleState. The
// reading runs on its own short-lived thread "kl-ts-unattended" with a private
// single-threaded io_context, so a caller on any thread (the blocking pool's, for the
// readiness report) simply blocks until it ends: within about 6 s even when the daemon
// hangs (two questions of at most 3 s each).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "host-core/tailscale/facts.hpp"

namespace kv::tailscale {

inline constexpr std::string_view kUnattendedReaderThread = "kl-ts-unattended";

// Starts the thread, waits for it and answers its reading; Unreadable when the thread
// cannot be started or ends by an exception.
TailscaleState spawn_tailscale_unattended_reader();
// The thread's body: leaves the reading in `out` (nothing when it ended by an exception).
void tailscale_unattended_thread_main(std::optional<TailscaleState>& out);
// Runs the reading on a private io_context on the calling thread; Unreadable when that
// cannot be done.
TailscaleState read_tailscale_run_unattended_blocking();
// The status question (NotDetected; NeedsLogin, after which the prefs are not asked), then
// the prefs question ("ForceDaemon" decides); any other failure is Unreadable. Logs one
// DEBUG line with the reading, however it ends.
boost::asio::awaitable<TailscaleState> read_tailscale_run_unattended();

}  // namespace kv::tailscale
