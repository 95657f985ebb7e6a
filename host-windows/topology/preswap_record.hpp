// The pre-swap record: one small file that says whether the desktop was extended before a
// display swap. It is written before a swap changes anything and outlives the process, so
// the next start can give the physical screens back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace kv::topology {

inline constexpr std::string_view kRecordExtended = "was_extended=true";
inline constexpr std::string_view kRecordNotExtended = "was_extended=false";

// Writes exactly "was_extended=true" or "was_extended=false" (no line end), creating the
// parent folder when it is missing. The bytes go to "<path>.tmp" first, flushed, and are
// then renamed over the record, so a reader never sees a torn record.
Status write_preswap_record(std::string_view path, bool was_extended);
// None when there is no record (or it is not UTF-8 text); else whether some trimmed line
// reads "was_extended=true".
std::optional<bool> read_preswap_record(std::string_view path);
// Removes the record; any error is ignored.
void remove_preswap_record(std::string_view path);
bool preswap_record_exists(std::string_view path);

}  // namespace kv::topology
