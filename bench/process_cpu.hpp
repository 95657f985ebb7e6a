// CPU time of the whole process (every thread included), for benchmarks that run on a
// loaded machine: there the wall time mostly measures the wait for a core, the CPU time
// the work.
#pragma once

#include <ctime>

namespace kv::bench {

// Milliseconds of CPU the process has used so far.
inline double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace kv::bench
