// Opportunistic locks on the simulated machine, as Windows keeps them for a local caller
// (FSCTL_REQUEST_OPLOCK, platform/win/oplock.hpp, is the call that asks for one).
//
// A handle on a regular file may hold one of four levels, made of three caching rights:
// read (R), read-handle (RH), read-write (RW) and read-write-handle (RWH, the batch
// oplock). What another handle does to the file breaks the rights it conflicts with:
//
//   - an open that asks for more than FILE_READ_ATTRIBUTES, FILE_WRITE_ATTRIBUTES and
//     SYNCHRONIZE (READ_CONTROL, WRITE_DAC and WRITE_OWNER included) breaks write caching:
//     RW to R, RWH to RH. An attribute-only open breaks nothing. R and RH are never broken
//     by an open alone;
//   - an open that would fail on a sharing violation breaks handle caching of every
//     holder (RH and RWH to R), then the share modes are checked again once the holders let
//     go: a holder that closed its handle no longer stands in the way, one that kept it
//     still does;
//   - an open that overwrites or supersedes the file, and a write, break every level to none;
//   - a delete and a rename of the file (by path or through a handle), and a rename that
//     replaces it, break write and handle caching (to R).
//
// A break from a level with write or handle caching must be acknowledged: the call that
// broke it pends (it does not fail) until the holder acknowledges the new level or closes
// its handle, and a holder may never do either. A break of a read oplock (R to none) is
// only told to its holder; the call goes on at once. What is done through the holder's own
// handle never breaks its own oplock.
//
// The machine keeps oplocks beside the share modes of winsim_files.hpp, as open-file-
// description locks on bytes far past any content of the file, so they are seen by every
// process of the machine and go with a holder that closes or dies:
//   - a holder keeps a descriptor of its own that shared-locks one byte per right it holds;
//   - a call that must wait for a break shared-locks one byte per right it breaks for as
//     long as it waits: the holder sees the break there;
//   - a break that needs no acknowledgement leaves a new token in an extended attribute of
//     the file, which a read holder compares with the one it saw when it was granted.
// A holder learns of a break when it next looks (winsim::Oplock::poll).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::winsim {

// The caching rights, with the values of OPLOCK_LEVEL_CACHE_READ, _HANDLE and _WRITE.
inline constexpr uint32_t kOplockRead = 0x1;
inline constexpr uint32_t kOplockHandle = 0x2;
inline constexpr uint32_t kOplockWrite = 0x4;

// One handle's oplock: released (every right it held) when destroyed.
class Oplock {
 public:
  Oplock() = default;
  Oplock(Oplock&& o) noexcept : fd_(o.fd_), level_(o.level_), token_(o.token_) { o.fd_ = -1, o.level_ = 0; }
  Oplock& operator=(Oplock&& o) noexcept;
  Oplock(const Oplock&) = delete;
  Oplock& operator=(const Oplock&) = delete;
  ~Oplock() { release(); }

  // Grants `level` (R, RH, RW or RWH) on the regular file the descriptor is open on.
  // `claim_fd` is the descriptor that records the handle's own share modes (-1 when the
  // handle takes no part in sharing). ERROR_INVALID_PARAMETER for another level or a file
  // that is no regular file; ERROR_OPLOCK_NOT_GRANTED while another handle holds write
  // caching or a break is in progress, and for a level with write caching while any other
  // handle has the file open for its data or holds an oplock on it.
  static Result<Oplock> request(int fd, int claim_fd, uint32_t level);

  bool held() const { return fd_ >= 0 && level_ != 0; }
  uint32_t level() const { return level_; }
  // The descriptor whose locks are this oplock (-1 when none): a call through the holder's
  // own handle names it, so it breaks only the others.
  int fd() const { return fd_; }

  // A break another handle's call made since the grant or the last acknowledgement: the
  // level the holder must go to and whether it must acknowledge it. A break that needs no
  // acknowledgement (of R) has released the oplock already.
  struct Break {
    uint32_t new_level = 0;
    bool ack_required = false;
  };
  std::optional<Break> poll();
  // Keeps only the rights of `level` (a part of the level held), letting the calls that
  // wait on the others go on; 0 releases the oplock. ERROR_INVALID_PARAMETER for a level
  // with a right not held.
  Status acknowledge(uint32_t level);
  void release();

 private:
  int fd_ = -1;
  uint32_t level_ = 0;
  uint64_t token_ = 0;  // the read-break token seen at the grant
};

// A call about to act on a file: the rights its act breaks (`breaks`, of kOplock*) and the
// descriptor of the caller's own oplock (-1 when none).
struct OplockCall {
  std::filesystem::path file;  // the host path of the file (a link at its end is no file)
  uint32_t breaks = 0;
  int own_fd = -1;
  int file_fd = -1;            // or a descriptor open on the file, which `file` then need not name
};

// Whether the call may act now: true when no other handle holds a right it breaks that
// needs an acknowledgement (holders of a bare R are then told their oplock is gone).
// False when it must wait: the caller lets go of the machine's locks it holds, calls
// wait_out_oplock_break, and tries again. A path that is no regular file holds no oplock.
// A look at the records that cannot be made counts the right as held (a grant is then
// refused, a holder that polls takes its oplock as broken); a call whose own descriptor
// cannot be looked through at all goes on, as one whose file cannot be opened does,
// instead of waiting for holders it can never see go.
bool oplocks_let(const OplockCall& call);
// Breaks the oplocks that stand in the call's way and waits, with no deadline, until no
// other handle holds the rights it breaks (each holder acknowledged or closed).
void wait_out_oplock_break(const OplockCall& call);
// The same check and wait as one step, for calls that hold no machine lock meanwhile.
void pass_oplocks(const OplockCall& call);
// Whether any other handle holds handle caching on the file (an open that failed on a
// sharing violation breaks it and tries again).
bool others_hold_handle_caching(const std::filesystem::path& file);

// `winsim oplock hold PATH [--user U] [--session N] [--level r|rh|rw|rwh]
// [--ack never|on-break|close]`: opens the file as the user (for reading, sharing
// everything), asks for the oplock (rwh unless given), prints "ready ..." once it is
// granted and a line for each break. With --ack never the break is never acknowledged
// and the handle stays open until the process is ended; on-break acknowledges each break
// with the level it names and ends once the oplock is gone; close closes the handle at the
// first break that needs an acknowledgement. Exits 1 when the open fails or the oplock is
// not granted.
int oplock_command(const std::vector<std::string>& args);

}  // namespace kv::winsim
