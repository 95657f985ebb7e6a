// The pairing command pipe: the desktop app's one channel into the helper. Each connection
// carries one text verb (one read of at most 256 bytes within 5 s) and gets one compact
// JSON reply, after which the server closes its end. The server serves one client at a
// time on the helper's async thread for the helper's whole life.
//
// Who may talk to it: LocalSystem, the Administrators group and the user logged on to the
// helper's console session (by SID); approve and decline are carried out only for a client
// whose process runs in the helper's session. The pipe's name stays held by this process
// from the first instance on: the listening instance outlives every served connection, so
// no other process can slip in between two clients and answer the desktop app.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host-runtime/host_status.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace kv::service {

inline constexpr std::string_view kPairingPipeName = "\\\\.\\pipe\\Kelvara.HostService.Pairing";
inline constexpr std::string_view kPairingPipeTarget = "kelvara_host_service::pairing_pipe";
inline constexpr size_t kPairingRequestBytes = 256;
inline constexpr std::chrono::milliseconds kPairingPipeIoTimeout{5000};
inline constexpr std::chrono::milliseconds kArmPairingWait{30000};
inline constexpr std::chrono::milliseconds kArmPairingPoll{25};

inline constexpr std::string_view kUnknownCommand = "unknown command";
inline constexpr std::string_view kRuntimeNotRunning = "the host runtime is not running in the service";
inline constexpr std::string_view kRuntimeStopped = "the host runtime stopped accepting commands";
inline constexpr std::string_view kArmTimedOut = "timed out waiting for the host runtime to arm a pairing round";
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

// The two setting verbs that report their outcome in both cases; none for any other verb.
std::optional<PairingPipeReply> handle_allow_file_transfer_verb(std::string_view verb);
std::optional<PairingPipeReply> handle_allow_controller_delete_verb(std::string_view verb);

struct PairingPipeOptions {
  // The console session the helper serves: its user gets access, and only its processes
  // may approve or decline.
  uint32_t session = 0;
  // Refreshes the service binary from the desktop app's signed copy: the success detail
  // (only logged) or the refusal (the reply's error). Empty: refused as unavailable.
  std::function<Result<std::string>()> refresh_service_binary;
  // The clock of the 5 s bounds and the panel wait; null: the process clock.
  Clock* clock = nullptr;
};

// Carries out one verb for a client whose process runs in `caller_session`.
boost::asio::awaitable<PairingPipeReply> carry_out_pairing_verb(std::string_view verb, uint32_t caller_session,
                                                                const PairingPipeOptions& options);

// The accept loop; returns only with the error that ended it (the pipe cannot be created).
boost::asio::awaitable<Status> serve_pairing_command_pipe(PairingPipeOptions options);

// The helper's local task: runs the server and logs why it ended. Never restarted.
boost::asio::awaitable<void> run_pairing_pipe_task(PairingPipeOptions options);

}  // namespace kv::service
