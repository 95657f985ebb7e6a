// The lines the one-shot command-line modes print for the operator: standard output, each
// beginning "kelvara-host-service: " and ending with a line feed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kv::service {

// Prints "kelvara-host-service: <text>\n" and flushes.
void cli_print(std::string_view text);

// Tests only: where the lines go instead of standard output (nothing: standard output).
void set_cli_output_for_tests(std::function<void(const std::string& line)> sink);

}  // namespace kv::service
