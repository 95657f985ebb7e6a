// Building blocks of the simulated Media Foundation objects, for the simulated transforms
// (the AAC encoder here, the video transforms elsewhere in platform/): an attribute store
// that any interface deriving from IMFAttributes can expose, a transform base with the
// documented defaults of a one-in, one-out transform, and an event queue with the
// IMFMediaEventGenerator contract.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/win/combase.hpp"
#include "platform/win/mfapi.hpp"

namespace kv::winsim {

// The values of an attribute store, in the order keys were first set.
class AttributeStore {
 public:
  using Value = std::variant<win::UINT32, win::UINT64, double, win::GUID, std::u16string, std::vector<uint8_t>,
                             win::ComPtr<win::IUnknown>>;

  win::HRESULT get_type(win::REFGUID key, win::MF_ATTRIBUTE_TYPE* type) const;
  win::HRESULT get_u32(win::REFGUID key, win::UINT32* v) const;
  win::HRESULT get_u64(win::REFGUID key, win::UINT64* v) const;
  win::HRESULT get_double(win::REFGUID key, double* v) const;
  win::HRESULT get_guid(win::REFGUID key, win::GUID* v) const;
  win::HRESULT get_string_length(win::REFGUID key, win::UINT32* length) const;
  win::HRESULT get_string(win::REFGUID key, win::LPWSTR buffer, win::UINT32 size, win::UINT32* length) const;
  win::HRESULT get_allocated_string(win::REFGUID key, win::LPWSTR* value, win::UINT32* length) const;
  win::HRESULT get_blob_size(win::REFGUID key, win::UINT32* size) const;
  win::HRESULT get_blob(win::REFGUID key, win::UINT8* buffer, win::UINT32 size, win::UINT32* blob_size) const;
  win::HRESULT get_allocated_blob(win::REFGUID key, win::UINT8** buffer, win::UINT32* size) const;
  win::HRESULT get_unknown(win::REFGUID key, win::REFIID riid, void** out) const;
  win::HRESULT erase(win::REFGUID key);
  win::HRESULT clear();
  win::HRESULT set(win::REFGUID key, Value value);
  win::HRESULT count(win::UINT32* n) const;
  win::HRESULT copy_to(win::IMFAttributes* dest) const;
  // A copy of every item (for comparisons).
  std::vector<std::pair<win::GUID, Value>> items() const;

 private:
  const Value* find(const win::GUID& key) const;
  mutable std::mutex mu_;
  std::vector<std::pair<win::GUID, Value>> items_;
};

// A COM object implementing interface `I` (IMFAttributes or one derived from it, and any
// further interfaces `More`) whose IMFAttributes methods work on an AttributeStore.
// QueryInterface also answers IMFAttributes when `I` derives from it.
template <class I, class... More>
class AttributesObject : public win::ComObject<I, More...> {
 public:
  using HRESULT = win::HRESULT;
  HRESULT GetItemType(win::REFGUID k, win::MF_ATTRIBUTE_TYPE* t) override { return attrs_.get_type(k, t); }
  HRESULT GetUINT32(win::REFGUID k, win::UINT32* v) override { return attrs_.get_u32(k, v); }
  HRESULT GetUINT64(win::REFGUID k, win::UINT64* v) override { return attrs_.get_u64(k, v); }
  HRESULT GetDouble(win::REFGUID k, double* v) override { return attrs_.get_double(k, v); }
  HRESULT GetGUID(win::REFGUID k, win::GUID* v) override { return attrs_.get_guid(k, v); }
  HRESULT GetStringLength(win::REFGUID k, win::UINT32* n) override { return attrs_.get_string_length(k, n); }
  HRESULT GetString(win::REFGUID k, win::LPWSTR b, win::UINT32 s, win::UINT32* n) override {
    return attrs_.get_string(k, b, s, n);
  }
  HRESULT GetAllocatedString(win::REFGUID k, win::LPWSTR* v, win::UINT32* n) override {
    return attrs_.get_allocated_string(k, v, n);
  }
  HRESULT GetBlobSize(win::REFGUID k, win::UINT32* n) override { return attrs_.get_blob_size(k, n); }
  HRESULT GetBlob(win::REFGUID k, win::UINT8* b, win::UINT32 s, win::UINT32* n) override {
    return attrs_.get_blob(k, b, s, n);
  }
  HRESULT GetAllocatedBlob(win::REFGUID k, win::UINT8** b, win::UINT32* n) override {
    return attrs_.get_allocated_blob(k, b, n);
  }
  HRESULT GetUnknown(win::REFGUID k, win::REFIID riid, void** out) override { return attrs_.get_unknown(k, riid, out); }
  HRESULT DeleteItem(win::REFGUID k) override { return attrs_.erase(k); }
  HRESULT DeleteAllItems() override { return attrs_.clear(); }
  HRESULT SetUINT32(win::REFGUID k, win::UINT32 v) override { return attrs_.set(k, v); }
  HRESULT SetUINT64(win::REFGUID k, win::UINT64 v) override { return attrs_.set(k, v); }
  HRESULT SetDouble(win::REFGUID k, double v) override { return attrs_.set(k, v); }
  HRESULT SetGUID(win::REFGUID k, win::REFGUID v) override { return attrs_.set(k, v); }
  HRESULT SetString(win::REFGUID k, win::LPCWSTR v) override {
    if (v == nullptr) return win::E_POINTER;
    return attrs_.set(k, std::u16string(v));
  }
  HRESULT SetBlob(win::REFGUID k, const win::UINT8* b, win::UINT32 n) override {
    if (b == nullptr && n > 0) return win::E_POINTER;
    return attrs_.set(k, std::vector<uint8_t>(b, b + n));
  }
  HRESULT SetUnknown(win::REFGUID k, win::IUnknown* v) override {
    if (v) v->AddRef();
    return attrs_.set(k, win::ComPtr<win::IUnknown>::attach(v));
  }
  HRESULT LockStore() override { return win::S_OK; }
  HRESULT UnlockStore() override { return win::S_OK; }
  HRESULT GetCount(win::UINT32* n) override { return attrs_.count(n); }
  HRESULT CopyAllItems(win::IMFAttributes* dest) override { return attrs_.copy_to(dest); }

  AttributeStore& store() { return attrs_; }

 protected:
  HRESULT extra_query(win::REFIID riid, void** out) override {
    if constexpr (!std::is_same_v<I, win::IMFAttributes>) {
      if (riid == win::IMFAttributes::iid) {
        *out = static_cast<win::IMFAttributes*>(static_cast<I*>(this));
        this->AddRef();
        return win::S_OK;
      }
    }
    return win::E_NOINTERFACE;
  }

  AttributeStore attrs_;
};

// A one-in, one-out transform with the documented answers of the calls such a transform
// does not support; a simulated transform derives from it and implements the rest (types,
// stream information, messages, input and output). `attributes_` is what GetAttributes
// gives (E_NOTIMPL while it is empty: a transform without attributes).
template <class... Extra>
class SimTransform : public win::ComObject<win::IMFTransform, Extra...> {
 public:
  using HRESULT = win::HRESULT;
  using DWORD = win::DWORD;

  HRESULT GetStreamLimits(DWORD* in_min, DWORD* in_max, DWORD* out_min, DWORD* out_max) override {
    if (!in_min || !in_max || !out_min || !out_max) return win::E_POINTER;
    *in_min = *in_max = *out_min = *out_max = 1;
    return win::S_OK;
  }
  HRESULT GetStreamCount(DWORD* inputs, DWORD* outputs) override {
    if (!inputs || !outputs) return win::E_POINTER;
    *inputs = *outputs = 1;
    return win::S_OK;
  }
  // Fixed stream counts with ids 0: the documented answer is E_NOTIMPL.
  HRESULT GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override { return win::E_NOTIMPL; }
  HRESULT GetAttributes(win::IMFAttributes** out) override {
    if (!out) return win::E_POINTER;
    *out = attributes_.get();
    if (*out) (*out)->AddRef();
    return *out ? win::S_OK : win::E_NOTIMPL;
  }
  HRESULT GetInputStreamAttributes(DWORD, win::IMFAttributes**) override { return win::E_NOTIMPL; }
  HRESULT GetOutputStreamAttributes(DWORD, win::IMFAttributes**) override { return win::E_NOTIMPL; }
  HRESULT DeleteInputStream(DWORD) override { return win::E_NOTIMPL; }
  HRESULT AddInputStreams(DWORD, DWORD*) override { return win::E_NOTIMPL; }
  HRESULT SetOutputBounds(win::LONGLONG, win::LONGLONG) override { return win::E_NOTIMPL; }
  HRESULT ProcessEvent(DWORD, win::IMFMediaEvent*) override { return win::E_NOTIMPL; }

 protected:
  win::ComPtr<win::IMFAttributes> attributes_;
};

// The event queue of an asynchronous object. Waits are in real time: the events come from
// real worker threads, so a waiter under a ManualClock would otherwise never wake.
class MediaEventQueue {
 public:
  // Queues an event; false once the queue was shut down.
  bool queue(win::MediaEventType type, win::HRESULT status = win::S_OK);
  // IMFMediaEventGenerator::GetEvent.
  win::HRESULT get(win::DWORD flags, win::IMFMediaEvent** event);
  // Wakes every waiter with MF_E_SHUTDOWN; later calls give it too.
  void shutdown();
  size_t pending() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<win::ComPtr<win::IMFMediaEvent>> events_;
  bool shut_down_ = false;
};

// The bytes of a sample's buffers, in order (for simulated transforms reading their input).
win::HRESULT read_sample_bytes(win::IMFSample* sample, std::vector<uint8_t>* out);

// A transform's own objects: as MFCreateSample and MFCreateMemoryBuffer (the buffer filled
// with `length` bytes and that current length), without consulting the fault switchboard,
// so a transform's allocations on its own threads never take a rule's attempt.
win::HRESULT create_sample_for_transform(win::IMFSample** sample);
win::HRESULT create_memory_buffer_for_transform(const uint8_t* data, win::DWORD length, win::IMFMediaBuffer** buffer);

}  // namespace kv::winsim
