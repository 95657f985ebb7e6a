// What the run loop's event handlers reach between two events: the session driver, the
// executor of its action lists with the context it carries them out in, the loop's pairing
// round and video receiver, the clock, and the helper's inbound-frame filter. The loop fills
// one record at start-up; every handler takes it by reference and never keeps a pointer
// into it past its own call.
//
// Carrying out an action list, the same for every handler that calls a driver entry:
//   carry_out_actions(loop, std::move(actions));          // with the session-start hook
//   carry_out_actions(loop, std::move(actions), false);   // StopHost and the capture end
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/async/blocking_pool.hpp"
#include "core/async/channel.hpp"
#include "core/async/task.hpp"
#include "core/storage/roster.hpp"
#include "host-core/pairing/pairing_round.hpp"
#include "host-core/session/frame_source.hpp"
#include "host-core/session/session_action.hpp"
#include "host-core/session/session_driver.hpp"
#include "host-core/transport/lan/address_table.hpp"
#include "host-runtime/action_executor.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "proto/media_frames.hpp"

namespace kv::tailscale {
class TailscaleLocalApi;
}

namespace kv::runtime {

struct FileGateSlots;

// Offers one inbound transport frame and its source to the helper; true refuses it.
using InboundFrameFilter = std::function<bool(session::FrameSource, std::span<const uint8_t>)>;

// The direct authentications of one remote address that are not judged from the roster in
// memory: those refused in the current second and those still waiting for the roster count,
// and past the budget the address's next attempt is refused unread. A paired viewer the
// roster in memory knows never meets a budget, whatever others sent.
struct LanAuthBudget {
  session::Instant window_start{};
  unsigned refusals = 0;
  unsigned waiting = 0;
};

// At most kLanAuthAddresses addresses are remembered; an address with nothing waiting whose
// second ended says no more than one never seen, and one with attempts waiting is forgotten
// last.
inline constexpr size_t kLanAuthAddresses = 4096;
struct LanAuthBudgets {
  // By remote address (the unspecified address :: when the connection's address is unknown).
  transport::LanAddressTable<LanAuthBudget> by_address{kLanAuthAddresses};
  log::EveryInterval warn_every{std::chrono::seconds(1)};
};

// The relay session offers of the relay's connection for clients the roster in memory does
// not hold as active: those refused in the current second and those still waiting for a look
// count (the waiting ones are counted where they are held), and past `per_second` the next
// such offer is dropped unread. An offer for a client the roster in memory holds as active
// never meets it. Started again with every relay connection.
unsigned default_relay_offers_per_second();
struct RelayOfferBudget {
  unsigned per_second = default_relay_offers_per_second();
  session::Instant window_start{};
  unsigned refusals = 0;
  // A look asked for in this second, so that a viewer paired since the last one is known
  // when it offers again.
  bool refresh_asked = false;
  log::EveryInterval warn_every{std::chrono::seconds(1)};
};

// The frames each route (a direct connection, the relay) holds behind its frame that waits
// for the roster, in the order they came, with running totals of their frames and bytes:
// over every route, over the direct connections, over the relay, and on the relay for each
// relayed viewer they are held for (its session id; "" for the relay's own messages). Every
// change goes through here, so each total is always the sum of what it counts.
class HeldFrames {
 public:
  struct Frame {
    std::vector<uint8_t> bytes;
    std::string owner;  // relay only: the session id of the viewer the frame is held for
    bool sealed = false;
    bool finishes_handshake = false;  // judged when it came
    // The roster looks begun when it came: only a look begun after it judges it.
    uint64_t looks_begun = 0;
    // Relay only: a session offer for a client the roster in memory did not hold as active,
    // counted against the relay's offer budget while it waits.
    bool unknown_offer = false;
  };
  using Queue = std::deque<Frame>;
  struct Count {
    size_t frames = 0;
    size_t bytes = 0;
  };

  bool empty() const { return routes_.empty(); }
  // Routes held.
  size_t routes() const { return routes_.size(); }
  // The route's frames; null when the route is not held.
  const Queue* find(session::FrameSource source) const {
    auto it = routes_.find(source);
    return it == routes_.end() ? nullptr : &it->second.frames;
  }
  // Bytes the route holds; 0 when it is not held.
  size_t route_bytes(session::FrameSource source) const {
    auto it = routes_.find(source);
    return it == routes_.end() ? 0 : it->second.bytes;
  }
  // Which hold of the route this is (each time a route begins to be held it gets a new
  // number); 0 when it is not held.
  uint64_t hold_of(session::FrameSource source) const {
    auto it = routes_.find(source);
    return it == routes_.end() ? 0 : it->second.hold;
  }
  // Sealed frames, and frames that finish a handshake, the route holds.
  size_t route_sealed(session::FrameSource source) const {
    auto it = routes_.find(source);
    return it == routes_.end() ? 0 : it->second.sealed;
  }
  size_t route_handshake_ends(session::FrameSource source) const {
    auto it = routes_.find(source);
    return it == routes_.end() ? 0 : it->second.handshake_ends;
  }
  // Appends a frame to the route, which is held from then on.
  void push(session::FrameSource source, Frame frame) {
    Route& r = routes_[source];
    if (r.hold == 0) r.hold = ++holds_;
    add(source, frame, +1);
    r.bytes += frame.bytes.size();
    r.sealed += frame.sealed;
    r.handshake_ends += frame.finishes_handshake;
    r.frames.push_back(std::move(frame));
  }
  // Takes the route's first frame (the route stays held); only when it has one.
  Frame pop_front(session::FrameSource source) {
    Route& r = routes_.at(source);
    Frame frame = std::move(r.frames.front());
    r.frames.pop_front();
    forget(source, r, frame);
    return frame;
  }
  // Drops the relay's frames held for `owner`, all but the first the relay holds (the one a
  // look judges, which stays in its place); the route stays held. Returns what it dropped.
  Count drop_owner(const std::string& owner) {
    Count dropped;
    auto it = routes_.find(session::FrameSource::relay());
    if (it == routes_.end() || it->second.frames.empty()) return dropped;
    Route& r = it->second;
    Queue kept;
    kept.push_back(std::move(r.frames.front()));
    for (size_t i = 1; i < r.frames.size(); ++i) {
      Frame& f = r.frames[i];
      if (f.owner != owner) {
        kept.push_back(std::move(f));
        continue;
      }
      ++dropped.frames;
      dropped.bytes += f.bytes.size();
      forget(session::FrameSource::relay(), r, f);
    }
    r.frames = std::move(kept);
    return dropped;
  }
  // Drops the route's frames; the route stays held.
  void clear(session::FrameSource source) {
    auto it = routes_.find(source);
    if (it == routes_.end()) return;
    for (const Frame& f : it->second.frames) add(source, f, -1);
    it->second = Route{.hold = it->second.hold};
  }
  // The route is no longer held; its frames go.
  void erase(session::FrameSource source) {
    clear(source);
    routes_.erase(source);
  }
  // Over every route.
  size_t frames() const { return all_.frames; }
  size_t bytes() const { return all_.bytes; }
  // Over the direct connections; over the relay; on the relay for one viewer.
  Count direct() const { return direct_; }
  Count relay() const { return relay_; }
  Count relay_owner(const std::string& owner) const {
    auto it = owners_.find(owner);
    return it == owners_.end() ? Count{} : it->second;
  }
  // Relayed viewers with frames held.
  size_t relay_owners() const { return owners_.size(); }
  // Relay session offers held that count against the relay's offer budget.
  size_t relay_unknown_offers() const { return unknown_offers_; }

 private:
  struct RouteHash {
    size_t operator()(const session::FrameSource& s) const {
      return s.is_lan() ? std::hash<uint64_t>{}(s.conn) : ~size_t{0};
    }
  };
  struct Route {
    uint64_t hold = 0;
    Queue frames;
    size_t bytes = 0;
    size_t sealed = 0;
    size_t handshake_ends = 0;
  };
  static void step(Count& c, const Frame& f, int sign) {
    if (sign > 0) {
      ++c.frames;
      c.bytes += f.bytes.size();
    } else {
      --c.frames;
      c.bytes -= f.bytes.size();
    }
  }
  void add(session::FrameSource source, const Frame& f, int sign) {
    step(all_, f, sign);
    if (source.is_lan()) {
      step(direct_, f, sign);
      return;
    }
    step(relay_, f, sign);
    if (f.unknown_offer) unknown_offers_ = sign > 0 ? unknown_offers_ + 1 : unknown_offers_ - 1;
    Count& o = owners_[f.owner];
    step(o, f, sign);
    if (o.frames == 0) owners_.erase(f.owner);
  }
  void forget(session::FrameSource source, Route& r, const Frame& f) {
    add(source, f, -1);
    r.bytes -= f.bytes.size();
    r.sealed -= f.sealed;
    r.handshake_ends -= f.finishes_handshake;
  }
  std::unordered_map<session::FrameSource, Route, RouteHash> routes_;
  std::unordered_map<std::string, Count> owners_;
  Count all_;
  Count direct_;
  Count relay_;
  size_t unknown_offers_ = 0;
  uint64_t holds_ = 0;
};

// What frames held behind roster looks may take (inbound_frames.hpp gives the values and
// why; tests and the admission fuzz target scale them down).
struct HeldFrameBounds {
  size_t frames_per_conn = 0;
  size_t bytes_per_conn = 0;
  size_t direct_frames_in_total = 0;
  size_t direct_bytes_in_total = 0;
  size_t frames_per_relayed_viewer = 0;
  size_t bytes_per_relayed_viewer = 0;
  size_t relay_frames_in_total = 0;
  size_t relay_bytes_in_total = 0;
};
HeldFrameBounds default_held_frame_bounds();

// How much of a release of held frames runs before the loop takes its other events: at most
// `frames` frames, and no frame begun once the slice has taken `time` of the loop's clock.
struct ReleaseSlice {
  size_t frames = 0;
  std::chrono::nanoseconds time{};
};
ReleaseSlice default_release_slice();

// Direct authentications judged against the roster held in memory: a client it holds as
// active is judged at once on the loop's thread; any other waits for a look at the roster's
// file on `pool` (off the loop's thread) that began after the attempt arrived, which reads
// the file again only when it changed. Looks never overlap: the attempts that arrive while
// one runs all wait for the next. A task of each look's own brings the verdicts back to the
// loop's thread. Every other frame whose verdict needs the roster waits the same way, its
// route's later frames held behind it: a session request on an authenticated connection, a
// relay session offer, and a handshake's last message (whose verdict checks the pinned key
// and the client's standing, and names the viewer). One look judges every such frame that
// came before it began, however many. A task of each route's own then hands its frames on
// in slices, the loop taking its other events between them. Without a pool the roster is
// read at once on the loop's thread (tests that drive the loop step by step).
struct LanAuthChecks {
  LanAuthChecks() = default;
  LanAuthChecks(const LanAuthChecks&) = delete;
  LanAuthChecks& operator=(const LanAuthChecks&) = delete;
  // A look whose answer comes after the loop has gone resumes only to end.
  ~LanAuthChecks() {
    for (const async::Task& t : tasks) t.abort();
  }

  // An attempt waiting for a look.
  struct Attempt {
    uint64_t conn = 0;
    std::string client;
    transport::LanAddressKey address{};
    std::vector<uint8_t> frame;
  };

  async::BlockingPool* pool = nullptr;
  // Reads the roster again when its file changed since the stamp given (nothing when it did
  // not); empty: the stored roster's file.
  std::function<std::optional<storage::ActiveRoster>(const std::optional<storage::RosterFileStamp>&)> reload;
  // The active clients as last read; empty until the first look.
  std::optional<storage::ActiveRoster> roster;
  bool looking = false;
  // A look is wanted once the running one ends (the one running may have begun before the
  // change it is wanted for).
  bool look_again = false;
  // Looks begun, and the last one ended (they end in the order they began) with whether it
  // could read the file: a held frame that came before that look began is judged with the
  // roster in memory (an empty one when that look could not read the file).
  uint64_t looks_begun = 0;
  uint64_t looks_ended = 0;
  bool roster_current = false;
  ReleaseSlice release_slice = default_release_slice();
  std::vector<Attempt> covered;          // judged when the running look ends
  std::vector<Attempt> next;             // arrived while it ran: wait for the next one
  std::unordered_set<uint64_t> running;  // connections with an attempt waiting (one each)
  // Routes (a direct connection, the relay) whose frame that needs the roster waits for a
  // look that began after it arrived (the roster in memory may be stale: a viewer unpaired a
  // moment ago must not get in), each with its frames from that one on, handed to the driver
  // in order once the look ends.
  HeldFrames held;
  HeldFrameBounds bounds = default_held_frame_bounds();
  // While the relay is held: the viewer its sealed frames are held for (the session whose
  // handshake's last message is held, else the relay's own session), the one its other
  // frames are held for (the session whose offer or handshake message came last), and the
  // viewers whose sessions were ended for sending too much behind a look, whose frames are
  // dropped from then on. `plain_owner_unread`: the session named last is one whose offer
  // was dropped unread (past the relay's offer budget), whose viewer's capability record
  // reaches no session. Forgotten when the relay is no longer held.
  struct RelayHold {
    std::string sealed_owner;
    std::string plain_owner;
    bool plain_owner_unread = false;
    std::unordered_set<std::string> cut_off;
  };
  RelayHold relay_hold;
  std::vector<session::FrameSource> requests_covered;  // released when the running look ends
  std::vector<session::FrameSource> requests_next;     // arrived while it ran: wait for the next one
  log::EveryInterval relay_drop_warn{std::chrono::seconds(1)};
  std::vector<async::Task> tasks;        // aborted when the loop ends
};

struct LoopHandles {
  session::SessionDriver* driver = nullptr;
  // The executor and the context its lists run in (LAN registry, relay, injector, ...).
  ActionExecutor* executor = nullptr;
  ActionContext* actions = nullptr;
  // The session-start hook's two members.
  std::optional<pairing::PairingCode>* pairing_round = nullptr;
  async::Receiver<proto::EncodedVideoPacket>* video = nullptr;
  // Null: the process clock.
  Clock* clock = nullptr;
  // Empty: every transport frame goes on to the driver.
  InboundFrameFilter inbound_filter;
  // The file gate's inputs and slots; null: the gate is never re-derived.
  FileGateSlots* file_gate = nullptr;
  // The seam to the local Tailscale daemon; null: every question fails as "not detected".
  tailscale::TailscaleLocalApi* tailscale = nullptr;
  // Whether media tracing is on, and the route-stage trace's flush after a session ended
  // (empty: nothing to flush).
  bool media_tracing = false;
  std::function<void()> flush_route_stage_trace;
  LanAuthBudgets lan_auth_budget;
  RelayOfferBudget relay_offer_budget;
  LanAuthChecks lan_auth_checks;
};

Clock& loop_clock(const LoopHandles& loop);
session::Instant loop_now(const LoopHandles& loop);

// Notes a SessionEnded, runs the session-start hook (unless `session_start_hook` is false),
// carries out every action, then flushes the route-stage trace when tracing is on and a
// session ended. An empty list does nothing.
void carry_out_actions(LoopHandles& loop, session::SessionActions actions, bool session_start_hook = true);

}  // namespace kv::runtime
