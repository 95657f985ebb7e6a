/*
 * Plays the service control manager with one JSON record per service and one SCM process per run.
 * Starting a service launches that process, which claims the record, starts the service's binary
 * and listens on a Unix socket until the binary ends. The service connects there to report its
 * status and answer controls; controllers connect to the same socket and wait for the relayed
 * answer. Starters learn the outcome by polling the record, where a matching scm_pid tells their
 * run from an older one. Changes to a record are made under a file lock, which must not be held
 * while waiting for an SCM process, since that process needs it too.
 */
#include "platform/sim/winsim_scm.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/sim/machine_file.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/types.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_processes.hpp"

extern char** environ;

namespace kv::winsim {

namespace fs = std::filesystem;

namespace {

// The codes above 1000 are returned to callers as Win32 errors, while 4 and 1 are compared with
// the current_state a service reports.
constexpr uint32_t kServiceAlreadyRunning = 1056;
constexpr uint32_t kServiceDoesNotExist = 1060;
constexpr uint32_t kServiceNotActive = 1062;
constexpr uint32_t kServiceRequestTimeout = 1053;
constexpr uint32_t kServiceRunning = 4;
constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kAcceptSessionChange = 0x80;
constexpr auto kStartWait = std::chrono::seconds(30);
constexpr int kControlWaitMs = 30'000;

int64_t wall_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The name becomes part of a file name and of a socket name, so a slash must not get through. The
// unsigned char matters: isalnum is undefined for negative values.
bool valid_service_name(std::string_view name) {
  if (name.empty() || name.size() > 80) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
  return true;
}

nlohmann::json record_json(const ServiceRecord& r) {
  nlohmann::json reports = nlohmann::json::array();
  for (const auto& s : r.reports)
    reports.push_back({{"service_type", s.service_type},
                       {"current_state", s.current_state},
                       {"controls_accepted", s.controls_accepted},
                       {"win32_exit_code", s.win32_exit_code},
                       {"service_specific_exit_code", s.service_specific_exit_code},
                       {"check_point", s.check_point},
                       {"wait_hint", s.wait_hint},
                       {"at_us", s.at_us}});
  // An unset optional is written as null, which record_from_json reads back as unset because it
  // takes numbers only.
  auto opt = [](const std::optional<uint32_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  nlohmann::json failure = nullptr;
  // The reset period decides whether there are failure actions at all: without it null is written,
  // even if the list holds entries.
  if (r.failure_reset_period_s) {
    nlohmann::json actions = nlohmann::json::array();
    for (const auto& a : r.failure_actions) actions.push_back({{"type", a.type}, {"delay_ms", a.delay_ms}});
    failure = {{"reset_period_s", *r.failure_reset_period_s}, {"actions", actions}};
  }
  nlohmann::json j = {{"name", r.name},
                      {"display_name", r.display_name},
                      {"service_type", r.service_type},
                      {"start_type", r.start_type},
                      {"error_control", r.error_control},
                      {"command_line", r.command_line},
                      {"binary", r.binary},
                      {"account", r.account},
                      {"failure_actions", failure},
                      {"delete_pending", r.delete_pending},
                      {"hang_state", opt(r.hang_state)},
                      {"hang_ignores_stop", r.hang_ignores_stop},
                      {"state", r.state},
                      {"pid", opt(r.pid)},
                      {"scm_pid", opt(r.scm_pid)},
                      {"socket", r.socket},
                      {"reports", reports},
                      {"exit_code", opt(r.exit_code)}};
  return j;
}

// Only name and binary are required; other absent fields take the defaults below. A field of the
// wrong type throws inside the try, so the whole record is refused rather than half read.
std::optional<ServiceRecord> record_from_json(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ServiceRecord r;
  try {
    r.name = j.at("name").get<std::string>();
    r.binary = j.at("binary").get<std::string>();
    r.display_name = j.value("display_name", "");
    r.service_type = j.value("service_type", 0x10u);
    r.start_type = j.value("start_type", 3u);
    r.error_control = j.value("error_control", 1u);
    r.command_line = j.value("command_line", "");
    r.account = j.value("account", "LocalSystem");
    if (j.contains("failure_actions") && j["failure_actions"].is_object()) {
      const auto& f = j["failure_actions"];
      r.failure_reset_period_s = f.at("reset_period_s").get<uint32_t>();
      for (const auto& a : f.at("actions"))
        r.failure_actions.push_back({a.at("type").get<uint32_t>(), a.at("delay_ms").get<uint32_t>()});
    }
    r.delete_pending = j.value("delete_pending", false);
    if (j.contains("hang_state") && j["hang_state"].is_number()) r.hang_state = j["hang_state"].get<uint32_t>();
    r.hang_ignores_stop = j.value("hang_ignores_stop", false);
    r.state = j.value("state", "stopped");
    if (j.contains("pid") && j["pid"].is_number()) r.pid = j["pid"].get<uint32_t>();
    if (j.contains("scm_pid") && j["scm_pid"].is_number()) r.scm_pid = j["scm_pid"].get<uint32_t>();
    r.socket = j.value("socket", "");
    if (j.contains("reports")) {
      for (const auto& s : j["reports"]) {
        r.reports.push_back({s.at("service_type").get<uint32_t>(), s.at("current_state").get<uint32_t>(),
                             s.at("controls_accepted").get<uint32_t>(), s.at("win32_exit_code").get<uint32_t>(),
                             s.at("service_specific_exit_code").get<uint32_t>(), s.at("check_point").get<uint32_t>(),
                             s.at("wait_hint").get<uint32_t>(), s.value("at_us", int64_t{0})});
      }
    }
    if (j.contains("exit_code") && j["exit_code"].is_number()) r.exit_code = j["exit_code"].get<uint32_t>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return r;
}

// Callers hold RecordsLock, because the record they pass was read earlier and would otherwise
// overwrite a change made in between.
Status write_service(const ServiceRecord& r) {
  return replace_machine_file(service_file(r.name), record_json(r).dump(2) + "\n");
}

// The SCM's lock over the records: held across every read-change-write.
class RecordsLock {
 public:
  // flock belongs to the open file, and each lock opens the file anew. So it also excludes other
  // threads of this process, and taking it twice in one call chain blocks for ever. O_CLOEXEC
  // keeps an executed child from holding the lock on.
  RecordsLock() {
    std::error_code ec;
    fs::create_directories(services_dir(), ec);
    fd_ = ::open((services_dir() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // A signal can interrupt the wait, which must then be taken up again.
    if (fd_ >= 0) while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
  }
  ~RecordsLock() {
    // Closing the descriptor releases the flock.
    if (fd_ >= 0) ::close(fd_);
  }
  RecordsLock(const RecordsLock&) = delete;
  RecordsLock& operator=(const RecordsLock&) = delete;

 private:
  int fd_ = -1;
};

// What a run of the service changes: only its run's fields, so a registration changed
// meanwhile (ChangeServiceConfigW, DeleteService) is kept. Once a newer run has claimed
// the record (another SCM process), an older run's last words are dropped.
Status write_run(const ServiceRecord& run, bool claim = false) {
  RecordsLock lock;
  auto now = read_service(run.name);
  if (!now) return ok();  // deleted meanwhile
  // For example, run 500 is still ending when run 600 claims the record: the record then holds
  // scm_pid 600, and the final write of 500 is dropped. A claim skips this test, since it is what
  // puts the new scm_pid there.
  if (!claim && now->scm_pid != run.scm_pid) return ok();
  now->state = run.state;
  now->pid = run.pid;
  now->scm_pid = run.scm_pid;
  now->socket = run.socket;
  now->reports = run.reports;
  now->exit_code = run.exit_code;
  return write_service(*now);
}

fs::path socket_path(std::string_view name) { return root() / "scm" / (std::string(name) + ".sock"); }

Result<sockaddr_un> unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison leaves room for the terminating NUL: Linux gives sun_path 108 bytes, so the
  // longest path accepted has 107.
  if (path.size() >= sizeof addr.sun_path) return Error("the SCM socket path is too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// One connection read line by line.
struct LineConn {
  // The struct has no destructor: whoever holds the connection closes the descriptor, so copying
  // or erasing a LineConn leaves it open.
  int fd = -1;
  std::string buffer;
  // Set on a receive error as well as on a close. Lines already buffered can still be taken
  // afterwards.
  bool eof = false;

  // Reads what is there (without waiting); false once the peer closed and nothing is left.
  void fill() {
    char buf[4096];
    for (;;) {
      // Reads until the socket has nothing more, so a single wakeup empties it, and MSG_DONTWAIT
      // keeps a silent peer from blocking the caller.
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        buffer.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) eof = true;
      else if (errno == EINTR) continue;
      else if (errno != EAGAIN && errno != EWOULDBLOCK) eof = true;
      return;
    }
  }
  // Takes one complete line without its newline: from "a\nbc" it returns "a" and keeps "bc" until
  // the rest has arrived.
  std::optional<std::string> next_line() {
    const size_t nl = buffer.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string line = buffer.substr(0, nl);
    buffer.erase(0, nl + 1);
    return line;
  }
};

bool send_line(int fd, const nlohmann::json& j) { return send_scm_line(fd, j.dump()); }

// Reads one line, waiting up to timeout_ms.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  LineConn c{fd};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Buffered lines come before the eof test, so an answer sent just before the peer closed is
    // still returned.
    if (auto line = c.next_line()) return line;
    if (c.eof) return std::nullopt;
    // The remaining time is worked out anew in each round, so partial data or a signal cannot
    // stretch the wait. Less than a whole millisecond counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return std::nullopt;
    c.fill();
  }
}

// The service's environment: LocalSystem's, the machine root, the SCM socket, the token's
// user and session, and the sanitizer options of the SCM's own.
std::vector<std::string> service_environment(const std::string& socket) {
  std::vector<std::string> env;
  for (const auto& [k, v] : default_environment(kLocalSystem)) env.push_back(k + "=" + v);
  env.push_back("WINSIM_ROOT=" + root().string());
  env.push_back(std::string(kScmSocketVariable) + "=" + socket);
  env.push_back("WINSIM_PROCESS_USER=SYSTEM");
  env.push_back("WINSIM_PROCESS_SESSION=0");
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    // Matches names that end in SAN_OPTIONS with something before it. For "ASAN_OPTIONS=x" eq is
    // 12, so the 11 characters from index 1 are compared; a bare "SAN_OPTIONS" has eq 11 and is
    // left out.
    if (eq != std::string_view::npos && eq > 11 && entry.substr(eq - 11, 11) == "SAN_OPTIONS") env.emplace_back(entry);
  }
  return env;
}

// A drive letter and colon mark a Windows path, which is mapped into the machine's root; anything
// else is used as a Linux path unchanged.
fs::path binary_host_path(const std::string& binary) {
  if (binary.size() >= 2 && std::isalpha(static_cast<unsigned char>(binary[0])) && binary[1] == ':')
    return host_path(binary);
  return fs::path(binary);
}

}  // namespace

bool send_scm_line(int fd, std::string_view line) {
  const std::string text = std::string(line) + "\n";
  size_t done = 0;
  while (done < text.size()) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return, where SIGPIPE would by default end the process.
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

fs::path services_dir() { return root() / "services"; }
fs::path service_file(std::string_view name) { return services_dir() / (std::string(name) + ".json"); }

// Takes no lock, so it can be called with or without RecordsLock held. An invalid name, a missing
// file and an unreadable record all give nothing.
std::optional<ServiceRecord> read_service(std::string_view name) {
  if (!valid_service_name(name)) return std::nullopt;
  const auto text = read_machine_file(service_file(name));
  if (!text) return std::nullopt;
  return record_from_json(*text);
}

Status add_service(std::string_view name, std::string_view binary) {
  if (!valid_service_name(name)) return Error("invalid service name " + debug_quote(name));
  if (binary.empty()) return Error("a service needs a binary");
  RecordsLock lock;
  // For a service already recorded, only the name, binary and command line are replaced; its
  // account, start type, run state and other fields stay.
  ServiceRecord r = read_service(name).value_or(ServiceRecord{});
  r.name = std::string(name);
  r.binary = std::string(binary);
  r.command_line = "\"" + r.binary + "\"";
  return write_service(r);
}

// Carries one run from launch to end and returns only once the service's process has ended or the
// run has failed.
Status serve_service(std::string_view name) {
  auto rec = read_service(name);
  if (!rec) return Error::os(kServiceDoesNotExist);
  const std::string sock = socket_path(name).string();
  KV_TRY_ASSIGN(const sockaddr_un addr, unix_address(sock));
  std::error_code ec;
  // A socket file left by an earlier run would make bind fail, so it is removed first. Listening
  // begins before the launch, so the service finds the socket however early it connects.
  fs::create_directories(socket_path(name).parent_path(), ec);
  ::unlink(sock.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0) {
    if (listener >= 0) ::close(listener);
    return Error(std::strerror(errno)).context("listen on " + sock);
  }

  LaunchSpec spec;
  spec.program = binary_host_path(rec->binary);
  spec.argv = {rec->binary};
  spec.env = service_environment(sock);
  spec.row.image = rec->binary.size() >= 2 && rec->binary[1] == ':' ? rec->binary : windows_path(spec.program);
  spec.row.command_line = "\"" + rec->binary + "\"";
  spec.row.user = std::string(kLocalSystem);
  spec.row.session = 0;
  spec.row.parent = static_cast<uint32_t>(::getpid());
  auto launched = launch_process(std::move(spec));
  rec->state = "start_pending";
  rec->scm_pid = static_cast<uint32_t>(::getpid());
  rec->socket = sock;
  // The record read above may still hold the last run's reports. Clearing them before the claim is
  // written keeps start_service from taking an old "running" report for this run's.
  rec->reports.clear();
  rec->exit_code.reset();
  rec->pid.reset();
  if (!launched) {
    // The record is claimed even though the launch failed, with no pid: that is how
    // start_service_nowait tells this from a started service.
    rec->state = "stopped";
    (void)write_run(*rec, true);
    ::close(listener);
    ::unlink(sock.c_str());
    return std::move(launched).error().context("start the service binary " + rec->binary);
  }
  rec->pid = launched->pid;
  // From here the record carries this process's pid as scm_pid, so the later writes of this run
  // pass the test in write_run.
  KV_TRY(write_run(*rec, true));

  LineConn service;                      // the service's dispatcher, once it connected
  std::map<int, LineConn> clients;       // connections that have not said who they are
  std::map<uint64_t, int> waiting;       // control id -> client fd waiting for the answer
  // Ids start at 1, so a reply without an id, read as 0, matches no waiting client.
  uint64_t next_id = 1;
  bool ended = false;

  auto handle_service_line = [&](const std::string& line) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return;
    const std::string op = j.value("op", "");
    if (op == "status") {
      ServiceStatusReport s{j.value("service_type", 0u),  j.value("current_state", 0u),
                            j.value("controls_accepted", 0u), j.value("win32_exit_code", 0u),
                            j.value("service_specific_exit_code", 0u), j.value("check_point", 0u),
                            j.value("wait_hint", 0u), wall_now_us()};
      // The whole history is kept, not just the latest report: start_service looks for a running
      // report anywhere in it.
      rec->reports.push_back(s);
      // Pending states leave the state word alone: after a report of 2 it is still
      // "start_pending", while the exact state can be read from the last report.
      if (s.current_state == kServiceRunning) rec->state = "running";
      else if (s.current_state == kServiceStopped) rec->state = "stopped";
      (void)write_run(*rec);
    } else if (op == "reply") {
      const uint64_t id = j.value("id", uint64_t{0});
      // A reply with an unknown id is ignored. A known one answers its client once, closes the
      // connection and forgets the id.
      if (auto it = waiting.find(id); it != waiting.end()) {
        send_line(it->second, {{"result", j.value("result", 0u)}});
        ::close(it->second);
        waiting.erase(it);
      }
    }
  };

  while (!ended) {
    // The listener and the pidfd must stay at indexes 0 and 1, which are tested below. The other
    // entries serve only to wake the loop, as those connections are read without waiting in each
    // round.
    std::vector<pollfd> fds{{listener, POLLIN, 0}, {launched->pidfd, POLLIN, 0}};
    // A closed connection stays readable, so polling it after eof would make the loop spin.
    if (service.fd >= 0 && !service.eof) fds.push_back({service.fd, POLLIN, 0});
    for (const auto& [fd, c] : clients) fds.push_back({fd, POLLIN, 0});
    // After an interrupted poll the revents are still zero, so the round accepts nothing and goes
    // back to waiting.
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) clients.emplace(fd, LineConn{fd});
    }
    if (service.fd >= 0 && !service.eof) {
      service.fill();
      while (auto line = service.next_line()) handle_service_line(*line);
    }
    for (auto it = clients.begin(); it != clients.end();) {
      LineConn& c = it->second;
      c.fill();
      // A client's first complete line decides its fate: "hello" makes it the service, "control"
      // makes it wait for an answer, and anything else closes it. The line is looked for before
      // eof, so a client that sent and closed at once is still heard.
      auto line = c.next_line();
      if (!line) {
        if (c.eof) {
          ::close(c.fd);
          it = clients.erase(it);
        } else {
          ++it;
        }
        continue;
      }
      auto j = nlohmann::json::parse(*line, nullptr, false);
      const std::string op = j.is_object() ? j.value("op", "") : "";
      // The service's descriptor stays set after eof, so one run takes one dispatcher; a second
      // hello is closed below.
      if (op == "hello" && service.fd < 0) {
        // The move carries over any bytes that came after the hello. Lines among them are handled
        // at once, because poll does not report data that was already read.
        service = std::move(c);
        it = clients.erase(it);
        while (auto more = service.next_line()) handle_service_line(*more);
        continue;
      }
      if (op == "control") {
        if (service.fd < 0 || service.eof) {
          send_line(c.fd, {{"error", kServiceNotActive}});
          ::close(c.fd);
        } else {
          const uint64_t id = next_id++;
          // The descriptor passes from the clients map to this one. It is closed when the reply
          // comes or, failing that, when the run ends.
          waiting[id] = c.fd;
          send_line(service.fd, {{"op", "control"},
                                 {"id", id},
                                 {"control", j.value("control", 0u)},
                                 {"event_type", j.value("event_type", 0u)},
                                 {"session", j.value("session", 0u)}});
        }
        it = clients.erase(it);
        continue;
      }
      ::close(c.fd);
      it = clients.erase(it);
    }
    if (fds[1].revents & POLLIN) {
      // The service process ended: take what it still sent, then record the end.
      if (service.fd >= 0) {
        // A service often reports its stop just before it exits, so the socket is emptied once
        // more before the exit code is recorded.
        service.fill();
        while (auto line = service.next_line()) handle_service_line(*line);
      }
      rec->exit_code = reap_launched(launched->pidfd, launched->pid, -1);
      ended = true;
    }
  }
  // Controllers whose control was never answered are told that the service is not active, instead
  // of waiting out their timeout.
  for (const auto& [id, fd] : waiting) {
    send_line(fd, {{"error", kServiceNotActive}});
    ::close(fd);
  }
  for (const auto& [fd, c] : clients) ::close(fd);
  if (service.fd >= 0) ::close(service.fd);
  ::close(listener);
  ::close(launched->pidfd);
  ::unlink(sock.c_str());
  rec->state = "stopped";
  {
    // A delete requested during the run is completed here. The lock's scope closes before
    // write_run, which takes the lock itself and would block on this one.
    RecordsLock lock;
    if (auto now = read_service(name); now && now->delete_pending) {
      std::error_code ec;
      fs::remove(service_file(name), ec);
      return ok();
    }
  }
  return write_run(*rec);
}

namespace {

// The SCM's own process for one service run ("winsim scm serve NAME"), as LocalSystem in
// session 0, with this process's environment minus its simulated identity.
Result<LaunchedProcess> launch_scm_serve(std::string_view name, const fs::path& winsim_binary) {
  LaunchSpec spec;
  spec.program = winsim_binary;
  spec.argv = {winsim_binary.string(), "scm", "serve", std::string(name)};
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // The inherited identity is dropped before the new one is appended: with two entries of the
    // same name, getenv would find the first. The rest, including WINSIM_ROOT, is passed on.
    if (entry.starts_with("WINSIM_PROCESS_") || entry.starts_with("WINSIM_SCM_SOCKET=")) continue;
    spec.env.emplace_back(entry);
  }
  spec.env.push_back("WINSIM_PROCESS_USER=SYSTEM");
  spec.env.push_back("WINSIM_PROCESS_SESSION=0");
  spec.row.image = windows_path(winsim_binary);
  spec.row.command_line = "\"" + winsim_binary.string() + "\" scm serve " + std::string(name);
  spec.row.user = std::string(kLocalSystem);
  spec.row.session = 0;
  spec.row.parent = static_cast<uint32_t>(::getpid());
  return launch_process(std::move(spec));
}

}  // namespace

// Waits until the service has reported running, unlike start_service_nowait, which is content once
// its process exists.
Status start_service(std::string_view name, const fs::path& winsim_binary) {
  auto rec = read_service(name);
  if (!rec) return Error::os(kServiceDoesNotExist);
  // A record that says running but whose SCM process is gone does not block a new start.
  if (rec->state != "stopped" && rec->scm_pid && linux_process_start_time(*rec->scm_pid))
    return Error::os(kServiceAlreadyRunning);

  KV_TRY_ASSIGN(LaunchedProcess scm, launch_scm_serve(name, winsim_binary));

  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  // This stays the result if the deadline passes and also if the SCM process ends before a running
  // report was seen.
  Status outcome = Error::os(kServiceRequestTimeout);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto now = read_service(name);
    if (now && now->scm_pid == scm.pid) {
      bool running = false;
      // Any report counts, not just the last: a service that ran and stopped between two looks was
      // started all the same.
      for (const auto& r : now->reports) running = running || r.current_state == kServiceRunning;
      if (running) {
        outcome = ok();
        break;
      }
    }
    // The 20 ms wait also sets the pace of the polling.
    if (launched_has_ended(scm.pidfd, 20)) break;  // the service (and its SCM) ended first
  }
  // A process that still runs, or whose start succeeded, is left to the background reaper, which
  // takes the pidfd. One that has already ended is reaped here, and the descriptor must be closed
  // here as well.
  if (outcome.ok() || !launched_has_ended(scm.pidfd, 0)) adopt_orphan(scm.pidfd, scm.pid);
  else (void)reap_launched(scm.pidfd, scm.pid, 0), ::close(scm.pidfd);
  return outcome;
}

Result<uint32_t> control_service(std::string_view name, uint32_t control, uint32_t event_type, uint32_t session) {
  auto rec = read_service(name);
  if (!rec) return Error::os(kServiceDoesNotExist);
  if (rec->state == "stopped" || rec->socket.empty()) return Error::os(kServiceNotActive);
  KV_TRY_ASSIGN(const sockaddr_un addr, unix_address(rec->socket));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::os(kServiceNotActive);
  // A record can outlive its run, for example when the SCM process was killed. The failed
  // connection then shows that nothing is active.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      !send_line(fd, {{"op", "control"}, {"control", control}, {"event_type", event_type}, {"session", session}})) {
    ::close(fd);
    return Error::os(kServiceNotActive);
  }
  const auto line = read_line(fd, kControlWaitMs);
  ::close(fd);
  // No line means that the wait ran out or that the connection closed without an answer; both are
  // reported as a timeout.
  if (!line) return Error::os(kServiceRequestTimeout);
  auto j = nlohmann::json::parse(*line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::os(kServiceRequestTimeout);
  if (j.contains("error")) return Error::os(j.value("error", kServiceNotActive));
  return j.value("result", 0u);
}

void notify_session_change(uint32_t reason, uint32_t session) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(services_dir(), ec)) {
    const auto file = entry.path().filename().string();
    // Six characters is the shortest name with something before ".json"; this also passes over the
    // ".lock" file.
    if (file.size() < 6 || file.substr(file.size() - 5) != ".json") continue;
    const auto rec = read_service(file.substr(0, file.size() - 5));
    if (!rec || rec->state != "running" || rec->reports.empty()) continue;
    // The latest report says what the service accepts now: a mask of 0x81 contains 0x80 and
    // passes, 0x01 does not. Services are told one after another, so a silent one can hold up the
    // next for the whole control wait.
    if (!(rec->reports.back().controls_accepted & kAcceptSessionChange)) continue;
    (void)control_service(rec->name, 14, reason, session);
  }
}


std::string executable_of_command_line(std::string_view command_line) {
  const std::string_view t = trim_white_space(command_line);
  if (!t.empty() && t.front() == '"') {
    const size_t end = t.find('"', 1);
    // For "ab" c the closing quote is at index 3, so two characters from index 1 give ab. Without
    // a closing quote the rest of the line is taken.
    return std::string(t.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  // Lowering ASCII letters keeps the length, so an offset found in the copy also fits the
  // original, whose case is returned.
  std::string lower(t);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const size_t exe = lower.find(".exe");
  // In C:\X.EXE -k the match is at 4, so the first 8 characters are returned. An unquoted path may
  // contain spaces, and without ".exe" the whole trimmed line is taken.
  return std::string(exe == std::string::npos ? t : t.substr(0, exe + 4));
}

namespace {

constexpr uint32_t kServiceStartPending = 2;
constexpr uint32_t kServiceStopPending = 3;
constexpr uint32_t kServiceDisabled = 1058;
constexpr uint32_t kServiceMarkedForDelete = 1072;
constexpr uint32_t kServiceExists = 1073;
constexpr uint32_t kServiceCannotAcceptControl = 1061;
constexpr uint32_t kControlStop = 1;

// The state word alone is not enough: an SCM process that was killed leaves its record as it was,
// so its pid must still be running.
bool run_under_way(const ServiceRecord& r) {
  return r.state != "stopped" && r.scm_pid && linux_process_start_time(*r.scm_pid).has_value();
}

}  // namespace

// A forced hang state wins over everything. Next comes whether a run is alive, and only then the
// last report; a live run without reports counts as start pending.
uint32_t current_service_state(const ServiceRecord& r) {
  if (r.hang_state) return *r.hang_state;
  if (!run_under_way(r)) return kServiceStopped;
  return r.reports.empty() ? kServiceStartPending : r.reports.back().current_state;
}

Status create_service(const ServiceRecord& r) {
  if (!valid_service_name(r.name)) return Error::os(123);  // ERROR_INVALID_NAME
  RecordsLock lock;
  if (auto existing = read_service(r.name))
    return Error::os(existing->delete_pending ? kServiceMarkedForDelete : kServiceExists);
  return write_service(r);
}

Status update_service(std::string_view name, const std::function<Status(ServiceRecord&)>& change) {
  RecordsLock lock;
  auto r = read_service(name);
  if (!r) return Error::os(kServiceDoesNotExist);
  // The change runs under the lock, so it must not call anything here that takes the lock again.
  // If it fails, nothing is written.
  KV_TRY(change(*r));
  return write_service(*r);
}

Status delete_service(std::string_view name) {
  RecordsLock lock;
  auto r = read_service(name);
  if (!r) return Error::os(kServiceDoesNotExist);
  if (r->delete_pending) return Error::os(kServiceMarkedForDelete);
  // A service with a live run, or with any hang state set, is only marked. serve_service removes a
  // marked record when its run ends.
  if (!run_under_way(*r) && !r->hang_state) {
    std::error_code ec;
    fs::remove(service_file(name), ec);
    return ok();
  }
  r->delete_pending = true;
  return write_service(*r);
}

Status start_service_nowait(std::string_view name, const fs::path& winsim_binary) {
  {
    RecordsLock lock;
    auto rec = read_service(name);
    if (!rec) return Error::os(kServiceDoesNotExist);
    if (rec->delete_pending) return Error::os(kServiceMarkedForDelete);
    if (rec->start_type == 4) return Error::os(kServiceDisabled);
    if (rec->hang_state || run_under_way(*rec)) return Error::os(kServiceAlreadyRunning);
  }
  // The lock is released by now, and has to be: the new SCM process needs it to claim the record
  // that the loop below waits for.
  KV_TRY_ASSIGN(LaunchedProcess scm, launch_scm_serve(name, winsim_binary));
  // The SCM's process records its run before it starts the service's process.
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  Status outcome = Error::os(kServiceRequestTimeout);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto now = read_service(name);
    // The matching scm_pid alone is not enough, since a failed launch claims the record too, but
    // without a pid.
    if (now && now->scm_pid == scm.pid && now->pid) {
      outcome = ok();
      break;
    }
    if (launched_has_ended(scm.pidfd, 10)) break;
  }
  if (outcome.ok() || !launched_has_ended(scm.pidfd, 0)) adopt_orphan(scm.pidfd, scm.pid);
  else (void)reap_launched(scm.pidfd, scm.pid, 0), ::close(scm.pidfd);
  return outcome;
}

Result<uint32_t> control_running_service(std::string_view name, uint32_t control) {
  {
    RecordsLock lock;
    auto rec = read_service(name);
    if (!rec) return Error::os(kServiceDoesNotExist);
    // A hanging service is answered from its record and no process is contacted. If it ignores
    // stops, the first stop still succeeds but leaves it stop pending, so the next control gets
    // 1061.
    if (rec->hang_state) {
      if (*rec->hang_state == kServiceStopped) return Error::os(kServiceNotActive);
      if (*rec->hang_state == kServiceStopPending) return Error::os(kServiceCannotAcceptControl);
      if (control == kControlStop && rec->hang_ignores_stop) {
        rec->hang_state = kServiceStopPending;
        KV_TRY(write_service(*rec));
      }
      return 0u;
    }
    const uint32_t state = current_service_state(*rec);
    if (state == kServiceStopped) return Error::os(kServiceNotActive);
    if (state == kServiceStopPending) return Error::os(kServiceCannotAcceptControl);
  }
  // Sent after the lock is released: while handling the control the service may report a new
  // status, and recording it needs the lock. Holding it here could stall the reply until the
  // timeout.
  return control_service(name, control);
}

Status hang_service(std::string_view name, std::optional<uint32_t> state, bool ignores_stop) {
  return update_service(name, [&](ServiceRecord& r) -> Status {
    r.hang_state = state;
    // Clearing the hang state clears this flag too, so it never stands without a state.
    r.hang_ignores_stop = state && ignores_stop;
    return ok();
  });
}

}  // namespace kv::winsim
