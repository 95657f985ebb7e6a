#include "core/storage/untrusted_read.hpp"

#include <condition_variable>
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

ReadResult read_here(const std::string& path, uint64_t cap, std::string_view what) {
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
  auto too_large = [&] {
    return fail(Kind::TooLarge, Error(head(path, what) + " is too large (more than " + std::to_string(cap) + " bytes)"));
  };
  if (info->size > cap) return too_large();  // the open file's own size: nothing read
  // One byte past the cap tells a file that grew too large while it was read.
  auto out = win::read_up_to(*file, cap + 1);
  if (!out) return fail(Kind::Unreadable, std::move(out).error().context("read " + path));
  if (out->size() > cap) return too_large();
  return std::move(out).value();
}

struct Pending {
  std::mutex mu;
  std::condition_variable done;
  std::optional<ReadResult> result;
};

}  // namespace

Result<std::string, UntrustedReadError> read_untrusted_file(const std::string& path, uint64_t cap,
                                                            std::string_view what, std::chrono::milliseconds deadline) {
  auto pending = std::make_shared<Pending>();
  auto thread = try_spawn_named_thread("untrusted-read", [pending, path, cap, what = std::string(what)] {
    ReadResult r = read_here(path, cap, what);
    std::lock_guard lock(pending->mu);
    pending->result.emplace(std::move(r));
    pending->done.notify_all();
  });
  if (!thread) return fail(Kind::Unreadable, std::move(thread).error().context("read " + path));
  thread->detach();
  std::unique_lock lock(pending->mu);
  if (!pending->done.wait_for(lock, deadline, [&] { return pending->result.has_value(); }))
    return fail(Kind::TimedOut, Error(head(path, what) + " gave no answer within " +
                                      std::to_string(deadline.count()) + " ms"));
  return std::move(*pending->result);
}

}  // namespace kv::storage
