/*
 * Prints prefixed operator lines one at a time under a mutex, to standard output or to a sink set
 * by a test.
 */
#include "host-service/cli_output.hpp"

#include <cstdio>
#include <mutex>

namespace kv::service {

namespace {

struct Output {
  std::mutex mu;
  std::function<void(const std::string&)> sink;
};
Output& output() {
  // Never deleted, so a line printed while static objects are destroyed still finds the mutex.
  static Output* o = new Output;
  return *o;
}

}  // namespace

void cli_print(std::string_view text) {
  const std::string line = "kelvara-host-service: " + std::string(text) + "\n";
  std::lock_guard lock(output().mu);
  if (output().sink) {
    // Runs with the mutex held, so a sink must not call cli_print itself.
    output().sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void set_cli_output_for_tests(std::function<void(const std::string& line)> sink) {
  std::lock_guard lock(output().mu);
  output().sink = std::move(sink);
}

}  // namespace kv::service
