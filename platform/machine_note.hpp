// What an operator's message says about which machine a program acts on, for the one
// mistake that leaves it acting on another: the machine's folder not named.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// Empty while WINSIM_ROOT names the machine. Else: that it is not set, the machine that
// leaves, and the line that names the machine `make run` keeps beside the build holding
// `executable` (an absolute path), or where `make run` keeps one. One clause, to be
// followed by what to do next (", then ...").
std::string unnamed_machine_note(std::string_view executable);

}  // namespace kv
