#include "core/storage/untrusted_read.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "core/async/deadline_calls.hpp"
#include "core/storage/guarded_fs.hpp"
#include "platform/base/thread.hpp"
#include "platform/win/file_attributes.hpp"
#include "platform/win/fileapi.hpp"

namespace kv::storage {

namespace {

using Kind = UntrustedReadError::Kind;
using ReadResult = Result<std::string, UntrustedReadError>;
using MonoTime = Clock::MonoTime;

UntrustedReadError fail(Kind kind, Error error) { return UntrustedReadError{kind, std::move(error)}; }

std::string head(const std::string& path, std::string_view what) { return "read " + path + ": the " + std::string(what); }

std::string too_large_text(const std::string& path, std::string_view what, uint64_t cap) {
  return head(path, what) + " is too large (more than " + std::to_string(cap) + " bytes)";
}

UntrustedReadError timed_out(const std::string& path, std::string_view what, std::chrono::milliseconds deadline) {
  return fail(Kind::TimedOut, Error(head(path, what) + " gave no answer within " + std::to_string(deadline.count()) + " ms"));
}

UntrustedReadError all_readers_held(const std::string& path, std::string_view what) {
  return fail(Kind::Busy, Error(head(path, what) + " was not read: all " + std::to_string(kMaxUntrustedReaders) +
                                " readers of files other accounts control are held by reads that have not ended"));
}

// Whether anyone still waits for a read: a reader whose open returns after its caller gave
// up reads nothing more, so a held open that is let go late costs no further calls.
using StillWanted = std::function<bool()>;

Result<win::File, UntrustedReadError> open_checked(const std::string& path, uint64_t cap, std::string_view what,
                                                   const StillWanted* wanted) {
  // Delete is shared: a writer that replaces the file by rename while it is read must not
  // be refused (the read goes on with the bytes it opened).
  auto file = guarded::create_file(path, win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_DELETE,
                                   win::OPEN_EXISTING, win::FILE_FLAG_OPEN_REPARSE_POINT);
  if (wanted && !(*wanted)()) return fail(Kind::TimedOut, Error(head(path, what) + " was given up"));
  if (!file) return fail(Kind::Unreadable, std::move(file).error().context("read " + path));
  if (file->type() != win::FILE_TYPE_DISK) return fail(Kind::NotARegularFile, Error(head(path, what) + " is not a regular file"));
  auto info = file->information();
  if (!info) return fail(Kind::Unreadable, std::move(info).error().context("read " + path));
  if (info->attributes & win::FILE_ATTRIBUTE_REPARSE_POINT)
    return fail(Kind::NotARegularFile, Error(head(path, what) + " is a link, which is not followed"));
  if (info->attributes & win::FILE_ATTRIBUTE_DIRECTORY)
    return fail(Kind::NotARegularFile, Error(head(path, what) + " is not a regular file"));
  // The open file's own size: nothing read.
  if (info->size > cap) return fail(Kind::TooLarge, Error(too_large_text(path, what, cap)));
  return std::move(file).value();
}

ReadResult read_here(const std::string& path, uint64_t cap, std::string_view what, const StillWanted& wanted) {
  auto file = open_checked(path, cap, what, &wanted);
  if (!file) return std::move(file).error();
  // One byte past the cap tells a file that grew too large while it was read.
  auto out = win::read_up_to(*file, cap + 1);
  if (!out) return fail(Kind::Unreadable, std::move(out).error().context("read " + path));
  if (out->size() > cap) return fail(Kind::TooLarge, Error(too_large_text(path, what, cap)));
  return std::move(out).value();
}

// How long a caller waits on real time before it looks at its clock again: an injected
// clock moves without waking it.
constexpr std::chrono::milliseconds kClockLook{20};

// The reads run on the deadline piece's lane of readers, at most kMaxUntrustedReaders at
// once; a read is never queued behind a busy one. A path has at most one read under way:
// a held file costs one reader however often it is asked for, and the reader it holds,
// once let go, never runs beside (or writes into) a later read of it.
class Readers {
 public:
  // Takes `path` for one read; false while a read of it has not ended.
  bool try_claim(const std::string& path) {
    std::lock_guard lock(mu_);
    return claimed_.insert(path).second;
  }
  // The same, waiting for an earlier read of it to end until `until` on `clock`.
  bool claim(const std::string& path, Clock& clock, MonoTime until) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (claimed_.insert(path).second) return true;
      const auto now = clock.mono_now();
      if (now >= until) return false;
      freed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, kClockLook));
    }
  }
  void release(const std::string& path) {
    std::lock_guard lock(mu_);
    claimed_.erase(path);
    freed_.notify_all();
  }

  async::DeadlineLane lane{{"untrusted-read", kMaxUntrustedReaders, false}};

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  std::set<std::string> claimed_;  // the paths with a read under way
};

// Never destroyed: its reads may still wait or read when the process ends.
Readers& readers() {
  static Readers* const r = new Readers;
  return *r;
}

SystemClock& real_time() {
  static SystemClock* const c = new SystemClock;
  return *c;
}

// A read the lane did not start (its path released): every reader held, or none could be
// made.
UntrustedReadError not_started(const async::DeadlineMiss& miss, const std::string& path, std::string_view what) {
  readers().release(path);
  if (miss.why == async::DeadlineMiss::Why::full) return all_readers_held(path, what);
  return fail(Kind::Unreadable, Error(miss.error).context("read " + path));
}

std::chrono::milliseconds left_until(Clock& clock, MonoTime until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock.mono_now());
  return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

Result<win::File, UntrustedReadError> open_untrusted_file(const std::string& path, uint64_t cap,
                                                          std::string_view what) {
  return open_checked(path, cap, what, nullptr);
}

Result<std::string, UntrustedReadError> read_untrusted_file(const std::string& path, uint64_t cap,
                                                            std::string_view what, std::chrono::milliseconds deadline) {
  return read_untrusted_file(path, cap, what, deadline, real_time());
}

Result<std::string, UntrustedReadError> read_untrusted_file(const std::string& path, uint64_t cap,
                                                            std::string_view what, std::chrono::milliseconds deadline,
                                                            Clock& clock) {
  const auto until = clock.mono_now() + deadline;
  if (!readers().claim(path, clock, until)) return timed_out(path, what, deadline);
  // A reader whose open returns after its caller gave up reads nothing more.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto got = readers().lane.call<ReadResult>(
      [abandoned, path, cap, what = std::string(what)] {
        auto read = read_here(path, cap, what, [abandoned] { return !*abandoned; });
        readers().release(path);
        return read;
      },
      left_until(clock, until), "read " + path, clock);
  if (got) return std::move(got).value();
  if (got.error().why != async::DeadlineMiss::Why::late) return not_started(got.error(), path, what);
  *abandoned = true;
  return timed_out(path, what, deadline);
}

Result<void, UntrustedReadError> start_untrusted_read(const std::string& path, uint64_t cap, std::string_view what,
                                                      std::chrono::milliseconds deadline, UntrustedReadDone done) {
  if (!readers().try_claim(path))
    return fail(Kind::Busy, Error(head(path, what) + " was not read: an earlier read of it has not ended"));
  // The process clock is asked anew on the reader: a clock a caller lends may be gone by
  // the time a held read ends.
  const auto started_at = process_clock().mono_now();
  const auto in_time = [started_at, deadline] { return process_clock().mono_now() - started_at <= deadline; };
  auto read = std::make_shared<std::optional<ReadResult>>();
  auto posted = readers().lane.post(
      [read, in_time, path, cap, what = std::string(what)] { read->emplace(read_here(path, cap, what, in_time)); },
      deadline, "read " + path,
      [read, done = std::move(done), path, what = std::string(what), deadline](async::DeadlineOutcome outcome) {
        readers().release(path);
        // Bytes that came too late are dropped here, whatever they hold.
        if (outcome != async::DeadlineOutcome::in_time || !*read) return done(timed_out(path, what, deadline));
        done(std::move(**read));
      });
  if (!posted) return not_started(posted.error(), path, what);
  return {};
}

namespace {

using StreamResult = Result<uint64_t, UntrustedReadError>;

// What a streaming reader and its caller share: one piece at a time passes from the
// reader to the caller, and the reader's last word once it has no more.
struct Stream {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<uint8_t> piece;  // read and not yet taken
  size_t piece_size = 0;
  bool has_piece = false;
  bool abandoned = false;  // the caller took its last piece: the reader stops at its next turn
  std::optional<StreamResult> end;
};

// The reader's side: opens, reads and hands over each piece once the caller took the one
// before; its last word (the bytes read, or why it stopped) is returned.
StreamResult read_pieces(Stream& s, const std::string& path, uint64_t cap, std::string_view what) {
  const StillWanted wanted = [&s] {
    std::lock_guard lock(s.mu);
    return !s.abandoned;
  };
  auto file = open_checked(path, cap, what, &wanted);
  if (!file) return std::move(file).error();
  std::vector<uint8_t> buffer(kUntrustedPieceBytes);
  for (uint64_t at = 0;;) {
    auto n = file->read_at(at, buffer);
    if (!n) return fail(Kind::Unreadable, std::move(n).error().context("read " + path));
    if (*n == 0) return at;
    at += *n;
    if (at > cap) return fail(Kind::TooLarge, Error(too_large_text(path, what, cap)));
    std::unique_lock lock(s.mu);
    s.changed.wait(lock, [&] { return !s.has_piece || s.abandoned; });
    if (s.abandoned) return at;
    std::swap(s.piece, buffer);
    s.piece_size = *n;
    s.has_piece = true;
    s.changed.notify_all();
    lock.unlock();
    buffer.resize(kUntrustedPieceBytes);
  }
}

}  // namespace

Result<uint64_t, UntrustedReadError> stream_untrusted_file(const std::string& path, uint64_t cap, std::string_view what,
                                                            std::chrono::milliseconds deadline, Clock& clock,
                                                            const std::function<bool(std::span<const uint8_t>)>& piece) {
  const auto until = clock.mono_now() + deadline;
  if (!readers().claim(path, clock, until)) return timed_out(path, what, deadline);
  auto s = std::make_shared<Stream>();
  auto last = std::make_shared<std::optional<StreamResult>>();
  auto posted = readers().lane.post(
      [s, last, path, cap, what = std::string(what)] { last->emplace(read_pieces(*s, path, cap, what)); },
      deadline, "read " + path, [s, last, path](async::DeadlineOutcome) {
        readers().release(path);
        std::lock_guard lock(s->mu);
        if (*last) s->end = std::move(*last);
        else s->end = StreamResult(fail(Kind::Unreadable, Error("read " + path + ": the read failed")));
        s->changed.notify_all();
      });
  if (!posted) return not_started(posted.error(), path, what);
  const auto give_up = [&] {
    std::lock_guard lock(s->mu);
    s->abandoned = true;
    s->changed.notify_all();
  };
  std::vector<uint8_t> mine;
  uint64_t handed = 0;
  for (;;) {
    std::unique_lock lock(s->mu);
    for (;;) {
      // The deadline holds for the whole: a reader that trickles its pieces meets it too.
      const auto now = clock.mono_now();
      if (now >= until) {
        lock.unlock();
        give_up();
        return timed_out(path, what, deadline);
      }
      if (s->has_piece || s->end) break;
      s->changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, kClockLook));
    }
    if (!s->has_piece) return std::move(*s->end);
    std::swap(mine, s->piece);
    const size_t size = s->piece_size;
    s->has_piece = false;
    s->changed.notify_all();
    lock.unlock();
    handed += size;
    if (!piece(std::span<const uint8_t>(mine.data(), size))) {
      give_up();
      return handed;
    }
  }
}

}  // namespace kv::storage
