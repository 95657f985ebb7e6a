// The process-wide evidence folder: a one-time cell that the helper's identity settlement
// fills with the machine-wide store's "evidence" folder before anything records evidence.
#pragma once

#include <optional>
#include <string>

namespace kv::diagnostics {

// Stores the folder unless one is already stored (the first value stays). True when this
// call stored it.
bool set_evidence_dir_once(std::string dir);
// The stored folder, none before the first set.
std::optional<std::string> evidence_dir();
// Tests only: forgets the folder so the next test of the process can set its own.
void clear_evidence_dir_for_tests();

}  // namespace kv::diagnostics
