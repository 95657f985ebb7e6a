// The one shape of the direct-connection server's memory of remote addresses (and of the
// networks they lie in): a table by address key, bounded, with one rule for what it forgets
// when a new address finds it full. Each table says what an entry weighs (what forgetting it
// would lose: a count of arrivals, a debt of bytes, refusals and waiting attempts) and when an
// entry weighs nothing (it says no more than an address never seen):
//
//   - first every entry that weighs nothing goes;
//   - if the table is then still more than three quarters full, the lightest quarter of the
//     table goes too (of equals, any), so that this runs seldom however many fresh addresses
//     a peer shows.
//
// An entry that must not be forgotten while it matters weighs infinity: it goes only when the
// table holds nothing else to forget.
//
// No lock here: each owner locks (or keeps the table on one thread).
#pragma once

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <iterator>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host-core/transport/lan/address_key.hpp"

namespace kv::transport {

template <class Entry>
class LanAddressTable {
 public:
  explicit LanAddressTable(std::size_t capacity) : capacity_(capacity) {}

  Entry* find(const LanAddressKey& key) {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }
  const Entry* find(const LanAddressKey& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }

  // The entry of `key`; when there is none, `fresh` is added, room made first when the table
  // is full. `weight(const Entry&)` answers a double; `weighs_nothing(const Entry&)` a bool.
  template <class Weight, class WeighsNothing>
  Entry& find_or_add(const LanAddressKey& key, Entry fresh, Weight&& weight, WeighsNothing&& weighs_nothing) {
    if (Entry* e = find(key)) return *e;
    if (entries_.size() >= capacity_) forget_some(weight, weighs_nothing);
    return entries_.emplace(key, std::move(fresh)).first->second;
  }

  void erase(const LanAddressKey& key) { entries_.erase(key); }
  template <class Pred>
  void erase_if(Pred&& pred) {
    std::erase_if(entries_, [&](const auto& e) { return pred(e.second); });
  }

  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  template <class Weight, class WeighsNothing>
  void forget_some(Weight& weight, WeighsNothing& weighs_nothing) {
    std::erase_if(entries_, [&](const auto& e) { return weighs_nothing(e.second); });
    const std::size_t quarter = std::max<std::size_t>(1, capacity_ / 4);
    if (entries_.size() + quarter <= capacity_) return;
    // Exactly the lightest quarter: all lighter than the quarter's heaviest, then as many of
    // its equals as make up the quarter.
    std::vector<double> weights;
    weights.reserve(entries_.size());
    for (const auto& [k, e] : entries_) weights.push_back(weight(e));
    auto edge = weights.begin() + static_cast<std::ptrdiff_t>(quarter - 1);
    std::nth_element(weights.begin(), edge, weights.end());
    const double heaviest = *edge;
    std::size_t left = quarter;
    std::erase_if(entries_, [&](const auto& e) {
      if (left == 0 || !(weight(e.second) < heaviest)) return false;
      --left;
      return true;
    });
    std::erase_if(entries_, [&](const auto& e) {
      if (left == 0 || weight(e.second) != heaviest) return false;
      --left;
      return true;
    });
  }

  std::size_t capacity_;
  std::unordered_map<LanAddressKey, Entry, LanAddressKeyHash> entries_;
};

}  // namespace kv::transport
