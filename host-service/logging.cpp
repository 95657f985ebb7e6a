#include "host-service/logging.hpp"

#include <span>
#include <vector>

#include "core/storage/harden.hpp"
#include "host-runtime/host_version.hpp"
#include "host-service/cli.hpp"
#include "platform/log.hpp"
#include "platform/win/file_attributes.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"

namespace kv::service {

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

// The folder part of a Windows path, or empty when it has none.
std::string parent_of(std::string_view path) {
  size_t i = path.size();
  while (i > 0 && !is_sep(path[i - 1])) --i;
  if (i == 0) return {};
  size_t end = i - 1;
  while (end > 0 && is_sep(path[end - 1])) --end;
  if (end == 0) return std::string(path.substr(0, 1));            // "\x" -> "\"
  if (end == 2 && path[1] == ':') return std::string(path.substr(0, 3));  // "C:\x" -> "C:\"
  return std::string(path.substr(0, end));
}

bool is_not_found(const Error& e) {
  return e.os_code() == win::ERROR_FILE_NOT_FOUND || e.os_code() == win::ERROR_PATH_NOT_FOUND;
}

}  // namespace

std::string log_path_for(std::string_view role_tag) {
  if (auto p = win::get_environment_variable("KELVARA_SERVICE_LOG")) return *p;
  std::string base = win::get_environment_variable("PROGRAMDATA").value_or("C:\\ProgramData");
  if (!base.empty() && !is_sep(base.back())) base += '\\';
  return base + "Kelvara\\" + std::string(role_tag) + ".log";
}

std::string log_backup_path(std::string_view path, uint32_t n) {
  return std::string(path) + "." + std::to_string(n);
}

std::string log_init_failed_marker_path(std::string_view path) {
  // The file name's extension is what follows its last '.', unless that '.' is the
  // name's first character.
  size_t name_start = path.size();
  while (name_start > 0 && !is_sep(path[name_start - 1])) --name_start;
  const std::string_view name = path.substr(name_start);
  const size_t dot = name.rfind('.');
  std::string stem_path;
  if (dot == std::string_view::npos || dot == 0) {
    stem_path = std::string(path);
  } else {
    stem_path = std::string(path.substr(0, name_start + dot));
  }
  return stem_path + ".log.init-failed";
}

namespace {

// Drops the oldest of `keep` backups and moves each other one up a number, so that the
// first backup's name is free.
Status shift_log_backups(std::string_view path, uint32_t keep) {
  if (auto st = win::delete_file(log_backup_path(path, keep)); !st && !is_not_found(st.error())) {
    return std::move(st).error();
  }
  for (uint32_t n = keep - 1; n >= 1; --n) {
    const std::string from = log_backup_path(path, n);
    if (win::file_metadata(from).ok()) {
      KV_TRY(win::move_file(from, log_backup_path(path, n + 1), win::MOVEFILE_REPLACE_EXISTING));
    }
  }
  return ok();
}

}  // namespace

Result<bool> rotate_log_file(std::string_view path, uint64_t limit, uint32_t keep) {
  auto meta = win::file_metadata(path);
  if (!meta) {
    if (is_not_found(meta.error())) return false;
    return std::move(meta).error();
  }
  if (meta->size < limit) return false;
  if (keep == 0) {
    KV_TRY(win::delete_file(path));
    return true;
  }
  KV_TRY(shift_log_backups(path, keep));
  KV_TRY(win::move_file(path, log_backup_path(path, 1), win::MOVEFILE_REPLACE_EXISTING));
  return true;
}

Result<bool> roll_log_in_place(std::string_view path) {
  constexpr win::DWORD kShareAll = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE;
  // The backup is only ever opened, never made: a process that cannot add a name to the
  // folder can only roll into one made for it.
  auto backup = win::create_file(log_backup_path(path, 1), win::GENERIC_WRITE, kShareAll, win::TRUNCATE_EXISTING);
  if (!backup) return std::move(backup).error();
  {
    auto live = win::create_file(path, win::GENERIC_READ, kShareAll, win::OPEN_EXISTING);
    if (!live) return std::move(live).error();
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      KV_TRY_ASSIGN(size_t n, live->read(buf));
      if (n == 0) break;
      KV_TRY(backup->write(std::span<const uint8_t>(buf.data(), n)));
    }
  }
  backup->close();
  // Emptied only once every byte is in the backup: a failure before this point leaves the
  // lines where they were.
  auto emptied = win::create_file(path, win::GENERIC_WRITE, kShareAll, win::TRUNCATE_EXISTING);
  if (!emptied) return std::move(emptied).error();
  return true;
}

namespace {

Result<win::File> open_log_file(std::string_view path, bool* removed_link) {
  *removed_link = false;
  // A link at the log's name is never followed: the link itself goes and the log starts
  // anew there.
  if (auto attrs = win::file_attributes(path); attrs && (*attrs & win::FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (auto st = win::delete_file(path); !st && !is_not_found(st.error())) return std::move(st).error();
    *removed_link = true;
  }
  return win::create_file(path, win::FILE_APPEND_DATA, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                          win::OPEN_ALWAYS);
}

// What holds a log's name when it is not a plain file (a link, a junction, another
// reparse point) goes; a folder there is an error.
Status clear_log_name(const std::string& path) {
  auto entry = win::entry_data(path);
  if (!entry) return is_not_found(entry.error()) ? ok() : std::move(entry).error();
  if (entry->attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) {
    if ((entry->attributes & win::FILE_ATTRIBUTE_DIRECTORY) && win::remove_directory(path).ok()) return ok();
    return win::delete_file(path);
  }
  if (entry->attributes & win::FILE_ATTRIBUTE_DIRECTORY) return Error("a folder holds the log's name " + path);
  return ok();
}

bool exists(const std::string& path) { return win::entry_data(path).ok(); }

}  // namespace

Status prepare_user_log(std::string_view role_tag, win::HANDLE user_token) {
  // A path named by KELVARA_SERVICE_LOG is the operator's: the process opens it as it finds it.
  if (win::get_environment_variable("KELVARA_SERVICE_LOG")) return ok();
  const std::string path = log_path_for(role_tag);
  const std::string slot = log_backup_path(path, 1);
  const std::string parent = parent_of(path);
  // Whatever was planted at the two names before the folder was closed to users goes
  // first, and again once it is closed (no user can plant anything after that).
  for (const auto& p : {path, slot}) KV_TRY(clear_log_name(p));
  KV_TRY(storage::protect_shared_data_folder(parent));
  for (const auto& p : {path, slot}) KV_TRY(clear_log_name(p));

  // The last run's files join the backups (its log newest, then what it rolled into the
  // first backup); a first backup it never needed is dropped rather than kept empty. The
  // folder's protection above took the last user's rights off both.
  if (auto slot_entry = win::entry_data(slot); slot_entry && slot_entry->size == 0) KV_TRY(win::delete_file(slot));
  if (auto rotated = rotate_log_file(path, 1, kLogBackups); !rotated) return std::move(rotated).error();
  if (exists(slot)) KV_TRY(shift_log_backups(path, kLogBackups));
  if (exists(path)) KV_TRY(win::delete_file(path));  // an empty log

  // Both made new (never opening what holds the name), then given to the user.
  for (const auto& p : {path, slot}) {
    auto made = win::create_file(p, win::GENERIC_WRITE, 0, win::CREATE_NEW);
    if (!made) return std::move(made).error().context("create " + p);
    made->close();
    KV_TRY(storage::protect_user_writable_file(p, user_token));
  }
  return ok();
}

std::optional<LogGuard> init_service_logging(std::string_view role_tag, uint64_t cap) {
  const std::string path = log_path_for(role_tag);
  // The product's own folder is protected (users read only) by the LocalSystem roles
  // before their log goes in; a folder named by KELVARA_SERVICE_LOG is the operator's to
  // look after, and another account only uses the folder as it finds it.
  const bool own_folder = !win::get_environment_variable("KELVARA_SERVICE_LOG").has_value() &&
                          storage::process_token_user_sid().value_or("") == "S-1-5-18";
  auto is_link = [&] {
    auto attrs = win::file_attributes(path);
    return attrs && (*attrs & win::FILE_ATTRIBUTE_REPARSE_POINT);
  };
  // Protecting the folder takes a link out of it: seen first, so the log can say so.
  const bool link_before = is_link();
  std::optional<Error> protect_error;
  if (const std::string parent = parent_of(path); !parent.empty()) {
    // The product's folder as a link or junction names a folder someone else chose: the
    // log is never written through it.
    if (!win::get_environment_variable("KELVARA_SERVICE_LOG")) {
      if (auto linked = storage::refuse_linked_folder(parent); !linked) {
        (void)log::install(log::make_stderr_sink());
        KV_WARN(kServiceTarget, "the log folder is not the product's own; logging to stderr",
                log::field("error", linked.error()), log::field("path", path));
        return std::nullopt;
      }
    }
    if (!own_folder) {
      (void)win::create_directory_all(parent);
    } else if (auto st = storage::protect_shared_data_folder(parent); !st) {
      (void)win::create_directory_all(parent);
      protect_error = std::move(st).error();
    }
  }
  // Rotation would move the link; take it away first.
  if (is_link()) (void)win::delete_file(path);
  bool removed_link = link_before && !is_link();
  auto rotation = rotate_log_file(path, cap, kLogBackups);

  bool removed_now = false;
  auto file = open_log_file(path, &removed_now);
  removed_link = removed_link || removed_now;
  if (!file) {
    (void)log::install(log::make_stderr_sink());
    // The machine's folder refuses every account but LocalSystem and the administrators: a
    // standard user's command logs to stderr as it must, which is no fault to warn about.
    const bool account_refused = !own_folder && !win::get_environment_variable("KELVARA_SERVICE_LOG") &&
                                 file.error().os_code() == win::ERROR_ACCESS_DENIED;
    if (!account_refused)
      KV_WARN(kServiceTarget, "could not open the service log; using stderr", log::field("error", file.error()),
              log::field("path", path));
    return std::nullopt;
  }

  // While running, the file is rolled as at start-up whenever it would pass the cap; the
  // fresh file opens with a line saying so.
  log::LogFileRoll roll;
  roll.cap = cap;
  roll.roll = [path, cap, own_folder, tag = std::string(role_tag)](bool* rolled) -> Result<win::File> {
    *rolled = false;
    auto rotation = rotate_log_file(path, 1, kLogBackups);
    // A user's process whose log the service made for it may not rename it: it rolls
    // within the two files it may write.
    if (!rotation && rotation.error().os_code() == win::ERROR_ACCESS_DENIED) rotation = roll_log_in_place(path);
    bool ignored = false;
    KV_TRY_ASSIGN(win::File next, open_log_file(path, &ignored));
    if (own_folder) (void)storage::protect_shared_data_file(path);
    if (rotation && *rotation) {
      *rolled = true;
      const std::vector<log::Field> fields = {log::field("tag", tag), log::field("cap_bytes", cap)};
      const log::Record r{std::chrono::system_clock::now(), log::Level::Info, kServiceTarget,
                          "rolled the log to .1 (size cap while running)", &fields};
      (void)next.write_all(log::format_line(r, false));
    }
    return next;
  };
  auto sink = std::make_shared<log::NonBlockingFileSink>(std::move(file).value(), log::kWriterQueueLines,
                                                         std::move(roll));
  if (!log::install(sink)) {
    sink->shutdown();
    const std::string marker = log_init_failed_marker_path(path);
    const std::string text = "kelvara-host-service role " + std::string(role_tag) + " (pid " +
                             std::to_string(win::GetCurrentProcessId()) +
                             "): a process-wide logger was already installed, so this process's log lines "
                             "went elsewhere, where a service in session 0 cannot show them\n";
    (void)win::write_file(marker, text, false);
    return std::nullopt;
  }

  KV_INFO_UNLIMITED(kServiceTarget, "service logging to file", log::field("tag", role_tag), log::field("path", path),
                    log::field("pid", win::GetCurrentProcessId()));
  log_build_identity();
  if (own_folder) (void)storage::protect_shared_data_file(path);
  if (protect_error) {
    KV_WARN(kServiceTarget, "could not protect the log folder", log::field("error", *protect_error),
            log::field("path", path));
  }
  if (removed_link) {
    KV_WARN(kServiceTarget, "removed a link planted at the log's name; the log starts anew", log::field("path", path));
  }
  if (!rotation) {
    KV_WARN(kServiceTarget, "log rotation skipped \xE2\x80\x94 appending to the existing file",
            log::field("tag", role_tag), log::field("error", rotation.error()));
  } else if (*rotation) {
    KV_INFO(kServiceTarget, "rotated the previous log to .1 (startup size rotation)", log::field("tag", role_tag));
  }
  return LogGuard(std::move(sink));
}

void install_stdout_logger() {
  (void)log::install(log::make_stdout_sink());
  log_build_identity();
}

void log_build_identity() {
  KV_INFO_UNLIMITED(kHostVersionTarget, "[KL-HOST-SVC] kelvara-host-service build", log::field("version", kHostVersion),
                    log::field("build_sha", build_sha()), log::field("registers_as", host_version_text()));
}

}  // namespace kv::service
