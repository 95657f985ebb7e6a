// The transport ingress: the one channel on which every transport (the relay connection and
// each direct LAN connection) hands what it receives to the run loop.
//
//   Ingress in = make_ingress();               // 1024 events, 32 MiB of frame bytes
//   spawn_relay(ex, url, settings, in.tx);     // producers keep copies of in.tx
//   ... the run loop registers its waker on in.rx and takes events with try_recv().
//
// Frames travel exactly as they arrived (8-byte frame header included). The relay's frame
// events are offered without waiting: when the channel holds 1024 events, or the frames
// queued in it hold 32 MiB, the frame is dropped and counted, and one WARN a second at most
// summarises the drops. A direct connection's frame waits for room instead
// (send_frame_waiting): its reader reads nothing more meanwhile, so the peer's socket holds
// it back, and no frame of the connection is lost to leave a hole in its session. State
// events (LanClosed, RelayRegistered, RelayClosed) wait for room, so they keep their order
// behind the frames queued before them.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "core/async/channel.hpp"

namespace kv::transport {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kIngressCapacity = 1024;
inline constexpr std::uint64_t kIngressByteBudget = 32ull * 1024 * 1024;

// What an ingress's frames hold now: their bytes, and a wake-up for the senders waiting
// for the budget (every byte given back wakes the longest-waiting one).
struct IngressBytes;

// The bytes of one queued frame, counted against its ingress's byte budget until the event
// is destroyed (taken and handled by the run loop, or dropped with the channel). Move-only.
class IngressCharge {
 public:
  IngressCharge() = default;
  IngressCharge(std::shared_ptr<IngressBytes> used, std::uint64_t n) : used_(std::move(used)), n_(n) {}
  IngressCharge(IngressCharge&& o) noexcept : used_(std::move(o.used_)), n_(o.n_) { o.n_ = 0; }
  IngressCharge& operator=(IngressCharge&& o) noexcept;
  IngressCharge(const IngressCharge&) = delete;
  IngressCharge& operator=(const IngressCharge&) = delete;
  ~IngressCharge() { release(); }

  std::uint64_t bytes() const { return n_; }
  // Gives the bytes back to the budget now (the event may live on).
  void release();

 private:
  std::shared_ptr<IngressBytes> used_;
  std::uint64_t n_ = 0;
};

// One binary message read from a direct LAN connection; conn_id numbers the connection.
struct LanFrame {
  std::uint64_t conn_id = 0;
  Bytes bytes;
  IngressCharge charge;  // set by IngressSender::send_frame_waiting (or offer)
};
// A direct connection that finished its WebSocket handshake has ended.
struct LanClosed {
  std::uint64_t conn_id = 0;
};
// One binary message read from the relay.
struct RelayFrame {
  Bytes bytes;
  IngressCharge charge;  // set by IngressSender::offer
};
// The relay task has written its registration on a new connection.
struct RelayRegistered {};
// A relay connection is over, or the relay task was told to shut down.
struct RelayClosed {};

using TransportEvent = std::variant<LanFrame, LanClosed, RelayFrame, RelayRegistered, RelayClosed>;

// What became of an offered frame.
enum class OfferResult {
  accepted,  // queued; the run loop is woken
  dropped,   // the ingress was full (events or bytes): dropped and counted; go on reading
  closed,    // the run loop is gone: the producer stops
};

struct Ingress;
Ingress make_ingress(std::size_t capacity = kIngressCapacity, std::uint64_t byte_budget = kIngressByteBudget);

// A sending end of the ingress; copy it for every producer. A default-constructed sender
// belongs to no ingress and answers closed.
class IngressSender {
 public:
  IngressSender() = default;

  // Offers a frame event (LanFrame or RelayFrame) without waiting. A full ingress drops the
  // event, calls note_inbound_overflow and answers dropped. Other events are queued only
  // when there is room, never counted as drops.
  OfferResult offer(TransportEvent ev);

  // Waits for room, then queues (LanClosed, RelayRegistered, RelayClosed). False when the
  // ingress is closed (the event is dropped). Frame events sent here are charged against
  // the byte budget too but are never refused for it.
  boost::asio::awaitable<bool> send_waiting(TransportEvent ev);

  // Queues a frame event (a direct connection's LanFrame) once the byte budget has room for
  // it (a frame alone in the ingress always fits) and then the channel has a free event;
  // never drops it and never counts it as a drop. The senders waiting for bytes are woken
  // as the run loop gives bytes back, the longest-waiting first; those waiting for an event
  // are served first come first served. False when the ingress is closed (the frame is
  // dropped). Cancellable.
  boost::asio::awaitable<bool> send_frame_waiting(TransportEvent ev);

  bool is_closed() const { return tx_.is_closed(); }
  // Bytes of frame events now queued (and not yet destroyed by the consumer).
  std::uint64_t queued_bytes() const;
  std::uint64_t byte_budget() const { return budget_; }

 private:
  friend Ingress make_ingress(std::size_t, std::uint64_t);
  IngressSender(async::Sender<TransportEvent> tx, std::shared_ptr<IngressBytes> used, std::uint64_t budget)
      : tx_(std::move(tx)), used_(std::move(used)), budget_(budget) {}

  async::Sender<TransportEvent> tx_;
  std::shared_ptr<IngressBytes> used_;
  std::uint64_t budget_ = 0;
};

// Both ends of a new ingress. The run loop keeps rx (destroying it closes the ingress for
// every producer) and hands copies of tx to the transports.
struct Ingress {
  IngressSender tx;
  async::Receiver<TransportEvent> rx;
};

// Counts one frame dropped because the ingress was full; at most once a second (wall
// clock of the process clock) logs WARN "control plane full — dropping inbound data frames
// (1s summary)" with `dropped`, the drops since the previous summary, from every transport.
void note_inbound_overflow();
// Tests only: forgets the drops counted and the time of the last summary.
void reset_inbound_overflow_for_tests();

// Subtracts n from the counter without going below zero; answers the value replaced.
std::uint64_t atomic_saturating_sub(std::atomic<std::uint64_t>& counter, std::uint64_t n);

}  // namespace kv::transport
