// The entry bodies of the "kelvara-media" and "kelvara-audio" threads and the small helpers
// that the run loop's start-up and the audio loop share.
//
// The media and audio loops themselves are handed in (MediaThreadBody, AudioThreadBody).
// Without a body the thread main holds its channel open and idles until the run loop has
// dropped the receiver, so the loop is never ended by a missing capture pipeline; no
// packet is produced.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/async/channel.hpp"
#include "host-runtime/action_executor.hpp"
#include "host-runtime/host_status.hpp"
#include "host-runtime/media_ctl.hpp"
#include "host-runtime/worker_pipes.hpp"
#include "platform/base/clock.hpp"
#include "proto/media_frames.hpp"

namespace kv::capture {
class CaptureOutputs;
}

namespace kv::runtime {

// What start-up moves into the media thread.
struct MediaThreadArgs {
  async::Sender<proto::EncodedVideoPacket> video;
  SharedMediaCtl media;
  std::optional<WorkerVideoFeed> external_source;
  std::function<void()> capture_thread_attach;
};
// What start-up moves into the audio thread. The audio loop's stop flag is its sender
// seeing the receiver gone (audio.is_closed()).
struct AudioThreadArgs {
  async::Sender<proto::EncodedAudioPacket> audio;
  AudioConfigResend audio_enabled;
  SharedMediaCtl media;
};
using MediaThreadBody = std::function<void(MediaThreadArgs)>;
using AudioThreadBody = std::function<void(AudioThreadArgs)>;

// The bodies the helper runs: media_loop, capturing `outputs` locally whenever no worker's
// frames are relayed (null outputs: every capture start fails with "no capture outputs"),
// and run_audio_thread over WASAPI loopback and AAC.
MediaThreadBody default_media_body(std::shared_ptr<capture::CaptureOutputs> outputs);
AudioThreadBody default_audio_body();

// Raises the thread's priority, then runs the body (or idles until the channel closes).
void run_media_thread_main(MediaThreadArgs args, const MediaThreadBody& body);
void run_audio_thread_main(AudioThreadArgs args, const AudioThreadBody& body);

// Above-normal priority for the calling thread; logs INFO "[KL-HOST-PRIO] capture/encode
// thread priority" with `role` and `raised`. A refusal is only logged.
bool raise_media_thread_priority(std::string_view role);

// Waits `seconds` on the clock in sleeps of at most 50 ms, checking `stopped` before each
// one; false as soon as it reads true, else true once the time is up.
bool sleep_unless_audio_stopped(const std::function<bool()>& stopped, uint32_t seconds, Clock& clock);

// 2 when stopped, 0 when media runs; otherwise logs the idle DEBUG line once and polls
// every 100 ms until stopped (2) or media runs (1).
int audio_continue_or_stop(const MediaCtl& media, const std::function<bool()>& stopped, Clock& clock);

// True when KELVARA_HOST_DISABLE_AUDIO is present, whatever its value (also empty).
bool audio_disabled();

// parse_forced_transport_class lives with the other test seams in host-runtime/media_test_seams.hpp.

// The dotted version before any "+", trimmed; each part an unsigned 64-bit number.
std::optional<std::vector<uint64_t>> parse_dotted_version(std::string_view text);

// The verdict on an update push: accept for this process's updater (with the push's
// 32-bit value), hand off to the desktop app, or refuse with a text.
struct PushAccept {
  uint32_t value = 0;
  bool operator==(const PushAccept&) const = default;
};
struct PushHandOff {
  bool operator==(const PushHandOff&) const = default;
};
struct PushRefuse {
  std::string why;
  bool operator==(const PushRefuse&) const = default;
};
using PushVerdict = std::variant<PushAccept, PushHandOff, PushRefuse>;
PushVerdict check_push_min_version(std::string_view min_version_for_push, uint32_t push_value,
                                   std::string_view host_version, bool updater_registered);

// The trimmed override when it holds anything but white space, else the built-in relay URL.
std::string relay_url_or_default(const std::optional<std::string>& override_url);
// The stored relay-url override resolved through relay_url_or_default.
std::string resolve_relay_url();

// The paired clients (active duplicates by name dropped) as host-status rows.
std::vector<PairedClientRow> build_roster_status_rows();

struct ExtentRecord {
  uint32_t id_a = 0;
  uint32_t id_b = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};
// The values of the first record whose two ids match.
std::optional<std::pair<uint32_t, uint32_t>> lookup_extent_by_ids(uint32_t id_a, uint32_t id_b,
                                                                  const std::vector<ExtentRecord>& records);

// The capture clock in microseconds, or 0 when the performance counter is unavailable.
uint64_t capture_clock_micros_or_zero();

}  // namespace kv::runtime
