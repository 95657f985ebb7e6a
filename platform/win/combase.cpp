/*
 * Keeps two kinds of COM state: the apartment of each thread, in thread-local variables, and a
 * process-wide class registry with apartment balances, under one mutex. A thread enters an
 * apartment with CoInitializeEx, and CoCreateInstance then looks the class up and runs its
 * registered factory.
 */
#include "platform/win/combase.hpp"

#include <map>
#include <mutex>
#include <vector>

#include "platform/base/thread.hpp"
#include "platform/win/mf_builtin.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::win {

namespace {

struct ComClass {
  CLSID clsid;
  std::string name;
  winsim::ComClassFactory create;
};

struct ComState {
  std::mutex mu;
  std::vector<ComClass> classes;
  std::map<std::string, int64_t, std::less<>> balance;  // by thread name
};

ComState& state() {
  static ComState* s = new ComState;  // used by threads that may outlive main
  return *s;
}

// The calling thread's apartment: how many successful initialisations are open, and in
// which model.
thread_local int t_inits = 0;
thread_local DWORD t_model = COINIT_MULTITHREADED;

// Threads that share a name share one balance.
void count_apartment(int64_t delta) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.balance[current_thread_name()] += delta;
}

}  // namespace

HRESULT CoInitializeEx(void*, DWORD coinit) {
  if (auto code = winsim::fault("CoInitializeEx", current_thread_name())) return static_cast<HRESULT>(*code);
  // Only the apartment bit decides the model; other bits of coinit are ignored.
  const DWORD model = coinit & COINIT_APARTMENTTHREADED;
  if (t_inits > 0 && model != t_model) return RPC_E_CHANGED_MODE;
  const HRESULT hr = t_inits == 0 ? S_OK : S_FALSE;
  if (t_inits == 0) t_model = model;
  ++t_inits;
  count_apartment(+1);
  return hr;
}

void CoUninitialize() {
  // An unmatched call is ignored, so it does not lower the balance.
  if (t_inits == 0) return;
  --t_inits;
  count_apartment(-1);
}

HRESULT CoCreateInstance(REFIID clsid, IUnknown* outer, DWORD clsctx, REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // Done before the mutex is taken, because register_com_class locks the same non-recursive mutex.
  winsim::ensure_builtin_com_classes();
  winsim::ComClassFactory create;
  std::string name;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    for (const auto& c : s.classes) {
      if (c.clsid == clsid) {
        // The factory is copied out and run after the lock is released, so it may itself create or
        // register classes without deadlock.
        create = c.create;
        name = c.name;
      }
    }
  }
  // The order decides which error wins: an unregistered class is reported before a fault rule, and
  // a fault rule before a thread without COM.
  if (!create) return REGDB_E_CLASSNOTREG;
  if (auto code = winsim::fault("CoCreateInstance", name)) return static_cast<HRESULT>(*code);
  if (t_inits == 0) return CO_E_NOTINITIALIZED;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  if ((clsctx & CLSCTX_ALL) == 0) return E_INVALIDARG;
  return create(riid, out);
}

}  // namespace kv::win

namespace kv::winsim {

void register_com_class(const win::CLSID& clsid, std::string name, ComClassFactory create) {
  auto& s = win::state();
  std::lock_guard lock(s.mu);
  // Replacing in place keeps class ids unique, which the lookup in CoCreateInstance relies on.
  for (auto& c : s.classes) {
    if (c.clsid == clsid) {
      c.name = std::move(name);
      c.create = std::move(create);
      return;
    }
  }
  s.classes.push_back({clsid, std::move(name), std::move(create)});
}

int64_t com_apartment_balance(std::string_view thread_name) {
  auto& s = win::state();
  std::lock_guard lock(s.mu);
  auto it = s.balance.find(thread_name);
  return it == s.balance.end() ? 0 : it->second;
}

}  // namespace kv::winsim
