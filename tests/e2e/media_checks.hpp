// Checks of live media as a viewer received it: the folder that tests/peers/ws_viewer
// writes with -out (video.h264, video.idx, audio.raw, audio.idx, audio.asc) is read back
// and handed to tests/peers/media_check.py, which decodes it with ffprobe / ffmpeg and faad
// only. The video must be the simulated desktop: H.264 at the output's size, a keyframe
// with its parameter sets first, the desktop's frame counters rising, and each picture's
// luma close (Y-PSNR) to the picture `winsim desktop-frame` regenerates for its counter.
// The audio must decode to the loopback tone.
//
//   const auto video = read_viewer_video(viewer_out);
//   const auto vcheck = check_viewer_video(video, work_dir, 640, 360);
//   expect_live_desktop_video(video, vcheck, 640, 360);
//   const auto audio = read_viewer_audio(viewer_out);
//   const auto acheck = check_viewer_audio(audio, work_dir);
//   expect_loopback_tone(acheck, 750.0);
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/host-windows/audio_check.hpp"
#include "tests/host-windows/encoder/video_check.hpp"

namespace kv::test {

// One line of the viewer's video.idx.
struct ViewerVideoUnit {
  size_t config_bytes = 0;  // codec configuration received in front of the unit
  size_t bytes = 0;         // the access unit itself
  bool keyframe = false;
  bool stamped = false;     // the viewer asked for timestamps and the unit carried one
  uint64_t timestamp_us = 0;
};

struct ViewerVideo {
  std::vector<uint8_t> stream;  // video.h264: configuration and access units, Annex B
  std::vector<ViewerVideoUnit> units;
  std::string error;  // empty when both files were read and agree
};

struct ViewerAudio {
  std::vector<uint8_t> asc;                   // audio.asc
  std::vector<std::vector<uint8_t>> packets;  // audio.raw cut by audio.idx
  std::vector<uint64_t> timestamps_us;        // when the viewer asked for timestamps
  std::string error;
};

ViewerVideo read_viewer_video(const std::filesystem::path& viewer_out);
ViewerAudio read_viewer_audio(const std::filesystem::path& viewer_out);

// Span of the stamped units' timestamps in seconds (0 without two stamped units).
double stamped_seconds(const ViewerVideo& video);

// media_check.py h264 on the received stream: every picture's counter and present time
// read, and `psnr_pictures` pictures spread over the stream (0: every one) compared with
// the regenerated desktop frame of `output` (the simulated machine of WINSIM_ROOT; its size
// must be width x height). `work` receives the checker's files.
H264StreamCheck check_viewer_video(const ViewerVideo& video, const std::filesystem::path& work, int width,
                                   int height, const std::string& output = "\\\\.\\DISPLAY1",
                                   size_t psnr_pictures = 24);
// media_check.py aac (faad and ffprobe) on the received packets.
AacStreamCheck check_viewer_audio(const ViewerAudio& audio, const std::filesystem::path& work);

// gtest expectations on live desktop video: the check ran; H.264 at width x height; every
// received unit decoded; the first unit a keyframe with its configuration (SPS, PPS) in
// front and an IDR slice; counters rising (a picture reads its predecessor's counter only
// where it shows a later present below the strips); Y-PSNR of the compared pictures outside
// the desktop's busy region: their median >= min_psnr and each within 6 dB of it, or else
// its block means at least 2 dB nearer the right conversion than a wrong one (the busy
// region is fresh noise every frame, which a
// live session's bitrate cannot keep: its PSNR follows the bitrate, not the colour
// conversion); each stamped unit's timestamp the present time its picture shows.
void expect_live_desktop_video(const ViewerVideo& video, const H264StreamCheck& check, int width, int height,
                               double min_psnr = 40.0);
// gtest expectations on the loopback tone: AAC LC decoded by faad at `hz` within 1%.
void expect_loopback_tone(const AacStreamCheck& check, double hz);
// gtest expectations on stamped audio (the viewer asked for timestamps): every packet
// stamped, the stamps never going back, and their span what the packets hold (1024 frames
// each at `sample_rate`) within `slack_us` (a stamp is its capture chunk's time, so it
// trails its first sample by up to one chunk). A lost stretch of audio shows as a longer span.
void expect_gapless_audio(const ViewerAudio& audio, int sample_rate, uint64_t slack_us = 64000);

}  // namespace kv::test
