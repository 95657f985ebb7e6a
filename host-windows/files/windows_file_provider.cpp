/*
 * Serves listing, transfers, creation and deletion under a table of named roots. The constructor
 * finds the base roots and the deny list once, and refreshing merges them again with the extra
 * roots as currently configured. Requests name a root id and a relative path, which are resolved
 * against that table before the file system is touched. Listing roots, creating and deleting
 * refresh the table first, while listing a directory and starting a transfer use it as last built.
 * A transfer hands back a handle that owns its file and works without the provider from then on.
 */
#include "host-windows/files/windows_file_provider.hpp"

#include "core/storage/win_path.hpp"
#include "host-core/fs_provider/changes.hpp"
#include "host-core/fs_provider/extra_roots.hpp"
#include "host-core/fs_provider/resolve.hpp"
#include "host-core/fs_provider/transfers.hpp"
#include "host-windows/files/base_roots.hpp"
#include "platform/base/log.hpp"
#include "platform/win/fileapi.hpp"

namespace kv::files {

namespace fsp = fs_provider;

namespace {

// Owns the file opened for one outgoing transfer. Size and modification time come from the values
// stored in that record, so they stay the ones the transfer began with.
class WindowsReadHandle final : public FileReadHandle {
 public:
  explicit WindowsReadHandle(fsp::OutboundFile file) : file_(std::move(file)) {}
  uint64_t size() override { return file_.size; }
  int64_t modified_time() override { return file_.mtime_ms; }
  FileResult<std::vector<uint8_t>> read_chunk(uint64_t offset, uint32_t length) override {
    // Checked before each chunk, so a file that changed during the transfer ends it with IoError
    // instead of sending a mix of old and new content.
    if (!fsp::file_is_unchanged(file_)) return FileError::IoError;
    auto bytes = fsp::read_file_chunk(file_, offset, length);
    if (!bytes) return fsp::fs_error_from_io(bytes.error());
    return std::move(bytes).value();
  }
  bool is_unchanged() override { return fsp::file_is_unchanged(file_); }

 private:
  fsp::OutboundFile file_;
};

// A received file; before every write and before the commit its destination is checked
// again, so that a folder swapped for a link after the reservation is never written into.
class WindowsWriteHandle final : public FileWriteHandle {
 public:
  // Root path and deny list are held by value because a refresh replaces the provider's table
  // while a transfer may still be running.
  WindowsWriteHandle(fsp::InboundFile file, std::string root_path, std::vector<std::string> deny)
      : file_(std::move(file)), root_path_(std::move(root_path)), deny_(std::move(deny)) {}
  FileResult<void> write_chunk(std::span<const uint8_t> bytes) override {
    // A failed check returns here, before any of this chunk's bytes are written.
    KV_TRY(fsp::verify_inbound_destination(file_, root_path_, deny_));
    return fsp::write_inbound_chunk(file_, bytes);
  }
  FileResult<std::string> commit() override {
    KV_TRY(fsp::verify_inbound_destination(file_, root_path_, deny_));
    KV_TRY_ASSIGN(const std::string path, fsp::commit_inbound_file(file_));
    // The caller gets the name taken from the committed path, which need not be the one it asked
    // for, and not the full path on the host.
    return storage::winpath::last_component(path);
  }
  void abort() override { fsp::abort_inbound_file(file_); }

 private:
  fsp::InboundFile file_;  // dropped uncommitted: aborted
  std::string root_path_;
  std::vector<std::string> deny_;
};

}  // namespace

// The order matters: the home folder feeds both the base roots and the deny list, and the extra
// roots are built with the deny list, so that must exist before the first merge.
WindowsFileProvider::WindowsFileProvider() {
  const auto home = home_directory();
  base_roots_ = build_base_root_table(home, scan_drives());
  deny_ = build_deny_list(home);
  // The base roots and the deny list go in as copies, since later refreshes need both again.
  table_ = merge_root_table(base_roots_, fsp::build_extra_root_records(fsp::load_extra_roots_setting(), deny_, extra_room()), deny_);
  refresh_ = true;
}

// Rebuilds the table from the untouched base roots, not from the previous table, so extra roots do
// not pile up and an entry removed from the setting disappears. Drives are not scanned again: one
// plugged in later gets no root until a new provider is constructed.
void WindowsFileProvider::refresh_extra_roots_if_stale() {
  if (!refresh_) return;
  table_ = merge_root_table(base_roots_, fsp::build_extra_root_records(fsp::load_extra_roots_setting(), deny_, extra_room()), deny_);
}

// These three answers depend only on the table as last built having at least one root; they
// trigger no refresh.
bool WindowsFileProvider::is_available() { return !table_.roots.empty(); }
bool WindowsFileProvider::can_create() { return !table_.roots.empty(); }
bool WindowsFileProvider::can_delete() { return !table_.roots.empty(); }

FileResult<std::vector<proto::FsRoot>> WindowsFileProvider::list_roots() {
  refresh_extra_roots_if_stale();
  KV_INFO(fsp::kLogTarget, "[KL-HOST-FS] roots listed", log::field("roots", table_.roots.size()));
  return fsp::list_root_infos(table_);
}

FileResult<std::vector<proto::FsEntry>> WindowsFileProvider::list_directory(std::string_view root_id,
                                                                             std::string_view rel_path) {
  KV_TRY_ASSIGN(const std::string dir, fsp::resolve_rooted_path(table_, root_id, rel_path));
  auto meta = win::file_metadata(dir);
  // A path that is missing or cannot be read is reported as NotADirectory too, the same as a plain
  // file.
  if (!meta || !meta->is_directory) return FileError::NotADirectory;
  const fsp::RootRecord* root = fsp::find_root_record(table_, root_id);
  if (!root) return FileError::NotFound;
  KV_TRY_ASSIGN(auto entries, fsp::list_rooted_directory(*root, table_.deny, dir));
  KV_INFO(fsp::kLogTarget, "[KL-HOST-FS] directory listed", log::field("root_id", root_id),
          log::field("entries", entries.size()));
  KV_DEBUG(fsp::kLogTarget, "[KL-HOST-FS] directory listed (names at DEBUG only)", log::field("root_id", root_id),
           log::field("rel_path", rel_path));
  return entries;
}

FileResult<std::unique_ptr<FileReadHandle>> WindowsFileProvider::start_outbound_transfer(std::string_view root_id,
                                                                                         std::string_view rel_path) {
  KV_TRY_ASSIGN(const std::string path, fsp::resolve_rooted_path(table_, root_id, rel_path));
  const fsp::RootRecord* root = fsp::find_root_record(table_, root_id);
  if (!root) return FileError::NotFound;
  // The open is given the root path and the deny list along with the resolved path, so the limits
  // of the root travel with it.
  KV_TRY_ASSIGN(fsp::OutboundFile file, fsp::open_validated_path(path, root->path, table_.deny));
  KV_INFO(fsp::kLogTarget, "[KL-HOST-FS] transfer start (out)", log::field("root_id", root_id),
          log::field("bytes", file.size));
  return std::unique_ptr<FileReadHandle>(std::make_unique<WindowsReadHandle>(std::move(file)));
}

// Resolves the folder, checks the name, reserves a final path, creates the partial file and
// verifies where it landed. Each step returns its error at once, so nothing is reserved or created
// for a bad folder or name.
FileResult<std::unique_ptr<FileWriteHandle>> WindowsFileProvider::start_inbound_transfer(std::string_view root_id,
                                                                                         std::string_view rel_dir,
                                                                                         std::string_view file_name,
                                                                                         uint32_t transfer_id) {
  KV_TRY_ASSIGN(const std::string dir, fsp::resolve_inbound_directory(table_, root_id, rel_dir));
  // The name must be a single component: "a/b.txt" is refused because of the slash, as is an empty
  // name, since the subfolder belongs in the directory argument.
  if (!proto::validate_fs_rel_path(file_name).ok() || file_name.empty() ||
      file_name.find('/') != std::string_view::npos)
    return FileError::OutsideRoot;
  // An empty root id stands for the home root here, so such an upload ends with NotFound when the
  // table has no home record.
  const fsp::RootRecord* root = fsp::find_root_record(table_, root_id.empty() ? std::string_view("home") : root_id);
  if (!root) return FileError::NotFound;
  KV_TRY_ASSIGN(const std::string final_path, fsp::reserve_unique_file(dir, file_name));
  KV_TRY_ASSIGN(fsp::InboundFile file, fsp::create_partial_file(final_path, transfer_id));
  // Verified once the partial file exists, before a handle is given out. On failure the local file
  // record is dropped uncommitted, which aborts it.
  KV_TRY(fsp::verify_inbound_destination(file, root->path, table_.deny));
  KV_INFO(fsp::kLogTarget, "[KL-HOST-FS] transfer start (in)", log::field("root_id", root_id));
  return std::unique_ptr<FileWriteHandle>(std::make_unique<WindowsWriteHandle>(std::move(file), root->path, table_.deny));
}

FileResult<std::string> WindowsFileProvider::create_entry(std::string_view root_id, std::string_view rel_path,
                                                          proto::FsCreateKind kind) {
  refresh_extra_roots_if_stale();
  return fsp::create_rooted_entry(table_, root_id, rel_path, static_cast<uint8_t>(kind),
                                  fsp::NameSanitiser::ReceivedFile);
}

// Differs from creating an entry of the EmptyFile kind only in the name sanitiser, which here is
// the one that keeps a leading dot.
FileResult<std::string> WindowsFileProvider::create_empty_file(std::string_view root_id, std::string_view rel_path) {
  refresh_extra_roots_if_stale();
  return fsp::create_rooted_entry(table_, root_id, rel_path, static_cast<uint8_t>(proto::FsCreateKind::EmptyFile),
                                  fsp::NameSanitiser::KeepLeadingDot);
}

FileResult<proto::FsDeleteOutcome> WindowsFileProvider::remove_entry(std::string_view root_id,
                                                                     std::string_view rel_path) {
  // Refreshed first, so the deletion is resolved against the extra roots as configured now.
  refresh_extra_roots_if_stale();
  return fsp::remove_rooted_entry(table_, root_id, rel_path);
}

// Each call constructs a new provider and so repeats the home lookup and the drive scan.
std::unique_ptr<FileProvider> create_windows_file_provider() { return std::make_unique<WindowsFileProvider>(); }

}  // namespace kv::files
