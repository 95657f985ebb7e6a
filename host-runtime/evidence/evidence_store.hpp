// The evidence store: the open session record of the live session and the finalised
// records, each kept as one JSON file in the store directory, or in memory when it cannot
// be written. It appends events and rows under fixed caps, finalises and saves a record
// when its session ends or is replaced, and keeps the directory small: the newest 10
// records always stay, the newest 32 stay while they started within the last 24 hours.
//
// The recorder calls the operations on `EvidenceStore` with its own lock held, and does the
// disk work of its store (writes, reads of the directory, deletions) on its own worker
// thread without the lock; the store logs nothing and absorbs every disk failure (a record
// it cannot write stays in `unsaved_records` and is written again at a later write of the
// store; only the retention rule drops it).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host-runtime/evidence/session_record.hpp"
#include "platform/base/error.hpp"

namespace kv::evidence {

inline constexpr size_t kEventCap = 1'000;
inline constexpr size_t kRowCap = 2'400;
inline constexpr uint32_t kRowsPerSave = 60;
inline constexpr uint64_t kRetentionWindowMs = 86'400'000;
inline constexpr size_t kAlwaysRetained = 10;
inline constexpr size_t kMostRetained = 32;
// A record file larger than this is never read: a session end reads the whole directory.
inline constexpr uint64_t kMaxRecordFileBytes = 16ull * 1024 * 1024;

struct EvidenceStore {
  std::optional<SessionRecord> open_record;
  std::deque<SessionRecord> unsaved_records;  // oldest first
  std::optional<std::string> store_dir;
  uint32_t rows_since_save = 0;
};

// The store directory below an evidence directory.
std::string store_dir_of(std::string_view evidence_dir);

// A fresh record, not yet open; an empty peer device id is stored as none.
SessionRecord new_session_record(std::string session_id, std::optional<std::string> peer_device_id,
                                 uint64_t started_unix_ms, uint64_t mono_origin_us);
// Makes the record the open one. A record of the session already open is discarded; an
// open record of another session is first finalised with the end reason "unknown". The
// new record is written at once (a failure is ignored).
void install_session_record(EvidenceStore& store, SessionRecord record, uint64_t now_unix_ms);
// Appends to the open record (nothing without one), dropping the oldest past the cap.
void push_evidence_event(EvidenceStore& store, EventRec event);
void push_evidence_row(EvidenceStore& store, HostRow row);
// push_evidence_row, then a write of the open record after every 60th row (a failure is
// ignored).
void push_evidence_row_and_save(EvidenceStore& store, HostRow row);
// Finalises the open record when no session id is given or it matches; saves it, then
// prunes the store. Does nothing otherwise. Every step in one call, disk work included:
// take_finalised_record, the writes (the unsaved records first, which leave
// `unsaved_records` once written; a record not written goes there),
// read_stored_record_files, prune_evidence_store, delete_record_files.
void flush_evidence_store(EvidenceStore& store, const std::optional<std::string>& session_id,
                          std::string_view end_reason, bool superseded, uint64_t now_unix_ms);
// Takes the open record out and finalises it (end time, reason, superseded) when no session
// id is given or it matches; none otherwise. Nothing is written.
std::optional<SessionRecord> take_finalised_record(EvidenceStore& store, const std::optional<std::string>& session_id,
                                                  std::string_view end_reason, bool superseded,
                                                  uint64_t now_unix_ms);

// The end reason of a record that its process left open when it stopped.
inline constexpr std::string_view kLeftOpenEndReason = "host_stopped";
// Closes the stored records that are still open but are not this store's open record: their
// process stopped before their session ended. Each ends at its last row, else at its file's
// time (never before its start), with the end reason above, and is written back. Returns how
// many were closed.
size_t close_records_left_open(EvidenceStore& store);

// Writes one record file: the directory is created, the record written and flushed to a
// temporary file beside it, which then replaces the record file.
Status write_session_record_file(std::string_view dir, const SessionRecord& record);

// A record read from the store directory with the name of the file it came from.
struct StoredRecord {
  std::string file_name;
  SessionRecord record;
};
// Every readable record file ("session-*.json", at most 16 MiB) of the directory, in
// listing order; unreadable files are skipped silently; never fails.
std::vector<StoredRecord> read_stored_record_files(std::string_view dir);
std::vector<SessionRecord> read_stored_session_records(std::string_view dir);

// The retention rule over the unsaved records and the stored records read from the
// directory (a record still open is left out): drops the marked unsaved records and
// answers the names of the files to delete. No disk work.
std::vector<std::string> prune_evidence_store(EvidenceStore& store, const std::vector<StoredRecord>& stored,
                                              uint64_t now_unix_ms);
// Deletes those files of the directory; a failed deletion is ignored.
void delete_record_files(std::string_view dir, const std::vector<std::string>& file_names);

// Copies of the open record, the unsaved records and the stored records, each session id
// once, newest first (by start time, then monotonic origin).
std::vector<SessionRecord> collect_session_records(const EvidenceStore& store);
// The records held in memory (first wins) and those read from the directory, each session
// id once, newest first.
std::vector<SessionRecord> merge_session_records(std::vector<SessionRecord> held, std::vector<SessionRecord> stored);

}  // namespace kv::evidence
