// Reading a file that another user of the machine can write, as a more privileged process
// (LocalSystem reading the console user's folders or a folder users may add files to):
// such a file may be a link to a secret, a pipe that never answers or a flood of bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/win/fileapi.hpp"

namespace kv::storage {

struct UntrustedReadError {
  enum class Kind {
    Unreadable,       // missing, refused, or a read failed
    NotARegularFile,  // a link (never followed), a folder, a pipe or a device
    TooLarge,         // more than the cap
    TimedOut,         // no answer within the deadline
  };
  Kind kind = Kind::Unreadable;
  Error error;
};

inline constexpr std::chrono::milliseconds kUntrustedReadDeadline{5000};

// The file opened for reading as read_untrusted_file opens it (below), on the calling
// thread, for a caller that reads it in pieces itself: the last component not followed,
// a regular file of the disk, its size at most `cap` ("read <path>: the <what> is too
// large (more than <cap> bytes)"). Reading shares reading and delete only: nobody can
// write it while the handle is open.
Result<win::File, UntrustedReadError> open_untrusted_file(const std::string& path, uint64_t cap,
                                                          std::string_view what);

// The file's bytes. The last component of the path is opened without following a link,
// the open handle must be a regular file of the disk, and at most `cap` + 1 bytes are ever
// read: one more than the cap is "read <path>: the <what> is too large (more than <cap>
// bytes)", which never tells the file's size. The open and the reads run on a reader thread
// (one left idle by an earlier read, else a new one); the caller waits for them at most
// `deadline` (then TimedOut, and the reader finishes or stays blocked on its own).
Result<std::string, UntrustedReadError> read_untrusted_file(const std::string& path, uint64_t cap,
                                                            std::string_view what,
                                                            std::chrono::milliseconds deadline = kUntrustedReadDeadline);

}  // namespace kv::storage
