#include "platform/sim/winsim_oplock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "platform/win/kernel32.hpp"
#include "platform/win/types.hpp"
#include "platform/sim/winsim_clock.hpp"
#include "platform/sim/winsim_lock_bytes.hpp"

namespace kv::winsim {

namespace {

constexpr const char* kReadBreakAttribute = "user.winsim.oplock-read-break";
constexpr uint32_t kAllRights = kOplockRead | kOplockHandle | kOplockWrite;

// The rights among `rights` that handles other than the one behind fd hold.
uint32_t held_by_others(int fd, uint32_t rights) {
  uint32_t held = 0;
  for (int k = 0; k < 3; ++k)
    if ((rights & (1u << k)) && held_by_another(fd, kHeldByte + k)) held |= 1u << k;
  return held;
}

uint64_t read_break_token(int fd) {
  uint64_t token = 0;
  if (::fgetxattr(fd, kReadBreakAttribute, &token, sizeof token) != sizeof token) return 0;
  return token;
}

void new_read_break_token(int fd) {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  uint64_t token = 0;
  while (token == 0) token = gen();
  (void)::fsetxattr(fd, kReadBreakAttribute, &token, sizeof token, 0);
}

Error oplock_error(win::DWORD code) {
  win::SetLastError(code);
  return Error::os(code);
}

// A descriptor of its own (its own open file description) for the regular file at the
// path, or -1 (also for a link at the path's end when `no_follow`).
int open_regular(const std::filesystem::path& file, bool no_follow) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (no_follow ? O_NOFOLLOW : 0));
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The descriptor a call looks and waits through: the caller's own oplock's (whose locks
// it does not see as another's), or one of its own (owned: closed by the destructor).
struct CallView {
  explicit CallView(const OplockCall& call) {
    if (call.own_fd >= 0) {
      fd = call.own_fd;
    } else {
      fd = call.file_fd >= 0 ? open_regular("/proc/self/fd/" + std::to_string(call.file_fd), false)
                             : open_regular(call.file, true);
      owned = fd >= 0;
    }
  }
  ~CallView() {
    if (owned) ::close(fd);
  }
  CallView(const CallView&) = delete;
  CallView& operator=(const CallView&) = delete;
  // Whether the records can be looked at through the descriptor. A call that cannot look
  // (F_OFD_GETLK fails on it) goes on as one whose file cannot be opened does: every look
  // would count the rights as held, and it would wait for holders it can never see go.
  bool can_look() const { return fd >= 0 && look_at_byte(fd, kHeldByte).has_value(); }
  int fd = -1;
  bool owned = false;
};

// The rights a call must wait for: write and handle caching it breaks that others hold;
// read caching when it breaks it from a holder of RH, which must acknowledge.
uint32_t rights_to_wait_for(int fd, uint32_t breaks) {
  uint32_t wait = held_by_others(fd, breaks & (kOplockWrite | kOplockHandle));
  // A break of read caching takes handle caching with it: RH to none is acknowledged.
  if (breaks & kOplockRead) wait |= held_by_others(fd, kOplockHandle | kOplockWrite);
  return wait;
}

}  // namespace

Oplock& Oplock::operator=(Oplock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    level_ = o.level_;
    token_ = o.token_;
    o.fd_ = -1;
    o.level_ = 0;
  }
  return *this;
}

void Oplock::release() {
  if (fd_ >= 0) ::close(fd_);  // drops every right it held
  fd_ = -1;
  level_ = 0;
}

Result<Oplock> Oplock::request(int fd, int claim_fd, uint32_t level) {
  if (level != kOplockRead && level != (kOplockRead | kOplockHandle) && level != (kOplockRead | kOplockWrite) &&
      level != kAllRights)
    return oplock_error(win::ERROR_INVALID_PARAMETER);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return oplock_error(win::ERROR_INVALID_HANDLE);
  if (!S_ISREG(st.st_mode)) return oplock_error(win::ERROR_INVALID_PARAMETER);
  Oplock op;
  op.fd_ = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (op.fd_ < 0) return oplock_error(win::ERROR_INVALID_HANDLE);
  // The whole-file lock that also orders the share modes' records: no open is recorded
  // between the look below and the grant.
  flock_retrying(op.fd_, LOCK_EX);
  bool refused = held_by_others(op.fd_, kOplockWrite) != 0;
  for (int k = 0; k < 3 && !refused; ++k) refused = held_by_another(op.fd_, kBreakByte + k);
  if (!refused && (level & kOplockWrite)) {
    refused = held_by_others(op.fd_, kAllRights) != 0;
    const int opens = claim_fd >= 0 ? claim_fd : op.fd_;  // the handle's own record is no other open
    for (int k = 0; k < 3 && !refused; ++k) refused = held_by_another(opens, kUseByte + k);
  }
  bool locked = !refused;
  for (int k = 0; k < 3 && locked; ++k)
    if (level & (1u << k)) locked = set_byte(op.fd_, kHeldByte + k, F_RDLCK);
  flock_retrying(op.fd_, LOCK_UN);
  if (refused) return oplock_error(win::ERROR_OPLOCK_NOT_GRANTED);
  if (!locked) return oplock_error(win::ERROR_NOT_SUPPORTED);  // a file system without such locks
  op.level_ = level;
  op.token_ = read_break_token(op.fd_);
  return op;
}

std::optional<Oplock::Break> Oplock::poll() {
  if (!held()) return std::nullopt;
  uint32_t broken = 0;
  for (int k = 0; k < 3; ++k)
    if ((level_ & (1u << k)) && held_by_another(fd_, kBreakByte + k)) broken |= 1u << k;
  if ((level_ & kOplockRead) && read_break_token(fd_) != token_) broken |= kOplockRead;
  if (!broken) return std::nullopt;
  uint32_t next = level_ & ~broken;
  if (broken & kOplockRead) next = 0;
  if (broken & kOplockHandle) next &= ~kOplockWrite;  // a rename or delete also opened the file
  Break b{next, (level_ & (kOplockHandle | kOplockWrite)) != 0};
  if (!b.ack_required) release();
  return b;
}

Status Oplock::acknowledge(uint32_t level) {
  if (fd_ < 0) return oplock_error(win::ERROR_INVALID_HANDLE);
  if (level & ~level_) return oplock_error(win::ERROR_INVALID_PARAMETER);
  if (level == 0) {
    release();
    return ok();
  }
  for (int k = 0; k < 3; ++k)
    if ((level_ & (1u << k)) && !(level & (1u << k))) (void)set_byte(fd_, kHeldByte + k, F_UNLCK);
  level_ = level;
  token_ = read_break_token(fd_);
  return ok();
}

bool oplocks_let(const OplockCall& call) {
  if (call.breaks == 0) return true;
  CallView view(call);
  if (!view.can_look()) return true;
  if (rights_to_wait_for(view.fd, call.breaks) != 0) return false;
  // Holders of R are told; theirs is gone without an acknowledgement.
  if ((call.breaks & kOplockRead) && held_by_others(view.fd, kOplockRead)) new_read_break_token(view.fd);
  return true;
}

void wait_out_oplock_break(const OplockCall& call) {
  if (call.breaks == 0) return;
  CallView view(call);
  if (!view.can_look()) return;
  if (rights_to_wait_for(view.fd, call.breaks) != 0) note_held_call("oplock break " + call.file.string());
  // The break shows to the holders for as long as the call waits; when it waits through
  // the holder's own descriptor, the bytes it takes go with the wait, not with the oplock.
  uint32_t shown = 0;
  for (int k = 0; k < 3; ++k) {
    const uint32_t right = 1u << k;
    const bool breaks = (call.breaks & right) || ((call.breaks & kOplockRead) && right != kOplockRead);
    if (breaks && set_byte(view.fd, kBreakByte + k, F_RDLCK)) shown |= right;
  }
  while (view.can_look() && rights_to_wait_for(view.fd, call.breaks) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  for (int k = 0; k < 3; ++k)
    if (shown & (1u << k)) (void)set_byte(view.fd, kBreakByte + k, F_UNLCK);
}

void pass_oplocks(const OplockCall& call) {
  while (!oplocks_let(call)) wait_out_oplock_break(call);
}

bool others_hold_handle_caching(const std::filesystem::path& file) {
  const int fd = open_regular(file, true);
  if (fd < 0) return false;
  const bool held = held_by_others(fd, kOplockHandle) != 0;
  ::close(fd);
  return held;
}

}  // namespace kv::winsim
