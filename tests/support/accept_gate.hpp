// Puts every accept() of one thread (a server's io thread) before the test, which answers
// it with an error or lets it go on: a seccomp filter that hands accept calls to a
// supervisor thread. The kernel's own error path, without starving the whole process of
// descriptors (which also starves the sanitizers' own checks).
//
// The filter stays on that thread for its life: keep the gate alive until the thread has
// stopped accepting (a call that finds the gate gone fails with ENOSYS).
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <iterator>
#include <thread>

namespace kv::test {

class AcceptGate {
 public:
  // `run_on_thread` runs its argument on the thread to gate and returns when it has run.
  explicit AcceptGate(const std::function<void(std::function<void()>)>& run_on_thread) {
    run_on_thread([this] {
      struct sock_filter filter[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept, 2, 0),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept4, 1, 0),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      };
      struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
      ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
      fd_ = static_cast<int>(
          ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
      if (fd_ < 0) setup_errno_ = errno;
    });
    if (fd_ >= 0) supervisor_ = std::thread([this] { supervise(); });
  }
  ~AcceptGate() {
    stop_ = true;
    if (supervisor_.joinable()) supervisor_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  AcceptGate(const AcceptGate&) = delete;
  AcceptGate& operator=(const AcceptGate&) = delete;

  bool ok() const { return fd_ >= 0; }
  int setup_errno() const { return setup_errno_; }
  // The next `n` accept calls fail with `error`; later ones go on.
  void fail_next(int n, int error) {
    error_ = error;
    failures_left_ = n;
  }
  // Accept calls seen so far, failed or let through.
  int attempts() const { return attempts_; }

 private:
  void supervise() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      seccomp_notif request{};
      if (::ioctl(fd_, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
      seccomp_notif_resp response{};
      response.id = request.id;
      if (failures_left_ > 0) {
        --failures_left_;
        response.error = -error_;
      } else {
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      }
      ++attempts_;
      ::ioctl(fd_, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
  }

  int fd_ = -1;
  int setup_errno_ = 0;
  std::thread supervisor_;
  std::atomic<bool> stop_{false};
  std::atomic<int> failures_left_{0};
  std::atomic<int> error_{0};
  std::atomic<int> attempts_{0};
};

}  // namespace kv::test
