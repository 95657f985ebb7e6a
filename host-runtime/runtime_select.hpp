// The run loop's select: one non-blocking pass over its sixteen sources (six channels and
// ten interval timers) that answers exactly one event, or pending.
//
// Sources in their select order; the index is the bit in the disabled mask and the index
// of the event variant that source produces:
//    0 external control frames   1 operator-approved held frames   2 transport ingress
//    3 operator commands         4 housekeeping timer (25 ms)      5 video packets
//    6 audio packets             7 session timer (5 s)             8 topology hold (500 ms)
//    9 desktop state (1 s)      10 media status (1 s)             11 audio retry (25 ms)
//   12 clipboard poll (700 ms)  13 transfer pump (10 ms)          14 capture watch (100 ms)
//   15 depth heartbeat (250 ms)
// Variant 16, AllDisabled, means that no source was enabled (a broken invariant).
//
// A pass starts at a random index and walks the sixteen in index order from there, so
// sources that are ready together are served in an order that changes from turn to turn.
// A source that answers is disabled for the rest of the turn (its mask bit is set), so a
// turn that polls again after a spurious wake-up never serves one source twice.
//
// The channel items are the loop's types; the select is written over them so that it can
// be exercised with plain values (RuntimeSelect<Types> with Types naming Frame, Ingress,
// Command, Video and Audio). It allocates nothing.
#pragma once

#include <array>
#include <chrono>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "core/async/channel.hpp"
#include "core/async/interval_timer.hpp"
#include "core/async/loop_waker.hpp"
#include "core/async/task.hpp"

namespace kv::runtime {

inline constexpr size_t kRuntimeSources = 16;

enum class RuntimeSource : uint8_t {
  ExternalControl = 0,
  Approved = 1,
  Ingress = 2,
  Command = 3,
  Housekeeping = 4,
  Video = 5,
  Audio = 6,
  Session = 7,
  TopologyHold = 8,
  DesktopState = 9,
  MediaStatus = 10,
  AudioRetry = 11,
  ClipboardPoll = 12,
  Transfer = 13,
  CaptureWatch = 14,
  DepthHeartbeat = 15,
};

constexpr uint16_t source_bit(RuntimeSource s) { return static_cast<uint16_t>(1u << static_cast<unsigned>(s)); }

// "external control frames", "operator commands", ... (for the exit's log lines).
std::string_view runtime_source_name(size_t index);

// A channel source's event: the item, or absent when the channel is closed and empty.
template <size_t K, class T>
struct ChannelEvent {
  static constexpr size_t kIndex = K;
  std::optional<T> item;
};
template <size_t K>
struct TimerEvent {
  static constexpr size_t kIndex = K;
};
struct AllDisabled {
  static constexpr size_t kIndex = 16;
};

// Types names the channel items: Frame (sources 0 and 1), Ingress, Command, Video, Audio.
template <class Types>
struct RuntimeEvents {
  using ExternalControlFrame = ChannelEvent<0, typename Types::Frame>;
  using ApprovedFrame = ChannelEvent<1, typename Types::Frame>;
  using Ingress = ChannelEvent<2, typename Types::Ingress>;
  using Command = ChannelEvent<3, typename Types::Command>;
  using HousekeepingTick = TimerEvent<4>;
  using EncodedVideo = ChannelEvent<5, typename Types::Video>;
  using EncodedAudio = ChannelEvent<6, typename Types::Audio>;
  using SessionTick = TimerEvent<7>;
  using TopologyHoldTick = TimerEvent<8>;
  using DesktopStateTick = TimerEvent<9>;
  using MediaStatusTick = TimerEvent<10>;
  using AudioRetryTick = TimerEvent<11>;
  using ClipboardPollTick = TimerEvent<12>;
  using TransferTick = TimerEvent<13>;
  using CaptureWatchTick = TimerEvent<14>;
  using DepthHeartbeatTick = TimerEvent<15>;

  // The select's result; the variant's index is the source's index (16: AllDisabled).
  using Event = std::variant<ExternalControlFrame, ApprovedFrame, Ingress, Command, HousekeepingTick, EncodedVideo,
                             EncodedAudio, SessionTick, TopologyHoldTick, DesktopStateTick, MediaStatusTick,
                             AudioRetryTick, ClipboardPollTick, TransferTick, CaptureWatchTick, DepthHeartbeatTick,
                             AllDisabled>;
};

// How many events a select may answer in a row before it yields once, so that the tasks
// sharing the loop's thread (transports, accept loop) move while a source is always ready.
inline constexpr uint32_t kSelectBudget = 128;

template <class Types>
class RuntimeSelect {
 public:
  using Events = RuntimeEvents<Types>;
  using Event = typename Events::Event;

  // What the select polls; the owner keeps them alive. A timer index without a timer, or a
  // channel index without a receiver, must stay disabled.
  struct Slots {
    async::Receiver<typename Types::Frame>* external_control = nullptr;
    async::Receiver<typename Types::Frame>* approved = nullptr;
    async::Receiver<typename Types::Ingress>* ingress = nullptr;
    async::Receiver<typename Types::Command>* command = nullptr;
    async::Receiver<typename Types::Video>* video = nullptr;
    async::Receiver<typename Types::Audio>* audio = nullptr;
    std::array<async::IntervalTimer*, kRuntimeSources> timers{};  // by source index
  };

  explicit RuntimeSelect(uint64_t seed = 0) { reseed(seed); }

  // A new generator state; 0 picks one from the process's random source.
  void reseed(uint64_t seed);

  // Re-points the slots and sets the turn's mask (bit k set: source k is not polled).
  void arm(const Slots& slots, uint16_t disabled_mask) {
    slots_ = slots;
    mask_ = disabled_mask;
  }
  uint16_t mask() const { return mask_; }

  // One non-blocking pass: an event, or nullopt for pending. When the budget is used up it
  // answers pending without polling and sets yield_requested().
  std::optional<Event> poll();
  bool yield_requested() const { return yield_requested_; }
  // The earliest deadline among the enabled timers (none when every timer is disabled).
  std::optional<Clock::MonoTime> earliest_deadline() const;

  // Polls until an event comes: yields once when the budget is used up, otherwise waits on
  // the waker (which every channel of the loop notifies) until the earliest deadline.
  boost::asio::awaitable<Event> next(async::LoopWaker& waker);

  // The start index of the next pass (a uniform draw over 16 values).
  uint32_t draw_start();

 private:
  std::optional<Event> poll_source(size_t k, bool& pending);

  template <size_t K, class T>
  static std::optional<Event> take(async::Receiver<T>* rx, bool& pending) {
    auto r = rx->try_recv();
    if (r.has_item()) return Event(std::in_place_index<K>, ChannelEvent<K, T>{r.take()});
    if (r.is_closed()) return Event(std::in_place_index<K>, ChannelEvent<K, T>{std::nullopt});
    pending = true;
    return std::nullopt;
  }
  template <size_t K>
  std::optional<Event> tick(bool& pending) {
    if (slots_.timers[K]->poll()) return Event(std::in_place_index<K>, TimerEvent<K>{});
    pending = true;
    return std::nullopt;
  }

  Slots slots_{};
  uint16_t mask_ = 0;
  uint64_t rng_ = 1;
  uint32_t budget_ = kSelectBudget;
  bool yield_requested_ = false;
};

uint64_t select_seed_from_random();

// The loop's ten interval timers, created in this order on one clock, each first due at
// its creation instant: 5 s (session), 25 ms (audio retry), 700 ms (clipboard poll),
// 10 ms (transfer pump), 250 ms (depth heartbeat), 25 ms (housekeeping), 500 ms
// (topology hold), 100 ms (capture watch), 1 s (desktop state), 1 s (media status).
class RuntimeTimers {
 public:
  struct Plan {
    std::chrono::milliseconds period;
    RuntimeSource source;
  };
  static const std::array<Plan, 10> kPlan;

  explicit RuntimeTimers(Clock& clock);
  // Points the timer slots of a select's slot table at these timers.
  void fill(std::array<async::IntervalTimer*, kRuntimeSources>& slots);
  async::IntervalTimer& at(RuntimeSource source);

 private:
  std::array<std::optional<async::IntervalTimer>, 10> timers_;
};

template <class Types>
void RuntimeSelect<Types>::reseed(uint64_t seed) {
  rng_ = seed != 0 ? seed : select_seed_from_random();
  if (rng_ == 0) rng_ = 0x9e3779b97f4a7c15ull;
}

template <class Types>
uint32_t RuntimeSelect<Types>::draw_start() {
  // xorshift64*: fast, and its top bits are uniform enough for a choice among 16.
  rng_ ^= rng_ >> 12;
  rng_ ^= rng_ << 25;
  rng_ ^= rng_ >> 27;
  return static_cast<uint32_t>((rng_ * 0x2545F4914F6CDD1Dull) >> 60);
}

template <class Types>
std::optional<typename RuntimeSelect<Types>::Event> RuntimeSelect<Types>::poll_source(size_t k, bool& pending) {
  switch (k) {
    case 0: return take<0>(slots_.external_control, pending);
    case 1: return take<1>(slots_.approved, pending);
    case 2: return take<2>(slots_.ingress, pending);
    case 3: return take<3>(slots_.command, pending);
    case 4: return tick<4>(pending);
    case 5: return take<5>(slots_.video, pending);
    case 6: return take<6>(slots_.audio, pending);
    case 7: return tick<7>(pending);
    case 8: return tick<8>(pending);
    case 9: return tick<9>(pending);
    case 10: return tick<10>(pending);
    case 11: return tick<11>(pending);
    case 12: return tick<12>(pending);
    case 13: return tick<13>(pending);
    case 14: return tick<14>(pending);
    default: return tick<15>(pending);
  }
}

template <class Types>
std::optional<typename RuntimeSelect<Types>::Event> RuntimeSelect<Types>::poll() {
  if (budget_ == 0) {
    budget_ = kSelectBudget;
    yield_requested_ = true;
    return std::nullopt;
  }
  yield_requested_ = false;
  const uint32_t start = draw_start();
  bool pending = false;
  for (uint32_t i = 0; i < kRuntimeSources; ++i) {
    const size_t k = (start + i) % kRuntimeSources;
    if (mask_ & (1u << k)) continue;
    if (auto ev = poll_source(k, pending)) {
      mask_ = static_cast<uint16_t>(mask_ | (1u << k));
      --budget_;
      return ev;
    }
  }
  if (pending) {
    // The loop will now wait, which gives the other tasks their turn.
    budget_ = kSelectBudget;
    return std::nullopt;
  }
  return Event(std::in_place_index<16>, AllDisabled{});
}

template <class Types>
std::optional<Clock::MonoTime> RuntimeSelect<Types>::earliest_deadline() const {
  std::optional<Clock::MonoTime> earliest;
  for (size_t k = 0; k < kRuntimeSources; ++k) {
    auto* t = slots_.timers[k];
    if (!t || (mask_ & (1u << k))) continue;
    if (!earliest || t->next_deadline() < *earliest) earliest = t->next_deadline();
  }
  return earliest;
}

template <class Types>
boost::asio::awaitable<typename RuntimeSelect<Types>::Event> RuntimeSelect<Types>::next(async::LoopWaker& waker) {
  for (;;) {
    if (auto ev = poll()) co_return std::move(*ev);
    if (yield_requested_) {
      co_await async::yield_now();
      continue;
    }
    co_await waker.wait_until(earliest_deadline());
  }
}

}  // namespace kv::runtime
