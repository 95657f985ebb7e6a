// Direct3D 11 video interfaces. The device answers QueryInterface for ID3D11VideoDevice
// only when it was created with D3D11_CREATE_DEVICE_VIDEO_SUPPORT (else E_NOINTERFACE), and
// its immediate context answers ID3D11VideoContext under the same condition. Their
// methods (video processor enumerator, processor, views, VideoProcessorBlt and the
// VideoProcessorSet* calls) join these interfaces with the video processor.
#pragma once

#include "platform/win/d3d11.hpp"

namespace kv::win {

class ID3D11VideoDevice : public IUnknown {
 public:
  static constexpr IID iid = {0x10ec4d5b, 0x975a, 0x4689, {0xb9, 0xe4, 0xd0, 0xaa, 0xc3, 0x0f, 0xe3, 0x33}};
};

class ID3D11VideoContext : public ID3D11DeviceChild {
 public:
  static constexpr IID iid = {0x61f21c45, 0x3c0e, 0x4a74, {0x9c, 0xea, 0x67, 0x10, 0x0d, 0x9a, 0xd5, 0xe4}};
};

namespace sim {
// The video interfaces of a device with video support and of its context: objects that
// keep the device alive; on success *out holds one reference.
HRESULT make_video_device(const ComPtr<ID3D11Device>& device, void** out);
HRESULT make_video_context(const ComPtr<ID3D11Device>& device, void** out);
}  // namespace sim

}  // namespace kv::win
