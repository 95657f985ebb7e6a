// The probe runtime: what kelvara-host-service-e2e runs in place of the host runtime. It
// records its process like the spawn probe (tests/peers/spawn_probe), keeps the host
// status's device id and relay state as the runtime does, takes operator commands through
// the runtime's command slot (recording "cmd KIND"; ArmPairing publishes a new panel with
// the codes 100001, 100002, ...; Teardown ends it), wraps a recording injector in the
// helper's input guard, and every 20 ms writes the frames it received from the helper into
// <root>/probe/<pid>.frames ("control HEX", "approved HEX") and follows the probe plan:
//   sleep | end | fail TEXT | exit N | segv | abort
//   confirm HEX   offer the frame to the pairing-confirm hook as from the relay
//                 (records "confirm taken" or "confirm passed")
//   key CODE      one key press through the guard (records "key CODE ok" or the refusal)
//   sas           the secure attention hook
// A command runs once per change of the plan's text (anything after '#' is ignored, so
// "key 36 #2" repeats a command).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "host-runtime/helper_hooks.hpp"

namespace kv::test {

boost::asio::awaitable<Status> run_probe_runtime(runtime::HelperHooks hooks);

std::filesystem::path probe_frames_file(uint32_t pid);

}  // namespace kv::test
