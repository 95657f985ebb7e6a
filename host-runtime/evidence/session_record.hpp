// The stored session record: the session's identity and times, its metric rows, a short
// log of events and a map of facts; its compact JSON form and its reader. The reader takes
// the object form and the array form and refuses the whole record on any fault.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host-runtime/evidence/host_row.hpp"
#include "platform/base/error.hpp"

namespace kv::evidence {

// A fact or event value, untagged in JSON: a bare integer, true/false, or a string.
using EvVal = std::variant<int64_t, bool, std::string>;
// Ordered by key in ascending byte order.
using EvMap = std::map<std::string, EvVal>;

struct EventRec {
  uint64_t unix_ms = 0;
  std::string type;
  EvMap fields;
  friend bool operator==(const EventRec&, const EventRec&) = default;
};

struct SessionRecord {
  std::string session_id;
  std::optional<std::string> peer_device_id;
  uint64_t started_unix_ms = 0;
  std::optional<uint64_t> ended_unix_ms;
  std::optional<std::string> end_reason;
  bool superseded = false;
  uint64_t mono_origin_us = 0;
  std::deque<HostRow> rows;
  uint32_t evicted_rows = 0;
  std::optional<uint64_t> newest_evicted_unix_ms;
  std::deque<EventRec> events;
  uint32_t evicted_events = 0;
  EvMap facts;
  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

inline constexpr size_t kSessionRecordFields = 13;

// The field number 0..12 of a record key (byte-exact), or none.
std::optional<size_t> identify_session_record_field(std::string_view key);

// One compact JSON document: the 13 keys in declaration order, absent values as null,
// facts and event fields in key order; no white space, no trailing newline.
std::string serialize_session_record(const SessionRecord& record);

// One whole document (surrounding JSON white space allowed) in the object or array form.
Result<SessionRecord> deserialize_session_record(std::string_view bytes);

// One untagged value: an integer in the i64 range, then a boolean, then a string.
Result<EvVal> deserialize_ev_val(const json::Value& v);

}  // namespace kv::evidence
