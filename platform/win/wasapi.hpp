// The Windows audio session API subset of loopback capture: the device enumerator, the
// device, the audio client and its capture service, with the wave-format records.
//
// On the simulated machine the default render device plays what platform/sim/sim_audio.hpp
// says (a tone, or silence); a started loopback client delivers one packet every 10 ms of
// the process clock, stamped with the performance counter in 100-ns units, and keeps at
// most the buffer duration given to Initialize (older packets are lost, and the next one
// carries AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY).
//
// Fault rules: every method below consults the switchboard with its "Interface::Method"
// name ("IAudioClient::Initialize", ...); GetMixFormat and GetBuffer also honour "null"
// (GetMixFormat succeeds with no format; GetBuffer succeeds with AUDCLNT_S_BUFFER_EMPTY).
#pragma once

#include "platform/win/com.hpp"
#include "platform/win/mferror.hpp"
#include "platform/win/mfguid.hpp"

namespace kv::win {

using REFERENCE_TIME = LONGLONG;  // 100-ns units
using UINT32 = uint32_t;
using UINT64 = uint64_t;

enum EDataFlow : DWORD { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole : DWORD { eConsole = 0, eMultimedia = 1, eCommunications = 2 };
enum AUDCLNT_SHAREMODE : DWORD { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };

inline constexpr WORD WAVE_FORMAT_PCM = 0x0001;
inline constexpr WORD WAVE_FORMAT_IEEE_FLOAT = 0x0003;
inline constexpr WORD WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

#pragma pack(push, 1)
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;  // bytes of extension that follow
};
struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  union {
    WORD wValidBitsPerSample;
    WORD wSamplesPerBlock;
    WORD wReserved;
  } Samples;
  DWORD dwChannelMask;
  GUID SubFormat;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);

inline constexpr DWORD SPEAKER_FRONT_LEFT = 0x1;
inline constexpr DWORD SPEAKER_FRONT_RIGHT = 0x2;

inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = guid_from_text("00000001-0000-0010-8000-00aa00389b71");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = guid_from_text("00000003-0000-0010-8000-00aa00389b71");

// Stream flags of IAudioClient::Initialize.
inline constexpr DWORD AUDCLNT_STREAMFLAGS_LOOPBACK = 0x00020000;
inline constexpr DWORD AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;
inline constexpr DWORD AUDCLNT_STREAMFLAGS_NOPERSIST = 0x00080000;
inline constexpr DWORD AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY = 0x08000000;
inline constexpr DWORD AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM = 0x80000000;

// Flags of a captured packet.
inline constexpr DWORD AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1;
inline constexpr DWORD AUDCLNT_BUFFERFLAGS_SILENT = 0x2;
inline constexpr DWORD AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4;

inline constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;

inline constexpr CLSID CLSID_MMDeviceEnumerator = guid_from_text("bcde0395-e52f-467c-8e3d-c4579291692e");

class IMMDevice : public IUnknown {
 public:
  static constexpr IID iid = guid_from_text("d666063f-1587-4e43-81f1-b948e807363f");
  // Creates an object of interface `riid` on the device (IAudioClient). `params` (a
  // PROPVARIANT on Windows) must be null.
  virtual HRESULT Activate(REFIID riid, DWORD clsctx, void* params, void** out) = 0;
  // The endpoint id, allocated with CoTaskMemAlloc; the caller frees it with CoTaskMemFree.
  virtual HRESULT GetId(LPWSTR* id) = 0;
  virtual HRESULT GetState(DWORD* state) = 0;
};

class IMMDeviceEnumerator : public IUnknown {
 public:
  static constexpr IID iid = guid_from_text("a95664d2-9614-4f35-a746-de8db63617e6");
  // E_NOTFOUND when the machine has no device for the flow.
  virtual HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) = 0;
};

class IAudioClient : public IUnknown {
 public:
  static constexpr IID iid = guid_from_text("1cb9ad4c-dbfa-4c32-b178-c2f568a703b2");
  virtual HRESULT Initialize(AUDCLNT_SHAREMODE share_mode, DWORD stream_flags, REFERENCE_TIME buffer_duration,
                             REFERENCE_TIME periodicity, const WAVEFORMATEX* format, const GUID* session) = 0;
  virtual HRESULT GetBufferSize(UINT* frames) = 0;
  virtual HRESULT GetCurrentPadding(UINT* frames) = 0;
  // The engine's mix format (a WAVEFORMATEXTENSIBLE), allocated with CoTaskMemAlloc; the
  // caller frees it with CoTaskMemFree.
  virtual HRESULT GetMixFormat(WAVEFORMATEX** format) = 0;
  virtual HRESULT GetDevicePeriod(REFERENCE_TIME* default_period, REFERENCE_TIME* minimum_period) = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT GetService(REFIID riid, void** out) = 0;
};

class IAudioCaptureClient : public IUnknown {
 public:
  static constexpr IID iid = guid_from_text("c8adbd64-e71e-48a0-a4de-185c395cd317");
  // The next packet: its frames, flags, device position (frames) and QPC position (the
  // performance counter at its first frame, in 100-ns units). AUDCLNT_S_BUFFER_EMPTY with 0
  // frames when none is ready. Each GetBuffer is followed by one ReleaseBuffer (with the
  // packet's frame count, or 0 to leave it unread).
  virtual HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* device_position,
                            UINT64* qpc_position) = 0;
  virtual HRESULT ReleaseBuffer(UINT32 frames) = 0;
  // Frames in the next packet; 0 when none is ready.
  virtual HRESULT GetNextPacketSize(UINT32* frames) = 0;
};

}  // namespace kv::win
