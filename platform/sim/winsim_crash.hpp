// Crashes and power losses of the simulated machine, for tests that must show a sequence
// of file operations loses nothing wherever it is cut short.
//
// The crash rule counts the mutating file calls of this process: CreateFileW with a
// disposition that may create or truncate, WriteFile, FlushFileBuffers, MoveFileExW, a
// rename by handle (SetFileInformationByHandle), DeleteFileW, CreateDirectoryW (also the
// create-with-ancestors form) and RemoveDirectoryW. Once armed with n, the n-th such call
// does its work (or fails as it would) and then throws SimulatedCrash instead of
// returning: the process "dies" right after that operation. Unwinding closes the open
// handles as the death of a process would, and what the operation left on disk stays.
// Until the rule is disarmed every later mutating call throws too, before doing anything,
// so code that swallowed the crash cannot go on writing. The test catches SimulatedCrash,
// disarms the rule and runs the same code again in the same process, as the next start
// of the program would.
//
// SimulatedCrash deliberately derives from nothing, so no `catch (const std::exception&)`
// in the code under test can take it for an ordinary failure.
//
// A power loss empties every file of the machine whose last write was never flushed (see
// winsim_files.hpp); flushed content and renames survive it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv::winsim {

struct SimulatedCrash {
  uint64_t operation = 0;  // which mutating call it was, counted from 1 since arming
  std::string call;        // its Windows name, e.g. "MoveFileExW"
  std::string object;      // the path it worked on
};

// Arms the rule: counting starts again at 0 and the n-th mutating call from now on
// (n >= 1) throws after its work. 0 disarms.
void crash_after_mutations(uint64_t n);
// Disarms the rule and resets the count; the count keeps running while disarmed.
void disarm_crash();
// Mutating file calls of this process since the last arm or disarm.
uint64_t mutation_count();

// Throws SimulatedCrash, without counting, when the rule has already stopped the process.
void refuse_if_crashed(std::string_view call, std::string_view object);
// Called by the file calls listed above once their work is done; throws SimulatedCrash
// when the armed rule stops the process here.
void note_mutation(std::string_view call, std::string_view object);

// Runs a file call's body and, when `mutates`, counts it once its work is done; a process
// the rule has stopped does no more work, and the result is only handed back when the
// rule lets the process live on.
// The object's name is copied first: the body may change what `object` views (a rename
// by handle reassigns the handle's own path).
template <class Body>
auto mutating_call(std::string_view call, std::string_view object, Body&& body, bool mutates = true) {
  const std::string name = mutates ? std::string(object) : std::string();
  if (mutates) refuse_if_crashed(call, name);
  auto result = body();
  if (mutates) note_mutation(call, name);
  return result;
}

// Pulls the plug on the whole machine: every regular file under the machine root that
// holds unflushed content is truncated to nothing (links are not followed). Returns the
// Windows paths of the files it emptied, sorted.
std::vector<std::string> simulate_power_loss();

}  // namespace kv::winsim
