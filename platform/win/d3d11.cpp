/*
 * Plays a Direct3D 11 device in ordinary memory. D3D11CreateDevice makes a Device, which hands out
 * Texture and Context objects; a Texture is a thin wrapper over a TextureStorage, and wrappers of
 * several devices can share one storage through an NT handle. The storage holds the pixels, the
 * map count and the keyed mutex state, guarded by its own mutex, and devices are told apart by the
 * serial in their DeviceCore. A desktop picture can stay pending in a storage and is drawn only
 * when its bytes are needed. Misuse of calls that return nothing is recorded through
 * count_violation.
 */
#include "platform/win/d3d11.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/base/clock.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/win/d3d11_sim.hpp"
#include "platform/win/d3d11_video.hpp"
#include "platform/win/dxgi.hpp"
#include "platform/win/dxgi_sim.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::win {

namespace sim {

namespace {

std::atomic<uint64_t> g_violations{0};
// Raised before use, so the first device gets serial 1 and the 0 that ReleaseSync stores matches
// no device.
std::atomic<uint64_t> g_device_serial{0};

// Allocated once and never deleted, so it can still be locked by threads or destructors that run
// after main returns.
std::mutex& violation_mu() {
  static auto* m = new std::mutex;
  return *m;
}
// Read and written only with violation_mu() held.
std::string& last_violation() {
  static auto* s = new std::string;
  return *s;
}

// Rounds up to a multiple of 256: 1 gives 256, 256 stays 256 and 257 gives 512.
uint32_t align256(uint64_t v) { return static_cast<uint32_t>((v + 255) / 256 * 256); }

}  // namespace

// The count rises before the text is stored, so another thread may briefly see the new count with
// the previous text.
void count_violation(const std::string& what) {
  ++g_violations;
  std::lock_guard lock(violation_mu());
  last_violation() = what;
}

// NV12 has one byte per pixel in a luma row, BGRA four. A width of 1366 gives 1536 for NV12 and,
// from 5464 bytes, 5632 for BGRA. Code that walks rows must step by this pitch and not by the
// width.
uint32_t row_pitch(DXGI_FORMAT format, uint32_t width) {
  return format == DXGI_FORMAT_NV12 ? align256(width) : align256(uint64_t(width) * 4);
}

// NV12 stores a half-height chroma plane after the luma plane, with the same pitch. For 1920x1080
// the pitch is 2048 and the size 2048 * 1080 * 3 / 2 = 3317760 bytes.
size_t storage_size(DXGI_FORMAT format, uint32_t pitch, uint32_t height) {
  return format == DXGI_FORMAT_NV12 ? size_t(pitch) * height * 3 / 2 : size_t(pitch) * height;
}

// The pixels start as zeros, and the pitch fixed here is the one that Map reports and the copies
// use.
std::shared_ptr<TextureStorage> new_storage(const D3D11_TEXTURE2D_DESC& desc, uint32_t adapter_index) {
  auto s = std::make_shared<TextureStorage>();
  s->desc = desc;
  s->adapter_index = adapter_index;
  s->pitch = row_pitch(desc.Format, desc.Width);
  s->bytes.assign(storage_size(desc.Format, s->pitch, desc.Height), 0);
  s->keyed = (desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX) != 0;
  return s;
}

// Turns a pending desktop picture into bytes; the caller holds mu. Whoever reads the bytes, or
// writes part of them, must call this first.
void TextureStorage::materialize_locked() {
  if (!pending) return;
  // Copied out because the reset on the next line destroys the original.
  const PendingDesktop p = *pending;
  pending.reset();
  // For another format the pending picture is dropped and the bytes stay as they were.
  if (desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM) return;
  // Rotations 2 and 4 swap the sides: a 1920x1080 desktop then gives a picture 1080 wide and 1920
  // high.
  const bool quarter = p.rotation == 2 || p.rotation == 4;
  const uint32_t pw = quarter ? p.desktop_height : p.desktop_width;
  const uint32_t ph = quarter ? p.desktop_width : p.desktop_height;
  // With equal sizes the picture is drawn straight into the texture, using the texture's padded
  // pitch.
  if (pw == desc.Width && ph == desc.Height) {
    winsim::draw_panel(p.output_id, p.n, p.qpc_us, p.desktop_width, p.desktop_height, p.rotation, bytes.data(), pitch);
    return;
  }
  // A picture of another size than the texture: the part that fits, the rest black.
  std::vector<uint8_t> picture(size_t(pw) * ph * 4);
  // Drawn at full size with tightly packed rows, because the texture may be smaller than the
  // picture.
  winsim::draw_panel(p.output_id, p.n, p.qpc_us, p.desktop_width, p.desktop_height, p.rotation, picture.data(),
                     size_t(pw) * 4);
  // Clears what an earlier picture left in the area the new one does not cover.
  std::fill(bytes.begin(), bytes.end(), 0);
  // A 1920x1080 picture in a 1280x1200 texture copies 1280 pixels of 1080 rows; the lower 120 rows
  // stay zero.
  const uint32_t w = std::min(pw, desc.Width), h = std::min(ph, desc.Height);
  for (uint32_t y = 0; y < h; ++y) std::memcpy(bytes.data() + size_t(y) * pitch, picture.data() + size_t(y) * pw * 4, size_t(w) * 4);
}

// A texture without a keyed mutex is open to each device. With one, access belongs to the device
// and not to the wrapper that acquired it, so a second Texture of the same device may be used
// meanwhile. The caller holds mu.
bool TextureStorage::accessible_by_locked(uint64_t device_serial) const {
  return !keyed || (km_owned && km_owner_device == device_serial);
}

namespace {

class Device;

// One device's view of a storage. It holds a reference to its device, so the device lives at least
// as long as its textures. Opening a shared handle makes another Texture over the same storage,
// and the wrapper's address is what identifies the holder of the keyed mutex.
class Texture final : public ComObject<ID3D11Texture2D, IDXGIResource1, IDXGIKeyedMutex> {
 public:
  Texture(ComPtr<ID3D11Device> device, std::shared_ptr<DeviceCore> core, std::shared_ptr<TextureStorage> storage)
      : device_(std::move(device)), core_(std::move(core)), storage_(std::move(storage)) {}

  HRESULT QueryInterface(REFIID riid, void** out) override {
    // The base class would answer for each interface in its list, so the keyed mutex has to be
    // refused here when the texture was made without one.
    if (riid == IDXGIKeyedMutex::iid && !storage_->keyed) {
      if (out) *out = nullptr;
      return out ? E_NOINTERFACE : E_POINTER;
    }
    return ComObject::QueryInterface(riid, out);
  }

  void GetDevice(ID3D11Device** device) override {
    // The reference added here is the caller's to release.
    device_->AddRef();
    *device = device_.get();
  }
  void GetType(D3D11_RESOURCE_DIMENSION* dimension) override { *dimension = D3D11_RESOURCE_DIMENSION_TEXTURE2D; }
  void GetDesc(D3D11_TEXTURE2D_DESC* desc) override { *desc = storage_->desc; }

  // The handle refers to the storage and not to this Texture, so the pixels stay alive while the
  // handle is open even if the texture is released. The security attributes, access mask and name
  // are not looked at.
  HRESULT CreateSharedHandle(const SECURITY_ATTRIBUTES*, DWORD, LPCWSTR, HANDLE* handle) override {
    if (auto code = winsim::fault("CreateSharedHandle")) return static_cast<HRESULT>(*code);
    if (!handle) return E_INVALIDARG;
    if (!(storage_->desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_NTHANDLE)) return E_INVALIDARG;
    *handle = insert_handle(std::make_shared<SharedTextureObject>(storage_));
    return S_OK;
  }

  // Waits by polling: each round takes the storage lock, tries to acquire, and lets go before
  // sleeping so that ReleaseSync can get in. Success needs the mutex to be free and its current
  // key to equal the requested one.
  HRESULT AcquireSync(uint64_t key, DWORD ms) override {
    if (auto code = winsim::fault("AcquireSync")) return static_cast<HRESULT>(*code);
    auto& clock = process_clock();
    const auto start = clock.mono_now();
    for (;;) {
      {
        std::lock_guard lock(storage_->mu);
        // A second acquire through the same wrapper fails at once; waiting would never end, since
        // only this wrapper can release.
        if (storage_->km_owned && storage_->km_owner == this) return E_FAIL;
        if (!storage_->km_owned && storage_->km_key == key) {
          storage_->km_owned = true;
          storage_->km_owner = this;
          storage_->km_owner_device = core_->serial;
          // The abandoned mark is read and cleared together, so just the first acquirer after the
          // loss is told. It holds the mutex all the same and must release it.
          const bool abandoned = std::exchange(storage_->km_abandoned, false);
          return abandoned ? WAIT_ABANDONED_HR : S_OK;
        }
      }
      const auto waited = clock.mono_now() - start;
      // The check comes after a try, so a timeout of 0 makes exactly one attempt.
      if (ms != INFINITE && waited >= std::chrono::milliseconds(ms)) return WAIT_TIMEOUT_HR;
      auto step = std::chrono::nanoseconds(std::chrono::milliseconds(1));
      // The last sleep is cut to the time left: with a timeout of 5 ms and 4.6 ms gone it sleeps
      // 0.4 ms. INFINITE is left out because it is a marker and not a number of milliseconds.
      if (ms != INFINITE) step = std::min(step, std::chrono::nanoseconds(std::chrono::milliseconds(ms)) - waited);
      clock.sleep_for(step);
    }
  }

  // The key given here is the one the next AcquireSync must name, which is how two sides take
  // turns: release with 1, and only a waiter for 1 goes on. Only the wrapper that acquired may
  // release, not another Texture of the same device.
  HRESULT ReleaseSync(uint64_t key) override {
    std::lock_guard lock(storage_->mu);
    if (!storage_->km_owned || storage_->km_owner != this) return E_FAIL;
    storage_->km_owned = false;
    storage_->km_owner = nullptr;
    storage_->km_owner_device = 0;
    storage_->km_key = key;
    return S_OK;
  }

  const std::shared_ptr<DeviceCore>& core() const { return core_; }
  const std::shared_ptr<TextureStorage>& storage() const { return storage_; }

 protected:
  // A holder that dies gives the mutex up and marks it abandoned. The key is left alone, so the
  // next acquirer must name the key this holder used. The lock is released before the members are
  // destroyed, which matters because the mutex lives in storage_.
  ~Texture() override {
    std::lock_guard lock(storage_->mu);
    if (storage_->km_owned && storage_->km_owner == this) {
      storage_->km_owned = false;
      storage_->km_owner = nullptr;
      storage_->km_abandoned = true;
    }
  }

  // Answers for the base interfaces, which the ComObject list does not name. Each cast goes
  // through a named interface, so a base that can be reached by two paths is not ambiguous.
  HRESULT extra_query(REFIID riid, void** out) override {
    if (riid == ID3D11Resource::iid) *out = static_cast<ID3D11Resource*>(static_cast<ID3D11Texture2D*>(this));
    else if (riid == ID3D11DeviceChild::iid) *out = static_cast<ID3D11DeviceChild*>(static_cast<ID3D11Texture2D*>(this));
    else if (riid == IDXGIResource::iid) *out = static_cast<IDXGIResource*>(static_cast<IDXGIResource1*>(this));
    else if (riid == IDXGIDeviceSubObject::iid)
      *out = static_cast<IDXGIDeviceSubObject*>(static_cast<IDXGIResource1*>(this));
    else if (riid == IDXGIObject::iid) *out = static_cast<IDXGIObject*>(static_cast<IDXGIResource1*>(this));
    else return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }

 private:
  // What an NT handle from CreateSharedHandle refers to.
  struct SharedTextureObject final : KernelObject {
    explicit SharedTextureObject(std::shared_ptr<TextureStorage> s) : storage(std::move(s)) {}
    std::shared_ptr<TextureStorage> storage;
  };
  // OpenSharedResource1 looks handles up by the private SharedTextureObject type.
  friend class Device;

  ComPtr<ID3D11Device> device_;
  std::shared_ptr<DeviceCore> core_;
  std::shared_ptr<TextureStorage> storage_;
};

// Gives null for a null pointer or for an object that is not a Texture; the callers test for it.
Texture* as_texture(IUnknown* p) { return p ? dynamic_cast<Texture*>(p) : nullptr; }

// State shared by every wrapper of a device's immediate context.
struct ContextCore {
  // Recursive, so one thread may nest Enter calls; each needs its own Leave.
  std::recursive_mutex mu;
  std::atomic<bool> protect{false};
  std::atomic<uint64_t> flushes{0};
};

// Each GetImmediateContext call makes a new wrapper, and ContextCore is what makes them act as one
// context: the lock, the protection flag and the flush count are shared.
class Context final : public ComObject<ID3D11DeviceContext, ID3D11Multithread> {
 public:
  Context(ComPtr<ID3D11Device> device, std::shared_ptr<DeviceCore> core, std::shared_ptr<ContextCore> cc)
      : device_(std::move(device)), core_(std::move(core)), cc_(std::move(cc)) {}

  void GetDevice(ID3D11Device** device) override {
    device_->AddRef();
    *device = device_.get();
  }

  // The call has no result, so misuse is counted as a violation. The checks up to the immutable
  // one also leave the destination untouched, while a keyed mutex not held or a mapped texture is
  // counted and the copy still goes ahead.
  void CopyResource(ID3D11Resource* dst_res, ID3D11Resource* src_res) override {
    Texture* dst = as_texture(dst_res);
    Texture* src = as_texture(src_res);
    if (!dst || !src) return count_violation("CopyResource: not a texture");
    if (dst->core()->serial != core_->serial || src->core()->serial != core_->serial)
      return count_violation("CopyResource: a texture of another device");
    auto& ds = *dst->storage();
    auto& ss = *src->storage();
    // Compares storages, not wrappers, since two Texture objects may share one. It also keeps the
    // lock below from taking the same mutex twice.
    if (&ds == &ss) return count_violation("CopyResource: source and destination are one texture");
    if (ds.desc.Width != ss.desc.Width || ds.desc.Height != ss.desc.Height || ds.desc.Format != ss.desc.Format)
      return count_violation("CopyResource: different sizes or formats");
    if (ds.desc.Usage == D3D11_USAGE_IMMUTABLE) return count_violation("CopyResource: into an immutable texture");
    // Takes both mutexes without deadlock, even when another thread copies the opposite way at the
    // same time.
    std::scoped_lock lock(ds.mu, ss.mu);
    if (!ss.accessible_by_locked(core_->serial) || !ds.accessible_by_locked(core_->serial))
      count_violation("CopyResource: keyed mutex not held by this device");
    if (ds.mapped || ss.mapped) count_violation("CopyResource: a mapped texture");
    // A picture not yet drawn is passed on as a description, so a chain of copies costs no drawing
    // until something reads the bytes.
    if (ss.pending) {
      ds.pending = ss.pending;  // the same picture, drawn when read
      return;
    }
    // An older pending picture must go, or the next read would draw it over the bytes copied here.
    ds.pending.reset();
    // Equal size and format mean an equal pitch, so the whole buffer can be copied at once.
    ds.bytes = ss.bytes;
  }

  HRESULT Map(ID3D11Resource* res, UINT subresource, D3D11_MAP type, UINT, D3D11_MAPPED_SUBRESOURCE* mapped) override {
    if (auto code = winsim::fault("Map")) return static_cast<HRESULT>(*code);
    Texture* t = as_texture(res);
    if (!t || !mapped || subresource != 0) return E_INVALIDARG;
    if (t->core()->serial != core_->serial) {
      count_violation("Map: a texture of another device");
      return E_INVALIDARG;
    }
    auto& s = *t->storage();
    // Only a staging texture with CPU read access can be mapped, and only for reading.
    if (s.desc.Usage != D3D11_USAGE_STAGING || !(s.desc.CPUAccessFlags & D3D11_CPU_ACCESS_READ) ||
        type != D3D11_MAP_READ)
      return E_INVALIDARG;
    std::lock_guard lock(s.mu);
    // One mapping at a time: a second Map before Unmap is refused.
    if (s.mapped) return E_INVALIDARG;
    // Pending pictures are drawn now, because the caller reads the bytes directly through pData.
    s.materialize_locked();
    // The storage lock ends with this call while the caller goes on using the pointer, so this
    // count is what tells later calls that the texture is mapped.
    ++s.mapped;
    mapped->pData = s.bytes.data();
    mapped->RowPitch = s.pitch;
    // For a 1920x1080 BGRA texture this is 7680 * 1080 = 8294400.
    mapped->DepthPitch = static_cast<UINT>(storage_size(s.desc.Format, s.pitch, s.desc.Height));
    return S_OK;
  }

  void Unmap(ID3D11Resource* res, UINT subresource) override {
    Texture* t = as_texture(res);
    if (!t || subresource != 0) return count_violation("Unmap: not a mapped texture");
    std::lock_guard lock(t->storage()->mu);
    if (!t->storage()->mapped) return count_violation("Unmap: not mapped");
    --t->storage()->mapped;
  }

  // Copies and updates take effect within their own call, so there is nothing to submit and only
  // the count moves.
  void Flush() override { ++cc_->flushes; }

  void UpdateSubresource(ID3D11Resource* res, UINT subresource, const D3D11_BOX* box, const void* data, UINT pitch,
                         UINT) override {
    Texture* t = as_texture(res);
    if (!t || subresource != 0 || !data) return count_violation("UpdateSubresource: bad arguments");
    if (t->core()->serial != core_->serial) return count_violation("UpdateSubresource: a texture of another device");
    auto& s = *t->storage();
    if (s.desc.Usage == D3D11_USAGE_IMMUTABLE || s.desc.Usage == D3D11_USAGE_DYNAMIC)
      return count_violation("UpdateSubresource: an immutable or dynamic texture");
    std::lock_guard lock(s.mu);
    if (!s.accessible_by_locked(core_->serial)) count_violation("UpdateSubresource: keyed mutex not held by this device");
    // The update may cover only part of the texture, so a pending picture is drawn first. Left
    // pending, it would be drawn over the new pixels at the next read.
    s.materialize_locked();
    const auto* src = static_cast<const uint8_t*>(data);
    if (s.desc.Format == DXGI_FORMAT_NV12) {
      if (box) return count_violation("UpdateSubresource: a box on an NV12 texture");
      // Luma and chroma rows in one run: a height of 1080 gives 1620 rows of Width bytes each.
      const uint32_t rows = s.desc.Height * 3 / 2;
      for (uint32_t y = 0; y < rows; ++y)
        std::memcpy(s.bytes.data() + size_t(y) * s.pitch, src + size_t(y) * pitch, s.desc.Width);
      return;
    }
    // No box means the whole texture.
    D3D11_BOX b = box ? *box : D3D11_BOX{0, 0, 0, s.desc.Width, s.desc.Height, 1};
    // Right and bottom are exclusive: left 10 and right 20 cover 10 pixels. An empty box counts as
    // a violation too.
    if (b.right > s.desc.Width || b.bottom > s.desc.Height || b.left >= b.right || b.top >= b.bottom)
      return count_violation("UpdateSubresource: box outside the texture");
    // The source data begins at the box's own corner, hence y - b.top; only the destination is
    // offset by left and top.
    for (uint32_t y = b.top; y < b.bottom; ++y)
      std::memcpy(s.bytes.data() + size_t(y) * s.pitch + size_t(b.left) * 4, src + size_t(y - b.top) * pitch,
                  size_t(b.right - b.left) * 4);
  }

  void Enter() override { cc_->mu.lock(); }
  void Leave() override { cc_->mu.unlock(); }
  // Returns the previous setting, which the exchange reads and replaces in one step.
  BOOL SetMultithreadProtected(BOOL protect) override { return cc_->protect.exchange(protect != FALSE) ? TRUE : FALSE; }
  BOOL GetMultithreadProtected() override { return cc_->protect.load() ? TRUE : FALSE; }

 protected:
  HRESULT extra_query(REFIID riid, void** out) override {
    if (riid == ID3D11DeviceChild::iid) {
      *out = static_cast<ID3D11DeviceChild*>(static_cast<ID3D11DeviceContext*>(this));
      AddRef();
      return S_OK;
    }
    // The video interface is there only when the device has video support. The reference for the
    // caller comes from make_video_context, so none is added here.
    if (riid == ID3D11VideoContext::iid && core_->video()) return make_video_context(device_, out);
    return E_NOINTERFACE;
  }

 private:
  ComPtr<ID3D11Device> device_;
  std::shared_ptr<DeviceCore> core_;
  std::shared_ptr<ContextCore> cc_;
};

// Accepts just the descriptions the simulation can back: single-level, single-sample BGRA or NV12
// textures from 1 to 16384 pixels a side. Unknown flag bits are refused and not ignored.
HRESULT check_texture_desc(const D3D11_TEXTURE2D_DESC& d, const D3D11_SUBRESOURCE_DATA* initial) {
  if (d.Width == 0 || d.Height == 0 || d.Width > 16384 || d.Height > 16384) return E_INVALIDARG;
  if (d.MipLevels != 1 || d.ArraySize != 1 || d.SampleDesc.Count != 1 || d.SampleDesc.Quality != 0) return E_INVALIDARG;
  if (d.Format == DXGI_FORMAT_NV12) {
    // Chroma is stored at half size in both directions, so an odd side would leave half a sample.
    if (d.Width % 2 || d.Height % 2) return E_INVALIDARG;
  } else if (d.Format != DXGI_FORMAT_B8G8R8A8_UNORM) {
    return E_INVALIDARG;
  }
  const UINT known_bind = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET | D3D11_BIND_UNORDERED_ACCESS |
                          D3D11_BIND_DECODER | D3D11_BIND_VIDEO_ENCODER;
  if (d.BindFlags & ~known_bind) return E_INVALIDARG;
  const UINT cpu = D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE;
  if (d.CPUAccessFlags & ~cpu) return E_INVALIDARG;
  const UINT known_misc =
      D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
  if (d.MiscFlags & ~known_misc) return E_INVALIDARG;
  const bool shared = d.MiscFlags & D3D11_RESOURCE_MISC_SHARED;
  const bool keyed = d.MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;
  const bool nt = d.MiscFlags & D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
  // A texture is shared either plainly or with a keyed mutex, not both, and the NT handle flag is
  // only valid on top of one of the two.
  if (shared && keyed) return E_INVALIDARG;
  if (nt && !shared && !keyed) return E_INVALIDARG;
  switch (d.Usage) {
    case D3D11_USAGE_DEFAULT:
      if (d.CPUAccessFlags) return E_INVALIDARG;
      break;
    case D3D11_USAGE_IMMUTABLE:
      // An immutable texture cannot be written later, so it must bring its contents along.
      if (!initial || d.CPUAccessFlags || d.MiscFlags) return E_INVALIDARG;
      break;
    case D3D11_USAGE_DYNAMIC:
      if (d.CPUAccessFlags != D3D11_CPU_ACCESS_WRITE || d.MiscFlags ||
          (d.BindFlags & ~D3D11_BIND_SHADER_RESOURCE))
        return E_INVALIDARG;
      break;
    case D3D11_USAGE_STAGING:
      // Staging textures serve CPU access alone: they need a CPU flag and may be neither bound nor
      // shared.
      if (d.BindFlags || !d.CPUAccessFlags || d.MiscFlags) return E_INVALIDARG;
      break;
    default:
      return E_INVALIDARG;
  }
  return S_OK;
}

// Owns the DeviceCore, whose serial ties textures and contexts to it, and the ContextCore. It
// keeps no Context object, because a Context holds a reference to its device and the two would
// keep each other alive.
class Device final : public ComObject<ID3D11Device1, IDXGIDevice> {
 public:
  explicit Device(std::shared_ptr<DeviceCore> core) : core_(std::move(core)), cc_(std::make_shared<ContextCore>()) {}

  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                          ID3D11Texture2D** texture) override {
    if (auto code = winsim::fault("CreateTexture2D")) return static_cast<HRESULT>(*code);
    if (!desc) return E_INVALIDARG;
    if (const HRESULT hr = check_texture_desc(*desc, initial); FAILED(hr)) return hr;
    if (!texture) return S_FALSE;  // the description is valid; nothing was asked to be made
    auto storage = new_storage(*desc, core_->adapter_index);
    if (initial) {
      if (!initial->pSysMem) return E_INVALIDARG;
      const auto* src = static_cast<const uint8_t*>(initial->pSysMem);
      // The same layout rule as in storage_size: NV12 brings its chroma rows right after the luma
      // rows.
      const uint32_t rows = desc->Format == DXGI_FORMAT_NV12 ? desc->Height * 3 / 2 : desc->Height;
      const size_t row_bytes = desc->Format == DXGI_FORMAT_NV12 ? desc->Width : size_t(desc->Width) * 4;
      // Copied row by row because the caller's pitch and the storage's padded pitch may differ.
      for (uint32_t y = 0; y < rows; ++y)
        std::memcpy(storage->bytes.data() + size_t(y) * storage->pitch, src + size_t(y) * initial->SysMemPitch,
                    row_bytes);
    }
    *texture = make_texture(self(), std::move(storage)).detach();
    return S_OK;
  }

  void GetImmediateContext(ID3D11DeviceContext** context) override {
    *context = static_cast<ID3D11DeviceContext*>(new Context(self(), core_, cc_));
  }
  D3D_FEATURE_LEVEL GetFeatureLevel() override { return core_->level; }
  UINT GetCreationFlags() override { return core_->flags; }

  // Wraps the storage behind the handle in a new Texture of this device, so both devices see the
  // same pixels and the same keyed mutex.
  HRESULT OpenSharedResource1(HANDLE handle, REFIID riid, void** resource) override {
    if (auto code = winsim::fault("OpenSharedResource1")) return static_cast<HRESULT>(*code);
    if (!resource) return E_INVALIDARG;
    *resource = nullptr;
    auto shared = lookup_handle_as<Texture::SharedTextureObject>(handle);
    // Sharing works only between devices of one adapter.
    if (!shared || shared->storage->adapter_index != core_->adapter_index) return E_INVALIDARG;
    auto texture = make_texture(self(), shared->storage);
    // The query adds the caller's reference and the local pointer drops its own on return, so a
    // refused interface leaves no texture behind.
    return texture->QueryInterface(riid, resource);
  }

  HRESULT GetAdapter(IDXGIAdapter** adapter) override {
    if (auto code = winsim::fault("GetAdapter")) return static_cast<HRESULT>(*code);
    if (!adapter) return E_INVALIDARG;
    return make_adapter(core_->adapter_index, IDXGIAdapter::iid, reinterpret_cast<void**>(adapter));
  }

  const std::shared_ptr<DeviceCore>& core() const { return core_; }
  std::shared_ptr<ContextCore> context_core() const { return cc_; }

 protected:
  HRESULT extra_query(REFIID riid, void** out) override {
    if (riid == ID3D11Device::iid) *out = static_cast<ID3D11Device*>(static_cast<ID3D11Device1*>(this));
    else if (riid == IDXGIObject::iid) *out = static_cast<IDXGIObject*>(static_cast<IDXGIDevice*>(this));
    else if (riid == ID3D11VideoDevice::iid && core_->video()) return make_video_device(self(), out);
    else return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }

 private:
  // attach takes over a reference without adding one, so AddRef comes first; otherwise releasing
  // the pointer would take away a reference held by someone else.
  ComPtr<ID3D11Device> self() {
    AddRef();
    return ComPtr<ID3D11Device>::attach(static_cast<ID3D11Device1*>(this));
  }

  std::shared_ptr<DeviceCore> core_;
  std::shared_ptr<ContextCore> cc_;
};

}  // namespace

ComPtr<ID3D11Texture2D> make_texture(const ComPtr<ID3D11Device>& device, std::shared_ptr<TextureStorage> storage) {
  auto core = device_core(device.get());
  return ComPtr<ID3D11Texture2D>::attach(new Texture(device, std::move(core), std::move(storage)));
}

// Null for a null pointer or for a device that was not made here.
std::shared_ptr<DeviceCore> device_core(IUnknown* device) {
  auto* d = device ? dynamic_cast<Device*>(device) : nullptr;
  return d ? d->core() : nullptr;
}

std::shared_ptr<TextureStorage> texture_storage(IUnknown* texture) {
  auto* t = as_texture(texture);
  return t ? t->storage() : nullptr;
}

std::shared_ptr<DeviceCore> texture_device(IUnknown* texture) {
  auto* t = as_texture(texture);
  return t ? t->core() : nullptr;
}

}  // namespace sim

// Validates in a fixed order, with fault rules ahead of the argument checks, then builds the core,
// the device and, if asked, the context.
HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver_type, HMODULE, UINT flags,
                          const D3D_FEATURE_LEVEL* feature_levels, UINT levels, UINT sdk_version,
                          ID3D11Device** device, D3D_FEATURE_LEVEL* feature_level,
                          ID3D11DeviceContext** immediate_context) {
  // Cleared first, so that a failing return leaves null outputs and not stale pointers.
  if (device) *device = nullptr;
  if (immediate_context) *immediate_context = nullptr;
  const winsim::DisplayWorld world = winsim::display_world();
  std::optional<uint32_t> index;
  if (adapter) index = sim::adapter_index(adapter);
  // The name fault rules are matched against: that of the given adapter, that of adapter 0 when
  // none is given, and empty when the adapter is not known.
  const std::string adapter_name =
      index && *index < world.adapters.size() ? world.adapters[*index].name
                                              : (!adapter && !world.adapters.empty() ? world.adapters[0].name : "");
  const auto hit = winsim::fault_effect("D3D11CreateDevice", adapter_name);
  if (hit.kind == winsim::FaultKind::fail) return static_cast<HRESULT>(hit.code);
  // This kind of fault reports success while the outputs stay null.
  if (hit.kind == winsim::FaultKind::null) return S_OK;
  if (sdk_version != D3D11_SDK_VERSION) return E_INVALIDARG;
  // A given adapter needs the driver type UNKNOWN, and no adapter needs a concrete type, of which
  // only HARDWARE is simulated.
  if (adapter && driver_type != D3D_DRIVER_TYPE_UNKNOWN) return E_INVALIDARG;
  if (!adapter && driver_type == D3D_DRIVER_TYPE_UNKNOWN) return E_INVALIDARG;
  if (!adapter && driver_type != D3D_DRIVER_TYPE_HARDWARE) return DXGI_ERROR_UNSUPPORTED;
  const UINT known = D3D11_CREATE_DEVICE_SINGLETHREADED | D3D11_CREATE_DEVICE_DEBUG | 0x4 | 0x8 |
                     D3D11_CREATE_DEVICE_BGRA_SUPPORT | 0x80 | 0x100 | 0x200 | D3D11_CREATE_DEVICE_VIDEO_SUPPORT;
  if (flags & ~known) return E_INVALIDARG;
  if (adapter && !index) return E_INVALIDARG;
  const uint32_t ai = index.value_or(0);
  if (ai >= world.adapters.size()) return DXGI_ERROR_UNSUPPORTED;
  if ((flags & D3D11_CREATE_DEVICE_VIDEO_SUPPORT) && !world.adapters[ai].video) return DXGI_ERROR_UNSUPPORTED;
  D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_1;
  if (feature_levels && levels) {
    const auto* end = feature_levels + levels;
    // Takes the first level in the caller's order that lies between 9_1 and 11_1: a list of 12_0,
    // 11_0 gives 11_0. Without a list the level is 11_1.
    const auto* it = std::find_if(feature_levels, end, [](D3D_FEATURE_LEVEL l) {
      return l >= D3D_FEATURE_LEVEL_9_1 && l <= D3D_FEATURE_LEVEL_11_1;
    });
    if (it == end) return E_INVALIDARG;
    level = *it;
  }
  if (feature_level) *feature_level = level;
  auto core = std::make_shared<sim::DeviceCore>();
  core->serial = ++sim::g_device_serial;
  core->adapter_index = ai;
  core->adapter_name = world.adapters[ai].name;
  core->flags = flags;
  core->level = level;
  auto dev = ComPtr<ID3D11Device>::attach(static_cast<ID3D11Device1*>(new sim::Device(core)));
  if (immediate_context) {
    const auto ctx_hit = winsim::fault_effect("D3D11CreateDevice.ImmediateContext", adapter_name);
    // On this return dev releases the new device, and the caller's device pointer is still null.
    if (ctx_hit.kind == winsim::FaultKind::fail) return static_cast<HRESULT>(ctx_hit.code);
    // For the other fault kinds the context stays null while the call goes on to succeed.
    if (ctx_hit.kind == winsim::FaultKind::none) dev->GetImmediateContext(immediate_context);
  }
  // Hands over the only reference. When no device was asked for, dev drops it instead, and the
  // context keeps the device alive.
  if (device) *device = dev.detach();
  // S_FALSE tells a caller that asked for neither object that its arguments were accepted.
  return device || immediate_context ? S_OK : S_FALSE;
}

}  // namespace kv::win

namespace kv::winsim {
uint64_t d3d_violations() { return win::sim::g_violations.load(); }
std::string last_d3d_violation() {
  // The text is copied out under the lock, since another thread may replace it at any moment.
  std::lock_guard lock(win::sim::violation_mu());
  return win::sim::last_violation();
}
}  // namespace kv::winsim
