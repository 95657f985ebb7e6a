// Reading a file that another user of the machine can write, as a more privileged process
// (LocalSystem reading the console user's folders or a folder users may add files to):
// such a file may be a link to a secret, a pipe that never answers or a flood of bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "platform/win/fileapi.hpp"

namespace kv::storage {

struct UntrustedReadError {
  enum class Kind {
    Unreadable,       // missing, refused, or a read failed
    NotARegularFile,  // a link (never followed), a folder, a pipe or a device
    TooLarge,         // more than the cap
    TimedOut,         // no answer within the deadline
    Busy,             // not started: every reader is held (kMaxUntrustedReaders), or (a read
                      // that never waits) an earlier read of the same file has not ended
  };
  Kind kind = Kind::Unreadable;
  Error error;
};

inline constexpr std::chrono::milliseconds kUntrustedReadDeadline{5000};

// The most reader threads the process has at once, whoever reads. A read that never ends
// keeps its reader, and one file has at most one read under way at a time, so each file
// someone holds costs one reader (all the files of hers a helper reads stay well within
// the bound); a read that finds every reader busy is refused at once (Busy: "read <path>: the
// <what> was not read: all <n> readers of files other accounts control are held by reads
// that have not ended"), never queued behind them.
inline constexpr size_t kMaxUntrustedReaders = 16;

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
// (one left idle by an earlier read, else a new one within kMaxUntrustedReaders, else
// Busy at once); the caller waits for them at most `deadline` on `clock` (then TimedOut:
// "read <path>: the <what> gave no answer within <ms> ms"), and the reader finishes or
// stays blocked on its own, reading nothing more once its open returns. One read of a path
// at a time in the process: while an earlier read of the same path has not ended (one
// whose caller gave up included), the read waits for it within the same deadline and
// takes no reader meanwhile. Without a clock the deadline is real time.
Result<std::string, UntrustedReadError> read_untrusted_file(const std::string& path, uint64_t cap,
                                                            std::string_view what,
                                                            std::chrono::milliseconds deadline = kUntrustedReadDeadline);
Result<std::string, UntrustedReadError> read_untrusted_file(const std::string& path, uint64_t cap,
                                                            std::string_view what, std::chrono::milliseconds deadline,
                                                            Clock& clock);

// The outcome of a read started by start_untrusted_read.
using UntrustedReadDone = std::function<void(Result<std::string, UntrustedReadError>)>;

// The read of read_untrusted_file, for a caller that must never wait (a loop): it returns
// at once, and `done` gets the outcome on the reader thread when the read ends. A read that
// ends more than `deadline` after this call, on the process clock, is TimedOut and its
// bytes dropped (a reader whose open returns that late reads nothing). Refused at once,
// `done` never called: Busy while an earlier read of the same path has not ended ("read
// <path>: the <what> was not read: an earlier read of it has not ended") or every reader
// is busy; Unreadable when no reader could be started. The path is free again by the time
// `done` is called.
Result<void, UntrustedReadError> start_untrusted_read(const std::string& path, uint64_t cap, std::string_view what,
                                                      std::chrono::milliseconds deadline, UntrustedReadDone done);

// The most bytes of one piece that stream_untrusted_file hands over.
inline constexpr size_t kUntrustedPieceBytes = 64 << 10;

// The file opened as open_untrusted_file opens it and read from its start, for a caller
// that takes it in pieces and never holds it whole: each piece (at most
// kUntrustedPieceBytes) is handed to `piece` on the calling thread while the reader reads
// the next. At most `cap` bytes: a file that grows past it while it is read is TooLarge as
// above. The open and the reads run on a reader thread, as read_untrusted_file's do (one
// read of a path at a time, Busy past the bound); the whole, from the wait for an earlier
// read of the path to the last piece, must end within `deadline` on `clock`, else
// TimedOut ("read <path>: the <what> gave no answer within <ms> ms"), and the reader
// finishes or stays blocked on its own, its pieces taken by nobody. `piece` returning
// false ends the reading there. The number of bytes handed to `piece`.
Result<uint64_t, UntrustedReadError> stream_untrusted_file(const std::string& path, uint64_t cap, std::string_view what,
                                                            std::chrono::milliseconds deadline, Clock& clock,
                                                            const std::function<bool(std::span<const uint8_t>)>& piece);

}  // namespace kv::storage
