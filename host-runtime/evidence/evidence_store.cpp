/*
 * Keeps the record of the running session in memory, saves it to one JSON file per session and
 * bounds how many finished ones stay. A record is installed, takes rows and events, and is
 * finalised by a flush, which also retries earlier failed writes and prunes. All of this works on
 * the one EvidenceStore passed in: its open record, the finished records still unsaved and the
 * optional directory, without which everything stays in memory. Readers merge memory and disk by
 * session id, with memory winning.
 */
#include "host-runtime/evidence/evidence_store.hpp"

#include <algorithm>
#include <set>

#include "core/storage/state_store.hpp"
#include "core/storage/untrusted_read.hpp"
#include "core/storage/win_path.hpp"
#include "host-runtime/evidence/helpers.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"

namespace kv::evidence {

namespace {

constexpr std::string_view kFilePrefix = "session-";
constexpr std::string_view kFileSuffix = ".json";

// A leftover temporary file ends in .json.tmp and so is not read as a record.
bool is_record_file_name(std::string_view name) {
  return name.size() >= kFilePrefix.size() + kFileSuffix.size() && name.starts_with(kFilePrefix) &&
         name.ends_with(kFileSuffix);
}

uint32_t add_saturating(uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

// The id pointer refers into a record of the store or of the stored list, so it holds only until
// those are changed.
struct Candidate {
  const std::string* session_id;
  uint64_t started_unix_ms;
  uint64_t mono_origin_us;
};

// Newest first; equal keys keep their order.
template <class T, class Key>
void sort_newest_first(std::vector<T>& list, Key key) {
  std::stable_sort(list.begin(), list.end(), [&](const T& a, const T& b) {
    const auto& ka = key(a);
    const auto& kb = key(b);
    if (ka.first != kb.first) return ka.first > kb.first;
    return ka.second > kb.second;
  });
}

// Writes `record` to the file `name` of `dir` through a flushed temporary file beside it.
Status write_record_file_named(std::string_view dir, std::string_view name, const SessionRecord& record) {
  const std::string bytes = serialize_session_record(record);
  KV_TRY(win::create_directory_all(dir));
  const std::string path = storage::winpath::join(dir, name);
  // DELETE access is asked for because the rename goes through this open handle, and Windows
  // demands it for that.
  KV_TRY_ASSIGN(win::File f, storage::create_new_file(path + ".tmp", win::GENERIC_WRITE | win::DELETE,
                                                      win::FILE_SHARE_READ));
  KV_TRY(f.write_all(bytes));
  // Flushed before the rename: after a power loss the record file holds either its old or
  // its new content, never nothing.
  KV_TRY(f.flush());
  return f.rename_to(path, /*replace_if_exists=*/true);
}

}  // namespace

std::string store_dir_of(std::string_view evidence_dir) { return storage::winpath::join(evidence_dir, "host"); }

SessionRecord new_session_record(std::string session_id, std::optional<std::string> peer_device_id,
                                 uint64_t started_unix_ms, uint64_t mono_origin_us) {
  SessionRecord r;
  r.session_id = std::move(session_id);
  if (peer_device_id && !peer_device_id->empty()) r.peer_device_id = std::move(peer_device_id);
  r.started_unix_ms = started_unix_ms;
  r.mono_origin_us = mono_origin_us;
  return r;
}

void install_session_record(EvidenceStore& store, SessionRecord record, uint64_t now_unix_ms) {
  // A repeated install of the same session changes nothing, which keeps the rows and events
  // gathered so far.
  if (store.open_record && store.open_record->session_id == record.session_id) return;
  // The previous session must be flushed before the assignment below, which would overwrite its
  // data.
  if (store.open_record) flush_evidence_store(store, std::nullopt, "unknown", false, now_unix_ms);
  store.open_record = std::move(record);
  store.rows_since_save = 0;
  // Saved at once, without waiting for rows, so that after a crash close_records_left_open finds a
  // file to close. A failed write is ignored because each later save writes the whole record.
  if (store.store_dir) (void)write_session_record_file(*store.store_dir, *store.open_record);
}

void push_evidence_event(EvidenceStore& store, EventRec event) {
  if (!store.open_record) return;
  auto& r = *store.open_record;
  r.events.push_back(std::move(event));
  // The oldest event makes room and is counted. Events start no save of their own; they reach the
  // disk with the next row save or the flush.
  while (r.events.size() > kEventCap) {
    r.events.pop_front();
    r.evicted_events = add_saturating(r.evicted_events);
  }
}

void push_evidence_row(EvidenceStore& store, HostRow row) {
  if (!store.open_record) return;
  auto& r = *store.open_record;
  r.rows.push_back(std::move(row));
  while (r.rows.size() > kRowCap) {
    r.newest_evicted_unix_ms = r.rows.front().unix_ms;
    r.rows.pop_front();
    r.evicted_rows = add_saturating(r.evicted_rows);
  }
}

void push_evidence_row_and_save(EvidenceStore& store, HostRow row) {
  if (!store.open_record) return;
  push_evidence_row(store, std::move(row));
  store.rows_since_save = add_saturating(store.rows_since_save);
  if (store.rows_since_save < kRowsPerSave) return;
  store.rows_since_save = 0;
  if (store.store_dir) (void)write_session_record_file(*store.store_dir, *store.open_record);
}

std::optional<SessionRecord> take_finalised_record(EvidenceStore& store, const std::optional<std::string>& session_id,
                                                  std::string_view end_reason, bool superseded,
                                                  uint64_t now_unix_ms) {
  if (!store.open_record) return std::nullopt;
  // No id means whichever session is open; a late end for another session leaves the open one
  // running.
  if (session_id && *session_id != store.open_record->session_id) return std::nullopt;
  SessionRecord record = std::move(*store.open_record);
  // A moved-from optional still counts as holding a value, so without the reset the store would
  // seem to have an open record.
  store.open_record.reset();
  // A clock set back must not end a session before its start: started at 5000 with now at 4000
  // gives an end of 5000.
  record.ended_unix_ms = std::max(now_unix_ms, record.started_unix_ms);
  record.end_reason = std::string(end_reason);
  record.superseded = superseded;
  return record;
}

std::vector<std::string> prune_evidence_store(EvidenceStore& store, const std::vector<StoredRecord>& stored,
                                              uint64_t now_unix_ms) {
  // A record still open is not finished: it is neither ranked nor pruned.
  const std::optional<std::string_view> open_id =
      store.open_record ? std::optional<std::string_view>(store.open_record->session_id) : std::nullopt;
  const std::optional<std::string> open_file =
      open_id ? std::optional<std::string>(session_record_file_name(*open_id)) : std::nullopt;

  // Rank every record known: the unsaved ones first, then the stored ones, each id once.
  std::vector<Candidate> candidates;
  std::set<std::string_view> seen;
  // Claiming the open id first keeps its saved file out of the ranking.
  if (open_id) seen.insert(*open_id);
  for (const auto& r : store.unsaved_records) {
    if (seen.insert(r.session_id).second) {
      candidates.push_back({&r.session_id, r.started_unix_ms, r.mono_origin_us});
    }
  }
  for (const auto& s : stored) {
    const auto& r = s.record;
    if (seen.insert(r.session_id).second) {
      candidates.push_back({&r.session_id, r.started_unix_ms, r.mono_origin_us});
    }
  }
  sort_newest_first(candidates, [](const Candidate& c) { return std::pair(c.started_unix_ms, c.mono_origin_us); });

  // Held at 0, since the subtraction would wrap to a huge cutoff and make every record look
  // expired.
  const uint64_t cutoff = now_unix_ms < kRetentionWindowMs ? 0 : now_unix_ms - kRetentionWindowMs;
  std::set<std::string> marked;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    // The newest kAlwaysRetained stay whatever their age, the ranks from there up to kMostRetained
    // stay only if they began at or after the cutoff, and everything beyond goes even when recent.
    if (i >= kMostRetained || (i >= kAlwaysRetained && c.started_unix_ms < cutoff)) marked.insert(*c.session_id);
  }
  std::vector<std::string> doomed;
  if (marked.empty()) return doomed;

  std::erase_if(store.unsaved_records, [&](const SessionRecord& r) { return marked.contains(r.session_id); });
  // The very files the marked records were read from: a name recomputed from the id could
  // miss the file, or hit the file of another session.
  for (const auto& s : stored) {
    // The open session's file is spared even if it holds a marked id. With nothing open, open_file
    // is empty and differs from every name.
    if (marked.contains(s.record.session_id) && s.file_name != open_file) doomed.push_back(s.file_name);
  }
  return doomed;
}

void delete_record_files(std::string_view dir, const std::vector<std::string>& file_names) {
  // A file that cannot be deleted now is ranked again at the next flush, so the failure is
  // ignored.
  for (const auto& name : file_names) (void)win::delete_file(storage::winpath::join(dir, name));
}

void flush_evidence_store(EvidenceStore& store, const std::optional<std::string>& session_id,
                          std::string_view end_reason, bool superseded, uint64_t now_unix_ms) {
  auto record = take_finalised_record(store, session_id, end_reason, superseded, now_unix_ms);
  if (!record) return;
  // Records an earlier write failed on get their next try first.
  if (store.store_dir) {
    // The predicate does the writing: a record leaves the list only once its file is written.
    std::erase_if(store.unsaved_records,
                  [&](const SessionRecord& r) { return write_session_record_file(*store.store_dir, r).ok(); });
  }
  if (!store.store_dir || !write_session_record_file(*store.store_dir, *record).ok()) {
    store.unsaved_records.push_back(std::move(*record));
  }
  std::vector<StoredRecord> stored;
  // Read after the writes so the session just finished takes part in the ranking, from its file or
  // else from the unsaved list.
  if (store.store_dir) stored = read_stored_record_files(*store.store_dir);
  // Runs without a directory too, as this is what bounds the unsaved list.
  const auto doomed = prune_evidence_store(store, stored, now_unix_ms);
  if (store.store_dir) delete_record_files(*store.store_dir, doomed);
}

size_t close_records_left_open(EvidenceStore& store) {
  if (!store.store_dir) return 0;
  const std::string& dir = *store.store_dir;
  size_t closed = 0;
  for (auto& s : read_stored_record_files(dir)) {
    SessionRecord& r = s.record;
    if (r.ended_unix_ms) continue;
    if (store.open_record && store.open_record->session_id == r.session_id) continue;
    const std::string path = storage::winpath::join(dir, s.file_name);
    uint64_t end = r.started_unix_ms;
    if (!r.rows.empty()) {
      // The last row is the best sign of when the session stopped; next comes the file's
      // modification time, then the start.
      end = r.rows.back().unix_ms;
    } else if (auto info = win::file_metadata(path); info.ok() && info->modified_unix_ns > 0) {
      end = static_cast<uint64_t>(info->modified_unix_ns / 1'000'000);
    }
    r.ended_unix_ms = std::max(end, r.started_unix_ms);
    r.end_reason = std::string(kLeftOpenEndReason);
    r.superseded = false;
    // Written back to the very file it came from: a name recomputed from the id could miss
    // it, or hit the file of another session.
    if (write_record_file_named(dir, s.file_name, r).ok()) ++closed;
  }
  return closed;
}

Status write_session_record_file(std::string_view dir, const SessionRecord& record) {
  return write_record_file_named(dir, session_record_file_name(record.session_id), record);
}

std::vector<StoredRecord> read_stored_record_files(std::string_view dir) {
  std::vector<StoredRecord> out;
  auto names = win::list_directory(dir);
  if (!names.ok()) return out;
  for (const std::string& name : *names) {
    if (!utf8_valid(name) || !is_record_file_name(name)) continue;
    // Anything else that holds such a name (a link, a pipe, an oversized file) is skipped
    // without waiting on it.
    auto bytes = storage::read_untrusted_file(storage::winpath::join(dir, name), kMaxRecordFileBytes, "session record");
    if (!bytes.ok()) continue;
    auto record = deserialize_session_record(*bytes);
    if (!record.ok()) continue;
    // The file name travels with the record because pruning and closing act on that very file.
    out.push_back(StoredRecord{name, std::move(record).value()});
  }
  return out;
}

std::vector<SessionRecord> read_stored_session_records(std::string_view dir) {
  std::vector<SessionRecord> out;
  for (auto& s : read_stored_record_files(dir)) out.push_back(std::move(s.record));
  return out;
}

std::vector<SessionRecord> merge_session_records(std::vector<SessionRecord> held, std::vector<SessionRecord> stored) {
  std::vector<SessionRecord> out;
  std::set<std::string> seen;
  auto add = [&](SessionRecord& r) {
    // The set owns copies of the ids, since the record is moved away right after and a view into
    // it could dangle.
    if (seen.insert(r.session_id).second) out.push_back(std::move(r));
  };
  for (auto& r : held) add(r);
  for (auto& r : stored) add(r);
  sort_newest_first(out, [](const SessionRecord& r) { return std::pair(r.started_unix_ms, r.mono_origin_us); });
  return out;
}

std::vector<SessionRecord> collect_session_records(const EvidenceStore& store) {
  std::vector<SessionRecord> held;
  // Placed first so that it wins over its own file, which lacks the rows pushed since the last
  // save.
  if (store.open_record) held.push_back(*store.open_record);
  held.insert(held.end(), store.unsaved_records.begin(), store.unsaved_records.end());
  std::vector<SessionRecord> stored;
  if (store.store_dir) stored = read_stored_session_records(*store.store_dir);
  return merge_session_records(std::move(held), std::move(stored));
}

}  // namespace kv::evidence
