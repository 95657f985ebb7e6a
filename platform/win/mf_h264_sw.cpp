// The simulated software H.264 encoder transform: synchronous, backed by OpenH264. It
// takes NV12 samples in memory (turned into I420 for the codec), encodes each one as it
// arrives (CABAC, so Main profile; frame skipping off, so every input gives an access
// unit), and writes the access unit into the sample the caller supplies, whose buffer
// must be at least as large as the access unit (else MF_E_BUFFERTOOSMALL, the unit kept
// for the next call). GetOutputStreamInfo reports a cbSize of width x height x 3 / 2, or
// the size the machine's switch sets. Once streaming begins the output type carries
// MF_MT_MPEG_SEQUENCE_HEADER: the SPS and PPS from EncodeParameterSets, Annex B. Output
// samples carry the input's time and duration and MFSampleExtension_CleanPoint (1 on IDR
// pictures, else 0). Switches: platform/sim/sim_video_encoders.hpp.
#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/win/mf_builtin.hpp"
#include "platform/win/mf_h264_sim.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::win {

namespace {

using sim_h264::VideoFormat;

// The class ID under which the transform is registered; register_software_h264_mft puts it into
// the entry it offers.
constexpr CLSID kSoftwareClsid = guid_from_text("6ca50344-051a-4ded-9779-a43305165e35");
// Bounds outputs_: at two waiting access units GetInputStatus stops reporting ACCEPT_DATA and
// ProcessInput answers MF_E_NOTACCEPTING, so a caller has to fetch output before feeding more.
constexpr size_t kMaxHeldOutputs = 2;
// Used in open() for both the thread count and the slice count, because OpenH264 spreads one
// picture over threads by slices. Change both together, or threads are left without a slice to
// work on.
constexpr int kThreads = 2;

// One encoded access unit on its way from ProcessInput to ProcessOutput, with the timing of the
// input it came from. Times are in Media Foundation's 100 ns units.
struct Output {
  std::vector<uint8_t> bytes;
  LONGLONG time = 0;
  LONGLONG duration = 0;
  bool keyframe = false;
};

// The bytes of every layer of one OpenH264 result.
std::vector<uint8_t> gather(const SFrameBSInfo& info) {
  // The bytes are copied out because the layer buffers belong to the encoder, which reuses them on
  // later calls.
  std::vector<uint8_t> out;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    // A layer's NAL units lie back to back in pBsBuf and only their lengths are listed, so the
    // layer's size is their sum: NALs of 10, 5 and 800 bytes give one copy of 815.
    size_t n = 0;
    for (int i = 0; i < layer.iNalCount; ++i) n += static_cast<size_t>(layer.pNalLengthInByte[i]);
    out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + n);
  }
  return out;
}

// Types are set output first, then input; open() then creates the encoder, either on a begin or
// start message or on the first ProcessInput. Each ProcessInput encodes at once and queues the
// result in outputs_, from which ProcessOutput takes the oldest. mu_ guards the types, formats,
// encoder and queue, and the private helpers that touch them rely on the caller holding it.
class SoftwareH264Transform final : public winsim::SimTransform<ICodecAPI> {
 public:
  // The settings are copied, so each transform keeps the behaviour it was created with.
  explicit SoftwareH264Transform(winsim::SoftwareH264Settings settings) : settings_(settings) {
    MFCreateAttributes(attributes_.put(), 2);
    ++sim_h264::counters().software_created;
    ++sim_h264::counters().software_live;
  }
  // The encoder is a raw pointer that nothing else frees, so close() has to run here. It is
  // harmless when no encoder was opened.
  ~SoftwareH264Transform() override {
    close();
    --sim_h264::counters().software_live;
  }

  // The class always implements ICodecAPI, but the settings can hide it: the query then gives
  // E_NOINTERFACE and a null pointer, as COM expects of a failed query. Other interfaces go
  // through the base lookup.
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid == ICodecAPI::iid && !settings_.codec_api) {
      if (out) *out = nullptr;
      return out ? E_NOINTERFACE : E_POINTER;
    }
    return ComObject::QueryInterface(riid, out);
  }

  // The size is that of one packed NV12 picture, for example 1920 x 1080 x 3 / 2 = 3110400 bytes.
  // Before an input type is set the format is all zeros, so the size is 0 and the call still
  // succeeds.
  HRESULT GetInputStreamInfo(DWORD stream, MFT_INPUT_STREAM_INFO* info) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!info) return E_POINTER;
    std::lock_guard lock(mu_);
    *info = MFT_INPUT_STREAM_INFO{0, MFT_INPUT_STREAM_WHOLE_SAMPLES | MFT_INPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER,
                                  in_fmt_.width * in_fmt_.height * 3 / 2, 0, 0};
    return S_OK;
  }

  HRESULT GetOutputStreamInfo(DWORD stream, MFT_OUTPUT_STREAM_INFO* info) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!info) return E_POINTER;
    // A fault set for this call is returned before the lock is taken and before any state is read.
    // The other methods with such a check follow the same pattern, so an injected failure leaves
    // the transform as it was.
    if (auto code = winsim::fault("IMFTransform::GetOutputStreamInfo", winsim::kSoftwareH264Name))
      return static_cast<HRESULT>(*code);
    std::lock_guard lock(mu_);
    if (!out_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    // A non-zero cb_size replaces the computed size in this report alone. ProcessOutput compares
    // the caller's buffer with the real access unit, so a small cb_size can lead to
    // MF_E_BUFFERTOOSMALL there.
    const DWORD size = settings_.cb_size ? settings_.cb_size : out_fmt_.width * out_fmt_.height * 3 / 2;
    *info = MFT_OUTPUT_STREAM_INFO{MFT_OUTPUT_STREAM_WHOLE_SAMPLES | MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER, size,
                                   0};
    return S_OK;
  }

  // The one type offered follows from the output type, so that must be set first. It has the same
  // frame size and rate, as SetInputType accepts no other size.
  HRESULT GetInputAvailableType(DWORD stream, DWORD index, IMFMediaType** type) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!type) return E_POINTER;
    *type = nullptr;
    std::lock_guard lock(mu_);
    if (!out_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    if (index > 0) return MF_E_NO_MORE_TYPES;
    VideoFormat f = out_fmt_;
    // These describe the compressed stream, not raw pictures; with a zero bitrate make_video_type
    // leaves that attribute out.
    f.bitrate = f.profile = 0;
    return sim_h264::make_video_type(MFVideoFormat_NV12, f, type);
  }

  // A fixed example type, offered whatever has been set. SetOutputType takes other sizes and rates
  // too, so callers may adapt it.
  HRESULT GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType** type) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!type) return E_POINTER;
    *type = nullptr;
    if (index > 0) return MF_E_NO_MORE_TYPES;
    VideoFormat f;
    f.width = 1920;
    f.height = 1080;
    f.fps_num = 30;
    f.profile = eAVEncH264VProfile_Main;
    return sim_h264::make_video_type(MFVideoFormat_H264, f, type);
  }

  // All checks come before the first assignment, so a refused type leaves the former one in force.
  // A null type clears the current one and closes the encoder, which is the way to leave the
  // streaming state.
  HRESULT SetOutputType(DWORD stream, IMFMediaType* type, DWORD flags) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (auto code = winsim::fault("IMFTransform::SetOutputType", winsim::kSoftwareH264Name))
      return static_cast<HRESULT>(*code);
    std::lock_guard lock(mu_);
    if (!type) {
      // With the test-only flag a null type changes nothing and just reports success.
      if (!(flags & MFT_SET_TYPE_TEST_ONLY)) {
        out_type_.reset();
        close();
      }
      return S_OK;
    }
    VideoFormat f;
    if (HRESULT hr = sim_h264::read_video_format(type, &f); FAILED(hr)) return hr;
    if (f.subtype != MFVideoFormat_H264) return MF_E_INVALIDMEDIATYPE;
    // Zero means that the type names no profile; open() then encodes as Main.
    if (f.profile != 0 && f.profile != eAVEncH264VProfile_Main && f.profile != eAVEncH264VProfile_Base)
      return MF_E_INVALIDMEDIATYPE;
    if (f.width < 16 || f.height < 16) return MF_E_INVALIDMEDIATYPE;
    // A new size is refused while an input type of another size is set. To change the size, clear
    // the input type as well as the output type, then set output before input.
    if (in_type_ && (f.width != in_fmt_.width || f.height != in_fmt_.height)) return MF_E_INVALIDMEDIATYPE;
    if (encoder_) return MF_E_INVALIDREQUEST;  // fixed while streaming
    if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
    ComPtr<IMFMediaType> copy;
    if (HRESULT hr = sim_h264::copy_type(type, copy.put()); FAILED(hr)) return hr;
    out_type_ = copy;
    out_fmt_ = f;
    // This overwrites a bitrate set earlier through ICodecAPI, even when the type carries none and
    // the 8 Mbit/s default applies. A caller that wants its own value must set it after the output
    // type.
    mean_bitrate_ = f.bitrate ? f.bitrate : 8'000'000;
    return S_OK;
  }

  // The size must equal that of the output type, because the encoder does no scaling. The frame
  // rate is not compared: open() takes it from the output type.
  HRESULT SetInputType(DWORD stream, IMFMediaType* type, DWORD flags) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (auto code = winsim::fault("IMFTransform::SetInputType", winsim::kSoftwareH264Name))
      return static_cast<HRESULT>(*code);
    std::lock_guard lock(mu_);
    if (!type) {
      if (!(flags & MFT_SET_TYPE_TEST_ONLY)) in_type_.reset();
      return S_OK;
    }
    if (!out_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    VideoFormat f;
    if (HRESULT hr = sim_h264::read_video_format(type, &f); FAILED(hr)) return hr;
    if (f.subtype != MFVideoFormat_NV12) return MF_E_INVALIDMEDIATYPE;
    if (f.width != out_fmt_.width || f.height != out_fmt_.height) return MF_E_INVALIDMEDIATYPE;
    if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
    ComPtr<IMFMediaType> copy;
    if (HRESULT hr = sim_h264::copy_type(type, copy.put()); FAILED(hr)) return hr;
    in_type_ = copy;
    in_fmt_ = f;
    return S_OK;
  }

  HRESULT GetInputCurrentType(DWORD stream, IMFMediaType** type) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!type) return E_POINTER;
    std::lock_guard lock(mu_);
    if (!in_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    return sim_h264::copy_type(in_type_.get(), type);
  }

  // The result is a copy, so a caller's edits do not reach the transform. After open() has
  // succeeded in writing the sequence header, the copy carries it; a type fetched earlier does
  // not.
  HRESULT GetOutputCurrentType(DWORD stream, IMFMediaType** type) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!type) return E_POINTER;
    if (auto code = winsim::fault("IMFTransform::GetOutputCurrentType", winsim::kSoftwareH264Name))
      return static_cast<HRESULT>(*code);
    std::lock_guard lock(mu_);
    if (!out_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    return sim_h264::copy_type(out_type_.get(), type);
  }

  HRESULT GetInputStatus(DWORD stream, DWORD* flags) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!flags) return E_POINTER;
    std::lock_guard lock(mu_);
    if (!in_type_ || !out_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    *flags = outputs_.size() < kMaxHeldOutputs ? MFT_INPUT_STATUS_ACCEPT_DATA : 0;
    return S_OK;
  }

  // Inputs are encoded inside ProcessInput, so a non-empty queue is all that readiness depends on.
  HRESULT GetOutputStatus(DWORD* flags) override {
    if (!flags) return E_POINTER;
    std::lock_guard lock(mu_);
    if (!in_type_ || !out_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    *flags = outputs_.empty() ? 0 : MFT_OUTPUT_STATUS_SAMPLE_READY;
    return S_OK;
  }

  HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR) override {
    if (auto code = winsim::fault("IMFTransform::ProcessMessage", winsim::kSoftwareH264Name))
      return static_cast<HRESULT>(*code);
    std::lock_guard lock(mu_);
    switch (message) {
      case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING:
      case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
        // open() reads the formats and writes to out_type_, so both types have to be there first.
        if (!in_type_ || !out_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        return open();
      case MFT_MESSAGE_NOTIFY_END_STREAMING:
      case MFT_MESSAGE_NOTIFY_END_OF_STREAM:
      // Draining needs no work, since no picture waits inside the transform unencoded. Units
      // already in outputs_ stay there for ProcessOutput to fetch.
      case MFT_MESSAGE_COMMAND_DRAIN:
        return S_OK;
      case MFT_MESSAGE_COMMAND_FLUSH:
        // Only the waiting access units are dropped; the encoder stays open with its current
        // settings.
        outputs_.clear();
        return S_OK;
      case MFT_MESSAGE_SET_D3D_MANAGER:
        return E_NOTIMPL;  // a software encoder works on memory samples
      default:
        return E_NOTIMPL;
    }
  }

  HRESULT ProcessInput(DWORD stream, IMFSample* sample, DWORD flags) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!sample) return E_POINTER;
    if (flags != 0) return E_INVALIDARG;
    if (auto code = winsim::fault("IMFTransform::ProcessInput", winsim::kSoftwareH264Name))
      return static_cast<HRESULT>(*code);
    std::lock_guard lock(mu_);
    if (!in_type_ || !out_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    // Checked before anything is encoded, so a refused sample has no effect on the stream and can
    // be offered again after ProcessOutput.
    if (outputs_.size() >= kMaxHeldOutputs) return MF_E_NOTACCEPTING;
    // Starts the encoder for callers that send no begin message; once it is open this returns at
    // once.
    if (HRESULT hr = open(); FAILED(hr)) return hr;
    const UINT32 w = in_fmt_.width, h = in_fmt_.height;
    if (HRESULT hr = load_i420(sample, w, h); FAILED(hr)) return hr;
    Output out;
    bool clean = false;
    sim_h264::sample_timing(sample, &out.time, &out.duration, &clean);
    // A clean-point mark on the input sample asks for an IDR picture here, so a caller can request
    // a key frame without ICodecAPI.
    if (clean || std::exchange(force_key_, false)) encoder_->ForceIntraFrame(true);

    // Each chroma plane has half the width and half the height. For 1920 x 1080, U starts at byte
    // 2073600 and V 518400 bytes later.
    const size_t quarter = size_t(w) * h / 4;
    uint8_t* u = i420_.data() + size_t(w) * h;
    uint8_t* v = u + quarter;
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = static_cast<int>(w);
    pic.iPicHeight = static_cast<int>(h);
    pic.iStride[0] = static_cast<int>(w);
    // Chroma rows are half as wide as luma rows and follow each other without padding, which
    // matches how split_nv12 lays them out.
    pic.iStride[1] = pic.iStride[2] = static_cast<int>(w / 2);
    pic.pData[0] = i420_.data();
    pic.pData[1] = u;
    pic.pData[2] = v;
    // Sample times are in 100 ns units and OpenH264 wants milliseconds: 333333 becomes 33. The
    // output sample gets the exact time from out.time, so this rounding does not reach it.
    pic.uiTimeStamp = out.time / 10'000;
    SFrameBSInfo info{};
    if (encoder_->EncodeFrame(&pic, &info) != cmResultSuccess) return E_FAIL;
    // Counts pictures the encoder accepted, including one that then yields no access unit.
    ++sim_h264::counters().software_inputs;
    // Nothing is queued for such a picture. The caller sees success here and
    // MF_E_TRANSFORM_NEED_MORE_INPUT from ProcessOutput if no older unit waits.
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return S_OK;
    out.bytes = gather(info);
    out.keyframe = info.eFrameType == videoFrameTypeIDR;
    outputs_.push_back(std::move(out));
    return S_OK;
  }

  // Hands out the oldest access unit. It leaves the queue only at the very end, so every earlier
  // failure keeps it for another try.
  HRESULT ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers, DWORD* status) override {
    if (!buffers || !status) return E_POINTER;
    if (count != 1 || buffers[0].dwStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
    *status = 0;
    buffers[0].dwStatus = 0;
    buffers[0].pEvents = nullptr;
    if (auto code = winsim::fault("IMFTransform::ProcessOutput", winsim::kSoftwareH264Name))
      return static_cast<HRESULT>(*code);
    std::lock_guard lock(mu_);
    if (!in_type_ || !out_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    if (outputs_.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    IMFSample* sample = buffers[0].pSample;
    if (!sample) return E_INVALIDARG;  // this transform does not provide samples
    ComPtr<IMFMediaBuffer> buffer;
    // A caller's sample may hold several buffers; this yields a single one, so the unit can be
    // written in one copy.
    if (HRESULT hr = sample->ConvertToContiguousBuffer(buffer.put()); FAILED(hr)) return hr;
    // A reference into the queue, valid only until pop_front below, so all uses of it must come
    // before that.
    const Output& o = outputs_.front();
    BYTE* data = nullptr;
    DWORD max = 0;
    if (HRESULT hr = buffer->Lock(&data, &max, nullptr); FAILED(hr)) return hr;
    // Compares with the buffer's capacity, not its current length, which is normally 0 for a fresh
    // buffer.
    if (!data || max < o.bytes.size()) {
      buffer->Unlock();
      return MF_E_BUFFERTOOSMALL;  // the access unit waits for a larger buffer
    }
    if (!o.bytes.empty()) std::memcpy(data, o.bytes.data(), o.bytes.size());
    buffer->Unlock();
    buffer->SetCurrentLength(static_cast<DWORD>(o.bytes.size()));
    sample->SetSampleTime(o.time);
    // Zero stands for an input without a duration, so none is written in that case.
    if (o.duration) sample->SetSampleDuration(o.duration);
    sample->SetUINT32(MFSampleExtension_CleanPoint, o.keyframe ? 1 : 0);
    outputs_.pop_front();
    return S_OK;
  }

  // ---- ICodecAPI.

  HRESULT IsSupported(const GUID* api) override {
    if (!api) return E_POINTER;
    return known(*api) ? S_OK : E_NOTIMPL;
  }

  HRESULT IsModifiable(const GUID* api) override {
    if (!api) return E_POINTER;
    if (!known(*api)) return E_NOTIMPL;
    // S_FALSE is how ICodecAPI says that a supported property cannot be changed. It is a success
    // code, so callers must compare with S_OK rather than use SUCCEEDED.
    if (*api == CODECAPI_AVEncCommonMeanBitRate) return settings_.mean_bitrate_writable ? S_OK : S_FALSE;
    return S_OK;
  }

  // This chain does not go through known(), so a new property has to be added in both places, and
  // in SetValue.
  HRESULT GetValue(const GUID* api, VARIANT* value) override {
    if (!api || !value) return E_POINTER;
    std::lock_guard lock(mu_);
    value->vt = VT_UI4;
    if (*api == CODECAPI_AVEncCommonRateControlMode) value->ulVal = rate_control_;
    else if (*api == CODECAPI_AVEncCommonMeanBitRate) value->ulVal = mean_bitrate_;
    else if (*api == CODECAPI_AVEncMPVGOPSize) value->ulVal = gop_;
    else if (*api == CODECAPI_AVEncMPVDefaultBPictureCount) value->ulVal = 0;
    else if (*api == CODECAPI_AVEncCommonQualityVsSpeed) value->ulVal = quality_vs_speed_;
    else if (*api == CODECAPI_AVEncVideoForceKeyFrame) value->ulVal = force_key_ ? 1 : 0;
    else {
      value->vt = VT_EMPTY;
      return E_NOTIMPL;
    }
    return S_OK;
  }

  // Values are range-checked before they are stored, so a refused value leaves the old one.
  // Bitrate and GOP size also go straight to an open encoder; set earlier, they wait in their
  // fields until open() reads them.
  HRESULT SetValue(const GUID* api, VARIANT* value) override {
    if (!api || !value) return E_POINTER;
    if (auto code = winsim::fault("ICodecAPI::SetValue", winsim::kSoftwareH264Name))
      return static_cast<HRESULT>(*code);
    if (!known(*api)) return E_NOTIMPL;
    if (value->vt != VT_UI4) return E_INVALIDARG;
    const ULONG v = value->ulVal;
    std::lock_guard lock(mu_);
    if (*api == CODECAPI_AVEncCommonRateControlMode) {
      if (v > 3) return E_INVALIDARG;
      rate_control_ = v;
    } else if (*api == CODECAPI_AVEncCommonMeanBitRate) {
      // A bitrate marked as not writable is locked only while an encoder is open; before that it
      // can still be set.
      if (!settings_.mean_bitrate_writable && encoder_) return E_FAIL;
      if (v == 0) return E_INVALIDARG;
      mean_bitrate_ = v;
      if (encoder_) {
        // OpenH264 takes a signed int, so larger values are capped: 3000000000 becomes 2147483647
        // instead of turning negative. SPATIAL_LAYER_ALL makes it the rate of the whole stream.
        SBitrateInfo b{SPATIAL_LAYER_ALL, static_cast<int>(std::min<ULONG>(v, INT32_MAX))};
        encoder_->SetOption(ENCODER_OPTION_BITRATE, &b);
      }
    } else if (*api == CODECAPI_AVEncMPVGOPSize) {
      gop_ = v;
      if (encoder_) {
        int period = static_cast<int>(std::min<ULONG>(v, INT32_MAX));
        encoder_->SetOption(ENCODER_OPTION_IDR_INTERVAL, &period);
      }
    } else if (*api == CODECAPI_AVEncMPVDefaultBPictureCount) {
      // Zero is the only B-picture count accepted, in line with the fixed 0 that GetValue reports.
      if (v != 0) return E_INVALIDARG;
    } else if (*api == CODECAPI_AVEncCommonQualityVsSpeed) {
      if (v > 100) return E_INVALIDARG;
      quality_vs_speed_ = v;
    } else if (*api == CODECAPI_AVEncVideoForceKeyFrame) {
      if (v != 0) {
        // An open encoder gets the request directly and applies it to the next picture. Without
        // one, the flag keeps it until open(). Writing 0 does not withdraw a request.
        if (encoder_) encoder_->ForceIntraFrame(true);
        else force_key_ = true;
      }
    }
    return S_OK;
  }

 private:
  // Gatekeeper for IsSupported, IsModifiable and SetValue. A property listed here but without a
  // branch in SetValue would be accepted and silently dropped.
  static bool known(const GUID& api) {
    return api == CODECAPI_AVEncCommonRateControlMode || api == CODECAPI_AVEncCommonMeanBitRate ||
           api == CODECAPI_AVEncMPVGOPSize || api == CODECAPI_AVEncMPVDefaultBPictureCount ||
           api == CODECAPI_AVEncCommonQualityVsSpeed || api == CODECAPI_AVEncVideoForceKeyFrame;
  }

  // The sample's NV12 picture as I420 in i420_: the luma as it is, the interleaved chroma
  // split into two planes. A sample of one memory buffer is read in place; any other
  // through a copy of its bytes. With mu_ held.
  HRESULT load_i420(IMFSample* sample, UINT32 w, UINT32 h) {
    // Width and height are even, as read_video_format demands, so the division by 4 is exact: 1280
    // x 720 gives 921600 luma bytes, 230400 per chroma plane and 1382400 in all.
    const size_t luma = size_t(w) * h, quarter = luma / 4, need = luma + 2 * quarter;
    i420_.resize(need);
    DWORD count = 0;
    if (HRESULT hr = sample->GetBufferCount(&count); FAILED(hr)) return hr;
    ComPtr<IMFMediaBuffer> buffer;
    ComPtr<IMFDXGIBuffer> surface;
    // Reading in place requires exactly one buffer that is not a DXGI surface. Surfaces and
    // samples of several buffers fall through to read_nv12, which packs the picture first.
    if (count == 1 && SUCCEEDED(sample->GetBufferByIndex(0, buffer.put())) && buffer && FAILED(buffer.as(&surface))) {
      BYTE* data = nullptr;
      DWORD length = 0;
      if (HRESULT hr = buffer->Lock(&data, nullptr, &length); FAILED(hr)) return hr;
      HRESULT hr = S_OK;
      if (!data) hr = length > 0 ? E_POINTER : E_INVALIDARG;
      else if (length < need) hr = E_INVALIDARG;
      else split_nv12(data, luma, quarter);
      // The result is kept in hr rather than returned from the branches, so that the buffer is
      // unlocked on each of them.
      buffer->Unlock();
      return hr;
    }
    std::vector<uint8_t> nv12;
    if (HRESULT hr = sim_h264::read_nv12(sample, w, h, &nv12, nullptr); FAILED(hr)) return hr;
    split_nv12(nv12.data(), luma, quarter);
    return S_OK;
  }

  // i420_ must already have its full size, and nv12 must hold luma + 2 * quarter bytes. Chroma
  // pairs U0 V0 U1 V1 become U0 U1 in one plane and V0 V1 in the next.
  void split_nv12(const uint8_t* nv12, size_t luma, size_t quarter) {
    std::memcpy(i420_.data(), nv12, luma);
    const uint8_t* uv = nv12 + luma;
    uint8_t* u = i420_.data() + luma;
    uint8_t* v = u + quarter;
    for (size_t i = 0; i < quarter; ++i) {
      u[i] = uv[2 * i];
      v[i] = uv[2 * i + 1];
    }
  }

  // Opens OpenH264 for the types set (once) and publishes the sequence header; with mu_ held.
  HRESULT open() {
    // Makes repeated begin and start messages, and the call in each ProcessInput, free of effect
    // while an encoder exists.
    if (encoder_) return S_OK;
    if (WelsCreateSVCEncoder(&encoder_) != 0 || !encoder_) return E_OUTOFMEMORY;
    const VideoFormat& f = out_fmt_;
    const bool baseline = f.profile == eAVEncH264VProfile_Base;
    // A type without a frame rate counts as 30 fps; 30000/1001 gives about 29.97.
    const float fps = f.fps_num ? static_cast<float>(f.fps_num) / static_cast<float>(f.fps_den) : 30.0f;
    SEncParamExt p;
    // Fills the whole structure, so it must come before the assignments below, which change only
    // selected fields.
    encoder_->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = static_cast<int>(f.width);
    p.iPicHeight = static_cast<int>(f.height);
    p.iTargetBitrate = static_cast<int>(std::min<ULONG>(mean_bitrate_, INT32_MAX));
    p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = fps;
    p.bEnableFrameSkip = false;
    p.uiIntraPeriod = gop_;
    // Keeps the SPS and PPS ids the same at each IDR picture, so the sequence header published
    // below goes on matching the stream.
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bEnableSceneChangeDetect = false;
    // Baseline profile does not allow CABAC, so this flag and uiProfileIdc below must follow the
    // same choice.
    p.iEntropyCodingModeFlag = baseline ? 0 : 1;
    p.iMultipleThreadIdc = kThreads;
    // With a single spatial layer, that layer's size, rate and bitrate repeat the values of the
    // whole stream.
    p.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = p.iPicWidth;
    layer.iVideoHeight = p.iPicHeight;
    layer.fFrameRate = fps;
    layer.iSpatialBitrate = p.iTargetBitrate;
    layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    layer.uiProfileIdc = baseline ? PRO_BASELINE : PRO_MAIN;
    layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    layer.sSliceArgument.uiSliceNum = kThreads;
    int quiet = WELS_LOG_QUIET;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    if (encoder_->InitializeExt(&p) != cmResultSuccess) {
      // Resets encoder_ to null, so the transform does not count as streaming: the output type can
      // be replaced and a later open() starts afresh.
      close();
      return MF_E_INVALIDMEDIATYPE;
    }
    int format = videoFormatI420;
    encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    SFrameBSInfo info{};
    // Yields the parameter sets before any picture is encoded, so a caller can read them from the
    // output type as soon as streaming begins. If this fails, the transform still opens, just
    // without the attribute.
    if (encoder_->EncodeParameterSets(&info) == cmResultSuccess) {
      const std::vector<uint8_t> header = gather(info);
      if (!header.empty()) out_type_->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, header.data(), static_cast<UINT32>(header.size()));
    }
    // Passes on a key frame request made before the encoder existed and clears it, so that it is
    // used once.
    if (std::exchange(force_key_, false)) encoder_->ForceIntraFrame(true);
    return S_OK;
  }

  // Uninitialize has to come before the destroy call. The null pointer left behind is what the
  // other methods read as not streaming; queued outputs are not touched.
  void close() {
    if (!encoder_) return;
    encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
    encoder_ = nullptr;
  }

  // Constant after construction, so QueryInterface and IsModifiable read it without taking mu_.
  const winsim::SoftwareH264Settings settings_;
  std::mutex mu_;
  ComPtr<IMFMediaType> in_type_, out_type_;
  VideoFormat in_fmt_, out_fmt_;
  ULONG rate_control_ = 0;
  ULONG mean_bitrate_ = 8'000'000;
  ULONG gop_ = 0;
  ULONG quality_vs_speed_ = 50;
  bool force_key_ = false;
  ISVCEncoder* encoder_ = nullptr;
  // Scratch picture that load_i420 refills for each input; keeping it as a member avoids a new
  // allocation per picture.
  std::vector<uint8_t> i420_;
  std::deque<Output> outputs_;
};

}  // namespace

}  // namespace kv::win

namespace kv::winsim {

void register_software_h264_mft() {
  register_mft_provider("h264-software", [] {
    // Read whenever the provider runs, so changed settings show up in the next list it builds.
    const SoftwareH264Settings s = video_encoder_settings().software;
    std::vector<MftEntry> entries;
    // With the encoder switched off the provider gives an empty list, as on a machine without this
    // transform.
    if (!s.present) return entries;
    MftEntry e;
    e.category = win::MFT_CATEGORY_VIDEO_ENCODER;
    e.clsid = win::kSoftwareClsid;
    e.friendly_name = kSoftwareH264Name;
    e.kind = win::MFT_ENUM_FLAG_SYNCMFT;
    e.inputs = {{win::MFMediaType_Video, win::MFVideoFormat_NV12}};
    e.outputs = {{win::MFMediaType_Video, win::MFVideoFormat_H264}};
    // The settings are captured by value, so an entry creates transforms with the settings it was
    // listed under, even if they change in between.
    e.create = [s](win::IMFTransform** out) {
      *out = new win::SoftwareH264Transform(s);
      return win::S_OK;
    };
    entries.push_back(std::move(e));
    return entries;
  });
}

}  // namespace kv::winsim
