// The Direct3D 11 subset the host's capture and encoding code calls: device creation, the
// device, 2-D textures, the immediate context, shared NT handles and keyed mutexes.
//
// On the simulated machine there is no GPU: a texture holds its bytes in memory (rows
// padded to a multiple of 256 bytes), a copy copies them, and the device remembers its
// adapter from the display world (platform/sim/sim_display.hpp). Calls that return nothing on
// Windows (CopyResource, UpdateSubresource, Unmap) count each misuse in
// winsim::d3d_violations() instead: a copy across devices, between different sizes or
// formats, into an immutable texture, or touching a keyed-mutex texture whose mutex the
// calling device does not hold. Tests assert that count stays zero.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win/com.hpp"
#include "platform/win/windef.hpp"

namespace kv::win {

class IDXGIAdapter;

// ---- constants ----

enum DXGI_FORMAT : UINT {
  DXGI_FORMAT_UNKNOWN = 0,
  DXGI_FORMAT_B8G8R8A8_UNORM = 87,
  DXGI_FORMAT_NV12 = 103,
};

enum D3D_DRIVER_TYPE : UINT {
  D3D_DRIVER_TYPE_UNKNOWN = 0,
  D3D_DRIVER_TYPE_HARDWARE = 1,
  D3D_DRIVER_TYPE_REFERENCE = 2,
  D3D_DRIVER_TYPE_NULL = 3,
  D3D_DRIVER_TYPE_SOFTWARE = 4,
  D3D_DRIVER_TYPE_WARP = 5,
};

enum D3D_FEATURE_LEVEL : UINT {
  D3D_FEATURE_LEVEL_9_1 = 0x9100,
  D3D_FEATURE_LEVEL_9_2 = 0x9200,
  D3D_FEATURE_LEVEL_9_3 = 0x9300,
  D3D_FEATURE_LEVEL_10_0 = 0xa000,
  D3D_FEATURE_LEVEL_10_1 = 0xa100,
  D3D_FEATURE_LEVEL_11_0 = 0xb000,
  D3D_FEATURE_LEVEL_11_1 = 0xb100,
};

inline constexpr UINT D3D11_SDK_VERSION = 7;

inline constexpr UINT D3D11_CREATE_DEVICE_SINGLETHREADED = 0x1;
inline constexpr UINT D3D11_CREATE_DEVICE_DEBUG = 0x2;
inline constexpr UINT D3D11_CREATE_DEVICE_BGRA_SUPPORT = 0x20;
inline constexpr UINT D3D11_CREATE_DEVICE_VIDEO_SUPPORT = 0x800;

enum D3D11_USAGE : UINT {
  D3D11_USAGE_DEFAULT = 0,
  D3D11_USAGE_IMMUTABLE = 1,
  D3D11_USAGE_DYNAMIC = 2,
  D3D11_USAGE_STAGING = 3,
};

inline constexpr UINT D3D11_BIND_SHADER_RESOURCE = 0x8;
inline constexpr UINT D3D11_BIND_RENDER_TARGET = 0x20;
inline constexpr UINT D3D11_BIND_UNORDERED_ACCESS = 0x80;
inline constexpr UINT D3D11_BIND_DECODER = 0x200;
inline constexpr UINT D3D11_BIND_VIDEO_ENCODER = 0x400;

inline constexpr UINT D3D11_CPU_ACCESS_WRITE = 0x10000;
inline constexpr UINT D3D11_CPU_ACCESS_READ = 0x20000;

inline constexpr UINT D3D11_RESOURCE_MISC_SHARED = 0x2;
inline constexpr UINT D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX = 0x100;
inline constexpr UINT D3D11_RESOURCE_MISC_SHARED_NTHANDLE = 0x800;

enum D3D11_MAP : UINT {
  D3D11_MAP_READ = 1,
  D3D11_MAP_WRITE = 2,
  D3D11_MAP_READ_WRITE = 3,
  D3D11_MAP_WRITE_DISCARD = 4,
  D3D11_MAP_WRITE_NO_OVERWRITE = 5,
};

enum D3D11_RESOURCE_DIMENSION : UINT {
  D3D11_RESOURCE_DIMENSION_UNKNOWN = 0,
  D3D11_RESOURCE_DIMENSION_TEXTURE2D = 3,
};

// DXGI status and error codes the Direct3D and DXGI calls report.
inline constexpr HRESULT DXGI_ERROR_INVALID_CALL = static_cast<HRESULT>(0x887A0001u);
inline constexpr HRESULT DXGI_ERROR_NOT_FOUND = static_cast<HRESULT>(0x887A0002u);
inline constexpr HRESULT DXGI_ERROR_UNSUPPORTED = static_cast<HRESULT>(0x887A0004u);
inline constexpr HRESULT DXGI_ERROR_DEVICE_REMOVED = static_cast<HRESULT>(0x887A0005u);
inline constexpr HRESULT DXGI_ERROR_NOT_CURRENTLY_AVAILABLE = static_cast<HRESULT>(0x887A0022u);
inline constexpr HRESULT DXGI_ERROR_ACCESS_LOST = static_cast<HRESULT>(0x887A0026u);
inline constexpr HRESULT DXGI_ERROR_WAIT_TIMEOUT = static_cast<HRESULT>(0x887A0027u);

// IDXGIKeyedMutex::AcquireSync's success codes besides S_OK.
inline constexpr HRESULT WAIT_ABANDONED_HR = 0x00000080;
inline constexpr HRESULT WAIT_TIMEOUT_HR = 0x00000102;

// ---- records ----

struct DXGI_SAMPLE_DESC {
  UINT Count;
  UINT Quality;
};
static_assert(sizeof(DXGI_SAMPLE_DESC) == 8);

struct D3D11_TEXTURE2D_DESC {
  UINT Width;
  UINT Height;
  UINT MipLevels;
  UINT ArraySize;
  DXGI_FORMAT Format;
  DXGI_SAMPLE_DESC SampleDesc;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
};
static_assert(sizeof(D3D11_TEXTURE2D_DESC) == 44);

struct D3D11_SUBRESOURCE_DATA {
  const void* pSysMem;
  UINT SysMemPitch;
  UINT SysMemSlicePitch;
};
static_assert(sizeof(D3D11_SUBRESOURCE_DATA) == 16);

struct D3D11_MAPPED_SUBRESOURCE {
  void* pData;
  UINT RowPitch;
  UINT DepthPitch;
};
static_assert(sizeof(D3D11_MAPPED_SUBRESOURCE) == 16);

struct D3D11_BOX {
  UINT left;
  UINT top;
  UINT front;
  UINT right;
  UINT bottom;
  UINT back;
};
static_assert(sizeof(D3D11_BOX) == 24);

struct SECURITY_ATTRIBUTES;

// ---- interfaces ----

class ID3D11DeviceContext;
class ID3D11Device;

class ID3D11DeviceChild : public IUnknown {
 public:
  static constexpr IID iid = {0x1841e5c8, 0x16b0, 0x489b, {0xbc, 0xc8, 0x44, 0xcf, 0xb0, 0xd5, 0xde, 0xae}};
  virtual void GetDevice(ID3D11Device** device) = 0;
};

class ID3D11Resource : public ID3D11DeviceChild {
 public:
  static constexpr IID iid = {0xdc8e63f3, 0xd12b, 0x4952, {0xb4, 0x7b, 0x5e, 0x45, 0x02, 0x6a, 0x86, 0x2d}};
  virtual void GetType(D3D11_RESOURCE_DIMENSION* dimension) = 0;
};

class ID3D11Texture2D : public ID3D11Resource {
 public:
  static constexpr IID iid = {0x6f15aaf2, 0xd208, 0x4e89, {0x9a, 0xb4, 0x48, 0x95, 0x35, 0xd3, 0x4f, 0x9c}};
  virtual void GetDesc(D3D11_TEXTURE2D_DESC* desc) = 0;
};

class ID3D11Device : public IUnknown {
 public:
  static constexpr IID iid = {0xdb6f6ddb, 0xac77, 0x4e88, {0x82, 0x53, 0x81, 0x9d, 0xf9, 0xbb, 0xf1, 0x40}};
  // Checks the format (B8G8R8A8_UNORM, or NV12 with even sides), the usage, bind, CPU
  // access and misc flag combinations; E_INVALIDARG for anything else.
  virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                                  ID3D11Texture2D** texture) = 0;
  virtual void GetImmediateContext(ID3D11DeviceContext** context) = 0;
  virtual D3D_FEATURE_LEVEL GetFeatureLevel() = 0;
  virtual UINT GetCreationFlags() = 0;
};

class ID3D11Device1 : public ID3D11Device {
 public:
  static constexpr IID iid = {0xa04bfb29, 0x08ef, 0x43d6, {0xa4, 0x9c, 0xa9, 0xbd, 0xbd, 0xcb, 0xe6, 0x86}};
  // Opens a texture shared through an NT handle (IDXGIResource1::CreateSharedHandle) on
  // this device; E_INVALIDARG for a handle that is not a shared texture or one made on
  // another adapter.
  virtual HRESULT OpenSharedResource1(HANDLE handle, REFIID riid, void** resource) = 0;
};

class ID3D11DeviceContext : public ID3D11DeviceChild {
 public:
  static constexpr IID iid = {0xc0bfa96c, 0xe089, 0x44fb, {0x8e, 0xaf, 0x26, 0xf8, 0x79, 0x61, 0x90, 0xda}};
  virtual void CopyResource(ID3D11Resource* dst, ID3D11Resource* src) = 0;
  // STAGING textures with CPU read access, D3D11_MAP_READ, subresource 0: the bytes with
  // RowPitch a multiple of 256 (NV12: the UV rows follow the Y rows at the same pitch).
  virtual HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP type, UINT flags,
                      D3D11_MAPPED_SUBRESOURCE* mapped) = 0;
  virtual void Unmap(ID3D11Resource* resource, UINT subresource) = 0;
  virtual void Flush() = 0;
  virtual void UpdateSubresource(ID3D11Resource* dst, UINT subresource, const D3D11_BOX* box, const void* data,
                                 UINT row_pitch, UINT depth_pitch) = 0;
};

class ID3D11Multithread : public IUnknown {
 public:
  static constexpr IID iid = {0x9b7e4e00, 0x342c, 0x4106, {0xa1, 0x9f, 0x4f, 0x27, 0x04, 0xf6, 0x89, 0xf0}};
  virtual void Enter() = 0;
  virtual void Leave() = 0;
  virtual BOOL SetMultithreadProtected(BOOL protect) = 0;
  virtual BOOL GetMultithreadProtected() = 0;
};

// ---- calls ----

// Creates a device on `adapter` (driver type UNKNOWN) or on the display world's first
// adapter (driver type HARDWARE, no adapter). An adapter with HARDWARE, or no adapter with
// UNKNOWN, gives E_INVALIDARG; VIDEO_SUPPORT on an adapter without video support gives
// DXGI_ERROR_UNSUPPORTED; a world without adapters gives DXGI_ERROR_UNSUPPORTED. Fault
// call "D3D11CreateDevice" (object: the adapter's name): "fail", or "null" for S_OK with
// neither device nor context; "D3D11CreateDevice.ImmediateContext" with "null" leaves out
// only the context.
HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver_type, HMODULE software, UINT flags,
                          const D3D_FEATURE_LEVEL* feature_levels, UINT levels, UINT sdk_version,
                          ID3D11Device** device, D3D_FEATURE_LEVEL* feature_level,
                          ID3D11DeviceContext** immediate_context);

}  // namespace kv::win

namespace kv::winsim {
// Misuses of calls that cannot report an error (see the top of this file), in this process.
uint64_t d3d_violations();
// What the last counted misuse was, for test messages.
std::string last_d3d_violation();
}  // namespace kv::winsim
