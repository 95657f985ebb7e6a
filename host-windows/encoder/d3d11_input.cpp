/*
 * Turns BGRA pictures into NV12 samples on the GPU for a Media Foundation transform.
 * create_encoder_input_device builds everything once; afterwards each picture goes through
 * sample_from_shared_ring or sample_from_cpu_frame, which pick a free NV12 slot, fill the private
 * upload texture, convert it and wrap the result. The two entry points share the upload texture,
 * the slot turn and the buffers in EncoderInputPath. A slot is reused only after the sample last
 * wrapped around it has let go of its buffer, so a slow encoder causes dropped frames rather than
 * overwritten pictures.
 */
#include "host-windows/encoder/d3d11_input.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host-windows/encoder/software.hpp"
#include "host-windows/mf.hpp"
#include "host-windows/win_call.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"

namespace kv::host_windows::encoder {

using namespace kv::win;

namespace {

// take_slot and nv12_slot_busy reach the other slot with bit operations (^ 1, & 1), and the path's
// arrays have two elements, so this number can't be changed alone.
constexpr uint32_t kRingSlots = 2;

Error hr_error(HRESULT hr, std::string context) { return Error::hresult(static_cast<uint32_t>(hr)).context(std::move(context)); }

D3D11_TEXTURE2D_DESC texture_desc(uint32_t width, uint32_t height, DXGI_FORMAT format) {
  D3D11_TEXTURE2D_DESC d{};
  d.Width = width;
  d.Height = height;
  d.MipLevels = 1;
  d.ArraySize = 1;
  d.Format = format;
  d.SampleDesc = {1, 0};
  d.Usage = D3D11_USAGE_DEFAULT;
  // The render target flag is needed for the NV12 textures, since a video processor output view
  // can only be made on a texture bound that way.
  d.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
  d.CPUAccessFlags = 0;
  d.MiscFlags = 0;
  return d;
}

Result<ComPtr<ID3D11Texture2D>> create_texture(ID3D11Device* device, uint32_t width, uint32_t height,
                                               DXGI_FORMAT format) {
  const D3D11_TEXTURE2D_DESC d = texture_desc(width, height, format);
  ComPtr<ID3D11Texture2D> t;
  if (HRESULT hr = device->CreateTexture2D(&d, nullptr, t.put()); FAILED(hr)) return call_failed("CreateTexture2D", hr);
  // A call that reports success but hands back no object becomes E_POINTER, so callers never
  // receive a null texture inside a successful result.
  if (!t) return hr_error(E_POINTER, "CreateTexture2D returned null");
  return t;
}

// The slot a new picture goes into: the next one in turn unless it is still held, then
// the other one; none when both are held.
std::optional<uint32_t> take_slot(EncoderInputPath& path) {
  // With ring_index 0 and slot 0 still held, m becomes 1 and, if that is free, ring_index is set
  // to 0 for the next picture. When both are held the turn stays as it was. Taking a slot doesn't
  // mark it busy; that happens when wrap_dxgi_surface_sample stores the new buffer, so a failure
  // in between leaves the slot available.
  uint32_t m = path.ring_index;
  if (nv12_slot_busy(path, m)) m ^= 1;
  if (nv12_slot_busy(path, m)) return std::nullopt;
  path.ring_index = m ^ 1;
  return m;
}

Error both_slots_busy() { return Error("both NV12 ring slots are still held by the encoder; frame dropped"); }

}  // namespace

const char* nv12_reject_name(Nv12Reject r) { return r == Nv12Reject::Zero ? "Zero" : "Odd"; }

bool nv12_slot_busy(const EncoderInputPath& path, uint32_t slot) {
  // An empty entry means the slot has never been wrapped, so it is free.
  IMFMediaBuffer* b = path.slot_buffers[slot & 1].get();
  if (!b) return false;
  // The reference count answers who still holds the buffer: the path holds one.
  const ULONG refs = b->AddRef();
  // With only the path holding the buffer, AddRef returns 2 and the slot is free. A living sample
  // adds one more reference, AddRef returns 3, and the slot is busy.
  b->Release();
  return refs > 2;
}

Result<std::unique_ptr<EncoderInputPath>> create_encoder_input_device(uint32_t width, uint32_t height) {
  // 1. A size that can back NV12.
  if (width == 0 || height == 0 || width % 2 || height % 2) {
    // Zero is tested first, so 0x7 is reported as Zero and 1921x1080 as Odd. Both sides must be
    // even because NV12 stores one chroma pair for each 2x2 block of pixels.
    const Nv12Reject why = (width == 0 || height == 0) ? Nv12Reject::Zero : Nv12Reject::Odd;
    return Error(std::to_string(width) + "x" + std::to_string(height) + " cannot back NV12: " + nv12_reject_name(why));
  }
  // 2. Media Foundation.
  KV_TRY(mf::ensure_media_foundation_started());

  // Owned from the start by a unique_ptr, so an early return below releases whatever has been
  // created up to that point.
  auto path = std::make_unique<EncoderInputPath>();
  path->width = width;
  path->height = height;

  // 3. The device, with BGRA and video support.
  if (HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                                     D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT, nullptr, 0,
                                     D3D11_SDK_VERSION, path->device.put(), nullptr, path->context.put());
      FAILED(hr))
    return hr_error(hr, "D3D11CreateDevice(BGRA|VIDEO) for the encoder input path");
  if (!path->device) return hr_error(E_POINTER, "D3D11CreateDevice returned no device");
  if (!path->context) return hr_error(E_POINTER, "D3D11CreateDevice returned no context");

  // 4. Multithread protection: the transform uses the device from its own threads.
  if (HRESULT hr = path->context.as(&path->multithread); FAILED(hr) || !path->multithread)
    return hr_error(FAILED(hr) ? hr : E_POINTER, "device context does not expose ID3D11Multithread");
  // Must be on before the device is given to the manager, because from then on the transform's
  // threads can use the same immediate context as this code.
  path->multithread->SetMultithreadProtected(TRUE);

  // 5. Video interfaces.
  if (HRESULT hr = path->device.as(&path->video_device); FAILED(hr) || !path->video_device)
    return hr_error(FAILED(hr) ? hr : E_POINTER, "device does not expose ID3D11VideoDevice (no video support)");
  if (HRESULT hr = path->context.as(&path->video_context); FAILED(hr) || !path->video_context)
    return hr_error(FAILED(hr) ? hr : E_POINTER, "context does not expose ID3D11VideoContext");

  // 6. The device manager the transform gets.
  if (HRESULT hr = MFCreateDXGIDeviceManager(&path->reset_token, path->device_manager.put()); FAILED(hr))
    return hr_error(hr, "MFCreateDXGIDeviceManager");
  if (!path->device_manager) return hr_error(E_POINTER, "MFCreateDXGIDeviceManager returned null");
  // The manager accepts a device only together with the token it returned at creation, which is
  // why the token is kept in the path.
  if (HRESULT hr = path->device_manager->ResetDevice(path->device.get(), path->reset_token); FAILED(hr))
    return hr_error(hr, "IMFDXGIDeviceManager::ResetDevice");

  // 7.-9. The BGRA to NV12 video processor.
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
  // Input and output have the same size, so the processor converts colour without scaling. The
  // 60/1 rates are fixed and don't follow the configured frame rate.
  content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
  content.InputFrameRate = {60, 1};
  content.InputWidth = width;
  content.InputHeight = height;
  content.OutputFrameRate = {60, 1};
  content.OutputWidth = width;
  content.OutputHeight = height;
  content.Usage = D3D11_VIDEO_USAGE_PLAYBACK_NORMAL;
  if (HRESULT hr = path->video_device->CreateVideoProcessorEnumerator(&content, path->processor_enumerator.put());
      FAILED(hr) || !path->processor_enumerator)
    return hr_error(FAILED(hr) ? hr : E_POINTER, "CreateVideoProcessorEnumerator (BGRA→NV12)");
  UINT support = 0;
  if (HRESULT hr = path->processor_enumerator->CheckVideoProcessorFormat(DXGI_FORMAT_NV12, &support); FAILED(hr))
    return hr_error(hr, "CheckVideoProcessorFormat(NV12)");
  // The call above can succeed for a format that isn't usable; the answer is in the bit mask, and
  // the output bit is what the NV12 views need.
  if (!(support & D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT))
    return Error("this device's video processor cannot output NV12");
  if (HRESULT hr = path->video_device->CreateVideoProcessor(path->processor_enumerator.get(), 0,
                                                            path->processor.put());
      FAILED(hr) || !path->processor)
    return hr_error(FAILED(hr) ? hr : E_POINTER, "CreateVideoProcessor (BGRA→NV12)");

  // 10. The upload texture.
  {
    // Both picture sources end up in this one texture, so the conversion always reads from a
    // texture on the path's own device and never directly from a shared one.
    auto t = create_texture(path->device.get(), width, height, DXGI_FORMAT_B8G8R8A8_UNORM);
    if (!t) return std::move(t).error().context("BGRA upload texture");
    path->upload_texture = std::move(*t);
  }

  // 11. The NV12 ring with its output views.
  for (uint32_t i = 0; i < kRingSlots; ++i) {
    auto t = create_texture(path->device.get(), width, height, DXGI_FORMAT_NV12);
    if (!t) return std::move(t).error().context("NV12 ring texture");
    path->nv12_ring[i] = std::move(*t);
    ComPtr<ID3D11Resource> resource;
    if (HRESULT hr = path->nv12_ring[i].as(&resource); FAILED(hr)) return hr_error(hr, "NV12 ring texture");
    // Output views are made once per slot here, since the ring textures live as long as the path;
    // convert_bgra_to_nv12 only has to pick one by index.
    D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC view{};
    view.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
    view.Texture2D.MipSlice = 0;
    if (HRESULT hr = path->video_device->CreateVideoProcessorOutputView(
            resource.get(), path->processor_enumerator.get(), &view, path->nv12_views[i].put());
        FAILED(hr))
      return hr_error(hr, "CreateVideoProcessorOutputView (NV12)");
    if (!path->nv12_views[i]) return hr_error(E_POINTER, "CreateVideoProcessorOutputView returned null");
  }

  // 12. The processor's state: whole pictures, full-range RGB in, BT.709 studio range out.
  const RECT whole{0, 0, static_cast<LONG>(width), static_cast<LONG>(height)};
  ID3D11VideoContext* vc = path->video_context.get();
  ID3D11VideoProcessor* vp = path->processor.get();
  // Source, destination and target rectangles are all the full picture, which keeps the mapping
  // one to one.
  vc->VideoProcessorSetStreamSourceRect(vp, 0, TRUE, &whole);
  vc->VideoProcessorSetStreamDestRect(vp, 0, TRUE, &whole);
  vc->VideoProcessorSetOutputTargetRect(vp, TRUE, &whole);
  // Left zeroed on purpose: an RGB_Range of 0 means full 0-255 input.
  D3D11_VIDEO_PROCESSOR_COLOR_SPACE in_space{};
  vc->VideoProcessorSetStreamColorSpace(vp, 0, &in_space);
  D3D11_VIDEO_PROCESSOR_COLOR_SPACE out_space{};
  out_space.YCbCr_Matrix = 1;  // BT.709
  out_space.Nominal_Range = D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_16_235;
  vc->VideoProcessorSetOutputColorSpace(vp, &out_space);
  // Stops the driver from applying its own picture enhancements to the stream, which would alter
  // the captured colours.
  vc->VideoProcessorSetStreamAutoProcessingMode(vp, 0, FALSE);

  // 13.
  KV_INFO(kInputLogTarget,
          "[KL-HOST] D3D11 encoder input path stood up (BGRA→NV12 video processor, " + std::to_string(kRingSlots) +
              " NV12 targets)",
          log::field("width", width), log::field("height", height));
  path->ring_index = 0;
  return path;
}

std::string encoder_adapter_description(const EncoderInputPath& path) {
  ComPtr<IDXGIDevice> dxgi;
  if (FAILED(path.device.as(&dxgi)) || !dxgi) return "<not an IDXGIDevice>";
  ComPtr<IDXGIAdapter> adapter;
  if (FAILED(dxgi->GetAdapter(adapter.put())) || !adapter) return "<no adapter>";
  ComPtr<IDXGIAdapter1> adapter1;
  DXGI_ADAPTER_DESC1 desc{};
  if (FAILED(adapter.as(&adapter1)) || !adapter1 || FAILED(adapter1->GetDesc1(&desc))) return "<no adapter desc>";
  // Description is a fixed array of 128 UTF-16 units, padded with zeros after the name; the loop
  // strips that padding.
  std::u16string name(desc.Description, 128);
  while (!name.empty() && name.back() == u'\0') name.pop_back();
  // HighPart is signed, so it is narrowed to uint32_t before widening to keep a negative value
  // from spreading ones. HighPart 1 and LowPart 0x2a print as 0x000000010000002a.
  const uint64_t luid = (uint64_t(static_cast<uint32_t>(desc.AdapterLuid.HighPart)) << 32) | desc.AdapterLuid.LowPart;
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%016llx", static_cast<unsigned long long>(luid));
  return utf16_to_utf8(name).value_or("<no adapter desc>") + " (adapter_luid=" + hex + ")";
}

// The texture must belong to the path's device, because the input view is created there. That view
// is made anew for each picture and released on return. The caller must have taken the slot
// through take_slot, as nothing here checks whether the encoder still reads it.
Status convert_bgra_to_nv12(EncoderInputPath& path, ID3D11Texture2D* texture, uint32_t slot) {
  if (slot >= kRingSlots) std::abort();  // an invariant: the ring has two slots
  ComPtr<ID3D11Resource> resource;
  if (HRESULT hr = texture->QueryInterface(ID3D11Resource::iid, resource.put_void()); FAILED(hr))
    return hr_error(hr, "CreateVideoProcessorInputView (BGRA)");
  D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC view{};
  view.FourCC = 0;
  view.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
  view.Texture2D.MipSlice = 0;
  view.Texture2D.ArraySlice = 0;
  ComPtr<ID3D11VideoProcessorInputView> input;
  if (HRESULT hr = path.video_device->CreateVideoProcessorInputView(resource.get(), path.processor_enumerator.get(),
                                                                     &view, input.put());
      FAILED(hr))
    return hr_error(hr, "CreateVideoProcessorInputView (BGRA)");
  if (!input) return hr_error(E_POINTER, "CreateVideoProcessorInputView null");
  D3D11_VIDEO_PROCESSOR_STREAM stream{};
  stream.Enable = TRUE;
  stream.OutputIndex = 0;
  stream.InputFrameOrField = 0;
  stream.PastFrames = 0;
  stream.FutureFrames = 0;
  stream.pInputSurface = input.get();
  // Output frame 0 with one stream. The call queues the work on the GPU and doesn't wait for it to
  // finish.
  if (HRESULT hr = path.video_context->VideoProcessorBlt(path.processor.get(), path.nv12_views[slot].get(), 0, 1,
                                                         &stream);
      FAILED(hr))
    return hr_error(hr, "VideoProcessorBlt (BGRA→NV12)");
  return ok();
}

// Call it after the conversion into the same slot. The sample shares the ring texture rather than
// copying it, so the picture stays valid only while the slot is not written again.
Result<ComPtr<IMFSample>> wrap_dxgi_surface_sample(EncoderInputPath& path, uint32_t slot, uint64_t pts_us,
                                                   int64_t duration_100ns, bool keyframe) {
  ComPtr<IMFMediaBuffer> buffer;
  if (HRESULT hr = MFCreateDXGISurfaceBuffer(ID3D11Texture2D::iid, path.nv12_ring[slot].get(), 0, FALSE, buffer.put());
      FAILED(hr) || !buffer)
    return hr_error(FAILED(hr) ? hr : E_POINTER, "MFCreateDXGISurfaceBuffer");
  ComPtr<IMF2DBuffer> two_d;
  if (HRESULT hr = buffer.as(&two_d); FAILED(hr) || !two_d)
    return hr_error(FAILED(hr) ? hr : E_POINTER, "DXGI buffer is not IMF2DBuffer");
  // The current length has to be set by hand, since it tells consumers how many bytes are valid.
  // For NV12 at 1920x1080 the contiguous length is 1920 x 1080 x 3 / 2 = 3110400 bytes.
  DWORD length = 0;
  if (HRESULT hr = two_d->GetContiguousLength(&length); FAILED(hr))
    return hr_error(hr, "IMF2DBuffer::GetContiguousLength");
  if (HRESULT hr = buffer->SetCurrentLength(length); FAILED(hr)) return hr_error(hr, "IMFMediaBuffer::SetCurrentLength");
  ComPtr<IMFSample> sample;
  if (HRESULT hr = MFCreateSample(sample.put()); FAILED(hr) || !sample)
    return hr_error(FAILED(hr) ? hr : E_POINTER, "MFCreateSample");
  if (HRESULT hr = sample->AddBuffer(buffer.get()); FAILED(hr)) return hr_error(hr, "IMFSample::AddBuffer");
  if (HRESULT hr = sample->SetSampleTime(sample_time_100ns(pts_us)); FAILED(hr))
    return hr_error(hr, "IMFSample::SetSampleTime");
  if (HRESULT hr = sample->SetSampleDuration(duration_100ns); FAILED(hr))
    return hr_error(hr, "IMFSample::SetSampleDuration");
  // The attribute is set only for keyframes; other samples carry no CleanPoint value at all.
  if (keyframe) {
    if (HRESULT hr = sample->SetUINT32(MFSampleExtension_CleanPoint, 1); FAILED(hr))
      return hr_error(hr, "IMFSample::SetUINT32(MFSampleExtension_CleanPoint)");
  }
  // Stored last, after every step that can fail, so an error leaves the previous buffer in place.
  // From here the path and the sample each hold a reference, and nv12_slot_busy reports the slot
  // as held until the sample is released.
  path.slot_buffers[slot] = std::move(buffer);
  return sample;
}

Result<ComPtr<IMFSample>> sample_from_shared_ring(EncoderInputPath& path, uint64_t shared_handle,
                                                  uint64_t ring_generation, uint64_t pts_us, int64_t duration_100ns,
                                                  bool keyframe) {
  // 1. A new ring generation: the textures opened for the old one go.
  if (ring_generation != path.cache_generation) {
    // Windows can reuse a handle value after it is closed, so a handle from an older ring could
    // otherwise match an entry that still points at the old texture.
    path.shared_cache.clear();
    path.cache_generation = ring_generation;
  }
  // 2. The slot's texture, opened once per handle and generation.
  SharedRingEntry* entry = nullptr;
  // At most one entry can match, because an entry is added only when its handle was not found.
  for (auto& e : path.shared_cache)
    if (e.shared_handle == shared_handle) entry = &e;
  if (!entry) {
    ComPtr<ID3D11Device1> device1;
    if (HRESULT hr = path.device.as(&device1); FAILED(hr) || !device1)
      return hr_error(FAILED(hr) ? hr : E_POINTER, "device is not ID3D11Device1");
    SharedRingEntry e;
    e.shared_handle = shared_handle;
    if (HRESULT hr = device1->OpenSharedResource1(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(shared_handle)),
                                                  ID3D11Texture2D::iid, e.texture.put_void());
        FAILED(hr) || !e.texture)
      return hr_error(FAILED(hr) ? hr : E_POINTER, "OpenSharedResource1 (captured BGRA)");
    if (HRESULT hr = e.texture.as(&e.keyed_mutex); FAILED(hr) || !e.keyed_mutex)
      return hr_error(FAILED(hr) ? hr : E_POINTER, "shared texture has no IDXGIKeyedMutex");
    // Added only once both the texture and its mutex are there, so a failed open is tried again
    // with the next picture. The pointer is taken after push_back because growth can move the
    // entries.
    path.shared_cache.push_back(std::move(e));
    entry = &path.shared_cache.back();
  }
  // 3. The NV12 slot this picture goes to (a slot the encoder still holds is skipped).
  const auto slot = take_slot(path);
  // Checked before the keyed mutex is requested, so a full NV12 ring drops the frame without
  // waiting on, or holding up, the capture loop.
  if (!slot) return both_slots_busy();
  // 4.-6. Copy out of the shared slot under its keyed mutex.
  const HRESULT acquired = entry->keyed_mutex->AcquireSync(0, kSharedRingAcquireMs);
  // Compared with exact values because the timeout code 0x00000102 has no failure bit, and
  // FAILED() would let it pass as success.
  if (acquired != S_OK && acquired != WAIT_ABANDONED_HR) {
    const Error cause = acquired == WAIT_TIMEOUT_HR ? Error("WAIT_TIMEOUT (0x00000102)")
                                                    : Error::hresult(static_cast<uint32_t>(acquired));
    return Error("shared-texture AcquireSync timed out/failed: " + cause.one_line());
  }
  ComPtr<ID3D11Resource> src, dst;
  entry->texture.as(&src);
  path.upload_texture.as(&dst);
  // The shared slot is held only for this copy, not for the conversion. CopyResource requires both
  // textures to have the same size and compatible formats, so the ring must match the extent the
  // path was created with.
  path.context->CopyResource(dst.get(), src.get());
  // Submits the copy to the GPU before the mutex is handed back, so it is queued ahead of the next
  // owner's writes to the slot. No return may be added between the acquire and the release, or the
  // slot would stay locked.
  path.context->Flush();
  entry->keyed_mutex->ReleaseSync(0);
  // 7. Convert and wrap.
  KV_TRY(convert_bgra_to_nv12(path, path.upload_texture.get(), *slot));
  return wrap_dxgi_surface_sample(path, *slot, pts_us, duration_100ns, keyframe);
}

// The size and length checks run before a slot is taken, so a rejected frame doesn't change the
// ring's turn.
Result<ComPtr<IMFSample>> sample_from_cpu_frame(EncoderInputPath& path, std::span<const uint8_t> pixels,
                                                uint32_t width, uint32_t height, uint64_t pts_us,
                                                int64_t duration_100ns, bool keyframe) {
  if (width != path.width || height != path.height)
    return Error("frame " + std::to_string(width) + "x" + std::to_string(height) + " does not match the D3D11 input path's " +
                 std::to_string(path.width) + "x" + std::to_string(path.height));
  // Widened before multiplying so the product isn't computed in 32 bits. 1920x1080 needs 8294400
  // bytes; a longer buffer is accepted and its tail ignored.
  const size_t needed = size_t(width) * height * 4;
  if (pixels.size() < needed)
    return Error("BGRA frame is " + std::to_string(pixels.size()) + " bytes, need " + std::to_string(needed) + " for " +
                 std::to_string(width) + "x" + std::to_string(height));
  const auto slot = take_slot(path);
  if (!slot) return both_slots_busy();
  ComPtr<ID3D11Resource> dst;
  path.upload_texture.as(&dst);
  // The pixels are copied out during the call, so the span needs to stay valid only until this
  // function returns. The row pitch of width * 4 assumes rows without padding.
  path.context->UpdateSubresource(dst.get(), 0, nullptr, pixels.data(), width * 4, 0);
  KV_TRY(convert_bgra_to_nv12(path, path.upload_texture.get(), *slot));
  return wrap_dxgi_surface_sample(path, *slot, pts_us, duration_100ns, keyframe);
}

}  // namespace kv::host_windows::encoder
