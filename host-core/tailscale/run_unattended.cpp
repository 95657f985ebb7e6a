/*
 * Reads whether the Tailscale daemon is set to run unattended and folds failures into a state
 * instead of an error. It asks for the status first and, unless a sign-in is pending, for the
 * preferences second. The reading can be awaited as a coroutine, run to its end on the calling
 * thread, or run on a separate named thread that the caller joins.
 */
#include "host-core/tailscale/run_unattended.hpp"

#include <memory>

#include "core/async/task.hpp"
#include "host-core/tailscale/answers.hpp"
#include "host-core/tailscale/local_api_client.hpp"
#include "platform/base/log.hpp"
#include "platform/base/thread.hpp"

namespace kv::tailscale {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRunUnattendedTarget = "host_core::tailscale_whois";

// Keeps an absent daemon apart from the other failures: a denied pipe, a timeout and a malformed
// answer become Unreadable.
TailscaleState state_of_failure(const LocalApiError& error) {
  return error.kind == LocalApiError::Kind::NotDetected ? TailscaleState::not_detected() : TailscaleState::unreadable();
}

asio::awaitable<TailscaleState> ask_daemon() {
  auto status = co_await tailscale_localapi_request(LocalApiRequest::status());
  if (auto* error = std::get_if<LocalApiError>(&status)) co_return state_of_failure(*error);
  // Any other backend state, none, or a body that is not JSON: the prefs decide.
  if (read_backend_state(std::get<std::string>(status)) == "NeedsLogin") co_return TailscaleState::needs_login();

  // This is a separate exchange with its own deadline, so one reading can wait for up to two
  // timeouts.
  auto prefs = co_await tailscale_localapi_request(LocalApiRequest::prefs());
  if (auto* error = std::get_if<LocalApiError>(&prefs)) co_return state_of_failure(*error);
  const auto force = read_force_daemon(std::get<std::string>(prefs));
  co_return force ? TailscaleState::forced(*force) : TailscaleState::unreadable();
}

}  // namespace

asio::awaitable<TailscaleState> read_tailscale_run_unattended() {
  const TailscaleState state = co_await ask_daemon();
  KV_DEBUG(kRunUnattendedTarget, "[KL-HOST] tailscale run-unattended reading",
           log::display("reading", tailscale_state_debug_text(state)));
  co_return state;
}

// Blocks the calling thread until the coroutine ends; an exception, such as one from a cancelled
// exchange, comes out as Unreadable.
TailscaleState read_tailscale_run_unattended_blocking() {
  try {
    return async::block_on(read_tailscale_run_unattended());
  } catch (...) {
    return TailscaleState::unreadable();
  }
}

void tailscale_unattended_thread_main(std::optional<TailscaleState>& out) {
  try {
    out = read_tailscale_run_unattended_blocking();
  } catch (...) {
    out.reset();
  }
}

TailscaleState spawn_tailscale_unattended_reader() {
  // Written by the thread before it ends; the join makes it visible here.
  auto reading = std::make_shared<std::optional<TailscaleState>>();
  auto thread = try_spawn_named_thread(std::string(kUnattendedReaderThread),
                                       [reading] { tailscale_unattended_thread_main(*reading); });
  if (!thread.ok()) return TailscaleState::unreadable();
  // The caller blocks here until the reading is done. No value afterwards means the thread body
  // caught an exception, and that also reads as Unreadable.
  thread->join();
  return reading->value_or(TailscaleState::unreadable());
}

}  // namespace kv::tailscale
