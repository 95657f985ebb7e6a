/*
 * Runs a shell command as a child in its own process group, with its output on a pipe that is read
 * line by line and its error output in a temporary file. read_line() and wait() keep to a
 * deadline, while stop() kills the child and waits until it is reaped. The constructor sets pid_
 * and out_fd_ once the start has succeeded; later, -1 marks a child already reaped or a pipe
 * already closed.
 */
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tests/support/testsupport.hpp"

namespace kv::test {

ChildProcess::ChildProcess(const std::string& shell_command) {
  char err_t[] = "/tmp/kv-child-err-XXXXXX";
  const int err_fd = ::mkstemp(err_t);
  if (err_fd < 0) return;
  err_path_ = err_t;
  int out[2];
  // O_CLOEXEC closes the original pipe ends in the command; the copy that dup2() puts on
  // descriptor 1 lacks the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(err_fd);
    return;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err_fd, 2);
    ::execl("/bin/sh", "sh", "-c", shell_command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err_fd);
  if (pid < 0) {
    ::close(out[0]);
    return;
  }
  ::setpgid(pid, pid);  // also from here, so a stop right after the start reaches the group
  pid_ = pid;
  out_fd_ = out[0];
}

// The source gives up the child, so a later stop() on it neither kills the child nor deletes its
// error file.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), out_fd_(o.out_fd_), buffered_(std::move(o.buffered_)), err_path_(std::move(o.err_path_)) {
  o.pid_ = -1;
  o.out_fd_ = -1;
  o.err_path_.clear();
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = o.pid_;
    out_fd_ = o.out_fd_;
    buffered_ = std::move(o.buffered_);
    err_path_ = std::move(o.err_path_);
    o.pid_ = -1;
    o.out_fd_ = -1;
    o.err_path_.clear();
  }
  return *this;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    // At end of file or on an error the loop runs once more and returns nothing; text without a
    // final newline stays in the buffer.
    if (n <= 0) {
      ::close(out_fd_);
      out_fd_ = -1;
      continue;
    }
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

std::string ChildProcess::stderr_text() const { return err_path_.empty() ? std::string() : read_host_file(err_path_); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // A child killed by SIGKILL, signal 9, gives 137. The status can be had once, as pid_ is
      // already cleared.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::usleep(10'000);
  }
}

// The negative pid addresses the whole group, so processes the shell started in it die too. The
// cleared fields make a second call do nothing.
void ChildProcess::stop() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
  if (!err_path_.empty()) ::unlink(err_path_.c_str());
  err_path_.clear();
}

}  // namespace kv::test
