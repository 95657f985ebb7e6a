/*
 * Captures one monitor through Windows.Graphics.Capture, polling the frame pool instead of waiting
 * for its events. resolve chooses the monitor and adapter, starts a session and waits for a first
 * frame, which is parked in pending_frame_ for the first acquire. acquire hands out the newest
 * frame's texture and keeps the frame itself open in held_frame_ until release_frame. rebuild
 * restarts the session on the device and item that resolve stored, so resolve must have succeeded
 * before it. Timings gather in window_ and are logged once per full window.
 */
#include "host-windows/capture/wgc.hpp"

#include <cstdio>

#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/kernel32.hpp"

namespace kv::capture {

using win::ComPtr;
namespace wgc = win::wgc;

namespace {

constexpr auto kFirstFrameWait = std::chrono::seconds(3);
constexpr auto kPollSleep = std::chrono::milliseconds(2);
// Deliveries per throughput log line; at 60 frames a second that is about one line a second.
constexpr uint32_t kWindowFrames = 60;

std::string wgc_pair_text(int64_t a, int64_t b) { return "(" + std::to_string(a) + ", " + std::to_string(b) + ")"; }

// Closes (IClosable) and releases; a Close error is ignored.
template <class T>
void close_and_release(ComPtr<T>& object) {
  // The pointer is empty afterwards, so a repeated call does nothing. Closing a frame gives its
  // buffer back to the pool at once, without waiting for the last reference to go.
  if (!object) return;
  ComPtr<wgc::IClosable> closable;
  if (win::SUCCEEDED(object.as(&closable)) && closable) closable->Close();
  object.reset();
}

// UTF-16 text up to its first NUL, unpaired surrogates written as U+FFFD.
std::string utf16_lossy(const win::WCHAR* text, size_t max) {
  std::string out;
  for (size_t i = 0; i < max && text[i] != 0; ++i) {
    char32_t cp = text[i];
    // A valid pair is joined into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // 0x1F600. A high surrogate in the last position has no partner within `max` and falls to the
    // next branch.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < max && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    utf8_append(out, cp);
  }
  return out;
}

// Nanoseconds to milliseconds with one decimal: 16,666,667 becomes "16.7".
std::string ms_text(std::chrono::nanoseconds d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(d.count()) / 1e6);
  return buf;
}

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// The adapter KELVARA_WGC_ADAPTER asks for, or none (the default adapter).
ComPtr<win::IDXGIAdapter> preferred_adapter() {
  auto raw = win::get_environment_variable("KELVARA_WGC_ADAPTER");
  const WgcAdapterPreference pref = parse_wgc_adapter_preference(raw && utf8_valid(*raw) ? *raw : "");
  if (pref.kind == WgcAdapterPreference::Kind::Default) return nullptr;
  // The lambda gathers every failure into one Result, so that a single warning and the fallback
  // below cover them all.
  auto chosen = [&]() -> Result<ComPtr<win::IDXGIAdapter>> {
    ComPtr<win::IDXGIFactory1> factory;
    win::HRESULT hr = win::CreateDXGIFactory1(win::IDXGIFactory1::iid, factory.put_void());
    if (win::FAILED(hr)) return platform_error(hr);
    ComPtr<win::IDXGIAdapter> adapter;
    if (pref.kind == WgcAdapterPreference::Kind::Index) {
      ComPtr<win::IDXGIAdapter1> adapter1;
      // An index past the last adapter fails here and so ends in the default adapter.
      hr = factory->EnumAdapters1(pref.index, adapter1.put());
      if (win::FAILED(hr)) return platform_error(hr);
      hr = adapter1.as(&adapter);
      if (win::FAILED(hr)) return platform_error(hr);
    } else {
      ComPtr<win::IDXGIFactory6> factory6;
      hr = factory.as(&factory6);
      if (win::FAILED(hr)) return platform_error(hr);
      const auto gpu = pref.kind == WgcAdapterPreference::Kind::MinimumPower ? win::DXGI_GPU_PREFERENCE_MINIMUM_POWER
                                                                             : win::DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE;
      // Position 0 in the preference order is the best match for the requested kind of GPU.
      hr = factory6->EnumAdapterByGpuPreference(0, gpu, win::IDXGIAdapter::iid, adapter.put_void());
      if (win::FAILED(hr)) return platform_error(hr);
    }
    if (!adapter) return platform_error(win::E_POINTER);
    return adapter;
  }();
  if (!chosen) {
    KV_WARN(kCaptureTarget, "wgc adapter-override pref=" + pref.debug_text() + " failed (" +
                                chosen.error().one_line() + ") — falling back to default adapter");
    return nullptr;
  }
  // The description serves only the log line; failing to read it does not reject the adapter.
  std::string description = "<desc unavailable>";
  ComPtr<win::IDXGIAdapter1> adapter1;
  win::DXGI_ADAPTER_DESC1 desc{};
  if (win::SUCCEEDED(chosen->as(&adapter1)) && win::SUCCEEDED(adapter1->GetDesc1(&desc)))
    description = utf16_lossy(desc.Description, 128);
  KV_INFO(kCaptureTarget, "wgc adapter-override pref=" + pref.debug_text() + " using=" + description);
  return std::move(*chosen);
}

}  // namespace

std::string WgcAdapterPreference::debug_text() const {
  switch (kind) {
    case Kind::Default: return "Default";
    case Kind::MinimumPower: return "MinimumPower";
    case Kind::HighPerformance: return "HighPerformance";
    case Kind::Index: return "Index(" + std::to_string(index) + ")";
  }
  return "Default";
}

// Trims, lowers ASCII letters and matches a few fixed words or "index:N". " Index:+2 " becomes
// "index:+2", loses its plus sign and gives Index 2. Text that fits none of these yields a
// default-constructed preference.
WgcAdapterPreference parse_wgc_adapter_preference(std::string_view text) {
  std::string t(trim_white_space(text));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  using Kind = WgcAdapterPreference::Kind;
  if (t == "igpu" || t == "min-power" || t == "minpower") return {Kind::MinimumPower, 0};
  if (t == "dgpu" || t == "high-perf" || t == "highperf") return {Kind::HighPerformance, 0};
  constexpr std::string_view kIndex = "index:";
  // The text must be longer than the prefix, so `digits` has at least one character when front()
  // is read.
  if (t.size() > kIndex.size() && t.compare(0, kIndex.size(), kIndex) == 0) {
    std::string_view digits = std::string_view(t).substr(kIndex.size());
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return {};
    uint64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return {};
      v = v * 10 + static_cast<uint64_t>(c - '0');
      // Checking after each digit keeps `v` within 32 bits before the next multiplication, so the
      // 64-bit sum cannot overflow. 4294967295 is accepted and 4294967296 is not.
      if (v > 0xFFFFFFFFull) return {};
    }
    return {Kind::Index, static_cast<uint32_t>(v)};
  }
  return {};
}

WgcCapture::~WgcCapture() { close_session(); }

// Frames go before the session and the pool they came from. Empty members are skipped, so this
// also works before the first resolve. The device and item stay, because rebuild starts from them.
void WgcCapture::close_session() {
  close_and_release(held_frame_);
  close_and_release(pending_frame_);
  close_and_release(session_);
  close_and_release(pool_);
}

// Touches no member: everything is returned in Started, and the caller stores it only once it is
// satisfied. A failure after the pool exists closes what was started.
Result<WgcCapture::Started> WgcCapture::start_session(win::ID3D11Device* device, wgc::IGraphicsCaptureItem* item) {
  Started s;
  // The pool's buffers get the item's size at this moment; acquire compares later frames with it.
  win::HRESULT hr = item->get_Size(&s.pool_size);
  if (win::FAILED(hr)) return platform_error(hr);
  ComPtr<win::IDXGIDevice> dxgi_device;
  hr = device->QueryInterface(win::IDXGIDevice::iid, dxgi_device.put_void());
  if (win::FAILED(hr)) return platform_error(hr);
  ComPtr<wgc::IInspectable> inspectable;
  hr = wgc::CreateDirect3D11DeviceFromDXGIDevice(dxgi_device.get(), inspectable.put());
  if (win::FAILED(hr)) return platform_error(hr);
  ComPtr<wgc::IDirect3DDevice> d3d_device;
  hr = inspectable.as(&d3d_device);
  if (win::FAILED(hr)) return platform_error(hr);
  // A free-threaded pool needs no dispatcher queue on the calling thread. With two buffers,
  // capture can fill one while acquire's caller still reads the other.
  hr = wgc::Direct3D11CaptureFramePool::CreateFreeThreaded(
      d3d_device.get(), wgc::DirectXPixelFormat_B8G8R8A8UIntNormalized, 2, s.pool_size, s.pool.put());
  if (win::FAILED(hr)) return platform_error(hr);
  hr = s.pool->CreateCaptureSession(item, s.session.put());
  if (win::FAILED(hr)) {
    close_and_release(s.pool);
    return platform_error(hr);
  }
  // Hiding the border is optional: a missing interface or a refusal is only logged, and the
  // capture goes on with the border.
  ComPtr<wgc::IGraphicsCaptureSession3> session3;
  hr = s.session.as(&session3);
  if (win::SUCCEEDED(hr)) hr = session3->put_IsBorderRequired(false);
  if (win::FAILED(hr)) KV_WARN(kCaptureTarget, "wgc SetIsBorderRequired failed: " + platform_error(hr).one_line());
  // Starts as true so that a failed readback counts as a visible border.
  bool border = true;
  s.borderless = session3 && win::SUCCEEDED(session3->get_IsBorderRequired(&border)) && !border;
  ComPtr<wgc::IGraphicsCaptureSession2> session2;
  // Asks for pictures without the mouse cursor; where the interface is missing, the setting is
  // left as it was.
  if (win::SUCCEEDED(s.session.as(&session2))) session2->put_IsCursorCaptureEnabled(false);
  hr = s.session->StartCapture();
  if (win::FAILED(hr)) {
    close_and_release(s.session);
    close_and_release(s.pool);
    return platform_error(hr);
  }
  return s;
}

Status WgcCapture::resolve() {
  bool supported = false;
  const win::HRESULT shr = wgc::GraphicsCaptureSession::IsSupported(&supported);
  if (win::FAILED(shr)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<uint32_t>(shr));
    return Error("GraphicsCaptureSession::IsSupported failed: " + std::string(code) + " — " +
                 win::system_message(static_cast<uint32_t>(shr)));
  }
  if (!supported) return Error("Windows.Graphics.Capture is not supported on this OS build");
  // From here until the members are stored at the end, a failure leaves no pool, and acquire
  // answers Failed until a resolve or rebuild succeeds.
  close_session();

  const SelectedOutputs selected = outputs_.select_capture_output();
  const OutputInfo* listed = selected.selected_output();
  std::optional<std::string> target;
  win::HMONITOR monitor;
  if (listed) {
    target = listed->device_name;
    // The output's top-left corner identifies its monitor, and the nearest-monitor flag still
    // gives one if the layout has just changed.
    monitor = win::MonitorFromPoint(win::POINT{listed->left, listed->top}, win::MONITOR_DEFAULTTONEAREST);
  } else {
    // With no output selected, the primary monitor is captured and target_name_ ends up empty.
    monitor = win::MonitorFromPoint(win::POINT{0, 0}, win::MONITOR_DEFAULTTOPRIMARY);
  }
  const ComPtr<win::IDXGIAdapter> adapter = preferred_adapter();

  ComPtr<wgc::IGraphicsCaptureItem> item;
  win::HRESULT hr = wgc::GraphicsCaptureItem::CreateForMonitor(monitor, wgc::IGraphicsCaptureItem::iid, item.put_void());
  if (win::FAILED(hr)) return platform_error(hr);
  if (!item) return platform_error(win::E_POINTER);
  KV_TRY_ASSIGN(CaptureDevice created, create_capture_device(adapter.get(), "wgc"));
  KV_TRY_ASSIGN(Started started, start_session(created.device.get(), item.get()));

  auto& clock = process_clock();
  const auto deadline = clock.mono_now() + kFirstFrameWait;
  ComPtr<wgc::IDirect3D11CaptureFrame> first;
  for (;;) {
    const win::HRESULT poll = started.pool->TryGetNextFrame(first.put());
    // Success with a null frame means nothing has arrived yet. A failing poll is retried as well,
    // until the deadline.
    if (win::SUCCEEDED(poll) && first) break;
    if (clock.mono_now() >= deadline) {
      // `started` is still local here, so close_session would not reach it and it must be closed
      // by hand.
      close_and_release(started.session);
      close_and_release(started.pool);
      return Error("WGC started but delivered no frame within " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kFirstFrameWait).count()) +
                   "s — treating as unusable");
    }
    clock.sleep_for(kPollSleep);
  }
  wgc::SizeInt32 content{0, 0};
  if (win::FAILED(first->get_ContentSize(&content))) content = {0, 0};

  target_name_ = std::move(target);
  item_ = std::move(item);
  device_ = std::move(created.device);
  context_ = std::move(created.context);
  pool_ = std::move(started.pool);
  session_ = std::move(started.session);
  borderless_ = started.borderless;
  // Clamping stops a negative size from turning into a huge unsigned one: -1 would become
  // 4294967295.
  width_ = static_cast<uint32_t>(std::max(0, content.Width));
  height_ = static_cast<uint32_t>(std::max(0, content.Height));
  pool_size_ = started.pool_size;
  // The first frame is kept because a still screen may not produce another for a long time, which
  // would leave the first acquire with nothing.
  pending_frame_ = std::move(first);
  KV_INFO(kCaptureTarget, "wgc resolved extent=" + wgc_pair_text(width_, height_) +
                              " borderless=" + (borderless_ ? "true" : "false"));
  return ok();
}

Status WgcCapture::rebuild() {
  // Closing comes first, so if the restart fails pool_ is empty and acquire reports the missing
  // pool instead of using an old one.
  close_session();
  if (!item_ || !device_) return Error("wgc rebuild before resolve");
  KV_TRY_ASSIGN(Started started, start_session(device_.get(), item_.get()));
  // Compared before borderless_ is overwritten below, since the warning needs both values.
  if (started.borderless != borderless_)
    KV_WARN(kCaptureTarget, std::string("wgc borderless readback changed across rebuild: ") +
                                (borderless_ ? "true" : "false") + " -> " + (started.borderless ? "true" : "false"));
  pool_ = std::move(started.pool);
  session_ = std::move(started.session);
  borderless_ = started.borderless;
  pool_size_ = started.pool_size;
  return ok();
}

// Works in stages: get one frame, drain to the newest, check its size, unwrap its texture, record
// timings, then park the frame. Failures after a frame was obtained close it first, so its buffer
// is not kept from the pool.
AcquireOutcome WgcCapture::acquire(std::chrono::nanoseconds timeout) {
  auto& clock = process_clock();
  const auto start = clock.mono_now();
  const auto deadline = start + timeout;
  ComPtr<wgc::IDirect3D11CaptureFrame> frame;
  if (pending_frame_) {
    frame = std::move(pending_frame_);
  } else if (!pool_) {
    return AcquireOutcome::failed("pool missing after failed rebuild");
  } else {
    for (;;) {
      const win::HRESULT hr = pool_->TryGetNextFrame(frame.put());
      if (hr == win::RO_E_CLOSED)
        return AcquireOutcome::failed("frame pool closed (RO_E_CLOSED): " + platform_error(hr).one_line());
      // A failing poll is a failure, not a quiet screen: the recovery ladder must see it.
      if (win::FAILED(hr)) return AcquireOutcome::failed("TryGetNextFrame failed: " + platform_error(hr).one_line());
      if (frame) break;
      ++window_.idle_polls;
      // The deadline is tested after the poll, so a zero timeout still polls once. The sleep is
      // not shortened to fit, so a wait can run over by about one poll interval.
      if (clock.mono_now() >= deadline) return AcquireOutcome::idle();
      clock.sleep_for(kPollSleep);
    }
  }
  window_.wait.add(clock.mono_now() - start);

  const auto drain_start = clock.mono_now();
  if (pool_) {
    // Older queued frames are closed in favour of the newest, which keeps latency down. A failing
    // poll only ends the drain, because the frame in hand can still be delivered; a lasting error
    // shows in the next acquire's own poll.
    for (;;) {
      ComPtr<wgc::IDirect3D11CaptureFrame> newer;
      const win::HRESULT hr = pool_->TryGetNextFrame(newer.put());
      if (win::FAILED(hr) || !newer) break;
      close_and_release(frame);
      frame = std::move(newer);
      ++window_.drained;
    }
  }
  window_.drain.add(clock.mono_now() - drain_start);

  wgc::SizeInt32 content{};
  // The pool's buffers have a fixed size, so a resized monitor ends in Failed rather than a
  // cropped or padded picture. If the size cannot be read, the check is skipped.
  if (win::SUCCEEDED(frame->get_ContentSize(&content)) &&
      (content.Width != pool_size_.Width || content.Height != pool_size_.Height)) {
    close_and_release(frame);
    return AcquireOutcome::failed("content size changed " + wgc_pair_text(pool_size_.Width, pool_size_.Height) + " -> " +
                                  wgc_pair_text(content.Width, content.Height));
  }

  wgc::TimeSpan time{0};
  int64_t time_us = 0;
  // Durations count 100 ns units, so dividing by 10 gives microseconds: 166,670 becomes 16,667.
  // The time stays 0 when it cannot be read or is not positive.
  if (win::SUCCEEDED(frame->get_SystemRelativeTime(&time)) && time.Duration > 0) time_us = time.Duration / 10;

  const auto surface_start = clock.mono_now();
  ComPtr<win::ID3D11Texture2D> texture;
  win::HRESULT hr;
  {
    ComPtr<wgc::IDirect3DSurface> surface;
    // Each step runs only if the one before succeeded, so `hr` ends up with the first failure. A
    // null surface or texture despite success is turned into E_POINTER.
    hr = frame->get_Surface(surface.put());
    ComPtr<wgc::IDirect3DDxgiInterfaceAccess> access;
    if (win::SUCCEEDED(hr)) hr = surface ? surface.as(&access) : win::E_POINTER;
    if (win::SUCCEEDED(hr)) hr = access->GetInterface(win::ID3D11Texture2D::iid, texture.put_void());
    if (win::SUCCEEDED(hr) && !texture) hr = win::E_POINTER;
  }
  window_.surface.add(clock.mono_now() - surface_start);
  if (win::FAILED(hr)) {
    close_and_release(frame);
    return AcquireOutcome::failed("surface " + platform_error(hr).one_line());
  }

  const auto now = clock.mono_now();
  // The very first delivery has no predecessor, so it adds no gap.
  if (window_.last_delivery) window_.gap.add(now - *window_.last_delivery);
  window_.last_delivery = now;
  window_.delivered_at = now;
  ++window_.frames;

  if (window_.frames >= kWindowFrames) {
    const double frames = window_.frames;
    const double gap_s = static_cast<double>(window_.gap.sum.count()) / 1e9;
    // Average milliseconds per delivered frame: a sum of 120,000,000 ns over 60 frames prints
    // "2.0".
    auto avg = [&](const WgcThroughputWindow::Measure& m) {
      return one_decimal(static_cast<double>(m.sum.count()) / 1e6 / frames);
    };
    KV_INFO(kCaptureTarget,
            "wgc throughput frames=" + std::to_string(window_.frames) +
                " fps=" + one_decimal(gap_s > 0 ? frames / gap_s : 0.0) + " gap_avg_ms=" + avg(window_.gap) +
                " gap_max_ms=" + ms_text(window_.gap.max) + " wait_avg_ms=" + avg(window_.wait) +
                " wait_max_ms=" + ms_text(window_.wait.max) + " drain_avg_ms=" + avg(window_.drain) +
                " drain_max_ms=" + ms_text(window_.drain.max) + " surface_avg_ms=" + avg(window_.surface) +
                " surface_max_ms=" + ms_text(window_.surface.max) + " held_avg_ms=" + avg(window_.held) +
                " held_max_ms=" + ms_text(window_.held.max) + " idle_polls=" + std::to_string(window_.idle_polls) +
                " drained=" + std::to_string(window_.drained));
    // The last delivery time outlives the reset, so the gap across the boundary between two
    // windows is still counted.
    const auto last = window_.last_delivery;
    window_ = WgcThroughputWindow{};
    window_.last_delivery = last;
  }

  // Closes a frame the caller never released before the new one takes its place. The new frame
  // must stay open while its texture is read, because closing lets the pool reuse the buffer.
  close_and_release(held_frame_);
  held_frame_ = std::move(frame);
  return AcquireOutcome::frame(std::move(texture), time_us, true);
}

// Call this only when reading or copying the texture is finished. delivered_at is cleared after
// use, so a second call neither counts the hold time again nor closes anything.
void WgcCapture::release_frame() {
  if (window_.delivered_at) {
    window_.held.add(process_clock().mono_now() - *window_.delivered_at);
    window_.delivered_at.reset();
  }
  close_and_release(held_frame_);
}

// Returns new references to both objects. Only a successful resolve sets them, and close_session
// leaves them alone, so they remain available after a failed rebuild.
std::pair<ComPtr<win::ID3D11Device>, ComPtr<win::ID3D11DeviceContext>> WgcCapture::device_and_context() const {
  if (!device_) capture_panic("device before resolve");
  if (!context_) capture_panic("context before resolve");
  return {device_, context_};
}

}  // namespace kv::capture
