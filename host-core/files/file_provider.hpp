// What the file service and the runtime share about files: the file provider the service
// serves from and its read and write handles, the messages the service answers with, the
// gate bytes a service is created with, and the file service's own interface. Plain
// interfaces: whatever serves the files (the host's own provider, one behind a pipe, one
// in memory) implements them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "proto/blob_messages.hpp"
#include "proto/fs_messages.hpp"

namespace kv::files {

// Every provider and handle operation fails with one of the eleven file-system error
// codes (1 NotFound ... 7 NoInteractiveUser ... 10 Unsupported, 11 Busy).
using FileError = proto::FsErrorCode;
template <class T>
using FileResult = kv::Result<T, FileError>;

// One message for the viewer, not yet sealed: a blob ('B'..'G') or file-system ('H'..'^')
// opcode and its encoded body. The caller seals each one and sends them in order.
struct QueuedMessage {
  uint8_t opcode = 0;
  std::vector<uint8_t> body;
  friend bool operator==(const QueuedMessage&, const QueuedMessage&) = default;
};
using QueuedMessages = std::vector<QueuedMessage>;

// A file being pulled; dropping it closes the file and ends the pull.
class FileReadHandle {
 public:
  virtual ~FileReadHandle() = default;
  virtual uint64_t size() = 0;           // fixed when the file was opened
  virtual int64_t modified_time() = 0;  // milliseconds since 1970-01-01 UTC
  virtual FileResult<std::vector<uint8_t>> read_chunk(uint64_t offset, uint32_t length) = 0;
  virtual bool is_unchanged() = 0;  // still as it was when opened
};

// A file being pushed; dropping it without commit abandons the partial file.
class FileWriteHandle {
 public:
  virtual ~FileWriteHandle() = default;
  virtual FileResult<void> write_chunk(std::span<const uint8_t> bytes) = 0;
  // Finishes the file and answers its final name; the handle is spent afterwards.
  virtual FileResult<std::string> commit() = 0;
  // Closes and deletes the partial file; the handle is spent afterwards.
  virtual void abort() = 0;
};

// The file system the file service serves. Synchronous; one owner calls it from one thread.
class FileProvider {
 public:
  virtual ~FileProvider() = default;
  virtual bool is_available() = 0;
  virtual bool can_create() = 0;
  virtual bool can_delete() = 0;
  virtual FileResult<std::vector<proto::FsRoot>> list_roots() = 0;
  virtual FileResult<std::vector<proto::FsEntry>> list_directory(std::string_view root_id,
                                                                  std::string_view rel_path) = 0;
  virtual FileResult<std::unique_ptr<FileReadHandle>> start_outbound_transfer(std::string_view root_id,
                                                                              std::string_view rel_path) = 0;
  virtual FileResult<std::unique_ptr<FileWriteHandle>> start_inbound_transfer(std::string_view root_id,
                                                                               std::string_view rel_dir,
                                                                               std::string_view file_name,
                                                                               uint32_t transfer_id) = 0;
  virtual FileResult<std::string> create_entry(std::string_view root_id, std::string_view rel_path,
                                               proto::FsCreateKind kind) = 0;
  virtual FileResult<std::string> create_empty_file(std::string_view root_id, std::string_view rel_path) = 0;
  virtual FileResult<proto::FsDeleteOutcome> remove_entry(std::string_view root_id, std::string_view rel_path) = 0;
};

// A provider that serves nothing: every operation fails with its code and the three
// questions answer false. The runtime takes one with NoInteractiveUser when capture runs
// in a worker and no user-session file pipe wraps it, and after its real provider moved
// into a file service.
class UnavailableFileProvider final : public FileProvider {
 public:
  explicit UnavailableFileProvider(FileError code) : code_(code) {}
  FileError code() const { return code_; }

  bool is_available() override { return false; }
  bool can_create() override { return false; }
  bool can_delete() override { return false; }
  FileResult<std::vector<proto::FsRoot>> list_roots() override { return code_; }
  FileResult<std::vector<proto::FsEntry>> list_directory(std::string_view, std::string_view) override { return code_; }
  FileResult<std::unique_ptr<FileReadHandle>> start_outbound_transfer(std::string_view, std::string_view) override {
    return code_;
  }
  FileResult<std::unique_ptr<FileWriteHandle>> start_inbound_transfer(std::string_view, std::string_view,
                                                                      std::string_view, uint32_t) override {
    return code_;
  }
  FileResult<std::string> create_entry(std::string_view, std::string_view, proto::FsCreateKind) override {
    return code_;
  }
  FileResult<std::string> create_empty_file(std::string_view, std::string_view) override { return code_; }
  FileResult<proto::FsDeleteOutcome> remove_entry(std::string_view, std::string_view) override { return code_; }

 private:
  FileError code_;
};

// The three gate bytes a file service is created with.
struct FileGates {
  uint8_t allow_file_transfer = 0;
  uint8_t interactive_user = 0;
  uint8_t provider_available = 0;
};

// Remote file browsing and transfer for the live session, over the blob engine. Owned by
// the run loop (at most one); called on the runtime thread only.
class FileService {
 public:
  virtual ~FileService() = default;

  // Ends the previous session's transfers and restarts the service for this peer.
  virtual void reset_for_session(std::string_view session_id, uint8_t transport_class, uint8_t peer_caps) = 0;
  // Ends every transfer and pending request ("session ended"); nothing is sent.
  virtual void end_transfers() = 0;
  // Ends every transfer and hands the provider back; the service is spent afterwards.
  virtual std::unique_ptr<FileProvider> drop() = 0;

  virtual QueuedMessages handle_request(const proto::FsMessage& request) = 0;
  virtual QueuedMessages handle_blob_event(const proto::BlobMessage& message, uint64_t now_ms) = 0;
  // Whether a blob frame is the file service's own: a File offer, or a message naming the
  // transfer number of its pull or its push. Every other blob frame is the clipboard's.
  virtual bool owns_blob_frame(const proto::BlobMessage& message) {
    (void)message;
    return false;
  }
  // Pacing, completion and the idle timeout of both directions.
  virtual QueuedMessages tick(uint64_t now_ms) = 0;
  // Re-seeds the file-transfer pacer when the class changed.
  virtual void adopt_transport_class(uint8_t transport_class) = 0;
  // The viewer's capability flags as the pulls use them (0x08 raises the pull ceiling);
  // refreshed before every request.
  virtual void set_peer_caps(uint8_t peer_caps) { (void)peer_caps; }
  // Feeds the video send-rate meter with the session's routed video bytes.
  virtual void sample_video_send_rate(uint64_t routed_video_bytes, uint64_t now_ms) = 0;
  virtual void set_controller_delete_allowed(bool allowed) = 0;

  // What the run loop reads and writes between events.
  virtual bool take_browse_activity() = 0;  // the flag, cleared by the read
  virtual std::optional<uint64_t> last_browse_ms() = 0;
  virtual void set_last_browse_ms(uint64_t now_ms) = 0;
  virtual uint32_t transfers_in_use() = 0;  // of the two slots, outgoing and incoming
  virtual std::optional<double> outgoing_send_rate_bps() = 0;
  virtual void set_route_depth(uint64_t queued_bytes) = 0;
  // Whether a running pull or push holds this transfer number.
  virtual bool holds_transfer_number(uint32_t xfer_id) {
    (void)xfer_id;
    return false;
  }
};

}  // namespace kv::files
