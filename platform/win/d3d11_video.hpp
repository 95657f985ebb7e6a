// Direct3D 11 video processing: the video device and video context of a device created
// with D3D11_CREATE_DEVICE_VIDEO_SUPPORT, the video processor enumerator, the processor,
// its input and output views, the processor state calls and VideoProcessorBlt.
//
// On the simulated machine the device answers QueryInterface for ID3D11VideoDevice, and
// its immediate context for ID3D11VideoContext, only when it was created with video
// support (else E_NOINTERFACE). VideoProcessorBlt really does the work on the textures'
// bytes, in this order: crop to the stream's source rectangle, turn clockwise by the
// stream's rotation, scale bilinearly into the destination rectangle, then convert into
// the output's format in the colour spaces set on the stream and the output:
//   - input: B8G8R8A8 only; its stream colour space's RGB_Range says full (0) or studio
//     (1, 16-235) RGB;
//   - output B8G8R8A8: the output colour space's RGB_Range, full or studio;
//   - output NV12: the output colour space's YCbCr_Matrix (0 BT.601, 1 BT.709) and
//     Nominal_Range (1 studio 16-235, 2 full 0-255, 0 undefined = studio), 4:2:0 chroma
//     from the mean of each 2x2 block.
// A colour space that was never set is all zero, so an NV12 output nobody configured is
// BT.601 studio range. The conversion uses floating-point formulas of its own. The part
// of the output target rectangle outside the destination rectangle gets black; the rest of
// the output is left as it was.
//
// Simulated-machine switches: fault calls "CreateVideoProcessorEnumerator",
// "CreateVideoProcessor", "CreateVideoProcessorInputView" and
// "CreateVideoProcessorOutputView" ("fail", or "null" for S_OK without an object),
// "CheckVideoProcessorFormat" (object: "B8G8R8A8_UNORM" or "NV12"; "fail", or "null" for
// S_OK with no support flags) and "VideoProcessorBlt" ("fail").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win/d3d11.hpp"
#include "platform/win/dxgi.hpp"
#include "platform/win/windef.hpp"

namespace kv::win {

// ---- constants ----

enum D3D11_VIDEO_FRAME_FORMAT : UINT {
  D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE = 0,
  D3D11_VIDEO_FRAME_FORMAT_INTERLACED_TOP_FIELD_FIRST = 1,
  D3D11_VIDEO_FRAME_FORMAT_INTERLACED_BOTTOM_FIELD_FIRST = 2,
};

enum D3D11_VIDEO_USAGE : UINT {
  D3D11_VIDEO_USAGE_PLAYBACK_NORMAL = 0,
  D3D11_VIDEO_USAGE_OPTIMAL_SPEED = 1,
  D3D11_VIDEO_USAGE_OPTIMAL_QUALITY = 2,
};

inline constexpr UINT D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT = 0x1;
inline constexpr UINT D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT = 0x2;

enum D3D11_VPIV_DIMENSION : UINT {
  D3D11_VPIV_DIMENSION_UNKNOWN = 0,
  D3D11_VPIV_DIMENSION_TEXTURE2D = 1,
};

enum D3D11_VPOV_DIMENSION : UINT {
  D3D11_VPOV_DIMENSION_UNKNOWN = 0,
  D3D11_VPOV_DIMENSION_TEXTURE2D = 1,
  D3D11_VPOV_DIMENSION_TEXTURE2DARRAY = 2,
};

enum D3D11_VIDEO_PROCESSOR_ROTATION : UINT {
  D3D11_VIDEO_PROCESSOR_ROTATION_IDENTITY = 0,
  D3D11_VIDEO_PROCESSOR_ROTATION_90 = 1,
  D3D11_VIDEO_PROCESSOR_ROTATION_180 = 2,
  D3D11_VIDEO_PROCESSOR_ROTATION_270 = 3,
};

enum D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE : UINT {
  D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_UNDEFINED = 0,
  D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_16_235 = 1,
  D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_0_255 = 2,
};

// ---- records ----

struct D3D11_VIDEO_PROCESSOR_CONTENT_DESC {
  D3D11_VIDEO_FRAME_FORMAT InputFrameFormat;
  DXGI_RATIONAL InputFrameRate;
  UINT InputWidth;
  UINT InputHeight;
  DXGI_RATIONAL OutputFrameRate;
  UINT OutputWidth;
  UINT OutputHeight;
  D3D11_VIDEO_USAGE Usage;
};
static_assert(sizeof(D3D11_VIDEO_PROCESSOR_CONTENT_DESC) == 40);

struct D3D11_TEX2D_VPIV {
  UINT MipSlice;
  UINT ArraySlice;
};

struct D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC {
  UINT FourCC;
  D3D11_VPIV_DIMENSION ViewDimension;
  union {
    D3D11_TEX2D_VPIV Texture2D;
  };
};
static_assert(sizeof(D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC) == 16);

struct D3D11_TEX2D_VPOV {
  UINT MipSlice;
};

struct D3D11_TEX2D_ARRAY_VPOV {
  UINT MipSlice;
  UINT FirstArraySlice;
  UINT ArraySize;
};

struct D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC {
  D3D11_VPOV_DIMENSION ViewDimension;
  union {
    D3D11_TEX2D_VPOV Texture2D;
    D3D11_TEX2D_ARRAY_VPOV Texture2DArray;
  };
};
static_assert(sizeof(D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC) == 16);

// The bit fields of a colour space, as one 32-bit word.
struct D3D11_VIDEO_PROCESSOR_COLOR_SPACE {
  UINT Usage : 1;          // 0 playback, 1 video processing
  UINT RGB_Range : 1;      // 0 full 0-255, 1 studio 16-235
  UINT YCbCr_Matrix : 1;   // 0 BT.601, 1 BT.709
  UINT YCbCr_xvYCC : 1;    // 0 conventional, 1 extended
  UINT Nominal_Range : 2;  // D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE
  UINT Reserved : 26;
};
static_assert(sizeof(D3D11_VIDEO_PROCESSOR_COLOR_SPACE) == 4);

class ID3D11VideoProcessorInputView;

struct D3D11_VIDEO_PROCESSOR_STREAM {
  BOOL Enable;
  UINT OutputIndex;
  UINT InputFrameOrField;
  UINT PastFrames;
  UINT FutureFrames;
  ID3D11VideoProcessorInputView** ppPastSurfaces;
  ID3D11VideoProcessorInputView* pInputSurface;
  ID3D11VideoProcessorInputView** ppFutureSurfaces;
  ID3D11VideoProcessorInputView** ppPastSurfacesRight;
  ID3D11VideoProcessorInputView* pInputSurfaceRight;
  ID3D11VideoProcessorInputView** ppFutureSurfacesRight;
};
static_assert(sizeof(D3D11_VIDEO_PROCESSOR_STREAM) == 72);

// ---- interfaces ----

class ID3D11View : public ID3D11DeviceChild {
 public:
  static constexpr IID iid = {0x839d1216, 0xbb2e, 0x412b, {0xb7, 0xf4, 0xa9, 0xdb, 0xeb, 0xe0, 0x8e, 0xd1}};
  virtual void GetResource(ID3D11Resource** resource) = 0;
};

class ID3D11VideoProcessorEnumerator : public ID3D11DeviceChild {
 public:
  static constexpr IID iid = {0x31627037, 0x53ab, 0x4200, {0x90, 0x61, 0x05, 0xfa, 0xa9, 0xab, 0x45, 0xf9}};
  virtual HRESULT GetVideoProcessorContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc) = 0;
  // The D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT flags of a format: B8G8R8A8_UNORM input and
  // output, NV12 output only; 0 for any other format.
  virtual HRESULT CheckVideoProcessorFormat(DXGI_FORMAT format, UINT* flags) = 0;
};

class ID3D11VideoProcessor : public ID3D11DeviceChild {
 public:
  static constexpr IID iid = {0x1d7b0652, 0x185f, 0x41c6, {0x85, 0xce, 0x0c, 0x5b, 0xe3, 0xd4, 0xae, 0x6c}};
  virtual void GetContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc) = 0;
};

class ID3D11VideoProcessorInputView : public ID3D11View {
 public:
  static constexpr IID iid = {0x11ec5a5f, 0x51dc, 0x4945, {0xab, 0x34, 0x6e, 0x8c, 0x21, 0x30, 0x0e, 0xa5}};
  virtual void GetDesc(D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* desc) = 0;
};

class ID3D11VideoProcessorOutputView : public ID3D11View {
 public:
  static constexpr IID iid = {0xa048285e, 0x25a9, 0x4527, {0xbd, 0x93, 0xd6, 0x8b, 0x68, 0xc4, 0x42, 0x54}};
  virtual void GetDesc(D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* desc) = 0;
};

class ID3D11VideoDevice : public IUnknown {
 public:
  static constexpr IID iid = {0x10ec4d5b, 0x975a, 0x4689, {0xb9, 0xe4, 0xd0, 0xaa, 0xc3, 0x0f, 0xe3, 0x33}};
  // Sizes must be non-zero (E_INVALIDARG).
  virtual HRESULT CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc,
                                                 ID3D11VideoProcessorEnumerator** enumerator) = 0;
  // One rate conversion (index 0) is offered.
  virtual HRESULT CreateVideoProcessor(ID3D11VideoProcessorEnumerator* enumerator, UINT rate_conversion_index,
                                       ID3D11VideoProcessor** processor) = 0;
  // A B8G8R8A8 texture of this device that is not a staging texture; Texture2D, mip 0,
  // slice 0, FourCC 0.
  virtual HRESULT CreateVideoProcessorInputView(ID3D11Resource* resource, ID3D11VideoProcessorEnumerator* enumerator,
                                                const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* desc,
                                                ID3D11VideoProcessorInputView** view) = 0;
  // A B8G8R8A8 or NV12 texture of this device bound as a render target; Texture2D, mip 0.
  virtual HRESULT CreateVideoProcessorOutputView(ID3D11Resource* resource, ID3D11VideoProcessorEnumerator* enumerator,
                                                 const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* desc,
                                                 ID3D11VideoProcessorOutputView** view) = 0;
};

class ID3D11VideoContext : public ID3D11DeviceChild {
 public:
  static constexpr IID iid = {0x61f21c45, 0x3c0e, 0x4a74, {0x9c, 0xea, 0x67, 0x10, 0x0d, 0x9a, 0xd5, 0xe4}};
  virtual void VideoProcessorSetOutputTargetRect(ID3D11VideoProcessor* processor, BOOL enable, const RECT* rect) = 0;
  virtual void VideoProcessorSetOutputColorSpace(ID3D11VideoProcessor* processor,
                                                 const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* colour_space) = 0;
  virtual void VideoProcessorSetStreamColorSpace(ID3D11VideoProcessor* processor, UINT stream,
                                                 const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* colour_space) = 0;
  virtual void VideoProcessorSetStreamSourceRect(ID3D11VideoProcessor* processor, UINT stream, BOOL enable,
                                                 const RECT* rect) = 0;
  virtual void VideoProcessorSetStreamDestRect(ID3D11VideoProcessor* processor, UINT stream, BOOL enable,
                                               const RECT* rect) = 0;
  virtual void VideoProcessorSetStreamAutoProcessingMode(ID3D11VideoProcessor* processor, UINT stream,
                                                         BOOL enable) = 0;
  virtual void VideoProcessorSetStreamRotation(ID3D11VideoProcessor* processor, UINT stream, BOOL enable,
                                               D3D11_VIDEO_PROCESSOR_ROTATION rotation) = 0;
  // One enabled stream (stream 0) with its input surface and no past or future frames.
  virtual HRESULT VideoProcessorBlt(ID3D11VideoProcessor* processor, ID3D11VideoProcessorOutputView* view,
                                    UINT output_frame, UINT stream_count,
                                    const D3D11_VIDEO_PROCESSOR_STREAM* streams) = 0;
};

namespace sim {
// The video interfaces of a device with video support and of its context: objects that
// keep the device alive; on success *out holds one reference.
HRESULT make_video_device(const ComPtr<ID3D11Device>& device, void** out);
HRESULT make_video_context(const ComPtr<ID3D11Device>& device, void** out);
}  // namespace sim

}  // namespace kv::win

namespace kv::winsim {

// One processor state call made in this process, in call order.
struct VideoProcessorCall {
  uint64_t processor = 0;  // serial of the processor, from 1 in creation order
  std::string call;        // the method's name, "VideoProcessorSetStreamRotation"
  win::UINT stream = 0;    // stream calls only
  bool enable = false;     // rectangle, auto-processing and rotation calls
  win::RECT rect{};        // rectangle calls
  win::UINT value = 0;     // rotation, or the colour space as its 32-bit word
  bool operator==(const VideoProcessorCall&) const;
};
// The record keeps the newest calls only.
inline constexpr size_t kVideoProcessorCallRecordCap = 1024;
// The calls since the last take (the newest kVideoProcessorCallRecordCap); the record
// starts empty again.
std::vector<VideoProcessorCall> take_video_processor_calls();

// Video processors created in this process, and those still alive.
uint64_t video_processors_created();
int64_t live_video_processors();
// Successful VideoProcessorBlt calls in this process.
uint64_t video_processor_blts();

}  // namespace kv::winsim
