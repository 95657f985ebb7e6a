/*
 * Starts, lists and reaps the simulated machine's processes, which are real Linux processes, each
 * described by a JSON row in a table under root(). launch_process has one spawner thread fork a
 * stub that waits on a control pipe; the row is written while it waits, and a 'g' byte then lets
 * it execute its program. Ends are noticed through pidfds, and the exit code is worked out from
 * the wait status together with the row. Changes to a row go through TableLock, since several
 * processes share the table. A row counts as live only while its pid and start time both match.
 */
#include "platform/sim/winsim_processes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "platform/sim/machine_file.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/types.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_session_table.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace kv::winsim {

namespace fs = std::filesystem;

namespace {

int64_t wall_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<uint32_t> parse_u32(std::string_view s) {
  // Ten digits are the most a 32-bit value needs, and the cap keeps v far from overflowing 64
  // bits. "4294967296" passes the length test and is refused by the range test below.
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::string base_name(std::string_view windows_path) {
  // Both separators count, and a path with neither is returned whole.
  const size_t cut = windows_path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? windows_path : windows_path.substr(cut + 1));
}

nlohmann::json optional_json(const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

nlohmann::json row_json(const ProcessRow& r) {
  return {{"pid", r.pid},
          {"image", r.image},
          {"name", r.name},
          {"command_line", r.command_line},
          {"user", r.user},
          {"session", r.session},
          {"parent", r.parent},
          {"job", optional_json(r.job)},
          {"start_time", r.start_time},
          {"creation_flags", r.creation_flags},
          {"desktop", r.desktop},
          {"created_at_us", r.created_at_us},
          {"exit_code", optional_json(r.exit_code)},
          {"terminate_code", optional_json(r.terminate_code)},
          {"exited_at_us", optional_json(r.exited_at_us)}};
}

std::optional<ProcessRow> row_from_json(const std::string& text) {
  // Parsing without exceptions turns a damaged file into a discarded value, so it reads as no row.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ProcessRow r;
  try {
    // pid is the one field a row must have. The others fall back to defaults when absent, but a
    // present field of the wrong type throws and the row is dropped, except for the optional ones,
    // which are type-checked first and left unset.
    r.pid = j.at("pid").get<uint32_t>();
    r.image = j.value("image", "");
    r.name = j.value("name", "");
    r.command_line = j.value("command_line", "");
    r.user = j.value("user", "");
    r.session = j.value("session", 0u);
    r.parent = j.value("parent", 0u);
    if (j.contains("job") && j["job"].is_string()) r.job = j["job"].get<std::string>();
    r.start_time = j.value("start_time", uint64_t{0});
    r.creation_flags = j.value("creation_flags", 0u);
    r.desktop = j.value("desktop", "");
    r.created_at_us = j.value("created_at_us", int64_t{0});
    if (j.contains("exit_code") && j["exit_code"].is_number()) r.exit_code = j["exit_code"].get<uint32_t>();
    if (j.contains("terminate_code") && j["terminate_code"].is_number())
      r.terminate_code = j["terminate_code"].get<uint32_t>();
    if (j.contains("exited_at_us") && j["exited_at_us"].is_number())
      r.exited_at_us = j["exited_at_us"].get<int64_t>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return r;
}

// /proc/<pid>/stat: the state letter and the start time (field 22).
struct LinuxStat {
  char state = '?';
  uint64_t start_time = 0;
};

std::optional<LinuxStat> read_linux_stat(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The command name in field 2 stands in parentheses and may itself hold spaces or ")", so fields
  // are counted from the last one: in "12 (a) b) S 1" the state is S.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  LinuxStat st;
  rest >> st.state;
  std::string field;
  for (int i = 4; i <= 21; ++i) rest >> field;  // fields 4 .. 21
  rest >> st.start_time;                         // field 22
  // A line that ended too early leaves the stream failed, so a half-read start time is never
  // returned.
  if (!rest) return std::nullopt;
  return st;
}

std::optional<std::string> environ_value(const std::string& environ, std::string_view name) {
  size_t start = 0;
  while (start < environ.size()) {
    size_t end = environ.find('\0', start);
    if (end == std::string::npos) end = environ.size();
    std::string_view entry(environ.data() + start, end - start);
    // The "=" must follow the name directly, so looking for USER does not match USERNAME=x. The
    // size test comes first to keep that index inside the entry. The first match wins.
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=')
      return std::string(entry.substr(name.size() + 1));
    start = end + 1;
  }
  return std::nullopt;
}

// Whether a process whose environment holds WINSIM_ROOT=`value` acts on the machine under
// `own_root`: a relative value is taken from that process's working folder, as the process
// takes it, and one folder named two ways (through a link) is one machine.
bool names_machine(const fs::path& proc, const std::string& value, const fs::path& own_root) {
  // A process with no WINSIM_ROOT arrives here as an empty value and belongs to no machine by this
  // test.
  if (value.empty()) return false;
  fs::path named(value);
  std::error_code ec;
  if (named.is_relative()) {
    const fs::path cwd = fs::read_symlink(proc / "cwd", ec);
    // If the working folder cannot be read, a relative root cannot be resolved and the process is
    // left out.
    if (ec) return false;
    named = cwd / named;
  }
  if (named == own_root) return true;
  // Differently spelled paths are compared by the folder they lead to; a folder that cannot be
  // looked up counts as another machine.
  return fs::equivalent(named, own_root, ec) && !ec;
}

// The rule of process_user() and process_session() applied to another process's
// environment.
ProcessIdentity identity_from_environ(uint32_t pid, const std::string& environ, std::string name) {
  ProcessIdentity id;
  id.pid = pid;
  id.name = std::move(name);
  id.user = std::string(kLocalSystem);
  // The order is the precedence: USERNAME counts only when WINSIM_PROCESS_USER is missing or
  // empty, and with neither set the user stays LocalSystem.
  for (const char* var : {"WINSIM_PROCESS_USER", "USERNAME"}) {
    if (auto v = environ_value(environ, var); v && !v->empty()) {
      id.user = is_local_system(*v) ? std::string(kLocalSystem) : *v;
      break;
    }
  }
  const auto s = environ_value(environ, "WINSIM_PROCESS_SESSION");
  const auto parsed = s ? parse_u32(*s) : std::nullopt;
  // A missing or unreadable session number falls back on the user: 0 for LocalSystem, 1 for anyone
  // else. The user must therefore be settled first.
  id.session = parsed ? *parsed : (is_local_system(id.user) ? 0 : 1);
  return id;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Read-modify-write of rows, across the threads and processes of the machine.
class TableLock {
 public:
  // The table's folder is not made: an update of a table that is gone does nothing.
  explicit TableLock(const fs::path& dir) : guard_(mu()) {
    // guard_ is taken before this, so threads of one process queue on the mutex and just one of
    // them goes on to the file lock. Closing the descriptor in the destructor drops the file lock
    // before the mutex is let go.
    fd_ = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  bool held() const { return fd_ >= 0; }
  ~TableLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  static std::mutex& mu() {
    // Never destroyed on purpose: the detached spawner thread may still update a row while the
    // process runs its exit-time destructors.
    static std::mutex* m = new std::mutex;
    return *m;
  }
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

fs::path row_file_in(const fs::path& dir, uint32_t pid) { return dir / (std::to_string(pid) + ".json"); }

std::optional<ProcessRow> read_row_in(const fs::path& dir, uint32_t pid) {
  const auto text = read_machine_file(row_file_in(dir, pid));
  if (!text) return std::nullopt;
  return row_from_json(*text);
}

// A row of the table in `dir`; nothing when the table or the row is not there. An update
// never makes a table's folder again: the background reaper records exits into machines
// whose tests may just have removed them.
template <class F>
void update_row_in(const fs::path& dir, uint32_t pid, F&& change) {
  TableLock lock(dir);
  if (!lock.held()) return;
  auto row = read_row_in(dir, pid);
  if (!row) return;
  // change returns whether the row is to be written, so a callback that finds nothing to do leaves
  // the file untouched. Reading and replacing under one lock keeps two updaters from losing each
  // other's fields.
  if (change(*row)) (void)replace_file_in_folder(row_file_in(dir, pid), row_json(*row).dump(2) + "\n");
}

template <class F>
void update_row(uint32_t pid, F&& change) {
  update_row_in(process_table_dir(), pid, std::forward<F>(change));
}

// Declared ahead because the spawner thread reaps into a given table before the definitions
// further down.
void record_exit_in(const fs::path& dir, uint32_t pid, uint32_t exit_code);
std::optional<uint32_t> reap_launched_in(const fs::path& dir, int pidfd, uint32_t pid, int timeout_ms);

}  // namespace

uint32_t process_session() {
  const char* v = std::getenv("WINSIM_PROCESS_SESSION");
  if (v && *v) {
    // A value that is no number is ignored, and the session then follows from the user, as it does
    // in identity_from_environ.
    if (auto s = parse_u32(v)) return *s;
  }
  return is_local_system(process_user()) ? 0 : 1;
}

fs::path process_table_dir() { return root() / "proc"; }
fs::path process_row_file(uint32_t pid) { return process_table_dir() / (std::to_string(pid) + ".json"); }
fs::path process_output_file(uint32_t pid) { return process_table_dir() / (std::to_string(pid) + ".out"); }

std::optional<ProcessRow> read_process_row(uint32_t pid) { return read_row_in(process_table_dir(), pid); }

Status write_process_row(const ProcessRow& row) {
  // Replaces the whole row and takes no TableLock, so it suits the making of a row; changing a few
  // fields of one that others may update goes through update_row.
  return replace_machine_file(process_row_file(row.pid), row_json(row).dump(2) + "\n");
}

std::vector<ProcessRow> process_rows() {
  std::vector<ProcessRow> rows;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(process_table_dir(), ec)) {
    const auto name = entry.path().filename().string();
    // Six characters are the shortest possible row name, one digit and ".json". The lock file and
    // the ".out" files in the same folder fall out here, and names that are no number just below.
    if (name.size() < 6 || name.substr(name.size() - 5) != ".json") continue;
    const auto pid = parse_u32(name.substr(0, name.size() - 5));
    if (!pid) continue;
    if (auto row = read_process_row(*pid)) rows.push_back(std::move(*row));
  }
  // Directory order is unspecified; sorting by pid gives callers a stable list.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return rows;
}

std::optional<uint64_t> linux_process_start_time(uint32_t pid) {
  const auto st = read_linux_stat(pid);
  // A zombie still has its /proc entry but has already ended, so it must not count as running.
  if (!st || st->state == 'Z' || st->state == 'X') return std::nullopt;
  return st->start_time;
}

bool process_row_live(const ProcessRow& row) {
  if (row.exit_code) return false;
  // Linux reuses pids, so a process found under this pid counts only if it started when the row
  // says. A recorded start time of 0, from a failed read at launch, therefore matches no ordinary
  // process.
  const auto t = linux_process_start_time(row.pid);
  return t && *t == row.start_time;
}

int exit_status_for_windows_code(uint32_t exit_code) {
  // A Linux exit status carries 8 bits, so a wider code is written to the row before the process
  // ends. For 259 the row gets 259 and the status is 3; reap_launched_in later joins the two by
  // their low byte.
  if (exit_code > 0xFFu) record_process_exit(static_cast<uint32_t>(::getpid()), exit_code);
  return static_cast<int>(exit_code & 0xFFu);
}

void record_process_exit(uint32_t pid, uint32_t exit_code) { record_exit_in(process_table_dir(), pid, exit_code); }

void record_terminate_code(uint32_t pid, uint32_t code) {
  update_row(pid, [&](ProcessRow& r) {
    // The first terminate code stands, and none is taken once an exit has been recorded.
    if (r.exit_code || r.terminate_code) return false;
    r.terminate_code = code;
    return true;
  });
}

void record_process_job(uint32_t pid, const std::string& job) {
  update_row(pid, [&](ProcessRow& r) {
    r.job = job;
    return true;
  });
}

uint32_t windows_exit_code(bool exited, int status_or_signal, std::optional<uint32_t> terminate_code) {
  // A normal exit wins over a terminate code, which matters just when a signal ended the process.
  // Without one, SIGSEGV gives the access violation code, SIGABRT gives 3 and other signals give
  // 1.
  if (exited) return static_cast<uint32_t>(status_or_signal) & 0xFF;
  if (terminate_code) return *terminate_code;
  if (status_or_signal == SIGSEGV) return 0xC0000005u;
  if (status_or_signal == SIGABRT) return 3;
  return 1;
}

std::optional<ProcessIdentity> identify_process(uint32_t pid) {
  // This process is answered from its live environment: /proc shows the environment as it was at
  // exec and would miss a later setenv.
  if (pid == static_cast<uint32_t>(::getpid())) {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ProcessIdentity{pid, ec ? std::string() : exe.filename().string(), process_user(), process_session(), false};
  }
  // The sources are tried from the most to the least specific: the session table, then a live row,
  // and last the process's own environment, for processes that were started without a row.
  const auto sessions = read_sessions();
  for (const auto& p : sessions.processes)
    if (p.pid == pid) return ProcessIdentity{p.pid, p.name, p.user, p.session, true};
  if (auto row = read_process_row(pid); row && process_row_live(*row))
    return ProcessIdentity{row->pid, row->name, row->user, row->session, false};
  if (!linux_process_start_time(pid)) return std::nullopt;
  const auto environ = read_machine_file("/proc/" + std::to_string(pid) + "/environ");
  if (!environ) return std::nullopt;
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return identity_from_environ(pid, *environ, ec ? std::string() : exe.filename().string());
}

std::vector<ProcessIdentity> machine_process_list() {
  std::vector<ProcessIdentity> out;
  for (const auto& row : process_rows())
    if (process_row_live(row)) out.push_back({row.pid, row.name, row.user, row.session, false});
  for (const auto& p : read_sessions().processes) out.push_back({p.pid, p.name, p.user, p.session, true});
  return out;
}

std::vector<ProcessIdentity> every_machine_process() {
  std::vector<ProcessIdentity> out = machine_process_list();
  std::set<uint32_t> seen;
  for (const auto& p : out) seen.insert(p.pid);
  // This process may have neither a row nor WINSIM_ROOT in its initial environment, so it is added
  // by hand. identify_process always has an answer for the caller's own pid, which makes the
  // dereference valid.
  const auto self = static_cast<uint32_t>(::getpid());
  if (seen.insert(self).second) out.push_back(*identify_process(self));
  const fs::path own_root = root();
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Nine digits at most keep the number within 32 bits, so the conversion below can neither
    // throw nor be cut short.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) continue;
    const auto pid = static_cast<uint32_t>(std::stoul(name));
    if (seen.count(pid)) continue;
    // Processes whose environment cannot be read, such as those of other users, are skipped.
    const auto environ = read_machine_file(it->path() / "environ");
    if (!environ || !names_machine(it->path(), environ_value(*environ, "WINSIM_ROOT").value_or(""), own_root))
      continue;
    if (!linux_process_start_time(pid)) continue;  // gone, or a zombie
    std::error_code link_ec;
    const auto exe = fs::read_symlink(it->path() / "exe", link_ec);
    seen.insert(pid);
    out.push_back(identity_from_environ(pid, *environ, link_ec ? std::string() : exe.filename().string()));
  }
  return out;
}

// ---- the spawner thread --------------------------------------------------------------

namespace {

// The one long-lived thread that forks every child of this process and reaps children
// whose handles are all closed.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* s = new Spawner;  // lives as long as the process
    return *s;
  }

  // Runs `work` on the spawner thread and waits for it.
  void run(const std::function<void()>& work) {
    // The job lives on the caller's stack and the queue holds a pointer to it, which is sound
    // because run does not return before done is set. Work must not call run itself: the spawner
    // thread would wait for itself for ever.
    Job job{&work};
    {
      std::lock_guard lock(mu_);
      queue_.push_back(&job);
    }
    wake();
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return job.done; });
  }

  // Until no orphan of `table` has ended without being recorded (or the limit passes).
  bool wait_ended(const fs::path& table, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    for (;;) {
      // An orphan still running does not count; the zero timeout only looks. The loop drops an
      // orphan from the list after its exit has been recorded, so an ended one still listed is one
      // not yet recorded.
      const bool waiting = std::any_of(orphans_.begin(), orphans_.end(), [&](const Orphan& o) {
        return o.table == table && launched_has_ended(o.pidfd, 0);
      });
      if (!waiting) return true;
      if (reaped_cv_.wait_until(lock, until) == std::cv_status::timeout) return false;
    }
  }

  // Takes over the pidfd, which the loop closes after reaping. The wake makes the loop rebuild its
  // poll set; otherwise it would go on sleeping without watching the new descriptor.
  void adopt(int pidfd, uint32_t pid) {
    // The machine is named now, on the caller's thread: this thread never reads the
    // environment, which a test changes between its machines.
    Orphan o{pidfd, pid, process_table_dir()};
    {
      std::lock_guard lock(mu_);
      orphans_.push_back(std::move(o));
    }
    wake();
  }

 private:
  struct Job {
    const std::function<void()>* work;
    bool done = false;
  };
  struct Orphan {
    int pidfd;
    uint32_t pid;
    fs::path table;  // the process table of the machine that made it
  };

  Spawner() {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The thread lasts as long as the process, and forking depends on it: the parent-death signal
    // a stub sets fires when the thread that forked it ends, so forking on a short-lived thread
    // would kill the child early.
    std::thread([this] { loop(); }).detach();
  }

  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }

  void loop() {
    ::pthread_setname_np(::pthread_self(), "winsim-spawner");
    // The poll set and the orphans it watches are members, not locals: this thread is never
    // joined, and a buffer held only by its stack while it waits in poll was reported as
    // leaked when the process ended.
    std::vector<pollfd>& fds = poll_fds_;
    std::vector<Orphan>& orphans = polled_orphans_;
    for (;;) {
      fds.assign({{wake_fd_, POLLIN, 0}});
      {
        // The list is copied so that poll can sleep without the mutex, which run and adopt need.
        std::lock_guard lock(mu_);
        orphans = orphans_;
      }
      for (const auto& o : orphans) fds.push_back({o.pidfd, POLLIN, 0});
      const int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0 && errno != EINTR) continue;
      if (fds[0].revents) {
        uint64_t count;
        // One read clears the counter, so several wakes can arrive as one. That is why the loop
        // below empties the whole queue instead of taking a single job.
        [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
      }
      for (;;) {
        Job* job = nullptr;
        {
          std::lock_guard lock(mu_);
          if (queue_.empty()) break;
          job = queue_.front();
          queue_.pop_front();
        }
        (*job->work)();
        {
          // Setting done under the mutex keeps run from missing the notification between its test
          // and its wait. Once the lock is dropped, run may return and the job is gone, so it is
          // not touched again.
          std::lock_guard lock(mu_);
          job->done = true;
        }
        done_cv_.notify_all();
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        // fds[0] is the wake descriptor, so entry i belongs to orphan i - 1 of the copy polled in
        // this round.
        const Orphan o = orphans[i - 1];
        (void)reap_launched_in(o.table, o.pidfd, o.pid, 0);
        {
          // Dropping the entry and closing its descriptor under one lock means wait_ended never
          // polls a closed descriptor, or a new one that was given the same number.
          std::lock_guard lock(mu_);
          std::erase_if(orphans_, [&](const Orphan& x) { return x.pidfd == o.pidfd; });
          ::close(o.pidfd);
        }
        reaped_cv_.notify_all();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable done_cv_;
  std::condition_variable reaped_cv_;
  std::deque<Job*> queue_;
  std::vector<Orphan> orphans_;
  int wake_fd_ = -1;
  // The loop thread's own.
  std::vector<pollfd> poll_fds_;
  std::vector<Orphan> polled_orphans_;
};

// A descriptor moved to 10 or above (so the child's dup2 onto 3..5 never clobbers it).
int high_fd(int fd) {
  if (fd < 0 || fd >= 10) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

void append_decimal(char*& p, unsigned long v) {
  char digits[24];
  int n = 0;
  // Digits come out last first and are then copied in reverse; the do loop makes 0 write one
  // digit. It stands in for snprintf, which is not async-signal-safe, and adds no terminator.
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *p++ = digits[--n];
}

uint32_t launch_error(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR: return win::ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return win::ERROR_ACCESS_DENIED;
    case ENOMEM:
    case EAGAIN: return win::ERROR_NOT_ENOUGH_MEMORY;
    // Whatever has no closer match, such as ENOEXEC or the EIO that launch_process uses for a
    // failed "go", is reported as a bad executable.
    default: return 193;  // ERROR_BAD_EXE_FORMAT
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // The -1 makes a second close harmless and also tells join_launched and resume_launched that the
  // child is no longer held.
  fd = -1;
}

// The child between fork and exec: only async-signal-safe calls.
[[noreturn]] void child_stub(const char* program, char* const* argv, char* const* envp, const char* out_prefix,
                             pid_t parent, int ctl, int ack, int status, const int* stdio, const int* inherited,
                             int* moved, int inherited_count) {
  ::setsid();
  // Standard input starts as /dev/null and output as the process's own ".out" file; descriptors
  // the launcher supplied replace them one by one below.
  const int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull >= 0) ::dup2(devnull, 0);
  char path[PATH_MAX];
  char* p = path;
  const size_t prefix_len = std::strlen(out_prefix);
  // The 32 spare bytes hold the pid's digits and the suffix. With a longer prefix no output file
  // is opened and the output descriptors stay as they were inherited.
  if (prefix_len + 32 < sizeof path) {
    std::memcpy(p, out_prefix, prefix_len);
    p += prefix_len;
    append_decimal(p, static_cast<unsigned long>(::getpid()));
    // Five bytes, because the terminating zero is copied too.
    std::memcpy(p, ".out", 5);
    const int out = ::open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
  }
  for (int i = 0; i < 3; ++i)
    if (stdio[i] >= 0) ::dup2(stdio[i], i);
  ::dup2(ctl, 3);
  ::dup2(ack, 4);
  ::dup2(status, 5);
  // The inherited descriptors go to 6 and up: each is first moved above that range, so no
  // placement overwrites one not yet placed.
  const int first_free = 6 + inherited_count;
  for (int i = 0; i < inherited_count; ++i) moved[i] = ::fcntl(inherited[i], F_DUPFD, first_free);
  for (int i = 0; i < inherited_count; ++i)
    if (moved[i] >= 0) ::dup2(moved[i], 6 + i);
  ::syscall(SYS_close_range, static_cast<unsigned>(first_free), ~0u, 0u);
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(3, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file means the launcher let go of the control pipe or died, so the stub ends without
    // running anything. It can arrive only because the stub's own copy of the write end is gone
    // after the descriptor shuffle above.
    if (n <= 0) ::_exit(1);
    if (c == 'j') {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before the death signal was set, that signal will never come. The
      // changed parent pid shows it, and the stub ends instead of answering.
      if (::getppid() != parent) ::_exit(1);
      [[maybe_unused]] ssize_t w = ::write(4, "k", 1);
    } else if (c == 'g') {
      break;
    }
  }
  ::close(3);
  ::close(4);
  ::fcntl(5, F_SETFD, FD_CLOEXEC);
  ::execve(program, argv, envp);
  // Reached only when execve failed. On success descriptor 5 closes itself at exec and the
  // launcher reads end of file; here it gets the errno instead, which is how read_exec_status
  // tells the two apart.
  const int e = errno;
  [[maybe_unused]] ssize_t w = ::write(5, &e, sizeof e);
  ::_exit(127);
}

Status write_byte(int fd, char c) {
  for (;;) {
    const ssize_t n = ::write(fd, &c, 1);
    if (n == 1) return ok();
    if (n < 0 && errno == EINTR) continue;
    return Error::os(win::ERROR_INVALID_HANDLE);
  }
}

// Waits for the child's word after "go": 0 when it executed its program, else the errno
// of the failed exec.
int read_exec_status(int fd) {
  int e = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &e, sizeof e);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof e) ? e : 0;
  }
}

}  // namespace

Result<LaunchedProcess> launch_process(LaunchSpec spec) {
  struct stat st {};
  // Checked before forking, so a missing program or a folder is refused without leaving a row
  // behind.
  if (::stat(spec.program.c_str(), &st) != 0) return Error::os(launch_error(errno));
  if (!S_ISREG(st.st_mode)) return Error::os(win::ERROR_ACCESS_DENIED);
  // Windows has no execute bit: a file written by the machine's own calls (a copied
  // executable) runs as it is. Files of the machine's drives get the bit when run.
  if (::access(spec.program.c_str(), X_OK) != 0) {
    // A plain text prefix, so it covers each folder under root() whose name begins with "drive_".
    // A program outside them is not changed and has to be executable already.
    const std::string drives = (root() / "drive_").string();
    if (spec.program.string().rfind(drives, 0) != 0 || ::chmod(spec.program.c_str(), st.st_mode | S_IXUSR) != 0)
      return Error::os(win::ERROR_ACCESS_DENIED);
  }

  std::error_code ec;
  fs::create_directories(process_table_dir(), ec);
  const std::string program = spec.program.string();
  const std::string out_prefix = (process_table_dir() / "").string();
  // The pointers refer to strings in spec, which this function owns and keeps until the fork. Both
  // arrays are built beforehand because the child must not allocate.
  std::vector<char*> argv;
  for (auto& a : spec.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : spec.env) envp.push_back(e.data());
  envp.push_back(nullptr);

  LaunchedProcess out;
  int status_fd = -1;
  int fork_errno = 0;
  // run returns after the work is done, so the lambda can safely fill these locals by reference.
  Spawner::get().run([&] {
    int ctl[2], ack[2], status[2];
    if (::pipe2(ctl, O_CLOEXEC) != 0) {
      fork_errno = errno;
      return;
    }
    if (::pipe2(ack, O_CLOEXEC) != 0) {
      fork_errno = errno;
      ::close(ctl[0]), ::close(ctl[1]);
      return;
    }
    if (::pipe2(status, O_CLOEXEC) != 0) {
      fork_errno = errno;
      ::close(ctl[0]), ::close(ctl[1]), ::close(ack[0]), ::close(ack[1]);
      return;
    }
    for (int* fd : {&ctl[0], &ctl[1], &ack[0], &ack[1], &status[0], &status[1]}) *fd = high_fd(*fd);
    int stdio[3] = {-1, -1, -1};
    // The caller's descriptors may themselves be numbered 0 to 5, where the child's dup2 calls
    // would overwrite them before use; copies at 10 or above are out of the way.
    for (int i = 0; i < 3; ++i)
      if (spec.stdio[i] >= 0) stdio[i] = ::fcntl(spec.stdio[i], F_DUPFD_CLOEXEC, 10);
    std::vector<int> inherited;
    for (const int fd : spec.inherited)
      if (const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 10); copy >= 0) inherited.push_back(copy);
    std::vector<int> moved(inherited.size() + 1);  // the child's scratch: it may not allocate
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
      child_stub(program.c_str(), argv.data(), envp.data(), out_prefix.c_str(), parent, ctl[0], ack[1], status[1], stdio,
                 inherited.data(), moved.data(), static_cast<int>(inherited.size()));
    for (int fd : stdio)
      if (fd >= 0) ::close(fd);
    // The parent has to drop its copies of the child's ends as well, above all the status write
    // end: read_exec_status waits for end of file, which cannot come while any copy stays open.
    for (int fd : inherited) ::close(fd);
    ::close(ctl[0]);
    ::close(ack[1]);
    ::close(status[1]);
    if (pid < 0) {
      fork_errno = errno;
      ::close(ctl[1]), ::close(ack[0]), ::close(status[0]);
      return;
    }
    out.pid = static_cast<uint32_t>(pid);
    out.pidfd = pidfd_open(pid);
    out.control_fd = ctl[1];
    out.ack_fd = ack[0];
    status_fd = status[0];
  });
  if (fork_errno) return Error::os(launch_error(fork_errno));

  spec.row.pid = out.pid;
  // Read while the stub is still held, so the process is sure to be there. exec keeps both pid and
  // start time, and the row goes on matching once the program runs.
  spec.row.start_time = linux_process_start_time(out.pid).value_or(0);
  spec.row.created_at_us = wall_now_us();
  if (spec.row.name.empty()) spec.row.name = base_name(spec.row.image);
  (void)write_process_row(spec.row);

  if (spec.suspended) {
    // A held child reports nothing back after "go": a failed exec ends it.
    ::close(status_fd);
    // control_fd and ack_fd stay open for the caller, who can join the child, then resume or
    // abandon it.
    return out;
  }
  const Status go = write_byte(out.control_fd, 'g');
  close_fd(out.control_fd);
  close_fd(out.ack_fd);
  const int exec_errno = go ? read_exec_status(status_fd) : EIO;
  ::close(status_fd);
  // The failed child is waited for and reaped, so no zombie stays. Its row remains, marked as
  // ended: with exit code 127 when the exec was what failed.
  if (exec_errno != 0) {
    (void)reap_launched(out.pidfd, out.pid, -1);
    close_fd(out.pidfd);
    return Error::os(launch_error(exec_errno));
  }
  return out;
}

Status join_launched(LaunchedProcess& p) {
  // The stub listens for 'j' only until it is let go, so a child already running cannot be joined
  // this way.
  if (p.control_fd < 0) return Error::os(win::ERROR_ACCESS_DENIED);
  KV_TRY(write_byte(p.control_fd, 'j'));
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(p.ack_fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // The stub answers 'k' after setting its death signal and checking its parent, so success
    // means both are done before the program can start.
    if (n == 1 && c == 'k') return ok();
    return Error::os(win::ERROR_ACCESS_DENIED);  // the stub ended: its parent was gone
  }
}

Status resume_launched(LaunchedProcess& p) {
  // A child already let go needs nothing, so resuming twice succeeds.
  if (p.control_fd < 0) return ok();
  const Status go = write_byte(p.control_fd, 'g');
  close_fd(p.control_fd);
  close_fd(p.ack_fd);
  return go;
}

void abandon_launched(LaunchedProcess& p) {
  // Closing the pipe gives a held stub end of file, and it exits with 1 without running its
  // program. After a resume both descriptors are -1 and nothing happens.
  close_fd(p.control_fd);
  close_fd(p.ack_fd);
}

bool launched_has_ended(int pidfd, int timeout_ms) {
  pollfd fd{pidfd, POLLIN, 0};
  for (;;) {
    // A pidfd turns readable when its process ends, even before it is reaped. A timeout of 0 only
    // looks, and -1 waits without limit; an interrupted wait starts again with the full timeout.
    const int n = ::poll(&fd, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

namespace {

void record_exit_in(const fs::path& dir, uint32_t pid, uint32_t exit_code) {
  update_row_in(dir, pid, [&](ProcessRow& r) {
    // The first exit recorded stands, so a wide code the process wrote for itself is not replaced
    // by its low byte.
    if (r.exit_code) return false;
    r.exit_code = exit_code;
    r.exited_at_us = wall_now_us();
    return true;
  });
}

std::optional<uint32_t> reap_launched_in(const fs::path& dir, int pidfd, uint32_t pid, int timeout_ms) {
  if (!launched_has_ended(pidfd, timeout_ms)) return std::nullopt;
  siginfo_t info{};
  int r;
  do {
    // info starts zeroed and WNOHANG leaves si_pid at 0 when there is nothing to collect, which
    // the test below relies on.
    r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
  } while (r < 0 && errno == EINTR);
  const auto row = read_row_in(dir, pid);
  if (r < 0 || info.si_pid == 0) {
    // Not our child (or already reaped): what the table says.
    if (row && row->exit_code) return row->exit_code;
    // With no exit code in the row, the code it was terminated with is the best answer, and 1 when
    // there is none.
    return row && row->terminate_code ? *row->terminate_code : 1u;
  }
  const bool exited = info.si_code == CLD_EXITED;
  // The status gives the low byte first. If the row already holds 259 and the status is 3, the low
  // bytes agree and 259 is returned; a recorded code with another low byte is not used.
  uint32_t code = windows_exit_code(exited, info.si_status, row ? row->terminate_code : std::nullopt);
  // A code wider than a byte, recorded by the process itself before it ended.
  if (exited && row && row->exit_code && (*row->exit_code & 0xFFu) == static_cast<uint32_t>(info.si_status))
    code = *row->exit_code;
  record_exit_in(dir, pid, code);
  return code;
}

}  // namespace

std::optional<uint32_t> reap_launched(int pidfd, uint32_t pid, int timeout_ms) {
  return reap_launched_in(process_table_dir(), pidfd, pid, timeout_ms);
}

void adopt_orphan(int pidfd, uint32_t pid) {
  // Without a pidfd there is nothing to poll, so such a process is not adopted.
  if (pidfd < 0) return;
  Spawner::get().adopt(pidfd, pid);
}

bool wait_for_ended_orphans(std::chrono::milliseconds limit) {
  // Waits just for orphans of the machine that root() names now, not for those of other machines
  // this process has used.
  return Spawner::get().wait_ended(process_table_dir(), limit);
}

std::vector<uint32_t> kill_live_machine_processes() {
  std::vector<uint32_t> killed;
  for (const auto& row : process_rows()) {
    // The stub's setsid made its pid a process group too, so the group is killed along with
    // children that stayed in it. The second kill covers a stub that has not reached setsid yet.
    if (!process_row_live(row)) continue;
    ::kill(-static_cast<pid_t>(row.pid), SIGKILL);
    ::kill(static_cast<pid_t>(row.pid), SIGKILL);
    killed.push_back(row.pid);
  }
  return killed;
}

std::vector<uint32_t> end_user_processes_at_logoff(uint32_t session, std::string_view user) {
  std::vector<uint32_t> ended;
  for (const auto& row : process_rows()) {
    // The caller's own process is passed over, so that it can finish the logoff and return the
    // list.
    if (row.session != session || !ascii_iequals(row.user, user) || row.pid == uint32_t(::getpid())) continue;
    if (!process_row_live(row)) continue;
    // Recorded before the kill: whoever reaps the process takes the code from the row, and a
    // reaper that came first would find none and report 1.
    record_terminate_code(row.pid, kLogoffExitCode);
    ::kill(static_cast<pid_t>(row.pid), SIGKILL);
    ended.push_back(row.pid);
  }
  return ended;
}

}  // namespace kv::winsim
