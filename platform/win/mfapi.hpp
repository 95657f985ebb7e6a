// Media Foundation's functions: start-up, object creation, transform enumeration, and the
// GUIDs of media types, attributes, transform categories and classes.
//
// On the simulated machine MFStartup and MFShutdown are counted, and MFTEnumEx answers from
// a registry of simulated transforms (winsim::register_mft_provider) in which the AAC
// encoder is built in and to which the video transforms add themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win/mfobjects.hpp"
#include "platform/win/mftransform.hpp"

namespace kv::win {

// ---- Start-up.
inline constexpr ULONG MF_SDK_VERSION = 0x0002;
inline constexpr ULONG MF_API_VERSION = 0x0070;
inline constexpr ULONG MF_VERSION = (MF_SDK_VERSION << 16) | MF_API_VERSION;
inline constexpr DWORD MFSTARTUP_NOSOCKET = 0x1;
inline constexpr DWORD MFSTARTUP_LITE = MFSTARTUP_NOSOCKET;
inline constexpr DWORD MFSTARTUP_FULL = 0;

// Each successful MFStartup is matched by one MFShutdown. A version other than MF_VERSION
// gives MF_E_BAD_STARTUP_VERSION; a fault rule on "MFStartup" fails it with its code.
HRESULT MFStartup(ULONG version, DWORD flags);
HRESULT MFShutdown();

// ---- Object creation. Each fails with a fault rule on its own name.
HRESULT MFCreateAttributes(IMFAttributes** attributes, UINT32 initial_size);
HRESULT MFCreateMediaType(IMFMediaType** type);
HRESULT MFCreateSample(IMFSample** sample);
// A buffer of `max_length` bytes with a current length of 0.
HRESULT MFCreateMemoryBuffer(DWORD max_length, IMFMediaBuffer** buffer);
HRESULT MFCreateCollection(IMFCollection** collection);
// The value (a PROPVARIANT on Windows) is not carried; pass nullptr.
HRESULT MFCreateMediaEvent(MediaEventType type, REFGUID extended_type, HRESULT status, const void* value,
                           IMFMediaEvent** event);

// ---- Transform enumeration.
inline constexpr UINT32 MFT_ENUM_FLAG_SYNCMFT = 0x1;
inline constexpr UINT32 MFT_ENUM_FLAG_ASYNCMFT = 0x2;
inline constexpr UINT32 MFT_ENUM_FLAG_HARDWARE = 0x4;
inline constexpr UINT32 MFT_ENUM_FLAG_FIELDOFUSE = 0x8;
inline constexpr UINT32 MFT_ENUM_FLAG_LOCALMFT = 0x10;
inline constexpr UINT32 MFT_ENUM_FLAG_TRANSCODE_ONLY = 0x20;
inline constexpr UINT32 MFT_ENUM_FLAG_SORTANDFILTER = 0x40;
inline constexpr UINT32 MFT_ENUM_FLAG_ALL = 0x3F;

// The transforms of `category` whose kind is among `flags` (SYNCMFT, ASYNCMFT, HARDWARE;
// none of them means SYNCMFT) and that take `input` and give `output` (either may be null:
// any). *activates is an array allocated with CoTaskMemAlloc holding *count entries (an
// entry may be null); the caller releases every entry and frees the array with
// CoTaskMemFree. With no match the array is null and the count 0. SORTANDFILTER puts
// hardware transforms first. A fault rule on "MFTEnumEx" fails the call with its code.
HRESULT MFTEnumEx(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input,
                  const MFT_REGISTER_TYPE_INFO* output, IMFActivate*** activates, UINT32* count);

// ---- Attribute helpers: two UINT32 values packed into one UINT64 (high, low).
inline HRESULT MFSetAttributeSize(IMFAttributes* a, REFGUID key, UINT32 width, UINT32 height) {
  return a->SetUINT64(key, (UINT64{width} << 32) | height);
}
inline HRESULT MFGetAttributeSize(IMFAttributes* a, REFGUID key, UINT32* width, UINT32* height) {
  UINT64 v = 0;
  const HRESULT hr = a->GetUINT64(key, &v);
  if (SUCCEEDED(hr)) {
    *width = static_cast<UINT32>(v >> 32);
    *height = static_cast<UINT32>(v);
  }
  return hr;
}
inline HRESULT MFSetAttributeRatio(IMFAttributes* a, REFGUID key, UINT32 numerator, UINT32 denominator) {
  return MFSetAttributeSize(a, key, numerator, denominator);
}
inline HRESULT MFGetAttributeRatio(IMFAttributes* a, REFGUID key, UINT32* numerator, UINT32* denominator) {
  return MFGetAttributeSize(a, key, numerator, denominator);
}
inline UINT32 MFGetAttributeUINT32(IMFAttributes* a, REFGUID key, UINT32 fallback) {
  UINT32 v = 0;
  return SUCCEEDED(a->GetUINT32(key, &v)) ? v : fallback;
}

// ---- Major types and subtypes.
inline constexpr GUID MFMediaType_Audio = guid_from_text("73647561-0000-0010-8000-00aa00389b71");
inline constexpr GUID MFMediaType_Video = guid_from_text("73646976-0000-0010-8000-00aa00389b71");
inline constexpr GUID MFAudioFormat_PCM = guid_from_text("00000001-0000-0010-8000-00aa00389b71");
inline constexpr GUID MFAudioFormat_Float = guid_from_text("00000003-0000-0010-8000-00aa00389b71");
inline constexpr GUID MFAudioFormat_AAC = guid_from_text("00001610-0000-0010-8000-00aa00389b71");
inline constexpr GUID MFVideoFormat_H264 = guid_from_text("34363248-0000-0010-8000-00aa00389b71");
inline constexpr GUID MFVideoFormat_NV12 = guid_from_text("3231564e-0000-0010-8000-00aa00389b71");
inline constexpr GUID MFVideoFormat_ARGB32 = guid_from_text("00000015-0000-0010-8000-00aa00389b71");
inline constexpr GUID MFVideoFormat_RGB32 = guid_from_text("00000016-0000-0010-8000-00aa00389b71");

// ---- Media type attributes.
inline constexpr GUID MF_MT_MAJOR_TYPE = guid_from_text("48eba18e-f8c9-4687-bf11-0a74c9f96a8f");
inline constexpr GUID MF_MT_SUBTYPE = guid_from_text("f7e34c9a-42e8-4714-b74b-cb29d72c35e5");
inline constexpr GUID MF_MT_ALL_SAMPLES_INDEPENDENT = guid_from_text("c9173739-5e56-461c-b713-46fb995cb95f");
inline constexpr GUID MF_MT_FIXED_SIZE_SAMPLES = guid_from_text("b8ebefaf-b718-4e04-b0a9-116775e3321b");
inline constexpr GUID MF_MT_COMPRESSED = guid_from_text("3afd0cee-18f2-4ba5-a110-8bea502e1f92");
inline constexpr GUID MF_MT_SAMPLE_SIZE = guid_from_text("dad3ab78-1990-408b-bce2-eba673dacc10");
inline constexpr GUID MF_MT_USER_DATA = guid_from_text("b6bc765f-4c3b-40a4-bd51-2535b66fe09d");
inline constexpr GUID MF_MT_AUDIO_NUM_CHANNELS = guid_from_text("37e48bf5-645e-4c5b-89de-ada9e29b696a");
inline constexpr GUID MF_MT_AUDIO_SAMPLES_PER_SECOND = guid_from_text("5faeeae7-0290-4c31-9e8a-c534f68d9dba");
inline constexpr GUID MF_MT_AUDIO_AVG_BYTES_PER_SECOND = guid_from_text("1aab75c8-cfef-451c-ab95-ac034b8e1731");
inline constexpr GUID MF_MT_AUDIO_BLOCK_ALIGNMENT = guid_from_text("322de230-9eeb-43bd-ab7a-ff412251541d");
inline constexpr GUID MF_MT_AUDIO_BITS_PER_SAMPLE = guid_from_text("f2deb57f-40fa-4764-aa33-ed4f2d1ff669");
inline constexpr GUID MF_MT_AUDIO_CHANNEL_MASK = guid_from_text("55fb5765-644a-4caf-8479-938983bb1588");
inline constexpr GUID MF_MT_AAC_PAYLOAD_TYPE = guid_from_text("bfbabe79-7434-4d1c-94f0-72a3b9e17188");
inline constexpr GUID MF_MT_AAC_AUDIO_PROFILE_LEVEL_INDICATION =
    guid_from_text("7632f0e6-9538-4d61-acda-ea29c8c14456");
inline constexpr GUID MF_MT_FRAME_SIZE = guid_from_text("1652c33d-d6b2-4012-b834-72030849a37d");
inline constexpr GUID MF_MT_FRAME_RATE = guid_from_text("c459a2e8-3d2c-4e44-b132-fee5156c7bb0");
inline constexpr GUID MF_MT_PIXEL_ASPECT_RATIO = guid_from_text("c6376a1e-8d0a-4027-be45-6d9a0ad39bb6");
inline constexpr GUID MF_MT_INTERLACE_MODE = guid_from_text("e2724bb8-e676-4806-b4b2-a8d6efb44ccd");
inline constexpr GUID MF_MT_AVG_BITRATE = guid_from_text("20332624-fb0d-4d9e-bd0d-cbf6786c102e");
inline constexpr GUID MF_MT_MPEG2_PROFILE = guid_from_text("ad76a80b-2d5c-4e0b-b375-64e520137036");
inline constexpr GUID MF_MT_MPEG_SEQUENCE_HEADER = guid_from_text("3c036de7-3ad0-4c9e-9216-ee6d6ac21cb3");

// ---- Transform attributes, categories and classes.
inline constexpr GUID MFT_FRIENDLY_NAME_Attribute = guid_from_text("314ffbae-5b41-4c95-9c19-4e7d586face3");
inline constexpr GUID MFT_TRANSFORM_CLSID_Attribute = guid_from_text("6821c42b-65a4-4e82-99bc-9a88205ecd0c");
inline constexpr GUID MFT_ENUM_HARDWARE_URL_Attribute = guid_from_text("2fb866ac-b078-4942-ab6c-003d05cda674");
inline constexpr GUID MFT_ENUM_ADAPTER_LUID = guid_from_text("1d39518c-e220-4da8-a07f-ba172552d6b1");
inline constexpr GUID MF_TRANSFORM_ASYNC = guid_from_text("f81a699a-649a-497d-8c73-29f8fed6ad7a");
inline constexpr GUID MF_TRANSFORM_ASYNC_UNLOCK = guid_from_text("e5666d6b-3422-4eb6-a421-da7db1f8e207");
inline constexpr GUID MF_SA_D3D11_AWARE = guid_from_text("206b4fc8-fcf9-4c51-afe3-9764369e33a0");

inline constexpr GUID MFT_CATEGORY_AUDIO_ENCODER = guid_from_text("91c64bd0-f91e-4d8c-9276-db248279d975");
inline constexpr GUID MFT_CATEGORY_VIDEO_ENCODER = guid_from_text("f79eac7d-e545-4387-bdee-d647d7bde42a");
inline constexpr GUID MFT_CATEGORY_VIDEO_PROCESSOR = guid_from_text("302ea3fc-aa5f-47f9-9f7a-c2188bb16302");

inline constexpr CLSID CLSID_AACMFTEncoder = guid_from_text("93af0c51-2275-45d2-a35b-f2ba21caed00");

// The AAC media type's user data starts with the tail of an HEAACWAVEINFO (the part after
// its WAVEFORMATEX); the AudioSpecificConfig follows it.
#pragma pack(push, 1)
struct HEAACWAVEINFO_TAIL {
  WORD wPayloadType;
  WORD wAudioProfileLevelIndication;
  WORD wStructType;
  WORD wReserved1;
  DWORD dwReserved2;
};
#pragma pack(pop)
static_assert(sizeof(HEAACWAVEINFO_TAIL) == 12);

}  // namespace kv::win

namespace kv::winsim {

// MFStartup and MFShutdown calls made by this process (failed ones included).
uint64_t mf_startup_calls();
uint64_t mf_shutdown_calls();

// Media buffers locked and not yet unlocked, over the whole process.
int64_t mf_outstanding_buffer_locks();

// One transform as MFTEnumEx lists it.
struct MftEntry {
  win::GUID category{};
  win::CLSID clsid{};
  std::string friendly_name;
  win::UINT32 kind = win::MFT_ENUM_FLAG_SYNCMFT;  // SYNCMFT, ASYNCMFT or ASYNCMFT | HARDWARE
  std::vector<win::MFT_REGISTER_TYPE_INFO> inputs;
  std::vector<win::MFT_REGISTER_TYPE_INFO> outputs;
  // Creates the transform (an AddRef'd pointer in *out).
  std::function<win::HRESULT(win::IMFTransform** out)> create;
  // Further attributes of the activation object (adapter LUID, hardware URL, ...).
  std::function<void(win::IMFAttributes* activate)> decorate;
  // Listed as a null pointer in the enumeration's array.
  bool null_entry = false;
};

// A provider lists its transforms anew at every MFTEnumEx, so machine settings can change
// them between calls. Registering a name again replaces that provider; providers are asked
// in the order they were first registered.
using MftProvider = std::function<std::vector<MftEntry>()>;
void register_mft_provider(const std::string& name, MftProvider provider);

}  // namespace kv::winsim
