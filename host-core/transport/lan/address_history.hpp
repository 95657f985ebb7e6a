// How often, lately, each remote address has opened a direct connection: what tells a peer
// that keeps coming back (reopening whenever the host ends or refuses its connection, from
// one address or from many in turn) from a viewer that connects once and goes through its
// handshake. The accept loop asks it whether a newcomer may take another connection's
// permit when every permit is held.
//
// Each connection the listener accepts adds 1 to its address's count (whether it is then
// admitted or not), and a count halves every kLanHistoryHalfLife; an address whose connection
// proved a key starts again from nothing. At most kLanHistoryAddresses addresses are
// remembered: past that, those with the smallest counts are forgotten first (a forgotten
// address counts 0).
//
// No Asio here (addresses only). Every operation may be called from any thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "host-core/transport/lan/address_key.hpp"
#include "platform/clock.hpp"

namespace kv::transport {

inline constexpr std::chrono::seconds kLanHistoryHalfLife{30};
inline constexpr std::size_t kLanHistoryAddresses = 4096;

class LanAddressHistory {
 public:
  // A connection from `address` was accepted at `now`; answers the address's count with it.
  double note_arrival(const boost::asio::ip::address& address, Clock::MonoTime now);
  // A connection from `address` proved a key: the address starts again from nothing.
  void note_proven(const boost::asio::ip::address& address);
  // The address's count at `now`: 0 for one never seen, forgotten, or whose connection
  // proved a key since.
  double count(const boost::asio::ip::address& address, Clock::MonoTime now) const;
  std::size_t size() const;

 private:
  struct Entry {
    double count = 0;
    Clock::MonoTime at;
  };
  static double decayed(const Entry& e, Clock::MonoTime now);
  // Makes room for one more address.
  void forget_some(Clock::MonoTime now);

  mutable std::mutex mu_;
  std::unordered_map<LanAddressKey, Entry, LanAddressKeyHash> entries_;
};

}  // namespace kv::transport
