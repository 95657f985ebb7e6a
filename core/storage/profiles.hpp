// Device profiles: per viewer device and transport class, how fast its recent sessions ran
// and the largest decoder load it kept up with, so the next session on the same kind of
// link can start near the rate that worked. Kept as one JSON array under device-profiles.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/rate_class.hpp"
#include "platform/base/error.hpp"

namespace kv::storage {

inline constexpr size_t kMaxProfiles = 64;
inline constexpr size_t kMaxSessionsPerClass = 20;

struct ProfileDecoderCeiling {
  uint32_t max_pixels = 0;  // width x height
  uint32_t max_fps = 0;

  bool operator==(const ProfileDecoderCeiling&) const = default;
  // Pixels per second, in 64 bits: how ceilings compare.
  uint64_t pixel_rate() const { return uint64_t(max_pixels) * max_fps; }
};

struct ProfileSessionSummary {
  uint32_t r_hat_bps = 0;  // median of the window rates that passed the latch guard
  uint32_t windows = 0;    // how many passed
  int64_t ended_unix = 0;
  bool stalled = false;

  bool operator==(const ProfileSessionSummary&) const = default;
};

struct ProfileClassStats {
  std::vector<ProfileSessionSummary> sessions;  // oldest first
  std::optional<ProfileDecoderCeiling> decoder_ceiling;

  bool operator==(const ProfileClassStats&) const = default;
};

struct DeviceProfile {
  std::string client_device_id;
  int64_t last_used_unix = 0;
  std::map<std::string, ProfileClassStats> classes;  // by class key, byte-wise ascending

  bool operator==(const DeviceProfile&) const = default;
};

// What a session start hands to the rate controller for one class of a profile.
struct ProfileSeed {
  int64_t last_ended_unix = 0;  // the largest ended_unix; 0 without sessions
  std::optional<ProfileDecoderCeiling> decoder_ceiling;
  uint32_t p50_bps = 0;  // median of the sessions' r_hat_bps; 0 without sessions
  uint32_t sessions = 0;
  uint32_t windows = 0;  // sum of the sessions' windows, modulo 2^32

  bool operator==(const ProfileSeed&) const = default;
};

// "lan", "direct-wan", "wifi-relay", "cellular-relay".
std::string_view profile_class_key(RateClass rate_class);
// The rate a window must reach, after a 5% discount, to count for a profile:
// 500,000 bit/s on Lan, 600,000 on the other classes.
uint32_t latch_guard_threshold(RateClass rate_class);

std::string encode_device_profiles(const std::vector<DeviceProfile>& profiles);
Result<std::vector<DeviceProfile>> decode_device_profiles(std::string_view text);

// The profiles in file order; absent, unreadable or corrupt reads as empty. Never fails.
std::vector<DeviceProfile> load_device_profiles();
// Writes a copy; beyond 64 profiles the copy is sorted newest first (stable) and cut to 64.
Status save_device_profiles(const std::vector<DeviceProfile>& profiles);
// Removes every profile of the id: true when any was removed and the file written.
Result<bool> remove_device_profile(std::string_view client_device_id);

// Folds one ended session into the viewer's profile: false (nothing read or written) for
// an empty id or when no window rate passes the latch guard.
Result<bool> record_profile_session(std::string_view client_device_id, RateClass rate_class,
                                    std::span<const uint32_t> window_rates, bool stalled,
                                    std::optional<ProfileDecoderCeiling> decoder_ceiling, int64_t now);

// The seed of the first profile with the id, for the class; nothing when there is none.
std::optional<ProfileSeed> derive_profile_seed(std::string_view client_device_id, RateClass rate_class);
ProfileSeed summarize_class_stats(const ProfileClassStats& stats);

}  // namespace kv::storage
