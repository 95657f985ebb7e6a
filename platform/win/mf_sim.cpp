/*
 * Keeps typed attributes under GUID keys, queues media events between threads and gathers the
 * bytes of a sample. Strings, blobs and object pointers are copied out of the store under its
 * mutex; allocation and calls into other objects follow once it is released. The event queue hands
 * events out in the order they came in, and a blocked get wakes for a new event or for shutdown,
 * which is final. The byte reader goes through the public sample and buffer interfaces, so it
 * meets the same locks and injected faults as other callers.
 */
#include "platform/win/mf_sim.hpp"

#include <chrono>
#include <cstring>

namespace kv::winsim {

using namespace kv::win;

// ---- AttributeStore.

const AttributeStore::Value* AttributeStore::find(const GUID& key) const {
  // The caller must hold mu_ and may use the returned pointer only while it does, since set, erase
  // and clear change the list.
  for (const auto& [k, v] : items_)
    if (k == key) return &v;
  return nullptr;
}

HRESULT AttributeStore::get_type(REFGUID key, MF_ATTRIBUTE_TYPE* type) const {
  if (!type) return E_POINTER;
  std::lock_guard lock(mu_);
  const Value* v = find(key);
  if (!v) return MF_E_ATTRIBUTENOTFOUND;
  // The order must match the alternatives of Value: index 4 is a string, 5 a blob. copy_to and
  // MediaType::IsEqual rely on the same numbers.
  static constexpr MF_ATTRIBUTE_TYPE kTypes[] = {MF_ATTRIBUTE_UINT32, MF_ATTRIBUTE_UINT64, MF_ATTRIBUTE_DOUBLE,
                                                 MF_ATTRIBUTE_GUID,   MF_ATTRIBUTE_STRING, MF_ATTRIBUTE_BLOB,
                                                 MF_ATTRIBUTE_IUNKNOWN};
  *type = kTypes[v->index()];
  return S_OK;
}

namespace {
// Reads need the exact stored type, with no widening: a UINT32 item read through get_u64 gives
// MF_E_INVALIDTYPE. On failure the output stays as it was.
template <class T>
HRESULT get_as(const AttributeStore::Value* v, T* out) {
  if (!out) return E_POINTER;
  if (!v) return MF_E_ATTRIBUTENOTFOUND;
  const T* p = std::get_if<T>(v);
  if (!p) return MF_E_INVALIDTYPE;
  *out = *p;
  return S_OK;
}
}  // namespace

HRESULT AttributeStore::get_u32(REFGUID key, UINT32* v) const {
  std::lock_guard lock(mu_);
  return get_as(find(key), v);
}
HRESULT AttributeStore::get_u64(REFGUID key, UINT64* v) const {
  std::lock_guard lock(mu_);
  return get_as(find(key), v);
}
HRESULT AttributeStore::get_double(REFGUID key, double* v) const {
  std::lock_guard lock(mu_);
  return get_as(find(key), v);
}
HRESULT AttributeStore::get_guid(REFGUID key, GUID* v) const {
  std::lock_guard lock(mu_);
  return get_as(find(key), v);
}

HRESULT AttributeStore::get_string_length(REFGUID key, UINT32* length) const {
  std::u16string s;
  {
    std::lock_guard lock(mu_);
    if (HRESULT hr = get_as(find(key), &s); FAILED(hr)) return hr;
  }
  *length = static_cast<UINT32>(s.size());
  return S_OK;
}

HRESULT AttributeStore::get_string(REFGUID key, LPWSTR buffer, UINT32 size, UINT32* length) const {
  if (!buffer) return E_POINTER;
  std::u16string s;
  {
    std::lock_guard lock(mu_);
    if (HRESULT hr = get_as(find(key), &s); FAILED(hr)) return hr;
  }
  // size counts characters including the terminating zero, while the reported length leaves it
  // out: a string of 4 needs a size of 5, and 10 bytes are copied.
  if (s.size() + 1 > size) return E_NOT_SUFFICIENT_BUFFER;
  std::memcpy(buffer, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  if (length) *length = static_cast<UINT32>(s.size());
  return S_OK;
}

HRESULT AttributeStore::get_allocated_string(REFGUID key, LPWSTR* value, UINT32* length) const {
  if (!value || !length) return E_POINTER;
  std::u16string s;
  {
    std::lock_guard lock(mu_);
    if (HRESULT hr = get_as(find(key), &s); FAILED(hr)) return hr;
  }
  // The memory passes to the caller, who frees it with CoTaskMemFree.
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
  if (!p) return E_OUTOFMEMORY;
  std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  *value = p;
  *length = static_cast<UINT32>(s.size());
  return S_OK;
}

HRESULT AttributeStore::get_blob_size(REFGUID key, UINT32* size) const {
  if (!size) return E_POINTER;
  std::lock_guard lock(mu_);
  const Value* v = find(key);
  if (!v) return MF_E_ATTRIBUTENOTFOUND;
  const auto* b = std::get_if<std::vector<uint8_t>>(v);
  if (!b) return MF_E_INVALIDTYPE;
  *size = static_cast<UINT32>(b->size());
  return S_OK;
}

HRESULT AttributeStore::get_blob(REFGUID key, UINT8* buffer, UINT32 size, UINT32* blob_size) const {
  // A null buffer is allowed with size 0, which then succeeds only for an empty blob.
  if (!buffer && size > 0) return E_POINTER;
  std::vector<uint8_t> b;
  {
    std::lock_guard lock(mu_);
    if (HRESULT hr = get_as(find(key), &b); FAILED(hr)) return hr;
  }
  if (b.size() > size) return E_NOT_SUFFICIENT_BUFFER;
  if (!b.empty()) std::memcpy(buffer, b.data(), b.size());
  if (blob_size) *blob_size = static_cast<UINT32>(b.size());
  return S_OK;
}

HRESULT AttributeStore::get_allocated_blob(REFGUID key, UINT8** buffer, UINT32* size) const {
  if (!buffer || !size) return E_POINTER;
  std::vector<uint8_t> b;
  {
    std::lock_guard lock(mu_);
    if (HRESULT hr = get_as(find(key), &b); FAILED(hr)) return hr;
  }
  auto* p = static_cast<UINT8*>(CoTaskMemAlloc(b.size()));
  if (!p) return E_OUTOFMEMORY;
  if (!b.empty()) std::memcpy(p, b.data(), b.size());
  *buffer = p;
  *size = static_cast<UINT32>(b.size());
  return S_OK;
}

HRESULT AttributeStore::get_unknown(REFGUID key, REFIID riid, void** out) const {
  if (!out) return E_POINTER;
  *out = nullptr;
  ComPtr<IUnknown> u;
  {
    std::lock_guard lock(mu_);
    if (HRESULT hr = get_as(find(key), &u); FAILED(hr)) return hr;
  }
  // A key can hold a null pointer, and this code tells that apart from a missing key. Otherwise
  // the local reference keeps the object alive while QueryInterface runs without the lock.
  if (!u) return E_NOINTERFACE;
  return u->QueryInterface(riid, out);
}

// Deleting an absent key also succeeds. set keeps keys unique, so the search can stop at the first
// match.
HRESULT AttributeStore::erase(REFGUID key) {
  std::lock_guard lock(mu_);
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->first == key) {
      items_.erase(it);
      break;
    }
  }
  return S_OK;
}

HRESULT AttributeStore::clear() {
  std::vector<std::pair<GUID, Value>> old;
  {
    std::lock_guard lock(mu_);
    // Releasing an object can run code that comes back to this store, which would deadlock if mu_
    // were still held.
    old.swap(items_);
  }
  return S_OK;  // `old` releases its objects outside the lock
}

HRESULT AttributeStore::set(REFGUID key, Value value) {
  std::lock_guard lock(mu_);
  for (auto& [k, v] : items_) {
    if (k == key) {
      v = std::move(value);
      return S_OK;
    }
  }
  items_.emplace_back(key, std::move(value));
  return S_OK;
}

HRESULT AttributeStore::count(UINT32* n) const {
  if (!n) return E_POINTER;
  std::lock_guard lock(mu_);
  *n = static_cast<UINT32>(items_.size());
  return S_OK;
}

std::vector<std::pair<GUID, AttributeStore::Value>> AttributeStore::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

HRESULT AttributeStore::copy_to(IMFAttributes* dest) const {
  if (!dest) return E_POINTER;
  // Working from a copy lets dest be the owner of this very store: the items survive
  // DeleteAllItems and are set again. A failure part way leaves dest with the items set so far.
  const auto all = items();
  if (HRESULT hr = dest->DeleteAllItems(); FAILED(hr)) return hr;
  for (const auto& [k, v] : all) {
    HRESULT hr = S_OK;
    switch (v.index()) {
      case 0: hr = dest->SetUINT32(k, std::get<0>(v)); break;
      case 1: hr = dest->SetUINT64(k, std::get<1>(v)); break;
      case 2: hr = dest->SetDouble(k, std::get<2>(v)); break;
      case 3: hr = dest->SetGUID(k, std::get<3>(v)); break;
      case 4: hr = dest->SetString(k, std::get<4>(v).c_str()); break;
      case 5: {
        const auto& b = std::get<5>(v);
        hr = dest->SetBlob(k, b.data(), static_cast<UINT32>(b.size()));
        break;
      }
      case 6: hr = dest->SetUnknown(k, std::get<6>(v).get()); break;
    }
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// ---- MediaEventQueue.

bool MediaEventQueue::queue(MediaEventType type, HRESULT status) {
  ComPtr<IMFMediaEvent> event;
  // Creation can fail through a fault rule; the event is then lost and the caller sees false, the
  // same result as after shutdown.
  if (FAILED(MFCreateMediaEvent(type, GUID{}, status, nullptr, event.put()))) return false;
  {
    std::lock_guard lock(mu_);
    if (shut_down_) return false;
    events_.push_back(std::move(event));
  }
  cv_.notify_all();
  return true;
}

HRESULT MediaEventQueue::get(DWORD flags, IMFMediaEvent** event) {
  if (!event) return E_POINTER;
  *event = nullptr;
  std::unique_lock lock(mu_);
  // The wait ends only on an event or shutdown. With the no-wait flag an empty queue falls through
  // to MF_E_NO_EVENTS_AVAILABLE.
  if ((flags & MF_EVENT_FLAG_NO_WAIT) == 0) cv_.wait(lock, [&] { return shut_down_ || !events_.empty(); });
  if (shut_down_) return MF_E_SHUTDOWN;
  if (events_.empty()) return MF_E_NO_EVENTS_AVAILABLE;
  *event = events_.front().detach();
  events_.pop_front();
  return S_OK;
}

void MediaEventQueue::shutdown() {
  std::deque<ComPtr<IMFMediaEvent>> dropped;
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
    // Events still queued are dropped, and released once the lock is gone. Waiting threads wake
    // and return MF_E_SHUTDOWN.
    dropped.swap(events_);
  }
  cv_.notify_all();
}

size_t MediaEventQueue::pending() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

// ---- Sample bytes.

HRESULT read_sample_bytes(IMFSample* sample, std::vector<uint8_t>* out) {
  if (!sample || !out) return E_POINTER;
  out->clear();
  DWORD n = 0;
  if (HRESULT hr = sample->GetBufferCount(&n); FAILED(hr)) return hr;
  for (DWORD i = 0; i < n; ++i) {
    ComPtr<IMFMediaBuffer> buffer;
    if (HRESULT hr = sample->GetBufferByIndex(i, buffer.put()); FAILED(hr)) return hr;
    BYTE* data = nullptr;
    DWORD length = 0;
    if (HRESULT hr = buffer->Lock(&data, nullptr, &length); FAILED(hr)) return hr;
    if (data) out->insert(out->end(), data, data + length);
    // Unlock comes before the null check so that the error path does not leave the buffer locked.
    // Null data with length 0 is just an empty buffer; with a greater length it is an error, and
    // out keeps the bytes of the earlier buffers.
    buffer->Unlock();
    if (!data && length > 0) return E_POINTER;
  }
  return S_OK;
}

}  // namespace kv::winsim
