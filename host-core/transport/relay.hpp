// The relay connection: one long-lived task that keeps a WebSocket connection to the relay
// service, registers the host on it, hands every inbound message to the run loop through
// the ingress, writes what the rest of the host queues through the RelayHandle, sends a
// keep-alive every 30 s, treats 90 s of silence as a dead connection, gives up a connection
// whose write is still pending after 30 s (a relay that sends but no longer reads), and
// reconnects after a back-off of 1 s doubling to 30 s.
//
//   RelayHandle relay = spawn_relay(ex, url, {device_id, host_name, "Windows", version}, ingress.tx);
//   relay_send_frame(relay, frame);                 // any control frame
//   relay_queue_frames_kind1(relay, sealed_media);  // a batch of media frames
//   relay_end_session(relay);                       // the relayed session's sealed frames still queued: dropped
//   relay_request_shutdown(relay);                  // close, RelayClosed, end
//
// The handle never touches the connection: its operations queue commands and read the
// counters that the task's writer keeps. Everything here runs on the runtime's one async
// thread, except the accessors and the queueing, which any thread may call.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/async/channel.hpp"
#include "host-core/transport/events.hpp"
#include "platform/base/clock.hpp"
#include "platform/net/socket_options.hpp"
#include "proto/frame_stats.hpp"

namespace kv::transport {

inline constexpr std::size_t kRelayMaxMessage = 262'144;  // inbound messages and frames
inline constexpr std::size_t kRelayWriteBuffer = 131'072;
inline constexpr std::chrono::seconds kRelayKeepAlivePeriod{30};
inline constexpr std::chrono::seconds kRelayReadDeadline{90};
// A single write still pending this long ends the connection, however chatty the relay is.
inline constexpr std::chrono::seconds kRelayWriteTimeout{30};
inline constexpr std::chrono::seconds kRelayConnectTimeout{30};
inline constexpr std::uint64_t kRelayBackoffCeilingSecs = 30;
inline constexpr std::chrono::nanoseconds kRelayStaleAfter{250'000'000};
inline constexpr std::uint64_t kRelaySndbufMin = 262'144;
inline constexpr std::uint64_t kRelaySndbufMax = 4'194'304;
// Media batches (kind 1) are refused while this many bytes are queued.
inline constexpr std::uint64_t kRelayMediaQueueCeiling = 64ull * 1024 * 1024;
// A batch that would take the queue over this many bytes, or over this many batches (the
// replies a viewer provokes are small, and each costs its own overhead), gives the
// connection up: the relay stopped taking what the host writes. The batch is refused, the
// queued ones are dropped, and the task reconnects after its back-off.
inline constexpr std::uint64_t kRelayQueueCloseBound = kRelayMediaQueueCeiling + 16ull * 1024 * 1024;
inline constexpr std::size_t kRelayQueueCloseBatches = 65'536;

// What the registration carries about the host, in this order.
struct RelayRegistrationSettings {
  std::string device_id;
  std::string host_name;
  std::string platform;  // "Windows"
  std::string version;   // host_version_text()
};

// One batch of complete frames (8-byte header and payload), each one WebSocket message.
// Kind 0: a single frame (control and other frames); kind 1: a batch of media frames.
struct RelayOutbound {
  std::vector<Bytes> frames;
  Clock::MonoTime enqueued_at{};
  std::uint32_t kind = 0;
  // The relayed session the route carried when the batch was queued (RelayShared::session).
  std::uint64_t session = 0;
};

struct RelaySend {
  RelayOutbound batch;
};
struct RelaySetSendBuffer {
  std::uint64_t bytes = 0;
};
struct RelayReregister {};
struct RelayShutdown {};
using RelayCommand = std::variant<RelaySend, RelaySetSendBuffer, RelayReregister, RelayShutdown>;

// The cells that the handle and the task share.
struct RelayShared {
  explicit RelayShared(Clock& c) : clock(&c) {}

  Clock* clock;
  std::atomic<std::uint64_t> queued_bytes{0};
  std::atomic<std::uint64_t> drained_bytes{0};
  std::atomic<std::uint64_t> write_time_ms{0};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sndbuf_request{0};
  std::atomic<std::uint64_t> stale_dropped{0};
  std::atomic<std::uint64_t> peak_delay_us{0};
  std::atomic<bool> dropping_stale_video{false};
  std::atomic<std::uint64_t> media_refused{0};  // kind-1 batches refused at the ceiling
  // Set when a batch would have taken the queue over its close bounds; the task gives the
  // connection up, drops what is queued and clears it.
  std::atomic<bool> queue_overflow{false};
  // The relayed session the route carries: moved on (under pending_mu) when a session ends.
  // A sealed frame queued under an earlier one is an ended session's, which the writer drops
  // unless it has begun to write it; the relay's own messages are never sealed.
  std::atomic<std::uint64_t> session{0};

  std::mutex wire_stats_mu;
  proto::WireFrameStats wire_stats;

  std::mutex pending_mu;
  std::deque<Clock::MonoTime> pending_enqueue_times;
  // Batches ever queued, and the number (counted from 1) of the latest one that is a clock
  // reply, 0 for none: that reply still waits while fewer batches than its number have left
  // the queue (each batch leaves it, written or dropped, when pending_enqueue_times loses
  // its front).
  std::uint64_t batches_queued = 0;
  std::uint64_t clock_reply_batch = 0;

  // The one-permit shutdown notification: a stored permit, and the task's wake-up.
  std::atomic<bool> shutdown_permit{false};
  std::mutex waker_mu;
  std::shared_ptr<async::Waker> task_waker;
  std::shared_ptr<async::Waker> overflow_waker;  // the connection's overflow watch
  void notify_task();
  void notify_overflow();
};

// The cloneable handle to the relay task.
class RelayHandle {
 public:
  RelayHandle() = default;
  RelayHandle(std::shared_ptr<RelayShared> shared, async::Sender<RelayCommand> commands)
      : shared_(std::move(shared)), commands_(std::move(commands)) {}

  RelayShared& shared() const { return *shared_; }
  async::Sender<RelayCommand>& commands() { return commands_; }
  explicit operator bool() const { return shared_ != nullptr; }

 private:
  std::shared_ptr<RelayShared> shared_;
  async::Sender<RelayCommand> commands_;
};

struct RelayOptions {
  Clock* clock = nullptr;  // nullptr: the process clock
  std::chrono::nanoseconds connect_timeout = kRelayConnectTimeout;
};

// Starts the relay task on `ex` (the runtime's executor) as a detached task and answers
// its handle. Also hands the pairing confirm the token store of the recovery code.
RelayHandle spawn_relay(const boost::asio::any_io_executor& ex, std::string relay_url,
                        RelayRegistrationSettings settings, IngressSender ingress, RelayOptions options = {});

// ---- queueing: never waits; false once the task has ended (the accounting is undone) ----
bool relay_queue_frames(RelayHandle& handle, std::vector<Bytes> frames, std::uint32_t kind);
// A batch of media frames: refused (false) while 64 MiB or more would be queued.
bool relay_queue_frames_kind1(RelayHandle& handle, std::vector<Bytes> frames);
bool relay_send_frame(RelayHandle& handle, Bytes frame);

// The relayed session ended: its sealed frames still queued and not yet begun are dropped
// (one log line with their count), so nothing of it reaches the relay after its end. The
// relay's own messages and everything queued later go out, in order.
void relay_end_session(RelayHandle& handle);

// ---- commands ----
// Writes the registration again on the live connection (or after the next one's own).
void relay_request_reregister(RelayHandle& handle);
// Ends the task in every state: at the loop top, while connecting or backing off, and while
// serving (a close message, then RelayClosed).
void relay_request_shutdown(RelayHandle& handle);
// Sizes the relay socket's send buffer for 250 ms of media: video plus twice the second
// rate, in bits per second, between 256 KiB and 4 MiB; a request that moves by less than
// an eighth of the previous one is not sent.
void relay_set_video_ceiling(RelayHandle& handle, double video_bps, double second_bps);
// SO_SNDBUF on the connection's duplicated socket; logs the size requested and read back.
void size_relay_socket_sndbuf(std::optional<net::NativeSocket> socket, std::uint64_t bytes);
// The size relay_set_video_ceiling asks for.
std::uint64_t relay_sndbuf_size_for(double video_bps, double second_bps);

// ---- accessors ----
std::uint64_t relay_queued_bytes(const RelayHandle& handle);
std::chrono::nanoseconds relay_oldest_queued_age(const RelayHandle& handle);
bool relay_dropping_stale_video(const RelayHandle& handle);
struct RelayQueueCounters {
  std::uint64_t drained_bytes = 0;
  std::uint64_t write_time_ms = 0;
};
RelayQueueCounters relay_queue_counters(const RelayHandle& handle);
struct RelayQueueDelay {
  bool dropping_stale_video = false;
  double delay_ms = 0;
};
RelayQueueDelay relay_queue_delay_ms(const RelayHandle& handle);
std::uint64_t relay_stale_dropped_total(const RelayHandle& handle);
proto::WireFrameStats take_relay_wire_accounting(const RelayHandle& handle);
bool relay_has_queued_frames(const RelayHandle& handle, bool gate);
// Whether a clock reply (opcode 'v') queued as a single frame has not yet left the queue:
// while one does the run loop answers no further ping, so replies to a viewer that pings
// faster than it reads cannot pile up in the connection every relayed viewer shares.
bool relay_clock_reply_waiting(const RelayHandle& handle);

// ---- the writer's stale-video rule, per frame ----
// The writer's state for one batch.
struct RelayBatchState {
  enum class Decision { undecided, send, drop };
  std::chrono::nanoseconds age_at_dequeue{0};
  std::uint32_t kind = 0;
  Decision decision = Decision::undecided;
};
// Whether the writer drops this frame: video without the keyframe or configuration bit once
// it (kind 0, or any frame the batch rule does not cover) or its batch (kind 1) waited more
// than 250 ms, and every plain video frame after it until a keyframe or configuration
// frame. `stale` is the connection's drop mode; `age_now` the frame's current age.
bool relay_frame_is_stale(const Bytes& frame, RelayBatchState& batch, std::chrono::nanoseconds age_now, bool& stale);

}  // namespace kv::transport
