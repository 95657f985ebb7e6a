/*
 * Runs the host's periodic work: on_tick maps a timer source to one handler, which acts on the
 * objects in the ActionContext. What must survive between ticks is kept in members for the
 * display, the cursor and the heartbeat. established() gates the desktop-state, clipboard-sync,
 * cursor and heartbeat work, so these wait for a finished handshake and a usable route. In the
 * capture tick the display is re-advertised before the cursor is sent, because the cursor is
 * clamped to the extent last advertised. The heartbeat samples the queue on its ticks and reports
 * a window at a time, from differences between running totals.
 */
#include "host-runtime/periodic_timers.hpp"

#include <algorithm>
#include <cmath>

#include "host-core/pairing/confirm.hpp"
#include "host-core/session/encrypted_frames.hpp"
#include "host-core/transport/lan/lan_registry.hpp"
#include "host-core/transport/relay.hpp"
#include "host-runtime/evidence.hpp"
#include "host-runtime/host_runtime.hpp"
#include "host-runtime/host_status.hpp"
#include "host-runtime/media_control.hpp"
#include "host-runtime/media_threads.hpp"
#include "host-runtime/runtime_slots.hpp"
#include "host-runtime/session_services.hpp"
#include "host-runtime/transfer_actions.hpp"
#include "platform/base/log.hpp"
#include "proto/control.hpp"
#include "proto/frame_stats.hpp"
#include "proto/notices.hpp"

namespace kv::runtime {

namespace {

constexpr std::string_view kPeriodicTimersTarget = kHostRuntimeTarget;

// The live session when its handshake is complete and it has a route.
const session::LiveSession* established(const ActionContext& context) {
  // The returned pointer refers into driver->live, so it must be fetched again after a step that
  // may end the session, as desktop_state_tick does.
  if (!context.driver || !context.driver->live) return nullptr;
  const session::LiveSession& live = *context.driver->live;
  if (!live.established() || !(live.route.is_relay() || live.route.is_lan())) return nullptr;
  return &live;
}

bool send_routed_frame(ActionContext& context, std::optional<session::RoutedFrame> routed) {
  // A missing frame and a failed send both give false, so a caller can update its memory of what
  // the viewer has on true alone.
  if (!routed) return false;
  return send_on_route(context, routed->route, std::move(routed->frame));
}

// A NaN operand yields the other one.
double nan_max(double a, double b) {
  // std::max and std::min compare with <, which is false for NaN, so their result would depend on
  // operand order. Testing first removes that; two NaN operands still yield NaN.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}
double nan_min(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

// A total that went back, for example after a new connection starts counting afresh, gives 0 and
// not a huge wrapped value: now 100 and last 900 yield 0.
uint64_t floored_delta(uint64_t now, uint64_t last) { return now >= last ? now - last : 0; }

// The sequence numbers span 0 to 65535, so -1 cannot be mistaken for a real one.
int64_t seq_or_minus_one(const std::optional<uint16_t>& seq) { return seq ? static_cast<int64_t>(*seq) : -1; }

}  // namespace

double relay_video_ceiling(double class_ceiling, double upper_bound, double headroom, double delivered) {
  // The class ceiling is the floor of both terms, and the smaller term wins. With class 10, upper
  // bound 40 and headroom 1.5, a delivered rate of 16 gives min(40, 24) = 24, and a rate of 4
  // gives min(40, 10) = 10. A NaN delivered rate also falls back to 10.
  return nan_min(nan_max(class_ceiling, upper_bound), nan_max(class_ceiling, headroom * delivered));
}

void request_keyframe_after_lan_stale_drop(bool flag, MediaCtl& media) {
  if (!flag) return;
  // Frames that refer to dropped ones cannot be decoded, so the stream has to restart from a
  // keyframe.
  media.force_keyframe().store(true);
  KV_INFO(kPeriodicTimersTarget, "[KL-HOST-LAN-STALE] direct writer dropped stale video — keyframe requested");
}

PeriodicTimers::PeriodicTimers(TimerHooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.world) hooks_.world = displays::absent_display_world();
  // The first accounting window is measured from construction.
  heartbeat_.last_window = clock().mono_now();
}

// Records an extent as already announced without sending it, so readvertise_display_info stays
// quiet until the extent or the display generation differs.
void PeriodicTimers::set_advertised(capture::Extent extent, uint64_t display_generation) {
  display_.last_extent = extent;
  display_.last_display_generation = display_generation;
}

Clock& PeriodicTimers::clock() const { return hooks_.clock ? *hooks_.clock : process_clock(); }

displays::DisplayWorld& PeriodicTimers::world() const { return *hooks_.world; }

// The pre_apply flag reaches the hook alone; the fallback through apply_actions does not use it.
// An empty list returns early, so the hook is not called for nothing.
void PeriodicTimers::carry_out(session::SessionActions actions, bool pre_apply, ActionContext& context) {
  if (actions.empty()) return;
  if (hooks_.carry_out) {
    hooks_.carry_out(std::move(actions), pre_apply);
  } else {
    apply_actions(std::move(actions), context);
  }
}

// True means that the source belongs to these timers, even if its handler found nothing to do;
// false leaves the source to the caller.
bool PeriodicTimers::on_tick(RuntimeSource source, ActionContext& context) {
  switch (source) {
    case RuntimeSource::Session: session_tick(context); return true;
    case RuntimeSource::TopologyHold: topology_hold_tick(context); return true;
    case RuntimeSource::DesktopState: desktop_state_tick(context); return true;
    case RuntimeSource::MediaStatus: media_status_tick(context); return true;
    case RuntimeSource::AudioRetry: audio_retry_tick(context); return true;
    case RuntimeSource::ClipboardPoll: clipboard_poll_tick(context); return true;
    case RuntimeSource::Transfer: transfer_tick(context); return true;
    case RuntimeSource::CaptureWatch: capture_watch_tick(context); return true;
    case RuntimeSource::DepthHeartbeat: depth_heartbeat_tick(context); return true;
    default: return false;
  }
}

// ---------------------------------------------------------------------------------------
// 5 s: pairing expiry and the driver's tick

void PeriodicTimers::session_tick(ActionContext& context) {
  const auto now = clock().mono_now();
  // The slot may be unset, or set but without a round, so both are tested before the expiry.
  if (hooks_.pairing_round && *hooks_.pairing_round && pairing::pairing_round_expired(**hooks_.pairing_round, now)) {
    // The round lives in three places: the loop's slot, the driver and the panel. They are cleared
    // together, so the panel does not go on showing a code that the driver has dropped.
    hooks_.pairing_round->reset();
    if (context.driver) pairing::disarm_pairing_code(context.driver->pairing);
    lock_host_status()->pairing.reset();
    KV_INFO(kPeriodicTimersTarget, "pairing round expired — re-arm from the panel");
  }
  // Runs after the expiry step, so the driver ticks with an expired code already disarmed.
  if (context.driver) carry_out(session::tick_session_driver(*context.driver, now), true, context);
}

// ---------------------------------------------------------------------------------------
// 500 ms: topology handover

void PeriodicTimers::topology_hold_tick(ActionContext&) {
  if (!hooks_.tick_topology_handover) return;
  // The hook runs before the status lock is taken, and the takeover notice is cleared when it
  // reports true.
  if (hooks_.tick_topology_handover()) lock_host_status()->desktop_takeover.reset();
}

// ---------------------------------------------------------------------------------------
// 1 s: display wake recheck, desktop state and the live file gate

void PeriodicTimers::desktop_state_tick(ActionContext& context) {
  if (!established(context)) return;
  if (hooks_.display_wake_recheck) hooks_.display_wake_recheck(context);
  const session::LiveSession* live = established(context);
  if (!live) return;  // the wake may have ended the session

  // Without the callback the console lock state stands in: 1 when locked, 0 otherwise.
  const uint8_t state = context.desktop_kind ? context.desktop_kind() : (console_session_locked(world()) ? 1 : 0);
  // A slot in the context takes precedence over the member, so code sharing that slot works from
  // the same last state.
  std::optional<uint8_t>& last = context.last_desktop_state ? *context.last_desktop_state : own_desktop_state_;
  // An empty optional differs from every state, so the first tick with a session sends even when
  // the state is 0.
  if (last != state) {
    last = state;
    const bool sent = send_on_route(context, live->route, proto::encode_secure_desktop_state(state, ""));
    KV_INFO(kPeriodicTimersTarget, "[KL-HOST] desktop-state changed — re-emitted to viewer", log::field("state", state),
            log::field("sent", sent));
  }

  if (!hooks_.rederive_file_gate_live) return;
  // Asked on each tick that gets this far, not just after a state change; the hook answers none
  // when there is nothing to advertise. Every nonzero state counts as locked.
  auto gate = hooks_.rederive_file_gate_live(state != 0);
  if (!gate) return;
  const bool sent = send_on_route(context, gate->routed.route, std::move(gate->routed.frame));
  KV_INFO(kPeriodicTimersTarget, "[KL-HOST-FS] file caps re-advertised mid-session — desktop lock state changed",
          log::field("desktop_state", state), log::field("interactive_user", gate->interactive_user),
          log::field("fs_browse", gate->fs_browse),
          log::field("blob_caps", context.driver ? context.driver->file_gate.capability_bits : uint8_t{0}),
          log::field("file_service", gate->file_service), log::field("sent", sent));
}

// ---------------------------------------------------------------------------------------
// 1 s: the media section of the host status

void PeriodicTimers::media_status_tick(ActionContext& context) {
  if (!context.media) return;
  // This lock lasts for the one statement. The snapshot is built unlocked and the lock is taken
  // again for the write, so sampling does not hold up other users of the status.
  const bool session_present = lock_host_status()->session.has_value();
  std::optional<AbrStatus> abr = context.rate ? build_media_stats_sample(*context.rate) : std::nullopt;
  auto snapshot = build_rate_snapshot(rate_sample_, *context.media, session_present, std::move(abr), clock().mono_now());
  auto status = lock_host_status();
  if (status->media != snapshot) status->media = std::move(snapshot);
}

// ---------------------------------------------------------------------------------------
// 25 ms: the audio configuration retry

void PeriodicTimers::audio_retry_tick(ActionContext& context) {
  // The retry needs both its stored state and the resend call. Whether it is due is left to
  // fire_due_audio_config_retry, which gets the monotonic time.
  if (!context.audio_retry || !context.audio_config_resend) return;
  (void)fire_due_audio_config_retry(*context.audio_retry, *context.audio_config_resend, clock().mono_now());
}

// ---------------------------------------------------------------------------------------
// 700 ms: the local clipboard

void PeriodicTimers::clipboard_poll_tick(ActionContext& context) {
  if (context.clipboard) context.clipboard->run_due_wipe();  // with or without a session
  const bool auto_sync = clipboard_auto_sync();
  if (!context.clipboard || !auto_sync) return;
  const session::LiveSession* live = established(context);
  // The peer's text flag gates images as well, because the poll below serves both kinds of
  // content.
  if (!live || !live->peer.clipboard_text) return;
  auto change = context.clipboard->poll_change_marked();
  if (!change) return;
  if (auto* text = std::get_if<clipboard::ClipboardText>(&change->content)) {
    if (send_routed_frame(context, session::seal_clipboard_text(*context.driver, text->text, change->sensitive))) {
      KV_DEBUG(kPeriodicTimersTarget, "[KL-HOST] clipboard auto-synced", log::field("bytes", text->text.size()),
               log::field("sensitive", change->sensitive));
    }
    return;
  }
  // Text has returned above, so the content must be an image here; std::get throws for another
  // alternative.
  auto& image = std::get<clipboard::ClipboardImage>(change->content);
  const uint8_t peer_caps = live->peer.file_caps;
  KV_INFO(kPeriodicTimersTarget, "[KL-HOST] clipboard image detected locally", log::field("bytes", image.png.size()),
          log::field("peer_caps", peer_caps));
  if (!context.clipboard_images) return;  // the image is released
  // The chunk size follows the session's rate class, with a separate size for the cellular relay
  // class.
  const uint32_t chunk = session_rate_class_byte(context) == static_cast<uint8_t>(RateClass::CellularRelay)
                             ? kClipboardChunkCellular
                             : kClipboardChunk;
  auto offer = context.clipboard_images->offer_image(peer_caps, std::move(image.png), change->sensitive, chunk,
                                                     elapsed_ms_since_start());
  if (offer) send_queued_messages(context, files::QueuedMessages{std::move(*offer)});
}

// ---------------------------------------------------------------------------------------
// 10 ms: file and clipboard-image transfers

void PeriodicTimers::transfer_tick(ActionContext& context) {
  if (!context.file_service && !context.clipboard_images) return;
  // One reading serves both services, so their ticks in this pass agree on the time.
  const uint64_t now_ms = elapsed_ms_since_start();
  if (files::FileService* fs = context.file_service) {
    // Stays 0 without an established session, or when the object behind the route is absent.
    uint64_t depth = 0;
    if (const session::LiveSession* live = established(context)) {
      if (live->route.is_relay()) {
        depth = context.relay ? transport::relay_queued_bytes(*context.relay) : 0;
      } else if (context.lan) {
        depth = transport::lan_conn_queued_bytes(*context.lan, live->route.conn);
      }
    }
    // Route depth and video rate are handed over before tick(), so the messages it queues are
    // chosen with this pass's figures.
    fs->set_route_depth(depth);
    if (context.media) fs->sample_video_send_rate(context.media->routed_video_bytes.load(), now_ms);
    send_queued_messages(context, fs->tick(now_ms));
    const bool active = fs->take_browse_activity();
    // Fresh activity moves the stamp forward, which restarts the quiet period tested below.
    if (active) fs->set_last_browse_ms(now_ms);
    const auto last = fs->last_browse_ms();
    // Browsing stays shown until kBrowseQuietMs has passed since the last activity. The now >=
    // last test guards the unsigned subtraction: last 1000 and now 900 would otherwise wrap to a
    // huge value.
    const bool browsing = active || (last && now_ms >= *last && now_ms - *last < kBrowseQuietMs);
    const uint32_t transfers = fs->transfers_in_use();
    // This guard ends with the block, so the image part below can take the lock afresh.
    auto status = lock_host_status();
    if (status->fs_browsing != browsing) status->fs_browsing = browsing;
    if (status->fs_transfers != transfers) status->fs_transfers = transfers;
  }
  if (clipboard::ClipboardImageTransfers* images = context.clipboard_images) {
    send_queued_messages(context, images->tick(now_ms));
    auto text = clipboard_image_status_text(images->sending(), images->receiving(), images->inbound_progress());
    auto status = lock_host_status();
    if (status->clipboard_image != text) status->clipboard_image = std::move(text);
  }
}

// ---------------------------------------------------------------------------------------
// 100 ms: capture health, DISPLAY_INFO and the cursor

void PeriodicTimers::capture_watch_tick(ActionContext& context) {
  if (!context.media) return;
  // 1. A capture that keeps failing ends the session once per failure run.
  const uint32_t failures = context.media->capture_failures.load();
  const bool was_latched = capture_latch_;
  // The latch holds for as long as the count is nonzero and opens at 0. With N as the limit, the
  // readings N-1, N, N+1, 0, N end the session at the second and the fifth. A count that sinks
  // below N without reaching 0 does not arm it again.
  capture_latch_ = failures != 0 && (failures >= kCaptureFailuresToEnd || capture_latch_);
  if (failures >= kCaptureFailuresToEnd && !was_latched) {
    KV_ERROR(kPeriodicTimersTarget, "screen capture will not restart — ending the session", log::field("consecutive_failures", failures));
    if (context.driver) carry_out(session::fail_active_session(*context.driver, kCaptureDiedReason), false, context);
  }
  // 2. DISPLAY_INFO.
  readvertise_display_info(context);
  // 3. The cursor.
  sync_cursor(context);
}

// Tells the viewer about a new size or layout. Two things are compared with the last announcement:
// the capture's extent and the generation counter of the outputs. The announced extent is then
// stored, and sync_cursor uses it as its bound.
void PeriodicTimers::readvertise_display_info(ActionContext& context) {
  const ExtentReading reading = read_extent(*context.media);
  const capture::Extent extent = reading.extent;
  const uint64_t g = hooks_.display_generation ? hooks_.display_generation->load() : 0;
  const uint64_t e = reading.generation;
  // An empty extent leaves the memory untouched, so the first real size afterwards still counts as
  // a change.
  if (extent.empty()) return;
  if (display_.last_extent == extent && g == display_.last_display_generation) return;
  // Covers a topology size announced ahead of the capture. Say 2560x1440 went out while the
  // capture still reads 1920x1080 at extent generation 7: the sizes differ, but repeating the old
  // one would undo the announcement. Once the capture reads 2560x1440 the test above returns; if
  // generation 8 still says 1920x1080, that size is announced.
  if (g == display_.last_display_generation && display_.replacement_active && e == display_.last_extent_generation) {
    return;
  }

  capture::Extent advertised = extent;
  if (g != display_.last_display_generation) {
    // The outputs changed: the live topology may know the new extent before the capture.
    displays::CaptureOutputs outputs = world().select_capture_output();
    // Without a selected output or a matching record, the capture's own extent is announced.
    if (outputs.selection) {
      const auto names = world().resolve_monitor_names();
      const auto labelled = world().label_displays(outputs.outputs, outputs.selection->adapter_index, names);
      std::vector<ExtentRecord> records;
      records.reserve(labelled.size());
      for (const auto& d : labelled) records.push_back({d.adapter_index, d.output_index, d.width, d.height});
      if (auto found = lookup_extent_by_ids(outputs.selection->adapter_index, outputs.selection->output_index, records)) {
        KV_INFO(kPeriodicTimersTarget, "[KL-HOST] re-advertise: replacement extent resolved from the live output topology",
                log::field("cap_w", found->first), log::field("cap_h", found->second));
        // A record with a zero side is ignored, so an unusable size does not replace the
        // capture's.
        if (found->first != 0 && found->second != 0) advertised = {found->first, found->second};
      }
    }
  }

  // Without the hook a single display is described, with the cursor at its centre: 1920x1080 gives
  // 960 and 540.
  std::vector<uint8_t> message =
      hooks_.advertise_display_topology
          ? hooks_.advertise_display_topology(advertised.width, advertised.height, hooks_.host_name)
          : proto::encode_single_display_topology(advertised.width, advertised.height, hooks_.host_name,
                                                  advertised.width * 0.5, advertised.height * 0.5);
  if (context.driver) send_routed_frame(context, session::route_display_info_to_session(*context.driver, std::move(message)));

  display_.last_extent = advertised;
  // Set when the announced size came from the topology and differs from the capture's; it enables
  // the early return above on later ticks.
  display_.replacement_active = advertised != extent;
  display_.last_extent_generation = e;
  // Must be computed before the next line overwrites the stored generation.
  const bool topology_changed = g != display_.last_display_generation;
  display_.last_display_generation = g;
  KV_INFO(kPeriodicTimersTarget, "[KL-HOST] re-advertised DISPLAY_INFO (capture extent and/or display topology changed)",
          log::field("cap_w", advertised.width), log::field("cap_h", advertised.height),
          log::field("cursor_x", advertised.width * 0.5), log::field("cursor_y", advertised.height * 0.5),
          log::field("topology_changed", topology_changed), log::field("topology_gen", g));
}

void PeriodicTimers::sync_cursor(ActionContext& context) {
  const session::LiveSession* live = established(context);
  if (!live || !live->peer.local_cursor) {
    // Forgetting the last position makes the first one after the peer turns its local cursor back
    // on go out, even if the pointer has not moved.
    cursor_.last_sent.reset();
    return;
  }
  // A recent reading from the worker is preferred; the direct read is the fallback when there is
  // none young enough.
  std::optional<std::pair<double, double>> position = fresh_worker_cursor_position(*context.media, kWorkerCursorMaxAgeUs);
  if (!position) {
    if (auto p = world().get_cursor_position()) position.emplace(p->x, p->y);
  }
  if (!position) {
    ++cursor_.unreadable;
    // Warns on the first failure and then at multiples of kCursorWarnEvery, as this runs ten times
    // a second.
    if (cursor_.unreadable == 1 || cursor_.unreadable % kCursorWarnEvery == 0) {
      KV_WARN(kPeriodicTimersTarget, "[KL-HOST-CURSOR] cursor position unreadable — no cursor sync sent (desktop-scoped read? see F23)",
              log::field("failures", cursor_.unreadable));
    }
    return;
  }
  const displays::Origin origin = world().selected_output_origin();
  // The last announced size is the one the viewer works with, so it bounds the cursor even while
  // the capture lags behind.
  capture::Extent bound = display_.last_extent && !display_.last_extent->empty() ? *display_.last_extent
                                                                                  : world().capture_extent();
  // NaN compares false everywhere: a NaN reading is pinned at 0.
  auto clamp = [](double v, uint32_t hi) { return v > 0 ? std::min(v, static_cast<double>(hi)) : 0.0; };
  // Desktop coordinates become relative to the selected output. With its left edge at 1920 and a
  // width of 1920, 2000 becomes 80, 1900 becomes -20 and is pinned to 0, and 5000 is pinned to
  // 1920.
  const double x = clamp(position->first - origin.left, bound.width);
  const double y = clamp(position->second - origin.top, bound.height);
  if (cursor_.unreadable != 0) {
    KV_INFO(kPeriodicTimersTarget, "[KL-HOST-CURSOR] cursor position readable again", log::field("failures", cursor_.unreadable));
    cursor_.unreadable = 0;
  }
  // Compared with the last position sent, not the last one read, so slow drift adds up and is sent
  // once either axis exceeds the step.
  if (cursor_.last_sent && std::abs(x - cursor_.last_sent->first) <= kCursorResendStep &&
      std::abs(y - cursor_.last_sent->second) <= kCursorResendStep) {
    return;
  }
  // Stored on success alone, so a failed send is tried again on the next tick.
  if (send_routed_frame(context, session::route_cursor_position(*context.driver, x, y))) cursor_.last_sent.emplace(x, y);
}

// ---------------------------------------------------------------------------------------
// 250 ms: outbound depth, the relay's ceiling and the producer-versus-drain accounting

void PeriodicTimers::depth_heartbeat_tick(ActionContext& context) {
  const session::LiveSession* live = established(context);
  if (!live) {
    // A partly filled window is dropped, so the peak of an ended session does not appear in the
    // next one's report.
    heartbeat_.peak_depth = 0;
    heartbeat_.ticks = 0;
    return;
  }
  const auto now = clock().mono_now();
  const bool relay = live->route.is_relay();
  const uint64_t conn = live->route.conn;
  RateSession* rate = context.rate && context.rate->rate_session ? &*context.rate->rate_session : nullptr;
  // Raises the stored queue age and does not lower it, so a peak outlasts the ticks after it. A
  // stored NaN is replaced by the next reading, since no comparison with it could succeed.
  auto raise_queue_age = [&](double ms) {
    if (rate && (ms > rate->local_queue_ms || std::isnan(rate->local_queue_ms))) rate->local_queue_ms = ms;
  };

  // 1. This tick's depth.
  uint64_t depth = 0;
  if (relay) {
    transport::RelayHandle* handle = context.relay;
    if (handle) {
      depth = transport::relay_queued_bytes(*handle);
      raise_queue_age(std::chrono::duration<double, std::milli>(transport::relay_oldest_queued_age(*handle)).count());
      if (transport::relay_dropping_stale_video(*handle) && context.media) {
        // The time of the last request is kept with the rate state when there is one, else in the
        // timer's own member.
        auto& last = context.rate ? context.rate->last_congestion_keyframe_at : own_congestion_keyframe_at_;
        (void)request_congestion_keyframe(last, *context.media, now);
      }
      if (rate) {
        const media::ClassConstants& c = rate->controller.constants;
        const double ceiling =
            relay_video_ceiling(c.r_max_bps, c.max_bps, c.headroom_factor, rate->controller.rate_state.best);
        // The file service's outgoing rate goes along with the ceiling; it is 0 without the
        // service or while it has no rate.
        double second = 0;
        if (context.file_service) second = context.file_service->outgoing_send_rate_bps().value_or(0.0);
        transport::relay_set_video_ceiling(*handle, ceiling, second);
      }
    }
  } else if (context.lan) {
    depth = transport::lan_conn_queued_bytes(*context.lan, conn);
    raise_queue_age(transport::lan_conn_queue_delay_ms(*context.lan, conn));
    // The request is taken from the connection just when there is media to serve it, since the
    // argument is evaluated inside the condition.
    if (context.media) request_keyframe_after_lan_stale_drop(transport::take_lan_keyframe_request(*context.lan, conn), *context.media);
  }

  // 2. Once per four ticks.
  heartbeat_.peak_depth = std::max(heartbeat_.peak_depth, depth);
  ++heartbeat_.ticks;
  // The steps above run on every tick with a session; those below run once per window.
  if (heartbeat_.ticks < kHeartbeatTicks) return;

  // 3-4. The writer's readings.
  uint64_t written = 0;
  uint64_t blocked = 0;
  bool dropping = false;
  double age = 0;
  // The direct path fills in the written bytes and write time alone, so its heartbeat shows an age
  // of 0 and no dropping.
  if (relay) {
    if (context.relay) {
      const auto counters = transport::relay_queue_counters(*context.relay);
      written = counters.drained_bytes;
      blocked = counters.write_time_ms;
      const auto delay = transport::relay_queue_delay_ms(*context.relay);
      dropping = delay.dropping_stale_video;
      age = delay.delay_ms;
    }
  } else if (context.lan) {
    const auto stats = transport::lan_conn_queue_stats(*context.lan, conn);
    written = stats.bytes_written;
    blocked = stats.write_ms;
  }
  // The readings are running totals, so the stored ones must be subtracted before they are
  // overwritten below.
  const uint64_t written_delta = floored_delta(written, heartbeat_.last_written);
  const uint64_t blocked_delta = floored_delta(blocked, heartbeat_.last_blocked_ms);
  heartbeat_.last_written = written;
  heartbeat_.last_blocked_ms = blocked;
  KV_INFO(kPeriodicTimersTarget, "[KL-HOST] outbound-depth heartbeat", log::field("writer_queue_age_ms", age),
          log::field("dropping_until_keyframe", dropping), log::field("peak_depth_bytes", heartbeat_.peak_depth),
          log::field("high_water", kHeartbeatHighWater),
          log::field("target_fps", context.media ? context.media->fps.load() : 0u),
          log::field("written_bytes_delta", written_delta), log::field("write_blocked_ms_delta", blocked_delta));

  // 5-6. The producer-versus-drain window.
  const auto window_us = static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(now - heartbeat_.last_window).count()));
  heartbeat_.last_window = now;
  // Loaded once, used for the differences and stored as the new baseline at the end. Reading again
  // there would lose whatever was produced in between from both windows.
  const uint64_t produced_bytes = context.media ? context.media->produced_bytes.load() : 0;
  const uint64_t produced_packets = context.media ? context.media->produced_packets.load() : 0;
  const uint64_t enc_bytes = floored_delta(produced_bytes, heartbeat_.last_produced_bytes);
  const uint64_t enc_frames = floored_delta(produced_packets, heartbeat_.last_produced_packets);
  uint64_t dropped = 0;
  proto::WireFrameStats wire;
  if (relay) {
    if (context.relay) {
      // The relay reports a running total, which needs a baseline; the direct path's drop counters
      // below are added up as they come.
      const uint64_t total = transport::relay_stale_dropped_total(*context.relay);
      dropped = floored_delta(total, heartbeat_.last_relay_stale_dropped);
      heartbeat_.last_relay_stale_dropped = total;
      wire = transport::take_relay_wire_accounting(*context.relay);
    }
  } else if (context.lan) {
    const auto drops = transport::take_lan_drop_counters(*context.lan, conn);
    dropped = drops.refused + drops.stale_dropped;
    wire = transport::take_lan_wire_accounting(*context.lan, conn);
  }
  const int64_t vseq_lo = seq_or_minus_one(wire.vseq_lo);
  const int64_t vseq_hi = seq_or_minus_one(wire.vseq_hi);
  KV_INFO(kPeriodicTimersTarget, "[KL-ACCT-HOST] producer-vs-drain", log::field("acct_schema", 1), log::field("path", relay ? "relay" : "direct"),
          log::field("t_mono_us", proto::monotonic_micros()), log::field("window_us", window_us),
          log::field("enc_bytes", enc_bytes), log::field("enc_frames", enc_frames),
          log::field("wire_video_bytes", wire.wire_video_bytes), log::field("wire_video_msgs", wire.wire_video_msgs),
          log::field("wire_audio_bytes", wire.wire_audio_bytes), log::field("wire_audio_msgs", wire.wire_audio_msgs),
          log::field("wire_other_bytes", wire.wire_other_bytes), log::field("wire_other_msgs", wire.wire_other_msgs),
          log::field("vseq_lo", vseq_lo), log::field("vseq_hi", vseq_hi), log::field("wire_video_dropped", dropped));

  // 7. The evidence's window.
  evidence::AccountingWindow window;
  // The evidence gets the same figures as the two log lines, so the records can be matched window
  // by window.
  window.producer = evidence::AccountingWindow::Producer{enc_bytes,        enc_frames, wire.wire_video_bytes,
                                                         wire.wire_video_msgs, wire.wire_audio_bytes,
                                                         wire.wire_other_bytes, vseq_lo, vseq_hi};
  window.peak_depth_bytes = heartbeat_.peak_depth;
  window.written_bytes_delta = written_delta;
  window.write_blocked_ms_delta = blocked_delta;
  session_evidence(context)->accumulate_window_accounting(window);

  // 8.
  heartbeat_.last_produced_bytes = produced_bytes;
  heartbeat_.last_produced_packets = produced_packets;
  // Peak and tick count restart together, so the next report covers a fresh window.
  heartbeat_.peak_depth = 0;
  heartbeat_.ticks = 0;
}

}  // namespace kv::runtime
