// Fuzz target: the capture worker's dispatch of the helper's file-pipe requests
// (`answer_file_request`), over a provider of the target's own that serves a root with a
// long listing, a small file to pull and pushes into memory.
//
// Input: requests back to back, each a kind byte (any value; 1..12 are requests), a
// request id byte, and a payload (a length byte and its bytes, or 0xFF: a 12-byte read
// request from the next bytes).
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input:
//   - every reply frame repeats its request's kind and id, carries at most the pipe's
//     payload maximum, and a reply is at most the frame maximum;
//   - only a listing spans frames: every frame but its last has the "more" flag, and no
//     other reply has it;
//   - a read never answers more bytes than asked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "host-service/file_pipe/records.hpp"
#include "host-service/file_pipe/worker_files.hpp"

namespace {

using kv::files::FileError;
template <class T>
using FileResult = kv::files::FileResult<T>;

class MemoryRead final : public kv::files::FileReadHandle {
 public:
  uint64_t size() override { return bytes_.size(); }
  int64_t modified_time() override { return 1'700'000'000'000; }
  FileResult<std::vector<uint8_t>> read_chunk(uint64_t offset, uint32_t length) override {
    if (offset > bytes_.size()) return FileError::IoError;
    const size_t n = std::min<uint64_t>(length, bytes_.size() - offset);
    return std::vector<uint8_t>(bytes_.begin() + offset, bytes_.begin() + offset + n);
  }
  bool is_unchanged() override { return true; }

 private:
  std::vector<uint8_t> bytes_ = std::vector<uint8_t>(100'000, 0x5A);
};

class MemoryWrite final : public kv::files::FileWriteHandle {
 public:
  FileResult<void> write_chunk(std::span<const uint8_t> bytes) override {
    if (bytes.size() > 70'000 || got_ + bytes.size() > 1'000'000) return FileError::TooLarge;
    got_ += bytes.size();
    return {};
  }
  FileResult<std::string> commit() override { return std::string("pushed.bin"); }
  void abort() override {}

 private:
  size_t got_ = 0;
};

class MemoryProvider final : public kv::files::FileProvider {
 public:
  bool is_available() override { return true; }
  bool can_create() override { return true; }
  bool can_delete() override { return true; }
  FileResult<std::vector<kv::proto::FsRoot>> list_roots() override {
    return std::vector<kv::proto::FsRoot>{{"home", "Home", kv::proto::FsRootKind::Home, true}};
  }
  FileResult<std::vector<kv::proto::FsEntry>> list_directory(std::string_view root, std::string_view) override {
    if (root != "home") return FileError::NotFound;
    std::vector<kv::proto::FsEntry> out;
    for (int i = 0; i < 3000; ++i) out.push_back({"entry-" + std::to_string(i), kv::proto::FsEntryKind::File, 10, 0, 0});
    return out;
  }
  FileResult<std::unique_ptr<kv::files::FileReadHandle>> start_outbound_transfer(std::string_view root,
                                                                                 std::string_view) override {
    if (root != "home") return FileError::NotFound;
    return std::unique_ptr<kv::files::FileReadHandle>(std::make_unique<MemoryRead>());
  }
  FileResult<std::unique_ptr<kv::files::FileWriteHandle>> start_inbound_transfer(std::string_view root,
                                                                                 std::string_view, std::string_view,
                                                                                 uint32_t) override {
    if (root != "home") return FileError::NotFound;
    return std::unique_ptr<kv::files::FileWriteHandle>(std::make_unique<MemoryWrite>());
  }
  FileResult<std::string> create_entry(std::string_view, std::string_view, kv::proto::FsCreateKind) override {
    return std::string("made");
  }
  FileResult<std::string> create_empty_file(std::string_view, std::string_view) override {
    return std::string("made");
  }
  FileResult<kv::proto::FsDeleteOutcome> remove_entry(std::string_view, std::string_view) override {
    return FileError::NotFound;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kv::service::FilePipeKind;
  kv::fuzzing::FuzzInput in(data, size);
  kv::service::WorkerFileSlots slots;
  slots.provider = std::make_unique<MemoryProvider>();
  for (int n = 0; n < 64 && !in.empty(); ++n) {
    const uint8_t kind = in.byte();
    kv::service::FilePipeHeader h;
    h.kind = static_cast<FilePipeKind>(kind % 13 == 0 ? 1 : kind % 13);
    h.request_id = in.byte();
    std::vector<uint8_t> payload;
    const uint8_t len = in.byte();
    if (len == 0xFF) {
      for (int i = 0; i < 12; ++i) payload.push_back(in.byte());
    } else {
      for (int i = 0; i < len && !in.empty(); ++i) payload.push_back(in.byte());
    }
    h.payload_len = static_cast<uint32_t>(payload.size());
    const auto frames = kv::service::answer_file_request(slots, h, payload);
    if (frames.empty() || frames.size() > kv::service::kMaxReplyFrames) std::abort();
    for (size_t i = 0; i < frames.size(); ++i) {
      const auto& f = frames[i];
      if (f.kind != h.kind || f.request_id != h.request_id) std::abort();
      if (f.payload.size() > kv::service::kMaxFilePipePayload) std::abort();
      const bool more = (f.flags & kv::service::kFilePipeMore) != 0;
      if (more != (i + 1 < frames.size())) std::abort();
      if (more && h.kind != FilePipeKind::ListDir) std::abort();
    }
    if (h.kind == FilePipeKind::ReadChunk && frames[0].status == 0 && payload.size() >= 12) {
      uint32_t asked = 0;
      std::memcpy(&asked, payload.data() + 8, 4);
      if (frames[0].payload.size() > asked) std::abort();
    }
  }
  slots.abort_in_flight();
  return 0;
}
