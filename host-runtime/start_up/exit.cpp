// The runtime's way out: the operator's teardown, off the network in a fixed order, and
// the exit that releases what the loop owns.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host-core/pairing/confirm.hpp"
#include "host-runtime/evidence/recorder.hpp"
#include "host-runtime/host_status.hpp"
#include "host-runtime/start_up/runtime_state.hpp"
#include "platform/base/log.hpp"

namespace kv::runtime::start_up {

namespace {

// Empties the command slot, clears the start latches and acknowledges the teardown.
void teardown_finalized(std::optional<Reply<std::monostate>> finalize) {
  if (!finalize) return;
  clear_ui_cmd_sender();
  clear_start_latches();
  KV_INFO(kRuntimeLoopTarget, "[KL-HOST] teardown finalized — start latch clear, a later start_host boots fresh");
  finalize->send(std::monostate{});
}

// The relay task writes what it still holds (the live session's end) and its close frame
// only on this thread, and the helper stops running its tasks once the loop has left: give
// the task those turns, a few seconds of real time at most, until its command queue closes.
constexpr std::chrono::seconds kRelayShutdownWait{3};
boost::asio::awaitable<void> await_relay_task_end(transport::RelayHandle& relay) {
  boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
  const auto limit = std::chrono::steady_clock::now() + kRelayShutdownWait;
  while (!relay.commands().is_closed() && std::chrono::steady_clock::now() < limit) {
    poll.expires_after(std::chrono::milliseconds(10));
    co_await poll.async_wait(boost::asio::use_awaitable);
  }
  if (!relay.commands().is_closed()) KV_WARN(kRuntimeLoopTarget, "[KL-HOST] relay task still running at teardown — leaving without it");
}

// Releases what the loop owns in the exit's order.
void release_in_exit_order(HostRuntimeState& st) {
  for (const async::Task& check : st.loop.lan_auth_checks.tasks) check.abort();
  st.loop.lan_auth_checks.tasks.clear();
  st.approved = {};
  st.external_control = {};
  st.periodic.reset();
  st.timers.reset();
  st.audio.reset();
  st.audio_enabled.reset();
  st.media.reset();
  st.action_context.media.reset();
  st.video = {};
  st.keep_awake.reset();
  st.file_provider.reset();
  st.file_service.reset();
  st.last_clipboard.reset();
  st.action_context.clipboard_images = nullptr;
  st.clipboard_images.reset();
  st.clipboard.reset();
  st.injector.reset();
  st.pairing_round.reset();
  st.discovery_task.abort();
  st.discovery_task = {};
  st.mdns_task.abort();
  st.mdns_task = {};
  st.lan_url.reset();
  st.driver.reset();
  st.display_notifier.reset();
  st.display_generation.reset();
  st.power_callbacks.reset();
  st.recovery_task.abort();
  st.recovery_task = {};
  st.services.spawn_host_reporter = nullptr;  // its relay handle clone goes with the relay
  st.relay = {};
  st.action_context.relay = nullptr;
  st.action_context.lan = nullptr;
  st.action_context.lan_enqueue = nullptr;
  st.lan.reset();  // what is left of the accept loop's handle goes without an abort
  st.commands = {};
  st.ingress = {};
  st.own_ingress = {};
  st.relay_url.clear();
  st.identity = HostIdentity{};
  st.hooks = HelperHooks{};
}

}  // namespace

void carry_out_actions(HostRuntimeState& st, session::SessionActions actions, bool pre_apply) {
  runtime::carry_out_actions(st.loop, std::move(actions), pre_apply);
}

boost::asio::awaitable<void> run_teardown(HostRuntimeState& st, Reply<std::monostate> ack) {
  KV_INFO(kRuntimeLoopTarget, "[KL-HOST] teardown requested — ending session, deregistering, releasing transports");
  set_accepting(false);
  carry_out_actions(st, session::end_session_for_operator_pause(*st.driver), false);
  if (st.routing) flush_route_stage_trace(*st.routing);
  set_media_running(*st.media, false, MediaRunReason::Teardown);
  if (st.keep_awake) st.keep_awake->release();
  pairing::disarm_pairing_code(st.driver->pairing);
  {
    auto status = lock_host_status();
    status->accepting = false;
    status->pairing.reset();
    status->session.reset();
    status->relay = kRelayDisconnected;
  }
  transport::relay_request_shutdown(st.relay);
  async::Task accept;
  {
    std::lock_guard lock(st.lan->accept_mu);
    accept = std::exchange(st.lan->accept_loop, async::Task());
  }
  if (accept) {
    // Aborting closes the listener and cancels whatever the loop awaits.
    accept.abort();
    co_await accept.join();
  }
  co_await await_relay_task_end(st.relay);
  // Every direct connection is closed before the acknowledgement: the closes are posted
  // to this thread, and one turn of it runs them.
  for (transport::LanConn& conn : st.lan->registry.remove_all()) {
    if (conn.close_connection) conn.close_connection();
  }
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  st.finalize.emplace(std::move(ack));
  KV_INFO(kRuntimeLoopTarget, "[KL-HOST] teardown transports released — leaving the runtime loop");
}

void leave_runtime(HostRuntimeState& st) {
  if (st.routing) flush_route_stage_trace(*st.routing);
  // The last session's record reaches the disk before the process can end; its prune is
  // left to the next session end.
  if (auto recorder = std::dynamic_pointer_cast<evidence::EvidenceRecorder>(st.rate.evidence)) {
    recorder->wait_for_store_work(/*skip_prunes=*/true);
  }
  teardown_finalized(std::exchange(st.finalize, std::nullopt));
  release_in_exit_order(st);
}

}  // namespace kv::runtime::start_up
