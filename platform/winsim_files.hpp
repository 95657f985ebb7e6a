// What the simulated machine records about files beyond their bytes.
//
// Flushed versus unflushed content: every WriteFile marks the file as holding content not
// yet flushed to stable storage, FlushFileBuffers clears the mark. The mark lives with the
// file (an extended attribute), so it follows a rename and goes with a delete; a power
// loss on this machine empties the files that carry it.
//
// Sharing: Linux lets a file that another process holds open be deleted or renamed;
// Windows refuses unless the holder allowed it (FILE_SHARE_DELETE). Tests raise that
// refusal through the fault switchboard with hold_file_open.
#pragma once

#include <string_view>

#include "platform/error.hpp"

namespace kv::winsim {

void note_content_written(int fd);
void note_content_flushed(int fd);
// Whether the file holds written content that was never flushed.
bool has_unflushed_content(std::string_view windows_path);

// Another handle holds the file open without delete sharing from now on in every process
// of the machine: DeleteFileW and MoveFileExW of it fail with ERROR_SHARING_VIOLATION.
Status hold_file_open(std::string_view windows_path);

}  // namespace kv::winsim
