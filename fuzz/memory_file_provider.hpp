// A file provider of the fuzz targets' own, in memory: one root "home" with a long listing
// (3,000 entries), a 100,000-byte file to pull, and pushes that take at most 70,000 bytes
// a chunk and 1,000,000 bytes in all.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host-core/files/file_provider.hpp"

namespace kv::fuzzing {

using kv::files::FileError;
template <class T>
using FileResult = kv::files::FileResult<T>;

// Each handle owns its own copy of the same constant bytes, so repeated reads of a range always
// agree, in line with is_unchanged.
class MemoryRead final : public kv::files::FileReadHandle {
 public:
  uint64_t size() override { return bytes_.size(); }
  int64_t modified_time() override { return 1'700'000'000'000; }
  FileResult<std::vector<uint8_t>> read_chunk(uint64_t offset, uint32_t length) override {
    // An offset equal to the size passes and gives an empty chunk. This test must come before the
    // subtraction below, which would wrap for a larger offset.
    if (offset > bytes_.size()) return FileError::IoError;
    // Cuts the last chunk short: offset 99,000 with length 4,096 returns 1,000 bytes.
    const size_t n = std::min<uint64_t>(length, bytes_.size() - offset);
    return std::vector<uint8_t>(bytes_.begin() + offset, bytes_.begin() + offset + n);
  }
  bool is_unchanged() override { return true; }

 private:
  std::vector<uint8_t> bytes_ = std::vector<uint8_t>(100'000, 0x5A);
};

class MemoryWrite final : public kv::files::FileWriteHandle {
 public:
  // Only the count is kept, not the bytes. A refused chunk leaves the count alone: at 980,000 a
  // chunk of 70,000 fails, yet one of 20,000 still fits exactly.
  FileResult<void> write_chunk(std::span<const uint8_t> bytes) override {
    if (bytes.size() > 70'000 || got_ + bytes.size() > 1'000'000) return FileError::TooLarge;
    got_ += bytes.size();
    return {};
  }
  // Succeeds with the same name whatever was written, even nothing.
  FileResult<std::string> commit() override { return std::string("pushed.bin"); }
  void abort() override {}

 private:
  size_t got_ = 0;
};

// Holds no state, so pushes, creations and deletions never change what a later listing shows.
class MemoryProvider final : public kv::files::FileProvider {
 public:
  bool is_available() override { return true; }
  bool can_create() override { return true; }
  bool can_delete() override { return true; }
  FileResult<std::vector<kv::proto::FsRoot>> list_roots() override {
    return std::vector<kv::proto::FsRoot>{{"home", "Home", kv::proto::FsRootKind::Home, true}};
  }
  // The path is ignored: every directory under "home" lists the same files, entry-0 to entry-2999.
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
  // Each push gets a new handle, so the total limit counts per push and not across pushes.
  FileResult<std::unique_ptr<kv::files::FileWriteHandle>> start_inbound_transfer(std::string_view root,
                                                                                 std::string_view, std::string_view,
                                                                                 uint32_t) override {
    if (root != "home") return FileError::NotFound;
    return std::unique_ptr<kv::files::FileWriteHandle>(std::make_unique<MemoryWrite>());
  }
  // Unlike the listing and transfers, creation does not look at the root and succeeds for any.
  FileResult<std::string> create_entry(std::string_view, std::string_view, kv::proto::FsCreateKind) override {
    return std::string("made");
  }
  FileResult<std::string> create_empty_file(std::string_view, std::string_view) override {
    return std::string("made");
  }
  // Always refuses, although can_delete answers true, so a caller that asks first still meets an
  // error here.
  FileResult<kv::proto::FsDeleteOutcome> remove_entry(std::string_view, std::string_view) override {
    return FileError::NotFound;
  }
};

}  // namespace kv::fuzzing
