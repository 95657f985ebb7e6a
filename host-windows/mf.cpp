/*
 * Starts Media Foundation for the process, copies a sample's data into ordinary memory and
 * releases arrays of activation objects.
 */
#include "host-windows/mf.hpp"

#include <cstdio>
#include <cstring>

#include "host-windows/win_call.hpp"
#include "platform/win/combase.hpp"

namespace kv::host_windows::mf {

using namespace kv::win;

Status ensure_media_foundation_started() {
  // The static runs once, even with several threads calling, and keeps its result, so a failed
  // start is reported again and not retried.
  static const HRESULT started = MFStartup(MF_VERSION, MFSTARTUP_LITE);
  if (FAILED(started)) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "MFStartup failed: HRESULT 0x%08x", static_cast<uint32_t>(started));
    return Error(buf);
  }
  return ok();
}

Result<std::vector<uint8_t>> copy_sample_bytes(IMFSample* sample) {
  if (!sample) return call_failed("IMFSample::ConvertToContiguousBuffer", E_POINTER);
  ComPtr<IMFMediaBuffer> buffer;
  // A sample may hold several buffers; joining them lets one lock cover all its bytes.
  if (HRESULT hr = sample->ConvertToContiguousBuffer(buffer.put()); FAILED(hr))
    return call_failed("IMFSample::ConvertToContiguousBuffer", hr);
  BYTE* data = nullptr;
  DWORD length = 0;
  if (HRESULT hr = buffer->Lock(&data, nullptr, &length); FAILED(hr)) return call_failed("IMFMediaBuffer::Lock", hr);
  if (!data) {
    // The lock itself succeeded, so it must be undone on this path too.
    buffer->Unlock();
    return Error("output IMFMediaBuffer::Lock returned a null pointer");
  }
  // The copy must be made before Unlock, after which `data` may no longer be used.
  std::vector<uint8_t> bytes(data, data + length);
  buffer->Unlock();
  return bytes;
}

// Takes over both the references and the array's memory, so the caller must use neither
// afterwards. Null slots are skipped.
void release_activate_array(IMFActivate** array, uint32_t count) {
  if (!array) return;
  for (uint32_t i = 0; i < count; ++i)
    if (array[i]) array[i]->Release();
  CoTaskMemFree(array);
}

}  // namespace kv::host_windows::mf
