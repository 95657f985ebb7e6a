// The host's file provider: the user's home folder, the fixed and removable drives and
// the operator's extra roots, served through the rooted file access rules. The extra
// roots are read again before each roots listing, create and remove; home and drives are
// found once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host-core/files/file_provider.hpp"
#include "host-core/fs_provider/root_table.hpp"

namespace kv::files {

class WindowsFileProvider final : public FileProvider {
 public:
  // Home and drives as found now; the deny list as built now; the extra roots read now.
  WindowsFileProvider();

  bool is_available() override;
  bool can_create() override;
  bool can_delete() override;
  FileResult<std::vector<proto::FsRoot>> list_roots() override;
  FileResult<std::vector<proto::FsEntry>> list_directory(std::string_view root_id, std::string_view rel_path) override;
  FileResult<std::unique_ptr<FileReadHandle>> start_outbound_transfer(std::string_view root_id,
                                                                      std::string_view rel_path) override;
  FileResult<std::unique_ptr<FileWriteHandle>> start_inbound_transfer(std::string_view root_id,
                                                                       std::string_view rel_dir,
                                                                       std::string_view file_name,
                                                                       uint32_t transfer_id) override;
  FileResult<std::string> create_entry(std::string_view root_id, std::string_view rel_path,
                                       proto::FsCreateKind kind) override;
  FileResult<std::string> create_empty_file(std::string_view root_id, std::string_view rel_path) override;
  FileResult<proto::FsDeleteOutcome> remove_entry(std::string_view root_id, std::string_view rel_path) override;

  const fs_provider::RootTable& table() const { return table_; }

 private:
  void refresh_extra_roots_if_stale();
  // How many extra roots fit in a roots reply beside Home and the drives.
  size_t extra_room() const {
    return base_roots_.size() < proto::kFsMaxRoots ? proto::kFsMaxRoots - base_roots_.size() : 0;
  }

  fs_provider::RootTable table_;
  std::vector<fs_provider::RootRecord> base_roots_;
  std::vector<std::string> deny_;
  bool refresh_ = false;
};

// A new provider behind the interface; it cannot fail (missing pieces give fewer roots).
std::unique_ptr<FileProvider> create_windows_file_provider();

}  // namespace kv::files
