/*
 * Opens a Media Foundation H.264 encoder on a D3D11 device and turns captured frames into Annex B
 * access units, one call per frame. Opening tries enumerated candidates in order, and activation
 * sets each one up in a fixed sequence: unlock, device manager, output type, input type, codec
 * properties, then the streaming messages. After that, encoding is a small state machine kept in
 * the encoder object: prepared samples queue up in `pending_input`, unanswered requests are
 * counted in `need_input`, and finished units collect in `ready`. These three outlive a call, so
 * the unit a call returns may belong to an earlier frame. Bitrate and keyframe requests bypass the
 * queues and go straight to the transform's ICodecAPI.
 */
#include "host-windows/encoder/hardware.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "host-windows/encoder/parameter_sets.hpp"
#include "host-windows/encoder/software.hpp"
#include "host-windows/mf.hpp"
#include "host-windows/win_call.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"

namespace kv::host_windows::encoder {

using namespace kv::win;

namespace {

// Sorting matters because candidates are addressed by index: each activation enumerates afresh, so
// an index names the same transform across attempts only while the enumeration order stays the
// same.
constexpr UINT32 kHardwareEnumFlags = MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_TRANSCODE_ONLY | MFT_ENUM_FLAG_SORTANDFILTER;

Error hardware_hr_error(HRESULT hr, std::string context) { return Error::hresult(static_cast<uint32_t>(hr)).context(std::move(context)); }

// Releases every entry of an enumeration and the array, on every path.
struct ActivateArray {
  // Filled in by MFTEnumEx through the addresses of both fields. They start as null and 0, so the
  // destructor has defined values to pass on even when the enumeration fails.
  IMFActivate** array = nullptr;
  UINT32 count = 0;
  ~ActivateArray() { mf::release_activate_array(array, count); }
};

// After MF_E_TRANSFORM_STREAM_CHANGE: the first H.264 type the transform offers.
Status renegotiate(HardwareH264Encoder& enc) {
  // Walks the offers by index and skips the ones that are not H.264. The loop has no bound of its
  // own: it ends when an H.264 offer is accepted or rejected, or when GetOutputAvailableType
  // fails, as it does past the last offer.
  constexpr const char* kContext = "renegotiating the hardware MFT output type after a stream change";
  for (DWORD i = 0;; ++i) {
    ComPtr<IMFMediaType> offer;
    if (HRESULT hr = enc.transform->GetOutputAvailableType(0, i, offer.put()); FAILED(hr) || !offer)
      return hardware_hr_error(FAILED(hr) ? hr : E_POINTER, "the MFT offered no output type after signalling a stream change")
          .context(kContext);
    GUID subtype{};
    if (FAILED(offer->GetGUID(MF_MT_SUBTYPE, &subtype)) || subtype != MFVideoFormat_H264) continue;
    if (HRESULT hr = enc.transform->SetOutputType(0, offer.get(), 0); FAILED(hr))
      return hardware_hr_error(hr, "SetOutputType with the MFT's own post-stream-change offer").context(kContext);
    // Counted only after SetOutputType succeeded, so the logged total is that of completed
    // renegotiations.
    ++enc.stream_changes;
    KV_INFO(kHardwareLogTarget, "[KL-HOST] hardware MFT signalled a stream change — output type renegotiated",
            log::field("total", enc.stream_changes));
    return ok();
  }
}

// One output sample as a backend frame.
Result<BackendFrame> output_frame(IMFSample* sample) {
  // Copies the sample into owned bytes, so the returned frame does not depend on the transform's
  // buffer. A sample without the clean point attribute counts as a non-keyframe.
  BackendFrame f;
  UINT32 clean = 0;
  f.keyframe = SUCCEEDED(sample->GetUINT32(MFSampleExtension_CleanPoint, &clean)) && clean != 0;
  LONGLONG time = 0;
  if (SUCCEEDED(sample->GetSampleTime(&time))) {
    f.state = BackendFrame::State::timed;
    // Sample times are in units of 100 ns, so 333,330 becomes 33,333 µs. A negative time is held
    // at 0, because the cast to unsigned would turn it into a huge timestamp.
    f.pts_us = time > 0 ? static_cast<uint64_t>(time / 10) : 0;
  } else {
    f.state = BackendFrame::State::untimed;
  }
  ComPtr<IMFMediaBuffer> buffer;
  if (HRESULT hr = sample->ConvertToContiguousBuffer(buffer.put()); FAILED(hr))
    return call_failed("IMFSample::ConvertToContiguousBuffer", hr);
  BYTE* data = nullptr;
  DWORD length = 0;
  if (HRESULT hr = buffer->Lock(&data, nullptr, &length); FAILED(hr)) return call_failed("IMFMediaBuffer::Lock", hr);
  // The lock succeeded even though the pointer is null, so it still has to be paired with an
  // Unlock before leaving.
  if (!data) {
    buffer->Unlock();
    return Error("hardware output buffer Lock returned null");
  }
  // The copy has to come before Unlock, since the locked pointer is valid only until then.
  std::vector<uint8_t> bytes(data, data + length);
  buffer->Unlock();
  // Conversion to Annex B comes first, because the split is run on its result; the parameter sets
  // then travel in `codec_config`, apart from the payload.
  auto [payload, sets] = split_parameter_sets(ensure_annex_b(bytes));
  f.payload = std::move(payload);
  f.codec_config = std::move(sets);
  return f;
}

HardwareFrameError transform_error(Error e) { return HardwareFrameError{HardwareFrameError::Kind::transform, std::move(e)}; }

}  // namespace

// Releases from the users down to what they use: queued samples first, then the event source and
// the transform, then the device manager, and last the input path that supplied it. Left to member
// order, the device manager would be released before the transform.
HardwareH264Encoder::~HardwareH264Encoder() {
  pending_input.clear();
  events.reset();
  transform.reset();
  device_manager.reset();
  input.reset();
}

std::string hardware_candidate_label(IMFActivate* activate) {
  std::string name = "<unnamed>";
  WCHAR buf[257] = {};
  UINT32 length = 0;
  // The buffer holds 256 characters and a terminator. A longer name makes GetString fail, which
  // leaves "<unnamed>"; so does a name that does not convert to UTF-8.
  if (SUCCEEDED(activate->GetString(MFT_FRIENDLY_NAME_Attribute, buf, 257, &length))) {
    if (auto utf8 = utf16_to_utf8(std::u16string_view(buf, std::min<UINT32>(length, 256)))) name = *utf8;
  }
  UINT64 luid = 0;
  if (FAILED(activate->GetUINT64(MFT_ENUM_ADAPTER_LUID, &luid))) return name + " (adapter_luid=<unpublished>)";
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%016llx", static_cast<unsigned long long>(luid));
  return name + " (adapter_luid=" + hex + ")";
}

void configure_hardware_codec_api(IMFTransform* transform, uint32_t gop_frames) {
  ComPtr<ICodecAPI> api;
  if (HRESULT hr = transform->QueryInterface(ICodecAPI::iid, api.put_void()); FAILED(hr) || !api) {
    KV_DEBUG(kHardwareLogTarget, "[KL-HOST] hardware MFT has no ICodecAPI; quality config skipped",
             log::field("error", call_failed("QueryInterface(ICodecAPI)", FAILED(hr) ? hr : E_POINTER)));
    return;
  }
  // The results of these calls are not looked at, so a transform that refuses one property still
  // gets the others and activation goes on.
  set_codec_property(api.get(), CODECAPI_AVEncCommonRateControlMode, 0, "hw rate-control=CBR");
  set_codec_property(api.get(), CODECAPI_AVEncMPVGOPSize, gop_frames == 0 ? 1 : gop_frames, "hw gop-size");
  set_codec_property(api.get(), CODECAPI_AVEncMPVDefaultBPictureCount, 0, "hw b-frames=0");
}

// Takes one candidate from enumeration to a started stream. The encoder is handed out only at the
// very end; an early return destroys the partly built object, whose destructor releases whatever
// was acquired so far.
Result<std::unique_ptr<HardwareH264Encoder>> activate_hardware_h264_candidate(uint32_t index, uint32_t width,
                                                                              uint32_t height, uint32_t bitrate_bps,
                                                                              uint32_t fps, uint32_t gop_frames) {
  KV_TRY(mf::ensure_media_foundation_started());
  auto enc = std::make_unique<HardwareH264Encoder>();
  {
    auto input = create_encoder_input_device(width, height);
    if (!input) return std::move(input).error().context("D3D11 input path for the hardware MFT");
    enc->input = std::move(*input);
  }
  // The transform gets the manager of the input path's own device, so that the surfaces prepared
  // there can be read by the transform without a trip through system memory.
  enc->device_manager = enc->input->device_manager;

  const MFT_REGISTER_TYPE_INFO in_info{MFMediaType_Video, MFVideoFormat_NV12};
  const MFT_REGISTER_TYPE_INFO out_info{MFMediaType_Video, MFVideoFormat_H264};
  ComPtr<IMFActivate> chosen;
  UINT32 count = 0;
  {
    ActivateArray found;
    if (HRESULT hr = MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, kHardwareEnumFlags, &in_info, &out_info, &found.array,
                               &found.count);
        FAILED(hr))
      return call_failed("MFTEnumEx", hr);
    count = found.count;
    // `k` numbers the usable entries while `i` walks the slots: with the entries null, A, B, index
    // 0 selects A and index 1 selects B. The loop goes on after the selection so that the log
    // lists the remaining candidates too.
    uint32_t k = 0;
    for (UINT32 i = 0; i < found.count; ++i) {
      IMFActivate* a = found.array ? found.array[i] : nullptr;
      if (!a) continue;  // a null entry is no candidate
      const std::string label = hardware_candidate_label(a);
      if (k == index) {
        KV_INFO(kHardwareLogTarget, "[KL-HOST] hardware H.264 MFT candidate (SELECTED)", log::field("index", k),
                log::field("mft", label));
        // The array's destructor releases its entries at the end of this block, so the chosen one
        // needs a reference of its own; attach then takes that reference over without adding
        // another.
        a->AddRef();
        chosen = ComPtr<IMFActivate>::attach(a);
        enc->label = label;
      } else {
        KV_INFO(kHardwareLogTarget, "[KL-HOST] hardware H.264 MFT candidate", log::field("index", k),
                log::field("mft", label));
      }
      ++k;
    }
  }
  // open_hardware_h264_encoder searches for the beginning of this message to learn that the list
  // has ended. Reword both together, or the missing index is taken for one more unusable
  // candidate.
  if (!chosen)
    return Error("no enumerated hardware H.264 MFT at index " + std::to_string(index) + " (found " +
                 std::to_string(count) + ")");
  KV_INFO(kHardwareLogTarget, "[KL-HOST] hardware encoder pairing — MFT vs encoder D3D11 device adapter",
          log::field("candidates", count), log::field("selected", enc->label.empty() ? "<none>" : enc->label),
          log::field("encoder_device", encoder_adapter_description(*enc->input)));

  constexpr const char* kActivate = "ActivateObject on the selected hardware H.264 MFT";
  if (HRESULT hr = chosen->ActivateObject(IMFTransform::iid, enc->transform.put_void()); FAILED(hr))
    return hardware_hr_error(hr, kActivate);
  if (!enc->transform) return hardware_hr_error(E_POINTER, kActivate);
  chosen.reset();

  ComPtr<IMFAttributes> attrs;
  if (HRESULT hr = enc->transform->GetAttributes(attrs.put()); FAILED(hr) || !attrs)
    return hardware_hr_error(FAILED(hr) ? hr : E_POINTER, "hardware MFT exposes no attribute store");
  // Hardware transforms are asynchronous and stay locked until the client sets this attribute;
  // before that, calls such as SetOutputType are refused with MF_E_TRANSFORM_ASYNC_LOCKED. It
  // therefore precedes the rest of the configuration.
  if (HRESULT hr = attrs->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1); FAILED(hr))
    return hardware_hr_error(hr, "MF_TRANSFORM_ASYNC_UNLOCK on the hardware MFT");
  if (HRESULT hr = attrs->SetUINT32(MF_LOW_LATENCY, 1); FAILED(hr))
    return hardware_hr_error(hr, "MF_LOW_LATENCY on the hardware MFT");
  // Sent before the media types are set, so that the transform negotiates them already knowing the
  // device its input surfaces live on.
  if (HRESULT hr = enc->transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER,
                                                  reinterpret_cast<ULONG_PTR>(static_cast<IUnknown*>(
                                                      enc->device_manager.get())));
      FAILED(hr))
    return hardware_hr_error(hr,
                    "MFT_MESSAGE_SET_D3D_MANAGER — the hardware MFT rejected the D3D11 device manager (adapter "
                    "mismatch between the selected MFT and the encoder device?)");

  {
    // The output type goes first: Media Foundation's H.264 encoders expect it before they accept
    // an input type. Only this type carries the bitrate; the raw input gets a null pointer
    // instead.
    auto out = make_video_media_type(MFVideoFormat_H264, width, height, fps, &bitrate_bps, true);
    if (!out) return std::move(out).error().context("configuring the hardware MFT output type");
    if (HRESULT hr = enc->transform->SetOutputType(0, out->get(), 0); FAILED(hr))
      return call_failed("IMFTransform::SetOutputType", hr).context("configuring the hardware MFT output type");
  }
  {
    auto in = make_video_media_type(MFVideoFormat_NV12, width, height, fps, nullptr, false);
    if (!in) return std::move(in).error().context("configuring the hardware MFT input type");
    if (HRESULT hr = enc->transform->SetInputType(0, in->get(), 0); FAILED(hr))
      return call_failed("IMFTransform::SetInputType", hr).context("configuring the hardware MFT input type");
  }
  configure_hardware_codec_api(enc->transform.get(), gop_frames);

  MFT_OUTPUT_STREAM_INFO info{};
  if (HRESULT hr = enc->transform->GetOutputStreamInfo(0, &info); FAILED(hr))
    return hardware_hr_error(hr, "GetOutputStreamInfo on the hardware MFT");
  // Either flag will do, since encoding passes no sample of its own to ProcessOutput. The answer
  // is only recorded here; without it the encoder still opens, and the first output event fails as
  // a transform error.
  enc->provides_samples =
      (info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) != 0;

  if (HRESULT hr = enc->transform->QueryInterface(IMFMediaEventGenerator::iid, enc->events.put_void());
      FAILED(hr) || !enc->events)
    return hardware_hr_error(FAILED(hr) ? hr : E_POINTER, "hardware MFT is not an IMFMediaEventGenerator");
  // The event source is obtained before streaming starts. An asynchronous transform sends its
  // first METransformNeedInput only after the start-of-stream message, so without these two
  // messages the encode loop would get no request to answer.
  if (HRESULT hr = enc->transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0); FAILED(hr))
    return hardware_hr_error(hr, "MFT_MESSAGE_NOTIFY_BEGIN_STREAMING on the hardware MFT");
  if (HRESULT hr = enc->transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0); FAILED(hr))
    return hardware_hr_error(hr, "MFT_MESSAGE_NOTIFY_START_OF_STREAM on the hardware MFT");
  KV_INFO(kHardwareLogTarget, "[KL-HOST] hardware H.264 MFT initialised (async, D3D11 input)",
          log::field("width", width), log::field("height", height));

  // Integer division in 100 ns units: 60 fps gives 166,666 and 30 fps gives 333,333. A rate of 0
  // is treated as 30 here, which also avoids dividing by zero.
  enc->frame_duration_100ns = 10'000'000 / (fps == 0 ? 30 : fps);
  KV_INFO(kHardwareLogTarget, "[KL-HOST-ENC] hardware MFT constructed — input sample duration derived from fps",
          log::field("fps", fps), log::field("frame_duration_100ns", enc->frame_duration_100ns),
          log::field("gop_frames", gop_frames), log::field("width", width), log::field("height", height));
  return enc;
}

// Returns the first candidate that completes activation. When none does, the error joins the
// reason of each failed one, so that a single message explains the whole walk.
Result<std::unique_ptr<HardwareH264Encoder>> open_hardware_h264_encoder(uint32_t width, uint32_t height,
                                                                        uint32_t bitrate_bps, uint32_t fps,
                                                                        uint32_t gop_frames) {
  std::vector<std::string> unusable;
  for (uint32_t index = 0; index < kMaxHardwareCandidates; ++index) {
    auto enc = activate_hardware_h264_candidate(index, width, height, bitrate_bps, fps, gop_frames);
    if (enc) {
      if (index > 0)
        KV_WARN(kHardwareLogTarget,
                "[KL-HOST] hardware encoder: candidate 0 was unusable; fell through to a later enumerated MFT (see "
                "the preceding candidate lines for which)",
                log::field("candidate", index), log::field("skipped", index));
      return std::move(*enc);
    }
    const std::string text = enc.error().one_line();
    // Running off the end of the list is not a candidate's failure. With two enumerated transforms
    // that both fail, index 2 stops the loop here and the final error names candidates 0 and 1
    // only.
    if (text.find("no enumerated hardware H.264 MFT at index") != std::string::npos) break;
    KV_INFO(kHardwareLogTarget, "[KL-HOST] hardware MFT candidate unusable", log::field("candidate", index),
            log::field("error", text));
    unusable.push_back("candidate " + std::to_string(index) + ": " + text);
  }
  if (unusable.empty()) return Error("no hardware H.264 encoder MFT enumerated");
  std::string joined;
  for (size_t i = 0; i < unusable.size(); ++i) joined += (i ? "; " : "") + unusable[i];
  return Error("no usable hardware H.264 MFT — " + joined);
}

// Queues the frame, exchanges inputs and outputs with the transform, and returns at most one
// access unit. A default BackendFrame means that the transform has nothing to deliver yet, which
// is not an error.
Result<BackendFrame, HardwareFrameError> encode_hardware_frame(HardwareH264Encoder& enc,
                                                               const HardwareFrameInput& frame, bool force_keyframe) {
  // 1. The input sample, prepared on the encoder's device. A failure here loses this
  //    frame only: the transform has not seen it.
  {
    auto sample = frame.gpu ? sample_from_shared_ring(*enc.input, frame.shared_handle, frame.ring_generation,
                                                      frame.captured_at_us,
                                                      static_cast<int64_t>(enc.frame_duration_100ns), force_keyframe)
                                  .context("hardware shared-texture convert")
                            : sample_from_cpu_frame(*enc.input, frame.pixels, frame.width, frame.height,
                                                    frame.captured_at_us,
                                                    static_cast<int64_t>(enc.frame_duration_100ns), force_keyframe)
                                  .context("hardware input upload");
    // Leaves before the queue is touched, so earlier inputs and the count of open requests stay
    // valid for the next call.
    if (!sample) return HardwareFrameError{HardwareFrameError::Kind::input, std::move(sample).error()};
    enc.pending_input.push_back(std::move(*sample));
    // An input the transform never asked for gives way to newer ones.
    while (enc.pending_input.size() > kMaxPendingInputs) enc.pending_input.pop_front();
  }

  // 2. Follow the transform's events. Every NeedInput is counted and answered as soon as
  //    an input is at hand, so a transform that wants several inputs before its first
  //    output never waits on us; events are polled, never waited for blindly, and a
  //    transform that stays silent past the bound has failed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventWaitMs);
  uint32_t handled = 0;
  for (;;) {
    // Requests left over from an earlier call are answered here before any event is polled. If two
    // requests arrive while one input is queued, `need_input` stays at 1 and the next frame goes
    // in at once.
    while (enc.need_input > 0 && !enc.pending_input.empty()) {
      ComPtr<IMFSample> s = std::move(enc.pending_input.front());
      enc.pending_input.pop_front();
      --enc.need_input;
      if (HRESULT hr = enc.transform->ProcessInput(0, s.get(), 0); FAILED(hr))
        return transform_error(call_failed("IMFTransform::ProcessInput", hr));
    }
    // An output alone does not end the loop: while an input is still queued, polling goes on to
    // find the request that lets it be handed over.
    if (!enc.ready.empty() && enc.pending_input.empty()) break;
    // Bounds the work of one call. Events of every type count, and what was not reached stays in
    // the transform's queue for the next call.
    if (handled >= kMaxEventsPerCall) break;

    ComPtr<IMFMediaEvent> event;
    const HRESULT got = enc.events->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put());
    if (got == MF_E_NO_EVENTS_AVAILABLE) {
      // With a unit ready there is no reason to wait, even if an input is still queued; it stays
      // there for the next call.
      if (!enc.ready.empty()) break;
      // The transform asked for more input than we have: it waits for the next frame.
      if (enc.pending_input.empty() && enc.need_input > 0) break;
      // Reached only while something is owed: a request for the queued input, or an output after
      // the inputs were taken. The deadline is set once per call, so events handled meanwhile do
      // not extend it.
      if (std::chrono::steady_clock::now() >= deadline)
        return HardwareFrameError{HardwareFrameError::Kind::stall,
                                  Error("hardware MFT posted no event within " + std::to_string(kEventWaitMs) +
                                        " ms (stalled transform)")};
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (FAILED(got) || !event) return transform_error(call_failed("IMFMediaEventGenerator::GetEvent", FAILED(got) ? got : E_POINTER));
    ++handled;
    MediaEventType type = MEUnknown;
    if (HRESULT hr = event->GetType(&type); FAILED(hr)) return transform_error(call_failed("IMFMediaEvent::GetType", hr));
    if (type == METransformNeedInput) {
      ++enc.need_input;
      continue;
    }
    if (type != METransformHaveOutput) continue;
    // `out` below carries a null sample, which works only if the transform allocates its own.
    if (!enc.provides_samples)
      return transform_error(Error("hardware MFT does not provide output samples; unsupported input path"));
    MFT_OUTPUT_DATA_BUFFER out{0, nullptr, 0, nullptr};
    DWORD status = 0;
    const HRESULT hr = enc.transform->ProcessOutput(0, 1, &out, &status);
    // The caller owns both the event collection and the sample after ProcessOutput. They are taken
    // over before the result is examined, so that the error and retry paths below release them as
    // well.
    if (out.pEvents) out.pEvents->Release();
    ComPtr<IMFSample> sample = ComPtr<IMFSample>::attach(out.pSample);
    // No unit comes with a stream change. Once the new type is set, the loop returns to polling
    // and waits for a further output event.
    if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
      if (auto st = renegotiate(enc); !st) return transform_error(std::move(st).error());
      continue;
    }
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) continue;
    if (FAILED(hr)) return transform_error(call_failed("IMFTransform::ProcessOutput", hr));
    if (!sample) continue;
    auto f = output_frame(sample.get());
    if (!f) return transform_error(std::move(f).error());
    // One call may collect several units; they leave in the order in which they were produced, one
    // per call.
    enc.ready.push_back(std::move(*f));
  }
  if (enc.ready.empty()) return BackendFrame{};
  BackendFrame f = std::move(enc.ready.front());
  enc.ready.pop_front();
  return f;
}

// Changes the rate of the running transform without reopening it. Unlike the keyframe request
// below, a missing ICodecAPI is reported, so the caller can tell that the old rate still applies.
Status set_hardware_mean_bitrate(HardwareH264Encoder& enc, uint32_t bps) {
  ComPtr<ICodecAPI> api;
  if (HRESULT hr = enc.transform->QueryInterface(ICodecAPI::iid, api.put_void()); FAILED(hr) || !api)
    return hardware_hr_error(FAILED(hr) ? hr : E_POINTER, "hardware MFT has no ICodecAPI");
  return set_mean_bitrate_live(api.get(), bps, "hardware");
}

void force_hardware_keyframe(HardwareH264Encoder& enc) {
  ComPtr<ICodecAPI> api;
  if (FAILED(enc.transform->QueryInterface(ICodecAPI::iid, api.put_void())) || !api) return;
  set_codec_property(api.get(), CODECAPI_AVEncVideoForceKeyFrame, 1, "hw-force-keyframe");
}

}  // namespace kv::host_windows::encoder
