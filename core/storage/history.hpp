// Session history: one record per finished session under session-history, newest first,
// at most 500.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::storage {

inline constexpr size_t kMaxHistoryRecords = 500;

struct SessionHistoryRecord {
  std::string id;
  std::string client_device_id;
  std::string client_name;
  int64_t start_unix = 0;
  int64_t end_unix = 0;
  std::string transport;
  bool e2e_enabled = true;
  std::string role = "host";
  uint64_t frames = 0;
  float avg_fps = 0;  // must be finite to be stored
  uint32_t avg_kbps = 0;
  uint32_t max_height_lines = 0;
  std::string end_reason;
  std::string outcome = "streamed";

  bool operator==(const SessionHistoryRecord&) const = default;
};

// The stored form: a compact array of objects with all fourteen members in order. A record
// whose avg_fps is not finite is refused: it has no JSON number form.
Result<std::string> encode_session_history(const std::vector<SessionHistoryRecord>& records);
Result<std::vector<SessionHistoryRecord>> decode_session_history(std::string_view text);

// The records, newest first; absent, unreadable or corrupt reads as empty. Never fails.
std::vector<SessionHistoryRecord> load_session_history();
Status save_session_history(const std::vector<SessionHistoryRecord>& records);
// Puts the record first and keeps the 500 newest.
Status append_session_history(SessionHistoryRecord record);

// Kilobits per second of `bytes` over `secs`: 0 below one second, bits saturating at
// 2^64 - 1, both divisions rounding down, capped at 4294967295.
uint32_t session_avg_kbps(uint64_t bytes, int64_t secs);

}  // namespace kv::storage
