#include "host-core/transport/lan/address_history.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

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
  auto it = table.find(key);
  if (it == table.end()) {
    if (table.size() >= kLanHistoryAddresses) forget_some(table, now);
    it = table.emplace(key, Entry{0, now}).first;
  }
  Entry& e = it->second;
  e.count = std::max(0.0, decayed(e, now) + n);
  e.at = std::max(e.at, now);
  return e.count;
}

double LanAddressHistory::find(const Table& table, const LanAddressKey& key, Clock::MonoTime now) {
  auto it = table.find(key);
  return it == table.end() ? 0.0 : decayed(it->second, now);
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
  auto it = addresses_.find(key);
  if (it == addresses_.end()) return;
  const double own = decayed(it->second, now);
  addresses_.erase(it);
  auto net = networks_.find(network_of(key));
  if (net == networks_.end()) return;
  net->second.count = std::max(0.0, decayed(net->second, now) - own);
  net->second.at = std::max(net->second.at, now);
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
  Entry& e = addresses_.find(key)->second;
  if (!e.displaced_at || *e.displaced_at < now) e.displaced_at = now;
}

bool LanAddressHistory::displaced_lately(const boost::asio::ip::address& address, Clock::MonoTime now) const {
  std::lock_guard lock(mu_);
  auto it = addresses_.find(lan_address_key(address));
  return it != addresses_.end() && it->second.displaced_at && now < *it->second.displaced_at + kLanDisplacedPause;
}

std::size_t LanAddressHistory::addresses() const {
  std::lock_guard lock(mu_);
  return addresses_.size();
}

std::size_t LanAddressHistory::networks() const {
  std::lock_guard lock(mu_);
  return networks_.size();
}

void LanAddressHistory::forget_some(Table& table, Clock::MonoTime now) {
  // An address displaced within the pause is forgotten last, whatever its count (a
  // displacement adds nothing to it): a flood of fresh addresses does not let the peer that
  // was just displaced take the permit back.
  auto weight = [&](const Entry& e) {
    if (e.displaced_at && now < *e.displaced_at + kLanDisplacedPause) return std::numeric_limits<double>::infinity();
    return decayed(e, now);
  };
  std::erase_if(table, [&](const auto& e) { return weight(e.second) < kNegligibleCount; });
  if (table.size() + kLanHistoryAddresses / 4 <= kLanHistoryAddresses) return;
  // Still nearly full: the quarter with the smallest counts goes, so that this runs seldom.
  std::vector<double> counts;
  counts.reserve(table.size());
  for (const auto& [k, e] : table) counts.push_back(weight(e));
  auto cut = counts.begin() + static_cast<std::ptrdiff_t>(kLanHistoryAddresses / 4);
  std::nth_element(counts.begin(), cut, counts.end());
  const double below = *cut;
  std::size_t left = kLanHistoryAddresses / 4;
  std::erase_if(table, [&](const auto& e) {
    if (left == 0 || weight(e.second) > below) return false;
    --left;
    return true;
  });
}

void LanProvenAddresses::note(const boost::asio::ip::address& address, Clock::MonoTime now) {
  const LanAddressKey key = lan_address_key(address);
  std::lock_guard lock(mu_);
  if (auto it = proven_at_.find(key); it != proven_at_.end()) {
    it->second = std::max(it->second, now);
    return;
  }
  if (proven_at_.size() >= kLanProvenAddresses) {
    std::erase_if(proven_at_, [&](const auto& e) { return now >= e.second + kLanProvenFor; });
    if (proven_at_.size() >= kLanProvenAddresses) {
      proven_at_.erase(std::min_element(proven_at_.begin(), proven_at_.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
  }
  proven_at_.emplace(key, now);
}

bool LanProvenAddresses::contains(const boost::asio::ip::address& address, Clock::MonoTime now) const {
  std::lock_guard lock(mu_);
  const auto it = proven_at_.find(lan_address_key(address));
  return it != proven_at_.end() && now < it->second + kLanProvenFor;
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
