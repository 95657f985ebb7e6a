// Named OS threads. Linux keeps 15 characters of a thread name: the OS gets the name cut
// to fit, logs (and current_thread_name) keep the whole name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/base/error.hpp"

namespace kv {

// The machine's say over thread creation: once set, asked with the thread's name before each
// thread starts; an error number refuses the thread as CreateThread would. The simulated
// machine sets it as it loads (its fault switchboard's "CreateThread" call); a program
// without the machine starts every thread it asks for.
using ThreadStartCheck = std::optional<uint32_t> (*)(std::string_view name);
void set_thread_start_check(ThreadStartCheck check);

// Starts a thread that carries `name`. Thread creation is the machine's "CreateThread"
// call, with the thread name as the fault switchboard's object: a failing rule (or a real
// failure to start a thread) gives the Win32 error, and `body` never runs.
Result<std::thread> try_spawn_named_thread(std::string name, std::function<void()> body);

// As try_spawn_named_thread, for callers to whom a failed thread creation is a broken
// invariant: the process aborts with the error on stderr.
std::thread spawn_named_thread(std::string name, std::function<void()> body);

// Sets the calling thread's name: the OS gets it cut to 15 bytes, current_thread_name
// keeps it whole.
void set_current_thread_name(const std::string& name);

// The calling thread's whole name when it was set through this header, else its OS name
// (for the main thread, the program's name).
std::string current_thread_name();

// Marks the calling thread, for the object's life, as running a call whose caller waits for
// it at most a deadline and then goes on without it (core/async/deadline_calls.hpp sets it
// around each call it runs): a file call made here may be held by another account for as
// long as she likes without holding up anyone who depends on the caller. The simulated
// machine's record of calls another account could hold leaves such calls out
// (platform/sim/winsim_holds.hpp). Scopes nest.
class BoundedCallScope {
 public:
  BoundedCallScope();
  ~BoundedCallScope();
  BoundedCallScope(const BoundedCallScope&) = delete;
  BoundedCallScope& operator=(const BoundedCallScope&) = delete;
};
// Whether the calling thread is inside a BoundedCallScope.
bool in_bounded_call();

}  // namespace kv
