/*
 * Remembers, for each viewer device and kind of link, how fast recent sessions ran, and turns that
 * into a starting point for the next one. When a session ends, its window rates are filtered and
 * reduced to a median, which is added to the device's profile along with any larger decoder
 * ceiling. At session start the stored medians are reduced to a median again to form the seed.
 * Changes go through load, edit and save of the whole list, with a corrupt document kept aside
 * before it is replaced.
 */
#include "core/storage/profiles.hpp"

#include <algorithm>
#include <array>

#include "core/json/compact_writer.hpp"
#include "core/json/strict_reader.hpp"
#include "core/rate_summary.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/stored_list.hpp"
#include "platform/base/log.hpp"

namespace kv::storage {

namespace {

constexpr std::string_view kProfilesCorruptWarning = "Failed to deserialize device profiles, starting fresh";

// The decoders below read by position in these tables, so a reordered name must be reordered in
// its decoder too.
constexpr std::array<std::string_view, 3> kProfileMembers = {"client_device_id", "last_used_unix", "classes"};
constexpr std::array<std::string_view, 2> kClassMembers = {"sessions", "decoder_ceiling"};
constexpr std::array<std::string_view, 4> kSessionMembers = {"r_hat_bps", "windows", "ended_unix", "stalled"};
constexpr std::array<std::string_view, 2> kCeilingMembers = {"max_pixels", "max_fps"};

// The trailing 0 means that no member is required, so an empty object is accepted and leaves the
// ceiling at 0 by 0.
Result<ProfileDecoderCeiling> decode_ceiling(const json::Value& v) {
  KV_TRY_ASSIGN(const auto m, json::record_members(v, "ProfileDecoderCeiling", kCeilingMembers, 0));
  ProfileDecoderCeiling c;
  KV_TRY(json::read_member(m[0], kCeilingMembers[0], c.max_pixels));
  KV_TRY(json::read_member(m[1], kCeilingMembers[1], c.max_fps));
  return c;
}

Result<ProfileSessionSummary> decode_session(const json::Value& v) {
  KV_TRY_ASSIGN(const auto m, json::record_members(v, "ProfileSessionSummary", kSessionMembers, 0));
  ProfileSessionSummary s;
  KV_TRY(json::read_member(m[0], kSessionMembers[0], s.r_hat_bps));
  KV_TRY(json::read_member(m[1], kSessionMembers[1], s.windows));
  KV_TRY(json::read_member(m[2], kSessionMembers[2], s.ended_unix));
  KV_TRY(json::read_member(m[3], kSessionMembers[3], s.stalled));
  return s;
}

Result<ProfileClassStats> decode_class(const json::Value& v) {
  KV_TRY_ASSIGN(const auto m, json::record_members(v, "ProfileClassStats", kClassMembers, 0));
  ProfileClassStats stats;
  if (m[0]) {
    KV_TRY_ASSIGN(stats.sessions, json::read_array<ProfileSessionSummary>(*m[0], "sessions", decode_session));
  }
  // Null is accepted here, and only here: no ceiling.
  if (m[1] && !m[1]->is_null()) {
    KV_TRY_ASSIGN(stats.decoder_ceiling, decode_ceiling(*m[1]));
  }
  return stats;
}

Result<DeviceProfile> decode_profile(const json::Value& v) {
  KV_TRY_ASSIGN(const auto m, json::record_members(v, "DeviceProfile", kProfileMembers, 0));
  DeviceProfile p;
  KV_TRY(json::read_member(m[0], kProfileMembers[0], p.client_device_id));
  KV_TRY(json::read_member(m[1], kProfileMembers[1], p.last_used_unix));
  if (m[2]) {
    // Leaving classes out is fine, but a null or an array in its place fails the whole document.
    if (m[2]->kind != json::Kind::Object) return Error("invalid type for `classes`: expected a map" + m[2]->where());
    for (const auto& member : m[2]->members) {
      KV_TRY_ASSIGN(ProfileClassStats stats, decode_class(member.value));
      p.classes[member.name] = std::move(stats);  // a repeated class key keeps its last value
    }
  }
  return p;
}

// A missing ceiling is written as null rather than left out, the form decode_class reads back as
// no ceiling.
void write_ceiling(json::CompactWriter& w, const std::optional<ProfileDecoderCeiling>& c) {
  if (!c) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("max_pixels");
  w.unsigned_integer(c->max_pixels);
  w.key("max_fps");
  w.unsigned_integer(c->max_fps);
  w.end_object();
}

Result<LoadedList<DeviceProfile>> load_for_change() {
  return load_list_for_change<DeviceProfile>(keys::kDeviceProfiles, kProfilesCorruptWarning, decode_device_profiles);
}

// The copy comes first because the save replaces the stored text; if the copy fails, the save is
// not attempted.
Status save_changed(const LoadedList<DeviceProfile>& loaded) {
  if (loaded.corrupt) KV_TRY(keep_corrupt_copy(keys::kDeviceProfiles));
  return save_device_profiles(loaded.items);
}

// Median by the nearest rank: the ceil(n/2)-th smallest.
uint32_t median(std::span<const uint32_t> values) {
  // Nothing is averaged: 10, 20, 30, 40 gives the second smallest, 20. An empty input gives 0.
  auto s = summarize_p50_p90_max(values);
  return s ? s->p50 : 0;
}

}  // namespace

// These strings are the keys inside the stored profiles, so changing one would cut sessions
// already recorded under it off from later lookups.
std::string_view profile_class_key(RateClass rate_class) {
  switch (rate_class) {
    case RateClass::Lan: return "lan";
    case RateClass::DirectWan: return "direct-wan";
    case RateClass::WifiRelay: return "wifi-relay";
    case RateClass::CellularRelay: return "cellular-relay";
  }
  return "lan";
}

uint32_t latch_guard_threshold(RateClass rate_class) { return rate_class == RateClass::Lan ? 500'000 : 600'000; }

std::string encode_device_profiles(const std::vector<DeviceProfile>& profiles) {
  json::CompactWriter w;
  w.begin_array();
  for (const auto& p : profiles) {
    w.begin_object();
    w.key("client_device_id");
    w.string(p.client_device_id);
    w.key("last_used_unix");
    w.integer(p.last_used_unix);
    w.key("classes");
    w.begin_object();
    for (const auto& [key, stats] : p.classes) {
      w.key(key);
      w.begin_object();
      w.key("sessions");
      w.begin_array();
      for (const auto& s : stats.sessions) {
        w.begin_object();
        w.key("r_hat_bps");
        w.unsigned_integer(s.r_hat_bps);
        w.key("windows");
        w.unsigned_integer(s.windows);
        w.key("ended_unix");
        w.integer(s.ended_unix);
        w.key("stalled");
        w.boolean(s.stalled);
        w.end_object();
      }
      w.end_array();
      w.key("decoder_ceiling");
      write_ceiling(w, stats.decoder_ceiling);
      w.end_object();
    }
    w.end_object();
    w.end_object();
  }
  w.end_array();
  return w.take();
}

Result<std::vector<DeviceProfile>> decode_device_profiles(std::string_view text) {
  KV_TRY_ASSIGN(const json::Value doc, json::parse(text));
  return json::read_array<DeviceProfile>(doc, "device profiles", decode_profile);
}

std::vector<DeviceProfile> load_device_profiles() {
  return load_list<DeviceProfile>(keys::kDeviceProfiles, kProfilesCorruptWarning, decode_device_profiles);
}

Status save_device_profiles(const std::vector<DeviceProfile>& profiles) {
  // A list within the limit is written in the order given; sorting happens only when something has
  // to be cut.
  if (profiles.size() <= kMaxProfiles) return write_state_key(keys::kDeviceProfiles, encode_device_profiles(profiles));
  std::vector<DeviceProfile> copy = profiles;
  // The sort puts the latest used first so that the cut drops the longest unused. Equal times keep
  // their order, so among them the earlier entries survive.
  std::stable_sort(copy.begin(), copy.end(),
                   [](const DeviceProfile& a, const DeviceProfile& b) { return a.last_used_unix > b.last_used_unix; });
  copy.resize(kMaxProfiles);
  return write_state_key(keys::kDeviceProfiles, encode_device_profiles(copy));
}

Result<bool> remove_device_profile(std::string_view client_device_id) {
  KV_TRY_ASSIGN(LoadedList<DeviceProfile> loaded, load_for_change());
  const size_t removed = std::erase_if(
      loaded.items, [&](const DeviceProfile& p) { return p.client_device_id == client_device_id; });
  // No match means no write at all, so the stored document stays as it is, corrupt or not.
  if (removed == 0) return false;
  KV_TRY(save_changed(loaded));
  KV_INFO(kLogTarget, "Device profile removed", log::field("device_id", client_device_id));
  return true;
}

Result<bool> record_profile_session(std::string_view client_device_id, RateClass rate_class,
                                    std::span<const uint32_t> window_rates, bool stalled,
                                    std::optional<ProfileDecoderCeiling> decoder_ceiling, int64_t now) {
  if (client_device_id.empty()) return false;
  // The latch guard: a window counts when 95% of its rate reaches the class's threshold.
  const double threshold = latch_guard_threshold(rate_class);
  std::vector<uint32_t> surviving;
  for (const uint32_t x : window_rates) {
    // On Lan the threshold is 500,000: a window of 526,316 gives 500,000.2 and counts, one of
    // 526,315 gives 499,999.25 and does not.
    if (0.95 * double(x) >= threshold) surviving.push_back(x);
  }
  if (surviving.empty()) return false;
  // The discount serves the test alone; the median is taken over the undiscounted rates that
  // passed.
  const ProfileSessionSummary summary{median(surviving), static_cast<uint32_t>(surviving.size()), now, stalled};

  KV_TRY_ASSIGN(LoadedList<DeviceProfile> loaded, load_for_change());
  auto& profiles = loaded.items;
  auto it = std::find_if(profiles.begin(), profiles.end(),
                         [&](const DeviceProfile& p) { return p.client_device_id == client_device_id; });
  if (it == profiles.end()) {
    profiles.push_back(DeviceProfile{std::string(client_device_id), 0, {}});
    // Adding to the vector may move its elements and invalidate the iterator, so it is fetched
    // again.
    it = std::prev(profiles.end());
  }
  // This time decides who stays when the save cuts to 64. With 64 profiles stored and a 65th added
  // here, the one with the oldest time is dropped.
  it->last_used_unix = now;
  // Creates the class entry on its first session.
  ProfileClassStats& stats = it->classes[std::string(profile_class_key(rate_class))];
  stats.sessions.push_back(summary);
  if (stats.sessions.size() > kMaxSessionsPerClass) {
    // Drops from the front, where the oldest are. Usually that is one, but decoding sets no limit,
    // so a stored list of 25 becomes 26 here and loses 6.
    stats.sessions.erase(stats.sessions.begin(), stats.sessions.end() - kMaxSessionsPerClass);
  }
  // The ceiling only rises. 2,073,600 pixels at 60 fps is 124,416,000 a second, so 8,294,400 at 30
  // fps, 248,832,000, replaces it; an equal rate leaves the stored pair alone.
  if (decoder_ceiling && (!stats.decoder_ceiling || decoder_ceiling->pixel_rate() > stats.decoder_ceiling->pixel_rate())) {
    stats.decoder_ceiling = decoder_ceiling;
  }
  KV_TRY(save_changed(loaded));
  return true;
}

// An unknown device or class gives nothing, while a class that exists without sessions gives a
// seed with zero counts, possibly with a ceiling.
std::optional<ProfileSeed> derive_profile_seed(std::string_view client_device_id, RateClass rate_class) {
  const auto profiles = load_device_profiles();
  auto it = std::find_if(profiles.begin(), profiles.end(),
                         [&](const DeviceProfile& p) { return p.client_device_id == client_device_id; });
  if (it == profiles.end()) return std::nullopt;
  auto cls = it->classes.find(std::string(profile_class_key(rate_class)));
  if (cls == it->classes.end()) return std::nullopt;
  return summarize_class_stats(cls->second);
}

ProfileSeed summarize_class_stats(const ProfileClassStats& stats) {
  ProfileSeed seed;
  std::vector<uint32_t> rates;
  rates.reserve(stats.sessions.size());
  for (const auto& s : stats.sessions) {
    rates.push_back(s.r_hat_bps);
    seed.windows += s.windows;  // wraps modulo 2^32
  }
  // The largest ended_unix (negative ones included), 0 only without sessions.
  if (!stats.sessions.empty()) {
    // Searched for rather than taken from the last entry: sessions stand in the order they were
    // recorded, and their times need not rise with it.
    seed.last_ended_unix = std::max_element(stats.sessions.begin(), stats.sessions.end(),
                                            [](const auto& a, const auto& b) { return a.ended_unix < b.ended_unix; })
                               ->ended_unix;
  }
  // A median of medians in which a session has one vote however many windows it had: rates
  // 1,000,000, 2,000,000 and 9,000,000 give 2,000,000.
  seed.p50_bps = median(rates);
  seed.sessions = static_cast<uint32_t>(stats.sessions.size());
  seed.decoder_ceiling = stats.decoder_ceiling;
  return seed;
}

}  // namespace kv::storage
