// Services shared by every Media Foundation user of the host (the H.264 encoders, the
// encoder input path and the AAC encoder): starting Media Foundation once per process,
// copying the bytes of a media sample, and releasing what an MFT enumeration returned.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/win/mfapi.hpp"

namespace kv::host_windows::mf {

// Starts Media Foundation (MF_VERSION, MFSTARTUP_LITE) on the first call in the process and
// keeps that result for good: every call, the first included, fails with
// "MFStartup failed: HRESULT 0x" and the HRESULT in 8 lower-case hexadecimal digits when it
// failed. Never retried; MFShutdown is never called. Safe from any thread.
Status ensure_media_foundation_started();

// The bytes of a sample (its buffers made contiguous); an empty vector for a current length
// of 0. A failing call gives its error; a null data pointer from Lock gives
// "output IMFMediaBuffer::Lock returned a null pointer".
Result<std::vector<uint8_t>> copy_sample_bytes(win::IMFSample* sample);

// Releases every non-null entry of an MFTEnumEx result and frees the array; a null array is
// left alone. Call it on every path once the entries are no longer needed (keep the chosen
// entry by an extra reference of its own first).
void release_activate_array(win::IMFActivate** array, uint32_t count);

}  // namespace kv::host_windows::mf
