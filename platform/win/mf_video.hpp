// The Media Foundation video pieces the H.264 encoding path calls beyond the core
// (mfapi.hpp): the DXGI device manager through which an encoder transform shares the
// caller's Direct3D 11 device, media buffers over a Direct3D texture, and the GUIDs of
// video samples and types.
#pragma once

#include "platform/win/d3d11.hpp"
#include "platform/win/mfapi.hpp"

namespace kv::win {

// The device manager: holds one Direct3D device (set with ResetDevice and the token that
// MFCreateDXGIDeviceManager gave) and lends it to transforms through device handles.
class IMFDXGIDeviceManager : public IUnknown {
 public:
  static constexpr IID iid = guid_from_text("eb533d5d-2db6-40f8-97a9-494692014f07");
  virtual HRESULT CloseDeviceHandle(HANDLE device) = 0;
  // MF_E_UNSUPPORTED_SERVICE for a service the device does not offer.
  virtual HRESULT GetVideoService(HANDLE device, REFIID riid, void** service) = 0;
  // The device for `riid` (ID3D11Device); MF_E_DXGI_NEW_VIDEO_DEVICE once the device was
  // replaced since the handle was opened.
  virtual HRESULT LockDevice(HANDLE device, REFIID riid, void** out, BOOL block) = 0;
  // MF_E_DXGI_DEVICE_NOT_INITIALIZED before a device was set.
  virtual HRESULT OpenDeviceHandle(HANDLE* device) = 0;
  // E_INVALIDARG for another token or a device without video support.
  virtual HRESULT ResetDevice(IUnknown* device, UINT reset_token) = 0;
  virtual HRESULT TestDevice(HANDLE device) = 0;
  virtual HRESULT UnlockDevice(HANDLE device, BOOL save_state) = 0;
};

// A media buffer over a Direct3D texture.
class IMFDXGIBuffer : public IUnknown {
 public:
  static constexpr IID iid = guid_from_text("e7174cfa-1c9e-48b1-8866-626226bfc258");
  virtual HRESULT GetResource(REFIID riid, void** out) = 0;
  virtual HRESULT GetSubresourceIndex(UINT* index) = 0;
  virtual HRESULT GetUnknown(REFGUID key, REFIID riid, void** out) = 0;
  virtual HRESULT SetUnknown(REFGUID key, IUnknown* value) = 0;
};

// Fault call "MFCreateDXGIDeviceManager" ("fail", or "null" for S_OK without a manager).
HRESULT MFCreateDXGIDeviceManager(UINT* reset_token, IMFDXGIDeviceManager** manager);

// A buffer that refers to `surface` (an ID3D11Texture2D for riid IID of ID3D11Texture2D;
// E_INVALIDARG for another id or object): it keeps the texture alive, its bytes are the
// texture's own (read when locked, not copied at creation), and it answers IMFMediaBuffer,
// IMF2DBuffer and IMFDXGIBuffer. Its maximum length is the contiguous length of the
// picture (NV12: width x height x 3 / 2; BGRA: width x height x 4); the current length
// starts at 0. Fault call "MFCreateDXGISurfaceBuffer".
HRESULT MFCreateDXGISurfaceBuffer(REFIID riid, IUnknown* surface, UINT subresource, BOOL bottom_up,
                                  IMFMediaBuffer** buffer);

inline constexpr HRESULT MF_E_UNSUPPORTED_SERVICE = hr_of(0xC00D36BAu);
inline constexpr HRESULT MF_E_DXGI_DEVICE_NOT_INITIALIZED = hr_of(0x80041000u);
inline constexpr HRESULT MF_E_DXGI_NEW_VIDEO_DEVICE = hr_of(0x80041001u);

inline constexpr GUID MFVideoFormat_HEVC = guid_from_text("43564548-0000-0010-8000-00aa00389b71");
// Sample attribute (UINT32): the sample starts a picture that decodes on its own.
inline constexpr GUID MFSampleExtension_CleanPoint = guid_from_text("9cdf01d8-a0f0-43ba-b077-eaa06cbd728a");
// Transform attribute (UINT32): low-latency encoding.
inline constexpr GUID MF_LOW_LATENCY = guid_from_text("9c27891a-ed7a-40e1-88e8-b22727a024ee");
// MF_MT_INTERLACE_MODE values.
inline constexpr UINT32 MFVideoInterlace_Progressive = 2;
// MF_MT_MPEG2_PROFILE values for H.264.
inline constexpr UINT32 eAVEncH264VProfile_Base = 66;
inline constexpr UINT32 eAVEncH264VProfile_Main = 77;

}  // namespace kv::win

namespace kv::winsim {
// DXGI device managers and DXGI surface buffers alive in this process.
int64_t live_dxgi_device_managers();
int64_t live_dxgi_surface_buffers();
}  // namespace kv::winsim
