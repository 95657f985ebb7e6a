/*
 * Takes encoded packets to the live session's route: a packet is checked against the session's
 * state, built into sealed frames, then queued on the relay as one batch or sent frame by frame.
 * Video also passes a gate that holds pictures back until an opening keyframe has been queued, and
 * feeds two separate accounts, the cadence and the optional stage trace. Both live in
 * MediaRouting, while the gate's state belongs to the session's rate state in the ActionContext.
 * Nothing here takes a lock around that state, so the calls belong on one thread.
 */
#include "host-runtime/media_routing.hpp"

#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "core/crypto/media_sealer.hpp"
#include "host-core/session/session_driver.hpp"
#include "host-core/transport/relay.hpp"
#include "host-runtime/media_control.hpp"
#include "host-runtime/media_threads.hpp"
#include "platform/base/log.hpp"
#include "proto/frame_stats.hpp"

namespace kv::runtime {

namespace {

constexpr std::string_view kMediaRoutingTarget = "host_runtime::media_routing";
constexpr auto kWindow = std::chrono::seconds(1);

// The room left is compared before adding, because the sum itself could wrap: with 3 left below
// the maximum, adding 5 gives the maximum, not 1.
void add_saturating(uint64_t& sum, uint64_t v) {
  sum = v > std::numeric_limits<uint64_t>::max() - sum ? std::numeric_limits<uint64_t>::max() : sum + v;
}

std::string millis_text(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", ms);
  return buf;
}

// The live session when its handshake is complete.
session::LiveSession* established_session(ActionContext& context) {
  // The pointer is borrowed from the driver, so it must not be kept past the call: it dangles once
  // the driver replaces or drops its session.
  if (!context.driver || !context.driver->live || !context.driver->live->established()) return nullptr;
  return &*context.driver->live;
}

// Counts the encoder's output before framing and sealing, unlike the trace's wire bytes: 1000
// bytes of data with a 40-byte codec configuration count as 1040.
uint64_t routed_packet_bytes(const proto::EncodedVideoPacket& packet) {
  return packet.data.size() + (packet.codec_config ? packet.codec_config->size() : 0);
}

// Queues one packet's frames; whether every frame was queued.
bool queue_video(ActionContext& context, const session::FrameSource& route, std::vector<std::vector<uint8_t>> frames) {
  // The batch goes to the relay in one call and yields one verdict; without a relay handle nothing
  // is queued and the packet counts as refused.
  if (route.is_relay()) {
    if (!context.relay || !*context.relay) return false;
    return transport::relay_queue_frames_kind1(*context.relay, std::move(frames));
  }
  bool all = true;
  // The send stands left of && on purpose: with the operands swapped, the first refusal would
  // short-circuit and the remaining frames would not be offered.
  for (auto& frame : frames) all = send_on_route(context, route, std::move(frame)) && all;
  return all;
}

// A picture a decoder can start from: a keyframe with its parameter sets.
bool opens_video(const proto::EncodedVideoPacket& packet) {
  return packet.keyframe && !packet.data.empty() && packet.codec_config && !packet.codec_config->empty();
}

// Whether the packet is dropped because the session's video waits for its opening keyframe.
// Such a picture was encoded before the session's keyframe request reached the encoder (a
// picture the media thread held while the session began, one the capture worker had on its
// way): it depends on pictures this viewer never got. When the keyframe asked for is late,
// it is asked for again: a request can be lost on its way (a worker picture the frame pump
// could not hand over, a keyframe without its parameter sets).
bool held_before_opening(MediaRouting& routing, ActionContext& context, const proto::EncodedVideoPacket& packet) {
  SessionRateState* rate = context.rate;
  // Without a rate state there is no gate, and a picture that can open the video passes. The gate
  // isn't cleared here but in route_encoded_video, after the queueing has succeeded.
  if (!rate || !rate->video_awaits_opening || opens_video(packet)) return false;
  if (rate->held_before_opening != std::numeric_limits<uint32_t>::max()) ++rate->held_before_opening;
  const Clock::MonoTime now = routing.clock->mono_now();
  const auto& asked = rate->opening_keyframe_asked_at;
  // With no request on record the first held picture asks at once. After that the stored time
  // limits the repeats: with pictures 20 ms apart, about one in 25 asks again.
  if (context.media && (!asked || now - *asked >= kOpeningKeyframeAskAgain)) {
    rate->opening_keyframe_asked_at = now;
    // The flags are set, not counted, so asking again before the earlier request is consumed
    // leaves a single request pending.
    context.media->force_keyframe().exchange(true);
    context.media->resync_keyframe().exchange(true);
    KV_INFO(kMediaRoutingTarget, "session video still waits for its opening keyframe - asked for it again",
            log::field("held_back", rate->held_before_opening));
  }
  return true;
}

}  // namespace

void note_route_cadence(RouteCadence& c, Clock::MonoTime now, uint64_t bytes, uint64_t messages) {
  // The very first packet has no predecessor, so it adds a frame but no gap. Three packets at 0,
  // 16 and 34 ms give gaps of 16 and 18 ms and an average of 17, not 34 / 3.
  if (c.last_route) {
    const double gap = std::chrono::duration<double, std::milli>(now - *c.last_route).count();
    c.gap_sum_ms += gap;
    if (gap > c.gap_max_ms) c.gap_max_ms = gap;
    ++c.gaps;
  }
  c.last_route = now;
  if (c.frames != std::numeric_limits<uint32_t>::max()) ++c.frames;
  add_saturating(c.bytes, bytes);
  if (messages > c.largest_messages) c.largest_messages = messages;
  // The window is closed by a packet, not by a timer. After a pause it therefore runs longer than
  // a second, and the pause appears as its largest gap.
  if (now - c.window_start < kWindow) return;
  // The average is over the gaps the window measured: the first packet of a window is
  // measured from the previous window's last one, the loop's very first packet from none.
  const double avg = c.gap_sum_ms / static_cast<double>(c.gaps > 0 ? c.gaps : 1);
  KV_INFO(kMediaRoutingTarget, "[KL-HOST-SEND] route cadence", log::field("frames", c.frames),
          log::display("inter_avg_ms", millis_text(avg)), log::display("inter_max_ms", millis_text(c.gap_max_ms)),
          log::field("bytes_avg", c.bytes / (c.frames > 0 ? c.frames : 1)), log::field("msgs_max", c.largest_messages));
  // last_route is left out of this reset, so the next window's first packet still has a gap to
  // measure.
  c.window_start = now;
  c.frames = 0;
  c.gaps = 0;
  c.gap_sum_ms = 0;
  c.gap_max_ms = 0;
  c.bytes = 0;
  c.largest_messages = 0;
}

void record_route_stage(RouteStageTrace& tr, uint64_t t, uint64_t pts, uint64_t duration, uint64_t bytes,
                        uint64_t messages, std::span<const uint16_t> seqs) {
  if (tr.last_queued_us) {
    // The times are unsigned, so a clock reading that is not later than the last one (0 when the
    // clock is unavailable) must give 0 instead of wrapping to a huge gap.
    const uint64_t gap = t > *tr.last_queued_us ? t - *tr.last_queued_us : 0;
    if (gap > tr.gap_max_us) {
      tr.gap_max_us = gap;
      // The gap is attributed to the packet that ended it, not to the one before it.
      tr.gap_max_pts = pts;
      tr.gap_max_at_us = t;
    }
  }
  tr.last_queued_us = t;
  add_saturating(tr.routed, 1);
  add_saturating(tr.wire_bytes, bytes);
  add_saturating(tr.wire_messages, messages);
  if (!seqs.empty()) {
    // First and last follow queueing order, not size. The numbers are 16 bits wide and may wrap:
    // 65534, 65535, 0 gives first 65534 and last 0.
    if (!tr.vseq_first) tr.vseq_first = seqs.front();
    tr.vseq_last = seqs.back();
  }
  // A pts ahead of the clock reading counts as age 0, for the same unsigned reason. On equal
  // maxima the earlier packet keeps its pts, since the comparison is strict.
  const uint64_t age = t > pts ? t - pts : 0;
  if (age > tr.age_max_us) {
    tr.age_max_us = age;
    tr.age_max_pts = pts;
  }
  if (duration > tr.duration_max_us) {
    tr.duration_max_us = duration;
    tr.duration_max_pts = pts;
  }
}

void log_route_stages(uint64_t t, const RouteStageTrace& w) {
  // 0 is a valid sequence number, so a window without one is logged as -1, which needs the wider
  // signed type.
  auto seq = [](const std::optional<uint16_t>& s) { return s ? static_cast<int64_t>(*s) : int64_t{-1}; };
  KV_INFO(kMediaRoutingTarget, "[KL-TRACE-HOST] route stages", log::field("t_qpc_us", t), log::field("routed_frames", w.routed),
          log::field("route_rejected", w.rejected), log::field("wire_bytes", w.wire_bytes),
          log::field("wire_messages", w.wire_messages), log::field("vseq_lo", seq(w.vseq_first)),
          log::field("vseq_hi", seq(w.vseq_last)), log::field("route_age_max_us", w.age_max_us),
          log::field("route_age_pts_us", w.age_max_pts), log::field("route_duration_max_us", w.duration_max_us),
          log::field("route_duration_pts_us", w.duration_max_pts), log::field("route_gap_max_us", w.gap_max_us),
          log::field("route_gap_pts_us", w.gap_max_pts), log::field("route_gap_event_qpc_us", w.gap_max_at_us));
}

RouteStageTrace take_route_stage_window(RouteStageTrace& trace) {
  RouteStageTrace taken = trace;
  RouteStageTrace fresh;
  // Keeping the last queueing time lets a gap that spans two windows be measured in the later one.
  fresh.last_queued_us = trace.last_queued_us;
  fresh.last_flush = trace.last_flush;
  trace = fresh;
  return taken;
}

// The clock is borrowed and must outlive this object. Both windows start now; left at their
// default time point, they could close on the first packet.
MediaRouting::MediaRouting(Clock& c, bool tracing) : clock(&c) {
  const Clock::MonoTime now = c.mono_now();
  cadence.window_start = now;
  if (tracing) {
    trace.emplace();
    trace->last_flush = now;
  }
}

void route_encoded_video(MediaRouting& routing, ActionContext& context, const proto::EncodedVideoPacket& packet) {
  session::LiveSession* live = established_session(context);
  if (!live || !context.framing) return;
  // The gate comes before build_video, so a held picture is neither framed nor sealed.
  if (held_before_opening(routing, context, packet)) return;
  crypto::NoiseMediaSealer sealer(live->noise);
  auto built = proto::build_video(*context.framing, sealer, packet);
  if (!built.ok()) {
    KV_WARN(kMediaRoutingTarget, "seal failed", log::field("error", built.error()));
    return;
  }
  std::vector<std::vector<uint8_t>> frames = std::move(*built);
  // The count and the header scan below must be taken before queue_video, which moves the frames
  // away.
  const uint64_t messages = frames.size();

  uint64_t wire_bytes = 0;
  std::vector<uint16_t> seqs;
  Clock::MonoTime queue_start{};
  if (routing.trace) {
    for (const auto& f : frames) {
      const proto::FrameClass cls = proto::classify_frame_header(f);
      wire_bytes += cls.bytes;
      if (cls.kind == proto::FrameKind::Video && cls.seq) seqs.push_back(*cls.seq);
    }
    queue_start = routing.clock->mono_now();
  }

  const bool all_queued = queue_video(context, live->route, std::move(frames));
  // Whatever gets here while the gate is shut can open the video. If one of its frames is refused
  // the gate stays shut, and later pictures are held until another keyframe gets through whole.
  if (all_queued && context.rate && context.rate->video_awaits_opening) {
    context.rate->video_awaits_opening = false;
    if (context.rate->held_before_opening > 0)
      KV_INFO(kMediaRoutingTarget, "session video opened with a keyframe; pictures encoded before it were dropped",
              log::field("held_back", context.rate->held_before_opening));
  }

  if (routing.trace) {
    RouteStageTrace& tr = *routing.trace;
    // Two clocks are read: the capture clock, which pts is compared with, and the monotonic one
    // for the queueing time and the one-second window.
    const uint64_t t = capture_clock_micros_or_zero();
    const Clock::MonoTime now = routing.clock->mono_now();
    if (all_queued) {
      const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(now - queue_start).count();
      record_route_stage(tr, t, packet.pts, spent > 0 ? static_cast<uint64_t>(spent) : 0, wire_bytes, messages, seqs);
    } else {
      add_saturating(tr.rejected, 1);
    }
    if (now - tr.last_flush >= kWindow) {
      const RouteStageTrace window = take_route_stage_window(tr);
      log_route_stages(t, window);
      // The taken window left the old flush time in place, so it has to be moved on here or each
      // later packet would log a line of its own.
      tr.last_flush = now;
    }
  }

  const uint64_t bytes = routed_packet_bytes(packet);
  if (context.rate && context.rate->sent_frames != std::numeric_limits<uint32_t>::max()) ++context.rate->sent_frames;
  if (context.media) context.media->routed_video_bytes.fetch_add(bytes);
  note_route_cadence(routing.cadence, routing.clock->mono_now(), bytes, messages);
}

void route_encoded_audio(ActionContext& context, const proto::EncodedAudioPacket& packet) {
  // Muting is tested first, so a muted packet costs no sealing.
  if (context.media && context.media->audio_muted.load()) return;
  session::LiveSession* live = established_session(context);
  if (!live || !context.framing) return;
  crypto::NoiseMediaSealer sealer(live->noise);
  auto built = proto::build_audio(*context.framing, sealer, packet);
  if (!built.ok()) {
    KV_WARN(kMediaRoutingTarget, "audio seal failed", log::field("error", built.error()));
    return;
  }
  // A refused frame is dropped without a retry, and the frames after it are still sent.
  for (auto& frame : *built) (void)send_on_route(context, live->route, std::move(frame));
}

void flush_route_stage_trace(MediaRouting& routing) {
  if (!routing.trace) return;
  RouteStageTrace taken = take_route_stage_window(*routing.trace);
  // Otherwise the idle time until the next session's first packet would be reported as that
  // session's largest gap.
  routing.trace->last_queued_us.reset();
  if (taken.routed == 0 && taken.rejected == 0) return;
  log_route_stages(capture_clock_micros_or_zero(), taken);
}

bool video_waits_for_relay(const session::SessionDriver* driver, const transport::RelayHandle& relay) {
  // The driver may be null or without a session; the relay handle is tested before its queue is
  // asked, so a null one means no waiting.
  const bool relay_established = driver && driver->live && driver->live->established() && driver->live->route.is_relay();
  return relay && transport::relay_has_queued_frames(relay, relay_established);
}

}  // namespace kv::runtime
