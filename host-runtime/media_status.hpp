// The host status's "media" section: the media policy's targets, the capture and encode
// rates measured over the last statistics interval, the codec, the encoder backend and the
// rate controller's latest decision. Built by the run loop on its one-second statistics
// step from the media control block, whether or not evidence is recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "host-runtime/host_status.hpp"
#include "host-runtime/media_ctl.hpp"

namespace kv::runtime {

// What the rate step keeps between calls.
struct RateSampleState {
  uint64_t last_frames = 0;
  uint64_t last_packets = 0;
  std::chrono::steady_clock::time_point last_instant{};
};

// The media section for this instant (none while the status shows no session, and then
// the given controller decision is dropped). The counters and the instant are taken over
// in both cases, so the first rate of a session covers only the last interval.
std::optional<MediaStatus> build_rate_snapshot(RateSampleState& state, const MediaCtl& media, bool session_present,
                                               std::optional<AbrStatus> abr, std::chrono::steady_clock::time_point now);

}  // namespace kv::runtime
