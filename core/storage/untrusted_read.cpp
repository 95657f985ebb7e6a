#include "core/storage/untrusted_read.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/storage/guarded_fs.hpp"
#include "platform/thread.hpp"
#include "platform/win/file_attributes.hpp"
#include "platform/win/fileapi.hpp"

namespace kv::storage {

namespace {

using Kind = UntrustedReadError::Kind;
using ReadResult = Result<std::string, UntrustedReadError>;

UntrustedReadError fail(Kind kind, Error error) { return UntrustedReadError{kind, std::move(error)}; }

std::string head(const std::string& path, std::string_view what) { return "read " + path + ": the " + std::string(what); }

std::string too_large_text(const std::string& path, std::string_view what, uint64_t cap) {
  return head(path, what) + " is too large (more than " + std::to_string(cap) + " bytes)";
}

UntrustedReadError timed_out(const std::string& path, std::string_view what, std::chrono::milliseconds deadline) {
  return fail(Kind::TimedOut, Error(head(path, what) + " gave no answer within " + std::to_string(deadline.count()) + " ms"));
}

ReadResult read_here(const std::string& path, uint64_t cap, std::string_view what) {
  auto file = open_untrusted_file(path, cap, what);
  if (!file) return std::move(file).error();
  // One byte past the cap tells a file that grew too large while it was read.
  auto out = win::read_up_to(*file, cap + 1);
  if (!out) return fail(Kind::Unreadable, std::move(out).error().context("read " + path));
  if (out->size() > cap) return fail(Kind::TooLarge, Error(too_large_text(path, what, cap)));
  return std::move(out).value();
}

struct Pending {
  std::mutex mu;
  std::condition_variable done;
  std::optional<ReadResult> result;
};

// The threads that do the reads. One kept idle after its read takes the next: a thread of
// its own for every read cost more than most reads (its stack mapped and unmapped each
// time, every other thread of the process told). A read that never ends keeps its thread,
// so a read is given to an idle thread only, never queued behind a busy one; an idle
// thread ends after a while with nothing to read.
class Readers {
 public:
  // `work` runs on a reader; `deliver` hands its outcome to the caller after the reader is
  // counted idle again, so a caller that reads again at once finds it free.
  struct Job {
    std::function<void()> work;
    std::function<void()> deliver;
  };
  Status run(Job job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() <= idle_) {
      wake_.notify_one();
      return ok();
    }
    ++idle_;  // the new thread, counted as idle until it takes the job
    auto thread = try_spawn_named_thread("untrusted-read", [this] { serve(); });
    if (!thread) {
      --idle_;
      jobs_.pop_back();
      return std::move(thread).error();
    }
    thread->detach();
    return ok();
  }

 private:
  static constexpr std::chrono::seconds kIdleEnd{10};

  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!wake_.wait_for(lock, kIdleEnd, [&] { return !jobs_.empty(); })) {
        --idle_;
        return;
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      --idle_;
      lock.unlock();
      job.work();
      lock.lock();
      ++idle_;
      lock.unlock();
      job.deliver();
      job = {};
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  size_t idle_ = 0;  // threads waiting for a job, and one being started for each job it was made for
};

// Never destroyed: its threads may still wait or read when the process ends.
Readers& readers() {
  static Readers* const r = new Readers;
  return *r;
}

}  // namespace

Result<win::File, UntrustedReadError> open_untrusted_file(const std::string& path, uint64_t cap,
                                                          std::string_view what) {
  // Delete is shared: a writer that replaces the file by rename while it is read must not
  // be refused (the read goes on with the bytes it opened).
  auto file = guarded::create_file(path, win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_DELETE,
                                   win::OPEN_EXISTING, win::FILE_FLAG_OPEN_REPARSE_POINT);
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

Result<std::string, UntrustedReadError> read_untrusted_file(const std::string& path, uint64_t cap,
                                                            std::string_view what, std::chrono::milliseconds deadline) {
  auto pending = std::make_shared<Pending>();
  auto read = std::make_shared<std::optional<ReadResult>>();
  auto started = readers().run({[read, path, cap, what = std::string(what)] { read->emplace(read_here(path, cap, what)); },
                                [pending, read] {
                                  std::lock_guard lock(pending->mu);
                                  pending->result = std::move(*read);
                                  pending->done.notify_all();
                                }});
  if (!started) return fail(Kind::Unreadable, std::move(started).error().context("read " + path));
  std::unique_lock lock(pending->mu);
  if (!pending->done.wait_for(lock, deadline, [&] { return pending->result.has_value(); }))
    return timed_out(path, what, deadline);
  return std::move(*pending->result);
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
  auto file = open_untrusted_file(path, cap, what);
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

// How long the caller waits on real time before it looks at its clock again: an injected
// clock moves without waking it.
constexpr std::chrono::milliseconds kClockLook{20};

}  // namespace

Result<uint64_t, UntrustedReadError> stream_untrusted_file(const std::string& path, uint64_t cap, std::string_view what,
                                                            std::chrono::milliseconds deadline, Clock& clock,
                                                            const std::function<bool(std::span<const uint8_t>)>& piece) {
  const auto until = clock.mono_now() + deadline;
  auto s = std::make_shared<Stream>();
  auto last = std::make_shared<std::optional<StreamResult>>();
  auto started = readers().run({[s, last, path, cap, what = std::string(what)] { last->emplace(read_pieces(*s, path, cap, what)); },
                                [s, last] {
                                  std::lock_guard lock(s->mu);
                                  s->end = std::move(*last);
                                  s->changed.notify_all();
                                }});
  if (!started) return fail(Kind::Unreadable, std::move(started).error().context("read " + path));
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
