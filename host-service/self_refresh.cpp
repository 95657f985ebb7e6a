#include "host-service/self_refresh.hpp"

#include <algorithm>
#include <charconv>

#include "core/crypto/minisign.hpp"
#include "core/encoding/base64.hpp"
#include "core/storage/guarded_fs.hpp"
#include "core/storage/untrusted_read.hpp"
#include "core/storage/win_path.hpp"
#include "host-service/cli.hpp"  // kHostVersion
#include "host-service/desktop_app_files.hpp"
#include "host-service/protected_binary.hpp"
#include "host-service/session_appdata.hpp"
#include "host-core/system_tool.hpp"  // build_windows_command_line
#include "host-windows/service_probe.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/process.hpp"
#include "platform/win/wtsapi.hpp"

namespace kv::service {

namespace {

using Kind = SelfRefreshError::Kind;

// The staged file is read back in pieces of this size, never whole.
constexpr size_t kPieceBytes = 64 << 10;

SelfRefreshError fail(Kind kind, std::string text = {}, std::string running = {}) {
  return SelfRefreshError{kind, std::move(text), std::move(running)};
}

SelfRefreshError rejected(std::string reason) { return fail(Kind::SignatureRejected, std::move(reason)); }

// The check of one signature by the key, ready for the signed data: the key and the
// signature parsed and the key id compared, before a byte of the data is read.
Result<minisign::StreamVerification, SelfRefreshError> begin_check(std::string_view key_base64,
                                                                   std::string_view sig_text) {
  if (key_base64.empty()) return rejected("public key did not parse: this build carries no release key");
  const auto key_file = base64_decode(key_base64);
  if (!key_file) return rejected("public key is not base64 text: invalid Base64");
  const std::string_view key_text(reinterpret_cast<const char*>(key_file->data()), key_file->size());
  auto key = minisign::parse_public_key_file(key_text);
  if (!key) return rejected("public key did not parse: " + key.error().one_line());
  auto sig = minisign::parse_signature_file(sig_text);
  if (!sig) return rejected("signature did not parse: " + sig.error().one_line());
  auto check = minisign::StreamVerification::begin(*key, *sig);
  if (!check) return rejected(check.error().one_line());
  return std::move(check).value();
}

SelfRefreshResult finish_check(minisign::StreamVerification& check) {
  auto comment = check.finish();
  if (!comment) return rejected(comment.error().one_line());
  return std::move(comment).value();
}

// Reads the open file `in` (named `path`) from its start in pieces, each fed to `check`;
// nothing is held past a piece. At most `cap` bytes: one more is refused as too large.
Status stream_through(win::File& in, const std::string& path, std::string_view what, uint64_t cap,
                      minisign::StreamVerification& check) {
  std::vector<uint8_t> piece(kPieceBytes);
  for (uint64_t at = 0;;) {
    auto n = in.read_at(at, piece);
    if (!n) return std::move(n).error().context("read " + path);
    if (*n == 0) return ok();
    at += *n;
    if (at > cap)
      return Error("read " + path + ": the " + std::string(what) + " is too large (more than " + std::to_string(cap) +
                   " bytes)");
    check.update(std::span<const uint8_t>(piece.data(), *n));
  }
}

// The file being written beside the staging name, removed unless it was kept (it became
// the staged file): nothing of a refused candidate stays behind.
class Partial {
 public:
  explicit Partial(std::string path) : path_(std::move(path)) {}
  Partial(const Partial&) = delete;
  Partial& operator=(const Partial&) = delete;
  ~Partial() {
    file.close();
    if (!kept_) (void)win::delete_file(path_);
  }
  void keep() { kept_ = true; }
  win::File file;

 private:
  std::string path_;
  bool kept_ = false;
};

}  // namespace

std::string format_self_refresh_error(const SelfRefreshError& e) {
  switch (e.kind) {
    case Kind::NoConsoleUser: return "no console user is logged in";
    case Kind::NoSignature: return "no detached signature beside " + e.text;
    case Kind::SignatureRejected: return "signature did not verify: " + e.text;
    case Kind::NoVersion: return "signature carries no version: in its trusted comment (" + e.text + ")";
    case Kind::AlreadyRunning: return "already running " + e.running;
    case Kind::NotNewer: return "refusing to stage " + e.text + " over the newer running " + e.running;
    case Kind::Io: return e.text;
  }
  return e.text;
}

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  text = text.substr(0, text.find_first_of("-+"));
  ReleaseVersion out;
  for (;;) {
    const size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty()) return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    out.push_back(n);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

int compare_release_versions(const ReleaseVersion& a, const ReleaseVersion& b) {
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::optional<std::string> trusted_comment_version(std::string_view comment) {
  constexpr std::string_view kPrefix = "version:";
  while (!comment.empty()) {
    const size_t start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const std::string_view token = comment.substr(0, comment.find_first_of(" \t"));
    comment.remove_prefix(token.size());
    if (token.starts_with(kPrefix)) {
      if (token.size() == kPrefix.size()) return std::nullopt;
      return std::string(token.substr(kPrefix.size()));
    }
  }
  return std::nullopt;
}

SelfRefreshResult verify_update_signature_with(std::string_view key_base64, std::span<const uint8_t> data,
                                               std::string_view sig_text) {
  auto check = begin_check(key_base64, sig_text);
  if (!check) return std::move(check).error();
  check->update(data);
  return finish_check(*check);
}

SelfRefreshResult verify_update_signature(std::span<const uint8_t> data, std::string_view sig_text) {
  return verify_update_signature_with(kUpdatePublicKey, data, sig_text);
}

SelfRefreshResult self_refresh_service_binary(const SelfRefreshSettings& settings) {
  const std::string running(settings.running_version.empty() ? kHostVersion : settings.running_version);
  const uint32_t session = win::WTSGetActiveConsoleSessionId();
  if (session == 0xFFFFFFFFu) return fail(Kind::NoConsoleUser);
  const auto local = session_user_local_appdata_dir(session);
  if (!local) return fail(Kind::NoConsoleUser);

  // Her folder may hold links and junctions to anywhere: each name is looked at through
  // the guarded calls, and a link at a name answers for itself, so what the answer says
  // never depends on what lies beyond her folders.
  const std::string folder = storage::winpath::join(*local, desktop_app::kLocalFolder);
  std::optional<std::string> candidate;
  for (const std::string_view name : desktop_app::kSignedBuildNames) {
    const std::string path = storage::winpath::join(folder, name);
    auto attributes = storage::guarded::file_attributes(path);
    if (!attributes) {
      const auto code = attributes.error().os_code();
      if (code == win::ERROR_FILE_NOT_FOUND || code == win::ERROR_PATH_NOT_FOUND) continue;
      // A name that cannot be looked at is never taken for a missing one.
      return fail(Kind::Io, std::move(attributes).error().context("read " + path).one_line());
    }
    if (*attributes & win::FILE_ATTRIBUTE_REPARSE_POINT)
      return fail(Kind::Io, "read " + path + ": the candidate is a link, which is not followed");
    if (*attributes & win::FILE_ATTRIBUTE_DIRECTORY) continue;
    candidate = path;
    break;
  }
  if (!candidate) return fail(Kind::NoSignature, *local);

  const std::string sig_path = *candidate + std::string(desktop_app::kSignatureSuffix);
  Clock& clock = settings.clock ? *settings.clock : process_clock();
  auto sig_text = storage::read_untrusted_file(sig_path, kMaxSignatureBytes, "signature",
                                               std::chrono::milliseconds(kSignatureReadDeadline), clock);
  if (!sig_text) {
    // Only a signature that is not there (or cannot be opened) is "no signature": one that
    // is oversized, or that she holds past the deadline, or that no reader is free for,
    // says why.
    using ReadKind = storage::UntrustedReadError::Kind;
    switch (sig_text.error().kind) {
      case ReadKind::TimedOut:
        return fail(Kind::Io, "could not read the signature " + sig_path + " within " +
                                  std::to_string(kSignatureReadDeadline.count()) + " s");
      case ReadKind::TooLarge:
      case ReadKind::Busy: return fail(Kind::Io, sig_text.error().error.one_line());
      case ReadKind::Unreadable:
      case ReadKind::NotARegularFile: return fail(Kind::NoSignature, *candidate);
    }
    return fail(Kind::NoSignature, *candidate);
  }
  if (!utf8_valid(*sig_text)) return fail(Kind::NoSignature, *candidate);

  // The signature is parsed and its key checked before a byte of the candidate is read.
  auto check = begin_check(settings.key_base64, *sig_text);
  if (!check) return std::move(check).error();

  const std::string staging_dir = storage::winpath::join(
      storage::winpath::split_last(host_windows::expected_service_binary_path()).parent.value_or(""), "staging");
  const std::string staging = storage::winpath::join(staging_dir, "kelvara-host-service.exe");
  // Only SYSTEM and Administrators may write there, so nobody else can change the staged
  // file between its check and its start.
  if (auto st = make_protected_folder(staging_dir, storage::AccessList::staging_folder); !st)
    return fail(Kind::Io, "create " + staging_dir + ": " + st.error().one_line());
  const auto write_failed = [&](const Error& e) { return fail(Kind::Io, "write " + staging + ": " + e.one_line()); };
  // What an earlier refresh left at the name goes first: the new file takes the folder's
  // list, never the old file's.
  Partial partial(staging + ".writing");
  if (auto st = win::delete_file(staging + ".writing"); !st && st.error().os_code() != win::ERROR_FILE_NOT_FOUND)
    return write_failed(st.error());
  auto created = win::create_file(staging + ".writing", win::GENERIC_WRITE, 0, win::CREATE_NEW);
  if (!created) return write_failed(created.error());
  partial.file = std::move(created).value();

  // Her file, read once: each piece is hashed and written to our own file as it comes, so
  // the bytes that verify are the bytes staged, whatever becomes of her file meanwhile. She
  // may hold its open or a read for as long as she likes: it is read on a reader thread,
  // and a refresh that it keeps waiting ends at the deadline.
  std::optional<Error> write_error;
  auto read = storage::stream_untrusted_file(
      *candidate, kMaxCandidateBytes, "candidate", kCandidateReadDeadline, clock, [&](std::span<const uint8_t> piece) {
        check->update(piece);
        if (auto written = partial.file.write(piece); !written) {
          write_error = std::move(written).error();
          return false;
        }
        return true;
      });
  if (write_error) return write_failed(*write_error);
  if (!read) return fail(Kind::Io, read.error().error.one_line());
  if (auto st = partial.file.flush(); !st) return write_failed(st.error());
  partial.file.close();
  auto comment = finish_check(*check);
  if (!comment) return std::move(comment).error();

  const auto version_text = trusted_comment_version(*comment);
  if (!version_text) return fail(Kind::NoVersion, *comment);
  const auto version = parse_release_version(*version_text);
  if (!version) return fail(Kind::NotNewer, *version_text, running);
  const auto running_version = parse_release_version(running);
  const int order = running_version ? compare_release_versions(*version, *running_version) : 1;
  if (order < 0) return fail(Kind::NotNewer, *version_text, running);
  if (order == 0) return fail(Kind::AlreadyRunning, {}, running);

  // The verified bytes take the staging name (refused while an earlier staged copy runs).
  if (auto st = win::move_file(staging + ".writing", staging, win::MOVEFILE_REPLACE_EXISTING); !st)
    return write_failed(st.error());
  partial.keep();
  if (settings.after_write) settings.after_write(staging);

  // What the disk holds now is what is started: read back and checked once more through a
  // handle held until the start, which shares no writing.
  auto staged_check = begin_check(settings.key_base64, *sig_text);
  if (!staged_check) return std::move(staged_check).error();
  auto staged = win::create_file(staging, win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING);
  if (!staged) return fail(Kind::Io, std::move(staged).error().context("read " + staging).one_line());
  if (auto st = stream_through(*staged, staging, "staged file", kMaxCandidateBytes, *staged_check); !st)
    return fail(Kind::Io, st.error().one_line());
  if (auto again = finish_check(*staged_check); !again) return std::move(again).error();

  const auto app = utf8_to_utf16(staging);
  auto command = utf8_to_utf16(build_windows_command_line(staging, {"--refresh"}));
  if (!app || !command) return fail(Kind::Io, "spawn " + staging + " --refresh: the path is not valid text");
  win::STARTUPINFOW si{};
  si.cb = sizeof si;
  win::PROCESS_INFORMATION pi{};
  if (!win::CreateProcessW(app->c_str(), command->data(), nullptr, nullptr, 0,
                           win::CREATE_NO_WINDOW | win::DETACHED_PROCESS, nullptr, nullptr, &si, &pi))
    return fail(Kind::Io, "spawn " + staging + " --refresh: " + Error::os(win::GetLastError()).one_line());
  win::CloseHandle(pi.hThread);
  win::CloseHandle(pi.hProcess);
  staged->close();

  KV_INFO(kSelfRefreshTarget, "[KL-HOST-SVC] self-refresh: signature verified, staged, restarting into the new build",
          log::field("version", *version_text), log::field("source", *candidate));
  return "staged " + *version_text + " from " + *candidate + " and asked the service to restart into it";
}

}  // namespace kv::service
