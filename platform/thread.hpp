// Named OS threads. Linux keeps 15 characters of a thread name: the OS gets the name cut
// to fit, logs keep the whole name.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace kv {

// Starts a thread that carries `name`; aborts when the thread cannot be created, since a
// failed thread creation is a broken invariant for every caller.
std::thread spawn_named_thread(std::string name, std::function<void()> body);
// Sets the calling thread's OS name (cut to 15 bytes).
void set_current_thread_name(const std::string& name);

}  // namespace kv
