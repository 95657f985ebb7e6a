/*
 * Turns interleaved float PCM into raw AAC access units by driving the Media Foundation encoder
 * transform synchronously, and stamps each unit with the capture time of the chunk in which its
 * first frame fell. configure_aac_encoder has to succeed first: it builds a typed, streaming
 * transform and resets the marks and counters that AacEncoder carries between calls.
 * encode_aac_audio then converts a chunk to 16-bit samples, notes a mark, feeds the transform and
 * drains it until it asks for more input. Units can come out later than the input they hold, so
 * their times rest on frame and packet counts, not on the call that returned them.
 */
#include "host-windows/audio_encoder/aac_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "host-windows/mf.hpp"
#include "host-windows/win_call.hpp"
#include "platform/base/log.hpp"
#include "platform/win/combase.hpp"
#include "platform/win/mfapi.hpp"

namespace kv::host_windows::audio_encoder {

using namespace kv::win;

namespace {

constexpr size_t kUserDataTail = 12;  // the HEAACWAVEINFO fields after its WAVEFORMATEX
// Two bytes is the shortest AudioSpecificConfig accepted, so a blob under 14 bytes is refused
// before its first 12 are cut off.
constexpr size_t kMinUserData = kUserDataTail + 2;
// Floor for the output buffers allocated here, for when the transform reports a smaller size or
// zero.
constexpr DWORD kMinOutputBuffer = 8192;

// NaN has to be caught first: it passes through clamp unchanged, and converting it to an integer
// is undefined. Infinities clamp to the ends. An input of 0.5 gives 16383.5 and rounds to 16384,
// and -1.0 gives -32767.
int16_t to_i16(float s) {
  if (std::isnan(s)) return 0;
  const double x = std::clamp(static_cast<double>(s), -1.0, 1.0) * 32767.0;
  return static_cast<int16_t>(std::round(x));  // half away from zero; never -32768
}

Status set_u32(IMFMediaType* t, REFGUID key, UINT32 value) {
  if (HRESULT hr = t->SetUINT32(key, value); FAILED(hr)) return call_failed("IMFMediaType::SetUINT32", hr);
  return ok();
}

Status set_guid(IMFMediaType* t, REFGUID key, REFGUID value) {
  if (HRESULT hr = t->SetGUID(key, value); FAILED(hr)) return call_failed("IMFMediaType::SetGUID", hr);
  return ok();
}

Result<ComPtr<IMFMediaType>> pcm_input_type(uint32_t rate, uint16_t channels) {
  ComPtr<IMFMediaType> t;
  if (HRESULT hr = MFCreateMediaType(t.put()); FAILED(hr)) return call_failed("MFCreateMediaType", hr);
  KV_TRY(set_guid(t.get(), MF_MT_MAJOR_TYPE, MFMediaType_Audio));
  KV_TRY(set_guid(t.get(), MF_MT_SUBTYPE, MFAudioFormat_PCM));
  KV_TRY(set_u32(t.get(), MF_MT_AUDIO_BITS_PER_SAMPLE, 16));
  KV_TRY(set_u32(t.get(), MF_MT_AUDIO_SAMPLES_PER_SECOND, rate));
  KV_TRY(set_u32(t.get(), MF_MT_AUDIO_NUM_CHANNELS, channels));
  // Block alignment is the bytes in one frame, 4 for 16-bit stereo. The byte rate below is that
  // times the sample rate, so 48 kHz stereo gives 192000. The two must agree with the attributes
  // set above.
  KV_TRY(set_u32(t.get(), MF_MT_AUDIO_BLOCK_ALIGNMENT, channels * 2u));
  KV_TRY(set_u32(t.get(), MF_MT_AUDIO_AVG_BYTES_PER_SECOND, channels * 2u * rate));
  KV_TRY(set_u32(t.get(), MF_MT_ALL_SAMPLES_INDEPENDENT, 1));
  return t;
}

Result<ComPtr<IMFMediaType>> aac_output_type(uint32_t rate, uint16_t channels, uint32_t bitrate) {
  ComPtr<IMFMediaType> t;
  if (HRESULT hr = MFCreateMediaType(t.put()); FAILED(hr)) return call_failed("MFCreateMediaType", hr);
  KV_TRY(set_guid(t.get(), MF_MT_MAJOR_TYPE, MFMediaType_Audio));
  KV_TRY(set_guid(t.get(), MF_MT_SUBTYPE, MFAudioFormat_AAC));
  KV_TRY(set_u32(t.get(), MF_MT_AUDIO_BITS_PER_SAMPLE, 16));
  KV_TRY(set_u32(t.get(), MF_MT_AUDIO_SAMPLES_PER_SECOND, rate));
  KV_TRY(set_u32(t.get(), MF_MT_AUDIO_NUM_CHANNELS, channels));
  // The bitrate arrives in bits per second but the attribute counts bytes, so 128000 becomes
  // 16000.
  KV_TRY(set_u32(t.get(), MF_MT_AUDIO_AVG_BYTES_PER_SECOND, bitrate / 8));
  KV_TRY(set_u32(t.get(), MF_MT_AAC_PAYLOAD_TYPE, 0));  // raw access units, no ADTS
  return t;
}

// Used for error text: the bytes 0x11 0x90 become "[11, 90]", and an empty vector gives "[]".
std::string hex_list(const std::vector<uint8_t>& bytes) {
  std::string out = "[";
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    if (i) out += ", ";
    out += buf;
  }
  return out + "]";
}

// COM on this thread, once: the transform lives in the multithreaded apartment.
void ensure_com_on_this_thread() {
  // COM is initialised per thread, so the flag is too; a later configure on the same thread skips
  // the call.
  thread_local bool initialised = false;
  if (initialised) return;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);  // its result is not needed: S_FALSE and
                                                  // RPC_E_CHANGED_MODE leave COM usable
  initialised = true;
}

// One output of the transform, or nothing once it needs more input.
Result<std::optional<std::vector<uint8_t>>> output_step(IMFTransform* t) {
  MFT_OUTPUT_STREAM_INFO info{};
  if (HRESULT hr = t->GetOutputStreamInfo(0, &info); FAILED(hr))
    return call_failed("IMFTransform::GetOutputStreamInfo", hr);
  ComPtr<IMFSample> offered;
  // With either flag set the transform can supply its own sample, so a null one is passed.
  // Otherwise ProcessOutput needs a sample with a buffer already attached.
  if ((info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) == 0) {
    if (HRESULT hr = MFCreateSample(offered.put()); FAILED(hr)) return call_failed("MFCreateSample", hr);
    ComPtr<IMFMediaBuffer> buffer;
    if (HRESULT hr = MFCreateMemoryBuffer(std::max(info.cbSize, kMinOutputBuffer), buffer.put()); FAILED(hr))
      return call_failed("MFCreateMemoryBuffer", hr);
    if (HRESULT hr = offered->AddBuffer(buffer.get()); FAILED(hr)) return call_failed("IMFSample::AddBuffer", hr);
  }
  MFT_OUTPUT_DATA_BUFFER out{0, offered.get(), 0, nullptr};
  DWORD status = 0;
  const HRESULT hr = t->ProcessOutput(0, 1, &out, &status);
  // Events can come back whether or not the call succeeded, so they are released before the result
  // is looked at and no return path leaks them.
  if (out.pEvents) out.pEvents->Release();
  // A sample the transform provided is ours to release; the offered one we hold already.
  ComPtr<IMFSample> produced =
      out.pSample == offered.get() ? offered : ComPtr<IMFSample>::attach(out.pSample);
  // Needing more input is the normal end of a drain, yet it is itself a failure code, so it must
  // be tested ahead of FAILED.
  if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return std::optional<std::vector<uint8_t>>();
  if (FAILED(hr)) return call_failed("IMFTransform::ProcessOutput", hr);
  if (!produced) return Error("ProcessOutput produced no output sample");
  KV_TRY_ASSIGN(auto bytes, mf::copy_sample_bytes(produced.get()));
  return std::optional<std::vector<uint8_t>>(std::move(bytes));
}

// Hands one PCM chunk to the transform and drains what it finished. *accepted tells
// whether the transform took the chunk (ProcessInput succeeded) before any failure.
Result<std::vector<std::vector<uint8_t>>> process_aac_chunk(IMFTransform* t, std::span<const uint8_t> pcm,
                                                            uint64_t captured_at_us, bool* accepted) {
  *accepted = false;
  const auto length = static_cast<DWORD>(pcm.size());
  ComPtr<IMFMediaBuffer> buffer;
  if (HRESULT hr = MFCreateMemoryBuffer(length, buffer.put()); FAILED(hr)) return call_failed("MFCreateMemoryBuffer", hr);
  BYTE* data = nullptr;
  DWORD max = 0;
  if (HRESULT hr = buffer->Lock(&data, &max, nullptr); FAILED(hr)) return call_failed("IMFMediaBuffer::Lock", hr);
  // Unlock comes before the early return so that the successful Lock stays paired.
  if (!data || max < length) {
    buffer->Unlock();
    return Error("IMFMediaBuffer::Lock gave " + std::to_string(max) + " bytes for a " + std::to_string(length) +
                 "-byte PCM chunk");
  }
  std::memcpy(data, pcm.data(), length);
  buffer->Unlock();
  // A new memory buffer has a current length of zero; without this call the transform would see an
  // empty sample in spite of the copied bytes.
  if (HRESULT hr = buffer->SetCurrentLength(length); FAILED(hr))
    return call_failed("IMFMediaBuffer::SetCurrentLength", hr);

  ComPtr<IMFSample> sample;
  if (HRESULT hr = MFCreateSample(sample.put()); FAILED(hr)) return call_failed("MFCreateSample", hr);
  if (HRESULT hr = sample->AddBuffer(buffer.get()); FAILED(hr)) return call_failed("IMFSample::AddBuffer", hr);
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<LONGLONG>::max());
  // Media Foundation counts time in 100 ns units, so 1,000,000 µs becomes 10,000,000. The limit is
  // compared by division before multiplying, so a huge capture time saturates instead of wrapping.
  const LONGLONG time = captured_at_us > kMax / 10 ? std::numeric_limits<LONGLONG>::max()
                                                   : static_cast<LONGLONG>(captured_at_us * 10);
  if (HRESULT hr = sample->SetSampleTime(time); FAILED(hr)) return call_failed("IMFSample::SetSampleTime", hr);

  if (HRESULT hr = t->ProcessInput(0, sample.get(), 0); FAILED(hr)) return call_failed("IMFTransform::ProcessInput", hr);
  *accepted = true;

  std::vector<std::vector<uint8_t>> outputs;
  // One chunk may finish no unit, one or several. Draining until the transform wants input matters
  // because a transform with output still waiting may refuse the next ProcessInput.
  for (;;) {
    KV_TRY_ASSIGN(auto one, output_step(t));
    if (!one) break;
    outputs.push_back(std::move(*one));
  }
  return outputs;
}

}  // namespace

std::vector<int16_t> pcm_f32_to_i16(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size() / 4;
  std::vector<int16_t> out(n);
  const uint8_t* p = bytes.data();
  size_t i = 0;
  // Takes four samples a turn and leaves 0 to 3 for the loop below: of 10 samples, 8 go here and 2
  // there. memcpy is used because a byte span need not be aligned for float.
  for (; i + 4 <= n; i += 4) {
    float s[4];
    std::memcpy(s, p + i * 4, sizeof s);
    out[i] = to_i16(s[0]);
    out[i + 1] = to_i16(s[1]);
    out[i + 2] = to_i16(s[2]);
    out[i + 3] = to_i16(s[3]);
  }
  for (; i < n; ++i) {
    float s;
    std::memcpy(&s, p + i * 4, sizeof s);
    out[i] = to_i16(s);
  }
  return out;
}

// The steps depend on each other: both types must be set before the codec data can be read back,
// and the streaming messages go out last, so a transform returned from here is ready for input.
Result<AacTransform> create_aac_mft(uint32_t sample_rate, uint16_t channels, uint32_t bitrate) {
  KV_TRY(mf::ensure_media_foundation_started());
  ensure_com_on_this_thread();

  ComPtr<IMFTransform> t;
  if (HRESULT hr = CoCreateInstance(CLSID_AACMFTEncoder, nullptr, CLSCTX_INPROC_SERVER, IMFTransform::iid,
                                    t.put_void());
      FAILED(hr))
    return call_failed("CoCreateInstance(CLSID_AACMFTEncoder)", hr);

  KV_TRY_ASSIGN(auto in, pcm_input_type(sample_rate, channels));
  KV_TRY_ASSIGN(auto out, aac_output_type(sample_rate, channels, bitrate));

  const HRESULT first = t->SetInputType(0, in.get(), 0);
  // This one code means the transform wants its output type first, so both types are set again in
  // the reverse order. Any other failure is final.
  if (first == MF_E_TRANSFORM_TYPE_NOT_SET) {
    KV_WARN(kLogTarget, "AAC encoder rejected input-first type order (" +
                            call_failed("IMFTransform::SetInputType", first).one_line() + "); retrying output-first");
    if (HRESULT hr = t->SetOutputType(0, out.get(), 0); FAILED(hr)) return call_failed("IMFTransform::SetOutputType", hr);
    if (HRESULT hr = t->SetInputType(0, in.get(), 0); FAILED(hr)) return call_failed("IMFTransform::SetInputType", hr);
  } else if (FAILED(first)) {
    return call_failed("IMFTransform::SetInputType", first);
  } else if (HRESULT hr = t->SetOutputType(0, out.get(), 0); FAILED(hr)) {
    return call_failed("IMFTransform::SetOutputType", hr);
  }

  // The AudioSpecificConfig is read from the type the transform now holds, not from `out`, which
  // was built here without any user data.
  ComPtr<IMFMediaType> current;
  if (HRESULT hr = t->GetOutputCurrentType(0, current.put()); FAILED(hr))
    return call_failed("IMFTransform::GetOutputCurrentType", hr);
  UINT32 size = 0;
  // A failed size query and a size of zero are treated alike, since neither leaves a config to
  // extract.
  if (FAILED(current->GetBlobSize(MF_MT_USER_DATA, &size)) || size == 0)
    return Error("AAC output type has no MF_MT_USER_DATA (no AudioSpecificConfig to extract)");
  std::vector<uint8_t> blob(size);
  if (HRESULT hr = current->GetBlob(MF_MT_USER_DATA, blob.data(), size, &size); FAILED(hr))
    return call_failed("IMFMediaType::GetBlob(MF_MT_USER_DATA)", hr);
  // GetBlob writes the number of bytes it delivered back into size, so the vector is cut to what
  // was really filled.
  blob.resize(size);
  if (blob.size() < kMinUserData)
    return Error("MF_MT_USER_DATA is " + std::to_string(blob.size()) +
                 " bytes, too short for the 12-byte HEAACWAVEINFO tail + a 2-byte ASC (blob = " + hex_list(blob) + ")");

  // These messages follow the type negotiation and precede the first sample; start of stream tells
  // the transform that input is about to arrive.
  if (HRESULT hr = t->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0); FAILED(hr))
    return call_failed("IMFTransform::ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING)", hr);
  if (HRESULT hr = t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0); FAILED(hr))
    return call_failed("IMFTransform::ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM)", hr);

  // The config is whatever follows the 12-byte tail, so a 14-byte blob yields 2 bytes. The length
  // check above keeps the start iterator inside the blob.
  return AacTransform{std::move(t), std::vector<uint8_t>(blob.begin() + kUserDataTail, blob.end())};
}

Result<std::vector<uint8_t>> configure_aac_encoder(AacEncoder& encoder, uint32_t sample_rate, uint16_t channels,
                                                   uint32_t bitrate) {
  if (channels != 1 && channels != 2)
    return Error("AAC encoder: channels must be 1 or 2, got " + std::to_string(channels));
  if (sample_rate != 44100 && sample_rate != 48000)
    return Error("AAC encoder: sample rate must be 44100 or 48000, got " + std::to_string(sample_rate));
  // The new transform is built in a local value and the encoder is touched after that has
  // succeeded, so a failed reconfigure keeps the old transform, marks and counters together.
  KV_TRY_ASSIGN(AacTransform created, create_aac_mft(sample_rate, channels, bitrate));
  encoder.channels = channels;
  encoder.transform = std::move(created.transform);
  // Marks are frame positions counted from configure, so they must be reset along with both
  // counters; a leftover mark would give new units the times of old chunks.
  encoder.chunk_marks.clear();
  encoder.frames_in = 0;
  encoder.packets_out = 0;
  return std::move(created.asc);
}

Result<std::vector<proto::EncodedAudioPacket>> encode_aac_audio(AacEncoder& encoder, const audio::AudioPacket& chunk) {
  if (!encoder.transform) return Error("audio encoder: encode() before configure()");
  const std::vector<int16_t> samples = pcm_f32_to_i16(chunk.samples);
  const size_t channels = encoder.channels;
  // Less than one whole frame returns before a mark is made, so no mark stands for zero frames.
  // This is an empty result, not an error.
  if (samples.size() < channels) return std::vector<proto::EncodedAudioPacket>{};
  // Samples beyond the last whole frame are left out of both the count and the PCM: 5 stereo
  // samples make 2 frames.
  const uint64_t frames = samples.size() / channels;

  // The mark needs the chunk's starting position, so it is taken before frames_in moves on. Chunks
  // of 480 frames get marks at 0, 480, 960 and so on.
  encoder.chunk_marks.emplace_back(encoder.frames_in, chunk.captured_at_us);
  encoder.frames_in += frames;

  std::vector<uint8_t> pcm(frames * channels * 2);
  for (size_t i = 0; i < frames * channels; ++i) {
    // Going through uint16_t gives the two's complement bit pattern, which is then written low
    // byte first: -2 is 0xFFFE and becomes FE FF.
    const auto v = static_cast<uint16_t>(samples[i]);
    pcm[2 * i] = static_cast<uint8_t>(v & 0xFF);
    pcm[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }

  bool accepted = false;
  auto outputs = process_aac_chunk(encoder.transform.get(), pcm, chunk.captured_at_us, &accepted);
  if (!outputs.ok()) {
    // The transform never took the chunk: it must not count in the timing of later units.
    if (!accepted) {
      encoder.chunk_marks.pop_back();
      encoder.frames_in -= frames;
    }
    return std::move(outputs).error();
  }

  std::vector<proto::EncodedAudioPacket> packets;
  packets.reserve(outputs->size());
  for (auto& unit : *outputs) {
    // Units are numbered from configure and hold 1024 frames each, so unit 0 starts at frame 0 and
    // unit 3 at frame 3072.
    const uint64_t first_frame = encoder.packets_out * kAacFrameSamples;
    // Drops marks until the front one is the last chunk starting at or before first_frame. With
    // marks 0, 480, 960 and 1440, unit 1 starts at 1024, so 0 and 480 go and 960 stays. The last
    // mark is never removed, so a late unit still finds a time.
    while (encoder.chunk_marks.size() >= 2 && encoder.chunk_marks[1].first <= first_frame)
      encoder.chunk_marks.pop_front();
    const uint64_t pts = encoder.chunk_marks.empty() ? 0 : encoder.chunk_marks.front().second;
    ++encoder.packets_out;
    proto::EncodedAudioPacket p;
    p.data = std::move(unit);
    p.timestamp = pts;
    packets.push_back(std::move(p));
  }
  return packets;
}

}  // namespace kv::host_windows::audio_encoder
