#include "host-service/bug_report.hpp"

#include <algorithm>
#include <cstdio>

#include "core/async/deadline_calls.hpp"
#include "core/storage/guarded_fs.hpp"
#include "core/storage/harden.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "host-runtime/evidence/evidence_store.hpp"
#include "host-runtime/evidence/host_section.hpp"
#include "host-runtime/evidence/upload_body.hpp"
#include "host-runtime/host_version.hpp"
#include "host-service/instance_guard.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"

namespace kv::service {

namespace {

constexpr size_t kFileTokenChars = 8;

// The wall clock in nanoseconds since 1970; 0 before it.
unsigned __int128 unix_time_ns() {
  win::FILETIME ft;
  win::GetSystemTimeAsFileTime(&ft);
  const uint64_t t = uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
  constexpr uint64_t kUnixEpoch = 116444736000000000ull;  // 1970-01-01 in 100 ns since 1601
  if (t >= (uint64_t(1) << 63) || t < kUnixEpoch) return 0;
  return static_cast<unsigned __int128>(t - kUnixEpoch) * 100;
}

// The first eight ASCII letters and digits of the id, or "none".
std::string file_token(const std::optional<std::string>& session_id) {
  std::string token;
  if (session_id) {
    for (char c : *session_id) {
      if (token.size() == kFileTokenChars) break;
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) token.push_back(c);
    }
  }
  return token.empty() ? std::string("none") : token;
}

// Makes the report new at `path` (whatever held the name, a file or a link planted there,
// is deleted first) and writes it. In the machine's folder the report is the host's alone
// from its first moment: no other account can read it, or hold it against the next report.
Status write_new_file(const std::string& path, std::string_view text, bool machine_folder) {
  win::File f;
  if (machine_folder) {
    if (auto st = storage::guarded::delete_file(path); !st && !storage::is_not_found(st.error())) return st;
    KV_TRY_ASSIGN(f, storage::open_host_only_file(path, win::GENERIC_WRITE, 0, win::CREATE_NEW));
  } else {
    KV_TRY_ASSIGN(f, storage::create_new_file(path, win::GENERIC_WRITE, 0));
  }
  return f.write_all(text);
}

// An earlier report at the name, or the operator's folder, may be one another account can
// open, and hold with an oplock she never lets go of: the report is written within the
// deadline, and the mode fails saying so past it (the report may still land once she lets go).
Status write_report_within_deadline(const std::string& path, std::string text, bool machine_folder) {
  async::DeadlineSequence worker;
  return worker.call<void>([path, text = std::move(text), machine_folder] { return write_new_file(path, text, machine_folder); },
                           async::kUserFileDeadline, "make the report new (another account may hold the file there)");
}

size_t window_count(const nlohmann::json& doc) {
  auto series = doc.find("series");
  if (series == doc.end() || !series->is_object()) return 0;
  auto windows = series->find("window_ms");
  if (windows == series->end() || !windows->is_array()) return 0;
  return windows->size();
}

// The default folder is the machine's: what a caller refused there can do. Running elevated
// helps only a caller who is not.
std::string default_folder_refused(const Error& cause) {
  if (cause.os_code() != win::ERROR_ACCESS_DENIED) return "";
  const auto elevated = storage::process_token_is_elevated();
  if (elevated && *elevated)
    return "; the default folder is the machine's: give --out DIR to write the report into a folder of your own";
  return "; the default folder is the machine's: run --bug-report elevated (as an administrator), or give --out DIR "
         "to write the report into a folder of your own";
}

}  // namespace

Status write_bug_report(const std::optional<std::string>& out) {
  // As the service does before anything reads or writes the machine-wide folder: run as
  // LocalSystem, what it holds that the host cannot trust (a junction another account put
  // in its place among them) is set aside unread first, and a folder that cannot be made
  // the host's own is neither read nor written.
  const MachineFolderCheck folder = secure_machine_folder_at_start();
  report_machine_folder_check(folder);
  if (folder.error) return Error(*folder.error).context("make the machine-wide folder the host's own");
  KV_TRY_ASSIGN(const std::string state, storage::machine_state_dir());
  std::string dir;
  if (out) {
    dir = *out;
  } else {
    dir = storage::winpath::join(storage::winpath::parent(state).value_or(state), "bug-reports");
  }

  const unsigned __int128 now_ns = unix_time_ns();
  const uint64_t now_ms = static_cast<uint64_t>(now_ns / 1'000'000);
  const std::string version = host_version_text();

  std::optional<std::string> device_id;
  if (auto bytes = storage::guarded::read_file(storage::winpath::join(state, "device-id"), storage::kMaxStateKeyBytes);
      bytes.ok() && utf8_valid(*bytes)) {
    const std::string_view trimmed = trim_white_space(*bytes);
    if (!trimmed.empty()) device_id = std::string(trimmed);
  }

  std::vector<evidence::SessionRecord> records =
      evidence::read_stored_session_records(evidence::host_evidence_dir(state));
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    if (a.started_unix_ms != b.started_unix_ms) return a.started_unix_ms > b.started_unix_ms;
    return a.mono_origin_us > b.mono_origin_us;
  });

  const std::string report_id =
      evidence::derive_pseudonymous_report_id(device_id.value_or(""), now_ns, win::GetCurrentProcessId());

  evidence::HostSectionRequest request;
  request.version = version;
  request.producer = "host-service";
  request.flavour = "host-service-windows";
  request.report_id = report_id;
  request.device_id = device_id;
  request.collected_at_unix_ms = now_ms;
  request.full_scope = true;
  auto built = evidence::build_host_section(records, request, [](std::string_view) { return uint64_t(0); });
  if (auto* message = std::get_if<std::string>(&built)) return Error(*message);
  const auto& section = std::get<evidence::BuiltHostSection>(built);

  const std::string name = "kl-bundle2-host-" + file_token(section.bundle.session_id) + ".json";
  if (!out) {
    // The default folder lies where users may make folders before the service ever runs:
    // it is protected before the report goes in, and a link found in it is taken out.
    if (auto st = storage::protect_shared_data_folder(dir); !st)
      return Error("protect " + dir + ": " + st.error().one_line() + default_folder_refused(st.error()));
  } else if (!dir.empty()) {
    // An operator's folder may lie in one another account can change: made and checked
    // folder by folder, never through a link or junction.
    if (auto st = storage::guarded::create_directory_all(dir); !st)
      return Error("create " + dir + ": " + st.error().one_line());
  }
  const std::string path = dir.empty() ? name : storage::winpath::join(dir, name);
  // The name is predictable: whatever holds it (a file, or a link planted there) is
  // deleted and the report made new, so it never lands where someone else points it.
  if (auto st = write_report_within_deadline(path, section.text, !out); !st) {
    return Error("write " + path + ": " + st.error().one_line());
  }
  const std::string line = "kelvara-host-service: host evidence written to " + path + " (report_id " + report_id +
                           ", session " + section.bundle.session_id.value_or("none") + ", " +
                           std::to_string(window_count(section.bundle.document)) + " windows)\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return ok();
}

}  // namespace kv::service
