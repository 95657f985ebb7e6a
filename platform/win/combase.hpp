// The COM library calls the media code makes: apartment set-up per thread and object
// creation by class id (the task allocator is in heap.hpp).
//
// The simulated machine keeps per-thread apartments (CoCreateInstance refuses a thread that
// has not initialised COM, as Windows does), a registry of creatable classes, and a count
// of apartments entered and left so tests can check that every one was left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/win/com.hpp"
#include "platform/win/heap.hpp"

namespace kv::win {

// CoInitializeEx concurrency models.
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// Class contexts.
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER |
                                    CLSCTX_REMOTE_SERVER;

inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);

// Initialises COM on the calling thread: S_OK the first time, S_FALSE when the thread is
// already in the same model, RPC_E_CHANGED_MODE when it is in the other one. Every
// successful call (S_FALSE included) must be matched by one CoUninitialize. A fault rule on
// "CoInitializeEx" (object: the thread's name) fails the call with its code.
HRESULT CoInitializeEx(void* reserved, DWORD coinit);
void CoUninitialize();

// Creates an object of a registered class for interface `riid`. Aggregation is not
// supported (CLASS_E_NOAGGREGATION); an unknown class gives REGDB_E_CLASSNOTREG; a thread
// without COM gives CO_E_NOTINITIALIZED. A fault rule on "CoCreateInstance" (object: the
// class's name) fails the call with its code.
HRESULT CoCreateInstance(REFIID clsid, IUnknown* outer, DWORD clsctx, REFIID riid, void** out);

}  // namespace kv::win

namespace kv::winsim {

// Registers a class that CoCreateInstance can create; `create` returns the HRESULT and
// fills *out with an AddRef'd pointer for riid. A later registration of the same class id
// replaces the earlier one.
using ComClassFactory = std::function<win::HRESULT(win::REFIID riid, void** out)>;
void register_com_class(const win::CLSID& clsid, std::string name, ComClassFactory create);

// Successful CoInitializeEx calls minus CoUninitialize calls made by threads of this name
// (current_thread_name), over the life of the process.
int64_t com_apartment_balance(std::string_view thread_name);

}  // namespace kv::winsim
