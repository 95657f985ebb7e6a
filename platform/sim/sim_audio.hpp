// The simulated machine's audio: what the default render device plays and how its engine
// behaves (tone, silence, device loss, default-endpoint switch, mix format, the QPC
// position of packets), and the AAC encoder transform's switches. The settings live in
// <root>/audio.json, written by `winsim audio ...` / `winsim aac ...` or the calls below;
// every process notices a change at its next engine call.
//
// The engine also keeps, per process, a record of what it delivered so tests can compare
// the host's stamps and parameters with the engine's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::winsim {

enum class QpcPositionMode : uint8_t {
  normal,           // the performance counter at the packet's first frame, in 100-ns units
  zero,             // a QPC position of 0
  timestamp_error,  // AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR set, the position unreliable
};

struct AudioSettings {
  double tone_hz = 1000.0;
  double tone_amplitude = 0.5;  // of full scale, 0..1
  // Packets carry AUDCLNT_BUFFERFLAGS_SILENT (0x2) and bytes that are not silence.
  bool silence = false;
  // The default render endpoint's id; empty when the machine has no render device.
  std::string endpoint_id;
  // Bumped by every device loss: clients opened before it report
  // AUDCLNT_E_DEVICE_INVALIDATED from then on.
  uint64_t device_generation = 0;
  uint32_t mix_rate = 48000;
  uint16_t mix_channels = 2;
  uint16_t mix_bits = 32;
  QpcPositionMode qpc_position = QpcPositionMode::normal;
  // AAC encoder: SetInputType before an output type gives MF_E_TRANSFORM_TYPE_NOT_SET.
  bool aac_refuse_input_first = false;
  // AAC encoder: MF_MT_USER_DATA cut to this many bytes (0: no user data at all); the
  // whole blob is 14 bytes.
  uint32_t aac_user_data_bytes = 14;
};

// The id a fresh machine's speakers have.
inline constexpr const char* kDefaultAudioEndpointId = "{0.0.0.00000000}.{6f1d5c4e-2a7b-4c3d-9e8f-000000000001}";

AudioSettings audio_settings();

Status set_audio_tone(double hz, double amplitude);
Status set_audio_silence(bool on);
// Invalidates every audio client open on the device (the device comes back for new ones).
Status lose_audio_device();
// Makes another device the default render endpoint: `id` when given (empty: no render
// device at all), else a new generated id. Returns the new id.
Result<std::string> switch_audio_endpoint(std::optional<std::string> id = std::nullopt);
Status set_audio_mix_format(uint32_t rate, uint16_t channels, uint16_t bits);
Status set_audio_qpc_position_mode(QpcPositionMode mode);
Status set_aac_refuse_input_first(bool refuse);
Status set_aac_user_data_bytes(uint32_t bytes);

// "normal", "zero", "error" and back.
std::optional<QpcPositionMode> parse_qpc_position_mode(std::string_view text);

// ---- What the engine did in this process.

// One packet handed out by IAudioCaptureClient::GetBuffer.
struct AudioPacketRecord {
  uint64_t index = 0;               // packet number since the client's Start
  uint32_t frames = 0;
  uint32_t flags = 0;               // AUDCLNT_BUFFERFLAGS_*
  uint64_t qpc_position = 0;        // as reported
  uint64_t true_qpc_position = 0;   // the first frame's time, 100-ns units of the counter
  uint64_t device_position = 0;     // frames since Start
};
// The records keep their newest entries only.
inline constexpr size_t kAudioPacketRecordCap = 16384;
inline constexpr size_t kAudioClientInitRecordCap = 256;
// The latest packets (at most kAudioPacketRecordCap), oldest first.
std::vector<AudioPacketRecord> audio_packet_log();

// One IAudioClient::Initialize call, as made.
struct AudioClientInitRecord {
  uint32_t share_mode = 0;
  uint32_t stream_flags = 0;
  int64_t buffer_duration = 0;
  int64_t periodicity = 0;
  std::vector<uint8_t> format;  // the WAVEFORMATEX and its extension, byte for byte
  bool session_guid = false;
};
// The latest Initialize calls (at most kAudioClientInitRecordCap), oldest first.
std::vector<AudioClientInitRecord> audio_client_inits();

struct AudioEngineCounts {
  uint64_t get_buffer = 0;      // successful GetBuffer calls, empty ones included
  uint64_t empty_buffers = 0;   // of which AUDCLNT_S_BUFFER_EMPTY
  uint64_t release_buffer = 0;  // successful ReleaseBuffer calls
  int64_t open_clients = 0;     // audio clients alive
};
AudioEngineCounts audio_engine_counts();

// Forgets this process's records (the settings stay).
void reset_audio_records();

}  // namespace kv::winsim
