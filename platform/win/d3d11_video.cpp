#include "platform/win/d3d11_video.hpp"

namespace kv::win::sim {

namespace {

class VideoDevice final : public ComObject<ID3D11VideoDevice> {
 public:
  explicit VideoDevice(ComPtr<ID3D11Device> device) : device_(std::move(device)) {}

 private:
  ComPtr<ID3D11Device> device_;
};

class VideoContext final : public ComObject<ID3D11VideoContext> {
 public:
  explicit VideoContext(ComPtr<ID3D11Device> device) : device_(std::move(device)) {}
  void GetDevice(ID3D11Device** device) override {
    device_->AddRef();
    *device = device_.get();
  }

 protected:
  HRESULT extra_query(REFIID riid, void** out) override {
    if (riid == ID3D11DeviceChild::iid) {
      *out = static_cast<ID3D11DeviceChild*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }

 private:
  ComPtr<ID3D11Device> device_;
};

}  // namespace

HRESULT make_video_device(const ComPtr<ID3D11Device>& device, void** out) {
  *out = static_cast<ID3D11VideoDevice*>(new VideoDevice(device));
  return S_OK;
}

HRESULT make_video_context(const ComPtr<ID3D11Device>& device, void** out) {
  *out = static_cast<ID3D11VideoContext*>(new VideoContext(device));
  return S_OK;
}

}  // namespace kv::win::sim
