// Outbound media: the run loop frames and seals every encoded video and audio packet with
// the live session's Noise state and queues its frames on the session's route, so that
// media and control frames of one session leave in one order from one thread.
//
//   MediaRouting routing(clock, proto::media_trace_enabled());
//   route_encoded_video(routing, context, packet);  // each packet off the video channel
//   route_encoded_audio(context, packet);           // each packet off the audio channel
//   flush_route_stage_trace(routing);               // session end, StopHost, teardown, exit
//
// Video over the LAN goes frame by frame (every frame is offered even after one was
// refused); over the relay one packet's frames are one media batch. Audio frames are
// ordinary sends on either route. Packets that arrive without an established session are
// released without a word.
//
// Two accounts are kept: the route cadence (video packets per window of about a second,
// the gaps between them and their size; one INFO line per window, for the life of the
// loop) and, while media tracing is on, the route-stage trace (ages, queueing durations
// and gaps in capture-clock microseconds, one INFO line per second and one at each flush).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "host-runtime/action_executor.hpp"
#include "platform/base/clock.hpp"
#include "proto/media_frames.hpp"

namespace kv::runtime {

// The loop's video cadence; never reset by sessions.
struct RouteCadence {
  std::optional<Clock::MonoTime> last_route;
  Clock::MonoTime window_start{};
  double gap_sum_ms = 0;
  double gap_max_ms = 0;
  uint32_t gaps = 0;    // the gaps in gap_sum_ms
  uint32_t frames = 0;  // video packets routed in the window
  uint64_t bytes = 0;   // their data and codec-configuration bytes
  uint64_t largest_messages = 0;  // the most wire frames one packet produced
};

// Adds one routed packet at `now`; logs and opens a new window once the window is a
// second old.
void note_route_cadence(RouteCadence& cadence, Clock::MonoTime now, uint64_t packet_bytes, uint64_t messages);

// One window of the route-stage trace. Times are capture-clock microseconds; sums and
// counts saturate.
struct RouteStageTrace {
  uint64_t routed = 0;    // packets whose frames were all queued
  uint64_t rejected = 0;  // packets with a frame that could not be queued
  uint64_t wire_bytes = 0;
  uint64_t wire_messages = 0;
  uint64_t age_max_us = 0;  // queueing time minus pts
  uint64_t age_max_pts = 0;
  uint64_t duration_max_us = 0;  // time spent queueing one packet's frames
  uint64_t duration_max_pts = 0;
  uint64_t gap_max_us = 0;  // between two consecutive queueing times
  uint64_t gap_max_pts = 0;
  uint64_t gap_max_at_us = 0;
  std::optional<uint64_t> last_queued_us;
  std::optional<uint16_t> vseq_first;
  std::optional<uint16_t> vseq_last;
  Clock::MonoTime last_flush{};
};

void record_route_stage(RouteStageTrace& trace, uint64_t t_us, uint64_t pts, uint64_t duration_us,
                        uint64_t wire_bytes, uint64_t wire_messages, std::span<const uint16_t> seqs);
// The one route-stage line for a taken window.
void log_route_stages(uint64_t t_us, const RouteStageTrace& window);
// Takes the window out: the trace keeps only its last queueing time and last flush.
RouteStageTrace take_route_stage_window(RouteStageTrace& trace);

// What the loop keeps for routing.
struct MediaRouting {
  MediaRouting(Clock& clock, bool tracing);

  Clock* clock;
  RouteCadence cadence;
  std::optional<RouteStageTrace> trace;  // present only while media tracing is on
};

// While a session's video waits for its opening keyframe, a picture that cannot open it
// (anything but a keyframe with its parameter sets) is dropped, and the keyframe is asked
// for again when the last request is this old.
inline constexpr std::chrono::milliseconds kOpeningKeyframeAskAgain{500};

// One video packet off the video channel: built, sealed and queued on the live route,
// then counted (the session's routed packets, MediaCtl's routed video bytes, the cadence
// and, with tracing on, the route-stage trace). A sealing error drops the packet with a
// WARN "seal failed". Each session's video opens with a keyframe and its parameter sets:
// until one is queued, the pictures encoded before the session's keyframe request took
// effect (for the session it replaced, or for none) are dropped.
void route_encoded_video(MediaRouting& routing, ActionContext& context, const proto::EncodedVideoPacket& packet);

// One audio packet off the audio channel: dropped while audio is muted or no session is
// established; otherwise built, sealed and sent frame by frame (WARN "audio seal failed"
// on a sealing error). Nothing is counted.
void route_encoded_audio(ActionContext& context, const proto::EncodedAudioPacket& packet);

// The relay's back-pressure on video: true while the live session is established over
// the relay and the relay queue still holds frames; the loop then leaves video packets in
// their channel, so the media thread's blocking send paces the encoder to the relay's
// drain. Over a direct connection (or before the handshake ends) video is never held.
bool video_waits_for_relay(const session::SessionDriver* driver, const transport::RelayHandle& relay);

// Takes the route-stage window, forgetting the last queueing time as well, and logs it
// when it holds a packet. Nothing while tracing is off.
void flush_route_stage_trace(MediaRouting& routing);

}  // namespace kv::runtime
