#include "host-core/transport/lan/read_budget.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace kv::transport {

namespace {

constexpr double kBurst = static_cast<double>(kLanUnprovenReadBurst);
constexpr double kRate = static_cast<double>(kLanUnprovenReadRate);

}  // namespace

double LanReadBudget::balance_at(const Entry& e, Clock::MonoTime now) {
  if (now <= e.at) return e.balance;
  const double seconds = std::chrono::duration<double>(now - e.at).count();
  return std::min(kBurst, e.balance + seconds * kRate);
}

std::optional<Clock::MonoTime> LanReadBudget::next_read(const boost::asio::ip::address& address,
                                                        Clock::MonoTime now) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(lan_address_key(address));
  if (it == entries_.end()) return std::nullopt;
  const double balance = balance_at(it->second, now);
  if (balance > 0) return std::nullopt;
  // The first moment the balance is above 0 again (a microsecond past the exact zero).
  const auto wait = std::chrono::duration<double>(-balance / kRate) + std::chrono::microseconds(1);
  return now + std::chrono::duration_cast<Clock::MonoTime::duration>(wait);
}

void LanReadBudget::charge(const boost::asio::ip::address& address, std::uint64_t bytes, Clock::MonoTime now) {
  std::lock_guard lock(mu_);
  const LanAddressKey key = lan_address_key(address);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= kLanBudgetAddresses) forget_some(now);
    it = entries_.emplace(key, Entry{kBurst, now}).first;
  }
  Entry& e = it->second;
  e.balance = balance_at(e, now) - static_cast<double>(std::max(bytes, kLanUnprovenReadMinCharge));
  e.at = std::max(e.at, now);
}

std::size_t LanReadBudget::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void LanReadBudget::forget_some(Clock::MonoTime now) {
  // A whole budget is what an address never seen has.
  std::erase_if(entries_, [&](const auto& e) { return balance_at(e.second, now) >= kBurst; });
  if (entries_.size() + kLanBudgetAddresses / 4 <= kLanBudgetAddresses) return;
  // Still nearly full: the quarter closest to a whole budget goes, so that this runs seldom.
  std::vector<double> balances;
  balances.reserve(entries_.size());
  for (const auto& [k, e] : entries_) balances.push_back(balance_at(e, now));
  auto cut = balances.end() - static_cast<std::ptrdiff_t>(kLanBudgetAddresses / 4) - 1;
  std::nth_element(balances.begin(), cut, balances.end());
  const double above = *cut;
  std::size_t left = kLanBudgetAddresses / 4;
  std::erase_if(entries_, [&](const auto& e) {
    if (left == 0 || balance_at(e.second, now) < above) return false;
    --left;
    return true;
  });
}

}  // namespace kv::transport
