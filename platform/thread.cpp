/*
 * Starts threads that name themselves before running their body, and turns a failed thread
 * creation into a panic.
 */
#include "platform/thread.hpp"

#include <pthread.h>

#include <system_error>

#include "platform/error.hpp"

namespace kv {

void set_current_thread_name(const std::string& name) {
  // Linux refuses a longer name with ERANGE instead of cutting it.
  const std::string os_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), os_name.c_str());
}

std::thread spawn_named_thread(std::string name, std::function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)] {
      set_current_thread_name(name);
      body();
    });
  } catch (const std::system_error& e) {
    panic("could not create thread " + name + ": " + e.what());
  }
}

}  // namespace kv
