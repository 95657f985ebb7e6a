// The machine's records of a file's opens (share modes, winsim_files.cpp) and oplocks
// (winsim_oplock.cpp): locks of one byte each on the file's open file descriptions, far past
// any content, which go when the description closes (also when its process dies); and the
// look at whether another open holds one.
#pragma once

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <optional>

namespace kv::winsim {

// The share modes' bytes.
constexpr off_t kUseByte = 0x7fff'ffff'0000'0000;  // + 0, 1, 2: read, write, delete held
constexpr off_t kDenyByte = kUseByte + 3;          // + 0, 1, 2: read, write, delete refused
constexpr off_t kBelowByte = kUseByte + 6;         // a folder: something below it is open
// The oplocks' bytes, one per right in the order of the rights' bits: read, handle, write.
constexpr off_t kHeldByte = 0x7fff'ffff'0000'0010;   // + k: a holder keeps right k
constexpr off_t kBreakByte = 0x7fff'ffff'0000'0013;  // + k: a call waits for right k to go

inline struct flock one_byte(short type, off_t byte) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  return fl;
}

// Whether an open other than the one behind fd holds a lock on the byte; nothing when the
// look cannot be made (F_OFD_GETLK fails: a descriptor that holds no locks, such as one
// opened with O_PATH, or a file system that refuses them).
inline std::optional<bool> look_at_byte(int fd, off_t byte) {
  struct flock fl = one_byte(F_WRLCK, byte);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return std::nullopt;
  return fl.l_type != F_UNLCK;
}

// The same look, failing closed: a byte that cannot be looked at counts as held, so a check
// that cannot be made refuses (an open's share modes, an oplock's grant) instead of letting
// the caller through.
inline bool held_by_another(int fd, off_t byte) { return look_at_byte(fd, byte).value_or(true); }

// Takes (F_RDLCK) or lets go of (F_UNLCK) the byte for the open behind fd; false when the
// file system keeps no such locks.
inline bool set_byte(int fd, off_t byte, short type) {
  struct flock fl = one_byte(type, byte);
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// The whole-file lock that orders a look at the records and the record that follows it.
inline void flock_retrying(int fd, int op) {
  while (::flock(fd, op) != 0 && errno == EINTR) {
  }
}

}  // namespace kv::winsim
