// The supervisor's part of the host-status document (host_status_file.hpp): the removal of
// the document of a helper it has ended, and how long it waits for it. It declares nothing
// of the document's contents (the helper's status), so the supervisor includes this alone.
// The removal is defined beside the document's writer (host_status_file.cpp), which does it.
#pragma once

#include <chrono>

#include "platform/base/clock.hpp"

namespace kv::service {

// How long the supervisor waits for the document's removal when it has ended a helper.
inline constexpr std::chrono::milliseconds kHostStatusRemovalWait{1000};

// The supervisor's removal of the document of a helper it ends: handed to the writer, and
// waited for at most `deadline` on `clock` (none: not waited for). A document whose
// deletion waits for someone who holds it is left to the next writer; true when it went
// in time.
bool remove_host_status_file_within(std::chrono::milliseconds deadline, Clock& clock);

}  // namespace kv::service
