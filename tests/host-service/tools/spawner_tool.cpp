// Plays a helper that starts a capture worker: names argv[1] as its running image, spawns
// the worker for session 1, prints the worker's pid and waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "host-service/spawn.hpp"
#include "platform/win/process.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  kv::winsim::set_module_file_name_for_tests(std::string(argv[1]));
  auto worker = kv::service::spawn_capture_worker_process(1);
  if (!worker) {
    std::fprintf(stderr, "%s\n", worker.error().one_line().c_str());
    return 1;
  }
  std::printf("%u\n", worker->pid());
  std::fflush(stdout);
  ::sleep(120);
  return 0;
}
