/*
 * Carries out Windows process, job and image-name calls on a Linux host, with kernel handles that
 * wrap shared per-process records. Creation turns a command line and an environment block into a
 * launch request, then stores the launched process in a record; opening a pid looks for such a
 * record first. Waits, exit-code queries and termination meet in that record, where the exit code
 * is cached once the process has been reaped. Failures set the thread's last error, and an
 * injected fault code, where a call asks for one, takes the place of its work. Job handles
 * remember their members and may kill them on destruction.
 */
#include "platform/win/process.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/sim/machine_file.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/anonymous_pipe.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/jobapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/process_internal.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_sessions.hpp"

// POSIX defines this variable but leaves its declaration to the program.
extern char** environ;

namespace kv::win {

namespace {

namespace fs = std::filesystem;

// How long a wait on a ManualClock looks at the real process before it lets the clock jump.
constexpr int kManualClockLookMs = 250;

// Returns false so that a BOOL function can set the last error and fail in one return statement.
bool process_fail(DWORD code) {
  SetLastError(code);
  return false;
}

std::string pid_object(uint32_t pid) { return "pid " + std::to_string(pid); }

// What this process knows of one process; shared by every handle to it.
struct ProcessRecord {
  // Guards exit_code and job, and the use of the control descriptor in launched. The fields pid,
  // synthetic and child are set before the record is registered and only read after that;
  // terminated is atomic, so a wait can read it without this lock.
  std::mutex mu;
  uint32_t pid = 0;
  bool synthetic = false;
  bool child = false;  // created here: reaped here
  // A negative pidfd or control_fd in here means that there is no such descriptor.
  winsim::LaunchedProcess launched;
  std::optional<uint32_t> exit_code;
  std::optional<std::string> job;
  std::atomic<bool> terminated{false};  // TerminateProcess sent SIGKILL

  // Runs when the last handle to the process is gone. A child without a cached exit code has not
  // been reaped through this record, so its pidfd is passed on with the pid instead of being
  // closed; otherwise it would be left as a zombie. A process that was merely opened, or was
  // already reaped, needs just the close.
  ~ProcessRecord() {
    winsim::abandon_launched(launched);
    if (launched.pidfd < 0) return;
    if (child && !exit_code) winsim::adopt_orphan(launched.pidfd, pid);
    else ::close(launched.pidfd);
  }
};

// Maps a pid to the record in use. The pointers are weak, so the registry does not keep a record
// alive and its destructor runs as soon as the last handle lets go.
struct ProcessRegistry {
  std::mutex mu;
  std::map<uint32_t, std::weak_ptr<ProcessRecord>> records;
};
ProcessRegistry& process_registry() {
  // Allocated and not deleted, so it stays usable while static objects are destroyed at exit.
  static ProcessRegistry* r = new ProcessRegistry;
  return *r;
}

std::shared_ptr<ProcessRecord> find_record(uint32_t pid) {
  auto& r = process_registry();
  std::lock_guard lock(r.mu);
  auto it = r.records.find(pid);
  if (it == r.records.end()) return nullptr;
  // Locking the weak pointer either takes a share that keeps the record alive for the caller or
  // shows that it has expired. An expired entry is dropped on the spot, and the caller sees the
  // same null as for an unknown pid.
  auto rec = it->second.lock();
  if (!rec) r.records.erase(it);
  return rec;
}

void register_record(const std::shared_ptr<ProcessRecord>& rec) {
  auto& r = process_registry();
  std::lock_guard lock(r.mu);
  // Entries of processes whose last handle closed go here too, so a long-running process
  // that starts one child after another keeps only the ones still referred to.
  std::erase_if(r.records, [](const auto& entry) { return entry.second.expired(); });
  // Assignment replaces an older entry for this pid, which matters when Linux reuses the number.
  r.records[rec->pid] = rec;
}

// One handle's view of a process. The rights belong to the handle and are fixed when it is made,
// while the record behind it is shared, so two handles to one process can differ in what they
// allow and still agree on its exit code.
class ProcessObject : public KernelObject {
 public:
  ProcessObject(std::shared_ptr<ProcessRecord> rec, DWORD access) : rec_(std::move(rec)), access_(access) {}
  const std::shared_ptr<ProcessRecord>& rec() const { return rec_; }
  // Demands the full set of bits in rights, whereas can_query is content with either of the two
  // query rights.
  bool has(DWORD rights) const { return (access_ & rights) == rights; }
  bool can_query() const { return (access_ & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) != 0; }

 private:
  std::shared_ptr<ProcessRecord> rec_;
  DWORD access_;
};

// Stands for the main thread of a launched process. It holds the same record as the process
// handle, so closing the process handle alone does not release the record.
class ThreadObject : public KernelObject {
 public:
  explicit ThreadObject(std::shared_ptr<ProcessRecord> rec) : rec_(std::move(rec)) {}
  const std::shared_ptr<ProcessRecord>& rec() const { return rec_; }

 private:
  std::shared_ptr<ProcessRecord> rec_;
};

// Members are kept as pid and start time, not as records, and a record keeps just the job's id.
// Neither side therefore keeps the other alive, and the job ends when its own last reference goes.
class JobObject : public KernelObject {
 public:
  JobObject() {
    static std::atomic<uint64_t> next{1};
    // The pid and a counter make the id, for instance 4242-1 and then 4242-2 in process 4242.
    id_ = std::to_string(::getpid()) + "-" + std::to_string(next++);
  }
  ~JobObject() override {
    if (!(limit_flags_ & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE)) return;
    // The first signal goes to the process group whose id is the member's pid, which reaches
    // descendants that stayed in that group. The second reaches the member itself if it does not
    // lead such a group.
    for (const auto& m : members_) {
      // Only the process that joined: a reused pid is left alone.
      if (winsim::linux_process_start_time(m.pid) != m.start_time) continue;
      ::kill(-static_cast<pid_t>(m.pid), SIGKILL);
      ::kill(static_cast<pid_t>(m.pid), SIGKILL);
    }
  }
  const std::string& id() const { return id_; }
  void set_limit_flags(DWORD flags) {
    std::lock_guard lock(mu_);
    limit_flags_ = flags;
  }
  void add_member(uint32_t pid, uint64_t start_time) {
    std::lock_guard lock(mu_);
    members_.push_back({pid, start_time});
  }

 private:
  struct Member {
    uint32_t pid;
    std::optional<uint64_t> start_time;
  };
  std::mutex mu_;
  std::string id_;
  DWORD limit_flags_ = 0;
  std::vector<Member> members_;
};

// The exit code once the process has ended (looking up to `timeout_ms` real ms, -1: for
// ever); nothing while it runs.
std::optional<uint32_t> ended(ProcessRecord& rec, int timeout_ms) {
  // A synthetic process has no Linux process behind it, so a positive timeout is simply slept
  // through on the process clock.
  if (rec.synthetic) {  // never ends
    if (timeout_ms > 0) process_clock().sleep_for(std::chrono::milliseconds(timeout_ms));
    return std::nullopt;
  }
  {
    // The lock covers the look at the cached result but is released before the wait below, so a
    // long wait does not hold up other calls that need this record.
    std::lock_guard lock(rec.mu);
    if (rec.exit_code) return rec.exit_code;
    if (rec.launched.pidfd < 0) return std::nullopt;
  }
  if (!winsim::launched_has_ended(rec.launched.pidfd, timeout_ms)) return std::nullopt;
  std::lock_guard lock(rec.mu);
  // Another thread may have reaped the process while this one waited without the lock. A Linux
  // child can be reaped just once, so the cached code is checked again before reaping.
  if (rec.exit_code) return rec.exit_code;
  rec.exit_code = winsim::reap_launched(rec.launched.pidfd, rec.pid, 0);
  return rec.exit_code;
}

std::string utf8_of(LPCWSTR text) {
  // A null string becomes an empty one, which lets callers pass optional Windows strings straight
  // through.
  if (!text) return {};
  return utf16_to_utf8_lossy(std::u16string_view(text));
}

// The command line's first token (the image) and the arguments after it, split as the
// C runtime splits them.
struct SplitCommandLine {
  std::string image;
  std::vector<std::string> args;
};

// The image and the arguments follow different quoting rules: backslashes have no special meaning
// in the image. For "C:\a b\x.exe" /s, with the quotes as shown, the image is C:\a b\x.exe and the
// one argument is /s. A line that starts with a blank has an empty image.
SplitCommandLine split_command_line(std::string_view cl) {
  SplitCommandLine out;
  size_t i = 0;
  if (!cl.empty() && cl[0] == '"') {
    const size_t end = cl.find('"', 1);
    // Without a closing quote the rest of the line is the image and no arguments remain.
    out.image = std::string(cl.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    i = end == std::string_view::npos ? cl.size() : end + 1;
  } else {
    while (i < cl.size() && cl[i] != ' ' && cl[i] != '\t') ++i;
    out.image = std::string(cl.substr(0, i));
  }
  for (;;) {
    while (i < cl.size() && (cl[i] == ' ' || cl[i] == '\t')) ++i;
    if (i >= cl.size()) break;
    std::string arg;
    bool quoted = false;
    // Blanks end an argument only outside quotes. An argument that is just a pair of quotes still
    // passes through here and is stored as an empty string.
    while (i < cl.size() && (quoted || (cl[i] != ' ' && cl[i] != '\t'))) {
      if (cl[i] == '\\') {
        size_t n = 0;
        while (i < cl.size() && cl[i] == '\\') ++n, ++i;
        // Backslashes count as escapes only in front of a quote. Three of them and a quote give
        // one backslash and a literal quote; two and a quote give one backslash, and the quote is
        // left for the next pass, where it opens or closes quoting. Before other characters they
        // stay as they are, so C:\dir needs no doubling.
        if (i < cl.size() && cl[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
      } else if (cl[i] == '"') {
        // Inside quotes a doubled quote yields one literal quote and quoting goes on; a single one
        // ends it.
        if (quoted && i + 1 < cl.size() && cl[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.push_back(cl[i++]);
      }
    }
    out.args.push_back(std::move(arg));
  }
  return out;
}

// The Linux path of an image named by a Windows path, or an absolute Linux path.
fs::path image_host_path(const std::string& image) {
  if (image.size() >= 2 && std::isalpha(static_cast<unsigned char>(image[0])) && image[1] == ':')
    return winsim::host_path(image);
  // An absolute Linux path is used unchanged; names without a drive or leading slash go through
  // host_path like drive paths do.
  if (!image.empty() && image[0] == '/') return fs::path(image);
  return winsim::host_path(image);
}

bool is_sanitizer_option(std::string_view entry) {
  const size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view name = entry.substr(0, eq);
  // The suffix has 11 characters and the name must be longer, so ASAN_OPTIONS with its 12 matches
  // and a bare SAN_OPTIONS does not.
  return name.size() > 11 && name.substr(name.size() - 11) == "SAN_OPTIONS";
}

// OpenSSL's verify paths stand in for the machine's root certificate store, which every
// Windows process trusts whatever its environment block says: a child keeps them.
bool is_root_store_var(std::string_view entry) {
  return entry.starts_with("SSL_CERT_FILE=") || entry.starts_with("SSL_CERT_DIR=");
}

// Recognises the variables that tell a simulated process who it is. They are filtered from
// whatever the child would receive, because child_environment appends values of its own and an
// inherited copy could contradict them.
bool is_machine_identity_var(std::string_view entry) {
  for (std::string_view v : {"WINSIM_PROCESS_USER=", "WINSIM_PROCESS_SESSION=", "WINSIM_PROCESS_ELEVATED=",
                             "WINSIM_SCM_SOCKET="})
    if (entry.substr(0, v.size()) == v) return true;
  return false;
}

std::vector<std::string> environment_block_entries(LPVOID block) {
  std::vector<std::string> out;
  const auto* p = static_cast<const WCHAR*>(block);
  // The block is a run of null-terminated UTF-16 strings closed by an empty one: A=1, null, B=2,
  // null, null gives two entries. The step of size plus one skips each terminator, so the block
  // must have that final extra null or the loop reads past its end.
  while (*p) {
    std::u16string_view entry(p);
    out.push_back(utf16_to_utf8_lossy(entry));
    p += entry.size() + 1;
  }
  return out;
}

// With a block the child gets the block's entries plus the few settings the simulation needs from
// this process; without one it inherits this process's environment. In both cases the caller's
// identity variables are removed first and the child's user and session are added afterwards.
std::vector<std::string> child_environment(LPVOID block, const std::string& user, uint32_t session) {
  std::vector<std::string> env;
  if (block) {
    for (auto& e : environment_block_entries(block))
      if (!is_machine_identity_var(e)) env.push_back(std::move(e));
    env.push_back("WINSIM_ROOT=" + winsim::root().string());
    for (char** e = environ; e && *e; ++e)
      if (is_sanitizer_option(*e) || is_root_store_var(*e)) env.emplace_back(*e);
  } else {
    for (char** e = environ; e && *e; ++e)
      if (!is_machine_identity_var(*e)) env.emplace_back(*e);
  }
  env.push_back("WINSIM_PROCESS_USER=" + user);
  env.push_back("WINSIM_PROCESS_SESSION=" + std::to_string(session));
  // A child of the caller's own account runs with the caller's token and keeps its
  // elevation, as on Windows; another account's token (a session user's) is not elevated,
  // and LocalSystem is elevated whatever its environment says.
  if (user == winsim::process_user() && !winsim::is_local_system(user) && winsim::process_is_elevated())
    env.push_back("WINSIM_PROCESS_ELEVATED=1");
  return env;
}

// Replaces the running image's name for tests. The path and the file id are set together under mu;
// an empty path means that the real image counts.
struct ModuleOverride {
  std::mutex mu;
  std::optional<std::string> path;
  std::optional<FileId> image;  // the file at that path when it was set: the image "loaded"
};
ModuleOverride& module_override() {
  static ModuleOverride* m = new ModuleOverride;
  return *m;
}

FileId image_file_id(const struct stat& st) {
  // As File::information gives it.
  return FileId{static_cast<DWORD>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// The host path the image was started by, read before main runs: Windows keeps the name
// an image was loaded by, while /proc/self/exe follows a later rename of the file.
const fs::path& started_image_path() {
  static const fs::path* const path = [] {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read the path stays empty, and module_file_name then returns an empty
    // string.
    return new fs::path(ec ? fs::path() : std::move(exe));
  }();
  return *path;
}
// This variable exists for its initializer, which makes the first call and so fixes the path
// early. If the first call came later, a rename in between would show up in the result.
[[maybe_unused]] const bool started_image_path_taken = !started_image_path().empty();

std::string module_file_name() {
  {
    std::lock_guard lock(module_override().mu);
    if (module_override().path) return *module_override().path;
  }
  const fs::path& exe = started_image_path();
  return exe.empty() ? std::string() : winsim::windows_path(exe);
}

// Creates the child for both creation calls: the image from the application name or the
// command line, the token's user and session, and standard handles when given.
BOOL launch_child(LPCWSTR application_name, const std::string& cl, const std::string& user, uint32_t session,
                  DWORD creation_flags, LPVOID environment, STARTUPINFOW* startup_info,
                  PROCESS_INFORMATION* process_information, const int* stdio,
                  const std::vector<int>& inherited = {}) {
  // The command line's first token is dropped from the arguments even when an application name is
  // given; the image name then takes its place as argv[0]. Both callers have already checked that
  // startup_info and process_information are not null.
  const SplitCommandLine split = split_command_line(cl);
  const std::string image = application_name ? utf8_of(application_name) : split.image;
  if (image.empty()) return process_fail(ERROR_FILE_NOT_FOUND);

  winsim::LaunchSpec spec;
  spec.program = image_host_path(image);
  spec.argv.push_back(image);
  spec.argv.insert(spec.argv.end(), split.args.begin(), split.args.end());
  spec.env = child_environment(environment, user, session);
  spec.suspended = (creation_flags & CREATE_SUSPENDED) != 0;
  // Without stdio the launch request keeps its own defaults for the three standard descriptors.
  if (stdio)
    for (int i = 0; i < 3; ++i) spec.stdio[i] = stdio[i];
  spec.inherited = inherited;
  // A name with a drive is recorded as the caller wrote it; others are translated back from the
  // host path, so the row holds a Windows path either way.
  spec.row.image = image.size() >= 2 && image[1] == ':' ? image : winsim::windows_path(spec.program);
  spec.row.command_line = cl;
  spec.row.user = user;
  spec.row.session = session;
  spec.row.parent = GetCurrentProcessId();
  spec.row.creation_flags = creation_flags;
  spec.row.desktop = utf8_of(startup_info->lpDesktop);

  auto launched = winsim::launch_process(std::move(spec));
  if (!launched) return process_fail(launched.error().os_code().value_or(ERROR_BAD_EXE_FORMAT));

  auto rec = std::make_shared<ProcessRecord>();
  rec->pid = launched->pid;
  // Marks the process as this one's own child, which decides in the record's destructor whether it
  // still has to be reaped.
  rec->child = true;
  rec->launched = *launched;
  register_record(rec);
  process_information->hProcess = insert_handle(std::make_shared<ProcessObject>(rec, PROCESS_ALL_ACCESS));
  process_information->hThread = insert_handle(std::make_shared<ThreadObject>(rec));
  process_information->dwProcessId = rec->pid;
  // On Linux a process's main thread has the process's pid as its thread id.
  process_information->dwThreadId = rec->pid;
  return TRUE;
}


// ---- attribute lists -------------------------------------------------------------------

// The caller's memory holds this header and `capacity` entries behind it.
constexpr uint32_t kAttributeListMagic = 0x4B564154;
struct AttributeListHeader {
  uint32_t magic;
  uint32_t capacity;
  uint32_t count;
  uint32_t reserved;
};
// Holds the caller's pointer, not a copy of what it points to. The handle array must therefore
// stay valid until CreateProcessW has read it.
struct AttributeEntry {
  DWORD_PTR attribute;
  LPVOID value;
  SIZE_T size;
};

// The header takes 16 bytes. With 8-byte members an entry takes 24, so a list for one attribute
// needs 40 bytes and a list for two needs 64.
SIZE_T attribute_list_bytes(DWORD count) {
  return sizeof(AttributeListHeader) + SIZE_T(count) * sizeof(AttributeEntry);
}

// Returns null for a null list, for memory that was not initialised as a list and for a list
// already deleted, since deletion clears the magic.
AttributeListHeader* attribute_header(LPPROC_THREAD_ATTRIBUTE_LIST list) {
  auto* h = reinterpret_cast<AttributeListHeader*>(list);
  return h && h->magic == kAttributeListMagic ? h : nullptr;
}

AttributeEntry* attribute_entries(AttributeListHeader* h) { return reinterpret_cast<AttributeEntry*>(h + 1); }

// The handle list an attribute list carries, if any.
std::optional<std::vector<HANDLE>> attribute_handle_list(AttributeListHeader* h) {
  for (uint32_t i = 0; i < h->count; ++i) {
    const AttributeEntry& e = attribute_entries(h)[i];
    if (e.attribute != PROC_THREAD_ATTRIBUTE_HANDLE_LIST) continue;
    const auto* handles = static_cast<const HANDLE*>(e.value);
    // The size is in bytes: 24 bytes of 8-byte handles make a list of three.
    return std::vector<HANDLE>(handles, handles + e.size / sizeof(HANDLE));
  }
  return std::nullopt;
}

}  // namespace

// Meant to be called twice. The first call passes a null list, fails with
// ERROR_INSUFFICIENT_BUFFER and stores the needed size; the second passes memory of at least that
// size, which stays the caller's.
BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count, DWORD flags, SIZE_T* size) {
  if (!size || flags != 0) return process_fail(ERROR_INVALID_PARAMETER);
  const SIZE_T needed = attribute_list_bytes(count);
  if (!list || *size < needed) {
    *size = needed;
    return process_fail(ERROR_INSUFFICIENT_BUFFER);
  }
  auto* h = reinterpret_cast<AttributeListHeader*>(list);
  *h = AttributeListHeader{kAttributeListMagic, count, 0, 0};
  return TRUE;
}

BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, DWORD_PTR attribute, LPVOID value,
                               SIZE_T size, LPVOID previous_value, SIZE_T* return_size) {
  AttributeListHeader* h = attribute_header(list);
  if (!h || flags != 0 || previous_value || return_size) return process_fail(ERROR_INVALID_PARAMETER);
  if (attribute != PROC_THREAD_ATTRIBUTE_HANDLE_LIST) return process_fail(ERROR_NOT_SUPPORTED);
  if (!value || size == 0 || size % sizeof(HANDLE) != 0) return process_fail(ERROR_BAD_LENGTH);
  // Setting an attribute again overwrites its entry, so a list holds at most one handle list and a
  // second update does not use up capacity.
  for (uint32_t i = 0; i < h->count; ++i) {
    AttributeEntry& e = attribute_entries(h)[i];
    if (e.attribute != attribute) continue;
    e.value = value;
    e.size = size;
    return TRUE;
  }
  if (h->count == h->capacity) return process_fail(ERROR_GEN_FAILURE);
  attribute_entries(h)[h->count++] = AttributeEntry{attribute, value, size};
  return TRUE;
}

// Releases no memory, as the list lies in the caller's buffer. Clearing the magic makes later
// calls reject the list.
void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list) {
  if (AttributeListHeader* h = attribute_header(list)) h->magic = 0;
}

// ---- creation --------------------------------------------------------------------------

BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR application_name, LPWSTR command_line,
                          SECURITY_ATTRIBUTES* process_attributes, SECURITY_ATTRIBUTES* thread_attributes,
                          BOOL inherit_handles, DWORD creation_flags, LPVOID environment,
                          LPCWSTR current_directory, STARTUPINFOW* startup_info,
                          PROCESS_INFORMATION* process_information) {
  (void)process_attributes, (void)thread_attributes, (void)inherit_handles;
  const std::string cl = utf8_of(command_line);
  if (auto code = winsim::fault("CreateProcessAsUserW", cl)) return process_fail(*code);
  // The checks run from the handle to the token's type, then the rights on it, then the caller's
  // privileges, and the first one to fail decides the error code.
  auto t = lookup_handle_as<AccessToken>(token);
  if (!t) return process_fail(ERROR_INVALID_HANDLE);
  if (!t->is_primary()) return process_fail(ERROR_BAD_TOKEN_TYPE);
  if (!t->has_access(TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY)) return process_fail(ERROR_ACCESS_DENIED);
  if (!caller_privilege_enabled("SeAssignPrimaryTokenPrivilege") || !caller_privilege_enabled("SeIncreaseQuotaPrivilege"))
    return process_fail(ERROR_PRIVILEGE_NOT_HELD);
  if (!startup_info || startup_info->cb < sizeof(STARTUPINFOW) || !process_information)
    return process_fail(ERROR_INVALID_PARAMETER);
  // The block is read as UTF-16, so the caller has to declare it as such.
  if (environment && !(creation_flags & CREATE_UNICODE_ENVIRONMENT)) return process_fail(ERROR_INVALID_PARAMETER);
  if (current_directory) return process_fail(ERROR_NOT_SUPPORTED);  // children start in the caller's folder

  // User and session come from the token, not from the caller. No standard handles and no
  // inherited descriptors are passed on.
  return launch_child(application_name, cl, t->user(), t->session(), creation_flags, environment, startup_info,
                      process_information, nullptr);
}

BOOL CreateProcessW(LPCWSTR application_name, LPWSTR command_line, SECURITY_ATTRIBUTES* process_attributes,
                    SECURITY_ATTRIBUTES* thread_attributes, BOOL inherit_handles, DWORD creation_flags,
                    LPVOID environment, LPCWSTR current_directory, STARTUPINFOW* startup_info,
                    PROCESS_INFORMATION* process_information) {
  (void)process_attributes, (void)thread_attributes;
  const std::string cl = utf8_of(command_line);
  if (auto code = winsim::fault("CreateProcessW", application_name ? utf8_of(application_name) : cl))
    return process_fail(*code);
  if (!startup_info || startup_info->cb < sizeof(STARTUPINFOW) || !process_information)
    return process_fail(ERROR_INVALID_PARAMETER);
  if (environment && !(creation_flags & CREATE_UNICODE_ENVIRONMENT)) return process_fail(ERROR_INVALID_PARAMETER);
  if (current_directory) return process_fail(ERROR_NOT_SUPPORTED);  // children start in the caller's folder
  std::optional<std::vector<HANDLE>> handle_list;
  if (creation_flags & EXTENDED_STARTUPINFO_PRESENT) {
    // The attribute list pointer lies behind the plain STARTUPINFOW, so cb must cover the larger
    // structure before the cast below reads it.
    if (startup_info->cb < sizeof(STARTUPINFOEXW)) return process_fail(ERROR_INVALID_PARAMETER);
    const LPPROC_THREAD_ATTRIBUTE_LIST list = reinterpret_cast<STARTUPINFOEXW*>(startup_info)->lpAttributeList;
    if (list) {
      AttributeListHeader* h = attribute_header(list);
      if (!h) return process_fail(ERROR_INVALID_PARAMETER);
      // A list without a handle-list entry leaves this empty, which then counts the same as having
      // no list.
      handle_list = attribute_handle_list(h);
    }
  }
  // What the child inherits (the holders keep each descriptor open until it is launched):
  // the handles of its list, each of which must be inheritable, else every inheritable one.
  std::vector<PipeEndInfo> inherited;
  if (inherit_handles && handle_list) {
    for (const HANDLE h : *handle_list) {
      // The pseudo handles for the current process and thread are refused here, along with null
      // and invalid values.
      if (!h || h == INVALID_HANDLE_VALUE || h == GetCurrentProcess() || h == GetCurrentThread())
        return process_fail(ERROR_INVALID_PARAMETER);
      auto end = pipe_end_info(h);
      if (!end) {
        if (!lookup_handle(h)) return process_fail(ERROR_INVALID_HANDLE);
        continue;  // other objects carry nothing a simulated child could hold
      }
      if (!end->inheritable) return process_fail(ERROR_INVALID_PARAMETER);
      inherited.push_back(std::move(*end));
    }
  } else if (inherit_handles) {
    inherited = inheritable_pipe_ends();
  }
  std::vector<PipeEndInfo> std_ends;
  // A slot left at -1 means that the child gets no descriptor from the caller there.
  int stdio[3] = {-1, -1, -1};
  if (startup_info->dwFlags & STARTF_USESTDHANDLES) {
    const HANDLE handles[3] = {startup_info->hStdInput, startup_info->hStdOutput, startup_info->hStdError};
    for (int i = 0; i < 3; ++i) {
      if (!handles[i] || handles[i] == INVALID_HANDLE_VALUE) continue;
      auto end = pipe_end_info(handles[i]);
      // Only inheritable handles reach a child, only when it inherits handles, and with a
      // handle list only the listed ones.
      if (!end) return process_fail(ERROR_INVALID_HANDLE);
      const bool listed =
          !handle_list || std::find(handle_list->begin(), handle_list->end(), handles[i]) != handle_list->end();
      // A pipe end that may not be inherited is not an error here; its slot just stays at -1. A
      // handle that is no pipe end, by contrast, fails the call above.
      if (inherit_handles && end->inheritable && listed) stdio[i] = end->fd;
      std_ends.push_back(std::move(*end));
    }
  }
  std::vector<int> inherited_fds;
  // These are bare descriptor numbers borrowed from the holders in inherited, which must outlive
  // the launch. The same goes for stdio and std_ends.
  for (const auto& end : inherited) inherited_fds.push_back(end.fd);
  return launch_child(application_name, cl, winsim::process_user(), winsim::process_session(), creation_flags,
                      environment, startup_info, process_information, stdio, inherited_fds);
}

DWORD ResumeThread(HANDLE thread) {
  auto t = lookup_handle_as<ThreadObject>(thread);
  if (auto code = winsim::fault("ResumeThread", t ? pid_object(t->rec()->pid) : std::string())) {
    SetLastError(*code);
    return 0xFFFFFFFF;
  }
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0xFFFFFFFF;
  }
  auto& rec = *t->rec();
  std::lock_guard lock(rec.mu);
  // Without a control descriptor there is nothing to release, and 0 reports a thread that was not
  // suspended. A successful resume returns 1, the suspend count before the call.
  if (rec.launched.control_fd < 0) return 0;
  if (auto st = winsim::resume_launched(rec.launched); !st) {
    SetLastError(st.error().os_code().value_or(ERROR_INVALID_HANDLE));
    return 0xFFFFFFFF;
  }
  return 1;
}

// ---- waits and exit codes ----------------------------------------------------------------

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto p = lookup_handle_as<ProcessObject>(handle);
  if (auto code = winsim::fault("WaitForSingleObject", p ? pid_object(p->rec()->pid) : std::string())) {
    SetLastError(*code);
    return WAIT_FAILED;
  }
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  if (!p->has(SYNCHRONIZE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return WAIT_FAILED;
  }
  auto& rec = *p->rec();
  // On a manual clock a finite wait has two parts: a brief look at the real process, then a jump
  // of simulated time. A wait of 5000 ms looks for up to 250 real ms; if the process still runs,
  // the clock is moved by the full 5000 ms and the wait times out. Infinite waits go to the real
  // wait below.
  if (auto* manual = dynamic_cast<ManualClock*>(&process_clock()); manual && milliseconds != INFINITE) {
    // A process already killed is only a moment from its end: wait for it in real time.
    const DWORD look_ms = rec.terminated ? milliseconds : std::min<DWORD>(milliseconds, kManualClockLookMs);
    // The cap keeps the value from turning negative as an int, where -1 would mean waiting for
    // ever.
    const int look = static_cast<int>(std::min<DWORD>(look_ms, 0x7FFFFFFF));
    if (rec.synthetic) {
      manual->sleep_for(std::chrono::milliseconds(milliseconds));
      return WAIT_TIMEOUT;
    }
    if (ended(rec, look)) return WAIT_OBJECT_0;
    manual->sleep_for(std::chrono::milliseconds(milliseconds));
    return WAIT_TIMEOUT;
  }
  const int timeout = milliseconds == INFINITE ? -1 : static_cast<int>(std::min<DWORD>(milliseconds, 0x7FFFFFFF));
  // Tests whether there is an exit code, not its value, so a process that ended with 0 counts as
  // signalled.
  return ended(rec, timeout) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code) {
  auto p = lookup_handle_as<ProcessObject>(process);
  if (auto code = winsim::fault("GetExitCodeProcess", p ? pid_object(p->rec()->pid) : std::string())) return process_fail(*code);
  if (!p) return process_fail(ERROR_INVALID_HANDLE);
  if (!exit_code) return process_fail(ERROR_NOACCESS);
  if (!p->can_query()) return process_fail(ERROR_ACCESS_DENIED);
  // A timeout of 0 looks without waiting. A process that really exits with 259, the value of
  // STILL_ACTIVE, cannot be told from a running one by this result.
  const auto code = ended(*p->rec(), 0);
  *exit_code = code ? *code : STILL_ACTIVE;
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exit_code) {
  auto p = lookup_handle_as<ProcessObject>(process);
  if (auto code = winsim::fault("TerminateProcess", p ? pid_object(p->rec()->pid) : std::string())) return process_fail(*code);
  if (!p) return process_fail(ERROR_INVALID_HANDLE);
  auto& rec = *p->rec();
  if (!p->has(PROCESS_TERMINATE) || rec.synthetic) return process_fail(ERROR_ACCESS_DENIED);
  if (ended(rec, 0)) return process_fail(ERROR_ACCESS_DENIED);  // it has already exited
  // SIGKILL carries no exit code, so the requested one is recorded under the pid before the signal
  // goes out; in the reverse order a waiter could see the end before the code was there. The call
  // returns without waiting for the process to end.
  winsim::record_terminate_code(rec.pid, exit_code);
  rec.terminated = true;
  ::kill(static_cast<pid_t>(rec.pid), SIGKILL);
  return TRUE;
}

// ---- other processes ---------------------------------------------------------------------

HANDLE OpenProcess(DWORD desired_access, BOOL inherit_handle, DWORD process_id) {
  (void)inherit_handle;
  if (auto code = winsim::fault("OpenProcess", pid_object(process_id))) {
    SetLastError(*code);
    return nullptr;
  }
  // Records the rights as requested, including for calls that are refused further down.
  winsim::record_access_call("OpenProcess", pid_object(process_id), desired_access);
  const DWORD access = desired_access == PROCESS_ALL_ACCESS ? PROCESS_ALL_ACCESS : desired_access;
  const auto who = process_id == 0 ? std::nullopt : winsim::identify_process(process_id);
  if (!who) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (who->synthetic && (access & PROCESS_TERMINATE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const std::string caller = winsim::process_user();
  // LocalSystem and the process's own user may ask for further rights; others get limited query
  // and synchronize. A request beyond that is refused as a whole, not trimmed.
  const bool trusted = winsim::is_local_system(caller) || ascii_iequals(caller, who->user);
  if (!trusted && (access & ~(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Reusing a live record lets the new handle share the cached exit code, the job and the
  // terminated mark with existing handles.
  auto rec = find_record(process_id);
  if (!rec) {
    rec = std::make_shared<ProcessRecord>();
    rec->pid = process_id;
    rec->synthetic = who->synthetic;
    if (!who->synthetic) {
      // A pidfd stays tied to this very process, even if its pid is reused later. The record is
      // registered only after the open succeeded, so a failure leaves no entry behind.
      rec->launched.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(process_id), 0));
      if (rec->launched.pidfd < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
      }
    }
    register_record(rec);
  }
  return insert_handle(std::make_shared<ProcessObject>(rec, access));
}

BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR name, DWORD* size) {
  auto p = lookup_handle_as<ProcessObject>(process);
  if (auto code = winsim::fault("QueryFullProcessImageNameW", p ? pid_object(p->rec()->pid) : std::string()))
    return process_fail(*code);
  if (!size || !name) return process_fail(ERROR_INVALID_PARAMETER);
  if (flags == PROCESS_NAME_NATIVE) return process_fail(ERROR_NOT_SUPPORTED);
  if (flags != 0) return process_fail(ERROR_INVALID_PARAMETER);
  std::string image;
  // The pseudo handle for the current process needs no rights check and gets the name that
  // GetModuleFileNameW reports.
  if (process == GetCurrentProcess()) {
    image = module_file_name();
  } else {
    if (!p) return process_fail(ERROR_INVALID_HANDLE);
    if (!p->can_query()) return process_fail(ERROR_ACCESS_DENIED);
    auto& rec = *p->rec();
    const uint32_t pid = rec.pid;
    if (rec.synthetic) {
      const auto who = winsim::identify_process(pid);
      if (!who) return process_fail(ERROR_GEN_FAILURE);
      image = "C:\\Windows\\System32\\" + who->name;
    } else {
      if (ended(rec, 0)) return process_fail(ERROR_GEN_FAILURE);
      // The recorded row gives the image name used at launch, but counts only while it belongs to
      // a live process. Otherwise the name is derived from the kernel's link to the executable.
      if (const auto row = winsim::read_process_row(pid); row && winsim::process_row_live(*row)) {
        image = row->image;
      } else {
        std::error_code ec;
        const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        if (ec) return process_fail(ERROR_GEN_FAILURE);
        image = winsim::windows_path(exe);
      }
    }
  }
  const std::u16string w = utf8_to_utf16(image).value_or(u"");
  // The size counts characters and must leave room for the terminator: a 20-character path needs
  // 21. On success it is set to 20, without the terminator; on this failure it is left unchanged.
  if (w.size() + 1 > *size) return process_fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(name, w.data(), w.size() * sizeof(WCHAR));
  name[w.size()] = 0;
  *size = static_cast<DWORD>(w.size());
  return TRUE;
}

DWORD GetProcessId(HANDLE process) {
  auto p = lookup_handle_as<ProcessObject>(process);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return p->rec()->pid;
}

BOOL ProcessIdToSessionId(DWORD process_id, DWORD* session_id) {
  if (auto code = winsim::fault("ProcessIdToSessionId", pid_object(process_id))) return process_fail(*code);
  if (!session_id) return process_fail(ERROR_NOACCESS);
  const auto who = process_id == 0 ? std::nullopt : winsim::identify_process(process_id);
  if (!who) return process_fail(ERROR_INVALID_PARAMETER);
  *session_id = who->session;
  return TRUE;
}

std::optional<DWORD> process_handle_pid(HANDLE process) {
  auto p = lookup_handle_as<ProcessObject>(process);
  if (!p) return std::nullopt;
  return p->rec()->pid;
}

std::optional<winsim::ProcessIdentity> process_handle_identity(HANDLE process, DWORD needed_access, DWORD* error) {
  auto p = lookup_handle_as<ProcessObject>(process);
  if (!p) {
    *error = ERROR_INVALID_HANDLE;
    return std::nullopt;
  }
  // Either query right satisfies a demand for PROCESS_QUERY_INFORMATION; for other demands the
  // handle must have the exact bits.
  const bool query_ok = (needed_access & PROCESS_QUERY_INFORMATION) ? p->can_query() : p->has(needed_access);
  if (!query_ok) {
    *error = ERROR_ACCESS_DENIED;
    return std::nullopt;
  }
  auto who = winsim::identify_process(p->rec()->pid);
  // The error is written on failure only, so the caller should read it just when nothing is
  // returned.
  if (!who) *error = ERROR_INVALID_HANDLE;
  return who;
}

// ---- the running image -------------------------------------------------------------------

DWORD GetModuleFileNameW(HANDLE module, LPWSTR buffer, DWORD size) {
  if (module) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (auto code = winsim::fault("GetModuleFileNameW")) {
    SetLastError(*code);
    return 0;
  }
  const std::u16string w = utf8_to_utf16(module_file_name()).value_or(u"");
  // A size of 0 has to be turned away here, because the truncation below computes size - 1.
  if (!buffer || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // A name that does not fit is cut and still terminated: with size 10, nine characters and a null
  // are written and 10 is returned. On success the result is smaller than size, and the last error
  // is cleared so that the two cases are easy to tell apart.
  if (w.size() + 1 > size) {
    std::memcpy(buffer, w.data(), (size - 1) * sizeof(WCHAR));
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, w.data(), w.size() * sizeof(WCHAR));
  buffer[w.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(w.size());
}

std::optional<FileId> running_image_file_id() {
  {
    std::lock_guard lock(module_override().mu);
    // With an override in place its file id is returned even when empty, rather than falling back
    // to the real image.
    if (module_override().path) return module_override().image;
  }
  // The kernel's link to the running image's own file, whatever became of its names.
  struct stat st {};
  if (::stat("/proc/self/exe", &st) != 0) return std::nullopt;
  return image_file_id(st);
}

LPWSTR GetCommandLineW() {
  // Built on the first call and kept for the life of the process, so callers get the same pointer
  // each time and must not free it.
  static std::u16string* line = [] {
    std::string text;
    const auto row = winsim::read_process_row(static_cast<uint32_t>(::getpid()));
    // A row left by an earlier process with the same pid has a different start time and is
    // ignored.
    if (row && winsim::linux_process_start_time(row->pid) == row->start_time) {
      text = row->command_line;
    } else {
      const std::string raw = winsim::read_machine_file("/proc/self/cmdline").value_or("");
      size_t start = 0;
      // The kernel separates arguments with null bytes. Each is put in quotes and joined with a
      // blank, so the arguments a and b c become "a" "b c".
      while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        if (!text.empty()) text += ' ';
        text += "\"" + raw.substr(start, end - start) + "\"";
        start = end + 1;
      }
    }
    return new std::u16string(utf8_to_utf16(text).value_or(u""));
  }();
  return line->data();
}

// ---- jobs ----------------------------------------------------------------------------------

HANDLE CreateJobObjectW(SECURITY_ATTRIBUTES* attributes, LPCWSTR name) {
  (void)attributes;
  if (auto code = winsim::fault("CreateJobObjectW")) {
    SetLastError(*code);
    return nullptr;
  }
  if (name) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  return insert_handle(std::make_shared<JobObject>());
}

BOOL SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS info_class, LPVOID info, DWORD length) {
  if (auto code = winsim::fault("SetInformationJobObject")) return process_fail(*code);
  auto j = lookup_handle_as<JobObject>(job);
  if (!j) return process_fail(ERROR_INVALID_HANDLE);
  if (!info) return process_fail(ERROR_NOACCESS);
  JOBOBJECT_BASIC_LIMIT_INFORMATION basic{};
  if (info_class == JobObjectExtendedLimitInformation) {
    if (length != sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) return process_fail(ERROR_BAD_LENGTH);
    // The extended structure begins with the basic one, so copying the first part is enough. Only
    // LimitFlags is used, and it replaces the job's earlier flags instead of adding to them.
    std::memcpy(&basic, info, sizeof basic);
  } else if (info_class == JobObjectBasicLimitInformation) {
    if (length != sizeof(JOBOBJECT_BASIC_LIMIT_INFORMATION)) return process_fail(ERROR_BAD_LENGTH);
    std::memcpy(&basic, info, sizeof basic);
  } else {
    return process_fail(ERROR_INVALID_PARAMETER);
  }
  j->set_limit_flags(basic.LimitFlags);
  return TRUE;
}

BOOL AssignProcessToJobObject(HANDLE job, HANDLE process) {
  auto p = lookup_handle_as<ProcessObject>(process);
  if (auto code = winsim::fault("AssignProcessToJobObject", p ? pid_object(p->rec()->pid) : std::string()))
    return process_fail(*code);
  auto j = lookup_handle_as<JobObject>(job);
  if (!j || !p) return process_fail(ERROR_INVALID_HANDLE);
  auto& rec = *p->rec();
  // Held to the end so that two threads cannot both find the process without a job and add it
  // twice. The job's own lock is taken inside this one, while JobObject locks no record, so the
  // order cannot reverse.
  std::lock_guard lock(rec.mu);
  if (rec.synthetic || rec.job || rec.exit_code) return process_fail(ERROR_ACCESS_DENIED);
  if (rec.launched.control_fd >= 0) {
    if (auto st = winsim::join_launched(rec.launched); !st) return process_fail(ERROR_ACCESS_DENIED);
  }
  // An unreadable start time is stored as 0, which differs from the empty result of a later failed
  // read, so the destructor does not signal such a member on the strength of two failures.
  j->add_member(rec.pid, winsim::linux_process_start_time(rec.pid).value_or(0));
  rec.job = j->id();
  winsim::record_process_job(rec.pid, j->id());
  return TRUE;
}

}  // namespace kv::win

namespace kv::winsim {

void set_module_file_name_for_tests(std::optional<std::string> windows_path) {
  std::optional<win::FileId> image;
  struct stat st {};
  // The file is looked up once, when the name is set, so a later replacement at that path does not
  // change the id. Passing no path clears both fields and brings the real image back.
  if (windows_path && ::stat(host_path(*windows_path).c_str(), &st) == 0) image = win::image_file_id(st);
  std::lock_guard lock(win::module_override().mu);
  win::module_override().path = std::move(windows_path);
  win::module_override().image = image;
}

}  // namespace kv::winsim
