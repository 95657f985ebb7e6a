// The simulated AAC encoder transform (CLSID_AACMFTEncoder): a synchronous transform that
// takes 16-bit PCM and gives raw AAC-LC access units, backed by libavcodec's "aac"
// encoder. The caller supplies the output samples. The output type's MF_MT_USER_DATA is the
// 12-byte HEAACWAVEINFO tail followed by the 2-byte AudioSpecificConfig that Windows gives
// (libavcodec's own extradata carries a 3-byte extension after it, which is not passed on).
//
// Switches (platform/sim/sim_audio.hpp): SetInputType before an output type can be refused
// with MF_E_TRANSFORM_TYPE_NOT_SET, and the user data can be cut short.
//
// libavcodec is loaded when the first encoder opens, as Windows loads a transform's library
// when the transform is activated: a process that never encodes audio (most of the machine's
// processes) does not map the codec library and the hundred libraries it depends on.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
}

#include "platform/sim/sim_audio.hpp"
#include "platform/win/mf_builtin.hpp"
#include "platform/win/mf_sim.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::win {

namespace {

constexpr const char* kFriendlyName = "Microsoft AAC Audio Encoder MFT";
// PCM frames in one AAC access unit, which sets the size of each encode step and the spacing of
// output times.
constexpr uint32_t kFrameSamples = 1024;
constexpr UINT32 kDefaultProfileLevel = 0x29;  // AAC profile, level 2
// Bytes per second, as the media type states them; open_codec multiplies by 8, so 12000 means 96
// kbit/s.
constexpr UINT32 kAvgBytesChoices[] = {12000, 16000, 20000, 24000};
constexpr UINT32 kRates[] = {44100, 48000};
constexpr UINT32 kChannels[] = {1, 2, 6};

template <class T, size_t N>
bool one_of(const T (&set)[N], T v) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

// Asks whether a fault rule applies to this call on this transform; an empty result means carry on
// as normal.
std::optional<HRESULT> fault_hr(const char* call) {
  if (auto code = winsim::fault(call, kFriendlyName)) return static_cast<HRESULT>(*code);
  return std::nullopt;
}

// The entry points this transform calls, found in the library loaded at first use.
#define KV_AAC_AV_CALLS(X)                                                                        \
  X(av_log_set_level) X(avcodec_find_encoder_by_name) X(avcodec_alloc_context3)                   \
  X(av_channel_layout_default) X(avcodec_open2) X(av_frame_alloc) X(av_frame_free)                \
  X(avcodec_free_context) X(av_channel_layout_copy) X(av_frame_get_buffer) X(avcodec_send_frame) \
  X(av_frame_unref) X(av_packet_alloc) X(avcodec_receive_packet) X(av_packet_unref) X(av_packet_free)

// One pointer for each listed entry point, typed from the header's own declaration. Adding a name
// to the list both declares and resolves it, so the two cannot drift apart.
struct AvCodecLibrary {
#define KV_AAC_AV_POINTER(name) decltype(&::name) name = nullptr;
  KV_AAC_AV_CALLS(KV_AAC_AV_POINTER)
#undef KV_AAC_AV_POINTER
};

// The library the headers above describe (its major version), loaded once and kept for the
// life of the process; null when it cannot be loaded or lacks an entry point.
const AvCodecLibrary* load_avcodec() {
  // The static initializer runs once even when several threads arrive together. A failure is
  // remembered as well: later calls return the same null without trying again.
  static const AvCodecLibrary* const loaded = []() -> const AvCodecLibrary* {
    // The major version comes from the headers compiled against, since structure fields such as
    // those of AVCodecContext are accessed directly and their layout must match the loaded
    // library.
    void* handle = ::dlopen("libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    static AvCodecLibrary lib;
    // Its own dependencies (libavutil) are searched through its handle too.
#define KV_AAC_AV_RESOLVE(name)                                                         \
  lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));               \
  if (!lib.name) return nullptr;
    KV_AAC_AV_CALLS(KV_AAC_AV_RESOLVE)
#undef KV_AAC_AV_RESOLVE
    lib.av_log_set_level(AV_LOG_ERROR);
    return &lib;
  }();
  return loaded;
}
#undef KV_AAC_AV_CALLS

// One finished access unit waiting for ProcessOutput, with its start time in 100-ns units.
struct Packet {
  std::vector<uint8_t> bytes;
  LONGLONG time = 0;
};

class AacEncoderTransform final : public winsim::SimTransform<> {
 public:
  AacEncoderTransform() = default;
  ~AacEncoderTransform() override { close_codec(); }

  HRESULT GetInputStreamInfo(DWORD stream, MFT_INPUT_STREAM_INFO* info) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!info) return E_POINTER;
    *info = MFT_INPUT_STREAM_INFO{0, 0, 0, 0, 0};
    return S_OK;
  }

  HRESULT GetOutputStreamInfo(DWORD stream, MFT_OUTPUT_STREAM_INFO* info) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!info) return E_POINTER;
    if (auto hr = fault_hr("IMFTransform::GetOutputStreamInfo")) return *hr;
    std::lock_guard lock(mu_);
    // The size depends on the channel count, which is known only once an output type is set. 6144
    // bits are 768 bytes, so stereo reports 1536.
    if (!out_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    // At most 6144 bits per channel in one raw access unit.
    *info = MFT_OUTPUT_STREAM_INFO{MFT_OUTPUT_STREAM_WHOLE_SAMPLES | MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER,
                                   768u * channels_, 0};
    return S_OK;
  }

  HRESULT GetInputAvailableType(DWORD stream, DWORD index, IMFMediaType** type) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!type) return E_POINTER;
    *type = nullptr;
    std::vector<std::pair<UINT32, UINT32>> choices;  // (rate, channels)
    {
      std::lock_guard lock(mu_);
      // With an output type set, the one input that fits it is offered. Otherwise each rate is
      // paired with each channel count: index 4 is 48000 Hz stereo and index 6 ends the list.
      if (out_type_) choices.emplace_back(rate_, channels_);
      else
        for (UINT32 r : kRates)
          for (UINT32 c : kChannels) choices.emplace_back(r, c);
    }
    if (index >= choices.size()) return MF_E_NO_MORE_TYPES;
    return make_pcm_type(choices[index].first, choices[index].second, type);
  }

  HRESULT GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType** type) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!type) return E_POINTER;
    *type = nullptr;
    UINT32 rate = 0, channels = 0;
    {
      std::lock_guard lock(mu_);
      // The offered types copy rate and channels from the input type, so that must be set first.
      // The index then picks only the bit rate: index 2 is 20000 bytes a second, or 160 kbit/s.
      if (!in_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
      rate = in_rate_;
      channels = in_channels_;
    }
    if (index >= std::size(kAvgBytesChoices)) return MF_E_NO_MORE_TYPES;
    ComPtr<IMFMediaType> t;
    if (HRESULT hr = MFCreateMediaType(t.put()); FAILED(hr)) return hr;
    t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    t->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_AAC);
    t->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
    t->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, rate);
    t->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, channels);
    t->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, kAvgBytesChoices[index]);
    t->SetUINT32(MF_MT_AAC_PAYLOAD_TYPE, 0);
    *type = t.detach();
    return S_OK;
  }

  HRESULT SetInputType(DWORD stream, IMFMediaType* type, DWORD flags) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (auto hr = fault_hr("IMFTransform::SetInputType")) return *hr;
    std::lock_guard lock(mu_);
    if (!type) {
      // A test-only call reports whether the change would be accepted and leaves the state alone,
      // here and in SetOutputType.
      if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
      in_type_.reset();
      return S_OK;
    }
    if (!out_type_ && winsim::audio_settings().aac_refuse_input_first) return MF_E_TRANSFORM_TYPE_NOT_SET;
    GUID major{}, sub{};
    UINT32 bits = 0, rate = 0, channels = 0, align = 0, avg = 0;
    if (FAILED(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) || major != MFMediaType_Audio ||
        FAILED(type->GetGUID(MF_MT_SUBTYPE, &sub)) || sub != MFAudioFormat_PCM ||
        FAILED(type->GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, &bits)) || bits != 16 ||
        FAILED(type->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate)) || !one_of(kRates, rate) ||
        FAILED(type->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &channels)) || !one_of(kChannels, channels))
      return MF_E_INVALIDMEDIATYPE;
    // Alignment and byte rate may be absent, but when given they must agree with the format: 48000
    // Hz stereo needs 4 and 192000.
    if (SUCCEEDED(type->GetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, &align)) && align != channels * 2)
      return MF_E_INVALIDMEDIATYPE;
    if (SUCCEEDED(type->GetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, &avg)) && avg != channels * 2 * rate)
      return MF_E_INVALIDMEDIATYPE;
    // Either side may be set first, so each setter checks against the other. This transform
    // neither resamples nor remixes, and ProcessInput reads the input bytes using the output
    // side's channel count.
    if (out_type_ && (rate != rate_ || channels != channels_)) return MF_E_INVALIDMEDIATYPE;
    if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
    ComPtr<IMFMediaType> copy;
    // Keeps a private copy, so later changes the caller makes to its own type object do not reach
    // the transform.
    if (HRESULT hr = copy_type(type, &copy); FAILED(hr)) return hr;
    in_type_ = copy;
    in_rate_ = rate;
    in_channels_ = channels;
    return S_OK;
  }

  HRESULT SetOutputType(DWORD stream, IMFMediaType* type, DWORD flags) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (auto hr = fault_hr("IMFTransform::SetOutputType")) return *hr;
    std::lock_guard lock(mu_);
    if (!type) {
      if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
      out_type_.reset();
      // Without an output type there is no format to encode to, so the encoder goes with it.
      close_codec();
      return S_OK;
    }
    GUID major{}, sub{};
    UINT32 bits = 16, rate = 0, channels = 0, avg = 0, payload = 0, level = kDefaultProfileLevel;
    if (FAILED(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) || major != MFMediaType_Audio ||
        FAILED(type->GetGUID(MF_MT_SUBTYPE, &sub)) || sub != MFAudioFormat_AAC ||
        FAILED(type->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate)) || !one_of(kRates, rate) ||
        FAILED(type->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &channels)) || !one_of(kChannels, channels) ||
        FAILED(type->GetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, &avg)) || !one_of(kAvgBytesChoices, avg))
      return MF_E_INVALIDMEDIATYPE;
    // These three attributes are optional. Their results are ignored, and an absent one relies on
    // the initial value above: 16 bits, raw payload and the default level.
    type->GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, &bits);
    type->GetUINT32(MF_MT_AAC_PAYLOAD_TYPE, &payload);
    type->GetUINT32(MF_MT_AAC_AUDIO_PROFILE_LEVEL_INDICATION, &level);
    // Raw access units only; ADTS and the other payload types are not simulated.
    if (bits != 16 || payload != 0) return MF_E_INVALIDMEDIATYPE;
    if (level != 0x29 && level != 0x2A && level != 0x2B && level != 0x2C && level != 0xFE)
      return MF_E_INVALIDMEDIATYPE;
    if (in_type_ && (rate != in_rate_ || channels != in_channels_)) return MF_E_INVALIDMEDIATYPE;
    if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;

    // The old encoder is closed before the format fields change, because open_codec builds the new
    // one from those fields.
    close_codec();
    rate_ = rate;
    channels_ = channels;
    avg_bytes_ = avg;
    std::vector<uint8_t> asc;
    // The encoder is opened here and not at the first input because its configuration bytes must
    // go into the type's user data, which a caller can read before any audio is sent.
    if (HRESULT hr = open_codec(&asc); FAILED(hr)) return hr;
    ComPtr<IMFMediaType> copy;
    if (HRESULT hr = copy_type(type, &copy); FAILED(hr)) return hr;
    // Writes the values in force back into the copy, so a caller reading the current type also
    // sees those it left out.
    copy->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
    copy->SetUINT32(MF_MT_AAC_PAYLOAD_TYPE, 0);
    copy->SetUINT32(MF_MT_AAC_AUDIO_PROFILE_LEVEL_INDICATION, level);
    copy->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, 1);
    // The tail comes first and the configuration bytes follow it directly. The payload type is 0
    // to match raw access units, and the level is the one accepted above.
    HEAACWAVEINFO_TAIL tail{0, static_cast<WORD>(level), 0, 0, 0};
    std::vector<uint8_t> blob(sizeof tail);
    std::memcpy(blob.data(), &tail, sizeof tail);
    blob.insert(blob.end(), asc.begin(), asc.end());
    const uint32_t keep = winsim::audio_settings().aac_user_data_bytes;
    // The copy may have brought user data from the caller's type, so a setting of 0 has to delete
    // the item, not just skip writing it.
    if (keep == 0) copy->DeleteItem(MF_MT_USER_DATA);
    else {
      // The setting can only shorten the blob. With 12 tail bytes and 2 configuration bytes, 13
      // cuts the configuration in half, and 14 or more keeps it whole.
      blob.resize(std::min<size_t>(blob.size(), keep));
      copy->SetBlob(MF_MT_USER_DATA, blob.data(), static_cast<UINT32>(blob.size()));
    }
    out_type_ = copy;
    return S_OK;
  }

  HRESULT GetInputCurrentType(DWORD stream, IMFMediaType** type) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!type) return E_POINTER;
    std::lock_guard lock(mu_);
    if (!in_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    ComPtr<IMFMediaType> copy;
    if (HRESULT hr = copy_type(in_type_.get(), &copy); FAILED(hr)) return hr;
    *type = copy.detach();
    return S_OK;
  }

  HRESULT GetOutputCurrentType(DWORD stream, IMFMediaType** type) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!type) return E_POINTER;
    if (auto hr = fault_hr("IMFTransform::GetOutputCurrentType")) return *hr;
    std::lock_guard lock(mu_);
    if (!out_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    ComPtr<IMFMediaType> copy;
    // Hands out a copy, so the caller cannot alter the stored type. This is where the user data
    // built by SetOutputType can be read.
    if (HRESULT hr = copy_type(out_type_.get(), &copy); FAILED(hr)) return hr;
    *type = copy.detach();
    return S_OK;
  }

  HRESULT GetInputStatus(DWORD stream, DWORD* flags) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!flags) return E_POINTER;
    std::lock_guard lock(mu_);
    if (!in_type_ || !out_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    *flags = MFT_INPUT_STATUS_ACCEPT_DATA;
    return S_OK;
  }

  HRESULT GetOutputStatus(DWORD* flags) override {
    if (!flags) return E_POINTER;
    std::lock_guard lock(mu_);
    if (!in_type_ || !out_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    *flags = out_.empty() ? 0 : MFT_OUTPUT_STATUS_SAMPLE_READY;
    return S_OK;
  }

  HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR) override {
    if (auto hr = fault_hr("IMFTransform::ProcessMessage")) return *hr;
    std::lock_guard lock(mu_);
    switch (message) {
      // A flush drops the finished units and the buffered PCM. Reopening the encoder also discards
      // the audio it holds internally and makes the next input set a new base time.
      case MFT_MESSAGE_COMMAND_FLUSH:
        out_.clear();
        for (auto& ch : pcm_) ch.clear();
        return restart_codec();
      case MFT_MESSAGE_COMMAND_DRAIN:
        // After a drain the remaining units wait in out_, and the caller fetches them with
        // ProcessOutput until it asks for more input.
        return drain();
      case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING:
      case MFT_MESSAGE_NOTIFY_END_STREAMING:
      case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
      case MFT_MESSAGE_NOTIFY_END_OF_STREAM:
      case MFT_MESSAGE_COMMAND_MARKER:
        return S_OK;
      case MFT_MESSAGE_SET_D3D_MANAGER:
        return E_NOTIMPL;  // an audio transform takes no Direct3D device
      default:
        return S_OK;
    }
  }

  HRESULT ProcessInput(DWORD stream, IMFSample* sample, DWORD flags) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!sample) return E_POINTER;
    if (flags != 0) return E_INVALIDARG;
    if (auto hr = fault_hr("IMFTransform::ProcessInput")) return *hr;
    std::vector<uint8_t> bytes;
    // The sample is read before the lock is taken, so the mutex is not held during calls into the
    // caller's object.
    if (HRESULT hr = winsim::read_sample_bytes(sample, &bytes); FAILED(hr)) return hr;
    LONGLONG time = 0;
    const bool timed = SUCCEEDED(sample->GetSampleTime(&time));
    std::lock_guard lock(mu_);
    if (!in_type_ || !out_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    // The encoder is absent after a drain; this is where the next stream begins.
    if (!ctx_) {
      if (HRESULT hr = restart_codec(); FAILED(hr)) return hr;
    }
    // Only the first sample of a stream sets the base. Later output times are counted from it, so
    // gaps or jumps in later input times do not show in the output.
    if (!have_base_) {
      base_time_ = timed ? time : 0;
      have_base_ = true;
    }
    // A frame is one 16-bit value for each channel. The division rounds down, so trailing bytes
    // short of a whole frame are not used.
    const size_t frames = bytes.size() / (2 * channels_);
    for (size_t i = 0; i < frames; ++i) {
      for (uint32_t c = 0; c < channels_; ++c) {
        int16_t s = 0;
        // Splits the interleaved samples into one buffer per channel, the planar layout the
        // encoder is opened with. In stereo, frame 3 of channel 1 is at byte (3 * 2 + 1) * 2 = 14.
        std::memcpy(&s, &bytes[(i * channels_ + c) * 2], 2);
        // Scales to the encoder's float range: -32768 becomes -1.0 and 16384 becomes 0.5.
        pcm_[c].push_back(static_cast<float>(s) / 32768.0f);
      }
    }
    // Encodes whole blocks and keeps the rest for the next call: 2500 buffered frames give two
    // blocks and leave 452.
    while (pcm_[0].size() >= kFrameSamples) {
      if (HRESULT hr = encode_frame(kFrameSamples); FAILED(hr)) return hr;
    }
    return S_OK;
  }

  HRESULT ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers, DWORD* status) override {
    if (!buffers || !status) return E_POINTER;
    if (count != 1 || buffers[0].dwStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
    *status = 0;
    buffers[0].dwStatus = 0;
    buffers[0].pEvents = nullptr;
    std::lock_guard lock(mu_);
    if (!in_type_ || !out_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    // The normal end of a caller's output loop, not a failure of the stream. It comes before the
    // fault check so that empty calls do not use up a rule.
    if (out_.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    // Fault rules count the calls that have an access unit to give.
    const auto hit = winsim::fault_effect("IMFTransform::ProcessOutput", kFriendlyName);
    if (hit.kind == winsim::FaultKind::fail) return static_cast<HRESULT>(hit.code);
    if (hit.kind == winsim::FaultKind::null) {
      // Success without a sample: the access unit is gone.
      out_.pop_front();
      buffers[0].pSample = nullptr;
      return S_OK;
    }
    IMFSample* sample = buffers[0].pSample;
    if (!sample) return E_INVALIDARG;  // this transform does not provide samples
    ComPtr<IMFMediaBuffer> buffer;
    if (HRESULT hr = sample->ConvertToContiguousBuffer(buffer.put()); FAILED(hr)) return hr;
    // A reference into the queue, so the unit must stay there until its bytes and time have been
    // used; pop_front comes last.
    const Packet& p = out_.front();
    BYTE* data = nullptr;
    DWORD max = 0;
    if (HRESULT hr = buffer->Lock(&data, &max, nullptr); FAILED(hr)) return hr;
    // The unit stays queued when the buffer is too small, so the caller can try again with a
    // larger one.
    if (!data || max < p.bytes.size()) {
      buffer->Unlock();
      return MF_E_BUFFERTOOSMALL;
    }
    std::memcpy(data, p.bytes.data(), p.bytes.size());
    buffer->Unlock();
    buffer->SetCurrentLength(static_cast<DWORD>(p.bytes.size()));
    sample->SetSampleTime(p.time);
    // Duration in 100-ns units, rounded down: 213333 at 48000 Hz and 232199 at 44100 Hz.
    sample->SetSampleDuration(static_cast<LONGLONG>(kFrameSamples) * 10'000'000 / rate_);
    out_.pop_front();
    return S_OK;
  }

 private:
  static HRESULT copy_type(IMFMediaType* from, ComPtr<IMFMediaType>* to) {
    if (HRESULT hr = MFCreateMediaType(to->put()); FAILED(hr)) return hr;
    return from->CopyAllItems(to->get());
  }

  static HRESULT make_pcm_type(UINT32 rate, UINT32 channels, IMFMediaType** out) {
    ComPtr<IMFMediaType> t;
    if (HRESULT hr = MFCreateMediaType(t.put()); FAILED(hr)) return hr;
    t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    t->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_PCM);
    t->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
    t->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, rate);
    t->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, channels);
    t->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, channels * 2);
    t->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, channels * 2 * rate);
    *out = t.detach();
    return S_OK;
  }

  // Opens libavcodec's encoder for the current output type; gives the 2-byte ASC.
  HRESULT open_codec(std::vector<uint8_t>* asc) {
    // The library pointer is fetched on first use and kept. The helpers from here to drain() touch
    // shared state without locking; their callers in the public methods already hold mu_, which is
    // not recursive.
    if (!av_ && !(av_ = load_avcodec())) return E_FAIL;
    const AVCodec* codec = av_->avcodec_find_encoder_by_name("aac");
    if (!codec) return E_FAIL;
    ctx_ = av_->avcodec_alloc_context3(codec);
    if (!ctx_) return E_OUTOFMEMORY;
    // Planar float, which is why pcm_ keeps a separate float vector for each channel.
    ctx_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx_->sample_rate = static_cast<int>(rate_);
    av_->av_channel_layout_default(&ctx_->ch_layout, static_cast<int>(channels_));
    ctx_->bit_rate = static_cast<int64_t>(avg_bytes_) * 8;
    ctx_->profile = FF_PROFILE_AAC_LOW;
    // Asks for the stream configuration in extradata instead of in the packets; the first two
    // bytes of it become the ASC.
    ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // One tick is one PCM frame, so the pts in encode_frame is simply a count of frames sent.
    ctx_->time_base = AVRational{1, static_cast<int>(rate_)};
    // Fewer than two bytes of extradata counts as a failed open, since the copy below reads
    // exactly two.
    if (av_->avcodec_open2(ctx_, codec, nullptr) < 0 || ctx_->extradata_size < 2) {
      close_codec();
      return E_FAIL;
    }
    if (asc) asc->assign(ctx_->extradata, ctx_->extradata + 2);
    frame_ = av_->av_frame_alloc();
    if (!frame_) {
      close_codec();
      return E_OUTOFMEMORY;
    }
    // Each open starts a new stream: empty buffers, counters at zero and no base time. Units
    // already in out_ are kept.
    pcm_.assign(channels_, {});
    sent_frames_ = 0;
    produced_ = 0;
    have_base_ = false;
    return S_OK;
  }

  // Works on a half-opened encoder and may be called repeatedly, because the libavcodec free
  // functions set the pointers to null. av_ is set whenever either pointer is, as both are
  // allocated through it.
  void close_codec() {
    if (frame_) av_->av_frame_free(&frame_);
    if (ctx_) av_->avcodec_free_context(&ctx_);
  }

  HRESULT restart_codec() {
    close_codec();
    // No ASC is requested because the format is unchanged and the stored output type already
    // carries its user data.
    return open_codec(nullptr);
  }

  // Encodes the first `n` buffered frames (n < 1024 only for the last frame of a drain).
  HRESULT encode_frame(uint32_t n) {
    // Count, format and layout must be set before av_frame_get_buffer, which sizes the planes from
    // them. They are set again each time because av_frame_unref clears the frame.
    frame_->nb_samples = static_cast<int>(n);
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = ctx_->sample_rate;
    if (av_->av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout) < 0) return E_OUTOFMEMORY;
    if (av_->av_frame_get_buffer(frame_, 0) < 0) return E_OUTOFMEMORY;
    for (uint32_t c = 0; c < channels_; ++c) {
      auto* dst = reinterpret_cast<float*>(frame_->extended_data[c]);
      std::copy_n(pcm_[c].begin(), n, dst);
      // Removes the samples just copied from each channel alike, which keeps the vectors the same
      // length.
      pcm_[c].erase(pcm_[c].begin(), pcm_[c].begin() + n);
    }
    frame_->pts = static_cast<int64_t>(sent_frames_);
    sent_frames_ += n;
    const int rc = av_->avcodec_send_frame(ctx_, frame_);
    // The encoder keeps its own reference to the data it needs, so the frame can be emptied at
    // once for reuse, also when the send failed.
    av_->av_frame_unref(frame_);
    if (rc < 0) return E_FAIL;
    // Packets are taken out after each send, so the encoder does not refuse the next frame because
    // its output is full.
    return collect();
  }

  HRESULT collect() {
    AVPacket* pkt = av_->av_packet_alloc();
    if (!pkt) return E_OUTOFMEMORY;
    HRESULT result = S_OK;
    for (;;) {
      const int rc = av_->avcodec_receive_packet(ctx_, pkt);
      // EAGAIN means the encoder wants more input, and EOF that a drain has given its last packet.
      // Both end the loop normally, and one send may yield no packet at all.
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
      if (rc < 0) {
        result = E_FAIL;
        break;
      }
      Packet p;
      p.bytes.assign(pkt->data, pkt->data + pkt->size);
      // The time is computed from the packet count, not by adding durations, so rounding does not
      // build up. At 44100 Hz packet 2 starts at 464399, where adding 232199 twice would give
      // 464398.
      p.time = base_time_ + static_cast<LONGLONG>(produced_ * kFrameSamples * 10'000'000 / rate_);
      ++produced_;
      out_.push_back(std::move(p));
      av_->av_packet_unref(pkt);
    }
    av_->av_packet_free(&pkt);
    return result;
  }

  // Encodes what is buffered and flushes the encoder; the next input starts a new stream.
  HRESULT drain() {
    // With no encoder open there is nothing to flush, so a second drain in a row succeeds and does
    // nothing.
    if (!ctx_) return S_OK;
    if (!pcm_.empty() && !pcm_[0].empty()) {
      if (HRESULT hr = encode_frame(static_cast<uint32_t>(pcm_[0].size())); FAILED(hr)) return hr;
    }
    // A null frame marks the end of the stream and makes the encoder release the audio it still
    // holds. It accepts no more frames after that, hence the close below.
    if (av_->avcodec_send_frame(ctx_, nullptr) < 0) return E_FAIL;
    const HRESULT hr = collect();
    close_codec();  // reopened by the next input
    return hr;
  }

  // Guards the fields below, since the public methods may be called from different threads.
  std::mutex mu_;
  ComPtr<IMFMediaType> in_type_;
  ComPtr<IMFMediaType> out_type_;
  // The input format has its own fields because an input type may be set before any output type;
  // once both are set, the setters keep the two pairs equal.
  UINT32 in_rate_ = 0, in_channels_ = 0;
  UINT32 rate_ = 0, channels_ = 0, avg_bytes_ = 0;
  const AvCodecLibrary* av_ = nullptr;  // set by the first open_codec
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  // The vectors always grow and shrink together, so the length of pcm_[0] stands for all of them.
  std::vector<std::vector<float>> pcm_;  // buffered input, one vector a channel
  uint64_t sent_frames_ = 0;
  // Access units received since the encoder was opened; together with base_time_ it gives each
  // unit its time.
  uint64_t produced_ = 0;
  bool have_base_ = false;
  LONGLONG base_time_ = 0;
  // Finished units in encoding order. The queue outlives the encoder, so units from a drain can
  // still be fetched after it closes.
  std::deque<Packet> out_;
};

HRESULT create_aac_encoder(IMFTransform** out) {
  *out = new AacEncoderTransform;
  return S_OK;
}

}  // namespace

}  // namespace kv::win

namespace kv::winsim {

void register_aac_encoder_class() {
  register_com_class(win::CLSID_AACMFTEncoder, "AACMFTEncoder", [](win::REFIID riid, void** out) {
    win::ComPtr<win::IMFTransform> t;
    if (win::HRESULT hr = win::create_aac_encoder(t.put()); win::FAILED(hr)) return hr;
    // QueryInterface takes a reference of its own for the caller. The local pointer then drops its
    // reference, so an unsupported interface leaves no object behind.
    return t->QueryInterface(riid, out);
  });
}

void register_aac_encoder_mft() {
  // Lists the transform for enumeration by category and type, with the same create function that
  // class activation uses, so both routes give the same encoder.
  register_mft_provider("aac-encoder", [] {
    MftEntry e;
    e.category = win::MFT_CATEGORY_AUDIO_ENCODER;
    e.clsid = win::CLSID_AACMFTEncoder;
    e.friendly_name = win::kFriendlyName;
    // Marked synchronous because the caller drives it directly: ProcessInput encodes before it
    // returns, and ProcessOutput only hands over what is queued.
    e.kind = win::MFT_ENUM_FLAG_SYNCMFT;
    e.inputs = {{win::MFMediaType_Audio, win::MFAudioFormat_PCM}};
    e.outputs = {{win::MFMediaType_Audio, win::MFAudioFormat_AAC}};
    e.create = win::create_aac_encoder;
    return std::vector<MftEntry>{e};
  });
}

}  // namespace kv::winsim
