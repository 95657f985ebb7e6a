#include "host-core/transport/lan/address_history.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kv::transport {

namespace {

// A count this small is as good as none: forgetting it loses nothing.
constexpr double kNegligibleCount = 1.0 / 16;

// The network of an address key: its /24 for IPv4 (kept in its IPv6-mapped form), its /64
// for IPv6. The two never meet: a mapped key keeps its ffff bytes inside the /64.
LanAddressKey network_of(LanAddressKey key) {
  const bool v4 = std::all_of(key.begin(), key.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                  key[10] == 0xff && key[11] == 0xff;
  std::fill(key.begin() + (v4 ? 15 : 8), key.end(), std::uint8_t{0});
  return key;
}

double halved(double count, Clock::MonoTime at, Clock::MonoTime now) {
  if (now <= at) return count;
  const double half_lives =
      std::chrono::duration<double>(now - at) / std::chrono::duration<double>(kLanHistoryHalfLife);
  return count * std::exp2(-half_lives);
}

}  // namespace

double LanAddressHistory::decayed(const Entry& e, Clock::MonoTime now) { return halved(e.count, e.at, now); }

double LanAddressHistory::add(Table& table, const LanAddressKey& key, double n, Clock::MonoTime now) {
  // An address displaced within the pause is forgotten last, whatever its count (a
  // displacement adds nothing to it): a flood of fresh addresses does not let the peer that
  // was just displaced take the permit back.
  auto weight = [now](const Entry& e) {
    if (e.displaced_at && now < *e.displaced_at + kLanDisplacedPause) return std::numeric_limits<double>::infinity();
    return decayed(e, now);
  };
  Entry& e = table.find_or_add(key, Entry{0, now}, weight, [&](const Entry& x) { return weight(x) < kNegligibleCount; });
  e.count = std::max(0.0, decayed(e, now) + n);
  e.at = std::max(e.at, now);
  return e.count;
}

double LanAddressHistory::find(const Table& table, const LanAddressKey& key, Clock::MonoTime now) {
  const Entry* e = table.find(key);
  return e ? decayed(*e, now) : 0.0;
}

LanArrivals LanAddressHistory::note_arrival(const boost::asio::ip::address& address, Clock::MonoTime now) {
  std::lock_guard lock(mu_);
  const LanAddressKey key = lan_address_key(address);
  LanArrivals out;
  out.address = add(addresses_, key, 1, now);
  out.network = add(networks_, network_of(key), 1, now);
  return out;
}

void LanAddressHistory::note_proven(const boost::asio::ip::address& address, Clock::MonoTime now) {
  std::lock_guard lock(mu_);
  const LanAddressKey key = lan_address_key(address);
  const Entry* e = addresses_.find(key);
  if (!e) return;
  const double own = decayed(*e, now);
  addresses_.erase(key);
  Entry* net = networks_.find(network_of(key));
  if (!net) return;
  net->count = std::max(0.0, decayed(*net, now) - own);
  net->at = std::max(net->at, now);
}

LanArrivals LanAddressHistory::count(const boost::asio::ip::address& address, Clock::MonoTime now) const {
  std::lock_guard lock(mu_);
  const LanAddressKey key = lan_address_key(address);
  return LanArrivals{find(addresses_, key, now), find(networks_, network_of(key), now)};
}

void LanAddressHistory::note_displaced(const boost::asio::ip::address& address, Clock::MonoTime now) {
  std::lock_guard lock(mu_);
  const LanAddressKey key = lan_address_key(address);
  add(addresses_, key, 0, now);
  Entry& e = *addresses_.find(key);
  if (!e.displaced_at || *e.displaced_at < now) e.displaced_at = now;
}

bool LanAddressHistory::displaced_lately(const boost::asio::ip::address& address, Clock::MonoTime now) const {
  std::lock_guard lock(mu_);
  const Entry* e = addresses_.find(lan_address_key(address));
  return e && e->displaced_at && now < *e->displaced_at + kLanDisplacedPause;
}

std::size_t LanAddressHistory::addresses() const {
  std::lock_guard lock(mu_);
  return addresses_.size();
}

std::size_t LanAddressHistory::networks() const {
  std::lock_guard lock(mu_);
  return networks_.size();
}

void LanProvenAddresses::note(const boost::asio::ip::address& address, Clock::MonoTime now) {
  std::lock_guard lock(mu_);
  // A proof past kLanProvenFor weighs nothing; of the rest the oldest go first.
  auto weight = [](const Clock::MonoTime& at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
  };
  Clock::MonoTime& at = proven_at_.find_or_add(lan_address_key(address), now, weight,
                                               [&](const Clock::MonoTime& e) { return now >= e + kLanProvenFor; });
  at = std::max(at, now);
}

bool LanProvenAddresses::contains(const boost::asio::ip::address& address, Clock::MonoTime now) const {
  std::lock_guard lock(mu_);
  const Clock::MonoTime* at = proven_at_.find(lan_address_key(address));
  return at && now < *at + kLanProvenFor;
}

std::size_t LanProvenAddresses::size() const {
  std::lock_guard lock(mu_);
  return proven_at_.size();
}

bool LanCloseCallBudget::allows(Clock::MonoTime now) const {
  std::lock_guard lock(mu_);
  return halved(count_, at_, now) + 1 <= kLanCloseCalls;
}

void LanCloseCallBudget::spend(Clock::MonoTime now) {
  std::lock_guard lock(mu_);
  count_ = halved(count_, at_, now) + 1;
  at_ = std::max(at_, now);
}

}  // namespace kv::transport
