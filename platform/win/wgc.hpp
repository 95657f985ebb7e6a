// Windows Graphics Capture as plain classes: the statics and activation-factory calls the
// host makes are functions here (no WinRT activation), the runtime objects are simulated
// COM objects over the display world (platform/sim/sim_display.hpp).
//
// - GraphicsCaptureSession::IsSupported answers the world's `wgc_supported`.
// - GraphicsCaptureItem::CreateForMonitor (IGraphicsCaptureItemInterop) gives
//   E_ACCESSDENIED in a LocalSystem process: capture needs a user token.
// - A free-threaded frame pool holds `buffers` frames. StartCapture puts the output's
//   current picture into the pool at once, even on a static desktop; afterwards every
//   present of the output fills a free buffer (presents that find no free buffer are
//   dropped). A frame's buffer is free again when the frame is closed or released.
// - Frames are upright (no rotation) B8G8R8A8 textures of the pool's size on the pool's
//   device; ContentSize is the output's desktop size when the picture was taken;
//   SystemRelativeTime is the present's performance-counter time in 100-ns units.
// - TryGetNextFrame gives S_OK with no frame when none is waiting, RO_E_CLOSED after the
//   pool was closed. Fault calls "TryGetNextFrame" ("fail", or "null": no frame),
//   "IsSupported", "CreateForMonitor", "CreateFreeThreaded", "CreateCaptureSession",
//   "StartCapture", "IsBorderRequired" (the put).
// - An unplugged output ends the capture: no further frames. A mode change gives frames
//   of the new content size; the item's Size follows the output.
#pragma once

#include <cstdint>

#include "platform/win/com.hpp"
#include "platform/win/d3d11.hpp"
#include "platform/win/dxgi.hpp"
#include "platform/win/windef.hpp"

namespace kv::win {

inline constexpr HRESULT RO_E_CLOSED = static_cast<HRESULT>(0x80000013u);
inline constexpr HRESULT E_ILLEGAL_METHOD_CALL = static_cast<HRESULT>(0x8000000Eu);

inline constexpr DWORD MONITOR_DEFAULTTONULL = 0;
inline constexpr DWORD MONITOR_DEFAULTTOPRIMARY = 1;
inline constexpr DWORD MONITOR_DEFAULTTONEAREST = 2;

// The monitor (output) containing the point, or by `flags` none, the primary (the output
// at desktop origin (0, 0), else the first) or the nearest.
HMONITOR MonitorFromPoint(POINT point, DWORD flags);

namespace wgc {

enum DirectXPixelFormat : int32_t { DirectXPixelFormat_B8G8R8A8UIntNormalized = 87 };

struct SizeInt32 {
  int32_t Width;
  int32_t Height;
};

// 100-ns units.
struct TimeSpan {
  int64_t Duration;
};

class IInspectable : public IUnknown {
 public:
  static constexpr IID iid = {0xaf86e2e0, 0xb12d, 0x4c6a, {0x9c, 0x5a, 0xd7, 0xaa, 0x65, 0x10, 0x1e, 0x90}};
};

class IClosable : public IInspectable {
 public:
  static constexpr IID iid = {0x30d5a829, 0x7fa4, 0x4026, {0x83, 0xbb, 0xd7, 0x5b, 0xae, 0x4e, 0xa9, 0x9e}};
  virtual HRESULT Close() = 0;
};

class IDirect3DDevice : public IInspectable {
 public:
  static constexpr IID iid = {0xa37624ab, 0x8d5f, 0x4650, {0x9d, 0x3e, 0x9e, 0xae, 0x3d, 0x9b, 0xc6, 0x70}};
};

class IDirect3DSurface : public IInspectable {
 public:
  static constexpr IID iid = {0x0bf4a146, 0x13c1, 0x4694, {0xbe, 0xe3, 0x7a, 0xbf, 0x15, 0xea, 0xf5, 0x86}};
};

class IDirect3DDxgiInterfaceAccess : public IUnknown {
 public:
  static constexpr IID iid = {0xa9b3d012, 0x3df2, 0x4ee3, {0xb8, 0xd1, 0x86, 0x95, 0xf4, 0x57, 0xd3, 0xc1}};
  virtual HRESULT GetInterface(REFIID riid, void** object) = 0;
};

class IGraphicsCaptureItem : public IInspectable {
 public:
  static constexpr IID iid = {0x79c3f95b, 0x31f7, 0x4ec2, {0xa4, 0x64, 0x63, 0x2e, 0xf5, 0xd3, 0x07, 0x60}};
  virtual HRESULT get_Size(SizeInt32* size) = 0;
};

class IGraphicsCaptureSession : public IInspectable {
 public:
  static constexpr IID iid = {0x814e42a9, 0xf70f, 0x4ad7, {0x93, 0x9b, 0xfd, 0xdc, 0xc6, 0xeb, 0x88, 0x0d}};
  virtual HRESULT StartCapture() = 0;
};

class IGraphicsCaptureSession2 : public IInspectable {
 public:
  static constexpr IID iid = {0x2c39ae40, 0x7d2e, 0x5044, {0x80, 0x4e, 0x8b, 0x67, 0x99, 0xd4, 0xcf, 0x9e}};
  virtual HRESULT get_IsCursorCaptureEnabled(bool* value) = 0;
  virtual HRESULT put_IsCursorCaptureEnabled(bool value) = 0;
};

class IGraphicsCaptureSession3 : public IInspectable {
 public:
  static constexpr IID iid = {0xf2cdd966, 0x22ae, 0x5ea1, {0x95, 0x96, 0x3a, 0x28, 0x93, 0x44, 0xc3, 0xbe}};
  virtual HRESULT get_IsBorderRequired(bool* value) = 0;
  virtual HRESULT put_IsBorderRequired(bool value) = 0;
};

class IDirect3D11CaptureFrame : public IInspectable {
 public:
  static constexpr IID iid = {0xfa50c623, 0x38da, 0x4b32, {0xac, 0xf3, 0xfa, 0x97, 0x34, 0xad, 0x80, 0x0e}};
  virtual HRESULT get_Surface(IDirect3DSurface** surface) = 0;
  virtual HRESULT get_SystemRelativeTime(TimeSpan* time) = 0;
  virtual HRESULT get_ContentSize(SizeInt32* size) = 0;
};

class IDirect3D11CaptureFramePool : public IInspectable {
 public:
  static constexpr IID iid = {0x24eb6d22, 0x1975, 0x422e, {0x82, 0xe7, 0x78, 0x0d, 0xbd, 0x8d, 0xdf, 0x24}};
  // S_OK with *frame null when no frame waits; RO_E_CLOSED after Close.
  virtual HRESULT TryGetNextFrame(IDirect3D11CaptureFrame** frame) = 0;
  virtual HRESULT CreateCaptureSession(IGraphicsCaptureItem* item, IGraphicsCaptureSession** session) = 0;
};

// Windows.Graphics.Capture.GraphicsCaptureSession's statics.
struct GraphicsCaptureSession {
  static HRESULT IsSupported(bool* supported);
};

// IGraphicsCaptureItemInterop of the GraphicsCaptureItem activation factory.
struct GraphicsCaptureItem {
  static HRESULT CreateForMonitor(HMONITOR monitor, REFIID riid, void** item);
};

// Direct3D11CaptureFramePool's statics.
struct Direct3D11CaptureFramePool {
  static HRESULT CreateFreeThreaded(IDirect3DDevice* device, DirectXPixelFormat format, int32_t buffers,
                                    SizeInt32 size, IDirect3D11CaptureFramePool** pool);
};

// CreateDirect3D11DeviceFromDXGIDevice: the WinRT wrapper of a Direct3D 11 device.
HRESULT CreateDirect3D11DeviceFromDXGIDevice(IDXGIDevice* device, IInspectable** wrapper);

}  // namespace wgc
}  // namespace kv::win
