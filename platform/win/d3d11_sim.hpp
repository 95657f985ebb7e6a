// Inside the simulated Direct3D 11: what DXGI, Windows Graphics Capture and the later
// media stand-ins (video processor, surface buffers) share about devices and textures.
// Only platform/ includes this header.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/d3d11.hpp"
#include "platform/win/dxgi.hpp"

namespace kv::win::sim {

// What a device is, shared by the device, its contexts and its textures.
struct DeviceCore {
  uint64_t serial = 0;  // distinct for every device of the process
  uint32_t adapter_index = 0;
  std::string adapter_name;
  UINT flags = 0;
  D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_1;
  bool video() const { return (flags & D3D11_CREATE_DEVICE_VIDEO_SUPPORT) != 0; }
};

// A desktop picture that a texture will hold, drawn when its bytes are first read
// (sim_display.hpp: draw_panel with these values).
struct PendingDesktop {
  uint32_t output_id = 0;
  uint64_t n = 0;
  uint64_t qpc_us = 0;
  uint32_t desktop_width = 0;
  uint32_t desktop_height = 0;
  uint32_t rotation = 1;
};

// The bytes of a texture; textures opened from one shared handle share one storage.
struct TextureStorage {
  D3D11_TEXTURE2D_DESC desc{};
  uint32_t adapter_index = 0;
  uint32_t pitch = 0;  // bytes a row, a multiple of 256
  std::mutex mu;
  std::vector<uint8_t> bytes;
  std::optional<PendingDesktop> pending;
  int mapped = 0;
  // The keyed mutex (textures with D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX).
  bool keyed = false;
  bool km_owned = false;
  uint64_t km_key = 0;
  const void* km_owner = nullptr;  // the texture object that holds it
  uint64_t km_owner_device = 0;    // that texture's device serial
  bool km_abandoned = false;

  // Draws a pending picture into the bytes; call with `mu` held.
  void materialize_locked();
  // Whether `device_serial` may touch the bytes now (always, unless keyed and not owned by it).
  bool accessible_by_locked(uint64_t device_serial) const;
};

uint32_t row_pitch(DXGI_FORMAT format, uint32_t width);
size_t storage_size(DXGI_FORMAT format, uint32_t pitch, uint32_t height);
std::shared_ptr<TextureStorage> new_storage(const D3D11_TEXTURE2D_DESC& desc, uint32_t adapter_index);

// A new texture object on `device` over `storage` (one reference, owned by the caller).
ComPtr<ID3D11Texture2D> make_texture(const ComPtr<ID3D11Device>& device, std::shared_ptr<TextureStorage> storage);

// The simulated objects behind interface pointers; nullptr for anything else.
std::shared_ptr<DeviceCore> device_core(IUnknown* device);
std::shared_ptr<TextureStorage> texture_storage(IUnknown* texture);
std::shared_ptr<DeviceCore> texture_device(IUnknown* texture);

// Counts one misuse of a call that cannot report an error.
void count_violation(const std::string& what);

}  // namespace kv::win::sim
