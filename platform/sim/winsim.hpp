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

#include "platform/base/error.hpp"

namespace kv::winsim {

// The machine root: $WINSIM_ROOT, else $HOME/.kelvara-winsim. A relative WINSIM_ROOT is
// taken from the working folder of the process that reads it, and is made absolute in the
// environment before main, so children started from any folder name the same machine.
std::filesystem::path root();
// The root `r` (normally root()) with every link on its way resolved, in generic form;
// empty when it cannot be worked out.
std::string canonical_root(const std::filesystem::path& r);

// The machine `make run` keeps beside the build that holds `executable` (an absolute
// <build>/<folder>/<program>): <build>/winsim-root, when that folder is there.
std::optional<std::filesystem::path> machine_beside_build(const std::filesystem::path& executable);

// `word` as a POSIX shell reads it back: as it is when it holds only characters the shell
// takes literally, else in single quotes.
std::string shell_word(std::string_view word);

// Maps a Windows path onto the machine: "C:\a\b" (or "C:/a/b") lies at <root>/drive_c/a/b,
// "\\.\pipe\name" at <root>/pipe/name, a rooted path "\a" on drive C:, and a relative
// path stays relative to the working directory with its separators turned. On a drive,
// names compare as NTFS compares them (ordinal, without case): a component that is not
// there as written takes the existing entry that equals it without case.
std::filesystem::path host_path(std::string_view windows_path);

// The reverse of host_path for paths under the machine root's drives; other paths come
// back in generic form.
std::string windows_path(const std::filesystem::path& host);

// The interactive user of a fresh machine.
inline constexpr std::string_view kDefaultUser = "alice";
// LocalSystem's profile folder.
inline constexpr std::string_view kSystemProfile = "C:\\Windows\\System32\\config\\systemprofile";

// Lays down drive C: with the known folders (ProgramData, Program Files, Windows with
// LocalSystem's roaming AppData, Users\Public and the default user's roaming and local
// AppData), gives Program Files and the default user's profile the access lists Windows
// gives them (winsim_access.hpp, winsim_accounts.hpp), names the machine
// (winsim_machine.hpp) unless it has a name, and records the
// network namespace it runs in as the machine's own (winsim_net.hpp). Idempotent.
Status init_machine();

// The Windows environment of a process on this machine for the given user
// (SystemDrive, SystemRoot, windir, PROGRAMDATA, ProgramFiles, PUBLIC, USERNAME,
// USERPROFILE, APPDATA, LOCALAPPDATA, TEMP, TMP, COMPUTERNAME), in a fixed order.
// LocalSystem's is its own: profile systemprofile, TEMP C:\Windows\TEMP, USERNAME the
// machine account "<COMPUTERNAME>$".
std::vector<std::pair<std::string, std::string>> default_environment(
    std::string_view user = kDefaultUser);

// One rule of the fault switchboard: calls named `call` whose object contains `object`
// (all objects when empty) are hit on the matching attempts of each process, counted from
// 1: attempts `first` .. `first + count - 1` (count 0: every attempt from `first` on).
//
// What a hit does is the rule's `effect`:
//   "fail"        the call fails with `code` (a Win32 error number or an HRESULT, as the
//                 call reports errors); the default, and what a rule without an effect
//                 does;
//   "null"        the call succeeds and returns null (S_OK with a null object, a null or
//                 zero result) for calls that document such an answer; `code` is unused;
//   "delay:<ms>"  the call first waits <ms> milliseconds on the process clock
//                 (process_clock().sleep_for, so instantly under a ManualClock), then goes
//                 on as if no rule had fired; `code` is unused.
//   "short:<n>"   for calls that document a partial result (SendInput's count of inserted
//                 events): the call does only its first <n> units of work; `code` is
//                 unused. Give it only to such calls.
//   "hold:<ms>"   the call waits until the rule is taken off the switchboard (cleared, or
//                 the file rewritten without it), at most <ms> milliseconds of real time
//                 whatever the process clock, then goes on as if no rule had fired: a
//                 call that a test keeps in progress for as long as it looks; `code` is
//                 unused.
// Every matching rule counts its attempts. Every delay rule that fires waits (their delays
// add up), then every hold rule that fires; of the "fail", "null" and "short" rules that
// fire, the first in file order decides.
struct FaultRule {
  std::string call;
  std::string object;
  uint32_t code = 0;
  uint64_t first = 1;
  uint64_t count = 0;
  std::string effect = "fail";
};

// Whether `effect` is one of the texts above ("delay:" and "hold:" take decimal milliseconds).
bool valid_fault_effect(std::string_view effect);

// Consulted at the entry of every simulated call: the code to fail with, if a "fail" rule
// fires. Delays are waited here. A "null" rule does not touch calls that only ask this
// (they have no null answer); such calls go on as usual.
std::optional<uint32_t> fault(std::string_view call, std::string_view object = {});

// For calls that have a null answer: which effect decides this attempt (waiting any delay
// first), and the code of a "fail" rule. Consult either this or fault() once per call,
// never both: each consultation is an attempt.
enum class FaultKind { none, fail, null, short_count };
struct FaultHit {
  FaultKind kind = FaultKind::none;
  uint32_t code = 0;   // for FaultKind::fail
  uint64_t units = 0;  // for FaultKind::short_count
};
FaultHit fault_effect(std::string_view call, std::string_view object = {});

// The switchboard file is <root>/faults.jsonl, one JSON rule a line.
std::filesystem::path fault_file();
Status add_fault_rule(const FaultRule& rule);
Status clear_fault_rules();
// Forgets this process's attempt counters (the rules stay).
void reset_fault_counters();

}  // namespace kv::winsim
