// The DXGI subset the host calls: factories, adapters and outputs of the display world
// (platform/sim/sim_display.hpp), desktop duplication, and the resource interfaces of
// Direct3D 11 textures (shared NT handles, keyed mutexes).
//
// Desktop duplication on the simulated machine:
// - DuplicateOutput needs a device on the output's adapter (else DXGI_ERROR_UNSUPPORTED),
//   is refused with E_ACCESSDENIED while the secure desktop shows, and allows 4 live
//   duplications of one output in a process (a fifth gives
//   DXGI_ERROR_NOT_CURRENTLY_AVAILABLE). An output that left the world gives
//   DXGI_ERROR_NOT_CURRENTLY_AVAILABLE.
// - The first AcquireNextFrame of a duplication hands out the current desktop image at
//   once (AccumulatedFrames 1), unless the output is powered off: then it times out, as
//   every later call does while the output stays off. Afterwards each call waits for the next present (checking,
//   then sleeping at most 1 ms on the process clock, so waits are exact under a
//   ManualClock) and reports it with LastPresentTime in raw performance-counter ticks and
//   AccumulatedFrames = presents since the previous frame. A pointer-only update gives a
//   frame with LastPresentTime 0 and AccumulatedFrames 0; a repeated present gives a frame
//   with the previous LastPresentTime and AccumulatedFrames 0.
// - The image is a DEFAULT-usage B8G8R8A8 texture on the duplication's device in panel
//   orientation (sim_display.hpp), ModeDesc the panel's size, Rotation the output's.
// - Errors: DXGI_ERROR_INVALID_CALL while a frame is held, DXGI_ERROR_WAIT_TIMEOUT,
//   DXGI_ERROR_ACCESS_LOST after an access-lost event, a mode change, the output's
//   unplugging or a switch to the secure desktop. Fault call "AcquireNextFrame" (object:
//   the output's device name) with "fail", or "null" for S_OK without a desktop resource.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/win/com.hpp"
#include "platform/win/d3d11.hpp"
#include "platform/win/windef.hpp"

namespace kv::win {

enum DXGI_MODE_ROTATION : UINT {
  DXGI_MODE_ROTATION_UNSPECIFIED = 0,
  DXGI_MODE_ROTATION_IDENTITY = 1,
  DXGI_MODE_ROTATION_ROTATE90 = 2,
  DXGI_MODE_ROTATION_ROTATE180 = 3,
  DXGI_MODE_ROTATION_ROTATE270 = 4,
};

enum DXGI_GPU_PREFERENCE : UINT {
  DXGI_GPU_PREFERENCE_UNSPECIFIED = 0,
  DXGI_GPU_PREFERENCE_MINIMUM_POWER = 1,
  DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE = 2,
};

inline constexpr DWORD DXGI_SHARED_RESOURCE_READ = 0x80000000u;
inline constexpr DWORD DXGI_SHARED_RESOURCE_WRITE = 1;

struct DXGI_RATIONAL {
  UINT Numerator;
  UINT Denominator;
};

struct DXGI_MODE_DESC {
  UINT Width;
  UINT Height;
  DXGI_RATIONAL RefreshRate;
  DXGI_FORMAT Format;
  UINT ScanlineOrdering;
  UINT Scaling;
};
static_assert(sizeof(DXGI_MODE_DESC) == 28);

struct DXGI_ADAPTER_DESC1 {
  WCHAR Description[128];
  UINT VendorId;
  UINT DeviceId;
  UINT SubSysId;
  UINT Revision;
  SIZE_T DedicatedVideoMemory;
  SIZE_T DedicatedSystemMemory;
  SIZE_T SharedSystemMemory;
  LUID AdapterLuid;
  UINT Flags;
};
static_assert(sizeof(DXGI_ADAPTER_DESC1) == 312);

struct DXGI_OUTPUT_DESC {
  WCHAR DeviceName[32];
  RECT DesktopCoordinates;
  BOOL AttachedToDesktop;
  DXGI_MODE_ROTATION Rotation;
  HMONITOR Monitor;
};
static_assert(sizeof(DXGI_OUTPUT_DESC) == 96);

struct DXGI_OUTDUPL_DESC {
  DXGI_MODE_DESC ModeDesc;
  DXGI_MODE_ROTATION Rotation;
  BOOL DesktopImageInSystemMemory;
};
static_assert(sizeof(DXGI_OUTDUPL_DESC) == 36);

struct DXGI_OUTDUPL_POINTER_POSITION {
  POINT Position;
  BOOL Visible;
};

struct DXGI_OUTDUPL_FRAME_INFO {
  LARGE_INTEGER LastPresentTime;
  LARGE_INTEGER LastMouseUpdateTime;
  UINT AccumulatedFrames;
  BOOL RectsCoalesced;
  BOOL ProtectedContentMaskedOut;
  DXGI_OUTDUPL_POINTER_POSITION PointerPosition;
  UINT TotalMetadataBufferSize;
  UINT PointerShapeBufferSize;
};
static_assert(sizeof(DXGI_OUTDUPL_FRAME_INFO) == 48);

class IDXGIObject : public IUnknown {
 public:
  static constexpr IID iid = {0xaec22fb8, 0x76f3, 0x4639, {0x9b, 0xe0, 0x28, 0xeb, 0x43, 0xa6, 0x7a, 0x2e}};
};

class IDXGIDeviceSubObject : public IDXGIObject {
 public:
  static constexpr IID iid = {0x3d3e0379, 0xf9de, 0x4d58, {0xbb, 0x6c, 0x18, 0xd6, 0x29, 0x92, 0xf1, 0xa6}};
};

class IDXGIResource : public IDXGIDeviceSubObject {
 public:
  static constexpr IID iid = {0x035f3ab4, 0x482e, 0x4e50, {0xb4, 0x1f, 0x8a, 0x7f, 0x8b, 0xd8, 0x96, 0x0b}};
};

class IDXGIResource1 : public IDXGIResource {
 public:
  static constexpr IID iid = {0x30961379, 0x4609, 0x4a41, {0x99, 0x8e, 0x54, 0xfe, 0x56, 0x7e, 0xe0, 0xc1}};
  // Needs D3D11_RESOURCE_MISC_SHARED_NTHANDLE (else E_INVALIDARG); a new handle in the
  // process's handle table (freed values are reused lowest first), closed by CloseHandle.
  virtual HRESULT CreateSharedHandle(const SECURITY_ATTRIBUTES* attributes, DWORD access, LPCWSTR name,
                                     HANDLE* handle) = 0;
};

class IDXGIKeyedMutex : public IDXGIDeviceSubObject {
 public:
  static constexpr IID iid = {0x9d8e1289, 0xd7b3, 0x465f, {0x81, 0x26, 0x25, 0x0e, 0x34, 0x9a, 0xf8, 0x5d}};
  // S_OK when acquired; WAIT_TIMEOUT (0x102) when `key` was not released to within `ms`;
  // WAIT_ABANDONED (0x80) when the previous owner went away holding it (the caller owns
  // it now); E_FAIL when this texture already owns it.
  virtual HRESULT AcquireSync(uint64_t key, DWORD ms) = 0;
  // E_FAIL when this texture does not own the mutex.
  virtual HRESULT ReleaseSync(uint64_t key) = 0;
};

class IDXGIAdapter;

class IDXGIDevice : public IDXGIObject {
 public:
  static constexpr IID iid = {0x54ec77fa, 0x1377, 0x44e6, {0x8c, 0x32, 0x88, 0xfd, 0x5f, 0x44, 0xc8, 0x4c}};
  virtual HRESULT GetAdapter(IDXGIAdapter** adapter) = 0;
};

class IDXGIOutputDuplication : public IDXGIObject {
 public:
  static constexpr IID iid = {0x191cfac3, 0xa341, 0x470d, {0xb2, 0x6e, 0xa8, 0x64, 0xf4, 0x28, 0x31, 0x9c}};
  virtual void GetDesc(DXGI_OUTDUPL_DESC* desc) = 0;
  virtual HRESULT AcquireNextFrame(UINT timeout_ms, DXGI_OUTDUPL_FRAME_INFO* info, IDXGIResource** resource) = 0;
  virtual HRESULT ReleaseFrame() = 0;
};

class IDXGIOutput : public IDXGIObject {
 public:
  static constexpr IID iid = {0xae02eedb, 0xc735, 0x4690, {0x8d, 0x52, 0x5a, 0x8d, 0xc2, 0x02, 0x13, 0xaa}};
  virtual HRESULT GetDesc(DXGI_OUTPUT_DESC* desc) = 0;
};

class IDXGIOutput1 : public IDXGIOutput {
 public:
  static constexpr IID iid = {0x00cddea8, 0x939b, 0x4b83, {0xa3, 0x40, 0xa6, 0x85, 0x22, 0x66, 0x66, 0xcc}};
  virtual HRESULT DuplicateOutput(IUnknown* device, IDXGIOutputDuplication** duplication) = 0;
};

class IDXGIAdapter : public IDXGIObject {
 public:
  static constexpr IID iid = {0x2411e7e1, 0x12ac, 0x4ccf, {0xbd, 0x14, 0x97, 0x98, 0xe8, 0x53, 0x4d, 0xc0}};
  // DXGI_ERROR_NOT_FOUND past the adapter's last output.
  virtual HRESULT EnumOutputs(UINT index, IDXGIOutput** output) = 0;
};

class IDXGIAdapter1 : public IDXGIAdapter {
 public:
  static constexpr IID iid = {0x29038f61, 0x3839, 0x4626, {0x91, 0xfd, 0x08, 0x68, 0x79, 0x01, 0x1a, 0x05}};
  virtual HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) = 0;
};

class IDXGIFactory : public IDXGIObject {
 public:
  static constexpr IID iid = {0x7b7166ec, 0x21c7, 0x44ae, {0xb2, 0x1a, 0xc9, 0xae, 0x32, 0x1a, 0xe3, 0x69}};
};

class IDXGIFactory1 : public IDXGIFactory {
 public:
  static constexpr IID iid = {0x770aae78, 0xf26f, 0x4dba, {0xa8, 0x29, 0x25, 0x3c, 0x83, 0xd1, 0xb3, 0x87}};
  // DXGI_ERROR_NOT_FOUND past the last adapter.
  virtual HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** adapter) = 0;
};

class IDXGIFactory6 : public IDXGIFactory1 {
 public:
  static constexpr IID iid = {0xc1b6694f, 0xff09, 0x44a9, {0xb0, 0x3c, 0x77, 0x90, 0x0a, 0x0a, 0x1d, 0x17}};
  // Adapters ordered by preference: minimum power puts integrated adapters first, high
  // performance puts them last, unspecified keeps the enumeration order.
  virtual HRESULT EnumAdapterByGpuPreference(UINT index, DXGI_GPU_PREFERENCE preference, REFIID riid,
                                             void** adapter) = 0;
};

// Fault call "CreateDXGIFactory1".
HRESULT CreateDXGIFactory1(REFIID riid, void** factory);

}  // namespace kv::win

namespace kv::winsim {
// Live desktop duplications of an output in this process.
int live_duplications(std::string_view device_name);
// Frames that duplications of the output handed out in this process.
uint64_t duplicated_frames(std::string_view device_name);
}  // namespace kv::winsim
