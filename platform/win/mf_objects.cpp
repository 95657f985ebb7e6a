// The simulated Media Foundation objects: attribute stores, media types, memory buffers,
// samples, collections and events, and the functions that create them.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/win/mf_sim.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::win {

namespace {

// Successful Lock calls not yet matched by an Unlock, summed over the live memory buffers. It is
// atomic because each buffer changes it under its own mutex, which does not order two buffers
// against each other.
std::atomic<int64_t> g_outstanding_locks{0};

class Attributes final : public winsim::AttributesObject<IMFAttributes> {};

class MediaType final : public winsim::AttributesObject<IMFMediaType> {
 public:
  HRESULT GetMajorType(GUID* major) override {
    if (!major) return E_POINTER;
    const HRESULT hr = attrs_.get_guid(MF_MT_MAJOR_TYPE, major);
    // A missing major type gives the same code as a key that holds something other than a GUID, so
    // callers cannot tell the two apart.
    return hr == MF_E_ATTRIBUTENOTFOUND ? MF_E_INVALIDTYPE : hr;
  }
  HRESULT IsCompressedFormat(BOOL* compressed) override {
    if (!compressed) return E_POINTER;
    // A missing, non-UINT32 or zero attribute gives TRUE: a type counts as compressed until it
    // states that its samples are independent.
    UINT32 independent = 0;
    *compressed = SUCCEEDED(attrs_.get_u32(MF_MT_ALL_SAMPLES_INDEPENDENT, &independent)) && independent ? FALSE
                                                                                                        : TRUE;
    return S_OK;
  }
  // Sets one flag for each of four aspects that agree. The major type and subtype are ordinary
  // items too, so a different subtype clears both the format-type and the format-data flag. If
  // either side has no readable major type, the result is E_INVALIDARG with the flags at zero.
  HRESULT IsEqual(IMFMediaType* other, DWORD* flags) override {
    if (!other || !flags) return E_INVALIDARG;
    *flags = 0;
    GUID a{}, b{};
    const bool majors = SUCCEEDED(GetMajorType(&a)) && SUCCEEDED(other->GetMajorType(&b));
    if (!majors) return E_INVALIDARG;
    if (a == b) *flags |= MF_MEDIATYPE_EQUAL_MAJOR_TYPES;
    GUID sa{}, sb{};
    const HRESULT ha = attrs_.get_guid(MF_MT_SUBTYPE, &sa);
    const HRESULT hb = other->GetGUID(MF_MT_SUBTYPE, &sb);
    // Two types that both lack a subtype, and so fail with the same code, count as having equal
    // ones.
    if (ha == hb && (FAILED(ha) || sa == sb)) *flags |= MF_MEDIATYPE_EQUAL_FORMAT_TYPES;
    // Format data: every item but the user data agrees both ways.
    bool data_equal = true;
    bool user_equal = true;
    UINT32 theirs = 0;
    other->GetCount(&theirs);
    UINT32 ours_without_user = 0;
    // items() returns a copy, so the calls into the other type run without this store's lock.
    // Comparing a type with itself therefore does not deadlock.
    for (const auto& [key, value] : attrs_.items()) {
      bool same = false;
      if (value.index() == 0) {
        UINT32 v = 0;
        same = SUCCEEDED(other->GetUINT32(key, &v)) && v == std::get<0>(value);
      } else if (value.index() == 1) {
        UINT64 v = 0;
        same = SUCCEEDED(other->GetUINT64(key, &v)) && v == std::get<1>(value);
      } else if (value.index() == 2) {
        double v = 0;
        same = SUCCEEDED(other->GetDouble(key, &v)) && v == std::get<2>(value);
      } else if (value.index() == 3) {
        GUID v{};
        same = SUCCEEDED(other->GetGUID(key, &v)) && v == std::get<3>(value);
      } else if (value.index() == 5) {
        const auto& mine = std::get<5>(value);
        UINT32 n = 0;
        if (SUCCEEDED(other->GetBlobSize(key, &n)) && n == mine.size()) {
          std::vector<uint8_t> buf(n);
          same = SUCCEEDED(other->GetBlob(key, buf.data(), n, nullptr)) && buf == mine;
        }
      } else {
        same = true;  // strings and objects are not compared
      }
      if (key == MF_MT_USER_DATA) {
        user_equal = same;
      } else {
        ++ours_without_user;
        data_equal = data_equal && same;
      }
    }
    UINT32 other_user = 0;
    const bool other_has_user = SUCCEEDED(other->GetBlobSize(MF_MT_USER_DATA, &other_user));
    bool we_have_user = false;
    for (const auto& [key, value] : attrs_.items()) we_have_user = we_have_user || key == MF_MT_USER_DATA;
    // The loop visits our items alone, so user data that only the other type holds is caught here.
    // When neither side has any, user_equal keeps its initial true.
    if (we_have_user != other_has_user) user_equal = false;
    // Extra items in the other type show up only in the count. With 4 items here including user
    // data and 4 there without it, ours_without_user is 3 and the other side gives 4 - 0 = 4, so
    // the data differs.
    if (theirs - (other_has_user ? 1u : 0u) != ours_without_user) data_equal = false;
    if (data_equal) *flags |= MF_MEDIATYPE_EQUAL_FORMAT_DATA;
    if (user_equal) *flags |= MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA;
    // 0xF is all four flags together. A partial match returns S_FALSE, which still passes
    // SUCCEEDED, so callers must compare with S_OK or look at the flags.
    return *flags == 0xF ? S_OK : S_FALSE;
  }
};

class MemoryBuffer final : public ComObject<IMFMediaBuffer> {
 public:
  // As on Windows the memory is not cleared: whoever fills the buffer writes it.
  explicit MemoryBuffer(DWORD max_length)
      : bytes_(std::make_unique_for_overwrite<BYTE[]>(max_length)), size_(max_length) {}
  // Locks still held when the buffer dies are taken out of the global count.
  ~MemoryBuffer() override { g_outstanding_locks -= locks_; }

  // Locks are counted, not exclusive: mu_ is released on return, so several callers can hold the
  // memory at once and each needs its own Unlock. A zero-length buffer succeeds with a null
  // pointer.
  HRESULT Lock(BYTE** data, DWORD* max_length, DWORD* current_length) override {
    if (!data) return E_POINTER;
    *data = nullptr;
    // The fault rule is consulted before the counters change. A failed Lock needs no Unlock,
    // whereas a null reply counts as a lock and must be unlocked.
    const auto hit = winsim::fault_effect("IMFMediaBuffer::Lock");
    if (hit.kind == winsim::FaultKind::fail) return static_cast<HRESULT>(hit.code);
    std::lock_guard lock(mu_);
    ++locks_;
    ++g_outstanding_locks;
    // A "null" rule: success with a null data pointer, a reply the caller must survive.
    *data = hit.kind == winsim::FaultKind::null || size_ == 0 ? nullptr : bytes_.get();
    if (max_length) *max_length = size_;
    if (current_length) *current_length = current_;
    return S_OK;
  }
  HRESULT Unlock() override {
    std::lock_guard lock(mu_);
    if (locks_ == 0) return MF_E_INVALIDREQUEST;
    --locks_;
    --g_outstanding_locks;
    return S_OK;
  }
  HRESULT GetCurrentLength(DWORD* length) override {
    if (!length) return E_POINTER;
    std::lock_guard lock(mu_);
    *length = current_;
    return S_OK;
  }
  HRESULT SetCurrentLength(DWORD length) override {
    std::lock_guard lock(mu_);
    // Keeps current_ within size_, so a reader that copies the current length stays inside the
    // allocation.
    if (length > size_) return E_INVALIDARG;
    current_ = length;
    return S_OK;
  }
  HRESULT GetMaxLength(DWORD* length) override {
    if (!length) return E_POINTER;
    std::lock_guard lock(mu_);
    *length = size_;
    return S_OK;
  }
  // Fills the buffer and sets its current length (for the transforms' own buffers).
  void fill(const uint8_t* data, DWORD length) {
    std::lock_guard lock(mu_);
    // Input longer than the buffer is cut: 6 bytes into a buffer of size 4 copies 4 and sets
    // current_ to 4. The length test lets a null pointer through when there is nothing to copy.
    if (length) std::memcpy(bytes_.get(), data, std::min(length, size_));
    current_ = std::min(length, size_);
  }

 private:
  std::mutex mu_;
  const std::unique_ptr<BYTE[]> bytes_;
  const DWORD size_;
  DWORD current_ = 0;
  int64_t locks_ = 0;
};

// mu_ guards the fields declared here. Methods that lock or measure the buffers do so after
// releasing it, so the sample's mutex is not held while a buffer takes its own.
class Sample final : public winsim::AttributesObject<IMFSample> {
 public:
  HRESULT GetSampleFlags(DWORD* flags) override {
    if (!flags) return E_POINTER;
    std::lock_guard lock(mu_);
    *flags = flags_;
    return S_OK;
  }
  HRESULT SetSampleFlags(DWORD flags) override {
    std::lock_guard lock(mu_);
    flags_ = flags;
    return S_OK;
  }
  HRESULT GetSampleTime(LONGLONG* time) override {
    if (!time) return E_POINTER;
    std::lock_guard lock(mu_);
    // An unset time is an error and not zero, because 0 is a valid time stamp. The duration
    // follows the same rule.
    if (!time_) return MF_E_NO_SAMPLE_TIMESTAMP;
    *time = *time_;
    return S_OK;
  }
  HRESULT SetSampleTime(LONGLONG time) override {
    std::lock_guard lock(mu_);
    time_ = time;
    return S_OK;
  }
  HRESULT GetSampleDuration(LONGLONG* duration) override {
    if (!duration) return E_POINTER;
    std::lock_guard lock(mu_);
    if (!duration_) return MF_E_NO_SAMPLE_DURATION;
    *duration = *duration_;
    return S_OK;
  }
  HRESULT SetSampleDuration(LONGLONG duration) override {
    std::lock_guard lock(mu_);
    duration_ = duration;
    return S_OK;
  }
  HRESULT GetBufferCount(DWORD* count) override {
    if (!count) return E_POINTER;
    std::lock_guard lock(mu_);
    *count = static_cast<DWORD>(buffers_.size());
    return S_OK;
  }
  HRESULT GetBufferByIndex(DWORD index, IMFMediaBuffer** buffer) override {
    if (!buffer) return E_POINTER;
    std::lock_guard lock(mu_);
    // On success the copied ComPtr adds a reference and detach passes it to the caller, while the
    // sample keeps its own.
    if (index >= buffers_.size()) return E_INVALIDARG;
    *buffer = ComPtr<IMFMediaBuffer>(buffers_[index]).detach();
    return S_OK;
  }
  // Joins the buffers and makes the result the sample's only buffer: 3 and 5 bytes become one
  // buffer of 8. A sample with a single buffer returns that same buffer without a copy. The list
  // is replaced last, so a failure on the way leaves it as it was.
  HRESULT ConvertToContiguousBuffer(IMFMediaBuffer** buffer) override {
    if (!buffer) return E_POINTER;
    *buffer = nullptr;
    std::vector<ComPtr<IMFMediaBuffer>> parts;
    {
      std::lock_guard lock(mu_);
      parts = buffers_;
    }
    if (parts.empty()) return E_UNEXPECTED;
    if (parts.size() == 1) {
      *buffer = parts[0].detach();
      return S_OK;
    }
    std::vector<uint8_t> all;
    for (auto& p : parts) {
      BYTE* data = nullptr;
      DWORD length = 0;
      if (HRESULT hr = p->Lock(&data, nullptr, &length); FAILED(hr)) return hr;
      if (data) all.insert(all.end(), data, data + length);
      p->Unlock();
    }
    ComPtr<IMFMediaBuffer> joined;
    // This uses the public create function, so fault rules for MFCreateMemoryBuffer reach the
    // conversion too.
    if (HRESULT hr = MFCreateMemoryBuffer(static_cast<DWORD>(all.size()), joined.put()); FAILED(hr)) return hr;
    BYTE* data = nullptr;
    if (HRESULT hr = joined->Lock(&data, nullptr, nullptr); FAILED(hr)) return hr;
    if (data && !all.empty()) std::memcpy(data, all.data(), all.size());
    joined->Unlock();
    // A new buffer has a current length of 0; without this call the joined bytes would read as
    // empty.
    joined->SetCurrentLength(static_cast<DWORD>(all.size()));
    {
      std::lock_guard lock(mu_);
      buffers_.assign(1, joined);
    }
    *buffer = joined.detach();
    return S_OK;
  }
  HRESULT AddBuffer(IMFMediaBuffer* buffer) override {
    if (!buffer) return E_POINTER;
    // attach takes over a reference without adding one, so this AddRef supplies the one the list
    // owns.
    buffer->AddRef();
    std::lock_guard lock(mu_);
    buffers_.push_back(ComPtr<IMFMediaBuffer>::attach(buffer));
    return S_OK;
  }
  HRESULT RemoveBufferByIndex(DWORD index) override {
    std::lock_guard lock(mu_);
    if (index >= buffers_.size()) return E_INVALIDARG;
    buffers_.erase(buffers_.begin() + index);
    return S_OK;
  }
  HRESULT RemoveAllBuffers() override {
    std::lock_guard lock(mu_);
    buffers_.clear();
    return S_OK;
  }
  HRESULT GetTotalLength(DWORD* length) override {
    if (!length) return E_POINTER;
    std::vector<ComPtr<IMFMediaBuffer>> parts;
    {
      std::lock_guard lock(mu_);
      parts = buffers_;
    }
    DWORD total = 0;
    for (auto& p : parts) {
      DWORD n = 0;
      p->GetCurrentLength(&n);
      total += n;
    }
    *length = total;
    return S_OK;
  }
  HRESULT CopyToBuffer(IMFMediaBuffer* dest) override {
    if (!dest) return E_POINTER;
    std::vector<uint8_t> all;
    // read_sample_bytes calls back into GetBufferCount and GetBufferByIndex, which lock mu_.
    // Holding mu_ here would deadlock.
    if (HRESULT hr = winsim::read_sample_bytes(this, &all); FAILED(hr)) return hr;
    BYTE* data = nullptr;
    DWORD max = 0;
    if (HRESULT hr = dest->Lock(&data, &max, nullptr); FAILED(hr)) return hr;
    // Checked before writing, so a destination that is too small keeps its content. It still has
    // to be unlocked, or the lock would stay counted.
    if (max < all.size()) {
      dest->Unlock();
      return MF_E_BUFFERTOOSMALL;
    }
    if (data && !all.empty()) std::memcpy(data, all.data(), all.size());
    dest->Unlock();
    return dest->SetCurrentLength(static_cast<DWORD>(all.size()));
  }

 private:
  std::mutex mu_;
  DWORD flags_ = 0;
  std::optional<LONGLONG> time_;
  std::optional<LONGLONG> duration_;
  std::vector<ComPtr<IMFMediaBuffer>> buffers_;
};

class Collection final : public ComObject<IMFCollection> {
 public:
  HRESULT GetElementCount(DWORD* count) override {
    if (!count) return E_POINTER;
    std::lock_guard lock(mu_);
    *count = static_cast<DWORD>(items_.size());
    return S_OK;
  }
  HRESULT GetElement(DWORD index, IUnknown** element) override {
    if (!element) return E_POINTER;
    std::lock_guard lock(mu_);
    if (index >= items_.size()) return E_INVALIDARG;
    *element = ComPtr<IUnknown>(items_[index]).detach();
    return S_OK;
  }
  HRESULT AddElement(IUnknown* element) override {
    // A null element is accepted and takes up an index; GetElement then returns S_OK with a null
    // pointer.
    if (element) element->AddRef();
    std::lock_guard lock(mu_);
    items_.push_back(ComPtr<IUnknown>::attach(element));
    return S_OK;
  }
  HRESULT RemoveElement(DWORD index, IUnknown** element) override {
    if (!element) return E_POINTER;
    std::lock_guard lock(mu_);
    if (index >= items_.size()) return E_INVALIDARG;
    *element = items_[index].detach();
    // detach has moved the list's reference to the caller, so erase drops an empty pointer. Later
    // elements move down by one index.
    items_.erase(items_.begin() + index);
    return S_OK;
  }
  HRESULT RemoveAllElements() override {
    std::lock_guard lock(mu_);
    items_.clear();
    return S_OK;
  }

 private:
  std::mutex mu_;
  std::vector<ComPtr<IUnknown>> items_;
};

// The three values are set in the constructor and only read afterwards, so the getters need no
// lock.
class MediaEvent final : public winsim::AttributesObject<IMFMediaEvent> {
 public:
  MediaEvent(MediaEventType type, GUID extended, HRESULT status) : type_(type), extended_(extended), status_(status) {}
  HRESULT GetType(MediaEventType* type) override {
    if (!type) return E_POINTER;
    *type = type_;
    return S_OK;
  }
  HRESULT GetExtendedType(GUID* type) override {
    if (!type) return E_POINTER;
    *type = extended_;
    return S_OK;
  }
  HRESULT GetStatus(HRESULT* status) override {
    if (!status) return E_POINTER;
    *status = status_;
    return S_OK;
  }

 private:
  MediaEventType type_;
  GUID extended_;
  HRESULT status_;
};

// Shared path of the public create functions. The output is cleared before the fault rule for the
// call name is checked, so an injected failure leaves null there. Extra arguments go to the
// constructor of T.
template <class T, class I, class... Args>
HRESULT create_object(const char* call, I** out, Args&&... args) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (auto code = winsim::fault(call)) return static_cast<HRESULT>(*code);
  *out = new T(std::forward<Args>(args)...);
  return S_OK;
}

}  // namespace

HRESULT MFCreateAttributes(IMFAttributes** attributes, UINT32) {
  return create_object<Attributes>("MFCreateAttributes", attributes);
}

HRESULT MFCreateMediaType(IMFMediaType** type) { return create_object<MediaType>("MFCreateMediaType", type); }

HRESULT MFCreateSample(IMFSample** sample) { return create_object<Sample>("MFCreateSample", sample); }

HRESULT MFCreateMemoryBuffer(DWORD max_length, IMFMediaBuffer** buffer) {
  return create_object<MemoryBuffer>("MFCreateMemoryBuffer", buffer, max_length);
}

HRESULT MFCreateCollection(IMFCollection** collection) {
  return create_object<Collection>("MFCreateCollection", collection);
}

HRESULT MFCreateMediaEvent(MediaEventType type, REFGUID extended_type, HRESULT status, const void*,
                           IMFMediaEvent** event) {
  return create_object<MediaEvent>("MFCreateMediaEvent", event, type, extended_type, status);
}

}  // namespace kv::win

namespace kv::winsim {
int64_t mf_outstanding_buffer_locks() { return win::g_outstanding_locks.load(); }

// Creates the sample directly and not through create_object, so fault rules for MFCreateSample do
// not affect it.
win::HRESULT create_sample_for_transform(win::IMFSample** sample) {
  if (!sample) return win::E_POINTER;
  *sample = new win::Sample;
  return win::S_OK;
}

win::HRESULT create_memory_buffer_for_transform(const uint8_t* data, win::DWORD length, win::IMFMediaBuffer** buffer) {
  // Null data is accepted with a length of 0, which gives an empty buffer.
  if (!buffer || (!data && length > 0)) return win::E_POINTER;
  auto* b = new win::MemoryBuffer(length);
  b->fill(data, length);
  *buffer = b;
  return win::S_OK;
}
}  // namespace kv::winsim
