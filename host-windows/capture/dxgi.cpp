/*
 * Duplicates the selected desktop output through DXGI and hands out its frames as D3D11 textures.
 * resolve() selects the output, creates a device and duplicates the output on it, while rebuild()
 * keeps the device and output index and renews only the duplication. acquire() and release_frame()
 * share frame_held_, which records that a frame is out and must go back before the next one is
 * acquired. probe_duplication_extent works apart from this, with a short-lived device of its own.
 */
#include "host-windows/capture/dxgi.hpp"

#include <cstdio>

#include "platform/base/log.hpp"

namespace kv::capture {

using win::ComPtr;

namespace {

std::string pair_text(uint32_t a, uint32_t b) { return "(" + std::to_string(a) + ", " + std::to_string(b) + ")"; }

// The adapter with this index, for a device on the virtual monitor's adapter.
Result<ComPtr<win::IDXGIAdapter>> adapter_at(uint32_t index) {
  ComPtr<win::IDXGIFactory1> factory;
  win::HRESULT hr = win::CreateDXGIFactory1(win::IDXGIFactory1::iid, factory.put_void());
  if (win::FAILED(hr)) return platform_error(hr);
  ComPtr<win::IDXGIAdapter1> adapter1;
  // An index past the last adapter makes this call fail, so an outdated selection comes back as an
  // error and not as a null adapter.
  hr = factory->EnumAdapters1(index, adapter1.put());
  if (win::FAILED(hr)) return platform_error(hr);
  ComPtr<win::IDXGIAdapter> adapter;
  hr = adapter1.as(&adapter);
  if (win::FAILED(hr)) return platform_error(hr);
  return adapter;
}

std::string lower_hex(win::HRESULT hr) {
  char buf[16];
  // The cast prints the bits unsigned, so E_FAIL becomes 0x80004005. Prefix, eight digits and
  // terminator need 11 of the 16 bytes.
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<uint32_t>(hr));
  return buf;
}

}  // namespace

// Walks from the device to its adapter, then to the output and its IDXGIOutput1. Starting at the
// device guarantees that output and device share an adapter, which DuplicateOutput requires.
// output_index therefore counts the outputs of that adapter only.
Result<ComPtr<win::IDXGIOutputDuplication>> duplicate_output_on_device(win::ID3D11Device* device,
                                                                      uint32_t output_index) {
  ComPtr<win::IDXGIDevice> dxgi_device;
  win::HRESULT hr = device->QueryInterface(win::IDXGIDevice::iid, dxgi_device.put_void());
  if (win::FAILED(hr)) return platform_error(hr);
  ComPtr<win::IDXGIAdapter> adapter;
  hr = dxgi_device->GetAdapter(adapter.put());
  if (win::FAILED(hr)) return platform_error(hr);
  // A success code with an empty pointer becomes E_POINTER, so the next call cannot go through
  // null.
  if (!adapter) return platform_error(win::E_POINTER);
  ComPtr<win::IDXGIOutput> output;
  hr = adapter->EnumOutputs(output_index, output.put());
  if (win::FAILED(hr)) return platform_error(hr);
  if (!output) return platform_error(win::E_POINTER);
  ComPtr<win::IDXGIOutput1> output1;
  hr = output.as(&output1);
  if (win::FAILED(hr)) return platform_error(hr);
  ComPtr<win::IDXGIOutputDuplication> duplication;
  hr = output1->DuplicateOutput(device, duplication.put());
  if (win::FAILED(hr)) return platform_error(hr);
  if (!duplication) return platform_error(win::E_POINTER);
  return duplication;
}

// Builds everything new in locals and replaces the members only after the last step that can fail.
// After a failure the old device, extent and output index remain but the duplication is gone, so
// acquire() fails until a later resolve() or rebuild() succeeds.
Status DxgiCapture::resolve() {
  if (frame_held_ && duplication_) duplication_->ReleaseFrame();
  frame_held_ = false;
  // The old duplication has to go before a new one is requested, because DXGI refuses to duplicate
  // an output that the process is already duplicating.
  duplication_.reset();

  const SelectedOutputs selected = outputs_.select_capture_output();
  const std::optional<OutputSelection>& pick = selected.selection;
  ComPtr<win::IDXGIAdapter> adapter;
  // Only a preferred pick names its adapter; otherwise the pointer stays null and device creation
  // gets no particular adapter.
  if (pick && pick->preferred) {
    KV_TRY_ASSIGN(adapter, adapter_at(pick->adapter_index));
  }
  // Without a pick, a default OutputSelection supplies the logged values and the extent stored
  // below, and output 0 is duplicated.
  const OutputSelection shown = pick.value_or(OutputSelection{});
  KV_INFO(kCaptureTarget, "output-select adapter=" + std::to_string(shown.adapter_index) +
                              " output=" + std::to_string(shown.output_index) +
                              " virtual=" + (shown.preferred ? "true" : "false") +
                              " extent=" + pair_text(shown.width, shown.height));

  KV_TRY_ASSIGN(CaptureDevice created, create_capture_device(adapter.get(), "dxgi"));
  const uint32_t output_index = pick ? pick->output_index : 0;
  KV_TRY_ASSIGN(ComPtr<win::IDXGIOutputDuplication> duplication,
                duplicate_output_on_device(created.device.get(), output_index));
  win::DXGI_OUTDUPL_DESC desc{};
  duplication->GetDesc(&desc);
  const CaptureRotation rotation = rotation_from_dxgi(desc.Rotation);
  if (rotation != CaptureRotation::Identity) {
    // A quarter turn swaps the sides in the message: a selected size of 1920 x 1080 is logged as
    // (1080, 1920). width_ and height_ keep the unswapped values.
    const bool quarter = rotation != CaptureRotation::Rotate180;
    KV_INFO(kCaptureTarget, "output-select: duplicated output is rotated " + std::string(rotation_name(rotation)) +
                                " — frames arrive in panel orientation and are rotated on the GPU to the desktop "
                                "extent " +
                                (quarter ? pair_text(shown.height, shown.width) : pair_text(shown.width, shown.height)));
  }
  const OutputInfo* listed = selected.selected_output();

  target_name_ = listed ? std::optional<std::string>(listed->device_name) : std::nullopt;
  device_ = std::move(created.device);
  context_ = std::move(created.context);
  duplication_ = std::move(duplication);
  width_ = shown.width;
  height_ = shown.height;
  output_index_ = output_index;
  rotation_ = rotation;
  return ok();
}

// Renews the duplication on the existing device. The output is not selected again and width_ and
// height_ stay, so a new pick or size takes effect only through resolve(); the rotation is read
// afresh.
Status DxgiCapture::rebuild() {
  release_frame();
  if (!device_) return Error("dxgi rebuild before resolve");
  duplication_.reset();
  // If this fails, duplication_ stays empty and the next acquire() reports an error, which brings
  // the loop back to its recovery steps.
  KV_TRY_ASSIGN(ComPtr<win::IDXGIOutputDuplication> duplication,
                duplicate_output_on_device(device_.get(), output_index_));
  win::DXGI_OUTDUPL_DESC desc{};
  duplication->GetDesc(&desc);
  rotation_ = rotation_from_dxgi(desc.Rotation);
  duplication_ = std::move(duplication);
  return ok();
}

AcquireOutcome DxgiCapture::acquire(std::chrono::nanoseconds timeout) {
  // A missing duplication, as after a failed resolve() or rebuild(), is reported as a failure and
  // not as idle, so the loop recovers instead of waiting for frames that cannot come.
  if (!duplication_) return AcquireOutcome::failed("0x887a0026");
  // Fractions are cut, so 16.6 ms waits 16 and anything below 1 ms only polls, as does a negative
  // timeout. The upper limit keeps the value from wrapping in the 32-bit UINT.
  const int64_t ms = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  const auto timeout_ms = static_cast<win::UINT>(std::min<int64_t>(ms, 0xFFFFFFFFll));
  win::DXGI_OUTDUPL_FRAME_INFO info{};
  ComPtr<win::IDXGIResource> resource;
  const win::HRESULT hr = duplication_->AcquireNextFrame(timeout_ms, &info, resource.put());
  if (win::FAILED(hr)) {
    // A timeout is the normal result while the desktop does not change, so it must not reach the
    // error path.
    if (hr == win::DXGI_ERROR_WAIT_TIMEOUT) return AcquireOutcome::idle();
    return AcquireOutcome::failed(lower_hex(hr));
  }
  frame_held_ = true;
  accumulated_frames_ = info.AccumulatedFrames;
  // The acquire itself succeeded, so the frame has to be given back even with nothing usable in
  // it; otherwise the next AcquireNextFrame would fail.
  if (!resource) {
    duplication_->ReleaseFrame();
    frame_held_ = false;
    return AcquireOutcome::idle();
  }
  ComPtr<win::ID3D11Texture2D> texture;
  const win::HRESULT cast = resource.as(&texture);
  if (win::FAILED(cast)) {
    duplication_->ReleaseFrame();
    frame_held_ = false;
    return AcquireOutcome::failed("cast " + platform_error(cast).one_line());
  }
  // frame_held_ stays true: the texture's content is only good until release_frame(), so the
  // caller must be done with it by then. LastPresentTime is 0 when only the mouse pointer changed.
  return AcquireOutcome::frame(std::move(texture), info.LastPresentTime.QuadPart, false);
}

// May be called repeatedly; only the first call after a successful acquire() reaches DXGI.
void DxgiCapture::release_frame() {
  if (!frame_held_) return;
  if (duplication_) duplication_->ReleaseFrame();
  frame_held_ = false;
}

// Panics instead of returning null, so resolve() must have succeeded once. The returned pointers
// hold their own references, and after another resolve() they still refer to the previous device.
std::pair<ComPtr<win::ID3D11Device>, ComPtr<win::ID3D11DeviceContext>> DxgiCapture::device_and_context() const {
  if (!device_) capture_panic("device before resolve");
  if (!context_) capture_panic("context before resolve");
  return {device_, context_};
}

Result<std::pair<uint32_t, uint32_t>> probe_duplication_extent(CaptureOutputs& outputs) {
  const SelectedOutputs selected = outputs.select_capture_output();
  ComPtr<win::IDXGIAdapter> adapter;
  uint32_t output_index = 0;
  if (selected.selection && selected.selection->preferred) {
    KV_TRY_ASSIGN(adapter, adapter_at(selected.selection->adapter_index));
    output_index = selected.selection->output_index;
  }
  ComPtr<win::ID3D11Device> device;
  // D3D11CreateDevice rejects the HARDWARE driver type together with an explicit adapter, hence
  // UNKNOWN whenever one was chosen.
  const win::HRESULT hr = win::D3D11CreateDevice(
      adapter.get(), adapter ? win::D3D_DRIVER_TYPE_UNKNOWN : win::D3D_DRIVER_TYPE_HARDWARE, nullptr,
      win::D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0, win::D3D11_SDK_VERSION, device.put(), nullptr, nullptr);
  if (win::FAILED(hr)) return platform_error(hr);
  if (!device) return Error("D3D11CreateDevice returned null");
  KV_TRY_ASSIGN(ComPtr<win::IDXGIOutputDuplication> duplication,
                duplicate_output_on_device(device.get(), output_index));
  win::DXGI_OUTDUPL_DESC desc{};
  duplication->GetDesc(&desc);
  if (desc.ModeDesc.Width == 0 || desc.ModeDesc.Height == 0) return Error("DXGI duplication reported a zero extent");
  return std::pair<uint32_t, uint32_t>{desc.ModeDesc.Width, desc.ModeDesc.Height};
}

}  // namespace kv::capture
