#include "host-core/fs_provider/transfers.hpp"

#include <utility>

#include "core/storage/state_store.hpp"
#include "host-core/fs_provider/resolve.hpp"
#include "platform/log.hpp"
#include "platform/utf.hpp"
#include "platform/win/file_attributes.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/streams.hpp"

namespace kv::fs_provider {

namespace {

constexpr win::DWORD kShareAll = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE;

bool already_exists(const Error& e) {
  return e.os_code() == win::ERROR_FILE_EXISTS || e.os_code() == win::ERROR_ALREADY_EXISTS;
}

// The folder part of a path ("" when it has none).
std::string folder_of(std::string_view path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut));
}

}  // namespace

FsResult<OutboundFile> open_validated_path(std::string_view path, std::string_view root_path,
                                           const std::vector<std::string>& deny) {
  auto data = win::entry_data(path);
  if (!data) return fs_error_from_io(data.error());
  if ((data->attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) && win::IsReparseTagNameSurrogate(data->reparse_tag))
    return FsError::OutsideRoot;
  if (data->attributes & win::FILE_ATTRIBUTE_DIRECTORY) return FsError::NotADirectory;
  auto file = win::create_file(path, win::GENERIC_READ, kShareAll, win::OPEN_EXISTING);
  if (!file) return fs_error_from_io(file.error());
  auto info = file->information();
  auto final_path = file->final_path();
  // What was opened must be what was checked: same size and time, and (a name swapped
  // for a link in between is followed by the open) still inside the root.
  if (!info || info->size != data->size || info->last_write_time != data->last_write_time || !final_path ||
      !path_starts_with(*final_path, root_path) || path_has_denied_prefix(deny, *final_path)) {
    KV_INFO(kLogTarget, "[KL-HOST-FS] refused: the path changed between validate and open");
    return FsError::OutsideRoot;
  }
  OutboundFile out;
  out.file = std::move(file).value();
  out.size = info->size;
  out.mtime_ms = filetime_to_unix_ms(info->last_write_time);
  return out;
}

bool file_is_unchanged(OutboundFile& file) {
  auto info = file.file.information();
  return info && info->size == file.size && filetime_to_unix_ms(info->last_write_time) == file.mtime_ms;
}

Result<std::vector<uint8_t>> read_file_chunk(OutboundFile& file, uint64_t offset, uint32_t length) {
  std::vector<uint8_t> out(length);
  size_t done = 0;
  while (done < out.size()) {
    KV_TRY_ASSIGN(const size_t n, file.file.read_at(offset + done, std::span<uint8_t>(out).subspan(done)));
    if (n == 0) {
      win::SetLastError(38);  // ERROR_HANDLE_EOF
      return Error::os(38);
    }
    done += n;
  }
  return out;
}

FsResult<std::string> resolve_inbound_directory(const RootTable& table, std::string_view root_id,
                                                std::string_view rel_dir) {
  if (root_id.empty() && rel_dir.empty()) {
    if (auto downloads = resolve_rooted_path(table, "home", "Downloads")) {
      auto meta = win::file_metadata(*downloads);
      if (meta && meta->is_directory) return std::move(downloads).value();
    }
    return resolve_rooted_path(table, "home", "");
  }
  KV_TRY_ASSIGN(std::string dir, resolve_rooted_path(table, root_id, rel_dir));
  auto meta = win::file_metadata(dir);
  // A folder this user may not look into is refused as such, not taken for a file.
  if (!meta && meta.error().os_code() == win::ERROR_ACCESS_DENIED) return FsError::PermissionDenied;
  if (!meta || !meta->is_directory) return FsError::NotADirectory;
  return dir;
}

FsResult<std::string> reserve_unique_file(std::string_view dir, std::string_view name) {
  const size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot > 0;
  const std::string_view stem = has_ext ? name.substr(0, dot) : name;
  const std::string_view ext = has_ext ? name.substr(dot) : std::string_view();
  for (uint32_t n = 1; n <= kMaxNameAttempts; ++n) {
    const std::string candidate =
        n == 1 ? std::string(name) : std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
    const std::string path = join_path(dir, candidate);
    auto created = win::create_file(path, win::GENERIC_WRITE, 0, win::CREATE_NEW);
    if (created) return path;
    if (!already_exists(created.error())) return fs_error_from_io(created.error());
  }
  return FsError::IoError;
}

InboundFile::InboundFile(InboundFile&& o) noexcept
    : open_(o.open_),
      committed_(o.committed_),
      file_(std::move(o.file_)),
      temp_path_(std::exchange(o.temp_path_, {})),
      final_path_(std::exchange(o.final_path_, {})) {
  o.open_ = false;
}

InboundFile& InboundFile::operator=(InboundFile&& o) noexcept {
  if (this != &o) {
    if (!committed_) abort_inbound_file(*this);
    open_ = std::exchange(o.open_, false);
    committed_ = o.committed_;
    file_ = std::move(o.file_);
    temp_path_ = std::exchange(o.temp_path_, {});
    final_path_ = std::exchange(o.final_path_, {});
  }
  return *this;
}

InboundFile::~InboundFile() {
  if (!committed_ && !final_path_.empty()) abort_inbound_file(*this);
}

std::string partial_file_name(std::string_view final_path, uint32_t transfer_id) {
  std::string name = last_component(final_path);
  if (name.empty() || !utf8_valid(name)) name = "received";
  return "." + name + "." + std::to_string(transfer_id) + ".klpart";
}

FsResult<InboundFile> create_partial_file(std::string_view final_path, uint32_t transfer_id) {
  const std::string temp = join_path(folder_of(final_path), partial_file_name(final_path, transfer_id));
  // Made new: a link that someone planted at the temporary name goes, its target untouched.
  auto file = storage::create_new_file(temp, win::GENERIC_WRITE, win::FILE_SHARE_READ);
  if (!file) {
    (void)win::delete_file(final_path);  // our own empty reservation
    return fs_error_from_io(file.error());
  }
  InboundFile in;
  in.open_ = true;
  in.file_ = std::move(file).value();
  in.temp_path_ = temp;
  in.final_path_ = std::string(final_path);
  return in;
}

FsResult<void> write_inbound_chunk(InboundFile& file, std::span<const uint8_t> bytes) {
  if (!file.open_) return FsError::IoError;
  auto written = file.file_.write(bytes);
  if (!written) return fs_error_from_io(written.error());
  return {};
}

FsResult<std::string> commit_inbound_file(InboundFile& file) {
  if (!file.open_) return FsError::IoError;
  if (auto flushed = file.file_.flush(); !flushed) return fs_error_from_io(flushed.error());
  file.file_.close();
  file.open_ = false;
  (void)write_zone_identifier(file.temp_path_);
  auto moved = win::move_file(file.temp_path_, file.final_path_,
                              win::MOVEFILE_REPLACE_EXISTING | win::MOVEFILE_WRITE_THROUGH);
  if (!moved) return fs_error_from_io(moved.error());
  file.committed_ = true;
  return file.final_path_;
}

void abort_inbound_file(InboundFile& file) {
  if (file.open_) file.file_.close();
  file.open_ = false;
  if (!file.temp_path_.empty()) (void)win::delete_file(file.temp_path_);
  if (!file.committed_ && !file.final_path_.empty()) (void)win::delete_file(file.final_path_);
  // Spent: a second abort (or the drop after one) must not delete a name that another
  // transfer reserved since.
  file.temp_path_.clear();
  if (!file.committed_) file.final_path_.clear();
}

FsResult<void> verify_inbound_destination(InboundFile& file, std::string_view root_path,
                                          const std::vector<std::string>& deny) {
  if (!file.open_) return FsError::IoError;
  auto dir = canonicalize(folder_of(file.final_path_));
  auto named = canonicalize(file.temp_path_);
  auto opened = file.file_.final_path();
  auto reserved = win::entry_data(file.final_path_);
  const bool reserved_is_link = !reserved || ((reserved->attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) != 0);
  if (dir && named && opened && !reserved_is_link && path_starts_with(*dir, root_path) &&
      !path_has_denied_prefix(deny, *dir) && *named == *opened) {
    return {};
  }
  KV_INFO(kLogTarget, "[KL-HOST-FS] refused: the destination moved outside its root");
  file.file_.close();
  file.open_ = false;
  file.temp_path_.clear();
  file.final_path_.clear();
  return FsError::OutsideRoot;
}

Status write_zone_identifier(std::string_view path) {
  KV_TRY_ASSIGN(win::DataStream stream, win::create_data_stream(path, kZoneStreamName));
  (void)stream.write({reinterpret_cast<const uint8_t*>(kZoneMarker.data()), kZoneMarker.size()});
  return ok();
}

}  // namespace kv::fs_provider
