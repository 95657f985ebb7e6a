// Media Foundation and audio-engine HRESULTs, with the system messages the simulated
// machine gives for them.
#pragma once

#include <string>

#include "platform/base/os_message.hpp"
#include "platform/win/types.hpp"

namespace kv::win {

// HRESULT is a signed 32-bit type, so a code with the top bit set turns negative here, which is
// what FAILED() looks for: 0x8007007A becomes -2147024774. The cast is spelled out once because
// the hex literals are unsigned and would otherwise narrow at each constant.
constexpr HRESULT hr_of(uint32_t v) { return static_cast<HRESULT>(v); }

// The upper half 0x8007 marks a failure of the Win32 facility (7) and the lower half carries the
// Win32 code: 0x007A is 122.
inline constexpr HRESULT E_NOT_SUFFICIENT_BUFFER = hr_of(0x8007007Au);  // HRESULT_FROM_WIN32(122)
inline constexpr HRESULT E_NOTFOUND = hr_of(0x80070490u);               // HRESULT_FROM_WIN32(1168)

// 0xC00D is the failure prefix of the Media Foundation facility (0x00D); the low 16 bits tell the
// results apart.
inline constexpr HRESULT MF_E_PLATFORM_NOT_INITIALIZED = hr_of(0xC00D36B0u);
inline constexpr HRESULT MF_E_BUFFERTOOSMALL = hr_of(0xC00D36B1u);
inline constexpr HRESULT MF_E_INVALIDREQUEST = hr_of(0xC00D36B2u);
inline constexpr HRESULT MF_E_INVALIDSTREAMNUMBER = hr_of(0xC00D36B3u);
inline constexpr HRESULT MF_E_INVALIDMEDIATYPE = hr_of(0xC00D36B4u);
inline constexpr HRESULT MF_E_NOTACCEPTING = hr_of(0xC00D36B5u);
inline constexpr HRESULT MF_E_NOT_INITIALIZED = hr_of(0xC00D36B6u);
inline constexpr HRESULT MF_E_NO_MORE_TYPES = hr_of(0xC00D36B9u);
inline constexpr HRESULT MF_E_INVALIDTYPE = hr_of(0xC00D36BDu);
inline constexpr HRESULT MF_E_INVALIDINDEX = hr_of(0xC00D36BFu);
inline constexpr HRESULT MF_E_NO_SAMPLE_TIMESTAMP = hr_of(0xC00D36C8u);
inline constexpr HRESULT MF_E_NO_SAMPLE_DURATION = hr_of(0xC00D36C9u);
inline constexpr HRESULT MF_E_BAD_STARTUP_VERSION = hr_of(0xC00D36E3u);
inline constexpr HRESULT MF_E_ATTRIBUTENOTFOUND = hr_of(0xC00D36E6u);
inline constexpr HRESULT MF_E_NO_EVENTS_AVAILABLE = hr_of(0xC00D3E80u);
inline constexpr HRESULT MF_E_SHUTDOWN = hr_of(0xC00D3E85u);
inline constexpr HRESULT MF_E_TRANSFORM_TYPE_NOT_SET = hr_of(0xC00D6D60u);
// ProcessOutput gives this when the output format changed; the caller has to negotiate the output
// type again before it asks for more data.
inline constexpr HRESULT MF_E_TRANSFORM_STREAM_CHANGE = hr_of(0xC00D6D61u);
// Part of normal streaming, though FAILED() is true for it: ProcessOutput has nothing to give
// until ProcessInput delivers another sample.
inline constexpr HRESULT MF_E_TRANSFORM_NEED_MORE_INPUT = hr_of(0xC00D6D72u);
inline constexpr HRESULT MF_E_UNSUPPORTED_D3D_TYPE = hr_of(0xC00D6D76u);
inline constexpr HRESULT MF_E_TRANSFORM_ASYNC_LOCKED = hr_of(0xC00D6D77u);

// Audio client (WASAPI) results.
inline constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = hr_of(0x88890001u);
inline constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = hr_of(0x88890002u);
inline constexpr HRESULT AUDCLNT_E_WRONG_ENDPOINT_TYPE = hr_of(0x88890003u);
inline constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = hr_of(0x88890004u);
inline constexpr HRESULT AUDCLNT_E_NOT_STOPPED = hr_of(0x88890005u);
inline constexpr HRESULT AUDCLNT_E_BUFFER_TOO_LARGE = hr_of(0x88890006u);
inline constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = hr_of(0x88890007u);
inline constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = hr_of(0x88890008u);
inline constexpr HRESULT AUDCLNT_E_INVALID_SIZE = hr_of(0x88890009u);
inline constexpr HRESULT AUDCLNT_E_BUFFER_OPERATION_PENDING = hr_of(0x8889000Bu);
// The top bit is clear, so this is a success code. SUCCEEDED() is true for it, and a caller has to
// compare with it explicitly to notice that no capture data was ready.
inline constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = hr_of(0x08890001u);

}  // namespace kv::win
