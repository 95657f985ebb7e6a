// The simulated Windows machine: its root directory, the mapping of Windows paths onto
// it, its default environment, and the fault switchboard that every process of a test
// reads (children included), so tests reach every recovery path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace kv::winsim {

// The machine root: $WINSIM_ROOT, else $HOME/.kelvara-winsim.
std::filesystem::path root();

// Maps a Windows path onto the machine: "C:\a\b" (or "C:/a/b") lies at <root>/drive_c/a/b,
// "\\.\pipe\name" at <root>/pipe/name, a rooted path "\a" on drive C:, and a relative
// path stays relative to the working directory with its separators turned.
std::filesystem::path host_path(std::string_view windows_path);

// The reverse of host_path for paths under the machine root's drives; other paths come
// back in generic form.
std::string windows_path(const std::filesystem::path& host);

// The interactive user of a fresh machine.
inline constexpr std::string_view kDefaultUser = "alice";

// Lays down drive C: with the known folders (ProgramData, Program Files, Windows with
// LocalSystem's roaming AppData, Users\Public and the default user's roaming and local
// AppData), and records the network namespace it runs in as the machine's own
// (winsim_net.hpp). Idempotent.
Status init_machine();

// The Windows environment of a process on this machine for the given user
// (PROGRAMDATA, ProgramFiles, SystemDrive, SystemRoot, PUBLIC, USERNAME, USERPROFILE,
// APPDATA, LOCALAPPDATA, TEMP, TMP), in a fixed order.
std::vector<std::pair<std::string, std::string>> default_environment(
    std::string_view user = kDefaultUser);

// One rule of the fault switchboard: calls named `call` whose object contains `object`
// (all objects when empty) fail with `code` on the matching attempts of each process,
// counted from 1: attempts `first` .. `first + count - 1` (count 0: every attempt from
// `first` on).
struct FaultRule {
  std::string call;
  std::string object;
  uint32_t code = 0;
  uint64_t first = 1;
  uint64_t count = 0;
};

// Consulted at the entry of every simulated call: the code to fail with, if a rule fires.
std::optional<uint32_t> fault(std::string_view call, std::string_view object = {});

// The switchboard file is <root>/faults.jsonl, one JSON rule a line.
std::filesystem::path fault_file();
Status add_fault_rule(const FaultRule& rule);
Status clear_fault_rules();
// Forgets this process's attempt counters (the rules stay).
void reset_fault_counters();

}  // namespace kv::winsim
