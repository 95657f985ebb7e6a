/*
 * Runs a viewer program as a child process and exchanges frames with it over two pipes tied to its
 * standard input and output. The constructor builds and spawns the program, and on failure leaves
 * a text in start_error_ instead of throwing. Frames go out through send or send_raw and come back
 * through receive, which gives up after a bounded wait. finish ends the conversation and yields
 * the exit code, while the destructor kills a child that is still held.
 */
#include "tests/core/crypto/viewer_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "proto/frame.hpp"
#include "tests/support/peer_support.hpp"
#include "tests/support/testsupport.hpp"

extern char** environ;

namespace kv::test {

std::string build_viewer_peer(std::string* error) { return build_go_peer("noise_viewer", "noise-viewer", error); }

ViewerPeer::ViewerPeer(const std::vector<std::string>& args) {
  std::string err;
  const std::string bin = build_viewer_peer(&err);
  if (bin.empty()) {
    start_error_ = err;
    return;
  }
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec leaves the child only the two ends duplicated onto 0 and 1. If it inherited the
  // write end of its own input, it would never see end of file there.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    start_error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  // The pointers refer into bin and args, which outlive the spawn call; the list must end with a
  // null.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(bin.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
  // The parent then closes its copies of the child's ends; while it held the output's write end,
  // reads would not reach end of file after the child exits.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // posix_spawn returns the error number itself, so the text comes from rc and not from errno.
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    start_error_ = std::string("spawn failed: ") + std::strerror(rc);
    return;
  }
  // A viewer that exits early must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  pid_ = pid;
  to_ = in_pipe[1];
  from_ = out_pipe[0];
}

ViewerPeer::~ViewerPeer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    finish();
  }
}

// A pipe may take only part of the bytes, hence the loop. On a write error the rest is dropped
// without a report.
void ViewerPeer::send_raw(const std::vector<uint8_t>& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(to_, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

void ViewerPeer::send(uint8_t op, uint8_t flags, uint16_t seq, const std::vector<uint8_t>& payload) {
  send_raw(proto::write_frame(op, flags, seq, payload));
}

bool ViewerPeer::read_exact(uint8_t* p, size_t n) {
  size_t at = 0;
  while (at < n) {
    pollfd pfd{from_, POLLIN, 0};
    // The 30 seconds apply to each wait for more bytes, not to the whole read. A timeout, an error
    // and end of file all return false.
    const int pr = ::poll(&pfd, 1, 30000);
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return false;
    const ssize_t k = ::read(from_, p + at, n - at);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    at += static_cast<size_t>(k);
  }
  return true;
}

std::optional<PeerFrame> ViewerPeer::receive() {
  if (from_ < 0) return std::nullopt;
  uint8_t h[8];
  if (!read_exact(h, 8)) return std::nullopt;
  PeerFrame f;
  f.op = h[0];
  f.flags = h[1];
  f.seq = static_cast<uint16_t>(h[2] << 8 | h[3]);
  // Big-endian. The cast before shifting keeps a top byte of 0x80 or more out of an int's sign
  // bit.
  const uint32_t len = uint32_t(h[4]) << 24 | uint32_t(h[5]) << 16 | uint32_t(h[6]) << 8 | h[7];
  f.payload.resize(len);
  if (!read_exact(f.payload.data(), len)) return std::nullopt;
  return f;
}

// Closing the input first gives the child the end of file it may be waiting for; otherwise waitpid
// could block forever. The result is -1 if the child was killed by a signal or was already
// collected.
int ViewerPeer::finish() {
  if (to_ >= 0) ::close(to_);
  to_ = -1;
  int status = 0;
  int result = -1;
  if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) result = WEXITSTATUS(status);
  pid_ = -1;
  if (from_ >= 0) ::close(from_);
  from_ = -1;
  return result;
}

}  // namespace kv::test
