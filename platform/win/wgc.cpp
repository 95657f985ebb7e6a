/*
 * Simulates monitor lookup and Windows Graphics Capture on top of the winsim display world. A
 * wrapped D3D11 device makes a frame pool, a monitor makes an item, and the pool turns that item
 * into a session whose StartCapture begins filling the queue. The pool, its sessions and its
 * frames share one PoolState, guarded by its mutex and kept alive by shared_ptr, so a frame may
 * outlive its pool. No thread produces frames: new presents are noticed when a caller asks for the
 * next frame or gives one back.
 */
#include "platform/win/wgc.hpp"

#include <deque>
#include <mutex>

#include "platform/base/clock.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/win/d3d11_sim.hpp"
#include "platform/win/dxgi_sim.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_machine.hpp"

namespace kv::win {

// Returns the output containing the point. Otherwise the flag picks the nearest output or the
// primary one, and with any other flag, or with no outputs, the result is null. The world is a
// local snapshot that must stay alive while `best` points into it.
HMONITOR MonitorFromPoint(POINT point, DWORD flags) {
  const winsim::DisplayWorld world = winsim::display_world();
  const winsim::DisplayOutput* best = nullptr;
  int64_t best_distance = INT64_MAX;
  for (const auto& o : world.outputs) {
    // Right and bottom are exclusive, computed in 64 bits so that large coordinates can't
    // overflow. With left 0 and width 1920, x = 1919 is inside (dx 0) and x = 1920 is one pixel
    // away (dx 1).
    const int64_t right = int64_t(o.left) + o.width, bottom = int64_t(o.top) + o.height;
    const int64_t dx = point.x < o.left ? o.left - point.x : (point.x >= right ? point.x - right + 1 : 0);
    const int64_t dy = point.y < o.top ? o.top - point.y : (point.y >= bottom ? point.y - bottom + 1 : 0);
    if (dx == 0 && dy == 0) return sim::monitor_of(o.id);
    // Squared distance is enough for comparing, and the strict test keeps the earlier output on a
    // tie.
    if (dx * dx + dy * dy < best_distance) {
      best_distance = dx * dx + dy * dy;
      best = &o;
    }
  }
  if (flags == MONITOR_DEFAULTTONEAREST && best) return sim::monitor_of(best->id);
  if (flags == MONITOR_DEFAULTTOPRIMARY && !world.outputs.empty()) {
    // The primary output is the one at the origin; if none sits there, the first in the list
    // stands in.
    for (const auto& o : world.outputs)
      if (o.left == 0 && o.top == 0) return sim::monitor_of(o.id);
    return sim::monitor_of(world.outputs.front().id);
  }
  return nullptr;
}

namespace wgc {

namespace {

// Answers a query for IInspectable, which the ComObject interface lists below leave out. Path
// names the interface to cast through, because a class with several WinRT interfaces can hold more
// than one IInspectable base and a direct cast would be ambiguous. The reference added here
// belongs to the caller.
template <class Self, class Path>
HRESULT answer_inspectable(Self* self, REFIID riid, void** out) {
  if (riid != IInspectable::iid) return E_NOINTERFACE;
  *out = static_cast<IInspectable*>(static_cast<Path*>(self));
  self->AddRef();
  return S_OK;
}

// Multiplies before dividing to keep the fraction, in 128 bits because ticks * 10,000,000 leaves
// the int64 range above about 9.2e11 ticks, roughly 25 hours at 10 MHz. At 3 MHz, 3 ticks give 10
// units.
int64_t ticks_to_100ns(int64_t ticks) {
  return static_cast<int64_t>(static_cast<__int128>(ticks) * 10'000'000 / winsim::qpc_frequency());
}

// Carries an ID3D11Device through the WinRT-style API. GetInterface passes the query to the
// wrapped device, and Close releases nothing, so the device stays reachable until the wrapper
// itself goes.
class DeviceWrapper final : public ComObject<IDirect3DDevice, IClosable, IDirect3DDxgiInterfaceAccess> {
 public:
  explicit DeviceWrapper(ComPtr<ID3D11Device> device) : device_(std::move(device)) {}
  HRESULT Close() override { return S_OK; }
  HRESULT GetInterface(REFIID riid, void** object) override { return device_->QueryInterface(riid, object); }
  const ComPtr<ID3D11Device>& device() const { return device_; }

 protected:
  HRESULT extra_query(REFIID riid, void** out) override {
    return answer_inspectable<DeviceWrapper, IDirect3DDevice>(this, riid, out);
  }

 private:
  ComPtr<ID3D11Device> device_;
};

class Item final : public ComObject<IGraphicsCaptureItem> {
 public:
  Item(uint32_t output_id, SizeInt32 size) : output_id_(output_id), size_(size) {}
  HRESULT get_Size(SizeInt32* size) override {
    if (!size) return E_POINTER;
    const winsim::DisplayWorld world = winsim::display_world();
    std::lock_guard lock(mu_);
    // The size follows the output while it exists; once it is gone, the last size seen is reported
    // instead of an error. The mutex covers this cached value, which concurrent callers may
    // update.
    if (const auto* o = world.output_by_id(output_id_))
      size_ = SizeInt32{static_cast<int32_t>(o->width), static_cast<int32_t>(o->height)};
    *size = size_;
    return S_OK;
  }
  uint32_t output_id() const { return output_id_; }

 protected:
  HRESULT extra_query(REFIID riid, void** out) override {
    return answer_inspectable<Item, IGraphicsCaptureItem>(this, riid, out);
  }

 private:
  std::mutex mu_;
  uint32_t output_id_;
  SizeInt32 size_;
};

// One present waiting in the pool. The output size is stored with it, so a later mode change
// doesn't alter the content size the frame reports.
struct Queued {
  winsim::Present present;
  uint32_t content_width = 0;
  uint32_t content_height = 0;
};

// The state a pool shares with its session and its frames.
struct PoolState {
  std::mutex mu;
  ComPtr<ID3D11Device> device;
  int32_t buffers = 0;
  SizeInt32 size{};
  bool closed = false;
  bool capturing = false;
  uint32_t output_id = 0;
  // Number of the newest present already looked at, whether it was queued or dropped.
  std::optional<uint64_t> last_n;
  // Buffers taken: queued entries plus frames handed out and not yet closed. Queueing stops when
  // this reaches `buffers`.
  int32_t in_use = 0;
  std::deque<Queued> queue;

  // Takes the output's presents since the last look into free buffers; call with mu held.
  void take_presents_locked() {
    if (closed || !capturing) return;
    const winsim::DisplayWorld world = winsim::display_world();
    const winsim::DisplayOutput* out = world.output_by_id(output_id);
    if (!out) {
      capturing = false;  // the monitor went away: the capture ends
      return;
    }
    const winsim::Present latest = winsim::latest_present(*out, process_clock().mono_now());
    // Presents made while the secure desktop is up are marked as seen without being queued, so
    // they don't appear after it goes away.
    if (world.secure_desktop) {
      last_n = latest.n;
      return;
    }
    if (last_n && latest.n <= *last_n) return;
    // Queues the missed presents oldest first until the buffers run out; the rest are lost,
    // because last_n still moves to the newest. With 2 free buffers, last_n 10 and latest 14, it
    // queues 11 and 12 and drops 13 and 14.
    for (uint64_t n = last_n ? *last_n + 1 : latest.n; n <= latest.n && in_use < buffers; ++n) {
      queue.push_back(Queued{winsim::present_record(*out, n), out->width, out->height});
      ++in_use;
    }
    last_n = latest.n;
  }

  // Begins capture with mu held. The present already on screen is queued at once, so the first
  // frame doesn't wait for the screen to change. If the output is gone, capturing stays off and
  // nothing is queued.
  void start_locked() {
    const winsim::DisplayWorld world = winsim::display_world();
    const winsim::DisplayOutput* out = world.output_by_id(output_id);
    if (!out) return;
    capturing = true;
    const winsim::Present latest = winsim::latest_present(*out, process_clock().mono_now());
    if (in_use < buffers) {
      queue.push_back(Queued{latest, out->width, out->height});
      ++in_use;
    }
    last_n = latest.n;
  }
};

// Gives access to a frame's texture. It holds its own reference, so a surface obtained earlier
// keeps the texture alive after the frame is closed.
class Surface final : public ComObject<IDirect3DSurface, IDirect3DDxgiInterfaceAccess> {
 public:
  explicit Surface(ComPtr<ID3D11Texture2D> texture) : texture_(std::move(texture)) {}
  HRESULT GetInterface(REFIID riid, void** object) override {
    if (auto code = winsim::fault("GetInterface")) return static_cast<HRESULT>(*code);
    return texture_->QueryInterface(riid, object);
  }

 protected:
  HRESULT extra_query(REFIID riid, void** out) override {
    return answer_inspectable<Surface, IDirect3DSurface>(this, riid, out);
  }

 private:
  ComPtr<ID3D11Texture2D> texture_;
};

class Frame final : public ComObject<IDirect3D11CaptureFrame, IClosable> {
 public:
  // Runs with the pool's mutex held by TryGetNextFrame, so it must not lock it again. The texture
  // has the pool's fixed size, while the content size comes from the output and may differ.
  Frame(std::shared_ptr<PoolState> pool, const Queued& q) : pool_(std::move(pool)), q_(q) {
    D3D11_TEXTURE2D_DESC td{static_cast<UINT>(pool_->size.Width), static_cast<UINT>(pool_->size.Height), 1, 1,
                            DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                            D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, 0, 0};
    auto core = sim::device_core(pool_->device.get());
    auto storage = sim::new_storage(td, core ? core->adapter_index : 0);
    // No pixels are copied here; the storage records which present of which output it stands for.
    storage->pending = sim::PendingDesktop{pool_->output_id, q.present.n, q.present.qpc_us, q.content_width,
                                           q.content_height, winsim::kRotationIdentity};
    texture_ = sim::make_texture(pool_->device, std::move(storage));
  }

  HRESULT get_Surface(IDirect3DSurface** surface) override {
    if (!surface) return E_POINTER;
    if (closed_) return RO_E_CLOSED;
    *surface = new Surface(texture_);
    return S_OK;
  }
  HRESULT get_SystemRelativeTime(TimeSpan* time) override {
    if (!time) return E_POINTER;
    if (closed_) return RO_E_CLOSED;
    time->Duration = ticks_to_100ns(q_.present.qpc_ticks);
    return S_OK;
  }
  HRESULT get_ContentSize(SizeInt32* size) override {
    if (!size) return E_POINTER;
    if (closed_) return RO_E_CLOSED;
    *size = SizeInt32{static_cast<int32_t>(q_.content_width), static_cast<int32_t>(q_.content_height)};
    return S_OK;
  }
  HRESULT Close() override {
    give_back();
    return S_OK;
  }

 protected:
  ~Frame() override { give_back(); }
  HRESULT extra_query(REFIID riid, void** out) override {
    return answer_inspectable<Frame, IDirect3D11CaptureFrame>(this, riid, out);
  }

 private:
  // Returns the buffer to the pool once, whether Close, the destructor or both get here. It takes
  // the pool's mutex, so the last reference to a frame must not be dropped while that mutex is
  // held.
  void give_back() {
    std::lock_guard lock(pool_->mu);
    if (closed_) return;
    closed_ = true;
    // Presents up to now were taken with this buffer still in use.
    pool_->take_presents_locked();
    // Freed after the look at new presents, not before. With one buffer held while presents 6 and
    // 7 arrive, both are dropped and the next frame is 8 or later; freeing first would let 6 in.
    --pool_->in_use;
  }

  std::shared_ptr<PoolState> pool_;
  Queued q_;
  ComPtr<ID3D11Texture2D> texture_;
  bool closed_ = false;
};

class Session final
    : public ComObject<IGraphicsCaptureSession, IGraphicsCaptureSession2, IGraphicsCaptureSession3, IClosable> {
 public:
  Session(std::shared_ptr<PoolState> pool, uint32_t output_id) : pool_(std::move(pool)), output_id_(output_id) {}

  HRESULT StartCapture() override {
    if (auto code = winsim::fault("StartCapture")) return static_cast<HRESULT>(*code);
    std::lock_guard lock(pool_->mu);
    if (closed_ || pool_->closed) return RO_E_CLOSED;
    // A session starts once; a second call fails even if the monitor has since gone away.
    if (started_) return E_ILLEGAL_METHOD_CALL;
    started_ = true;
    pool_->output_id = output_id_;
    pool_->start_locked();
    return S_OK;
  }
  HRESULT get_IsCursorCaptureEnabled(bool* value) override {
    if (!value) return E_POINTER;
    *value = cursor_;
    return S_OK;
  }
  HRESULT put_IsCursorCaptureEnabled(bool value) override {
    if (auto code = winsim::fault("IsCursorCaptureEnabled")) return static_cast<HRESULT>(*code);
    cursor_ = value;
    return S_OK;
  }
  HRESULT get_IsBorderRequired(bool* value) override {
    if (!value) return E_POINTER;
    *value = border_;
    return S_OK;
  }
  HRESULT put_IsBorderRequired(bool value) override {
    if (auto code = winsim::fault("IsBorderRequired")) return static_cast<HRESULT>(*code);
    // Where the world lacks the border toggle, the call still succeeds but the value stays as it
    // was, so a caller has to read it back to know.
    if (winsim::display_world().wgc_border_toggle) border_ = value;
    return S_OK;
  }
  HRESULT Close() override {
    std::lock_guard lock(pool_->mu);
    closed_ = true;
    // Stops new presents from being taken. Those already queued can still be fetched, since the
    // pool itself stays open.
    pool_->capturing = false;
    return S_OK;
  }

 protected:
  HRESULT extra_query(REFIID riid, void** out) override {
    return answer_inspectable<Session, IGraphicsCaptureSession>(this, riid, out);
  }

 private:
  std::shared_ptr<PoolState> pool_;
  uint32_t output_id_;
  bool started_ = false;
  bool closed_ = false;
  bool cursor_ = true;
  bool border_ = true;
};

class Pool final : public ComObject<IDirect3D11CaptureFramePool, IClosable> {
 public:
  explicit Pool(std::shared_ptr<PoolState> state) : state_(std::move(state)) {}

  HRESULT TryGetNextFrame(IDirect3D11CaptureFrame** frame) override {
    if (!frame) return E_POINTER;
    *frame = nullptr;
    const auto hit = winsim::fault_effect("TryGetNextFrame");
    if (hit.kind == winsim::FaultKind::fail) return static_cast<HRESULT>(hit.code);
    std::lock_guard lock(state_->mu);
    if (state_->closed) return RO_E_CLOSED;
    // The injected "null" result looks like an ordinary empty poll: success with a null frame.
    // Callers must therefore test the pointer as well as the HRESULT.
    if (hit.kind == winsim::FaultKind::null) return S_OK;
    state_->take_presents_locked();
    if (state_->queue.empty()) return S_OK;
    // The entry's buffer passes from the queue to the frame, so in_use doesn't change here; it
    // drops when the frame is given back.
    const Queued q = state_->queue.front();
    state_->queue.pop_front();
    *frame = new Frame(state_, q);
    return S_OK;
  }

  HRESULT CreateCaptureSession(IGraphicsCaptureItem* item, IGraphicsCaptureSession** session) override {
    if (auto code = winsim::fault("CreateCaptureSession")) return static_cast<HRESULT>(*code);
    if (!session) return E_POINTER;
    *session = nullptr;
    // Accepts items created by this code; a null or foreign implementation gives E_INVALIDARG. The
    // output id is needed from the concrete class.
    auto* it = item ? dynamic_cast<Item*>(item) : nullptr;
    if (!it) return E_INVALIDARG;
    std::lock_guard lock(state_->mu);
    if (state_->closed) return RO_E_CLOSED;
    *session = new Session(state_, it->output_id());
    return S_OK;
  }

  HRESULT Close() override {
    std::lock_guard lock(state_->mu);
    if (!state_->closed) {
      state_->closed = true;
      state_->capturing = false;
      // Queued entries give their buffers back here, while frames still held return theirs on
      // their own. With in_use 3 and 2 entries queued, 1 remains for the outstanding frame.
      state_->in_use -= static_cast<int32_t>(state_->queue.size());
      state_->queue.clear();
    }
    return S_OK;
  }

 protected:
  HRESULT extra_query(REFIID riid, void** out) override {
    return answer_inspectable<Pool, IDirect3D11CaptureFramePool>(this, riid, out);
  }

 private:
  std::shared_ptr<PoolState> state_;
};

}  // namespace

HRESULT GraphicsCaptureSession::IsSupported(bool* supported) {
  if (auto code = winsim::fault("IsSupported")) return static_cast<HRESULT>(*code);
  if (!supported) return E_POINTER;
  *supported = winsim::display_world().wgc_supported;
  return S_OK;
}

HRESULT GraphicsCaptureItem::CreateForMonitor(HMONITOR monitor, REFIID riid, void** item) {
  if (auto code = winsim::fault("CreateForMonitor")) return static_cast<HRESULT>(*code);
  if (!item) return E_POINTER;
  *item = nullptr;
  // A process running as LocalSystem is refused before the monitor handle is even looked at.
  if (winsim::is_local_system(winsim::process_user())) return E_ACCESSDENIED;
  const auto id = sim::monitor_output_id(monitor);
  const winsim::DisplayWorld world = winsim::display_world();
  const winsim::DisplayOutput* out = id ? world.output_by_id(*id) : nullptr;
  if (!out) return E_INVALIDARG;
  // attach takes over the new object's first reference. QueryInterface adds the caller's, and if
  // it fails the item is destroyed when `it` goes out of scope.
  auto it = ComPtr<IGraphicsCaptureItem>::attach(
      new Item(out->id, SizeInt32{static_cast<int32_t>(out->width), static_cast<int32_t>(out->height)}));
  return it->QueryInterface(riid, item);
}

HRESULT Direct3D11CaptureFramePool::CreateFreeThreaded(IDirect3DDevice* device, DirectXPixelFormat format,
                                                       int32_t buffers, SizeInt32 size,
                                                       IDirect3D11CaptureFramePool** pool) {
  if (auto code = winsim::fault("CreateFreeThreaded")) return static_cast<HRESULT>(*code);
  if (!pool) return E_POINTER;
  *pool = nullptr;
  auto* wrapper = device ? dynamic_cast<DeviceWrapper*>(device) : nullptr;
  // Needs a device wrapped by CreateDirect3D11DeviceFromDXGIDevice, the BGRA8 format that Frame
  // uses for its textures, at least one buffer and a positive size.
  if (!wrapper || format != DirectXPixelFormat_B8G8R8A8UIntNormalized || buffers < 1 || size.Width <= 0 ||
      size.Height <= 0)
    return E_INVALIDARG;
  auto state = std::make_shared<PoolState>();
  state->device = wrapper->device();
  state->buffers = buffers;
  state->size = size;
  *pool = new Pool(std::move(state));
  return S_OK;
}

HRESULT CreateDirect3D11DeviceFromDXGIDevice(IDXGIDevice* device, IInspectable** wrapper) {
  if (auto code = winsim::fault("CreateDirect3D11DeviceFromDXGIDevice")) return static_cast<HRESULT>(*code);
  if (!wrapper) return E_POINTER;
  *wrapper = nullptr;
  ComPtr<ID3D11Device> d3d;
  // The device must be known to the simulation and also expose ID3D11Device; that second reference
  // is what the wrapper keeps.
  if (!device || !sim::device_core(device) || FAILED(device->QueryInterface(ID3D11Device::iid, d3d.put_void())))
    return E_INVALIDARG;
  *wrapper = static_cast<IInspectable*>(static_cast<IDirect3DDevice*>(new DeviceWrapper(std::move(d3d))));
  return S_OK;
}

}  // namespace wgc
}  // namespace kv::win
