// The service's fixed definition and its protected binary: the registration probe, the
// check whether the protected binary can be replaced, the guarded termination of leftover
// processes that still run it, staging the running executable over it, and re-pointing a
// registration that runs from anywhere else.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/deadline_calls.hpp"
#include "core/storage/access_lists.hpp"
#include "host-service/held_file_call.hpp"
#include "host-service/staged_copy.hpp"
#include "host-service/vdd_install.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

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


// Whether nothing keeps the file from being replaced (a missing file counts as free), held
// (an open for writing refused), or not answering within kInstalledFileDeadline on `clock`
// (another account that may read it holds it with a lock it does not let go of): the open
// runs off the caller's thread.
enum class BinaryHold { Free, Held, NoAnswer };
BinaryHold protected_binary_hold(std::string_view path, Clock& clock = process_clock());
bool protected_binary_is_free(std::string_view path, Clock& clock = process_clock());

// The two paths compared with ASCII letters folded; paths that differ otherwise but open
// the same existing file count as equal too. Either may be a file another account holds:
// its open gets async::kUserFileDeadline on `clock`, and one that does not answer in time counts
// as another file.
bool paths_equal_ignoring_ascii_case(std::string_view a, std::string_view b, Clock& clock = process_clock());

// Whether the file at `path` is the image this process runs (by its identity, whatever its
// names). The open runs off the caller's thread within kInstalledFileDeadline on `clock`;
// a file that does not answer is not this process's image.
bool runs_from(std::string_view path, Clock& clock = process_clock());

// The Windows path of the image this process runs, when it can be learned.
std::optional<std::string> current_executable_path();

// Staging copies the running executable `source` to `dest`: one that is not a file on this
// machine's drives (run from somewhere the machine cannot open) fails, saying so and what
// to do, before anything is made or changed.
Status check_staging_source(std::string_view source, std::string_view dest);

// Terminates every other process whose image is `path`; how many it could open for that.
unsigned reap_binary_holders(std::string_view path);

// Frees `path` of leftover processes when the service is known to be absent or stopped,
// then waits up to 30 s (250 ms apart) for it to become replaceable. A file that does not
// answer (BinaryHold::NoAnswer) ends the wait at once with a WARNING naming it; `last`
// (when given) tells the last look's answer.
bool ensure_protected_binary_free(std::string_view path, Clock& clock = process_clock(), BinaryHold* last = nullptr);

// Creates the folder (and those above it) and gives it the list, protected (nothing
// inherited): the folders the service runs from get theirs whenever the host makes or uses
// them (storage::AccessList::install_folder, staging_folder).
Status make_protected_folder(std::string_view dir, storage::AccessList list);

// What staging takes from the folder the installer runs from, read and checked before
// anything is stopped: the running executable and the driver package beside it, copied
// into temporary siblings of their places in the protected folder. Dropped uncommitted,
// those copies go, and so does an install folder that was made for them.
class PreparedStaging {
 public:
  PreparedStaging();
  PreparedStaging(PreparedStaging&&) noexcept;
  PreparedStaging& operator=(PreparedStaging&&) noexcept;
  ~PreparedStaging();

 private:
  friend Result<PreparedStaging> prepare_protected_staging(Clock&, std::chrono::milliseconds);
  friend Result<std::string> commit_protected_staging(PreparedStaging&, Clock&);

  std::string source_;
  std::string source_dir_;
  std::string dest_;
  std::unique_ptr<FolderMadeFor> folder_;
  std::optional<StagedCopy> image_;        // none: the protected binary runs itself
  std::optional<VddPreparation> package_;  // the driver package beside the source
};

// The first half of staging, which reads the running executable and the package beside it,
// and changes nothing but the install folder (made, and given its list) and the temporary
// copies in it. The executable is opened once, before anything else, without write or
// delete sharing, and must be the image this process runs: every byte staged comes from
// that handle, never from a second open of its path. Each look at the installer's folder
// (the source's metadata, each open, listing and read) is a call of a deadline sequence,
// within `deadline` on `clock`; one that does not end in time fails the staging with "could not
// read <path> within <deadline>", and so does a package file that did not (a package that
// is refused is left out, as the commit logs). Nothing to read when the protected binary
// runs itself.
Result<PreparedStaging> prepare_protected_staging(Clock& clock = process_clock(),
                                                  std::chrono::milliseconds deadline = async::kUserFileDeadline);

// The second half, which reads nothing of the installer's folder: the protected binary is
// freed of leftover processes (ensure_protected_binary_free), the copy renamed over it and
// read back, the driver package put in place (a failure there is logged and the staging
// goes on), and a registration that runs from elsewhere re-pointed at the protected binary.
// The protected path.
Result<std::string> commit_protected_staging(PreparedStaging& prepared, Clock& clock = process_clock());

// Both halves at once.
Result<std::string> stage_protected_service_binary(Clock& clock = process_clock());

}  // namespace kv::service
