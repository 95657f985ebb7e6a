// Independent checks of the encoders' output: tests/peers/media_check.py probes an H.264
// stream with ffprobe, decodes it with `ffmpeg -xerror`, reads each picture's frame
// counter and compares its luma with the BT.709 studio-range reference that
// `winsim desktop-frame` regenerates; and converts BGRA to NV12 by its own reading of the
// conversion rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace kv::test {

// A picture whose strips read the counter of the picture before it, and the counter whose
// desktop it shows below the strips (its strips' counter when the picture is repeated whole).
struct RepeatedCounter {
  size_t index = 0;
  uint32_t counter = 0;
  uint32_t shown = 0;
};

struct H264StreamCheck {
  bool ran = false;
  std::string error;
  std::string codec;
  std::string profile;
  int has_b_frames = -1;
  int width = 0;
  int height = 0;
  int64_t decoded_frames = 0;
  std::vector<uint32_t> counters;  // the counter each decoded picture shows, in order
  std::vector<uint64_t> present_us;  // the present time (QPC microseconds) each picture shows
  std::vector<RepeatedCounter> repeated_counters;  // read with a reference only
  std::vector<double> psnr;        // per compared picture, against the reference of its counter
  double psnr_min = 0;
  double psnr_mean = 0;
  // The same pictures without the desktop's busy region (fresh noise every frame, which no
  // encoder keeps at a live bitrate).
  std::vector<double> psnr_outside_busy;
  double psnr_outside_busy_min = 0;
  // Per compared picture: how many dB nearer the means of its 8x8 blocks outside the busy
  // region lie to the BT.709 studio-range conversion of its reference than to a wrong one
  // (BT.601, or full range). Some 4 dB or more at any quantiser for the right conversion;
  // negative for a wrong one.
  std::vector<double> conversion_margin;
};

// `stream` is the Annex B stream; with `with_reference` each picture is compared with the
// desktop picture of its counter on `output` (the machine's display world, the same size);
// with `psnr_pictures` above 0 only that many, spread evenly over the stream.
H264StreamCheck check_h264_stream(const std::filesystem::path& dir, const std::vector<uint8_t>& stream, int width,
                                  int height, bool with_reference, const std::string& output = "\\\\.\\DISPLAY1",
                                  size_t psnr_pictures = 0);

// The oracle's NV12 for `bgra` (width x height).
std::vector<uint8_t> nv12_oracle(const std::filesystem::path& dir, std::span<const uint8_t> bgra, uint32_t width,
                                 uint32_t height, std::string* error);

// The NAL unit types of an Annex B byte string, in order.
std::vector<int> nal_types(std::span<const uint8_t> annex_b);

}  // namespace kv::test
