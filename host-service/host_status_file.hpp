// host-status.json: the helper's status record as the desktop app reads it, rewritten once
// a second beside the log files (the parent of the machine-wide store) through
// host-status.json.tmp and a rename, so a reader sees a whole document or the previous
// one. The armed pairing round's code and picture never reach the file.
//
// Only LocalSystem, the Administrators and the user signed in at the helper's session (whose
// desktop app shows it) may open the document: no other user can open it, let alone hold
// it against the next one. Each document is made with that list from its first moment; with
// nobody signed in, only the host may open it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host-runtime/host_status.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace kv::service {

inline constexpr std::string_view kHostStatusTarget = "kelvara_host_service::host_status";
inline constexpr std::chrono::seconds kHostStatusPeriod{1};
// The update-state mirror runs on every fifth tick.
inline constexpr uint32_t kMirrorEveryTicks = 5;

// <parent of the machine-wide store>\host-status.json; fails with "machine_wide_state_dir
// has no parent" when the store path has none.
Result<std::string> host_status_file_path();
// The path with its extension replaced by "json.tmp".
std::string host_status_temp_path(std::string_view path);
// The parent folder of a Windows path; none for an empty path or a bare root.
std::optional<std::string> windows_parent(std::string_view path);

struct HostStatusDocument {
  uint64_t written_at_unix = 0;
  bool pairing_armed = false;
  std::optional<std::string> host_build;
  runtime::HostStatusSnapshot status;  // its pairing panel always removed
};

// Removes the pairing panel (pairing_armed tells whether there was one), stamps the wall
// clock and the host version text.
HostStatusDocument build_host_status_document(runtime::HostStatusSnapshot copy);
// The compact JSON of the document, keys in the file's order.
std::string serialize_host_status_document(const HostStatusDocument& doc);
// Builds, serialises and publishes one document, which the host and the user of
// `reader_sid` (a string SID; none: nobody but the host) may read; the first failure met,
// unchanged.
Status write_host_status_file(runtime::HostStatusSnapshot copy,
                              const std::optional<std::string>& reader_sid = std::nullopt);

// Deletes host-status.json; a path that cannot be found or a failed delete is ignored. A
// document someone holds open, so that it cannot be deleted, is closed to everyone but the
// host: her open keeps working, no new one does.
void remove_host_status_file();

// The desktop update-state mirror, given the helper's session id.
using UpdateStateMirror = std::function<void(uint32_t session)>;

// One publisher: a tick counter and the once-only warning of a failed write.
class HostStatusPublisher {
 public:
  HostStatusPublisher(uint32_t session, UpdateStateMirror mirror) : session_(session), mirror_(std::move(mirror)) {}
  // Mirror (every fifth tick), expire a lapsed held confirm, copy the status, write it for
  // the session's user.
  void tick();

 private:
  uint32_t session_;
  UpdateStateMirror mirror_;
  uint32_t ticks_ = 0;
  bool warned_ = false;
};

// The publisher task: one tick a second, the first at once, until aborted.
boost::asio::awaitable<void> publish_host_status(uint32_t session, UpdateStateMirror mirror,
                                                 Clock& clock = process_clock());

}  // namespace kv::service
