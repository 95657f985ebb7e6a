// The verified self-refresh: the desktop app keeps a signed copy of this executable in its
// folder under the console user's local application data; on the pairing pipe's request
// the helper verifies it against the compiled-in release key, requires a version newer
// than this build's, writes the verified bytes to the staging file in the protected
// directory, verifies that file again and starts it with --refresh, which replaces the
// service binary and restarts the service.
//
// The signature is read (capped) and parsed, and its key checked, before a byte of the
// candidate is read; the candidate is read once, in pieces, never held whole, each piece
// hashed and written to a file of the staging folder as it comes, and that file takes the
// staging name only once the signature and the version passed. The signature's and the
// candidate's opens and reads run on the untrusted reader's threads (one a file however
// often she is asked, within their bound): a refresh ends at most
// kSignatureReadDeadline + kCandidateReadDeadline after it began reading, however long she
// holds her files. The refresh blocks its caller meanwhile: call it on a thread of its
// own, never on a loop's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace kv::service {

inline constexpr std::string_view kSelfRefreshTarget = "kelvara_host_service::self_refresh";
// The release key: the Base64 text of a minisign public-key file (empty: none, and every
// signature is refused). Defined in update_public_key.cpp, the one file that reads the
// build setting.
extern const std::string_view kUpdatePublicKey;
// The signed copy and its signature are files the console user controls.
inline constexpr uint64_t kMaxCandidateBytes = 256ull << 20;
inline constexpr uint64_t kMaxSignatureBytes = 64ull << 10;
// How long the signature's open and read may take.
inline constexpr std::chrono::seconds kSignatureReadDeadline{5};
// How long the candidate's open and reads may take, all of them together.
inline constexpr std::chrono::seconds kCandidateReadDeadline{120};

struct SelfRefreshError {
  enum class Kind { NoConsoleUser, NoSignature, SignatureRejected, NoVersion, AlreadyRunning, NotNewer, Io };
  Kind kind = Kind::Io;
  std::string text;     // the path, reason, trusted comment, candidate version or message
  std::string running;  // the running version (AlreadyRunning, NotNewer)
};
// What the desktop app is shown.
std::string format_self_refresh_error(const SelfRefreshError& e);

using SelfRefreshResult = Result<std::string, SelfRefreshError>;

// One or more unsigned 64-bit components; a "-" or "+" and what follows are ignored. None
// for an empty component, any other character or an overflow.
using ReleaseVersion = std::vector<uint64_t>;
std::optional<ReleaseVersion> parse_release_version(std::string_view text);
// The shorter list padded with zeros; -1, 0 or 1.
int compare_release_versions(const ReleaseVersion& a, const ReleaseVersion& b);

// The text after the first blank- or tab-separated token "version:..." of a trusted
// comment; none when there is no such token or it is empty.
std::optional<std::string> trusted_comment_version(std::string_view comment);

// The signature's trusted comment when `sig_text` is a valid signature of `data` by the
// release key; SignatureRejected otherwise.
SelfRefreshResult verify_update_signature(std::span<const uint8_t> data, std::string_view sig_text);
// The same against the given key (Base64 of a public-key file).
SelfRefreshResult verify_update_signature_with(std::string_view key_base64, std::span<const uint8_t> data,
                                               std::string_view sig_text);

struct SelfRefreshSettings {
  std::string_view key_base64 = kUpdatePublicKey;
  std::string_view running_version;  // empty: this build's
  // Called between writing the staging file and reading it back (tests).
  std::function<void(const std::string& staging_path)> after_write;
  // The clock of the signature's and the candidate's deadlines; null: the process clock.
  Clock* clock = nullptr;
};

// The whole refresh; the success text, or why nothing was started.
SelfRefreshResult self_refresh_service_binary(const SelfRefreshSettings& settings = {});

}  // namespace kv::service
