// How often, lately, each remote address and each network it lies in has opened a direct
// connection: what tells a peer that keeps coming back (reopening whenever the host ends or
// refuses its connection) from a viewer that connects once and goes through its handshake.
// The accept loop asks it whether a newcomer may take another connection's permit when
// every permit is held.
//
// Each connection the listener accepts adds 1 to its address's count and 1 to its network's
// count (whether it is then admitted or not); the network is the address's /24 for IPv4
// (IPv4-mapped IPv6 included) and its /64 for IPv6. A count halves every
// kLanHistoryHalfLife. An address whose connection proved a key starts again from nothing,
// and what it had counted leaves its network's count too (the others' arrivals stay). A peer
// that comes back from many addresses in turn keeps each address's count low, but not its
// network's, unless it spreads over many networks as well (see LanCloseCallBudget for what
// bounds that). At most kLanHistoryAddresses addresses, and as many networks, are
// remembered: past that, those with the smallest counts are forgotten first (a forgotten one
// counts 0).
//
// It also remembers when a connection of an address was last displaced (a newcomer took its
// permit), for kLanDisplacedPause, so that the accept loop can tell a peer that comes back at
// once from the newcomer that displaced it; such an address is forgotten last while it is
// remembered so (only when its table holds nothing else to forget).
//
// No Asio here (addresses only). Every operation may be called from any thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

#include "host-core/transport/lan/address_key.hpp"
#include "host-core/transport/lan/address_table.hpp"
#include "platform/base/clock.hpp"

namespace kv::transport {

inline constexpr std::chrono::seconds kLanHistoryHalfLife{30};
inline constexpr std::size_t kLanHistoryAddresses = 4096;
inline constexpr std::chrono::seconds kLanDisplacedPause{5};

// An address's count and its network's.
struct LanArrivals {
  double address = 0;
  double network = 0;
};

class LanAddressHistory {
 public:
  // A connection from `address` was accepted at `now`; answers the counts with it.
  LanArrivals note_arrival(const boost::asio::ip::address& address, Clock::MonoTime now);
  // A connection from `address` proved a key: the address starts again from nothing, and its
  // count leaves its network's.
  void note_proven(const boost::asio::ip::address& address, Clock::MonoTime now);
  // The counts at `now`: 0 for an address (or network) never seen or forgotten, or for an
  // address whose connection proved a key since.
  LanArrivals count(const boost::asio::ip::address& address, Clock::MonoTime now) const;
  // A connection from `address` was displaced at `now`.
  void note_displaced(const boost::asio::ip::address& address, Clock::MonoTime now);
  // Whether a connection from `address` was displaced less than kLanDisplacedPause before
  // `now` (and no connection of it proved a key since).
  bool displaced_lately(const boost::asio::ip::address& address, Clock::MonoTime now) const;
  // How many addresses and networks are remembered (each within kLanHistoryAddresses).
  std::size_t addresses() const;
  std::size_t networks() const;

 private:
  struct Entry {
    double count = 0;
    Clock::MonoTime at;
    std::optional<Clock::MonoTime> displaced_at;  // addresses only
  };
  using Table = LanAddressTable<Entry>;
  static double decayed(const Entry& e, Clock::MonoTime now);
  static double add(Table& table, const LanAddressKey& key, double n, Clock::MonoTime now);
  static double find(const Table& table, const LanAddressKey& key, Clock::MonoTime now);

  mutable std::mutex mu_;
  Table addresses_{kLanHistoryAddresses};
  Table networks_{kLanHistoryAddresses};
};

// The remote addresses from which a connection proved a key lately: what tells a paired
// viewer's dial apart from a stranger's at the door, where nothing else can (a stranger who
// knows the viewer's client id claims it as well as the viewer does, from as many addresses
// as it likes, and reopens as often). An entry is made, or refreshed, only when a connection
// from that exact address proved a key (not its network: a neighbour of the viewer's gains
// nothing), so a stranger cannot add one. It is kept for kLanProvenFor; at most
// kLanProvenAddresses are kept, and when the table is full those whose proof is oldest are
// forgotten first (after those past kLanProvenFor; see LanAddressTable). Every operation may
// be called from any thread.
inline constexpr std::chrono::hours kLanProvenFor{24};
inline constexpr std::size_t kLanProvenAddresses = 256;

class LanProvenAddresses {
 public:
  // A connection from `address` proved a key, or still stands proven, at `now`.
  void note(const boost::asio::ip::address& address, Clock::MonoTime now);
  // Whether a connection from `address` proved a key less than kLanProvenFor before `now`
  // (and the entry was not forgotten for room since).
  bool contains(const boost::asio::ip::address& address, Clock::MonoTime now) const;
  // How many addresses are kept (at most kLanProvenAddresses).
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  LanAddressTable<Clock::MonoTime> proven_at_{kLanProvenAddresses};
};

// The displacements a newcomer may make on a close call, lately: when every permit is held
// and the connection it would displace, still within a viewer's time, is midway through its
// handshake (the host's first handshake message was queued for it) or took its permit from
// another and upgraded, while its address comes back about as often as the newcomer's (no
// more than kLanComebackMargin beyond it). A peer that spreads its comebacks over enough
// addresses and networks looks, to the history, like as many fresh viewers; this bounds what
// it can do: each such displacement adds 1 to one count that halves every
// kLanHistoryHalfLife, and while that count would pass kLanCloseCalls the newcomer is refused
// instead. However many addresses and networks they come from, newcomers then make fewer
// than 2 x kLanCloseCalls such displacements in any one half-life (about one every six
// seconds once the budget is spent). Connections that came a shorter way are displaced
// without it, and so are those overdue (see lan_admission.hpp): a viewer at the door does not
// wait for the budget behind peers that only claim a client or never finish.
// Every operation may be called from any thread.
inline constexpr double kLanCloseCalls = 8;

class LanCloseCallBudget {
 public:
  // Whether one more close call may displace a connection at `now`.
  bool allows(Clock::MonoTime now) const;
  // A close call displaced a connection at `now`.
  void spend(Clock::MonoTime now);

 private:
  mutable std::mutex mu_;
  double count_ = 0;
  Clock::MonoTime at_{};
};

}  // namespace kv::transport
