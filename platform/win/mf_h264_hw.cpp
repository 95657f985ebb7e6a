// The simulated hardware H.264 encoder transform: asynchronous, as a graphics driver's
// encoder is. It takes NV12 samples (DXGI surface buffers on the device its Direct3D
// manager lends, or memory buffers) when it has asked for them with
// METransformNeedInput, encodes them with libx264 on its own thread (ultrafast, zero
// latency, Main profile with CABAC, no B-frames, four slice threads from 1280x720 up),
// reading a texture's picture only when it encodes it, and announces each access unit
// with METransformHaveOutput. It provides its output samples: Annex B, SPS and PPS in front
// of every IDR, the input's time and duration, MFSampleExtension_CleanPoint on IDR
// pictures.
//
// Before MF_TRANSFORM_ASYNC_UNLOCK is set on its attributes every call but GetAttributes
// and the stream counts gives MF_E_TRANSFORM_ASYNC_LOCKED. The output type is set before
// the input type. Switches: platform/sim/sim_video_encoders.hpp.
#include <cstdint>
// x264.h needs the fixed-width integer types first.
#include <x264.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/sim/sim_display.hpp"
#include "platform/base/thread.hpp"
#include "platform/win/mf_builtin.hpp"
#include "platform/win/mf_h264_sim.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::win {

namespace {

using sim_h264::VideoFormat;

// The class id the simulated driver registers its encoder under.
constexpr CLSID kHardwareClsid = guid_from_text("6b4e5a10-2c1d-4f3e-9a8b-7c6d5e4f3a21");

// An input passes from ProcessInput through inputs_ to encode_loop on thread_, and its access unit
// comes back through outputs_ to ProcessOutput. need_outstanding_ counts the METransformNeedInput
// events not yet answered: one input spends one, and taking an output grants the next, which keeps
// the flow going. mu_ guards the state shared with the thread and is released while a picture is
// encoded, so calls do not wait for the encoder.
class HardwareH264Transform final : public winsim::SimTransform<IMFMediaEventGenerator, ICodecAPI> {
 public:
  HardwareH264Transform(winsim::HardwareH264Settings settings, std::string name, std::optional<uint64_t> luid)
      : settings_(std::move(settings)), name_(std::move(name)), luid_(luid) {
    MFCreateAttributes(attributes_.put(), 4);
    attributes_->SetUINT32(MF_TRANSFORM_ASYNC, 1);
    attributes_->SetUINT32(MF_SA_D3D11_AWARE, 1);
    ++sim_h264::counters().hardware_created;
    ++sim_h264::counters().hardware_live;
  }

  ~HardwareH264Transform() override {
    {
      // stop_ is set under mu_ so that the thread cannot miss the wake-up between testing it and
      // going to sleep.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // The thread uses enc_ and posts events, so it has to end before the event queue is shut down
    // and the encoder closed.
    if (thread_.joinable()) thread_.join();
    events_.shutdown();
    if (enc_) x264_encoder_close(enc_);
    --sim_h264::counters().hardware_live;
  }

  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid == ICodecAPI::iid && !settings_.codec_api) {
      if (out) *out = nullptr;
      return out ? E_NOINTERFACE : E_POINTER;
    }
    return ComObject::QueryInterface(riid, out);
  }

  // ---- stream information and types.

  HRESULT GetInputStreamInfo(DWORD stream, MFT_INPUT_STREAM_INFO* info) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!info) return E_POINTER;
    if (!unlocked()) return MF_E_TRANSFORM_ASYNC_LOCKED;
    *info = MFT_INPUT_STREAM_INFO{0, 0, 0, 0, 0};
    return S_OK;
  }

  HRESULT GetOutputStreamInfo(DWORD stream, MFT_OUTPUT_STREAM_INFO* info) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!info) return E_POINTER;
    if (!unlocked()) return MF_E_TRANSFORM_ASYNC_LOCKED;
    if (auto code = winsim::fault("IMFTransform::GetOutputStreamInfo", name_)) return static_cast<HRESULT>(*code);
    std::lock_guard lock(mu_);
    // While a stream change is pending out_type_ is empty, yet the caller may need this
    // information to renegotiate, so it is still answered from out_fmt_.
    if (!out_type_ && !stream_change_pending_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    // A transform that wants the caller's samples asks for room for one uncompressed NV12 picture,
    // 1,382,400 bytes at 1280x720; otherwise the size is 0.
    const DWORD flags = MFT_OUTPUT_STREAM_WHOLE_SAMPLES | MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER |
                        (settings_.provides_samples ? MFT_OUTPUT_STREAM_PROVIDES_SAMPLES : 0);
    *info = MFT_OUTPUT_STREAM_INFO{flags, settings_.provides_samples ? 0 : out_fmt_.width * out_fmt_.height * 3 / 2,
                                   0};
    return S_OK;
  }

  HRESULT GetInputAvailableType(DWORD stream, DWORD index, IMFMediaType** type) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!type) return E_POINTER;
    *type = nullptr;
    if (!unlocked()) return MF_E_TRANSFORM_ASYNC_LOCKED;
    std::lock_guard lock(mu_);
    // The one input type offered is derived from the output type: NV12 with the same size and
    // rate, without bit rate and profile.
    if (!out_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    if (index > 0) return MF_E_NO_MORE_TYPES;
    VideoFormat f = out_fmt_;
    f.bitrate = 0;
    f.profile = 0;
    return sim_h264::make_video_type(MFVideoFormat_NV12, f, type);
  }

  HRESULT GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType** type) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!type) return E_POINTER;
    *type = nullptr;
    if (!unlocked()) return MF_E_TRANSFORM_ASYNC_LOCKED;
    std::lock_guard lock(mu_);
    // Normally H.264 alone is offered. During a stream change the settings can empty the list, or
    // put NV12 first, so that a caller that takes index 0 blindly is refused by SetOutputType and
    // has to look on to index 1.
    std::vector<GUID> offers{MFVideoFormat_H264};
    if (stream_change_pending_) {
      if (settings_.stream_change_offer == winsim::StreamChangeOffer::none) offers.clear();
      if (settings_.stream_change_offer == winsim::StreamChangeOffer::other_then_h264)
        offers.insert(offers.begin(), MFVideoFormat_NV12);
    }
    if (index >= offers.size()) return MF_E_NO_MORE_TYPES;
    VideoFormat f = out_fmt_;
    if (f.width == 0) {
      f.width = 1920;
      f.height = 1080;
      f.fps_num = 30;
    }
    if (offers[index] == MFVideoFormat_H264 && f.profile == 0) f.profile = eAVEncH264VProfile_Main;
    if (offers[index] != MFVideoFormat_H264) f.profile = f.bitrate = 0;
    return sim_h264::make_video_type(offers[index], f, type);
  }

  HRESULT SetOutputType(DWORD stream, IMFMediaType* type, DWORD flags) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!unlocked()) return MF_E_TRANSFORM_ASYNC_LOCKED;
    if (auto code = winsim::fault("IMFTransform::SetOutputType", name_)) return static_cast<HRESULT>(*code);
    std::unique_lock lock(mu_);
    if (!type) {
      if (!(flags & MFT_SET_TYPE_TEST_ONLY)) out_type_.reset();
      return S_OK;
    }
    VideoFormat f;
    if (HRESULT hr = sim_h264::read_video_format(type, &f); FAILED(hr)) return hr;
    if (f.subtype != MFVideoFormat_H264) return MF_E_INVALIDMEDIATYPE;
    if (f.profile != 0 && f.profile != eAVEncH264VProfile_Main && f.profile != eAVEncH264VProfile_Base)
      return MF_E_INVALIDMEDIATYPE;
    // The picture size has to agree with an input type that is already set, and it cannot change
    // once streaming has begun, except in answer to a stream change.
    if (in_type_ && (f.width != in_fmt_.width || f.height != in_fmt_.height)) return MF_E_INVALIDMEDIATYPE;
    if (streaming_ && !stream_change_pending_ && (f.width != out_fmt_.width || f.height != out_fmt_.height))
      return MF_E_INVALIDMEDIATYPE;
    if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
    ComPtr<IMFMediaType> copy;
    if (HRESULT hr = sim_h264::copy_type(type, copy.put()); FAILED(hr)) return hr;
    out_type_ = copy;
    // After a stream change the open encoder goes on with the size, rate and bit rate it has, so
    // the new type is stored but its values are not taken into out_fmt_ or mean_bitrate_.
    const bool renegotiated = std::exchange(stream_change_pending_, false);
    if (!renegotiated || out_fmt_.width == 0) out_fmt_ = f;
    if (f.bitrate && !renegotiated) mean_bitrate_ = f.bitrate;
    // After a stream change the output that was held back is announced again.
    if (renegotiated && !outputs_.empty() && !silent_) post(METransformHaveOutput);
    return S_OK;
  }

  HRESULT SetInputType(DWORD stream, IMFMediaType* type, DWORD flags) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!unlocked()) return MF_E_TRANSFORM_ASYNC_LOCKED;
    if (auto code = winsim::fault("IMFTransform::SetInputType", name_)) return static_cast<HRESULT>(*code);
    std::lock_guard lock(mu_);
    if (!type) {
      if (!(flags & MFT_SET_TYPE_TEST_ONLY)) in_type_.reset();
      return S_OK;
    }
    // The output type sets the size that the input is checked against, so it must come first.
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
    if (!unlocked()) return MF_E_TRANSFORM_ASYNC_LOCKED;
    std::lock_guard lock(mu_);
    if (!in_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    return sim_h264::copy_type(in_type_.get(), type);
  }

  HRESULT GetOutputCurrentType(DWORD stream, IMFMediaType** type) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!type) return E_POINTER;
    if (!unlocked()) return MF_E_TRANSFORM_ASYNC_LOCKED;
    std::lock_guard lock(mu_);
    if (!out_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    return sim_h264::copy_type(out_type_.get(), type);
  }

  HRESULT GetInputStatus(DWORD stream, DWORD* flags) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!flags) return E_POINTER;
    if (!unlocked()) return MF_E_TRANSFORM_ASYNC_LOCKED;
    std::lock_guard lock(mu_);
    *flags = need_outstanding_ > 0 ? MFT_INPUT_STATUS_ACCEPT_DATA : 0;
    return S_OK;
  }

  HRESULT GetOutputStatus(DWORD* flags) override {
    if (!flags) return E_POINTER;
    if (!unlocked()) return MF_E_TRANSFORM_ASYNC_LOCKED;
    std::lock_guard lock(mu_);
    *flags = outputs_.empty() ? 0 : MFT_OUTPUT_STATUS_SAMPLE_READY;
    return S_OK;
  }

  // ---- messages, input and output.

  HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) override {
    if (!unlocked()) return MF_E_TRANSFORM_ASYNC_LOCKED;
    if (auto code = winsim::fault("IMFTransform::ProcessMessage", name_)) return static_cast<HRESULT>(*code);
    switch (message) {
      case MFT_MESSAGE_SET_D3D_MANAGER:
        return set_d3d_manager(reinterpret_cast<IUnknown*>(param));
      case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING: {
        std::lock_guard lock(mu_);
        streaming_ = true;
        start_thread_locked();
        return S_OK;
      }
      case MFT_MESSAGE_NOTIFY_START_OF_STREAM: {
        std::lock_guard lock(mu_);
        if (!in_type_ || !out_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        streaming_ = true;
        start_thread_locked();
        if (!started_) {
          started_ = true;
          ++need_outstanding_;
          post(METransformNeedInput);
        }
        return S_OK;
      }
      // Accepted without effect; queued inputs go on being encoded, and a drain is what lets a
      // short queue finish.
      case MFT_MESSAGE_NOTIFY_END_STREAMING:
      case MFT_MESSAGE_NOTIFY_END_OF_STREAM:
        return S_OK;
      case MFT_MESSAGE_COMMAND_FLUSH: {
        std::lock_guard lock(mu_);
        inputs_.clear();
        outputs_.clear();
        // Requests normally come from taking an output. With the outputs dropped and no request
        // open, the caller would wait for good, so one is granted here. If need_outstanding_ is
        // already 1, none is added.
        if (started_ && need_outstanding_ == 0 && !silent_) {
          ++need_outstanding_;
          post(METransformNeedInput);
        }
        return S_OK;
      }
      case MFT_MESSAGE_COMMAND_DRAIN: {
        std::lock_guard lock(mu_);
        // draining_ lets the thread encode although fewer than inputs_before_output pictures are
        // waiting. The thread clears it after the output that leaves inputs_ empty.
        draining_ = true;
        cv_.notify_all();
        return S_OK;
      }
      default:
        return E_NOTIMPL;
    }
  }

  HRESULT ProcessInput(DWORD stream, IMFSample* sample, DWORD flags) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!unlocked()) return MF_E_TRANSFORM_ASYNC_LOCKED;
    if (!sample) return E_POINTER;
    if (flags != 0) return E_INVALIDARG;
    if (auto code = winsim::fault("IMFTransform::ProcessInput", name_)) return static_cast<HRESULT>(*code);
    uint64_t texture_device = 0;
    if (HRESULT hr = sim_h264::sample_surface_device(sample, &texture_device); FAILED(hr)) return hr;
    std::lock_guard lock(mu_);
    if (!in_type_ || !out_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    if (!started_ || need_outstanding_ == 0) return MF_E_NOTACCEPTING;
    // A texture must live on the device the Direct3D manager lends.
    if (texture_device != 0 && texture_device != manager_device_) return E_INVALIDARG;
    // Spent only after the checks, so a refused sample leaves the request open for another.
    --need_outstanding_;
    Input in;
    // Only a reference is kept, not the picture, so the caller must leave the texture alone until
    // encode_loop has released the sample.
    sample->AddRef();
    in.sample = ComPtr<IMFSample>::attach(sample);
    // MFSampleExtension_CleanPoint on an input is read as a wish for an IDR picture.
    sim_h264::sample_timing(sample, &in.time, &in.duration, &in.idr);
    inputs_.push_back(std::move(in));
    ++inputs_received_;
    ++sim_h264::counters().hardware_inputs;
    // Until the first output, no ProcessOutput can grant requests, so they are granted here. With
    // inputs_before_output at 3, the first and second input each bring another request; the third
    // does not, and the thread may start.
    if (!first_output_done_ && inputs_received_ < settings_.inputs_before_output && !silent_) {
      ++need_outstanding_;
      post(METransformNeedInput);
    }
    cv_.notify_all();
    return S_OK;
  }

  HRESULT ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers, DWORD* status) override {
    if (!buffers || !status) return E_POINTER;
    if (count != 1 || buffers[0].dwStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!unlocked()) return MF_E_TRANSFORM_ASYNC_LOCKED;
    *status = 0;
    buffers[0].dwStatus = 0;
    buffers[0].pEvents = nullptr;
    if (auto code = winsim::fault("IMFTransform::ProcessOutput", name_)) return static_cast<HRESULT>(*code);
    std::lock_guard lock(mu_);
    // Repeated until SetOutputType accepts a new type, so no output is handed over under the old
    // one.
    if (stream_change_pending_) {
      buffers[0].dwStatus = MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE;
      return MF_E_TRANSFORM_STREAM_CHANGE;
    }
    if (!out_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    if (outputs_.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    // The settings ask for one format change after this many outputs were taken. With 5, the sixth
    // call that finds an output ready gives MF_E_TRANSFORM_STREAM_CHANGE; that output stays at the
    // front of outputs_ and is announced again by SetOutputType.
    if (settings_.stream_change_after != 0 && !stream_changed_ && outputs_given_ == settings_.stream_change_after) {
      stream_changed_ = true;
      stream_change_pending_ = true;
      out_type_.reset();
      buffers[0].dwStatus = MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE;
      return MF_E_TRANSFORM_STREAM_CHANGE;
    }
    if (settings_.provides_samples) {
      if (buffers[0].pSample) return E_INVALIDARG;
      // The caller takes over the queue's reference and has to release it; the emptied entry is
      // popped below.
      buffers[0].pSample = outputs_.front().detach();
    } else {
      // A transform that wants the caller's samples: the access unit goes into them.
      IMFSample* dest = buffers[0].pSample;
      if (!dest) return E_INVALIDARG;
      std::vector<uint8_t> bytes;
      if (HRESULT hr = winsim::read_sample_bytes(outputs_.front().get(), &bytes); FAILED(hr)) return hr;
      ComPtr<IMFMediaBuffer> b;
      if (HRESULT hr = dest->ConvertToContiguousBuffer(b.put()); FAILED(hr)) return hr;
      BYTE* data = nullptr;
      DWORD max = 0;
      if (HRESULT hr = b->Lock(&data, &max, nullptr); FAILED(hr)) return hr;
      // An early return here leaves the access unit at the front of outputs_, so the caller can
      // try again with a larger buffer.
      if (!data || max < bytes.size()) {
        b->Unlock();
        return MF_E_BUFFERTOOSMALL;
      }
      std::memcpy(data, bytes.data(), bytes.size());
      b->Unlock();
      b->SetCurrentLength(static_cast<DWORD>(bytes.size()));
      // Carries the attributes over, MFSampleExtension_CleanPoint among them. The time is not an
      // attribute, so it is copied separately.
      outputs_.front()->CopyAllItems(dest);
      LONGLONG t = 0;
      if (SUCCEEDED(outputs_.front()->GetSampleTime(&t))) dest->SetSampleTime(t);
    }
    outputs_.pop_front();
    ++outputs_given_;
    // Taking an output grants the next input, which paces the caller to the encoder. Once silent_
    // is set no more requests come.
    if (!silent_) {
      ++need_outstanding_;
      post(METransformNeedInput);
    }
    return S_OK;
  }

  // ---- IMFMediaEventGenerator.

  HRESULT GetEvent(DWORD flags, IMFMediaEvent** event) override { return events_.get(flags, event); }
  HRESULT QueueEvent(MediaEventType type, REFGUID, HRESULT status, const void*) override {
    return events_.queue(type, status) ? S_OK : MF_E_SHUTDOWN;
  }

  // ---- ICodecAPI.

  HRESULT IsSupported(const GUID* api) override {
    if (!api) return E_POINTER;
    return known(*api) ? S_OK : E_NOTIMPL;
  }

  // S_FALSE says that a known setting cannot be changed now: the bit rate follows the settings, a
  // key frame can be asked for at any time, and the others are fixed once the encoder has been
  // opened.
  HRESULT IsModifiable(const GUID* api) override {
    if (!api) return E_POINTER;
    if (!known(*api)) return E_NOTIMPL;
    if (*api == CODECAPI_AVEncCommonMeanBitRate) return settings_.mean_bitrate_writable ? S_OK : S_FALSE;
    if (*api == CODECAPI_AVEncVideoForceKeyFrame) return S_OK;
    std::lock_guard lock(mu_);
    return enc_open_ ? S_FALSE : S_OK;
  }

  HRESULT GetValue(const GUID* api, VARIANT* value) override {
    if (!api || !value) return E_POINTER;
    std::lock_guard lock(mu_);
    value->vt = VT_UI4;
    if (*api == CODECAPI_AVEncCommonRateControlMode) value->ulVal = rate_control_;
    else if (*api == CODECAPI_AVEncCommonMeanBitRate) value->ulVal = mean_bitrate_;
    else if (*api == CODECAPI_AVEncMPVGOPSize) value->ulVal = gop_;
    else if (*api == CODECAPI_AVEncMPVDefaultBPictureCount) value->ulVal = 0;
    else if (*api == CODECAPI_AVEncVideoForceKeyFrame) value->ulVal = force_key_ ? 1 : 0;
    else {
      value->vt = VT_EMPTY;
      return E_NOTIMPL;
    }
    return S_OK;
  }

  HRESULT SetValue(const GUID* api, VARIANT* value) override {
    if (!api || !value) return E_POINTER;
    if (auto code = winsim::fault("ICodecAPI::SetValue", name_)) return static_cast<HRESULT>(*code);
    if (!known(*api)) return E_NOTIMPL;
    if (value->vt != VT_UI4) return E_INVALIDARG;
    const ULONG v = value->ulVal;
    std::lock_guard lock(mu_);
    if (*api == CODECAPI_AVEncCommonMeanBitRate) {
      // A driver whose bit rate is not writable still takes one before the encoder opens.
      if (!settings_.mean_bitrate_writable && enc_open_) return E_FAIL;
      if (v == 0) return E_INVALIDARG;
      mean_bitrate_ = v;
      // The thread picks this up with the next picture and reconfigures the open encoder.
      bitrate_changed_ = true;
      return S_OK;
    }
    if (*api == CODECAPI_AVEncVideoForceKeyFrame) {
      // Holds for the next picture the thread takes from inputs_, which can be one queued before
      // this call.
      force_key_ = v != 0;
      return S_OK;
    }
    if (*api == CODECAPI_AVEncMPVDefaultBPictureCount) return v == 0 ? S_OK : E_INVALIDARG;
    if (enc_open_) return E_FAIL;  // fixed once encoding began
    if (*api == CODECAPI_AVEncCommonRateControlMode) {
      if (v > 3) return E_INVALIDARG;
      rate_control_ = v;
    } else if (*api == CODECAPI_AVEncMPVGOPSize) {
      gop_ = v;
    }
    return S_OK;
  }

 private:
  struct Input {
    ComPtr<IMFSample> sample;
    LONGLONG time = 0;
    LONGLONG duration = 0;
    bool idr = false;
  };

  static bool known(const GUID& api) {
    return api == CODECAPI_AVEncCommonRateControlMode || api == CODECAPI_AVEncCommonMeanBitRate ||
           api == CODECAPI_AVEncMPVGOPSize || api == CODECAPI_AVEncMPVDefaultBPictureCount ||
           api == CODECAPI_AVEncVideoForceKeyFrame;
  }

  bool unlocked() {
    UINT32 v = 0;
    return SUCCEEDED(attributes_->GetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, &v)) && v != 0;
  }

  void post(MediaEventType type) { events_.queue(type); }

  HRESULT set_d3d_manager(IUnknown* manager) {
    if (!manager) {
      std::lock_guard lock(mu_);
      manager_.reset();
      manager_device_ = 0;
      return S_OK;
    }
    if (settings_.refuse_d3d_manager) return MF_E_UNSUPPORTED_D3D_TYPE;
    // Looked up before mu_ is taken, and stored only when the adapter fits, so a refused manager
    // leaves the former one in place.
    uint64_t luid = 0, serial = 0;
    if (HRESULT hr = sim_h264::device_manager_adapter(manager, &luid, &serial); FAILED(hr)) return hr;
    // A driver's encoder works only with devices on its own adapter.
    if (luid_ && *luid_ != luid) return MF_E_UNSUPPORTED_D3D_TYPE;
    std::lock_guard lock(mu_);
    manager->AddRef();
    manager_ = ComPtr<IUnknown>::attach(manager);
    // The serial is taken once, here. If the manager is given another device later, it has to be
    // set again, or ProcessInput goes on comparing with the old serial.
    manager_device_ = serial;
    return S_OK;
  }

  // The caller holds mu_, so the new thread waits at its first lock until the message has been
  // handled. The thread is started at most once.
  void start_thread_locked() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] {
      set_current_thread_name("kl-sim-h264-hw");
      encode_loop();
    });
  }

  // The simulated machine's encoder engine: the ultrafast preset with the zero-latency tune
  // and four slice threads, so that a 1920x1080 picture is encoded within a few
  // milliseconds, well under a 60 Hz interval, as a graphics card's encoder does it (one
  // thread took 8-10 ms at p50 and about 20 ms at p95 on an 8-core machine under load).
  // Each picture then has up to four slices, one a thread; a picture is still never held
  // back. A smaller picture is encoded on one thread: the row-level rate control of slice
  // threads depends on how the threads happen to be scheduled, so the same picture came out
  // with a slice starved of bits on one run and not on another (a few hundred bytes for a
  // third of the picture on a loaded machine); one thread encodes it within a few milliseconds.
  static constexpr int kEncodeThreads = 4;
  // 921,600 pixels, and the comparison includes it: 1280x720 is sliced, 1280x718 with 919,040 is
  // not.
  static constexpr uint64_t kSliceThreadsFromPixels = 1280ull * 720;

  // Opens x264 for pictures of f's size and keeps the parameters for later changes of bit rate. A
  // failure leaves enc_ null, so the next picture tries again.
  bool open_encoder(const VideoFormat& f, uint32_t gop, uint32_t bitrate) {
    x264_param_t p;
    if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return false;
    const bool sliced = uint64_t(f.width) * f.height >= kSliceThreadsFromPixels;
    p.i_threads = sliced ? kEncodeThreads : 1;
    p.b_sliced_threads = sliced ? 1 : 0;
    p.i_width = static_cast<int>(f.width);
    p.i_height = static_cast<int>(f.height);
    p.i_csp = X264_CSP_NV12;
    p.i_fps_num = f.fps_num ? f.fps_num : 30;
    p.i_fps_den = f.fps_num ? f.fps_den : 1;
    // The time base is one picture long, 1/30 s at 30 frames a second, so pts_ can count pictures:
    // 0, 1, 2.
    p.i_timebase_num = p.i_fps_den;
    p.i_timebase_den = p.i_fps_num;
    p.b_vfr_input = 0;
    // A gop of 0 means no periodic key frames; with scene cuts switched off below, IDR pictures
    // then come only first and on request.
    p.i_keyint_max = gop ? static_cast<int>(gop) : X264_KEYINT_MAX_INFINITE;
    p.i_keyint_min = 1;
    p.i_scenecut_threshold = 0;
    p.b_open_gop = 0;
    p.i_bframe = 0;
    p.b_cabac = 1;
    // x264 takes kilobits: 8,000,000 becomes 8000. Below 1000 the division gives 0, so at least 1
    // is passed.
    const int kbps = static_cast<int>(std::max<uint32_t>(1, bitrate / 1000));
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kbps;
    p.rc.i_vbv_max_bitrate = kbps;
    p.rc.i_vbv_buffer_size = kbps;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.b_aud = 0;
    p.i_log_level = X264_LOG_NONE;
    if (x264_param_apply_profile(&p, "main") < 0) return false;
    enc_ = x264_encoder_open(&p);
    params_ = p;
    return enc_ != nullptr;
  }

  void encode_loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      // The first picture waits for inputs_before_output inputs or a drain; after the first output
      // a single input is enough. With a setting of 3, the thread stays here through two inputs
      // and goes on at the third.
      cv_.wait(lock, [&] {
        return stop_ || (!inputs_.empty() &&
                         (first_output_done_ || draining_ || inputs_.size() >= settings_.inputs_before_output));
      });
      if (stop_) return;
      Input in = std::move(inputs_.front());
      inputs_.pop_front();
      // What the encode needs is copied while mu_ is held, since calls may change it as soon as
      // the lock is released.
      const VideoFormat f = out_fmt_;
      // The exchange stands first so that it runs even when in.idr is set. With the operands
      // swapped, force_key_ would survive such a picture and make the next one an IDR as well.
      const bool force = std::exchange(force_key_, false) || in.idr;
      const uint32_t gop = gop_;
      const uint32_t bitrate = mean_bitrate_ ? mean_bitrate_ : 8'000'000;
      const bool rebitrate = std::exchange(bitrate_changed_, false);
      const bool need_open = !enc_;
      // Set before the lock is released, so that SetValue refuses a new GOP size from the moment
      // this one has been copied.
      if (need_open) enc_open_ = true;
      lock.unlock();

      std::vector<uint8_t> output;
      bool keyframe = false;
      const HRESULT hr = encode_one(in, f, force, gop, bitrate, need_open, rebitrate, &output, &keyframe);
      const LONGLONG time = in.time, duration = in.duration;
      in.sample.reset();  // the picture has been read; its texture is free again

      ComPtr<IMFSample> sample;
      HRESULT made = hr;
      if (SUCCEEDED(hr)) made = sim_h264::make_memory_sample(output, sample.put());
      if (SUCCEEDED(made)) {
        sample->SetSampleTime(time);
        if (duration) sample->SetSampleDuration(duration);
        if (keyframe) sample->SetUINT32(MFSampleExtension_CleanPoint, 1);
      }
      lock.lock();
      // A failed picture gives an MEError event with its result and no output; the loop goes on
      // with the next input.
      if (FAILED(made)) {
        if (!silent_) events_.queue(MEError, made);
        continue;
      }
      // Queued before the event is posted, so a caller that answers METransformHaveOutput finds
      // the sample.
      outputs_.push_back(std::move(sample));
      first_output_done_ = true;
      ++outputs_made_;
      ++sim_h264::counters().hardware_encoded;
      if (!silent_) post(METransformHaveOutput);
      // Comes after the post, so with stall_after at 3 the third output is still announced and
      // then the transform falls silent, though pictures already queued are encoded.
      if (settings_.stall_after != 0 && outputs_made_ >= settings_.stall_after) silent_ = true;
      if (draining_ && inputs_.empty()) {
        draining_ = false;
        if (!silent_) post(METransformDrainComplete);
      }
    }
  }

  // Runs on the encode thread without mu_; enc_, params_, pts_ and nv12_ are used by that thread
  // while it runs, so they need no lock here.
  HRESULT encode_one(const Input& in, const VideoFormat& f, bool force, uint32_t gop, uint32_t bitrate,
                     bool need_open, bool rebitrate, std::vector<uint8_t>* out, bool* keyframe) {
    std::vector<uint8_t>& nv12 = nv12_;  // kept: a picture of the same size is written over in place
    if (HRESULT hr = sim_h264::read_nv12(in.sample.get(), f.width, f.height, &nv12, nullptr); FAILED(hr)) return hr;
    if (need_open && !open_encoder(f, gop, bitrate)) return E_FAIL;
    if (!enc_) return E_FAIL;
    // A newly opened encoder already has this bit rate, so only one that is running is
    // reconfigured.
    if (rebitrate && !need_open) {
      const int kbps = static_cast<int>(std::max<uint32_t>(1, bitrate / 1000));
      params_.rc.i_bitrate = kbps;
      params_.rc.i_vbv_max_bitrate = kbps;
      params_.rc.i_vbv_buffer_size = kbps;
      x264_encoder_reconfig(enc_, &params_);
    }
    x264_picture_t pic, pic_out;
    x264_picture_init(&pic);
    pic.img.i_csp = X264_CSP_NV12;
    pic.img.i_plane = 2;
    pic.img.plane[0] = nv12.data();
    pic.img.i_stride[0] = static_cast<int>(f.width);
    // The chroma plane follows the luma: at 1920x1080 it starts at byte 2,073,600. Its stride is
    // the full width because U and V bytes alternate.
    pic.img.plane[1] = nv12.data() + size_t(f.width) * f.height;
    pic.img.i_stride[1] = static_cast<int>(f.width);
    pic.i_type = force ? X264_TYPE_IDR : X264_TYPE_AUTO;
    // Counts pictures; the sample's own time does not go through x264 but is put on the output in
    // encode_loop.
    pic.i_pts = pts_++;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(enc_, &nals, &count, &pic, &pic_out);
    if (size < 0) return E_FAIL;
    if (size == 0) return E_UNEXPECTED;  // zero latency never holds a picture back
    out->clear();
    // The payloads lie in the encoder's own memory, so they are copied out before the next picture
    // is encoded.
    for (int i = 0; i < count; ++i) out->insert(out->end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    *keyframe = pic_out.b_keyframe != 0;
    return S_OK;
  }

  const winsim::HardwareH264Settings settings_;
  const std::string name_;
  const std::optional<uint64_t> luid_;  // none: works with any adapter's device

  winsim::MediaEventQueue events_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  bool stop_ = false;

  ComPtr<IMFMediaType> in_type_, out_type_;
  VideoFormat in_fmt_, out_fmt_;
  ComPtr<IUnknown> manager_;
  // 0 means no manager; a texture with a device serial is then refused, while memory buffers still
  // pass.
  uint64_t manager_device_ = 0;

  ULONG rate_control_ = 0;
  ULONG mean_bitrate_ = 0;
  ULONG gop_ = 0;
  bool force_key_ = false;
  bool bitrate_changed_ = false;

  bool streaming_ = false;
  bool started_ = false;
  bool draining_ = false;
  uint32_t need_outstanding_ = 0;
  uint64_t inputs_received_ = 0;
  std::deque<Input> inputs_;
  std::deque<ComPtr<IMFSample>> outputs_;
  bool first_output_done_ = false;
  uint64_t outputs_made_ = 0;
  uint64_t outputs_given_ = 0;
  // Pending lasts from the announcement of the change to the new output type; stream_changed_ then
  // stays set so that the change happens once.
  bool stream_change_pending_ = false;
  bool stream_changed_ = false;
  bool silent_ = false;

  // Touched by the encode thread only (enc_open_ under mu_).
  bool enc_open_ = false;
  x264_t* enc_ = nullptr;
  x264_param_t params_{};
  int64_t pts_ = 0;
  std::vector<uint8_t> nv12_;
};

}  // namespace

}  // namespace kv::win

namespace kv::winsim {

void register_hardware_h264_mfts() {
  register_mft_provider("h264-hardware", [] {
    // Read inside the provider, so a change of settings or adapters shows in the entries the next
    // time the provider is called.
    const VideoEncoderSettings s = video_encoder_settings();
    const DisplayWorld world = display_world();
    const uint64_t default_luid = world.adapters.empty() ? 0 : world.adapters[0].luid;
    std::vector<MftEntry> entries;
    for (size_t i = 0; i < s.hardware.size(); ++i) {
      const HardwareH264Settings h = s.hardware[i];
      const std::string name = hardware_h264_name(s, i);
      std::optional<uint64_t> luid;
      // A published luid defaults to that of the first adapter; with none published, the transform
      // gets no luid and takes a manager on any adapter.
      if (h.luid_published) luid = h.luid.value_or(default_luid);
      MftEntry e;
      e.category = win::MFT_CATEGORY_VIDEO_ENCODER;
      e.clsid = win::kHardwareClsid;
      e.friendly_name = name;
      e.kind = win::MFT_ENUM_FLAG_ASYNCMFT | win::MFT_ENUM_FLAG_HARDWARE;
      e.inputs = {{win::MFMediaType_Video, win::MFVideoFormat_NV12}};
      e.outputs = {{win::MFMediaType_Video, win::MFVideoFormat_H264}};
      e.null_entry = h.null_entry;
      // Captured by value, because the entry can be used after this loop's locals are gone.
      e.create = [h, name, luid](win::IMFTransform** out) {
        *out = new win::HardwareH264Transform(h, name, luid);
        return win::S_OK;
      };
      e.decorate = [luid](win::IMFAttributes* a) {
        if (luid) a->SetUINT64(win::MFT_ENUM_ADAPTER_LUID, *luid);
        a->SetString(win::MFT_ENUM_HARDWARE_URL_Attribute, u"VEN_KLV&DEV_H264");
      };
      entries.push_back(std::move(e));
    }
    return entries;
  });
}

}  // namespace kv::winsim
