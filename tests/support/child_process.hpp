// A child process for tests: a shell command in its own process group whose standard
// output the test reads line by line (a peer printing its port, for example). Dropping it
// kills the whole group and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace kv::test {

class ChildProcess {
 public:
  ChildProcess() = default;
  // Runs `/bin/sh -c shell_command`; its standard error goes to a file (stderr_text()).
  explicit ChildProcess(const std::string& shell_command);
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The next line of its standard output (without the line feed), or nothing when the
  // output ends or the time runs out first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string stderr_text() const;
  // Waits for it to end by itself: its exit status, or nothing after the time.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Kills the process group and reaps the child.
  void stop();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffered_;
  std::string err_path_;
};

}  // namespace kv::test
