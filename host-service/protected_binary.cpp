/*
 * Puts the executable this process runs at the protected path the service is started from, and
 * points the service's registration there. The work has two halves that share one PreparedStaging:
 * the first opens and proves the running image, locks down the folder and makes a staged copy, and
 * the second frees the destination, swaps the copy in and then corrects the registration. Freeing
 * the destination means probing whether the file can be written, terminating leftover processes
 * that run from it, and probing again until a deadline. File opens that another account could
 * stall mostly go through calls with a deadline, so silence is an outcome of its own beside
 * success and failure.
 */
#include "host-service/protected_binary.hpp"

#include <cstring>
#include <optional>
#include <vector>

#include "host-service/cli_output.hpp"
#include "host-service/scm_handle.hpp"
#include "host-core/system_tool.hpp"
#include "core/async/deadline_calls.hpp"
#include "core/storage/win_path.hpp"
#include "host-service/held_file_call.hpp"
#include "host-service/staged_copy.hpp"
#include "host-service/vdd_install.hpp"
#include "host-windows/service_probe.hpp"
#include "platform/base/log.hpp"
#include "platform/machine_note.hpp"
#include "platform/base/utf.hpp"
#include "platform/base/utf_lossy.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/heap.hpp"
#include "platform/win/process.hpp"
#include "platform/win/security.hpp"
#include "platform/win/tlhelp32.hpp"

namespace kv::service {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBinaryNotReplaced = "the protected service binary";
// Bounds the polling after a reap: at one probe every 250 ms, 30 s leaves room for about 120
// pauses. The time the probes themselves take comes out of the same 30 s.
constexpr auto kFreeWait = 30s;
constexpr auto kFreePoll = 250ms;
// Applies to one process at a time, so three holders that are slow to exit can take 15 s before
// the polling for a free file even begins.
constexpr win::DWORD kReapWaitMs = 5'000;
// The longest path Windows accepts, 32,767 UTF-16 units, plus the terminating null.
constexpr win::DWORD kImageNameUnits = 32'768;
constexpr win::WCHAR kNoDependencies[2] = {0, 0};  // an empty list of dependencies

// Only A to Z change. Bytes of multi-byte UTF-8 characters all lie above that range, so they pass
// through whole, and names that differ only in the case of an accented letter stay different here.
std::string protected_binary_ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::optional<std::string> running_executable() {
  std::vector<win::WCHAR> buf(kImageNameUnits);
  const win::DWORD n = win::GetModuleFileNameW(nullptr, buf.data(), static_cast<win::DWORD>(buf.size()));
  // A result as long as the buffer means the name was cut off. It is refused like a failure, since
  // a shortened path could name another file.
  if (n == 0 || n >= buf.size()) return std::nullopt;
  return utf16_to_utf8_lossy(std::u16string_view(buf.data(), n));
}

// The final path of an existing file, for telling whether two names open one file.
std::optional<std::string> final_path_of(std::string_view path) {
  // Shares reading, writing and deleting, so the open does not fail merely because another handle
  // already has the file open for one of these, nor does it get in the way of later opens.
  auto f = win::create_file(path, win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE |
                                                         win::FILE_SHARE_DELETE,
                            win::OPEN_EXISTING);
  if (!f) return std::nullopt;
  auto final = f->final_path();
  if (!final) return std::nullopt;
  return protected_binary_ascii_lower(*final);
}

// The running executable, opened once for everything the staging reads of it: for reading,
// sharing only reading, so that while it is held nobody can write it, nor rename or delete
// it to put another file at its name. The file opened must still be the one this process
// runs: a user who can change the folder it was started from (her Downloads) may have
// renamed the running image away since the start and put a file of hers at its name, which
// is where the name GetModuleFileNameW keeps leads. So the file is proved by its handle,
// its identity against the running image's own, never by opening a name a second time.
Result<win::File> open_running_image(const std::string& path) {
  auto image = win::create_file(path, win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING);
  if (!image) return std::move(image).error().context("open staging source");
  const auto held = image->information();
  const auto running = win::running_image_file_id();
  // An identity that cannot be read, on either side, counts as a mismatch: without both there is
  // no proof that the open file is the running image, so nothing is copied from it.
  if (!held || !running || held->id != *running)
    return Error(path + " is no longer the executable this process runs (it was moved away and another file put at "
                        "its name since the start) — the protected service binary was NOT replaced");
  return std::move(*image);
}

}  // namespace

// Creates the folder with its missing parents, then replaces the access list of the last one, also
// when it existed before. The protected flag cuts off entries inherited from above; without it, a
// parent open to ordinary users would pass their rights down here.
Status make_protected_folder(std::string_view dir, storage::AccessList list) {
  KV_TRY(win::create_directory_all(dir).context("create " + std::string(dir)));
  const auto path = utf8_to_utf16(dir);
  if (!path) return Error("not valid text: " + std::string(dir));
  KV_TRY_ASSIGN(const storage::SecurityDescriptor sd, storage::convert_access_list(list));
  // A missing list is turned into an error and not handed on, because Windows reads a null DACL as
  // full access for everyone.
  win::ACL* acl = sd.dacl();
  std::u16string name = *path;
  const win::DWORD rc =
      acl ? win::SetNamedSecurityInfoW(name.data(), win::SE_FILE_OBJECT,
                                       win::DACL_SECURITY_INFORMATION | win::PROTECTED_DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, acl, nullptr)
          : win::ERROR_INVALID_PARAMETER;
  // SetNamedSecurityInfoW returns its error code directly and does not promise to set the last
  // error, so the code is taken from rc.
  if (rc != win::ERROR_SUCCESS) return Error::os(rc).context("SetNamedSecurityInfoW(" + std::string(dir) + ")");
  return ok();
}

std::string_view registration_name(ServiceRegistration r) {
  switch (r) {
    case ServiceRegistration::Absent: return "Absent";
    case ServiceRegistration::Stopped: return "Stopped";
    case ServiceRegistration::Live: return "Live";
  }
  // Reached only by a value outside the enumeration. It reads as Live, in line with the rule that
  // an unknown state is treated as a running service.
  return "Live";
}

// The command line the service manager will run, which is why the path goes through quoting: it
// splits an unquoted C:\Program Files\x.exe at the space and may try C:\Program first. The five
// characters passed along are space, tab, newline, vertical tab and the double quote.
std::string service_command_line(std::string_view executable) {
  return quote_windows_argument(executable, std::string_view(" \t\n\v\"", 5));
}

// Asks only for the rights to connect and to query the status. A service that does not exist is an
// answer, Absent; other failures come back as errors, and the caller has to decide what an unknown
// state means.
Result<ServiceRegistration> open_service_and_query() {
  auto scm = open_service_manager(win::SC_MANAGER_CONNECT);
  if (!scm) return std::move(scm).error().context("open SCM");
  auto svc = open_named_service(*scm, host_windows::kHostServiceName, win::SERVICE_QUERY_STATUS);
  if (!svc) {
    if (svc.error().os_code() == win::ERROR_SERVICE_DOES_NOT_EXIST) return ServiceRegistration::Absent;
    return std::move(svc).error().context("open service (needs elevation)");
  }
  auto state = query_service_state(*svc);
  if (!state) return std::move(state).error().context("query_status");
  // Everything but SERVICE_STOPPED is Live, including a service that is still starting, stopping
  // or paused, since its process may still be running from the binary.
  return *state == win::SERVICE_STOPPED ? ServiceRegistration::Stopped : ServiceRegistration::Live;
}

// Tests by opening for writing, which Windows refuses while a process runs the file as its image.
// OPEN_EXISTING neither creates nor truncates, so the probe leaves the content alone. Held covers
// other refusals too, such as access denied, and so does not prove that a process has the file.
BinaryHold protected_binary_hold(std::string_view path_text, Clock& clock) {
  const std::string path(path_text);
  bool late = false;
  auto free = installed_file_call<bool>(
      [path]() -> Result<bool> {
        // A path whose metadata cannot be read counts as free; the usual case is a first install,
        // with no file there yet to replace.
        if (!win::file_metadata(path)) return true;
        return win::create_file(path, win::GENERIC_WRITE,
                                win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                                win::OPEN_EXISTING)
            .ok();
      },
      "open " + path, clock, &late);
  // Looked at before the result: a call that ran out of time has no usable answer, and taking it
  // for Held would lead ensure_protected_binary_free on to the reap.
  if (late) return BinaryHold::NoAnswer;
  return free && *free ? BinaryHold::Free : BinaryHold::Held;
}

bool protected_binary_is_free(std::string_view path, Clock& clock) {
  return protected_binary_hold(path, clock) == BinaryHold::Free;
}


// Compares the text first, which needs no disk access and also matches names of files that do not
// exist. Only names that differ are opened and compared by final path, so two routes to one file,
// for instance through a junction, come out equal.
bool paths_equal_ignoring_ascii_case(std::string_view a, std::string_view b, Clock& clock) {
  const std::string la = protected_binary_ascii_lower(utf8_lossy(a)), lb = protected_binary_ascii_lower(utf8_lossy(b));
  if (la == lb) return true;
  // Either name may be one another account holds (an executable in her Downloads): its
  // open gets the deadline, and a name that does not answer names another file.
  async::DeadlineSequence worker(clock);
  auto same = worker.call<bool>(
      [a = std::string(a), b = std::string(b)]() -> Result<bool> {
        const auto fa = final_path_of(a);
        // The check for a value matters: two names that both fail to open give two empty results,
        // which compare equal and would pass for one file.
        return fa.has_value() && fa == final_path_of(b);
      },
      async::kUserFileDeadline, "open " + std::string(a) + " and " + std::string(b));
  if (!same) {
    KV_WARN(kInstallTarget, "could not tell whether two paths name one file; taken for two",
            log::field("error", same.error()));
    return false;
  }
  return *same;
}

// Compares file identities and not names, so a different spelling of the path still matches, while
// another file put at the same path does not. A file that cannot be opened or identified gives
// false.
bool runs_from(std::string_view path_text, Clock& clock) {
  const std::string path(path_text);
  auto same = installed_file_call<bool>(
      [path]() -> Result<bool> {
        auto f = win::create_file(path, win::GENERIC_READ,
                                  win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                                  win::OPEN_EXISTING);
        if (!f) return false;
        const auto held = f->information();
        const auto running = win::running_image_file_id();
        return held && running && held->id == *running;
      },
      "open " + path, clock);
  // A file that does not answer is not the one this process runs: that one it holds itself.
  return same && *same;
}

std::optional<std::string> current_executable_path() { return running_executable(); }

// Refuses only a source that is not found, so that the operator reads what to do about it before a
// copy is tried. The advice depends on whether unnamed_machine_note has something to say about the
// path.
Status check_staging_source(std::string_view source, std::string_view dest) {
  auto info = win::file_metadata(source);
  if (info) return ok();
  const auto code = info.error().os_code();
  // Any other failure is the copy's to report.
  if (code != win::ERROR_FILE_NOT_FOUND && code != win::ERROR_PATH_NOT_FOUND) return ok();
  // Started without the machine named, the build acts on a machine the operator did not
  // mean: the message says so, and how to name the one beside the build.
  const std::string note = unnamed_machine_note(source);
  const std::string copy =
      note.empty() ? "copy it onto the machine's drive" : note + ", then copy it onto that machine's drive";
  return std::move(info).error().context("the running executable " + std::string(source) +
                                         " is not a file on this machine's drives, so nothing was copied to " +
                                         std::string(dest) + ": " + copy +
                                         " (for example into C:\\Users\\Public) and run it from there");
}

// Works in two passes: it first collects the ids of processes whose image is this very file, then
// terminates them. A process with the same executable name started from another folder is left
// alone, because the full image path has to match as well.
unsigned reap_binary_holders(std::string_view path) {
  const win::DWORD self = win::GetCurrentProcessId();
  const std::string target = protected_binary_ascii_lower(storage::winpath::last_component(path));
  win::OwnedHandle snapshot(win::CreateToolhelp32Snapshot(win::TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    KV_WARN(kInstallTarget, "could not snapshot processes; skipping the reap");
    return 0;
  }
  std::vector<win::DWORD> holders;
  win::PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is filled in beforehand.
  entry.dwSize = sizeof entry;
  for (bool more = win::Process32FirstW(snapshot.get(), &entry); more;
       more = win::Process32NextW(snapshot.get(), &entry)) {
    const win::DWORD pid = entry.th32ProcessID;
    // Id 0 is the system's idle process, which cannot be opened. This process is left out because
    // it may itself run from the protected path and would otherwise end itself.
    if (pid == 0 || pid == self) continue;
    // Counts up to the terminator but never past the fixed array, so a name that fills it is still
    // read within bounds.
    size_t len = 0;
    while (len < win::MAX_PATH && entry.szExeFile[len]) ++len;
    // The cheap comparison by file name comes first, so only the few processes that pass it are
    // opened and have their full path resolved.
    if (protected_binary_ascii_lower(utf16_to_utf8_lossy(std::u16string_view(entry.szExeFile, len))) != target) continue;
    win::OwnedHandle process(win::OpenProcess(win::PROCESS_QUERY_LIMITED_INFORMATION, 0, pid));
    if (!process) continue;
    std::vector<win::WCHAR> image(kImageNameUnits);
    // Goes in as the buffer's capacity and comes back as the length without the terminator, so it
    // must be set afresh for each process.
    win::DWORD size = kImageNameUnits;
    if (win::QueryFullProcessImageNameW(process.get(), 0, image.data(), &size) &&
        paths_equal_ignoring_ascii_case(utf16_to_utf8_lossy(std::u16string_view(image.data(), size)), path))
      holders.push_back(pid);
  }
  snapshot.reset();
  unsigned reaped = 0;
  for (const win::DWORD pid : holders) {
    // SYNCHRONIZE is what permits the wait below. The wait is needed because TerminateProcess only
    // starts the ending, and the image file stays locked until the process is gone.
    win::OwnedHandle process(
        win::OpenProcess(win::PROCESS_TERMINATE | win::PROCESS_QUERY_LIMITED_INFORMATION | win::SYNCHRONIZE, 0, pid));
    if (!process) continue;
    (void)win::TerminateProcess(process.get(), 1);
    (void)win::WaitForSingleObject(process.get(), kReapWaitMs);
    process.reset();
    KV_WARN(kInstallTarget, "reaped a leftover process still holding the service binary",
            log::display("pid", std::to_string(pid)), log::field("target", std::string(path)));
    ++reaped;
  }
  return reaped;
}

// Returns true only when a probe found the file free. The steps go from harmless to drastic:
// probe, look for the control variable, ask for the service's state, and only then reap. Through
// `last` the caller learns the result of the latest probe, which tells a silent file from a held
// one when the return value is false.
bool ensure_protected_binary_free(std::string_view path_text, Clock& clock, BinaryHold* last) {
  const std::string path(path_text);
  BinaryHold dummy;
  BinaryHold& hold = last ? *last : dummy;
  // A file that does not answer is held by another account, not by a leftover process:
  // nothing here frees it, and asking again would only wait again.
  const auto not_answering = [&] {
    KV_WARN(kInstallTarget, "the protected service binary did not answer; another account holds it",
            log::field("dest", path));
    cli_print("WARNING " + no_answer_text(path));
    return false;
  };
  hold = protected_binary_hold(path, clock);
  if (hold == BinaryHold::Free) return true;
  if (hold == BinaryHold::NoAnswer) return not_answering();
  // Only the exact value 1 switches the reap off; another value, or no variable, leaves it on.
  if (win::get_environment_variable(kSkipReapVariable) == std::optional<std::string>("1")) {
    KV_WARN(kInstallTarget, "CONTROL ARM: skipping the reap; the protected binary is held and will not be replaced",
            log::field("env", std::string(kSkipReapVariable)), log::field("dest", path));
    cli_print(std::string(kSkipReapVariable) + "=1 — skipping the reap (control arm)");
    return false;
  }
  const auto registration = open_service_and_query();
  // A query that failed is taken for Live. Without that, a mere lack of rights to ask could end
  // with the running host being terminated. Absent and Stopped both go on to the reap.
  const ServiceRegistration reg = registration ? *registration : ServiceRegistration::Live;
  if (reg == ServiceRegistration::Live) {
    KV_WARN(kInstallTarget,
            "the service is registered and not Stopped; REFUSING to reap the processes holding its binary — they are "
            "the live host, not leftovers. Stop the service first.",
            log::field("dest", path), log::display("registration", std::string(registration_name(reg))));
    cli_print(std::string(host_windows::kHostServiceName) +
              " is registered and not stopped; refusing to terminate the running host to free " + path);
    return false;
  }
  const unsigned reaped = reap_binary_holders(path);
  // Taken after the reap, so the time spent waiting for processes to exit does not shorten the
  // polling.
  const auto deadline = clock.mono_now() + kFreeWait;
  for (;;) {
    // The probe comes before the deadline check, so there is at least one after the reap and a
    // last one once the time is up.
    hold = protected_binary_hold(path, clock);
    if (hold == BinaryHold::NoAnswer) return not_answering();
    if (hold == BinaryHold::Free) {
      // With nothing reaped the file came free by itself, and there is nothing to tell the
      // operator.
      if (reaped > 0) cli_print("freed " + path + " after reaping " + std::to_string(reaped) + " leftover process(es)");
      return true;
    }
    if (clock.mono_now() >= deadline) {
      KV_WARN(kInstallTarget, "the protected service binary is STILL held after the reap; it cannot be replaced",
              log::field("dest", path), log::display("reaped", std::to_string(reaped)));
      return false;
    }
    clock.sleep_for(kFreePoll);
  }
}

// Defaulted here and not in the header, because this is where the includes complete the types the
// members own, FolderMadeFor among them.
PreparedStaging::PreparedStaging() = default;
PreparedStaging::PreparedStaging(PreparedStaging&&) noexcept = default;
PreparedStaging& PreparedStaging::operator=(PreparedStaging&&) noexcept = default;
PreparedStaging::~PreparedStaging() = default;

namespace {

std::string copy_context_for(std::string_view source, std::string_view dest) {
  return "copy " + std::string(source) + " -> " + std::string(dest) + " (needs elevation)";
}

}  // namespace

// Does the slow part, reading and copying, without replacing the installed binary. The deadline is
// given to each step separately, so the whole may take several times as long. The one worker is
// shared by the steps, which lets the end of the function ask it whether a step went unanswered.
Result<PreparedStaging> prepare_protected_staging(Clock& clock, std::chrono::milliseconds deadline) {
  PreparedStaging p;
  const auto source = running_executable();
  if (!source) return Error::os(win::GetLastError()).context("current_exe");
  p.source_ = *source;
  p.dest_ = host_windows::expected_service_binary_path();
  // Already running from the protected path: the result carries no image, and the commit then goes
  // straight to the registration.
  if (storage::winpath::same_path(p.source_, p.dest_)) return p;
  async::DeadlineSequence worker(clock);
  const std::string src = p.source_, dest = p.dest_;
  KV_TRY(worker.call<void>([src, dest] { return check_staging_source(src, dest); }, deadline, "read " + src));
  // Opened before anything else: what is staged is the image this process runs.
  KV_TRY_ASSIGN(std::shared_ptr<win::File> image,
                worker.call<std::shared_ptr<win::File>>(
                    [src]() -> Result<std::shared_ptr<win::File>> {
                      KV_TRY_ASSIGN(win::File opened, open_running_image(src));
                      return std::make_shared<win::File>(std::move(opened));
                    },
                    deadline, "read " + src));
  const auto parent = storage::winpath::parent(dest);
  if (!parent) return Error("protected binary path has no parent directory");
  // A folder made here and left empty by a failed staging goes again.
  p.folder_ = std::make_unique<FolderMadeFor>(*parent);
  // Only SYSTEM and Administrators may change what the service runs, whatever the
  // folder above passes down.
  if (auto st = make_protected_folder(*parent, storage::AccessList::install_folder); !st) {
    // Read before the error is moved from in the next statement. The hint about elevation is added
    // only where access was denied, as it would mislead for a full disk or a bad path.
    const bool denied = st.error().os_code() == win::ERROR_ACCESS_DENIED;
    return std::move(st).error().context("create protected binary directory " + *parent +
                                         (denied ? " (needs elevation)" : ""));
  }
  KV_TRY_ASSIGN(StagedCopy copy, stage_copy(worker, image, src, dest, UINT64_MAX, copy_context_for(src, dest),
                                            kBinaryNotReplaced, deadline));
  // From here on the staging has an image, which is the sign for the commit that there is a file
  // to put in place.
  p.image_ = std::move(copy);
  if (const auto source_dir = storage::winpath::parent(src)) {
    p.source_dir_ = *source_dir;
    VddPreparation package = prepare_vdd_package(worker, *source_dir, dest, deadline);
    // A package refused is left out, as before; one that did not answer is not known to be
    // either, so the whole staging is refused, the service as it was.
    if (std::holds_alternative<Error>(package) && worker.gave_up()) return std::get<Error>(std::move(package));
    p.package_ = std::move(package);
  }
  return p;
}

// Replaces the binary first and touches the registration last, so a copy that fails leaves the
// service pointing where it did. Success returns the protected path, whether or not the service
// exists or needed a change.
Result<std::string> commit_protected_staging(PreparedStaging& p, Clock& clock) {
  const std::string& dest = p.dest_;
  if (p.image_) {
    BinaryHold hold = BinaryHold::Free;
    // A file that is merely held does not stop the commit: the copy is tried regardless, and its
    // own error is what the caller gets to see.
    if (!ensure_protected_binary_free(dest, clock, &hold)) {
      // Held by another account: replacing it would only wait for her again.
      if (hold == BinaryHold::NoAnswer)
        return Error(no_answer_text(dest) + " — the protected service binary was NOT replaced");
      KV_WARN(kInstallTarget, "attempting the copy anyway; it is expected to fail", log::field("dest", dest));
    }
    KV_TRY(put_in_place(*p.image_, "copy " + p.source_ + " -> " + dest, clock));
    // Comes only after the binary is in place; a return before this point leaves a newly made
    // folder to be removed again.
    p.folder_->keep();
    KV_INFO(kInstallTarget, "staged service binary into the protected location (verified)",
            log::field("src", p.source_), log::field("dest", dest),
            log::display("bytes", std::to_string(p.image_->size())));
    if (p.package_) {
      if (auto* prepared = std::get_if<PreparedVddPackage>(&*p.package_)) {
        if (auto to = commit_vdd_package(*prepared); to) {
          KV_INFO(kInstallTarget,
                  "[KL-VDD-INSTALL] staged the virtual display driver package beside the protected binary",
                  log::field("from", p.source_dir_), log::field("to", *to));
        } else {
          // A failed commit takes the same form as a failed preparation, so the check below
          // reports both. Neither undoes the staging of the executable, which has already
          // succeeded.
          p.package_ = to.error();
        }
      }
      if (const auto* error = std::get_if<Error>(&*p.package_)) {
        KV_WARN(kInstallTarget,
                "[KL-VDD-INSTALL] could not stage the virtual display driver package (the exe staging succeeded)",
                log::field("error", *error));
        cli_print("WARNING the virtual display driver package was NOT staged (" + error->one_line() + ")");
      } else if (std::holds_alternative<NoVddPackage>(*p.package_)) {
        KV_INFO(kInstallTarget,
                "[KL-VDD-INSTALL] no virtual display driver package shipped beside this binary; nothing staged",
                log::field("searched", p.source_dir_));
      }
    }
  }

  auto scm = open_service_manager(win::SC_MANAGER_CONNECT);
  if (!scm) return std::move(scm).error().context("open SCM (needs elevation)");
  auto svc = open_named_service(*scm, host_windows::kHostServiceName,
                                win::SERVICE_QUERY_CONFIG | win::SERVICE_CHANGE_CONFIG);
  if (!svc) {
    if (svc.error().os_code() != win::ERROR_SERVICE_DOES_NOT_EXIST)
      return std::move(svc).error().context("open service (needs elevation)");
    // Without a registration there is nothing to correct, and having the binary in place is
    // already a success.
    KV_DEBUG(kInstallTarget, "service not registered; nothing to re-point", log::field("error", svc.error()));
    return dest;
  }
  // The first call passes no buffer and is expected to fail; its purpose is the size it leaves in
  // `needed`.
  win::DWORD needed = 0;
  (void)win::QueryServiceConfigW(svc->get(), nullptr, 0, &needed);
  // Units of 64 bits give the structure, which holds pointers, the alignment it needs. The size is
  // rounded up with one unit to spare: 300 bytes give 307 / 8 = 38, plus 1, so 39 units or 312
  // bytes. The structure's strings lie in this buffer too, so it must outlive `config`.
  std::vector<uint64_t> buffer((needed + 7) / 8 + 1);
  auto* config = reinterpret_cast<win::QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (needed == 0 || !win::QueryServiceConfigW(svc->get(), config, needed, &needed))
    return last_win32_error().context("query_config");
  // The registered value is a command line that may carry quotes and arguments, so the
  // executable's path is taken out of it before the comparison.
  const std::string configured = host_windows::parse_service_image_path(
      config->lpBinaryPathName ? utf16_to_utf8_lossy(std::u16string_view(config->lpBinaryPathName)) : std::string());
  if (paths_equal_ignoring_ascii_case(configured, dest, clock)) {
    KV_DEBUG(kInstallTarget, "service already registered at the protected path", log::field("path", dest));
    return dest;
  }
  KV_WARN(kInstallTarget,
          "MIGRATING the service registration off a user-writable location (in place — an uninstall+reinstall would "
          "wipe the machine-wide identity and brick every pairing)",
          log::field("from", configured), log::field("to", dest));
  const auto command = utf8_to_utf16(service_command_line(dest)).value_or(u"");
  // Widens byte by byte, which is right only as long as the display name is plain ASCII.
  const std::u16string display(kServiceDisplayName.begin(), kServiceDisplayName.end());
  // A null argument leaves a setting as it is, here the load order group, its tag, the account and
  // the password. The dependencies are passed as an empty list because null would keep the old
  // ones. A service already running goes on from its old path until its next start.
  if (!win::ChangeServiceConfigW(svc->get(), win::SERVICE_WIN32_OWN_PROCESS, win::SERVICE_AUTO_START,
                                 win::SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, kNoDependencies, nullptr,
                                 nullptr, display.c_str()))
    return last_win32_error().context("change_config (re-point the service at the protected binary)");
  cli_print("re-registered " + std::string(host_windows::kHostServiceName) + " at " + dest);
  return dest;
}

// Runs both halves back to back. When the preparation fails the commit is never reached, so the
// registration stays as it was.
Result<std::string> stage_protected_service_binary(Clock& clock) {
  KV_TRY_ASSIGN(PreparedStaging prepared, prepare_protected_staging(clock));
  return commit_protected_staging(prepared, clock);
}

}  // namespace kv::service
