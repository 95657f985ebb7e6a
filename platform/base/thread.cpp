/*
 * Starts named threads and keeps per-thread state: the full name and a count of open bounded-call
 * scopes. A process-wide atomic hook can refuse a thread before it is created.
 */
#include "platform/base/thread.hpp"

#include <pthread.h>

#include <atomic>
#include <system_error>

#include "platform/base/error.hpp"
#include "platform/win/types.hpp"

namespace kv {

namespace {
thread_local std::string t_thread_name;
// Separate from the string, so a name set to empty still counts as set.
thread_local bool t_thread_named = false;
// A count, not a flag, so closing an inner scope leaves the outer one in force.
thread_local unsigned t_bounded_calls = 0;
std::atomic<ThreadStartCheck> g_thread_start_check{nullptr};
}  // namespace

void set_thread_start_check(ThreadStartCheck check) { g_thread_start_check.store(check); }

void set_current_thread_name(const std::string& name) {
  t_thread_name = name;
  t_thread_named = true;
  const std::string os_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), os_name.c_str());
}

std::string current_thread_name() {
  if (t_thread_named) return t_thread_name;
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

BoundedCallScope::BoundedCallScope() { ++t_bounded_calls; }
BoundedCallScope::~BoundedCallScope() { --t_bounded_calls; }
bool in_bounded_call() { return t_bounded_calls != 0; }

Result<std::thread> try_spawn_named_thread(std::string name, std::function<void()> body) {
  if (const ThreadStartCheck check = g_thread_start_check.load()) {
    if (auto code = check(name)) return Error::os(*code);
  }
  try {
    // The name is set inside the new thread because it is thread-local, and before body so that
    // body already sees it.
    return std::thread([name = std::move(name), body = std::move(body)] {
      set_current_thread_name(name);
      body();
    });
  } catch (const std::system_error&) {
    // Linux refuses a thread for want of memory or of a task slot (EAGAIN); CreateThread
    // reports both as a lack of memory.
    return Error::os(win::ERROR_NOT_ENOUGH_MEMORY);
  }
}

std::thread spawn_named_thread(std::string name, std::function<void()> body) {
  // The name is copied, not moved, because the panic message below still needs it.
  auto spawned = try_spawn_named_thread(name, std::move(body));
  if (!spawned.ok()) panic("could not create thread " + name + ": " + spawned.error().one_line());
  return std::move(spawned).value();
}

}  // namespace kv
