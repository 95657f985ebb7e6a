// Runs one of the system's own tools (netsh, reg, powercfg, manage-bde, ...) as a child
// without a console window and collects what it says. This is the one runner every caller
// of a system tool shares: each child has a deadline, after which it is terminated and
// counts as not run, and each captured stream is capped, so a hung or babbling tool can
// neither hold its caller for ever nor fill its memory.
//
// The tool is always the copy in the folder GetSystemDirectoryW names, given to the
// creation call as the application name: a tool of the same name planted in the current
// folder or beside this executable never runs. Each argument is one item of the list and
// is quoted into the command line, so no argument can change what the tool is asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace kv {

// One argument as the C runtime of the child reads it back: enclosed in double quotes when
// it is empty or holds one of `quote_on` (a space or a tab); a double quote escaped with a backslash, and
// backslashes doubled where they come before a double quote.
std::string quote_windows_argument(std::string_view arg, std::string_view quote_on = " \t");
// The program (always quoted) followed by each argument, separated by single spaces.
std::string build_windows_command_line(std::string_view program, const std::vector<std::string>& args);

// The full path of a tool of the system folder ("C:\Windows\System32\netsh.exe").
Result<std::string> system_tool_path(std::string_view exe_name);

// Bytes kept of each of the two streams; what a tool writes beyond them is read and dropped.
inline constexpr size_t kToolOutputCap = size_t{1} << 20;

struct ToolRun {
  bool ran = false;     // false: it could not be started, or it was ended at its deadline
  bool timed_out = false;  // it was ended at its deadline
  std::string error;    // why it did not run
  uint32_t exit_code = 0;
  std::string out;      // standard output, as it came (at most kToolOutputCap bytes)
  std::string err;      // standard error, as it came (at most kToolOutputCap bytes)
  bool out_cut = false;  // more standard output came than was kept
  bool err_cut = false;
  // The standard output as UTF-8, each ill-formed sequence replaced by U+FFFD.
  std::string out_text() const;
};

// How long a tool may take before it is ended and counted as not run.
inline constexpr std::chrono::seconds kToolTimeLimit{60};

// Starts the tool with CREATE_NO_WINDOW, standard input on the null device, and as the
// only handles it inherits its own two pipe ends (a handle list), both pipes drained by
// their own threads (kept up to kToolOutputCap bytes each), and waits for it to
// end: at most `limit` on the process clock; a tool still running then is terminated and
// the run reports timed_out.
ToolRun run_system_tool(std::string_view exe_name, const std::vector<std::string>& args,
                        std::chrono::seconds limit = kToolTimeLimit);

}  // namespace kv
