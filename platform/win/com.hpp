// The small part of COM the host's media code needs: reference-counted objects that
// answer QueryInterface from a table of interface ids, a smart pointer that releases,
// and the counters the simulated machine keeps so tests can check for leaks. There is no
// binary COM layout: interfaces are C++ classes that derive from IUnknown.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "platform/win/guiddef.hpp"
#include "platform/win/types.hpp"

namespace kv::win {

using IID = GUID;
using REFIID = const IID&;
using CLSID = GUID;

inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);

// IUnknown {00000000-0000-0000-C000-000000000046}.
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

class IUnknown {
 public:
  static constexpr IID iid = IID_IUnknown;
  virtual HRESULT QueryInterface(REFIID riid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

// Every interface declares its id as a static member `iid`, so that
// `__uuidof`-style lookups read `T::iid`.
template <class T>
constexpr const IID& uuid_of() {
  return T::iid;
}

namespace com_detail {
void object_created();
void object_destroyed();
}  // namespace com_detail

// A simulated COM object implementing the interfaces `Is...` (each derived from IUnknown
// and carrying `static constexpr IID iid`). QueryInterface answers IUnknown and each
// listed interface; `extra_query` lets an object answer more (or refuse some) at run time.
template <class... Is>
class ComObject : public Is... {
 public:
  ComObject() { com_detail::object_created(); }
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown) {
      *out = static_cast<IUnknown*>(static_cast<first_t*>(this));
    } else {
      (void)((riid == Is::iid ? (*out = static_cast<Is*>(this), true) : false) || ...);
    }
    if (*out == nullptr) {
      const HRESULT hr = extra_query(riid, out);
      if (FAILED(hr) || *out == nullptr) {
        *out = nullptr;
        return FAILED(hr) ? hr : E_NOINTERFACE;
      }
      return hr;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ~ComObject() override { com_detail::object_destroyed(); }
  // Further interfaces; on success sets *out (already AddRef'd) and returns S_OK.
  virtual HRESULT extra_query(REFIID, void**) { return E_NOINTERFACE; }

 private:
  template <class A, class...>
  struct first { using type = A; };
  using first_t = typename first<Is...>::type;
  std::atomic<ULONG> refs_{1};
};

// An owning pointer to a COM interface: releases on destruction, AddRefs on copy.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes over a reference the caller already holds (a freshly created object, or an
  // out-parameter filled by a call).
  static ComPtr attach(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() { reset(); }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: releases what is held and gives the slot.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  T* detach() { return std::exchange(p_, nullptr); }

  // QueryInterface for U; an empty pointer and the HRESULT when refused.
  template <class U>
  HRESULT as(ComPtr<U>* out) const {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(uuid_of<U>(), out->put_void());
  }

 private:
  T* p_ = nullptr;
};

}  // namespace kv::win

namespace kv::winsim {
// Simulated COM objects alive in this process (created and not yet released to zero).
int64_t live_com_objects();
}  // namespace kv::winsim
