/*
 * Sets up a Direct3D 11 video processor once and then uses it to scale and turn one captured
 * texture per call. build_gpu_scaler creates the objects in the order they depend on each other
 * and fixes the rectangles and rotation on the video context. scale_frame_blt then only has to
 * wrap the incoming texture in an input view and issue the blit. The result lands in the scaler's
 * own target texture, so no texture is allocated per frame.
 */
#include "host-windows/capture/scale.hpp"

#include <string>

#include "host-windows/win_call.hpp"
#include "platform/base/log.hpp"

namespace kv::capture {

using host_windows::call_failed;
using win::ComPtr;

// Everything is stored in `s` as it is created, so an early return at any step releases what was
// already made. Each creation is checked twice, for a failing code and for success with a null
// pointer, which is reported as E_POINTER.
Result<std::unique_ptr<GpuScaler>> build_gpu_scaler(win::ID3D11Device* device, win::ID3D11DeviceContext* context,
                                                    uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh,
                                                    CaptureRotation rotation) {
  auto s = std::make_unique<GpuScaler>();
  win::HRESULT hr = device->QueryInterface(win::ID3D11VideoDevice::iid, s->video_device.put_void());
  if (win::FAILED(hr) || !s->video_device)
    return call_failed("device does not expose ID3D11VideoDevice (no video support)",
                       win::FAILED(hr) ? hr : win::E_POINTER);
  hr = context->QueryInterface(win::ID3D11VideoContext::iid, s->video_context.put_void());
  if (win::FAILED(hr) || !s->video_context)
    return call_failed("context does not expose ID3D11VideoContext", win::FAILED(hr) ? hr : win::E_POINTER);

  // Input and output rates are both 60/1, so no rate conversion is asked for; only the sizes
  // differ between the two sides.
  const win::D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{win::D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE,
                                                        {60, 1},
                                                        sw,
                                                        sh,
                                                        {60, 1},
                                                        dw,
                                                        dh,
                                                        win::D3D11_VIDEO_USAGE_PLAYBACK_NORMAL};
  hr = s->video_device->CreateVideoProcessorEnumerator(&content, s->enumerator.put());
  if (win::FAILED(hr)) return call_failed("CreateVideoProcessorEnumerator", hr);
  if (!s->enumerator) return call_failed("CreateVideoProcessorEnumerator", win::E_POINTER);
  hr = s->video_device->CreateVideoProcessor(s->enumerator.get(), 0, s->processor.put());
  if (win::FAILED(hr)) return call_failed("CreateVideoProcessor", hr);
  if (!s->processor) return call_failed("CreateVideoProcessor", win::E_POINTER);

  // One mip level, one array slice, one sample and no CPU access. The render target flag is
  // required for the output view created below.
  const win::D3D11_TEXTURE2D_DESC desc{dw, dh, 1, 1, win::DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0},
                                       win::D3D11_USAGE_DEFAULT, win::D3D11_BIND_RENDER_TARGET, 0, 0};
  hr = device->CreateTexture2D(&desc, nullptr, s->target.put());
  if (win::FAILED(hr)) return call_failed("CreateTexture2D for the scaler destination", hr);
  if (!s->target) return call_failed("CreateTexture2D returned a null scale target", win::E_POINTER);

  // The view call takes the base resource interface, so the texture is asked for it first; a
  // failure here is reported under the name of the view step.
  ComPtr<win::ID3D11Resource> resource;
  hr = s->target.as(&resource);
  if (win::FAILED(hr)) return call_failed("CreateVideoProcessorOutputView", hr);
  win::D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC view{};
  view.ViewDimension = win::D3D11_VPOV_DIMENSION_TEXTURE2D;
  view.Texture2D.MipSlice = 0;
  hr = s->video_device->CreateVideoProcessorOutputView(resource.get(), s->enumerator.get(), &view,
                                                       s->target_view.put());
  if (win::FAILED(hr)) return call_failed("CreateVideoProcessorOutputView", hr);
  if (!s->target_view) return call_failed("CreateVideoProcessorOutputView returned null", win::E_POINTER);

  // The whole source is stretched over the whole destination, with no bars added, so keeping the
  // aspect ratio is up to the sizes passed in. For a quarter turn the sides swap: a 1920x1080
  // source fits a 1080x1920 destination.
  const win::RECT source{0, 0, static_cast<win::LONG>(sw), static_cast<win::LONG>(sh)};
  const win::RECT dest{0, 0, static_cast<win::LONG>(dw), static_cast<win::LONG>(dh)};
  auto* vc = s->video_context.get();
  auto* vp = s->processor.get();
  vc->VideoProcessorSetStreamSourceRect(vp, 0, win::TRUE, &source);
  vc->VideoProcessorSetStreamDestRect(vp, 0, win::TRUE, &dest);
  vc->VideoProcessorSetOutputTargetRect(vp, win::TRUE, &dest);
  // With automatic processing off, the driver does not add picture enhancements of its own to the
  // blit.
  vc->VideoProcessorSetStreamAutoProcessingMode(vp, 0, win::FALSE);
  // The rotation's number is passed straight through as the Direct3D value, so the two enums must
  // keep matching numbers.
  if (rotation != CaptureRotation::Identity)
    vc->VideoProcessorSetStreamRotation(vp, 0, win::TRUE,
                                        static_cast<win::D3D11_VIDEO_PROCESSOR_ROTATION>(static_cast<uint8_t>(rotation)));

  // These five values are what built_for compares. The stream state is set only here, so a change
  // in any of them needs a new scaler.
  s->source_width = sw;
  s->source_height = sh;
  s->dest_width = dw;
  s->dest_height = dh;
  s->rotation = rotation;
  KV_INFO(kScaleTarget, "scaler stood up " + std::to_string(sw) + "x" + std::to_string(sh) + " -> " +
                            std::to_string(dw) + "x" + std::to_string(dh) +
                            " rotation=" + std::string(rotation_name(rotation)) + " (D3D11 video processor)");
  return s;
}

// The input view belongs to one texture, so it is created anew for each call and released on
// return.
Result<win::ID3D11Texture2D*> scale_frame_blt(GpuScaler& scaler, win::ID3D11Texture2D* texture) {
  ComPtr<win::ID3D11Resource> resource;
  win::HRESULT hr = texture->QueryInterface(win::ID3D11Resource::iid, resource.put_void());
  if (win::FAILED(hr)) return Error::hresult(static_cast<uint32_t>(hr));
  if (!resource) return Error::hresult(static_cast<uint32_t>(win::E_POINTER));

  win::D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC in{};
  // A FourCC of 0 means the texture's own format is used.
  in.FourCC = 0;
  in.ViewDimension = win::D3D11_VPIV_DIMENSION_TEXTURE2D;
  in.Texture2D.MipSlice = 0;
  in.Texture2D.ArraySlice = 0;
  ComPtr<win::ID3D11VideoProcessorInputView> input;
  hr = scaler.video_device->CreateVideoProcessorInputView(resource.get(), scaler.enumerator.get(), &in, input.put());
  if (win::FAILED(hr)) return call_failed("CreateVideoProcessorInputView", hr);
  if (!input) return call_failed("CreateVideoProcessorInputView null", win::E_POINTER);

  // A single progressive frame needs no past or future reference frames, so their counts are 0 and
  // their pointers stay null.
  win::D3D11_VIDEO_PROCESSOR_STREAM stream{};
  stream.Enable = win::TRUE;
  stream.OutputIndex = 0;
  stream.InputFrameOrField = 0;
  stream.PastFrames = 0;
  stream.FutureFrames = 0;
  stream.pInputSurface = input.get();
  // One stream is submitted, stream 0, the same index the rectangles and rotation were set on.
  hr = scaler.video_context->VideoProcessorBlt(scaler.processor.get(), scaler.target_view.get(), 0, 1, &stream);
  if (win::FAILED(hr)) return call_failed("VideoProcessorBlt", hr);
  // The pointer carries no reference of its own; the scaler keeps ownership.
  return scaler.target.get();
}

}  // namespace kv::capture
