#include "host-core/transport/lan/address_history.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kv::transport {

namespace {

// A count this small is as good as none: forgetting it loses nothing.
constexpr double kNegligibleCount = 1.0 / 16;

}  // namespace

double LanAddressHistory::decayed(const Entry& e, Clock::MonoTime now) {
  if (now <= e.at) return e.count;
  const double half_lives =
      std::chrono::duration<double>(now - e.at) / std::chrono::duration<double>(kLanHistoryHalfLife);
  return e.count * std::exp2(-half_lives);
}

double LanAddressHistory::note_arrival(const boost::asio::ip::address& address, Clock::MonoTime now) {
  std::lock_guard lock(mu_);
  const LanAddressKey key = lan_address_key(address);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= kLanHistoryAddresses) forget_some(now);
    it = entries_.emplace(key, Entry{0, now}).first;
  }
  Entry& e = it->second;
  e.count = decayed(e, now) + 1;
  e.at = std::max(e.at, now);
  return e.count;
}

void LanAddressHistory::note_proven(const boost::asio::ip::address& address) {
  std::lock_guard lock(mu_);
  entries_.erase(lan_address_key(address));
}

double LanAddressHistory::count(const boost::asio::ip::address& address, Clock::MonoTime now) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(lan_address_key(address));
  return it == entries_.end() ? 0.0 : decayed(it->second, now);
}

std::size_t LanAddressHistory::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void LanAddressHistory::forget_some(Clock::MonoTime now) {
  std::erase_if(entries_, [&](const auto& e) { return decayed(e.second, now) < kNegligibleCount; });
  if (entries_.size() + kLanHistoryAddresses / 4 <= kLanHistoryAddresses) return;
  // Still nearly full: the quarter with the smallest counts goes, so that this runs seldom.
  std::vector<double> counts;
  counts.reserve(entries_.size());
  for (const auto& [k, e] : entries_) counts.push_back(decayed(e, now));
  auto cut = counts.begin() + static_cast<std::ptrdiff_t>(kLanHistoryAddresses / 4);
  std::nth_element(counts.begin(), cut, counts.end());
  const double below = *cut;
  std::size_t left = kLanHistoryAddresses / 4;
  std::erase_if(entries_, [&](const auto& e) {
    if (left == 0 || decayed(e.second, now) > below) return false;
    --left;
    return true;
  });
}

}  // namespace kv::transport
