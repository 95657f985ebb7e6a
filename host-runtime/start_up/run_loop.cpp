// The runtime's select loop: one event a turn, each handed to its handler, until an
// essential source closes or a teardown leaves; then the exit.
#include "host-runtime/inbound_frames.hpp"
#include "host-runtime/media_routing.hpp"
#include "host-runtime/start_up/runtime_state.hpp"
#include "host-runtime/virtual_display_helpers.hpp"
#include "platform/base/log.hpp"

namespace kv::runtime::start_up {

namespace {

// The loop's answer to one event: go on, or leave through the exit.
enum class Turn { next, leave };

Turn closed_essential(size_t source) {
  // The runtime still completes with success; the closed source is named.
  KV_ERROR(kRuntimeLoopTarget, "[KL-HOST] runtime loop leaving: an essential channel closed",
           log::field("source", runtime_source_name(source)));
  return Turn::leave;
}

boost::asio::awaitable<Turn> dispatch(HostRuntimeState& st, Events::Event ev) {
  switch (ev.index()) {
    case 0: {
      auto& e = std::get<0>(ev);
      if (!e.item) {
        st.external_present = false;
        st.external_control = {};
        co_return Turn::next;
      }
      route_external_control_frame(st.loop, std::move(*e.item));
      co_return Turn::next;
    }
    case 1: {
      auto& e = std::get<1>(ev);
      if (!e.item) {
        st.approved_present = false;
        st.approved = {};
        co_return Turn::next;
      }
      reenter_approved_frame(st.loop, std::move(*e.item));
      co_return Turn::next;
    }
    case 2: {
      auto& e = std::get<2>(ev);
      if (!e.item) co_return closed_essential(2);
      co_await handle_transport_event(st.loop, std::move(*e.item));
      co_return Turn::next;
    }
    case 3: {
      auto& e = std::get<3>(ev);
      if (!e.item) co_return closed_essential(3);
      if (e.item->is<ui_cmd::Teardown>()) {
        co_await run_teardown(st, std::move(e.item->as<ui_cmd::Teardown>().ack));
        co_return Turn::leave;
      }
      if (e.item->is<ui_cmd::DecideTailnetPairing>()) {
        co_await settle_operator_decision(st.loop, std::move(e.item->as<ui_cmd::DecideTailnetPairing>()));
        co_return Turn::next;
      }
      handle_operator_command(st.loop, st.operator_inputs, std::move(*e.item));
      co_return Turn::next;
    }
    case 5: {
      auto& e = std::get<5>(ev);
      if (!e.item) co_return closed_essential(5);
      route_encoded_video(*st.routing, st.action_context, *e.item);
      co_return Turn::next;
    }
    case 6: {
      auto& e = std::get<6>(ev);
      if (!e.item) {
        st.audio.reset();  // audio stays off for the rest of the loop
      } else {
        route_encoded_audio(st.action_context, *e.item);
      }
      co_return Turn::next;
    }
    case 16:
      panic("runtime select: every source disabled");
    default:
      // Timer ticks go to the periodic handlers; the housekeeping timer has none.
      if (st.periodic) st.periodic->on_tick(static_cast<RuntimeSource>(ev.index()), st.action_context);
      co_return Turn::next;
  }
}

uint16_t loop_top_mask(const HostRuntimeState& st) {
  uint16_t mask = 0;
  if (!st.external_present) mask |= source_bit(RuntimeSource::ExternalControl);
  if (!st.approved_present) mask |= source_bit(RuntimeSource::Approved);
  if (video_waits_for_relay(st.driver ? &*st.driver : nullptr, st.relay)) mask |= source_bit(RuntimeSource::Video);
  if (!st.audio) mask |= source_bit(RuntimeSource::Audio);
  return mask;
}

}  // namespace

boost::asio::awaitable<void> run_loop_until_exit(StartContext& c) {
  HostRuntimeState& st = c.st;
  // The waker outlives the exit's release of the receivers it was set on.
  async::LoopWaker waker(c.clock, c.options.idle);
  for (auto* rx : {&st.ingress}) rx->set_waker(waker.waker());
  st.commands.set_waker(waker.waker());
  st.video.set_waker(waker.waker());
  if (st.audio) st.audio->set_waker(waker.waker());
  if (st.external_present) st.external_control.set_waker(waker.waker());
  if (st.approved_present) st.approved.set_waker(waker.waker());
  Select select(c.options.select_seed);
  KV_INFO(kRuntimeLoopTarget, "[KL-ACCEPTING] consumer loop ready — queued UiCmds drain from here");
  for (;;) {
    // A viewer's monitor removal waiting for capture to move.
    process_pending_monitor_removal(st.action_context);
    Select::Slots slots;
    slots.external_control = &st.external_control;
    slots.approved = &st.approved;
    slots.ingress = &st.ingress;
    slots.command = &st.commands;
    slots.video = &st.video;
    slots.audio = st.audio ? &*st.audio : nullptr;
    st.timers->fill(slots.timers);
    select.arm(slots, loop_top_mask(st));
    auto ev = co_await select.next(waker);
    if (co_await dispatch(st, std::move(ev)) == Turn::leave) break;
  }
  leave_runtime(st);
}

}  // namespace kv::runtime::start_up
