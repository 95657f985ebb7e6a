// The machine's load readings, as GetProcessTimes, GetSystemTimes, K32GetProcessMemoryInfo,
// GetSystemInfo and GetActiveProcessorCount report them. All times are in 100-ns units.
//
// Real readings come from /proc: the process's CPU times and fault counts from
// /proc/self/stat, its memory from /proc/self/status, the system's times and the online
// logical processors from /proc/stat. The system times follow Windows' rule: the kernel
// time includes the idle time (Linux's idle and iowait are idle; user and nice are user;
// system, irq, softirq and steal are busy kernel time).
//
// For exact tests a script under the machine root replaces them,
// <root>/load-readings.json:
//   {"processors": 4,
//    "process_times": [{"creation": 0, "exit": 0, "kernel": 0, "user": 0}, ...],
//    "system_times":  [{"idle": 0, "kernel": 0, "user": 0}, ...],
//    "memory":        [{"page_faults": 0, "peak_working_set": 0, "working_set": 0,
//                       "pagefile": 0, "peak_pagefile": 0}, ...]}
// Each member present (a non-empty array) scripts that reading; the others stay real.
// System kernel times are written as GetSystemTimes reports them, idle included. The n-th
// reading of a kind in a process takes the n-th entry and the last one repeats; the count
// starts again when the script changes. Members left out of an entry read 0. A script
// that is not such a JSON object makes the scripted calls fail with ERROR_INVALID_DATA.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::winsim {

struct ProcessTimes {
  uint64_t creation = 0;  // 100-ns units since 1601-01-01 UTC
  uint64_t exit = 0;      // 0 for a live process
  uint64_t kernel = 0;
  uint64_t user = 0;
};

struct SystemTimes {
  uint64_t idle = 0;
  uint64_t kernel = 0;  // includes idle
  uint64_t user = 0;
};

struct MemoryCounters {  // bytes, but page_faults
  uint64_t page_faults = 0;
  uint64_t peak_working_set = 0;
  uint64_t working_set = 0;
  uint64_t pagefile = 0;  // private committed bytes (resident anonymous memory and swap)
  uint64_t peak_pagefile = 0;
};

struct LoadScript {
  std::optional<uint32_t> processors;
  std::vector<ProcessTimes> process_times;
  std::vector<SystemTimes> system_times;
  std::vector<MemoryCounters> memory;
};

std::filesystem::path load_script_file();
// Replaces the script (an empty LoadScript scripts nothing).
Status script_load_readings(const LoadScript& script);
Status clear_load_script();

// The next reading; a failure carries the Win32 error the call reports.
Result<ProcessTimes> read_process_times();
// Another process's times, always its real ones (the script above stands for this process).
Result<ProcessTimes> read_process_times_of(uint32_t pid);
Result<SystemTimes> read_system_times();
Result<MemoryCounters> read_memory_counters();
// The logical processors; 0 when the count cannot be read.
uint32_t read_processor_count();

// Clock ticks (USER_HZ) to 100-ns units.
uint64_t clock_ticks_to_100ns(uint64_t ticks);

}  // namespace kv::winsim
