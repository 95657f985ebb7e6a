// Loopback audio capture: what the machine plays (the mix of the default render device),
// taken from the Windows audio engine in shared mode as 32-bit float stereo at the
// device's own mix rate.
//
// API for the audio thread (the only user of a handle; a handle is not shared):
//   AudioCapturer cap = new_audio_capturer();          // idle
//   start_audio_capture(cap);                          // spawns "kelvara-wasapi-loopback";
//                                                      // fails only when the thread cannot
//                                                      // be spawned (the handle stays idle);
//                                                      // a started handle: no-op, success
//   audio_capture_format(cap);                         // the negotiated format once the
//                                                      // engine runs; absent before and
//                                                      // after every start and stop
//   try_recv_audio_packet(cap);                        // one packet, never waits
//   audio_stop_reason(cap);                            // "WASAPI loopback capture stopped: "
//                                                      // + why, once the thread ended on an
//                                                      // error (device loss, endpoint switch,
//                                                      // unusable mix format, ...)
//   stop_audio_capture(cap);                           // stop flag, join, drop queued packets;
//                                                      // idle again, can be started anew
//
// The capture follows the device it started on: when the default output changes it ends
// with a reason, and the caller restarts it. Packets wait in a queue of at most
// kLoopbackQueuePackets (2 s); when the caller falls behind, the oldest packet is dropped
// (counted, one WARN a second), so the engine's thread never waits on the caller.
// Destroying a started handle stops it (flag and join) first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::host_windows::audio {

inline constexpr const char* kLogTarget = "kelvara_host_windows::audio";
inline constexpr const char* kLoopbackLogTarget = "kelvara_host_windows::audio::win";
inline constexpr const char* kLoopbackThreadName = "kelvara-wasapi-loopback";
// Packets held for the caller: 2 s of 10 ms engine packets.
inline constexpr size_t kLoopbackQueuePackets = 200;

// One chunk of captured PCM.
struct AudioPacket {
  // Interleaved little-endian 32-bit float samples, 2 channels, 8 bytes a frame, as the
  // engine delivered them (zeros for a packet the engine flagged silent).
  std::vector<uint8_t> samples;
  // Capture time of the first frame, in microseconds on the capture clock (qpc.hpp).
  uint64_t captured_at_us = 0;
};

// The negotiated stream format.
struct AudioFormat {
  uint32_t sample_rate = 0;  // the device's mix rate, unchanged
  uint16_t channels = 0;     // always 2
  bool operator==(const AudioFormat&) const = default;
};

namespace detail {
class PacketReceiver;
struct FormatCell;
struct ReasonCell;
}  // namespace detail

// The capture handle. Its fields belong to the functions below.
struct AudioCapturer {
  AudioCapturer();
  AudioCapturer(AudioCapturer&&) noexcept;
  AudioCapturer& operator=(AudioCapturer&&) noexcept;
  ~AudioCapturer();

  // Present while a loopback thread was started and not yet stopped.
  std::unique_ptr<detail::PacketReceiver> packets;
  // Always present; a fresh empty cell at every start and stop.
  std::shared_ptr<detail::FormatCell> format;
  std::shared_ptr<std::atomic<bool>> stop_requested;
  std::optional<std::thread> thread;
  std::shared_ptr<detail::ReasonCell> stop_reason;
};

AudioCapturer new_audio_capturer();
Status start_audio_capture(AudioCapturer& capturer);
std::optional<AudioFormat> audio_capture_format(const AudioCapturer& capturer);
std::optional<AudioPacket> try_recv_audio_packet(AudioCapturer& capturer);
std::optional<std::string> audio_stop_reason(const AudioCapturer& capturer);
void stop_audio_capture(AudioCapturer& capturer);
// Packets the current capture dropped because the caller fell behind (0 when idle).
uint64_t audio_dropped_packets(const AudioCapturer& capturer);

}  // namespace kv::host_windows::audio
