// Media Foundation's object interfaces: attribute stores, media types, buffers, samples,
// events and their generators, collections and activation objects. Declared with their
// documented names, ids and results; the simulated implementations live in mf_sim.hpp.
#pragma once

#include "platform/win/com.hpp"
#include "platform/win/mfguid.hpp"
#include "platform/win/mferror.hpp"

namespace kv::win {

using REFGUID = const GUID&;
using UINT8 = uint8_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using MediaEventType = DWORD;

// The type of one attribute value (its PROPVARIANT type).
enum MF_ATTRIBUTE_TYPE : DWORD {
  MF_ATTRIBUTE_UINT32 = 19,      // VT_UI4
  MF_ATTRIBUTE_UINT64 = 21,      // VT_UI8
  MF_ATTRIBUTE_DOUBLE = 5,       // VT_R8
  MF_ATTRIBUTE_GUID = 72,        // VT_CLSID
  MF_ATTRIBUTE_STRING = 31,      // VT_LPWSTR
  MF_ATTRIBUTE_BLOB = 0x1011,    // VT_VECTOR | VT_UI1
  MF_ATTRIBUTE_IUNKNOWN = 13,    // VT_UNKNOWN
};

// A store of typed values keyed by GUID. Getters give MF_E_ATTRIBUTENOTFOUND for a missing
// key and MF_E_INVALIDTYPE for a value of another type; strings are UTF-16.
class IMFAttributes : public IUnknown {
 public:
  static constexpr IID iid = guid_from_text("2cd2d921-c447-44a7-a13c-4adabfc247e3");
  virtual HRESULT GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) = 0;
  virtual HRESULT GetUINT32(REFGUID key, UINT32* value) = 0;
  virtual HRESULT GetUINT64(REFGUID key, UINT64* value) = 0;
  virtual HRESULT GetDouble(REFGUID key, double* value) = 0;
  virtual HRESULT GetGUID(REFGUID key, GUID* value) = 0;
  virtual HRESULT GetStringLength(REFGUID key, UINT32* length) = 0;
  // Copies the string and its terminator into `buffer` of `size` characters
  // (E_NOT_SUFFICIENT_BUFFER when it does not fit); *length (optional) gets the length.
  virtual HRESULT GetString(REFGUID key, LPWSTR buffer, UINT32 size, UINT32* length) = 0;
  // A copy allocated with CoTaskMemAlloc; the caller frees it with CoTaskMemFree.
  virtual HRESULT GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) = 0;
  virtual HRESULT GetBlobSize(REFGUID key, UINT32* size) = 0;
  // E_NOT_SUFFICIENT_BUFFER when the blob is larger than `size`.
  virtual HRESULT GetBlob(REFGUID key, UINT8* buffer, UINT32 size, UINT32* blob_size) = 0;
  virtual HRESULT GetAllocatedBlob(REFGUID key, UINT8** buffer, UINT32* size) = 0;
  virtual HRESULT GetUnknown(REFGUID key, REFIID riid, void** out) = 0;
  virtual HRESULT DeleteItem(REFGUID key) = 0;
  virtual HRESULT DeleteAllItems() = 0;
  virtual HRESULT SetUINT32(REFGUID key, UINT32 value) = 0;
  virtual HRESULT SetUINT64(REFGUID key, UINT64 value) = 0;
  virtual HRESULT SetDouble(REFGUID key, double value) = 0;
  virtual HRESULT SetGUID(REFGUID key, REFGUID value) = 0;
  virtual HRESULT SetString(REFGUID key, LPCWSTR value) = 0;
  virtual HRESULT SetBlob(REFGUID key, const UINT8* buffer, UINT32 size) = 0;
  virtual HRESULT SetUnknown(REFGUID key, IUnknown* value) = 0;
  virtual HRESULT LockStore() = 0;
  virtual HRESULT UnlockStore() = 0;
  virtual HRESULT GetCount(UINT32* count) = 0;
  // Replaces every item of `dest` with a copy of this store's items.
  virtual HRESULT CopyAllItems(IMFAttributes* dest) = 0;
};

inline constexpr DWORD MF_MEDIATYPE_EQUAL_MAJOR_TYPES = 0x1;
inline constexpr DWORD MF_MEDIATYPE_EQUAL_FORMAT_TYPES = 0x2;
inline constexpr DWORD MF_MEDIATYPE_EQUAL_FORMAT_DATA = 0x4;
inline constexpr DWORD MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA = 0x8;

class IMFMediaType : public IMFAttributes {
 public:
  static constexpr IID iid = guid_from_text("44ae0fa8-ea31-4109-8d2e-4cae4997c555");
  virtual HRESULT GetMajorType(GUID* major) = 0;
  virtual HRESULT IsCompressedFormat(BOOL* compressed) = 0;
  // S_OK when the types are equal, else S_FALSE with the MF_MEDIATYPE_EQUAL_* bits that hold.
  virtual HRESULT IsEqual(IMFMediaType* other, DWORD* flags) = 0;
};

// A block of memory. Lock gives the start, the maximum and the current length; every
// successful Lock is matched by one Unlock.
class IMFMediaBuffer : public IUnknown {
 public:
  static constexpr IID iid = guid_from_text("045fa593-8799-42b8-bc8d-8968c6453507");
  virtual HRESULT Lock(BYTE** data, DWORD* max_length, DWORD* current_length) = 0;
  virtual HRESULT Unlock() = 0;
  virtual HRESULT GetCurrentLength(DWORD* length) = 0;
  // E_INVALIDARG above the maximum length.
  virtual HRESULT SetCurrentLength(DWORD length) = 0;
  virtual HRESULT GetMaxLength(DWORD* length) = 0;
};

// A buffer holding a two-dimensional picture.
class IMF2DBuffer : public IUnknown {
 public:
  static constexpr IID iid = guid_from_text("7dc9d5f9-9ed9-44ec-9bbf-0600bb589fbb");
  virtual HRESULT Lock2D(BYTE** scanline0, LONG* pitch) = 0;
  virtual HRESULT Unlock2D() = 0;
  virtual HRESULT GetScanline0AndPitch(BYTE** scanline0, LONG* pitch) = 0;
  virtual HRESULT IsContiguousFormat(BOOL* contiguous) = 0;
  virtual HRESULT GetContiguousLength(DWORD* length) = 0;
  virtual HRESULT ContiguousCopyTo(BYTE* dest, DWORD dest_length) = 0;
  virtual HRESULT ContiguousCopyFrom(const BYTE* src, DWORD src_length) = 0;
};

// A media sample: attributes, a time and a duration in 100-ns units, and a list of buffers.
class IMFSample : public IMFAttributes {
 public:
  static constexpr IID iid = guid_from_text("c40a00f2-b93a-4d80-ae8c-5a1c634f58e4");
  virtual HRESULT GetSampleFlags(DWORD* flags) = 0;
  virtual HRESULT SetSampleFlags(DWORD flags) = 0;
  // MF_E_NO_SAMPLE_TIMESTAMP until a time was set.
  virtual HRESULT GetSampleTime(LONGLONG* time) = 0;
  virtual HRESULT SetSampleTime(LONGLONG time) = 0;
  // MF_E_NO_SAMPLE_DURATION until a duration was set.
  virtual HRESULT GetSampleDuration(LONGLONG* duration) = 0;
  virtual HRESULT SetSampleDuration(LONGLONG duration) = 0;
  virtual HRESULT GetBufferCount(DWORD* count) = 0;
  virtual HRESULT GetBufferByIndex(DWORD index, IMFMediaBuffer** buffer) = 0;
  // The one buffer of a single-buffer sample; several buffers are copied into one new
  // buffer, which then replaces them in the sample. E_UNEXPECTED for a sample without one.
  virtual HRESULT ConvertToContiguousBuffer(IMFMediaBuffer** buffer) = 0;
  virtual HRESULT AddBuffer(IMFMediaBuffer* buffer) = 0;
  virtual HRESULT RemoveBufferByIndex(DWORD index) = 0;
  virtual HRESULT RemoveAllBuffers() = 0;
  virtual HRESULT GetTotalLength(DWORD* length) = 0;
  virtual HRESULT CopyToBuffer(IMFMediaBuffer* buffer) = 0;
};

// Event types of transforms.
inline constexpr MediaEventType MEUnknown = 0;
inline constexpr MediaEventType MEError = 1;
inline constexpr MediaEventType METransformUnknown = 600;
inline constexpr MediaEventType METransformNeedInput = 601;
inline constexpr MediaEventType METransformHaveOutput = 602;
inline constexpr MediaEventType METransformDrainComplete = 603;
inline constexpr MediaEventType METransformMarker = 604;

class IMFMediaEvent : public IMFAttributes {
 public:
  static constexpr IID iid = guid_from_text("df598932-f10c-4e39-bba2-c308f101daa3");
  virtual HRESULT GetType(MediaEventType* type) = 0;
  virtual HRESULT GetExtendedType(GUID* type) = 0;
  virtual HRESULT GetStatus(HRESULT* status) = 0;
};

inline constexpr DWORD MF_EVENT_FLAG_NO_WAIT = 0x1;

// Events queued by an object. GetEvent blocks until one is queued, or with
// MF_EVENT_FLAG_NO_WAIT gives MF_E_NO_EVENTS_AVAILABLE at once; MF_E_SHUTDOWN once the
// object was shut down. (The callback-based BeginGetEvent is not part of this surface.)
class IMFMediaEventGenerator : public IUnknown {
 public:
  static constexpr IID iid = guid_from_text("2cd0bd52-bcd5-4b89-b62c-eadc0c031e7d");
  virtual HRESULT GetEvent(DWORD flags, IMFMediaEvent** event) = 0;
  // The value (a PROPVARIANT on Windows) is not carried; pass nullptr.
  virtual HRESULT QueueEvent(MediaEventType type, REFGUID extended_type, HRESULT status, const void* value) = 0;
};

class IMFCollection : public IUnknown {
 public:
  static constexpr IID iid = guid_from_text("5bc8a76b-869a-46a3-9b03-fa218a66aebe");
  virtual HRESULT GetElementCount(DWORD* count) = 0;
  virtual HRESULT GetElement(DWORD index, IUnknown** element) = 0;
  virtual HRESULT AddElement(IUnknown* element) = 0;
  virtual HRESULT RemoveElement(DWORD index, IUnknown** element) = 0;
  virtual HRESULT RemoveAllElements() = 0;
};

// Creates an object on demand (an entry of an MFTEnumEx result). ActivateObject creates it
// once and gives further references to the same object until ShutdownObject or
// DetachObject.
class IMFActivate : public IMFAttributes {
 public:
  static constexpr IID iid = guid_from_text("7fee9e9a-4a89-47a6-899c-b6a53a70fb67");
  virtual HRESULT ActivateObject(REFIID riid, void** out) = 0;
  virtual HRESULT ShutdownObject() = 0;
  virtual HRESULT DetachObject() = 0;
};

}  // namespace kv::win
