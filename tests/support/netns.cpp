/*
 * Builds two joined network namespaces out of `ip` commands run through the shell, and moves the
 * calling thread into the first. create() picks one of two ways to make them; both end in
 * configure(), which receives the `ip` command prefix for each side and so works the same for
 * either. Namespace names, the holder process and the old namespace's descriptor are kept in
 * members as they come into being, so the destructor can clean up after a half-finished create()
 * too. Commands for the peer side are wrapped by in_peer(), whose prefix depends on the way
 * chosen.
 */
#include "tests/support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>

namespace kv::test {

namespace {

// Keeps the names apart when one process makes several pairs: kvt-<pid>-0, then kvt-<pid>-1.
std::atomic<int> g_serial{0};

// Nothing can be escaped inside single quotes, so each quote closes the text, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

Status run(const std::string& cmd) {
  const auto r = run_command(cmd);
  if (r.status != 0) return Error("`" + cmd + "` failed (" + std::to_string(r.status) + "): " + r.err + r.out);
  return ok();
}

bool is_v6(const std::string& cidr) { return cidr.find(':') != std::string::npos; }

std::string address_of(const std::string& cidr) { return cidr.substr(0, cidr.find('/')); }

// Empty when the side has no address of that family; configure() then adds no default route for
// it.
std::string first_of_family(const std::vector<std::string>& addrs, bool v6) {
  for (const auto& a : addrs)
    if (is_v6(a) == v6) return address_of(a);
  return {};
}

// Namespaces a crashed test process of this machine left behind.
void sweep_stale_namespaces() {
  DIR* d = ::opendir("/run/netns");
  if (!d) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind("kvt-", 0) != 0) continue;
    // atol stops at the dash after the process id, so kvt-1234-0-l gives 1234.
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + 4));
    // Signal 0 only tests for existence. Just ESRCH proves the owner is gone; EPERM would mean a
    // live process of another user, whose namespace must stay.
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  ::closedir(d);
  for (const auto& n : stale) (void)run_command("ip netns del " + n);
}

// The text goes out in one write() because the kernel takes an id map in a single write; a short
// write counts as failure.
bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

int thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return 0;
}

}  // namespace

Result<std::unique_ptr<NetnsPair>> NetnsPair::create(NetnsConfig config) {
  if (config.local.empty() || config.peer.empty()) return Error("NetnsPair: both sides need an address");
  std::unique_ptr<NetnsPair> pair(new NetnsPair);
  pair->config_ = std::move(config);
  for (int k = 0; k < 2; ++k) {
    pair->local_if_[k] = "kvl" + std::to_string(k);
    pair->peer_if_[k] = "kvp" + std::to_string(k);
  }
  const char* forced = std::getenv("KV_NETNS_MODE");
  // An empty KV_NETNS_MODE selects by user id, as an unset one does.
  const std::string mode = forced && *forced ? forced : (::geteuid() == 0 ? "root" : "unshare");
  Status st = mode == "root"      ? pair->create_as_root()
              : mode == "unshare" ? pair->create_unshared()
                                  : Status(Error("KV_NETNS_MODE must be root or unshare"));
  if (st.ok()) return pair;
  Error e = std::move(st).error();
  if (mode == "root" && !forced) {
    // As root without `ip netns` (no /run, no iproute2): try the user-namespace way.
    pair->mode_.clear();
    auto second = pair->create_unshared();
    if (second.ok()) return pair;
    e = Error(e.one_line() + "; then unshare: " + second.error().one_line());
  }
  return std::move(e).context(
      "cannot make network namespaces for this test (as root it needs iproute2's `ip netns`; without root, "
      "unprivileged user namespaces: sysctl kernel.unprivileged_userns_clone=1 and user.max_user_namespaces > 0)");
}

Status NetnsPair::create_as_root() {
  mode_ = "root";
  sweep_stale_namespaces();
  const std::string base = "kvt-" + std::to_string(::getpid()) + "-" + std::to_string(g_serial++);
  KV_TRY(run("ip netns add " + base + "-l"));
  // Set only after the add succeeded, so the destructor deletes no namespace that was never made.
  local_ns_ = base + "-l";
  KV_TRY(run("ip netns add " + base + "-p"));
  peer_ns_ = base + "-p";
  const int pairs = config_.local2.empty() || config_.peer2.empty() ? 1 : 2;
  // Both ends are created inside the new namespaces, so fixed names such as kvl0 do not clash with
  // another pair's.
  for (int k = 0; k < pairs; ++k)
    KV_TRY(run("ip link add " + local_if_[k] + " netns " + local_ns_ + " type veth peer name " + peer_if_[k] +
               " netns " + peer_ns_));
  KV_TRY(configure("ip -n " + local_ns_, "ip -n " + peer_ns_));
  // Must be opened before setns(): afterwards this path would name the new namespace and the way
  // back would be lost. It is thread-self because setns() moves only the calling thread.
  original_ns_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/run/netns/" + local_ns_).c_str(), O_RDONLY | O_CLOEXEC);
  if (original_ns_fd_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    // Read before close(), which may change errno.
    const std::string why = std::strerror(errno);
    if (target >= 0) ::close(target);
    return Error("setns into " + local_ns_ + ": " + why);
  }
  ::close(target);
  return ok();
}

Status NetnsPair::create_unshared() {
  mode_ = "unshare";
  // The kernel refuses CLONE_NEWUSER to a process with several threads; checking first gives a
  // message that says what to do.
  if (thread_count() > 1)
    return Error("the test process already runs " + std::to_string(thread_count()) +
                 " threads; a user namespace needs a single-threaded process (create the NetnsPair first)");
  // Both ids are read before unshare(), since in a user namespace without a map they would show as
  // the overflow id.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    return Error(std::string("unshare(CLONE_NEWUSER | CLONE_NEWNET): ") + std::strerror(errno));
  // Without privileges, setgroups must be denied before gid_map may be written. For user 1000 the
  // uid map reads "0 1000 1": id 0 inside is 1000 outside, for one id.
  if (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return Error(std::string("map the user namespace's ids: ") + std::strerror(errno));

  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  const pid_t parent = ::getpid();
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl() took effect, no death signal will come; the changed parent
    // id reveals that.
    if (::getppid() != parent) ::_exit(1);
    // The child leaves the namespace it inherited for one of its own, which lives on while the
    // child sits in pause().
    const char ok_byte = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
    (void)::write(ready[1], &ok_byte, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  if (holder < 0) {
    ::close(ready[0]);
    return Error(std::string("fork: ") + std::strerror(errno));
  }
  peer_holder_ = holder;
  char byte = 0;
  // With the parent's write end closed, a holder that dies early yields end of file here instead
  // of blocking the read for good.
  const bool holder_ready = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
  ::close(ready[0]);
  if (!holder_ready) return Error("the peer namespace could not be made (unshare(CLONE_NEWNET) in a child)");
  const std::string pid = std::to_string(holder);
  const int pairs = config_.local2.empty() || config_.peer2.empty() ? 1 : 2;
  for (int k = 0; k < pairs; ++k)
    KV_TRY(run("ip link add " + local_if_[k] + " type veth peer name " + peer_if_[k] + " netns " + pid));
  return configure("ip", "nsenter -t " + pid + " -n ip");
}

// Needs the links to exist already. Both arguments are command prefixes, such as "ip -n
// <namespace>", to which the rest of each command is appended.
Status NetnsPair::configure(const std::string& local_ip, const std::string& peer_ip) {
  const int pairs = config_.local2.empty() || config_.peer2.empty() ? 1 : 2;
  for (const auto* ip : {&local_ip, &peer_ip}) KV_TRY(run(*ip + " link set lo up"));
  for (int k = 0; k < pairs; ++k) {
    const auto& local_addrs = k == 0 ? config_.local : config_.local2;
    const auto& peer_addrs = k == 0 ? config_.peer : config_.peer2;
    struct Side {
      const std::string* ip;
      const std::string* ifname;
      const std::vector<std::string>* addrs;
    };
    for (const Side side : {Side{&local_ip, &local_if_[k], &local_addrs}, Side{&peer_ip, &peer_if_[k], &peer_addrs}}) {
      // No link-local address: the link stays silent until the test sends.
      (void)run_command(*side.ip + " link set " + *side.ifname + " addrgenmode none");
      // nodad makes an IPv6 address usable at once, with no probe sent for it.
      for (const auto& a : *side.addrs)
        KV_TRY(run(*side.ip + " addr add " + a + " dev " + *side.ifname + (is_v6(a) ? " nodad" : "")));
      KV_TRY(run(*side.ip + " link set " + *side.ifname + " up"));
    }
  }
  for (const bool v6 : {false, true}) {
    const std::string to_peer = first_of_family(config_.peer, v6);
    const std::string to_local = first_of_family(config_.local, v6);
    const std::string fam = v6 ? " -6" : "";
    if (!to_peer.empty()) KV_TRY(run(local_ip + fam + " route add default via " + to_peer + " dev " + local_if_[0]));
    if (!to_local.empty()) KV_TRY(run(peer_ip + fam + " route add default via " + to_local + " dev " + peer_if_[0]));
  }
  return ok();
}

// Must run on the thread that called create(), because setns() acts on the caller alone. In
// unshare mode there is no saved descriptor, so the process stays in its new namespace and only
// the holder is ended.
NetnsPair::~NetnsPair() {
  if (original_ns_fd_ >= 0) {
    (void)::setns(original_ns_fd_, CLONE_NEWNET);
    ::close(original_ns_fd_);
  }
  if (!local_ns_.empty()) (void)run_command("ip netns del " + local_ns_);
  if (!peer_ns_.empty()) (void)run_command("ip netns del " + peer_ns_);
  if (peer_holder_ > 0) {
    ::kill(peer_holder_, SIGKILL);
    int status = 0;
    while (::waitpid(peer_holder_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// The result passes through two shells: the outer one strips the quotes, and the inner one,
// already in the peer namespace, expands variables and runs pipes.
std::string NetnsPair::in_peer(const std::string& shell_command) const {
  const std::string prefix =
      mode_ == "root" ? "ip netns exec " + peer_ns_ : "nsenter -t " + std::to_string(peer_holder_) + " -n";
  return prefix + " /bin/sh -c " + shell_quote(shell_command);
}

CommandResult NetnsPair::run_in_peer(const std::string& shell_command) const { return run_command(in_peer(shell_command)); }

ChildProcess NetnsPair::start_in_peer(const std::string& shell_command) const { return ChildProcess(in_peer(shell_command)); }

}  // namespace kv::test
