// What the simulated H.264 transforms share: counters, media-type reading and making,
// sample helpers.
#include <algorithm>
#include <cstring>

#include "platform/win/mf_h264_sim.hpp"

namespace kv::win::sim_h264 {

Counters& counters() {
  static Counters* c = new Counters;  // touched by transform threads that may outlive main
  return *c;
}

// A live count below zero would turn into a huge number when cast to uint64_t, so it is held at 0.
// The counters are loaded one by one, so the set is not one instant's picture.
winsim::H264TransformCounts counts_snapshot() {
  auto& c = counters();
  winsim::H264TransformCounts s;
  s.hardware_created = c.hardware_created.load();
  s.hardware_live = static_cast<uint64_t>(std::max<int64_t>(0, c.hardware_live.load()));
  s.hardware_inputs = c.hardware_inputs.load();
  s.hardware_encoded = c.hardware_encoded.load();
  s.software_created = c.software_created.load();
  s.software_live = static_cast<uint64_t>(std::max<int64_t>(0, c.software_live.load()));
  s.software_inputs = c.software_inputs.load();
  return s;
}

// Reads a type into a VideoFormat; out is written only when the whole type is accepted.
HRESULT read_video_format(IMFMediaType* type, VideoFormat* out) {
  if (!type || !out) return E_POINTER;
  VideoFormat f;
  GUID major{};
  if (FAILED(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) || major != MFMediaType_Video) return MF_E_INVALIDMEDIATYPE;
  if (FAILED(type->GetGUID(MF_MT_SUBTYPE, &f.subtype))) return MF_E_INVALIDMEDIATYPE;
  if (FAILED(MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &f.width, &f.height))) return MF_E_INVALIDMEDIATYPE;
  // NV12 chroma covers blocks of 2x2 pixels, so both sides must be even: 1280x720 passes, 1281x720
  // does not.
  if (f.width == 0 || f.height == 0 || f.width % 2 || f.height % 2 || f.width > 8192 || f.height > 8192)
    return MF_E_INVALIDMEDIATYPE;
  // Set beforehand so that a type that says nothing about interlacing counts as progressive.
  UINT32 interlace = MFVideoInterlace_Progressive;
  type->GetUINT32(MF_MT_INTERLACE_MODE, &interlace);
  if (interlace != MFVideoInterlace_Progressive) return MF_E_INVALIDMEDIATYPE;
  // A missing rate is kept as 0/1: make_video_type then leaves it out, and the hardware encoder
  // takes 30 frames a second instead.
  if (FAILED(MFGetAttributeRatio(type, MF_MT_FRAME_RATE, &f.fps_num, &f.fps_den))) {
    f.fps_num = 0;
    f.fps_den = 1;
  }
  if (f.fps_den == 0) return MF_E_INVALIDMEDIATYPE;
  // Both are optional, so the results are not checked.
  type->GetUINT32(MF_MT_AVG_BITRATE, &f.bitrate);
  type->GetUINT32(MF_MT_MPEG2_PROFILE, &f.profile);
  *out = f;
  return S_OK;
}

// A zero rate, bit rate or profile is left out of the type, so read_video_format later finds it
// absent.
HRESULT make_video_type(const GUID& subtype, const VideoFormat& f, IMFMediaType** out) {
  ComPtr<IMFMediaType> t;
  if (HRESULT hr = MFCreateMediaType(t.put()); FAILED(hr)) return hr;
  t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  t->SetGUID(MF_MT_SUBTYPE, subtype);
  MFSetAttributeSize(t.get(), MF_MT_FRAME_SIZE, f.width, f.height);
  if (f.fps_num) MFSetAttributeRatio(t.get(), MF_MT_FRAME_RATE, f.fps_num, f.fps_den);
  t->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
  if (f.bitrate) t->SetUINT32(MF_MT_AVG_BITRATE, f.bitrate);
  if (f.profile) t->SetUINT32(MF_MT_MPEG2_PROFILE, f.profile);
  *out = t.detach();
  return S_OK;
}

// Makes a separate type, so that later changes to from do not reach the one handed out or kept.
HRESULT copy_type(IMFMediaType* from, IMFMediaType** to) {
  ComPtr<IMFMediaType> t;
  if (HRESULT hr = MFCreateMediaType(t.put()); FAILED(hr)) return hr;
  if (HRESULT hr = from->CopyAllItems(t.get()); FAILED(hr)) return hr;
  *to = t.detach();
  return S_OK;
}

void sample_timing(IMFSample* sample, LONGLONG* time, LONGLONG* duration, bool* clean_point) {
  *time = 0;
  *duration = 0;
  // A sample without a time or duration counts as 0, and one without the mark is no clean point.
  if (FAILED(sample->GetSampleTime(time))) *time = 0;
  if (FAILED(sample->GetSampleDuration(duration))) *duration = 0;
  UINT32 clean = 0;
  *clean_point = SUCCEEDED(sample->GetUINT32(MFSampleExtension_CleanPoint, &clean)) && clean != 0;
}

// out is set only at the end; an early failure releases the buffer and sample through their
// ComPtrs.
HRESULT make_memory_sample(const std::vector<uint8_t>& bytes, IMFSample** out) {
  ComPtr<IMFMediaBuffer> buffer;
  if (HRESULT hr = winsim::create_memory_buffer_for_transform(bytes.data(), static_cast<DWORD>(bytes.size()),
                                                             buffer.put());
      FAILED(hr))
    return hr;
  ComPtr<IMFSample> sample;
  if (HRESULT hr = winsim::create_sample_for_transform(sample.put()); FAILED(hr)) return hr;
  if (HRESULT hr = sample->AddBuffer(buffer.get()); FAILED(hr)) return hr;
  *out = sample.detach();
  return S_OK;
}

}  // namespace kv::win::sim_h264
