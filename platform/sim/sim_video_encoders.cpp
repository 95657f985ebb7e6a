/*
 * Keeps the switches of the simulated H.264 encoders in one JSON file and offers them to the
 * process and to the command line. video_encoder_settings() serves a copy from a mutex-guarded
 * cache that is reloaded when the file's stamp changes; set_video_encoder_settings() writes the
 * whole file and invalidates that stamp. The `winsim h264` commands take such a copy, change one
 * setting in it and hand it to finish(), which saves it. A command that is refused returns before
 * that point and so leaves the file as it was.
 */
#include "platform/sim/sim_video_encoders.hpp"
#include "platform/sim/json_get.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/sim/machine_file.hpp"
#include "platform/win/mf_h264_sim.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::winsim {

namespace {

std::filesystem::path settings_file() { return root() / "video_encoders.json"; }


// parse_offer() must accept each text returned here, since the same words are used in the file and
// on the command line.
const char* offer_text(StreamChangeOffer o) {
  switch (o) {
    case StreamChangeOffer::other_then_h264: return "other-then-h264";
    case StreamChangeOffer::none: return "none";
    default: return "h264";
  }
}

std::optional<StreamChangeOffer> parse_offer(const std::string& s) {
  if (s == "h264") return StreamChangeOffer::h264;
  if (s == "other-then-h264") return StreamChangeOffer::other_then_h264;
  if (s == "none") return StreamChangeOffer::none;
  return std::nullopt;
}

nlohmann::json to_json(const VideoEncoderSettings& s) {
  nlohmann::json j;
  j["hardware"] = nlohmann::json::array();
  for (const auto& h : s.hardware) {
    nlohmann::json e{{"name", h.name},
                     {"luid_published", h.luid_published},
                     {"null_entry", h.null_entry},
                     {"codec_api", h.codec_api},
                     {"mean_bitrate_writable", h.mean_bitrate_writable},
                     {"refuse_d3d_manager", h.refuse_d3d_manager},
                     {"provides_samples", h.provides_samples},
                     {"inputs_before_output", h.inputs_before_output},
                     {"stream_change_after", h.stream_change_after},
                     {"stream_change_offer", offer_text(h.stream_change_offer)},
                     {"stall_after", h.stall_after}};
    // The key is left out when no LUID was set, which keeps "use the adapter's" distinct from an
    // explicit LUID of 0.
    if (h.luid) e["luid"] = *h.luid;
    j["hardware"].push_back(std::move(e));
  }
  j["software"] = {{"present", s.software.present},
                   {"cb_size", s.software.cb_size},
                   {"codec_api", s.software.codec_api},
                   {"mean_bitrate_writable", s.software.mean_bitrate_writable}};
  return j;
}

// Starts from the defaults and replaces what the JSON holds, so text that failed to parse gives
// the default settings. The fallbacks below repeat the member defaults in the header; change both
// together.
VideoEncoderSettings encoders_from_json(const nlohmann::json& j) {
  VideoEncoderSettings s;
  if (!j.is_object()) return s;
  if (auto it = j.find("hardware"); it != j.end() && it->is_array()) {
    // The default settings already hold one hardware transform. An array in the file replaces it,
    // so an empty array means no hardware encoders, while a missing key keeps the default one.
    s.hardware.clear();
    for (const auto& e : *it) {
      HardwareH264Settings h;
      h.name = get_or<std::string>(e, "name", "");
      if (e.contains("luid")) h.luid = get_or<uint64_t>(e, "luid", 0);
      h.luid_published = get_or<bool>(e, "luid_published", true);
      h.null_entry = get_or<bool>(e, "null_entry", false);
      h.codec_api = get_or<bool>(e, "codec_api", true);
      h.mean_bitrate_writable = get_or<bool>(e, "mean_bitrate_writable", true);
      h.refuse_d3d_manager = get_or<bool>(e, "refuse_d3d_manager", false);
      h.provides_samples = get_or<bool>(e, "provides_samples", true);
      // A stored 0 is raised to 1, the smallest count the setting allows.
      h.inputs_before_output = std::max<uint32_t>(1, get_or<uint32_t>(e, "inputs_before_output", 1));
      h.stream_change_after = get_or<uint32_t>(e, "stream_change_after", 0);
      // An unknown word falls back to h264 here, whereas the command line refuses it.
      h.stream_change_offer =
          parse_offer(get_or<std::string>(e, "stream_change_offer", "h264")).value_or(StreamChangeOffer::h264);
      h.stall_after = get_or<uint32_t>(e, "stall_after", 0);
      s.hardware.push_back(std::move(h));
    }
  }
  if (auto it = j.find("software"); it != j.end() && it->is_object()) {
    s.software.present = get_or<bool>(*it, "present", true);
    s.software.cb_size = get_or<uint32_t>(*it, "cb_size", 0);
    s.software.codec_api = get_or<bool>(*it, "codec_api", true);
    s.software.mean_bitrate_writable = get_or<bool>(*it, "mean_bitrate_writable", true);
  }
  return s;
}

// mu guards both the stamp and the settings parsed when that stamp was taken.
struct EncodersCache {
  std::mutex mu;
  FileStamp stamp;
  VideoEncoderSettings settings;
};

EncodersCache& encoders_cache() {
  static EncodersCache* c = new EncodersCache;  // read by transform threads that may outlive main
  return *c;
}

}  // namespace

VideoEncoderSettings video_encoder_settings() {
  auto& c = encoders_cache();
  std::lock_guard lock(c.mu);
  bool exists = false;
  if (c.stamp.changed(settings_file().string(), &exists)) {
    // Reset before looking at the file, so that deleting it brings the defaults back instead of
    // keeping the last settings read.
    c.settings = VideoEncoderSettings{};
    if (exists) {
      auto j = nlohmann::json::parse(read_machine_file(settings_file()).value_or(""), nullptr, false);
      c.settings = encoders_from_json(j);
    }
  }
  // Returned by value while the lock is held, so a later reload does not alter what the caller
  // has.
  return c.settings;
}

Status set_video_encoder_settings(const VideoEncoderSettings& settings) {
  auto& c = encoders_cache();
  std::lock_guard lock(c.mu);
  // A failed write returns from here with the cache untouched. After a successful one the settings
  // are not stored directly: the next video_encoder_settings() reads them back from the file.
  KV_TRY(replace_machine_file(settings_file(), to_json(settings).dump(2) + "\n"));
  c.stamp.invalidate();
  return ok();
}

std::string hardware_h264_name(const VideoEncoderSettings& s, size_t index) {
  // An index past the end is allowed and gets the default name, which carries the zero-based
  // index: index 2 ends in "#2".
  if (index < s.hardware.size() && !s.hardware[index].name.empty()) return s.hardware[index].name;
  return "Kelvara Simulated H.264 Encoder MFT #" + std::to_string(index);
}

H264TransformCounts h264_transform_counts() { return win::sim_h264::counts_snapshot(); }

// ---- `winsim h264 ...`

namespace {

// Returns the exit status 2 for a malformed command, so callers can write `return usage()`. Status
// 1 is used for a well-formed command that could not be carried out.
int usage() {
  std::fputs(
      "usage: winsim h264 show |\n"
      "       h264 hw count N |\n"
      "       h264 hw INDEX luid N|unpublished|adapter | h264 hw INDEX name TEXT |\n"
      "       h264 hw INDEX null on|off | h264 hw INDEX codec-api on|off |\n"
      "       h264 hw INDEX mean-bitrate writable|fixed | h264 hw INDEX d3d-manager accept|refuse |\n"
      "       h264 hw INDEX provides-samples on|off | h264 hw INDEX inputs-before-output K |\n"
      "       h264 hw INDEX stream-change-after N [h264|other-then-h264|none] |\n"
      "       h264 hw INDEX stall-after N |\n"
      "       h264 sw present on|off | h264 sw cbsize N | h264 sw codec-api on|off |\n"
      "       h264 sw mean-bitrate writable|fixed\n",
      stderr);
  return 2;
}

bool parse_u64(const std::string& s, uint64_t* out) {
  // strtoull would accept a minus sign and wrap the value, turning -1 into the largest 64-bit
  // number.
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 takes the base from the prefix: 0x10 is 16 and 010 is 8. The end check then refuses
  // trailing text such as 12x.
  const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

bool parse_u32(const std::string& s, uint32_t* out) {
  uint64_t v = 0;
  // Larger values are refused rather than cut, as 4294967296 would otherwise become 0.
  if (!parse_u64(s, &v) || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Stores true for `yes` and false for `no`; any other word returns false and leaves *out alone.
bool parse_switch(const std::string& s, const char* yes, const char* no, bool* out) {
  if (s == yes) *out = true;
  else if (s == no) *out = false;
  else return false;
  return true;
}

int finish(const VideoEncoderSettings& s) {
  auto st = set_video_encoder_settings(s);
  if (!st) {
    std::fprintf(stderr, "winsim: %s\n", st.error().one_line().c_str());
    return 1;
  }
  return 0;
}

// Works on its own copy of the settings, so a branch may write into a field and still end in
// usage() without anything being saved.
int hardware_command(const std::vector<std::string>& args, VideoEncoderSettings s) {
  // args: h264 hw ...
  if (args.size() == 4 && args[2] == "count") {
    uint32_t n = 0;
    if (!parse_u32(args[3], &n) || n > 64) return usage();
    // Shrinking drops the entries at the end and growing appends default ones; the others keep
    // their settings. 0 leaves no hardware transform.
    s.hardware.resize(n);
    return finish(s);
  }
  uint32_t index = 0;
  if (args.size() < 5 || !parse_u32(args[2], &index)) return usage();
  if (index >= s.hardware.size()) {
    std::fprintf(stderr, "winsim: no hardware H.264 transform %u (there are %zu)\n", index, s.hardware.size());
    return 1;
  }
  auto& h = s.hardware[index];
  const std::string& what = args[3];
  const std::string& v = args[4];
  // True when there is exactly one value; stream-change-after alone also takes a sixth argument.
  // In the branches with empty bodies below, the condition itself parses the value into the field.
  // A value of 17 for inputs-before-output is stored in the copy, fails the range test and falls
  // through to usage().
  bool ok_parse = args.size() == 5;
  if (what == "luid" && ok_parse) {
    uint64_t luid = 0;
    // The two words are tried before the number. Both clear an earlier explicit LUID, and
    // luid_published tells them apart.
    if (v == "unpublished") {
      h.luid_published = false;
      h.luid.reset();
    } else if (v == "adapter") {
      h.luid_published = true;
      h.luid.reset();
    } else if (parse_u64(v, &luid)) {
      h.luid_published = true;
      h.luid = luid;
    } else {
      return usage();
    }
  } else if (what == "name" && ok_parse) {
    h.name = v;
  } else if (what == "null" && ok_parse && parse_switch(v, "on", "off", &h.null_entry)) {
  } else if (what == "codec-api" && ok_parse && parse_switch(v, "on", "off", &h.codec_api)) {
  } else if (what == "mean-bitrate" && ok_parse && parse_switch(v, "writable", "fixed", &h.mean_bitrate_writable)) {
  } else if (what == "d3d-manager" && ok_parse && parse_switch(v, "refuse", "accept", &h.refuse_d3d_manager)) {
  } else if (what == "provides-samples" && ok_parse && parse_switch(v, "on", "off", &h.provides_samples)) {
  } else if (what == "inputs-before-output" && ok_parse && parse_u32(v, &h.inputs_before_output) &&
             h.inputs_before_output >= 1 && h.inputs_before_output <= 16) {
  } else if (what == "stream-change-after" && (args.size() == 5 || args.size() == 6) &&
             parse_u32(v, &h.stream_change_after)) {
    // Without the sixth argument the offer chosen earlier stays in force.
    if (args.size() == 6) {
      auto offer = parse_offer(args[5]);
      if (!offer) return usage();
      h.stream_change_offer = *offer;
    }
  } else if (what == "stall-after" && ok_parse && parse_u32(v, &h.stall_after)) {
  } else {
    return usage();
  }
  return finish(s);
}

int software_command(const std::vector<std::string>& args, VideoEncoderSettings s) {
  if (args.size() != 4) return usage();
  auto& w = s.software;
  const std::string& what = args[2];
  const std::string& v = args[3];
  // A known name with a bad value fails its own test, matches none of the later names and ends in
  // usage().
  if (what == "present" && parse_switch(v, "on", "off", &w.present)) return finish(s);
  if (what == "cbsize" && parse_u32(v, &w.cb_size)) return finish(s);
  if (what == "codec-api" && parse_switch(v, "on", "off", &w.codec_api)) return finish(s);
  if (what == "mean-bitrate" && parse_switch(v, "writable", "fixed", &w.mean_bitrate_writable)) return finish(s);
  return usage();
}

}  // namespace

int h264_command(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[1] == "show") {
    // Prints the settings in effect, with defaults filled in, even when no file exists.
    std::printf("%s\n", to_json(video_encoder_settings()).dump(2).c_str());
    return 0;
  }
  if (args.size() >= 3 && args[1] == "hw") return hardware_command(args, video_encoder_settings());
  if (args.size() >= 3 && args[1] == "sw") return software_command(args, video_encoder_settings());
  return usage();
}

}  // namespace kv::winsim
