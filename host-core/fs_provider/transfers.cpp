/*
 * Opens files to be sent to a viewer and receives files through a temporary sibling. A receipt
 * reserves its final name with an empty file, creates the temporary file, takes chunks, and ends
 * in a commit or an abort; the destination can be verified while the file is open. InboundFile
 * owns both names, and an empty name means there is nothing to delete under it. The note written
 * before the temporary file lets a later process clear up after a crash. The notes folder and the
 * note serial are shared by the whole process.
 */
#include "host-core/fs_provider/transfers.hpp"

#include <atomic>
#include <mutex>
#include <sstream>
#include <utility>

#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "host-core/fs_provider/resolve.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/file_attributes.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/process.hpp"
#include "platform/win/streams.hpp"

namespace kv::fs_provider {

namespace {

// Others may still write, rename or delete a file while it is being read for a pull, which is why
// `file_is_unchanged` exists.
constexpr win::DWORD kShareAll = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE;

// Either code means the name is taken: `reserve_unique_file` then tries the next number, and gives
// up on any other error.
bool already_exists(const Error& e) {
  return e.os_code() == win::ERROR_FILE_EXISTS || e.os_code() == win::ERROR_ALREADY_EXISTS;
}

constexpr std::string_view kNoteSuffix = ".klnote";

struct NotesDir {
  std::mutex mu;
  std::string dir;
};
NotesDir& notes_dir() {
  static NotesDir* const d = new NotesDir();  // outlives threads still running at exit
  return *d;
}
// Returns a copy, so the lock is not held during file work and a later change of folder does not
// affect a call already under way.
std::string current_notes_dir() {
  NotesDir& d = notes_dir();
  std::lock_guard lock(d.mu);
  return d.dir;
}

// Any reparse point is refused, not just links, so the clearing deletes only ordinary files.
bool plain_file(const win::EntryData& e) {
  return (e.attributes & (win::FILE_ATTRIBUTE_DIRECTORY | win::FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// Notes the receipt before its temporary file is made; the note's path, or empty when
// none is kept (no folder set, or it cannot be written: the receipt goes on unnoted).
std::string write_inbound_note(std::string_view final_path, std::string_view temp_path) {
  const std::string dir = current_notes_dir();
  if (dir.empty()) return {};
  // The reservation must already exist: its write time goes into the note and later tells the
  // untouched reservation from a file put there since.
  auto reserved = win::entry_data(final_path);
  if (!reserved) return {};
  static std::atomic<uint64_t> serial{0};
  const uint32_t pid = win::GetCurrentProcessId();
  // The process id keeps processes that share the folder apart, and the atomic serial keeps
  // receipts on different threads apart.
  const std::string note =
      storage::winpath::join(dir, std::to_string(pid) + "-" + std::to_string(++serial) + std::string(kNoteSuffix));
  std::ostringstream text;
  // `clear_abandoned_inbound_files` reads these four lines in this order. Windows file names
  // cannot contain line breaks, so the paths need no escaping.
  text << pid << "\n" << reserved->last_write_time << "\n" << final_path << "\n" << temp_path << "\n";
  if (!win::create_directory_all(dir) || !win::write_file(note, text.str(), false)) {
    KV_WARN(kLogTarget, "[KL-HOST-FS] could not note a file being received - a crash would leave it behind");
    return {};
  }
  return note;
}

bool process_running(uint32_t pid) {
  if (pid == win::GetCurrentProcessId()) return false;  // an earlier process of the same id
  const win::HANDLE h = win::OpenProcess(win::PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
  if (!h) return false;
  win::DWORD code = 0;
  // A process that has ended can still be opened while someone holds a handle to it, so the exit
  // code decides.
  const bool running = win::GetExitCodeProcess(h, &code) && code == win::STILL_ACTIVE;
  win::CloseHandle(h);
  return running;
}

}  // namespace

void drop_inbound_note(InboundFile& file) {
  // An empty path means no note was kept or it is already dropped, so repeated calls do nothing.
  if (file.note_path_.empty()) return;
  (void)win::delete_file(file.note_path_);
  file.note_path_.clear();
}

void set_inbound_notes_dir(std::string dir) {
  NotesDir& d = notes_dir();
  std::lock_guard lock(d.mu);
  d.dir = std::move(dir);
}

AbandonedInbound clear_abandoned_inbound_files() {
  AbandonedInbound out;
  const std::string dir = current_notes_dir();
  if (dir.empty()) return out;
  auto names = win::list_directory(dir);
  if (!names) return out;
  for (const std::string& name : *names) {
    if (!name.ends_with(kNoteSuffix)) continue;
    const std::string note = storage::winpath::join(dir, name);
    auto text = win::read_file(note);
    if (!text) continue;
    std::istringstream in(*text);
    std::string pid_text, time_text, final_path, temp_path;
    std::getline(in, pid_text);
    std::getline(in, time_text);
    std::getline(in, final_path);
    std::getline(in, temp_path);
    uint32_t pid = 0;
    uint64_t reserved_time = 0;
    // The conversions throw on text that does not start with a number and on numbers out of range.
    try {
      pid = static_cast<uint32_t>(std::stoul(pid_text));
      reserved_time = std::stoull(time_text);
    } catch (...) {
      (void)win::delete_file(note);  // not a note of ours
      continue;
    }
    if (process_running(pid)) {
      ++out.left;
      continue;
    }
    // Through a folder that is now a link the names lead elsewhere: keep the note for a
    // later start.
    const auto names_lead_where_noted = [&] {
      // Both names must share one folder, and that folder must resolve to exactly the noted text.
      // A folder that is missing or cannot be resolved fails as well, so its note is kept.
      const auto folder = storage::winpath::parent(final_path);
      if (!folder || folder->empty() || storage::winpath::parent(temp_path) != folder) return false;
      auto real = canonicalize(*folder);
      return real && *real == *folder;
    };
    if (!names_lead_where_noted()) {
      ++out.left;
      continue;
    }
    ++out.notes;
    // The temporary file goes whatever its size, since its content was never committed. The count
    // rises only when the deletion succeeds.
    if (auto part = win::entry_data(temp_path); part && plain_file(*part) && win::delete_file(temp_path)) ++out.removed;
    // A crash between the rename and the dropping of the note leaves the received file under this
    // name. The size and time tests protect it: a file of 5 bytes, for example, is kept.
    if (auto reserved = win::entry_data(final_path);
        reserved && plain_file(*reserved) && reserved->size == 0 && reserved->last_write_time == reserved_time &&
        win::delete_file(final_path))
      ++out.removed;
    (void)win::delete_file(note);
  }
  if (out.notes > 0 || out.left > 0)
    KV_INFO(kLogTarget, "[KL-HOST-FS] cleared what cut-off receipts left", log::field("receipts", out.notes),
            log::field("files_removed", out.removed), log::field("kept", out.left));
  return out;
}

FsResult<OutboundFile> open_validated_path(std::string_view path, std::string_view root_path,
                                           const std::vector<std::string>& deny) {
  auto data = win::entry_data(path);
  if (!data) return fs_error_from_io(data.error());
  if ((data->attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) && win::IsReparseTagNameSurrogate(data->reparse_tag))
    return FsError::OutsideRoot;
  if (data->attributes & win::FILE_ATTRIBUTE_DIRECTORY) return FsError::NotADirectory;
  auto file = win::create_file(path, win::GENERIC_READ, kShareAll, win::OPEN_EXISTING);
  if (!file) return fs_error_from_io(file.error());
  // From here the open handle is asked instead of the name. The handle stays on one file, so the
  // answers hold for what will be read.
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
  // The recorded time is in milliseconds, so the current file time goes through the same
  // conversion before the two are compared.
  return info && info->size == file.size && filetime_to_unix_ms(info->last_write_time) == file.mtime_ms;
}

Result<std::vector<uint8_t>> read_file_chunk(OutboundFile& file, uint64_t offset, uint32_t length) {
  std::vector<uint8_t> out(length);
  size_t done = 0;
  // A read may return fewer bytes than asked. For a length of 100, a first read of 60 is followed
  // by one for 40 at offset + 60. A length of 0 returns an empty vector without reading.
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
    // Any refusal here, such as a missing Downloads or one that links out of the root, falls
    // through to the home root itself. A table without a root called "home" ends in NotFound.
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
  // The last dot splits the name, so the second try for "a.tar.gz" is "a.tar (2).gz". A leading
  // dot starts no extension: ".env" becomes ".env (2)".
  const size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot > 0;
  const std::string_view stem = has_ext ? name.substr(0, dot) : name;
  const std::string_view ext = has_ext ? name.substr(dot) : std::string_view();
  for (uint32_t n = 1; n <= kMaxNameAttempts; ++n) {
    const std::string candidate =
        n == 1 ? std::string(name) : std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
    const std::string path = storage::winpath::join(dir, candidate);
    // CREATE_NEW tests and takes the name in one step, so two receipts cannot reserve the same
    // one. The empty file stays behind as the reservation.
    auto created = win::create_file(path, win::GENERIC_WRITE, 0, win::CREATE_NEW);
    if (created) return path;
    if (!already_exists(created.error())) return fs_error_from_io(created.error());
  }
  // Reached when the plain name and the numbered ones up to (10000) are all taken.
  return FsError::IoError;
}

// The names are exchanged for empty strings because the destructor goes by `final_path_`: a source
// that kept its names would delete the files the new object now owns.
InboundFile::InboundFile(InboundFile&& o) noexcept
    : open_(o.open_),
      committed_(o.committed_),
      file_(std::move(o.file_)),
      temp_path_(std::exchange(o.temp_path_, {})),
      final_path_(std::exchange(o.final_path_, {})),
      note_path_(std::exchange(o.note_path_, {})) {
  o.open_ = false;
}

InboundFile& InboundFile::operator=(InboundFile&& o) noexcept {
  if (this != &o) {
    // The receipt held so far is aborted first, or its files would lose their owner. On a
    // default-constructed target the names are empty and nothing is deleted.
    if (!committed_) abort_inbound_file(*this);
    open_ = std::exchange(o.open_, false);
    committed_ = o.committed_;
    file_ = std::move(o.file_);
    temp_path_ = std::exchange(o.temp_path_, {});
    final_path_ = std::exchange(o.final_path_, {});
    note_path_ = std::exchange(o.note_path_, {});
  }
  return *this;
}

InboundFile::~InboundFile() {
  // The final path is empty in an object that was moved from, aborted or refused by
  // `verify_inbound_destination`, so dropping it deletes nothing.
  if (!committed_ && !final_path_.empty()) abort_inbound_file(*this);
}

std::string partial_file_name(std::string_view final_path, uint32_t transfer_id) {
  std::string name = storage::winpath::last_component(final_path);
  if (name.empty() || !utf8_valid(name)) name = "received";
  // "a.txt" in transfer 7 gives ".a.txt.7.klpart". The leading dot also makes
  // `list_rooted_directory` flag the file as hidden.
  return "." + name + "." + std::to_string(transfer_id) + ".klpart";
}

FsResult<InboundFile> create_partial_file(std::string_view final_path, uint32_t transfer_id) {
  // Using the final file's own folder keeps both names on one volume, so the commit is a rename
  // and not a copy.
  const std::string temp = storage::winpath::join(storage::winpath::parent(final_path).value_or(std::string()),
                                                  partial_file_name(final_path, transfer_id));
  // The names are filled in only after the file is open. Until then the destructor does nothing,
  // so the failure branch removes the reservation and the note itself.
  InboundFile in;
  in.note_path_ = write_inbound_note(final_path, temp);
  // Made new: a link that someone planted at the temporary name goes, its target untouched.
  auto file = storage::create_new_file(temp, win::GENERIC_WRITE, win::FILE_SHARE_READ);
  if (!file) {
    (void)win::delete_file(final_path);  // our own empty reservation
    drop_inbound_note(in);
    return fs_error_from_io(file.error());
  }
  in.open_ = true;
  in.file_ = std::move(file).value();
  in.temp_path_ = temp;
  in.final_path_ = std::string(final_path);
  return in;
}

FsResult<void> write_inbound_chunk(InboundFile& file, std::span<const uint8_t> bytes) {
  if (!file.open_) return FsError::IoError;
  auto written = file.file_.write(bytes);
  // A failed write leaves the file open with its names in place, so an abort or the destructor
  // still removes both files.
  if (!written) return fs_error_from_io(written.error());
  return {};
}

FsResult<std::string> commit_inbound_file(InboundFile& file) {
  if (!file.open_) return FsError::IoError;
  // Data is flushed before the rename, so the final name is not given to content still waiting to
  // be written. On failure here or at the rename, `committed_` stays false and the cleanup still
  // applies.
  if (auto flushed = file.file_.flush(); !flushed) return fs_error_from_io(flushed.error());
  // The handle was opened without sharing deletion, so Windows would refuse the rename while it is
  // open.
  file.file_.close();
  file.open_ = false;
  (void)write_zone_identifier(file.temp_path_);
  // The zone stream travels with the file, so a mark that was written is present as soon as the
  // final name is. Replacing is required because the reservation occupies that name.
  auto moved = win::move_file(file.temp_path_, file.final_path_,
                              win::MOVEFILE_REPLACE_EXISTING | win::MOVEFILE_WRITE_THROUGH);
  if (!moved) return fs_error_from_io(moved.error());
  // Set only after the rename; from here the destructor and `abort_inbound_file` leave the final
  // file alone.
  file.committed_ = true;
  drop_inbound_note(file);
  return file.final_path_;
}

void abort_inbound_file(InboundFile& file) {
  // Closing comes first because the handle does not share deletion, and deleting by name would
  // fail while it is open.
  if (file.open_) file.file_.close();
  file.open_ = false;
  if (!file.temp_path_.empty()) (void)win::delete_file(file.temp_path_);
  if (!file.committed_ && !file.final_path_.empty()) (void)win::delete_file(file.final_path_);
  // Spent: a second abort (or the drop after one) must not delete a name that another
  // transfer reserved since.
  file.temp_path_.clear();
  if (!file.committed_) file.final_path_.clear();
  drop_inbound_note(file);
}

FsResult<void> verify_inbound_destination(InboundFile& file, std::string_view root_path,
                                          const std::vector<std::string>& deny) {
  // Works only between creation and commit, because the open handle is what the temporary name is
  // compared with.
  if (!file.open_) return FsError::IoError;
  auto dir = canonicalize(storage::winpath::parent(file.final_path_).value_or(std::string()));
  auto named = canonicalize(file.temp_path_);
  auto opened = file.file_.final_path();
  auto reserved = win::entry_data(file.final_path_);
  // A reservation that has vanished or cannot be read is treated like a link and refused.
  const bool reserved_is_link = !reserved || ((reserved->attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) != 0);
  if (dir && named && opened && !reserved_is_link && path_starts_with(*dir, root_path) &&
      !path_has_denied_prefix(deny, *dir) && *named == *opened) {
    return {};
  }
  KV_INFO(kLogTarget, "[KL-HOST-FS] refused: the destination moved outside its root");
  file.file_.close();
  file.open_ = false;
  // Empty names keep the destructor and a later abort from deleting anything through them. The
  // note is not dropped here, so a later clearing can look at the files again.
  file.temp_path_.clear();
  file.final_path_.clear();
  return FsError::OutsideRoot;
}

Status write_zone_identifier(std::string_view path) {
  // Creating the stream fails on file systems without named streams, such as FAT.
  // `commit_inbound_file` ignores that and delivers the file without the mark.
  KV_TRY_ASSIGN(win::DataStream stream, win::create_data_stream(path, kZoneStreamName));
  (void)stream.write({reinterpret_cast<const uint8_t*>(kZoneMarker.data()), kZoneMarker.size()});
  return ok();
}

}  // namespace kv::fs_provider
