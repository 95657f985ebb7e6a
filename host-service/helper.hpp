// The helper process (`--helper --session N`): LocalSystem in the console session. It
// settles the machine-wide identity, attaches its thread to the input desktop, starts its
// local tasks (the input-desktop follower every 250 ms, the host-status publisher every
// second, the pairing command pipe), hands the host runtime its hooks and runs it until it ends; then it stops its
// tasks, declines a held pairing confirm and deletes host-status.json.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "host-runtime/helper_hooks.hpp"
#include "host-runtime/worker_pipes.hpp"
#include "host-service/desktop_kind.hpp"
#include "host-service/host_status_file.hpp"
#include "host-service/input_desktop.hpp"
#include "host-service/pairing_pipe.hpp"
#include "host-windows/keymap.hpp"
#include "host-service/store_dacl.hpp"  // kHelperTarget
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "platform/win/namedpipe.hpp"

namespace kv::service {

inline constexpr uint32_t kHelperProtocol = 2;
inline constexpr size_t kWorkerFrameCapacity = 2;
inline constexpr size_t kControlFrameCapacity = 8;
inline constexpr size_t kApprovedFrameCapacity = 1;
inline constexpr std::string_view kRuntimeUnavailable = "the host runtime is not available in this build";

// The helper's identity settlement: enables SeTcbPrivilege (a failure is only logged, the
// console user's store then cannot be looked up) and settles the machine-wide identity,
// pinning the state directory to it.
Status settle_helper_identity(uint32_t session);

// What the helper runs that lives outside it.
struct HelperOptions {
  // The host runtime; empty: the helper ends with kRuntimeUnavailable once its tasks ran.
  runtime::HostRuntimeEntry runtime;
  // Settles the machine-wide identity and pins the state directory, before anything else.
  std::function<Status(uint32_t session)> settle_identity = settle_helper_identity;
  // The capture worker's pipes; the absent ones keep all capture in the helper.
  std::shared_ptr<runtime::WorkerPipes> pipes = runtime::absent_worker_pipes();
  // When set, makes the pipes on the helper's async runtime at its start (replacing `pipes`).
  std::function<std::shared_ptr<runtime::WorkerPipes>(const boost::asio::any_io_executor&)> worker_pipes;
  // The desktop update-state mirror the publisher drives every fifth second, on the run
  // loop, so it must never wait; empty: none (the product's: poll_desktop_update_state).
  UpdateStateMirror update_mirror;
  // The injector's key table: the input guard counts the keys it maps to Enter.
  KeyToVk key_to_vk = keymap::mac_keycode_to_vk;
  // The live allow-file-transfer setting that the file pipe's gate reads; empty: off.
  std::function<bool()> file_transfer_allowed;
  // Refreshes the service binary from the desktop app's signed copy (the pairing pipe's
  // "refresh_service_binary"); empty: refused as not available (the product's:
  // self_refresh_service_binary).
  std::function<Result<std::string>()> refresh_service_binary;
  // The clock of the local tasks; null: the process clock.
  Clock* clock = nullptr;
  // The pairing pipe's name, claimed before the settlement (run_helper_process); none:
  // the pipe task claims it.
  std::shared_ptr<win::PipeServer> pairing_pipe;
  std::optional<PairingPipeClaimError> pairing_pipe_error;  // why that claim failed, already logged
};

// The helper as the product runs it: the host runtime on this machine's platform, the
// capture worker's pipes over the runtime's display world, the live allow-file-transfer
// setting for the file pipe's gate.
HelperOptions default_helper_options();

// The file pipe's availability: a worker attached, file transfer allowed, a user logged on
// to the session, and not a secure desktop (kinds 1 to 3; any other value is ordinary).
// A release of a dropped transfer (closing a pull, aborting a push) needs the worker only.
runtime::FilePipeGate make_file_pipe_gate(KindCell kind, uint32_t session, std::function<bool()> allowed);

// The helper's async main on the helper's single-threaded runtime; the runtime's result,
// or the error of a failed start-up step.
boost::asio::awaitable<Status> run_helper_session(uint32_t session, HelperOptions options);

// The helper mode's whole life: its log, the pairing pipe's name, the settlement, DPI
// awareness, its runtime.
Status run_helper_process(uint32_t session, HelperOptions options);

}  // namespace kv::service
