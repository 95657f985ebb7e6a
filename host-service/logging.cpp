#include "host-service/logging.hpp"

#include <algorithm>
#include <functional>
#include <span>
#include <vector>

#include "core/async/deadline_calls.hpp"
#include "core/storage/harden.hpp"
#include "core/storage/win_path.hpp"
#include "host-runtime/host_version.hpp"
#include "host-service/cli.hpp"
#include "platform/base/log.hpp"
#include "platform/win/file_attributes.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"

namespace kv::service {

namespace {

// The folder part of a Windows path, or empty when it has none.
std::string parent_of(std::string_view path) { return storage::winpath::parent(path).value_or(std::string()); }

bool is_not_found(const Error& e) {
  return e.os_code() == win::ERROR_FILE_NOT_FOUND || e.os_code() == win::ERROR_PATH_NOT_FOUND;
}

}  // namespace

std::string log_path_for(std::string_view role_tag) {
  if (auto p = win::get_environment_variable("KELVARA_SERVICE_LOG")) return *p;
  const std::string base = win::get_environment_variable("PROGRAMDATA").value_or("C:\\ProgramData");
  return storage::winpath::join(base, "Kelvara\\" + std::string(role_tag) + ".log");
}

std::string log_backup_path(std::string_view path, uint32_t n) {
  return std::string(path) + "." + std::to_string(n);
}

std::string log_init_failed_marker_path(std::string_view path) {
  // The file name's extension is what follows its last '.', unless that '.' is the
  // name's first character.
  size_t name_start = path.size();
  while (name_start > 0 && !storage::winpath::is_separator(path[name_start - 1])) --name_start;
  const std::string_view name = path.substr(name_start);
  const size_t dot = name.rfind('.');
  std::string stem_path;
  if (dot == std::string_view::npos || dot == 0) {
    stem_path = std::string(path);
  } else {
    stem_path = std::string(path.substr(0, name_start + dot));
  }
  return stem_path + ".log.init-failed";
}

namespace {

constexpr win::DWORD kShareAll = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE;

bool is_sharing_violation(const Error& e) { return e.os_code() == win::ERROR_SHARING_VIOLATION; }

// The names of one log: the log itself (0) and its backups (1 up). Past the backups kept,
// files that another process holds open may push the newer ones on to as many numbers
// again, and no further.
struct LogNames {
  std::string path;
  uint32_t keep = kLogBackups;
  uint32_t top() const { return 2 * keep; }
  // One name past them takes a start's lines when other processes hold every other name of
  // the log: no build ever made a file there for anyone else to hold.
  uint32_t spare() const { return top() + 1; }
  std::string of(uint32_t n) const { return n == 0 ? path : log_backup_path(path, n); }
};

// How the calls on a log's files run. At a role's start each runs on the log lane within
// what is left of the start's deadline (another account that could open a file of the log
// before it was closed to her may hold it with an oplock she never lets go of), and once
// one is left behind no later one runs. Elsewhere (a roll on its own thread, a worker's log
// made on the worker's lane) each runs as it comes.
class LogFileCalls {
 public:
  LogFileCalls() = default;
  // Each call within what is left of `budget`, counted from now.
  LogFileCalls(async::DeadlineLane& lane, std::chrono::milliseconds budget, Clock& clock)
      : lane_(&lane), clock_(&clock), budget_(budget), until_(clock.mono_now() + budget), seq_(std::in_place, lane, clock) {}

  // Runs `work`, which may change the files named in `names` (a left-behind call may still
  // change them when it ends).
  template <class T>
  Result<T> call(std::function<Result<T>()> work, const std::string& doing, std::vector<std::string> names = {}) {
    if (!seq_) return work();
    const bool before = seq_->gave_up();
    auto got = seq_->call<T>(std::move(work), left(), doing);
    if (!before && seq_->gave_up()) {
      // Said against the whole deadline, which is what the start waited.
      left_names_ = std::move(names);
      left_error_ = async::missed_deadline(doing, budget_);
      return *left_error_;
    }
    return got;
  }
  // Runs one call outside the sequence (it may go on after another was left behind), within
  // what is left of the deadline.
  // `*late` tells whether it gave no answer in time.
  template <class T>
  Result<T> call_alone(std::function<Result<T>()> work, const std::string& doing, bool* late) {
    *late = false;
    if (!lane_) return work();
    auto got = lane_->call<Result<T>>(std::move(work), left(), doing, *clock_);
    if (!got) {
      *late = got.error().why == async::DeadlineMiss::Why::late;
      return *late ? async::missed_deadline(doing, budget_) : std::move(got.error().error);
    }
    return std::move(got).value();
  }
  bool bounded() const { return lane_ != nullptr; }
  bool gave_up() const { return seq_ && seq_->gave_up(); }
  // Why the call left behind gave no answer.
  const std::optional<Error>& left_error() const { return left_error_; }
  // Whether the call left behind may still change the file at `name`.
  bool may_change(const std::string& name) const {
    return std::find(left_names_.begin(), left_names_.end(), name) != left_names_.end();
  }

 private:
  // What is left of the deadline; a call after it is spent still gets a moment.
  std::chrono::milliseconds left() const {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(until_ - clock_->mono_now());
    return std::max(rest, kLeastLogCallTime);
  }
  static constexpr std::chrono::milliseconds kLeastLogCallTime{250};

  async::DeadlineLane* lane_ = nullptr;
  Clock* clock_ = nullptr;
  std::chrono::milliseconds budget_{0};
  Clock::MonoTime until_{};
  std::optional<async::DeadlineSequence> seq_;
  std::vector<std::string> left_names_;
  std::optional<Error> left_error_;
};

// Whether another process keeps the file open without sharing its deletion, so that it can
// be neither renamed nor deleted: an open for deletion alone, sharing everything, is refused
// then (and only then: it asks nothing else that another open could refuse).
Result<bool> held_open(const std::string& name, LogFileCalls& calls) {
  return calls.call<bool>(
      [name]() -> Result<bool> {
        auto f = win::create_file(name, win::DELETE, kShareAll, win::OPEN_EXISTING, win::FILE_FLAG_OPEN_REPARSE_POINT);
        return !f && is_sharing_violation(f.error());
      },
      "open " + name);
}

Status delete_log_file(const std::string& name, LogFileCalls& calls) {
  return calls.call<void>([name] { return win::delete_file(name); }, "delete " + name, {name});
}

Status move_log_file(const std::string& from, const std::string& to, LogFileCalls& calls) {
  return calls.call<void>([from, to] { return win::move_file(from, to, win::MOVEFILE_REPLACE_EXISTING); },
                          "rename " + from + " to " + to, {from, to});
}

// What moving a log's files one step along the backups did.
struct LogShift {
  bool live_moved = false;        // the log's own file went to a backup
  uint32_t free_slot = 0;         // the lowest backup number left free (0: none)
  std::vector<std::string> held;  // the names left where they were because they are held open
};

// Moves every file of the log one step along the backups, as rotation does, stepping past
// each file that another process holds open without sharing its deletion (a reader can hold
// a backup, or the log between two processes): that file stays where it is, and the file
// that would have moved onto its number goes on to the next free number instead. As many
// of the files that can move are kept as without the holds; what is older goes. The log's
// own file moves last, to the lowest free number, when `move_live`. Any error but a hold
// ends the shift at once and is returned.
Result<LogShift> shift_log_files(const LogNames& names, bool move_live, LogFileCalls& calls) {
  const uint32_t top = names.top();
  std::vector<char> present(top + 1, 0), held(top + 1, 0);
  uint32_t held_count = 0;
  for (uint32_t n = 0; n <= top; ++n) {
    const std::string name = names.of(n);
    if (auto attrs = win::file_attributes(name); !attrs && is_not_found(attrs.error())) continue;
    present[n] = 1;
    KV_TRY_ASSIGN(const bool is_held, held_open(name, calls));
    if (is_held) {
      held[n] = 1;
      ++held_count;
    }
  }
  const auto kept_up_to = [&] { return std::min(names.keep + held_count, top); };
  const auto free_above = [&](uint32_t n) -> uint32_t {
    for (uint32_t m = n + 1; m <= top; ++m)
      if (!present[m]) return m;
    return 0;
  };
  const auto now_held = [&](uint32_t n) {
    held[n] = 1;
    ++held_count;
  };
  for (uint32_t n = top; n >= 1; --n) {
    if (!present[n] || held[n]) continue;
    const std::string from = names.of(n);
    const uint32_t to = free_above(n);
    if (to == 0 || to > kept_up_to()) {
      auto st = delete_log_file(from, calls);
      if (st || is_not_found(st.error())) {
        present[n] = 0;
      } else if (is_sharing_violation(st.error())) {
        now_held(n);
      } else {
        return std::move(st).error();
      }
      continue;
    }
    auto st = move_log_file(from, names.of(to), calls);
    if (st) {
      present[to] = 1;
      present[n] = 0;
    } else if (is_sharing_violation(st.error())) {
      now_held(n);
    } else {
      return std::move(st).error();
    }
  }
  LogShift out;
  if (move_live && present[0] && !held[0]) {
    if (const uint32_t to = free_above(0); to != 0) {
      auto st = move_log_file(names.path, names.of(to), calls);
      if (st) {
        present[to] = 1;
        present[0] = 0;
        out.live_moved = true;
      } else if (is_sharing_violation(st.error())) {
        now_held(0);
      } else {
        return std::move(st).error();
      }
    }
  }
  out.free_slot = free_above(0);
  for (uint32_t n = 0; n <= top; ++n)
    if (held[n]) out.held.push_back(names.of(n));
  return out;
}

Error live_log_held(const std::string& path) {
  return Error::os(win::ERROR_SHARING_VIOLATION)
      .context("another process holds the log " + path + " open, so it stays where it is");
}

// rotate_log_file, telling what the shift did when one ran.
Result<bool> rotate_log(std::string_view path, uint64_t limit, uint32_t keep, std::optional<LogShift>* shift,
                        LogFileCalls& calls) {
  auto meta = win::file_metadata(path);
  if (!meta) {
    if (is_not_found(meta.error())) return false;
    return std::move(meta).error();
  }
  if (meta->size < limit) return false;
  if (keep == 0) {
    KV_TRY(delete_log_file(std::string(path), calls));
    return true;
  }
  // A log held open by another process moves nowhere: nothing else moves either, so that
  // the roll that empties it in place, or the fresh file beside it, moves the backups once.
  KV_TRY_ASSIGN(const bool live_is_held, held_open(std::string(path), calls));
  if (live_is_held) return live_log_held(std::string(path));
  KV_TRY_ASSIGN(LogShift done, shift_log_files(LogNames{std::string(path), keep}, true, calls));
  const bool moved = done.live_moved;
  const bool live_held = !done.held.empty() && done.held.front() == path;
  *shift = std::move(done);
  if (moved) return true;
  if (live_held) return live_log_held(std::string(path));
  return Error::os(win::ERROR_SHARING_VIOLATION)
      .context("other processes hold every backup name of the log " + std::string(path) +
               " open, so the log stays where it is");
}

}  // namespace

Result<bool> rotate_log_file(std::string_view path, uint64_t limit, uint32_t keep) {
  std::optional<LogShift> shift;
  LogFileCalls as_they_come;
  return rotate_log(path, limit, keep, &shift, as_they_come);
}

Result<bool> roll_log_in_place(std::string_view path) {
  // The backup is only ever opened, never made: a process that cannot add a name to the
  // folder can only roll into one made for it.
  auto backup = win::create_file(log_backup_path(path, 1), win::GENERIC_WRITE, kShareAll, win::TRUNCATE_EXISTING);
  if (!backup) return std::move(backup).error();
  {
    auto live = win::create_file(path, win::GENERIC_READ, kShareAll, win::OPEN_EXISTING);
    if (!live) return std::move(live).error();
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      KV_TRY_ASSIGN(size_t n, live->read(buf));
      if (n == 0) break;
      KV_TRY(backup->write(std::span<const uint8_t>(buf.data(), n)));
    }
  }
  backup->close();
  // Emptied only once every byte is in the backup: a failure before this point leaves the
  // lines where they were.
  auto emptied = win::create_file(path, win::GENERIC_WRITE, kShareAll, win::TRUNCATE_EXISTING);
  if (!emptied) return std::move(emptied).error();
  return true;
}

namespace {

// How a log file is opened: reading as well as appending, so that whoever opens the log
// after this process must share both, and no reader can keep its lines from being copied
// out and the file emptied in place. A process that may (LocalSystem, or an elevated
// operator, in the product's own folder) makes the log's files the host's alone: another
// account that could open one could hold it with an oplock and keep the next process of
// the role waiting on it; one made earlier under a list that let users read it is closed
// through the handle.
Result<win::File> open_log_handle(const std::string& path, win::DWORD disposition, bool host_only) {
  constexpr win::DWORD kAccess = win::GENERIC_READ | win::FILE_APPEND_DATA;
  if (host_only) return storage::open_host_only_file(path, kAccess, kShareAll, disposition);
  return win::create_file(path, kAccess, kShareAll, disposition);
}

Result<win::File> open_log_file(const std::string& path, bool* removed_link, bool host_only) {
  *removed_link = false;
  // A link at the log's name is never followed: the link itself goes and the log starts
  // anew there.
  if (auto attrs = win::file_attributes(path); attrs && (*attrs & win::FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (auto st = win::delete_file(path); !st && !is_not_found(st.error())) return std::move(st).error();
    *removed_link = true;
  }
  return open_log_handle(path, win::OPEN_ALWAYS, host_only);
}

// A fresh log file at a backup's name, for the lines of a log whose own name another
// process holds. Opened as the log is; being new, nobody held it before.
Result<win::File> open_stepped_past_log(const std::string& name, bool host_only) {
  return open_log_handle(name, win::CREATE_NEW, host_only);
}

// Rolls the open log in place when another process holds its name: its bytes go to a new
// file at `backup`, then the log is emptied (the holder shares writing, as every open after
// this process's must). Nothing is emptied unless every byte reached the backup.
Status copy_out_and_empty(win::File& log, const std::string& path, const std::string& backup, bool host_only) {
  {
    KV_TRY_ASSIGN(win::File copy, host_only ? storage::open_host_only_file(backup, win::GENERIC_WRITE,
                                                                           win::FILE_SHARE_READ, win::CREATE_NEW)
                                            : win::create_file(backup, win::GENERIC_WRITE, win::FILE_SHARE_READ,
                                                               win::CREATE_NEW));
    std::vector<uint8_t> buf(64 * 1024);
    uint64_t at = 0;
    Status copied = ok();
    for (;;) {
      auto n = log.read_at(at, buf);
      if (!n) {
        copied = std::move(n).error();
        break;
      }
      if (*n == 0) break;
      if (auto w = copy.write(std::span<const uint8_t>(buf.data(), *n)); !w) {
        copied = std::move(w).error();
        break;
      }
      at += *n;
    }
    if (!copied) {
      copy.close();
      (void)win::delete_file(backup);
      return copied;
    }
  }
  auto emptied = win::create_file(path, win::GENERIC_WRITE, kShareAll, win::TRUNCATE_EXISTING);
  if (!emptied) {
    (void)win::delete_file(backup);  // the lines are still in the log
    return std::move(emptied).error();
  }
  return ok();
}

std::string joined_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// What holds a log's name when it is not a plain file (a link, a junction, another
// reparse point) goes; a folder there is an error.
Status clear_log_name(const std::string& path) {
  auto entry = win::entry_data(path);
  if (!entry) return is_not_found(entry.error()) ? ok() : std::move(entry).error();
  if (entry->attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) {
    if ((entry->attributes & win::FILE_ATTRIBUTE_DIRECTORY) && win::remove_directory(path).ok()) return ok();
    return win::delete_file(path);
  }
  if (entry->attributes & win::FILE_ATTRIBUTE_DIRECTORY) return Error("a folder holds the log's name " + path);
  return ok();
}

bool exists(const std::string& path) { return win::entry_data(path).ok(); }

}  // namespace

Status prepare_user_log(std::string_view role_tag, win::HANDLE user_token) {
  // A path named by KELVARA_SERVICE_LOG is the operator's: the process opens it as it finds it.
  if (win::get_environment_variable("KELVARA_SERVICE_LOG")) return ok();
  const std::string path = log_path_for(role_tag);
  const std::string slot = log_backup_path(path, 1);
  const std::string parent = parent_of(path);
  // Whatever was planted at the two names before the folder was closed to users goes
  // first, and again once it is closed (no user can plant anything after that).
  for (const auto& p : {path, slot}) KV_TRY(clear_log_name(p));
  KV_TRY(storage::protect_shared_data_folder(parent));
  for (const auto& p : {path, slot}) KV_TRY(clear_log_name(p));

  // The last run's files join the backups (its log newest, then what it rolled into the
  // first backup); a first backup it never needed is dropped rather than kept empty. The
  // folder's protection above took the last user's rights off both.
  if (auto slot_entry = win::entry_data(slot); slot_entry && slot_entry->size == 0) KV_TRY(win::delete_file(slot));
  if (auto rotated = rotate_log_file(path, 1, kLogBackups); !rotated) return std::move(rotated).error();
  LogFileCalls as_they_come;
  if (exists(slot)) KV_TRY(shift_log_files(LogNames{path, kLogBackups}, false, as_they_come));
  if (exists(path)) KV_TRY(win::delete_file(path));  // an empty log
  // The older backups are the host's alone: the worker writes only its log and the first
  // backup, and a user who may open a file may also hold it against the next shift.
  for (uint32_t n = 2; n <= kLogBackups; ++n) {
    const std::string backup = log_backup_path(path, n);
    if (exists(backup)) KV_TRY(storage::close_file_to_host(backup));
  }

  // Both made new (never opening what holds the name), then given to the user.
  for (const auto& p : {path, slot}) {
    auto made = win::create_file(p, win::GENERIC_WRITE, 0, win::CREATE_NEW);
    if (!made) return std::move(made).error().context("create " + p);
    made->close();
    KV_TRY(storage::protect_user_writable_file(p, user_token));
  }
  return ok();
}

namespace {

// Where the log goes and what its folder's protection met, told once the log is open.
struct LogFolder {
  bool own_folder = false;  // the product's folder, protected by this LocalSystem role
  bool host_only = false;   // the log's files are made the host's alone (open_log_handle)
  std::optional<Error> protect_error;
  std::vector<storage::PassedOver> passed_over;
};

bool is_reparse_point(const std::string& path) {
  auto attrs = win::file_attributes(path);
  return attrs && (*attrs & win::FILE_ATTRIBUTE_REPARSE_POINT);
}

// Makes the log's folder ready: false when the folder is not the product's own, the
// process then logging to stderr.
bool prepare_log_folder(const std::string& path, LogFolder* folder) {
  // The product's own folder is protected (users read only) by the LocalSystem roles
  // before their log goes in; a folder named by KELVARA_SERVICE_LOG is the operator's to
  // look after, and another account only uses the folder as it finds it.
  const bool named = win::get_environment_variable("KELVARA_SERVICE_LOG").has_value();
  folder->own_folder = !named && storage::process_token_user_sid().value_or("") == "S-1-5-18";
  // An elevated operator's command logs into the same folder, and closes its log as the
  // service does; a token whose elevation cannot be told closes nothing it may not own.
  folder->host_only = folder->own_folder || (!named && storage::process_token_is_elevated().value_or(false));
  if (const std::string parent = parent_of(path); !parent.empty()) {
    // The product's folder as a link or junction names a folder someone else chose: the
    // log is never written through it.
    if (!win::get_environment_variable("KELVARA_SERVICE_LOG")) {
      if (auto linked = storage::refuse_linked_folder(parent); !linked) {
        (void)log::install(log::make_stderr_sink());
        KV_WARN(kServiceTarget, "the log folder is not the product's own; logging to stderr",
                log::field("error", linked.error()), log::field("path", path));
        return false;
      }
    }
    if (!folder->own_folder) {
      (void)win::create_directory_all(parent);
    } else if (auto st = storage::protect_shared_data_folder(parent, &folder->passed_over); !st) {
      (void)win::create_directory_all(parent);
      folder->protect_error = std::move(st).error();
    }
  }
  return true;
}

// The log file opened at start-up, and what opening it did.
struct OpenedLog {
  Result<win::File> file = Error("not opened");
  std::string live;  // the name written: the log's own, or a backup's when its own is held
  Result<bool> rotation = false;
  std::optional<LogShift> shift;
  bool removed_link = false;
  // The log's own name did not answer within the start's deadline (another account holds
  // it), and why; the lines went to a fresh file beside it.
  std::optional<Error> live_late;
  // The older file of the log deleted to make room for the fresh one (none when a name was free).
  std::string made_room;
};

// How long a role's start may wait, in all, on the calls that rotate and open its log: a
// file of the log that another account could open (one an earlier build left readable by
// users, held since then) may keep any of them waiting for as long as she likes.
constexpr std::chrono::milliseconds kLogStartDeadline = async::kUserFileDeadline;

// The lane the roles' logs are rotated and opened on at their start: a call left behind
// there keeps its thread until its holder lets go, and one more may follow it.
async::DeadlineLane& log_start_lane() {
  static auto* const lane = new async::DeadlineLane({"log-start", 4, false});
  return *lane;
}

// Closes to every other account each file of the log that an earlier build made readable
// by users (its list put right through a handle on the file itself).
void close_log_files(const LogNames& names, LogFileCalls& calls) {
  for (uint32_t n = 0; n <= names.top() && !calls.gave_up(); ++n) {
    const std::string name = names.of(n);
    auto entry = win::entry_data(name);
    if (!entry || (entry->attributes & (win::FILE_ATTRIBUTE_REPARSE_POINT | win::FILE_ATTRIBUTE_DIRECTORY))) continue;
    // A file that cannot be closed keeps its list; the next start tries again.
    (void)calls.call<void>([name] { return storage::close_file_to_host(name); }, "close " + name + " to other accounts",
                           {name});
  }
}

// The first backup name with no file at it that no call left behind may still fill: 0 when
// there is none.
uint32_t fresh_log_slot(const LogNames& names, const LogFileCalls& calls) {
  for (uint32_t n = 1; n <= names.top(); ++n) {
    const std::string name = names.of(n);
    if (calls.may_change(name)) continue;
    if (auto attrs = win::file_attributes(name); !attrs && is_not_found(attrs.error())) return n;
  }
  return 0;
}

// Makes room for the lines of a start whose log's own name is held when every backup name
// has a file (starts held one after another each left one there): the oldest file of the
// log that nobody holds goes, and its name is given back. A file whose delete is refused or
// gives no answer in time is held; it stays, and the next oldest is tried. When every name
// is held, the spare name past them is given back (made free first when an earlier such
// start left a file there). 0 when no name could be made free. `refused`: names that took
// no lines already, tried no more.
uint32_t make_room_for_log(const LogNames& names, LogFileCalls& calls, const std::vector<uint32_t>& refused,
                           std::string* removed) {
  struct Found {
    int64_t modified = 0;
    uint32_t n = 0;
  };
  std::vector<Found> found;
  for (uint32_t n = 1; n <= names.spare(); ++n) {
    const std::string name = names.of(n);
    if (calls.may_change(name) || std::find(refused.begin(), refused.end(), n) != refused.end()) continue;
    auto meta = win::file_metadata(name);
    if (!meta) {
      // Gone since it was looked at: the name is free (the spare only when all else is held).
      if (is_not_found(meta.error()) && n <= names.top()) return n;
      continue;
    }
    if (!meta->is_directory) found.push_back({meta->modified_unix_ns, n});
  }
  // Oldest first; of files as old, the higher number (older in the rotation's order).
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.modified != b.modified ? a.modified < b.modified : a.n > b.n; });
  for (const Found& f : found) {
    const std::string name = names.of(f.n);
    bool late = false;
    auto st = calls.call_alone<void>([name] { return win::delete_file(name); }, "delete " + name, &late);
    if (st || (!late && is_not_found(st.error()))) {
      *removed = name;
      return f.n;
    }
  }
  const std::string spare = names.of(names.spare());
  if (calls.may_change(spare) || std::find(refused.begin(), refused.end(), names.spare()) != refused.end()) return 0;
  if (auto attrs = win::file_attributes(spare); !attrs && is_not_found(attrs.error())) return names.spare();
  return 0;
}

// Rotates the log once it has reached `cap` and opens it, stepping past a log that another
// process holds: one that holds it open sharing too little, and one whose calls give no
// answer within the start's deadline (an oplock never let go of). Every call runs within
// that deadline, so the role goes on to serve whatever another account holds.
// `link_before`: a link was at the log's name before the folder was protected.
OpenedLog open_log_at_start(const LogNames& names, uint64_t cap, bool link_before, bool host_only) {
  const std::string& path = names.path;
  OpenedLog out;
  Clock& clock = process_clock();
  LogFileCalls calls(log_start_lane(), kLogStartDeadline, clock);
  // Rotation would move the link; take it away first.
  if (is_reparse_point(path)) (void)delete_log_file(path, calls);
  out.removed_link = link_before && !is_reparse_point(path);
  if (host_only) close_log_files(names, calls);
  out.rotation = rotate_log(path, cap, kLogBackups, &out.shift, calls);
  // A rotation cut short by a call left behind says which call that was.
  if (!out.rotation && calls.gave_up()) out.rotation = *calls.left_error();

  out.live = path;
  bool late = false;
  if (calls.may_change(path)) {
    // A rename of the log or a change of its list, left behind, may still act on it.
    late = true;
    out.file = *calls.left_error();
  } else {
    auto removed_now = std::make_shared<bool>(false);
    out.file = calls.call_alone<win::File>(
        [path, host_only, removed_now] { return open_log_file(path, removed_now.get(), host_only); }, "open " + path,
        &late);
    out.removed_link = out.removed_link || (!late && *removed_now);
  }
  if (late) out.live_late = out.file.error();
  if (!out.file && (late || is_sharing_violation(out.file.error()))) {
    // Another process holds the log: it is stepped past, kept as it is, and the lines go to
    // a fresh file at the first backup name the older files made room for (a sharing hold
    // came while no process of the host had it open; an oplock, from before its files were
    // closed to other accounts). A new name is one nobody can have held.
    if (!out.shift && !calls.gave_up()) {
      if (auto shifted = shift_log_files(names, true, calls); shifted) out.shift = std::move(shifted).value();
    }
    uint32_t slot = out.shift && out.shift->free_slot != 0 && !calls.may_change(names.of(out.shift->free_slot))
                        ? out.shift->free_slot
                        : fresh_log_slot(names, calls);
    // However many starts were held before this one, its lines go to a file: when no name
    // is free, the oldest file nobody holds makes room. A name that another process filled
    // meanwhile is passed over for the next.
    std::vector<uint32_t> refused;
    for (uint32_t tries = 0; tries <= names.spare(); ++tries) {
      if (slot == 0) slot = make_room_for_log(names, calls, refused, &out.made_room);
      if (slot == 0) break;
      out.live = names.of(slot);
      bool fresh_late = false;
      const std::string name = out.live;
      out.file = calls.call_alone<win::File>([name, host_only] { return open_stepped_past_log(name, host_only); },
                                             "open " + name, &fresh_late);
      const auto code = out.file ? 0 : out.file.error().os_code();
      if (out.file || fresh_late || (code != win::ERROR_FILE_EXISTS && code != win::ERROR_ALREADY_EXISTS)) break;
      refused.push_back(slot);
      slot = 0;
    }
    if (out.file && out.rotation) out.rotation = false;
  }
  return out;
}

// Rolls the log while running, as at start-up, when a line would pass the cap: the handle
// stays open throughout and the empty file opens with a line saying so. The file written is
// the log's own unless its name was held when a file was last opened.
struct RunningRoll {
  LogNames names;
  std::string live;
  uint64_t cap = 0;
  bool host_only = false;
  std::string tag;

  // Runs on the writer's roll thread, which the writer waits for at most the roll's deadline.
  win::File operator()(win::File current, bool* rolled) {
    *rolled = false;
    std::optional<win::File> next;
    std::vector<std::string> held;
    LogFileCalls as_they_come;
    auto shifted = shift_log_files(names, true, as_they_come);
    if (!shifted) {
      // A user's process whose log the service made for it may not rename it: it rolls
      // within the two files it may write.
      if (shifted.error().os_code() != win::ERROR_ACCESS_DENIED || live != names.path) return current;
      auto in_place = roll_log_in_place(names.path);
      if (!in_place || !*in_place) return current;
      next = std::move(current);
    } else {
      held = shifted->held;
      const bool live_held = live == names.path && !held.empty() && held.front() == names.path;
      if (live_held) {
        // Held by a reader: its lines are copied out and the same file emptied.
        if (shifted->free_slot == 0) return current;
        if (!copy_out_and_empty(current, names.path, names.of(shifted->free_slot), host_only)) return current;
        next = std::move(current);
      } else {
        // The log's name is free now, unless a file held since before this process keeps it.
        const bool name_free = shifted->live_moved || !win::file_attributes(names.path).ok();
        const std::string name = name_free ? names.path : names.of(shifted->free_slot);
        if (!name_free && shifted->free_slot == 0) return current;
        bool ignored = false;
        auto opened = name_free ? open_log_file(name, &ignored, host_only) : open_stepped_past_log(name, host_only);
        if (!opened) return current;
        next = std::move(opened).value();
        live = name;
      }
    }
    *rolled = true;
    const std::vector<log::Field> fields = {log::field("tag", tag), log::field("cap_bytes", cap)};
    const log::Record r{std::chrono::system_clock::now(), log::Level::Info, kServiceTarget,
                        "rolled the log to .1 (size cap while running)", &fields};
    std::string lines = log::format_line(r, false);
    if (!held.empty()) {
      const std::vector<log::Field> held_fields = {log::field("held", joined_names(held)), log::field("path", live)};
      const log::Record h{std::chrono::system_clock::now(), log::Level::Warn, kServiceTarget,
                          "stepped past log files that another process holds open; they stay as they are",
                          &held_fields};
      lines += log::format_line(h, false);
    }
    (void)next->write_all(lines);
    return std::move(*next);
  }
};

// Installs the file log as the process's logger. When another logger was installed first,
// leaves a marker beside the log saying so, and returns null.
std::shared_ptr<log::NonBlockingFileSink> install_file_log(win::File file, log::LogFileRoll roll,
                                                           const std::string& path, std::string_view role_tag) {
  auto sink = std::make_shared<log::NonBlockingFileSink>(std::move(file), log::kWriterQueueLines, std::move(roll));
  if (log::install(sink)) return sink;
  sink->shutdown();
  const std::string marker = log_init_failed_marker_path(path);
  const std::string text = "kelvara-host-service role " + std::string(role_tag) + " (pid " +
                           std::to_string(win::GetCurrentProcessId()) +
                           "): a process-wide logger was already installed, so this process's log lines "
                           "went elsewhere, where a service in session 0 cannot show them\n";
  // Written beside the log, which users may have been able to read: nobody waits for it.
  (void)log_start_lane().post([marker, text] { (void)win::write_file(marker, text, false); }, kLogStartDeadline,
                              "write " + marker);
  return nullptr;
}

// The log's first lines: where it goes, the build, and what setting it up met.
void log_start_notes(std::string_view role_tag, const std::string& path, const LogFolder& folder,
                     const OpenedLog& opened) {
  // The log's own name first: held open, or giving no answer in time.
  std::vector<std::string> held_at_start;
  if (opened.live_late && opened.live != path) held_at_start.push_back(path);
  if (opened.shift)
    for (const auto& name : opened.shift->held)
      if (name != opened.live && std::find(held_at_start.begin(), held_at_start.end(), name) == held_at_start.end())
        held_at_start.push_back(name);

  KV_INFO_UNLIMITED(kServiceTarget, "service logging to file", log::field("tag", role_tag),
                    log::field("path", opened.live), log::field("pid", win::GetCurrentProcessId()));
  log_build_identity();
  storage::warn_passed_over(folder.passed_over);
  if (folder.protect_error) {
    KV_WARN(kServiceTarget, "could not protect the log folder", log::field("error", *folder.protect_error),
            log::field("path", path));
  }
  if (opened.removed_link) {
    KV_WARN(kServiceTarget, "removed a link planted at the log's name; the log starts anew", log::field("path", path));
  }
  if (!held_at_start.empty() && opened.live_late) {
    KV_WARN(kServiceTarget, "stepped past log files that another process holds open; they stay as they are",
            log::field("held", joined_names(held_at_start)), log::field("path", opened.live),
            log::field("error", *opened.live_late));
  } else if (!held_at_start.empty()) {
    KV_WARN(kServiceTarget, "stepped past log files that another process holds open; they stay as they are",
            log::field("held", joined_names(held_at_start)), log::field("path", opened.live));
  }
  if (!opened.made_room.empty()) {
    KV_INFO(kServiceTarget, "every name of the log had a file; the oldest that nobody holds went to make room",
            log::field("removed", opened.made_room), log::field("path", opened.live));
  }
  if (!opened.rotation) {
    KV_WARN(kServiceTarget, "log rotation skipped \xE2\x80\x94 appending to the existing file",
            log::field("tag", role_tag), log::field("error", opened.rotation.error()));
  } else if (*opened.rotation) {
    KV_INFO(kServiceTarget, "rotated the previous log to .1 (startup size rotation)", log::field("tag", role_tag));
  }
}

}  // namespace

std::optional<LogGuard> init_service_logging(std::string_view role_tag, uint64_t cap) {
  const std::string path = log_path_for(role_tag);
  // Protecting the folder takes a link out of it: seen first, so the log can say so.
  const bool link_before = is_reparse_point(path);
  LogFolder folder;
  if (!prepare_log_folder(path, &folder)) return std::nullopt;
  const LogNames names{path, kLogBackups};
  OpenedLog opened = open_log_at_start(names, cap, link_before, folder.host_only);
  if (!opened.file) {
    (void)log::install(log::make_stderr_sink());
    // The machine's folder refuses every account but LocalSystem and the administrators: a
    // standard user's command logs to stderr as it must, which is no fault to warn about.
    const bool account_refused = !folder.host_only && !win::get_environment_variable("KELVARA_SERVICE_LOG") &&
                                 opened.file.error().os_code() == win::ERROR_ACCESS_DENIED;
    if (!account_refused)
      KV_WARN(kServiceTarget, "could not open the service log; using stderr", log::field("error", opened.file.error()),
              log::field("path", opened.live));
    return std::nullopt;
  }

  log::LogFileRoll roll;
  roll.cap = cap;
  roll.roll = RunningRoll{names, opened.live, cap, folder.host_only, std::string(role_tag)};
  auto sink = install_file_log(std::move(opened.file).value(), std::move(roll), path, role_tag);
  if (!sink) return std::nullopt;
  log_start_notes(role_tag, path, folder, opened);
  return LogGuard(std::move(sink));
}

void install_stdout_logger() {
  (void)log::install(log::make_stdout_sink());
  log_build_identity();
}

void log_build_identity() {
  KV_INFO_UNLIMITED(kHostVersionTarget, "[KL-HOST-SVC] kelvara-host-service build", log::field("version", kHostVersion),
                    log::field("build_sha", build_sha()), log::field("registers_as", host_version_text()));
}

}  // namespace kv::service
