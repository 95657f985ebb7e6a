/*
 * Hands the arguments to the dispatcher, whose result becomes the exit code.
 */
#include <string>
#include <vector>

#include "host-service/dispatch.hpp"
#include "platform/base/allocator.hpp"

// With argc 0 nothing is skipped, so the range stays valid.
int main(int argc, char** argv) {
  kv::keep_freed_memory_for_reuse();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kv::service::dispatch_command_line(args);
}
