/*
 * Keeps the list of finished sessions as one JSON array under a single state key, newest record at
 * the front. Loading decodes the stored text through a fixed member table, and saving encodes the
 * whole list again, so a change is a full rewrite. Appending joins the two: load, insert, trim,
 * encode, then write, so that a failed step stops the change before the key is replaced. The
 * bitrate helper at the end is plain arithmetic and touches no stored state.
 */
#include "core/storage/history.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "core/json/compact_writer.hpp"
#include "core/json/strict_reader.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/stored_list.hpp"

namespace kv::storage {

namespace {

constexpr std::string_view kCorruptWarning = "Failed to deserialize session history, starting fresh";

// The position here is the index decode_record reads by, and the first seven names are the
// required ones. A new optional member therefore belongs at the end, with matching lines in
// decode_record and encode_session_history.
constexpr std::array<std::string_view, 14> kMembers = {
    "id",     "client_device_id", "client_name", "start_unix",       "end_unix",   "transport", "e2e_enabled",
    "role",   "frames",           "avg_fps",     "avg_kbps", "max_height_lines", "end_reason", "outcome"};

Result<SessionHistoryRecord> decode_record(const json::Value& v) {
  KV_TRY_ASSIGN(const auto m, json::record_members(v, "SessionHistoryRecord", kMembers, 7));
  SessionHistoryRecord r;
  KV_TRY(json::read_member(m[0], kMembers[0], r.id));
  KV_TRY(json::read_member(m[1], kMembers[1], r.client_device_id));
  KV_TRY(json::read_member(m[2], kMembers[2], r.client_name));
  KV_TRY(json::read_member(m[3], kMembers[3], r.start_unix));
  KV_TRY(json::read_member(m[4], kMembers[4], r.end_unix));
  KV_TRY(json::read_member(m[5], kMembers[5], r.transport));
  KV_TRY(json::read_member(m[6], kMembers[6], r.e2e_enabled));
  KV_TRY(json::read_member(m[7], kMembers[7], r.role));
  KV_TRY(json::read_member(m[8], kMembers[8], r.frames));
  KV_TRY(json::read_member(m[9], kMembers[9], r.avg_fps));
  KV_TRY(json::read_member(m[10], kMembers[10], r.avg_kbps));
  KV_TRY(json::read_member(m[11], kMembers[11], r.max_height_lines));
  KV_TRY(json::read_member(m[12], kMembers[12], r.end_reason));
  KV_TRY(json::read_member(m[13], kMembers[13], r.outcome));
  return r;
}

}  // namespace

Result<std::string> encode_session_history(const std::vector<SessionHistoryRecord>& records) {
  json::CompactWriter w(128);
  w.begin_array();
  for (const auto& r : records) {
    w.begin_object();
    w.key("id");
    w.string(r.id);
    w.key("client_device_id");
    w.string(r.client_device_id);
    w.key("client_name");
    w.string(r.client_name);
    w.key("start_unix");
    w.integer(r.start_unix);
    w.key("end_unix");
    w.integer(r.end_unix);
    w.key("transport");
    w.string(r.transport);
    w.key("e2e_enabled");
    w.boolean(r.e2e_enabled);
    w.key("role");
    w.string(r.role);
    w.key("frames");
    w.unsigned_integer(r.frames);
    w.key("avg_fps");
    // An error here ends the whole encode, so a single record with a non-finite rate refuses the
    // entire list; the context names the session to look for.
    KV_TRY(std::move(w.float32(r.avg_fps)).context("avg_fps of session " + debug_quote(r.id)));
    w.key("avg_kbps");
    w.unsigned_integer(r.avg_kbps);
    w.key("max_height_lines");
    w.unsigned_integer(r.max_height_lines);
    w.key("end_reason");
    w.string(r.end_reason);
    w.key("outcome");
    w.string(r.outcome);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

Result<std::vector<SessionHistoryRecord>> decode_session_history(std::string_view text) {
  KV_TRY_ASSIGN(const json::Value doc, json::parse(text));
  return json::read_array<SessionHistoryRecord>(doc, "session history records", decode_record);
}

std::vector<SessionHistoryRecord> load_session_history() {
  return load_list<SessionHistoryRecord>(keys::kSessionHistory, kCorruptWarning, decode_session_history);
}

Status save_session_history(const std::vector<SessionHistoryRecord>& records) {
  KV_TRY_ASSIGN(const std::string text, encode_session_history(records));
  return write_state_key(keys::kSessionHistory, text);
}

Status append_session_history(SessionHistoryRecord record) {
  KV_TRY_ASSIGN(LoadedList<SessionHistoryRecord> loaded,
                load_list_for_change<SessionHistoryRecord>(keys::kSessionHistory, kCorruptWarning,
                                                           decode_session_history));
  auto& records = loaded.items;
  records.insert(records.begin(), std::move(record));
  // The front is newest, so resizing cuts the oldest: 500 stored plus this one makes 501, and the
  // last falls off.
  if (records.size() > kMaxHistoryRecords) records.resize(kMaxHistoryRecords);
  // Encoded before anything is kept aside or replaced: a record that cannot be written
  // leaves the store as it was.
  KV_TRY_ASSIGN(const std::string text, encode_session_history(records));
  // The write below replaces the stored text, so a corrupt document is copied aside first; if that
  // copy fails, nothing is written.
  if (loaded.corrupt) KV_TRY(keep_corrupt_copy(keys::kSessionHistory));
  return write_state_key(keys::kSessionHistory, text);
}

uint32_t session_avg_kbps(uint64_t bytes, int64_t secs) {
  // Also keeps zero out of the division and a negative span from becoming a huge unsigned divisor.
  if (secs < 1) return 0;
  constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
  // 2^61 bytes times 8 is 2^64, the first product that would wrap. An ordinary case: 1,000,000
  // bytes over 8 seconds is 8,000,000 bits, 8,000 kilobits, so 1,000.
  const uint64_t bits = bytes >= (uint64_t(1) << 61) ? kMax64 : bytes * 8;
  const uint64_t kbps = bits / 1000 / uint64_t(secs);
  // Clamped before the cast, which would otherwise keep just the low 32 bits.
  return static_cast<uint32_t>(std::min<uint64_t>(kbps, std::numeric_limits<uint32_t>::max()));
}

}  // namespace kv::storage
