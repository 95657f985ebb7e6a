// The service's fixed definition and its protected binary: the registration probe, the
// check whether the protected binary can be replaced, the guarded termination of leftover
// processes that still run it, staging the running executable over it, and re-pointing a
// registration that runs from anywhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace kv::win {
class File;  // platform/win/fileapi.hpp
}

namespace kv::service {

inline constexpr std::string_view kServiceDisplayName = "Kelvara Remote Login Host";
inline constexpr std::string_view kInstallTarget = "kelvara_host_service::install";
inline constexpr std::string_view kSkipReapVariable = "KELVARA_SKIP_PROTECTED_REAP";

// The registration probe's answer.
enum class ServiceRegistration { Absent, Stopped, Live };
std::string_view registration_name(ServiceRegistration r);

// The registered command line of an executable: the path alone, in double quotes (with
// the usual escaping) when it is empty or holds a space, tab, line feed, vertical tab or
// double quote.
std::string service_command_line(std::string_view executable);

// Absent only when the service is not registered (ERROR_SERVICE_DOES_NOT_EXIST); a
// service that cannot be opened for another reason fails with "open service (needs
// elevation)", so a registration nobody may see is never taken for none.
Result<ServiceRegistration> open_service_and_query();

// The path's components between "\" and "/" separators, empty ones and "." left out,
// letter case kept: two paths with the same components name the same place.
std::vector<std::string> path_components(std::string_view path);
// The path before its last separator; none when it has none (or only a leading one).
std::optional<std::string> parent_directory(std::string_view path);

// Whether nothing keeps the file from being replaced (a missing file counts as free).
bool protected_binary_is_free(std::string_view path);

// The two paths compared with ASCII letters folded; paths that differ otherwise but open
// the same existing file count as equal too.
bool paths_equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// The Windows path of the image this process runs, when it can be learned.
std::optional<std::string> current_executable_path();

// Staging copies the running executable `source` to `dest`: one that is not a file on this
// machine's drives (run from somewhere the machine cannot open) fails, saying so and what
// to do, before anything is made or changed.
Status check_staging_source(std::string_view source, std::string_view dest);

// Terminates every other process whose image is `path`; how many it could open for that.
unsigned reap_binary_holders(std::string_view path);

// Frees `path` of leftover processes when the service is known to be absent or stopped,
// then waits up to 30 s (250 ms apart) for it to become replaceable.
bool ensure_protected_binary_free(std::string_view path, Clock& clock = process_clock());

// The access lists of the folders the service runs from, set explicitly (protected: nothing
// inherited) whenever the host makes or uses them: the install folder as Windows keeps
// Program Files (SYSTEM and Administrators full control, Users read and execute), its
// staging folder for SYSTEM and Administrators only; both inherited by what is inside.
inline constexpr std::string_view kInstallFolderSddl = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
inline constexpr std::string_view kStagingFolderSddl = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// Creates the folder (and those above it) and gives it the list (SDDL, as above).
Status make_protected_folder(std::string_view dir, std::string_view sddl);

// Puts a copy of the open file (read from its start, through this handle only) at `dest`:
// the bytes go to the sibling "<dest>.staging-<pid>", are flushed, compared byte for byte
// with the open file and only then renamed over `dest`, so a failed copy never leaves a
// cut file there and `dest` gets the bytes of the file that was opened, whatever became of
// its name. A copy or rename failure takes `copy_context`; a copy that differs is refused
// with "... — <what> was NOT replaced" and removed.
Status replace_with_verified_copy(win::File& source, std::string_view dest, std::string_view copy_context,
                                  std::string_view what);

// Copies the running executable over the protected binary through a verified temporary
// file beside it, and re-points the registration at the protected binary; the protected
// path. The executable is opened once, before anything else, without write or delete
// sharing, and must be the image this process runs: every byte staged and compared comes
// from that handle, never from a second read of its path.
Result<std::string> stage_protected_service_binary(Clock& clock = process_clock());

}  // namespace kv::service
