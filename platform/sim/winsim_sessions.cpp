/*
 * Turns session and synthetic process changes into whole-file transactions: update_sessions takes
 * an exclusive lock, reads the state, runs a lambda on the copy in memory and writes the copy back
 * if the lambda succeeded. Queries read without taking the lock, since the file is replaced whole.
 * Work outside the sessions file, such as making a profile or ending a user's processes, follows
 * once update_sessions has returned and the lock is released.
 */
#include "platform/sim/winsim_sessions.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include "platform/sim/machine_file.hpp"
#include "platform/base/utf.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_processes.hpp"

namespace kv::winsim {

namespace fs = std::filesystem;

namespace {

// The lock sits on its own file because sessions.json is replaced by a rename: a lock on that
// would stay with the replaced file, and a later opener would lock a different one.
fs::path lock_file() { return root() / "machine" / "sessions.lock"; }

// Holds the machine's session lock (an advisory lock on a file of its own).
class SessionsLock {
 public:
  // Waits until the current holder lets go. Each object opens the file anew, so a second one in
  // the same process would wait for the first: a change running under update_sessions must not
  // start another update.
  SessionsLock() {
    std::error_code ec;
    fs::create_directories(lock_file().parent_path(), ec);
    // An flock lasts while a copy of its descriptor is open, so O_CLOEXEC keeps a program started
    // meanwhile from holding the lock on.
    fd_ = ::open(lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  // Closing the descriptor also releases the lock.
  ~SessionsLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  SessionsLock(const SessionsLock&) = delete;
  SessionsLock& operator=(const SessionsLock&) = delete;

 private:
  int fd_ = -1;
};

// Reads, changes and writes the state under the lock.
template <class F>
Status update_sessions(F&& change) {
  // Declared first so that it is destroyed last, after write_sessions has finished.
  SessionsLock lock;
  MachineSessions m = read_sessions();
  // A failing change returns here, before the write, so a half-made change never reaches the file.
  KV_TRY(change(m));
  return write_sessions(m);
}

// The pointer goes into m.sessions, so it must not be used after the vector grows or is sorted.
SessionState* find_mut(MachineSessions& m, uint32_t id) {
  for (auto& s : m.sessions)
    if (s.id == id) return &s;
  return nullptr;
}

Error unknown_session(uint32_t id) { return Error("no session " + std::to_string(id) + " on this machine"); }

Status check_user_name(std::string_view user) {
  if (user.empty() || !utf8_valid(user)) return Error("invalid user name " + debug_quote(user));
  // The unsigned type matters: as signed chars, the UTF-8 bytes of "é" (C3 A9) would be negative
  // and be refused as control characters.
  for (unsigned char c : user)
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/') return Error("invalid user name " + debug_quote(user));
  return ok();
}

Result<SessionState*> interactive(MachineSessions& m, uint32_t id) {
  if (id == 0) return Error("session 0 is the services' session; it has no console, user or desktop");
  auto* s = find_mut(m, id);
  if (!s) return unknown_session(id);
  return s;
}

}  // namespace

Status ensure_sessions() {
  SessionsLock lock;
  // Checked under the lock, so that two starts at once cannot both find the file absent and the
  // later one overwrite changes made in between.
  if (read_machine_file(sessions_file())) return ok();
  return write_sessions(fresh_machine_sessions());
}

uint32_t active_console_session() { return read_sessions().active_console; }

std::optional<SessionState> session_state(uint32_t id) {
  // Session 0 has no row in the file, so its state is made up here.
  if (id == 0) return SessionState{0, "", "", false, 0};
  const auto m = read_sessions();
  if (const auto* s = m.find(id)) return *s;
  return std::nullopt;
}

Status add_session(uint32_t id, std::optional<std::string> user) {
  // 0xFFFFFFFF is refused too, because as active_console it means that no session is at the
  // console.
  if (id == 0 || id == kNoConsoleSession) return Error("session " + std::to_string(id) + " cannot be added");
  if (user) KV_TRY(check_user_name(*user));
  KV_TRY(update_sessions([&](MachineSessions& m) -> Status {
    if (m.find(id)) return Error("session " + std::to_string(id) + " already exists");
    SessionState s;
    s.id = id;
    s.user = user.value_or("");
    s.desktop = user ? std::string(kDefaultDesktop) : std::string(kWinlogonDesktop);
    s.connected = false;  // not at the console until switched to
    m.sessions.push_back(std::move(s));
    // Keeps the order by id that MachineSessions promises.
    std::sort(m.sessions.begin(), m.sessions.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    m.processes.push_back({m.next_synthetic_pid, "winlogon.exe", id, std::string(kLocalSystem)});
    // A step of 4 keeps the ids multiples of 4: 5,000,000, then 5,000,004. Removing a row does not
    // turn the counter back.
    m.next_synthetic_pid += 4;
    return ok();
  }));
  return user ? ensure_user_profile(*user) : ok();
}

Status logon_session(uint32_t id, std::string_view user) {
  KV_TRY(check_user_name(user));
  KV_TRY(update_sessions([&](MachineSessions& m) -> Status {
    KV_TRY_ASSIGN(auto* s, interactive(m, id));
    s->user = std::string(user);
    s->desktop = std::string(kDefaultDesktop);
    return ok();
  }));
  return ensure_user_profile(user);
}

Status logoff_session(uint32_t id) {
  std::string was;
  KV_TRY(update_sessions([&](MachineSessions& m) -> Status {
    KV_TRY_ASSIGN(auto* s, interactive(m, id));
    // Takes the name before clearing it, as both the row removal below and the call after the
    // update need it.
    was = std::exchange(s->user, std::string());
    s->desktop = std::string(kWinlogonDesktop);
    // The user's own rows in the session go with the logon.
    std::erase_if(m.processes, [&](const SyntheticProcess& p) {
      return !was.empty() && p.session == id && ascii_iequals(p.user, was);
    });
    return ok();
  }));
  // A logoff ends what the user still runs in the session.
  if (!was.empty()) end_user_processes_at_logoff(id, was);
  return ok();
}

Status switch_console_session(std::optional<uint32_t> id) {
  return update_sessions([&](MachineSessions& m) -> Status {
    SessionState* target = nullptr;
    if (id) {
      KV_TRY_ASSIGN(target, interactive(m, *id));
    }
    // With session 1 at the console, a switch to 2 disconnects 1 and connects 2, and a switch to
    // none only disconnects 1. When no session is at the console, find_mut returns null and
    // nothing is disconnected.
    if (auto* old = find_mut(m, m.active_console); old && old != target) old->connected = false;
    if (target) target->connected = true;
    m.active_console = id.value_or(kNoConsoleSession);
    return ok();
  });
}

Status lock_session(uint32_t id) {
  return update_sessions([&](MachineSessions& m) -> Status {
    KV_TRY_ASSIGN(auto* s, interactive(m, id));
    s->desktop = std::string(kWinlogonDesktop);
    return ok();
  });
}

Status unlock_session(uint32_t id) {
  return update_sessions([&](MachineSessions& m) -> Status {
    KV_TRY_ASSIGN(auto* s, interactive(m, id));
    // Without a user the session has to stay on the Winlogon desktop.
    if (s->user.empty()) return Error("nobody is logged on in session " + std::to_string(id));
    s->desktop = std::string(kDefaultDesktop);
    return ok();
  });
}

Result<uint32_t> add_synthetic_process(std::string_view name, uint32_t session, std::optional<std::string> user) {
  if (name.empty() || !utf8_valid(name) || name.find_first_of("\\/") != std::string_view::npos)
    return Error("invalid image name " + debug_quote(name));
  if (user) KV_TRY(check_user_name(*user));
  uint32_t pid = 0;
  KV_TRY(update_sessions([&](MachineSessions& m) -> Status {
    // Session 0 is let through by hand, since m.find would not know it.
    if (session != 0 && !m.find(session)) return unknown_session(session);
    pid = m.next_synthetic_pid;
    m.next_synthetic_pid += 4;
    m.processes.push_back({pid, std::string(name), session, user.value_or(std::string(kLocalSystem))});
    return ok();
  }));
  return pid;
}

Status remove_synthetic_process(uint32_t pid) {
  return update_sessions([&](MachineSessions& m) -> Status {
    const auto before = m.processes.size();
    std::erase_if(m.processes, [&](const SyntheticProcess& p) { return p.pid == pid; });
    // An unchanged size means that no row had this pid; the error also skips the write.
    if (m.processes.size() == before) return Error("no synthetic process " + std::to_string(pid));
    return ok();
  });
}

Status record_secure_attention(uint32_t session) {
  return update_sessions([&](MachineSessions& m) -> Status {
    KV_TRY_ASSIGN(auto* s, interactive(m, session));
    // Counted under the lock, so that sequences sent at the same moment each add one.
    ++s->sas_count;
    s->desktop = std::string(kWinlogonDesktop);
    return ok();
  });
}

uint64_t sas_count(uint32_t session) {
  const auto m = read_sessions();
  const auto* s = m.find(session);
  return s ? s->sas_count : 0;
}

}  // namespace kv::winsim
