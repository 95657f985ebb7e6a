// A console session's frame and control pipes, helper side. The helper (LocalSystem) is
// always the server: it creates both pipes before it starts the capture worker, as the
// first instance of their names, with a protected access list that admits only
// LocalSystem and the user logged on to the session, and it serves only the worker it
// started: a client whose process is another is dropped. The worker's side is
// pipe_connect.hpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/win/namedpipe.hpp"

namespace kv::service {

inline constexpr std::string_view kFramePipeTarget = "KL-FRAME-PIPE";
inline constexpr uint32_t kSessionPipeBufferSize = 65'536;

// "\\.\pipe\kelvara-host-frames-s<N>" and "\\.\pipe\kelvara-host-control-s<N>".
std::string frame_pipe_name(uint32_t session);
std::string control_pipe_name(uint32_t session);
// The session pipes' access list (storage::AccessList::session_pipe) for the console user:
// generic all for LocalSystem, read and write for her, nothing inherited, nobody else.
std::string session_pipe_sddl(std::string_view console_user_sid);

// The string SID of the user logged on to the session, through that session's token
// (needs LocalSystem with SeTcbPrivilege, which it enables). With nobody logged on it
// fails in WTSQueryUserToken.
Result<std::string> console_user_sid_string(uint32_t session);

// One pipe's server end on the async runtime. The acceptor is declared after the
// instance, so it goes first and the instance holds the name to the end.
struct PipeServerEnd {
  win::PipeServer server;
  boost::asio::local::stream_protocol::acceptor acceptor;
};

// One server instance of the pipe with the access list (SDDL): duplex, byte mode, remote
// clients refused, up to 255 instances, `buffer_size` bytes of buffer both ways (64 KiB
// unless given), overlapped, registered with the runtime; with `first_instance`, creation
// fails while any pipe of the name exists. Errors name the pipe's `role` ("frame", "file").
Result<PipeServerEnd> create_pipe_with_sddl(const boost::asio::any_io_executor& ex, std::string_view name,
                                            std::string_view sddl, bool first_instance,
                                            uint32_t buffer_size = kSessionPipeBufferSize,
                                            std::string_view role = "frame");

struct SessionPipes {
  PipeServerEnd frame;
  PipeServerEnd control;
  std::string frame_name;
  std::string control_name;
  std::string sddl;
};

// Both pipes of the session, each the first instance of its name. Nothing of its own
// stays open when it fails.
Result<SessionPipes> create_session_pipes(const boost::asio::any_io_executor& ex, uint32_t session);

// Whether a pipe of `name` exists, and the process serving it as far as its server
// answers a connect.
struct PipeNameProbe {
  bool exists = false;
  std::optional<uint32_t> holder;
};
PipeNameProbe probe_pipe_name(std::string_view name);

// The ERROR lines of session pipes whose names another process took first: one an outage
// (from a failed creation until the pipes are created again) naming the process, as far as
// it can be asked for. A holder other than the one named before is logged again.
class SessionPipeSquatLog {
 public:
  // `loses`: what the console user goes without meanwhile ("video from the capture worker").
  explicit SessionPipeSquatLog(std::string loses) : loses_(std::move(loses)) {}
  // A failed creation of the pipes `names`: an ERROR line when a name was taken (the
  // creation failed with ERROR_ACCESS_DENIED and a pipe of the name exists) and the cause
  // is new.
  void failed(const Error& error, std::initializer_list<std::string_view> names);
  // The pipes were created: the next failure begins a new outage.
  void created() { outage_.reset(); }

 private:
  struct Outage {
    std::string pipe;
    std::optional<uint32_t> holder;
  };
  std::string loses_;
  std::optional<Outage> outage_;
};

// Whether the client on a server end is the worker process this helper started.
Status check_worker_client(int native_handle, uint32_t worker_pid);

// Waits for the worker on a session pipe: a client that is not `worker_pid` is logged and
// dropped, and the wait goes on. Fails only when the accept itself fails.
boost::asio::awaitable<Result<boost::asio::local::stream_protocol::socket>> accept_worker_client(
    PipeServerEnd& end, std::string_view pipe_name, uint32_t worker_pid);

}  // namespace kv::service
