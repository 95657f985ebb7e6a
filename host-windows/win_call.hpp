// How a failed Windows call becomes an error: the call's name as the context over the
// system message and the HRESULT ("IAudioClient::Start: <message> (0x88890004)").
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/win/types.hpp"

namespace kv::host_windows {

inline Error call_failed(std::string_view call, win::HRESULT hr) {
  return Error::hresult(static_cast<uint32_t>(hr)).context(std::string(call));
}

}  // namespace kv::host_windows
