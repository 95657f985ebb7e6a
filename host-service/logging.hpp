// Logging set-up of each role: a rotated file log under %PROGRAMDATA%\Kelvara, or
// standard output for the one-shot modes that write no log file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/log_writer.hpp"
#include "platform/win/types.hpp"

namespace kv::service {

inline constexpr uint64_t kLogRotateBytes = 10'485'760;
inline constexpr uint32_t kLogBackups = 5;
inline constexpr std::string_view kServiceTarget = "kelvara_host_service::service";
inline constexpr std::string_view kHostVersionTarget = "kelvara_host_service::host_version";

// Owns a role's file log; dropping it writes every queued line to the file and stops the
// writer thread.
class LogGuard {
 public:
  explicit LogGuard(std::shared_ptr<log::NonBlockingFileSink> sink) : sink_(std::move(sink)) {}
  LogGuard(LogGuard&&) noexcept = default;
  LogGuard& operator=(LogGuard&&) noexcept = default;
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;
  ~LogGuard() {
    if (sink_) sink_->shutdown();
  }

 private:
  std::shared_ptr<log::NonBlockingFileSink> sink_;
};

// The log file of a role: $KELVARA_SERVICE_LOG, else %PROGRAMDATA% (or C:\ProgramData)
// \Kelvara\<tag>.log.
std::string log_path_for(std::string_view role_tag);

// The path text followed by "." and n.
std::string log_backup_path(std::string_view path, uint32_t n);

// The marker beside a log whose file logger could not be installed: the log path with its
// extension replaced by "log.init-failed".
std::string log_init_failed_marker_path(std::string_view path);

// Rotates the file at start-up once it has reached `limit` bytes, keeping `keep` backups.
// True when it rotated. A backup that another process holds open without sharing its
// deletion (a user reading it) can be neither moved nor deleted: it is stepped past, left
// as it is, and the file that would have moved onto it goes on to the next free number,
// so that as many of the other files are kept as without the hold; the numbers go up to
// twice `keep` for that, and no further. A log that is itself held that way moves nowhere
// and nothing else moves: ERROR_SHARING_VIOLATION.
Result<bool> rotate_log_file(std::string_view path, uint64_t limit, uint32_t keep);

// Rolls the log within the two files a process may write but not rename: the log's bytes
// replace the first backup's (which must exist), then the log is emptied. True when it
// rolled.
Result<bool> roll_log_in_place(std::string_view path);

// Run by LocalSystem before it starts a role as a signed-in user (the capture worker),
// which cannot add files to the product's protected folder: the role's log and its first
// backup are made new there (a link or other reparse point at either name is removed,
// never followed), the last run's files having joined the backups, and each is given a
// list that lets the token's user read and write it and nothing more. The role's log
// rolls into that backup while it runs (roll_log_in_place). Nothing is done when
// KELVARA_SERVICE_LOG names the log.
Status prepare_user_log(std::string_view role_tag, win::HANDLE user_token);

// Sets up the file log of a role; never fails (a failure ends in the standard-error
// logger, or in whatever logger the process already had). The file is rotated at start
// once it has reached `cap` bytes, and rolled the same way while running before a line
// would take it past `cap`. The log is opened for reading and appending, sharing
// everything, so whoever opens it later must share both: a reader that keeps it open
// cannot keep a roll from copying its lines out to a backup and emptying it in place. A
// log that another process held open from before this process, sharing no writing, is
// stepped past: the lines go to a fresh file at the first free backup name, and back to
// the log's own name at the first roll after it is let go. However many starts were held
// before, a start's lines go to a file: when every backup name has one, the oldest that
// nobody holds goes to make room, and when others hold them all, one name past the backups
// (twice `kLogBackups` plus one), where no build ever made a file another account may
// open, takes them.
std::optional<LogGuard> init_service_logging(std::string_view role_tag, uint64_t cap = kLogRotateBytes);

// Installs the standard-output logger and logs the build line.
void install_stdout_logger();

// Logs the build line.
void log_build_identity();

}  // namespace kv::service
