// host-status.json: the helper's status record as the desktop app reads it, rewritten once
// a second beside the log files (the parent of the machine-wide store) through
// host-status.json.tmp and a rename, so a reader sees a whole document or the previous
// one. The armed pairing round's code and picture never reach the file.
//
// Only LocalSystem, the Administrators and the user signed in at the helper's session (whose
// desktop app shows it) may open the document: no other user can open it, let alone hold
// it against the next one. Each document is made with that list from its first moment; with
// nobody signed in, only the host may open it.
//
// Every file work of the document (its folder's protection, the writes, the removals) is
// done in order on one writer thread of the process (a lane of the deadline piece), never
// on the helper's run loop or the supervisor's thread: a reader may hold the document so
// that its replacement or deletion waits for her (an oplock she never gives back), and a
// loaded disk makes even a plain write slow. While a write waits, newer documents replace
// the one waiting behind it, so a held writer costs one thread and one waiting document,
// and no document replaces a newer one. A write or removal that ends past its deadline has
// its outcome dropped: the document is left to the next writer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host-runtime/host_status.hpp"
#include "host-service/host_status_removal.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace kv::service {

inline constexpr std::string_view kHostStatusTarget = "kelvara_host_service::host_status";
inline constexpr std::chrono::seconds kHostStatusPeriod{1};
// The update-state mirror runs on every fifth tick.
inline constexpr uint32_t kMirrorEveryTicks = 5;
// How long the helper's end waits for the writer to delete the document.
inline constexpr std::chrono::milliseconds kHostStatusEndWait{2000};
// How long one write or removal of the document may take.
inline constexpr std::chrono::milliseconds kHostStatusWriteDeadline{5000};

// <parent of the machine-wide store>\host-status.json; fails with "machine_wide_state_dir
// has no parent" when the store path has none.
Result<std::string> host_status_file_path();
// The path with its extension replaced by "json.tmp".
std::string host_status_temp_path(std::string_view path);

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

// The writer (above). Each call returns at once; the first one starts the writer's thread.
// Hands one document to the writer, for the user of `reader_sid`; with `protect_folder`
// the document's folder is protected first. A document still waiting when a newer one comes
// is dropped (the newer one keeps its folder protection), its `done` never called; `done`,
// when given, gets the outcome of the write on the writer thread.
void post_host_status_document(HostStatusDocument doc, std::optional<std::string> reader_sid, bool protect_folder,
                               std::function<void(const Status&)> done = {});
// Hands the document's removal (remove_host_status_file) to the writer: a document still
// waiting is dropped, so nothing handed over before it is published after it.
void post_host_status_removal();
// Waits until the writer has nothing under way or waiting, at most `deadline` on `clock`;
// true when it has none.
bool wait_host_status_writer(std::chrono::milliseconds deadline, Clock& clock);
// The helper's end: the document's removal, waited for at most kHostStatusEndWait on
// `clock`. A writer held longer is left to it (one warning): the removal follows once the
// hold ends, if the process still runs then, and the supervisor deletes the document when
// it ends the helper.
void end_host_status(Clock& clock);

// The desktop update-state mirror, given the helper's session id.
using UpdateStateMirror = std::function<void(uint32_t session)>;

// How long no document may go out, while ticks hand them over, before the publisher says
// that another account holds the document: the writer's deadline and a tick.
inline constexpr std::chrono::milliseconds kHostStatusHeldAfter = kHostStatusWriteDeadline + kHostStatusPeriod;

// One publisher: a tick counter, the once-only warning of a failed write, and the warning,
// once a hold, that no document goes out because another account holds the one in place
// (a reader whose open outlived her session at the console, with an oplock she never gives
// back): the desktop app then reads the document published before, which another user
// cannot open and which grows stale, and shows the service as not reporting until she lets
// go; the publisher says so when documents go out again.
class HostStatusPublisher {
 public:
  HostStatusPublisher(uint32_t session, UpdateStateMirror mirror, Clock& clock = process_clock())
      : session_(session), mirror_(std::move(mirror)), clock_(clock) {}
  // Mirror (every fifth tick), expire a lapsed held confirm, copy the status and hand it
  // to the writer for the session's user; the first tick has the folder protected first.
  // Nothing here waits for the file.
  void tick();

 private:
  uint32_t session_;
  UpdateStateMirror mirror_;
  Clock& clock_;
  uint32_t ticks_ = 0;
  std::shared_ptr<std::atomic<bool>> warned_ = std::make_shared<std::atomic<bool>>(false);
  // Documents that went out (their write ended within its deadline, whatever its outcome),
  // counted by the writer thread; the ticks note when the count last moved.
  std::shared_ptr<std::atomic<uint64_t>> written_ = std::make_shared<std::atomic<uint64_t>>(0);
  uint64_t written_seen_ = 0;
  Clock::MonoTime moved_at_{};
  bool said_held_ = false;
};

// The publisher task: one tick a second, the first at once, until aborted.
boost::asio::awaitable<void> publish_host_status(uint32_t session, UpdateStateMirror mirror,
                                                 Clock& clock = process_clock());

}  // namespace kv::service
