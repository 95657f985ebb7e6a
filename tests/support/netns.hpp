// Real sockets without touching the machine's network: NetnsPair puts the calling test
// (ctest runs each case in its own process) into a fresh network namespace, "local",
// joined by a veth pair to a second fresh namespace, "peer", where the test starts its
// peers (Python, Go, ...).
//
//   auto net = kv::test::NetnsPair::create({.local = {"192.0.2.1/24"}, .peer = {"192.0.2.2/24"}});
//   ASSERT_TRUE(net.ok()) << net.error().one_line();
//   auto peer = (*net)->start_in_peer("/usr/bin/python3 -u tests/peers/udp_echo.py 192.0.2.2");
//
// - Each side gets the addresses the test names (CIDR text, IPv4 or IPv6, several allowed)
//   on its end of the pair, its loopback up, and default routes through the other side's
//   first address of each family, so nothing can leave the pair. A second veth pair
//   between the same namespaces is made when the test names addresses for it.
// - Links stay silent until the test sends (no IPv6 autoconfiguration, no duplicate
//   address detection), so counters can show that a call sent nothing.
// - The calling thread enters the local namespace; threads it starts afterwards and
//   children it forks (run_command, ChildProcess) are there too. Threads started before
//   stay where they were.
// - As root it uses `ip netns` and setns, and on destruction returns the thread to its
//   namespace and deletes both namespaces (also after a failed assertion; namespaces left
//   by a crashed test process are swept by the next NetnsPair). Without root it moves the
//   process into a new user and network namespace (unshare, as `unshare -rn` does; the
//   process must still be single-threaded) and keeps the peer namespace in a child
//   process; that namespace goes with the pair. KV_NETNS_MODE=root|unshare forces a way.
// - When neither way works, create() fails with a message saying why and what to change:
//   the test must then fail (ASSERT on it), never skip.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::test {

struct NetnsConfig {
  std::vector<std::string> local = {"192.0.2.1/24"};
  std::vector<std::string> peer = {"192.0.2.2/24"};
  // A second veth pair (made only when both lists are non-empty).
  std::vector<std::string> local2;
  std::vector<std::string> peer2;
};

class NetnsPair {
 public:
  static Result<std::unique_ptr<NetnsPair>> create(NetnsConfig config = {});
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  // Interface names of the pair's ends (pair 0 or 1).
  const std::string& local_interface(int pair = 0) const { return local_if_[pair]; }
  const std::string& peer_interface(int pair = 0) const { return peer_if_[pair]; }
  const NetnsConfig& config() const { return config_; }
  // "root" or "unshare".
  const std::string& mode() const { return mode_; }

  // The shell command that runs `shell_command` inside the peer namespace.
  std::string in_peer(const std::string& shell_command) const;
  CommandResult run_in_peer(const std::string& shell_command) const;
  ChildProcess start_in_peer(const std::string& shell_command) const;

 private:
  NetnsPair() = default;
  Status create_as_root();
  Status create_unshared();
  Status configure(const std::string& local_prefix, const std::string& peer_prefix);

  NetnsConfig config_;
  std::string mode_;
  std::string local_ns_, peer_ns_;  // names under /run/netns (root mode)
  pid_t peer_holder_ = -1;          // keeps the peer namespace (unshare mode)
  int original_ns_fd_ = -1;
  std::string local_if_[2], peer_if_[2];
};

}  // namespace kv::test
