/*
 * Drives a synchronous Media Foundation transform one frame at a time: opening it fixes its types
 * and starts the stream, then an encode call copies NV12 pixels into a sample, submits it and
 * takes at most one output, which leaves as Annex B bytes. The SoftwareEncoder handed from call to
 * call carries the transform, the frame duration, the output size learnt so far and the cached
 * configuration, so it must come from a successful open. Media types, property setting, live
 * bitrate changes and start-code rewriting are free functions that work without it.
 */
#include "host-windows/encoder/software.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

#include "host-windows/mf.hpp"
#include "host-windows/win_call.hpp"
#include "platform/base/log.hpp"
#include "platform/win/mf_video.hpp"

namespace kv::host_windows::encoder {

using namespace kv::win;

namespace {

// Only synchronous transforms fit, because encode_software_frame calls ProcessInput and
// ProcessOutput directly and waits for no events. Sorting puts the preferred encoder first, the
// entry that gets activated.
constexpr UINT32 kSoftwareEnumFlags = MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_LOCALMFT | MFT_ENUM_FLAG_SORTANDFILTER;

uint64_t micros_since(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

// The software encoder's output and input types.
Status set_types(IMFTransform* t, uint32_t width, uint32_t height, uint32_t bitrate_bps, uint32_t fps, bool hevc) {
  // HEVC gets no profile, because the value make_video_media_type writes is an H.264 one.
  KV_TRY_ASSIGN(auto out, make_video_media_type(hevc ? MFVideoFormat_HEVC : MFVideoFormat_H264, width, height, fps,
                                                &bitrate_bps, !hevc));
  // The output type goes first, since Media Foundation's encoders refuse an input type until it is
  // set.
  if (HRESULT hr = t->SetOutputType(0, out.get(), 0); FAILED(hr)) return call_failed("IMFTransform::SetOutputType", hr);
  KV_TRY_ASSIGN(auto in, make_video_media_type(MFVideoFormat_NV12, width, height, fps, nullptr, false));
  if (HRESULT hr = t->SetInputType(0, in.get(), 0); FAILED(hr)) return call_failed("IMFTransform::SetInputType", hr);
  return ok();
}

// A memory sample of `size` bytes for the transform to write into.
Result<ComPtr<IMFSample>> output_sample(DWORD size) {
  ComPtr<IMFMediaBuffer> buffer;
  if (HRESULT hr = MFCreateMemoryBuffer(size, buffer.put()); FAILED(hr)) return call_failed("MFCreateMemoryBuffer", hr);
  ComPtr<IMFSample> sample;
  if (HRESULT hr = MFCreateSample(sample.put()); FAILED(hr)) return call_failed("MFCreateSample", hr);
  if (HRESULT hr = sample->AddBuffer(buffer.get()); FAILED(hr)) return call_failed("IMFSample::AddBuffer", hr);
  return sample;
}

}  // namespace

// The division drops the remainder: 60 fps gives 166,666 and an fps of 0 gives 333,333.
int64_t frame_duration_100ns(uint32_t fps) { return 10'000'000 / static_cast<int64_t>(fps == 0 ? 30 : fps); }

int64_t sample_time_100ns(uint64_t time_us) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Comparing with kMax / 10 before multiplying keeps the product from overflowing: 1,000,000 us
  // becomes 10,000,000, while a time above 922,337,203,685,477,580 us saturates.
  return time_us > kMax / 10 ? static_cast<int64_t>(kMax) : static_cast<int64_t>(time_us * 10);
}

std::string hr_text(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<uint32_t>(hr));
  return buf;
}

Result<ComPtr<IMFMediaType>> make_video_media_type(const GUID& subtype, uint32_t width, uint32_t height, uint32_t fps,
                                                   const uint32_t* bitrate_bps, bool main_profile) {
  ComPtr<IMFMediaType> t;
  if (HRESULT hr = MFCreateMediaType(t.put()); FAILED(hr)) return call_failed("MFCreateMediaType", hr);
  // Each setter runs only if those before it succeeded, so hr keeps the first failure for the
  // single check at the end.
  HRESULT hr = t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  if (SUCCEEDED(hr)) hr = t->SetGUID(MF_MT_SUBTYPE, subtype);
  if (SUCCEEDED(hr) && bitrate_bps) hr = t->SetUINT32(MF_MT_AVG_BITRATE, *bitrate_bps);
  // Both sides share one 64-bit attribute, width in the upper half: 1920 x 1080 is stored as
  // 0x0000078000000438. The frame rate is packed the same way, fps over 1.
  if (SUCCEEDED(hr)) hr = t->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{width} << 32) | height);
  if (SUCCEEDED(hr)) hr = t->SetUINT64(MF_MT_FRAME_RATE, (UINT64{fps} << 32) | 1);
  if (SUCCEEDED(hr)) hr = t->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
  if (SUCCEEDED(hr) && main_profile) hr = t->SetUINT32(MF_MT_MPEG2_PROFILE, eAVEncH264VProfile_Main);
  if (FAILED(hr)) return call_failed("IMFMediaType::SetItem", hr);
  return t;
}

Status set_mean_bitrate_live(ICodecAPI* api, uint32_t bps, std::string_view who) {
  // IsModifiable answers S_FALSE for a property that cannot be changed now, and FAILED would let
  // that through, hence the comparison with S_OK.
  if (HRESULT hr = api->IsModifiable(&CODECAPI_AVEncCommonMeanBitRate); hr != S_OK)
    return Error(std::string(who) + " mean bitrate is not writable: " + hr_text(hr));
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = bps;
  if (HRESULT hr = api->SetValue(&CODECAPI_AVEncCommonMeanBitRate, &v); hr != S_OK)
    return Error("codec property not applied: " + hr_text(hr));
  return ok();
}

std::vector<uint8_t> ensure_annex_b(std::span<const uint8_t> bytes) {
  const auto starts_with = [&](std::initializer_list<uint8_t> code) {
    return bytes.size() >= code.size() && std::equal(code.begin(), code.end(), bytes.begin());
  };
  // The two codes need separate tests, because 00 00 00 01 does not begin with 00 00 01.
  if (starts_with({0, 0, 0, 1}) || starts_with({0, 0, 1})) return {bytes.begin(), bytes.end()};
  std::vector<uint8_t> out;
  size_t units = 0;
  size_t pos = 0;
  // pos advances only past a unit that fits, so it never exceeds the size and the subtraction
  // cannot wrap. A tail of fewer than four bytes cannot hold a length and is dropped once a unit
  // has been converted.
  while (bytes.size() - pos >= 4) {
    const uint32_t n = (uint32_t{bytes[pos]} << 24) | (uint32_t{bytes[pos + 1]} << 16) |
                       (uint32_t{bytes[pos + 2]} << 8) | bytes[pos + 3];
    // Comparing n with the bytes left, rather than adding it to pos, avoids overflow on a huge
    // length. For 00 00 00 02 65 88, n is 2 and 2 bytes are left, so the output is 00 00 00 01 65
    // 88.
    if (n == 0 || n > bytes.size() - pos - 4) break;
    static constexpr uint8_t kStart[] = {0, 0, 0, 1};
    out.insert(out.end(), std::begin(kStart), std::end(kStart));
    out.insert(out.end(), bytes.begin() + static_cast<ptrdiff_t>(pos + 4),
               bytes.begin() + static_cast<ptrdiff_t>(pos + 4 + n));
    pos += size_t(n) + 4;
    ++units;
  }
  if (units == 0) return {bytes.begin(), bytes.end()};
  return out;
}

void set_codec_property(ICodecAPI* api, const GUID& property, uint32_t value, std::string_view label) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = value;
  const HRESULT hr = api->SetValue(&property, &v);
  // Success codes other than S_OK count as a rejection too; either way the caller is not told and
  // carries on.
  if (hr != S_OK) {
    KV_DEBUG(kSoftwareLogTarget, "[KL-HOST] codec property rejected", log::field("label", label),
             log::field("value", value), log::field("error", "codec property not applied: " + hr_text(hr)));
  } else {
    KV_DEBUG(kSoftwareLogTarget, "[KL-HOST] codec property applied", log::field("label", label),
             log::field("value", value));
  }
}

void configure_software_encoder(IMFTransform* transform, uint32_t gop_frames) {
  ComPtr<IMFAttributes> attrs;
  if (HRESULT hr = transform->GetAttributes(attrs.put()); FAILED(hr) || !attrs) {
    // There is no return here, because the codec properties below go through a separate interface.
    KV_DEBUG(kSoftwareLogTarget, "[KL-HOST] MFT has no attribute store",
             log::field("error", call_failed("IMFTransform::GetAttributes", FAILED(hr) ? hr : E_POINTER)));
  } else if (HRESULT hr2 = attrs->SetUINT32(MF_LOW_LATENCY, 1); FAILED(hr2)) {
    KV_DEBUG(kSoftwareLogTarget, "[KL-HOST] MF_LOW_LATENCY rejected",
             log::field("error", call_failed("IMFAttributes::SetUINT32(MF_LOW_LATENCY)", hr2)));
  }
  ComPtr<ICodecAPI> api;
  if (FAILED(transform->QueryInterface(ICodecAPI::iid, api.put_void())) || !api) {
    KV_DEBUG(kSoftwareLogTarget, "[KL-HOST] MFT has no ICodecAPI; quality config skipped");
    return;
  }
  set_codec_property(api.get(), CODECAPI_AVEncCommonRateControlMode, 0, "rate-control=CBR");
  // The interval is counted in frames, so it lasts longer when frames come slowly;
  // encode_video_frame asks for keyframes by elapsed time to make up for that.
  set_codec_property(api.get(), CODECAPI_AVEncMPVGOPSize, std::max<uint32_t>(gop_frames, 1), "gop-size");
  set_codec_property(api.get(), CODECAPI_AVEncMPVDefaultBPictureCount, 0, "b-frames=0");
  set_codec_property(api.get(), CODECAPI_AVEncCommonQualityVsSpeed, 50, "quality-vs-speed");
  KV_INFO(kSoftwareLogTarget, "[KL-HOST] encoder quality config applied (best-effort)");
}

Result<SoftwareEncoder> open_software_h264_encoder(uint32_t width, uint32_t height, uint32_t bitrate_bps,
                                                   uint32_t fps, uint32_t gop_frames, bool use_hevc) {
  KV_TRY(mf::ensure_media_foundation_started());
  const char* codec = use_hevc ? "HEVC" : "H.264";
  const MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_NV12};
  const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, use_hevc ? MFVideoFormat_HEVC : MFVideoFormat_H264};
  IMFActivate** array = nullptr;
  UINT32 count = 0;
  // The caller owns the returned array and the activates in it, so each path from here on must
  // release them before leaving.
  if (HRESULT hr = MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, kSoftwareEnumFlags, &input, &output, &array, &count);
      FAILED(hr)) {
    mf::release_activate_array(array, count);
    return call_failed("MFTEnumEx", hr);
  }
  if (!array || count == 0) {
    mf::release_activate_array(array, count);
    return Error(std::string("no Media Foundation ") + codec + " encoder MFT found (NV12→" + codec + ")");
  }
  if (!array[0]) {
    mf::release_activate_array(array, count);
    return Error("MFTEnumEx returned a null activate");
  }
  SoftwareEncoder enc;
  // Activation has to come before the release because it uses the array's entry; the transform
  // holds its own reference and outlives the array.
  const HRESULT activated = array[0]->ActivateObject(IMFTransform::iid, enc.transform.put_void());
  mf::release_activate_array(array, count);
  if (FAILED(activated)) return call_failed("IMFActivate::ActivateObject", activated);
  if (!enc.transform) return call_failed("IMFActivate::ActivateObject", E_POINTER);

  enc.frame_duration_100ns = frame_duration_100ns(fps);
  enc.use_hevc = use_hevc;
  // Both types must be in place before streaming starts. A refused type or start message fails the
  // opening, while a refused quality setting does not.
  KV_TRY(set_types(enc.transform.get(), width, height, bitrate_bps, fps, use_hevc));
  configure_software_encoder(enc.transform.get(), gop_frames);
  if (HRESULT hr = enc.transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0); FAILED(hr))
    return call_failed("IMFTransform::ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING)", hr);
  if (HRESULT hr = enc.transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0); FAILED(hr))
    return call_failed("IMFTransform::ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM)", hr);
  KV_INFO(kSoftwareLogTarget, "[KL-HOST-ENC] software MFT constructed — input sample duration derived from fps",
          log::field("fps", fps), log::field("frame_duration_100ns", enc.frame_duration_100ns),
          log::field("gop_frames", gop_frames), log::field("width", width), log::field("height", height),
          log::field("use_hevc", use_hevc));
  return enc;
}

Status set_software_mean_bitrate(SoftwareEncoder& encoder, uint32_t bps) {
  ComPtr<ICodecAPI> api;
  if (FAILED(encoder.transform->QueryInterface(ICodecAPI::iid, api.put_void())) || !api)
    return Error("software MFT has no ICodecAPI");
  return set_mean_bitrate_live(api.get(), bps, "software");
}

void force_software_keyframe(SoftwareEncoder& encoder) {
  ComPtr<ICodecAPI> api;
  if (FAILED(encoder.transform->QueryInterface(ICodecAPI::iid, api.put_void())) || !api) return;
  // A refusal is only logged, so the caller learns whether the request worked from the keyframe
  // flag of a later output.
  set_codec_property(api.get(), CODECAPI_AVEncVideoForceKeyFrame, 1, "sw-force-keyframe");
}

Result<BackendFrame> encode_software_frame(SoftwareEncoder& encoder, std::span<const uint8_t> nv12, uint32_t width,
                                           uint32_t height, uint64_t captured_at_us, bool keyframe, bool timing) {
  // Width and height serve only this message: the frame size the transform expects was fixed when
  // it was opened, so another size needs another encoder.
  if (nv12.empty())
    return Error("software backend needs a CPU NV12 frame (" + std::to_string(width) + "x" + std::to_string(height) +
                 " produced none)");
  BackendFrame result;
  const auto input_start = std::chrono::steady_clock::now();
  IMFTransform* t = encoder.transform.get();

  // Input: one memory buffer holding the frame.
  const DWORD length = static_cast<DWORD>(nv12.size());
  ComPtr<IMFMediaBuffer> buffer;
  if (HRESULT hr = MFCreateMemoryBuffer(length, buffer.put()); FAILED(hr)) return call_failed("MFCreateMemoryBuffer", hr);
  BYTE* data = nullptr;
  DWORD max = 0;
  if (HRESULT hr = buffer->Lock(&data, &max, nullptr); FAILED(hr)) return call_failed("IMFMediaBuffer::Lock", hr);
  // The size is checked before the copy so that memcpy cannot write past the buffer, and the
  // successful Lock must be undone on this way out too.
  if (!data || max < length) {
    buffer->Unlock();
    return Error("IMFMediaBuffer::Lock gave " + std::to_string(data ? max : 0) + " bytes for a " +
                 std::to_string(length) + "-byte NV12 frame");
  }
  std::memcpy(data, nv12.data(), length);
  buffer->Unlock();
  // A new buffer has a current length of 0, so without this the transform would see no data in it.
  if (HRESULT hr = buffer->SetCurrentLength(length); FAILED(hr))
    return call_failed("IMFMediaBuffer::SetCurrentLength", hr);
  ComPtr<IMFSample> in;
  if (HRESULT hr = MFCreateSample(in.put()); FAILED(hr)) return call_failed("MFCreateSample", hr);
  if (HRESULT hr = in->AddBuffer(buffer.get()); FAILED(hr)) return call_failed("IMFSample::AddBuffer", hr);
  if (HRESULT hr = in->SetSampleTime(sample_time_100ns(captured_at_us)); FAILED(hr))
    return call_failed("IMFSample::SetSampleTime", hr);
  if (HRESULT hr = in->SetSampleDuration(encoder.frame_duration_100ns); FAILED(hr))
    return call_failed("IMFSample::SetSampleDuration", hr);
  // This asks for the keyframe a second way, which still reaches a transform where
  // force_software_keyframe found no ICodecAPI.
  if (keyframe) {
    if (HRESULT hr = in->SetUINT32(MFSampleExtension_CleanPoint, 1); FAILED(hr))
      return call_failed("IMFSample::SetUINT32(MFSampleExtension_CleanPoint)", hr);
  }
  if (HRESULT hr = t->ProcessInput(0, in.get(), 0); FAILED(hr)) return call_failed("IMFTransform::ProcessInput", hr);
  if (timing) result.input_us = micros_since(input_start);

  // Output: the transform's own sample, or ours of the remembered size, grown on demand.
  const auto output_start = std::chrono::steady_clock::now();
  MFT_OUTPUT_STREAM_INFO info{};
  if (HRESULT hr = t->GetOutputStreamInfo(0, &info); FAILED(hr))
    return call_failed("IMFTransform::GetOutputStreamInfo", hr);
  // With either flag the transform is left to supply the sample: pSample goes in null and may come
  // back set. Otherwise a large enough buffer must be brought along.
  const bool provides =
      (info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) != 0;
  // The remembered size spares later frames the growth an earlier one needed; the 1 avoids a
  // zero-byte buffer when the other two are 0.
  uint32_t size = std::max({encoder.output_buffer_size, static_cast<uint32_t>(info.cbSize), 1u});
  ComPtr<IMFSample> out;
  for (;;) {
    ComPtr<IMFSample> offered;
    if (!provides) {
      KV_TRY_ASSIGN(offered, output_sample(size));
    }
    MFT_OUTPUT_DATA_BUFFER db{0, offered.get(), 0, nullptr};
    DWORD status = 0;
    const HRESULT hr = t->ProcessOutput(0, 1, &db, &status);
    if (db.pEvents) db.pEvents->Release();
    // A sample the transform provided is ours to release.
    if (db.pSample && db.pSample != offered.get()) out = ComPtr<IMFSample>::attach(db.pSample);
    else if (db.pSample) out = offered;
    if (SUCCEEDED(hr)) {
      encoder.output_buffer_size = std::max(encoder.output_buffer_size, size);
      break;
    }
    out.reset();
    // Needing more input is no error: the frame has been accepted and output may follow in a later
    // call. encode_video_frame passes the result on as an empty frame.
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) {
      if (timing) result.output_us = micros_since(output_start);
      return result;
    }
    // Only our own buffers can grow, and one already at the cap ends in the error below, so the
    // loop cannot run for ever.
    if (hr == MF_E_BUFFERTOOSMALL && !provides && size < kMaxOutputBuffer) {
      MFT_OUTPUT_STREAM_INFO again{};
      if (HRESULT h2 = t->GetOutputStreamInfo(0, &again); FAILED(h2))
        return call_failed("IMFTransform::GetOutputStreamInfo", h2);
      // The sum is done in 64 bits so that doubling cannot wrap. From 1 MiB with a cbSize of 3 MiB
      // the next size is 3 MiB; from 40 MiB, 80 is cut to 64.
      const uint64_t grown = std::max<uint64_t>({uint64_t(size) * 2, again.cbSize, uint64_t(size) + 1});
      size = static_cast<uint32_t>(std::min<uint64_t>(kMaxOutputBuffer, grown));
      KV_WARN(kSoftwareLogTarget, "[KL-HOST] encoder output buffer too small; growing + retrying ProcessOutput",
              log::field("new_size", size));
      continue;
    }
    return call_failed("IMFTransform::ProcessOutput", hr);
  }
  if (timing) result.output_us = micros_since(output_start);
  if (!out) return result;

  const auto copy_start = std::chrono::steady_clock::now();
  UINT32 clean = 0;
  result.keyframe = SUCCEEDED(out->GetUINT32(MFSampleExtension_CleanPoint, &clean)) && clean != 0;
  KV_TRY_ASSIGN(auto bytes, mf::copy_sample_bytes(out.get()));
  result.payload = ensure_annex_b(bytes);
  // No time is read from the output sample; untimed makes encode_video_frame use the capture time
  // of the frame just submitted as the pts.
  result.state = BackendFrame::State::untimed;
  if (timing) result.copy_us = micros_since(copy_start);
  return result;
}

Result<std::vector<uint8_t>> software_codec_config(SoftwareEncoder& encoder) {
  if (encoder.codec_config) return *encoder.codec_config;
  ComPtr<IMFMediaType> type;
  if (HRESULT hr = encoder.transform->GetOutputCurrentType(0, type.put()); FAILED(hr))
    return call_failed("IMFTransform::GetOutputCurrentType", hr);
  UINT32 size = 0;
  // A missing header is neither an error nor cached, so a later call asks the transform again.
  if (FAILED(type->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size)) || size == 0) return std::vector<uint8_t>{};
  std::vector<uint8_t> blob(size);
  if (HRESULT hr = type->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, blob.data(), size, &size); FAILED(hr))
    return call_failed("IMFMediaType::GetBlob(MF_MT_MPEG_SEQUENCE_HEADER)", hr);
  // GetBlob writes the number of bytes it stored back into size, and the vector is cut to that.
  blob.resize(size);
  if (blob.empty()) return std::vector<uint8_t>{};
  encoder.codec_config = ensure_annex_b(blob);
  return *encoder.codec_config;
}

}  // namespace kv::host_windows::encoder
