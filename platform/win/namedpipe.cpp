/*
 * Carries Windows named pipes over Unix stream sockets. A pipe name is resolved to a socket path
 * and to a state file; the server keeps the state file exclusively locked, so the lock shows that
 * the pipe is alive while the contents hold its access list as SDDL text. A client reads that
 * list, checks its rights against it and only then connects, and both ends exchange bytes through
 * PipeHandle. A server has to hold the lock before it touches the list or the socket, and it
 * removes the socket before giving the lock up.
 */
#include "platform/win/namedpipe.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/win/fileapi.hpp"
#include "platform/win/heap.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/base/utf.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"

namespace kv::win {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// Reports one code both ways, as the thread's last error and in the returned Error, so Win32-style
// callers and Result callers see the same failure.
Error pipe_fail(DWORD code) {
  SetLastError(code);
  return Error::os(code);
}

bool is_sep(char c) { return c == '\\' || c == '/'; }

// The name's components below \\.\pipe\ with "." and ".." resolved.
Result<std::vector<std::string>> pipe_components(std::string_view path) {
  // Also guarantees that the path is longer than the prefix, so the substr below stays in range.
  if (!is_pipe_path(path)) return pipe_fail(ERROR_INVALID_NAME);
  std::string_view rest = path.substr(kPipePrefix.size());
  std::vector<std::string> parts;
  std::string comp;
  // Ends the component collected so far. Empty ones (from doubled separators) and "." vanish, ".."
  // removes the one before it, and false means that ".." would climb above \\.\pipe\.
  auto flush = [&]() -> bool {
    if (comp.empty() || comp == ".") {
    } else if (comp == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else {
      parts.push_back(comp);
    }
    comp.clear();
    return true;
  };
  for (char c : rest) {
    if (is_sep(c)) {
      if (!flush()) return pipe_fail(ERROR_INVALID_NAME);
    } else {
      comp.push_back(c);
    }
  }
  // The last component has no separator after it, so it is flushed here. \\.\pipe\a\..\b gives
  // {"b"}, while \\.\pipe\a\.. leaves nothing and is refused.
  if (!flush() || parts.empty()) return pipe_fail(ERROR_INVALID_NAME);
  return parts;
}

struct PipeLocation {
  std::string name;       // \\.\pipe\ and the resolved components
  std::string socket;     // where the socket lies
  std::string state;      // the access list, locked while a server holds the pipe
  // Creating such a pipe takes an administrator or an elevated process.
  bool protected_admin = false;
};

// Builds the name from the resolved components, so different spellings meet at one socket and one
// lock: both \\.\pipe\a\b and //./PIPE/a/x/../b give the name \\.\pipe\a\b and the state file
// pipe-state/a/b.acl under the simulator's root. The case of the components is kept.
Result<PipeLocation> locate(std::string_view path) {
  KV_TRY_ASSIGN(auto parts, pipe_components(path));
  PipeLocation loc;
  loc.name = std::string(kPipePrefix);
  std::string rel;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) {
      loc.name += "\\";
      rel += "/";
    }
    loc.name += parts[i];
    rel += parts[i];
  }
  loc.socket = winsim::host_path(loc.name).string();
  loc.state = (winsim::root() / "pipe-state" / (rel + ".acl")).string();
  // Looks at the resolved components, so a detour such as x\..\ProtectedPrefix\Administrators\p
  // does not get round the check.
  loc.protected_admin = parts.size() >= 2 && ascii_iequals(parts[0], "ProtectedPrefix") && ascii_iequals(parts[1], "Administrators");
  // >= and not >, because sun_path also needs room for the terminating zero; socket_address()
  // copies without a check of its own.
  if (loc.socket.size() >= sizeof(sockaddr_un{}.sun_path)) return pipe_fail(ERROR_FILENAME_EXCED_RANGE);
  return loc;
}

// Windows has no SIGPIPE: a write to a pipe whose other end is gone fails with
// ERROR_NO_DATA. A process that uses pipes therefore ignores the signal (also for writes
// through a File opened on a pipe).
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Only the default action is replaced; a handler that the program installed for SIGPIPE stays
    // in place.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &ign, nullptr);
    }
  });
}

// Both the client and the server pass through here before they connect or bind, which makes it the
// place to turn SIGPIPE off.
sockaddr_un socket_address(const std::string& path) {
  ignore_sigpipe();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());  // locate() checked the length
  return a;
}

// ---- access lists --------------------------------------------------------------------

constexpr DWORD kRead = 1, kWrite = 2;

// One entry of the list, reduced to the two rights that matter to a pipe; allow is false for a
// deny entry.
struct AclEntry {
  bool allow = true;
  DWORD rights = 0;  // kRead | kWrite
  std::string trustee;  // a SID string
};

struct Acl {
  bool null_dacl = false;  // no access control at all
  std::vector<AclEntry> entries;
};

// Turns SDDL's two-letter aliases into SID strings, since access_granted() compares trustees as
// exact text. Anything else, such as a full "S-1-..." string, passes through unchanged.
std::string trustee_sid(std::string_view t) {
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"SY", "S-1-5-18"}, {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}, {"WD", "S-1-1-0"},
      {"AU", "S-1-5-11"}, {"IU", "S-1-5-4"},      {"AN", "S-1-5-7"},      {"LS", "S-1-5-19"},
      {"NS", "S-1-5-20"}, {"CO", "S-1-3-0"},      {"BG", "S-1-5-32-546"}, {"PU", "S-1-5-32-547"},
  };
  for (const auto& [alias, sid] : kAliases)
    if (t == alias) return std::string(sid);
  return std::string(t);
}

// Reduces an SDDL rights field, either a hexadecimal mask or a run of two-letter codes, to kRead
// and kWrite. "0xC0000000" and "GRGW" both give kRead | kWrite; an empty field gives no rights,
// and nullopt means the text is malformed.
std::optional<DWORD> parse_rights(std::string_view r) {
  if (r.size() > 2 && r[0] == '0' && (r[1] == 'x' || r[1] == 'X')) {
    DWORD m = 0;
    for (char c : r.substr(2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
      m = m * 16 + static_cast<DWORD>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    DWORD out = 0;
    if (m & (0x10000000u | 0x80000000u | 0x1u)) out |= kRead;   // GENERIC_ALL, GENERIC_READ, FILE_READ_DATA
    if (m & (0x10000000u | 0x40000000u | 0x2u)) out |= kWrite;  // GENERIC_ALL, GENERIC_WRITE, FILE_WRITE_DATA
    return out;
  }
  // Codes are exactly two letters, so an odd length cannot be split into them.
  if (r.size() % 2) return std::nullopt;
  DWORD out = 0;
  for (size_t i = 0; i < r.size(); i += 2) {
    const std::string_view code = r.substr(i, 2);
    if (code == "GA" || code == "FA") out |= kRead | kWrite;
    else if (code == "GR" || code == "FR") out |= kRead;
    else if (code == "GW" || code == "FW") out |= kWrite;
    else if (code == "GX" || code == "FX" || code == "RC" || code == "SD" || code == "WD" || code == "WO" ||
             code == "RP" || code == "WP" || code == "CC" || code == "DC" || code == "LC" || code == "SW" ||
             code == "LO" || code == "DT" || code == "CR") {
    } else {
      // An unknown code fails the whole field. Skipping it could weaken a deny entry without
      // notice, whereas the known codes above that concern neither reading nor writing are
      // accepted and add nothing.
      return std::nullopt;
    }
  }
  return out;
}

// The DACL part of an SDDL text: "D:" with its flags and "(A;;rights;;;trustee)" entries.
std::optional<Acl> parse_sddl_dacl(std::string_view sddl) {
  Acl acl;
  // Owner and group parts may come before the DACL, so the search does not expect it at the start.
  const size_t d = sddl.find("D:");
  if (d == std::string_view::npos) {
    acl.null_dacl = true;  // no DACL given: nothing is checked
    return acl;
  }
  std::string_view s = sddl.substr(d + 2);
  if (s.substr(0, 17) == "NO_ACCESS_CONTROL") {
    acl.null_dacl = true;
    return acl;
  }
  while (!s.empty() && s[0] != '(' && s[0] != 'S' && s[0] != 'O' && s[0] != 'G') s.remove_prefix(1);  // P, AI, AR
  // One entry per pass; the loop ends at the first character that does not open an entry, such as
  // the "S:" of a following SACL.
  while (!s.empty() && s[0] == '(') {
    const size_t end = s.find(')');
    if (end == std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> f;
    std::string_view body = s.substr(1, end - 1);
    // Splits at semicolons and keeps empty fields, because the position gives a field its meaning:
    // "A;;GR;;;WD" becomes "A", "", "GR", "", "", "WD".
    for (size_t start = 0;;) {
      const size_t semi = body.find(';', start);
      f.push_back(body.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
    // The fields are type, flags, rights, two object GUIDs and trustee. Only type, rights and
    // trustee are used; flags and GUIDs are accepted without being looked at.
    if (f.size() != 6 || (f[0] != "A" && f[0] != "D") || f[5].empty()) return std::nullopt;
    const auto rights = parse_rights(f[2]);
    if (!rights) return std::nullopt;
    acl.entries.push_back({f[0] == "A", *rights, trustee_sid(f[5])});
    s.remove_prefix(end + 1);
  }
  // "D:" without entries comes out as an empty list with null_dacl false, which grants nothing.
  // That is the opposite of having no DACL at all.
  return acl;
}

// Walks the entries in order, as Windows does, so an earlier entry wins. With read allowed and
// then everything denied to the same trustee, a wish to read succeeds (3 & 1 & ~1 is 0), but read
// and write together fail on the write bit (3 & 3 & ~1 is 2).
bool access_granted(const Acl& acl, const std::string& user, DWORD wanted) {
  if (acl.null_dacl || wanted == 0) return true;
  const auto sids = winsim::token_sids_for(user, false);
  DWORD granted = 0;
  for (const auto& e : acl.entries) {
    bool member = false;
    for (const auto& s : sids) member = member || s == e.trustee;
    if (!member) continue;
    if (!e.allow && (e.rights & wanted & ~granted)) return false;
    if (e.allow) granted |= e.rights;
  }
  // Rights may add up over several entries, but each wanted bit has to be covered in the end; what
  // no entry mentions is refused.
  return (granted & wanted) == wanted;
}

// The access list of a pipe that a live server holds (its server keeps the file locked);
// what a killed server left behind is no pipe's list.
std::string read_state(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file reads as an empty list, just like a pipe created without one; the connect then
  // decides whether the pipe exists.
  if (fd < 0) return {};
  // Getting the shared lock proves that no server holds the exclusive one, so the contents are
  // stale. LOCK_NB matters: without it a client would wait here for as long as the server lives.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::close(fd);
    return {};
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace

bool is_pipe_path(std::string_view path) {
  // Ensures that index 8 exists and that at least one character follows the prefix. Slashes of
  // either kind and any case of "pipe" are accepted, so //./PIPE/x passes.
  if (path.size() <= kPipePrefix.size()) return false;
  return is_sep(path[0]) && is_sep(path[1]) && path[2] == '.' && is_sep(path[3]) && ascii_iequals(path.substr(4, 4), "pipe") &&
         is_sep(path[8]);
}

DWORD pipe_connect_error(int e) {
  switch (e) {
    case ENOENT:
    // A socket file that nobody listens on is what a dead server leaves behind, so to the client
    // the pipe does not exist.
    case ECONNREFUSED: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    // On a non-blocking Unix socket connect() fails with EAGAIN when the listener's queue is full,
    // which corresponds to all instances being taken.
    case EAGAIN: return ERROR_PIPE_BUSY;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    default: return win32_from_errno(e);
  }
}

// ---- handles -------------------------------------------------------------------------

PipeHandle& PipeHandle::operator=(PipeHandle&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    overlapped_ = o.overlapped_;
    client_access_ = o.client_access_;
    // Ownership of the descriptor moves; leaving it in both objects would have it closed twice.
    o.fd_ = -1;
  }
  return *this;
}

// May be called repeatedly, since fd_ is -1 after the first call.
void PipeHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// What a client handle may do, by the access it was opened with (a server end does both).
bool may_read(DWORD access) { return access == 0 || (access & (GENERIC_READ | 0x10000000u)) != 0; }
bool may_write(DWORD access) {
  return access == 0 || (access & (GENERIC_WRITE | FILE_APPEND_DATA | 0x10000000u)) != 0;
}

// Returns as soon as some bytes are there, possibly fewer than the buffer holds; 0 means that the
// other end has closed.
Result<size_t> PipeHandle::read(std::span<uint8_t> buffer) {
  if (!may_read(client_access_)) return pipe_fail(ERROR_ACCESS_DENIED);
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // The peer closed while data it had not read was still queued; the reader sees this as an
    // ordinary end of the stream.
    if (errno == ECONNRESET) return size_t{0};
    return pipe_fail(win32_from_errno(errno));
  }
}

// May accept only part of the data and returns how much; write_all() is the variant that goes on
// until everything is sent.
Result<size_t> PipeHandle::write(std::span<const uint8_t> data) {
  if (!may_write(client_access_)) return pipe_fail(ERROR_ACCESS_DENIED);
  if (data.empty()) return size_t{0};
  for (;;) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return pipe_fail(errno == EPIPE || errno == ECONNRESET ? ERROR_NO_DATA : win32_from_errno(errno));
  }
}

// An error part way through is returned without saying how much had already gone out, so the
// caller cannot simply send the same data again.
Status PipeHandle::write_all(std::span<const uint8_t> data) {
  if (!may_write(client_access_)) return pipe_fail(ERROR_ACCESS_DENIED);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pipe_fail(errno == EPIPE || errno == ECONNRESET ? ERROR_NO_DATA : win32_from_errno(errno));
    }
    done += static_cast<size_t>(n);
  }
  return ok();
}

namespace {

// The process at the other end of a pipe connection: for a server end the client that
// connected, for a client end the process that created the instance it reached.
Result<DWORD> peer_pid(int native_handle) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel recorded these credentials when the peer called connect() or listen(), so they
  // still name that process if the descriptor has since passed to another one.
  if (::getsockopt(native_handle, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return pipe_fail(win32_from_errno(errno));
  return static_cast<DWORD>(cred.pid);
}

}  // namespace

Result<DWORD> pipe_client_process_id(int native_handle) {
  if (auto code = winsim::fault("GetNamedPipeClientProcessId")) return pipe_fail(*code);
  return peer_pid(native_handle);
}

// The same query as for the client: which process comes back depends on the end that the handle
// belongs to. The separate name lets a simulated fault hit just one of the two calls.
Result<DWORD> pipe_server_process_id(int native_handle) {
  if (auto code = winsim::fault("GetNamedPipeServerProcessId")) return pipe_fail(*code);
  return peer_pid(native_handle);
}

Result<DWORD> PipeHandle::peer_process_id() const { return pipe_client_process_id(fd_); }

// ---- client --------------------------------------------------------------------------

Result<PipeHandle> open_pipe_client(std::string_view path, DWORD access, DWORD flags) {
  if (auto code = winsim::fault("CreateFileW", path)) return pipe_fail(*code);
  KV_TRY_ASSIGN(const PipeLocation loc, locate(path));
  const std::string acl_text = read_state(loc.state);
  // An empty text means that there is no list to check, because the server set none or no server
  // is alive.
  if (!acl_text.empty()) {
    const auto acl = parse_sddl_dacl(acl_text);
    DWORD wanted = 0;
    if (access & (GENERIC_READ | 0x10000000u)) wanted |= kRead;
    if (access & (GENERIC_WRITE | FILE_APPEND_DATA | 0x10000000u)) wanted |= kWrite;
    // A list that does not parse refuses the open instead of admitting everyone. An open that asks
    // for neither reading nor writing has wanted at 0 and passes any list that parses.
    if (!acl || !access_granted(*acl, winsim::process_user(), wanted)) return pipe_fail(ERROR_ACCESS_DENIED);
  }
  // Non-blocking even for a plain handle, so that connecting to a full queue fails at once with
  // EAGAIN, and thus ERROR_PIPE_BUSY, instead of waiting.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return pipe_fail(win32_from_errno(errno));
  const sockaddr_un addr = socket_address(loc.socket);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close() may overwrite errno.
    const int e = errno;
    ::close(fd);
    return pipe_fail(pipe_connect_error(e));
  }
  const bool overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
  // The connection stands, so a handle without FILE_FLAG_OVERLAPPED goes back to blocking reads
  // and writes.
  if (!overlapped) {
    const int fl = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  PipeHandle handle(fd, overlapped);
  // The socket itself works both ways; read() and write() use this to refuse what the client did
  // not ask for.
  handle.set_client_access(access);
  return handle;
}

// ---- server --------------------------------------------------------------------------

PipeServer::PipeServer(PipeServer&& o) noexcept
    : listener_(o.listener_),
      state_fd_(o.state_fd_),
      overlapped_(o.overlapped_),
      name_(std::move(o.name_)),
      socket_path_(std::move(o.socket_path_)),
      socket_inode_(o.socket_inode_),
      options_(o.options_) {
  // The source must not keep the descriptors: its close() would remove the socket and empty the
  // access list that now belong to this object.
  o.listener_ = -1;
  o.state_fd_ = -1;
}

PipeServer& PipeServer::operator=(PipeServer&& o) noexcept {
  if (this != &o) {
    // Takes down the pipe that this object served so far, including its socket file and lock,
    // before the members are overwritten.
    close();
    listener_ = o.listener_;
    state_fd_ = o.state_fd_;
    overlapped_ = o.overlapped_;
    name_ = std::move(o.name_);
    socket_path_ = std::move(o.socket_path_);
    socket_inode_ = o.socket_inode_;
    options_ = o.options_;
    o.listener_ = -1;
    o.state_fd_ = -1;
  }
  return *this;
}

void PipeServer::close() {
  if (listener_ >= 0) {
    struct stat st {};
    // The inode tells whether the path still holds the socket this server bound; another one
    // placed there since is left alone. The state lock is still held at this point, so no
    // successor using create_named_pipe() can have bound the name yet.
    if (::lstat(socket_path_.c_str(), &st) == 0 && st.st_ino == socket_inode_) ::unlink(socket_path_.c_str());
    ::close(listener_);
    listener_ = -1;
  }
  if (state_fd_ >= 0) {
    (void)::ftruncate(state_fd_, 0);  // the name carries no access list once the pipe is gone
    ::close(state_fd_);               // and the lock goes with it
    state_fd_ = -1;
  }
}

Result<PipeHandle> PipeServer::accept() {
  for (;;) {
    // accept4() does not pass on the listener's non-blocking mode, so an overlapped server asks
    // for it on each connection.
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | (overlapped_ ? SOCK_NONBLOCK : 0));
    if (fd >= 0) return PipeHandle(fd, overlapped_);
    // ECONNABORTED concerns a client that gave up while it waited; the next one is taken instead.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // Arises only when the listener is non-blocking: no client is waiting yet, and the caller has
    // to call again later.
    if (errno == EAGAIN) return pipe_fail(ERROR_IO_PENDING);
    return pipe_fail(win32_from_errno(errno));
  }
}

Status PipeServer::set_access_list(std::string_view sddl) {
  if (state_fd_ < 0) return pipe_fail(ERROR_INVALID_HANDLE);
  // Checked before anything is written, so a malformed list leaves the current one in force.
  if (!sddl.empty() && !parse_sddl_dacl(sddl)) return pipe_fail(ERROR_INVALID_PARAMETER);
  // The new list over the old one, then the rest cut: an open meanwhile reads a whole
  // list or one that does not parse (and is refused), never an empty one that admits all.
  if (!sddl.empty() && ::pwrite(state_fd_, sddl.data(), sddl.size(), 0) != static_cast<ssize_t>(sddl.size()))
    return pipe_fail(win32_from_errno(errno));
  // When sddl is empty, this alone clears the list, and later opens are not checked against one.
  if (::ftruncate(state_fd_, static_cast<off_t>(sddl.size())) != 0) return pipe_fail(win32_from_errno(errno));
  return ok();
}

Result<PipeServer> create_named_pipe(std::string_view name, DWORD open_mode, DWORD max_instances, std::string_view sddl) {
  if (auto code = winsim::fault("CreateNamedPipeW", name)) return pipe_fail(*code);
  // Also keeps the backlog given to listen() from going negative: 1 becomes a backlog of 0, with
  // which Linux still queues one client.
  if (max_instances < 1 || max_instances > PIPE_UNLIMITED_INSTANCES) return pipe_fail(ERROR_INVALID_PARAMETER);
  if (!sddl.empty() && !parse_sddl_dacl(sddl)) return pipe_fail(ERROR_INVALID_PARAMETER);
  KV_TRY_ASSIGN(const PipeLocation loc, locate(name));
  // Either being an administrator or running elevated is enough; only a process with neither is
  // refused.
  if (loc.protected_admin && !winsim::is_administrator(winsim::process_user()) && !winsim::process_is_elevated())
    return pipe_fail(ERROR_ACCESS_DENIED);

  std::error_code ec;
  // The error code is not looked at, since a directory that could not be made shows up as a failed
  // open() or bind() below.
  fs::create_directories(fs::path(loc.socket).parent_path(), ec);
  fs::create_directories(fs::path(loc.state).parent_path(), ec);
  PipeServer server;
  server.name_ = loc.name;
  server.socket_path_ = loc.socket;
  server.overlapped_ = (open_mode & FILE_FLAG_OVERLAPPED) != 0;
  // No O_TRUNC: until the lock is won, the file may hold the list of a live server, which opening
  // must not wipe.
  server.state_fd_ = ::open(loc.state.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (server.state_fd_ < 0) return pipe_fail(win32_from_errno(errno));
  // A name already in use is reported as ERROR_ACCESS_DENIED to a caller that insisted on being
  // the first instance, otherwise as ERROR_PIPE_BUSY.
  const DWORD exists_code = (open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE) ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY;
  // Winning this lock is what makes the process the pipe's server. The kernel drops it when the
  // process dies, so a crash does not block the name.
  if (::flock(server.state_fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(server.state_fd_);
    // The descriptor is given up by hand because PipeServer::close() would truncate the file, and
    // here the file belongs to the other server.
    server.state_fd_ = -1;
    return pipe_fail(errno == EWOULDBLOCK ? exists_code : win32_from_errno(errno));
  }
  // The lock is held now, so whatever an earlier server left in the file can go before this pipe's
  // list is written.
  if (::ftruncate(server.state_fd_, 0) != 0 ||
      (!sddl.empty() && ::pwrite(server.state_fd_, sddl.data(), sddl.size(), 0) != static_cast<ssize_t>(sddl.size())))
    return pipe_fail(win32_from_errno(errno));

  server.listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (server.overlapped_ ? SOCK_NONBLOCK : 0), 0);
  if (server.listener_ < 0) return pipe_fail(win32_from_errno(errno));
  const sockaddr_un addr = socket_address(loc.socket);
  if (::bind(server.listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EADDRINUSE) return pipe_fail(win32_from_errno(errno));
    // A socket is there without a live server of this machine: a dead one's leftover, or a
    // stand-in serving the name itself. Only a leftover refuses a connection.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // EAGAIN also counts as alive: a full queue can only belong to a socket that somebody listens
    // on.
    const bool live = probe >= 0 && (::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
                                     errno == EAGAIN);
    if (probe >= 0) ::close(probe);
    if (live) return pipe_fail(exists_code);
    ::unlink(loc.socket.c_str());
    if (::bind(server.listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      return pipe_fail(win32_from_errno(errno));
  }
  struct stat st {};
  // Remembered so that close() can recognise its own socket file.
  if (::lstat(loc.socket.c_str(), &st) == 0) server.socket_inode_ = st.st_ino;
  // max_instances clients may wait to be accepted; the next one finds the pipe busy.
  if (::listen(server.listener_, static_cast<int>(max_instances) - 1) != 0) return pipe_fail(win32_from_errno(errno));
  server.options_.open_mode = open_mode;
  server.options_.max_instances = max_instances;
  return server;
}

// The Win32-shaped variant: it checks the mode bits, turns the security descriptor into SDDL text
// and leaves the rest to the overload above.
Result<PipeServer> create_named_pipe(std::string_view name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                                     DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_timeout_ms,
                                     const SECURITY_ATTRIBUTES* attributes) {
  if (pipe_mode & ~(PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT | PIPE_REJECT_REMOTE_CLIENTS))
    return pipe_fail(ERROR_INVALID_PARAMETER);
  // Comes after the check for unknown bits, so that a valid mode this byte-stream pipe lacks gives
  // ERROR_NOT_SUPPORTED and nonsense gives ERROR_INVALID_PARAMETER. Of the named flags only
  // PIPE_REJECT_REMOTE_CLIENTS gets through.
  if (pipe_mode & (PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT)) return pipe_fail(ERROR_NOT_SUPPORTED);
  if (attributes && attributes->nLength != sizeof(SECURITY_ATTRIBUTES)) return pipe_fail(ERROR_INVALID_PARAMETER);
  std::string sddl;
  // Without a descriptor sddl stays empty, and the pipe is created with no access list.
  if (attributes && attributes->lpSecurityDescriptor) {
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(attributes->lpSecurityDescriptor, SDDL_REVISION_1,
                                                              DACL_SECURITY_INFORMATION, &text, nullptr))
      return pipe_fail(ERROR_INVALID_PARAMETER);
    sddl = utf16_to_utf8(std::u16string_view(text)).value_or("");
    // The conversion allocated the text for the caller; it is freed once the UTF-8 copy exists.
    LocalFree(text);
  }
  KV_TRY_ASSIGN(PipeServer server, create_named_pipe(name, open_mode, max_instances, sddl));
  // The sizes and the timeout are only recorded in the options here; the socket's own buffers are
  // not changed.
  server.options_.pipe_mode = pipe_mode;
  server.options_.out_buffer_size = out_buffer_size;
  server.options_.in_buffer_size = in_buffer_size;
  server.options_.default_timeout_ms = default_timeout_ms;
  return server;
}

}  // namespace kv::win
