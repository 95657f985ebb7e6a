/*
 * Picks the clock the loop's handlers read and runs a driver's action list through the executor,
 * with the optional hook before it and the trace flush after it.
 */
#include "host-runtime/loop_handles.hpp"

namespace kv::runtime {

Clock& loop_clock(const LoopHandles& loop) { return loop.clock ? *loop.clock : process_clock(); }

session::Instant loop_now(const LoopHandles& loop) { return loop_clock(loop).mono_now(); }

void carry_out_actions(LoopHandles& loop, session::SessionActions actions, bool session_start_hook) {
  if (!loop.executor || !loop.actions || actions.empty()) return;
  bool ended = false;
  // Looked for up front, because the list is moved into the executor below.
  for (const auto& a : actions) {
    if (a.kind() == session::SessionActionKind::SessionEnded) ended = true;
  }
  if (session_start_hook) {
    PreApplyContext pre{loop.pairing_round, loop.video};
    loop.executor->pre_apply_actions(actions, pre);
  }
  loop.executor->apply_actions(std::move(actions), *loop.actions);
  if (ended && loop.media_tracing && loop.flush_route_stage_trace) loop.flush_route_stage_trace();
}

}  // namespace kv::runtime
