// The registry of direct (LAN) connections: the run loop's only view of a direct
// connection. Each connection that finished its WebSocket handshake has one entry, keyed by
// its connection id, holding the sending end of its outbound queue and the counters that
// its writer keeps. The run loop queues frames with lan_enqueue_frame and reads the
// counters with the accessors below; every accessor answers a neutral value for an id
// that is not (or no longer) registered.
//
// No Asio here: the WebSocket side lives in lan_server.cpp.
#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/channel.hpp"
#include "platform/base/clock.hpp"
#include "proto/frame_stats.hpp"

namespace kv::transport {

// Delta video is refused at enqueue once the queue would hold more than this.
inline constexpr std::uint64_t kLanVideoEnqueueBound = 4'194'304;
// A connection whose queue would hold more than this (frames that are never refused: key
// and configuration video, audio, control, files) is closed: its viewer stopped reading.
inline constexpr std::uint64_t kLanQueueCloseBound = 64ull * 1024 * 1024;
// The same for the number of queued frames, so that many small frames (replies a peer
// provokes and does not read) cannot hold the host's memory in per-frame overhead.
inline constexpr std::uint64_t kLanQueueCloseFrames = 65'536;
// Delta video that waited longer than this in the queue is dropped by the writer.
inline constexpr std::chrono::nanoseconds kLanStaleVideoAge = std::chrono::milliseconds(250);
// A connection that has not authenticated this long after its upgrade is closed: silent
// peers cannot hold the connection permits.
inline constexpr std::chrono::seconds kLanAuthTimeout{30};
// An authenticated connection whose peer has not proven its client's key (a session
// established on it) this long after its first authentication is closed: a client id is
// claimed in clear, so the claim alone holds nothing for long.
inline constexpr std::chrono::seconds kLanSessionTimeout{30};
// The connections that may claim one client id without having proven its key and still
// count as authenticated; past that, none of them does (see lan_mark_authenticated).
inline constexpr std::size_t kLanUnprovenPerClient = 2;

// How the LAN queue sees a frame, from its 8-byte header.
enum class LanFrameKind : std::uint8_t {
  non_video,  // anything but opcode '!' or 'v' (or shorter than the header)
  clock_reply,  // a clock-sync reply (opcode 'v'): at most one waits in the queue
  delta,      // video, flags & 0x03 == 0
  keyframe,   // video, flags & 0x03 == 0x02 (a keyframe proper)
  config,     // video with the codec-configuration bit 0x01 (with or without 0x02)
};
LanFrameKind classify_lan_frame(std::span<const std::uint8_t> frame);
// Key or configuration video.
inline bool is_key_or_config(LanFrameKind k) { return k == LanFrameKind::keyframe || k == LanFrameKind::config; }

// One entry of a connection's outbound queue.
struct LanOutboundFrame {
  std::vector<std::uint8_t> frame;
  Clock::MonoTime enqueued_at;
  std::uint64_t generation = 0;  // the connection's key generation after this frame
  // No frame: the writer closes the connection once everything queued before it is out.
  bool close_after = false;
  // The frame is the connection's one waiting clock reply (see LanConnCells::clock_reply_waiting).
  bool clock_reply = false;
};

// The cells a registry entry shares with its connection's writer. The writer updates them
// without the registry lock; the accessors read or exchange them.
struct LanConnCells {
  std::atomic<std::uint64_t> queued_bytes{0};
  std::atomic<std::uint64_t> queued_frames{0};
  std::atomic<std::uint64_t> current_generation{0};
  std::atomic<std::uint64_t> stale_dropped{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<bool> keyframe_requested{false};
  std::atomic<std::uint64_t> bytes_written{0};
  std::atomic<std::uint64_t> write_ms{0};
  // Microseconds from the entry's created_at, plus 1; 0 while no write is in progress.
  std::atomic<std::uint64_t> write_started_stamp{0};
  std::atomic<std::uint64_t> inflight_enqueued_stamp{0};
  std::atomic<std::uint64_t> peak_delay_ms{0};
  // Set by the run loop once the peer authenticated, or once its authentication was refused
  // (then the reader drops whatever else the peer sends until the connection ends).
  std::atomic<bool> authenticated{false};
  std::atomic<bool> auth_refused{false};
  // The clock's monotonic nanoseconds at the first authentication (at least 1); 0 before.
  std::atomic<std::int64_t> authenticated_ns{0};
  // The clock's monotonic nanoseconds (at least 1; 0 before) when the connection's reader
  // first took a client claim from the peer (a plaintext authentication, whatever the run
  // loop makes of it), and when the first handshake message of the host was queued for it
  // (a session was started on it and the peer's first message answered: the peer is
  // midway through its handshake). The accept loop reads them to see how far a connection
  // has come without waiting for the run loop.
  std::atomic<std::int64_t> claimed_ns{0};
  std::atomic<std::int64_t> handshake_ns{0};
  // What became of the connection's permit: still open to both, proven (a session is
  // being established on it: its peer proved the key of the client it claimed; from then on
  // no deadline applies and no newcomer takes its permit), or displaced (a newcomer took
  // its permit; it is being closed and can no longer be proven). Whichever of the two comes
  // first wins, and the other is refused.
  enum class Standing : std::uint8_t { open, proven, displaced };
  std::atomic<Standing> standing{Standing::open};
  bool proven() const { return standing.load() == Standing::proven; }
  // Marks it proven unless a newcomer took its permit: true when it is proven (by this call
  // or before), and `newly` says which.
  bool prove(bool* newly = nullptr) {
    Standing seen = Standing::open;
    const bool now = standing.compare_exchange_strong(seen, Standing::proven);
    if (newly) *newly = now;
    return now || seen == Standing::proven;
  }
  // Gives its permit to a newcomer unless it is proven already: true when this call did.
  bool displace() {
    Standing seen = Standing::open;
    return standing.compare_exchange_strong(seen, Standing::displaced);
  }
  // Set while more than kLanUnprovenPerClient connections claim this connection's client
  // without having proven its key, this one among them: its authentication then counts for
  // nothing against its address's bound (it counts as a connection not yet authenticated).
  std::atomic<bool> claim_contested{false};
  std::mutex stats_mu;  // taken after the registry's lock, never before
  // A clock reply is queued and not yet written: set by the enqueue side when it queues one,
  // cleared by the writer once the write that carried it is over (or the writer ended).
  // Another reply is not queued meanwhile.
  std::atomic<bool> clock_reply_waiting{false};
  // Set by the run loop while a frame of the connection waits for a look at the roster: the
  // reader reads nothing more meanwhile, so the socket's own flow control holds the peer
  // back instead of the host buffering what it sends. `read_waker` (set by the connection
  // task before the entry is registered) wakes the reader when it is cleared.
  std::atomic<bool> reading_held{false};
  std::shared_ptr<async::Waker> read_waker;
  // How long the run loop held the reading, the time the host and not the peer was on the
  // way (the accept loop leaves it out of how long the connection has taken): the clock's
  // monotonic nanoseconds since the hold began (0 while none), the whole time of the holds
  // that ended, and when the last one ended (0 before).
  std::atomic<std::int64_t> held_since_ns{0};
  std::atomic<std::int64_t> held_total_ns{0};
  std::atomic<std::int64_t> released_ns{0};
  proto::WireFrameStats frame_stats;
};

// One direct connection that finished its handshake.
struct LanConn {
  boost::asio::ip::address peer_ip;
  std::uint16_t peer_port = 0;
  Clock::MonoTime created_at;
  // Enqueue-side state, under the registry lock.
  std::uint64_t generation = 0;
  std::uint64_t refused_total = 0;
  bool refusing = false;
  bool last_video_was_key = false;
  // Set once the queue went over kLanQueueCloseBound and the connection is being closed.
  bool closing = false;
  // The client id of the connection's latest accepted authentication; empty before one.
  std::string claimed_client;
  // The only sender of the writer's queue; dropping the entry closes the queue.
  async::Sender<LanOutboundFrame> writer_tx;
  std::shared_ptr<LanConnCells> cells;
  // Closes the connection's socket (from any thread); its reader then ends the connection.
  std::function<void()> close_connection;
};

// A handle to the registry; copies share the same map. Every operation may be called from
// any thread; the lock is held only for one map operation and a few copies.
class LanConnRegistry {
 public:
  explicit LanConnRegistry(Clock& clock = process_clock());

  // The monotonic clock that stamps enqueues and ages.
  Clock& clock() const;

  // Connection tasks: enter a connection after its handshake, take it out when it ends
  // (the removed entry is handed back so that it is destroyed outside the lock).
  void insert(std::uint64_t id, LanConn conn);
  std::optional<LanConn> remove(std::uint64_t id);
  // Takes every entry out under the lock (the run loop's teardown); dropping them closes
  // their queues, which ends their writers; the caller closes the connections with each
  // entry's close_connection.
  std::vector<LanConn> remove_all();

  bool contains(std::uint64_t id) const;
  std::size_t size() const;

 private:
  struct State;
  friend struct LanRegistryAccess;
  std::shared_ptr<State> s_;
};

// Queues one whole frame for the connection's writer, behind every frame queued before it:
// frames leave in the order they were queued (sealed frames in the order of their nonces),
// some dropped, none put ahead. True when the connection is registered and its writer alive
// (the frame was queued, or dropped as a clock reply while another one waits, or was a delta
// video frame refused by the 4 MiB bound); false when the
// connection is unknown, its writer has ended or it is being closed because its queue went
// over 64 MiB or 65,536 frames (the frame is dropped). Never waits.
bool lan_enqueue_frame(const LanConnRegistry& registry, std::uint64_t conn, std::vector<std::uint8_t> frame);

struct LanPeerAddr {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
  bool operator==(const LanPeerAddr&) const = default;
};
struct LanQueueStats {
  std::uint64_t bytes_written = 0;
  std::uint64_t write_ms = 0;  // finished writes plus the whole ms of the one in progress
  bool operator==(const LanQueueStats&) const = default;
};
struct LanDropCounters {
  std::uint64_t stale_dropped = 0;
  std::uint64_t refused = 0;
  bool operator==(const LanDropCounters&) const = default;
};

// The run loop's verdict on a connection's authentication. Marking it authenticated (for
// the client id it claimed) replaces the 30 s authentication deadline with the session
// deadline: 30 s from its first authentication to prove the key. A claim closes no
// connection: a client id crosses the network in clear, and until a viewer's last
// handshake message proves its key nothing tells its connection from another that claims
// the same id. Instead, while more than kLanUnprovenPerClient connections claim one id
// without having proven its key, every one of them is marked claim_contested: none of them
// counts as authenticated against its address's bound, so claiming an id buys no more
// connections from one address than an unauthenticated peer has. Proving the key (and
// ending, or being refused) takes a connection out of its claim's count.
// Refusing it drops every later frame the peer sends, queues nothing more, and closes the
// connection once what is already queued (the refusal) is written; false for an unknown id.
void lan_mark_authenticated(const LanConnRegistry& registry, std::uint64_t conn, std::string_view client = {});
bool lan_refuse_conn(const LanConnRegistry& registry, std::uint64_t conn);
bool lan_conn_authenticated(const LanConnRegistry& registry, std::uint64_t conn);
bool lan_conn_refused(const LanConnRegistry& registry, std::uint64_t conn);
// A session is being established on the connection: its peer proved the claimed client's
// key. No deadline applies to it any more, no newcomer takes its permit, it no longer counts
// in its claim's share, and it reads without its address's reading budget. False (and
// nothing changes) when the id is unknown or a newcomer took the connection's permit before:
// it is being closed, and no session may be established on it.
bool lan_mark_proven(const LanConnRegistry& registry, std::uint64_t conn);
bool lan_conn_proven(const LanConnRegistry& registry, std::uint64_t conn);
// Whether the connection's client claim is contested (see lan_mark_authenticated).
bool lan_conn_claim_contested(const LanConnRegistry& registry, std::uint64_t conn);

// Holds the reading of a connection (the reader takes no further message from its socket)
// or lets it go on; nothing for an unknown id. The run loop holds it while one of the
// connection's frames waits for a look at the roster, so that however slow the look, the
// frames it must keep behind that one are only those already on their way.
void lan_hold_reading(const LanConnRegistry& registry, std::uint64_t conn, bool hold);
bool lan_conn_reading_held(const LanConnRegistry& registry, std::uint64_t conn);

// Bytes queued and not yet written or dropped; 0 for an unknown id.
std::uint64_t lan_conn_queued_bytes(const LanConnRegistry& registry, std::uint64_t conn);
// The peer's address and port as accepted (IPv6 without flow label and scope id).
std::optional<LanPeerAddr> lan_conn_peer_addr(const LanConnRegistry& registry, std::uint64_t conn);
std::optional<boost::asio::ip::address> lan_conn_remote_addr(const LanConnRegistry& registry, std::uint64_t conn);
LanQueueStats lan_conn_queue_stats(const LanConnRegistry& registry, std::uint64_t conn);
// The drops since the previous call; each counter is reset by this call.
LanDropCounters take_lan_drop_counters(const LanConnRegistry& registry, std::uint64_t conn);
// The larger of the age of the frame being written and the peak age seen since the
// previous call (which this call resets), in milliseconds with the fraction kept.
double lan_conn_queue_delay_ms(const LanConnRegistry& registry, std::uint64_t conn);
// The frames written since the previous call, per kind; reset by this call.
proto::WireFrameStats take_lan_wire_accounting(const LanConnRegistry& registry, std::uint64_t conn);
// Whether the writer asked for a keyframe since the previous call; reset by this call.
bool take_lan_keyframe_request(const LanConnRegistry& registry, std::uint64_t conn);

// Whether a clock reply waits in the connection's queue (queued and its write not yet over);
// false for an unknown id. The run loop answers no clock ping while one does: at most one
// reply waits, and a reply not sealed costs the viewer no nonce.
bool lan_conn_clock_reply_waiting(const LanConnRegistry& registry, std::uint64_t conn);

// Microseconds from `base` to `t`, plus 1 (so 0 can mean "none"); 1 when t is before base.
std::uint64_t lan_stamp(Clock::MonoTime base, Clock::MonoTime t);

}  // namespace kv::transport
