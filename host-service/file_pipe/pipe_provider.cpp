/*
 * Turns file operations (listing, reading, writing, creating, deleting) into request frames and
 * the reply frames back into results or FileError values. The provider and the transfer handles it
 * gives out share one link, which holds the transport, its mutex and the id counter, so a handle
 * stays usable after the provider is gone. A handle exists only once its open request succeeded;
 * destroying it sends the closing request, unless a write was already committed or aborted. Calls
 * block the calling thread until the exchange ends.
 */
#include "host-service/file_pipe/pipe_provider.hpp"

#include <atomic>
#include <mutex>

#include "platform/base/utf.hpp"

namespace kv::service {

namespace {

using files::FileError;
template <class T>
using FileResult = files::FileResult<T>;

// Per thread, because the transport runs on the thread that makes the request and can ask
// sending_file_pipe_release() from there; requests of other threads are not marked.
thread_local bool releasing = false;

// Marks the requests sent in its lifetime on this thread as releases.
struct ReleaseScope {
  ReleaseScope() { releasing = true; }
  // Clears the mark instead of restoring an earlier value, so scopes must not be nested: the inner
  // one would end the outer one's mark.
  ~ReleaseScope() { releasing = false; }
  ReleaseScope(const ReleaseScope&) = delete;
  ReleaseScope& operator=(const ReleaseScope&) = delete;
};

// The client behind its mutex, and the request ids, shared by the provider and its handles.
struct PipeLink {
  explicit PipeLink(FilePipeTransport t) : client(std::move(t)) {}
  // Held for a whole exchange, reply included, so one request is under way at a time and usable()
  // may wait for it. It is not recursive: the transport must not call back into the link.
  std::mutex mu;
  FilePipeTransport client;
  // Atomic because ids are drawn before the mutex is taken; requests can therefore go out in
  // another order than their ids.
  std::atomic<uint32_t> ids{1};

  uint32_t next_id() { return next_file_pipe_request_id(ids); }
  bool usable() {
    std::lock_guard lock(mu);
    return client.is_file_pipe_usable();
  }
  FilePipeReply exchange(FilePipeKind kind, uint32_t id, std::vector<uint8_t> payload) {
    FilePipeFrame frame;
    frame.kind = kind;
    frame.request_id = id;
    frame.payload = std::move(payload);
    std::lock_guard lock(mu);
    // Checked again under the mutex: the callers' own usable() check may be out of date after
    // waiting for another request.
    if (!client.is_file_pipe_usable()) return FileError::NoInteractiveUser;
    return client.exchange_file_pipe_request(std::move(frame));
  }
  // One request answered by exactly one frame of its kind and id; its payload on success.
  FileResult<std::vector<uint8_t>> send(FilePipeKind kind, std::vector<uint8_t> payload) {
    const uint32_t id = next_id();
    return send_with_id(kind, id, std::move(payload));
  }
  // For bodies that carry the request id themselves: the caller draws the id first, so that body
  // and frame header agree.
  FileResult<std::vector<uint8_t>> send_with_id(FilePipeKind kind, uint32_t id, std::vector<uint8_t> payload) {
    auto reply = exchange(kind, id, std::move(payload));
    if (!reply) return reply.error();
    if (reply->size() != 1) return FileError::IoError;
    FilePipeFrame& f = reply->front();
    // Matched before the status is read, so an error status in a frame for another request is
    // reported as IoError and not as that error.
    if (f.kind != kind || f.request_id != id) return FileError::IoError;
    if (auto code = file_error_of_status(f.status)) return *code;
    return std::move(f.payload);
  }
};


class PipeReadHandle final : public files::FileReadHandle {
 public:
  PipeReadHandle(std::shared_ptr<PipeLink> link, uint64_t size, int64_t modified)
      : link_(std::move(link)), size_(size), modified_(modified) {}
  // Tells the other end that the read is over. The result is dropped, since a destructor has
  // nobody to report to, but it still waits for the exchange to end.
  ~PipeReadHandle() override {
    ReleaseScope release;
    (void)link_->send(FilePipeKind::ClosePull, {});
  }

  uint64_t size() override { return size_; }
  int64_t modified_time() override { return modified_; }
  // All or nothing: a failed piece discards those already read. With a length of 2 * kMaxReadChunk
  // + 10 it sends three requests, the last for 10 bytes; a length of 0 sends none and returns an
  // empty vector.
  FileResult<std::vector<uint8_t>> read_chunk(uint64_t offset, uint32_t length) override {
    std::vector<uint8_t> out;
    out.reserve(length);
    uint32_t remaining = length;
    while (remaining > 0) {
      const uint32_t chunk = std::min(remaining, kMaxReadChunk);
      std::vector<uint8_t> payload;
      put_u64(payload, offset);
      put_u32(payload, chunk);
      auto got = link_->send(FilePipeKind::ReadChunk, std::move(payload));
      if (!got) return got.error();
      // A short piece is an error, not an end of file, so callers must keep offset + length within
      // size().
      if (got->size() != chunk) return FileError::IoError;
      out.insert(out.end(), got->begin(), got->end());
      offset += chunk;
      remaining -= chunk;
    }
    return out;
  }
  bool is_unchanged() override {
    auto got = link_->send(FilePipeKind::IsUnchanged, {});
    // A failed request or an empty reply counts as changed; only a first byte of 1 confirms the
    // file.
    return got && !got->empty() && got->front() == 1;
  }

 private:
  std::shared_ptr<PipeLink> link_;
  uint64_t size_;
  int64_t modified_;
};

class PipeWriteHandle final : public files::FileWriteHandle {
 public:
  explicit PipeWriteHandle(std::shared_ptr<PipeLink> link) : link_(std::move(link)) {}
  ~PipeWriteHandle() override { abort(); }

  FileResult<void> write_chunk(std::span<const uint8_t> bytes) override {
    // Larger writes are refused, not split as reads are; the caller has to cut its data to this
    // limit.
    if (bytes.size() > kMaxFilePipePayload) return FileError::TooLarge;
    auto got = link_->send(FilePipeKind::WriteChunk, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    if (!got) return got.error();
    return {};
  }
  FileResult<std::string> commit() override {
    auto got = link_->send(FilePipeKind::CommitPush, {});
    if (!got) return got.error();
    // Cleared only after a successful reply, so a failed commit is still followed by AbortPush
    // from the destructor. A name that fails the UTF-8 check below comes after this point and
    // sends no abort.
    unfinished_ = false;
    std::string name(got->begin(), got->end());
    if (!utf8_valid(name)) return FileError::IoError;
    return name;
  }
  void abort() override {
    if (!unfinished_) return;
    // Cleared before sending, so an explicit abort() followed by the destructor sends one
    // AbortPush, even if the first attempt failed.
    unfinished_ = false;
    ReleaseScope release;
    (void)link_->send(FilePipeKind::AbortPush, {});
  }

 private:
  std::shared_ptr<PipeLink> link_;
  bool unfinished_ = true;
};

class FilePipeFileProvider final : public files::FileProvider {
 public:
  explicit FilePipeFileProvider(FilePipeTransport t) : link_(std::make_shared<PipeLink>(std::move(t))) {}

  // Constant, whether or not a worker is attached; a missing one shows up as NoInteractiveUser on
  // the request itself.
  bool is_available() override { return true; }
  bool can_create() override { return true; }
  bool can_delete() override { return true; }

  FileResult<std::vector<proto::FsRoot>> list_roots() override {
    auto got = link_->send(FilePipeKind::Roots, {});
    if (!got) return got.error();
    auto reply = proto::decode_fs_roots_reply(*got);
    if (!reply) return FileError::IoError;
    return std::move(reply->roots);
  }

  FileResult<std::vector<proto::FsEntry>> list_directory(std::string_view root_id, std::string_view rel_path) override {
    // Asked before encoding, so that an unusable pipe is reported as such even when the path could
    // not be encoded, which would give OutsideRoot.
    if (!link_->usable()) return FileError::NoInteractiveUser;
    const uint32_t id = link_->next_id();
    auto body = proto::encode_fs_list_request(
        proto::FsListRequest{"", id, std::string(root_id), std::string(rel_path), ""});
    if (!body) return FileError::OutsideRoot;
    auto reply = link_->exchange(FilePipeKind::ListDir, id, std::move(*body));
    if (!reply) return reply.error();
    // Bounds the listing for a transport that does not limit its reply frames itself.
    if (reply->size() > kMaxReplyFrames) return FileError::TooLarge;
    std::vector<proto::FsEntry> entries;
    for (const FilePipeFrame& f : *reply) {
      // One bad frame fails the whole listing; pages already collected are not returned.
      if (auto code = file_error_of_status(f.status)) return *code;
      if (f.kind != FilePipeKind::ListDir || f.request_id != id) return FileError::IoError;
      auto page = proto::decode_fs_list_reply(f.payload);
      if (!page) return FileError::IoError;
      for (auto& e : page->entries) entries.push_back(std::move(e));
    }
    return entries;
  }

  FileResult<std::unique_ptr<files::FileReadHandle>> start_outbound_transfer(std::string_view root_id,
                                                                             std::string_view rel_path) override {
    auto open = encode_transfer_open(0, root_id, rel_path, "");
    if (!open) return FileError::OutsideRoot;
    auto got = link_->send(FilePipeKind::OpenPull, std::move(*open));
    if (!got) return got.error();
    // The reply starts with two 8-byte values, the size at offset 0 and the modified time at
    // offset 8; bytes after the first 16 are ignored.
    if (got->size() < 16) return FileError::IoError;
    const uint64_t size = get_u64(got->data());
    const auto modified = static_cast<int64_t>(get_u64(got->data() + 8));
    return std::unique_ptr<files::FileReadHandle>(std::make_unique<PipeReadHandle>(link_, size, modified));
  }

  FileResult<std::unique_ptr<files::FileWriteHandle>> start_inbound_transfer(std::string_view root_id,
                                                                              std::string_view rel_dir,
                                                                              std::string_view file_name,
                                                                              uint32_t transfer_id) override {
    auto open = encode_transfer_open(transfer_id, root_id, rel_dir, file_name);
    if (!open) return FileError::OutsideRoot;
    auto got = link_->send(FilePipeKind::OpenPush, std::move(*open));
    if (!got) return got.error();
    // Made only after the open succeeded, so a refused open sends no AbortPush.
    return std::unique_ptr<files::FileWriteHandle>(std::make_unique<PipeWriteHandle>(link_));
  }

  FileResult<std::string> create_entry(std::string_view root_id, std::string_view rel_path,
                                       proto::FsCreateKind kind) override {
    if (!link_->usable()) return FileError::NoInteractiveUser;
    const uint32_t id = link_->next_id();
    auto body =
        proto::encode_fs_create_request(proto::FsCreateRequest{"", id, std::string(root_id), std::string(rel_path), kind});
    if (!body) return FileError::OutsideRoot;
    auto got = link_->send_with_id(FilePipeKind::CreateEntry, id, std::move(*body));
    if (!got) return got.error();
    auto reply = proto::decode_fs_create_reply(*got);
    if (!reply) return FileError::IoError;
    return std::move(reply->created_name);
  }

  // Answered here without sending a request.
  FileResult<std::string> create_empty_file(std::string_view, std::string_view) override {
    return FileError::Unsupported;
  }

  FileResult<proto::FsDeleteOutcome> remove_entry(std::string_view root_id, std::string_view rel_path) override {
    if (!link_->usable()) return FileError::NoInteractiveUser;
    const uint32_t id = link_->next_id();
    auto body = proto::encode_fs_delete_request(proto::FsDeleteRequest{"", id, std::string(root_id), std::string(rel_path)});
    if (!body) return FileError::OutsideRoot;
    auto got = link_->send_with_id(FilePipeKind::RemoveEntry, id, std::move(*body));
    if (!got) return got.error();
    auto reply = proto::decode_fs_delete_reply(*got);
    if (!reply) return FileError::IoError;
    return reply->outcome;
  }

 private:
  std::shared_ptr<PipeLink> link_;
};

}  // namespace

bool sending_file_pipe_release() { return releasing; }

std::unique_ptr<files::FileProvider> build_file_pipe_file_provider(FilePipeClient client) {
  // Both closures below share this one client, which lives until the provider and its last handle
  // are gone; until then the file-pipe thread still has a sender.
  auto shared = std::make_shared<FilePipeClient>(std::move(client));
  return build_file_pipe_file_provider(
      FilePipeTransport{[shared](FilePipeFrame frame) { return shared->exchange_file_pipe_request(std::move(frame)); },
                        [shared] { return shared->is_file_pipe_usable(); }});
}

std::unique_ptr<files::FileProvider> build_file_pipe_file_provider(FilePipeTransport transport) {
  return std::make_unique<FilePipeFileProvider>(std::move(transport));
}

}  // namespace kv::service
