/*
 * Serves DXGI factories, adapters, outputs and desktop duplications from the simulated display
 * world. CreateDXGIFactory1 gives a Factory, which makes Adapters, which make Outputs, which make
 * Duplications. Adapters and outputs keep just indexes and ids and look them up in a fresh
 * snapshot of the world on a call, so they can outlive what they describe. A Duplication also
 * keeps the counters it last saw and compares them with new snapshots to find frames or lost
 * access; its caller alternates AcquireNextFrame and ReleaseFrame. Process-wide counts behind one
 * mutex feed the per-output limit and the winsim queries at the end.
 */
#include "platform/win/dxgi.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/base/clock.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/sim/sim_display_config.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/d3d11_sim.hpp"
#include "platform/win/dxgi_sim.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::win {

namespace sim {

namespace {

constexpr uintptr_t kMonitorBase = 0x7e0000;

// Fills a fixed WCHAR array and keeps it NUL-terminated: the array is zeroed first and at most N -
// 1 units are copied, so DeviceName[32] takes up to 31. Text that does not convert from UTF-8
// leaves an empty string.
template <size_t N>
void copy_wide(WCHAR (&dst)[N], std::string_view text) {
  std::fill(std::begin(dst), std::end(dst), u'\0');
  const std::u16string w = utf8_to_utf16(text).value_or(u"");
  std::copy_n(w.begin(), std::min(w.size(), N - 1), dst);
}

// Live duplications per output id.
struct DuplicationCounts {
  std::mutex mu;
  // An entry is erased when its count falls to zero, so a missing id means no live duplication.
  // The frames map below is not reduced when a duplication ends.
  std::map<uint32_t, int> live;
  std::map<uint32_t, uint64_t> frames;  // frames handed out, per output
};
// The object is deliberately left on the heap and not destroyed at exit, so a Duplication released
// during static destruction can still lock the mutex.
DuplicationCounts& dup_counts() {
  static auto* c = new DuplicationCounts;
  return *c;
}

class Duplication final : public ComObject<IDXGIOutputDuplication> {
 public:
  // Takes its starting counters from the same snapshot that DuplicateOutput checked. A mode change
  // between that snapshot and the first acquire therefore counts as lost access, and pointer
  // updates from before it are not reported as new.
  Duplication(ComPtr<ID3D11Device> device, const winsim::DisplayWorld& world, const winsim::DisplayOutput& out)
      : device_(std::move(device)),
        output_id_(out.id),
        name_(out.device_name),
        access_lost0_(out.access_lost),
        mode0_(out.mode_changes),
        switches0_(world.desktop_switches),
        pointer_seen_(out.pointer_updates),
        repeat_seen_(out.repeat_presents) {
    desc_.ModeDesc = DXGI_MODE_DESC{out.panel_width(), out.panel_height(), {out.refresh_hz, 1},
                                    DXGI_FORMAT_B8G8R8A8_UNORM, 1, 0};
    desc_.Rotation = static_cast<DXGI_MODE_ROTATION>(out.rotation);
    desc_.DesktopImageInSystemMemory = FALSE;
    // One texture serves the duplication for its whole life. It has the panel's size, while the
    // desktop's width, height and rotation are kept apart and travel with each new present.
    D3D11_TEXTURE2D_DESC td{out.panel_width(), out.panel_height(), 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0},
                            D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, 0, 0};
    storage_ = new_storage(td, out.adapter);
    image_ = make_texture(device_, storage_);
    desktop_width_ = out.width;
    desktop_height_ = out.height;
    rotation_ = out.rotation;
    std::lock_guard lock(dup_counts().mu);
    ++dup_counts().live[output_id_];
  }

  void GetDesc(DXGI_OUTDUPL_DESC* desc) override {
    if (desc) *desc = desc_;
  }

  HRESULT AcquireNextFrame(UINT timeout_ms, DXGI_OUTDUPL_FRAME_INFO* info, IDXGIResource** resource) override {
    if (!info || !resource) return E_INVALIDARG;
    *resource = nullptr;
    // The fault is looked up before mu_ is taken and before the held-frame check, so an injected
    // failure wins over DXGI_ERROR_INVALID_CALL and leaves the state as it was.
    const auto hit = winsim::fault_effect("AcquireNextFrame", name_);
    if (hit.kind == winsim::FaultKind::fail) return static_cast<HRESULT>(hit.code);
    std::lock_guard lock(mu_);
    if (held_) return DXGI_ERROR_INVALID_CALL;
    // A "null" frame still counts as held: the caller has to release it before the next acquire.
    // It does not advance last_ or the frame count.
    if (hit.kind == winsim::FaultKind::null) {
      *info = DXGI_OUTDUPL_FRAME_INFO{};
      held_ = true;
      return S_OK;
    }
    auto& clock = process_clock();
    const auto start = clock.mono_now();
    for (;;) {
      // A new snapshot on each pass lets a change made during the wait end it.
      const winsim::DisplayWorld world = winsim::display_world();
      const winsim::DisplayOutput* out = world.output_by_id(output_id_);
      // Any difference from the starting counters means this duplication can no longer be used.
      // The test comes before the search for frames, so a present that arrives together with a
      // mode change is not delivered.
      if (!out || out->access_lost != access_lost0_ || out->mode_changes != mode0_ ||
          world.desktop_switches != switches0_)
        lost_ = true;
      if (lost_) return DXGI_ERROR_ACCESS_LOST;
      const auto now = clock.mono_now();
      const winsim::Present latest = winsim::latest_present(*out, now);
      // A powered-off output shows nothing: not even the first image of a duplication.
      if (out->power_on && (!last_ || latest.n > last_->n)) {
        // Presents since the last delivered one: last 10 and latest 13 give 3. The first image
        // gives 1 whatever its number, and the count is capped to fit a UINT.
        const uint64_t accumulated = last_ ? latest.n - last_->n : 1;
        deliver(info, latest.qpc_ticks, static_cast<UINT>(std::min<uint64_t>(accumulated, 0xFFFFFFFFu)));
        last_ = latest;
        std::lock_guard slock(storage_->mu);
        // No pixels are written here; the storage receives a description of which present to show.
        // Pointer-only and repeated frames leave it alone, so the texture stays at the last
        // present.
        storage_->pending = PendingDesktop{output_id_, latest.n, latest.qpc_us, desktop_width_, desktop_height_, rotation_};
      } else if (out->pointer_updates != pointer_seen_) {
        // Jumps to the current count, so updates 5 to 8 become one frame. The present branch does
        // not touch pointer_seen_, so a pointer update that coincides with a present is still
        // reported by a later call.
        pointer_seen_ = out->pointer_updates;
        // Must come before the mouse time is set, because deliver clears the whole info struct.
        deliver(info, 0, 0);
        LARGE_INTEGER t;
        t.QuadPart = winsim::latest_present(*out, now).qpc_ticks;
        info->LastMouseUpdateTime = t;
      } else if (out->repeat_presents != repeat_seen_) {
        repeat_seen_ = out->repeat_presents;
        deliver(info, last_->qpc_ticks, 0);
      }
      if (held_) {
        {
          // Taken while mu_ is held. Code that holds this mutex must not go on to lock a
          // duplication's mu_, or the two orders could deadlock.
          std::lock_guard clock_lock(dup_counts().mu);
          ++dup_counts().frames[output_id_];
        }
        // Every frame hands out the same texture, with a new reference that the caller has to
        // release.
        image_->QueryInterface(IDXGIResource::iid, reinterpret_cast<void**>(resource));
        return S_OK;
      }
      const auto waited = now - start;
      // Checked after the search for a frame, so a timeout of 0 polls once and returns without
      // sleeping. 0xFFFFFFFF waits without limit.
      if (timeout_ms != 0xFFFFFFFFu && waited >= std::chrono::milliseconds(timeout_ms)) return DXGI_ERROR_WAIT_TIMEOUT;
      // Sleeps for the shortest of 1 ms, the time left and the time to the next present. With a 16
      // ms timeout, 15.4 ms waited and a present due in 0.25 ms, the step is 0.25 ms. The floor of
      // 1 ns for a present keeps the clock moving.
      std::chrono::nanoseconds step = std::chrono::milliseconds(1);
      if (timeout_ms != 0xFFFFFFFFu)
        step = std::min(step, std::chrono::nanoseconds(std::chrono::milliseconds(timeout_ms)) - waited);
      if (auto next = winsim::next_present_ns(*out, now))
        step = std::min(step, std::chrono::nanoseconds(std::max<int64_t>(1, *next - winsim::mono_ns(now))));
      clock.sleep_for(step);
    }
  }

  HRESULT ReleaseFrame() override {
    // An injected failure returns before held_ is cleared, so the frame is still held and needs
    // another ReleaseFrame.
    if (auto code = winsim::fault("ReleaseFrame", name_)) return static_cast<HRESULT>(*code);
    std::lock_guard lock(mu_);
    if (!held_) return DXGI_ERROR_INVALID_CALL;
    held_ = false;
    // lost_ is updated in AcquireNextFrame alone, so access lost while a frame is held shows at
    // the next acquire and not here.
    return lost_ ? DXGI_ERROR_ACCESS_LOST : S_OK;
  }

 protected:
  ~Duplication() override {
    std::lock_guard lock(dup_counts().mu);
    if (--dup_counts().live[output_id_] == 0) dup_counts().live.erase(output_id_);
  }
  HRESULT extra_query(REFIID riid, void** out) override {
    if (riid != IDXGIObject::iid) return E_NOINTERFACE;
    *out = static_cast<IDXGIObject*>(this);
    AddRef();
    return S_OK;
  }

 private:
  // Resets every field of info before setting the two given, and marks the frame held, which is
  // what ends the loop in AcquireNextFrame.
  void deliver(DXGI_OUTDUPL_FRAME_INFO* info, int64_t ticks, UINT accumulated) {
    *info = DXGI_OUTDUPL_FRAME_INFO{};
    info->LastPresentTime.QuadPart = ticks;
    info->AccumulatedFrames = accumulated;
    held_ = true;
  }

  // Guards the frame state below. AcquireNextFrame keeps it through its sleeps, so a ReleaseFrame
  // from another thread waits until that call returns.
  std::mutex mu_;
  ComPtr<ID3D11Device> device_;
  uint32_t output_id_;
  std::string name_;
  // The first three stay as they were at creation and reveal lost access; the two seen counters
  // move forward as frames are handed out.
  uint64_t access_lost0_, mode0_, switches0_, pointer_seen_, repeat_seen_;
  DXGI_OUTDUPL_DESC desc_{};
  std::shared_ptr<TextureStorage> storage_;
  ComPtr<ID3D11Texture2D> image_;
  uint32_t desktop_width_ = 0, desktop_height_ = 0, rotation_ = 1;
  bool held_ = false;
  // Never cleared: after a loss the caller needs a new duplication.
  bool lost_ = false;
  // The last present delivered, empty until the first image.
  std::optional<winsim::Present> last_;
};

class Output final : public ComObject<IDXGIOutput1> {
 public:
  Output(uint32_t adapter, uint32_t output_id) : adapter_(adapter), output_id_(output_id) {}

  HRESULT GetDesc(DXGI_OUTPUT_DESC* desc) override {
    const winsim::DisplayWorld world = winsim::display_world();
    const winsim::DisplayOutput* out = world.output_by_id(output_id_);
    // The lookup comes first because the fault is matched by device name; an output that has gone
    // is matched with an empty name.
    if (auto code = winsim::fault("GetDesc", out ? out->device_name : "")) return static_cast<HRESULT>(*code);
    if (!desc) return E_INVALIDARG;
    if (!out) return DXGI_ERROR_NOT_FOUND;
    copy_wide(desc->DeviceName, out->device_name);
    // Right and bottom are exclusive and added in 64 bits: left -1920 with width 1920 gives right
    // 0.
    desc->DesktopCoordinates = RECT{out->left, out->top, static_cast<LONG>(out->left + int64_t(out->width)),
                                    static_cast<LONG>(out->top + int64_t(out->height))};
    desc->AttachedToDesktop = TRUE;
    desc->Rotation = static_cast<DXGI_MODE_ROTATION>(out->rotation);
    desc->Monitor = monitor_of(out->id);
    return S_OK;
  }

  HRESULT DuplicateOutput(IUnknown* device, IDXGIOutputDuplication** duplication) override {
    const winsim::DisplayWorld world = winsim::display_world();
    const winsim::DisplayOutput* out = world.output_by_id(output_id_);
    if (auto code = winsim::fault("DuplicateOutput", out ? out->device_name : ""))
      return static_cast<HRESULT>(*code);
    if (!device || !duplication) return E_INVALIDARG;
    *duplication = nullptr;
    auto core = device_core(device);
    ComPtr<ID3D11Device> d3d;
    if (!core || FAILED(device->QueryInterface(ID3D11Device::iid, d3d.put_void()))) return E_INVALIDARG;
    if (!out) return DXGI_ERROR_NOT_CURRENTLY_AVAILABLE;
    if (core->adapter_index != out->adapter) return DXGI_ERROR_UNSUPPORTED;
    if (world.secure_desktop) return E_ACCESSDENIED;
    {
      // This scope has to close before the Duplication is built, since its constructor locks the
      // same non-recursive mutex.
      std::lock_guard lock(dup_counts().mu);
      auto it = dup_counts().live.find(output_id_);
      if (it != dup_counts().live.end() && it->second >= 4) return DXGI_ERROR_NOT_CURRENTLY_AVAILABLE;
    }
    *duplication = new Duplication(std::move(d3d), world, *out);
    return S_OK;
  }

 protected:
  HRESULT extra_query(REFIID riid, void** out) override {
    if (riid == IDXGIOutput::iid) *out = static_cast<IDXGIOutput*>(this);
    else if (riid == IDXGIObject::iid) *out = static_cast<IDXGIObject*>(this);
    else return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }

 private:
  uint32_t adapter_;
  uint32_t output_id_;
};

class Adapter final : public ComObject<IDXGIAdapter1> {
 public:
  explicit Adapter(uint32_t index) : index_(index) {}
  uint32_t index() const { return index_; }

  HRESULT EnumOutputs(UINT index, IDXGIOutput** output) override {
    if (auto code = winsim::fault("EnumOutputs")) return static_cast<HRESULT>(*code);
    if (!output) return E_INVALIDARG;
    *output = nullptr;
    const winsim::DisplayWorld world = winsim::display_world();
    const auto outputs = winsim::desktop_outputs_of(world, index_);  // outputs on the desktop
    // The index counts this adapter's desktop outputs, but the Output stores the id, so later
    // changes to the list do not make it refer to another output.
    if (index >= outputs.size()) return DXGI_ERROR_NOT_FOUND;
    *output = static_cast<IDXGIOutput1*>(new Output(index_, outputs[index]->id));
    return S_OK;
  }

  HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) override {
    if (auto code = winsim::fault("GetDesc1")) return static_cast<HRESULT>(*code);
    if (!desc) return E_INVALIDARG;
    const winsim::DisplayWorld world = winsim::display_world();
    // The adapter may have left the world since this object was made.
    if (index_ >= world.adapters.size()) return DXGI_ERROR_DEVICE_REMOVED;
    const auto& a = world.adapters[index_];
    *desc = DXGI_ADAPTER_DESC1{};
    copy_wide(desc->Description, a.name);
    desc->VendorId = 0x1414;
    desc->DeviceId = 0x8c + index_;
    // 128 MiB for integrated adapters, 4 GiB for others. The ull matters: 4096 << 20 is 2^32, one
    // more than 32 bits can hold.
    desc->DedicatedVideoMemory = a.integrated ? 128u << 20 : 4096ull << 20;
    desc->AdapterLuid = make_luid(a.luid);
    return S_OK;
  }

 protected:
  HRESULT extra_query(REFIID riid, void** out) override {
    if (riid == IDXGIAdapter::iid) *out = static_cast<IDXGIAdapter*>(this);
    else if (riid == IDXGIObject::iid) *out = static_cast<IDXGIObject*>(this);
    else return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }

 private:
  uint32_t index_;
};

class Factory final : public ComObject<IDXGIFactory6> {
 public:
  HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** adapter) override {
    if (auto code = winsim::fault("EnumAdapters1")) return static_cast<HRESULT>(*code);
    if (!adapter) return E_INVALIDARG;
    *adapter = nullptr;
    return make_adapter(index, IDXGIAdapter1::iid, reinterpret_cast<void**>(adapter));
  }

  HRESULT EnumAdapterByGpuPreference(UINT index, DXGI_GPU_PREFERENCE preference, REFIID riid,
                                     void** adapter) override {
    if (auto code = winsim::fault("EnumAdapterByGpuPreference")) return static_cast<HRESULT>(*code);
    if (!adapter) return E_INVALIDARG;
    *adapter = nullptr;
    if (preference > DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE) return E_INVALIDARG;
    const winsim::DisplayWorld world = winsim::display_world();
    std::vector<uint32_t> order(world.adapters.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    if (preference != DXGI_GPU_PREFERENCE_UNSPECIFIED) {
      const bool integrated_first = preference == DXGI_GPU_PREFERENCE_MINIMUM_POWER;
      // Puts one group in front and, being stable, keeps world order within both. With adapters 0
      // discrete, 1 integrated, 2 discrete, minimum power gives 1, 0, 2 and high performance 0, 2,
      // 1.
      std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return world.adapters[a].integrated == integrated_first && world.adapters[b].integrated != integrated_first;
      });
    }
    if (index >= order.size()) return DXGI_ERROR_NOT_FOUND;
    // Passes the world index and not the sorted position, so the adapter describes itself the same
    // way however it was found.
    return make_adapter(order[index], riid, adapter);
  }

 protected:
  HRESULT extra_query(REFIID riid, void** out) override {
    if (riid == IDXGIFactory1::iid) *out = static_cast<IDXGIFactory1*>(this);
    else if (riid == IDXGIFactory::iid) *out = static_cast<IDXGIFactory*>(this);
    else if (riid == IDXGIObject::iid) *out = static_cast<IDXGIObject*>(this);
    else return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
};

}  // namespace

HRESULT make_adapter(uint32_t index, REFIID riid, void** out) {
  if (index >= winsim::display_world().adapters.size()) return DXGI_ERROR_NOT_FOUND;
  // The local pointer drops its reference on return, so if `riid` is not supported the new adapter
  // is freed here.
  auto adapter = ComPtr<IDXGIAdapter1>::attach(new Adapter(index));
  return adapter->QueryInterface(riid, out);
}

std::optional<uint32_t> adapter_index(IUnknown* adapter) {
  // Adapter is private to this source, so an IUnknown of another class fails the cast and gives
  // nothing, as null does.
  auto* a = adapter ? dynamic_cast<Adapter*>(adapter) : nullptr;
  return a ? std::optional<uint32_t>(a->index()) : std::nullopt;
}

// Handles are 16 apart: id 3 gives 0x7e0030, and monitor_output_id turns 0x30 / 16 back into 3. It
// refuses values at or below the base or between steps, but does not check that the output exists.
HMONITOR monitor_of(uint32_t output_id) { return reinterpret_cast<HMONITOR>(kMonitorBase + uintptr_t(output_id) * 16); }

std::optional<uint32_t> monitor_output_id(HMONITOR monitor) {
  const auto v = reinterpret_cast<uintptr_t>(monitor);
  if (v <= kMonitorBase || (v - kMonitorBase) % 16) return std::nullopt;
  return static_cast<uint32_t>((v - kMonitorBase) / 16);
}

}  // namespace sim

HRESULT CreateDXGIFactory1(REFIID riid, void** factory) {
  if (auto code = winsim::fault("CreateDXGIFactory1")) return static_cast<HRESULT>(*code);
  if (!factory) return E_INVALIDARG;
  *factory = nullptr;
  auto f = ComPtr<IDXGIFactory6>::attach(new sim::Factory);
  return f->QueryInterface(riid, factory);
}

}  // namespace kv::win

namespace kv::winsim {
namespace {
// A per-output count of this process, by the output's device name (0 for an unknown output).
template <class Map>
auto count_of(std::string_view device_name, Map win::sim::DuplicationCounts::*map) -> typename Map::mapped_type {
  // Counts are stored by id, so the name is resolved against the present world. An output that has
  // left it reads as 0 even while duplications of it are still alive.
  const DisplayWorld world = display_world();
  const DisplayOutput* out = world.find_output(device_name);
  if (!out) return 0;
  auto& counts = win::sim::dup_counts();
  std::lock_guard lock(counts.mu);
  auto it = (counts.*map).find(out->id);
  return it == (counts.*map).end() ? 0 : it->second;
}
}  // namespace

int live_duplications(std::string_view device_name) {
  return count_of(device_name, &win::sim::DuplicationCounts::live);
}

uint64_t duplicated_frames(std::string_view device_name) {
  return count_of(device_name, &win::sim::DuplicationCounts::frames);
}
}  // namespace kv::winsim
