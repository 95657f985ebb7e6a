// The machine's record of the file calls another account could hold.
//
// Another user of the machine can keep a privileged process waiting for as long as she
// likes on any file or folder she may open herself: she opens it first and takes an oplock
// she never lets go of (winsim_oplock.hpp: an open, a write, a rename or a delete by anyone
// else then waits for her), or holds it open sharing nothing. The host runs every such call
// under a deadline (core/async/deadline_calls.hpp, which marks its threads with
// BoundedCallScope, platform/base/thread.hpp), or makes it on a file no other account can
// open. With recording on, the machine names every call that breaks that rule, so a test
// can run the host and find them all.
//
// What is recorded: a file call that another account could hold, made
//  - by a thread whose token (its impersonation token if it has one, else the process
//    token) is LocalSystem's or holds the Administrators group (an elevated token; a
//    thread impersonating a standard user can be refused as that user, so it is not
//    recorded),
//  - outside a BoundedCallScope,
//  - on a file or folder that another account's token could open: one whose owner is
//    another account, or whose list (its own, else the one its folders pass down; none at
//    all admits everyone) allows another account a right (for a folder: a right that takes
//    part in sharing, FILE_LIST_DIRECTORY, FILE_ADD_FILE, FILE_ADD_SUBDIRECTORY,
//    FILE_TRAVERSE or DELETE; folders hold no oplocks). "Another account" is any SID but
//    LocalSystem's, the Administrators group's and the caller's own user's: an elevated
//    operator's own files are hers. Deny entries are not weighed: counting more calls is
//    the safe side. A path that is not there yet counts when another account may add that
//    name (FILE_ADD_FILE, or FILE_ADD_SUBDIRECTORY for a folder, on the nearest folder that
//    is there; FILE_ADD_SUBDIRECTORY when folders between are missing too, since she
//    would make those first), since she could make it first and hold it.
// The calls, each weighed as it starts (before it may wait):
//  - "open": CreateFileW (by path, relative to an open folder, with security attributes,
//    and on an alternate data stream) when the open can be held: on a file, one that asks
//    for more than its attributes (FILE_READ_ATTRIBUTES, FILE_WRITE_ATTRIBUTES,
//    SYNCHRONIZE) or overwrites it, which breaks another handle's oplock; on a folder, one
//    that takes part in sharing. Attribute-only opens (GetFileAttributesW and the like)
//    break no oplock and meet no share mode, and are not recorded. Also
//    GetNamedSecurityInfoW and SetNamedSecurityInfoW on a file, which open it by name for
//    READ_CONTROL or WRITE_DAC and so break write caching.
//  - "rename": MoveFileExW (and the recycle bin's move), and a rename through a handle, by
//    path or in an open folder: recorded when either the entry it moves or the target
//    name counts.
//  - "delete": DeleteFileW and RemoveDirectoryW, by path or in an open folder.
//  - "list": FindFirstFileW on a folder (list_directory of a path) and on one entry's
//    path (whose folder it opens to list). A listing through a folder handle already
//    open opens nothing: its open was weighed.
//  - "write": WriteFile through a handle on a regular file, and on an alternate data
//    stream.
// The machine's own calls are never recorded: nothing in the winsim tool's process (its
// verbs, the stand-in tools and the Service Control Manager's side), nothing inside a
// MachineOwnCalls scope, and nothing the machine reads or writes of its state under the
// root outside the Windows file calls.
//
// The switch is machine state, seen by every process of the machine (children and services
// included): <root>/holds/recording is there while recording is on. A process looks at it
// when it first makes one of the calls above and again at most every 250 ms, and does
// nothing more while it is off. Records are appended to <root>/holds/record.jsonl, one JSON
// object a line written with one O_APPEND write, so lines of several processes never mix:
// the process's id, its user and whether it runs elevated, the user its thread
// impersonates (if any), its role (the first argument of its command line when that is an
// option, "--helper" giving "helper", else the program's name), the call and its Windows
// API, the Windows path (and a rename's target), the access and disposition of an open,
// and the call stack as raw frames: each a module and the address to give addr2line (the
// address itself in a position-dependent executable, as the sanitizer build links them;
// its offset from the load address in a shared object). A record past kHoldRecordCap
// bytes takes no more lines, and its readers say so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::winsim {

// ---- the switch ----

// Turns recording on or off for every process of the machine (this one sees it at once;
// others within 250 ms, or at their first such call).
Status set_hold_recording(bool on);
bool hold_recording_on();
// Empties the record (the switch stays as it is).
Status clear_hold_record();
std::filesystem::path hold_record_file();

// This process is the machine's own (the winsim tool): none of its calls are recorded.
void exempt_process_from_hold_record();
// The calling thread's calls are the machine's own while the object lives.
class MachineOwnCalls {
 public:
  MachineOwnCalls();
  ~MachineOwnCalls();
  MachineOwnCalls(const MachineOwnCalls&) = delete;
  MachineOwnCalls& operator=(const MachineOwnCalls&) = delete;
};

// What this process did about the record since it started: how often it looked at the
// switch, how many calls it weighed (the work done only while recording is on), how many
// it recorded.
struct HoldRecorderCounts {
  uint64_t switch_looks = 0;
  uint64_t weighed = 0;
  uint64_t recorded = 0;
};
HoldRecorderCounts hold_recorder_counts();

// The size past which the record takes no more lines.
inline constexpr uint64_t kHoldRecordCap = 32ull << 20;

// ---- what the file calls tell it (platform/win), each as it starts ----

// Whether this thread's calls are weighed now (recording on, outside the machine's own
// calls and bounded calls): a caller that must work something out for the calls below
// asks first. Costs no file call but the switch's look.
bool hold_calls_weighed();

// The entry a call acts on (views of the caller's paths: nothing is copied while recording
// is off).
struct HoldTarget {
  const std::filesystem::path& host;   // where it lies now: its list, owner and folder
  const std::filesystem::path& reach;  // the path the call's system calls are given
  std::string_view windows;            // its Windows path, as the record names it
};

// An open of the target (CreateFileW and the calls that open by name). `breaks_oplock`:
// on a regular file, the open breaks another handle's oplock (it asks for more than
// attributes, or overwrites); `shares`: it takes part in sharing (uses the entry for
// reading, writing or deleting), which is what can refuse an open of a folder.
struct HoldOpen {
  std::string_view api = "CreateFileW";
  bool breaks_oplock = false;
  bool shares = false;
  bool link_itself = false;  // the link at the path is opened, not what it names
  uint32_t access = 0;
  uint32_t disposition = 0;
};
void note_open_call(const HoldTarget& target, const HoldOpen& open);
// A delete of the target (`folder`: RemoveDirectoryW).
void note_delete_call(std::string_view api, const HoldTarget& target, bool folder);
// A listing of the folder `folder` (`named`: the path the call was given, the folder
// itself or one entry in it).
void note_list_call(std::string_view api, const HoldTarget& folder, std::string_view named);
// A rename of `from` to `to`.
void note_rename_call(std::string_view api, const HoldTarget& from, const HoldTarget& to);
// A rename through the handle `fd` (open on `windows`) to `to`.
void note_handle_rename_call(std::string_view api, int fd, std::string_view windows, const HoldTarget& to);
// A write through the handle `fd`, open on `windows`.
void note_write_call(std::string_view api, int fd, std::string_view windows);
// A write to the target (an alternate data stream, whose file's list counts).
void note_write_call(std::string_view api, const HoldTarget& target);

// ---- reading the record ----

struct HoldFrame {
  std::string module;   // the executable or shared object
  uint64_t address = 0;  // what addr2line takes for it
};

struct HoldEntry {
  uint32_t pid = 0;
  std::string user;           // the process's user
  bool elevated = false;
  std::string impersonating;  // the user the thread impersonated, if any
  std::string role;
  std::string call;  // open, rename, delete, list, write
  std::string api;   // CreateFileW, MoveFileExW, ...
  std::string path;
  std::string to;    // a rename's target
  uint32_t access = 0;
  uint32_t disposition = 0;
  std::vector<HoldFrame> frames;
  // After symbolising: the call site, the first frame (inlined ones included) whose
  // source file lies in the project outside the machine (platform/win/, platform/sim/,
  // platform/base/, platform/net/ and platform/tools/), as "host-service/logging.cpp:412"
  // relative to the checkout, and its function's plain name; empty when no frame has one.
  std::string site;
  std::string function;
  // Every frame, "function file:line" each, innermost first (for a report that must say
  // where a call came from when it has no site).
  std::vector<std::string> stack;
};

struct HoldRecord {
  std::vector<HoldEntry> entries;
  size_t unreadable = 0;  // lines that were no record (never written whole)
  bool full = false;      // the record reached kHoldRecordCap: later calls were dropped
};

// The record as it stands, symbolised (addr2line, one run per module for all its
// addresses) when `symbolise`.
Result<HoldRecord> read_hold_record(bool symbolise = true);

// Each distinct (site, call, path) once, with the roles of the processes that made it and
// how often: "host-service/logging.cpp:412 open_log_file  open  C:\...\helper.log  (helper x1)".
// A rename's path reads "FROM -> TO". Then a line for unreadable lines and for a full record.
std::vector<std::string> hold_summary(const HoldRecord& record);

// `winsim holds record on|off | show | clear`: see hold_command's help.
int hold_command(const std::vector<std::string>& args);

}  // namespace kv::winsim
