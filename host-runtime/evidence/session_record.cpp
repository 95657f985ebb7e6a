/*
 * Converts a session record to compact JSON and back. Writing always produces an object with all
 * thirteen keys, with null for an optional value that is not set. Reading parses the text into a
 * document, then accepts either that object or an array holding the same values by position, and
 * passes the first error up, so a caller gets a whole record or none. One table of keys ties the
 * two directions together: its indices are the array positions, the slots the reader looks up and
 * the names in error messages.
 */
#include "host-runtime/evidence/session_record.hpp"

#include <array>

#include "core/json/compact_writer.hpp"
#include "core/json/strict_reader.hpp"

namespace kv::evidence {

namespace {

// The order is part of the format: code below uses bare indices into this table, and the array
// form has no names at all. Moving an entry means changing `kRequiredKeys` and every numbered
// access with it; renaming one makes records already written under the old name unreadable if the
// key is required.
constexpr std::array<std::string_view, kSessionRecordFields> kRecordKeys = {
    "session_id", "peer_device_id", "started_unix_ms", "ended_unix_ms", "end_reason",
    "superseded", "mono_origin_us", "rows",            "evicted_rows",  "newest_evicted_unix_ms",
    "events",     "evicted_events", "facts"};
// Keys the object form must hold (the optional fields and facts may be missing).
constexpr std::array<size_t, 8> kRequiredKeys = {0, 2, 5, 6, 7, 8, 10, 11};
// An array can leave out only its tail, so the first twelve elements must be present and just
// `facts` (index 12) may be missing. Optional values in the middle, at 1, 3, 4 and 9, have to be
// there as null.
constexpr size_t kRequiredElements = 12;

constexpr std::array<std::string_view, 3> kEventKeys = {"unix_ms", "type", "fields"};

// The last branch relies on the string being the only alternative left; a new alternative in
// `EvVal` needs its own branch here, or `std::get` throws.
void write_ev_val(kv::json::CompactWriter& w, const EvVal& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) w.integer(*i);
  else if (const auto* b = std::get_if<bool>(&v)) w.boolean(*b);
  else w.string(std::get<std::string>(v));
}

void write_ev_map(kv::json::CompactWriter& w, const EvMap& map) {
  w.begin_object();
  for (const auto& [k, v] : map) {
    w.key(k);
    write_ev_val(w, v);
  }
  w.end_object();
}

// Writes null instead of leaving the key out; `read_opt_u64` turns null back into an empty
// optional, so the value survives a round trip.
void write_opt_u64(kv::json::CompactWriter& w, const std::optional<uint64_t>& v) {
  if (v) w.unsigned_integer(*v);
  else w.null();
}

Result<EvMap> read_ev_map(const kv::json::Value& v, std::string_view member) {
  if (v.kind != kv::json::Kind::Object) {
    return Error("invalid type for `" + std::string(member) + "`, expected a map" + v.where());
  }
  EvMap out;
  for (const auto& m : v.members) {
    KV_TRY_ASSIGN(EvVal value, deserialize_ev_val(m.value));
    out.insert_or_assign(m.name, std::move(value));  // a repeated key keeps its last value
  }
  return out;
}

// A null pointer stands for an absent member. Absent and null both give an empty optional, while a
// value of the wrong type is still an error.
Result<std::optional<std::string>> read_opt_string(const kv::json::Value* v, std::string_view member) {
  if (!v || v->is_null()) return std::optional<std::string>();
  KV_TRY_ASSIGN(std::string s, kv::json::read_string(*v, member));
  return std::optional<std::string>(std::move(s));
}

Result<std::optional<uint64_t>> read_opt_u64(const kv::json::Value* v, std::string_view member) {
  if (!v || v->is_null()) return std::optional<uint64_t>();
  KV_TRY_ASSIGN(uint64_t u, kv::json::read_u64(*v, member));
  return std::optional<uint64_t>(u);
}

Result<EventRec> read_event(const kv::json::Value& v) {
  // The 2 makes `unix_ms` and `type` mandatory, which is what allows `members[0]` and `members[1]`
  // to be dereferenced unchecked; `fields` may be absent and then stays empty.
  KV_TRY_ASSIGN(const auto members, kv::json::record_members(v, "EventRec", kEventKeys, 2));
  EventRec e;
  KV_TRY_ASSIGN(e.unix_ms, kv::json::read_u64(*members[0], kEventKeys[0]));
  KV_TRY_ASSIGN(e.type, kv::json::read_string(*members[1], kEventKeys[1]));
  if (members[2]) {
    KV_TRY_ASSIGN(e.fields, read_ev_map(*members[2], kEventKeys[2]));
  }
  return e;
}

// Keeps the order of the array. The first item that cannot be read fails the whole list, and with
// it the record; no item is skipped.
template <class T, class Read>
Result<std::deque<T>> read_list(const kv::json::Value& v, std::string_view member, Read read) {
  if (v.kind != kv::json::Kind::Array) {
    return Error("invalid type for `" + std::string(member) + "`, expected a sequence" + v.where());
  }
  std::deque<T> out;
  for (const auto& item : v.items) {
    KV_TRY_ASSIGN(T value, read(item));
    out.push_back(std::move(value));
  }
  return out;
}

Result<SessionRecord> read_record(const kv::json::Value& v) {
  const bool array_form = v.kind == kv::json::Kind::Array;
  // The required keys of the object form are not the first eight of the table, so a minimum count
  // cannot describe them: the object form passes 0 and is checked key by key below, the array form
  // passes 12.
  KV_TRY_ASSIGN(const auto m,
                kv::json::record_members(v, "SessionRecord", kRecordKeys, array_form ? kRequiredElements : 0));
  if (!array_form) {
    for (size_t k : kRequiredKeys) {
      if (!m[k]) return Error("missing field `" + std::string(kRecordKeys[k]) + "`" + v.where());
    }
  }
  SessionRecord r;
  // Members at the required indices are dereferenced without a test, which holds only because of
  // the checks above. The optional ones, 1, 3, 4 and 9, are handed over as pointers that may be
  // null.
  KV_TRY_ASSIGN(r.session_id, kv::json::read_string(*m[0], kRecordKeys[0]));
  KV_TRY_ASSIGN(r.peer_device_id, read_opt_string(m[1], kRecordKeys[1]));
  KV_TRY_ASSIGN(r.started_unix_ms, kv::json::read_u64(*m[2], kRecordKeys[2]));
  KV_TRY_ASSIGN(r.ended_unix_ms, read_opt_u64(m[3], kRecordKeys[3]));
  KV_TRY_ASSIGN(r.end_reason, read_opt_string(m[4], kRecordKeys[4]));
  KV_TRY_ASSIGN(r.superseded, kv::json::read_bool(*m[5], kRecordKeys[5]));
  KV_TRY_ASSIGN(r.mono_origin_us, kv::json::read_u64(*m[6], kRecordKeys[6]));
  KV_TRY_ASSIGN(r.rows, read_list<HostRow>(*m[7], kRecordKeys[7], read_host_row));
  KV_TRY_ASSIGN(r.evicted_rows, kv::json::read_u32(*m[8], kRecordKeys[8]));
  KV_TRY_ASSIGN(r.newest_evicted_unix_ms, read_opt_u64(m[9], kRecordKeys[9]));
  KV_TRY_ASSIGN(r.events, read_list<EventRec>(*m[10], kRecordKeys[10], read_event));
  KV_TRY_ASSIGN(r.evicted_events, kv::json::read_u32(*m[11], kRecordKeys[11]));
  if (m[12]) {
    KV_TRY_ASSIGN(r.facts, read_ev_map(*m[12], kRecordKeys[12]));
  }
  return r;
}

}  // namespace

// The index returned is the key's position in `kRecordKeys`, and so also its place in the array
// form. The match is exact, including case.
std::optional<size_t> identify_session_record_field(std::string_view key) {
  for (size_t i = 0; i < kRecordKeys.size(); ++i) {
    if (kRecordKeys[i] == key) return i;
  }
  return std::nullopt;
}

std::string serialize_session_record(const SessionRecord& r) {
  // The size given to the writer grows with the content: 60 rows and 10 events give 1024 + 96000 +
  // 960 = 97984.
  kv::json::CompactWriter w(1024 + r.rows.size() * 1600 + r.events.size() * 96);
  w.begin_object();
  w.key(kRecordKeys[0]);
  w.string(r.session_id);
  w.key(kRecordKeys[1]);
  w.optional_string(r.peer_device_id);
  w.key(kRecordKeys[2]);
  w.unsigned_integer(r.started_unix_ms);
  w.key(kRecordKeys[3]);
  write_opt_u64(w, r.ended_unix_ms);
  w.key(kRecordKeys[4]);
  w.optional_string(r.end_reason);
  w.key(kRecordKeys[5]);
  w.boolean(r.superseded);
  w.key(kRecordKeys[6]);
  w.unsigned_integer(r.mono_origin_us);
  w.key(kRecordKeys[7]);
  w.begin_array();
  for (const HostRow& row : r.rows) write_host_row(w, row);
  w.end_array();
  w.key(kRecordKeys[8]);
  w.unsigned_integer(r.evicted_rows);
  w.key(kRecordKeys[9]);
  write_opt_u64(w, r.newest_evicted_unix_ms);
  w.key(kRecordKeys[10]);
  w.begin_array();
  for (const EventRec& e : r.events) {
    w.begin_object();
    w.key(kEventKeys[0]);
    w.unsigned_integer(e.unix_ms);
    w.key(kEventKeys[1]);
    w.string(e.type);
    w.key(kEventKeys[2]);
    // Written even when the map is empty, as "{}", although the reader would accept an event
    // without it.
    write_ev_map(w, e.fields);
    w.end_object();
  }
  w.end_array();
  w.key(kRecordKeys[11]);
  w.unsigned_integer(r.evicted_events);
  w.key(kRecordKeys[12]);
  write_ev_map(w, r.facts);
  w.end_object();
  return w.take();
}

Result<SessionRecord> deserialize_session_record(std::string_view bytes) {
  KV_TRY_ASSIGN(const kv::json::Value doc, kv::json::parse(bytes));
  return read_record(doc);
}

// The JSON kind alone picks the alternative, so the string "5" stays a string. A number that does
// not read as int64 falls through to the same error as null, an array or an object, rather than
// being rounded or turned into text.
Result<EvVal> deserialize_ev_val(const kv::json::Value& v) {
  if (v.kind == kv::json::Kind::Number) {
    if (auto i = kv::json::read_i64(v, "EvVal"); i.ok()) return EvVal(*i);
  } else if (v.kind == kv::json::Kind::Bool) {
    return EvVal(v.boolean);
  } else if (v.kind == kv::json::Kind::String) {
    return EvVal(v.text);
  }
  return Error("data did not match any variant of untagged enum EvVal" + v.where());
}

}  // namespace kv::evidence
