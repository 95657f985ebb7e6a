#include "host-core/transport/lan/lan_admission.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <tuple>
#include <utility>

#include "core/async/displaceable_permits.hpp"
#include "host-core/transport/lan/address_key.hpp"

namespace kv::transport {

namespace {

std::int64_t ns_of(Clock::MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

constexpr std::int64_t kOverdueNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kLanOverdueAfter).count();
// While the host holds a connection's reading or owes it a verdict, its peer is not on turn.
constexpr std::int64_t kHostsTurn = std::numeric_limits<std::int64_t>::max();

// One admitted connection's place in the permit table.
struct LanPlace {
  std::uint64_t id = 0;
  boost::asio::ip::address address;
  LanAddressKey key{};
  std::shared_ptr<LanConnCells> cells;
  std::int64_t admitted_ns = 0;
  std::int64_t upgraded_ns = 0;  // 0 before the WebSocket handshake is done
  bool taker = false;            // it took another connection's permit
};

// How far a connection has come: 1 admitted, 2 upgraded, 3 claimed a client (or
// authenticated), 4 midway through its handshake; with the moment it got there.
std::pair<int, std::int64_t> progress_of(const LanPlace& p) {
  const LanConnCells& c = *p.cells;
  if (const std::int64_t at = c.handshake_ns.load(); at != 0) return {4, at};
  const std::int64_t claimed = c.claimed_ns.load();
  const std::int64_t authenticated = c.authenticated_ns.load();
  if (claimed != 0 || authenticated != 0)
    return {3, claimed == 0 ? authenticated : authenticated == 0 ? claimed : std::min(claimed, authenticated)};
  if (p.upgraded_ns != 0) return {2, p.upgraded_ns};
  return {1, p.admitted_ns};
}

// Whether the run loop owes the connection its verdict on the client it claimed.
bool verdict_owed(const LanConnCells& c) {
  return c.claimed_ns.load() != 0 && c.authenticated_ns.load() == 0 && !c.auth_refused.load();
}

// The time the host spent on the connection up to `now`: its holds of the reading, and the
// wait for its verdict on the first claim, for kLanOverdueAfter at most (a verdict that never
// comes, for a frame the run loop drops unread, stops nobody's clock for long).
std::int64_t hosts_time(const LanConnCells& c, std::int64_t now) {
  std::int64_t t = c.held_total_ns.load();
  if (const std::int64_t since = c.held_since_ns.load(); since != 0 && now > since) t += now - since;
  if (const std::int64_t claimed = c.claimed_ns.load(); claimed != 0) {
    const std::int64_t authenticated = c.authenticated_ns.load();
    const std::int64_t judged = authenticated != 0 ? authenticated : c.auth_refused.load() ? claimed : now;
    if (judged > claimed) t += std::min(judged - claimed, kOverdueNs);
  }
  return t;
}

bool overdue(const LanPlace& p, std::int64_t now) {
  return now - p.admitted_ns - hosts_time(*p.cells, now) > kOverdueNs;
}

// Where a connection stands in the order of whose permit goes first (the lowest first).
enum Group : int { kRefused, kOverdue, kFirstSteps, kMidway };
struct Rank {
  int group = kRefused;
  int level = 0;
  std::int64_t since = 0;
  bool operator<(const Rank& o) const { return std::tie(group, level, since) < std::tie(o.group, o.level, o.since); }
};

Rank rank_of(const LanPlace& p, std::int64_t now) {
  const LanConnCells& c = *p.cells;
  if (c.auth_refused.load()) return {kRefused, 0, 0};
  const auto [level, since] = progress_of(p);
  if (overdue(p, now)) return {kOverdue, level, since};
  const bool guarded = p.taker && p.upgraded_ns != 0;
  if (level < 4 && !guarded) return {kFirstSteps, level, since};
  if (c.reading_held.load() || verdict_owed(c)) return {kMidway, 0, kHostsTurn};
  return {kMidway, 0, std::max({since, c.authenticated_ns.load(), c.released_ns.load()})};
}

struct WhomToDisplace {
  static bool may_take(const LanPlace& p) { return !p.cells->proven(); }
  // A connection is proven only while it is not displaced (see LanConnCells::standing): of
  // a proof and a displacement that cross, exactly one wins.
  static bool claim(const LanPlace& p) { return p.cells->displace(); }
};
using PermitTable = async::DisplaceablePermits<LanPlace, WhomToDisplace>;

// Whether the connection counts as authenticated against its address's bound.
bool stands_authenticated(const LanPlace& p) {
  return p.cells->authenticated.load() && !p.cells->claim_contested.load();
}

enum class Cost : std::uint8_t { free, budget, never };

}  // namespace

struct LanAdmission::State {
  State(Clock& c, async::Semaphore p) : clock(c), permits(std::move(p)) {}
  Clock& clock;
  async::Semaphore permits;
  LanAddressHistory history;
  LanProvenAddresses proven;
  LanCloseCallBudget close_calls;
  LanReadBudget read_budget;
  std::shared_ptr<PermitTable> table = std::make_shared<PermitTable>();
  std::atomic<std::uint64_t> next_id{1};
};

struct LanAdmission::Ticket::Place {
  std::shared_ptr<State> s;
  PermitTable::Hold hold;
};

LanAdmission::LanAdmission(Clock& clock, async::Semaphore permits)
    : s_(std::make_shared<State>(clock, std::move(permits))) {}

LanAdmission::Decision LanAdmission::admit(const boost::asio::ip::address& peer) {
  State& s = *s_;
  const Clock::MonoTime now = s.clock.mono_now();
  const std::int64_t now_ns = ns_of(now);
  const LanAddressKey key = lan_address_key(peer);
  const LanArrivals arrivals = s.history.note_arrival(peer, now);
  // A connection that stands proven keeps its address's proof fresh for as long as it lives.
  (void)s.table->count_if([&](const LanPlace& p) {
    if (p.cells->proven()) s.proven.note(p.address, now);
    return false;
  });
  if (s.table->count_if([&](const LanPlace& p) { return p.key == key && !stands_authenticated(p); }) >=
      kLanUnauthenticatedPerAddress) {
    return Decision{Outcome::refused_address, std::nullopt};
  }
  async::Permit permit = s.permits.try_acquire();
  bool took = false;
  if (!permit) {
    const bool came_back = s.history.displaced_lately(peer, now);
    const bool proven_here = s.proven.contains(peer, now);
    // What taking the connection's permit costs this newcomer.
    auto cost_of = [&](const LanPlace& p) {
      const int group = rank_of(p, now_ns).group;
      if (group == kRefused || group == kOverdue) return Cost::free;
      // Still within a viewer's time. Between an address that proved a key lately and one
      // that did not, the proof decides, however often either came back.
      const bool proven_there = s.proven.contains(p.address, now);
      if (proven_here != proven_there) return proven_here ? Cost::free : Cost::never;
      if (came_back && p.key != key) return Cost::never;
      const LanArrivals theirs = s.history.count(p.address, now);
      if (arrivals.address > theirs.address + kLanComebackMargin ||
          arrivals.network > theirs.network + kLanComebackMargin)
        return Cost::never;
      if (group == kFirstSteps || theirs.address >= arrivals.address + kLanComebackMargin) return Cost::free;
      return Cost::budget;
    };
    auto order = [now_ns](const LanPlace& a, const LanPlace& b) { return rank_of(a, now_ns) < rank_of(b, now_ns); };
    boost::asio::ip::address displaced;
    auto taking = [&](Cost wanted) {
      return [&, wanted](const LanPlace& p) {
        if (cost_of(p) != wanted) return false;
        displaced = p.address;
        return true;
      };
    };
    permit = s.table->take_first(kLanMaxConnections, order, taking(Cost::free));
    if (!permit && s.close_calls.allows(now)) {
      permit = s.table->take_first(kLanMaxConnections, order, taking(Cost::budget));
      if (permit) s.close_calls.spend(now);
    }
    if (!permit) return Decision{Outcome::refused_cap, std::nullopt};
    s.history.note_displaced(displaced, now);
    took = true;
  }
  LanPlace place;
  place.id = s.next_id.fetch_add(1);
  place.address = peer;
  place.key = key;
  place.cells = std::make_shared<LanConnCells>();
  place.admitted_ns = now_ns;
  place.taker = took;
  auto slot = s.table->add(std::move(place), std::move(permit));
  auto ticket = std::make_unique<Ticket::Place>(Ticket::Place{s_, PermitTable::Hold(s.table, std::move(slot))});
  return Decision{took ? Outcome::took_permit : Outcome::free_permit, Ticket(std::move(ticket))};
}

LanReadBudget& LanAdmission::read_budget() const { return s_->read_budget; }

const LanAddressHistory& LanAdmission::history() const { return s_->history; }

const LanProvenAddresses& LanAdmission::proven_addresses() const { return s_->proven; }

std::size_t LanAdmission::holders() const {
  return s_->table->count_if([](const LanPlace&) { return true; });
}

LanAdmission::Ticket::Ticket(std::unique_ptr<Place> place) : place_(std::move(place)) {}

LanAdmission::Ticket::Ticket(Ticket&&) noexcept = default;

LanAdmission::Ticket::~Ticket() { release(); }

std::uint64_t LanAdmission::Ticket::id() const { return place_->hold.slot()->state.id; }

const std::shared_ptr<LanConnCells>& LanAdmission::Ticket::cells() const { return place_->hold.slot()->state.cells; }

void LanAdmission::Ticket::set_closer(std::function<void()> close) const {
  place_->hold.table().set_closer(place_->hold.slot(), std::move(close));
}

LanReadBudget& LanAdmission::Ticket::read_budget() const { return place_->s->read_budget; }

void LanAdmission::Ticket::upgraded() const {
  const std::int64_t now = std::max<std::int64_t>(1, ns_of(place_->s->clock.mono_now()));
  place_->hold.table().update(place_->hold.slot(), [&](LanPlace& p) { p.upgraded_ns = now; });
}

void LanAdmission::Ticket::release() {
  if (!place_) return;
  const LanPlace& p = place_->hold.slot()->state;
  // A connection that proved a key clears its address's history when it ends, and its
  // address stays among those that proved one.
  if (p.cells->proven()) {
    const Clock::MonoTime now = place_->s->clock.mono_now();
    place_->s->history.note_proven(p.address, now);
    place_->s->proven.note(p.address, now);
  }
  place_->hold.release();
  place_.reset();
}

}  // namespace kv::transport
