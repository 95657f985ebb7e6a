// The system messages for Win32 error numbers and HRESULTs, as FormatMessageW gives them:
// every layer's errors carry them, so they live with the error type rather than with the
// machine.
#pragma once

#include <cstdint>
#include <string>

namespace kv::win {

// The system message for a Win32 error number or an HRESULT, without trailing line breaks
// (FormatMessageW with FORMAT_MESSAGE_FROM_SYSTEM and FORMAT_MESSAGE_IGNORE_INSERTS).
std::string system_message(uint32_t code);

// The system message for a Media Foundation or audio-engine HRESULT (or for an HRESULT
// that wraps a Win32 error); empty when the machine knows none.
std::string media_system_message(uint32_t code);

}  // namespace kv::win
