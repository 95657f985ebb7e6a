// Settings of the simulated machine that every process of a test reads: the performance
// counter's frequency and the computer's name. They live in <root>/machine.json (one JSON
// object), written by `winsim set` or by the calls below; a process notices a change at its
// next read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace kv::winsim {

// The name a fresh machine gets from init_machine (and what a machine without a name
// answers).
inline constexpr std::string_view kDefaultComputerName = "DESKTOP-KELVARA";
// Ticks per second of QueryPerformanceCounter on a machine that was not told otherwise.
// At 10 MHz ticks and 100-ns units coincide; other values make a mix-up between ticks,
// 100-ns units and microseconds visible.
inline constexpr int64_t kDefaultQpcFrequency = 10'000'000;
inline constexpr int64_t kMaxQpcFrequency = 1'000'000'000;

std::filesystem::path machine_settings_file();

// QueryPerformanceFrequency's answer (setting "qpc_frequency"): 1 .. kMaxQpcFrequency.
int64_t qpc_frequency();
Status set_qpc_frequency(int64_t ticks_per_second);

// The computer's DNS host name (setting "computer_name"), as GetComputerNameExW reports it;
// its NetBIOS form is this name in upper case cut to 15 characters. Any non-empty UTF-8
// text without control characters is accepted, so tests can give odd names.
std::string computer_name();
// The NetBIOS form of the computer's name (what COMPUTERNAME holds).
std::string netbios_computer_name();
Status set_computer_name(std::string_view name);
// Sets the default name unless the machine already has one (init_machine calls this).
Status ensure_computer_name();

}  // namespace kv::winsim
