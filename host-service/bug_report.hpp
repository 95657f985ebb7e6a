// The --bug-report mode: collects the host's evidence about the most relevant recent
// session from what the runtime left on disk (the device id and the stored session records)
// into one JSON file in the --out directory, or in "bug-reports" beside the machine-wide
// state directory, and prints one line. Needs neither the service nor the helper.
#pragma once

#include <optional>
#include <string>

#include "platform/base/error.hpp"

namespace kv::service {

Status write_bug_report(const std::optional<std::string>& out);

}  // namespace kv::service
