// The spawn probe: a child that records who it is (command line, environment, token) into
// <root>/probe/<pid>.json, then does what <root>/probe/plan says:
//   "sleep"    stay alive until the plan says something else (at most two minutes);
//   "exit N"   exit with status N;
//   "segv"     die of SIGSEGV;   "abort"   die of SIGABRT;
//   "record"   write the record once more (its "plan" member then says "record"), and sleep.
// The plan is read when the probe starts and, while it sleeps, every 20 ms.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kv::test {

std::filesystem::path probe_dir();
void write_probe_plan(const std::string& plan);
// The record a probe with this pid wrote, once it is there.
std::optional<nlohmann::json> read_probe_record(uint32_t pid);

// Writes the record of this process (what run_spawn_probe does first).
void record_spawn_probe();

// The probe's whole life; returns its exit status.
int run_spawn_probe();

}  // namespace kv::test
