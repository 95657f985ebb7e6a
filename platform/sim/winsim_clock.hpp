// A process's clock on the simulated machine, which a test can move from outside it.
//
// A process started with WINSIM_PROCESS_CLOCK=<host file> reads its process clock
// (kv::process_clock) as real time plus an offset kept in that file: 8 bytes, mapped shared
// by the process and whoever moves it, so a test moves a child's clock on at once, across
// the process boundary, and the child's own deadline code is what decides. Its sleeps end
// once its clock has moved by what it slept (at least every 20 ms of real time it looks).
// A child it starts with its environment shares the clock; a service the machine's SCM
// starts does not (its environment is its own). Without the variable the process clock is
// the system clock. A clock file that cannot be used is said on standard error once, and
// the process keeps the system clock.
//
// Calls that wait for another party on this machine, a hold rule of the fault switchboard
// (winsim.hpp) or an oplock break its holder has not acknowledged (winsim_oplock.hpp), note
// each such wait as it begins, one line in <root>/held-calls.log, so that a test sees that a
// call of its child is held now and may move that child's clock past the deadline it waits on.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace kv::winsim {

inline constexpr const char* kProcessClockVariable = "WINSIM_PROCESS_CLOCK";

// Makes `file` a clock at offset zero (replacing what it held).
Status create_process_clock(const std::filesystem::path& file);
// Moves every process on the clock in `file` forward by `by`.
Status advance_process_clock(const std::filesystem::path& file, std::chrono::nanoseconds by);

// The clock kept in `file`, for a process that installs it itself (set_process_clock).
Result<std::unique_ptr<Clock>> open_process_clock(const std::filesystem::path& file);

// Installs the clock named by WINSIM_PROCESS_CLOCK as the process clock, once; true when it
// did. Runs before main in every process of the machine.
bool install_process_clock_from_environment();

// The machine's record of held waits (above).
std::filesystem::path held_calls_file();
// Notes that a call (`what`, e.g. "CreateFileW C:\\x") begins to wait on another party.
void note_held_call(std::string_view what);
// How many held waits were noted on this machine so far.
size_t held_calls_noted();

}  // namespace kv::winsim
