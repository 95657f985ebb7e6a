// The Media Foundation transform interface (IMFTransform) with its records, messages and
// flags, as documented.
#pragma once

#include <cstddef>

#include "platform/win/mfobjects.hpp"

namespace kv::win {

using ULONG_PTR = uintptr_t;

struct MFT_INPUT_STREAM_INFO {
  // In 100-ns units, so 10,000 is one millisecond.
  LONGLONG hnsMaxLatency;
  DWORD dwFlags;
  DWORD cbSize;
  DWORD cbMaxLookahead;
  DWORD cbAlignment;
};
// One 8-byte time followed by four DWORDs gives 8 + 16 = 24 with no padding; reordering the fields
// could change that.
static_assert(sizeof(MFT_INPUT_STREAM_INFO) == 24);

struct MFT_OUTPUT_STREAM_INFO {
  DWORD dwFlags;
  // The smallest buffer the caller has to allocate for one output sample when the transform does
  // not provide samples itself.
  DWORD cbSize;
  DWORD cbAlignment;
};
static_assert(sizeof(MFT_OUTPUT_STREAM_INFO) == 12);

// One output stream's slot for ProcessOutput: the caller's sample (or null when the
// transform provides its own), the status the transform reports, and events it hands back
// (the caller releases them).
struct MFT_OUTPUT_DATA_BUFFER {
  DWORD dwStreamID;
  IMFSample* pSample;
  DWORD dwStatus;
  IMFCollection* pEvents;
};
// Counts on 8-byte pointers: 4 for the id, 4 of padding, 8 for pSample, 4 for the status, 4 of
// padding and 8 for pEvents make 32. A build with 4-byte pointers stops here.
static_assert(sizeof(MFT_OUTPUT_DATA_BUFFER) == 32);
static_assert(offsetof(MFT_OUTPUT_DATA_BUFFER, pSample) == 8);
static_assert(offsetof(MFT_OUTPUT_DATA_BUFFER, pEvents) == 24);

struct MFT_REGISTER_TYPE_INFO {
  GUID guidMajorType;
  GUID guidSubtype;
};
static_assert(sizeof(MFT_REGISTER_TYPE_INFO) == 32);

// The values fall into ranges: commands and settings from 0, streaming notifications from
// 0x10000000, and the marker command at 0x20000000. The meaning of ProcessMessage's param depends
// on the message.
enum MFT_MESSAGE_TYPE : DWORD {
  MFT_MESSAGE_COMMAND_FLUSH = 0,
  // Drain asks for output from all the input already accepted, whereas flush throws that input
  // away. After a drain the caller keeps calling ProcessOutput until it gives
  // MF_E_TRANSFORM_NEED_MORE_INPUT.
  MFT_MESSAGE_COMMAND_DRAIN = 1,
  // param carries the device manager's IUnknown pointer, which is why it is a ULONG_PTR and not a
  // DWORD; a null one tells the transform to stop using Direct3D.
  MFT_MESSAGE_SET_D3D_MANAGER = 2,
  MFT_MESSAGE_DROP_SAMPLES = 3,
  MFT_MESSAGE_COMMAND_TICK = 4,
  MFT_MESSAGE_NOTIFY_BEGIN_STREAMING = 0x10000000,
  MFT_MESSAGE_NOTIFY_END_STREAMING = 0x10000001,
  MFT_MESSAGE_NOTIFY_END_OF_STREAM = 0x10000002,
  MFT_MESSAGE_NOTIFY_START_OF_STREAM = 0x10000003,
  MFT_MESSAGE_COMMAND_MARKER = 0x20000000,
};

// Input stream flags.
inline constexpr DWORD MFT_INPUT_STREAM_WHOLE_SAMPLES = 0x1;
inline constexpr DWORD MFT_INPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER = 0x2;
inline constexpr DWORD MFT_INPUT_STREAM_FIXED_SAMPLE_SIZE = 0x4;
inline constexpr DWORD MFT_INPUT_STREAM_HOLDS_BUFFERS = 0x8;
inline constexpr DWORD MFT_INPUT_STREAM_DOES_NOT_ADDREF = 0x100;

// Output stream flags.
inline constexpr DWORD MFT_OUTPUT_STREAM_WHOLE_SAMPLES = 0x1;
inline constexpr DWORD MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER = 0x2;
inline constexpr DWORD MFT_OUTPUT_STREAM_FIXED_SAMPLE_SIZE = 0x4;
inline constexpr DWORD MFT_OUTPUT_STREAM_DISCARDABLE = 0x8;
inline constexpr DWORD MFT_OUTPUT_STREAM_OPTIONAL = 0x10;
// With this flag the caller leaves pSample null and releases the sample it gets back; without it,
// or CAN_PROVIDE_SAMPLES, the caller has to bring a sample with a buffer of at least cbSize bytes.
inline constexpr DWORD MFT_OUTPUT_STREAM_PROVIDES_SAMPLES = 0x100;
inline constexpr DWORD MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES = 0x200;
inline constexpr DWORD MFT_OUTPUT_STREAM_LAZY_READ = 0x400;
inline constexpr DWORD MFT_OUTPUT_STREAM_REMOVABLE = 0x800;

// For SetInputType and SetOutputType: checks whether the type would be accepted and leaves the
// current type alone.
inline constexpr DWORD MFT_SET_TYPE_TEST_ONLY = 0x1;
inline constexpr DWORD MFT_INPUT_STATUS_ACCEPT_DATA = 0x1;
inline constexpr DWORD MFT_OUTPUT_STATUS_SAMPLE_READY = 0x1;

// ProcessOutput flags and statuses.
inline constexpr DWORD MFT_PROCESS_OUTPUT_DISCARD_WHEN_NO_BUFFER = 0x1;
inline constexpr DWORD MFT_PROCESS_OUTPUT_RETURN_FORMAT_CHANGE = 0x2;
inline constexpr DWORD MFT_OUTPUT_DATA_BUFFER_INCOMPLETE = 0x1000000;
inline constexpr DWORD MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE = 0x100;
inline constexpr DWORD MFT_OUTPUT_DATA_BUFFER_STREAM_END = 0x200;
// Equals FORMAT_CHANGE | STREAM_END (0x100 | 0x200), so compare these statuses as whole values: a
// plain bit test for FORMAT_CHANGE would also match NO_SAMPLE.
inline constexpr DWORD MFT_OUTPUT_DATA_BUFFER_NO_SAMPLE = 0x300;
// Shares the number 0x100 with MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE but belongs in ProcessOutput's
// status argument, not in a buffer's dwStatus.
inline constexpr DWORD MFT_PROCESS_OUTPUT_STATUS_NEW_STREAMS = 0x100;

// The declaration order fixes the vtable slots, so inserting or moving a method breaks callers
// compiled against the earlier order.
class IMFTransform : public IUnknown {
 public:
  static constexpr IID iid = guid_from_text("bf94c121-5b05-4e6f-8000-ba598961414d");
  virtual HRESULT GetStreamLimits(DWORD* input_min, DWORD* input_max, DWORD* output_min, DWORD* output_max) = 0;
  virtual HRESULT GetStreamCount(DWORD* inputs, DWORD* outputs) = 0;
  virtual HRESULT GetStreamIDs(DWORD input_size, DWORD* input_ids, DWORD output_size, DWORD* output_ids) = 0;
  virtual HRESULT GetInputStreamInfo(DWORD stream, MFT_INPUT_STREAM_INFO* info) = 0;
  virtual HRESULT GetOutputStreamInfo(DWORD stream, MFT_OUTPUT_STREAM_INFO* info) = 0;
  virtual HRESULT GetAttributes(IMFAttributes** attributes) = 0;
  virtual HRESULT GetInputStreamAttributes(DWORD stream, IMFAttributes** attributes) = 0;
  virtual HRESULT GetOutputStreamAttributes(DWORD stream, IMFAttributes** attributes) = 0;
  virtual HRESULT DeleteInputStream(DWORD stream) = 0;
  virtual HRESULT AddInputStreams(DWORD count, DWORD* ids) = 0;
  virtual HRESULT GetInputAvailableType(DWORD stream, DWORD index, IMFMediaType** type) = 0;
  virtual HRESULT GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType** type) = 0;
  virtual HRESULT SetInputType(DWORD stream, IMFMediaType* type, DWORD flags) = 0;
  virtual HRESULT SetOutputType(DWORD stream, IMFMediaType* type, DWORD flags) = 0;
  virtual HRESULT GetInputCurrentType(DWORD stream, IMFMediaType** type) = 0;
  virtual HRESULT GetOutputCurrentType(DWORD stream, IMFMediaType** type) = 0;
  virtual HRESULT GetInputStatus(DWORD stream, DWORD* flags) = 0;
  virtual HRESULT GetOutputStatus(DWORD* flags) = 0;
  virtual HRESULT SetOutputBounds(LONGLONG lower, LONGLONG upper) = 0;
  virtual HRESULT ProcessEvent(DWORD stream, IMFMediaEvent* event) = 0;
  virtual HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) = 0;
  // MF_E_NOTACCEPTING means that output has to be taken with ProcessOutput before the same sample
  // is offered again.
  virtual HRESULT ProcessInput(DWORD stream, IMFSample* sample, DWORD flags) = 0;
  virtual HRESULT ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers, DWORD* status) = 0;
};

}  // namespace kv::win
