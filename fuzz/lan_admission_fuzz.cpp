// Fuzz target: the direct-connection server's own admission (the permits and whose permit a
// newcomer takes, the history of addresses and networks, the close-call budget, the reading
// budget of unproven connections), driven by a run of connections that open, come a step
// further (upgrade, claim a client, get the host's first handshake message), wait on the
// host (its verdict on a claim, a look at the roster), send messages, stall and close, from
// many addresses of a few networks, of many networks and of IPv6, on a manual clock that the
// input moves. What the server's reader, queue and run loop do is done here as they do it,
// through the registry and the connection's cells; no socket is opened.
//
// Beyond "no crash, no sanitizer report" it checks for any input:
//   - every permit is free or held by exactly one connection: never more holders than
//     permits, none lost;
//   - a connection whose key is proven is never displaced, and one displaced is never
//     proven afterwards;
//   - an admitted newcomer got a free permit only when one was free, and its address held
//     fewer than four connections not yet authenticated;
//   - a newcomer is never refused for the cap while a permit is free, nor while a
//     connection the run loop refused, or one that spent more than five seconds of its own
//     time without proving a key, holds a permit (unless as many as there are permits are
//     still closing), whatever the newcomer's address did before;
//   - a connection still within a viewer's time is displaced only when no refused or
//     overdue one holds a permit, and never by a newcomer whose address lost a connection in
//     the last five seconds (unless it is of that address); one midway through its handshake
//     or guarding the permit it took, only within the close-call budget;
//   - between an address from which a connection proved a key lately (within a day, at most
//     256 addresses, followed here until that bound is reached) and one that never did, the
//     proof decides for connections within a viewer's time: a newcomer from a proven address
//     is never refused for the cap while a connection that has not proven a key, from an
//     address that never did, holds a permit (unless as many as there are permits are still
//     closing), and takes such a permit free of the pause and the close-call budget; a
//     newcomer from an address that never proved never takes the permit of such a connection
//     from a proven address;
//   - the tables of addresses stay within their bounds, and an address's reading budget never
//     lets a connection read while it is spent.
//
// Input: one byte for the number of permits (1 to 16), then steps of [op, arguments...]
// (fuzz/fuzz_input.hpp), at most 4,096 a run.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/channel.hpp"
#include "core/async/sync.hpp"
#include "fuzz/fuzz_input.hpp"
#include "host-core/transport/lan/lan_admission.hpp"
#include "host-core/transport/lan/lan_registry.hpp"
#include "platform/base/clock.hpp"
#include "proto/frame.hpp"

namespace {

using namespace kv;
using namespace kv::transport;
using boost::asio::ip::address;

void check(bool condition) {
  if (!condition) std::abort();
}

std::int64_t ns_of(Clock::MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A peer's address: a few addresses of one /24, one address in each of many /24s, IPv6 in a
// few /64s, or an IPv4 address in its IPv6-mapped form.
address address_of(std::uint8_t a, std::uint8_t b) {
  switch (a % 4) {
    case 0: return boost::asio::ip::address_v4(0x0A000000u | (std::uint32_t(b % 4) << 8) | (a >> 2));
    case 1: return boost::asio::ip::address_v4(0x0A000001u | (std::uint32_t(b) << 16) | (std::uint32_t(a >> 2) << 8));
    case 2: {
      boost::asio::ip::address_v6::bytes_type bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, static_cast<std::uint8_t>(b % 8)};
      bytes[15] = static_cast<std::uint8_t>(a >> 2);
      return boost::asio::ip::address_v6(bytes);
    }
    default:
      return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped,
                                              boost::asio::ip::address_v4(0x0A000000u | (a >> 2)));
  }
}

constexpr std::int64_t kOverdueNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kLanOverdueAfter).count();
constexpr std::int64_t kPauseNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kLanDisplacedPause).count();
constexpr std::int64_t kHalfLifeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kLanHistoryHalfLife).count();
constexpr std::int64_t kProvenForNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kLanProvenFor).count();

// One connection as the server and the run loop see it, with what the checks need to know
// of it apart from the code under test.
struct Conn {
  address peer;
  std::optional<LanAdmission::Ticket> ticket;
  std::optional<async::Receiver<LanOutboundFrame>> rx;
  std::shared_ptr<bool> closer_called;
  std::shared_ptr<LanConnCells> cells;
  std::int64_t admitted_ns = 0;
  bool taker = false;
  bool upgraded = false;
  bool proven = false;
  // The time the host spent on it, counted here: its holds of the reading and the wait for
  // the verdict on its first claim.
  std::int64_t held_ns = 0;
  std::int64_t held_since = 0;
  std::int64_t claimed_at = 0;
  std::int64_t verdict_at = 0;  // the first authentication (0 before)
  bool refused = false;

  std::int64_t own_time(std::int64_t now) const {
    std::int64_t host = held_ns + (held_since != 0 ? now - held_since : 0);
    if (claimed_at != 0) {
      const std::int64_t judged = verdict_at != 0 ? verdict_at : refused ? claimed_at : now;
      if (judged > claimed_at) host += std::min(judged - claimed_at, kOverdueNs);
    }
    return now - admitted_ns - host;
  }
};

class Run {
 public:
  explicit Run(std::size_t permits) : total_(permits), permits_(permits), admission_(clock_, permits_) {}

  void step(fuzzing::FuzzInput& in) {
    const std::uint8_t op = in.byte() % 13;
    switch (op) {
      case 0: {
        const std::uint8_t a = in.byte();
        open(address_of(a, in.byte()));
        break;
      }
      case 1: upgrade(pick(in)); break;
      case 2: claim(pick(in)); break;
      case 3: authenticate(pick(in), in.byte()); break;
      case 4: refuse(pick(in)); break;
      case 5: midway(pick(in)); break;
      case 6: hold(pick(in), in.byte() & 1); break;
      case 7: prove(pick(in)); break;
      case 8: end(pick(in)); break;
      case 9: end_displaced(); break;
      case 10: {
        // Up to about a minute, in steps from a millisecond.
        const std::uint8_t unit = in.byte() % 3;
        const std::uint8_t n = in.byte();
        clock_.advance(unit == 0 ? std::chrono::milliseconds(n) : unit == 1 ? std::chrono::milliseconds(20 * n)
                                                                              : std::chrono::milliseconds(250 * n));
        break;
      }
      case 11: read(pick(in), in.raw<std::uint16_t>()); break;
      default: {
        // Many fresh addresses arrive at once, each closing at once: the tables' bounds. Once a
        // run (it is the slowest step by far).
        const std::size_t n = 20 * std::size_t{in.byte()};
        if (flooded_) break;
        flooded_ = true;
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint32_t k = next_fresh_++;
          const address fresh = k % 2 ? address(boost::asio::ip::address_v4(0x0B000000u | (k & 0xFFFFFF)))
                                      : address(boost::asio::ip::address_v4(0x0C000000u | ((k & 0xFFFF) << 8) | 1));
          if (auto id = open(fresh)) end(*id);
        }
        break;
      }
    }
    check_all();
  }

  void finish() {
    for (auto& [id, c] : conns_) {
      if (c.ticket) c.ticket->release();
    }
    conns_.clear();
    check(admission_.holders() == 0);
    check(permits_.available() == total_);
  }

 private:
  Conn* pick(fuzzing::FuzzInput& in) {
    if (conns_.empty()) return nullptr;
    auto it = conns_.begin();
    std::advance(it, in.byte() % conns_.size());
    return &it->second;
  }
  std::uint64_t id_of(const Conn* c) const {
    for (const auto& [id, conn] : conns_)
      if (&conn == c) return id;
    return 0;
  }

  std::optional<std::uint64_t> open(const address& peer) {
    const std::int64_t now = ns_of(clock_.mono_now());
    const std::size_t free_before = permits_.available();
    // Connections of its address not yet authenticated, as its bound counts them.
    std::size_t unauthenticated = 0;
    bool yields = false;  // some holder must give its permit to any newcomer
    std::size_t closing = 0;
    std::map<std::uint64_t, bool> closed_before;
    const LanAddressKey key = lan_address_key(peer);
    // A connection that stands proven keeps its address's proof fresh.
    for (const auto& [id, c] : conns_)
      if (c.proven) note_proven(c.peer, now);
    const bool proven_here = proven_lately(peer, now);
    bool privileged_target = false;  // a permit a newcomer from a proven address may take
    for (const auto& [id, c] : conns_) {
      closed_before[id] = *c.closer_called;
      if (*c.closer_called) {
        ++closing;
        continue;
      }
      if (lan_address_key(c.peer) == key && !(c.cells->authenticated.load() && !c.cells->claim_contested.load()))
        ++unauthenticated;
      if (!c.proven && (c.refused || c.own_time(now) > kOverdueNs)) yields = true;
      if (!c.proven && !proven_lately(c.peer, now)) privileged_target = true;
    }
    LanAdmission::Decision d = admission_.admit(peer);
    if (proven_followed_) check(admission_.proven_addresses().contains(peer, clock_.mono_now()) == proven_here);
    switch (d.outcome) {
      case LanAdmission::Outcome::refused_address:
        check(unauthenticated >= kLanUnauthenticatedPerAddress);
        check(!d.ticket);
        return std::nullopt;
      case LanAdmission::Outcome::refused_cap:
        check(unauthenticated < kLanUnauthenticatedPerAddress);
        check(free_before == 0);
        check(!yields || closing >= kLanMaxConnections);
        check(!(proven_here && privileged_target) || closing >= kLanMaxConnections);
        check(!d.ticket);
        return std::nullopt;
      case LanAdmission::Outcome::free_permit:
        check(free_before > 0);
        break;
      case LanAdmission::Outcome::took_permit: {
        check(free_before == 0);
        // Exactly one holder lost its permit, never a proven one.
        int lost = 0;
        for (const auto& [id, c] : conns_) {
          if (closed_before[id] || !*c.closer_called) continue;
          ++lost;
          check(!c.proven);
          check(c.cells->standing.load() == LanConnCells::Standing::displaced);
          taken_from(c, peer, now, yields, proven_here);
        }
        check(lost == 1);
        break;
      }
    }
    check(d.ticket.has_value());
    const std::uint64_t id = d.ticket->id();
    check(id > last_id_);
    last_id_ = id;
    Conn& c = conns_[id];
    c.peer = peer;
    c.closer_called = std::make_shared<bool>(false);
    c.cells = d.ticket->cells();
    c.admitted_ns = now;
    c.taker = d.outcome == LanAdmission::Outcome::took_permit;
    d.ticket->set_closer([flag = c.closer_called] { *flag = true; });
    c.ticket.emplace(std::move(*d.ticket));
    return id;
  }

  // What must hold of the connection `c` whose permit a newcomer from `peer` took: one still
  // within a viewer's time only when no refused or overdue connection held a permit, and not
  // by a newcomer whose address lost a connection lately (unless `c` is of its address); one
  // midway through its handshake, or guarding the permit it took, only within the close-call
  // budget, unless its address clearly comes back more than the newcomer's. (Once the
  // history's tables are full they forget, and these two are no longer followed here.)
  // Between a proven address and one that never proved, the proof decides instead.
  void taken_from(const Conn& c, const address& peer, std::int64_t now, bool yields, bool proven_here) {
    const Clock::MonoTime at = clock_.mono_now();
    if (admission_.history().addresses() + 1 >= kLanHistoryAddresses) history_followed_ = false;
    const LanAddressKey key = lan_address_key(peer);
    const LanAddressKey victim = lan_address_key(c.peer);
    const bool young = !c.refused && c.own_time(now) <= kOverdueNs;
    check(!(yields && young));
    const bool proven_there = proven_lately(c.peer, now);
    if (young) check(proven_here || !proven_there);
    if (young && proven_here != proven_there) {
      // Taken by the proof's right: no pause, no budget.
    } else if (young && history_followed_) {
      auto mark = displaced_at_.find(key);
      check(victim == key || mark == displaced_at_.end() || now >= mark->second + kPauseNs);
      if (c.cells->handshake_ns.load() != 0 || (c.taker && c.upgraded)) {
        const double theirs = admission_.history().count(c.peer, at).address;
        const double mine = admission_.history().count(peer, at).address;
        if (theirs < mine + kLanComebackMargin) {
          const double left = close_calls_ * std::exp2(-double(now - close_calls_at_) / double(kHalfLifeNs));
          check(left + 1 <= kLanCloseCalls);
          close_calls_ = left + 1;
          close_calls_at_ = now;
        }
      }
    }
    displaced_at_[victim] = now;
  }

  void upgrade(Conn* c) {
    if (!c || c->upgraded) return;
    c->upgraded = true;
    c->ticket->upgraded();
    auto [tx, rx] = async::Channel<LanOutboundFrame>::unbounded();
    c->rx.emplace(std::move(rx));
    LanConn entry;
    entry.peer_ip = c->peer;
    entry.created_at = clock_.mono_now();
    entry.writer_tx = std::move(tx);
    entry.cells = c->cells;
    registry_.insert(id_of(c), std::move(entry));
  }

  // The reader took a client claim (only an upgraded connection reads).
  void claim(Conn* c) {
    if (!c || !c->upgraded) return;
    std::int64_t unset = 0;
    const std::int64_t now = std::max<std::int64_t>(1, ns_of(clock_.mono_now()));
    if (c->cells->claimed_ns.compare_exchange_strong(unset, now)) c->claimed_at = now;
    send(c, 12);
  }

  void authenticate(Conn* c, std::uint8_t client) {
    if (!c || !c->upgraded) return;
    const std::int64_t now = std::max<std::int64_t>(1, ns_of(clock_.mono_now()));
    if (c->verdict_at == 0) c->verdict_at = now;
    lan_mark_authenticated(registry_, id_of(c), "viewer-" + std::to_string(client % 3));
  }

  void refuse(Conn* c) {
    if (!c || !c->upgraded) return;
    if (lan_refuse_conn(registry_, id_of(c))) c->refused = true;
  }

  void midway(Conn* c) {
    if (!c || !c->upgraded) return;
    const std::vector<std::uint8_t> payload{0x92, 0xA1, 's', 0xC4, 0};
    (void)lan_enqueue_frame(registry_, id_of(c), proto::write_frame(32, 0, 0, payload));
  }

  void hold(Conn* c, bool on) {
    if (!c || !c->upgraded) return;
    const std::int64_t now = std::max<std::int64_t>(1, ns_of(clock_.mono_now()));
    if (on && c->held_since == 0) c->held_since = now;
    if (!on && c->held_since != 0) {
      c->held_ns += now - c->held_since;
      c->held_since = 0;
    }
    lan_hold_reading(registry_, id_of(c), on);
  }

  void prove(Conn* c) {
    if (!c || !c->upgraded) return;
    const bool displaced = *c->closer_called;
    const bool proven = lan_mark_proven(registry_, id_of(c));
    check(!(displaced && proven));
    check(proven == c->cells->proven());
    if (proven) c->proven = true;
  }

  // A message from the peer, as the reader takes it: unproven connections read within their
  // address's budget.
  void read(Conn* c, std::uint16_t bytes) {
    if (!c || !c->upgraded || *c->closer_called) return;
    if (!c->proven && admission_.read_budget().next_read(c->peer, clock_.mono_now())) return;
    send(c, bytes);
  }

  void send(Conn* c, std::uint64_t bytes) {
    if (c->proven) return;
    LanReadBudget& budget = admission_.read_budget();
    budget.charge(c->peer, bytes, clock_.mono_now());
    // A spent budget holds the next read back until it comes back above nothing.
    if (auto back = budget.next_read(c->peer, clock_.mono_now())) {
      check(*back > clock_.mono_now());
      check(budget.next_read(c->peer, *back) == std::nullopt);
    }
  }

  void end(Conn* c) {
    if (!c) return;
    end(id_of(c));
  }
  void end(std::uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    // A proven key ends what its address's history held against it, and the address stays
    // among those that proved one.
    if (it->second.proven) {
      displaced_at_.erase(lan_address_key(it->second.peer));
      note_proven(it->second.peer, ns_of(clock_.mono_now()));
    }
    registry_.remove(id);
    it->second.ticket->release();
    conns_.erase(it);
  }
  void end_displaced() {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, c] : conns_)
      if (*c.closer_called) ids.push_back(id);
    for (std::uint64_t id : ids) end(id);
  }

  // The addresses that proved a key, as the admission keeps them (until its bound is reached:
  // past it, which proof it forgets first among equals is its own).
  void note_proven(const address& peer, std::int64_t now) {
    const LanAddressKey key = lan_address_key(peer);
    auto it = proven_at_.find(key);
    if (it != proven_at_.end()) {
      it->second = std::max(it->second, now);
      return;
    }
    std::erase_if(proven_at_, [&](const auto& e) { return now >= e.second + kProvenForNs; });
    if (proven_at_.size() >= kLanProvenAddresses) proven_followed_ = false;
    proven_at_.emplace(key, now);
  }
  bool proven_lately(const address& peer, std::int64_t now) const {
    if (!proven_followed_) {
      return admission_.proven_addresses().contains(peer, Clock::MonoTime(std::chrono::nanoseconds(now)));
    }
    auto it = proven_at_.find(lan_address_key(peer));
    return it != proven_at_.end() && now < it->second + kProvenForNs;
  }

  void check_all() {
    std::size_t holding = 0;
    for (const auto& [id, c] : conns_) {
      if (!*c.closer_called) ++holding;
      // A proven connection is never displaced; a displaced one never proven.
      check(!(c.proven && *c.closer_called));
      check(c.proven == c.cells->proven());
    }
    check(admission_.holders() == holding);
    check(holding + permits_.available() == total_);
    check(admission_.history().addresses() <= kLanHistoryAddresses);
    check(admission_.history().networks() <= kLanHistoryAddresses);
    check(admission_.read_budget().size() <= kLanBudgetAddresses);
    check(admission_.proven_addresses().size() <= kLanProvenAddresses);
  }

  ManualClock clock_;
  LanConnRegistry registry_{clock_};
  std::size_t total_;
  async::Semaphore permits_;
  LanAdmission admission_;
  std::map<std::uint64_t, Conn> conns_;
  std::uint64_t last_id_ = 0;
  std::uint32_t next_fresh_ = 0;
  // What the checks follow of the history and the close-call budget.
  bool history_followed_ = true;
  bool flooded_ = false;
  std::map<LanAddressKey, std::int64_t> displaced_at_;
  std::map<LanAddressKey, std::int64_t> proven_at_;
  bool proven_followed_ = true;
  double close_calls_ = 0;
  std::int64_t close_calls_at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::FuzzInput in(data, size);
  Run run(1 + in.byte() % kLanMaxConnections);
  for (int steps = 0; steps < 4096 && !in.empty(); ++steps) run.step(in);
  run.finish();
  return 0;
}
