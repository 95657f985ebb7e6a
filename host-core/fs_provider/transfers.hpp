// Files opened for a pull and files received from a viewer. A received file is written
// to a temporary sibling of a reserved, empty final file and renamed over it only when
// complete, carrying the mark of a file that came from another computer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host-core/fs_provider/root_table.hpp"
#include "platform/win/fileapi.hpp"

namespace kv::fs_provider {

// The zone marker of a received file: the stream "<file>:Zone.Identifier" (26 bytes).
inline constexpr std::string_view kZoneStreamName = "Zone.Identifier";
inline constexpr std::string_view kZoneMarker = "[ZoneTransfer]\r\nZoneId=3\r\n";
inline constexpr uint32_t kMaxNameAttempts = 10000;

// A file opened for a pull, with the size and time it had when opened.
struct OutboundFile {
  win::File file;
  uint64_t size = 0;
  int64_t mtime_ms = 0;
};

// Opens a canonical path for reading: a link is refused (OutsideRoot), a folder too
// (NotADirectory). The open file must still have the size and time the path had, and
// must still lie inside `root_path` and under no deny-listed prefix, else OutsideRoot.
FsResult<OutboundFile> open_validated_path(std::string_view path, std::string_view root_path,
                                           const std::vector<std::string>& deny);
// Whether the open file still has the size and time recorded at its opening.
bool file_is_unchanged(OutboundFile& file);
// Exactly `length` bytes at `offset`; running past the end is an error.
Result<std::vector<uint8_t>> read_file_chunk(OutboundFile& file, uint64_t offset, uint32_t length);

// Where a received file goes: with neither root nor path, the home root's Downloads when
// it is a folder, else the home root itself; otherwise the resolved folder.
FsResult<std::string> resolve_inbound_directory(const RootTable& table, std::string_view root_id,
                                                std::string_view rel_dir);

// Creates a new empty file in `dir` named `name`, or "stem (n).ext" for n = 2, 3, ...
// when the name is taken; answers its path.
FsResult<std::string> reserve_unique_file(std::string_view dir, std::string_view name);

// A file being received. Dropping it uncommitted aborts it.
class InboundFile {
 public:
  InboundFile() = default;
  InboundFile(InboundFile&& o) noexcept;
  InboundFile& operator=(InboundFile&& o) noexcept;
  InboundFile(const InboundFile&) = delete;
  InboundFile& operator=(const InboundFile&) = delete;
  ~InboundFile();

  bool is_open() const { return open_; }
  bool committed() const { return committed_; }
  const std::string& temp_path() const { return temp_path_; }
  const std::string& final_path() const { return final_path_; }

 private:
  friend FsResult<InboundFile> create_partial_file(std::string_view, uint32_t);
  friend FsResult<void> write_inbound_chunk(InboundFile&, std::span<const uint8_t>);
  friend FsResult<std::string> commit_inbound_file(InboundFile&);
  friend void abort_inbound_file(InboundFile&);
  friend FsResult<void> verify_inbound_destination(InboundFile&, std::string_view, const std::vector<std::string>&);
  friend void drop_inbound_note(InboundFile&);
  bool open_ = false;
  bool committed_ = false;
  win::File file_;
  std::string temp_path_;
  std::string final_path_;
  std::string note_path_;  // the note of this receipt in the notes folder; empty when none
};

// The temporary name beside a final file: ".<final name>.<transfer id>.klpart".
std::string partial_file_name(std::string_view final_path, uint32_t transfer_id);

// Starts receiving into the reserved final file: a new temporary file beside it (whatever
// held the temporary name, a link included, is removed first and never written through).
// When the temporary file cannot be made, the reservation is removed as well.
FsResult<InboundFile> create_partial_file(std::string_view final_path, uint32_t transfer_id);
FsResult<void> write_inbound_chunk(InboundFile& file, std::span<const uint8_t> bytes);
// Flushes, closes, marks and renames the temporary file over the final one; answers the
// final path.
FsResult<std::string> commit_inbound_file(InboundFile& file);
// Closes and deletes the temporary file, and the reservation unless committed.
void abort_inbound_file(InboundFile& file);

// Whether the received file's names still lead where they led when it was reserved: its
// folder (links resolved) inside `root_path` and under no deny-listed prefix, the
// temporary name still naming the open file, and the reserved name no link. Otherwise the
// file is closed and left where it is (its names may now lead elsewhere, so nothing is
// deleted through them) and the answer is OutsideRoot.
FsResult<void> verify_inbound_destination(InboundFile& file, std::string_view root_path,
                                          const std::vector<std::string>& deny);

// Files being received are noted, one note a file, in a folder of the process's own (set
// once at its start; none set: nothing is noted): the note names the process, the
// reserved file with the time it was reserved, and the temporary file. A note goes when
// its file is committed or aborted; a process that dies first (killed, crashed) leaves it.
void set_inbound_notes_dir(std::string dir);
// The notes' folder inside a process's state folder.
inline constexpr std::string_view kInboundNotesFolder = "incoming-files";

// What clearing the notes did.
struct AbandonedInbound {
  size_t notes = 0;         // notes of ended processes handled
  size_t removed = 0;       // temporary files and reservations deleted
  size_t left = 0;          // notes kept: their process runs, or their folder now leads elsewhere
};
// Clears what the receipts of ended processes left: the temporary file when it is still a
// plain file, and the reservation when it is still the empty plain file it was (same
// write time); nothing is deleted through a folder that is now a link, and no other file
// is touched. Notes of processes still running are kept.
AbandonedInbound clear_abandoned_inbound_files();

// Writes the zone marker on the file; answers the open error only.
Status write_zone_identifier(std::string_view path);

}  // namespace kv::fs_provider
