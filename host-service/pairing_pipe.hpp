// The pairing command pipe: the desktop app's one channel into the helper. Each connection
// carries one text verb (one read of at most 256 bytes within 5 s) and gets one compact
// JSON reply, after which the server closes its end. The server serves one client at a
// time on the helper's async thread for the helper's whole life, except a refresh of the
// service binary: that reads and hashes a file of up to 256 MiB, so it runs on a thread of
// its own, its client gets the answer when it ends, and the pipe serves the next clients
// meanwhile. One refresh runs at a time; another asked for meanwhile is refused at once.
//
// Who may talk to it: LocalSystem, the Administrators group and the user signed in to the
// helper's console session now (by SID; the access list follows a logoff and the next
// logon within a second). arm_pairing, approve and decline are carried out only for a
// client whose process runs in the helper's session as that session's user. The pipe's
// name stays held by this process from the first instance on: the listening instance
// outlives every served connection, so no other process can slip in between two clients
// and answer the desktop app. The helper claims the name before its identity settlement
// can wait; while another process holds it, the holder is named in an ERROR line and the
// claim is tried again every 5 s.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host-runtime/host_status.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "platform/win/namedpipe.hpp"

namespace kv::service {

inline constexpr std::string_view kPairingPipeName = "\\\\.\\pipe\\Kelvara.HostService.Pairing";
inline constexpr std::string_view kPairingPipeTarget = "kelvara_host_service::pairing_pipe";
inline constexpr size_t kPairingRequestBytes = 256;
inline constexpr std::chrono::milliseconds kPairingPipeIoTimeout{5000};
inline constexpr std::chrono::milliseconds kArmPairingWait{30000};
inline constexpr std::chrono::milliseconds kArmPairingPoll{25};
inline constexpr std::chrono::milliseconds kPairingPipeAccessRefresh{1000};
inline constexpr std::chrono::milliseconds kPairingPipeRetry{5000};
// How long a refresh of the service binary may take before its client is told so (it goes
// on alone, and no other starts until it ends).
inline constexpr std::chrono::milliseconds kRefreshDeadline{600000};

inline constexpr std::string_view kUnknownCommand = "unknown command";
inline constexpr std::string_view kRuntimeNotRunning = "the host runtime is not running in the service";
inline constexpr std::string_view kRuntimeStopped = "the host runtime stopped accepting commands";
inline constexpr std::string_view kArmTimedOut = "timed out waiting for the host runtime to arm a pairing round";
inline constexpr std::string_view kNotTheSessionsUser =
    "pairing requests are accepted only from the user signed in to the session the host serves";
inline constexpr std::string_view kRefreshAlreadyRunning = "a refresh of the service binary is already running";
inline constexpr std::string_view kReplyFallback = R"({"ok":false,"error":"internal serialization failure"})";

// One reply: `panel` only in a successful "arm_pairing", `error` whenever `ok` is false.
struct PairingPipeReply {
  bool ok = false;
  std::optional<runtime::PairingPanel> panel;
  std::optional<std::string> error;

  static PairingPipeReply plain() { return {true, std::nullopt, std::nullopt}; }
  static PairingPipeReply failed(std::string_view text) { return {false, std::nullopt, std::string(text)}; }
  friend bool operator==(const PairingPipeReply&, const PairingPipeReply&) = default;
};

// {"ok":..,"panel":{..},"error":".."}: compact, members in that order, absent ones left out.
std::string serialize_pairing_pipe_reply(const PairingPipeReply& reply);

// The request as a verb: the bytes as UTF-8 (ill-formed bytes as U+FFFD), trimmed of
// white space at both ends. Compared with the verbs byte for byte.
std::string pairing_request_verb(std::span<const uint8_t> request);

// The pipe's access list: LocalSystem and Administrators full access, the console user
// (when one is known) read and write; protected, nothing inherited.
std::string pairing_pipe_sddl(const std::optional<std::string>& console_user_sid);
// The SID of the user logged on to the session, or none (no user, or the token cannot be
// read).
std::optional<std::string> session_user_sid(uint32_t session);

// Who is on the other end of a connection: its process's session and token user.
struct PairingCaller {
  uint32_t session = 0xFFFFFFFF;        // unknown
  std::optional<std::string> user_sid;  // none: the process's token could not be read
};
PairingCaller identify_pairing_caller(uint32_t pid);

// Why the pipe's name could not be claimed.
struct PairingPipeClaimError {
  Error error;
  bool name_taken = false;          // another process holds the name
  std::optional<uint32_t> holder;   // its server process, when that answered the probe
};

// Claims the pipe's name (its first instance), open to the session's user of now. When
// another process holds the name, the error names it ("held by process N") when it can be
// asked for.
Result<win::PipeServer, PairingPipeClaimError> claim_pairing_pipe(uint32_t session);
// The ERROR line of a pipe that cannot be served (why: the claim's error).
void log_pairing_pipe_unavailable(std::string_view why);

// The ERROR lines of the pipe's outages: one an outage (from a failed claim until the name
// is claimed again), however the wording of its retries varies (a holder that does not
// answer the probe is not named). A holder other than the one named before, or another
// kind of failure, is a new cause and logged again.
class PairingPipeOutageLog {
 public:
  // A failed claim or an ended server: logged when it is a new cause.
  void failed(const PairingPipeClaimError& why);
  // A failure logged elsewhere already (the helper's claim before its settlement).
  void already_logged(const PairingPipeClaimError& why) { outage_ = why; }
  // The name is claimed: the next failure begins a new outage.
  void served() { outage_.reset(); }

 private:
  std::optional<PairingPipeClaimError> outage_;
};

// The two setting verbs that report their outcome in both cases; none for any other verb.
std::optional<PairingPipeReply> handle_allow_file_transfer_verb(std::string_view verb);
std::optional<PairingPipeReply> handle_allow_controller_delete_verb(std::string_view verb);

struct PairingPipeOptions {
  // The console session the helper serves: its user gets access, and only its processes
  // may approve or decline.
  uint32_t session = 0;
  // Refreshes the service binary from the desktop app's signed copy: the success detail
  // (only logged) or the refusal (the reply's error). Empty: refused as unavailable. Runs
  // on the deadline piece's refresh lane ("kelvara-refresh"), never on the pipe's thread.
  std::function<Result<std::string>()> refresh_service_binary;
  // The clock of the 5 s bounds and the panel wait; null: the process clock.
  Clock* clock = nullptr;
  // The name, when it was claimed beforehand (claim_pairing_pipe); else claimed at start.
  std::shared_ptr<win::PipeServer> claimed;
  // Why that earlier claim failed, already logged; the task logs only a new cause.
  std::optional<PairingPipeClaimError> claim_error;
};

// Carries out one verb for `caller`.
boost::asio::awaitable<PairingPipeReply> carry_out_pairing_verb(std::string_view verb, const PairingCaller& caller,
                                                                const PairingPipeOptions& options);

// The accept loop; returns only with the error that ended it (the pipe cannot be created).
boost::asio::awaitable<Status> serve_pairing_command_pipe(PairingPipeOptions options);

// The helper's local task: runs the server; when it cannot (the name is held elsewhere),
// logs why and tries again every 5 s.
boost::asio::awaitable<void> run_pairing_pipe_task(PairingPipeOptions options);

}  // namespace kv::service
