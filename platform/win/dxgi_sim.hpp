// Inside the simulated DXGI: what Direct3D 11 and Windows Graphics Capture share with it.
// Only platform/ includes this header.
#pragma once

#include <optional>

#include "platform/win/dxgi.hpp"

namespace kv::win::sim {

// A new adapter object for the display world's adapter `index`; DXGI_ERROR_NOT_FOUND when
// the world has none. On success *out holds one reference to the `riid` interface.
HRESULT make_adapter(uint32_t index, REFIID riid, void** out);
// The display-world index of a simulated adapter object; nothing for anything else.
std::optional<uint32_t> adapter_index(IUnknown* adapter);

// The HMONITOR of an output, and back.
HMONITOR monitor_of(uint32_t output_id);
std::optional<uint32_t> monitor_output_id(HMONITOR monitor);

}  // namespace kv::win::sim
