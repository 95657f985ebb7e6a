// The simulated audio engine: the default render device and loopback capture from it.
#include "platform/win/wasapi.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/sim/sim_audio_engine.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/combase.hpp"
#include "platform/win/mf_builtin.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_machine.hpp"

namespace kv::win {

namespace {

// The engine's fixed packet length, on which capture timing, buffer sizes and positions in this
// code are based.
constexpr int64_t kPacketNs = 10'000'000;         // one packet every 10 ms
constexpr int64_t kPacketHundredNs = 100'000;     // the same in 100-ns units
// How far off a position flagged TIMESTAMP_ERROR is: an hour, in 100-ns units.
constexpr uint64_t kErrorPositionOffset = 36'000'000'000;

// Gives the rule's code unchanged as the HRESULT, with no Win32 wrapping, so a rule must carry a
// complete HRESULT. No value means the call goes on.
std::optional<HRESULT> wasapi_fault_hr(const char* call, std::string_view object = {}) {
  if (auto code = winsim::fault(call, object)) return static_cast<HRESULT>(*code);
  return std::nullopt;
}

int64_t mono_ns(Clock::MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The performance counter at a monotonic instant, in 100-ns units: the counter as
// QueryPerformanceCounter reads it at that instant, converted at the machine's frequency.
uint64_t qpc_hundred_ns(int64_t ns) {
  // 128-bit arithmetic, because the product soon exceeds 64 bits: at 10 MHz a signed 64-bit value
  // would overflow after about 922 seconds. Rounding down to whole ticks first gives the value a
  // reader of the counter could really have seen.
  const __int128 f = winsim::qpc_frequency();
  const __int128 ticks = static_cast<__int128>(ns) * f / 1'000'000'000;
  return static_cast<uint64_t>(ticks * 10'000'000 / f);
}

// The client side of a stream: what Initialize set and how far capture has come.
struct Stream {
  // Guards the fields below that change after construction. AudioClient and CaptureClient share
  // one Stream, and the helper methods here expect the caller to hold this lock already.
  std::mutex mu;
  std::string endpoint_id;
  // The device generation the client was activated on. Once the machine's generation differs, most
  // calls answer AUDCLNT_E_DEVICE_INVALIDATED, and the client needs a new device and a new stream.
  uint64_t generation = 0;
  bool initialized = false;
  bool started = false;
  DWORD stream_flags = 0;
  // Capacity in 10 ms packets, at least 1; waiting() drops the oldest packets beyond it.
  int64_t buffer_packets = 1;
  uint32_t rate = 0;
  uint16_t channels = 0;
  bool float32 = true;
  int64_t start_ns = 0;       // the instant of packet 0's first frame
  int64_t stopped_at_ns = 0;  // while stopped after a start
  bool ever_started = false;
  // Index of the next packet to hand out, counted from the first start or the last Reset.
  uint64_t next_packet = 0;
  // Set when packets were dropped; the next packet handed out carries the flag and clears it.
  bool discontinuity = false;
  // True between a successful GetBuffer and its ReleaseBuffer; a second GetBuffer or a Reset is
  // refused meanwhile.
  bool held = false;
  uint32_t held_frames = 0;
  // The bytes GetBuffer points the client at. The next packet overwrites them, so the client must
  // copy what it wants to keep.
  std::vector<uint8_t> data;
  // State of the noise generator for silent packets. It starts the same in each stream, so the
  // noise is repeatable.
  uint64_t garbage = 0x9E3779B97F4A7C15ull;

  bool invalidated() const { return winsim::audio_settings().device_generation != generation; }

  // Frame index at which packet k starts.
  uint64_t first_frame(uint64_t k) const {
    // Computed from the stream's beginning, not by adding packet sizes, so rounding does not build
    // up. At 48000 Hz packets have 480 frames; at 22050 Hz they start at 0, 220 and 441, so sizes
    // alternate between 220 and 221.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(k) * rate / 100);
  }
  // Packets complete by now (their last frame played).
  uint64_t ready_packets() const {
    if (!ever_started) return 0;
    // A stopped stream is measured at its stop instant, so packets completed before the stop can
    // still be read while no new ones appear.
    const int64_t now = started ? mono_ns(process_clock().mono_now()) : stopped_at_ns;
    const int64_t elapsed = now - start_ns;
    // Whole packets only: 25 ms after the start, 2 are ready.
    return elapsed <= 0 ? 0 : static_cast<uint64_t>(elapsed / kPacketNs);
  }
  // Drops what the engine's buffer no longer holds; returns the packets waiting.
  uint64_t waiting() {
    const uint64_t ready = ready_packets();
    // With room for 3 packets, 10 ready and packet 4 next, the reader moves to packet 7, the gap
    // is remembered and 3 are waiting. The call can therefore move next_packet, so read that field
    // after it.
    if (ready > next_packet + static_cast<uint64_t>(buffer_packets)) {
      next_packet = ready - static_cast<uint64_t>(buffer_packets);
      discontinuity = true;
    }
    return ready > next_packet ? ready - next_packet : 0;
  }
};

// Reading side of a loopback stream. Packets are not stored as time passes: the clock tells how
// many exist, and GetBuffer computes the samples of the one asked for.
class CaptureClient final : public ComObject<IAudioCaptureClient> {
 public:
  explicit CaptureClient(std::shared_ptr<Stream> s) : s_(std::move(s)) {}

  HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* device_position,
                    UINT64* qpc_position) override {
    if (!data || !frames || !flags) return E_POINTER;
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    const auto hit = winsim::fault_effect("IAudioCaptureClient::GetBuffer", s_->endpoint_id);
    if (hit.kind == winsim::FaultKind::fail) return static_cast<HRESULT>(hit.code);
    // One copy of the settings serves the whole call, so the generation check, the signal and the
    // position mode belong together even if the settings change meanwhile.
    const auto settings = winsim::audio_settings();
    std::lock_guard lock(s_->mu);
    if (settings.device_generation != s_->generation) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (s_->held) return AUDCLNT_E_OUT_OF_ORDER;
    // A "null" fault looks just like an empty buffer. AUDCLNT_S_BUFFER_EMPTY is a success code, so
    // a client that tests for failure alone would go on with a null pointer and 0 frames.
    if (hit.kind == winsim::FaultKind::null || s_->waiting() == 0) {
      winsim::record_audio_empty_buffer();
      return AUDCLNT_S_BUFFER_EMPTY;
    }
    const uint64_t k = s_->next_packet;
    const uint64_t first = s_->first_frame(k);
    // Taken as the distance to the next packet's start, which keeps neighbouring packets seamless
    // at rates that 100 does not divide.
    const auto n = static_cast<uint32_t>(s_->first_frame(k + 1) - first);
    const size_t bytes_per_sample = s_->float32 ? 4 : 2;
    s_->data.assign(size_t{n} * s_->channels * bytes_per_sample, 0);
    DWORD f = 0;
    if (s_->discontinuity) {
      f |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
      s_->discontinuity = false;
    }
    if (settings.silence) {
      // Silent packets carry whatever the buffer held: noise to anyone who plays it.
      f |= AUDCLNT_BUFFERFLAGS_SILENT;
      for (auto& b : s_->data) {
        s_->garbage = s_->garbage * 6364136223846793005ull + 1442695040888963407ull;
        // The top byte is used because the low bits of such a multiply-and-add generator repeat
        // after short cycles.
        b = static_cast<uint8_t>(s_->garbage >> 56);
      }
      if (s_->float32) {
        // Loud but finite floats, so a player would really play them.
        for (size_t i = 0; i + 4 <= s_->data.size(); i += 4) {
          // The first byte of each sample, read as signed, gives a value from -1.0 to 0.992; raw
          // random bits could have formed infinities or NaNs.
          const float v = static_cast<float>(static_cast<int8_t>(s_->data[i])) / 128.0f;
          std::memcpy(&s_->data[i], &v, 4);
        }
      }
    } else {
      for (uint32_t i = 0; i < n; ++i) {
        // The phase follows from the absolute frame number, so the tone continues smoothly across
        // packets. At 440 Hz and 48000 frames per second, frame 480 is at 4.4 cycles; taking the
        // fraction 0.4 keeps the sine's argument small and precise.
        const double t = static_cast<double>(first + i) * settings.tone_hz / s_->rate;
        const double v = settings.tone_amplitude * std::sin(2 * std::numbers::pi * (t - std::floor(t)));
        for (uint16_t c = 0; c < s_->channels; ++c) {
          const size_t at = (size_t{i} * s_->channels + c) * bytes_per_sample;
          if (s_->float32) {
            const float fv = static_cast<float>(v);
            std::memcpy(&s_->data[at], &fv, 4);
          } else {
            const auto iv = static_cast<int16_t>(std::lround(v * 32767.0));
            std::memcpy(&s_->data[at], &iv, 2);
          }
        }
      }
    }
    // The instant of the packet's first frame, not of this call: packet 3 lies 30 ms after the
    // stream's start. The unaltered value is recorded beside the reported one, so the two can be
    // compared.
    const uint64_t true_position = qpc_hundred_ns(s_->start_ns + static_cast<int64_t>(k) * kPacketNs);
    uint64_t position = true_position;
    if (settings.qpc_position == winsim::QpcPositionMode::zero) {
      position = 0;
    } else if (settings.qpc_position == winsim::QpcPositionMode::timestamp_error) {
      f |= AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR;
      position = true_position + kErrorPositionOffset;
    }
    s_->held = true;
    s_->held_frames = n;
    *data = s_->data.data();
    *frames = n;
    *flags = f;
    if (device_position) *device_position = first;
    if (qpc_position) *qpc_position = position;
    winsim::record_audio_packet({k, n, f, position, true_position, first});
    return S_OK;
  }

  HRESULT ReleaseBuffer(UINT32 frames) override {
    if (auto hr = wasapi_fault_hr("IAudioCaptureClient::ReleaseBuffer", s_->endpoint_id)) return *hr;
    std::lock_guard lock(s_->mu);
    if (s_->invalidated()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (!s_->held) {
      // After an empty GetBuffer nothing is held, so a release of 0 frames is accepted and
      // counted; any other number is out of order.
      if (frames != 0) return AUDCLNT_E_OUT_OF_ORDER;
      winsim::record_audio_release();  // after an empty GetBuffer
      return S_OK;
    }
    // A packet is taken whole or not at all. With 480 frames held, 480 moves on, 0 gives the
    // packet back unread, and 200 is refused with the packet still held.
    if (frames != 0 && frames != s_->held_frames) return AUDCLNT_E_INVALID_SIZE;
    if (frames != 0) ++s_->next_packet;
    s_->held = false;
    winsim::record_audio_release();
    return S_OK;
  }

  HRESULT GetNextPacketSize(UINT32* frames) override {
    if (!frames) return E_POINTER;
    *frames = 0;
    if (auto hr = wasapi_fault_hr("IAudioCaptureClient::GetNextPacketSize", s_->endpoint_id)) return *hr;
    std::lock_guard lock(s_->mu);
    if (s_->invalidated()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    // waiting() runs first because it may skip dropped packets; the size is then that of the
    // packet now next. With nothing waiting, the 0 set above stands.
    if (s_->waiting() > 0)
      *frames = static_cast<UINT32>(s_->first_frame(s_->next_packet + 1) - s_->first_frame(s_->next_packet));
    return S_OK;
  }

 private:
  std::shared_ptr<Stream> s_;
};

// Control side of a stream: Initialize fixes the format once, Start and Stop move its clock, and
// GetService hands out the reader. The object for reading shares the Stream, so it keeps working
// on it after this client is released.
class AudioClient final : public ComObject<IAudioClient> {
 public:
  AudioClient(std::string endpoint_id, uint64_t generation) : s_(std::make_shared<Stream>()) {
    s_->endpoint_id = std::move(endpoint_id);
    s_->generation = generation;
    // Paired with the destructor, so the simulator knows how many audio clients exist. Capture
    // clients are not part of this count.
    winsim::record_audio_client_alive(+1);
  }
  ~AudioClient() override { winsim::record_audio_client_alive(-1); }

  HRESULT Initialize(AUDCLNT_SHAREMODE share_mode, DWORD stream_flags, REFERENCE_TIME buffer_duration,
                     REFERENCE_TIME periodicity, const WAVEFORMATEX* format, const GUID* session) override {
    if (auto hr = wasapi_fault_hr("IAudioClient::Initialize", s_->endpoint_id)) return *hr;
    if (!format) return E_POINTER;
    const auto settings = winsim::audio_settings();
    std::lock_guard lock(s_->mu);
    if (settings.device_generation != s_->generation) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (s_->initialized) return AUDCLNT_E_ALREADY_INITIALIZED;
    // Recorded before the arguments are judged, so the simulator also sees the requests that are
    // refused below.
    winsim::AudioClientInitRecord rec;
    rec.share_mode = share_mode;
    rec.stream_flags = stream_flags;
    rec.buffer_duration = buffer_duration;
    rec.periodicity = periodicity;
    rec.session_guid = session != nullptr;
    const auto* raw = reinterpret_cast<const uint8_t*>(format);
    // For plain PCM cbSize is ignored, as callers may leave it unset; other formats are copied
    // with the extension it announces.
    const size_t extension = format->wFormatTag == WAVE_FORMAT_PCM ? 0 : format->cbSize;
    rec.format.assign(raw, raw + sizeof(WAVEFORMATEX) + extension);
    winsim::record_audio_client_init(std::move(rec));

    const bool loopback = (stream_flags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
    if (share_mode != AUDCLNT_SHAREMODE_SHARED)
      return loopback ? AUDCLNT_E_WRONG_ENDPOINT_TYPE : AUDCLNT_E_UNSUPPORTED_FORMAT;
    if (buffer_duration < 0 || periodicity < 0) return E_INVALIDARG;
    GUID sub{};
    if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
      // 22 bytes is what WAVEFORMATEXTENSIBLE adds to the 18 of WAVEFORMATEX; with less, reading
      // SubFormat would run past the caller's structure.
      if (format->cbSize < 22) return E_INVALIDARG;
      sub = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format)->SubFormat;
    } else if (format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
      sub = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    } else if (format->wFormatTag == WAVE_FORMAT_PCM) {
      sub = KSDATAFORMAT_SUBTYPE_PCM;
    } else {
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    const bool is_float = sub == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT && format->wBitsPerSample == 32;
    const bool is_pcm16 = sub == KSDATAFORMAT_SUBTYPE_PCM && format->wBitsPerSample == 16;
    if (!is_float && !is_pcm16) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    if (format->nChannels < 1 || format->nChannels > 8 || format->nSamplesPerSec == 0) return E_INVALIDARG;
    // The derived fields must agree with the basic ones: 2 channels of 32 bits make 8 bytes per
    // frame, and 48000 frames per second make 384000 bytes per second.
    if (format->nBlockAlign != format->nChannels * format->wBitsPerSample / 8 ||
        format->nAvgBytesPerSec != format->nSamplesPerSec * format->nBlockAlign)
      return E_INVALIDARG;
    // Without conversion by the engine the client must take the mix format as it is.
    const bool converts = (stream_flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM) != 0;
    if (!converts && (format->nSamplesPerSec != settings.mix_rate || format->nChannels != settings.mix_channels ||
                      !is_float || settings.mix_bits != 32))
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    // Stream fields are set once every check has passed, so a refused call leaves the stream
    // uninitialized and Initialize can be tried again.
    s_->initialized = true;
    s_->stream_flags = stream_flags;
    // Rounded down to whole packets but at least one: 2'000'000 units (200 ms) give 20, and a
    // duration of 0 gives 1.
    s_->buffer_packets = std::max<int64_t>(1, buffer_duration / kPacketHundredNs);
    s_->rate = format->nSamplesPerSec;
    s_->channels = format->nChannels;
    s_->float32 = is_float;
    return S_OK;
  }

  HRESULT GetBufferSize(UINT* frames) override {
    if (!frames) return E_POINTER;
    if (auto hr = wasapi_fault_hr("IAudioClient::GetBufferSize", s_->endpoint_id)) return *hr;
    std::lock_guard lock(s_->mu);
    if (s_->invalidated()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    *frames = static_cast<UINT>(s_->first_frame(static_cast<uint64_t>(s_->buffer_packets)));
    return S_OK;
  }

  HRESULT GetCurrentPadding(UINT* frames) override {
    if (!frames) return E_POINTER;
    if (auto hr = wasapi_fault_hr("IAudioClient::GetCurrentPadding", s_->endpoint_id)) return *hr;
    std::lock_guard lock(s_->mu);
    if (s_->invalidated()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    // Called before the subtraction, because dropping old packets moves next_packet, from which
    // both ends are measured.
    const uint64_t waiting = s_->waiting();
    *frames = static_cast<UINT>(s_->first_frame(s_->next_packet + waiting) - s_->first_frame(s_->next_packet));
    return S_OK;
  }

  HRESULT GetMixFormat(WAVEFORMATEX** format) override {
    if (!format) return E_POINTER;
    *format = nullptr;
    const auto hit = winsim::fault_effect("IAudioClient::GetMixFormat", s_->endpoint_id);
    if (hit.kind == winsim::FaultKind::fail) return static_cast<HRESULT>(hit.code);
    const auto settings = winsim::audio_settings();
    if (settings.device_generation != s_->generation) return AUDCLNT_E_DEVICE_INVALIDATED;
    // A "null" fault reports success but leaves the format pointer null, which exercises clients
    // that trust the result code alone.
    if (hit.kind == winsim::FaultKind::null) return S_OK;
    // The caller owns this block and frees it with CoTaskMemFree.
    auto* w = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
    if (!w) return E_OUTOFMEMORY;
    std::memset(w, 0, sizeof *w);
    w->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    w->Format.nChannels = settings.mix_channels;
    w->Format.nSamplesPerSec = settings.mix_rate;
    w->Format.wBitsPerSample = settings.mix_bits;
    w->Format.nBlockAlign = static_cast<WORD>(settings.mix_channels * settings.mix_bits / 8);
    w->Format.nAvgBytesPerSec = settings.mix_rate * w->Format.nBlockAlign;
    w->Format.cbSize = 22;
    w->Samples.wValidBitsPerSample = settings.mix_bits;
    // Speaker positions: mono is the front centre, 6 channels are the 5.1 set, and other counts
    // take the lowest bits, so stereo gives 0x3, front left and front right.
    w->dwChannelMask = settings.mix_channels == 1   ? 0x4u
                       : settings.mix_channels == 6 ? 0x3Fu
                                                    : (1u << settings.mix_channels) - 1;
    w->SubFormat = settings.mix_bits == 32 ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    *format = &w->Format;
    return S_OK;
  }

  HRESULT GetDevicePeriod(REFERENCE_TIME* default_period, REFERENCE_TIME* minimum_period) override {
    if (auto hr = wasapi_fault_hr("IAudioClient::GetDevicePeriod", s_->endpoint_id)) return *hr;
    if (default_period) *default_period = kPacketHundredNs;
    // 3 ms in 100-ns units. Either pointer may be null.
    if (minimum_period) *minimum_period = 30'000;
    return S_OK;
  }

  HRESULT Start() override {
    if (auto hr = wasapi_fault_hr("IAudioClient::Start", s_->endpoint_id)) return *hr;
    std::lock_guard lock(s_->mu);
    if (s_->invalidated()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (s_->started) return AUDCLNT_E_NOT_STOPPED;
    const int64_t now = mono_ns(process_clock().mono_now());
    // Moves the start forward by the length of the pause, so the paused time yields no packets:
    // started at 0, stopped at 25 ms and resumed at 100 ms, the start becomes 75 ms and 25 ms have
    // still elapsed.
    if (s_->ever_started) s_->start_ns += now - s_->stopped_at_ns;  // resume where it paused
    else s_->start_ns = now;
    s_->ever_started = true;
    s_->started = true;
    return S_OK;
  }

  HRESULT Stop() override {
    if (auto hr = wasapi_fault_hr("IAudioClient::Stop", s_->endpoint_id)) return *hr;
    std::lock_guard lock(s_->mu);
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    // Stopping a stream that is not running is harmless and reports S_FALSE, which is still a
    // success code.
    if (!s_->started) return S_FALSE;
    // Freezes the packet count; Start later uses the same instant to work out the pause.
    s_->stopped_at_ns = mono_ns(process_clock().mono_now());
    s_->started = false;
    return S_OK;
  }

  HRESULT Reset() override {
    if (auto hr = wasapi_fault_hr("IAudioClient::Reset", s_->endpoint_id)) return *hr;
    std::lock_guard lock(s_->mu);
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (s_->started) return AUDCLNT_E_NOT_STOPPED;
    if (s_->held) return AUDCLNT_E_BUFFER_OPERATION_PENDING;
    // The next Start now counts as a first one: it takes a new start instant, and frame numbers
    // begin at 0 again. Packets still unread are discarded.
    s_->ever_started = false;
    s_->next_packet = 0;
    s_->discontinuity = false;
    return S_OK;
  }

  HRESULT GetService(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (auto hr = wasapi_fault_hr("IAudioClient::GetService", s_->endpoint_id)) return *hr;
    std::lock_guard lock(s_->mu);
    if (s_->invalidated()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (riid != IAudioCaptureClient::iid) return E_NOINTERFACE;
    // Capture from a render endpoint is loopback capture only.
    if ((s_->stream_flags & AUDCLNT_STREAMFLAGS_LOOPBACK) == 0) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    *out = static_cast<IAudioCaptureClient*>(new CaptureClient(s_));
    return S_OK;
  }

 private:
  std::shared_ptr<Stream> s_;
};

// The render endpoint as it was when the enumerator returned it. The generation is passed on to
// each client it activates, so a device object obtained before a change cannot give a working
// client afterwards.
class MMDevice final : public ComObject<IMMDevice> {
 public:
  MMDevice(std::string id, uint64_t generation) : id_(std::move(id)), generation_(generation) {}

  HRESULT Activate(REFIID riid, DWORD clsctx, void* params, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (auto hr = wasapi_fault_hr("IMMDevice::Activate", id_)) return *hr;
    if (params != nullptr || (clsctx & CLSCTX_ALL) == 0) return E_INVALIDARG;
    if (winsim::audio_settings().device_generation != generation_) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (riid != IAudioClient::iid) return E_NOINTERFACE;
    *out = static_cast<IAudioClient*>(new AudioClient(id_, generation_));
    return S_OK;
  }

  HRESULT GetId(LPWSTR* id) override {
    if (!id) return E_POINTER;
    *id = nullptr;
    if (auto hr = wasapi_fault_hr("IMMDevice::GetId", id_)) return *hr;
    const auto wide = utf8_to_utf16(id_).value_or(u"");
    // The caller frees this with CoTaskMemFree; the size includes the terminating zero, which
    // c_str() supplies for the copy.
    auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(WCHAR)));
    if (!p) return E_OUTOFMEMORY;
    std::memcpy(p, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    *id = p;
    return S_OK;
  }

  HRESULT GetState(DWORD* state) override {
    if (!state) return E_POINTER;
    *state = DEVICE_STATE_ACTIVE;
    return S_OK;
  }

 private:
  std::string id_;
  uint64_t generation_;
};

// Entry point of the simulated audio API: it yields the device, which activates an audio client,
// which in turn gives the capture client.
class DeviceEnumerator final : public ComObject<IMMDeviceEnumerator> {
 public:
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    if (auto hr = wasapi_fault_hr("IMMDeviceEnumerator::GetDefaultAudioEndpoint")) return *hr;
    if (flow != eRender && flow != eCapture) return E_INVALIDARG;
    // All three roles are accepted and lead to the same endpoint.
    if (role > eCommunications) return E_INVALIDARG;
    const auto settings = winsim::audio_settings();
    // The machine has speakers (or nothing) and no microphone.
    if (flow == eCapture || settings.endpoint_id.empty()) return E_NOTFOUND;
    *device = new MMDevice(settings.endpoint_id, settings.device_generation);
    return S_OK;
  }
};

}  // namespace

}  // namespace kv::win

namespace kv::winsim {

// Makes the enumerator available through its class id. This must run before a client asks COM to
// create the enumerator.
void register_mmdevice_enumerator_class() {
  register_com_class(win::CLSID_MMDeviceEnumerator, "MMDeviceEnumerator", [](win::REFIID riid, void** out) {
    // The smart pointer takes over the new object's first reference and drops it on return.
    // QueryInterface gives the caller a reference of its own, and if it refuses the interface the
    // object is freed here.
    auto e = win::ComPtr<win::IMMDeviceEnumerator>::attach(new win::DeviceEnumerator);
    return e->QueryInterface(riid, out);
  });
}

}  // namespace kv::winsim
