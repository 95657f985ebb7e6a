#include "host-core/transport/lan/read_budget.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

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
  const Entry* e = entries_.find(lan_address_key(address));
  if (!e) return std::nullopt;
  const double balance = balance_at(*e, now);
  if (balance > 0) return std::nullopt;
  // The first moment the balance is above 0 again (a microsecond past the exact zero).
  const auto wait = std::chrono::duration<double>(-balance / kRate) + std::chrono::microseconds(1);
  return now + std::chrono::duration_cast<Clock::MonoTime::duration>(wait);
}

void LanReadBudget::charge(const boost::asio::ip::address& address, std::uint64_t bytes, Clock::MonoTime now) {
  std::lock_guard lock(mu_);
  // What forgetting an address loses is what it owes against a whole budget, which is what an
  // address never seen has: those closest to a whole budget go first.
  auto owed = [now](const Entry& e) { return kBurst - balance_at(e, now); };
  Entry& e = entries_.find_or_add(lan_address_key(address), Entry{kBurst, now}, owed,
                                  [&](const Entry& x) { return owed(x) <= 0; });
  e.balance = balance_at(e, now) - static_cast<double>(std::max(bytes, kLanUnprovenReadMinCharge));
  e.at = std::max(e.at, now);
}

std::size_t LanReadBudget::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace kv::transport
