/*
 * Counts Media Foundation start-ups and answers transform enumeration from a process-wide registry
 * of providers. An enumeration copies the provider list, asks each provider for its entries,
 * filters them by category, kind and types, and wraps the matches in activation objects that build
 * their transform on demand. Providers must be registered before the enumeration that should list
 * them. The start-up counters are atomics, while the registry and each activation object have
 * their own mutex.
 */
#include "platform/win/mfapi.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/base/utf.hpp"
#include "platform/win/mf_builtin.hpp"
#include "platform/win/mf_sim.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::win {

namespace {

// The first two count calls, refused ones included; g_started is the balance of successful
// start-ups not yet shut down.
std::atomic<uint64_t> g_startups{0};
std::atomic<uint64_t> g_shutdowns{0};
std::atomic<int64_t> g_started{0};

struct Registry {
  std::mutex mu;
  std::vector<std::pair<std::string, winsim::MftProvider>> providers;
};

Registry& registry() {
  static Registry* r = new Registry;  // used by threads that may outlive main
  return *r;
}

// One entry of an enumeration: creates its transform on first activation and keeps it
// until shut down or detached.
class Activate final : public winsim::AttributesObject<IMFActivate> {
 public:
  explicit Activate(std::function<HRESULT(IMFTransform**)> create) : create_(std::move(create)) {}

  // The lock is held across creation, so concurrent callers share one transform, and create_ must
  // not call back into this object's activation methods. A failed creation is returned as is, and
  // the next call tries again.
  HRESULT ActivateObject(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::lock_guard lock(mu_);
    if (!object_) {
      // Consulted only while no transform is held, so repeat activations never reach the fault
      // rule.
      if (auto code = winsim::fault("IMFActivate::ActivateObject")) return static_cast<HRESULT>(*code);
      if (HRESULT hr = create_(object_.put()); FAILED(hr)) return hr;
      if (!object_) return E_UNEXPECTED;
    }
    return object_->QueryInterface(riid, out);
  }
  HRESULT ShutdownObject() override {
    std::lock_guard lock(mu_);
    object_.reset();
    return S_OK;
  }
  HRESULT DetachObject() override {
    std::lock_guard lock(mu_);
    object_.reset();
    return S_OK;
  }

 private:
  std::mutex mu_;
  std::function<HRESULT(IMFTransform**)> create_;
  ComPtr<IMFTransform> object_;
};

// A null filter accepts everything, even an entry that offers no types. With a filter, one offered
// type must match, and a value-initialised subtype stands for any subtype of that major type.
bool type_matches(const std::vector<MFT_REGISTER_TYPE_INFO>& offered, const MFT_REGISTER_TYPE_INFO* wanted) {
  if (!wanted) return true;
  return std::any_of(offered.begin(), offered.end(), [&](const MFT_REGISTER_TYPE_INFO& t) {
    return t.guidMajorType == wanted->guidMajorType &&
           (wanted->guidSubtype == GUID{} || t.guidSubtype == wanted->guidSubtype);
  });
}

bool kind_matches(UINT32 kind, UINT32 flags) {
  UINT32 wanted = flags & (MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_ASYNCMFT | MFT_ENUM_FLAG_HARDWARE);
  if (wanted == 0) wanted = MFT_ENUM_FLAG_SYNCMFT;
  // Hardware is tested first because such entries also carry the async bit: kind 0x6 is not listed
  // for flags 0x2, only when 0x4 is asked for.
  if (kind & MFT_ENUM_FLAG_HARDWARE) return (wanted & MFT_ENUM_FLAG_HARDWARE) != 0;
  if (kind & MFT_ENUM_FLAG_ASYNCMFT) return (wanted & MFT_ENUM_FLAG_ASYNCMFT) != 0;
  return (wanted & MFT_ENUM_FLAG_SYNCMFT) != 0;
}

}  // namespace

HRESULT MFStartup(ULONG version, DWORD flags) {
  ++g_startups;
  if (auto code = winsim::fault("MFStartup")) return static_cast<HRESULT>(*code);
  if (version != MF_VERSION) return MF_E_BAD_STARTUP_VERSION;
  if (flags != MFSTARTUP_FULL && flags != MFSTARTUP_LITE) return E_INVALIDARG;
  ++g_started;
  return S_OK;
}

HRESULT MFShutdown() {
  ++g_shutdowns;
  if (g_started.load() == 0) return MF_E_PLATFORM_NOT_INITIALIZED;
  --g_started;
  return S_OK;
}

HRESULT MFTEnumEx(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input,
                  const MFT_REGISTER_TYPE_INFO* output, IMFActivate*** activates, UINT32* count) {
  if (!activates || !count) return E_POINTER;
  *activates = nullptr;
  *count = 0;
  if (auto code = winsim::fault("MFTEnumEx")) return static_cast<HRESULT>(*code);
  winsim::ensure_builtin_mfts();
  std::vector<winsim::MftProvider> providers;
  {
    // Providers are copied so that they run after the lock is released; one that registers another
    // provider would otherwise deadlock on this mutex.
    auto& r = registry();
    std::lock_guard lock(r.mu);
    for (auto& [name, p] : r.providers) providers.push_back(p);
  }
  std::vector<winsim::MftEntry> found;
  for (auto& provider : providers) {
    for (auto& e : provider()) {
      if (e.category == category && kind_matches(e.kind, flags) && type_matches(e.inputs, input) &&
          type_matches(e.outputs, output))
        found.push_back(std::move(e));
    }
  }
  if (flags & MFT_ENUM_FLAG_SORTANDFILTER) {
    // Stable, so provider order survives within each group: software A, hardware B, hardware C
    // becomes B, C, A.
    std::stable_partition(found.begin(), found.end(),
                          [](const winsim::MftEntry& e) { return (e.kind & MFT_ENUM_FLAG_HARDWARE) != 0; });
  }
  if (found.empty()) return S_OK;
  auto** array = static_cast<IMFActivate**>(CoTaskMemAlloc(found.size() * sizeof(IMFActivate*)));
  if (!array) return E_OUTOFMEMORY;
  for (size_t i = 0; i < found.size(); ++i) {
    auto& e = found[i];
    if (e.null_entry) {
      array[i] = nullptr;
      continue;
    }
    auto* a = new Activate(e.create);
    if (auto name = utf8_to_utf16(e.friendly_name)) a->SetString(MFT_FRIENDLY_NAME_Attribute, name->c_str());
    a->SetGUID(MFT_TRANSFORM_CLSID_Attribute, e.clsid);
    // Runs last, so the callback sees the name and class id already set.
    if (e.decorate) e.decorate(a);
    array[i] = a;
  }
  *activates = array;
  *count = static_cast<UINT32>(found.size());
  return S_OK;
}

}  // namespace kv::win

namespace kv::winsim {

uint64_t mf_startup_calls() { return win::g_startups.load(); }
uint64_t mf_shutdown_calls() { return win::g_shutdowns.load(); }

void register_mft_provider(const std::string& name, MftProvider provider) {
  auto& r = win::registry();
  std::lock_guard lock(r.mu);
  // Replacing in place keeps the provider's original position in the enumeration order.
  for (auto& [n, p] : r.providers) {
    if (n == name) {
      p = std::move(provider);
      return;
    }
  }
  r.providers.emplace_back(name, std::move(provider));
}

}  // namespace kv::winsim
