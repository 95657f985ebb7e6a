// Who gets one of the direct-connection server's permits. The accept loop asks for every TCP
// connection it accepts, before any WebSocket exchange:
//
//   LanAdmission admission(registry.clock(), permits);
//   LanAdmission::Decision d = admission.admit(peer.address());
//   if (d.ticket) serve(std::move(*d.ticket));   // d.taken: another connection lost its permit
//
// A connection is admitted when its remote address holds fewer than
// kLanUnauthenticatedPerAddress connections not yet authenticated (else refused_address), and
// gets a free permit, or else the permit of a connection that has not proven a key, which is
// closed (else refused_cap). Whose permit, and whether the newcomer may take it at all, is
// judged here from what the connection's reader and queue saw of each connection, with no
// word from the run loop:
//
//   - a connection whose authentication the run loop refused goes first;
//   - then a connection that is overdue: it has spent more than kLanOverdueAfter of its own
//     time without proving a key, where its own time is the time since it was accepted less
//     the time the host spent on it (the run loop's verdict on its claim, five seconds of it
//     at most, and its holds of the connection's reading while a frame waited for the
//     roster). A viewer on a LAN proves
//     its key well under a second after it connects, whatever a peer that only knows its
//     client id does: such a peer never finishes, and however it times its pauses it is
//     overdue five seconds after it connected. Any newcomer takes such a permit;
//   - then, of the connections still within a viewer's time, the one that has come the
//     shortest way (not upgraded, upgraded, claimed a client) and waited there longest;
//   - then those midway through their handshake (the host's first handshake message was
//     queued for them) and those that took another connection's permit and have upgraded
//     (they are at their first steps, and are displaced only like a connection midway
//     through its handshake): the one whose peer has been on turn longest first (the time
//     since it last came a step further, or since the host last let its reading go on;
//     while the host holds its reading or owes it a verdict, it is not on turn).
//
// A newcomer may take the permit of a connection still within a viewer's time only when
// neither its address nor its network (/24, /64) has opened more than kLanComebackMargin
// connections beyond that connection's address (network) lately (see LanAddressHistory), and
// when no connection of its address was displaced in the last kLanDisplacedPause (unless the
// permit is its own address's): a peer that reopens at once whenever the host closes its
// connection does not take the permit back from the newcomer that took it. Of the last group
// it takes one only within the close-call budget (see LanCloseCallBudget), unless that
// connection's address clearly comes back more than its own (by kLanComebackMargin). A
// newcomer takes the first permit in the order above that it may take without the budget,
// else the first it may take with it; one proven first is never taken (its claim settles at
// once against the proof, see LanConnCells::standing), and while as many connections as there
// are permits are still closing after their permit was taken, nobody's is.
//
// An address from which a connection proved a key lately (see LanProvenAddresses) outranks
// those that never did, for connections still within a viewer's time: a newcomer from such an
// address takes the permit of any connection that has not proven a key and whose address is
// not among them, in the order above, free of the comeback margins, the pause after a
// displacement and the close-call budget; and a connection from such an address is never
// taken by a newcomer from an address that is not among them, however often its own address
// came back. Between two addresses that both proved a key, or that both never did, the rules
// above apply. This is what lets a paired viewer in past peers that only know its client id
// (it crosses the network in clear when the viewer connects), however many addresses and
// networks they reopen from and however they time their own closes before they are overdue:
// they cannot prove the key, so they never outrank the viewer at an address it proved from.
// What they can still do: a viewer that never proved a key from its present address (a new
// address, or one forgotten after kLanProvenFor or for room) gets only the rules above; a peer
// that shares the viewer's address (the same machine, or a NAT in front of both) shares its
// standing; and a viewer dialling in from a proven address takes the permit of another viewer
// that is midway through its handshake from an address that never proved, when every permit
// is held.
//
// So a peer holding every permit with connections that never finish keeps no viewer out: five
// seconds after they connected any newcomer takes their permits, and sooner the viewer takes
// one within the budget; the viewer, once it took a permit, keeps it for its handshake. A
// viewer's own retries never lock it out: however often it came back, it takes the permit of
// an overdue or refused connection, or a free one, at once.
//
// No Asio here (addresses only). Every operation may be called from any thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/async/sync.hpp"
#include "host-core/transport/lan/address_history.hpp"
#include "host-core/transport/lan/lan_registry.hpp"
#include "host-core/transport/lan/read_budget.hpp"
#include "platform/base/clock.hpp"

namespace kv::transport {

inline constexpr std::size_t kLanMaxConnections = 16;
// The connections one remote address may hold before the run loop has authenticated them
// (from the accept on): a peer that keeps reopening silent connections cannot take every
// permit from a viewer at another address.
inline constexpr std::size_t kLanUnauthenticatedPerAddress = 4;
// A newcomer whose address, or whose network, has opened more connections lately than the
// address (or network) of the connection it would displace, by more than this many, takes
// no permit of a connection still within a viewer's time (counted as LanAddressHistory
// counts).
inline constexpr double kLanComebackMargin = 4;
// A connection that has spent longer than this of its own time without proving a key is
// overdue (see above).
inline constexpr std::chrono::seconds kLanOverdueAfter{5};

class LanAdmission {
  struct State;

 public:
  // `permits` are the server's; the clock stamps arrivals and judges every age.
  LanAdmission(Clock& clock, async::Semaphore permits);

  // One admitted connection's place, from its admission to its end (when the ticket is
  // dropped or released): its permit (unless a newcomer took it), its count against its
  // address, and, when its key was proven, its address's history cleared at the end.
  class Ticket {
   public:
    Ticket(Ticket&&) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    // Ids count from 1 in the order admitted.
    std::uint64_t id() const;
    const std::shared_ptr<LanConnCells>& cells() const;
    // How to close the connection when a newcomer takes its permit (from the table's lock's
    // caller, so it should only post the close); called at once when that happened already.
    void set_closer(std::function<void()> close) const;
    // The WebSocket handshake is done.
    void upgraded() const;
    // The reading budget of unproven connections (see LanReadBudget), one for the server.
    LanReadBudget& read_budget() const;
    // The connection ended.
    void release();

   private:
    friend class LanAdmission;
    struct Place;
    explicit Ticket(std::unique_ptr<Place> place);
    std::unique_ptr<Place> place_;
  };

  enum class Outcome : std::uint8_t {
    free_permit,      // admitted with a free permit
    took_permit,      // admitted with the permit of a connection now being closed
    refused_address,  // its address holds as many unauthenticated connections as it may
    refused_cap,      // every permit is held and none may be taken
  };
  struct Decision {
    Outcome outcome = Outcome::refused_cap;
    std::optional<Ticket> ticket;  // when admitted
  };
  // A TCP connection from `peer` was accepted now.
  Decision admit(const boost::asio::ip::address& peer);

  LanReadBudget& read_budget() const;
  const LanAddressHistory& history() const;
  const LanProvenAddresses& proven_addresses() const;
  // Connections admitted and not yet ended whose permit no newcomer took.
  std::size_t holders() const;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace kv::transport
