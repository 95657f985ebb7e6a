// What the direct connections of one remote address may have read while none of them has
// proven a key: a peer that only knows how to connect (or a client id, which crosses the
// network in clear) cannot make the host read, unmask, copy and judge messages without end
// on the one thread the host's run loop shares with every connection. A connection whose
// peer proved its key reads freely.
//
// Each address starts with kLanUnprovenReadBurst bytes (two of the largest messages); every
// message read from one of its connections that has not proven a key costs its size (at
// least kLanUnprovenReadMinCharge), and the budget grows back by kLanUnprovenReadRate a
// second up to the burst. While an address's budget is spent, its unproven connections read
// nothing more: the peer's own socket buffers fill and hold it back, its messages are not
// dropped, and its connections stay open. A viewer's messages before it proves its key are
// a few small ones, far within the budget.
//
// At most kLanBudgetAddresses addresses are remembered (those whose budget is not whole);
// past that, those closest to a whole budget are forgotten first, which gives them it back.
//
// No Asio here (addresses only). Every operation may be called from any thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "host-core/transport/lan/address_key.hpp"
#include "host-core/transport/lan/address_table.hpp"
#include "platform/base/clock.hpp"

namespace kv::transport {

inline constexpr std::uint64_t kLanUnprovenReadBurst = 2 * 262'144;
inline constexpr std::uint64_t kLanUnprovenReadRate = 32 * 1024;
inline constexpr std::uint64_t kLanUnprovenReadMinCharge = 1024;
inline constexpr std::size_t kLanBudgetAddresses = 4096;

class LanReadBudget {
 public:
  // None when a connection of `address` that has not proven a key may read its next message
  // now; else the moment it may.
  std::optional<Clock::MonoTime> next_read(const boost::asio::ip::address& address, Clock::MonoTime now) const;
  // Such a connection read a message of `bytes` at `now`.
  void charge(const boost::asio::ip::address& address, std::uint64_t bytes, Clock::MonoTime now);
  std::size_t size() const;

 private:
  struct Entry {
    double balance = 0;  // bytes; below 0 once a message read took more than was left
    Clock::MonoTime at;
  };
  static double balance_at(const Entry& e, Clock::MonoTime now);

  mutable std::mutex mu_;
  LanAddressTable<Entry> entries_{kLanBudgetAddresses};
};

}  // namespace kv::transport
