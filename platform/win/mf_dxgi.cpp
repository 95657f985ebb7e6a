// The simulated DXGI device manager and DXGI surface buffers.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/sim/sim_display.hpp"
#include "platform/win/d3d11_sim.hpp"
#include "platform/win/d3d11_video.hpp"
#include "platform/win/mf_h264_sim.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::win {

namespace {

std::atomic<int64_t> g_live_managers{0};
std::atomic<int64_t> g_live_buffers{0};
std::atomic<UINT> g_next_token{0x4b560000};

constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);

// Lends one Direct3D device through numbered handles. A handle records the generation current when
// it was opened, and ResetDevice raises the generation, so older handles then give
// MF_E_DXGI_NEW_VIDEO_DEVICE and have to be opened anew. For example, a handle opened after the
// first reset holds 1; after a second reset generation_ is 2 and the two no longer match.
class DeviceManager final : public ComObject<IMFDXGIDeviceManager> {
 public:
  explicit DeviceManager(UINT token) : token_(token) { ++g_live_managers; }
  ~DeviceManager() override { --g_live_managers; }

  HRESULT CloseDeviceHandle(HANDLE device) override {
    std::lock_guard lock(mu_);
    return handles_.erase(key(device)) ? S_OK : E_HANDLE;
  }

  HRESULT GetVideoService(HANDLE device, REFIID riid, void** service) override {
    if (!service) return E_POINTER;
    *service = nullptr;
    ComPtr<ID3D11Device> d;
    if (HRESULT hr = current(device, &d); FAILED(hr)) return hr;
    if (riid != ID3D11VideoDevice::iid) return MF_E_UNSUPPORTED_SERVICE;
    return d->QueryInterface(riid, service);
  }

  // The BOOL is ignored and mu_ is free again on return, so this lends a reference and does not
  // keep other callers off the device.
  HRESULT LockDevice(HANDLE device, REFIID riid, void** out, BOOL) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    ComPtr<ID3D11Device> d;
    if (HRESULT hr = current(device, &d); FAILED(hr)) return hr;
    return d->QueryInterface(riid, out);
  }

  HRESULT OpenDeviceHandle(HANDLE* device) override {
    if (!device) return E_POINTER;
    std::lock_guard lock(mu_);
    if (!device_) return MF_E_DXGI_DEVICE_NOT_INITIALIZED;
    const uintptr_t h = ++next_handle_;
    handles_[h] = generation_;
    *device = reinterpret_cast<HANDLE>(h);
    return S_OK;
  }

  HRESULT ResetDevice(IUnknown* device, UINT reset_token) override {
    if (auto code = winsim::fault("IMFDXGIDeviceManager::ResetDevice")) return static_cast<HRESULT>(*code);
    if (!device || reset_token != token_) return E_INVALIDARG;
    ComPtr<ID3D11Device> d;
    if (FAILED(device->QueryInterface(ID3D11Device::iid, d.put_void()))) return E_INVALIDARG;
    ComPtr<IUnknown> video;
    if (FAILED(d->QueryInterface(ID3D11VideoDevice::iid, video.put_void()))) return E_INVALIDARG;
    std::lock_guard lock(mu_);
    device_ = d;
    // Raised even when the same device is set again, so handles opened before have to be reopened
    // in that case too.
    ++generation_;
    return S_OK;
  }

  HRESULT TestDevice(HANDLE device) override {
    ComPtr<ID3D11Device> d;
    return current(device, &d);
  }

  // Checks that the handle is open but not its generation, so a caller that locked before a
  // ResetDevice can still unlock afterwards.
  HRESULT UnlockDevice(HANDLE device, BOOL) override {
    std::lock_guard lock(mu_);
    return handles_.count(key(device)) ? S_OK : E_HANDLE;
  }

 private:
  static uintptr_t key(HANDLE h) { return reinterpret_cast<uintptr_t>(h); }

  // Takes mu_ itself, and std::mutex is not recursive, so callers must not hold it. On success out
  // gets its own reference, which outlives a later ResetDevice.
  HRESULT current(HANDLE device, ComPtr<ID3D11Device>* out) {
    std::lock_guard lock(mu_);
    auto it = handles_.find(key(device));
    if (it == handles_.end()) return E_HANDLE;
    if (it->second != generation_) return MF_E_DXGI_NEW_VIDEO_DEVICE;
    *out = device_;
    return S_OK;
  }

  const UINT token_;
  std::mutex mu_;
  ComPtr<ID3D11Device> device_;
  uint64_t generation_ = 0;
  uintptr_t next_handle_ = 0;
  std::map<uintptr_t, uint64_t> handles_;
};

// Bytes of the picture without row padding: NV12 takes 12 bits a pixel, so 1920x1080 gives
// 3,110,400; other formats are counted at 4 bytes a pixel, 8,294,400 for the same size.
size_t contiguous_length(const D3D11_TEXTURE2D_DESC& d) {
  return d.Format == DXGI_FORMAT_NV12 ? size_t(d.Width) * d.Height * 3 / 2 : size_t(d.Width) * d.Height * 4;
}

size_t row_bytes(const D3D11_TEXTURE2D_DESC& d) { return d.Format == DXGI_FORMAT_NV12 ? d.Width : size_t(d.Width) * 4; }

// NV12 stores its half-height interleaved chroma plane below the luma with the same row length, so
// 1080 picture lines make 1620 rows to copy.
size_t rows(const D3D11_TEXTURE2D_DESC& d) { return d.Format == DXGI_FORMAT_NV12 ? size_t(d.Height) * 3 / 2 : d.Height; }

// The texture's picture packed without row padding; call with the storage's lock held.
void pack_locked(sim::TextureStorage& s, uint8_t* out) {
  s.materialize_locked();
  const size_t rb = row_bytes(s.desc);
  // Source rows lie pitch bytes apart, packed rows rb apart. With rb 400 and pitch 512, row 2 is
  // read at 1024 and written at 800.
  for (size_t y = 0; y < rows(s.desc); ++y) std::memcpy(out + y * rb, s.bytes.data() + y * s.pitch, rb);
}

// The reverse of pack_locked, with the storage's lock held as well. in must hold a full packed
// picture; the padding at the end of each texture row is left as it was.
void unpack_locked(sim::TextureStorage& s, const uint8_t* in) {
  s.materialize_locked();
  const size_t rb = row_bytes(s.desc);
  for (size_t y = 0; y < rows(s.desc); ++y) std::memcpy(s.bytes.data() + y * s.pitch, in + y * rb, rb);
}

// A media buffer over a texture, with two ways in: Lock hands out a packed copy that the last
// Unlock writes back, Lock2D hands out the texture's own rows. Methods that need both locks take
// mu_ first and then the storage's lock; keep that order, or two threads could deadlock.
class SurfaceBuffer final : public ComObject<IMFMediaBuffer, IMF2DBuffer, IMFDXGIBuffer> {
 public:
  // length_ is worked out from the member storage_, not from the parameter, which has been moved
  // from by then. Members are initialised in the order they are declared, so storage_ must stay
  // declared before length_.
  SurfaceBuffer(ComPtr<ID3D11Texture2D> texture, std::shared_ptr<sim::TextureStorage> storage, UINT subresource)
      : texture_(std::move(texture)),
        storage_(std::move(storage)),
        subresource_(subresource),
        length_(static_cast<DWORD>(contiguous_length(storage_->desc))) {
    ++g_live_buffers;
  }
  ~SurfaceBuffer() override { --g_live_buffers; }

  // IMFMediaBuffer: Lock copies the picture out of the texture; Unlock writes it back.
  HRESULT Lock(BYTE** data, DWORD* max_length, DWORD* current_length) override {
    if (!data) return E_POINTER;
    std::lock_guard lock(mu_);
    // Nested locks share one copy: only the first reads the texture, and later ones get the same
    // pointer with whatever has been written to it.
    if (locks_++ == 0) {
      copy_.resize(length_);
      std::lock_guard s(storage_->mu);
      pack_locked(*storage_, copy_.data());
    }
    *data = copy_.data();
    if (max_length) *max_length = length_;
    // A new buffer reports 0 here until SetCurrentLength is called, although the copy holds a full
    // picture.
    if (current_length) *current_length = current_;
    return S_OK;
  }
  HRESULT Unlock() override {
    std::lock_guard lock(mu_);
    if (locks_ == 0) return MF_E_INVALIDREQUEST;
    // Only the last Unlock writes back, and it writes the whole picture even if the caller just
    // read it, replacing what reached the texture in the meantime. Pointers from Lock are not to
    // be used after this.
    if (--locks_ == 0) {
      std::lock_guard s(storage_->mu);
      unpack_locked(*storage_, copy_.data());
      copy_.clear();
    }
    return S_OK;
  }
  HRESULT GetCurrentLength(DWORD* length) override {
    if (!length) return E_POINTER;
    std::lock_guard lock(mu_);
    *length = current_;
    return S_OK;
  }
  HRESULT SetCurrentLength(DWORD length) override {
    std::lock_guard lock(mu_);
    if (length > length_) return E_INVALIDARG;
    current_ = length;
    return S_OK;
  }
  HRESULT GetMaxLength(DWORD* length) override {
    if (!length) return E_POINTER;
    *length = length_;
    return S_OK;
  }

  // IMF2DBuffer: the texture's own rows.
  HRESULT Lock2D(BYTE** scanline0, LONG* pitch) override {
    if (!scanline0 || !pitch) return E_POINTER;
    std::lock_guard lock(mu_);
    std::lock_guard s(storage_->mu);
    storage_->materialize_locked();
    ++locks_2d_;
    *scanline0 = storage_->bytes.data();
    *pitch = static_cast<LONG>(storage_->pitch);
    return S_OK;
  }
  HRESULT Unlock2D() override {
    std::lock_guard lock(mu_);
    if (locks_2d_ == 0) return MF_E_INVALIDREQUEST;
    --locks_2d_;
    return S_OK;
  }
  HRESULT GetScanline0AndPitch(BYTE** scanline0, LONG* pitch) override {
    if (!scanline0 || !pitch) return E_POINTER;
    std::lock_guard lock(mu_);
    if (locks_2d_ == 0) return MF_E_INVALIDREQUEST;
    *scanline0 = storage_->bytes.data();
    *pitch = static_cast<LONG>(storage_->pitch);
    return S_OK;
  }
  HRESULT IsContiguousFormat(BOOL* contiguous) override {
    if (!contiguous) return E_POINTER;
    *contiguous = storage_->pitch == row_bytes(storage_->desc) ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT GetContiguousLength(DWORD* length) override {
    if (!length) return E_POINTER;
    if (auto code = winsim::fault("IMF2DBuffer::GetContiguousLength")) return static_cast<HRESULT>(*code);
    *length = length_;
    return S_OK;
  }
  HRESULT ContiguousCopyTo(BYTE* dest, DWORD dest_length) override {
    if (!dest) return E_POINTER;
    if (dest_length < length_) return E_INVALIDARG;
    std::lock_guard s(storage_->mu);
    pack_locked(*storage_, dest);
    return S_OK;
  }
  HRESULT ContiguousCopyFrom(const BYTE* src, DWORD src_length) override {
    if (!src) return E_POINTER;
    if (src_length < length_) return E_INVALIDARG;
    std::lock_guard s(storage_->mu);
    unpack_locked(*storage_, src);
    return S_OK;
  }

  // IMFDXGIBuffer.
  HRESULT GetResource(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    return texture_->QueryInterface(riid, out);
  }
  HRESULT GetSubresourceIndex(UINT* index) override {
    if (!index) return E_POINTER;
    *index = subresource_;
    return S_OK;
  }
  HRESULT GetUnknown(REFGUID key, REFIID riid, void** out) override { return attrs_.get_unknown(key, riid, out); }
  HRESULT SetUnknown(REFGUID key, IUnknown* value) override {
    // attach takes over a reference without adding one, so one is added first for the store to
    // keep; null is passed on as an empty pointer.
    if (value) value->AddRef();
    return attrs_.set(key, ComPtr<IUnknown>::attach(value));
  }

  const std::shared_ptr<sim::TextureStorage>& storage() const { return storage_; }
  ID3D11Texture2D* texture() const { return texture_.get(); }

 private:
  ComPtr<ID3D11Texture2D> texture_;
  std::shared_ptr<sim::TextureStorage> storage_;
  UINT subresource_;
  DWORD length_;
  std::mutex mu_;
  DWORD current_ = 0;
  int locks_ = 0;
  int locks_2d_ = 0;
  std::vector<uint8_t> copy_;
  winsim::AttributeStore attrs_;
};

}  // namespace

HRESULT MFCreateDXGIDeviceManager(UINT* reset_token, IMFDXGIDeviceManager** manager) {
  if (!reset_token || !manager) return E_POINTER;
  *manager = nullptr;
  const auto hit = winsim::fault_effect("MFCreateDXGIDeviceManager");
  if (hit.kind == winsim::FaultKind::fail) return static_cast<HRESULT>(hit.code);
  // This injected result reports success with a null manager and leaves reset_token unwritten, so
  // a caller has to check the pointer as well as the result.
  if (hit.kind == winsim::FaultKind::null) return S_OK;
  const UINT token = ++g_next_token;
  *reset_token = token;
  *manager = new DeviceManager(token);
  return S_OK;
}

HRESULT MFCreateDXGISurfaceBuffer(REFIID riid, IUnknown* surface, UINT subresource, BOOL bottom_up,
                                  IMFMediaBuffer** buffer) {
  if (!buffer) return E_POINTER;
  *buffer = nullptr;
  if (auto code = winsim::fault("MFCreateDXGISurfaceBuffer")) return static_cast<HRESULT>(*code);
  if (!surface || riid != ID3D11Texture2D::iid || bottom_up) return E_INVALIDARG;
  ComPtr<ID3D11Texture2D> texture;
  if (FAILED(surface->QueryInterface(ID3D11Texture2D::iid, texture.put_void()))) return E_INVALIDARG;
  auto storage = sim::texture_storage(texture.get());
  if (!storage || subresource != 0) return E_INVALIDARG;
  *buffer = static_cast<IMFMediaBuffer*>(new SurfaceBuffer(std::move(texture), std::move(storage), subresource));
  return S_OK;
}

namespace sim_h264 {

// Fills out with width by height NV12, packed: 1,382,400 bytes for 1280x720. A lone surface buffer
// is read straight from its texture and must match the size exactly; other samples are read as
// plain bytes, and device_serial stays 0 for them.
HRESULT read_nv12(IMFSample* sample, UINT32 width, UINT32 height, std::vector<uint8_t>* out,
                  uint64_t* device_serial) {
  if (!sample || !out) return E_POINTER;
  const size_t need = size_t(width) * height * 3 / 2;
  if (device_serial) *device_serial = 0;
  DWORD count = 0;
  if (HRESULT hr = sample->GetBufferCount(&count); FAILED(hr)) return hr;
  if (count == 0) return E_INVALIDARG;
  if (count == 1) {
    ComPtr<IMFMediaBuffer> buffer;
    if (HRESULT hr = sample->GetBufferByIndex(0, buffer.put()); FAILED(hr)) return hr;
    ComPtr<IMFDXGIBuffer> dxgi;
    if (SUCCEEDED(buffer.as(&dxgi))) {
      auto* sb = dynamic_cast<SurfaceBuffer*>(dxgi.get());
      if (!sb) return E_INVALIDARG;
      auto& s = *sb->storage();
      if (s.desc.Format != DXGI_FORMAT_NV12 || s.desc.Width != width || s.desc.Height != height) return E_INVALIDARG;
      out->resize(need);
      {
        std::lock_guard lock(s.mu);
        pack_locked(s, out->data());
      }
      if (device_serial) {
        auto core = sim::texture_device(sb->texture());
        *device_serial = core ? core->serial : 0;
      }
      return S_OK;
    }
  }
  if (HRESULT hr = winsim::read_sample_bytes(sample, out); FAILED(hr)) return hr;
  if (out->size() < need) return E_INVALIDARG;
  out->resize(need);
  return S_OK;
}

// Finds which device a sample's textures live on without reading a picture. Memory buffers are
// skipped, so 0 means that none of the buffers gave a device; with several surface buffers the
// last one decides.
HRESULT sample_surface_device(IMFSample* sample, uint64_t* device_serial) {
  if (!sample || !device_serial) return E_POINTER;
  *device_serial = 0;
  DWORD count = 0;
  if (HRESULT hr = sample->GetBufferCount(&count); FAILED(hr)) return hr;
  if (count == 0) return E_INVALIDARG;
  for (DWORD i = 0; i < count; ++i) {
    ComPtr<IMFMediaBuffer> buffer;
    if (HRESULT hr = sample->GetBufferByIndex(i, buffer.put()); FAILED(hr)) return hr;
    ComPtr<IMFDXGIBuffer> dxgi;
    if (FAILED(buffer.as(&dxgi))) continue;
    auto* sb = dynamic_cast<SurfaceBuffer*>(dxgi.get());
    if (!sb) return E_INVALIDARG;
    auto core = sim::texture_device(sb->texture());
    *device_serial = core ? core->serial : 0;
  }
  return S_OK;
}

// Tells which adapter and device a manager lends, going through a handle as an encoder would. A
// manager without a device fails at OpenDeviceHandle; an adapter index beyond the simulated
// display's list gives a luid of 0.
HRESULT device_manager_adapter(IUnknown* manager, uint64_t* luid, uint64_t* device_serial) {
  if (!manager || !luid || !device_serial) return E_POINTER;
  ComPtr<IMFDXGIDeviceManager> m;
  if (FAILED(manager->QueryInterface(IMFDXGIDeviceManager::iid, m.put_void()))) return E_INVALIDARG;
  HANDLE h = nullptr;
  if (HRESULT hr = m->OpenDeviceHandle(&h); FAILED(hr)) return hr;
  ComPtr<ID3D11Device> device;
  const HRESULT hr = m->LockDevice(h, ID3D11Device::iid, device.put_void(), TRUE);
  if (SUCCEEDED(hr)) m->UnlockDevice(h, FALSE);
  // Closed whether or not the lock succeeded, or the handle would stay in the manager's map;
  // device keeps its own reference past this point.
  m->CloseDeviceHandle(h);
  if (FAILED(hr)) return hr;
  auto core = sim::device_core(device.get());
  if (!core) return E_INVALIDARG;
  const auto world = winsim::display_world();
  *luid = core->adapter_index < world.adapters.size() ? world.adapters[core->adapter_index].luid : 0;
  *device_serial = core->serial;
  return S_OK;
}

}  // namespace sim_h264

}  // namespace kv::win

namespace kv::winsim {
int64_t live_dxgi_device_managers() { return win::g_live_managers.load(); }
int64_t live_dxgi_surface_buffers() { return win::g_live_buffers.load(); }
}  // namespace kv::winsim
