/*
 * Keeps the live direct connections in one table under one mutex and decides, for each outgoing
 * frame, whether it is queued for the connection's writer, dropped, or ends the connection. An
 * admitted frame is classified, counted in the connection's cells and handed to its writer. The
 * remaining functions look a connection up by id and read, set or drain its cells, which other
 * threads touch as atomics without the table's lock. Changes to who claims a client, who has
 * proven its key and who is closing recompute that client's contested marks under the same lock.
 * Callbacks that close a connection run only after the lock is released.
 */
#include "host-core/transport/lan/lan_registry.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <unordered_map>
#include <utility>

#include "host-core/transport/events.hpp"
#include "platform/base/log.hpp"
#include "proto/control.hpp"
#include "proto/frame.hpp"

namespace kv::transport {

namespace {

constexpr const char* kLanRegistryTarget = "host_core::transport::lan";
constexpr std::uint8_t kVideoOpcode = '!';
constexpr std::uint8_t kClockReplyOpcode = 'v';

// The comparison is made against the room left, so that the sum itself never wraps: with a five
// below the maximum and b = 10, 10 > 5 and the maximum is returned.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Microseconds from a stamp (created_at-based, plus 1) to now; 0 when the stamp is later.
std::uint64_t micros_since_stamp(Clock::MonoTime created_at, Clock::MonoTime now, std::uint64_t stamp) {
  // A stamp is never below 1, so taking the 1 off cannot wrap here. The caller's `stamp` must not
  // be 0 (unset): it would wrap to the largest value and hide any elapsed time as 0.
  const std::uint64_t now_us = lan_stamp(created_at, now) - 1;
  const std::uint64_t at_us = stamp - 1;
  return now_us > at_us ? now_us - at_us : 0;
}

// Whether a connection counts in its claim's share: it has not proven the key and is not
// being closed.
bool counts_in_claim(const LanConn& c) { return !c.cells->proven() && !c.closing; }

// Marks every connection that counts in the claim of `client` as contested when more than
// kLanUnprovenPerClient of them do, and clears the mark of every other connection of that
// claim. True when a connection was newly marked.
bool refresh_claim(std::unordered_map<std::uint64_t, LanConn>& conns, std::string_view client) {
  // Connections that have claimed nobody share the empty name; without this they would be counted
  // as one claim and contest each other.
  if (client.empty()) return false;
  std::size_t counted = 0;
  for (const auto& [id, c] : conns) {
    if (c.claimed_client == client && counts_in_claim(c)) ++counted;
  }
  // Exactly kLanUnprovenPerClient is still allowed; one more marks them all, the earlier ones
  // included, since nothing tells which of them is genuine.
  const bool contested = counted > kLanUnprovenPerClient;
  bool newly = false;
  // A second pass over the whole claim, because a proven or closing connection must lose a mark it
  // got earlier.
  for (auto& [id, c] : conns) {
    if (c.claimed_client != client) continue;
    const bool mark = contested && counts_in_claim(c);
    // The exchange yields the old mark, so only a change from clear to marked counts as new; a
    // repeated claim on an already contested client reports nothing.
    if (c.cells->claim_contested.exchange(mark) != mark && mark) newly = true;
  }
  return newly;
}

std::int64_t mono_ns_of(Clock::MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The first byte and a length of at least 8 decide: a shorter frame is non_video even when it
// starts with a video or clock-reply opcode. For video, flags 0x03 give config (bit 0 is tested
// first), 0x02 a keyframe and 0x00 a delta.
LanFrameKind classify_lan_frame(std::span<const std::uint8_t> frame) {
  if (frame.size() >= 8 && frame[0] == kClockReplyOpcode) return LanFrameKind::clock_reply;
  if (frame.size() < 8 || frame[0] != kVideoOpcode) return LanFrameKind::non_video;
  const std::uint8_t flags = frame[1];
  if (flags & 0x01) return LanFrameKind::config;
  if ((flags & 0x03) == 0x02) return LanFrameKind::keyframe;
  return LanFrameKind::delta;
}

// Microseconds since `base`, plus 1, so that 0 stays free to mean "no stamp" in an atomic cell:
// 250 µs after the base gives 251, and the base itself or any earlier time gives 1.
std::uint64_t lan_stamp(Clock::MonoTime base, Clock::MonoTime t) {
  if (t <= base) return 1;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(t - base).count()) + 1;
}

struct LanConnRegistry::State {
  explicit State(Clock& c) : clock(c) {}
  Clock& clock;
  // Guards `conns` and `contested_warn`. It is not recursive, so nothing called under it may call
  // a registry function that locks.
  mutable std::mutex mu;
  std::unordered_map<std::uint64_t, LanConn> conns;
  // A peer can claim a client id as often as it likes: one line a second at most.
  log::EveryInterval contested_warn{std::chrono::seconds(1)};
};

// The accessors' way in: one lock, one lookup.
struct LanRegistryAccess {
  // Runs `f` with the mutex held and returns `neutral` for an unknown id, so callers cannot tell
  // that case from a real value equal to it. `f` must not lock the registry again or keep the
  // reference; it may use conns() and find(), which take no lock.
  template <class F, class R>
  static R with_conn(const LanConnRegistry& r, std::uint64_t id, R neutral, F&& f) {
    std::lock_guard lock(r.s_->mu);
    auto it = r.s_->conns.find(id);
    if (it == r.s_->conns.end()) return neutral;
    return f(it->second);
  }
  static Clock& clock(const LanConnRegistry& r) { return r.s_->clock; }
  static std::mutex& mutex(const LanConnRegistry& r) { return r.s_->mu; }
  static std::unordered_map<std::uint64_t, LanConn>& conns(const LanConnRegistry& r) { return r.s_->conns; }
  static log::EveryInterval& contested_warn(const LanConnRegistry& r) { return r.s_->contested_warn; }
  // The caller must hold the mutex, and the pointer is good only until the entry is erased or the
  // lock released.
  static LanConn* find(const LanConnRegistry& r, std::uint64_t id) {
    auto it = r.s_->conns.find(id);
    return it == r.s_->conns.end() ? nullptr : &it->second;
  }
};

LanConnRegistry::LanConnRegistry(Clock& clock) : s_(std::make_shared<State>(clock)) {}

Clock& LanConnRegistry::clock() const { return s_->clock; }

void LanConnRegistry::insert(std::uint64_t id, LanConn conn) {
  // Declared before the lock so that it is destroyed after it: a replaced connection is torn down
  // with the mutex already free.
  std::optional<LanConn> previous;
  std::lock_guard lock(s_->mu);
  auto [it, inserted] = s_->conns.try_emplace(id, std::move(conn));
  if (!inserted) {
    previous.emplace(std::move(it->second));
    // try_emplace leaves its argument unmoved when the key exists, so `conn` is still whole here.
    it->second = std::move(conn);
  }
}

// Hands ownership of every connection to the caller, who destroys them outside the lock. No claim
// needs refreshing, as none is left.
std::vector<LanConn> LanConnRegistry::remove_all() {
  std::vector<LanConn> out;
  std::lock_guard lock(s_->mu);
  out.reserve(s_->conns.size());
  for (auto& [id, conn] : s_->conns) out.push_back(std::move(conn));
  s_->conns.clear();
  return out;
}

std::optional<LanConn> LanConnRegistry::remove(std::uint64_t id) {
  std::lock_guard lock(s_->mu);
  auto it = s_->conns.find(id);
  if (it == s_->conns.end()) return std::nullopt;
  std::optional<LanConn> out(std::move(it->second));
  // Erased before the refresh below, so that the leaving connection no longer counts in its claim.
  s_->conns.erase(it);
  // The others that claim its client may count as authenticated again.
  refresh_claim(s_->conns, out->claimed_client);
  return out;
}

bool LanConnRegistry::contains(std::uint64_t id) const {
  std::lock_guard lock(s_->mu);
  return s_->conns.contains(id);
}

std::size_t LanConnRegistry::size() const {
  std::lock_guard lock(s_->mu);
  return s_->conns.size();
}

// True means the frame was queued or dropped on purpose (video over its bound, a second clock
// reply); false means the connection is unknown, closing, just went over its limit, or its writer
// did not accept the frame.
bool lan_enqueue_frame(const LanConnRegistry& registry, std::uint64_t id, std::vector<std::uint8_t> frame) {
  // Read before the lock is taken, so that the wait for the mutex counts in the frame's queueing
  // delay.
  const Clock::MonoTime enqueued_at = LanRegistryAccess::clock(registry).mono_now();
  std::function<void()> close_now;
  bool result = false;
  {
    std::lock_guard lock(LanRegistryAccess::mutex(registry));
    LanConn* c = LanRegistryAccess::find(registry, id);
    if (!c || c->closing) return false;
    LanConnCells& cells = *c->cells;
    const std::uint64_t len = frame.size();
    const LanFrameKind kind = classify_lan_frame(frame);
    if (is_key_or_config(kind)) {
      // A run of config and keyframes is one generation; only a delta in between starts another at
      // the next key. After a delta in generation 4, a config opens 5, the keyframe behind it
      // stays in 5, and so do the deltas that follow. Non-video frames do not break a run.
      if (!c->last_video_was_key) {
        ++c->generation;
        cells.current_generation.store(c->generation);
      }
      // A config or keyframe ends the refusal and is itself not held to the video bound, only to
      // the close limits further down.
      c->refusing = false;
      c->last_video_was_key = true;
    } else if (kind == LanFrameKind::delta) {
      c->last_video_was_key = false;
      const std::uint64_t depth = cells.queued_bytes.load();
      // Once one delta is refused, all later ones are too until the next config or keyframe, even
      // if the queue has drained: they build on a frame the viewer never got. A delta that fills
      // the queue exactly to the bound still passes.
      if (c->refusing || add_saturating(depth, len) > kLanVideoEnqueueBound) {
        c->refusing = true;
        ++c->refused_total;
        cells.refused.fetch_add(1);
        // Logs at refusals 1, 2, 4, 8 and so on, so 1000 refusals write ten lines.
        if (std::has_single_bit(c->refused_total)) {
          KV_INFO(kLanRegistryTarget, "[KL-HOST-LAN-STALE] video refused at enqueue: direct queue over its bound",
                  log::field("refused_total", c->refused_total), log::field("depth", depth),
                  log::field("bound", kLanVideoEnqueueBound));
        }
        return true;
      }
    }
    // The host's handshake message: the peer is midway through its handshake from now on.
    if (frame.size() >= 2 && frame[0] == proto::ControlOpcode::kHandshake &&
        (frame[1] & proto::FrameFlags::kEncrypted) == 0) {
      // Only the first handshake message sets the time, since admission ranks by it; a repeat
      // cannot renew it. It is at least 1 because 0 means none was sent.
      std::int64_t unset = 0;
      cells.handshake_ns.compare_exchange_strong(unset, std::max<std::int64_t>(1, mono_ns_of(enqueued_at)));
    }
    if (kind == LanFrameKind::clock_reply && cells.clock_reply_waiting.load()) {
      // One reply waits at most. A newer one is dropped, never put in the waiting one's place:
      // that place is ahead of every frame sealed between the two, and the viewer would refuse
      // those frames as replayed. (The run loop does not even seal one meanwhile.)
      return true;
    }
    // Frames that are never refused still may not grow the queue without end: a viewer
    // that stopped reading loses its connection instead of the host's memory.
    const std::uint64_t depth = cells.queued_bytes.load();
    const std::uint64_t frames = cells.queued_frames.load();
    // Two limits, because many tiny frames could pile up while their bytes stay low.
    if (add_saturating(depth, len) > kLanQueueCloseBound || frames >= kLanQueueCloseFrames) {
      // From here on further frames are turned away, and the connection leaves its claim's share,
      // which is why the refresh follows.
      c->closing = true;
      refresh_claim(LanRegistryAccess::conns(registry), c->claimed_client);
      KV_WARN(kLanRegistryTarget, "[KL-HOST] direct connection queue over its limit — closing the connection",
              log::field("conn", id), log::field("depth", depth), log::field("frames", frames),
              log::field("limit", kLanQueueCloseBound));
      // Only copied here and called once the lock is gone, so that a closer reaching back into the
      // registry does not deadlock.
      close_now = c->close_connection;
    } else {
      LanOutboundFrame item{std::move(frame), enqueued_at, c->generation};
      item.clock_reply = kind == LanFrameKind::clock_reply;
      if (item.clock_reply) cells.clock_reply_waiting.store(true);
      // Counted before the send: the writer may take the frame the moment it is accepted, and must
      // find it already in the totals. A failed send takes the same amounts off again.
      cells.queued_bytes.fetch_add(len);
      cells.queued_frames.fetch_add(1);
      if (c->writer_tx.try_send(std::move(item)) == async::SendResult::accepted) {
        result = true;
      } else {
        atomic_saturating_sub(cells.queued_bytes, len);
        atomic_saturating_sub(cells.queued_frames, 1);
        if (kind == LanFrameKind::clock_reply) cells.clock_reply_waiting.store(false);
      }
    }
  }
  if (close_now) close_now();
  return result;
}

bool lan_conn_clock_reply_waiting(const LanConnRegistry& r, std::uint64_t id) {
  return LanRegistryAccess::with_conn(r, id, false, [](LanConn& c) { return c.cells->clock_reply_waiting.load(); });
}

// Only a change of state counts. Holding twice keeps the first start, and releasing twice adds
// nothing: held at 1000 ns and released at 4000 ns adds 3000 to the total, which admission
// subtracts from the connection's age.
void lan_hold_reading(const LanConnRegistry& r, std::uint64_t id, bool hold) {
  const std::int64_t now_ns = std::max<std::int64_t>(1, mono_ns_of(r.clock().mono_now()));
  LanRegistryAccess::with_conn(r, id, false, [&](LanConn& c) {
    LanConnCells& cells = *c.cells;
    const bool was = cells.reading_held.exchange(hold);
    if (hold && !was) cells.held_since_ns.store(now_ns);
    if (!hold && was) {
      const std::int64_t since = cells.held_since_ns.exchange(0);
      if (since != 0 && now_ns > since) cells.held_total_ns.fetch_add(now_ns - since);
      // The peer is on turn again from this moment, so admission does not count the hold as its
      // idling.
      cells.released_ns.store(now_ns);
      if (cells.read_waker) cells.read_waker->notify();
    }
    return true;
  });
}

bool lan_conn_reading_held(const LanConnRegistry& r, std::uint64_t id) {
  return LanRegistryAccess::with_conn(r, id, false, [](LanConn& c) { return c.cells->reading_held.load(); });
}

void lan_mark_authenticated(const LanConnRegistry& r, std::uint64_t id, std::string_view client) {
  const std::int64_t now_ns = std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::nanoseconds>(r.clock().mono_now().time_since_epoch()).count());
  std::optional<std::uint64_t> suppressed;
  {
    std::lock_guard lock(LanRegistryAccess::mutex(r));
    LanConn* c = LanRegistryAccess::find(r, id);
    if (!c) return;
    // The first authentication starts the session deadline; claiming again does not renew it.
    std::int64_t unset = 0;
    // Succeeds only while the cell is 0.
    c->cells->authenticated_ns.compare_exchange_strong(unset, now_ns);
    c->cells->authenticated.store(true);
    // Without a name the connection still counts as authenticated, but an earlier claim stays as
    // it was.
    if (client.empty()) return;
    auto& conns = LanRegistryAccess::conns(r);
    const std::string previous = std::exchange(c->claimed_client, std::string(client));
    // The client it moved away from may have dropped back within its share, so that claim's marks
    // are recomputed as well.
    if (previous != client) refresh_claim(conns, previous);
    if (refresh_claim(conns, client)) {
      // The rate limiter is shared and so asked under the lock; the line itself is written after
      // it.
      suppressed = LanRegistryAccess::contested_warn(r).admit(r.clock());
    }
  }
  if (suppressed) {
    KV_WARN(kLanRegistryTarget,
            "direct connections claim one client beyond its share without proving its key — none of them counts as "
            "authenticated",
            log::field("limit", kLanUnprovenPerClient), log::suppressed_since_last(*suppressed));
  }
}

// False for an unknown id and also when prove() fails, as it does once a newcomer has taken the
// permit; the caller must not treat such a connection as proven.
bool lan_mark_proven(const LanConnRegistry& r, std::uint64_t id) {
  return LanRegistryAccess::with_conn(r, id, false, [&](LanConn& c) {
    bool newly = false;
    if (!c.cells->prove(&newly)) return false;
    // A reader waiting for its address's reading budget reads on at once.
    if (newly && c.cells->read_waker) c.cells->read_waker->notify();
    // A proven connection leaves the share, which may clear the marks of the others claiming the
    // same client.
    refresh_claim(LanRegistryAccess::conns(r), c.claimed_client);
    return true;
  });
}

bool lan_conn_proven(const LanConnRegistry& r, std::uint64_t id) {
  return LanRegistryAccess::with_conn(r, id, false, [](LanConn& c) { return c.cells->proven(); });
}

bool lan_conn_claim_contested(const LanConnRegistry& r, std::uint64_t id) {
  return LanRegistryAccess::with_conn(r, id, false, [](LanConn& c) { return c.cells->claim_contested.load(); });
}

// Returns true for any known connection, including one already closing, which gets no second
// close.
bool lan_refuse_conn(const LanConnRegistry& r, std::uint64_t id) {
  std::function<void()> close_now;
  {
    std::lock_guard lock(LanRegistryAccess::mutex(r));
    LanConn* c = LanRegistryAccess::find(r, id);
    if (!c) return false;
    // Set before the check for closing, so that admission ranks the connection as refused in
    // either case.
    c->cells->auth_refused.store(true);
    if (c->closing) return true;
    // Set before the last item is queued, under the same lock as every enqueue, so nothing can
    // land behind it.
    c->closing = true;
    refresh_claim(LanRegistryAccess::conns(r), c->claimed_client);
    // Behind everything queued: the refusal reply goes out before the connection closes.
    LanOutboundFrame last;
    last.enqueued_at = LanRegistryAccess::clock(r).mono_now();
    last.close_after = true;
    // When the writer's queue does not take the item, nothing would trigger the close, so the
    // closer is called directly.
    if (c->writer_tx.try_send(std::move(last)) != async::SendResult::accepted) close_now = c->close_connection;
  }
  if (close_now) close_now();
  return true;
}

// The plain flag: it stays true while the claim is contested, so a caller that cares must ask for
// that separately.
bool lan_conn_authenticated(const LanConnRegistry& r, std::uint64_t id) {
  return LanRegistryAccess::with_conn(r, id, false, [](LanConn& c) { return c.cells->authenticated.load(); });
}

bool lan_conn_refused(const LanConnRegistry& r, std::uint64_t id) {
  return LanRegistryAccess::with_conn(r, id, false, [](LanConn& c) { return c.cells->auth_refused.load(); });
}

std::uint64_t lan_conn_queued_bytes(const LanConnRegistry& r, std::uint64_t id) {
  return LanRegistryAccess::with_conn(r, id, std::uint64_t{0}, [](LanConn& c) { return c.cells->queued_bytes.load(); });
}

std::optional<LanPeerAddr> lan_conn_peer_addr(const LanConnRegistry& r, std::uint64_t id) {
  return LanRegistryAccess::with_conn(r, id, std::optional<LanPeerAddr>{},
                                      [](LanConn& c) { return std::optional<LanPeerAddr>(LanPeerAddr{c.peer_ip, c.peer_port}); });
}

std::optional<boost::asio::ip::address> lan_conn_remote_addr(const LanConnRegistry& r, std::uint64_t id) {
  return LanRegistryAccess::with_conn(r, id, std::optional<boost::asio::ip::address>{},
                                      [](LanConn& c) { return std::optional<boost::asio::ip::address>(c.peer_ip); });
}

// Adds the write still in progress to the finished ones, so that a stalled write shows before it
// ends: 40 ms finished and one begun 2500 µs ago give 42.
LanQueueStats lan_conn_queue_stats(const LanConnRegistry& r, std::uint64_t id) {
  const Clock::MonoTime now = r.clock().mono_now();
  return LanRegistryAccess::with_conn(r, id, LanQueueStats{}, [&](LanConn& c) {
    LanQueueStats s{c.cells->bytes_written.load(), c.cells->write_ms.load()};
    if (const std::uint64_t started = c.cells->write_started_stamp.load(); started != 0)
      s.write_ms = add_saturating(s.write_ms, micros_since_stamp(c.created_at, now, started) / 1000);
    return s;
  });
}

// Reading resets both counters, so each drop is reported once; a second consumer would miss what
// the first took.
LanDropCounters take_lan_drop_counters(const LanConnRegistry& r, std::uint64_t id) {
  return LanRegistryAccess::with_conn(r, id, LanDropCounters{}, [](LanConn& c) {
    LanDropCounters d;
    d.stale_dropped = c.cells->stale_dropped.exchange(0);
    d.refused = c.cells->refused.exchange(0);
    return d;
  });
}

// The longer of the wait of the frame now in flight and the peak since the last call, not their
// sum. The read clears the peak: with a peak of 12 ms and a frame waiting 30.5 ms it returns 30.5,
// and the 12 is gone for the next call.
double lan_conn_queue_delay_ms(const LanConnRegistry& r, std::uint64_t id) {
  const Clock::MonoTime now = r.clock().mono_now();
  return LanRegistryAccess::with_conn(r, id, 0.0, [&](LanConn& c) {
    double inflight = 0.0;
    if (const std::uint64_t enq = c.cells->inflight_enqueued_stamp.load(); enq != 0)
      inflight = static_cast<double>(micros_since_stamp(c.created_at, now, enq)) / 1000.0;
    const double peak = static_cast<double>(c.cells->peak_delay_ms.exchange(0));
    return inflight > peak ? inflight : peak;
  });
}

proto::WireFrameStats take_lan_wire_accounting(const LanConnRegistry& r, std::uint64_t id) {
  return LanRegistryAccess::with_conn(r, id, proto::WireFrameStats{}, [](LanConn& c) {
    // Taken inside the registry's mutex, so code that holds stats_mu must not then lock the
    // registry.
    std::lock_guard stats_lock(c.cells->stats_mu);
    return std::exchange(c.cells->frame_stats, proto::WireFrameStats{});
  });
}

// Requests made since the last call merge into one, and taking it clears it.
bool take_lan_keyframe_request(const LanConnRegistry& r, std::uint64_t id) {
  return LanRegistryAccess::with_conn(r, id, false, [](LanConn& c) { return c.cells->keyframe_requested.exchange(false); });
}

}  // namespace kv::transport
